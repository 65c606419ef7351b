/*
 * Runs the members of a coordinated set skill as one processor. Inputs arrive as maps keyed by
 * child name; the shared base class cuts out each child's entry, calls the children one after
 * another in list order and gathers their outputs in maps with the same keys. A coach then works
 * on the gathered result: it turns the children's actions into a joint action, adds its reward and
 * decides when the whole set is finished. The constructor makes the coach, but init() must run
 * before there are children to call, and reset() replaces the coach while keeping the children.
 */
#include "zorvan_train/knackmills/knackchoir.h"

#include "zorvan_core/errors.h"
#include "zorvan_train/knackmills/knackmills.h"

namespace zorvan_train::knackmills {

using telemetry::emit;
using telemetry::type_name_of;
using zorvan_core::SkillCoordinatedSet;

namespace {

constexpr const char* CATEGORY = "coordinated-set-processor";

const CoordinatedKnackmillRegistrar<Knackchoir> registrar(CoordinatedKind::Set);

Value string_list(const std::vector<std::string>& names) {
  List out;
  out.reserve(names.size());
  for (const auto& n : names) out.emplace_back(n);
  return Value(std::move(out));
}

// The keys of a map input, or the name of its kind when it is none.
Value keys_or_kind(const Value& input) {
  if (!input.is_dict()) return Value(std::string(input.kind_name()));
  return string_list(input.as_dict().keys());
}

// Moves a Dict into a Value for a call that takes a Value, and back after.
template <typename Call>
auto with_value(Dict& dict, Call&& call) {
  // The map is moved rather than copied, so while call runs the caller's dict must not be used
  // under its own name. Restore is declared after v and is therefore destroyed first, which puts
  // the map back while v still exists, also when call throws.
  Value v(std::move(dict));
  struct Restore {
    Dict& dict;
    Value& v;
    ~Restore() { dict = std::move(v.as_dict()); }
  } restore{dict, v};
  // The plain auto return type makes the result an independent value, finished before Restore
  // takes the map out of v again.
  return call(static_cast<const Value&>(v));
}

}  // namespace

// ---------------------------------------------------------------- shared

CoordinatedKnackroot::CoordinatedKnackroot(KnackmillContext ctx) : Knackroot(std::move(ctx)) {}

Value CoordinatedKnackroot::execute(const Value& obs, const Value& sim_action_mask) {
  return Knackroot::execute(obs, sim_action_mask);
}

std::string CoordinatedKnackroot::get_skill_name() const { return context.skill->get_name(); }

SpacePtr CoordinatedKnackroot::get_skill_sensor_space() const {
  return children_space(&Knackroot::get_skill_sensor_space, "sensor space");
}

SkillPtr CoordinatedKnackroot::get_skill() const { return context.skill; }

std::vector<std::string> CoordinatedKnackroot::get_child_names() const {
  std::vector<std::string> names;
  names.reserve(knackmills.size());
  for (const auto& child : knackmills) names.push_back(child.name);
  return names;
}

// Searches linearly by name. The returned reference points into knackmills, so it is valid only
// until init() or adopt_children() replaces the list.
const KnackrootPtr& CoordinatedKnackroot::get_knackmill(const std::string& name) const {
  for (const auto& child : knackmills)
    if (child.name == name) return child.processor;
  throw zorvan_core::KeyError(describe() + " has no child '" + name + "'");
}

// names[i] belongs to built[i], so names must be at least as long as built. The old children are
// dropped first and the new list is assembled aside, so a duplicate name throws with knackmills
// left empty, not half filled.
void CoordinatedKnackroot::adopt_children(const std::vector<std::string>& names, std::vector<KnackrootPtr> built) {
  knackmills.clear();
  std::vector<Child> children;
  children.reserve(built.size());
  for (size_t i = 0; i < built.size(); ++i) {
    for (const auto& earlier : children)
      if (earlier.name == names[i])
        throw zorvan_core::ValueError(describe() + " has the child '" + names[i] +
                                      "' twice; every child needs a name of its own");
    // The cast gives null for a child that is not a Knackmill. Such a child is still accepted and
    // can take part in _execute; only operations that go through learned() refuse it. The raw
    // pointer refers to the object that the processor pointer beside it keeps alive.
    children.push_back({names[i], built[i], dynamic_cast<Knackmill*>(built[i].get())});
  }
  knackmills = std::move(children);
}

// Only the five fields set here pass from parent to child. A context field added later does not
// reach the children until it is copied here as well.
KnackmillContext CoordinatedKnackroot::child_context(const SkillPtr& skill) const {
  KnackmillContext child;
  child.agent = context.agent;
  child.skill = skill;
  // Remote teachers, controllers and perceptors of the children are made
  // through the same network manager as the parent's.
  child.network_mgr = context.network_mgr;
  child.is_training = context.is_training;
  child.is_validating = context.is_validating;
  return child;
}

// Returns a reference into input, so input must outlive its use. The parameter what only names the
// offending argument in the error text. Entries for names that are not children are never looked
// at.
const Value& CoordinatedKnackroot::share(const Value& input, const std::string& child, const char* what) const {
  if (!input.is_dict())
    throw zorvan_core::TypeError(describe() + ": " + what + " must be a map keyed by child name, got " +
                                 std::string(input.kind_name()));
  const Value* entry = input.find(child);
  if (!entry) throw zorvan_core::KeyError(describe() + ": " + what + " has no entry for child '" + child + "'");
  return *entry;
}

// Null means there was no earlier action, and the child gets null too. Once a map is given it must
// have an entry for this child, otherwise share() throws KeyError.
Value CoordinatedKnackroot::previous_share(const Value& previous_action, const std::string& child) const {
  if (previous_action.is_null()) return Value();
  return share(previous_action, child, "previous_action");
}

// Turns the null left by the cast in adopt_children() into an error naming the child, its type and
// the missing operation. Callers go through here before using the Knackmill interface.
Knackmill& CoordinatedKnackroot::learned(const Child& child, const char* operation) const {
  if (!child.learned)
    throw zorvan_core::NotImplementedError(describe() + ": child '" + child.name + "' (" +
                                           child.processor->type_name() + ") has no " + operation);
  return *child.learned;
}

// Sensors and previous actions are split by child name, but the action mask goes whole to every
// child. If one child fails, the exception discards what the earlier ones produced.
CoordinatedSensors CoordinatedKnackroot::children_sensor_pass(const Value& sensors, const Value& sim_action_mask,
                                                              const Value& previous_action) {
  CoordinatedSensors out;
  for (const auto& child : knackmills) {
    const Value& own = share(sensors, child.name, "sensors");
    Knackmill& processor = learned(child, "process_sim_sensors");
    ProcessedSensors pass =
        processor.process_sim_sensors(own, sim_action_mask, previous_share(previous_action, child.name));
    out.sensors_dict.set(child.name, std::move(pass.obs));
    out.unfiltered_sensors_dict.set(child.name, std::move(pass.zorvan_obs));
  }
  return out;
}

// A non-null teacher_dict selects the teacher form and must already hold maps under the five keys
// written below, as _execute() prepares them. The returned map holds bare child actions in both
// forms, so the coach can treat them alike.
Dict CoordinatedKnackroot::execute_children(const Value& sim_sensors, const ExecuteArgs& args, Dict* teacher_dict,
                                            const ChildStartHook& on_start, const ChildDoneHook& on_done) {
  ExecuteArgs child_args;
  child_args.sim_action_mask = args.sim_action_mask;
  child_args.explore = args.explore.value_or(false);
  // The children always hear that a coordinated parent calls them.
  child_args.is_coordinated = true;
  child_args.return_as_teacher_dict = teacher_dict != nullptr;

  Dict actions;
  for (const auto& child : knackmills) {
    const Value& own = share(sim_sensors, child.name, "sim_sensors");
    if (on_start) on_start(child, own);
    // child_args is reused for all children; this is the only field that changes from one to the
    // next, so it has to be set before each call.
    child_args.previous_action = previous_share(args.previous_action, child.name);
    Value output = child.processor->_execute(own, child_args);
    if (teacher_dict) {
      // All five entries are fetched before the first is stored, so a lookup that throws here
      // cannot leave this child recorded under only some of the keys.
      const Value& state = output.at("state");
      const Value& action = output.at("action");
      const Value& reward = output.at("reward");
      const Value& terminated = output.at("terminated");
      const Value& success = output.at("success");
      // The nesting is turned inside out, from child then key to key then child: an output of
      // child 'a' with "reward" 2 ends up as teacher_dict["reward"]["a"] = 2.
      teacher_dict->at("state").as_dict().set(child.name, state);
      teacher_dict->at("action").as_dict().set(child.name, action);
      teacher_dict->at("reward").as_dict().set(child.name, reward);
      teacher_dict->at("terminated").as_dict().set(child.name, terminated);
      teacher_dict->at("success").as_dict().set(child.name, success);
      actions.set(child.name, action);
    } else {
      actions.set(child.name, output);
    }
    if (on_done) on_done(child, output);
  }
  return actions;
}

// The "__all__" entries must exist before judge_step(), which looks them up to overwrite them.
// multi_reward gets no such entry, so it holds children only.
CoordinatedStepResult CoordinatedKnackroot::start_step_result() {
  CoordinatedStepResult result;
  result.multi_success.set("__all__", false);
  result.multi_terminated.set("__all__", false);
  result.multi_truncated.set("__all__", false);
  return result;
}

// Sensors and action are split by child, while sim_reward, the two flags and info are handed
// unchanged to every child. Results are added to the given result, which should come from
// start_step_result().
void CoordinatedKnackroot::step_children(CoordinatedStepResult& result, const Value& sim_sensors, double sim_reward,
                                         bool sim_terminated, bool truncated, const Value& info,
                                         const Value& action, const ChildStepHook& on_child) {
  for (const auto& child : knackmills) {
    const Value& own_sensors = share(sim_sensors, child.name, "sim_sensors");
    const Value& own_action = share(action, child.name, "action");
    Knackmill& processor = learned(child, "step");
    KnackmillStepResult r = processor.step(own_sensors, sim_reward, sim_terminated, truncated, info, own_action);
    result.multi_sensors.set(child.name, std::move(r.obs));
    result.multi_unfiltered_sensors.set(child.name, std::move(r.zorvan_obs));
    result.multi_reward.set(child.name, r.teacher_reward);
    // The flags are stored as false whatever the child reported; its own teacher_success,
    // teacher_terminated and done are visible only to the on_child hook. judge_step() later raises
    // the terminated flags for the set as a whole.
    result.multi_success.set(child.name, false);
    result.multi_terminated.set(child.name, false);
    result.multi_truncated.set(child.name, false);
    // By now r.obs and r.zorvan_obs have been moved into the result, so a hook may use the reward
    // and flags of r but not its observations.
    if (on_child) on_child(child, r);
  }
}

double CoordinatedKnackroot::judge_step(CoordinatedStepResult& result, const Value& sim_sensors,
                                        bool sim_terminated, const Value& action) {
  // The coach sees the processed observations and the children's own rewards, so this must run
  // after step_children() and before its reward is added below. The nested with_value calls lend
  // both maps without copying them; result.multi_sensors and result.multi_reward must not be read
  // inside the lambda.
  const double coach_reward = with_value(result.multi_sensors, [&](const Value& sensors) {
    return with_value(result.multi_reward,
                      [&](const Value& rewards) { return coach->compute_reward(sensors, action, rewards); });
  });
  // The same coach reward is added to each child in full, not divided: {a: 1, b: 2} with a coach
  // reward of 0.5 becomes {a: 1.5, b: 2.5}.
  for (auto& [name, reward] : result.multi_reward) reward = Value(reward.as_double() + coach_reward);

  // Success and completion are judged on the simulator sensors as passed in, unlike the reward
  // above, which uses the processed ones.
  result.multi_success.at("__all__") = coach->compute_success_criteria(sim_sensors, action);
  const bool done = coach->is_compute_done(sim_sensors, action);
  const bool all_terminated = done || sim_terminated;
  result.multi_terminated.at("__all__") = all_terminated;
  // Termination is shared: when the coach or the simulator ends the step, all children are marked
  // terminated along with "__all__". Otherwise their flags keep the false set in step_children().
  if (all_terminated)
    for (auto& [name, flag] : result.multi_terminated) flag = true;
  result.multi_truncated.at("__all__") = false;
  return coach_reward;
}

// space_of selects which space getter to call on each child, and what describes it in the error. A
// child without that space fails the whole call, since the combined space needs an entry for every
// child.
SpacePtr CoordinatedKnackroot::children_space(SpacePtr (Knackroot::*space_of)() const, const char* what) const {
  zorvan_core::DictSpace::Entries entries;
  entries.reserve(knackmills.size());
  for (const auto& child : knackmills) {
    SpacePtr space = ((*child.processor).*space_of)();
    if (!space)
      throw zorvan_core::ValueError(describe() + ": child '" + child.name + "' (" + child.processor->type_name() +
                                    ") has no " + what);
    entries.emplace_back(child.name, std::move(space));
  }
  return zorvan_core::DictSpace::make(std::move(entries));
}

// ---------------------------------------------------------------- Knackchoir

namespace {

// The cast is unchecked and relies on the constructor having refused any other skill type.
const SkillCoordinatedSet& as_set(const SkillPtr& skill) { return static_cast<const SkillCoordinatedSet&>(*skill); }

}  // namespace

// ctx has been moved into the base class by the time the body runs, so the skill is read from
// context. The null test must come before the type test, whose message already calls methods on
// the skill.
Knackchoir::Knackchoir(KnackmillContext ctx) : CoordinatedKnackroot(std::move(ctx)) {
  const SkillPtr& skill = context.skill;
  if (!skill) throw zorvan_core::ValueError("Knackchoir: the context has no skill");
  if (!dynamic_cast<const SkillCoordinatedSet*>(skill.get()))
    throw zorvan_core::Error("SkillCoordinatedProcessor must be used with a SkillCoordinated, " + skill->get_name() +
                             ", " + skill->type_name());
  coach = skill->make_coach();
}

std::string Knackchoir::describe() const { return "coordinated set '" + context.skill->get_name() + "'"; }

void Knackchoir::init() {
  const auto& members = as_set(context.skill).get_skills();
  emit(CATEGORY, "init-start", [&] {
    List child_skills;
    for (const auto& m : members) child_skills.emplace_back(m->get_name());
    return Value::dict({{"skill_name", context.skill->get_name()},
                        {"child_skills", Value(std::move(child_skills))},
                        {"is_training", context.is_training},
                        {"is_validating", context.is_validating},
                        {"coach_type", type_name_of(coach)}});
  });

  knackmills.clear();
  std::vector<std::string> names;
  names.reserve(members.size());
  // Duplicate skill names are caught before anything is built, so a badly composed set fails
  // without creating any processor.
  for (const auto& m : members) {
    for (const auto& earlier : names)
      if (earlier == m->get_name())
        throw zorvan_core::ValueError(describe() + " lists the child skill '" + m->get_name() +
                                      "' twice; every child needs a name of its own");
    names.push_back(m->get_name());
  }

  // Built one after another; the map is written only once all exist, so a
  // failing build leaves it empty.
  std::vector<KnackrootPtr> built;
  built.reserve(members.size());
  for (const auto& m : members) built.push_back(make_knackmill(child_context(m)));
  // Children are stored under the names their processors report, not the names read from the
  // skills above, so adopt_children() checks for duplicates again on the final names. These are
  // the keys that sensor and action maps must use.
  names.clear();
  for (const auto& processor : built) names.push_back(processor->get_skill_name());
  adopt_children(names, std::move(built));
  // Set only after adoption succeeded; a build that throws leaves the children empty and does not
  // reach this line.
  _is_initialized = true;

  emit(CATEGORY, "init-complete", [&] {
    Dict processors;
    for (const auto& child : knackmills) processors.set(child.name, child.processor->type_name());
    return Value::dict(
        {{"skill_name", context.skill->get_name()}, {"child_processors", Value(std::move(processors))}});
  });
}

// The coach is made anew, so whatever it kept from the last episode is gone before the children
// are reset. The children are reset in place, not rebuilt; before init() there are none and only
// the coach changes.
void Knackchoir::reset() {
  emit(CATEGORY, "reset-start", [&] {
    return Value::dict(
        {{"skill_name", context.skill->get_name()}, {"child_skills", string_list(get_child_names())}});
  });
  coach = context.skill->make_coach();
  for (const auto& child : knackmills) child.processor->reset();
  emit(CATEGORY, "reset-complete", [&] {
    return Value::dict({{"skill_name", context.skill->get_name()}, {"coach_type", type_name_of(coach)}});
  });
}

// The children take no part here: action is taken as the already gathered action, and the coach
// alone turns it into the joint one. The first and last arguments are ignored.
Value Knackchoir::process_action(const Value&, const Value& zorvan_obs, const Value& action,
                                 const ProcessActionArgs&) {
  emit(CATEGORY, "process-action-start", [&] {
    return Value::dict(
        {{"skill_name", context.skill->get_name()}, {"action", action}, {"coach_type", type_name_of(coach)}});
  });
  Value joint = coach->transform_action(zorvan_obs, action);
  emit(CATEGORY, "process-action-complete", [&] {
    return Value::dict({{"skill_name", context.skill->get_name()}, {"action_before", action}, {"action_after", joint}});
  });
  return joint;
}

// The is_coordinated argument only shows up in the start event, because execute_children() tells
// the children true in any case. A missing explore or return_as_teacher_dict counts as false.
Value Knackchoir::_execute(const Value& sim_sensors, const ExecuteArgs& args) {
  const bool explore = args.explore.value_or(false);
  const bool is_coordinated = args.is_coordinated.value_or(true);
  const bool return_as_teacher_dict = args.return_as_teacher_dict.value_or(false);
  emit(CATEGORY, "execute-start", [&] {
    return Value::dict({{"skill_name", context.skill->get_name()},
                        {"child_skills", string_list(get_child_names())},
                        {"explore", explore},
                        {"is_coordinated", is_coordinated},
                        {"return_as_teacher_dict", return_as_teacher_dict},
                        {"previous_action", args.previous_action},
                        {"sim_sensors_keys", keys_or_kind(sim_sensors)}});
  });

  Dict teacher_dict;
  // execute_children() writes into these inner maps by key, so all five have to be in place before
  // it is called.
  if (return_as_teacher_dict) {
    for (const char* key : {"state", "action", "reward", "terminated", "success"}) teacher_dict.set(key, Dict{});
  }
  auto on_start = [&](const Child& child, const Value& own) {
    emit(CATEGORY, "execute-child-start", [&] {
      return Value::dict({{"parent_skill", context.skill->get_name()},
                          {"child_skill", child.name},
                          {"child_processor_type", child.processor->type_name()},
                          {"child_sim_sensors", own}});
    });
  };
  auto on_done = [&](const Child& child, const Value& output) {
    emit(CATEGORY, "execute-child-complete", [&] {
      if (!return_as_teacher_dict)
        return Value::dict(
            {{"parent_skill", context.skill->get_name()}, {"child_skill", child.name}, {"child_action", output}});
      return Value::dict({{"parent_skill", context.skill->get_name()},
                          {"child_skill", child.name},
                          {"child_action", output.at("action")},
                          {"child_reward", output.at("reward")},
                          {"child_terminated", output.at("terminated")},
                          {"child_success", output.at("success")}});
    });
  };
  Dict actions =
      execute_children(sim_sensors, args, return_as_teacher_dict ? &teacher_dict : nullptr, on_start, on_done);

  // The coach needs the actions of all children at once, so it runs after the loop. with_value
  // hands the map back afterwards, which the event below depends on to report the individual
  // actions.
  Value joint = with_value(actions, [&](const Value& a) { return coach->transform_action(sim_sensors, a); });
  emit(CATEGORY, "execute-complete", [&] {
    return Value::dict({{"skill_name", context.skill->get_name()},
                        {"individual_actions", Value(actions)},
                        {"coach_processed_actions", joint}});
  });
  if (!return_as_teacher_dict) return joint;
  // The joint action replaces the map of child actions collected under "action"; the other four
  // keys stay split by child name.
  teacher_dict.at("action") = std::move(joint);
  return Value(std::move(teacher_dict));
}

// Taken from the skill itself, whereas the sensor space is put together from the children.
SpacePtr Knackchoir::get_action_space() const { return context.skill->get_action_space(); }

CoordinatedSensors Knackchoir::process_sim_sensors(const Value& sensors, const Value& sim_action_mask,
                                                   const Value& previous_action) {
  emit(CATEGORY, "process-sim-sensors-start", [&] {
    return Value::dict({{"skill_name", context.skill->get_name()},
                        {"sensor_keys", keys_or_kind(sensors)},
                        {"child_skills", string_list(get_child_names())}});
  });
  CoordinatedSensors out = children_sensor_pass(sensors, sim_action_mask, previous_action);
  emit(CATEGORY, "process-sim-sensors-complete", [&] {
    return Value::dict({{"skill_name", context.skill->get_name()},
                        {"processed_sensor_keys", string_list(out.sensors_dict.keys())}});
  });
  return out;
}

// The three stages depend on each other: start_step_result() creates the "__all__" entries,
// step_children() fills in the children, and judge_step() needs both. The returned rewards
// therefore already include the coach's share.
CoordinatedStepResult Knackchoir::step(const Value& sim_sensors, double sim_reward, bool sim_terminated,
                                       bool truncated, const Value& info, const Value& action) {
  emit(CATEGORY, "step-start", [&] {
    return Value::dict({{"skill_name", context.skill->get_name()},
                        {"child_skills", string_list(get_child_names())},
                        {"sim_reward", sim_reward},
                        {"sim_terminated", sim_terminated},
                        {"truncated", truncated},
                        {"action", action},
                        {"sim_sensors_keys", keys_or_kind(sim_sensors)}});
  });
  CoordinatedStepResult result = start_step_result();
  step_children(result, sim_sensors, sim_reward, sim_terminated, truncated, info, action,
                [&](const Child& child, const KnackmillStepResult& r) {
                  emit(CATEGORY, "step-child-result", [&] {
                    return Value::dict({{"parent_skill", context.skill->get_name()},
                                        {"child_skill", child.name},
                                        {"teacher_reward", r.teacher_reward},
                                        {"teacher_success", r.teacher_success},
                                        {"teacher_terminated", r.teacher_terminated},
                                        {"skill_truncated", r.done}});
                  });
                });
  const double coach_reward = judge_step(result, sim_sensors, sim_terminated, action);
  emit(CATEGORY, "step-complete", [&] {
    return Value::dict({{"skill_name", context.skill->get_name()},
                        {"coach_reward", coach_reward},
                        {"multi_reward", Value(result.multi_reward)},
                        {"multi_success", Value(result.multi_success)},
                        {"multi_terminated", Value(result.multi_terminated)},
                        {"multi_truncated", Value(result.multi_truncated)}});
  });
  return result;
}

}  // namespace zorvan_train::knackmills
