// Teachers of the multi-agent carts ("multiagent" simulator).
//
// "relay.CartTeacher": the teacher of one cart (a member of a coordinated set
// or a population replica): reward 1 per step, success after `success_steps`
// (env_init, default 500), termination when its own pole falls.
//
// "relay.CartsCoach": the coach of the whole group. The simulator takes a
// dict of per-cart actions, which is what the members hand in, so the joint
// action is that dict. Every member gets a shared bonus of 0.5 for each step
// on which every pole is still up; the group succeeds after `success_steps`
// steps and is done as soon as any pole falls.
//
// One instance per processor; not thread-safe.
#pragma once

#include <cstdint>

#include "zorvan_core/impl.h"

namespace multiagent {

class CartTeacher : public zorvan_core::SkillTeacher {
 public:
  explicit CartTeacher(const zorvan_core::Value& env_init);
  void reset() override { steps_ = 0; }
  std::vector<std::string> filtered_sensor_space() override { return {"x", "x_dot", "theta", "theta_dot"}; }
  double compute_reward(const zorvan_core::Value& obs, const zorvan_core::Value& action, double sim_reward) override;
  bool compute_success_criteria(const zorvan_core::Value& obs, const zorvan_core::Value& action) override;
  bool compute_termination(const zorvan_core::Value& obs, const zorvan_core::Value& action) override;

 private:
  int64_t success_steps_ = 500;
  int64_t steps_ = 0;
};

class CartsCoach : public zorvan_core::SkillCoach {
 public:
  explicit CartsCoach(const zorvan_core::Value& env_init);
  void reset() override { steps_ = 0; }
  zorvan_core::Value transform_action(const zorvan_core::Value& sensors, const zorvan_core::Value& actions) override;
  double compute_reward(const zorvan_core::Value& member_sensors, const zorvan_core::Value& action,
                        const zorvan_core::Value& member_rewards) override;
  bool compute_success_criteria(const zorvan_core::Value& sim_sensors, const zorvan_core::Value& action) override;
  bool is_compute_done(const zorvan_core::Value& sim_sensors, const zorvan_core::Value& action) override;

 private:
  // True when some cart of the simulator's sensor dict (name -> cart
  // sensors) has fallen.
  static bool any_fallen(const zorvan_core::Value& sim_sensors);

  int64_t success_steps_ = 500;
  int64_t steps_ = 0;
  bool all_up_ = true;
};

}  // namespace multiagent
