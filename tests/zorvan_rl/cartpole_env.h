// A small test-local balance environment over the shared cart-pole physics:
// Box(4) observations, Discrete(2) actions, reward 1 per step, terminated
// when the pole falls, truncated after `max_steps`.
#pragma once

#include <random>

#include "balance/cartpole_physics.h"
#include "zorvan_core/spaces.h"
#include "zorvan_rl/env.h"

namespace zorvan_rl_test {

// The task is stored and handed back but does not affect the physics or the reward. The public
// counters let a test see how often the environment was reset or given a task.
class CartPoleEnv : public zorvan_rl::TaskSettableEnv {
 public:
  explicit CartPoleEnv(int max_steps = 500) : max_steps_(max_steps) {
    obs_space_ = zorvan_core::Box::make(-1e6, 1e6, {4});
    act_space_ = zorvan_core::Discrete::make(2);
  }
  zorvan_rl::ResetResult reset(std::optional<int64_t> seed, const zorvan_core::Value&) override {
    // Without a seed the generator goes on from its present state, which starts at seed 0; with
    // one, the random sequence starts over and the episode can be repeated.
    if (seed) rng_.seed(static_cast<uint64_t>(*seed));
    physics_.reset(rng_);
    steps_ = 0;
    ++resets;
    return {observation(), zorvan_core::Value::dict()};
  }
  zorvan_rl::StepResult step(const zorvan_core::Value& action) override {
    physics_.step(static_cast<int>(action.as_int()));
    ++steps_;
    zorvan_rl::StepResult r;
    r.obs = observation();
    r.reward = 1.0;
    r.terminated = physics_.failed();
    // A fall on the last allowed step counts as terminated alone: with max_steps 50, falling at
    // step 50 leaves truncated false. Steps taken past the limit keep reporting truncated until a
    // reset sets the count to 0.
    r.truncated = !r.terminated && steps_ >= max_steps_;
    return r;
  }
  zorvan_core::SpacePtr observation_space() const override { return obs_space_; }
  zorvan_core::SpacePtr action_space() const override { return act_space_; }
  zorvan_core::Value get_task() const override { return task_; }
  void set_task(const zorvan_core::Value& task) override {
    task_ = task;
    ++task_sets;
  }

  int resets = 0;
  int task_sets = 0;

 private:
  zorvan_core::Value observation() const {
    // The state must have four entries, to fit both the {4} shape given here and the observation
    // space.
    auto s = physics_.state();
    return zorvan_core::NdArray::from_vector(std::vector<float>(s.begin(), s.end()), {4});
  }
  balance::CartpolePhysics physics_;
  std::mt19937_64 rng_{0};
  int max_steps_;
  int steps_ = 0;
  zorvan_core::SpacePtr obs_space_, act_space_;
  zorvan_core::Value task_ = 0;
};

}  // namespace zorvan_rl_test
