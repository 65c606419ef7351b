// Metrics store: named numeric counters and gauges, optionally kept per index
// (an environment or worker number), used by the metrics actor to count
// collected experience and time it. Thread-safe (one mutex; operations are
// short).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zorvan_core/value.h"

namespace zorvan_core {

// Index that addresses every index of a metric at once: reads sum them,
// resets clear them.
inline constexpr int64_t IDX_ALL = -1;

struct MetricsConfig {
  // Collected steps between two progress lines of the metrics actor.
  int64_t log_every_x_steps = 1000;

  // Reads a map; unknown keys are ignored. Throws ValidationError.
  static MetricsConfig from_value(const Value& value);
  // Accepts null (defaults) or a map.
  static MetricsConfig create(const Value& config);
  static MetricsConfig create(const MetricsConfig& config) { return config; }
  Value to_value(bool exclude_none = false) const;
};

class Metrics {
 public:
  Metrics() = default;
  // The configuration is accepted for symmetry with MetricsConfig::create;
  // the store starts empty either way.
  explicit Metrics(const Value& config);
  explicit Metrics(const MetricsConfig& config);

  // Adds `value` to the metric (a metric never set starts from 0) and
  // returns the new total. Writes take one index; IDX_ALL there throws
  // ValueError.
  double add_value(std::string_view name, double value, int64_t idx = 0);
  void set_value(std::string_view name, double value, int64_t idx = 0);
  // The stored value, 0 when never set or cleared; IDX_ALL sums the indices.
  double get_metric(std::string_view name, int64_t idx = 0) const;
  // Stores `value` and returns value minus the previous one, so successive
  // calls give successive intervals. The first call on an empty metric
  // returns 0 (there is no previous point to measure from).
  double diff_value(std::string_view name, double value, int64_t idx = 0);
  bool has_metric(std::string_view name) const;
  // Clears one metric (every index), or all of them when `name` is nullopt.
  void reset(std::optional<std::string_view> name = std::nullopt);
  // All metrics by name (sorted): the value for a metric kept at index 0
  // only, else {"<idx>": value}.
  Value snapshot() const;

 private:
  using Series = std::map<int64_t, double>;
  Series* find(std::string_view name);
  const Series* find(std::string_view name) const;

  mutable std::mutex mutex_;
  std::map<std::string, Series, std::less<>> metrics_;
};

}  // namespace zorvan_core
