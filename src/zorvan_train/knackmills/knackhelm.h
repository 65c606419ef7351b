// Knackhelm: the processor of a programmed controller skill, whose action
// comes from a controller object (a local implementation instance or a
// remote controller client) instead of a trained policy. For one step it
// converts the simulator's sensors into the agent-level observation, asks
// the controller for an action, fits the action to the skill's action space
// and hands it on to the skill that follows this one in a skill group.
//
// It learns nothing: no observation space, no action mask, no sensor path
// or step of its own. Telemetry: category "controller". Every operation but
// `init`, `process_action` and the accessors needs `init` first. One thread
// at a time.
#pragma once

#include "zorvan_train/knackmills/knackroot.h"

namespace zorvan_train::knackmills {

class Knackhelm : public Knackroot {
 public:
  explicit Knackhelm(KnackmillContext context);

  void init() override;
  // Renews a local controller (resets a remote one) and resets the
  // perceptors; a failing perceptor reset is logged as a warning and the
  // remaining perceptors are still reset.
  void reset() override;
  // The controller's action for the simulator sensors `obs`, given the
  // previous action; `skill_group_action` entries replace sensor entries of
  // the same name in what the controller sees.
  virtual Value compute_single_action(const Value& obs, const Value& action, const Dict& skill_group_action = {});
  // Defaults: is_coordinated true, skill_group_action empty. The teacher
  // dictionary has exactly "action", "state", "reward" (0), "done",
  // "terminated", "success" (false).
  Value _execute(const Value& sim_sensors, const ExecuteArgs& args = {}) override;
  Value process_action(const Value& sim_sensors, const Value& zorvan_obs, const Value& action,
                       const ProcessActionArgs& args = {}) override;
  // Verdict hooks; null (no verdict) in this class.
  virtual Value compute_success_criteria(const Value& obs, const Value& action);
  virtual Value compute_termination(const Value& obs, const Value& action);
  // The success verdict when it is falsy, else the termination verdict.
  Value is_compute_done(const Value& obs, const Value& action) override;

  const SpacePtr& get_sim_sensor_space() const { return sim_sensor_space; }
  const SpacePtr& get_sim_action_space() const { return sim_action_space; }

 protected:
  Dict convert_sensors(const Value& sim_sensors) const;
  // Fits the controller's output to the skill's action space
  // (coerce_sample); kinds that must look at the raw output first override.
  virtual Value fit_action(const Value& computed) const;

  SpacePtr sim_sensor_space;
  SpacePtr sim_action_space;

};

}  // namespace zorvan_train::knackmills
