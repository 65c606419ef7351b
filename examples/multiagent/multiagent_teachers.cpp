/*
 * Scores the carts one by one (CartTeacher) and as a group (CartsCoach). Both count steps in their
 * reward method and compare the count in their success method, so the reward must be computed
 * first in each step. reset() sets the count back to zero for the next episode.
 */
#include "multiagent/multiagent_teachers.h"

#include "balance/balance_teacher.h"

namespace multiagent {

using zorvan_core::Value;

namespace {

// A missing or null entry gives 500; zero, negative or non-int values throw, with `who` naming the
// class in the message.
int64_t success_steps_of(const Value& env_init, const char* who) {
  const Value* s = env_init.find("success_steps");
  if (!s || s->is_null()) return 500;
  if (!s->is_int() || s->as_int() < 1)
    throw zorvan_core::ValueError(std::string(who) + ": env_init 'success_steps' must be a positive int");
  return s->as_int();
}

}  // namespace

CartTeacher::CartTeacher(const Value& env_init) : success_steps_(success_steps_of(env_init, "relay.CartTeacher")) {}

double CartTeacher::compute_reward(const Value&, const Value&, double) {
  ++steps_;  // once per step, before success and termination
  return 1.0;
}

bool CartTeacher::compute_success_criteria(const Value& obs, const Value&) {
  // With success_steps = 3 the third step is the first that can succeed, as compute_reward has
  // then raised steps_ to 3.
  return steps_ >= success_steps_ && !balance::has_fallen(obs);
}

bool CartTeacher::compute_termination(const Value& obs, const Value&) { return balance::has_fallen(obs); }

CartsCoach::CartsCoach(const Value& env_init) : success_steps_(success_steps_of(env_init, "relay.CartsCoach")) {}

// Passes the members' dict through unchanged; only its kind is checked here, not its names.
Value CartsCoach::transform_action(const Value&, const Value& actions) {
  if (!actions.is_dict())
    throw zorvan_core::TypeError("relay.CartsCoach: expected a dict of per-cart actions, got " +
                                 std::string(actions.kind_name()));
  return actions;
}

// Stops at the first fallen cart. Entries that are not dicts are skipped, and sensors that are not
// a dict count as nobody fallen.
bool CartsCoach::any_fallen(const Value& sim_sensors) {
  if (!sim_sensors.is_dict()) return false;
  for (const auto& [name, cart] : sim_sensors.as_dict())
    if (cart.is_dict() && balance::has_fallen(cart)) return true;
  return false;
}

double CartsCoach::compute_reward(const Value&, const Value&, const Value&) {
  // Called once per step; the flags below are read by the success and done
  // tests of the same step.
  ++steps_;
  return all_up_ ? 0.5 : 0.0;
}

bool CartsCoach::compute_success_criteria(const Value& sim_sensors, const Value&) {
  all_up_ = !any_fallen(sim_sensors);
  return all_up_ && steps_ >= success_steps_;
}

bool CartsCoach::is_compute_done(const Value& sim_sensors, const Value&) { return any_fallen(sim_sensors); }

ZORVAN_REGISTER_TEACHER("relay.CartTeacher", CartTeacher);
ZORVAN_REGISTER_COACH("relay.CartsCoach", CartsCoach);

}  // namespace multiagent
