// The legacy episode manager's episode record: the shared event-path record
// (networking/trailbook.h) in the legacy manager's form —
//  - a half arriving again replaces the stored one and rebuilds the step,
//    keeping its "_processed" mark, and answers true whenever both halves
//    are present (the manager's step handling skips processed steps);
//  - rewards: a list or tuple counts 0.0 (it is not summed);
//  - the single-agent conversion reads the legacy keys ("observation" or
//    "sim_sensors", "info", "done" or the simulator's end flags).
// Plus the helpers the manager reads steps with (result views).
//
// A record has no lock of its own: the manager touches it from its loop
// thread and guards the episode map (and completion marks) with its
// episode lock. Records are shared as `TrailbookPtr` so that a record the
// cleanup thread drops stays valid for a handler still using it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "zorvan_core/value.h"
#include "zorvan_rl/single_agent_episode.h"
#include "zorvan_train/networking/trailbook.h"

namespace zorvan_train::networking::rollshed {

// Seconds since the Unix epoch (wall clock).
double now_seconds();

// A half's result view: its "result" entry when that is truthy, otherwise
// the half itself. A non-dict half reads as an empty dict.
const zorvan_core::Value& result_view(const zorvan_core::Value& half);
// The entry `key` of a combined step as a half (an empty dict when absent).
const zorvan_core::Value& half_of(const zorvan_core::Value& step, const char* key);
// The first candidate that is present and not null (none when all are).
const zorvan_core::Value* first_non_null(std::initializer_list<const zorvan_core::Value*> candidates);
// The policy action of a combined step: "top_selector_action" before
// "action", the skill half's result view before the half itself.
const zorvan_core::Value* policy_action_of(const zorvan_core::Value& step);
// The skill's own "action" of a combined step (result view first).
const zorvan_core::Value* skill_action_of(const zorvan_core::Value& step);
// The teacher's reward of a combined step as a float (see _reward_to_float).
double step_reward(const zorvan_core::Value& step);
// Whether a training cycle has used the step's sample (kTrainedMark).
bool was_trained(const zorvan_core::Value& step);

using networking::_extract_episode_tickcard;

class Trailbook : public networking::Trailbook {
 public:
  explicit Trailbook(std::string episode_id);

  // Store one half of a step (replacing an earlier one), touch
  // last_updated and recombine: true when both halves are now present.
  // TypeError for a half that is no dict.
  bool add_sim_data(int64_t step_number, zorvan_core::Value data);
  bool add_skill_data(int64_t step_number, zorvan_core::Value data);

  // Any reward value to a float: null 0.0, a dict the sum of its values
  // (recursively), numbers and bools as floats, text that spells a number
  // that number, anything else (lists included) 0.0.
  static double _reward_to_float(const zorvan_core::Value& reward);

  // The episode's steps as single-agent lists; none without steps, when no
  // step carries an action, or on a conversion failure (logged).
  std::optional<zorvan_rl::SingleAgentEpisode> to_single_agent_episode() const;
};
using TrailbookPtr = std::shared_ptr<Trailbook>;

// Marks every combined step of the record as trained (kTrainedMark).
void mark_trained(Trailbook& episode);

}  // namespace zorvan_train::networking::rollshed
