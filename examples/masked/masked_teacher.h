// Teacher of the corridor walk ("corridor.WalkTeacher"): the walker must
// reach the goal cell. Its action mask forbids "stay" (it never helps); the
// walls are the simulator's to know, and its own mask (info "action_mask",
// "left" off on the first cell) is combined with the teacher's by the skill
// processor. That needs the skill to take the simulator's action space: a
// skill that declares its own ignores the simulator's mask. Reward is the
// simulator's; success is reaching the goal.
//
// One instance per skill processor; not thread-safe.
#pragma once

#include "zorvan_core/impl.h"

namespace masked {

class WalkTeacher : public zorvan_core::SkillTeacher {
 public:
  std::vector<std::string> filtered_sensor_space() override { return {"position", "goal"}; }
  zorvan_core::Value compute_action_mask(const zorvan_core::Value& obs,
                                         const zorvan_core::Value& previous_action) override;
  bool compute_success_criteria(const zorvan_core::Value& obs, const zorvan_core::Value& action) override;
};

}  // namespace masked
