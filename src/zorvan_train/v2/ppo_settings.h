// The checks a V2 run's "ppo_config" passes before any node starts, so that
// a bad setting stops the run at once with its name instead of leaving the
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

#include "zorvan_core/value.h"

namespace zorvan_train::v2 {

// 2^26 weights between hidden layers (256 MiB of 32-bit floats), e.g. two
// layers of 8192.
inline constexpr int64_t kMaxHiddenWeights = int64_t{1} << 26;

// ValueError "target.v2.ppo_config.<key>: …" for the first bad entry, in
// the map's order. `ppo_config` is a map (the caller checks).
void check_v2_ppo_config(const zorvan_core::Value& ppo_config);

}  // namespace zorvan_train::v2
