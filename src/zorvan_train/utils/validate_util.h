// Checks of a skill's validation benchmark before it is trained: whether the
// steps the benchmark recorded are complete and consistent (a teacher or
// simulator that changes the shape of what it reports mid-episode would fail
// training much later and far less clearly), and a widening of the skill's
// sampling time-out to the speed the benchmark measured.
//
// Plain functions; validate_dataset only reads, adjust_resources writes the
// skill's resources (the caller's thread owns the skill).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvan_core/skill.h"
#include "zorvan_core/spaces.h"
#include "zorvan_train/config/tickcard.h"

namespace zorvan_train::utils {

using DatasetErrors = std::vector<std::string>;

// (valid, errors): valid exactly when errors is empty. Errors name the step
// (and, for coordinated records, the child): a dataset without steps; a
// missing state, action, teacher_reward, teacher_success or teacher_terminal;
// a reward or a state number (in arrays and nested entries too) that is not
// finite; state keys that differ from the first step's;
// a state entry, action or top_selector_action whose form (kind, and the
// shape of arrays and sequences) differs from the first step's; a
// top_selector_action present in some steps only; for coordinated records, a
// set of children that differs from the first step's.
std::pair<bool, DatasetErrors> validate_dataset(const std::vector<config::TeacherStepData>& dataset);
std::pair<bool, DatasetErrors> validate_dataset(const std::vector<config::CoordinatedTeacherStepData>& dataset);

// The skill's own action space against the simulator's (`sim_action_space`,
// the agent's after the validation episode took the simulator's spaces): a
// warning naming both when a learned skill declares a Discrete action space
// with actions that the simulator's Discrete action space (or its entry for
// the skill, in a Dict keyed by skill name) does not have. Such a skill
// still trains: the actions the simulator lacks reach it as its nearest
// action. Selectors (their actions are child indices), controllers and
// skills without a declared space are not compared; neither are other
// space kinds.
std::optional<std::string> check_action_space(const zorvan_core::Skill& skill,
                                              const zorvan_core::SpacePtr& sim_action_space);

// How much longer than the measured time a sampling call may take before it
// counts as stuck.
inline constexpr double SAMPLE_TIMEOUT_SAFETY = 2.0;

// Widens the skill's `sample_timeout_s` when one sampling call (a rollout
// fragment on each of a runner's environments, at the step rate the
// validation measured: `validation_time_s` for `num_records` steps) would
// need more than SAMPLE_TIMEOUT_SAFETY of its share of it; never beyond
// `sample_timeout_s_max` and never narrower than it was. Logs a widening.
// Returns the time-out in force afterwards. No steps or no time change
// nothing.
double adjust_resources(zorvan_core::Skill& skill, size_t num_records, double validation_time_s);

}  // namespace zorvan_train::utils
