// Checks of what one simulator (or the skill node on its behalf) sends the
// episode manager, so that a reply one peer gets wrong is refused as that
// peer's fault before it reaches what every simulator shares: the skill
// node's schema, the episode records and the training batch.
//
// Each check returns the first problem found, naming the field by its path
// in the message ("result.spaces.x.low", "result.reward"), or nullopt.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zorvan_core/spaces.h"
#include "zorvan_core/value.h"

namespace zorvan_train::v2 {

struct ReplyProblem {
  std::string field;  // path in the message
  std::string what;   // what is wrong with it
};

// A space in its JSON form (an "action_space_info_response" or
// "sensor_space_info_response" result): it must rebuild into a space, and
// no bound may be NaN. `field` is the path of `space_json` itself.
std::optional<ReplyProblem> space_reply_problem(const zorvan_core::Value& space_json, const std::string& field);

// A simulator's step half ("reset_response", "step_response"): "result"
// a map; "reward" a finite number; the end flags booleans or numbers;
// "sim_sensors" a map whose sensors, where `sensor_space` (the simulator's,
// may be null) gives a Dict of them, are present with the size and kind
// of their space, finite and within the range of a float.
std::optional<ReplyProblem> step_half_problem(const zorvan_core::Value& half, const zorvan_core::Space* sensor_space);

// A policy observation of a skill half: numbers only, finite and within the
// range of a float, `expected_size` of them when it is above 0.
std::optional<ReplyProblem> observation_problem(const zorvan_core::Value& observation, int64_t expected_size,
                                                const std::string& field);

}  // namespace zorvan_train::v2
