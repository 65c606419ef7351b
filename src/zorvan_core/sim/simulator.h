// Simulator: the interface a simulator implements, and the process-wide
// registry of simulators compiled into the binary. A registered simulator is
// reachable in-process (protocol "inproc", address "inproc://NAME") and over
// gRPC (`zorvan sim --env NAME`), with the same behaviour both ways.
//
// A Simulator instance is used by one thread at a time (its client or its
// server session serialises calls). The registry is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zorvan_core/spaces.h"
#include "zorvan_core/value.h"

namespace zorvan_core::sim {

struct ResetOptions {
  std::optional<int64_t> seed;
  Value options;  // null or a dict
};

// What `reset` gives: the first sensor reading and an info map.
struct ResetResult {
  Value sensors;
  Value info;  // a dict
};

// What `step` gives, in the order of the five-value step result.
struct StepResult {
  Value sensors;
  double reward = 0.0;
  bool terminated = false;
  bool truncated = false;
  Value info;  // a dict
};

class Simulator {
 public:
  virtual ~Simulator() = default;

  // Both spaces are fixed for the instance's life (given its env_init).
  virtual SpacePtr sensor_space() const = 0;
  virtual SpacePtr action_space() const = 0;
  // Description of the simulator: at least "id"; "max_episode_steps" when
  // it has a step limit.
  virtual Value spec() const = 0;

  virtual ResetResult reset(const ResetOptions& options) = 0;
  // `action` is a member of action_space(); callers check that first.
  virtual StepResult step(const Value& action) = 0;

  // Returns what the simulator reports about the scenario (null by default).
  virtual Value set_scenario(const Value& scenario);
  // "rgb_array" turns frames on, "ansi" text renders; "" or "none" turns
  // them off.
  virtual void set_render_mode(const std::string& render_mode);
  // The current frame (H x W x 3 uint8 for RGB), or nothing when no render
  // mode is set.
  virtual std::optional<NdArray> get_render();
  // A text render (render mode "ansi"), for simulators that draw text; asked
  // when get_render has no frame. Nothing by default.
  virtual std::optional<std::string> get_render_text();
  virtual void close() {}

 protected:
  std::string render_mode_;
};

// Builds a simulator from its env_init map (null or a dict). Throws
// ValueError naming the bad key.
using SimulatorFactory = std::function<std::unique_ptr<Simulator>(const Value& env_init)>;

// Registers a simulator kind; a taken name throws ValueError naming it.
void register_simulator(const std::string& name, SimulatorFactory factory);
bool has_simulator(const std::string& name);
std::vector<std::string> simulator_names();
// Throws KeyError naming the unknown simulator and listing the known ones.
std::unique_ptr<Simulator> create_simulator(const std::string& name, const Value& env_init);

// For static initialisers in simulator .cpp files:
//   static zorvan_core::sim::SimulatorRegistrar reg("balance", factory);
struct SimulatorRegistrar {
  SimulatorRegistrar(const std::string& name, SimulatorFactory factory) {
    register_simulator(name, std::move(factory));
  }
};

}  // namespace zorvan_core::sim
