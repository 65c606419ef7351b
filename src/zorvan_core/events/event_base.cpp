#include "zorvan_core/events/event_base.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "zorvan_core/errors.h"

namespace zorvan_core::events {

namespace {

constexpr auto kStopCheck = std::chrono::milliseconds(50);

// Entries claimed from a gone consumer at a time.
constexpr int kTakeOverChunk = 1000;

bool is_nogroup(const StreamCommandError& e) { return std::string_view(e.what()).find("NOGROUP") == 0; }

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
  BatchFn take_over;
  GoneRule gone_rule;
  // Reader of this lane only: when it next looks for gone consumers, and
  // those found whose entries are still to be taken over.
  std::chrono::steady_clock::time_point look_for_gone_at{};
  std::vector<std::string> gone;
  // All lanes but the first: each reads on a connection of its own, in its thread.
  std::unique_ptr<StreamClient> client;
  std::thread reader;
  // Guarded by lanes_mutex_: a batch read and not yet handled; the server's
  // id of the connection waiting in this lane's read (-1: none) and the
  // number of waits begun, so a waker knows it is still the same wait.
  bool has_batch = false;
  ReadBatch batch;
  int64_t waiting_on = -1;
  uint64_t waits = 0;
  // Loop thread only: ids of handled entries whose results are in (or that
  // produced none), acknowledged with the lane's next round trip (at most
  // `count` of them, for at most one block period).
  std::vector<std::string> due_acks;
  std::chrono::steady_clock::time_point due_since;
  // The loop's own lane: its last read returned nothing (its due
  // acknowledgements go with the next one); the words of its pipeline and
  // the replies, kept for their capacity.
  bool quiet = false;
  // Reader of this lane only: non-empty while the lane reads its own
  // pending entries (above this id) before new ones — after it (re)connects,
  // so that nothing delivered into a broken connection is lost.
  std::string pending_after = "0";
  std::string count_text, block_text, maxlen_text;
  std::vector<StreamClient::CommandWords> commands;
  std::vector<StreamClient::Reply> replies;
  std::vector<StreamEntryView> entries;  // of the last read's reply, in place

  void due(const std::string& id) {
    if (due_acks.empty()) due_since = std::chrono::steady_clock::now();
    due_acks.push_back(id);
  }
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

EventBase::Lane& EventBase::add_lane(std::string topic, std::string group, int count,
                                    std::chrono::milliseconds block) {
  if (running_.load()) throw Error("subscribe must be called before start");
  auto lane = std::make_unique<Lane>();
  lane->topic = std::move(topic);
  lane->group = std::move(group);
  lane->count = std::min(std::max(count, 1), options_.max_in_flight_messages);
  lane->block = block.count() > 0 ? block : std::chrono::milliseconds(1);
  lane->gone_rule.predecessor_silence = options_.gone_consumers.predecessor_silence;
  lane->count_text = std::to_string(lane->count);
  lane->block_text = std::to_string(lane->block.count());
  if (options_.stream_maxlen) lane->maxlen_text = std::to_string(*options_.stream_maxlen);
  return *lanes_.emplace_back(std::move(lane));
}

void EventBase::subscribe(Subscription subscription) {
  Lane& lane = add_lane(std::move(subscription.topic), std::move(subscription.group), subscription.count,
                        subscription.block);
  lane.handler = std::move(subscription.handler);
  lane.publish_output = subscription.publish_output;
}

void EventBase::subscribe_batches(BatchSubscription subscription) {
  Lane& lane = add_lane(std::move(subscription.topic), std::move(subscription.group), subscription.count,
                        subscription.block);
  lane.batch_handler = std::move(subscription.handler);
  lane.accept = std::move(subscription.accept);
  lane.take_over = std::move(subscription.take_over);
  lane.gone_rule.own_group = subscription.own_group;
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
  for (size_t k = 1; k < lanes_.size(); ++k)
    if (!lanes_[k]->client) lanes_[k]->client = std::make_unique<StreamClient>(url_, options_.client);
  // A consumer name used before may own pending entries: read first.
  for (auto& lane : lanes_) {
    lane->pending_after = "0";
    lane->look_for_gone_at = {};
    lane->gone.clear();
  }
  stop_requested_ = false;
  running_ = true;
  loop_thread_ = std::thread([this] { loop(); });
  clockid_t clock{};
  if (pthread_getcpuclockid(loop_thread_.native_handle(), &clock) == 0) loop_clock_ = clock;
}

std::chrono::nanoseconds EventBase::loop_thread_cpu_time() const {
  timespec ts{};
  if (!loop_clock_ || clock_gettime(*loop_clock_, &ts) != 0) return std::chrono::nanoseconds(0);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void EventBase::request_stop() noexcept { stop_requested_.store(true); }

void EventBase::stop() {
  request_stop();
  if (loop_thread_.joinable()) wake_readers();
  wait();
}

void EventBase::wait() {
  if (loop_thread_.joinable() && std::this_thread::get_id() != loop_thread_.get_id()) {
    loop_thread_.join();
    loop_clock_.reset();  // its id may go to another thread now
  }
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
  } else {
    run_lanes();
  }
  running_ = false;
  log_->debug("Event loop of consumer {} stopped", consumer_name_);
}

void EventBase::run_lanes() {
  for (size_t k = 1; k < lanes_.size(); ++k) {
    Lane* l = lanes_[k].get();
    l->reader = std::thread([this, l] { reader_loop(*l); });
  }
  Lane& first = *lanes_.front();
  // The results of the batch in `handled` are held in `held` and go out
  // with the next read, in its round trip.
  ReadBatch batch, handled;
  Outbox held(*this, first, handled.messages);
  auto other_batch_waiting = [&] {
    std::lock_guard lock(lanes_mutex_);
    for (size_t k = 1; k < lanes_.size(); ++k)
      if (lanes_[k]->has_batch) return true;
    return false;
  };
  while (!stop_requested_.load()) {
    // Another lane's handler may publish what must come after them (a
    // model update's acknowledgement after steps of the old model).
    if (held.size() > 0 && other_batch_waiting()) send_results(first, held);
    handle_waiting_batches();
    if (stop_requested_.load()) break;
    first.quiet = !read_batch(first, reader_, batch, &held);
    if (!first.quiet) {
      std::swap(batch, handled);
      handle_batch(first, handled, &held);
    }
    for (size_t k = 1; k < lanes_.size(); ++k) flush_due(*lanes_[k], false);
  }
  send_results(first, held);
  // A stop requested without `stop` (from a handler, or a signal) ends
  // the readers' waits here.
  if (lanes_.size() > 1) wake_readers();
  batch_handled_.notify_all();
  for (auto& lane : lanes_)
    if (lane->reader.joinable()) lane->reader.join();
  for (auto& lane : lanes_) flush_due(*lane, true);
  // Batches read and not handled stay pending; they were never handed to a
  // handler.
  for (auto& lane : lanes_) {
    lane->has_batch = false;
    lane->batch = {};
  }
}

void EventBase::handle_waiting_batches() {
  ReadBatch batch;
  for (size_t k = 1; k < lanes_.size() && !stop_requested_.load(); ++k) {
    Lane& lane = *lanes_[k];
    {
      std::lock_guard lock(lanes_mutex_);
      if (!lane.has_batch) continue;
      batch = std::move(lane.batch);
    }
    handle_batch(lane, batch);
    {
      std::lock_guard lock(lanes_mutex_);
      lane.has_batch = false;
    }
    batch_handled_.notify_all();
  }
}

void EventBase::reader_loop(Lane& lane) {
  ReadBatch batch;
  while (!stop_requested_.load()) {
    {
      // A timed wait only to see a stop request (which may come from a
      // signal handler and so cannot notify).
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
    wake_loop(lane);
  }
}

std::chrono::milliseconds EventBase::begin_read(Lane& lane, StreamClient& client) {
  int64_t id = -1;
  if (can_wake_.load()) {
    try {
      id = client.client_id();  // asked once per connection
    } catch (const StreamCommandError& e) {
      can_wake_ = false;
      log_->warn("The server refuses CLIENT ID ({}); reads wait out their block period", e.what());
    }
  }
  std::lock_guard lock(lanes_mutex_);
  if (stop_requested_.load()) return std::chrono::milliseconds(0);
  if (&lane == lanes_.front().get())
    for (size_t k = 1; k < lanes_.size(); ++k)
      if (lanes_[k]->has_batch) return std::chrono::milliseconds(0);  // read without waiting
  lane.waiting_on = id;
  ++lane.waits;
  return lane.block;
}

void EventBase::end_read(Lane& lane) {
  std::lock_guard lock(lanes_mutex_);
  lane.waiting_on = -1;
}

bool EventBase::end_wait(StreamClient& via, Lane& target, const std::function<bool()>& wanted) {
  while (can_wake_.load()) {
    int64_t id = -1;
    uint64_t wait = 0;
    {
      std::lock_guard lock(lanes_mutex_);
      if (target.waiting_on < 0 || !wanted()) return false;
      id = target.waiting_on;
      wait = target.waits;
    }
    try {
      if (via.unblock(id)) return true;
    } catch (const StreamCommandError& e) {
      can_wake_ = false;
      log_->warn("The server refuses CLIENT UNBLOCK ({}); reads wait out their block period", e.what());
      return false;
    }
    // Not blocked: the read was announced and the server has not seen it
    // yet, or it has just returned. Again, until one or the other.
    {
      std::lock_guard lock(lanes_mutex_);
      if (target.waiting_on != id || target.waits != wait || !wanted()) return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return false;
}

void EventBase::wake_loop(Lane& lane) {
  try {
    end_wait(*lane.client, *lanes_.front(), [&] { return lane.has_batch && !stop_requested_.load(); });
  } catch (const std::exception& e) {
    // This reader's next read meets the lost connection and recovers.
    log_->debug("Could not wake the event loop: {}", e.what());
  }
}

void EventBase::wake_readers() {
  if (!can_wake_.load()) return;
  try {
    with_writer([&](StreamClient& c) {
      for (auto& lane : lanes_) end_wait(c, *lane, [] { return true; });
      return 0;
    });
  } catch (const std::exception& e) {
    // The reads end within their block period all the same.
    log_->debug("Could not end the waiting reads at stop: {}", e.what());
  }
}

bool EventBase::claim_from_gone(Lane& lane, StreamClient& client, Outbox* held) {
  // After this consumer's own pending entries: a read of those would hand
  // the claimed ones over again until they are acknowledged.
  if (!lane.pending_after.empty()) return false;
  const auto now = std::chrono::steady_clock::now();
  if (lane.gone.empty()) {
    if (now < lane.look_for_gone_at) return false;
    lane.look_for_gone_at = now + options_.gone_consumers.look_every;
    for (const auto& consumer : client.consumers(lane.topic, lane.group))
      if (const auto why = why_gone(consumer, lane.group, consumer_name_, lane.gone_rule, this_host())) {
        log_->info("Consumer {} of group {} on topic {} is gone ({}); {} entr{} it held taken over", consumer.name,
                   lane.group, lane.topic, *why, consumer.pending, consumer.pending == 1 ? "y" : "ies");
        lane.gone.push_back(consumer.name);
      }
  }
  while (!lane.gone.empty()) {
    const std::string& name = lane.gone.front();
    const auto pending = client.pending_of(lane.topic, lane.group, name, std::max(lane.count, kTakeOverChunk));
    if (pending.empty()) {
      try {
        if (client.delete_idle_consumer(lane.topic, lane.group, name))
          log_->debug("Removed consumer {} of group {} on topic {}", name, lane.group, lane.topic);
      } catch (const StreamCommandError& e) {
        // It holds nothing, so it pins nothing: it may stay.
        log_->warn("Could not remove consumer {} of group {} on topic {}: {}", name, lane.group, lane.topic, e.what());
      }
      lane.gone.erase(lane.gone.begin());
      continue;
    }
    // Their results must come before what these entries produce.
    if (held && held->size() > 0) send_results(lane, *held);
    // An entry another node claimed meanwhile has been idle for less than
    // the least of these: it stays that node's.
    std::vector<std::string> ids;
    ids.reserve(pending.size());
    int64_t least_idle = pending.front().idle_ms;
    for (const auto& p : pending) {
      ids.push_back(p.id);
      least_idle = std::min(least_idle, p.idle_ms);
    }
    lane.replies.clear();
    lane.replies.push_back(client.claim(lane.topic, lane.group, consumer_name_, std::chrono::milliseconds(least_idle), ids));
    lane.replies.back().claimed_entry_views(lane.entries);
    // None came (gone from the stream, or claimed by another node): the
    // next read looks again.
    return !lane.entries.empty();
  }
  return false;
}

bool EventBase::read_batch(Lane& lane, StreamClient& client, ReadBatch& batch, Outbox* held) {
  batch.messages.clear();
  batch.skipped.clear();
  batch.taken_over = false;
  // The entries are seen in the reply itself, which lives until this batch
  // is decoded.
  auto& entries = lane.entries;
  struct Done {
    Lane& lane;
    ~Done() {
      lane.entries.clear();
      lane.replies.clear();
    }
  } done{lane};
  try {
    batch.taken_over = claim_from_gone(lane, client, held);
    if (!batch.taken_over) {
      const auto block = begin_read(lane, client);
      struct Ended {
        EventBase& base;
        Lane& lane;
        ~Ended() { base.end_read(lane); }
      } ended{*this, lane};
      send_and_read(lane, client, held, block);
      lane.replies.back().read_entry_views(entries);
    }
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
  if (!batch.taken_over && !lane.pending_after.empty()) {
    // Pending entries come oldest first; the next read asks for those after
    // the last one, and new ones once none is left.
    if (entries.empty()) {
      lane.pending_after.clear();
      return false;
    }
    log_->info("Reading {} entr{} of topic {} delivered before and not acknowledged", entries.size(),
               entries.size() == 1 ? "y" : "ies", lane.topic);
    lane.pending_after = entries.back().id();
  }
  if (entries.empty()) return false;
  batch.messages.reserve(entries.size());
  for (const auto& entry : entries) {
    if (lane.accept && !lane.accept(entry)) {
      batch.skipped.emplace_back(entry.id());
      continue;
    }
    try {
      batch.messages.push_back(EventMessage::from_entry(entry));
    } catch (const std::exception& e) {
      // It would fail on every delivery: acknowledged with the batch.
      log_->error("Error parsing message {}: {}", entry.id(), e.what());
      batch.skipped.emplace_back(entry.id());
    }
  }
  return true;
}

void EventBase::send_and_read(Lane& lane, StreamClient& client, Outbox* held, std::chrono::milliseconds block) {
  const size_t appends = held ? held->appends_.size() : 0;
  // The acknowledgements ride along when results go out anyway, when
  // enough are due, after a quiet read, or once the oldest waited a block
  // period; so a node that ignores most of what it reads (a simulator on
  // the shared command stream) adds no command per read.
  const bool acking = held && !lane.due_acks.empty() &&
                      (appends > 0 || lane.quiet || static_cast<int>(lane.due_acks.size()) >= lane.count ||
                       std::chrono::steady_clock::now() - lane.due_since >= lane.block);
  const size_t total = appends + (acking ? 1 : 0) + 1;
  if (lane.commands.size() < total) lane.commands.resize(total);
  for (size_t i = 0; i < total; ++i) lane.commands[i].clear();
  for (size_t i = 0; i < appends; ++i)
    StreamClient::add_words(lane.commands[i], held->appends_[i], lane.maxlen_text);
  if (acking) StreamClient::ack_words(lane.commands[appends], lane.topic, lane.group, lane.due_acks);
  // Last: the server runs the appends before the read waits, and a waker's
  // CLIENT UNBLOCK ends the read alone.
  StreamClient::read_group_words(lane.commands[total - 1], lane.topic, lane.group, consumer_name_, lane.count_text,
                                 block.count() > 0 ? std::string_view(lane.block_text) : std::string_view(),
                                 lane.pending_after.empty() ? std::string_view(">") : std::string_view(lane.pending_after));
  auto& replies = lane.replies;
  // A read of pending entries never waits.
  const auto wait = lane.pending_after.empty() ? block : std::chrono::milliseconds(0);
  try {
    client.round_trip(std::span(lane.commands.data(), total), wait, replies);
  } catch (const StreamConnectionError&) {
    if (held) settle_sent(lane, *held, replies, acking);
    replies.clear();
    throw;
  }
  if (held) settle_sent(lane, *held, replies, acking);
}

void EventBase::settle_sent(Lane& lane, Outbox& held, const std::vector<StreamClient::Reply>& replies, bool acked) {
  const size_t appends = held.appends_.size();
  const size_t answered = std::min(replies.size(), appends);
  for (size_t i = 0; i < answered; ++i)
    if (replies[i].is_error()) note_refused(lane, held, i, replies[i].text());
  if (answered > 0 && retention_.enabled()) {
    try {
      with_writer([&](StreamClient& c) {
        apply_retention(c, held.appends_, answered);
        return 0;
      });
    } catch (const std::exception& e) {
      log_->warn("Could not apply the retention of the streams appended to: {}", e.what());
    }
  }
  if (acked && replies.size() > appends) {
    if (replies[appends].is_error())
      log_->error("Error acknowledging {} message(s) from topic {}: {}", lane.due_acks.size(), lane.topic,
                  replies[appends].text());
    lane.due_acks.clear();
  }  // else unanswered: they stay due, for the next round trip
  if (answered == appends) {
    held.clear_appends();
    held.settle(held.messages_.size());
    return;
  }
  // The connection broke before the server answered these: they go once
  // more on the writing connection (at least once), or the batch stays
  // pending.
  held.appends_.erase(held.appends_.begin(), held.appends_.begin() + static_cast<std::ptrdiff_t>(answered));
  held.answering_.erase(held.answering_.begin(), held.answering_.begin() + static_cast<std::ptrdiff_t>(answered));
  send_results(lane, held);
}

void EventBase::handle_batch(Lane& lane, ReadBatch& batch, Outbox* held) {
  if (lane.batch_handler) {
    handle_outbox_batch(lane, batch, held);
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

void EventBase::handle_outbox_batch(Lane& lane, ReadBatch& batch, Outbox* held) {
  Outbox own(*this, lane, batch.messages);
  Outbox& outbox = held ? *held : own;  // `held` views this same batch
  outbox.reset();
  try {
    const BatchFn& handler = batch.taken_over && lane.take_over ? lane.take_over : lane.batch_handler;
    if (!batch.messages.empty()) handler(batch.messages, outbox);
  } catch (const std::exception& e) {
    // As for a failing message handler: what was published goes out and
    // the batch is acknowledged, since it would fail again.
    log_->error("Error processing message {}: {}", batch.messages.front().message_id, e.what());
  }
  // Never handed over, so nothing of theirs can be missing.
  for (const auto& id : batch.skipped) lane.due(id);
  if (held) {
    // The results go with the lane's next read; a batch that published
    // nothing has nothing to wait for.
    if (outbox.size() == 0) outbox.settle(batch.messages.size());
    return;
  }
  send_results(lane, outbox);
  // A node that ignores most of what it reads pays one round trip per
  // answer, not per read.
  flush_due(lane, static_cast<int>(lane.due_acks.size()) >= lane.count);
}

void EventBase::send_results(Lane& lane, Outbox& outbox) {
  try {
    send_outbox(lane, outbox);
  } catch (const std::exception& e) {
    // The connection was lost: whether the appends are in is unknown, so
    // the batch stays pending.
    log_->error("Error publishing the results of {} message(s) from topic {}: {}",
                outbox.messages_.size() - outbox.acknowledged_, lane.topic, e.what());
    outbox.give_up();
    return;
  }
  outbox.settle(outbox.messages_.size());
}

void EventBase::note_refused(Lane& lane, Outbox& outbox, size_t index, const std::string& error) {
  const size_t n = outbox.messages_.size();
  outbox.refused_.resize(n, false);
  const std::string& stream = outbox.appends_[index].stream;
  if (const auto answering = outbox.answering_[index]; answering && *answering < n) {
    outbox.refused_[*answering] = true;
    log_->error("Stream {} refused the result of message {} from topic {}: {}; the message stays pending", stream,
                outbox.messages_[*answering].message_id, lane.topic, error);
  } else {
    for (size_t m = outbox.acknowledged_; m < n; ++m) outbox.refused_[m] = true;
    log_->error("Stream {} refused a result of {} message(s) from topic {}: {}; they stay pending", stream,
                n - outbox.acknowledged_, lane.topic, error);
  }
}

void EventBase::apply_retention(StreamClient& client, const std::vector<StreamClient::Append>& appends, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const std::string& stream = appends[i].stream;
    bool seen = false;
    for (size_t j = 0; j < i && !seen; ++j) seen = appends[j].stream == stream;
    if (seen) continue;
    try {
      retention_.after_append(client, stream);
    } catch (const std::exception& e) {
      log_->warn("Could not apply the retention of stream {}: {}", stream, e.what());
    }
  }
}

void EventBase::send_outbox(Lane& lane, Outbox& outbox) {
  if (outbox.appends_.empty()) return;
  auto result = with_writer([&](StreamClient& c) {
    auto sent = c.add_and_ack(lane.topic, lane.group, lane.due_acks, outbox.appends_, options_.stream_maxlen);
    apply_retention(c, outbox.appends_, outbox.appends_.size());
    return sent;
  });
  if (!result.ack_error.empty())
    log_->error("Error acknowledging {} message(s) from topic {}: {}", lane.due_acks.size(), lane.topic,
                result.ack_error);
  lane.due_acks.clear();
  for (size_t i = 0; i < result.appended.size(); ++i)
    if (!result.appended[i].ok()) note_refused(lane, outbox, i, result.appended[i].error);
  outbox.clear_appends();
}

void EventBase::flush_due(Lane& lane, bool now) {
  if (lane.due_acks.empty()) return;
  if (!now && std::chrono::steady_clock::now() - lane.due_since < lane.block) return;
  acknowledge(lane.topic, lane.group, lane.due_acks);
  lane.due_acks.clear();
}

template <typename Data>
void EventBase::Outbox::add_enveloped(const std::string& topic, const Data& data, const EnvelopeIds& ids,
                                      std::optional<size_t> answering) {
  const std::string& target = topic.empty() ? base_.options_.output_topic : topic;
  if (target.empty()) throw ValueError("No output topic to publish to");
  if (spare_.empty()) {
    appends_.emplace_back();
  } else {
    appends_.push_back(std::move(spare_.back()));
    spare_.pop_back();
  }
  auto& append = appends_.back();
  try {
    append.stream.assign(target);
    fill_envelope(append.fields, data, ids);
  } catch (...) {
    spare_.push_back(std::move(append));
    appends_.pop_back();
    throw;
  }
  answering_.push_back(answering);
}

void EventBase::Outbox::add(const std::string& topic, const Value& data, const EnvelopeIds& ids,
                            std::optional<size_t> answering) {
  add_enveloped(topic, data, ids, answering);
}

void EventBase::Outbox::add(const std::string& topic, std::span<const MessageItem> items, const EnvelopeIds& ids,
                            std::optional<size_t> answering) {
  add_enveloped(topic, items, ids, answering);
}

void EventBase::Outbox::clear_appends() {
  for (auto& append : appends_) spare_.push_back(std::move(append));
  appends_.clear();
  answering_.clear();
}

void EventBase::Outbox::settle(size_t handled) {
  handled = std::min(handled, messages_.size());
  for (size_t i = acknowledged_; i < handled; ++i)
    if (refused_.empty() || !refused_[i]) lane_.due(messages_[i].message_id);
  acknowledged_ = std::max(acknowledged_, handled);
}

void EventBase::Outbox::reset() {
  acknowledged_ = 0;
  refused_.clear();
}

void EventBase::Outbox::give_up() {
  clear_appends();
  acknowledged_ = messages_.size();
}

void EventBase::Outbox::send(size_t handled) {
  base_.send_outbox(lane_, *this);
  settle(handled);
  base_.flush_due(lane_, true);
}

void EventBase::recover(StreamClient& client, Lane* lane, const std::string& why) {
  log_->warn("{}; reconnecting with back-off", why);
  client.disconnect();
  auto delay = options_.reconnect_initial;
  for (int attempt = 1;; ++attempt) {
    if (!sleep_unless_stopped(delay)) return;
    reconnect_attempts_.fetch_add(1);
    try {
      client.connect();
      if (lane) {
        client.create_group(lane->topic, lane->group);
        // What the broken connection was delivered is pending under this
        // consumer: read first. Nodes may have gone meanwhile.
        lane->pending_after = "0";
        lane->look_for_gone_at = {};
      } else {
        ensure_groups(client);
      }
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

bool EventBase::copy_correlation_id(std::string& out) const {
  std::lock_guard lock(correlation_mutex_);
  if (!correlation_id_) return false;
  out.assign(*correlation_id_);
  return true;
}

Value EventBase::process_message(const EventMessage& message) {
  log_->debug("Message {} on {} left to the default handler", message.message_id, options_.input_topic);
  return Value();
}

}  // namespace zorvan_core::events
