// Shared pieces of the legacy episode manager tests: a manager on in-memory
// streams with a small network, and builders of the two halves of a step.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/test_support.h"
#include "fake_streams.h"
#include "zorvan_core/spaces.h"
#include "zorvan_train/networking/rollshed.h"

namespace zorvan_test {

// Supplies settings that tie a manager to the given in-memory streams, and builds the messages
// that carry one step through it. The simulator and skill builders write the same episode id and
// step number into their messages, which is what lets two separate halves meet as one step. The
// last builder nests both halves in a single whole step, for tests that skip the pairing.
inline zorvan_train::networking::RollshedSettings small_settings(const std::shared_ptr<FakeStreams>& streams,
                                                                 const std::string& checkpoint_dir) {
  zorvan_train::networking::RollshedSettings s;
  s.rollhouse_id = "rh-test";
  s.stream_client_factory = streams->factory();
  s.checkpoint_dir = checkpoint_dir;
  // One hidden layer of 8 units, two passes and minibatches of 16 keep a real training run cheap;
  // tests that need a slow run replace this.
  s.ppo_config = zorvan_core::Value::dict(
      {{"fcnet_hiddens", zorvan_core::Value::list({8})}, {"num_sgd_iter", 2}, {"sgd_minibatch_size", 16}});
  return s;
}

// The simulator half of one step of the balance-like test world.
inline zorvan_core::Value sim_half(const std::string& episode_id, int64_t step, double x, bool terminated = false,
                                   bool truncated = false, const std::string& sim_id = "sim-0") {
  using zorvan_core::Value;
  // The observation always has two values: x = 0.1 gives [0.1, -0.1].
  return Value::dict({{"type", "step"},
                      {"sim_id", sim_id},
                      {"episode_id", episode_id},
                      {"step_number", step},
                      {"result", Value::dict({{"sim_sensors", Value::list({x, -x})},
                                              {"sim_terminated", terminated},
                                              {"sim_truncated", truncated}})}});
}

// The skill half: action, reward and the policy observation.
inline zorvan_core::Value skill_half(const std::string& episode_id, int64_t step, zorvan_core::Value action,
                                     double reward, double x, const std::string& sim_id = "sim-0") {
  using zorvan_core::Value;
  // Passing the same x as for the simulator half makes both halves describe the same observation.
  return Value::dict({{"type", "step"},
                      {"sim_id", sim_id},
                      {"episode_id", episode_id},
                      {"step_number", step},
                      {"result", Value::dict({{"action", std::move(action)},
                                              {"teacher_reward", reward},
                                              {"policy_observation", Value::list({x, -x})}})}});
}

inline zorvan_core::Value combined(const std::string& episode_id, int64_t step, zorvan_core::Value sim,
                                   zorvan_core::Value skill) {
  using zorvan_core::Value;
  // The outer ids are not taken from the halves, so the caller must pass matching ones.
  return Value::dict({{"episode_id", episode_id},
                      {"step_number", step},
                      {"sim_data", std::move(sim)},
                      {"skill_data", std::move(skill)},
                      {"_processed", false}});
}

}  // namespace zorvan_test
