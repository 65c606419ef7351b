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

namespace {

// Acknowledges the entries a lane keeps for its next round trip: `now`, or
// once the oldest waited a block period.
template <typename Lane>
void flush_quiet_acks(EventBase& base, Lane& lane, bool now) {
  if (lane.quiet_acks.empty()) return;
  if (!now && std::chrono::steady_clock::now() - lane.quiet_since < lane.block) return;
  base.acknowledge(lane.topic, lane.group, lane.quiet_acks);
  lane.quiet_acks.clear();
}

}  // namespace

struct EventBase::Lane {
  std::string topic;
  std::string group;
  int count = 10;
  std::chrono::milliseconds block{1000};
  // Exactly one of the two handlers is set.
  ProcessFn handler;
  bool publish_output = false;
  BatchFn batch_handler;
  AcceptFn accept;
  // Several lanes: each reads on a connection of its own, in its thread.
  std::unique_ptr<StreamClient> client;
  std::thread reader;
  // Guarded by lanes_mutex_: a batch read and not yet handled.
  bool has_batch = false;
  ReadBatch batch;
  // Loop thread only: ids of handled entries that produced nothing, whose
  // acknowledgement waits for the lane's next round trip (at most `count`
  // of them, for at most one block period).
  std::vector<std::string> quiet_acks;
  std::chrono::steady_clock::time_point quiet_since;
};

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

void EventBase::add_lane(std::unique_ptr<Lane> lane) {
  if (running_.load()) throw Error("subscribe must be called before start");
  if (lane->count < 1) lane->count = 1;
  lane->count = std::min(lane->count, options_.max_in_flight_messages);
  if (lane->block.count() <= 0) lane->block = std::chrono::milliseconds(1);
  lanes_.push_back(std::move(lane));
}

void EventBase::subscribe(Subscription subscription) {
  auto lane = std::make_unique<Lane>();
  lane->topic = std::move(subscription.topic);
  lane->group = std::move(subscription.group);
  lane->count = subscription.count;
  lane->block = subscription.block;
  lane->handler = std::move(subscription.handler);
  lane->publish_output = subscription.publish_output;
  add_lane(std::move(lane));
}

void EventBase::subscribe_batches(BatchSubscription subscription) {
  auto lane = std::make_unique<Lane>();
  lane->topic = std::move(subscription.topic);
  lane->group = std::move(subscription.group);
  lane->count = subscription.count;
  lane->block = subscription.block;
  lane->batch_handler = std::move(subscription.handler);
  lane->accept = std::move(subscription.accept);
  add_lane(std::move(lane));
}

void EventBase::ensure_groups(StreamClient& client) {
  for (const auto& lane : lanes_) client.create_group(lane->topic, lane->group);
}

void EventBase::start() {
  if (running_.load()) return;
  if (loop_thread_.joinable()) loop_thread_.join();
  if (lanes_.empty() && !options_.input_topic.empty()) {
    subscribe({options_.input_topic, options_.consumer_group,
               [this](const EventMessage& m) { return process_message(m); }, options_.read_count, options_.block,
               !options_.output_topic.empty()});
  }
  connect();
  ensure_groups(reader_);
  if (lanes_.size() > 1)
    for (auto& lane : lanes_)
      if (!lane->client) lane->client = std::make_unique<StreamClient>(url_, options_.client);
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
  if (lanes_.empty()) {
    while (!stop_requested_.load()) sleep_unless_stopped(options_.block);
  } else if (lanes_.size() == 1) {
    single_lane_loop(*lanes_.front());
  } else {
    multi_lane_loop();
  }
  running_ = false;
  log_->debug("Event loop of consumer {} stopped", consumer_name_);
}

void EventBase::single_lane_loop(Lane& lane) {
  // The loop thread waits on the server itself: no hand-over to pay.
  ReadBatch batch;
  while (!stop_requested_.load()) {
    if (read_batch(lane, reader_, batch))
      handle_batch(lane, batch);
    else
      flush_quiet_acks(*this, lane, true);  // a quiet block period
  }
  flush_quiet_acks(*this, lane, true);
}



void EventBase::multi_lane_loop() {
  for (auto& lane : lanes_) {
    Lane* l = lane.get();
    l->reader = std::thread([this, l] { reader_loop(*l); });
  }
  size_t next = 0;  // round robin, so a busy stream cannot starve the others
  while (!stop_requested_.load()) {
    Lane* ready = nullptr;
    ReadBatch batch;
    {
      std::unique_lock lock(lanes_mutex_);
      auto find_ready = [&] {
        for (size_t k = 0; k < lanes_.size(); ++k) {
          Lane* l = lanes_[(next + k) % lanes_.size()].get();
          if (l->has_batch) {
            next = (next + k + 1) % lanes_.size();
            return l;
          }
        }
        return static_cast<Lane*>(nullptr);
      };
      // A timed wait only to see a stop request (which may come from a
      // signal handler and so cannot notify).
      batch_ready_.wait_for(lock, kStopCheck, [&] { return stop_requested_.load() || (ready = find_ready()); });
      if (ready) batch = std::move(ready->batch);
    }
    if (!ready) {
      for (auto& lane : lanes_) flush_quiet_acks(*this, *lane, false);
      continue;
    }
    handle_batch(*ready, batch);
    {
      std::lock_guard lock(lanes_mutex_);
      ready->has_batch = false;
    }
    batch_handled_.notify_all();
  }
  batch_handled_.notify_all();
  for (auto& lane : lanes_)
    if (lane->reader.joinable()) lane->reader.join();
  for (auto& lane : lanes_) flush_quiet_acks(*this, *lane, true);
  // Batches read and not handled stay pending; they were never handed to a
  // handler.
  for (auto& lane : lanes_) {
    lane->has_batch = false;
    lane->batch = {};
  }
}

void EventBase::reader_loop(Lane& lane) {
  ReadBatch batch;
  while (!stop_requested_.load()) {
    {
      std::unique_lock lock(lanes_mutex_);
      batch_handled_.wait_for(lock, kStopCheck, [&] { return stop_requested_.load() || !lane.has_batch; });
      if (lane.has_batch) continue;
    }
    if (stop_requested_.load()) break;
    if (!read_batch(lane, *lane.client, batch)) continue;
    {
      std::lock_guard lock(lanes_mutex_);
      lane.batch = std::move(batch);
      lane.has_batch = true;
    }
    batch = {};
    batch_ready_.notify_one();
  }
}

bool EventBase::read_batch(Lane& lane, StreamClient& client, ReadBatch& batch) {
  batch.messages.clear();
  batch.skipped.clear();
  std::vector<StreamEntry> entries;
  try {
    entries = client.read_group(lane.topic, lane.group, consumer_name_, lane.count, lane.block);
  } catch (const StreamConnectionError& e) {
    recover(client, &lane, e.what());
    return false;
  } catch (const StreamCommandError& e) {
    if (is_nogroup(e)) {
      // A restarted server without persistence has lost the group.
      log_->warn("Consumer group {} of stream {} is missing; creating it again", lane.group, lane.topic);
      try {
        client.create_group(lane.topic, lane.group);
        return false;
      } catch (const std::exception& again) {
        log_->error("Error creating consumer group {} for {}: {}", lane.group, lane.topic, again.what());
      }
    } else {
      log_->error("Error reading messages from topic {}: {}", lane.topic, e.what());
    }
    sleep_unless_stopped(options_.reconnect_initial);
    return false;
  } catch (const std::exception& e) {
    log_->error("Error reading messages from topic {}: {}", lane.topic, e.what());
    sleep_unless_stopped(options_.reconnect_initial);
    return false;
  }
  if (entries.empty()) return false;
  batch.messages.reserve(entries.size());
  for (const auto& entry : entries) {
    if (lane.accept && !lane.accept(entry)) {
      batch.skipped.push_back(entry.id);
      continue;
    }
    try {
      batch.messages.push_back(EventMessage::from_entry(entry));
    } catch (const std::exception& e) {
      // It would fail on every delivery: acknowledged with the batch.
      log_->error("Error parsing message {}: {}", entry.id, e.what());
      batch.skipped.push_back(entry.id);
    }
  }
  return true;
}

void EventBase::handle_batch(Lane& lane, ReadBatch& batch) {
  if (lane.batch_handler) {
    Outbox outbox(*this, lane.topic, lane.group, batch.messages);
    try {
      if (!batch.messages.empty()) lane.batch_handler(batch.messages, outbox);
    } catch (const std::exception& e) {
      // As for a failing message handler: what was published goes out and
      // the batch is acknowledged, since it would fail again.
      log_->error("Error processing message {}: {}", batch.messages.front().message_id, e.what());
    }
    std::vector<std::string> ids;
    ids.reserve(batch.messages.size() - outbox.acknowledged_ + batch.skipped.size() + lane.quiet_acks.size());
    for (size_t i = outbox.acknowledged_; i < batch.messages.size(); ++i) ids.push_back(batch.messages[i].message_id);
    ids.insert(ids.end(), batch.skipped.begin(), batch.skipped.end());
    if (outbox.appends_.empty()) {
      // Nothing was appended, so nothing has to be in before these are
      // acknowledged: they go with the lane's next round trip (a node that
      // ignores most of what it reads, such as a simulator on the shared
      // command stream, then pays one round trip per answer, not per read).
      if (lane.quiet_acks.empty()) lane.quiet_since = std::chrono::steady_clock::now();
      lane.quiet_acks.insert(lane.quiet_acks.end(), ids.begin(), ids.end());
      if (static_cast<int>(lane.quiet_acks.size()) < lane.count) {
        flush_quiet_acks(*this, lane, false);
        return;
      }
      ids = std::move(lane.quiet_acks);
      lane.quiet_acks.clear();
    } else {
      ids.insert(ids.end(), lane.quiet_acks.begin(), lane.quiet_acks.end());
    }
    try {
      send_batch(lane.topic, lane.group, ids, outbox.appends_);
      lane.quiet_acks.clear();
    } catch (const std::exception& e) {
      // A lost connection leaves them pending (the acknowledgement goes
      // last); an append the server refused is in this text.
      log_->error("Error publishing the results of {} message(s) from topic {}: {}", ids.size(), lane.topic,
                  e.what());
    }
    return;
  }
  std::vector<std::string> done = std::move(batch.skipped);
  for (const auto& message : batch.messages) {
    try {
      dispatch_message(message, lane.handler, [&] { done.push_back(message.message_id); }, lane.publish_output);
    } catch (const std::exception& e) {
      log_->error("Error dispatching message {}: {}", message.message_id, e.what());
    }
    if (stop_requested_.load()) break;
  }
  acknowledge(lane.topic, lane.group, done);
}

void EventBase::send_batch(const std::string& topic, const std::string& group, const std::vector<std::string>& ids,
                           const std::vector<StreamClient::Append>& appends) {
  if (ids.empty() && appends.empty()) return;
  with_writer([&](StreamClient& c) {
    c.ack_and_add(topic, group, ids, appends, options_.stream_maxlen);
    for (size_t i = 0; i < appends.size(); ++i) {
      bool seen = false;
      for (size_t j = 0; j < i && !seen; ++j) seen = appends[j].stream == appends[i].stream;
      if (seen) continue;
      try {
        retention_.after_append(c, appends[i].stream);
      } catch (const std::exception& e) {
        log_->warn("Could not apply the retention of stream {}: {}", appends[i].stream, e.what());
      }
    }
    return 0;
  });
}

void EventBase::Outbox::add(const std::string& topic, const Value& data, const EnvelopeIds& ids) {
  const std::string& target = topic.empty() ? base_.options_.output_topic : topic;
  if (target.empty()) throw ValueError("No output topic to publish to");
  appends_.push_back({target, make_envelope(data, ids)});
}

void EventBase::Outbox::send(size_t handled) {
  handled = std::min(handled, messages_.size());
  std::vector<std::string> ids;
  for (size_t i = acknowledged_; i < handled; ++i) ids.push_back(messages_[i].message_id);
  base_.send_batch(topic_, group_, ids, appends_);
  appends_.clear();
  acknowledged_ = std::max(acknowledged_, handled);
}

void EventBase::recover(StreamClient& client, const Lane* lane, const std::string& why) {
  log_->warn("{}; reconnecting with back-off", why);
  client.disconnect();
  auto delay = options_.reconnect_initial;
  for (int attempt = 1;; ++attempt) {
    if (!sleep_unless_stopped(delay)) return;
    reconnect_attempts_.fetch_add(1);
    try {
      client.connect();
      if (lane)
        client.create_group(lane->topic, lane->group);
      else
        ensure_groups(client);
      log_->info("Reconnected to Redis at {} after {} attempt(s)", url_.masked(), attempt);
      return;
    } catch (const std::exception& e) {
      client.disconnect();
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
