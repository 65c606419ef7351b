/*
 * Holds the built-in PPO settings, lays a caller's overrides over them, and reads single numbers
 * back with a fallback for missing or null keys.
 */
#include "zorvan_rl/event_path_defaults.h"

#include "zorvan_core/errors.h"
#include "zorvan_core/no_destructor.h"

namespace zorvan_rl {

using zorvan_core::Value;

const Value& event_path_ppo_defaults() {
  static const zorvan_core::NoDestructor<Value> defaults(Value::dict({
      {"framework", "torch"},
      {"num_workers", 0},
      {"train_batch_size", 4000},
      {"sgd_minibatch_size", 128},
      {"num_sgd_iter", 10},
      {"learning_rate", 0.0003},
      {"lambda", 0.95},
      {"gamma", 0.99},
      {"clip_param", 0.2},
      {"entropy_coeff", 0.01},
      {"vf_loss_coeff", 1.0},
      {"use_critic", true},
      {"use_gae", true},
      {"use_kl_loss", false},
      {"vf_clip_param", 10.0},
      {"fcnet_hiddens", Value::list({256, 256})},
  }));
  return *defaults;
}

Value merge_event_path_ppo_config(const Value& overrides) {
  // Null counts as "no overrides" and yields the plain defaults; other non-dict values throw.
  if (!overrides.is_null() && !overrides.is_dict())
    throw zorvan_core::TypeError("ppo_config must be a map or None, got " + std::string(overrides.kind_name()));
  Value merged = event_path_ppo_defaults();
  // Merging is one level deep: overriding fcnet_hiddens with [64] replaces [256, 256] whole. A
  // null override also replaces its default, so ppo_setting_int on a null train_batch_size returns
  // the caller's fallback, not 4000.
  if (overrides.is_dict())
    for (const auto& [key, value] : overrides.as_dict()) merged.as_dict().set(key, value);
  return merged;
}

int64_t ppo_setting_int(const Value& config, const char* key, int64_t fallback) {
  const Value* v = config.find(key);
  if (!v || v->is_null()) return fallback;
  // A double is cut toward zero, so 128.9 reads as 128.
  return v->is_double() ? static_cast<int64_t>(v->as_double()) : v->as_int();
}

double ppo_setting_double(const Value& config, const char* key, double fallback) {
  const Value* v = config.find(key);
  return v && !v->is_null() ? v->as_double() : fallback;
}

Value training_status(const char* status, const std::string& message) {
  return Value::dict({{"status", status}, {"message", message}});
}

}  // namespace zorvan_rl
