/*
 * Runs a coordinated set or population as a multi-agent environment on top of the single-agent
 * ZorvanEnv. A step turns the agents' actions into one simulator action, sends it, and lets the
 * coordinated processor split the outcome into per-agent maps. The previous sensors, observations
 * and action are kept between steps, because the next action is processed against them. Results
 * keyed "__all__" decide when the episode ends.
 */
#include "zorvan_train/env/crowdworld.h"

#include <algorithm>

#include "zorvan_core/errors.h"
#include "zorvan_core/historian.h"

namespace zorvan_train::env {

using zorvan_core::Error;

ZorvanCrowdworld::ZorvanCrowdworld(std::string run_id, NetworkMgrHandle sim_mgr, std::optional<std::string> sim_id,
                                   ClientConfigPtr worldspec_zorvan)
    : ZorvanEnv(std::move(run_id), std::move(sim_mgr), std::move(sim_id), std::move(worldspec_zorvan)) {
  // A failure here leaves through the base's destructor, which closes the
  // client and hands the simulator back.
  agent_ids_ = agent_ids_of(*skill_);
}

// Dispatches on the concrete skill type and throws for anything but the two coordinated kinds.
// Names keep their first-seen order.
std::vector<std::string> ZorvanCrowdworld::agent_ids_of(const zorvan_core::Skill& skill) {
  std::vector<std::string> names;
  if (const auto* set = dynamic_cast<const zorvan_core::SkillCoordinatedSet*>(&skill))
    names = set->get_skill_names();
  else if (const auto* population = dynamic_cast<const zorvan_core::SkillCoordinatedPopulation*>(&skill))
    names = population->get_skill_names();
  else
    throw Error("ZorvanCrowdworld trains coordinated sets and populations, not the " + skill.type_name() + " '" +
                skill.get_name() + "'");
  std::vector<std::string> unique;
  // Repeated names collapse into one id, so ["a", "b", "a"] gives ["a", "b"]. The name is moved
  // only after the search has finished with it.
  for (auto& name : names)
    if (std::find(unique.begin(), unique.end(), name) == unique.end()) unique.push_back(std::move(name));
  return unique;
}

// Null when the current processor is not a coordinated one, so callers must check the result.
knackmills::CoachPtr ZorvanCrowdworld::get_coach() const {
  auto* coordinated = coordinated_knackmill();
  return coordinated ? coordinated->get_coach() : nullptr;
}

// The qualified call picks the multi-agent base's reset over the one inherited through ZorvanEnv;
// `step` below does the same.
zorvan_rl::ResetResult ZorvanCrowdworld::reset(std::optional<int64_t> seed, const Value& options) {
  return zorvan_rl::MultiAgentEnv::reset(seed, options);
}

zorvan_rl::StepResult ZorvanCrowdworld::step(const Value& action) { return zorvan_rl::MultiAgentEnv::step(action); }

// Replaces the info from the base reset with empty dictionaries per agent. For agents a and b that
// is {"a": {}, "b": {}, "__all__": {}}.
zorvan_rl::ResetResult ZorvanCrowdworld::_reset(std::optional<int64_t> seed, const Value& options) {
  auto result = ZorvanEnv::_reset(seed, options);
  Dict infos;
  for (const auto& id : get_agent_ids()) infos.set(id, Value::dict());
  infos.set("__all__", Value::dict());
  result.info = Value(std::move(infos));
  return result;
}

zorvan_rl::MultiAgentResetResult ZorvanCrowdworld::reset_multi(std::optional<int64_t> seed, const Value& options) {
  auto result = _reset(seed, options);
  zorvan_rl::MultiAgentResetResult out;
  // An observation that is not a dictionary leaves `obs` empty. The info needs no such check, as
  // _reset has just built it as a dictionary.
  if (result.obs.is_dict()) out.obs = std::move(result.obs.as_dict());
  out.infos = std::move(result.info.as_dict());
  return out;
}

zorvan_rl::StepResult ZorvanCrowdworld::_step(const Value&) {
  throw zorvan_core::NotImplementedError("ZorvanCrowdworld steps per-agent actions: use step_multi");
}

zorvan_rl::MultiAgentStepResult ZorvanCrowdworld::step_multi(const Dict& actions) { return _step_multi(actions); }

zorvan_rl::MultiAgentStepResult ZorvanCrowdworld::_step_multi(const Dict& actions) {
  // As in the single-agent step, a step before the first reset is not
  // refused: the processor gets what construction left.
  auto* coordinated = coordinated_knackmill();
  // This check comes before the simulator is contacted, so a refused step changes neither the
  // simulator nor the stored state.
  if (!coordinated)
    throw zorvan_core::NotImplementedError("skill '" + skill_->get_name() + "' runs on a " + knackmill_->type_name() +
                                           ", not on a coordinated processor");

  // Must run before the previous sensors and observations are overwritten further down.
  // `prev_action_` is already the new action if the simulator call then throws, while the step
  // count is not yet raised.
  prev_action_ = knackmill_->process_action(prev_sim_sensors_, prev_zorvan_obs_, Value(actions));
  auto r = sim_call([&] { return client_->step(prev_action_); });
  Value sensors = reshape_to_space(sim_sensor_space_, std::move(r.sensors));
  auto result = coordinated->step(sensors, r.reward, r.terminated, r.truncated, r.info, prev_action_);
  ++episode_steps_;

  // The three "__all__" flags are read here because the maps holding them are moved into the
  // result at the end.
  const bool all_success = result.multi_success.at("__all__").truthy();
  const bool all_terminated = result.multi_terminated.at("__all__").truthy();
  success_counter_ = next_success_count(success_counter_, all_success, all_terminated);
  // The processor's maps go out as they are: its truncation map is the
  // only truncation here.
  const bool all_truncated = result.multi_truncated.at("__all__").truthy();

  // Unfiltered observations are stored for the next process_action, while the agents receive
  // `multi_sensors`.
  prev_zorvan_obs_ = Value(std::move(result.multi_unfiltered_sensors));
  prev_sim_sensors_ = std::move(sensors);

  // Runs after the stored observations were replaced, so the telemetry carries those of the
  // episode's last step.
  if (all_terminated || all_truncated) {
    get_and_send_frame_to_historian();
    zorvan_core::emit_telemetry(
        "Training", "episode_end", [&] { return prev_zorvan_obs_; }, zorvan_core::TelemetryGuard(env_logger()));
  }

  zorvan_rl::MultiAgentStepResult out;
  out.obs = std::move(result.multi_sensors);
  out.rewards = std::move(result.multi_reward);
  out.terminateds = std::move(result.multi_terminated);
  out.truncateds = std::move(result.multi_truncated);
  // These are the simulator's own infos, not a map built by the processor; if they are no
  // dictionary, `infos` stays empty.
  if (r.info.is_dict()) out.infos = std::move(r.info.as_dict());
  return out;
}

// An id without an entry of its own gets the whole observation space instead of null.
SpacePtr ZorvanCrowdworld::observation_space_of(const std::string& agent_id) const {
  if (const auto* dict = zorvan_core::space_as<zorvan_core::DictSpace>(observation_space_))
    if (auto part = dict->get(agent_id)) return part;
  return observation_space_;
}

// Tries the entry in a dictionary space first, then the agent's node of that name, and falls back
// to the whole action space.
SpacePtr ZorvanCrowdworld::action_space_of(const std::string& agent_id) const {
  if (const auto* dict = zorvan_core::space_as<zorvan_core::DictSpace>(action_space_))
    if (auto part = dict->get(agent_id)) return part;
  // A set's members are nodes of the agent with spaces of their own.
  if (agent_)
    if (auto node = agent_->find_node(agent_id))
      if (auto space = node->get_action_space()) return space;
  return action_space_;
}

}  // namespace zorvan_train::env
