// Telemetry historian: every stage of environments, processors and trainers
// hands (category, category_sub, data) to `sink`. A sink never throws into
// its caller and never blocks it for long: failures are logged at debug level
// and the event is dropped. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
  bool enabled() const;
  // Never throws.
  void sink(const std::string& category, const std::string& category_sub, const Value& data) noexcept;
  // Flushes the current sink (see TelemetrySink::flush).
  bool flush();

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<TelemetrySink> sink_;
  std::optional<HistorianConfig> config_;
};

// The process-wide historian.
TelemetryHistorian& telemetry_historian();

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
