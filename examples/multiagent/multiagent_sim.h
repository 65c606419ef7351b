// Several carts balancing side by side, registered as "multiagent": the
// simulator of coordinated sets (agents named by child skill) and of
// coordinated populations (agents named by replica, "<population>-<n>",
// numbered from 1).
//
// Agent names, from env_init, first that applies:
//   "agents": ["left", "right"]       explicit names, in order;
//   population sizes {"cart": 2, ...} every int entry other than "seed" and
//                                     "max_steps" adds cart-1, cart-2, ...;
//   otherwise                         ["left", "right"].
// Sensors: a dict keyed by agent name, each the balance task's sensor dict
// (x, x_dot, theta, theta_dot; see balance/balance_sim.h). Action: a dict
// keyed by agent name of Discrete(2). Reward: the number of carts whose
// pole is up after the step. Terminates when any pole falls or after
// `max_steps` (default 500). Info: {"steps": n, "fell": {name: bool}}.
// Frames stack one cart-pole per agent.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "balance/cartpole_physics.h"
#include "zorvan_core/sim/simulator.h"

namespace multiagent {

inline constexpr const char* kSimulatorName = "multiagent";

class MultiAgentSim final : public zorvan_core::sim::Simulator {
 public:
  explicit MultiAgentSim(const zorvan_core::Value& env_init = zorvan_core::Value());

  zorvan_core::SpacePtr sensor_space() const override { return sensor_space_; }
  zorvan_core::SpacePtr action_space() const override { return action_space_; }
  zorvan_core::Value spec() const override;
  zorvan_core::sim::ResetResult reset(const zorvan_core::sim::ResetOptions& options) override;
  zorvan_core::sim::StepResult step(const zorvan_core::Value& action) override;
  std::optional<zorvan_core::NdArray> get_render() override;

  const std::vector<std::string>& agent_names() const { return names_; }
  // The names env_init gives (the rule above).
  static std::vector<std::string> names_from(const zorvan_core::Value& env_init);

 private:
  zorvan_core::Value sensors() const;

  std::vector<std::string> names_;
  std::vector<balance::CartpolePhysics> carts_;
  zorvan_core::SpacePtr sensor_space_;
  zorvan_core::SpacePtr action_space_;
  std::mt19937_64 rng_;
  int64_t max_steps_ = 500;
  int64_t steps_ = 0;
  bool was_reset_ = false;
};

}  // namespace multiagent
