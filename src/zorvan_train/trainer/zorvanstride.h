// ZorvanStride: the system's PPO algorithm. It is the engine's PPO with
// one change to the training step: after every learner-group update it
// counts the trained steps and emits one "training-step-diagnostics" event
// (batch and learner statistics plus a weight fingerprint). Sampling uses
// the algorithm's sample_timeout_s(), which trainers widen while it runs,
// so a widened time-out reaches the very next sampling call.
//
// compute_weight_fingerprint reduces every weight of an algorithm to a
// small dictionary ("param_count", "weight_sum", "weight_norm",
// "heftprint") that telemetry carries to tell whether the weights moved.
//
// An algorithm is driven from one thread (the trainer's); the fingerprint
// functions are pure and safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "zorvan_core/value.h"
#include "zorvan_rl/algorithm.h"
#include "zorvan_rl/learner.h"
#include "zorvan_rl/ppo_config.h"
#include "zorvan_rl/sample_batch.h"

namespace zorvan_train::trainer {

// Names of entries in one module's learner results.
inline constexpr const char* LEARNER_RESULTS_VF_LOSS_UNCLIPPED_KEY = zorvan_rl::LEARNER_RESULTS_VF_LOSS_UNCLIPPED_KEY;
inline constexpr const char* LEARNER_RESULTS_VF_EXPLAINED_VAR_KEY = zorvan_rl::LEARNER_RESULTS_VF_EXPLAINED_VAR_KEY;
inline constexpr const char* LEARNER_RESULTS_KL_KEY = zorvan_rl::LEARNER_RESULTS_KL_KEY;
inline constexpr const char* LEARNER_RESULTS_CURR_KL_COEFF_KEY = zorvan_rl::LEARNER_RESULTS_CURR_KL_COEFF_KEY;
inline constexpr const char* LEARNER_RESULTS_CURR_ENTROPY_COEFF_KEY =
    zorvan_rl::LEARNER_RESULTS_CURR_ENTROPY_COEFF_KEY;

class ZorvanStride : public zorvan_rl::Algorithm {
 public:
  explicit ZorvanStride(const zorvan_rl::PPOConfig& config);

  // No replay buffer: PPO learns on fresh samples only.
  static constexpr std::nullptr_t local_replay_buffer = nullptr;

  // Emits "training-step-diagnostics" for the batch just trained on and the
  // learner results of that update. Never throws: a failure is one debug
  // line "Failed to emit training diagnostics: <error>".
  void _emit_training_diagnostics(const zorvan_rl::MultiAgentBatch& train_batch,
                                  const zorvan_core::Value& train_results);

 protected:
  // Emits the diagnostics of every learner-group update, before the weight
  // sync, so the fingerprint is of what was just learned.
  void after_learner_update(const zorvan_rl::MultiAgentBatch& batch, const zorvan_core::Value& train_results) override;
};

// The fingerprint of the algorithm's weights (the learners' for trained
// policies, see Algorithm::get_weights). Never throws: a failure gives
// {"error": text}.
zorvan_core::Value compute_weight_fingerprint(const zorvan_rl::Algorithm& algo);
// The same over a weights map (policies in the map's order, parameters in
// their order).
zorvan_core::Value compute_weight_fingerprint(const zorvan_rl::Weights& weights);
// The same over weights in dynamic form: a dict of policy id -> dict of
// parameter name -> number or array. Anything else gives the error form.
zorvan_core::Value compute_weight_fingerprint(const zorvan_core::Value& weights);

// Lowercase hexadecimal MD5 digest (32 characters) of `text`.
std::string md5_hex(std::string_view text);

}  // namespace zorvan_train::trainer
