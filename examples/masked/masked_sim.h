// A corridor walk with action masks and scenarios, registered as "masked".
//
// A walker stands on cell `position` of a corridor of `length` cells and
// must reach the goal, the last cell. Action: Discrete(3) — 0 left, 1 stay,
// 2 right. Moving left from cell 0 is not allowed: info "action_mask" (a
// float32 array of 3, in action order) marks it 0 there. A masked action
// taken anyway leaves the walker in place, costs 0.1 and sets info
// "invalid_action" true.
//
// Sensors: a dict of two Box(shape (1,), float32), bounds [0, max_length - 1]:
//   "position"  the walker's cell
//   "goal"      the goal cell (length - 1)
// Reward: -0.01 per step, +1.0 on reaching the goal. Terminates at the goal
// or after `max_steps` steps. Info: {"action_mask", "invalid_action",
// "steps", "length"}.
//
// Scenarios (the curriculum), in the Scenario form {"name": ...,
// "fields": {"length": N}} (a bare {"length": N} works too): 2 <= N <=
// max_length, or {"uniform": [low, high]} to draw the length per episode;
// taken up at the next reset. Returns {"length": ...}. A scenario without
// "length" keeps the current one.
//
// env_init keys (optional): "seed" (int, default 0), "length" (default 5),
// "max_length" (default 16; fixes the sensor bounds), "max_steps"
// (default 64). Spaces do not depend on the scenario.
#pragma once

#include <cstdint>
#include <random>

#include "simkit/sim_args.h"
#include "zorvan_core/sim/simulator.h"

namespace masked {

inline constexpr const char* kSimulatorName = "masked";

class MaskedSim final : public zorvan_core::sim::Simulator {
 public:
  static constexpr int64_t kLeft = 0, kStay = 1, kRight = 2;

  explicit MaskedSim(const zorvan_core::Value& env_init = zorvan_core::Value());

  zorvan_core::SpacePtr sensor_space() const override { return sensor_space_; }
  zorvan_core::SpacePtr action_space() const override { return action_space_; }
  zorvan_core::Value spec() const override;
  zorvan_core::sim::ResetResult reset(const zorvan_core::sim::ResetOptions& options) override;
  zorvan_core::sim::StepResult step(const zorvan_core::Value& action) override;
  zorvan_core::Value set_scenario(const zorvan_core::Value& scenario) override;
  std::optional<zorvan_core::NdArray> get_render() override;

  int64_t position() const { return position_; }
  int64_t length() const { return length_; }
  // 1 where the action is allowed at the current cell.
  zorvan_core::NdArray action_mask() const;

 private:
  zorvan_core::Value sensors() const;
  zorvan_core::Value info(bool invalid) const;

  zorvan_core::SpacePtr sensor_space_;
  zorvan_core::SpacePtr action_space_;
  std::mt19937_64 rng_;
  int64_t max_length_ = 16;
  int64_t length_ = 5;
  simkit::IntSetting next_length_{5, 5};
  int64_t max_steps_ = 64;
  int64_t position_ = 0;
  int64_t steps_ = 0;
  bool was_reset_ = false;
};

}  // namespace masked
