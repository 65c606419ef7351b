/*
 * Holds the default behaviour of the optional Simulator methods and the name-to-factory map shared
 * by the whole process. Registering, looking up and listing take the same mutex, while a simulator
 * itself is built after the lock is released. The base class accepts a render mode but draws
 * nothing.
 */
#include "zorvan_core/sim/simulator.h"

#include <map>
#include <mutex>

namespace zorvan_core::sim {

Value Simulator::set_scenario(const Value&) { return Value(); }

void Simulator::set_render_mode(const std::string& render_mode) {
  if (render_mode.empty() || render_mode == "none" || render_mode == "rgb_array" || render_mode == "ansi") {
    // "none" is stored as the empty string, so "off" has a single form for subclasses to test. An
    // unknown mode throws before the field changes.
    render_mode_ = render_mode == "none" ? "" : render_mode;
    return;
  }
  throw ValueError("unsupported render mode '" + render_mode + "' (use 'rgb_array', 'ansi' or 'none')");
}

std::optional<NdArray> Simulator::get_render() { return std::nullopt; }

std::optional<std::string> Simulator::get_render_text() { return std::nullopt; }

namespace {
struct Registry {
  std::mutex mutex;
  std::map<std::string, SimulatorFactory> factories;
};
// Built on first use, so a static SimulatorRegistrar in another source file can register before
// main, whatever the order of initialisation.
Registry& registry() {
  static Registry r;
  return r;
}
}  // namespace

void register_simulator(const std::string& name, SimulatorFactory factory) {
  if (name.empty()) throw ValueError("a simulator needs a name");
  if (!factory) throw ValueError("simulator '" + name + "' registered without a factory");
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.factories.emplace(name, std::move(factory)).second)
    throw ValueError("simulator '" + name + "' is already registered");
}

bool has_simulator(const std::string& name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.factories.count(name) > 0;
}

std::vector<std::string> simulator_names() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<std::string> names;
  for (const auto& [name, _] : r.factories) names.push_back(name);
  return names;
}

std::unique_ptr<Simulator> create_simulator(const std::string& name, const Value& env_init) {
  SimulatorFactory factory;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.factories.find(name);
    if (it == r.factories.end()) {
      std::string known;
      for (const auto& [n, _] : r.factories) known += (known.empty() ? "" : ", ") + n;
      throw KeyError("unknown simulator '" + name + "' (registered: " +
                     (known.empty() ? "none" : known) + ")");
    }
    // Copied out so that the factory runs without the lock: the mutex is not recursive, and a
    // factory that used the registry itself would deadlock.
    factory = it->second;
  }
  auto sim = factory(env_init);
  if (!sim) throw ValueError("simulator '" + name + "' factory returned nothing");
  return sim;
}

}  // namespace zorvan_core::sim
