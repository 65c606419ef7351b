// Environment and dataset validation.
//
// validate_dataset examines a dataset (a map from key to a list of values)
// and reports every key whose values are not all of one type, or whose array
// values are not all of one shape. Map values are compared entry by entry.
//
// validate_env plays a few episodes of random actions against a simulator
// environment, records at every step what the environment returns, the
// simulator's own reading and what the skill's teacher computes for the
// step, and checks the record with validate_dataset. A reset or step that
// fails makes the result invalid, with the error's text.
//
// Both return (valid, errors): errors are collected, never raised; valid is
// true exactly when there are none. Neither logs nor sends telemetry.
// Thread-safety: pure functions over their arguments; validate_env drives
// the environment from the calling thread.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "zorvan_core/errors.h"
#include "zorvan_core/value.h"
#include "zorvan_train/env/env.h"

namespace zorvan_train::utils {

using ValidationErrors = std::vector<zorvan_core::ValueError>;
using ValidationResult = std::pair<bool, ValidationErrors>;

// Type identity is the value's own kind (no promotion: a bool is no int, an
// int no float); all arrays share one type and differ only by shape. At most
// one error per key, in the dataset's key order:
//   "Type Mismatch, Expected '<key>'='<value>' (type: '<type>'), got: '<key>'='<first>' (type: '<type>')"
//   "Shape Mismatch, Expected '<key>'='<value>' (shape: '<shape>'), got: '<key>'='<first>' (shape: '<shape>')"
// where <value> is the value that differs and <first> the key's first
// non-null value. Throws TypeError naming `dataset` for anything but a map,
// TypeError for an entry that is no list, and the look-up's error for a map
// value that lacks a key of the first map of its list.
ValidationResult validate_dataset(const zorvan_core::Value& dataset);

struct ValidateEnvOptions {
  int episodes = 3;
  int max_steps_per_episode = 200;
  uint64_t seed = 0;  // of the random actions
};

// Up to `episodes` episodes of at most `max_steps_per_episode` random actions
// each (an episode ends when the environment terminates or truncates it).
// Recorded per episode: "obs", "reward", "truncated", "done",
// "sim_action_mask" (when the step's info has "action_mask"),
// "teacher_reward", "teacher_action_mask", "teacher_success_criteria",
// "teacher_termination", "teacher_transformed_sensors", "teacher_action"
// and "teacher_done", nothing else (a raw reading the agent's sensors do not
// map is no part of what is checked). A failing reset
// ends the run; a failing step ends its episode; both add an error.
// A multi-agent environment (ZorvanCrowdworld) plays a random action per
// agent from the agent's action space; "obs", "reward", "truncated" and
// "done" then hold the per-agent maps of each step ("__all__" in the flag
// maps; the episode ends on its "__all__" entries) and the teacher keys map
// each member's id to what its own teacher computes on its entries.
ValidationResult validate_env(env::ZorvanEnv& env, const ValidateEnvOptions& options = {});

}  // namespace zorvan_train::utils
