// Statkeeper: the run's metrics actor, named "Statkeeper". It counts the
// agent steps collected towards one training batch, times the collection
// and logs a progress line every `log_every_x_steps` steps:
//
//   Gathering Experience:  250 / 4000 | Δt:     0.5s | Σt:   12.25s | steps/s:   20.408
//
// Training callbacks get one shared handle with get_or_create and only send
// fire-and-forget calls to it. As an actor its operations run one at a time
// on its own thread; a directly held instance is not thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "zorvan_cluster/actor_system.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/metrics.h"
#include "zorvan_core/value.h"

namespace zorvan_train::actor {

// Exported for callers that address every index of a metric.
inline constexpr int64_t IDX_ALL = -1;

class Statkeeper {
 public:
  static constexpr const char* ACTOR_NAME = "Statkeeper";

  // The handle of the actor named "Statkeeper" in the current namespace,
  // created with `config` (defaults when null) if none exists yet; a later
  // call's config is unused. Safe from any thread.
  static zorvan_cluster::ActorHandle<Statkeeper> get_or_create(
      const zorvan_core::Value& config = zorvan_core::Value());
  static zorvan_cluster::ActorHandle<Statkeeper> get_or_create(const zorvan_core::MetricsConfig& config);

  // `config`: null, a map of configuration values or a MetricsConfig.
  explicit Statkeeper(const zorvan_core::Value& config = zorvan_core::Value());
  explicit Statkeeper(const zorvan_core::MetricsConfig& config);

  // Counts `value` new steps (a fraction is cut off), wraps at the target,
  // times the interval and may log a progress line.
  void add_steps_collected(const zorvan_core::Value& value);
  // The batch target; 0 or less means no target.
  void set_steps_to_collect(const zorvan_core::Value& value);
  // Clears one metric (a name) or all (null); "steps_collected" and a full
  // reset also restart the clock.
  void reset(const zorvan_core::Value& metric = zorvan_core::Value());
  // Divides the progress-line interval, truncated toward zero (a divisor
  // of -2 makes 100 into -50; an interval below 1 logs every count).
  void divide_log_frequency(const zorvan_core::Value& value);
  // Logs one progress line.
  void print(const zorvan_core::Value& steps_to_collect, const zorvan_core::Value& steps_collected,
             const zorvan_core::Value& t_delta, const zorvan_core::Value& t_sigma);

  // The progress line's text, without the logger's decoration.
  static std::string progress_line(int64_t steps_to_collect, int64_t steps_collected, double t_delta,
                                   double t_sigma);

  const zorvan_core::MetricsConfig& config() const { return config_; }
  const zorvan_core::Metrics& metrics() const { return metrics_; }
  int64_t log_previous_steps() const { return log_previous_steps_; }

  static void register_methods(zorvan_cluster::MethodTable<Statkeeper>& table);

 private:
  void restart_clock();

  zorvan_core::Logger logger_;
  zorvan_core::MetricsConfig config_;
  zorvan_core::Metrics metrics_;
  int64_t log_previous_steps_ = 0;
};

}  // namespace zorvan_train::actor
