/*
 * Runs a learned selector as a two-stage processor: the inherited learned machinery turns sensors
 * into a child index, then the child at that index turns the same sensors into the action handed
 * back. The constructor narrows the skill's action space to the child indices, and init then
 * builds the child processors, so both must come before any step. Inside one execution the index
 * and the child's action travel together as a pair, which is unpacked at the end according to what
 * the caller asked for.
 */
#include "zorvan_train/knackmills/knackpicker.h"

#include "zorvan_core/errors.h"
#include "zorvan_core/space_utils.h"
#include "zorvan_train/model/brainform.h"

namespace zorvan_train::knackmills {

namespace su = zorvan_core::space_utils;
using telemetry::emit;
using telemetry::space_text;

namespace {

constexpr const char* CATEGORY = "selector-processor";

// The cast is unchecked; it is valid because the constructor rejects any other skill type before
// the first use.
const zorvan_core::SkillSelector& as_selector(const SkillPtr& skill) {
  return static_cast<const zorvan_core::SkillSelector&>(*skill);
}

}  // namespace

// The base is told not to load a policy, because at that point the skill does not yet carry the
// child-index action space that is set below.
Knackpicker::Knackpicker(KnackmillContext ctx) : Knackmill(std::move(ctx), /*load_model=*/false) {
  const SkillPtr& skill = context.skill;
  if (!dynamic_cast<const zorvan_core::SkillSelector*>(skill.get()))
    throw zorvan_core::Error("Knackpicker must be used with a SkillSelector, " + skill->get_name() + ", " +
                             skill->type_name());
  const auto& children = as_selector(skill).get_children();
  // Children are run on the selector's own simulator sensors, so each child skill is given the
  // same sensor space before init builds the processors.
  for (const auto& child : children) context.agent->get_node_by_name(child)->set_sim_sensor_space(sim_sensor_space);

  // With three children this is a Discrete of size 3, whose values 0, 1 and 2 are positions in the
  // children list.
  action_space = zorvan_core::Discrete::make(static_cast<int64_t>(children.size()));
  skill->set_action_space(action_space);
  // A space the skill declares would shadow the one just set; the selector's
  // action is a child index whatever the skill declared.
  if (skill->has_custom_action_space()) skill->set_custom_action_space(action_space);
  // Masks are over the children now, not over the space the skill had.
  action_mask_space = action_space->get_action_mask_space();
  // Kept for compute_action_mask, which substitutes it when the teacher gives no mask, so it must
  // be taken from the new space.
  no_action_mask = Value(action_space->get_no_action_mask());
  child_knackmills.clear();
  // Loaded last, once the skill has its final action space. Training and validating contexts leave
  // the model unset here.
  if (!context.is_training && !context.is_validating) model = model::create_model_from_skill(*skill);
}

// Reads the processors, not the skill, so the list is empty until init has built them.
Value Knackpicker::child_names() const {
  List names;
  names.reserve(child_knackmills.size());
  for (const auto& child : child_knackmills) names.emplace_back(child->get_skill_name());
  return Value(std::move(names));
}

// The base part is initialised first, then the children are built from the skill's list.
void Knackpicker::init() {
  Knackmill::init();
  const std::string& skill_name = context.skill->get_name();
  const auto& children = as_selector(context.skill).get_children();
  emit(CATEGORY, "init-start", [&] {
    List names(children.begin(), children.end());
    return Value::dict({{"skill_name", skill_name},
                        {"children", Value(std::move(names))},
                        {"action_space", space_text(action_space)},
                        {"is_training", context.is_training},
                        {"is_validating", context.is_validating}});
  });
  // Position i must stay the processor of child i, since the policy's index is used directly on
  // this vector. Assignment replaces the whole vector, so a repeated init does not pile up
  // children.
  child_knackmills = make_selector_children(children);
  _is_initialized = true;
  emit(CATEGORY, "init-complete", [&] {
    List processors;
    for (const auto& child : child_knackmills)
      processors.push_back(Value::dict({{"name", child->get_skill_name()}, {"type", child->type_name()}}));
    return Value::dict({{"skill_name", skill_name}, {"child_processors", Value(std::move(processors))}});
  });
}

// Every child is reset, not just the last one chosen, because the selector may pick a different
// child at each step.
void Knackpicker::reset() {
  ensure_initialized("reset");
  const std::string& skill_name = context.skill->get_name();
  emit(CATEGORY, "reset-start", [&] {
    return Value::dict({{"skill_name", skill_name}, {"child_processors", child_names()}});
  });
  for (const auto& child : child_knackmills) child->reset();
  Knackmill::reset();
  emit(CATEGORY, "reset-complete", [&] { return Value::dict({{"skill_name", skill_name}}); });
}

// Whatever mask the base pass stored, the entry is set from this class's compute_action_mask, so
// the policy's mask matches the child indices. It is computed from the teacher-transformed sensors
// of that same pass.
ProcessedSensors Knackpicker::process_sim_sensors(const Value& obs, const Value& sim_action_mask,
                                                  const Value& previous_action) {
  ProcessedSensors pass = Knackmill::process_sim_sensors(obs, sim_action_mask, previous_action);
  pass.obs.as_dict().set("action_mask", compute_action_mask(pass.zorvan_obs, sim_action_mask, previous_action));
  return pass;
}

// Builds one mask from the skill and the previous action and another from the teacher, then
// combines them. The simulator's mask is left unnamed because its slots do not stand for children.
Value Knackpicker::compute_action_mask(const Value& zorvan_obs, const Value&, const Value& previous_action) {
  ensure_initialized("compute_action_mask");
  Value selector_mask(su::compute_selector_action_mask(previous_action, *context.skill));
  Value teacher_mask = teacher->compute_action_mask(zorvan_obs, previous_action);
  // A null teacher mask is replaced before conversion, so the combination below has two real masks
  // over the same children.
  if (teacher_mask.is_null()) teacher_mask = no_action_mask;
  // Both masks are brought to Int8 arrays so that they are combined, and reported, in the same
  // element type.
  teacher_mask = su::make_np_array(teacher_mask, zorvan_core::DType::Int8);
  selector_mask = su::make_np_array(selector_mask, zorvan_core::DType::Int8);
  Value combined = su::combine_masks(selector_mask, teacher_mask);
  emit("base-skill-env", "step-mask", [&] {
    return Value::dict(
        {{"teacher_mask", teacher_mask}, {"selector_mask", selector_mask}, {"combined_mask", combined}});
  });
  return combined;
}

// The base version turns the raw action into the selector's index, the index is checked, and only
// then is the child run.
Value Knackpicker::process_action(const Value& sim_sensors, const Value& zorvan_obs, const Value& action,
                                  const ProcessActionArgs& args) {
  ensure_initialized("process_action");
  const std::string& skill_name = context.skill->get_name();
  emit(CATEGORY, "process-action-start", [&] {
    return Value::dict({{"skill_name", skill_name},
                        {"raw_selector_action", action},
                        {"num_children", static_cast<int64_t>(child_knackmills.size())}});
  });
  Value selector_action = Knackmill::process_action(sim_sensors, zorvan_obs, action, args);
  // The check comes before the vector access, which has no bounds check of its own: with three
  // children, 2 is the last index that gets through.
  const KnackrootPtr& child =
      child_knackmills[checked_child_index(selector_action, child_knackmills.size(), skill_name)];
  emit(CATEGORY, "process-action-child-selected", [&] {
    return Value::dict({{"skill_name", skill_name},
                        {"selected_index", selector_action},
                        {"selected_child", child->get_skill_name()},
                        {"selected_child_type", child->type_name()}});
  });
  // The simulator's mask goes to the child, whose action is the one meant for the simulator. The
  // teacher-dictionary flag stays unset, so the child is not asked for a dictionary in place of
  // its action.
  ExecuteArgs child_args;
  child_args.sim_action_mask = args.sim_action_mask;
  child_args.explore = false;
  child_args.is_coordinated = false;
  Value child_action = child->_execute(sim_sensors, child_args);
  emit(CATEGORY, "process-action-complete", [&] {
    return Value::dict({{"skill_name", skill_name},
                        {"selector_action", selector_action},
                        {"selected_child", child->get_skill_name()},
                        {"child_action", child_action}});
  });
  // The order is a contract with _execute, which reads the child's action at position 0 and the
  // index at position 1. The moves come after the telemetry above has read both values.
  return Value::tuple({std::move(child_action), std::move(selector_action)});
}

// Lets the base make the decision, then reduces the resulting pair to a bare index, a child's
// action or a teacher dictionary. For example, a pair of action a and index 2 yields 2 inside a
// skill group and a otherwise.
Value Knackpicker::_execute(const Value& sim_sensors, const ExecuteArgs& args) {
  ensure_initialized("_execute");
  const std::string& skill_name = context.skill->get_name();
  const bool return_as_teacher_dict = args.return_as_teacher_dict.value_or(false);
  // The event reports the caller's explore value, while the decision below is made with explore
  // false.
  emit(CATEGORY, "execute-start", [&] {
    return Value::dict({{"skill_name", skill_name},
                        {"explore", args.explore.value_or(false)},
                        {"for_skill_group", context.for_skill_group},
                        {"return_as_teacher_dict", return_as_teacher_dict},
                        {"num_children", static_cast<int64_t>(child_knackmills.size())},
                        {"children", child_names()}});
  });

  // The selector decides deterministically and without a previous action;
  // the chosen child runs inside process_action, once.
  ExecuteArgs decide;
  decide.sim_action_mask = args.sim_action_mask;
  decide.explore = false;
  decide.is_coordinated = false;
  decide.return_as_teacher_dict = return_as_teacher_dict;
  Value result = Knackmill::_execute(sim_sensors, decide);
  // The pair is the whole result, or sits under "action" when a dictionary was requested. This is
  // a reference into result, so result must not be changed while it is in use.
  const Value& pair = return_as_teacher_dict ? result.at("action") : result;
  const int64_t index = checked_child_index(pair.items().at(1), child_knackmills.size(), skill_name);
  // Copied out now, because the dictionary branch below overwrites the entry that holds the pair.
  Value child_action = pair.items().at(0);
  const KnackrootPtr& child = child_knackmills[index];
  emit(CATEGORY, "execute-selector-decided", [&] {
    return Value::dict({{"skill_name", skill_name},
                        {"selected_index", index},
                        {"selected_child", child->get_skill_name()},
                        {"for_skill_group", context.for_skill_group}});
  });
  // Takes precedence over return_as_teacher_dict: a group gets the index even when a dictionary
  // was requested. The child has already run by this point.
  if (context.for_skill_group) return Value(index);

  emit(CATEGORY, "execute-complete", [&] {
    return Value::dict({{"skill_name", skill_name},
                        {"selected_index", index},
                        {"selected_child", child->get_skill_name()},
                        {"child_action", child_action},
                        {"return_mode", return_as_teacher_dict ? "teacher_dict" : "action"}});
  });
  if (!return_as_teacher_dict) return child_action;
  Dict& teacher_dict = result.as_dict();
  // Replaces the pair with the child's action alone, so a reader of "action" finds the same value
  // as in the plain return; the index moves to its own key.
  teacher_dict.set("action", std::move(child_action));
  teacher_dict.set("top_selector_action", index);
  return result;
}

}  // namespace zorvan_train::knackmills
