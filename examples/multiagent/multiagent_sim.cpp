/*
 * Runs one cart-pole per agent name behind a single simulator. The constructor fixes the names,
 * and from then on names_[i] and carts_[i] belong together, so the sensor and fell dicts are
 * filled, and the action dict read, by walking both in step. reset() must come before step(). One
 * generator serves all carts, so start states depend on the seed and on the order of the names.
 */
#include "multiagent/multiagent_sim.h"

#include <set>

#include "balance/balance_sim.h"
#include "frames/canvas.h"
#include "simkit/sim_args.h"

namespace multiagent {

using zorvan_core::Value;

std::vector<std::string> MultiAgentSim::names_from(const Value& env_init) {
  simkit::SimArgs args(env_init, kSimulatorName);
  std::vector<std::string> names;
  // A null 'agents' counts as absent and falls through to the population sizes.
  if (const Value* agents = args.find("agents"); agents && !agents->is_null()) {
    if (!agents->is_sequence())
      throw zorvan_core::ValueError("multiagent: env_init 'agents' must be a list of names");
    for (const auto& a : agents->items()) {
      if (!a.is_string() || a.as_string().empty())
        throw zorvan_core::ValueError("multiagent: env_init 'agents' must hold non-empty names");
      names.push_back(a.as_string());
    }
  } else if (env_init.is_dict()) {
    for (const auto& [key, v] : env_init.as_dict()) {
      if (key == "seed" || key == "max_steps" || !v.is_int()) continue;
      if (v.as_int() < 0 || v.as_int() > 1024)
        throw zorvan_core::ValueError("multiagent: population '" + key + "' size " +
                                      std::to_string(v.as_int()) + " is outside [0, 1024]");
      // {"cart": 2} adds cart-1 and cart-2; a size of 0 adds nothing.
      for (int64_t n = 1; n <= v.as_int(); ++n) names.push_back(key + "-" + std::to_string(n));
    }
  }
  // An explicit empty list stays empty and is rejected below, while {"cart": 0} yields no names
  // and so gets the default pair.
  if (names.empty() && !(env_init.find("agents") && env_init.find("agents")->is_sequence()))
    names = {"left", "right"};
  if (names.empty()) throw zorvan_core::ValueError("multiagent: env_init 'agents' is empty");
  // Names key the sensor and action dicts, so two carts with one name would share an entry.
  std::set<std::string> seen;
  for (const auto& n : names)
    if (!seen.insert(n).second) throw zorvan_core::ValueError("multiagent: agent '" + n + "' appears twice");
  return names;
}

// names_ is filled first because the carts and both spaces are sized from it.
MultiAgentSim::MultiAgentSim(const Value& env_init) : names_(names_from(env_init)) {
  simkit::SimArgs args(env_init, kSimulatorName);
  rng_.seed(static_cast<uint64_t>(args.get_int("seed", 0)));
  max_steps_ = args.get_int("max_steps", 500, 1);
  set_render_mode(args.get_string("render_mode", ""));
  carts_.resize(names_.size());
  zorvan_core::DictSpace::Entries sensors, actions;
  for (const auto& n : names_) {
    sensors.emplace_back(n, balance::BalanceSim::make_sensor_space());
    actions.emplace_back(n, zorvan_core::Discrete::make(2));
  }
  sensor_space_ = zorvan_core::DictSpace::make(std::move(sensors));
  action_space_ = zorvan_core::DictSpace::make(std::move(actions));
}

Value MultiAgentSim::spec() const {
  Value agents = Value(zorvan_core::List{});
  for (const auto& n : names_) agents.as_list().push_back(n);
  return Value::dict({{"id", kSimulatorName}, {"max_episode_steps", max_steps_}, {"agents", agents}});
}

Value MultiAgentSim::sensors() const {
  zorvan_core::Dict d;
  for (size_t i = 0; i < names_.size(); ++i) d.set(names_[i], balance::BalanceSim::sensors_of(carts_[i]));
  return Value(std::move(d));
}

zorvan_core::sim::ResetResult MultiAgentSim::reset(const zorvan_core::sim::ResetOptions& options) {
  // Without a seed the generator carries on from where it stands, so the next episode draws fresh
  // numbers.
  if (options.seed) rng_.seed(static_cast<uint64_t>(*options.seed));
  for (auto& c : carts_) c.reset(rng_);
  steps_ = 0;
  was_reset_ = true;
  zorvan_core::Dict fell;
  for (const auto& n : names_) fell.set(n, false);
  return {sensors(), Value::dict({{"steps", 0}, {"fell", Value(std::move(fell))}})};
}

zorvan_core::sim::StepResult MultiAgentSim::step(const Value& action) {
  if (!was_reset_) throw zorvan_core::ValueError("step before the first reset");
  const zorvan_core::Dict& actions = action.as_dict();
  zorvan_core::Dict fell;
  int up = 0;
  bool any_fell = false;
  // The loop goes on after a fall, so every cart is stepped and has its entry in 'fell'.
  for (size_t i = 0; i < names_.size(); ++i) {
    carts_[i].step(static_cast<int>(actions.at(names_[i]).as_int()));
    const bool f = carts_[i].failed();
    any_fell = any_fell || f;
    up += f ? 0 : 1;
    fell.set(names_[i], f);
  }
  ++steps_;
  zorvan_core::sim::StepResult r;
  r.sensors = sensors();
  r.reward = up;
  // steps_ already counts this step, so max_steps = 1 ends the first one. With three carts of
  // which one falls, the reward is 2 and the episode ends. The step limit is reported as
  // termination too.
  r.terminated = any_fell || steps_ >= max_steps_;
  r.info = Value::dict({{"steps", steps_}, {"fell", Value(std::move(fell))}});
  return r;
}

std::optional<zorvan_core::NdArray> MultiAgentSim::get_render() {
  if (render_mode_ != "rgb_array") return std::nullopt;
  constexpr int kRow = 60;
  // Two carts give a canvas of 120 rows; the second cart is drawn from row 60.
  frames::Canvas canvas(kRow * static_cast<int>(carts_.size()), balance::BalanceSim::kFrameWidth);
  for (size_t i = 0; i < carts_.size(); ++i)
    balance::BalanceSim::draw(canvas, kRow * static_cast<int>(i), kRow, carts_[i]);
  return canvas.take();
}

namespace {
// Registers the factory during static initialisation, before main() runs.
const zorvan_core::sim::SimulatorRegistrar kRegistrar(kSimulatorName, [](const Value& env_init) {
  return std::make_unique<MultiAgentSim>(env_init);
});
}  // namespace

}  // namespace multiagent
