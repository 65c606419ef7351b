// The checks a "ppo_config" of the event path passes before any node
// starts (a V2 run's, an episode manager's --ppo-config), so that a bad
// setting stops the run at once with its name instead of leaving the
// episode manager failing in its log.
//
// Every key must be one the event path's PPO set-up applies: a PPOConfig
// setting (PPOConfig::is_setting_name) or "fcnet_hiddens". Values are checked
// for their kind (through PPOConfig::update_from_dict on the defaults they
// override) and, for the settings of the training pass, for their range:
// rates, coefficients and clip widths positive, "gamma" and "lambda" within
// [0, 1], batch sizes and passes at least 1, and "fcnet_hiddens" a list of
// whole widths of at least 1 whose hidden layers hold at most
// kMaxHiddenWeights weights between them.
#pragma once

#include <cstdint>
#include <string_view>

#include "zorvan_core/value.h"

namespace zorvan_train::v2 {

// 2^26 weights between hidden layers (256 MiB of 32-bit floats), e.g. two
// layers of 8192.
inline constexpr int64_t kMaxHiddenWeights = int64_t{1} << 26;

// ValueError "<name>.<key>: …" for the first bad entry, in the map's
// order; `name` is where the map was given ("target.v2.ppo_config",
// "--ppo-config"). `ppo_config` is a map (the caller checks).
void check_ppo_config(const zorvan_core::Value& ppo_config, std::string_view name);
inline void check_v2_ppo_config(const zorvan_core::Value& ppo_config) {
  check_ppo_config(ppo_config, "target.v2.ppo_config");
}

}  // namespace zorvan_train::v2
