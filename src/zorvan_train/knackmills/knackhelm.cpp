/*
 * Runs one control step without a policy. _execute calls compute_single_action, which converts the
 * sensors, lays the skill group's entries over them, asks the controller, fits the answer to the
 * action space and passes it through process_action. That last call either ends the path or,
 * outside a skill group, gives the action to the following processor. init has to come before
 * reset and the actions, and reset is where a local controller is made. The reward and flags in
 * the teacher dictionary are fixed values.
 */
#include "zorvan_train/knackmills/knackhelm.h"

#include "zorvan_core/errors.h"
#include "zorvan_core/space_utils.h"

namespace zorvan_train::knackmills {

namespace su = zorvan_core::space_utils;
using telemetry::emit;

namespace {

constexpr const char* CATEGORY = "controller";

}  // namespace

// The spaces are read through context because ctx has already been moved into the base.
Knackhelm::Knackhelm(KnackmillContext ctx) : Knackroot(std::move(ctx)) {
  controller = nullptr;
  sim_sensor_space = context.skill->get_sim_sensor_space();
  sim_action_space = context.skill->get_action_space();
  skill_group_knackmills.clear();
}

void Knackhelm::init() {
  Knackroot::init();
  // Set last, so a base init that throws leaves the operations that check it refusing to run.
  _is_initialized = true;
}

void Knackhelm::reset() {
  ensure_is_initialized("reset");
  emit(CATEGORY, "reset", [] { return Value::dict({{"controller", "reset called"}}); });
  const SkillPtr& skill = context.skill;
  if (skill->is_remote()) {
    controller->reset();
  } else {
    controller = skill->make_controller();
  }
  reset_perceptors();
}

Dict Knackhelm::convert_sensors(const Value& sim_sensors) const {
  return su::convert_sim_sensors_to_zorvan_sensors(sim_sensors, sim_sensor_space, agent_sensors(), perceptors,
                                                   skill_group_sources());
}

Value Knackhelm::compute_single_action(const Value& obs, const Value& action, const Dict& skill_group_action) {
  ensure_is_initialized("compute_single_action");
  Dict zorvan_obs = convert_sensors(obs);
  for (const auto& [name, value] : skill_group_action) zorvan_obs.set(name, value);
  Value zorvan_obs_value(std::move(zorvan_obs));
  Value computed = controller->compute_action(zorvan_obs_value, action);
  Value fitted = fit_action(computed);
  emit(CATEGORY, "compute-single-action", [&] { return Value::dict({{"action", fitted}}); });
  ProcessActionArgs args;
  return process_action(obs, zorvan_obs_value, fitted, args);
}

Value Knackhelm::fit_action(const Value& computed) const {
  // A skill may be constructed without an action space; the lack is reported only when an action
  // has to be fitted.
  if (!sim_action_space)
    throw zorvan_core::ValueError("controller skill '" + context.skill->get_name() + "' has no action space");
  return sim_action_space->coerce_sample(computed);
}

Value Knackhelm::_execute(const Value& sim_sensors, const ExecuteArgs& args) {
  ensure_is_initialized("_execute");
  // The shared empty Dict gives the reference something that outlives the statement, so neither
  // branch copies a map.
  static const Dict no_skill_group_action;
  const Dict& skill_group_action = args.skill_group_action ? *args.skill_group_action : no_skill_group_action;
  Value action = compute_single_action(sim_sensors, args.previous_action, skill_group_action);
  emit(CATEGORY, "execute", [&] { return Value::dict({{"action", action}}); });
  if (!args.return_as_teacher_dict.value_or(false)) return action;
  // The sensors are converted anew for "state", so it holds the plain conversion without the
  // skill_group_action entries the controller saw.
  return Value::dict({{"action", action},
                      {"state", Value(convert_sensors(sim_sensors))},
                      {"reward", 0},
                      {"done", false},
                      {"terminated", false},
                      {"success", false}});
}

Value Knackhelm::process_action(const Value& sim_sensors, const Value&, const Value& action,
                                const ProcessActionArgs& args) {
  // A processor made for a skill group returns its action as it is; only one outside a group runs
  // the follower.
  if (context.for_skill_group || !post_skill_group_knackmill) return action;
  ExecuteArgs post;
  post.sim_action_mask = args.sim_action_mask;
  post.explore = false;
  post.is_coordinated = false;
  post.previous_action = action;
  // return_as_teacher_dict stays unset, which this class and Knackmill read as false, so such a
  // follower answers with a bare action.
  return post_skill_group_knackmill->_execute(sim_sensors, post);
}

Value Knackhelm::compute_success_criteria(const Value&, const Value&) {
  ensure_is_initialized("compute_success_criteria");
  return Value();
}

Value Knackhelm::compute_termination(const Value&, const Value&) {
  ensure_is_initialized("compute_termination");
  return Value();
}

Value Knackhelm::is_compute_done(const Value& obs, const Value& action) {
  ensure_is_initialized("is_compute_done");
  Value success = compute_success_criteria(obs, action);
  if (!success.truthy()) return success;
  return compute_termination(obs, action);
}

}  // namespace zorvan_train::knackmills
