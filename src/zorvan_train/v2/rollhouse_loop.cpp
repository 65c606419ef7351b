// RollhouseEventBase: the batched stream traffic of the run loop.
//
// A pass is one round trip. It sends what the previous pass produced — its
// appends in the order the handlers made them (one transaction when they
// hold several simulator commands, so that a simulator node blocked on the
// shared command stream is woken once for all of them), then the
// acknowledgements of the entries it handled, so an entry is acknowledged
// only once what it produced is in — then reads the skill-action stream
// through its group with a wait (XREADGROUP BLOCK), then the
// simulator-information stream through its group. The server runs a
// pipeline's commands in order: when the skill-action stream has new
// entries the read takes them at once; when it has none, the server holds
// the read until one comes, and the read behind it then takes the
// simulator halves, so an idle loop neither polls nor sleeps and a busy one
// spends one command on waiting and reading. The simulator-information
// stream does not end the wait: the skill node answers a simulator half the
// manager reads too, so the skill half that ends the wait finds its
// simulator half in already, and a step costs the loop one pass rather
// than one per half. What comes there alone is read when the wait runs out
// (100 ms at most). The resume stream, which rarely has entries, is read
// behind them at least every 100 ms (every idle pass), however busy the
// step streams are.

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "zorvan_core/errors.h"
#include "zorvan_core/events/event_message.h"
#include "zorvan_core/events/gone_consumers.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_train/v2/rollhouse.h"

namespace zorvan_train::v2 {

namespace ev = zorvan_core::events;
using std::chrono::milliseconds;

namespace {

// The longest wait on the server while idle: the halt test, due restarts
// and a halt request are looked at least this often.
constexpr milliseconds kIdleWait{100};

}  // namespace

void RollhouseEventBase::open_loop_streams() {
  if (loop_streams_.empty()) {
    const auto handler = [this](void (RollhouseEventBase::*handle)(const ev::EventMessage&)) {
      return ProcessFn([this, handle](const ev::EventMessage& m) {
        (this->*handle)(m);
        return Value();
      });
    };
    loop_streams_.push_back({sim_info_topic, consumer_group(), 10,
                             [this](const ev::EventMessage& m) { return process_message(m); },
                             "Error dispatching sim observation message ", "Error reading sim observation messages: ",
                             true});
    loop_streams_.push_back({skill_action_topic, consumer_group() + "-skill", 10,
                             handler(&RollhouseEventBase::_handle_skill_action_message),
                             "Error dispatching skill action message ", "Error reading skill action messages: ",
                             true, /*waits=*/true});
    loop_streams_.push_back({resume_topic, consumer_group() + "-resume", 5,
                             handler(&RollhouseEventBase::handle_resume_message), "Error dispatching resume message ",
                             "Error reading resume messages: ", false});
  }
  if (!pipe_) pipe_ = std::make_unique<StreamPipe>(ev::RedisUrl::parse(options().redis_url), options().client);
  ev::StreamClient client(ev::RedisUrl::parse(options().redis_url), options().client);
  for (LoopStream& s : loop_streams_) {
    s.more = false;
    s.read_at = {};
    drop_gone_managers(client, s);
    // Entries this consumer was delivered and never acknowledged (a
    // connection lost before) are read first.
    const std::string consumer = consumer_name();
    auto replies = client.round_trip({{"XPENDING", s.topic, s.group, "-", "+", "1", consumer}});
    s.pending_after = replies.at(0).elements() > 0 ? "0" : "";
  }
}

void RollhouseEventBase::drop_gone_managers(ev::StreamClient& client, const LoopStream& s) {
  // A manager killed between a read and its acknowledgement leaves its
  // entries pending under its consumer, and retention never trims below
  // them. They belong to episodes no manager follows any more: they are
  // acknowledged, not handled, and the consumer is removed.
  for (const auto& consumer : client.consumers(s.topic, s.group)) {
    const auto why =
        ev::why_gone(consumer, consumer_group(), consumer_name(), ev::GoneRule{}, ev::this_host());
    if (!why) continue;
    int64_t acknowledged = 0;
    for (;;) {
      const auto held = client.pending_of(s.topic, s.group, consumer.name, 500);
      if (held.empty()) break;
      ev::StreamClient::CommandWords ack = {"XACK", s.topic, s.group};
      for (const auto& entry : held) ack.push_back(entry.id);
      client.round_trip({ack});
      acknowledged += static_cast<int64_t>(held.size());
    }
    if (client.delete_idle_consumer(s.topic, s.group, consumer.name))
      rlog_->info("Consumer {} of group {} on '{}' is gone ({}); {} entries it held acknowledged and the consumer "
                  "removed",
                  consumer.name, s.group, s.topic, *why, acknowledged);
  }
}

void RollhouseEventBase::send(const StreamPipe::Batch& batch, std::vector<StreamPipe::Reply>& replies) {
  loop_commands_.fetch_add(static_cast<int64_t>(batch.size()));
  loop_round_trips_.fetch_add(1);
  pipe_->round_trip(batch, replies);
}

Value RollhouseEventBase::take_half(const ev::EventMessage& message) {
  if (movable_message_ != &message) return message.data;
  ev::EventMessage* own = std::exchange(movable_message_, nullptr);  // taken once: nothing reads it after
  return std::move(own->data);
}

milliseconds RollhouseEventBase::idle_wait() const {
  if (halt_pending_) return milliseconds(0);
  if (restarts_due_.empty()) return kIdleWait;
  double first = restarts_due_.begin()->second;
  for (const auto& [sim_id, at] : restarts_due_) first = std::min(first, at);
  const double left_ms = (first - now()) * 1000.0;
  if (left_ms <= 1.0) return milliseconds(1);
  return std::min(kIdleWait, milliseconds(static_cast<int64_t>(left_ms)));
}

bool RollhouseEventBase::queues_appends() const {
  return queueing_thread_ != std::thread::id() && std::this_thread::get_id() == queueing_thread_;
}

void RollhouseEventBase::queue_append(Value& data, const std::optional<std::string>& correlation_id,
                                      const std::string& topic) {
  if (correlation_id && !correlation_id->empty()) {
    if (!data.is_dict()) throw zorvan_core::TypeError("A message with a request id must be a map");
    data.as_dict().set("request_id", *correlation_id);
  }
  // Written and checked in one walk of the map.
  plain_json_to(begin_queued_text(), data);
  end_queued_text(topic);
}

std::string& RollhouseEventBase::begin_queued_text() {
  if (queued_ == queued_appends_.size()) queued_appends_.emplace_back();
  ev::EnvelopeFields& fields = queued_appends_[queued_].fields;
  if (fields.empty()) fields.emplace_back("data", std::string());
  fields[0].second.clear();
  return fields[0].second;
}

void RollhouseEventBase::end_queued_text(const std::string& topic) {
  if (!connected()) throw zorvan_core::Error("Not connected to Redis");
  // The envelope of make_envelope, around the text written already.
  QueuedAppend& a = queued_appends_[queued_];
  a.stream.assign(topic);
  ev::EnvelopeFields& fields = a.fields;
  const bool session = copy_correlation_id(session_text_) && !session_text_.empty();
  fields.resize(session ? 4 : 2);
  fields[1].first.assign("timestamp");
  fields[1].second.clear();
  zorvan_core::py_repr_to(fields[1].second, ev::wall_clock_seconds());
  if (session) {
    fields[2].first.assign("correlation_id");
    fields[2].second.assign(session_text_);
    fields[3].first.assign("unique_id");
    fields[3].second.assign(session_text_);
  }
  ++queued_;
}

size_t RollhouseEventBase::add_queued(StreamPipe::Batch& batch, std::vector<size_t>& acked) {
  // Several commands to the simulators go as one transaction (with the
  // pass's other appends): every simulator node reads the shared command
  // stream, and a blocked reader is woken once for all of them rather than
  // by the first and then read again. One command alone needs none.
  const std::span<const QueuedAppend> queued(queued_appends_.data(), queued_);
  const auto commands = std::count_if(queued.begin(), queued.end(),
                                      [this](const QueuedAppend& a) { return a.stream == sim_input_topic; });
  const bool together = commands > 1;
  if (together) batch.begin_transaction();
  for (const QueuedAppend& a : queued) batch.add(a.stream, a.fields, options().stream_maxlen);
  if (together) batch.end_transaction();
  acked.clear();
  for (size_t i = 0; i < loop_streams_.size(); ++i) {
    if (loop_streams_[i].acks.empty()) continue;
    batch.ack(loop_streams_[i].topic, loop_streams_[i].group, loop_streams_[i].acks);
    acked.push_back(i);
  }
  return queued_ + acked.size();
}

void RollhouseEventBase::settle_queued(const std::vector<StreamPipe::Reply>& replies, const std::vector<size_t>& acked) {
  const size_t appends = queued_;
  const bool debug = rlog_->should_log(spdlog::level::debug);  // the ids' text only when it is logged
  for (size_t i = 0; i < appends; ++i) {
    if (replies[i].is_error())
      rlog_->error("Error publishing message: {}", replies[i].text());
    else if (debug)
      rlog_->debug("Published message {} to topic '{}'", replies[i].text(), queued_appends_[i].stream);
  }
  for (size_t k = 0; k < acked.size(); ++k) {
    const StreamPipe::Reply& reply = replies[appends + k];
    if (!reply.is_error()) continue;
    const LoopStream& s = loop_streams_[acked[k]];
    for (const auto& id : s.acks) rlog_->error("Error acknowledging message {} from topic {}: {}", id, s.topic, reply.text());
  }
  if (loop_retention_.enabled() && appends > 0) {
    try {
      if (!retention_client_)
        retention_client_ = std::make_unique<ev::StreamClient>(ev::RedisUrl::parse(options().redis_url), options().client);
      std::vector<std::string_view> trimmed;
      for (const QueuedAppend& a : std::span<const QueuedAppend>(queued_appends_.data(), appends)) {
        if (std::find(trimmed.begin(), trimmed.end(), a.stream) != trimmed.end()) continue;
        trimmed.push_back(a.stream);
        loop_retention_.after_append(*retention_client_, a.stream);
      }
    } catch (const std::exception& e) {
      // The entries are in: a failed trim must not send them again.
      rlog_->warn("Could not apply the retention of the streams appended to: {}", e.what());
    }
  }
  queued_ = 0;
  for (size_t i : acked) loop_streams_[i].acks.clear();
}

void RollhouseEventBase::flush_queued() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    StreamPipe::Batch batch;
    std::vector<size_t> acked;
    if (add_queued(batch, acked) == 0) return;
    try {
      std::vector<StreamPipe::Reply> replies;
      send(batch, replies);
      settle_queued(replies, acked);
      return;
    } catch (const ev::StreamConnectionError& e) {
      // A server that restarted since the last pass: one fresh connection,
      // one more try.
      if (attempt == 1) {
        rlog_->error("Error publishing message: {}", e.what());
        return;
      }
    }
  }
}

void RollhouseEventBase::run_pass() {
  // The pass's buffers live from pass to pass: a busy loop allocates none
  // of them again.
  StreamPipe::Batch& batch = pass_.batch;
  std::vector<size_t>& acked = pass_.acked;
  batch.clear();
  const size_t writes = add_queued(batch, acked);
  // Entries known to wait (pending ones, or those a full read left
  // behind) are not held by the wait.
  bool waiting_entries = false;
  for (const LoopStream& s : loop_streams_) waiting_entries = waiting_entries || !s.pending_after.empty() || s.more;
  const milliseconds wait = waiting_entries ? milliseconds(0) : idle_wait();
  const auto began = std::chrono::steady_clock::now();
  std::vector<size_t>& reading = pass_.reading;
  reading.clear();
  const auto read = [&](size_t i, milliseconds block) {
    const LoopStream& s = loop_streams_[i];
    batch.read_group(s.topic, s.group, consumer_name(), s.count,
                     s.pending_after.empty() ? std::string_view(">") : std::string_view(s.pending_after), block);
    reading.push_back(i);
  };
  // The waiting read first: the reads behind it run once it has ended.
  for (size_t i = 0; i < loop_streams_.size(); ++i)
    if (loop_streams_[i].waits) read(i, wait);
  for (size_t i = 0; i < loop_streams_.size(); ++i) {
    LoopStream& s = loop_streams_[i];
    if (s.waits) continue;
    if (s.every_pass || s.more || !s.pending_after.empty() || began - s.read_at >= kIdleWait)
      read(i, milliseconds(0));
  }

  std::vector<StreamPipe::Reply>& replies = pass_.replies;
  try {
    send(batch, replies);
  } catch (const std::exception& e) {
    // What was queued stays queued and goes with the next round trip.
    read_failed(loop_streams_.front().topic, e);
    // A broken connection may have been delivered entries that never came
    // back: they are pending under this consumer, read first.
    if (dynamic_cast<const ev::StreamConnectionError*>(&e))
      for (LoopStream& s : loop_streams_) s.pending_after = "0";
    return;
  }
  settle_queued(replies, acked);

  auto& got = pass_.got;
  got.resize(loop_streams_.size());
  for (auto& entries : got) entries.clear();
  for (size_t k = 0; k < reading.size(); ++k) {
    const size_t i = reading[k];
    LoopStream& s = loop_streams_[i];
    s.read_at = began;
    try {
      replies[writes + k].entry_views(got[i]);
    } catch (const std::exception& e) {
      read_failed(s.topic, e);
      s.more = true;  // read again next pass
      continue;
    }
    if (!s.pending_after.empty()) {
      // Oldest first: the next read asks for those after the last one, new
      // ones once none is left.
      if (got[i].empty()) {
        s.pending_after.clear();
        s.more = true;
      } else {
        rlog_->info("Reading {} entr{} of topic {} delivered before and not acknowledged", got[i].size(),
                    got[i].size() == 1 ? "y" : "ies", s.topic);
        s.pending_after = got[i].back().id();
      }
      continue;
    }
    // A full batch may have left entries behind.
    s.more = got[i].size() >= static_cast<size_t>(s.count);
  }
  // The fixed order of a pass: simulator information, skill actions, resume.
  // The entries are decoded from the replies in place; the replies are
  // freed once they are handled rather than kept until the next pass.
  for (size_t i = 0; i < loop_streams_.size(); ++i) handle_batch(loop_streams_[i], got[i]);
  for (auto& entries : got) entries.clear();
  replies.clear();
}

void RollhouseEventBase::handle_batch(LoopStream& s, std::span<const ev::StreamEntryView> entries) {
  if (entries.empty()) return;
  try {
    std::vector<ev::EventMessage>& messages = pass_.messages;
    ev::decode_entries(entries, rlog_, messages, &s.acks);
    messages_in_pass_ += static_cast<int64_t>(entries.size());
    for (auto& message : messages) {
      movable_message_ = &message;
      try {
        dispatch_message(message, s.handler, [&s, &message] { s.acks.push_back(message.message_id); }, false);
        movable_message_ = nullptr;
      } catch (const std::exception& e) {
        movable_message_ = nullptr;
        rlog_->error("{}{}: {}", s.dispatch_error, message.message_id, e.what());
        s.acks.push_back(message.message_id);
      }
    }
  } catch (const std::exception& e) {
    rlog_->error("{}{}", s.read_error, e.what());
  }
}

}  // namespace zorvan_train::v2
