/*
 * Runs a coordinated population as one processor: each replica gets a child processor, and the
 * coach merges their results. init builds the children from the populations and hands them to
 * adopt_children, after which _execute and step go through the children first and the coach
 * second. The constructor makes the first coach and reset replaces it.
 */
#include "zorvan_train/knackmills/knackswarm.h"

#include "zorvan_core/errors.h"
#include "zorvan_train/knackmills/knackmills.h"

namespace zorvan_train::knackmills {

using zorvan_core::SkillCoordinatedPopulation;

namespace {

const CoordinatedKnackmillRegistrar<Knackswarm> registrar(CoordinatedKind::Population);

// The cast is unchecked; the constructor's dynamic_cast has already proved the type of
// context.skill.
const SkillCoordinatedPopulation& as_population(const SkillPtr& skill) {
  return static_cast<const SkillCoordinatedPopulation&>(*skill);
}

}  // namespace

Knackswarm::Knackswarm(KnackmillContext ctx) : CoordinatedKnackroot(std::move(ctx)) {
  const SkillPtr& skill = context.skill;
  if (!skill) throw zorvan_core::ValueError("Knackswarm: the context has no skill");
  if (!dynamic_cast<const SkillCoordinatedPopulation*>(skill.get()))
    throw zorvan_core::Error("Knackswarm must be used with a SkillCoordinatedPopulation, " + skill->get_name() +
                             ", " + skill->type_name());
  coach = skill->make_coach();
}

std::string Knackswarm::describe() const { return "coordinated population '" + context.skill->get_name() + "'"; }

void Knackswarm::init() {
  knackmills.clear();
  std::vector<std::pair<std::string, SkillPtr>> replicas;
  for (const auto& population : as_population(context.skill).get_skills()) {
    for (auto& name : population.replica_names()) {
      // Compares across populations as well as within one: two named drone, with three and two
      // copies, collide at drone-1.
      for (const auto& earlier : replicas)
        if (earlier.first == name)
          throw zorvan_core::ValueError(describe() + " makes the replica '" + name +
                                        "' twice; populations need names of their own");
      replicas.emplace_back(std::move(name), population.get_skill());
    }
  }

  // The map is written only once every replica exists, so a failing build
  // leaves it empty.
  std::vector<KnackrootPtr> built;
  built.reserve(replicas.size());
  for (const auto& [name, skill] : replicas) {
    KnackmillContext replica = child_context(skill);
    replica.is_coordinated_population = true;
    replica.name = name;
    built.push_back(make_knackmill(replica));
  }
  std::vector<std::string> names;
  names.reserve(built.size());
  // The base get_name returns the name set in the replica's context above, so children are keyed
  // by replica and not by the skill they may share.
  for (const auto& processor : built) names.push_back(processor->get_name());
  adopt_children(names, std::move(built));
  _is_initialized = true;
}

void Knackswarm::reset() {
  // The coach is replaced as well as the children reset, so nothing the old one gathered during an
  // episode carries over.
  coach = context.skill->make_coach();
  for (const auto& child : knackmills) child.processor->reset();
}

Value Knackswarm::process_action(const Value&, const Value& zorvan_obs, const Value& action,
                                 const ProcessActionArgs&) {
  return coach->transform_action(zorvan_obs, action);
}

Value Knackswarm::_execute(const Value& sim_sensors, const ExecuteArgs& args) {
  const bool return_as_teacher_dict = args.return_as_teacher_dict.value_or(false);
  Dict teacher_dict;
  if (return_as_teacher_dict) {
    // Created up front so that each field is already a dictionary when execute_children receives
    // it, and so that the lookup of "action" below finds its key.
    for (const char* key : {"state", "action", "reward", "terminated", "success"}) teacher_dict.set(key, Dict{});
  }
  Value actions(execute_children(sim_sensors, args, return_as_teacher_dict ? &teacher_dict : nullptr));
  // The coach gets the raw sim_sensors as its observation, not a processed one.
  Value joint = coach->transform_action(sim_sensors, actions);
  if (!return_as_teacher_dict) return joint;
  // The per-replica actions give way to the coach's joint action, the same value the plain call
  // returns.
  teacher_dict.at("action") = std::move(joint);
  return Value(std::move(teacher_dict));
}

SpacePtr Knackswarm::get_action_space() const {
  // Calling through a pointer to a virtual member still reaches each child's own override.
  return children_space(&Knackroot::get_action_space, "action space");
}

CoordinatedSensors Knackswarm::process_sim_sensors(const Value& sensors, const Value& sim_action_mask,
                                                   const Value& previous_action) {
  return children_sensor_pass(sensors, sim_action_mask, previous_action);
}

CoordinatedStepResult Knackswarm::step(const Value& sim_sensors, double sim_reward, bool sim_terminated,
                                       bool truncated, const Value& info, const Value& action) {
  CoordinatedStepResult result = start_step_result();
  step_children(result, sim_sensors, sim_reward, sim_terminated, truncated, info, action);
  // Judging follows the children's steps because it works on the result they were given to fill.
  // The event comes last, so it reports the maps as judged.
  judge_step(result, sim_sensors, sim_terminated, action);
  telemetry::emit("base-skill-env", "step", [&] {
    return Value::dict({{"multi_sensors", Value(result.multi_sensors)},
                        {"multi_unfiltered_sensors", Value(result.multi_unfiltered_sensors)},
                        {"multi_reward", Value(result.multi_reward)},
                        {"multi_success", Value(result.multi_success)},
                        {"multi_terminated", Value(result.multi_terminated)}});
  });
  return result;
}

}  // namespace zorvan_train::knackmills
