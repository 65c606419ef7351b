#include "zorvan_train/v2/launcher.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iterator>
#include <limits>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zorvan_core/errors.h"
#include "zorvan_core/events/stream_client.h"
#include "zorvan_core/json.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/settings.h"
#include "zorvan_core/sim/simulator.h"
#include "zorvan_core/skill.h"
#include "zorvan_rl/checkpoint.h"
#include "zorvan_rl/policy.h"
#include "zorvan_train/trainer/drillroot.h"
#include "zorvan_train/v2/cycle_follower.h"
#include "zorvan_train/v2/ppo_settings.h"
#include "zorvan_train/v2/reward_window.h"

namespace zorvan_train::v2 {
namespace {

namespace ev = zorvan_core::events;
namespace fs = std::filesystem;
using zorvan_core::Value;
using Clock = std::chrono::steady_clock;

const zorvan_core::Logger& log() {
  static const zorvan_core::Logger logger = zorvan_core::get_logger("zorvan_train.v2.launcher");
  return logger;
}

constexpr const char* SIM_INFO = "plexora.sim.info";
constexpr const char* SIM_INPUT = "plexora.sim.input";
constexpr const char* SKILL_ACTIONS = "plexora.skill.actions";
constexpr const char* MODEL_UPDATE = "plexora.skill.model_update";
constexpr const char* EPISODES = "plexora.episodes";
constexpr const char* TRAINING_RESULTS = "plexora.ppo.training_results";
constexpr const char* PROGRESS_FILE = "v2_progress.json";
// Lines of a failed node's log shown with its end.
constexpr size_t kCauseLines = 5;

const Value* extra(const zorvan_core::TrainerTargetV2Config& c, const char* key) {
  auto it = c.extras.find(key);
  return it == c.extras.end() || it->second.is_null() ? nullptr : &it->second;
}

std::string extra_text(const zorvan_core::TrainerTargetV2Config& c, const char* key, const std::string& fallback) {
  const Value* v = extra(c, key);
  if (!v) return fallback;
  if (!v->is_string() || v->as_string().empty())
    throw zorvan_core::ValueError(fmt::format("target.v2.{} must be a non-empty text", key));
  return v->as_string();
}

int64_t extra_count(const zorvan_core::TrainerTargetV2Config& c, const char* key, int64_t fallback,
                    int64_t least = 0, int64_t most = std::numeric_limits<int64_t>::max()) {
  const Value* v = extra(c, key);
  if (!v) return fallback;
  if (most != std::numeric_limits<int64_t>::max() && (!v->is_int() || v->as_int() < least || v->as_int() > most))
    throw zorvan_core::ValueError(fmt::format("target.v2.{} must be a whole number from {} to {}", key, least, most));
  if (!v->is_int() || v->as_int() < least)
    throw zorvan_core::ValueError(fmt::format("target.v2.{} must be a whole number of at least {}", key, least));
  return v->as_int();
}

// Upper bounds of counts that start processes or size files: a typo of a
// few digits must not start millions of simulators or overflow a size.
constexpr int64_t kMaxSims = 1024;
constexpr int64_t kMaxNodeLogMb = 1 << 20;  // 1 TiB
constexpr int64_t kPrivateRetentionS = 10;
// Spans in seconds (a day at most): larger ones overflow the clocks' ticks.
constexpr int64_t kMaxSeconds = 86400;
// The consumer group that holds this runner's cursors on the private server.
constexpr const char* kRunnerHold = "zorvan-train-reader";

std::string planned_skill(const zorvan_core::Agent& agent, const zorvan_core::TrainerTargetV2Config& config) {
  return extra_text(config, "skill", agent.get_training_order().at(0).at(0));
}

// `zorvan sim` hands itself over to `zorvan-sim` (the same command without
// libtorch) when that stands beside the binary; starting it directly spares
// every simulator the learning stack's load, which takes most of a second
// of CPU and slows the manager and the skill node starting beside them.
std::string sim_program(const std::string& zorvan_binary) {
  const fs::path light = fs::path(zorvan_binary).parent_path() / "zorvan-sim";
  std::error_code ec;
  if (fs::path(zorvan_binary).has_parent_path() && fs::is_regular_file(light, ec) &&
      ::access(light.c_str(), X_OK) == 0)
    return light.string();
  return zorvan_binary;
}

std::string self_binary() {
  if (auto given = zorvan_core::settings::get("ZORVAN_BINARY"); given && !given->empty()) return *given;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw zorvan_core::IOError("Cannot find the zorvan binary (set ZORVAN_BINARY): " + ec.message());
  return self.string();
}

}  // namespace

// --- child processes -----------------------------------------------------------

namespace {

zorvan_core::network::SpawnOptions node_spawn_options(const NodeCommand& command, const NodeLog* log) {
  if (command.argv.empty()) throw zorvan_core::ValueError("node '" + command.name + "' has no command");
  zorvan_core::network::SpawnOptions options;
  // A group of its own: Ctrl-C at the terminal reaches the runner alone,
  // which then stops its children by pid in order. A runner that dies
  // without stopping them (kill -9) takes them along.
  options.own_process_group = true;
  options.env = command.env;
  if (log) options.output_fd = log->write_end();
  options.die_with_parent = true;
  options.death_signal = SIGKILL;
  return options;
}

NodeLog::OnLine echo_of(const NodeCommand& command) {
  if (command.echo_logger.empty()) return {};
  auto echo = std::make_shared<LineEcho>(command.echo_logger, command.echo_prefix);
  return [echo](std::string_view line) { echo->take(line); };
}

}  // namespace

NodeProcess::NodeProcess(const NodeCommand& command) try
    : name_(command.name),
      log_file_(command.log_file),
      log_(command.log_file.empty() ? nullptr
                                    : std::make_unique<NodeLog>(command.log_file, command.log_max_bytes,
                                                                echo_of(command))),
      child_(command.argv, node_spawn_options(command, log_.get())) {
  if (log_) log_->close_write_end();
  log()->info("Started {} (pid {})", name_, child_.pid());
} catch (const zorvan_core::IOError& e) {
  throw zorvan_core::IOError(fmt::format("Cannot start {}: {}", command.name, e.what()));
}

NodeProcess::~NodeProcess() { stop(); }

bool NodeProcess::wait_for(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (child_.poll()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void NodeProcess::stop(std::chrono::milliseconds grace) {
  if (child_.poll()) {
    child_.stop(grace);
    log()->info("Stopped {} (pid {})", name_, child_.pid());
  }
  if (log_) log_->finish();
}

// --- the plan --------------------------------------------------------------------

void check_v2_settings(const zorvan_core::TrainerTargetV2Config& config) {
  const std::string sim_env = extra_text(config, "sim_env", "");
  if (sim_env.empty())
    throw zorvan_core::ValueError("target.v2.sim_env is required: the registered simulator to run (e.g. 'balance')");
  if (!zorvan_core::sim::has_simulator(sim_env))
    throw zorvan_core::ValueError(fmt::format("target.v2.sim_env: no simulator named '{}' is registered (registered: {})",
                                              sim_env, fmt::join(zorvan_core::sim::simulator_names(), ", ")));
  const int64_t num_sims = extra_count(config, "num_sims", 1);
  if (num_sims < 1) throw zorvan_core::ValueError("target.v2.num_sims must be at least 1");
  if (num_sims > kMaxSims)
    throw zorvan_core::ValueError(fmt::format("target.v2.num_sims must be a whole number from 1 to {}", kMaxSims));
  extra_count(config, "ppo_training_samples", 4000, 1);
  // The other counts with the ranges the plan reads them in: a job is
  // refused at once, not when it runs.
  extra_count(config, "desired_training_cycles", 1, 1);
  extra_count(config, "max_episodes_in_memory", 1000);
  extra_count(config, "redis_unreachable_s", 60, 1, kMaxSeconds);
  extra_count(config, "keep_checkpoints", 5, 1);
  extra_count(config, "node_log_max_mb", 64, 1, kMaxNodeLogMb);
  extra_count(config, "stream_retention_s", 0, 0, kMaxSeconds);
  const Value* ppo_config = extra(config, "ppo_config");
  if (ppo_config && !ppo_config->is_dict()) throw zorvan_core::ValueError("target.v2.ppo_config must be a map");
  if (ppo_config) check_v2_ppo_config(*ppo_config);
}

V2Plan plan_v2_run(const zorvan_core::Agent& agent, const std::string& redis_url,
                   const zorvan_core::TrainerTargetV2Config& config, int64_t train_cycles,
                   const std::string& zorvan_binary, int private_port, const std::string& continue_from) {
  V2Plan plan;
  check_v2_settings(config);
  const std::string sim_env = extra_text(config, "sim_env", "");
  const int64_t num_sims = extra_count(config, "num_sims", 1);
  plan.skill_name = planned_skill(agent, config);
  // The configuration's own budget wins over the caller's (as a skill's
  // training_cycles does on the classic path).
  // 0 would end the run before its first cycle: refused, not read as 1.
  plan.cycles = extra_count(config, "desired_training_cycles", train_cycles, 1);
  plan.checkpoint_dir = fs::absolute(extra_text(config, "checkpoint_dir", "zorvan_v2_checkpoints")).string();
  const int64_t samples = extra_count(config, "ppo_training_samples", 4000, 1);
  // Short early episodes are many: keep enough of them for a whole cycle.
  const int64_t episodes_kept = extra_count(config, "max_episodes_in_memory", 1000);
  const Value* ppo_config = extra(config, "ppo_config");
  plan.redis_unreachable = std::chrono::seconds(extra_count(config, "redis_unreachable_s", 60, 1, kMaxSeconds));
  plan.keep_checkpoints = extra_count(config, "keep_checkpoints", 5, 1);
  plan.node_log_max_bytes = extra_count(config, "node_log_max_mb", 64, 1, kMaxNodeLogMb) << 20;
  // A private server lives only as long as the run and knows all its
  // readers: the consumer groups and this runner's cursors (held, see
  // run_v2). An entry they have all passed stays a short grace for the
  // bootstrap's plain reads. A shared server is the user's: unbounded unless
  // asked.
  const int64_t retention =
      extra_count(config, "stream_retention_s", redis_url.empty() ? kPrivateRetentionS : 0, 0, kMaxSeconds);
  if (extra(config, "stream_maxlen"))
    log()->warn("target.v2.stream_maxlen is no longer used: streams keep every entry unless "
                "target.v2.stream_retention_s sets a window");

  if (redis_url.empty()) {
    zorvan_core::events::RedisProcessOptions redis;
    redis.dir = plan.checkpoint_dir + "/logs";
    redis.port = private_port;
    redis.password = zorvan_core::events::random_secret();
    // The nodes run on this machine: they reach the server through its Unix
    // socket, which costs the server and every node less per round trip
    // than loopback TCP, unless the folder's path is too long for a socket
    // name. The TCP port stays open for tools.
    const std::string socket = ev::redis_socket_path(redis.dir, private_port);
    redis.unix_socket = ev::fits_socket_name(socket);
    plan.redis_url = redis.unix_socket ? fmt::format("unix://:{}@{}", redis.password, socket)
                                       : fmt::format("redis://:{}@127.0.0.1:{}", redis.password, private_port);
    plan.redis = redis;
  } else {
    plan.redis_url = redis_url;
  }
  plan.rollhouse_id = "rollhouse-" + zorvan_core::events::random_secret().substr(0, 12);
  const std::string logs = plan.checkpoint_dir + "/logs/";
  // Secrets travel in the environment, never on a command line.
  std::vector<std::pair<std::string, std::string>> common{{"REDIS_URL", plan.redis_url}};
  if (retention > 0) common.emplace_back("ZORVAN_STREAM_RETENTION_S", std::to_string(retention));
  const auto with = [&common](std::vector<std::pair<std::string, std::string>> more) {
    more.insert(more.begin(), common.begin(), common.end());
    return more;
  };

  std::vector<std::string>& sim_ids = plan.sim_ids;
  for (int64_t i = 0; i < num_sims; ++i) sim_ids.push_back("sim-" + std::to_string(i));
  const std::string sim_binary = sim_program(zorvan_binary);
  for (const auto& id : sim_ids)
    plan.sims.push_back({"simulator " + id,
                         {sim_binary, "sim", "--env", sim_env, "--sim-id", id, "--sim-input-topic", SIM_INPUT,
                          "--sim-info-topic", SIM_INFO, "--exit-with-parent"},
                         common,
                         logs + id + ".log"});

  const std::string agent_json = agent.to_json_text(0);
  plan.skill = {"skill node",
                {zorvan_binary, "skill", "--skill-to-train", plan.skill_name},
                with({{"AGENT_JSON", agent_json},
                      {"ZORVAN_SKILL_INPUT_TOPIC", SIM_INFO},  // the bootstrap's and the simulators' stream
                      {"ZORVAN_SKILL_ACTIONS_TOPIC", SKILL_ACTIONS},
                      {"ZORVAN_MODEL_UPDATE_TOPIC", MODEL_UPDATE},
                      {"ZORVAN_CHECKPOINT_ROOT", plan.checkpoint_dir}}),
                logs + "skill.log"};

  std::vector<std::string> rh{zorvan_binary, "rollhouse", "--skill", plan.skill_name,
                              "--rollhouse-id", plan.rollhouse_id,
                              "--sim-info-topic", SIM_INFO, "--sim-input-topic", SIM_INPUT,
                              "--skill-action-topic", SKILL_ACTIONS, "--model-update-topic", MODEL_UPDATE,
                              "--episode-topic", EPISODES, "--checkpoint-dir", plan.checkpoint_dir,
                              "--ppo-training-samples", std::to_string(samples),
                              "--desired-training-cycles", std::to_string(plan.cycles),
                              "--max-episodes-in-memory", std::to_string(std::max<int64_t>(episodes_kept, 1)),
                              "--ppo-config", zorvan_core::json_dumps(ppo_config ? *ppo_config : Value::dict())};
  if (!continue_from.empty()) {
    rh.push_back("--continue-from");
    rh.push_back(continue_from);
  }
  for (const auto& id : sim_ids) {
    rh.push_back("--sim-id");
    rh.push_back(id);
  }
  plan.rollhouse = {"episode manager",
                    std::move(rh),
                    with({{"AGENT_JSON", agent_json},
                          {"ZORVAN_ENV_INIT", zorvan_core::json_dumps(Value(config.sim_env_init))}}),
                    logs + "rollhouse.log"};
  // What the manager sees of the simulators and the skill node (watchdog
  // resets, a simulator answering again, a node refused as misbehaving)
  // reaches the terminal as well as its log.
  plan.rollhouse.echo_logger = FLEET_LOGGER;
  plan.rollhouse.echo_prefix = "Episode manager: ";
  for (NodeCommand* command : {&plan.skill, &plan.rollhouse}) command->log_max_bytes = plan.node_log_max_bytes;
  for (auto& command : plan.sims) command.log_max_bytes = plan.node_log_max_bytes;
  return plan;
}

// --- the skill's checkpoint --------------------------------------------------------

std::string v2_skill_name(const zorvan_core::Agent& agent, const zorvan_core::TrainerTargetV2Config& config) {
  return planned_skill(agent, config);
}

std::optional<std::string> skill_checkpoint_location(const zorvan_core::Agent& agent, const std::string& skill) {
  auto node = agent.find_node(skill);
  if (!node) throw zorvan_core::ValueError("no skill '" + skill + "' in the agent");
  const std::string uri = node->get_checkpoint_uri();
  // The built-in default is a shared folder, not one chosen for this skill.
  if (!trainer::_should_restore_from_checkpoint(uri)) return std::nullopt;
  return trainer::checkpoint_dir_of(*node).string();
}

std::optional<ExistingCheckpoint> inspect_skill_checkpoint(const std::string& location) {
  const fs::path dir(location);
  for (const std::string& line : zorvan_rl::recover_interrupted_write(dir)) log()->warn("{}", line);
  try {
    zorvan_rl::check_replaceable(dir);
  } catch (const zorvan_core::Error& e) {
    throw zorvan_core::IOError("The checkpoint location '" + location +
                               "' holds something that is not a checkpoint of ours, so the run would overwrite it: " +
                               e.what() + ". Nothing was changed; move it away or choose another location");
  }
  if (!fs::exists(dir / zorvan_rl::CHECKPOINT_JSON)) return std::nullopt;
  ExistingCheckpoint found{location, 0};
  try {
    (void)zorvan_rl::Policy::from_checkpoint(dir);
    if (fs::exists(dir / PROGRESS_FILE)) {
      const Value progress = zorvan_rl::read_json_file(dir / PROGRESS_FILE);
      const Value cycle = progress.is_dict() ? progress.get("cycle") : Value();
      if (!cycle.is_int() || cycle.as_int() < 0)
        throw zorvan_core::ValueError((dir / PROGRESS_FILE).string() + ": \"cycle\" is no whole number of at least 0");
      found.cycle = cycle.as_int();
    }
  } catch (const std::exception& e) {
    throw zorvan_core::Error("Cannot continue from the checkpoint at '" + location + "': " + e.what() +
                             ". Nothing was changed on disk; fix or remove the checkpoint, or pass "
                             "--restart-from-scratch to move it aside and train from scratch");
  }
  return found;
}

void adopt_checkpoint(const std::string& source, const std::string& location, const std::string& skill,
                      int64_t cycle) {
  const fs::path from(source);
  for (const std::string& file : {std::string(zorvan_rl::CHECKPOINT_JSON), std::string(zorvan_rl::WEIGHTS_FILE),
                                  skill + ".onnx"})
    if (!fs::is_regular_file(from / file))
      throw zorvan_core::IOError("The policy checkpoint '" + source + "' is incomplete: it has no " + file);
  zorvan_rl::write_dir_atomically(location, [&](const fs::path& tmp) {
    for (const auto& entry : fs::directory_iterator(from)) {
      const std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && name.front() != '.') fs::copy_file(entry.path(), tmp / name);
    }
    zorvan_rl::write_json_file(tmp / PROGRESS_FILE, Value::dict({{"cycle", cycle}, {"source", source}}));
  });
}

// --- the run -----------------------------------------------------------------------

namespace {

enum class RunEnd { Finished, Interrupted, Failed };

// The node's exit, its log and, when it failed, what its log says why: the
// cause reaches the terminal, not only the log file.
std::string ended_text(NodeProcess& node) {
  const int code = node.exit_code().value_or(-1);
  std::string text = fmt::format("The {} ended (exit {}); see its log {}", node.name(), code, node.log_file());
  // 128 + n: what a node ended by signal n exits with. Its log's error
  // records then say nothing of its end (they are older notices); only an
  // abort's own last words do.
  const bool by_signal = code > 128 && code < 128 + NSIG;
  if (by_signal) text += fmt::format(". It was ended by signal {} ({})", code - 128, ::strsignal(code - 128));
  if (node.exit_code() == std::optional<int>(0) || node.log_file().empty()) return text;
  node.stop();  // an ended node: its log then holds all it wrote
  std::vector<std::string> why = last_error_lines(node.log_file(), kCauseLines);
  if (by_signal) std::erase_if(why, [](const std::string& line) { return !line.empty() && line.front() == '['; });
  if (why.empty()) return text;
  text += ". Its last error lines:";
  for (const std::string& line : why) text += "\n    " + line;
  return text;
}

// The simulators of a run as the runner sees them: its own child
// processes, and the ids of ended ones that step again (a simulator started
// again by hand with the same id against the same server). A process that
// ends is reported at once; its report is withdrawn when its id steps again
// (after kSettle), and such an id counts as running until it has made no
// step for kQuiet with a training result since its last step (a training
// pass steps nothing, however long it takes), or none at all for
// kLongQuiet. The run has lost its simulators only when none runs and none
// steps, for kGrace after the last end: time for a simulator started again
// to be bootstrapped and stepped.
class SimulatorWatch {
 public:
  static constexpr std::chrono::seconds kGrace{15};
  static constexpr std::chrono::seconds kQuiet{60};
  static constexpr std::chrono::seconds kLongQuiet{600};
  // Steps of an id read this soon after its end report are the ended
  // process's last ones (the manager completes a step whose simulator half
  // was already out), not a simulator started again.
  static constexpr std::chrono::seconds kSettle{3};

  SimulatorWatch(const std::vector<std::unique_ptr<NodeProcess>>& nodes, const std::vector<std::string>& ids) {
    for (size_t i = 0; i < nodes.size(); ++i) sims_.push_back({nodes[i].get(), ids.at(i)});
  }

  // `steps` holds the combined steps read so far; `cycles` counts the
  // training results had so far.
  void look(const RewardWindow& steps, int64_t cycles, Clock::time_point now) {
    for (Sim& sim : sims_) {
      const int64_t made = steps.steps_of(sim.id);
      if (!sim.reported) {
        if (sim.node->running()) continue;
        log()->error("{}", ended_text(*sim.node));
        sim.reported = true;
        sim.steps = made;
        sim.ended_at = ended_at_ = now;
        continue;
      }
      if (!sim.back && now - sim.ended_at < kSettle) {
        sim.steps = made;
        continue;
      }
      if (made > sim.steps) {
        sim.steps = made;
        sim.stepped_at = now;
        sim.cycle_at_step = cycles;
        if (!sim.back) log()->info("Simulator {} steps again: its end report is withdrawn", sim.id);
        sim.back = true;
      } else if (sim.back && now - sim.stepped_at >= (cycles > sim.cycle_at_step ? kQuiet : kLongQuiet)) {
        sim.back = false;
        ended_at_ = now;
        log()->warn("Simulator {} has made no step for {} s; it counts as ended again", sim.id,
                    std::chrono::duration_cast<std::chrono::seconds>(now - sim.stepped_at).count());
      }
    }
    const bool none = none_left();
    if (none && !warned_)
      log()->warn("Every simulator has ended; the run fails unless one steps again within {} s", kGrace.count());
    warned_ = none;
  }

  // No simulator runs or steps, and the last ended kGrace ago or more.
  bool lost(Clock::time_point now) const { return none_left() && now - ended_at_ >= kGrace; }

 private:
  struct Sim {
    NodeProcess* node;
    std::string id;
    bool reported = false;  // its process ended and was reported
    bool back = false;      // its id stepped again since
    int64_t steps = 0;      // steps of its id when last looked at
    Clock::time_point ended_at{};
    Clock::time_point stepped_at{};
    int64_t cycle_at_step = 0;
  };
  bool none_left() const {
    return !sims_.empty() &&
           std::all_of(sims_.begin(), sims_.end(), [](const Sim& s) { return s.reported && !s.back; });
  }

  std::vector<Sim> sims_;
  Clock::time_point ended_at_{};
  bool warned_ = false;
};

}  // namespace

zorvan_core::AgentPtr run_v2(const zorvan_core::AgentPtr& agent, const std::string& redis_url,
                             const zorvan_core::TrainerTargetV2Config& config, int64_t train_cycles,
                             const std::function<bool()>& interrupted,
                             const std::function<void(int64_t cycle, const zorvan_core::Value& training_result)>&
                                 on_cycle) {
  if (!agent) throw zorvan_core::ValueError("the V2 run needs an agent");
  const std::string skill_name = planned_skill(*agent, config);
  // The skill's checkpoint is looked at before anything starts: a location
  // that holds something else is refused, an existing checkpoint continues.
  const std::optional<std::string> location = skill_checkpoint_location(*agent, skill_name);
  const std::optional<ExistingCheckpoint> existing = location ? inspect_skill_checkpoint(*location) : std::nullopt;
  const int port = redis_url.empty() ? zorvan_core::network::pick_free_port() : 0;
  const V2Plan plan =
      plan_v2_run(*agent, redis_url, config, train_cycles, self_binary(), port, existing ? existing->dir : "");
  if (existing)
    log()->info("Continuing skill '{}' from its checkpoint at {} (training cycle {})", skill_name, existing->dir,
                existing->cycle);
  fs::create_directories(plan.checkpoint_dir + "/logs");
  log()->info("V2 run: Redis {}, {} simulator(s), {} training cycle(s), checkpoints and node logs under {}",
              zorvan_core::mask_url(plan.redis_url), plan.sims.size(), plan.cycles, plan.checkpoint_dir);
  const std::string shown_redis = zorvan_core::mask_url(plan.redis_url);

  // Destroyed (stopped by pid) in reverse order of declaration, also when
  // a later one fails to start: the manager, the skill node, the
  // simulators, the private server last.
  std::optional<zorvan_core::events::RedisProcess> redis;
  std::vector<std::unique_ptr<NodeProcess>> sims;
  std::optional<NodeProcess> skill_node, manager_node;
  // Notes the policy folders already there: before the manager starts.
  CycleFollower follower(plan, location, existing ? existing->cycle : 0);
  // The manager (whose bootstrap every node waits on) and the skill node
  // load the learning stack, which takes most of a second: they start
  // first, and the simulators, up in milliseconds, read their commands from
  // the stream's start. A private server comes up while those two load
  // (they wait for it); a configured one must first give the cursors below.
  const auto start_learning_nodes = [&] {
    manager_node.emplace(plan.rollhouse);
    skill_node.emplace(plan.skill);
  };
  if (plan.redis) {
    start_learning_nodes();
    redis.emplace(*plan.redis);
    log()->info("Started redis-server (pid {}) on 127.0.0.1:{}", redis->pid(), port);
  }
  ev::StreamClient progress(ev::RedisUrl::parse(plan.redis_url));
  // Only results and combined steps written from now on are this run's;
  // all that a new private server holds is.
  std::string cursor = "0-0", steps_cursor = "0-0";
  // On the private server the streams' retention waits for this runner's
  // reads, however far behind they fall.
  std::vector<ev::StreamRetention::CursorHold> holds;
  if (plan.redis) holds = {{TRAINING_RESULTS, kRunnerHold}, {EPISODES, kRunnerHold}};
  const auto hold_cursors = [&](const std::string& steps_at) {
    if (holds.empty()) return;
    holds[0].at(progress, cursor);
    holds[1].at(progress, steps_at);
  };
  try {
    if (!plan.redis) {
      cursor = progress.last_id(TRAINING_RESULTS).value_or("0-0");
      steps_cursor = progress.last_id(EPISODES).value_or("0-0");
    }
    hold_cursors(steps_cursor);
  } catch (const std::exception& e) {
    throw zorvan_core::Error("Cannot reach Redis at " + shown_redis + ": " + e.what());
  }
  if (!plan.redis) start_learning_nodes();
  NodeProcess& rollhouse = *manager_node;
  NodeProcess& skill = *skill_node;
  for (const auto& command : plan.sims) sims.push_back(std::make_unique<NodeProcess>(command));
  // The combined steps are followed as they come, so that no cycle's line
  // waits on a backlog of them.
  EpisodeStreamRewards trailing(progress, EPISODES, steps_cursor);
  SimulatorWatch watch(sims, plan.sim_ids);

  const auto stop_requested = [&] { return interrupted && interrupted(); };
  // Every simulator that ended on its own is reported once, also one that
  // ends just before the run does.
  const auto report_ended_sims = [&] { watch.look(trailing.window(), follower.cycles(), Clock::now()); };
  // What the caller's per-cycle callback throws (a stop request, say) ends
  // the run like an interrupt — nodes stopped, newest policy adopted — and
  // is raised again at the end.
  std::exception_ptr callback_error;
  const CycleFollower::OnCycle report_cycle = [&](int64_t cycle, const Value& result) {
    if (!on_cycle || callback_error) return;
    try {
      on_cycle(cycle, result);
    } catch (...) {
      callback_error = std::current_exception();
    }
  };
  RunEnd end = RunEnd::Finished;
  std::string failure;
  bool redis_lost = false;
  Clock::time_point redis_lost_at{};
  std::chrono::milliseconds backoff{100};
  while (true) {
    if (stop_requested()) {
      log()->info("Interrupted: stopping the nodes");
      end = RunEnd::Interrupted;
      break;
    }
    // The server first: the nodes may end because it went away.
    if (redis && !redis->running()) {
      end = RunEnd::Failed;
      failure = "The private Redis server (redis-server) ended; see its log " + redis->log_file();
      break;
    }
    if (!rollhouse.running()) {
      if (rollhouse.exit_code() != std::optional<int>(0)) {
        end = RunEnd::Failed;
        failure = ended_text(rollhouse);
      }
      break;
    }
    if (!skill.running()) {
      end = RunEnd::Failed;
      failure = ended_text(skill);
      break;
    }
    report_ended_sims();
    if (watch.lost(Clock::now())) {
      end = RunEnd::Failed;
      failure = "Every simulator ended; see their logs under " + plan.checkpoint_dir + "/logs";
      break;
    }
    try {
      const auto entries = progress.read_after(TRAINING_RESULTS, cursor, 10, std::chrono::milliseconds(500));
      if (redis_lost) log()->info("Redis at {} is reachable again", shown_redis);
      redis_lost = false;
      backoff = std::chrono::milliseconds(100);
      if (!entries.empty()) cursor = entries.back().id;
      if (entries.empty())
        trailing.take_all();
      else
        follower.take(entries, report_cycle, trailing);
      hold_cursors(trailing.cursor());
      if (callback_error) {
        log()->info("Stopping the nodes at the caller's request");
        end = RunEnd::Interrupted;
        break;
      }
    } catch (const ev::StreamConnectionError& e) {
      const auto now = Clock::now();
      if (!redis_lost) {
        redis_lost = true;
        redis_lost_at = now;
        log()->warn("Lost the connection to Redis at {}: {}; trying again for up to {} s "
                    "(target.v2.redis_unreachable_s)",
                    shown_redis, e.what(), plan.redis_unreachable.count());
      }
      if (now - redis_lost_at >= plan.redis_unreachable) {
        end = RunEnd::Failed;
        failure = fmt::format("Redis at {} has been unreachable for {} s (target.v2.redis_unreachable_s): {}",
                              shown_redis, plan.redis_unreachable.count(), e.what());
        break;
      }
      std::this_thread::sleep_for(backoff);
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(5));
    } catch (const std::exception& e) {
      log()->warn("Reading training progress failed: {}", e.what());
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }

  if (end == RunEnd::Failed && redis_lost && failure.find("unreachable") == std::string::npos)
    failure += fmt::format(" (Redis at {} had been unreachable for {} s)", shown_redis,
                           std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - redis_lost_at).count());
  report_ended_sims();
  // The manager first: the pass in progress ends and its last checkpoint
  // lands; then what it reported on the way out.
  rollhouse.stop(std::chrono::seconds(15));
  if (!redis_lost) {
    try {
      for (auto entries = progress.read_after(TRAINING_RESULTS, cursor, 100, std::chrono::milliseconds(1));
           !entries.empty(); entries = progress.read_after(TRAINING_RESULTS, cursor, 100, std::chrono::milliseconds(1))) {
        cursor = entries.back().id;
        follower.take(entries, report_cycle, trailing);
      }
    } catch (const std::exception& e) {
      log()->warn("Cannot read the last training results: {}", e.what());
    }
  }
  skill.stop();
  for (auto& sim : sims) sim->stop();

  const bool adopted = follower.adopt_newest();
  if (follower.newest() && !location) {
    // No location of its own: the skill points at the policy folder.
    agent->find_node(plan.skill_name)->set_checkpoint_uri(*follower.newest());
    log()->info("Skill '{}' now uses the checkpoint {} (training cycle {})", plan.skill_name, *follower.newest(),
                follower.newest_cycle());
  } else if (adopted) {
    log()->info("The checkpoint of skill '{}' at {} holds training cycle {}", plan.skill_name, *location,
                follower.newest_cycle());
  } else if (existing) {
    log()->info("The checkpoint of skill '{}' at {} still holds training cycle {}", plan.skill_name, existing->dir,
                existing->cycle);
  } else {
    log()->warn("No policy checkpoint of skill '{}' was written", plan.skill_name);
  }
  if (callback_error) std::rethrow_exception(callback_error);
  switch (end) {
    case RunEnd::Interrupted:
      return agent;
    case RunEnd::Failed:
      throw zorvan_core::Error(failure);
    case RunEnd::Finished:
      break;
  }
  if (follower.newest() && location && !adopted)
    throw zorvan_core::Error("The run's newest policy " + *follower.newest() + " could not become the checkpoint of "
                             "skill '" + plan.skill_name + "' (see the error above)");
  log()->info("V2 run finished after {} cycle(s); checkpoints under {}", follower.cycles(), plan.checkpoint_dir);
  return agent;
}

}  // namespace zorvan_train::v2
