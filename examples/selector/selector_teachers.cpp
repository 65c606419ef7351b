/*
 * Scores and drives a single cart from its sensor values. The teachers turn position, speed and
 * step count into reward, success and termination, while the controllers and the selector map one
 * observation to action 0 or 1 and keep no state between calls. CenterTeacher is the only class
 * here that counts steps, so its reward must be computed before its success test.
 */
#include "selector/selector_teachers.h"

#include <cmath>

#include "balance/balance_teacher.h"

namespace selector {

using balance::has_fallen;
using balance::sensor_scalar;
using zorvan_core::Value;

double DriftTeacher::compute_reward(const Value& obs, const Value&, double) {
  // Alive, plus a little for moving the right way.
  return 1.0 + 0.1 * direction_ * sensor_scalar(obs, "x_dot");
}

bool DriftTeacher::compute_success_criteria(const Value& obs, const Value&) {
  // Multiplying by the direction lets one test serve both sides: for the left drift x = -1.2 gives
  // 1.2 and succeeds, x = 1.2 gives -1.2 and does not.
  return direction_ * sensor_scalar(obs, "x") > 1.0 && !has_fallen(obs);
}

bool DriftTeacher::compute_termination(const Value& obs, const Value&) { return has_fallen(obs); }

double CenterTeacher::compute_reward(const Value& obs, const Value&, double) {
  ++steps_;  // once per step, before success and termination
  // The reward falls from 1 at the centre to 0 at |x| = 2, the distance beyond which
  // compute_termination ends the episode.
  return 1.0 - 0.5 * std::fabs(sensor_scalar(obs, "x"));
}

bool CenterTeacher::compute_success_criteria(const Value& obs, const Value&) {
  return steps_ >= 500 && !has_fallen(obs);
}

bool CenterTeacher::compute_termination(const Value& obs, const Value&) {
  return has_fallen(obs) || std::fabs(sensor_scalar(obs, "x")) > 2.0;
}

Value CatchController::compute_action(const Value& obs, const Value&) {
  // A pole already swinging back can flip the choice: theta = 0.04 with theta_dot = -0.1 gives
  // -0.01, hence action 0. Exactly zero also gives 0.
  const double lean = sensor_scalar(obs, "theta") + 0.5 * sensor_scalar(obs, "theta_dot");
  return Value(int64_t{lean > 0 ? 1 : 0});
}

bool CatchController::compute_termination(const Value& obs, const Value&) { return has_fallen(obs); }

Value RecenterController::compute_action(const Value& obs, const Value&) {
  // Position can outweigh a small lean: x = 1 and theta = -0.02 at rest give 0.05 - 0.02 = 0.03,
  // hence action 1.
  const double u = 0.05 * sensor_scalar(obs, "x") + 0.1 * sensor_scalar(obs, "x_dot") +
                   1.0 * sensor_scalar(obs, "theta") + 0.3 * sensor_scalar(obs, "theta_dot");
  return Value(int64_t{u > 0 ? 1 : 0});
}

bool RecenterController::compute_termination(const Value& obs, const Value&) { return has_fallen(obs); }

Value GuardSelector::compute_action(const Value& obs, const Value&) {
  // The sign of the lean does not matter: -0.06 picks child 0, and exactly 0.05 still picks child
  // 1.
  return Value(int64_t{std::fabs(sensor_scalar(obs, "theta")) > 0.05 ? 0 : 1});
}

bool GuardSelector::compute_termination(const Value& obs, const Value&) { return has_fallen(obs); }

ZORVAN_REGISTER_TEACHER("pilot.DriftLeftTeacher", DriftLeftTeacher);
ZORVAN_REGISTER_TEACHER("pilot.DriftRightTeacher", DriftRightTeacher);
ZORVAN_REGISTER_TEACHER("pilot.CenterTeacher", CenterTeacher);
ZORVAN_REGISTER_CONTROLLER("pilot.CatchController", CatchController);
ZORVAN_REGISTER_CONTROLLER("pilot.RecenterController", RecenterController);
ZORVAN_REGISTER_CONTROLLER("pilot.GuardSelector", GuardSelector);

}  // namespace selector
