// Telemetry historian: every stage of environments, processors and trainers
// hands (category, category_sub, data) to `sink`. A sink never throws into
// its caller and never blocks it for long: failures are logged at debug level
// and the event is dropped. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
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
};

// Sinks by moniker: "none" (drop), "file:<path>" (JSON lines),
// "mqtt://host:port/<topic>" (libmosquitto, asynchronous publish).
std::unique_ptr<TelemetrySink> make_sink(const std::string& moniker, const std::string& topic = "");

class TelemetryHistorian {
 public:
  // Turns telemetry on with the sink the moniker names (see make_sink);
  // "" or "none" turns it off. Throws ValueError on an unknown moniker.
  void enable(const std::string& moniker, const std::string& topic = "");
  void set_sink(std::shared_ptr<TelemetrySink> sink);
  void disable();
  bool enabled() const;
  // Never throws.
  void sink(const std::string& category, const std::string& category_sub, const Value& data) noexcept;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<TelemetrySink> sink_;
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
