// Reading a simulator's env_init map with errors that name the simulator
// and the key. Keys a simulator does not know are left alone: env_init is
// shared with other parts of a run (population sizes, addresses).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "zorvan_core/value.h"

namespace simkit {

class SimArgs {
 public:
  SimArgs(const zorvan_core::Value& env_init, std::string simulator)
      : env_init_(env_init), simulator_(std::move(simulator)) {
    if (!env_init_.is_null() && !env_init_.is_dict())
      throw zorvan_core::TypeError(simulator_ + ": env_init must be a dict, got " +
                                   std::string(env_init_.kind_name()));
  }

  int64_t get_int(const std::string& key, int64_t fallback,
                  int64_t min = std::numeric_limits<int64_t>::min(),
                  int64_t max = std::numeric_limits<int64_t>::max()) const {
    const zorvan_core::Value* v = env_init_.find(key);
    if (!v || v->is_null()) return fallback;
    if (!v->is_int() || v->is_bool())
      throw zorvan_core::ValueError(simulator_ + ": env_init '" + key + "' must be an int, got " +
                                    std::string(v->kind_name()));
    const int64_t x = v->as_int();
    if (x < min || x > max)
      throw zorvan_core::ValueError(simulator_ + ": env_init '" + key + "' = " + std::to_string(x) +
                                    " is outside [" + std::to_string(min) + ", " +
                                    std::to_string(max) + "]");
    return x;
  }

  std::string get_string(const std::string& key, const std::string& fallback) const {
    const zorvan_core::Value* v = env_init_.find(key);
    if (!v || v->is_null()) return fallback;
    if (!v->is_string())
      throw zorvan_core::ValueError(simulator_ + ": env_init '" + key + "' must be a string, got " +
                                    std::string(v->kind_name()));
    return v->as_string();
  }

  const zorvan_core::Value* find(const std::string& key) const { return env_init_.find(key); }
  const zorvan_core::Value& env_init() const { return env_init_; }
  const std::string& simulator() const { return simulator_; }

 private:
  const zorvan_core::Value& env_init_;
  std::string simulator_;
};

// The settings a scenario carries for the simulator: its "fields" map in the
// Scenario form ({"name": ..., "fields": {...}}), or the dict itself when it
// has no "fields". Null gives an empty map.
inline zorvan_core::Dict scenario_fields(const zorvan_core::Value& scenario, const std::string& simulator) {
  if (scenario.is_null()) return {};
  if (!scenario.is_dict())
    throw zorvan_core::ValueError(simulator + ": a scenario must be a dict, got " +
                                  std::string(scenario.kind_name()));
  if (const zorvan_core::Value* fields = scenario.find("fields"); fields && !fields->is_null()) {
    if (!fields->is_dict())
      throw zorvan_core::ValueError(simulator + ": scenario 'fields' must be a dict");
    return fields->as_dict();
  }
  return scenario.as_dict();
}

// An int setting that is either fixed or drawn per episode from
// {"uniform": [low, high]} (both ends included).
struct IntSetting {
  int64_t low = 0, high = 0;
  template <typename Rng>
  int64_t draw(Rng& rng) const {
    if (low == high) return low;
    return std::uniform_int_distribution<int64_t>(low, high)(rng);
  }
};

// Reads `key` of a scenario's fields as an IntSetting within [min, max];
// nullopt when absent.
inline std::optional<IntSetting> scenario_int(const zorvan_core::Dict& fields, const std::string& key, int64_t min,
                                              int64_t max, const std::string& simulator) {
  auto it = fields.find(key);
  if (it == fields.end() || it->second.is_null()) return std::nullopt;
  const zorvan_core::Value& v = it->second;
  auto bad = [&] {
    return zorvan_core::ValueError(simulator + ": scenario '" + key + "' must be an int in [" + std::to_string(min) +
                                   ", " + std::to_string(max) + "] or {\"uniform\": [low, high]}");
  };
  auto in_range = [&](const zorvan_core::Value& x) {
    if (!x.is_number() || x.as_double() != static_cast<double>(static_cast<int64_t>(x.as_double()))) throw bad();
    const int64_t i = static_cast<int64_t>(x.as_double());
    if (i < min || i > max) throw bad();
    return i;
  };
  if (v.is_dict()) {
    const zorvan_core::Value* u = v.find("uniform");
    if (!u || !u->is_sequence() || u->size() != 2) throw bad();
    IntSetting s{in_range(u->items()[0]), in_range(u->items()[1])};
    if (s.low > s.high) throw bad();
    return s;
  }
  const int64_t i = in_range(v);
  return IntSetting{i, i};
}

}  // namespace simkit
