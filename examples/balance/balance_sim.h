// The balance task: a cart-pole simulator, registered as "balance".
//
// Sensors: a dict of four Box(shape (1,), float32) readings, in this order:
//   "x"         cart position, bounds +-4.8
//   "x_dot"     cart velocity, unbounded
//   "theta"     pole angle in radians, bounds +-0.418879 (24 degrees)
//   "theta_dot" pole angular velocity, unbounded
// Action: Discrete(2), 0 pushes left, 1 pushes right.
// Reward 1.0 per step. The episode terminates when the pole falls (|x| > 2.4
// or |theta| > 12 degrees) or after `max_steps` steps (default 500).
// Info: {"steps": steps so far, "fell": bool}.
//
// env_init keys (all optional): "seed" (int, default 0), "max_steps" (int),
// "render_mode" ("rgb_array" or "none"). Frames are 120 x 180 RGB uint8.
// reset with a seed reseeds the start-state generator; without one it goes
// on with the same stream, so a run of episodes repeats given the seed.
#pragma once

#include <cstdint>
#include <random>

#include "balance/cartpole_physics.h"
#include "frames/canvas.h"
#include "zorvan_core/sim/simulator.h"

namespace balance {

inline constexpr const char* kSimulatorName = "balance";
inline constexpr int64_t kDefaultMaxSteps = 500;

class BalanceSim final : public zorvan_core::sim::Simulator {
 public:
  static constexpr int kFrameHeight = 120;
  static constexpr int kFrameWidth = 180;

  explicit BalanceSim(const zorvan_core::Value& env_init = zorvan_core::Value());

  zorvan_core::SpacePtr sensor_space() const override { return sensor_space_; }
  zorvan_core::SpacePtr action_space() const override { return action_space_; }
  zorvan_core::Value spec() const override;
  zorvan_core::sim::ResetResult reset(const zorvan_core::sim::ResetOptions& options) override;
  zorvan_core::sim::StepResult step(const zorvan_core::Value& action) override;
  // Accepts a scenario whose fields hold "max_steps": N (other fields are
  // ignored); returns the step limit.
  zorvan_core::Value set_scenario(const zorvan_core::Value& scenario) override;
  std::optional<zorvan_core::NdArray> get_render() override;

  const CartpolePhysics& physics() const { return physics_; }
  int64_t steps() const { return steps_; }
  int64_t max_steps() const { return max_steps_; }

  // The sensor dict for a physics state (shared with tests).
  static zorvan_core::Value sensors_of(const CartpolePhysics& physics);
  static zorvan_core::SpacePtr make_sensor_space();
  // Draws one cart-pole into rows [top, top + height) of the canvas.
  static void draw(frames::Canvas& canvas, int top, int height, const CartpolePhysics& physics);

 private:
  zorvan_core::SpacePtr sensor_space_;
  zorvan_core::SpacePtr action_space_;
  CartpolePhysics physics_;
  std::mt19937_64 rng_;
  int64_t max_steps_ = kDefaultMaxSteps;
  int64_t steps_ = 0;
  bool was_reset_ = false;
};

}  // namespace balance
