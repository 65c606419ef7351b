// The PPO learner: clipped surrogate objective, value loss with the squared
// error clipped at vf_clip_param, entropy bonus, optional KL term with an
// adaptive coefficient, Adam, and gradient clipping by value / norm / global
// norm. One PPOLearner trains one module; a LearnerGroup holds the learners
// of every trained policy. Learners run on the calling (training) thread and
// are not thread-safe.
//
// Result keys per module: "total_loss", "policy_loss", "vf_loss",
// "vf_loss_unclipped", "vf_explained_var", "entropy", "mean_kl_loss",
// "curr_kl_coeff", "curr_entropy_coeff", "curr_lr", "gradients_norm",
// "num_grad_updates" (means over the minibatch updates of the call).
#pragma once

#include <torch/torch.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zorvan_core/value.h"
#include "zorvan_rl/fused_mlp.h"
#include "zorvan_rl/rl_module.h"
#include "zorvan_rl/sample_batch.h"

namespace zorvan_rl {

class PPOConfig;
class FusedPPOUpdate;

inline constexpr const char* ALL_MODULES = "__all_modules__";
inline constexpr const char* LEARNER_RESULTS_VF_LOSS_UNCLIPPED_KEY = "vf_loss_unclipped";
inline constexpr const char* LEARNER_RESULTS_VF_EXPLAINED_VAR_KEY = "vf_explained_var";
inline constexpr const char* LEARNER_RESULTS_KL_KEY = "mean_kl_loss";
inline constexpr const char* LEARNER_RESULTS_CURR_KL_COEFF_KEY = "curr_kl_coeff";
inline constexpr const char* LEARNER_RESULTS_CURR_ENTROPY_COEFF_KEY = "curr_entropy_coeff";

struct PPOLearnerHyperparameters {
  double lr = 5e-5;
  double clip_param = 0.3;
  double vf_clip_param = 10.0;
  double vf_loss_coeff = 1.0;
  double entropy_coeff = 0.0;
  double kl_coeff = 0.2;
  double kl_target = 0.01;
  bool use_kl_loss = true;
  bool use_critic = true;
  std::optional<double> grad_clip;
  std::string grad_clip_by = "global_norm";  // "value" | "norm" | "global_norm"
  bool shuffle = true;
  std::optional<int64_t> seed;  // minibatch shuffle seed
  // The hyperparameters of a config, with a policy's overrides (its spec's
  // config dict) on top.
  static PPOLearnerHyperparameters from_config(const PPOConfig& config,
                                               const zorvan_core::Value& overrides = {});
};

struct PPOLossOutput {
  torch::Tensor total_loss;
  double policy_loss = 0, vf_loss = 0, vf_loss_unclipped = 0, vf_explained_var = 0;
  double entropy = 0, mean_kl_loss = 0;
};

class PPOLearner {
 public:
  // `backend` defaults to the ZORVAN_LEARNER_BACKEND setting; the fused
  // backend applies where the fused path covers the module (fused_mlp.h),
  // libtorch trains the rest. The log says which one trains.
  PPOLearner(RLModulePtr module, PPOLearnerHyperparameters hparams,
             std::optional<LearnerBackend> backend = std::nullopt);
  ~PPOLearner();

  // Runs `num_iters` passes over `batch` in minibatches of `minibatch_size`
  // rows (a fresh seeded shuffle each pass). The batch needs "obs",
  // "actions", "action_logp", "advantages", "value_targets" (and
  // "action_dist_inputs" for the KL term, "vf_preds" for explained variance).
  // Throws KeyError naming a missing column.
  zorvan_core::Value update_from_batch(const SampleBatch& batch, int64_t minibatch_size,
                                       int64_t num_iters);
  // The loss of one minibatch (no optimiser step).
  PPOLossOutput compute_loss(const SampleBatch& minibatch);
  // Adapts the KL coefficient: ×1.5 when the sampled KL exceeds 2×target,
  // ×0.5 below target/2. Returns {"curr_kl_coeff": …}.
  zorvan_core::Value additional_update(double sampled_kl);

  const RLModulePtr& module() const { return module_; }
  // The backend that trains the module (after the fused path's coverage).
  LearnerBackend backend() const { return fused_ ? LearnerBackend::Fused : LearnerBackend::Torch; }
  torch::optim::Adam& optimizer() { return *optimizer_; }
  double curr_kl_coeff() const { return kl_coeff_; }
  double curr_entropy_coeff() const { return hp_.entropy_coeff; }
  const PPOLearnerHyperparameters& hyperparameters() const { return hp_; }
  int64_t num_grad_updates() const { return num_grad_updates_; }
  // Mean KL of the last update_from_batch call.
  double last_mean_kl() const { return last_mean_kl_; }

  // Learner state besides the weights (for checkpoints).
  zorvan_core::Value get_state() const;
  void set_state(const zorvan_core::Value& state);
  // Optimiser and learner state as one file (optimizer.pt); load errors name
  // the file (IOError).
  void save_state_file(const std::string& file) const;
  void load_state_file(const std::string& file);

  // The global gradient norm before clipping; then clips the gradients as
  // the hyperparameters say (libtorch path).
  double clip_gradients();

 private:
  RLModulePtr module_;
  PPOLearnerHyperparameters hp_;
  std::unique_ptr<torch::optim::Adam> optimizer_;
  double kl_coeff_;
  int64_t num_grad_updates_ = 0;
  double last_mean_kl_ = 0.0;
  torch::Generator generator_;
  std::unique_ptr<FusedPPOUpdate> fused_;
  // The fused path's minibatch order, kept from pass to pass.
  torch::Tensor order_;
};

// The learners of all trained policies.
class LearnerGroup {
 public:
  LearnerGroup() = default;
  void add_learner(const std::string& module_id, std::shared_ptr<PPOLearner> learner);
  // nullptr when absent.
  std::shared_ptr<PPOLearner> learner(const std::string& module_id) const;
  std::vector<std::string> module_ids() const;

  // Trains every module that has a batch in `batch` (and a learner).
  // Result: {module id: results…, "__all_modules__": {"num_env_steps_trained",
  // "num_agent_steps_trained", "num_module_steps_trained"}}.
  zorvan_core::Value update_from_batch(const MultiAgentBatch& batch, int64_t minibatch_size,
                                       int64_t num_iters);
  // Adapts the KL coefficients of `module_ids_to_update` from their sampled
  // KL values; result {module id: {"curr_kl_coeff": …}}.
  zorvan_core::Value additional_update(const std::vector<std::string>& module_ids_to_update,
                                       const std::map<std::string, double>& sampled_kl_values,
                                       int64_t timestep);
  // Weights of the given modules (all when empty).
  Weights get_weights(const std::vector<std::string>& module_ids = {}) const;
  void set_weights(const Weights& weights);

 private:
  std::vector<std::pair<std::string, std::shared_ptr<PPOLearner>>> learners_;
};

}  // namespace zorvan_rl
