// The legacy mode of `zorvan rollhouse`. Before the manager runs, each
// simulator is asked for its action and sensor spaces (on its command
// stream, answered on its observation stream) and the skill node is told
// them with the agent's sensors, as the stream simulator and the skill node
// expect of a launcher; then the manager runs until SIGINT or SIGTERM, or
// until it has published --desired-training-cycles training results, when
// it is stopped as on a signal and the command exits 0.
// Training-only mode sends nothing to any simulator or skill node.
#include "cmd_rollhouse_legacy.h"

#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <thread>

#include "cli_checks.h"
#include "zorvan_core/agent.h"
#include "zorvan_core/errors.h"
#include "zorvan_core/events/event_message.h"
#include "zorvan_core/events/redis_wait.h"
#include "zorvan_core/events/stream_client.h"
#include "zorvan_core/json.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_core/spaces.h"
#include "zorvan_rl/checkpoint.h"
#include "zorvan_train/networking/rollshed.h"
#include "zorvan_train/v2/ppo_settings.h"

namespace zorvan_app {
namespace {

using zorvan_core::Value;
using zorvan_core::ValueError;
using zorvan_train::networking::RollhouseEventBase;
using zorvan_train::networking::RollshedSettings;
namespace ev = zorvan_core::events;

// Options of the legacy manager that the event-path manager does not have.
struct LegacyOptions {
  bool legacy = false;
  std::vector<std::string> sim_obs_topics;
  // Raw "SIM_ID=TOPIC" texts, as are the "SIM_ID=GROUP" texts in training_sample_groups below.
  // settings_from splits and checks them, so a malformed item is reported as a failure of the run
  // with status 1 and not as a usage error.
  std::vector<std::string> sim_input_topic_for;
  bool training_only = false;
  std::string episode_step_topic;
  std::vector<std::string> training_sample_groups;
  std::optional<int64_t> training_sample_group_target;
  double incomplete_episode_timeout = 0.0;  // 0: never by age
  bool no_ppo_training = false;
  bool no_queue_metrics = false;
  std::string action_space;
  double sim_answer_timeout = 5.0;
};

// --- signals -----------------------------------------------------------------

// The handler only flags and posts (both async-signal-safe); a thread of
// ours then stops the manager, which joins its threads. The manager's
// training-result hook posts the same way once the cycles asked for are in.
std::atomic<bool> g_halt{false};
// Set once by the training-result hook. It keeps the hook from posting again for later results,
// and tells run_legacy at the end that the run stopped because its cycles were in.
std::atomic<bool> g_cycles_done{false};
// Wakes the stopper thread. A post made before that thread waits is kept in the count, so an early
// signal is not lost.
sem_t g_halt_sem;

// The flag is set before the post, so that a thread woken by it already sees g_halt as true.
void on_halt(int) {
  g_halt.store(true);
  sem_post(&g_halt_sem);
}

// The semaphore is initialised before the handlers are installed, since a signal may run on_halt
// at once. It starts at 0, so the stopper sleeps until the first post.
void install_halt_handler() {
  sem_init(&g_halt_sem, 0, 0);
  struct sigaction action {};
  action.sa_handler = &on_halt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// --- the options shared with the event-path manager -----------------------------

// The value of a `rollhouse` option when the user gave it (also through its
// environment variable), else none: the legacy mode keeps its own defaults.
template <typename T>
std::optional<T> given(CLI::App* app, const std::string& name) {
  // The name must be one registered on the command, as CLI11 throws for an unknown one. The test
  // is on the count and not on the bound variable, because that variable already holds the
  // event-path manager's default. as<T>() converts the user's text afresh, and for a vector takes
  // the values of all repeats.
  CLI::Option* option = app->get_option(name);
  if (option->count() == 0) return std::nullopt;
  return option->as<T>();
}

// Example: when --skill-action-topic is not given, the field bound to it holds
// "plexora.skill.actions", but the legacy manager gets the fallback "zorvan.skill.actions" passed
// here.
template <typename T>
T given_or(CLI::App* app, const std::string& name, T fallback) {
  return given<T>(app, name).value_or(std::move(fallback));
}

// Shared by --env-init, --ppo-config and --action-space; `option` is the name that the message
// shows. Both bad JSON and JSON of another kind than an object become a ValueError.
Value json_object(const std::string& text, const std::string& option) {
  Value v;
  try {
    v = zorvan_core::json_loads(text);
  } catch (const std::exception& e) {
    throw ValueError(option + " is no JSON: " + e.what());
  }
  if (!v.is_dict()) throw ValueError(option + " must be a JSON object");
  return v;
}

// "KEY=VALUE" items of a repeated option.
std::map<std::string, std::string> pairs_of(const std::vector<std::string>& items, const std::string& option) {
  std::map<std::string, std::string> out;
  for (const auto& item : items) {
    // Splits at the first '=', so the value may contain more of them: "sim-0=a=b" gives the key
    // "sim-0" and the value "a=b". An empty side or no '=' at all is refused, as in "=a", "sim-0="
    // and "sim-0".
    const auto eq = item.find('=');
    if (eq == 0 || eq == std::string::npos || eq + 1 == item.size())
      throw ValueError(option + ": '" + item + "' is not SIM_ID=VALUE");
    // A simulator named twice keeps its last value.
    out[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return out;
}

// stoll stops at the first character that is no digit, so the count of characters used is compared
// with the length: "12x" uses 2 of 3 and is refused. Empty text and numbers too large for 64 bits
// make stoll throw; the empty catch lets them fall through to the same error below.
int64_t whole_number(const std::string& text, const std::string& option) {
  try {
    size_t used = 0;
    const long long n = std::stoll(text, &used);
    if (used == text.size()) return n;
  } catch (const std::exception&) {
  }
  throw ValueError(option + ": '" + text + "' is not a whole number");
}

// What one legacy run needs: the manager's settings, and two values that only the bootstrap uses.
// bootstrap() also writes into the settings, so the manager must be built from them afterwards.
struct Launch {
  RollshedSettings settings;
  // Where the skill node reads its set-up; none: each simulator's observation stream.
  std::optional<std::string> skill_input_topic;
  double sim_answer_timeout = 5.0;
};

// Turns the command line into settings and checks them without contacting Redis or a simulator.
// Options shared with the event-path manager are read through given() and given_or(), those of the
// legacy mode from `l`. Bad combinations throw, and the command then ends with status 1.
Launch settings_from(CLI::App* app, const LegacyOptions& l) {
  Launch launch;
  RollshedSettings& s = launch.settings;
  const auto agent_json = given<std::string>(app, "--agent-json");
  const auto agent_path = given<std::string>(app, "--agent");
  // As on the event path, the JSON text wins over the file when both are given, whichever of them
  // came from the environment.
  if (agent_json) s.agent = zorvan_core::Agent::from_json_text(*agent_json);
  else if (agent_path) s.agent = zorvan_core::Agent::load(*agent_path);
  else throw ValueError("--agent PATH or --agent-json TEXT (AGENT_JSON) is required");
  const std::string skill_name = given_or<std::string>(app, "--skill", s.agent->get_training_order().at(0).at(0));
  s.skill = s.agent->find_node(skill_name);
  if (!s.skill) throw ValueError("--skill: no skill '" + skill_name + "' in the agent");

  s.rollhouse_id = given_or<std::string>(app, "--rollhouse-id", "rollhouse-0");
  if (s.rollhouse_id.empty()) throw ValueError("--rollhouse-id must not be empty");
  s.redis_url = given_or<std::string>(app, "--redis-url", "redis://localhost:6379");
  try {
    ev::RedisUrl::parse(s.redis_url);  // a bad URL is named now, not at the first command
  } catch (const std::exception& e) {
    throw ValueError("--redis-url: " + std::string(e.what()));
  }
  s.sim_ids = given_or<std::vector<std::string>>(app, "--sim-id", {"sim-0"});
  s.sim_env_init = json_object(given_or<std::string>(app, "--env-init", "{}"), "--env-init");
  // Any --sim-obs-topic replaces --sim-info-topic altogether. With none given, the list holds that
  // one topic, which the simulators then share.
  s.sim_obs_topics = l.sim_obs_topics.empty()
                         ? std::vector<std::string>{given_or<std::string>(app, "--sim-info-topic", "plexora.sim.info")}
                         : l.sim_obs_topics;
  s.sim_input_topic = given_or<std::string>(app, "--sim-input-topic", "plexora.sim.input");
  s.sim_input_topic_map = pairs_of(l.sim_input_topic_for, "--sim-input-topic-for");
  s.skill_action_topic = given_or<std::string>(app, "--skill-action-topic", "zorvan.skill.actions");
  if (auto topic = given<std::string>(app, "--model-update-topic")) s.model_update_topics = {*topic};
  s.output_topic = given_or<std::string>(app, "--episode-topic", "zorvan.episodes");
  s.consumer_group = given_or<std::string>(app, "--consumer-group", "plexora-rollhouse-group");
  s.checkpoint_dir = given_or<std::string>(app, "--checkpoint-dir", "");
  s.ppo_config = json_object(given_or<std::string>(app, "--ppo-config", "{}"), "--ppo-config");
  zorvan_train::v2::check_ppo_config(s.ppo_config, "--ppo-config");
  s.ppo_training_samples = given_or<int64_t>(app, "--ppo-training-samples", 4000);
  s.batch_size = given_or<int64_t>(app, "--batch-size", 100);
  s.max_episodes_in_memory = given_or<int64_t>(app, "--max-episodes-in-memory", 50);
  s.episode_timeout = given_or<double>(app, "--episode-timeout", 300.0);
  // With 0 the setting is left alone, so run_legacy finds no target, installs no hook, and the run
  // lasts until a signal.
  if (const int64_t cycles = given_or<int64_t>(app, "--desired-training-cycles", 0); cycles > 0)
    s.desired_training_cycles = cycles;
  s.stream_maxlen = given_or<int64_t>(app, "--stream-maxlen", 0);

  s.training_only = l.training_only;
  s.episode_step_topic = l.episode_step_topic;
  if (s.training_only && s.episode_step_topic.empty())
    throw ValueError("--training-only requires --episode-step-topic (the stream of whole steps to train on)");
  // Training-only mode reads whole steps from one stream, so observation streams given with it
  // would have no effect; they are refused rather than passed over.
  if (s.training_only && !l.sim_obs_topics.empty())
    throw ValueError("--sim-obs-topic does not go with --training-only (it reads --episode-step-topic only)");
  // "sim-0=2" puts simulator sim-0 in group 2. The simulator's name is added to the option's name,
  // so that a bad number can be found among several items.
  for (const auto& [sim, group] : pairs_of(l.training_sample_groups, "--training-sample-group"))
    s.training_sample_group_map[sim] = whole_number(group, "--training-sample-group " + sim);
  s.training_sample_group_target = l.training_sample_group_target;
  if (s.training_sample_group_target && s.training_sample_group_map.empty())
    throw ValueError("--training-sample-group-target needs at least one --training-sample-group SIM_ID=GROUP");
  s.incomplete_episode_timeout = l.incomplete_episode_timeout;
  // The flags switch a feature off while the settings switch it on, hence the negations here and
  // below.
  s.enable_ppo_training = !l.no_ppo_training;
  s.enable_queue_metrics = !l.no_queue_metrics;
  // An action space given here takes precedence for the manager: bootstrap() fills s.action_space
  // only while it is still null.
  if (!l.action_space.empty()) {
    const Value description = json_object(l.action_space, "--action-space");
    try {
      s.action_space = zorvan_core::convert_to_zorvan_space(description);
    } catch (const std::exception& e) {
      throw ValueError("--action-space: " + std::string(e.what()));
    }
  }
  launch.sim_answer_timeout = l.sim_answer_timeout;
  launch.skill_input_topic = given<std::string>(app, "--skill-input-topic");
  return launch;
}

// --- the launcher's bootstrap ---------------------------------------------------------

struct SimSpaces {
  // A null value means that the simulator has not answered that request, or answered it with a
  // failure.
  Value action;
  Value sensor;
};

// Asks one simulator for its spaces and waits for both answers (matched by
// request id) on its observation stream, read outside any consumer group.
SimSpaces ask_spaces(ev::StreamClient& client, const RollhouseEventBase& routing, const std::string& sim_id,
                     double timeout_s, std::optional<int64_t> maxlen) {
  const std::string commands = routing._sim_input_topic_for_sim(sim_id);
  const std::string answers = routing._topic_for_sim(sim_id);
  // The end of the answer stream is noted before the requests go out, so that a quick answer comes
  // after the cursor and is not missed. A stream without entries is read from its start, "0-0".
  std::string cursor = client.last_id(answers).value_or("0-0");
  const std::string action_request = "action-space-" + sim_id;
  const std::string sensor_request = "sensor-space-" + sim_id;
  // Both requests are sent before any answer is awaited, so the two share one time limit. The ids
  // are built from the simulator's name, for example "action-space-sim-0", and are matched again
  // below.
  for (const auto& [type, request] : {std::pair{"action_space_info", action_request}, {"sensor_space_info", sensor_request}})
    client.add(commands,
               ev::make_envelope(Value::dict({{"type", type}, {"sim_id", sim_id}, {"request_id", request}}),
                                 {.correlation_id = request, .unique_id = sim_id}),
               maxlen);
  SimSpaces spaces;
  // A steady clock, so that a change of the system time neither shortens nor extends the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while ((spaces.action.is_null() || spaces.sensor.is_null()) && !g_halt.load() &&
         std::chrono::steady_clock::now() < deadline) {
    // Each read blocks for at most 250 ms, so that the loop can look at the halt flag and the
    // deadline in between.
    for (const auto& entry : client.read_after(answers, cursor, 100, std::chrono::milliseconds(250))) {
      // Moved on before the entry is examined, so that entries skipped below are not read again.
      cursor = entry.id;
      Value data;
      try {
        data = ev::EventMessage::from_entry(entry).data;
      } catch (const std::exception&) {
        continue;  // not ours to judge
      }
      // Any reply of the simulator answers: by request id, or by type for a
      // simulator that does not echo the id.
      const Value request = data.get("request_id");
      const Value type = data.get("type");
      // Chooses which of the two spaces the reply fills; null means that it is some other message,
      // since the stream carries more than these answers.
      Value* slot = request == Value(action_request) || type == Value("action_space_info_response") ? &spaces.action
                    : request == Value(sensor_request) || type == Value("sensor_space_info_response")
                        ? &spaces.sensor
                        : nullptr;
      const Value from = data.get("sim_id");
      // Several simulators may share the stream, and a match by type alone would also take another
      // one's reply. A reply that names a different simulator is skipped; one that names none is
      // accepted.
      if (!slot || !(from.is_null() || from == Value(sim_id))) continue;
      // A failed request leaves its space null and the loop goes on, so a later good reply can
      // still fill it before the deadline.
      if (data.get("result").is_null()) {
        std::cerr << "zorvan rollhouse: simulator '" << sim_id << "' failed a space request: "
                  << zorvan_core::py_str(data.get("error")) << std::endl;
        continue;
      }
      *slot = data.get("result");
    }
  }
  // A missing answer is not fatal: the caller gets the null space and works with what it has.
  // After a halt nothing is printed, because the wait was cut short on purpose.
  if (!g_halt.load() && (spaces.action.is_null() || spaces.sensor.is_null()))
    std::cerr << "zorvan rollhouse: simulator '" << sim_id << "' did not answer its "
              << (spaces.action.is_null() && spaces.sensor.is_null() ? "space requests"
                  : spaces.action.is_null()                          ? "action-space request"
                                                                     : "sensor-space request")
              << " on '" << commands << "' within " << zorvan_core::py_str(Value(timeout_s))
              << " s (answers expected on '" << answers << "'; see --sim-answer-timeout); going on without it"
              << std::endl;
  return spaces;
}

// Asks every simulator for its spaces and tells the skill node each one's
// sensor space, the agent's sensors and the action space. The first
// simulator's action space serves the manager (it keeps one).
void bootstrap(Launch& launch) {
  // A reference, not a copy: the action spaces stored through it below are what run_legacy later
  // hands to the manager.
  RollshedSettings& s = launch.settings;
  const RollhouseEventBase routing(s);  // the manager's own topic rules, nothing connected
  ev::StreamClient client(ev::RedisUrl::parse(s.redis_url));
  const auto maxlen = s.stream_maxlen > 0 ? std::optional<int64_t>(s.stream_maxlen) : std::nullopt;
  zorvan_core::List sensors;
  for (const auto& sensor : s.agent->sensors()) sensors.push_back(sensor->to_json());
  for (size_t i = 0; i < s.sim_ids.size() && !g_halt.load(); ++i) {
    const std::string& sim_id = s.sim_ids[i];
    const SimSpaces spaces = ask_spaces(client, routing, sim_id, launch.sim_answer_timeout, maxlen);
    // After a halt the answers may be incomplete, so nothing is sent to the skill node.
    if (g_halt.load()) return;
    // A simulator that did not answer falls back to the manager's action space. That is
    // --action-space if given; for the second simulator onwards it may also be the space stored
    // while handling the first.
    const zorvan_core::SpacePtr sim_space =
        spaces.action.is_null() ? s.action_space : zorvan_core::convert_to_zorvan_space(spaces.action);
    zorvan_core::SpacePtr policy_space = sim_space;
    // A selector acts by choosing among skills, so the skill node is told the selector's own
    // action space. sim_space stays as it is for the comparison between simulators below.
    if (s.skill->type_name() == "SkillSelector") policy_space = s.skill->get_action_space();
    if (i == 0) {
      // sim_action_space is set from a real answer only, not from the fallback. The later
      // simulators are compared with it, so without an answer from the first one no comparison
      // takes place.
      if (!spaces.action.is_null()) s.sim_action_space = sim_space;
      if (!s.action_space) s.action_space = policy_space;
    } else if (sim_space && s.sim_action_space && sim_space->to_string() != s.sim_action_space->to_string()) {
      std::cerr << "zorvan rollhouse: simulator '" << sim_id << "' has action space " << sim_space->to_string()
                << ", '" << s.sim_ids[0] << "' has " << s.sim_action_space->to_string()
                << "; the manager samples discovery actions from the first" << std::endl;
    }
    const std::string topic = launch.skill_input_topic.value_or(routing._topic_for_sim(sim_id));
    // What the simulator did not tell is not sent; the skill node keeps what
    // its own defaults give.
    std::vector<std::pair<std::string, Value>> messages;
    if (!spaces.sensor.is_null())
      messages.emplace_back("set-sensor-space-", Value::dict({{"type", "set_sensor_space"},
                                                              {"sensor_space", spaces.sensor},
                                                              {"sim_id", sim_id}}));
    // Sent to every simulator's topic whatever the simulator answered, because the sensors come
    // from the agent.
    messages.emplace_back("set-sensors-",
                          Value::dict({{"type", "set_sensors"}, {"sensors", Value(sensors)}, {"sim_id", sim_id}}));
    if (policy_space)
      messages.emplace_back("set-action-space-", Value::dict({{"type", "set_action_space"},
                                                              {"action_space", policy_space->to_value()},
                                                              {"sim_id", sim_id}}));
    for (const auto& [tag, data] : messages)
      client.add(topic, ev::make_envelope(data, {.correlation_id = tag + sim_id, .unique_id = sim_id}), maxlen);
  }
}

// The order matters: settings and checkpoint folder are checked first, then the signal handlers go
// in, then Redis is awaited and the spaces are exchanged. Only then is the manager built, from
// settings that the bootstrap has completed.
int run_legacy(CLI::App* app, const LegacyOptions& l) {
  Launch launch = settings_from(app, l);
  // A folder that takes no checkpoint ends the run before anything starts.
  try {
    // An empty setting stands for the manager's default folder, so that folder is the one checked.
    // The setting itself stays empty.
    const std::string& dir = launch.settings.checkpoint_dir;
    zorvan_rl::check_writable_dir(dir.empty() ? std::string(zorvan_train::networking::DEFAULT_CHECKPOINT_DIR) : dir);
  } catch (const std::exception& e) {
    throw zorvan_core::Error("--checkpoint-dir: " + std::string(e.what()));
  }
  // Done before the first long wait, so that a signal during it ends the command with status 0. It
  // also sets up the semaphore that the hook and the stopper below rely on.
  install_halt_handler();
  ev::wait_for_redis(launch.settings.redis_url, ev::redis_wait_from_environment(), [] { return g_halt.load(); });
  if (!launch.settings.training_only && !g_halt.load()) bootstrap(launch);
  if (g_halt.load()) return 0;

  if (const auto cycles = launch.settings.desired_training_cycles) {
    // With a target of 3, results 1 and 2 do nothing, the third posts, and a fourth finds
    // g_cycles_done already set. The hook only posts, which leaves stop() to the stopper thread.
    // It must be in the settings before the manager is built from them.
    launch.settings.on_training_result = [cycles = *cycles](int64_t published) {
      if (published >= cycles && !g_cycles_done.exchange(true)) sem_post(&g_halt_sem);
    };
  }
  RollhouseEventBase manager(launch.settings);
  // After a signal, one stop ends the run, whenever it lands: also before
  // start() has begun or while it sets up.
  std::thread stopper([&] {
    // sem_wait also returns non-zero when a signal handler interrupts it, so it is called again
    // until a post has really been taken.
    while (sem_wait(&g_halt_sem) != 0) {
    }
    manager.stop();
  });
  {
    // Joins the stopper however the block is left. If start() throws, the thread must still be
    // joined, as destroying a joinable std::thread ends the process. It is joined before the
    // manager it refers to is destroyed.
    struct Join {
      std::thread& t;
      ~Join() {
        // If g_halt was already true, the handler has posted and no second post is needed.
        // Otherwise start() ended without a signal, and the stopper may still be asleep; without
        // this post the join would then wait forever.
        if (!g_halt.exchange(true)) sem_post(&g_halt_sem);  // wake the stopper after a failure
        t.join();
      }
    } join{stopper};
    if (!g_halt.load()) manager.start();
  }
  // start() returns once every reader is joined: the count below is final.
  if (g_cycles_done.load())
    std::cout << "zorvan rollhouse --legacy: " << *launch.settings.desired_training_cycles
              << " training result(s) published (--desired-training-cycles)" << std::endl;
  // This is the manager's own count of completed updates. It may be lower than the number of
  // published results, which by the help text includes failed cycles.
  std::cout << "zorvan rollhouse --legacy: stopped after " << manager._ppo_updates_completed << " training cycle(s)"
            << std::endl;
  return 0;
}

}  // namespace

// Adds the legacy options to `cmd` and returns the function that the command's callback calls
// first. That function returns true when the command is finished and exit_code is set. The options
// are held by a shared pointer, because CLI11 and the returned function use them after this call.
std::function<bool(int& exit_code)> add_legacy_rollhouse_mode(CLI::App* cmd) {
  auto l = std::make_shared<LegacyOptions>();
  const std::string group = "Legacy episode manager (with --legacy)";
  CLI::Option* legacy_flag =
      cmd->add_flag("--legacy", l->legacy,
                    "Run the legacy episode manager: per-simulator observation streams, direct reset and step commands")
          ->group(group);
  cmd->add_option("--sim-obs-topic", l->sim_obs_topics,
                  "Observation stream (repeat: one per simulator, matched by the '.SIM_ID' suffix or by position; "
                  "default: --sim-info-topic)")
      ->group(group);
  cmd->add_option("--sim-input-topic-for", l->sim_input_topic_for,
                  "SIM_ID=TOPIC: that simulator's command stream instead of --sim-input-topic (repeatable)")
      ->group(group);
  cmd->add_flag("--training-only", l->training_only,
                "Train on another manager's step stream (--episode-step-topic); send no simulator commands")
      ->group(group);
  cmd->add_option("--episode-step-topic", l->episode_step_topic,
                  "Stream of whole episode steps to train on (required with --training-only)")
      ->group(group);
  cmd->add_option("--training-sample-group", l->training_sample_groups,
                  "SIM_ID=GROUP: the simulator's training sample group, a whole number (repeatable)")
      ->group(group);
  cmd->add_option("--training-sample-group-target", l->training_sample_group_target,
                  "Policy samples every group must reach before a cycle (needs --training-sample-group)")
      ->check(whole_number_at_least(1))
      ->group(group);
  cmd->add_option("--incomplete-episode-timeout", l->incomplete_episode_timeout,
                  "Seconds without an update after which an episode that never completed is dropped (0: never)")
      ->check(number_at_least(0))
      ->capture_default_str()
      ->group(group);
  cmd->add_flag("--no-ppo-training", l->no_ppo_training, "Collect and publish steps without training")->group(group);
  cmd->add_flag("--no-queue-metrics", l->no_queue_metrics, "No topic counters and no queue-metrics table")
      ->group(group);
  cmd->add_option("--action-space", l->action_space,
                  "PPO action space as space JSON, e.g. '{\"type\": \"Discrete\", \"n\": 2}' (default: the first "
                  "simulator's; needed with --training-only unless the actions reveal it)")
      ->group(group);
  cmd->add_option("--sim-answer-timeout", l->sim_answer_timeout,
                  "Seconds to wait for each simulator's action and sensor spaces at start")
      ->check(number_greater_than(0))
      ->capture_default_str()
      ->group(group);
  // footer() replaces the text, so the present one is put in front again. The caller must
  // therefore have set its own footer before this call.
  cmd->footer(cmd->get_footer() +
              "\n\nWith --legacy it also reads --agent, --agent-json, --skill, --rollhouse-id, --redis-url, --sim-id,\n"
              "--env-init, --consumer-group, --ppo-config, --ppo-training-samples, --batch-size,\n"
              "--max-episodes-in-memory, --episode-timeout, --desired-training-cycles and --stream-maxlen (their\n"
              "environment variables included), with these defaults of its own: --sim-info-topic plexora.sim.info\n"
              "(the observation stream), --sim-input-topic plexora.sim.input, --skill-action-topic\n"
              "zorvan.skill.actions, --skill-input-topic the simulator's observation stream (where the skill node\n"
              "is told the spaces), --model-update-topic the observation streams, --episode-topic zorvan.episodes,\n"
              "--checkpoint-dir /tmp/zorvan_checkpoints, --stream-maxlen 0 (no limit; ZORVAN_STREAM_RETENTION_S\n"
              "trims only what every consumer group has acknowledged). Results go to zorvan.ppo.training_results.\n"
              "It runs until SIGINT or SIGTERM, or until it has published --desired-training-cycles training\n"
              "results (every cycle's, failed ones included), and then exits 0.");
  std::vector<CLI::Option*> own;
  // Picks the options by their group, so a new legacy option is covered by the check below as soon
  // as it is put in that group. --legacy itself is left out.
  for (CLI::Option* option : cmd->get_options())
    if (option->get_group() == group && option != legacy_flag) own.push_back(option);
  return [cmd, l, own](int& exit_code) {
    if (!l->legacy) {
      // The event-path manager would pass over them in silence.
      for (const CLI::Option* option : own)
        if (option->count() > 0) {
          std::cerr << "zorvan rollhouse: " << option->get_name() << " is a setting of the legacy episode manager: add --legacy"
                    << std::endl;
          // Status 2, like other usage errors. Returning true keeps the caller from starting the
          // event-path manager.
          exit_code = 2;
          return true;
        }
      return false;
    }
    try {
      // The command itself is passed along, because settings_from reads the shared options from it
      // by name.
      exit_code = run_legacy(cmd, *l);
    } catch (const std::exception& e) {
      std::cerr << "zorvan rollhouse: " << e.what() << std::endl;
      exit_code = 1;
    }
    return true;
  };
}

}  // namespace zorvan_app
