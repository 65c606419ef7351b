#include "zorvan_core/events/event_base.h"

#include <unistd.h>

#include <algorithm>

#include "zorvan_core/errors.h"

namespace zorvan_core::events {

namespace {

constexpr auto kStopCheck = std::chrono::milliseconds(50);

std::string default_consumer_name(const std::string& group) {
  static std::atomic<int> counter{0};
  char host[256] = {0};
  if (::gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
  return group + "-" + (host[0] ? std::string(host) : std::string("host")) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1));
}

bool is_nogroup(const StreamCommandError& e) { return std::string_view(e.what()).find("NOGROUP") == 0; }

}  // namespace

EventBase::EventBase(EventBaseOptions options)
    : log_(module_logger<"zorvan_core.events.event_base">()),
      options_(std::move(options)),
      url_(RedisUrl::parse(options_.redis_url)),
      consumer_name_(options_.consumer_name.empty() ? default_consumer_name(options_.consumer_group)
                                                    : options_.consumer_name),
      reader_(url_, options_.client),
      writer_(url_, options_.client),
      retention_(options_.stream_retention ? StreamRetention(*options_.stream_retention)
                                           : StreamRetention::from_env()) {
  if (options_.max_in_flight_messages < 1)
    throw ValueError("max_in_flight_messages must be at least 1, got " + std::to_string(options_.max_in_flight_messages));
  if (options_.read_count < 1) throw ValueError("read_count must be at least 1, got " + std::to_string(options_.read_count));
  if (options_.block.count() <= 0)
    throw ValueError("block must be a positive number of milliseconds (a read never blocks forever)");
}

EventBase::~EventBase() { stop(); }

void EventBase::connect() {
  std::lock_guard lock(writer_mutex_);
  writer_.connect();
  writer_open_ = true;
  log_->debug("Connected to Redis at {}", url_.masked());
}

void EventBase::disconnect() {
  std::lock_guard lock(writer_mutex_);
  writer_open_ = false;
  writer_.disconnect();
}

bool EventBase::connected() const {
  std::lock_guard lock(writer_mutex_);
  return writer_open_;
}

template <typename F>
auto EventBase::with_writer(F&& f) -> decltype(f(std::declval<StreamClient&>())) {
  std::lock_guard lock(writer_mutex_);
  if (!writer_open_) throw Error("Not connected to Redis");
  try {
    return f(writer_);
  } catch (const StreamConnectionError& e) {
    // The server may have restarted since the last command: one fresh
    // connection, one retry.
    log_->warn("{}; reconnecting once", e.what());
    return f(writer_);
  }
}

bool EventBase::create_consumer_group(const std::string& topic, const std::string& group) {
  return with_writer([&](StreamClient& c) { return c.create_group(topic, group); });
}

void EventBase::subscribe(Subscription subscription) {
  if (running_.load()) throw Error("subscribe must be called before start");
  if (subscription.count < 1) subscription.count = 1;
  subscription.count = std::min(subscription.count, options_.max_in_flight_messages);
  if (subscription.block.count() <= 0) subscription.block = std::chrono::milliseconds(1);
  subscriptions_.push_back(std::move(subscription));
}

void EventBase::ensure_groups(StreamClient& client) {
  for (const auto& sub : subscriptions_) client.create_group(sub.topic, sub.group);
}

void EventBase::start() {
  if (running_.load()) return;
  if (loop_thread_.joinable()) loop_thread_.join();
  if (subscriptions_.empty() && !options_.input_topic.empty()) {
    subscribe({options_.input_topic, options_.consumer_group,
               [this](const EventMessage& m) { return process_message(m); }, options_.read_count, options_.block,
               !options_.output_topic.empty()});
  }
  connect();
  ensure_groups(reader_);
  stop_requested_ = false;
  running_ = true;
  loop_thread_ = std::thread([this] { loop(); });
}

void EventBase::request_stop() noexcept { stop_requested_.store(true); }

void EventBase::stop() {
  request_stop();
  wait();
}

void EventBase::wait() {
  if (loop_thread_.joinable() && std::this_thread::get_id() != loop_thread_.get_id()) loop_thread_.join();
}

bool EventBase::sleep_unless_stopped(std::chrono::milliseconds period) {
  const auto deadline = std::chrono::steady_clock::now() + period;
  while (!stop_requested_.load()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kStopCheck));
  }
  return false;
}

void EventBase::loop() {
  log_->debug("Event loop of consumer {} started", consumer_name_);
  while (!stop_requested_.load()) {
    if (subscriptions_.empty()) {
      sleep_unless_stopped(options_.block);
      continue;
    }
    // Every subscription is read without waiting; only a round that found
    // nothing waits, on the first subscription, for up to its block period.
    // Blocking on each stream in turn would make one idle stream (say, the
    // model updates) delay every step read from a busy one.
    const bool idle_round = last_round_empty_;
    last_round_empty_ = true;
    for (size_t i = 0; i < subscriptions_.size(); ++i) {
      const auto& sub = subscriptions_[i];
      if (stop_requested_.load()) break;
      try {
        const bool wait_here = idle_round && i == 0;
        if (poll(sub, wait_here ? sub.block : std::chrono::milliseconds(0)) > 0) last_round_empty_ = false;
      } catch (const StreamConnectionError& e) {
        recover(e.what());
        break;
      } catch (const StreamCommandError& e) {
        if (is_nogroup(e)) {
          // A restarted server without persistence has lost the group.
          log_->warn("Consumer group {} of stream {} is missing; creating it again", sub.group, sub.topic);
          try {
            reader_.create_group(sub.topic, sub.group);
            continue;
          } catch (const std::exception& again) {
            log_->error("Error creating consumer group {} for {}: {}", sub.group, sub.topic, again.what());
          }
        } else {
          log_->error("Error reading messages from topic {}: {}", sub.topic, e.what());
        }
        sleep_unless_stopped(options_.reconnect_initial);
      } catch (const std::exception& e) {
        log_->error("Error reading messages from topic {}: {}", sub.topic, e.what());
        sleep_unless_stopped(options_.reconnect_initial);
      }
    }
  }
  running_ = false;
  log_->debug("Event loop of consumer {} stopped", consumer_name_);
}

size_t EventBase::poll(const Subscription& sub, std::chrono::milliseconds block) {
  auto messages = read_messages(sub.topic, sub.group, sub.count, block);
  for (const auto& message : messages) {
    try {
      dispatch_message(
          message, sub.handler, [&] { acknowledge(sub.topic, sub.group, message.message_id); }, sub.publish_output);
    } catch (const std::exception& e) {
      log_->error("Error dispatching message {}: {}", message.message_id, e.what());
    }
    if (stop_requested_.load()) break;
  }
  return messages.size();
}

void EventBase::recover(const std::string& why) {
  log_->warn("{}; reconnecting with back-off", why);
  reader_.disconnect();
  auto delay = options_.reconnect_initial;
  for (int attempt = 1;; ++attempt) {
    if (!sleep_unless_stopped(delay)) return;
    reconnect_attempts_.fetch_add(1);
    try {
      reader_.connect();
      ensure_groups(reader_);
      log_->info("Reconnected to Redis at {} after {} attempt(s)", url_.masked(), attempt);
      return;
    } catch (const std::exception& e) {
      reader_.disconnect();
      delay = std::min(delay * 2, options_.reconnect_max);
      log_->warn("Reconnect attempt {} failed: {}; next attempt in {} ms", attempt, e.what(), delay.count());
    }
  }
}

std::vector<EventMessage> EventBase::read_messages(const std::string& topic, const std::string& group, int count,
                                                   std::chrono::milliseconds block) {
  auto entries = reader_.read_group(topic, group, consumer_name_, count, block);
  std::vector<std::string> undecodable;
  auto messages = decode_entries(entries, log_, &undecodable);
  if (!undecodable.empty()) acknowledge(topic, group, undecodable);
  return messages;
}

void EventBase::acknowledge(const std::string& topic, const std::string& group, const std::string& message_id) {
  try {
    with_writer([&](StreamClient& c) { return c.ack(topic, group, message_id); });
  } catch (const std::exception& e) {
    log_->error("Error acknowledging message {} from topic {}: {}", message_id, topic, e.what());
  }
}

void EventBase::acknowledge(const std::string& topic, const std::string& group,
                            const std::vector<std::string>& message_ids) {
  if (message_ids.empty()) return;
  try {
    with_writer([&](StreamClient& c) { return c.ack(topic, group, message_ids); });
  } catch (const std::exception& e) {
    for (const auto& id : message_ids) log_->error("Error acknowledging message {} from topic {}: {}", id, topic, e.what());
  }
}

std::string EventBase::publish_to(const std::string& topic, const Value& data, const EnvelopeIds& ids) {
  auto fields = make_envelope(data, ids);
  auto id = with_writer([&](StreamClient& c) {
    auto added = c.add(topic, fields, options_.stream_maxlen);
    try {
      retention_.after_append(c, topic);
    } catch (const std::exception& e) {
      // The entry is in: a failed trim must not make the caller append it again.
      log_->warn("Could not apply the retention of stream {}: {}", topic, e.what());
    }
    return added;
  });
  log_->trace("Published message {} to topic '{}'", id, topic);
  return id;
}

std::string EventBase::publish_message(Value& data, const std::optional<std::string>& request_id,
                                       const std::string& output_topic) {
  if (!connected()) throw Error("Not connected to Redis");
  const std::string& topic = output_topic.empty() ? options_.output_topic : output_topic;
  if (topic.empty()) throw ValueError("No output topic to publish to");
  if (request_id && !request_id->empty()) {
    if (!data.is_dict()) throw TypeError("A message with a request id must be a map");
    data.as_dict().set("request_id", *request_id);
  }
  auto session = correlation_id();
  return publish_to(topic, data, EnvelopeIds{session, session});
}

std::string EventBase::publish_message(Value&& data, const std::optional<std::string>& request_id,
                                       const std::string& output_topic) {
  Value owned = std::move(data);
  return publish_message(owned, request_id, output_topic);
}

void EventBase::dispatch_message(const EventMessage& message, const ProcessFn& process_fn, const AckFn& ack_fn,
                                 bool publish_output) {
  Value result;
  bool handled = true;
  try {
    if (process_fn) result = process_fn(message);
  } catch (const std::exception& e) {
    handled = false;
    log_->error("Error processing message {}: {}", message.message_id, e.what());
  }
  if (handled && publish_output && !result.is_null()) {
    if (options_.output_topic.empty()) throw ValueError("No output topic to publish to");
    EnvelopeIds ids{message.correlation_id, message.unique_id};
    if (!ids.correlation_id && !ids.unique_id) {
      auto session = correlation_id();
      ids = EnvelopeIds{session, session};
    }
    publish_to(options_.output_topic, result, ids);  // a failure leaves the message pending
  }
  if (ack_fn) ack_fn();
}

void EventBase::set_correlation_id(std::optional<std::string> id) {
  std::lock_guard lock(correlation_mutex_);
  correlation_id_ = std::move(id);
}

std::optional<std::string> EventBase::correlation_id() const {
  std::lock_guard lock(correlation_mutex_);
  return correlation_id_;
}

Value EventBase::process_message(const EventMessage& message) {
  log_->debug("Message {} on {} left to the default handler", message.message_id, options_.input_topic);
  return Value();
}

}  // namespace zorvan_core::events
