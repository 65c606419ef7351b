// ZorvanStrideConfig: the PPO configuration builder whose build() makes a
// ZorvanStride. The coordinated trainers start from it and chain the usual
// builder steps (rollouts, experimental, resources, training, multi_agent,
// rl_module, environment, framework, callbacks, debugging) before build().
//
// Plain data like PPOConfig; not thread-safe.
#pragma once

#include "zorvan_rl/ppo_config.h"

namespace zorvan_train::trainer {

class ZorvanStrideConfig : public zorvan_rl::PPOConfig {
 public:
  ZorvanStrideConfig();
};

}  // namespace zorvan_train::trainer
