// TrainerBase: the start-up sequence every trainer shares. A trainer is
// built from a configuration dict (turned into the TrainerConfig record);
// `init` runs the start-up hooks in turn:
//
//   init_system -> init_agent -> init_cluster -> init_simulator
//     -> init_environment_manager -> init_trainer
//
// Derived trainers override the hooks they need (the training orchestration
// starts the cluster, the network manager and the environment manager
// there); the base bodies do the work that needs nothing above the core.
//
// Kubernetes hand-over: with the target "kubernetes" the job runs in the
// cluster, not here. handle_kubernetes submits it through the submitter that
// a layer able to reach the cluster registered (the training layer installs
// one that creates a Job; set_kubernetes_job_submitter replaces it) and
// answers true; the caller then stops. Other targets answer false.
//
// A trainer is driven by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zorvan_core/agent.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/trainer_config.h"
#include "zorvan_core/value.h"

namespace zorvan_core {

// Submits a training job to the cluster's controller; throws on failure.
using KubernetesJobSubmitter =
    std::function<void(const TrainerConfig& config, const Agent& agent, int64_t train_cycles)>;
// Process-wide; an empty function removes the submitter.
void set_kubernetes_job_submitter(KubernetesJobSubmitter submitter);
// The submitter used while none is set with set_kubernetes_job_submitter:
// the layer that reaches the cluster installs it.
void set_default_kubernetes_job_submitter(KubernetesJobSubmitter submitter);

class TrainerBase {
 public:
  // `config` must be a dict (TypeError naming `config` otherwise); its
  // problems raise ValidationError("TrainerConfig", ...).
  explicit TrainerBase(const Value& config = Value(Dict{}));
  explicit TrainerBase(TrainerConfig config);
  virtual ~TrainerBase() = default;

  TrainerConfig config;

  // True after handing the job to the Kubernetes controller (target
  // "kubernetes"); false for every other target. Throws NotImplementedError
  // when no submitter is registered, and what the submitter throws.
  virtual bool handle_kubernetes(Agent& agent, int64_t train_cycles);

  // Runs the start-up hooks in order (see above) and marks the trainer
  // initialised. A hook's error ends the sequence and passes to the caller.
  virtual void init(Agent& agent, int64_t train_cycles);

  // Logs the run's identity.
  virtual void init_system();
  // Initialises the agent unless it already is.
  virtual void init_agent(Agent& agent);
  // Base: logs the target; derived trainers start or join the cluster.
  virtual void init_cluster(const std::vector<std::string>& custom_modules,
                            const std::vector<std::string>& custom_deps);
  // Base: nothing.
  virtual void init_simulator();
  // Base: nothing (the training orchestration builds its environment
  // manager here, from the network manager init_simulator made).
  virtual void init_environment_manager();
  // Checks the cycle count (ValueError when below 1) and logs the trainer's
  // readiness.
  virtual void init_trainer(const std::vector<std::string>& custom_modules, int64_t train_cycles);

  // Base: NotImplementedError.
  virtual void train(Agent& agent, int64_t train_cycles);

  // A headline in the log: "──── text ────".
  void print_log_line(const std::string& text) const;
  bool is_initialized() const { return _is_initialized; }

 protected:
  bool _is_initialized = false;
  Logger logger_;
};

}  // namespace zorvan_core
