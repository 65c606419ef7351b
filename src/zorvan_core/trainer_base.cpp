/*
 * Carries a trainer through the shared start-up sequence and hands a job over to the cluster when
 * the target asks for it. Two process-wide submitter slots, an explicit one and a default, share
 * one mutex; handle_kubernetes chooses between them when it is called, so the two may be
 * registered in either order before that. init calls the virtual hooks in a fixed order and sets
 * the initialised flag last, so a hook that throws leaves the flag as it was.
 */
#include "zorvan_core/trainer_base.h"

#include <mutex>

#include "zorvan_core/settings.h"

namespace zorvan_core {

namespace {

// A function-local static is built on first use, so a submitter can be registered even from
// another file's static initialiser.
std::mutex& submitter_mutex() {
  static std::mutex m;
  return m;
}

KubernetesJobSubmitter& submitter() {
  static KubernetesJobSubmitter s;
  return s;
}

KubernetesJobSubmitter& default_submitter() {
  static KubernetesJobSubmitter s;
  return s;
}

TrainerConfig config_from(const Value& config) {
  if (!config.is_dict())
    throw TypeError("config must be a dict of trainer settings, got " + std::string(config.kind_name()));
  return TrainerConfig::from_value(config);
}

}  // namespace

void set_kubernetes_job_submitter(KubernetesJobSubmitter s) {
  std::lock_guard lock(submitter_mutex());
  submitter() = std::move(s);
}

void set_default_kubernetes_job_submitter(KubernetesJobSubmitter s) {
  std::lock_guard lock(submitter_mutex());
  default_submitter() = std::move(s);
}

// config_from runs before any member is built, so a non-dict ends in a TypeError and never reaches
// the record reader.
TrainerBase::TrainerBase(const Value& cfg) : TrainerBase(config_from(cfg)) {}

TrainerBase::TrainerBase(TrainerConfig cfg)
    : config(std::move(cfg)), logger_(module_logger<"zorvan_core.trainer_base">()) {}

bool TrainerBase::handle_kubernetes(Agent& agent, int64_t train_cycles) {
  if (config.target.type != TrainerTargetEnum::KUBERNETES) return false;
  KubernetesJobSubmitter submit;
  {
    // The function is copied under the lock and called after its release. A submitter that
    // registers another one would otherwise deadlock on this non-recursive mutex, and the copy
    // stays valid if the slot is replaced meanwhile.
    std::lock_guard lock(submitter_mutex());
    submit = submitter() ? submitter() : default_submitter();
  }
  if (!submit)
    throw NotImplementedError(
        "Target 'kubernetes' hands the job to the cluster's controller, but no job submitter is available in this "
        "process; use the target 'kubernetes_job' inside the cluster, or 'local'");
  logger_->info("Kubernetes: submitting the training job (namespace '{}')", config.target.kubernetes.namespace_);
  submit(config, agent, train_cycles);
  logger_->info("Kubernetes: job submitted");
  return true;
}

void TrainerBase::init(Agent& agent, int64_t train_cycles) {
  init_system();
  init_agent(agent);
  // init_agent must come first, so that the module and dependency lists are read from an
  // initialised agent.
  init_cluster(agent.get_remote_loaded_modules(), agent.get_remote_dependencies());
  init_simulator();
  init_environment_manager();
  init_trainer({}, train_cycles);
  _is_initialized = true;
}

void TrainerBase::init_system() { logger_->debug("System: run id {}", settings::RUN_ID()); }

void TrainerBase::init_agent(Agent& agent) {
  if (!agent.is_initialized()) agent.init();
}

void TrainerBase::init_cluster(const std::vector<std::string>&, const std::vector<std::string>&) {
  logger_->debug("Cluster: target '{}'", to_string(config.target.type));
}

void TrainerBase::init_simulator() {}

void TrainerBase::init_environment_manager() {}

void TrainerBase::init_trainer(const std::vector<std::string>&, int64_t train_cycles) {
  logger_->info("Trainer: Initializing");
  if (train_cycles < 1)
    throw ValueError("train_cycles must be at least 1, got " + std::to_string(train_cycles));
  logger_->info("    - Train Iters > 0: OK");
  logger_->info("    - Core Trainer: OK (target: '{}')", to_string(config.target.type));
  logger_->info("Trainer: initialized");
}

void TrainerBase::train(Agent&, int64_t) {
  throw NotImplementedError("TrainerBase.train: a trainer must implement train");
}

void TrainerBase::print_log_line(const std::string& text) const {
  logger_->info("──────────── {} ────────────", text);
}

}  // namespace zorvan_core
