// Skills of the selector examples on the balance simulator.
//
// Learned selector ("pilot.CenterTeacher") over two learned skills
// ("pilot.DriftLeftTeacher", "pilot.DriftRightTeacher"): each drift skill
// learns to keep the pole up while moving the cart its way (success once the
// cart is 1 m off centre on its side); the selector learns when to use which
// so that the cart stays near the centre (reward 1 - 0.5 |x| per step,
// success after 500 steps).
//
// Programmed selector ("pilot.GuardSelector") over two controllers: it
// hands control to "pilot.CatchController" (a fast reaction to the pole's
// angle) while the pole leans more than 0.05 rad and to
// "pilot.RecenterController" (a linear state feedback that also brings the
// cart back) otherwise. A selector's action is the index of its child.
//
// One instance per processor; not thread-safe.
#pragma once

#include <cstdint>

#include "zorvan_core/impl.h"

namespace selector {

class DriftTeacher : public zorvan_core::SkillTeacher {
 public:
  explicit DriftTeacher(double direction) : direction_(direction) {}
  std::vector<std::string> filtered_sensor_space() override { return {"x", "x_dot", "theta", "theta_dot"}; }
  double compute_reward(const zorvan_core::Value& obs, const zorvan_core::Value& action, double sim_reward) override;
  bool compute_success_criteria(const zorvan_core::Value& obs, const zorvan_core::Value& action) override;
  bool compute_termination(const zorvan_core::Value& obs, const zorvan_core::Value& action) override;

 private:
  double direction_;  // -1 left, +1 right
};

class DriftLeftTeacher : public DriftTeacher {
 public:
  DriftLeftTeacher() : DriftTeacher(-1.0) {}
};

class DriftRightTeacher : public DriftTeacher {
 public:
  DriftRightTeacher() : DriftTeacher(1.0) {}
};

class CenterTeacher : public zorvan_core::SkillTeacher {
 public:
  void reset() override { steps_ = 0; }
  double compute_reward(const zorvan_core::Value& obs, const zorvan_core::Value& action, double sim_reward) override;
  bool compute_success_criteria(const zorvan_core::Value& obs, const zorvan_core::Value& action) override;
  bool compute_termination(const zorvan_core::Value& obs, const zorvan_core::Value& action) override;

 private:
  int64_t steps_ = 0;
};

// Pushes towards the side the pole leans to, damped by its angular speed.
class CatchController : public zorvan_core::SkillController {
 public:
  zorvan_core::Value compute_action(const zorvan_core::Value& obs, const zorvan_core::Value& action) override;
  bool compute_termination(const zorvan_core::Value& obs, const zorvan_core::Value& action) override;
};

// Linear state feedback on all four sensors; keeps the pole up and the cart
// near the centre.
class RecenterController : public zorvan_core::SkillController {
 public:
  zorvan_core::Value compute_action(const zorvan_core::Value& obs, const zorvan_core::Value& action) override;
  bool compute_termination(const zorvan_core::Value& obs, const zorvan_core::Value& action) override;
};

// Chooses child 0 (catch) while |theta| > 0.05, else child 1 (recenter).
class GuardSelector : public zorvan_core::SkillController {
 public:
  zorvan_core::Value compute_action(const zorvan_core::Value& obs, const zorvan_core::Value& action) override;
  bool compute_termination(const zorvan_core::Value& obs, const zorvan_core::Value& action) override;
};

}  // namespace selector
