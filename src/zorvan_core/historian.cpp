/*
 * Carries telemetry events to one replaceable sink, which `build_sink` picks by the moniker's form
 * or the caller sets itself. The historian copies the sink's shared pointer under its mutex and
 * writes after releasing it, so a sink may be swapped during a write and dies with its last
 * holder. File writes happen on the caller's thread, while the MQTT sink queues the text for a
 * worker that owns the connection. An exception from a sink's `write` ends as a debug line in
 * `TelemetryHistorian::sink`.
 */
#include "zorvan_core/historian.h"

#include <mosquitto.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <thread>

#include "zorvan_core/json.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/network/server_url.h"

namespace zorvan_core {

namespace {

const Logger& log() { return module_logger<"zorvan_core.historian">(); }

constexpr const char* kDefaultTopic = "zorvan/telemetry";

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// One event as the file and MQTT sinks carry it.
std::string envelope(const TelemetryEvent& event, const std::string& run_id, const std::string& source) {
  Dict d;
  d.set("run_id", run_id);
  d.set("source", source);
  // Taken on the calling thread while the event is written, so time spent in the MQTT queue does
  // not shift it.
  d.set("timestamp", now_seconds());
  d.set("category", event.category);
  d.set("category_sub", event.category_sub);
  d.set("data", event.data);
  return json_dumps_compact(Value(std::move(d)));
}

class NullSink : public TelemetrySink {
 public:
  void write(const TelemetryEvent&) override {}
};

// JSON lines appended to a file. The file is opened at the first write (and
// again after a failure), so a bad path costs events, not the enable call.
class FileSink : public TelemetrySink {
 public:
  FileSink(std::string path, std::string run_id, std::string source)
      : path_(std::move(path)), run_id_(std::move(run_id)), source_(std::move(source)) {}
  ~FileSink() override {
    if (file_) std::fclose(file_);
  }

  void write(const TelemetryEvent& event) override {
    std::string line = envelope(event, run_id_, source_);
    line += '\n';
    std::lock_guard lock(mutex_);
    if (!file_) {
      file_ = std::fopen(path_.c_str(), "a");
      if (!file_) throw IOError("cannot open telemetry file " + path_ + ": " + std::strerror(errno));
    }
    // Flushing each line hands it to the system at once. On failure the handle is closed and
    // cleared, which makes the next write open the file again; the line that failed is not
    // retried.
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0) {
      std::fclose(file_);
      file_ = nullptr;
      throw IOError("cannot write telemetry file " + path_);
    }
  }

 private:
  std::mutex mutex_;
  std::string path_;
  std::string run_id_;
  std::string source_;
  std::FILE* file_ = nullptr;
};

struct MqttAddress {
  std::string host;
  int port = 1883;
  std::string user;
  std::string password;
  std::string topic;  // from the moniker's path, may be empty
};

// Publishes events to an MQTT broker from a thread of its own. `write` only
// serialises and queues, so a slow or dead broker never holds up the caller:
// the connection is made and remade in the background, and when the queue is
// full new events are dropped (with a debug line).
class MqttSink : public TelemetrySink {
 public:
  static constexpr size_t kMaxQueued = 10000;
  // Whichever limit is met first applies: this one is 67108864 bytes, so events averaging over
  // about 6.7 kB reach it before the count of 10000.
  static constexpr size_t kMaxQueuedBytes = 64u << 20;

  MqttSink(MqttAddress address, std::string topic, std::string run_id, std::string source)
      : address_(std::move(address)),
        topic_(std::move(topic)),
        run_id_(std::move(run_id)),
        source_(std::move(source)),
        display_(mask_url("mqtt://" + (address_.user.empty() ? "" : address_.user + ":" + address_.password + "@") +
                          address_.host + ":" + std::to_string(address_.port))) {
    static std::once_flag init_once;
    std::call_once(init_once, [] { mosquitto_lib_init(); });
    worker_ = std::thread([this] { run(); });
  }

  ~MqttSink() override {
    {
      // Set under the mutex so that a worker about to sleep in the back-off wait cannot miss the
      // wake-up. The join then lasts through `shutdown`, whose sending loop has a two-second
      // deadline.
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }

  void write(const TelemetryEvent& event) override {
    std::string payload = envelope(event, run_id_, source_);
    std::lock_guard lock(mutex_);
    if (queue_.size() >= kMaxQueued || queued_bytes_ + payload.size() > kMaxQueuedBytes) {
      // The queued events are kept and the new one is lost. The counter is tested before it grows,
      // so lines appear at the 1st, 1001st and 2001st drop.
      if (dropped_++ % 1000 == 0)
        log()->debug("Telemetry to {} backed up; dropped event {}/{} ({} dropped so far)", display_, event.category,
                     event.category_sub, dropped_);
      return;
    }
    queued_bytes_ += payload.size();
    // No wake-up is needed: a connected worker looks at the queue after each `mosquitto_loop`,
    // which waits 20 ms at most for traffic.
    queue_.push_back(std::move(payload));
  }

  bool flush() override {
    std::unique_lock lock(mutex_);
    // An empty queue is not enough: `sending_` stays set while a payload is on its way through
    // libmosquitto. Publishing is at QoS 0, so true does not mean that the broker received the
    // events; a stopping sink gives true as well.
    return cv_.wait_for(lock, std::chrono::seconds(5), [this] { return stop_ || (queue_.empty() && !sending_); });
  }

 private:
  static void on_connect(struct mosquitto*, void* self, int rc) {
    auto* sink = static_cast<MqttSink*>(self);
    if (rc == 0) {
      sink->connected_ = true;
      sink->announce_failure_ = true;
      log()->debug("Telemetry connected to {}", sink->display_);
    } else {
      sink->note_failure(std::string("broker refused the connection: ") + mosquitto_connack_string(rc));
    }
  }

  static void on_disconnect(struct mosquitto*, void* self, int /*rc*/) {
    auto* sink = static_cast<MqttSink*>(self);
    sink->connected_ = false;
    sink->socket_open_ = false;
  }

  // Reports a connection problem once per outage, at debug level.
  void note_failure(const std::string& why) {
    if (announce_failure_) log()->debug("Telemetry cannot reach {}: {}", display_, why);
    announce_failure_ = false;
  }

  bool stopping() {
    std::lock_guard lock(mutex_);
    return stop_;
  }

  // Hands queued payloads to libmosquitto while its own out-buffer is clear,
  // so memory stays bounded by our queue.
  void send_queued() {
    // The cap of 256 returns control to `mosquitto_loop` now and then, which keeps the connection
    // alive and reads what came in.
    for (int batch = 0; batch < 256 && connected_ && !mosquitto_want_write(mosq_); ++batch) {
      std::string payload;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) break;
        // The payload leaves the queue under the lock and is published after it, so `write` does
        // not wait for the network. The bytes are counted from `payload`, as the front string has
        // been moved from.
        payload = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= payload.size();
        sending_ = true;
      }
      int rc = mosquitto_publish(mosq_, nullptr, topic_.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                                 false);
      if (rc != MOSQ_ERR_SUCCESS) {
        log()->debug("Telemetry publish to {} failed: {}; event dropped", display_, mosquitto_strerror(rc));
        if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) connected_ = false;
      }
    }
    std::lock_guard lock(mutex_);
    // With 300 events queued, the first call sends up to 256 and leaves `sending_` set; a later
    // call sends the other 44 and, once the library holds nothing back, wakes `flush`.
    if (sending_ && (queue_.empty() || !connected_) && !mosquitto_want_write(mosq_)) {
      sending_ = false;
      cv_.notify_all();
    }
  }

  void run() {
    // A null id makes libmosquitto generate one, which it allows only with a clean session (true).
    // `this` comes back to the callbacks as `self`.
    mosq_ = mosquitto_new(nullptr, true, this);
    if (!mosq_) {
      log()->debug("Telemetry to {} disabled: cannot create an MQTT client", display_);
      return;
    }
    mosquitto_connect_callback_set(mosq_, &MqttSink::on_connect);
    mosquitto_disconnect_callback_set(mosq_, &MqttSink::on_disconnect);
    if (!address_.user.empty())
      mosquitto_username_pw_set(mosq_, address_.user.c_str(),
                                address_.password.empty() ? nullptr : address_.password.c_str());

    // Waits run 100, 200, 400 ms and on to 3200, then stay at 5000.
    auto backoff = std::chrono::milliseconds(100);
    auto next_attempt = std::chrono::steady_clock::now();
    while (!stopping()) {
      if (!socket_open_) {
        if (std::chrono::steady_clock::now() < next_attempt) {
          std::unique_lock lock(mutex_);
          // Sleeping on the condition variable lets the destructor cut the back-off short.
          cv_.wait_until(lock, next_attempt, [this] { return stop_; });
          continue;
        }
        int rc = configured_ ? mosquitto_reconnect_async(mosq_)
                             : mosquitto_connect_async(mosq_, address_.host.c_str(), address_.port, 30);
        configured_ = true;
        if (rc == MOSQ_ERR_SUCCESS) {
          // Says only that an attempt is under way. `connected_` follows when the broker's answer
          // reaches `on_connect` inside `mosquitto_loop`, and nothing is published before that.
          socket_open_ = true;
        } else {
          note_failure(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
          next_attempt = std::chrono::steady_clock::now() + backoff;
          backoff = std::min(backoff * 2, std::chrono::milliseconds(5000));
          continue;
        }
      }
      int rc = mosquitto_loop(mosq_, 20, 1);
      if (rc != MOSQ_ERR_SUCCESS) {
        note_failure(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
        connected_ = false;
        socket_open_ = false;
        next_attempt = std::chrono::steady_clock::now() + backoff;
        backoff = std::min(backoff * 2, std::chrono::milliseconds(5000));
        continue;
      }
      if (connected_) {
        // Reset only after the broker has accepted the session, so opening a socket alone does not
        // shorten the waits.
        backoff = std::chrono::milliseconds(100);
        send_queued();
      }
    }
    shutdown();
  }

  // Sends what is queued, then disconnects. A connection still being made is
  // given the same bounded time to come up, so events sunk just before a
  // short-lived process ends are not lost.
  void shutdown() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    bool pending;
    {
      std::lock_guard lock(mutex_);
      pending = !queue_.empty();
    }
    if (pending && !socket_open_ && !configured_) {
      // Stopped before the first attempt: make it now.
      configured_ = true;
      socket_open_ = mosquitto_connect_async(mosq_, address_.host.c_str(), address_.port, 30) == MOSQ_ERR_SUCCESS;
    }
    // Runs while events remain or the library has bytes to write. A sink stopped between two
    // attempts has no open socket, so it skips the loop and its queue is dropped.
    while (socket_open_ && std::chrono::steady_clock::now() < deadline) {
      bool empty;
      {
        std::lock_guard lock(mutex_);
        empty = queue_.empty();
      }
      if (empty && !mosquitto_want_write(mosq_)) break;
      if (connected_) send_queued();
      if (mosquitto_loop(mosq_, 20, 1) != MOSQ_ERR_SUCCESS) break;
    }
    size_t left;
    {
      std::lock_guard lock(mutex_);
      left = queue_.size();
      queue_.clear();
      sending_ = false;
    }
    cv_.notify_all();
    if (left > 0) log()->debug("Telemetry to {} closed with {} undelivered events", display_, left);
    if (connected_) {
      mosquitto_disconnect(mosq_);
      // One more turn so that the DISCONNECT packet can leave before the client is destroyed.
      mosquitto_loop(mosq_, 20, 1);
    }
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
  }

  MqttAddress address_;
  std::string topic_;
  std::string run_id_;
  std::string source_;
  std::string display_;  // address for log lines, password masked

  // Guards the queue, both counters, `stop_` and `sending_`, which callers and the worker share.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  size_t queued_bytes_ = 0;
  size_t dropped_ = 0;
  bool stop_ = false;
  bool sending_ = false;

  // Worker-thread state (libmosquitto callbacks run on the worker too).
  struct mosquitto* mosq_ = nullptr;
  std::atomic<bool> connected_{false};
  bool socket_open_ = false;
  bool configured_ = false;  // connect_async has been called once
  bool announce_failure_ = true;
  std::thread worker_;
};

// One debug line for an event a sink refused; logging never throws out.
void log_dropped(std::string_view category, std::string_view category_sub, const char* why) noexcept {
  try {
    log()->debug("Telemetry event {}/{} dropped: {}", category, category_sub, why);
  } catch (...) {
  }
}

// "[user[:password]@]host[:port][/topic]" (IPv6 hosts in brackets), read by
// the system's one URL parser; nullopt when it is no MQTT address.
std::optional<MqttAddress> parse_mqtt(std::string_view url) {
  network::ServerUrl parsed;
  try {
    parsed = network::parse_server_url(url, "mqtt");
  } catch (const ValueError&) {
    return std::nullopt;
  }
  if (parsed.scheme != "mqtt" || !parsed.query.empty()) return std::nullopt;
  MqttAddress out;
  out.host = parsed.host;
  if (parsed.port) out.port = *parsed.port;
  out.user = parsed.user.value_or("");
  out.password = parsed.password.value_or("");
  out.topic = parsed.path;
  return out;
}

std::unique_ptr<TelemetrySink> build_sink(const HistorianConfig& config) {
  const std::string& moniker = config.moniker_mqtt;
  if (moniker.empty() || moniker == "none") return std::make_unique<NullSink>();
  if (moniker.rfind("file:", 0) == 0) {
    std::string path = moniker.substr(5);
    if (path.rfind("//", 0) == 0) path = path.substr(2);
    if (path.empty()) throw ValueError("telemetry moniker '" + moniker + "' names no file");
    return std::make_unique<FileSink>(path, config.run_id, config.source);
  }
  std::optional<MqttAddress> address;
  if (moniker.rfind("mqtt://", 0) == 0) {
    address = parse_mqtt(moniker);
  } else if (moniker.find("://") == std::string::npos) {
    address = parse_mqtt(moniker);
    // Without a scheme only host and port are accepted: `broker:1884` passes, while `logs/events`
    // would have a topic and is refused, so a path lacking `file:` is not taken for a broker.
    if (address && (!address->topic.empty() || !address->user.empty())) address.reset();
  }
  if (!address)
    throw ValueError("unknown telemetry moniker '" + mask_url(moniker) +
                     "' (expected none, file:<path> or mqtt://host[:port][/topic])");
  // The configured topic wins over the one in the address, and the default serves when both are
  // empty. It is copied before `address` is moved from below.
  std::string topic = !config.topic.empty() ? config.topic : !address->topic.empty() ? address->topic : kDefaultTopic;
  return std::make_unique<MqttSink>(std::move(*address), std::move(topic), config.run_id, config.source);
}

}  // namespace

std::unique_ptr<TelemetrySink> make_sink(const std::string& moniker, const std::string& topic) {
  HistorianConfig config;
  config.moniker_mqtt = moniker;
  config.topic = topic;
  return build_sink(config);
}

std::unique_ptr<TelemetrySink> make_sink(const HistorianConfig& config) { return build_sink(config); }

void TelemetryHistorian::enable(const std::string& moniker, const std::string& topic) {
  HistorianConfig config;
  config.moniker_mqtt = moniker;
  config.topic = topic;
  enable(config);
}

void TelemetryHistorian::enable(const HistorianConfig& config) {
  std::shared_ptr<TelemetrySink> old;
  {
    std::lock_guard lock(mutex_);
    // An equal configuration keeps the running sink, with its queue and connection.
    if (config_ && *config_ == config) return;
  }
  std::shared_ptr<TelemetrySink> fresh;
  // Built outside the lock and before the swap: if the moniker is refused, the exception leaves
  // the old sink in place. For an empty moniker or `none` the pointer stays null, so `sink`
  // returns before building an event.
  if (!config.moniker_mqtt.empty() && config.moniker_mqtt != "none") fresh = build_sink(config);
  {
    std::lock_guard lock(mutex_);
    old = std::move(sink_);
    sink_ = std::move(fresh);
    has_sink_.store(sink_ != nullptr, std::memory_order_release);
    config_ = config;
  }
  // `old` is released here, outside the lock: an MQTT sink's shutdown may
  // take a moment.
}

void TelemetryHistorian::set_sink(std::shared_ptr<TelemetrySink> sink) {
  // Declared before the lock and so destroyed after it is released: the old sink's destructor,
  // which may join a worker, runs without the mutex.
  std::shared_ptr<TelemetrySink> old;
  std::lock_guard lock(mutex_);
  old = std::move(sink_);
  sink_ = std::move(sink);
  has_sink_.store(sink_ != nullptr, std::memory_order_release);
  // The sink no longer matches a configuration; without this, enabling the former one again would
  // return early and leave the new sink in place.
  config_.reset();
}

void TelemetryHistorian::disable() {
  // Outlives the lock, as in `set_sink`. Forgetting the configuration below lets a later `enable`
  // with the same one build a sink again.
  std::shared_ptr<TelemetrySink> old;
  std::lock_guard lock(mutex_);
  old = std::move(sink_);
  has_sink_.store(false, std::memory_order_release);
  config_.reset();
}

void TelemetryHistorian::sink(std::string_view category, std::string_view category_sub, const Value& data) noexcept {
  std::shared_ptr<TelemetrySink> target;
  {
    std::lock_guard lock(mutex_);
    // The copy keeps the sink alive through the write. If the sink is replaced meanwhile and this
    // is the last holder, its destructor runs on this thread when the method returns.
    target = sink_;
  }
  if (!target) return;
  try {
    // Copying the texts can throw too, so it belongs inside the try: an exception leaving a
    // noexcept method would end the process.
    target->write(TelemetryEvent{std::string(category), std::string(category_sub), data});
  } catch (const std::exception& e) {
    log_dropped(category, category_sub, e.what());
  } catch (...) {
    log_dropped(category, category_sub, "unknown error");
  }
}

bool TelemetryHistorian::flush() {
  std::shared_ptr<TelemetrySink> target;
  {
    std::lock_guard lock(mutex_);
    target = sink_;
  }
  // Without a sink nothing is outstanding, hence true. The mutex is free while an MQTT sink waits,
  // so other threads can go on sinking events.
  return target ? target->flush() : true;
}

void TelemetryGuard::report(std::string_view category, std::string_view category_sub, const char* what) const noexcept {
  try {
    const Logger& target = logger_ ? *logger_ : log();
    // A set prefix takes the place of the event's name: category and sub-category are then left
    // out of the line.
    if (failure_prefix_.empty())
      target->debug("Failed to emit {}/{} telemetry: {}", category, category_sub, what);
    else
      target->debug("{}{}", failure_prefix_, what);
  } catch (...) {
  }
}

TelemetryHistorian& telemetry_historian() {
  // Never destroyed: events may still arrive from threads that outlive main.
  static NoDestructor<TelemetryHistorian> historian;
  return *historian;
}

void CapturingSink::write(const TelemetryEvent& event) {
  std::lock_guard lock(mutex_);
  // Throws before recording, so a refused event does not show up in `events`. Through the
  // historian the exception becomes a debug line.
  if (failing_) throw IOError("capturing sink set to fail");
  events_.push_back(event);
}

std::vector<TelemetryEvent> CapturingSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<TelemetryEvent> CapturingSink::events_of(const std::string& category) const {
  std::lock_guard lock(mutex_);
  std::vector<TelemetryEvent> out;
  for (const auto& e : events_)
    if (e.category == category) out.push_back(e);
  return out;
}

void CapturingSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void CapturingSink::set_failing(bool failing) {
  std::lock_guard lock(mutex_);
  failing_ = failing;
}

}  // namespace zorvan_core
