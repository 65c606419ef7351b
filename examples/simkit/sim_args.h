// Reading a simulator's env_init map with errors that name the simulator
// and the key. Keys a simulator does not know are left alone: env_init is
// shared with other parts of a run (population sizes, addresses).
#pragma once

#include <cstdint>
#include <limits>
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

}  // namespace simkit
