// `zorvan rollhouse`: the episode manager of the event path as a process.
// It builds the manager for one skill of an agent, connects, bootstraps its
// simulators (all together, `initialize_sims_and_skill`) and runs the poll loop
// until the wanted training cycles are done or SIGINT / SIGTERM arrives.
//
// Exit status: 0 after the run (or a stop by signal), 1 for a failure
// (named on stderr), 2 for a usage error.
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <iostream>

#include "cli_checks.h"
#include "cmd_rollhouse_legacy.h"
#include "commands.h"
#include "zorvan_core/agent.h"
#include "zorvan_core/events/redis_wait.h"
#include "zorvan_core/json.h"
#include "zorvan_core/logging.h"
#include "zorvan_rl/checkpoint.h"
#include "zorvan_rl/policy.h"
#include "zorvan_rl/threading.h"
#include "zorvan_train/v2/ppo_settings.h"
#include "zorvan_train/v2/rollhouse.h"

namespace zorvan_app {
namespace {

using zorvan_core::Value;

// CLI11 writes the command line and the environment into these fields, and the initial values are
// the defaults that --help prints. An empty agent_path, agent_json, skill, skill_input_topic or
// continue_from means "not given". env_init and ppo_config stay raw text until run_rollhouse
// parses them.
struct RollhouseCliOptions {
  std::string agent_path;
  std::string agent_json;
  std::string skill;
  std::string rollhouse_id = "rollhouse-0";
  std::string redis_url = "redis://localhost:6379";
  std::vector<std::string> sim_ids{"sim-0"};
  std::string env_init = "{}";
  std::string sim_info_topic = "plexora.sim.info";
  std::string sim_input_topic = "plexora.sim.input";
  std::string skill_action_topic = "plexora.skill.actions";
  std::string skill_input_topic;
  std::string model_update_topic = "plexora.skill.model_update";
  std::string episode_topic = "plexora.episodes";
  std::string consumer_group = "plexora-rollhouse-group";
  std::string checkpoint_dir = "/tmp/plexora_checkpoints";
  std::string ppo_config = "{}";
  std::string continue_from;
  int64_t ppo_training_samples = 4000;
  int64_t batch_size = 100;
  int64_t max_episodes_in_memory = 50;
  double episode_timeout = 300.0;
  int64_t desired_training_cycles = 0;  // 0: no limit
  int64_t stream_maxlen = 0;            // 0: appends have no length limit
};

// A signal handler takes no argument of ours, so it finds the manager through this pointer. The
// manager itself lives on run_rollhouse's stack; the pointer owns nothing.
std::atomic<zorvan_train::v2::RollhouseEventBase*> g_rollhouse{nullptr};
std::atomic<bool> g_halt_signalled{false};

// The flag is set first and stays set, because run_rollhouse looks at it between its steps.
// request_halt then tells the manager itself, if one is published. A signal during the wait for
// Redis therefore stops the wait through the flag and the later steps are skipped.
void on_halt_signal(int) {
  g_halt_signalled.store(true);
  if (auto* r = g_rollhouse.load()) r->request_halt();
}

// Refuses two kinds of text with different messages: text that does not parse, and JSON that is
// not an object. "[1]" parses but is refused, while the default "{}" passes as an empty dict.
// `name` is the option as the user typed it, so that the message points to it.
Value json_option(const std::string& text, const char* name) {
  Value v;
  try {
    v = zorvan_core::json_loads(text);
  } catch (const std::exception& e) {
    throw zorvan_core::ValueError(std::string(name) + " is no JSON: " + e.what());
  }
  if (!v.is_dict()) throw zorvan_core::ValueError(std::string(name) + " must be a JSON object");
  return v;
}

// Works from the cheapest check to the costliest step: option texts, agent and skill, checkpoint
// and folder, then Redis, the simulators and the poll loop. Failures leave as exceptions, which
// the command's callback turns into a message and status 1; reaching the end gives 0, also after a
// signal.
int run_rollhouse(const RollhouseCliOptions& o) {
  // A misspelt or bad PPO setting ends the run before anything connects.
  const Value ppo_config = json_option(o.ppo_config, "--ppo-config");
  zorvan_train::v2::check_ppo_config(ppo_config, "--ppo-config");
  zorvan_rl::configure_threads();
  zorvan_core::AgentPtr agent;
  // The JSON text wins when both are given. As either may come from the environment, a set
  // AGENT_JSON also wins over an --agent on the command line.
  if (!o.agent_json.empty())
    agent = zorvan_core::Agent::from_json_text(o.agent_json);
  else if (!o.agent_path.empty())
    agent = zorvan_core::Agent::load(o.agent_path);
  else
    throw zorvan_core::ValueError("--agent PATH or --agent-json TEXT (AGENT_JSON) is required");
  // Without --skill this takes the first entry of the training order's first entry. The order is
  // not looked at when a skill is named.
  const std::string skill_name = !o.skill.empty() ? o.skill : agent->get_training_order().at(0).at(0);
  auto skill = agent->find_node(skill_name);
  if (!skill) throw zorvan_core::ValueError("--skill: no skill '" + skill_name + "' in the agent");

  zorvan_train::v2::RollhouseOptions r;
  r.rollhouse_id = o.rollhouse_id;
  r.agent = agent;
  r.skill = skill;
  r.redis_url = o.redis_url;
  r.sim_info_topic = o.sim_info_topic;
  // The names change sides here: what the skill nodes publish as actions is the manager's input,
  // and the episode topic below is its output. Commands to the simulators go to sim_input_topic
  // instead.
  r.input_topic = o.skill_action_topic;
  r.sim_input_topic = o.sim_input_topic;
  r.output_topic = o.episode_topic;
  r.model_update_topic = o.model_update_topic;
  r.consumer_group = o.consumer_group;
  r.batch_size = o.batch_size;
  r.max_episodes_in_memory = o.max_episodes_in_memory;
  r.episode_timeout = o.episode_timeout;
  r.ppo_training_samples = o.ppo_training_samples;
  r.ppo_config = ppo_config;
  r.checkpoint_dir = o.checkpoint_dir;
  // 0 stands for "no limit" on the command line, so it is not copied and the field keeps its own
  // default; 3 would be copied as 3. The stream length below treats 0 likewise, as nullopt.
  if (o.desired_training_cycles > 0) r.desired_training_cycles = o.desired_training_cycles;
  r.stream_maxlen = o.stream_maxlen > 0 ? std::optional<int64_t>(o.stream_maxlen) : std::nullopt;
  // Needed only for the bootstrap, but parsed here so that a bad text ends the run before Redis is
  // contacted.
  const Value env_init = json_option(o.env_init, "--env-init");

  if (!o.continue_from.empty()) {
    // Read once here so a checkpoint that cannot be loaded ends the run
    // before anything starts; the error names the file.
    try {
      (void)zorvan_rl::Policy::from_checkpoint(o.continue_from);
    } catch (const std::exception& e) {
      throw zorvan_core::Error("--continue-from: cannot load the checkpoint at '" + o.continue_from + "': " + e.what());
    }
  }

  // The initial policy is the first thing the manager writes: a folder it
  // cannot write ends the run now, before any simulator is bootstrapped.
  try {
    zorvan_rl::check_writable_dir(o.checkpoint_dir);
  } catch (const std::exception& e) {
    throw zorvan_core::Error("--checkpoint-dir: " + std::string(e.what()));
  }

  // The options are moved into the manager, so the code below must read `o` and no longer `r`.
  zorvan_train::v2::RollhouseEventBase rollhouse(std::move(r));
  if (!o.continue_from.empty()) rollhouse.continue_from_checkpoint(o.continue_from);
  // Stored before the handlers are installed, so that the first signal they take already finds the
  // manager. Until then SIGINT and SIGTERM keep the action the process started with.
  g_rollhouse.store(&rollhouse);
  struct sigaction action {};
  action.sa_handler = &on_halt_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  // The function passed in lets a signal cut the wait short. Each later step tests the flag again,
  // because a signal may arrive during connect() or the bootstrap just as well; what is left is
  // then skipped and the run ends normally.
  zorvan_core::events::wait_for_redis(o.redis_url, zorvan_core::events::redis_wait_from_environment(),
                                      [] { return g_halt_signalled.load(); });
  if (!g_halt_signalled.load()) rollhouse.connect();
  // A function rather than a stored bool, because the manager may record the error during a later
  // step. It is asked before the bootstrap, before the loop and once more at the end.
  const auto failed_to_continue = [&] { return !rollhouse.initial_checkpoint_error().empty(); };
  // Every simulator at once: their bootstrap pauses overlap.
  if (!g_halt_signalled.load() && !failed_to_continue())
    rollhouse.initialize_sims_and_skill(o.sim_ids, env_init,
                                        o.skill_input_topic.empty() ? std::nullopt
                                                                    : std::optional<std::string>(o.skill_input_topic));
  if (!g_halt_signalled.load() && !failed_to_continue()) {
    rollhouse.start();
  }
  // Cleared while the manager still exists: from here on a signal only sets the flag and does not
  // reach into an object about to be destroyed.
  g_rollhouse.store(nullptr);
  if (failed_to_continue()) throw zorvan_core::Error(rollhouse.initial_checkpoint_error());
  // A run halted by a signal comes through here too, so it prints the cycles it has and returns 0.
  rollhouse.print_training_cycle_results();
  if (auto latest = rollhouse.get_latest_checkpoint_path()) std::cout << "Latest checkpoint: " << *latest << std::endl;
  return 0;
}

const CommandRegistrar kRollhouseCommand([](CLI::App& app, int& exit_code) {
  // Held by a shared pointer because the options keep references to its fields, and parsing
  // happens after this function has returned. The callback's copy keeps it alive. exit_code is
  // held by reference, so the caller's variable must outlive the parse.
  auto o = std::make_shared<RollhouseCliOptions>();
  CLI::App* cmd = app.add_subcommand("rollhouse", "Run the V2 episode manager: bootstrap simulators, train over streams");
  cmd->add_option("--agent", o->agent_path, "Agent JSON file")->envname("AGENT_PATH");
  cmd->add_option("--agent-json", o->agent_json, "Serialized agent JSON object")->envname("AGENT_JSON");
  cmd->add_option("--skill", o->skill, "Skill to train (default: the first of the training order)")
      ->envname("SKILL_TO_TRAIN");
  cmd->add_option("--rollhouse-id", o->rollhouse_id, "Identity in messages")->envname("ROLLHOUSE_ID")->capture_default_str();
  cmd->add_option("--redis-url", o->redis_url, "Stream server")->envname("REDIS_URL")->capture_default_str();
  // Ids given by the user replace the default instead of adding to it: "--sim-id a --sim-id b"
  // gives a and b, without sim-0.
  cmd->add_option("--sim-id", o->sim_ids, "Simulator id to bootstrap (repeat for several)")->capture_default_str();
  cmd->add_option("--env-init", o->env_init,
                  "Simulator initialisation (JSON object; $ZORVAN_ENV_INIT keeps keys off the command line)")
      ->envname("ZORVAN_ENV_INIT")
      ->capture_default_str();
  cmd->add_option("--sim-info-topic", o->sim_info_topic, "Simulator answers and step halves")
      ->envname("ZORVAN_SIM_INFO_TOPIC")->capture_default_str();
  cmd->add_option("--sim-input-topic", o->sim_input_topic, "Simulator commands")
      ->envname("ZORVAN_SIM_INPUT_TOPIC")->capture_default_str();
  cmd->add_option("--skill-action-topic", o->skill_action_topic, "Skill-node step results")
      ->envname("ZORVAN_SKILL_ACTIONS_TOPIC")->capture_default_str();
  cmd->add_option("--skill-input-topic", o->skill_input_topic,
                  "Skill-node control messages (default: the simulator-information topic)")
      ->envname("ZORVAN_SKILL_INPUT_TOPIC");
  cmd->add_option("--model-update-topic", o->model_update_topic, "Model updates for the skill nodes")
      ->envname("ZORVAN_MODEL_UPDATE_TOPIC")->capture_default_str();
  cmd->add_option("--episode-topic", o->episode_topic, "Combined steps")->envname("ZORVAN_EPISODE_TOPIC")
      ->capture_default_str();
  cmd->add_option("--consumer-group", o->consumer_group, "Consumer group base name")
      ->envname("ZORVAN_CONSUMER_GROUP")->capture_default_str();
  cmd->add_option("--checkpoint-dir", o->checkpoint_dir, "Where policy checkpoints are written")
      ->envname("ZORVAN_CHECKPOINT_ROOT")->capture_default_str();
  cmd->add_option("--ppo-config", o->ppo_config, "PPO overrides (JSON object)")->capture_default_str();
  cmd->add_option("--continue-from", o->continue_from,
                  "Continue training from this checkpoint folder (weights and optimizer state) instead of fresh "
                  "weights");
  cmd->add_option("--ppo-training-samples", o->ppo_training_samples, "Samples per training cycle")
      ->check(whole_number_at_least(1))->capture_default_str();
  cmd->add_option("--batch-size", o->batch_size, "Complete steps per batch")->check(whole_number_at_least(1))
      ->capture_default_str();
  cmd->add_option("--max-episodes-in-memory", o->max_episodes_in_memory,
                  "Stored for compatibility; it bounds nothing (a successful cycle empties the episodes)")
      ->check(whole_number_at_least(1))->capture_default_str();
  cmd->add_option("--episode-timeout", o->episode_timeout, "Seconds of silence after which an episode is dropped")
      ->check(number_greater_than(0))->capture_default_str();
  cmd->add_option("--desired-training-cycles", o->desired_training_cycles, "Cycles to train (0: until stopped)")
      ->check(whole_number_at_least(0))->capture_default_str();
  cmd->add_option("--stream-maxlen", o->stream_maxlen,
                  "Approximate length limit of written streams (0: none). Streams are shared: a limit deletes other "
                  "writers' entries; ZORVAN_STREAM_RETENTION_S trims only what every group has acknowledged")
      ->envname("ZORVAN_STREAM_MAXLEN")->check(whole_number_at_least(0))->capture_default_str();
  cmd->footer("SIGINT / SIGTERM end the run after the pass in progress.\nZORVAN_STREAM_RETENTION_S: opt-in retention "
              "(seconds) of the streams this manager writes.\nZORVAN_REDIS_WAIT_TIMEOUT: seconds the manager waits "
              "for Redis at start (default 300).\nZORVAN_SIM_COMMAND_TIMEOUT_S: the least seconds the watchdog waits on a "
              "simulator (default ZORVAN_REMOTE_DEADLINE_S, 10); its bound follows each simulator's answer times.");
  // Must come after the footer above is set, because it appends its own text to it.
  auto run_legacy = add_legacy_rollhouse_mode(cmd);
  cmd->callback([o, run_legacy, &exit_code] {
    // True means that the legacy mode has dealt with the command, or refused it, and has set
    // exit_code. False means that --legacy was not given and the event-path manager is to run.
    if (run_legacy(exit_code)) return;
    // A usage error: main prints it with the command's usage line (status 2).
    if (o->agent_path.empty() && o->agent_json.empty())
      throw CLI::RequiredError("--agent PATH or --agent-json TEXT (AGENT_JSON) is required");
    // Only failures of the run are caught here and end with status 1. The usage error above is
    // thrown outside this block, so that it reaches parse_command_line and ends with status 2.
    try {
      exit_code = run_rollhouse(*o);
    } catch (const std::exception& e) {
      std::cerr << "zorvan rollhouse: " << e.what() << std::endl;
      exit_code = 1;
    }
  });
});

}  // namespace
}  // namespace zorvan_app
