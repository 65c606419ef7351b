/*
 * Runs cart-pole episodes behind the Simulator interface: a reset draws a start state, and each
 * step advances CartpolePhysics, counts the step and packs the state into a new sensor dict. One
 * random generator lives as long as the object and feeds the start states. The step limit is
 * compared on each step, so a limit changed through set_scenario acts on the running episode too.
 * Rendering only reads the physics state.
 */
#include "balance/balance_sim.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "simkit/sim_args.h"

namespace balance {

using zorvan_core::Box;
using zorvan_core::DictSpace;
using zorvan_core::Discrete;
using zorvan_core::NdArray;
using zorvan_core::Value;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();

// Narrows to float32 for the sensors only; the physics goes on in double, so this rounding never
// feeds back into the motion.
NdArray reading(double v) {
  NdArray a(zorvan_core::DType::Float32, {1});
  a.data<float>()[0] = static_cast<float>(v);
  return a;
}
}  // namespace

zorvan_core::SpacePtr BalanceSim::make_sensor_space() {
  // Twice the failure angle, as with x below, so a reading just past the limit, which ends the
  // episode, still lies inside the box.
  const double theta_bound = 2.0 * CartpolePhysics::theta_threshold_radians;
  return DictSpace::make({{"x", Box::make(-2.0 * CartpolePhysics::x_threshold,
                                          2.0 * CartpolePhysics::x_threshold, {1})},
                          {"x_dot", Box::make(-kInf, kInf, {1})},
                          {"theta", Box::make(-theta_bound, theta_bound, {1})},
                          {"theta_dot", Box::make(-kInf, kInf, {1})}});
}

BalanceSim::BalanceSim(const Value& env_init)
    : sensor_space_(make_sensor_space()), action_space_(Discrete::make(2)) {
  simkit::SimArgs args(env_init, kSimulatorName);
  rng_.seed(static_cast<uint64_t>(args.get_int("seed", 0)));
  max_steps_ = args.get_int("max_steps", kDefaultMaxSteps, 1);
  set_render_mode(args.get_string("render_mode", ""));
}

Value BalanceSim::spec() const {
  return Value::dict({{"id", kSimulatorName},
                      {"max_episode_steps", max_steps_},
                      {"reward_threshold", 475.0}});
}

Value BalanceSim::sensors_of(const CartpolePhysics& p) {
  zorvan_core::Dict d;
  d.reserve(4);
  d.set("x", reading(p.x));
  d.set("x_dot", reading(p.x_dot));
  d.set("theta", reading(p.theta));
  d.set("theta_dot", reading(p.theta_dot));
  return Value(std::move(d));
}

zorvan_core::sim::ResetResult BalanceSim::reset(const zorvan_core::sim::ResetOptions& options) {
  if (options.seed) rng_.seed(static_cast<uint64_t>(*options.seed));
  physics_.reset(rng_);
  steps_ = 0;
  was_reset_ = true;
  return {sensors_of(physics_), Value::dict({{"steps", 0}, {"fell", false}})};
}

zorvan_core::sim::StepResult BalanceSim::step(const Value& action) {
  // Until a reset the physics state is all zeros rather than a drawn start, so stepping is
  // refused.
  if (!was_reset_) throw zorvan_core::ValueError("step before the first reset");
  physics_.step(static_cast<int>(action.as_int()));
  ++steps_;
  const bool fell = physics_.failed();
  zorvan_core::sim::StepResult r;
  r.sensors = sensors_of(physics_);
  r.reward = 1.0;
  // The step is already counted, so a limit of 500 ends the episode on the 500th step. Both
  // endings set terminated; "fell" in the info tells them apart.
  r.terminated = fell || steps_ >= max_steps_;
  zorvan_core::Dict info;
  info.set("steps", steps_);
  info.set("fell", fell);
  r.info = Value(std::move(info));
  return r;
}

Value BalanceSim::set_scenario(const Value& scenario) {
  const zorvan_core::Dict fields = simkit::scenario_fields(scenario, kSimulatorName);
  if (auto m = simkit::scenario_int(fields, "max_steps", 1, 1 << 30, kSimulatorName)) {
    // Only a setting with equal ends is taken, since the limit is not drawn per episode. Throwing
    // before the assignment leaves the old limit in force.
    if (m->low != m->high)
      throw zorvan_core::ValueError("balance: scenario 'max_steps' must be one int, not a range");
    max_steps_ = m->low;
  }
  return Value(max_steps_);
}

void BalanceSim::draw(frames::Canvas& canvas, int top, int height, const CartpolePhysics& p) {
  const int width = canvas.width();
  // The canvas spans 9.6 units of track: at 180 pixels that is 18.75 per unit, which puts x = 2.4
  // at column 135.
  const double scale = width / (4.0 * CartpolePhysics::x_threshold);
  const int track_row = top + height * 3 / 4;
  canvas.rect(track_row, 0, 1, width, {0, 0, 0});
  const double cart_col = p.x * scale + width / 2.0;
  const int cart_w = std::max(6, width / 9), cart_h = std::max(4, height / 12);
  canvas.rect(track_row - cart_h, static_cast<int>(cart_col) - cart_w / 2, cart_h, cart_w, {40, 40, 40});
  // The pole, drawn a little longer than to scale so that small angles show.
  const double pole_px = 3.0 * CartpolePhysics::length * scale;
  const double axle_row = track_row - cart_h;
  // Rows grow downwards, so the upright pole's tip is found by subtracting the cosine; a positive
  // theta leans right.
  canvas.line(axle_row, cart_col, axle_row - pole_px * std::cos(p.theta),
              cart_col + pole_px * std::sin(p.theta), {202, 152, 101}, 3);
}

std::optional<NdArray> BalanceSim::get_render() {
  if (render_mode_ != "rgb_array") return std::nullopt;
  frames::Canvas canvas(kFrameHeight, kFrameWidth);
  draw(canvas, 0, kFrameHeight, physics_);
  return canvas.take();
}

namespace {
// Constructing this object during static initialisation registers the factory under the
// simulator's name.
const zorvan_core::sim::SimulatorRegistrar kRegistrar(kSimulatorName, [](const Value& env_init) {
  return std::make_unique<BalanceSim>(env_init);
});
}  // namespace

}  // namespace balance
