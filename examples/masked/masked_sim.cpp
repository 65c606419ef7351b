/*
 * Walks a marker along a row of cells towards the last one. Each reset fixes the corridor's length
 * from next_length_ and then draws a start cell, and each step checks the action against the mask
 * before moving. Scenarios write only next_length_, so the running episode keeps its length.
 * Sensors and info are built afresh from the current cell.
 */
#include "masked/masked_sim.h"

#include "frames/canvas.h"
#include "simkit/sim_args.h"

namespace masked {

using zorvan_core::NdArray;
using zorvan_core::Value;

namespace {
NdArray cell(int64_t v) {
  NdArray a(zorvan_core::DType::Float32, {1});
  a.data<float>()[0] = static_cast<float>(v);
  return a;
}
}  // namespace

MaskedSim::MaskedSim(const Value& env_init) : action_space_(zorvan_core::Discrete::make(3)) {
  simkit::SimArgs args(env_init, kSimulatorName);
  rng_.seed(static_cast<uint64_t>(args.get_int("seed", 0)));
  max_length_ = args.get_int("max_length", 16, 2, 1 << 20);
  // max_length_ must be read first because it caps the default: a max_length of 3 gives a length
  // of 3, not 5.
  length_ = args.get_int("length", std::min<int64_t>(5, max_length_), 2, max_length_);
  // Equal ends make resets keep this length until a scenario replaces the setting.
  next_length_ = {length_, length_};
  max_steps_ = args.get_int("max_steps", 64, 1);
  set_render_mode(args.get_string("render_mode", ""));
  const double top = static_cast<double>(max_length_ - 1);
  sensor_space_ = zorvan_core::DictSpace::make({{"position", zorvan_core::Box::make(0.0, top, {1})},
                                                {"goal", zorvan_core::Box::make(0.0, top, {1})}});
}

Value MaskedSim::spec() const {
  return Value::dict({{"id", kSimulatorName}, {"max_episode_steps", max_steps_}});
}

NdArray MaskedSim::action_mask() const {
  NdArray mask(zorvan_core::DType::Float32, {3});
  float* m = mask.data<float>();
  m[kLeft] = position_ > 0 ? 1.0f : 0.0f;
  m[kStay] = 1.0f;
  m[kRight] = position_ < length_ - 1 ? 1.0f : 0.0f;
  return mask;
}

Value MaskedSim::sensors() const {
  zorvan_core::Dict d;
  d.set("position", cell(position_));
  d.set("goal", cell(length_ - 1));
  return Value(std::move(d));
}

Value MaskedSim::info(bool invalid) const {
  zorvan_core::Dict d;
  d.set("action_mask", action_mask());
  d.set("invalid_action", invalid);
  d.set("steps", steps_);
  d.set("length", length_);
  return Value(std::move(d));
}

zorvan_core::sim::ResetResult MaskedSim::reset(const zorvan_core::sim::ResetOptions& options) {
  if (options.seed) rng_.seed(static_cast<uint64_t>(*options.seed));
  // The length comes before the start cell, whose range depends on it: length 16 gives starts 0 to
  // 7, length 5 gives 0 or 1, and length 2 only 0. The start is thus always short of the goal.
  length_ = next_length_.draw(rng_);
  std::uniform_int_distribution<int64_t> start(0, std::max<int64_t>(0, length_ / 2 - 1));
  position_ = start(rng_);
  steps_ = 0;
  was_reset_ = true;
  return {sensors(), info(false)};
}

zorvan_core::sim::StepResult MaskedSim::step(const Value& action) {
  if (!was_reset_) throw zorvan_core::ValueError("step before the first reset");
  const int64_t a = action.as_int();
  // Judged at the cell before the move. A masked action still uses up a step, so repeating one
  // cannot prolong an episode.
  const bool allowed = action_mask().get(a) > 0.5;
  if (allowed) position_ += a == kLeft ? -1 : a == kRight ? 1 : 0;
  ++steps_;
  const bool at_goal = position_ == length_ - 1;
  zorvan_core::sim::StepResult r;
  // The larger penalty replaces the usual one: an allowed move onto the goal earns 0.99, a masked
  // action elsewhere -0.1.
  r.reward = (allowed ? -0.01 : -0.1) + (at_goal ? 1.0 : 0.0);
  r.terminated = at_goal || steps_ >= max_steps_;
  r.sensors = sensors();
  // Built after the move, so its mask describes the new cell, while the invalid flag concerns the
  // action just taken.
  r.info = info(!allowed);
  return r;
}

Value MaskedSim::set_scenario(const Value& scenario) {
  const zorvan_core::Dict fields = simkit::scenario_fields(scenario, kSimulatorName);
  if (auto length = simkit::scenario_int(fields, "length", 2, max_length_, kSimulatorName)) next_length_ = *length;
  if (next_length_.low == next_length_.high) return Value::dict({{"length", next_length_.low}});
  return Value::dict({{"length", Value::dict({{"uniform", Value::list({next_length_.low, next_length_.high})}})}});
}

std::optional<NdArray> MaskedSim::get_render() {
  if (render_mode_ != "rgb_array") return std::nullopt;
  constexpr int kCell = 12;
  // The frame's width follows the current length, 60 pixels for 5 cells, so it can change between
  // episodes.
  frames::Canvas canvas(kCell, static_cast<int>(kCell * length_), {230, 230, 230});
  for (int64_t i = 0; i < length_; ++i)
    canvas.rect(0, static_cast<int>(i * kCell), kCell, 1, {160, 160, 160});
  canvas.rect(2, static_cast<int>((length_ - 1) * kCell) + 2, kCell - 4, kCell - 4, {40, 160, 40});
  // Drawn last and one pixel further in than the goal, so a green rim stays visible when the
  // walker stands on it.
  canvas.rect(3, static_cast<int>(position_ * kCell) + 3, kCell - 6, kCell - 6, {40, 40, 200});
  return canvas.take();
}

namespace {
const zorvan_core::sim::SimulatorRegistrar kRegistrar(kSimulatorName, [](const Value& env_init) {
  return std::make_unique<MaskedSim>(env_init);
});
}  // namespace

}  // namespace masked
