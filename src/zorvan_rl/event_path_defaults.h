// The PPO settings every event-path learner starts from (Policywright and
// both episode managers): one map, in this order, merged key by key with a
// caller's overrides and handed whole to PPOConfig::update_from_dict.
//   "framework" "torch", "num_workers" 0, "train_batch_size" 4000,
//   "sgd_minibatch_size" 128, "num_sgd_iter" 10, "learning_rate" 0.0003,
//   "lambda" 0.95, "gamma" 0.99, "clip_param" 0.2, "entropy_coeff" 0.01,
//   "vf_loss_coeff" 1.0, "use_critic" true, "use_gae" true,
//   "use_kl_loss" false, "vf_clip_param" 10.0, "fcnet_hiddens" [256, 256].
// Immutable after first use; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "zorvan_core/value.h"

namespace zorvan_rl {

const zorvan_core::Value& event_path_ppo_defaults();

// A copy of the defaults with every entry of `overrides` (a dict, or null)
// put over them: given values replace whole values, new keys are appended.
// Throws TypeError when `overrides` is neither null nor a dict.
zorvan_core::Value merge_event_path_ppo_config(const zorvan_core::Value& overrides);

// One setting of such a config map: the entry `key` as a whole number (a
// real is truncated toward zero) or as a real. An absent or null entry
// gives `fallback`; an entry of another kind is a TypeError.
int64_t ppo_setting_int(const zorvan_core::Value& config, const char* key, int64_t fallback);
double ppo_setting_double(const zorvan_core::Value& config, const char* key, double fallback);

// What an event-path training pass returns when it did not train (or
// failed): {"status": status, "message": message}.
zorvan_core::Value training_status(const char* status, const std::string& message);

}  // namespace zorvan_rl
