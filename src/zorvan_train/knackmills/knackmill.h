// Knackmill: the processor of a learned skill, whose actions come from a
// policy trained with PPO.
//
//  - sensor path (process_sim_sensors): simulator sensors -> agent-level
//    sensors (with perceptors and skill-group outputs) -> the teacher's
//    transform (`zorvan_obs`) -> the teacher's sensors, normalised and
//    flattened, with the combined action mask: the observation dictionary
//    {"observation", "action_mask"} the policy sees;
//  - step: the sensor path plus the teacher's reward, success and
//    termination (KnackmillStepResult);
//  - action path (process_action, _execute): unsquash, the teacher's action
//    transform, and a following skill-group processor; `_execute` gets its
//    action from the loaded policy (inference), a random sample (validating
//    contexts), and returns it or the teacher dictionary.
//
// A context that is neither training nor validating loads the skill's
// trained policy at construction (create_model_from_skill). During training
// the training framework holds the policy and only process_action runs.
//
// Telemetry: category "knackmill", and "base-skill-env"/"step-mask" for the
// mask. Every operation but `init` and the accessors needs `init` first
// (NotInitialized otherwise). One thread at a time.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "zorvan_rl/policy.h"
#include "zorvan_train/knackmills/knackroot.h"

namespace zorvan_train::knackmills {

// What the sensor path hands on: the observation dictionary for the policy
// ({"observation", "action_mask"}, in this order) and the teacher-transformed
// sensor map.
struct ProcessedSensors {
  Value obs;
  Value zorvan_obs;
};

// The six items of a step, in this order.
struct KnackmillStepResult {
  Value obs;               // the observation dictionary of the step's sensor pass
  Value zorvan_obs;        // the teacher-transformed sensor map of that pass
  double teacher_reward = 0.0;
  bool teacher_success = false;
  bool teacher_terminated = false;
  bool done = false;       // teacher_success when true, else teacher_terminated
};

class Knackmill : public Knackroot {
 public:
  // Throws Error when the skill has no action space yet, and the loader's
  // error when an inference context's policy cannot be loaded.
  explicit Knackmill(KnackmillContext context);

  void init() override;

  virtual ProcessedSensors process_sim_sensors(const Value& sensors, const Value& sim_action_mask = Value(),
                                               const Value& previous_action = Value());
  Value process_action(const Value& sim_sensors, const Value& zorvan_obs, const Value& action,
                       const ProcessActionArgs& args = {}) override;
  void reset() override;
  bool is_done() const { return done; }
  // Defaults: explore false, is_coordinated false, previous_action null,
  // return_as_teacher_dict false. `skill_group_action` is accepted and not
  // used: a learned skill reads the earlier skills' outputs through its
  // sensor conversion.
  Value _execute(const Value& sim_sensors, const ExecuteArgs& args = {}) override;
  KnackmillStepResult step(const Value& sim_sensors, double sim_reward, bool sim_terminated, bool truncated,
                           const Value& info, const Value& action);
  virtual Value compute_action_mask(const Value& zorvan_obs, const Value& sim_action_mask,
                                    const Value& previous_action);
  // The sensor pass refuses an observation outside `observation_space`
  // (ValueError "Filtered sensors … not in observation space …"). An
  // environment that has already found the simulator's reading outside the
  // simulator's sensor space switches the check off for that one step, so
  // the reading ends the episode instead of failing the step.
  void set_observation_check(bool on) { check_observation_ = on; }

  // The skill's action space as it was at construction (for a selector: its
  // Discrete over the children).
  const SpacePtr& action_space_at_construction() const { return action_space; }
  const SpacePtr& get_action_mask_space() const { return action_mask_space; }
  const Value& get_no_action_mask() const { return no_action_mask; }
  const std::vector<std::string>& get_filter_keys() const { return filter_keys; }
  const SpacePtr& get_filtered_plexora_sensor_space() const { return filtered_plexora_sensor_space; }
  const SpacePtr& get_sim_sensor_space() const { return sim_sensor_space; }
  // The loaded policy; null unless the context is neither training nor validating.
  const zorvan_rl::PolicyPtr& get_model() const { return model; }

 protected:
  // `load_model` false leaves the policy to the deriving kind.
  Knackmill(KnackmillContext context, bool load_model);

  // The raw action of one `_execute`: a validation sample, or the policy's
  // choice for the observation dictionary.
  Value compute_raw_action(const Value& obs, bool explore, bool is_coordinated);
  // Hands the grouped earlier skills and the agent's sensors to the core
  // conversion.
  Dict convert_sensors(const Value& sensors) const;
  void ensure_initialized(const char* operation) const;

  SpacePtr sim_sensor_space;
  SpacePtr action_space;
  SpacePtr action_mask_space;
  Value no_action_mask;
  zorvan_rl::PolicyPtr model;
  std::vector<std::string> filter_keys;
  SpacePtr filtered_plexora_sensor_space;
  bool done = false;

 private:
  Value module_action(const Value& obs, bool explore);
  Value policy_action(const Value& obs, bool explore);

  std::mt19937_64 rng_;
  bool check_observation_ = true;
};

}  // namespace zorvan_train::knackmills
