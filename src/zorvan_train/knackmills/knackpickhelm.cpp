/*
 * Runs a controller that picks one child by index, then hands the same simulator sensors to that
 * child's processor. The base class's _execute yields the choice, fit_action checks it, and
 * _execute truncates it again before indexing child_knackmills. init must come first, since it
 * builds that list.
 */
#include "zorvan_train/knackmills/knackpickhelm.h"

#include <limits>

#include "zorvan_core/errors.h"

namespace zorvan_train::knackmills {

Knackpickhelm::Knackpickhelm(KnackmillContext ctx) : Knackhelm(std::move(ctx)) {
  // init relies on this check: its static_cast to SkillSelector has no test of its own.
  if (!dynamic_cast<const zorvan_core::SkillSelector*>(context.skill.get()))
    throw zorvan_core::Error("Knackpickhelm must be used with a SkillSelector, " + context.skill->get_name() +
                             ", " + context.skill->type_name());
}

void Knackpickhelm::init() {
  Knackhelm::init();
  const auto& selector = static_cast<const zorvan_core::SkillSelector&>(*context.skill);
  child_knackmills = make_selector_children(selector.get_children());
  _is_initialized = true;
}

void Knackpickhelm::reset() {
  Knackhelm::reset();
  for (const auto& child : child_knackmills) child->reset();
}

size_t Knackpickhelm::index_bound() const {
  return context.for_skill_group ? std::numeric_limits<size_t>::max() : child_knackmills.size();
}

Value Knackpickhelm::fit_action(const Value& computed) const {
  const Value& index_value = computed.is_tuple() && computed.items().size() >= 2 ? computed.items()[1] : computed;
  // Called for its check even when a tuple leaves the result unused. A bare 2.9 is refused with
  // two children and becomes 2 with three.
  const int64_t index = truncated_child_index(index_value, index_bound(), context.skill->get_name());
  // (x, i) keeps its form; the index is what the selector acts on.
  if (computed.is_tuple()) return computed;
  return Knackhelm::fit_action(Value(index));
}

Value Knackpickhelm::_execute(const Value& sim_sensors, const ExecuteArgs& args) {
  ensure_is_initialized("_execute");
  const bool return_as_teacher_dict = args.return_as_teacher_dict.value_or(false);
  ExecuteArgs own;
  own.sim_action_mask = args.sim_action_mask;
  // The caller's explore setting goes to the child, not to the choice among children.
  own.explore = false;
  own.is_coordinated = args.is_coordinated.value_or(true);
  own.previous_action = args.previous_action;
  own.return_as_teacher_dict = return_as_teacher_dict;
  own.skill_group_action = args.skill_group_action;
  Value result = Knackhelm::_execute(sim_sensors, own);

  const Value& choice = return_as_teacher_dict ? result.at("action") : result;
  const Value& index_value = choice.is_tuple() ? choice.items().at(1) : choice;
  // Truncated again because a tuple leaves fit_action unchanged. The number is taken out before
  // result is overwritten, as index_value refers into it.
  const int64_t index = truncated_child_index(index_value, index_bound(), context.skill->get_name());
  if (return_as_teacher_dict)
    result.as_dict().set("action", index);
  else
    result = Value(index);
  // In a skill group the bound is not the child count, so the index must not reach
  // child_knackmills.
  if (context.for_skill_group) return result;

  ExecuteArgs child_args;
  child_args.sim_action_mask = args.sim_action_mask;
  child_args.explore = args.explore.value_or(false);
  child_args.return_as_teacher_dict = return_as_teacher_dict;
  Value child_result = child_knackmills[index]->_execute(sim_sensors, child_args);
  if (!return_as_teacher_dict) return child_result;
  result.as_dict().set("action", child_result.at("action"));
  return result;
}

}  // namespace zorvan_train::knackmills
