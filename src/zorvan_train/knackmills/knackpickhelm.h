// Knackpickhelm: the processor of a programmed selector, a selector skill
// whose choice of child comes from a controller. Each step its controller
// picks the index of one child (in the order of the skill's get_children);
// the processor then runs that child's processor on the same simulator
// sensors and returns the child's action. A controller processor with a
// list of child processors, built with is_training false and the selector's
// is_validating.
//
// Telemetry: the "controller" events of Knackhelm. One thread at a time.
#pragma once

#include <vector>

#include "zorvan_train/knackmills/knackhelm.h"

namespace zorvan_train::knackmills {

class Knackpickhelm : public Knackhelm {
 public:
  explicit Knackpickhelm(KnackmillContext context);

  void init() override;
  // Resets the selector's controller and perceptors, then every child.
  void reset() override;
  // Defaults: is_coordinated true, skill_group_action empty (merged into what
  // the controller sees). The controller's action (or the second item of a
  // tuple action) is a child index, a real truncated toward zero; it is
  // checked before it is fitted to the action space, and anything that
  // names no child is a ValueError / IndexError naming the selector and the
  // value. A tuple choice passes the fitting unchanged. Returns the chosen child's
  // action; with return_as_teacher_dict the selector's teacher dictionary
  // holding the child's action; inside a skill group the index (or the
  // dictionary holding it) and no child runs.
  Value _execute(const Value& sim_sensors, const ExecuteArgs& args = {}) override;

  const std::vector<KnackrootPtr>& get_child_knackmills() const { return child_knackmills; }

 protected:
  // Checks the index the controller chose (see _execute) before fitting.
  Value fit_action(const Value& computed) const override;
  // Inside a skill group no child is selected, so only the form of the
  // index is checked there; elsewhere it must name one of the children.
  size_t index_bound() const;

  std::vector<KnackrootPtr> child_knackmills;
};

}  // namespace zorvan_train::knackmills
