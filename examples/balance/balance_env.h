// The balance simulator as a plain PPO-engine environment, with no skill
// processors in between: Box(4) float32 observations (the sensor dict
// flattened in its order x, x_dot, theta, theta_dot), Discrete(2) actions,
// reward 1 per step, terminated when the pole falls or at the step limit
// (the simulator ends its own episodes there).
//
// Header-only: the examples library links no PPO engine, the engine's tests
// and benchmarks include this. One instance per runner thread, like any Env.
#pragma once

#include <memory>
#include <optional>

#include "balance/balance_sim.h"
#include "zorvan_rl/env.h"

namespace balance {

class BalanceEnv final : public zorvan_rl::TaskSettableEnv {
 public:
  explicit BalanceEnv(const zorvan_core::Value& env_init = zorvan_core::Value())
      : sim_(env_init),
        sensor_space_(sim_.sensor_space()),
        observation_space_(sensor_space_->flatten()) {}

  zorvan_rl::ResetResult reset(std::optional<int64_t> seed, const zorvan_core::Value&) override {
    auto r = sim_.reset({.seed = seed, .options = zorvan_core::Value()});
    return {flat(r.sensors), std::move(r.info)};
  }
  zorvan_rl::StepResult step(const zorvan_core::Value& action) override {
    auto r = sim_.step(action);
    return {flat(r.sensors), r.reward, r.terminated, r.truncated, std::move(r.info)};
  }
  zorvan_core::SpacePtr observation_space() const override { return observation_space_; }
  zorvan_core::SpacePtr action_space() const override { return sim_.action_space(); }
  // The task is the step limit, set through the simulator's scenario form.
  zorvan_core::Value get_task() const override { return zorvan_core::Value(sim_.max_steps()); }
  void set_task(const zorvan_core::Value& task) override {
    sim_.set_scenario(zorvan_core::Value::dict({{"max_steps", task}}));
  }

  BalanceSim& sim() { return sim_; }

 private:
  zorvan_core::Value flat(const zorvan_core::Value& sensors) const {
    return zorvan_core::Value(sensor_space_->flatten_sample(sensors));
  }

  BalanceSim sim_;
  zorvan_core::SpacePtr sensor_space_;
  zorvan_core::SpacePtr observation_space_;
};

}  // namespace balance
