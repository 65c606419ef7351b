// Telemetry historian: every stage of environments, processors and trainers
// hands (category, category_sub, data) to `sink`. A sink never throws into
// its caller and never blocks it for long: failures are logged at debug level
// and the event is dropped. Thread-safe.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvan_core/logging.h"
#include "zorvan_core/value.h"

namespace zorvan_core {

struct TelemetryEvent {
  std::string category;
  std::string category_sub;
  Value data;
};

// Where events go. Implementations may throw from `write`; the historian
// catches everything.
class TelemetrySink {
 public:
  virtual ~TelemetrySink() = default;
  virtual void write(const TelemetryEvent& event) = 0;
  // Waits (bounded) until events written so far have left the process, for
  // sinks that deliver in the background. Returns false on time-out.
  virtual bool flush() { return true; }
};

// Who reports telemetry, and where to: the arguments of `enable`.
struct HistorianConfig {
  std::string run_id;
  std::string moniker_mqtt;  // a sink moniker (see make_sink); "" or "none" = off
  std::string topic;         // MQTT topic; "" = the moniker's path, else "zorvan/telemetry"
  std::string source;        // the emitting component ("sdk-rollout-worker-env-plexora")
  bool operator==(const HistorianConfig&) const = default;
};

// Sinks by moniker: "none" (drop), "file:<path>" (JSON lines),
// "mqtt://[user[:password]@]host[:port][/topic]" or a bare "host[:port]"
// (libmosquitto, asynchronous publish). File and MQTT sinks write one JSON
// object per event: {"run_id", "source", "timestamp", "category",
// "category_sub", "data"}. Throws ValueError on an unknown moniker.
std::unique_ptr<TelemetrySink> make_sink(const std::string& moniker, const std::string& topic = "");
std::unique_ptr<TelemetrySink> make_sink(const HistorianConfig& config);

class TelemetryHistorian {
 public:
  // Turns telemetry on with the sink the moniker names (see make_sink);
  // "" or "none" turns it off. Throws ValueError on an unknown moniker.
  void enable(const std::string& moniker, const std::string& topic = "");
  // The same with the reporter's identity. Enabling again with the config
  // already in force keeps the running sink (every environment of a process
  // enables the historian in its constructor).
  void enable(const HistorianConfig& config);
  void set_sink(std::shared_ptr<TelemetrySink> sink);
  void disable();
  // Lock-free: emitters ask it on every event.
  bool enabled() const { return has_sink_.load(std::memory_order_acquire); }
  // Never throws: a failing sink costs the event and one debug line.
  void sink(std::string_view category, std::string_view category_sub, const Value& data) noexcept;
  // Sends the event whose data `build()` returns; `build` runs only while a
  // sink is attached, so an emitter with telemetry off pays nothing. An
  // error of `build` reaches the caller: for emitters whose telemetry
  // failures are theirs to report (see emit_telemetry for the guarded form).
  template <typename Build>
  void emit(std::string_view category, std::string_view category_sub, Build&& build) {
    if (!enabled()) return;
    sink(category, category_sub, std::invoke(std::forward<Build>(build)));
  }
  // Flushes the current sink (see TelemetrySink::flush).
  bool flush();

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<TelemetrySink> sink_;
  std::atomic<bool> has_sink_{false};  // sink_ != nullptr, readable without the lock
  std::optional<HistorianConfig> config_;
};

// The process-wide historian.
TelemetryHistorian& telemetry_historian();

// The guard of an emitter that must never let telemetry disturb its caller:
// any error inside `run` ends the guarded work and writes one debug line
// through `logger`, `failure_prefix` followed directly by the error's text
// ("Failed to emit training summary: ..."). Without a prefix the line is
// "Failed to emit <category>/<category_sub> telemetry: ..."; without a
// logger it goes to the historian's. Holds references only: the logger and
// prefix must outlive the guard (module loggers and literals do).
class TelemetryGuard {
 public:
  TelemetryGuard() = default;
  explicit TelemetryGuard(const Logger& logger, std::string_view failure_prefix = {})
      : logger_(&logger), failure_prefix_(failure_prefix) {}

  template <typename Work>
  void run(Work&& work, std::string_view category = {}, std::string_view category_sub = {}) const noexcept {
    try {
      std::invoke(std::forward<Work>(work));
    } catch (const std::exception& e) {
      report(category, category_sub, e.what());
    } catch (...) {
      report(category, category_sub, "unknown error");
    }
  }

 private:
  void report(std::string_view category, std::string_view category_sub, const char* what) const noexcept;

  const Logger* logger_ = nullptr;
  std::string_view failure_prefix_;
};

// The one way a guarded emitter sends an event: `build` returns the event's
// data and runs only while the process-wide historian has a sink; an error
// while building or sending costs the event and one debug line (see
// TelemetryGuard). Never throws. Any thread.
template <typename Build>
void emit_telemetry(std::string_view category, std::string_view category_sub, Build&& build,
                    const TelemetryGuard& guard = {}) noexcept {
  TelemetryHistorian& historian = telemetry_historian();
  if (!historian.enabled()) return;
  guard.run([&] { historian.sink(category, category_sub, std::invoke(std::forward<Build>(build))); }, category,
            category_sub);
}

// Captures events in memory; tests install it with
// telemetry_historian().set_sink(...) and assert order and keys.
class CapturingSink : public TelemetrySink {
 public:
  void write(const TelemetryEvent& event) override;
  std::vector<TelemetryEvent> events() const;
  // Events of one category, in order.
  std::vector<TelemetryEvent> events_of(const std::string& category) const;
  void clear();
  // When set, every write throws (to check that emitters survive it).
  void set_failing(bool failing);

 private:
  mutable std::mutex mutex_;
  std::vector<TelemetryEvent> events_;
  bool failing_ = false;
};

}  // namespace zorvan_core
