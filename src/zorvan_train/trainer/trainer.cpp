/*
 * Takes an agent from cluster start through validation, training, post-processing and packaging to
 * shutdown. The v2 target hands the agent to an event-based runner and works without simulator
 * manager or skill trainers; the classic path checks a simulator, validates through episodes and
 * trains skill by skill in the agent's training order. `network_mgr`, set by init_simulator,
 * serves validation, training and packaging. `trainer` holds the current skill's trainer and stays
 * set when a skill throws, so that _close can export and release it. Interrupts are process-wide
 * atomics, which check_interrupt polls between steps and turns into TrainingInterrupted.
 */
#include "zorvan_train/trainer/trainer.h"
#include "zorvan_train/v2/launcher.h"

#include <chrono>
#include <csignal>
#include <map>
#include <cmath>
#include <filesystem>
#include <mutex>

#include "zorvan_cluster/actor_system.h"
#include "zorvan_core/errors.h"
#include "zorvan_core/historian.h"
#include "zorvan_core/network/network_mgr.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_core/settings.h"
#include "zorvan_core/sim/sim_validator_util.h"
#include "zorvan_core/version.h"
#include "zorvan_train/evaluation/evaluate.h"
#include "zorvan_train/knackmills/knackmills.h"
#include "zorvan_train/model/brainform.h"
#include "zorvan_train/trainer/drillforge.h"
#include "zorvan_train/trainer/kube_job.h"
#include "zorvan_train/utils/validate_util.h"

namespace zorvan_train::trainer {

namespace fs = std::filesystem;
using zorvan_core::AgentPtr;
using zorvan_core::Dict;
using zorvan_core::List;
using zorvan_core::SkillPtr;
using zorvan_core::TrainerTargetEnum;
using zorvan_core::Value;
using zorvan_core::network::NetworkMgr;

const zorvan_core::Logger& trainer_logger() { return zorvan_core::module_logger<"zorvan_train.trainer.trainer">(); }

// Walks a chain of nested exceptions from the outermost to the root cause, one recursion per
// level. A nested exception that is not a std::exception has no text to print, so it ends the
// chain silently.
void print_error(const zorvan_core::Logger& logger, const std::exception& error) {
  logger->error("{}", error.what());
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& inner) {
    logger->error("  caused by:");
    print_error(logger, inner);
  } catch (...) {
  }
}

// --- process-wide hooks ----------------------------------------------------------

namespace {

// Guards the four hook slots below. The slots take no lock themselves, so a caller must hold this
// mutex while it touches one. As function-local statics they are built on first use, which lets a
// hook be set even during another file's static initialisation.
std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}
V2Runner& v2_runner_slot() {
  static V2Runner r;
  return r;
}
ControllerServiceFactory& controller_factory_slot() {
  static ControllerServiceFactory f;
  return f;
}
PackageProbe& package_probe_slot() {
  static PackageProbe p;
  return p;
}
std::function<VersionInfo()>& version_probe_slot() {
  static std::function<VersionInfo()> p;
  return p;
}

// 0 means no interrupt; any other value is the signal number, or -1 for a request that came
// without one. Every Trainer in the process sees the same value.
std::atomic<int> g_interrupt_signal{0};
// Makes the interrupt message appear once, however many checks see the same interrupt;
// clear_interrupt arms it again.
std::atomic<bool> g_interrupt_logged{false};

// Used when no version probe is set. A version text that contains "dev" anywhere counts as a
// development build.
VersionInfo default_version() {
  const std::string version = ZORVAN_VERSION;
  return {version, version.find("dev") != std::string::npos};
}

// Goes through a Value list so that names print in Python's quoted form, such as ['a', 'b'].
std::string py_list(const std::vector<std::string>& items) {
  List list(items.begin(), items.end());
  return zorvan_core::py_repr(Value(std::move(list)));
}

// An empty list prints as "None", not as "[]".
std::string list_or_none(const std::vector<std::string>& items) { return items.empty() ? "None" : py_list(items); }

// Requirement texts may hold credentials (index URLs, tokens).
std::vector<std::string> masked(const std::vector<std::string>& requirements) {
  std::vector<std::string> out;
  out.reserve(requirements.size());
  // Only these copies for the log are masked; the caller's list keeps the full texts.
  for (const auto& r : requirements) out.push_back(zorvan_core::mask_url(r));
  return out;
}

std::string skill_prefix(const zorvan_core::Skill& skill) {
  return "[" + skill.type_name() + "][" + skill.get_name() + "]";
}

// Reads a monotonic clock whose origin is arbitrary, so only the difference of two calls means
// anything. A change of the system time during an episode does not distort the measured duration.
double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// An empty runner brings back the built-in one, since get_v2_runner tests the slot before using
// it.
void set_v2_runner(V2Runner runner) {
  std::lock_guard lock(hooks_mutex());
  v2_runner_slot() = std::move(runner);
}

bool has_custom_v2_runner() {
  std::lock_guard lock(hooks_mutex());
  return static_cast<bool>(v2_runner_slot());
}

V2Runner get_v2_runner() {
  std::lock_guard lock(hooks_mutex());
  // The runner is returned as a copy, so the lock is gone before a long training run starts and a
  // later set_v2_runner does not touch the run in progress.
  if (v2_runner_slot()) return v2_runner_slot();
  // This built-in runner polls for interrupts but passes no cycle callback. _train_execute_v2
  // therefore calls run_v2 itself when no custom runner is set, so that cycles and checkpoints are
  // reported.
  return [](const AgentPtr& agent, const std::string& redis_url, const zorvan_core::TrainerTargetV2Config& config,
            int64_t train_cycles) {
    return zorvan_train::v2::run_v2(agent, redis_url, config, train_cycles, [] { return Trainer::interrupt_requested(); });
  };
}

// An empty factory makes send_status fall back to a plain ControllerService.
void set_controller_service_factory(ControllerServiceFactory factory) {
  std::lock_guard lock(hooks_mutex());
  controller_factory_slot() = std::move(factory);
}

// Without a probe, init_cluster_gen_deps lists every entry of SYSTEM_PACKAGES; with one, only
// those it confirms.
void set_package_probe(PackageProbe probe) {
  std::lock_guard lock(hooks_mutex());
  package_probe_slot() = std::move(probe);
}

void set_version_probe(std::function<VersionInfo()> probe) {
  std::lock_guard lock(hooks_mutex());
  version_probe_slot() = std::move(probe);
}

// --- construction ------------------------------------------------------------------

Trainer::Trainer(const Value& config) : TrainerBase(config), log_(trainer_logger()) { install_kube_job_submitter(); }

Trainer::Trainer(zorvan_core::TrainerConfig config) : TrainerBase(std::move(config)), log_(trainer_logger()) {
  install_kube_job_submitter();
}

Trainer::~Trainer() = default;

// --- cluster start -----------------------------------------------------------------

void Trainer::init_cluster(const std::vector<std::string>& trainer_custom_modules,
                           const std::vector<std::string>& trainer_custom_deps) {
  const TrainerTargetEnum type = config.target.type;
  log_->info("Cluster: Initializing...");
  log_->info("- Target Type: {}", zorvan_core::to_string(type));
  log_->info("- trainer_custom_modules: {}", list_or_none(trainer_custom_modules));
  log_->info("- trainer_custom_deps: {}", list_or_none(masked(trainer_custom_deps)));
  // Only LOCAL, DOCKER and KUBERNETES_JOB start the runtime in this process and reach the code
  // after the switch. The other known targets return early, because the resource report below asks
  // the runtime they have not started.
  switch (type) {
    case TrainerTargetEnum::LOCAL:
    case TrainerTargetEnum::DOCKER: init_cluster_normal(trainer_custom_modules, trainer_custom_deps); break;
    case TrainerTargetEnum::KUBERNETES_JOB: init_cluster_kubernetes(trainer_custom_modules, trainer_custom_deps); break;
    case TrainerTargetEnum::KUBERNETES:
    case TrainerTargetEnum::ZORVAN: return;
    case TrainerTargetEnum::V2:
      log_->info("- Target: 'v2' (Event-based architecture)");
      log_->info("- Protocol: 'redis-stream'");
      log_->info("- Redis URL: {}", config.target.v2.redis_url.empty() ? std::string("(a private redis-server)") : zorvan_core::mask_url(config.target.v2.redis_url));
      log_->info("Cluster: Initialized (V2 Event-based)");
      return;
    default:
      throw zorvan_core::Error("Unknown target type='" + std::string(zorvan_core::to_string(type)) + "'!");
  }

  model::register_model_classes();
  const Value resources = zorvan_cluster::cluster_resources();
  const double memory_bytes = resources.at("memory").as_double();
  // The cast cuts the value to two decimals instead of rounding it: 16,500,000,000 bytes are
  // 15.3668 GiB, become 1536 after the multiplication and cast, and print as 15.36.
  const double memory_gib =
      static_cast<double>(static_cast<int64_t>(memory_bytes / 1024.0 / 1024.0 / 1024.0 * 100.0)) / 100.0;
  // A machine without GPUs may have no such entry, so the lookup falls back to 0.
  const Value gpu = resources.get("GPU", Value(0));
  const size_t nodes = zorvan_cluster::ActorSystem::instance().nodes().size();
  log_->info("- Resources: (CPU: {}, GPU: {}, Memory: {}, Nodes: {})", zorvan_core::py_repr(resources.at("CPU")),
             zorvan_core::py_repr(gpu), zorvan_core::py_repr(memory_gib), nodes);
  log_->info("Cluster: Initialized");
}

void Trainer::init_cluster_normal(const std::vector<std::string>& trainer_custom_modules,
                                  const std::vector<std::string>& trainer_custom_deps) {
  // The collected modules and requirements go only into the log; the runtime is started with
  // default options and receives neither list.
  auto [requirements, modules] = init_cluster_gen_deps(trainer_custom_modules);
  requirements.insert(requirements.end(), trainer_custom_deps.begin(), trainer_custom_deps.end());
  log_->info("- Target: '{}'", zorvan_core::to_string(config.target.type));
  log_->info("- Loading Modules: {}", py_list(modules));
  log_->info("- Loading Dependencies: '{}'", py_list(masked(requirements)));
  zorvan_cluster::init(zorvan_cluster::InitOptions{});
}

void Trainer::init_cluster_kubernetes(const std::vector<std::string>& trainer_custom_modules,
                                      const std::vector<std::string>& trainer_custom_deps) {
  // init_cluster picks this method only for that target; the check covers a direct call with
  // another configuration.
  if (config.target.type != TrainerTargetEnum::KUBERNETES_JOB)
    throw zorvan_core::Error("Kubernetes target can only be initialized in Kubernetes Job mode");
  auto [requirements, modules] = init_cluster_gen_deps(trainer_custom_modules);
  requirements.insert(requirements.end(), trainer_custom_deps.begin(), trainer_custom_deps.end());
  log_->info("    - Target: '{}'", zorvan_core::to_string(config.target.type));
  log_->info("    - Loading Modules: {}", py_list(modules));
  log_->info("    - Loading Dependencies: '{}'", py_list(masked(requirements)));
  // The runtime is in-process: nothing is joined, shipped or installed.
  const std::string& address = config.trainer.ray.address;
  const std::string& ns = config.target.kubernetes_job.namespace_;
  log_->debug("    - Cluster address '{}' is not joined: the cluster runtime runs in this process (namespace '{}')",
              zorvan_core::mask_url(address), ns);
  // The address stays empty because the configured one is not joined; the namespace is the one
  // setting handed on.
  zorvan_cluster::init(zorvan_cluster::InitOptions{.address = "", .namespace_name = ns});
}

// Returns the pair (requirements, modules). Dependencies from the configuration come first in the
// requirements, and the caller's own modules come first in the modules. Kubernetes targets then
// add a requirement for the package itself, while the others extend the module list instead.
std::pair<std::vector<std::string>, std::vector<std::string>> Trainer::init_cluster_gen_deps(
    const std::vector<std::string>& trainer_custom_modules) const {
  std::vector<std::string> requirements;
  std::vector<std::string> modules(trainer_custom_modules.begin(), trainer_custom_modules.end());
  if (const auto& deps = config.trainer.dependencies) {
    for (const auto& dep : *deps) {
      // Only PIP entries can be expressed as a requirement text, so another type stops the start
      // instead of being dropped silently.
      if (dep.type != zorvan_core::TrainerConfigDependencyType::PIP)
        throw zorvan_core::Error("Unknown dependency type='" + std::string(zorvan_core::to_string(dep.type)) + "'!");
      requirements.push_back(dep.url);
    }
  }
  const TrainerTargetEnum type = config.target.type;
  if (type == TrainerTargetEnum::KUBERNETES || type == TrainerTargetEnum::KUBERNETES_JOB) {
    std::function<VersionInfo()> probe;
    {
      // The probe is copied under the lock and called after it is released. A probe that set a
      // hook itself would otherwise block on the mutex, which is not recursive.
      std::lock_guard lock(hooks_mutex());
      probe = version_probe_slot();
    }
    const VersionInfo info = probe ? probe() : default_version();
    // The text "Not installed" is the agreed answer of a probe that finds no package. There are
    // four outcomes: an installed release or development build is pinned to its exact version, and
    // a missing one is requested by name alone, with `is_dev` choosing between the two package
    // names.
    const bool installed = info.version != "Not installed";
    if (installed && !info.is_dev) {
      requirements.push_back("zorvan==" + info.version);
    } else if (installed) {
      requirements.push_back("zorvan-dev==" + info.version);
    } else if (info.is_dev) {
      log_->warn("Zorvan is not installed, adding the latest development version as we couldn't infer the version");
      requirements.push_back("zorvan-dev");
    } else {
      log_->warn("Zorvan is not installed, adding the latest version as we couldn't infer the version");
      requirements.push_back("zorvan");
    }
  } else {
    PackageProbe probe;
    {
      std::lock_guard lock(hooks_mutex());
      probe = package_probe_slot();
    }
    for (const char* package : SYSTEM_PACKAGES)
      if (!probe || probe(package)) modules.emplace_back(package);
  }
  return {std::move(requirements), std::move(modules)};
}

// --- simulator start and trainer preparation -------------------------------------------

actor::NetworkMgrActor::Handle Trainer::_init_network_mgr(const zorvan_core::TrainerConfig& cfg) {
  return actor::NetworkMgrActor::create_actor(cfg);
}

std::shared_ptr<env::Worldwarden> Trainer::_init_worldwarden(const actor::NetworkMgrActor::Handle& actor_network_mgr) {
  return std::make_shared<env::Worldwarden>(zorvan_core::settings::RUN_ID(), actor_network_mgr);
}

void Trainer::init_simulator() {
  // Resetting the handle matters as well as skipping the start: init_environment_manager and
  // _close take an empty `network_mgr` to mean that there is nothing to set up or release.
  if (config.target.type == TrainerTargetEnum::V2) {
    log_->info("Simulator: Skipping (V2 uses Redis-stream nodes)");
    network_mgr.reset();
    return;
  }
  log_->info("Simulator: Initializing");
  network_mgr = _init_network_mgr(config);
  log_->info("- Sim Manager: OK");
  log_->info("- Validating Simulator");
  // The check's simulator is released whatever the check finds.
  auto release = [this] {
    // Errors are swallowed here because the lambda runs while a failure is already being reported;
    // a second exception would replace the one that explains it.
    try {
      network_mgr->call(&NetworkMgr::stop_all).get();
    } catch (const std::exception& e) {
      log_->debug("Releasing the checked simulator failed: {}", e.what());
    }
  };
  std::pair<bool, std::vector<std::string>> verdict;
  try {
    // The call goes to the manager's actor, and get() waits for its answer. The default Value
    // means that no simulator settings of its own are passed.
    auto taken = network_mgr->call(&NetworkMgr::create_with_client, config.target.protocol, Value()).get();
    if (!taken.client) throw zorvan_core::ValueError("the network manager returned no simulator client");
    verdict = zorvan_core::sim::_validate_by_client(*taken.client);
  } catch (...) {
    // The simulator may already be running when the check throws, so it is stopped before the
    // original exception travels on.
    release();
    throw;
  }
  if (verdict.first) {
    // On the good path stop_all is called directly and not through `release`: a simulator that
    // cannot be stopped fails the start here instead of leaving only a debug line.
    network_mgr->call(&NetworkMgr::stop_all).get();
    log_->info("    - Structure: OK");
    log_->info("Simulator: Initialized");
    return;
  }
  log_->info("    - Structure: NOT OK");
  zorvan_core::sim::print_issues(verdict.second);
  release();
  throw zorvan_core::Error("Simulator is not valid, cannot train");
}

void Trainer::init_environment_manager() {
  // Needs init_simulator to have run before it; without a manager there is nothing for the
  // Worldwarden to work on, so the call does nothing.
  if (config.target.type == TrainerTargetEnum::V2 || !network_mgr) return;
  worldwarden = _init_worldwarden(*network_mgr);
}

void Trainer::init_trainer(const std::vector<std::string>& trainer_custom_modules, int64_t train_cycles) {
  if (config.target.type == TrainerTargetEnum::V2) {
    log_->info("Trainer: Initializing (V2 - no Ray/Worldwarden)");
    log_->info("    - Train Iters > 0: OK");
    log_->info("    - Core Trainer: OK (target: 'v2')");
    worldwarden.reset();
    log_->info("Trainer: initialized (V2)");
    return;
  }
  TrainerBase::init_trainer(trainer_custom_modules, train_cycles);
}

// --- training ----------------------------------------------------------------------

AgentPtr Trainer::train(const AgentPtr& agent, int64_t train_cycles, CycleCallback on_cycle_complete) {
  return _train(agent, train_cycles, std::move(on_cycle_complete));
}

// Wraps the reference in a pointer that owns nothing: it shares no reference count and never
// deletes the agent. The caller must keep the agent alive for the whole run, and no copy of the
// pointer may be used after the agent is gone.
void Trainer::train(zorvan_core::Agent& agent, int64_t train_cycles) {
  (void)_train(AgentPtr(AgentPtr(), &agent), train_cycles);
}

// Returns null in two cases that are not exceptions: the job was handed to Kubernetes, or
// validation failed. Otherwise it returns the trained agent. Errors from training leave as a
// nested "halting" error that still carries the cause.
AgentPtr Trainer::_train(const AgentPtr& agent, int64_t train_cycles, CycleCallback on_cycle_complete) {
  if (!agent) throw zorvan_core::ValueError("train needs an agent");
  // The observer and the counter are reset for each run, so a second train call counts from 1
  // again.
  on_cycle_complete_ = std::move(on_cycle_complete);
  cycles_completed_ = 0;
  // Must come before anything is started locally: once the job has been submitted, the cluster
  // side does the work and this process only returns.
  if (handle_kubernetes(*agent, train_cycles)) {
    log_->warn(
        "Job was submitted on Kubernetes, stopping the local trainer and handing over to the Kubernetes controller. "
        "Check the `kubectl` output for more information.");
    return nullptr;
  }
  // Telemetry reaches the configured sink from the first event of the run
  // (validation, skill transitions, training start), not only once the
  // first environment is built. The environments enable the same sink.
  {
    const std::string moniker = zorvan_core::settings::ZORVAN_HISTORIAN_MONIKER();
    if (!moniker.empty() && moniker != "none")
      zorvan_core::telemetry_historian().enable(zorvan_core::HistorianConfig{
          zorvan_core::settings::RUN_ID(), moniker, zorvan_core::settings::ZORVAN_HISTORIAN_TOPIC(),
          env::TELEMETRY_SOURCE});
  }
  // Brings up the parts that validate relies on; _validate refuses to run without the simulator
  // manager on a target other than v2.
  init(*agent, train_cycles);
  check_interrupt();

  const bool success = validate(agent);
  if (!success) {
    // Not an error: the caller sees no agent (and the command fails).
    log_->error("Agent validation failed, cannot train. Please fix the issues and try again.");
    return nullptr;
  }
  check_interrupt();

  log_->info("    - Implementation: OK");
  log_->info("Train - PreChecks: OK");
  print_log_line("Start Training");
  // The status is sent after validation, so a job whose agent is rejected never reports STARTED.
  // DONE follows only if training did not throw.
  if (config.target.type == TrainerTargetEnum::KUBERNETES_JOB) send_status(JobStatusEnum::STARTED);

  AgentPtr trained = agent;
  try {
    if (config.target.type == TrainerTargetEnum::V2) {
      log_->info("Using V2 event-based training architecture");
      trained = _train_execute_v2(agent, train_cycles);
    } else {
      _train_execute(agent, train_cycles);
    }
  } catch (const std::exception& e) {
    print_error(log_, e);
    // Called inside the handler so that the active exception is stored in the new one; print_error
    // can then walk from the general message down to the cause.
    std::throw_with_nested(zorvan_core::Error("An error occurred during training, halting..."));
  }

  // Training has already succeeded here, so a std::exception from post-processing is logged and
  // the trained agent is still returned.
  try {
    postprocess(trained, config.post_processing);
  } catch (const std::exception& e) {
    print_error(log_, e);
    log_->info("An error occured during post processing, halting...");
  }
  if (config.target.type == TrainerTargetEnum::KUBERNETES_JOB) send_status(JobStatusEnum::DONE);
  log_->debug("Training Done, Cleaning up resources...");
  return trained;
}

void Trainer::_train_execute(const AgentPtr& agent, int64_t train_cycles) {
  log_->info("Training the agent...");
  // Cleared per run, because the list is filled skill by skill below and would otherwise mix in
  // names from an earlier run.
  incomplete_skills_.clear();
  int64_t skill_sequence_idx = 0;
  const auto training_order = agent->get_training_order();
  auto& historian = zorvan_core::telemetry_historian();
  for (const auto& batch : training_order) {
    std::string joined;
    for (const auto& name : batch) joined += (joined.empty() ? "" : ", ") + name;
    log_->info("Training batch: {}", joined);
    for (const std::string& skill_name : batch) {
      check_interrupt();
      // In a normal sequence the second skill finds the previous trainer still set but its `algo`
      // already null, since the end of each round clears only the algorithm. The values are read
      // before `trainer` is replaced, because afterwards the old state is gone.
      const bool previous_trainer_alive = trainer != nullptr;
      const bool previous_algo_alive = previous_trainer_alive && trainer->algo != nullptr;
      const Value previous_skill_name =
          previous_trainer_alive && trainer->skill ? Value(trainer->skill->get_name()) : Value();
      historian.emit("knackdrill", "skill-transition", [&] {
        return Value(Dict{
            {"skill_name", skill_name},
            {"skill_sequence_idx", skill_sequence_idx},
            {"previous_trainer_alive", previous_trainer_alive},
            {"previous_algo_alive", previous_algo_alive},
            {"previous_algo_id", previous_algo_alive
                                     ? Value(static_cast<int64_t>(reinterpret_cast<uintptr_t>(trainer->algo.get())))
                                     : Value()},
            {"previous_skill_name", previous_skill_name}});
      });
      if (previous_algo_alive) {
        log_->warn(
            "Previous algo for '{}' still alive when starting '{}'. Workers and learner group may not have been "
            "cleaned up.",
            previous_skill_name.is_null() ? std::string("None") : previous_skill_name.as_string(), skill_name);
      }

      const SkillPtr skill = agent->get_node_by_name(skill_name);
      log_->info("[{}][{}] Initializing Training for Skill", skill->type_name(), skill_name);
      // The new trainer is built before the assignment drops the old one, so both exist for a
      // moment. The old algorithm has been stopped and cleared by then.
      trainer = _create_trainer(agent, skill, config);
      // The cycle counts before an interrupt ends the run: the skill trainer
      // saves it with the run's last checkpoint.
      trainer->on_cycle_complete = [this] {
        ++cycles_completed_;
        if (on_cycle_complete_) on_cycle_complete_(cycles_completed_);
        check_interrupt();
      };
      // The skill is captured by value, so the pointer stays valid for as long as the trainer
      // holds the callback. The hook is wired only if it was set before this skill started.
      if (on_checkpoint_saved) trainer->on_checkpoint_saved = [this, skill] { on_checkpoint_saved(*skill); };
      try {
        trainer->train(train_cycles);
      } catch (...) {
        // An interrupt seen at the cycle boundary wins over the error it caused.
        trainer->rethrow_cycle_exception();
        throw;
      }
      // Also needed after a normal return: a run stopped by the cycle callback can end without
      // throwing, and the held exception would go unnoticed.
      trainer->rethrow_cycle_exception();
      // Catches an interrupt that arrived after the last cycle boundary, before the skill is
      // recorded as finished and the next one starts.
      check_interrupt();
      // An aborted or stopped skill ends its own training, not the run;
      // the caller learns of it through incomplete_skills.
      if (trainer->last_outcome == TrainingOutcome::Aborted || trainer->last_outcome == TrainingOutcome::Stopped)
        incomplete_skills_.push_back(skill_name);

      if (trainer->algo) {
        try {
          // A failing stop is logged and the pointer dropped anyway, so one bad shutdown does not
          // keep the remaining skills from training.
          trainer->algo->stop();
          log_->debug("Stopped algo for '{}'", trainer->skill->get_name());
        } catch (const std::exception& e) {
          log_->warn("Failed to stop algo: {}", e.what());
        }
        trainer->algo = nullptr;
      }
      historian.emit("agent", "skill-training", [&] {
        return Value(Dict{{"name", skill->get_name()}, {"type", skill->type_name()}, {"is_done", true}});
      });
      ++skill_sequence_idx;
      log_->info("Marking all resources as unused...");
      // Simulators are stopped after each skill, so those of one skill do not stay running into
      // the next. The wait ensures that this is finished before the next trainer is created.
      network_mgr->call(&NetworkMgr::stop_all).get();
    }
  }
  // Reached only when all skills went through. After an exception `trainer` stays set, and _close
  // uses it to export and stop.
  trainer = nullptr;
}

AgentPtr Trainer::_train_execute_v2(const AgentPtr& agent, int64_t train_cycles) {
  const V2Runner runner = get_v2_runner();
  // Works on a copy, so adding the environment's init values leaves the stored configuration
  // unchanged.
  zorvan_core::TrainerTargetV2Config settings = config.target.v2;
  settings.sim_env_init = config.env.init;
  // The run's own budget wins over the caller's: the line names what runs.
  log_->info("V2 training: standing up nodes and running {} cycles",
             settings.desired_training_cycles().value_or(train_cycles));
  AgentPtr result;
  // A custom runner gets no callbacks: its cycles are not counted in `cycles_completed_` unless it
  // reports them by a way of its own.
  if (has_custom_v2_runner()) {
    result = runner(agent, settings.redis_url, settings, train_cycles);
  } else {
    // The event path reports its cycles and checkpoints as the classic path
    // does: the skill's checkpoint holds the cycle by the time it is counted.
    const zorvan_core::SkillPtr skill =
        agent ? agent->find_node(zorvan_train::v2::v2_skill_name(*agent, settings)) : nullptr;
    result = zorvan_train::v2::run_v2(
        agent, settings.redis_url, settings, train_cycles, [] { return Trainer::interrupt_requested(); },
        [this, skill](int64_t, const Value& training_result) {
          // A checkpoint is announced only for a cycle whose status is "success", whereas the
          // counter below advances on every callback. The checkpoint hook runs first, so an
          // observer told of cycle n can count on its checkpoint having been announced.
          if (on_checkpoint_saved && skill && training_result.get("status") == Value("success"))
            on_checkpoint_saved(*skill);
          ++cycles_completed_;
          if (on_cycle_complete_) on_cycle_complete_(cycles_completed_);
        });
  }
  trainer = nullptr;
  check_interrupt();  // the runner stopped its nodes early for an interrupt
  // A runner may return null when it trained the given agent in place; the caller then gets that
  // agent back and does not mistake the result for a failed validation.
  return result ? result : agent;
}

std::shared_ptr<ReportingDrillroot> Trainer::_create_trainer(const AgentPtr& agent, const SkillPtr& skill,
                                                             const zorvan_core::TrainerConfig& cfg) {
  return drillforge(agent, skill, cfg);
}

// --- validation --------------------------------------------------------------------

bool Trainer::validate(const AgentPtr& agent) { return _validate(agent); }

// Runs one simulator episode per acting skill, checks the recorded data, and returns whether no
// skill has errors. Bad data is reported through the log and a false result; a failure of the
// episode itself leaves as an exception after the simulators are released.
bool Trainer::_validate(const AgentPtr& agent) {
  if (!agent) throw zorvan_core::ValueError("validate needs an agent");
  if (agent->get_all_skills().empty())
    throw zorvan_core::ValueError("Agent" + (agent->get_id() ? " '" + *agent->get_id() + "'" : std::string()) +
                                  " has no skills: an agent needs at least one skill to train");
  if (config.target.type == TrainerTargetEnum::V2) {
    log_->info("V2: Skipping sim-based validation");
    return true;
  }
  if (!network_mgr) throw zorvan_core::NotInitialized("validate needs the simulator start (init_simulator) first");
  auto& historian = zorvan_core::telemetry_historian();
  Dict errors;
  {
    // Both lists are moved into the event, so nothing after the emit may read them.
    List names, order;
    for (const auto& s : agent->get_all_skills()) names.emplace_back(s->get_name());
    for (const auto& batch : agent->get_training_order()) order.emplace_back(List(batch.begin(), batch.end()));
    historian.emit("trainer-lifecycle", "validation-start", [&] {
      return Value(Dict{{"all_skills", Value(std::move(names))}, {"training_order", Value(std::move(order))}});
    });
  }

  // Every simulator of the episodes is released also when a skill fails.
  bool released = false;
  auto release_all = [&] {
    network_mgr->call(&NetworkMgr::stop_all).get();
    released = true;
  };
  // Members of a coordinated skill act only inside it: the simulator speaks
  // to the coordinated skill, so they are validated through its episode.
  std::map<std::string, std::string> coordinated_by;
  for (const SkillPtr& node : agent->get_all_skills()) {
    // emplace keeps the first entry, so a member found in two coordinated skills is validated
    // through the one that is listed first.
    if (auto* set = dynamic_cast<const zorvan_core::SkillCoordinatedSet*>(node.get()))
      for (const auto& member : set->get_skills()) coordinated_by.emplace(member->get_name(), node->get_name());
    if (auto* population = dynamic_cast<const zorvan_core::SkillCoordinatedPopulation*>(node.get()))
      for (const auto& entry : population->get_skills()) coordinated_by.emplace(entry.get_skill_name(), node->get_name());
  }
  // One episode per skill that acts on the simulator, run when the first
  // skill that needs it comes up; a member reports its coordinated skill's.
  struct Checked {
    bool is_valid = false;
    List errors;
    double validation_time = 0;
    size_t dataset_length = 0;
  };
  std::map<std::string, Checked> checked;
  // Results are cached by skill name. For a set "team" with members m1 and m2, checked in the
  // order m1, m2, team, the episode runs once, for m1; the other two find the stored result, and
  // each still gets its own event.
  auto check = [&](const SkillPtr& skill) -> const Checked& {
    const std::string skill_name = skill->get_name();
    if (auto it = checked.find(skill_name); it != checked.end()) return it->second;
    log_->info("[{}][{}] Initializing Training for Skill", skill->type_name(), skill_name);
    zorvan_core::KnackmillContext context;
    context.agent = agent;
    context.skill = skill;
    context.network_mgr = *network_mgr;
    context.is_training = false;
    context.is_validating = true;
    context.for_skill_group = false;

    const double t0 = wall_seconds();
    evaluation::Dataset dataset;
    try {
      dataset = evaluation::inference_episode_benchmark(context, zorvan_core::BenchmarkConfig{}, std::nullopt,
                                                        &config.target, &config.env.init);
    } catch (const evaluation::EpisodeInterrupted&) {
      // episode_interrupted always throws, so the default-constructed dataset never reaches the
      // checks below.
      episode_interrupted();
    }
    const double validation_time = wall_seconds() - t0;
    const size_t dataset_length = evaluation::dataset_size(dataset);

    auto [is_valid, skill_errors] =
        std::visit([](const auto& steps) { return utils::validate_dataset(steps); }, dataset);
    // The episode left the simulator's action space on the agent.
    if (const auto wider = utils::check_action_space(*skill, agent->get_action_space()))
      log_->warn("[{}][{}] {}", skill->type_name(), skill_name, *wider);
    // An invalid dataset fails its skill even when no error says why.
    if (!is_valid && skill_errors.empty()) skill_errors.push_back("the validation episode's data is not valid");
    // Resource settings are derived from the measured episode, so they are adjusted only when its
    // data is valid, and not for controllers.
    if (is_valid && !skill->is_controller()) utils::adjust_resources(*skill, dataset_length, validation_time);
    List error_list(skill_errors.begin(), skill_errors.end());
    // Filed under the skill whose episode ran: a faulty member appears once, under its coordinated
    // skill. The list is copied here because the next line moves it away.
    if (!error_list.empty()) errors.set(skill_name, Value(error_list));
    // Returning a reference into the map is fine because std::map does not move its elements when
    // later skills are added.
    return checked[skill_name] = Checked{is_valid, std::move(error_list), validation_time, dataset_length};
  };
  try {
    for (const SkillPtr& skill : agent->get_all_skills()) {
      const std::string skill_name = skill->get_name();
      const Checked* result = nullptr;
      if (auto it = coordinated_by.find(skill_name); it != coordinated_by.end()) {
        // The lookup goes from the member to its coordinated skill, so the event below carries the
        // member's name with the coordinated skill's result.
        result = &check(agent->get_node_by_name(it->second));
        log_->info("[{}][{}] Validated with its coordinated skill '{}'", skill->type_name(), skill_name, it->second);
      } else {
        result = &check(skill);
      }
      historian.emit("trainer-lifecycle", "validation-skill-result", [&] {
        return Value(Dict{{"skill_name", skill_name},
                          {"skill_type", skill->type_name()},
                          {"is_valid", result->is_valid},
                          {"validation_time_s", result->validation_time},
                          {"dataset_length", static_cast<int64_t>(result->dataset_length)},
                          {"errors", Value(result->errors)}});
      });
    }
    log_->info("Cleaning up validation sims...");
    release_all();
  } catch (...) {
    if (!released) {
      // A failure of this clean-up is only logged, so that the exception being rethrown stays the
      // one the caller sees.
      try {
        network_mgr->call(&NetworkMgr::stop_all).get();
      } catch (const std::exception& e) {
        log_->debug("Releasing the validation simulators failed: {}", e.what());
      }
    }
    throw;
  }
  // Relies on `check` giving every invalid skill at least one entry. The reverse also holds: a
  // skill judged valid fails the run if its error list is not empty.
  const bool success = errors.empty();
  historian.emit("trainer-lifecycle", "validation-complete", [&] {
    return Value(Dict{{"success", success}, {"errors", Value(errors)}, {"sims_cleaned_up", true}});
  });
  if (!success) {
    log_->error("Validation failed with the following errors:");
    for (const auto& [name, entries] : errors) {
      log_->error("Skill: {}", name);
      for (const Value& entry : entries.items()) log_->error("  - {}", zorvan_core::py_str(entry));
    }
    return false;
  }
  log_->info("Agent validation successful, no errors found.");
  return true;
}

// --- packaging ---------------------------------------------------------------------

knackmills::KnackrootPtr Trainer::package(const AgentPtr& agent, const std::optional<std::string>& skill) {
  return _package(agent, skill);
}

knackmills::KnackrootPtr Trainer::package(const AgentPtr& agent, const SkillPtr& skill) {
  // A null skill becomes "no name", which _package resolves to the agent's top skill.
  return _package(agent, skill ? std::optional<std::string>(skill->get_name()) : std::nullopt);
}

knackmills::KnackrootPtr Trainer::_package(const AgentPtr& agent, const std::optional<std::string>& skill) {
  if (!agent) throw zorvan_core::ValueError("package needs an agent");
  // An agent that was never trained in this process may not be initialised yet; its nodes are
  // looked up only after that.
  if (!agent->is_initialized()) agent->init();
  const SkillPtr node = skill ? agent->get_node_by_name(*skill) : agent->get_top_skill();
  return _create_executable_agent(agent, node);
}

knackmills::KnackrootPtr Trainer::_create_executable_agent(const AgentPtr& agent, const SkillPtr& skill) {
  // Registration comes before the knackmill is made, because packaging may happen without
  // init_cluster having run, which is the other place that does it.
  model::register_model_classes();
  zorvan_core::KnackmillContext context;
  context.agent = agent;
  context.skill = skill;
  // Packaging works without a simulator; the manager is passed on only if one was started.
  if (network_mgr) context.network_mgr = *network_mgr;
  context.is_training = false;
  context.is_validating = false;
  context.for_skill_group = false;
  return knackmills::make_knackmill(context);
}

// --- shutdown ----------------------------------------------------------------------

bool Trainer::is_running() const { return zorvan_cluster::is_initialized(); }

void Trainer::close() { _close(); }

// Releases in order of dependence: the skill trainer first, then the simulators, their manager,
// and last the cluster runtime that carries the manager's actor. Most steps swallow or log their
// errors so that the following ones still run. A second call finds the runtime down and returns
// early.
void Trainer::_close() {
  log_->info("Closing the trainer...");
  if (config.target.type == TrainerTargetEnum::V2) {
    _is_initialized = false;
    return;
  }
  if (!is_running()) return;
  if (trainer) {
    log_->info("Gracefully stopping the trainer...");
    // A trainer that cannot export (no algorithm after a failed start, an
    // unwritable location) must not keep the rest from being released.
    // Without an algorithm (a start that failed, a checkpoint that could
    // not be restored) there is nothing to write, and nothing may be.
    if (trainer->algo) {
      // The export must precede stop and the release of `algo`, because it writes from the
      // algorithm that those steps shut down.
      try {
        trainer->export_();
      } catch (const std::exception& e) {
        log_->warn("{} Could not export while closing: {}", skill_prefix(*trainer->skill), e.what());
      }
    }
    trainer->stop();
    if (trainer->algo) {
      try {
        trainer->algo->stop();
      } catch (const std::exception& e) {
        log_->warn("Failed to stop algo: {}", e.what());
      }
      trainer->algo = nullptr;
    }
    trainer = nullptr;
  }
  if (network_mgr) {
    try {
      // Must come before terminate, since the manager itself has to carry out the stop. An error
      // is ignored so that the manager is still told to end.
      network_mgr->call(&NetworkMgr::stop_all).get();
    } catch (const std::exception&) {
    }
    log_->debug("- Simulators: Stopped");
    try {
      network_mgr->tell(&actor::NetworkMgrActor::terminate);
    } catch (const std::exception& e) {
      log_->debug("Terminating the network manager failed: {}", e.what());
    }
    network_mgr.reset();
  }
  log_->debug("- Sim Manager: Stopped");
  worldwarden.reset();
  // Comes after the last message to the manager, whose actor runs on this runtime.
  zorvan_cluster::shutdown();
  log_->debug("- Ray: Stopped");
  if (config.target.type == TrainerTargetEnum::KUBERNETES_JOB) {
    send_status(JobStatusEnum::STOPPED);
    log_->debug("- Kubernetes: Stopped");
  }
  _is_initialized = false;
}

void Trainer::_handle_signal_interrupt(int signal, void*) {
  // A signal of 0 is stored as -1, because 0 in the atomic means that nothing was requested.
  g_interrupt_signal.store(signal == 0 ? -1 : signal);
  // A simulator that is slow to answer must not hold the interrupt off.
  zorvan_core::sim::interrupt_calls();
}

bool Trainer::interrupt_requested() { return g_interrupt_signal.load() != 0; }

int Trainer::interrupt_signal() { return g_interrupt_signal.load(); }

void Trainer::clear_interrupt() {
  // Resets both halves that _handle_signal_interrupt sets, the trainer's flag and the block on
  // simulator calls; clearing just one would leave the next run interrupted.
  g_interrupt_signal.store(0);
  zorvan_core::sim::clear_call_interrupt();
  g_interrupt_logged.store(false);
}

void Trainer::check_interrupt() const {
  const int signal = g_interrupt_signal.load();
  if (signal == 0) return;
  // exchange returns the previous value, so only the first check after an interrupt logs the
  // message, even with several threads checking. The throw happens on every check until
  // clear_interrupt is called.
  if (!g_interrupt_logged.exchange(true)) log_->info("\nInterrupt caught, cleaning up...");
  throw TrainingInterrupted{signal};
}

void Trainer::postprocess(const AgentPtr& agent, const zorvan_core::PostProcessingConfig& postprocess_config) {
  // Translates the episode's own interrupt type into TrainingInterrupted, so callers have one type
  // to handle for an interrupted run.
  try {
    evaluation::postprocess(agent, network_mgr, postprocess_config, config.target, output_directory());
  } catch (const evaluation::EpisodeInterrupted&) {
    episode_interrupted();
  }
}

void Trainer::episode_interrupted() const {
  check_interrupt();
  // Simulator calls were interrupted without the trainer's own signal.
  throw TrainingInterrupted{SIGINT};
}

fs::path Trainer::output_directory() const {
  const std::string& configured = config.active_working_directory;
  if (configured.empty()) return fs::current_path();
  // Normalising resolves ".." by text alone, without following symbolic links: "a/../out" becomes
  // "out" and is accepted, while "a/../../out" becomes "../out" and is refused. Absolute paths are
  // not restricted.
  const fs::path path = fs::path(configured).lexically_normal();
  if (path.is_relative() && !path.empty() && *path.begin() == "..")
    throw zorvan_core::ValueError("active_working_directory '" + configured +
                                  "' lies outside the working directory; give a path inside it or an absolute one");
  return path;
}

void Trainer::send_status(JobStatusEnum status) {
  ControllerServiceFactory factory;
  {
    // The lock covers only the copy, so creating the client and sending the status do not hold up
    // other users of the hooks.
    std::lock_guard lock(hooks_mutex());
    factory = controller_factory_slot();
  }
  std::unique_ptr<ControllerService> client = factory ? factory() : std::make_unique<ControllerService>();
  client->send_status(status);
  // Set after the send, so a status whose sending threw is not remembered as the last one.
  last_status_ = status;
}

}  // namespace zorvan_train::trainer
