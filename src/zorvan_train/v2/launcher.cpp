#include "zorvan_train/v2/launcher.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "zorvan_core/errors.h"
#include "zorvan_core/events/event_message.h"
#include "zorvan_core/events/stream_client.h"
#include "zorvan_core/json.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_core/settings.h"
#include "zorvan_core/skill.h"


namespace zorvan_train::v2 {
namespace {

namespace ev = zorvan_core::events;
namespace fs = std::filesystem;
using zorvan_core::Value;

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

int64_t extra_count(const zorvan_core::TrainerTargetV2Config& c, const char* key, int64_t fallback) {
  const Value* v = extra(c, key);
  if (!v) return fallback;
  if (!v->is_int() || v->as_int() < 0)
    throw zorvan_core::ValueError(fmt::format("target.v2.{} must be a whole number of at least 0", key));
  return v->as_int();
}

std::string self_binary() {
  if (auto given = zorvan_core::settings::get("ZORVAN_BINARY"); given && !given->empty()) return *given;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw zorvan_core::IOError("Cannot find the zorvan binary (set ZORVAN_BINARY): " + ec.message());
  return self.string();
}

// One line per cycle from a "ppo_training_result" message.
std::string progress_line(const Value& message, int64_t cycle, int64_t total) {
  const Value result = message.get("training_result");
  const Value none;
  const auto field = [&](const Value& map, const char* key) -> const Value& {
    const Value* v = map.is_dict() ? map.find(key) : nullptr;
    return v ? *v : none;
  };
  const Value& stats = field(result, "cycle_episode_stats");
  const Value& mean = field(stats, "mean_reward");
  return fmt::format("V2 training cycle {}/{}: status={} | Reward Mean: {} | Episodes: {} | Samples: {}", cycle,
                     total, zorvan_core::py_str(field(result, "status")),
                     mean.is_number() ? fmt::format("{:.3f}", mean.as_double()) : std::string("n/a"),
                     zorvan_core::py_str(field(stats, "episodes_in_cycle")),
                     zorvan_core::py_str(field(result, "samples_trained")));
}

}  // namespace

// --- child processes -----------------------------------------------------------

namespace {

std::vector<std::string> checked_argv(const NodeCommand& command) {
  if (command.argv.empty()) throw zorvan_core::ValueError("node '" + command.name + "' has no command");
  return command.argv;
}

}  // namespace

// A group of its own: Ctrl-C at the terminal reaches the runner alone, which
// then stops its children by pid in order.
NodeProcess::NodeProcess(const NodeCommand& command) try
    : name_(command.name),
      child_(checked_argv(command), zorvan_core::network::SpawnOptions{true, command.env, command.log_file}) {
  log()->info("Started {} (pid {})", name_, child_.pid());
} catch (const zorvan_core::IOError& e) {
  throw zorvan_core::IOError(fmt::format("Cannot start {}: {}", command.name, e.what()));
}

NodeProcess::~NodeProcess() { stop(); }

bool NodeProcess::wait_for(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (child_.poll()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void NodeProcess::stop(std::chrono::milliseconds grace) {
  if (!child_.poll()) return;
  child_.stop(grace);
  log()->info("Stopped {} (pid {})", name_, child_.pid());
}

// --- the plan --------------------------------------------------------------------

V2Plan plan_v2_run(const zorvan_core::Agent& agent, const std::string& redis_url,
                   const zorvan_core::TrainerTargetV2Config& config, int64_t train_cycles,
                   const std::string& zorvan_binary, int private_port) {
  V2Plan plan;
  const std::string sim_env = extra_text(config, "sim_env", "");
  if (sim_env.empty())
    throw zorvan_core::ValueError("target.v2.sim_env is required: the registered simulator to run (e.g. 'balance')");
  const int64_t num_sims = extra_count(config, "num_sims", 1);
  if (num_sims < 1) throw zorvan_core::ValueError("target.v2.num_sims must be at least 1");
  const std::string skill = extra_text(config, "skill", agent.get_training_order().at(0).at(0));
  plan.skill_name = skill;
  // The configuration's own budget wins over the caller's (as a skill's
  // training_cycles does on the classic path).
  plan.cycles = std::max<int64_t>(extra_count(config, "desired_training_cycles", train_cycles), 1);
  plan.checkpoint_dir = fs::absolute(extra_text(config, "checkpoint_dir", "zorvan_v2_checkpoints")).string();
  const int64_t samples = extra_count(config, "ppo_training_samples", 4000);
  const int64_t maxlen = extra_count(config, "stream_maxlen", 100000);
  // Short early episodes are many: keep enough of them for a whole cycle.
  const int64_t episodes_kept = extra_count(config, "max_episodes_in_memory", 1000);
  const Value* ppo_config = extra(config, "ppo_config");
  if (ppo_config && !ppo_config->is_dict()) throw zorvan_core::ValueError("target.v2.ppo_config must be a map");

  if (redis_url.empty()) {
    plan.redis_url = fmt::format("redis://127.0.0.1:{}", private_port);
    zorvan_core::events::RedisProcessOptions redis;
    redis.dir = plan.checkpoint_dir + "/logs";
    redis.port = private_port;
    plan.redis = redis;
  } else {
    plan.redis_url = redis_url;
  }
  const std::string logs = plan.checkpoint_dir + "/logs/";
  const std::pair<std::string, std::string> redis_env{"REDIS_URL", plan.redis_url};

  std::vector<std::string> sim_ids;
  for (int64_t i = 0; i < num_sims; ++i) sim_ids.push_back("sim-" + std::to_string(i));
  for (const auto& id : sim_ids)
    plan.sims.push_back({"simulator " + id,
                         {zorvan_binary, "sim", "--env", sim_env, "--redis-url", plan.redis_url, "--sim-id", id,
                          "--sim-input-topic", SIM_INPUT, "--sim-info-topic", SIM_INFO, "--exit-with-parent"},
                         {redis_env},
                         logs + id + ".log"});

  const std::string agent_json = agent.to_json_text(0);
  plan.skill = {"skill node",
                {zorvan_binary, "skill", "--skill-to-train", skill},
                {redis_env,
                 {"AGENT_JSON", agent_json},
                 {"ZORVAN_SKILL_INPUT_TOPIC", SIM_INFO},  // the bootstrap's and the simulators' stream
                 {"ZORVAN_SKILL_ACTIONS_TOPIC", SKILL_ACTIONS},
                 {"ZORVAN_MODEL_UPDATE_TOPIC", MODEL_UPDATE},
                 {"ZORVAN_CHECKPOINT_ROOT", plan.checkpoint_dir},
                 {"ZORVAN_STREAM_MAXLEN", std::to_string(maxlen)}},
                logs + "skill.log"};

  std::vector<std::string> rh{zorvan_binary, "rollhouse", "--skill", skill,
                              "--env-init", zorvan_core::json_dumps(Value(config.sim_env_init)),
                              "--sim-info-topic", SIM_INFO, "--sim-input-topic", SIM_INPUT,
                              "--skill-action-topic", SKILL_ACTIONS, "--model-update-topic", MODEL_UPDATE,
                              "--episode-topic", EPISODES, "--checkpoint-dir", plan.checkpoint_dir,
                              "--ppo-training-samples", std::to_string(samples),
                              "--desired-training-cycles", std::to_string(plan.cycles),
                              "--stream-maxlen", std::to_string(maxlen),
                              "--max-episodes-in-memory", std::to_string(std::max<int64_t>(episodes_kept, 1)),
                              "--ppo-config", zorvan_core::json_dumps(ppo_config ? *ppo_config : Value::dict())};
  for (const auto& id : sim_ids) {
    rh.push_back("--sim-id");
    rh.push_back(id);
  }
  plan.rollhouse = {"episode manager", std::move(rh), {redis_env, {"AGENT_JSON", agent_json}}, logs + "rollhouse.log"};
  return plan;
}

// --- the run -----------------------------------------------------------------------

zorvan_core::AgentPtr run_v2(const zorvan_core::AgentPtr& agent, const std::string& redis_url,
                             const zorvan_core::TrainerTargetV2Config& config, int64_t train_cycles,
                             const std::function<bool()>& interrupted,
                             const std::function<void(int64_t cycle, const zorvan_core::Value& training_result)>&
                                 on_cycle) {
  if (!agent) throw zorvan_core::ValueError("the V2 run needs an agent");
  const int port = redis_url.empty() ? zorvan_core::network::pick_free_port() : 0;
  V2Plan plan = plan_v2_run(*agent, redis_url, config, train_cycles, self_binary(), port);
  fs::create_directories(plan.checkpoint_dir + "/logs");
  log()->info("V2 run: Redis {}, {} simulator(s), checkpoints and node logs under {}",
              zorvan_core::mask_url(plan.redis_url), plan.sims.size(), plan.checkpoint_dir);

  // Declared in start order: destroyed (stopped by pid) in reverse order,
  // also when a later node fails to start.
  std::optional<zorvan_core::events::RedisProcess> redis;
  if (plan.redis) {
    redis.emplace(*plan.redis);
    log()->info("Started redis-server (pid {}) on 127.0.0.1:{}", redis->pid(), port);
  }
  std::vector<std::unique_ptr<NodeProcess>> sims;
  for (const auto& command : plan.sims) sims.push_back(std::make_unique<NodeProcess>(command));
  NodeProcess skill(plan.skill);
  NodeProcess rollhouse(plan.rollhouse);

  ev::StreamClient progress(ev::RedisUrl::parse(plan.redis_url));
  std::string cursor = "0-0";
  int64_t cycle = 0;
  const int64_t total = plan.cycles;
  const auto stop_requested = [&] { return interrupted && interrupted(); };
  // One progress line per training result; then `on_cycle` for each, outside
  // the read's error handler, so what it throws ends the run.
  const auto read_progress = [&](std::chrono::milliseconds wait) {
    std::vector<Value> results;
    try {
      for (const auto& entry : progress.read_after(TRAINING_RESULTS, cursor, 10, wait)) {
        cursor = entry.id;
        ++cycle;
        const Value message = ev::EventMessage::from_entry(entry).data;
        log()->info("{}", progress_line(message, cycle, total));
        if (on_cycle) results.push_back(message.get("training_result"));
      }
    } catch (const std::exception& e) {
      log()->warn("Reading training progress failed: {}", e.what());
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    for (size_t i = 0; i < results.size(); ++i)
      on_cycle(cycle - static_cast<int64_t>(results.size() - 1 - i), results[i]);
  };
  while (rollhouse.running()) {
    if (stop_requested()) {
      log()->info("Interrupted: stopping the nodes");
      return agent;  // every child is stopped by pid on the way out, the manager first
    }
    for (auto* node : {&skill}) {
      if (!node->running() && !stop_requested())
        throw zorvan_core::Error(fmt::format("The {} ended (exit {}); see its log under {}/logs", node->name(),
                                             node->exit_code().value_or(-1), plan.checkpoint_dir));
    }
    read_progress(std::chrono::milliseconds(500));
  }
  // The last cycles' results may arrive as the manager ends.
  if (!stop_requested()) read_progress(std::chrono::milliseconds(200));
  if (stop_requested()) return agent;
  if (rollhouse.exit_code().value_or(1) != 0)
    throw zorvan_core::Error(fmt::format("The episode manager failed (exit {}); see {}/logs/rollhouse.log",
                                         rollhouse.exit_code().value_or(-1), plan.checkpoint_dir));
  log()->info("V2 run finished after {} cycle(s); checkpoints under {}", cycle, plan.checkpoint_dir);
  if (const auto latest = adopt_latest_checkpoint(*agent, plan.skill_name, plan.checkpoint_dir))
    log()->info("Checkpoint {} is now the checkpoint of skill '{}'", *latest, plan.skill_name);
  return agent;
}

std::optional<std::string> adopt_latest_checkpoint(zorvan_core::Agent& agent, const std::string& skill,
                                                   const std::string& checkpoint_dir) {
  std::optional<fs::path> latest;
  fs::file_time_type latest_time;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(checkpoint_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_directory() || name.rfind("policy_checkpoint_", 0) != 0) continue;
    const fs::path meta = entry.path() / "checkpoint.json";
    if (!fs::exists(meta)) continue;
    const auto when = fs::last_write_time(meta);
    if (!latest || when > latest_time) latest = entry.path(), latest_time = when;
  }
  if (!latest) return std::nullopt;
  auto node = agent.find_node(skill);
  if (!node) throw zorvan_core::ValueError("no skill '" + skill + "' in the agent");
  const std::string location = node->get_checkpoint_uri();
  // The built-in default is a shared folder, not one chosen for this skill.
  if (location.empty() || location == zorvan_core::DEFAULT_CHECKPOINT_URI) {
    node->set_checkpoint_uri(latest->string());
    return latest->string();
  }
  const fs::path target(location);
  const fs::path incoming = target.string() + ".incoming-" + std::to_string(::getpid());
  fs::remove_all(incoming);
  fs::create_directories(target.parent_path());
  fs::copy(*latest, incoming, fs::copy_options::recursive);
  fs::remove_all(target);
  fs::rename(incoming, target);
  return latest->string();
}

}  // namespace zorvan_train::v2
