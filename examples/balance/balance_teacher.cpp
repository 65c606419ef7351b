/*
 * Judges balance episodes from the sensor readings and a step count of its own. compute_reward
 * advances that count, which compute_success_criteria then reads, so the reward must be computed
 * exactly once per step and first. The fall test is shared by success and termination, so one
 * observation cannot satisfy both.
 */
#include "balance/balance_teacher.h"

#include <cmath>

namespace balance {

using zorvan_core::Value;

double sensor_scalar(const Value& obs, const std::string& name) {
  const Value* v = obs.find(name);
  if (!v) throw zorvan_core::KeyError("balance: the observation has no sensor '" + name + "'");
  if (v->is_number() || v->is_bool()) return v->as_double();
  if (v->is_array() && v->as_array().size() == 1) return v->as_array().get(0);
  if (v->is_sequence() && v->size() == 1 && v->items()[0].is_number()) return v->items()[0].as_double();
  throw zorvan_core::TypeError("balance: sensor '" + name + "' should be one number, got " +
                               std::string(v->kind_name()));
}

bool has_fallen(const Value& obs) {
  // The comparisons are strict: a reading exactly on a limit still counts as standing.
  return std::fabs(sensor_scalar(obs, "theta")) > kThetaLimit || std::fabs(sensor_scalar(obs, "x")) > kXLimit;
}

BalanceTeacher::BalanceTeacher(const Value& env_init) {
  // A missing or null key keeps the default; zero, negative and non-integer values throw.
  if (const Value* s = env_init.find("success_steps"); s && !s->is_null()) {
    if (!s->is_int() || s->as_int() < 1)
      throw zorvan_core::ValueError("cartpole.BalanceTeacher: env_init 'success_steps' must be a positive int");
    success_steps_ = s->as_int();
  }
}

double BalanceTeacher::compute_reward(const Value&, const Value&, double) {
  // Called once per step, before success and termination are judged.
  ++steps_;
  return 1.0;
}

bool BalanceTeacher::compute_success_criteria(const Value& obs, const Value&) {
  return steps_ >= success_steps_ && !has_fallen(obs);
}

bool BalanceTeacher::compute_termination(const Value& obs, const Value&) { return has_fallen(obs); }

ZORVAN_REGISTER_TEACHER("cartpole.BalanceTeacher", BalanceTeacher);

}  // namespace balance
