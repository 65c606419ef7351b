// Knackpicker: the processor of a learned selector, a selector skill whose
// choice among its children is made by a PPO policy. Its action space is a
// Discrete over the children (value i chooses the i-th child in the order
// of the skill's get_children); each step it runs the chosen child's
// processor on the same simulator sensors, so the action that reaches the
// simulator is the child's.
//
// The selector's own decision runs through the learned machinery of
// Knackmill (sensor path, policy, teacher); the selector supplies its own
// action mask (one slot per child, combined with the teacher's), and builds
// one child processor per child with is_training false and its own
// is_validating.
//
// Telemetry: category "selector-processor", plus "base-skill-env"/"step-mask"
// and the learned "knackmill" events. One thread at a time.
#pragma once

#include <vector>

#include "zorvan_train/knackmills/knackmill.h"

namespace zorvan_train::knackmills {

class Knackpicker : public Knackmill {
 public:
  // Throws Error when the skill is no SkillSelector, and the look-up's
  // error for a child name the agent does not know.
  explicit Knackpicker(KnackmillContext context);

  void init() override;
  // Resets every child, then the selector's own teacher and perceptors.
  void reset() override;
  // The pair (chosen child's action, selector index). The index must be an
  // integer from 0 to the number of children minus one: anything else is a
  // ValueError / IndexError naming the selector, before any child runs.
  Value process_action(const Value& sim_sensors, const Value& zorvan_obs, const Value& action,
                       const ProcessActionArgs& args = {}) override;
  // The chosen child's action; with return_as_teacher_dict the selector's
  // teacher dictionary (the child's action under "action", the index last
  // under "top_selector_action"); inside a skill group the bare index. The
  // chosen child runs once per call.
  Value _execute(const Value& sim_sensors, const ExecuteArgs& args = {}) override;
  ProcessedSensors process_sim_sensors(const Value& obs, const Value& sim_action_mask = Value(),
                                       const Value& previous_action = Value()) override;
  // The selector's mask over its children combined with the teacher's; the
  // simulator's mask does not apply to the choice of a child.
  Value compute_action_mask(const Value& zorvan_obs, const Value& sim_action_mask,
                            const Value& previous_action) override;

  const std::vector<KnackrootPtr>& get_child_knackmills() const { return child_knackmills; }

 protected:
  std::vector<KnackrootPtr> child_knackmills;

 private:
  Value child_names() const;
};

}  // namespace zorvan_train::knackmills
