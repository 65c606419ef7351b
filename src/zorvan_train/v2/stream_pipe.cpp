#include "zorvan_train/v2/stream_pipe.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <algorithm>

namespace zorvan_train::v2 {

namespace ev = zorvan_core::events;

namespace {

timeval timeval_of(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

std::string text_of(const redisReply* r) { return r && r->str ? std::string(r->str, r->len) : std::string(); }

[[noreturn]] void bad_reply() { throw ev::StreamCommandError("Unexpected stream reply from the server"); }

// The [id, [field, value, …]] items of one stream of a read reply.
void append_entries(const redisReply* list, std::vector<ev::StreamEntry>& out) {
  if (!list || list->type != REDIS_REPLY_ARRAY) bad_reply();
  for (size_t i = 0; i < list->elements; ++i) {
    const redisReply* e = list->element[i];
    if (!e || e->type != REDIS_REPLY_ARRAY || e->elements < 2) bad_reply();
    ev::StreamEntry& entry = out.emplace_back();
    entry.id = text_of(e->element[0]);
    const redisReply* fields = e->element[1];
    // An entry trimmed away while pending comes back without fields.
    if (fields && fields->type == REDIS_REPLY_ARRAY) {
      entry.fields.reserve(fields->elements / 2);
      for (size_t f = 0; f + 1 < fields->elements; f += 2)
        entry.fields.emplace_back(text_of(fields->element[f]), text_of(fields->element[f + 1]));
    }
  }
}

// The [stream, entries] items of a read reply (nil: none).
template <typename Each>
void for_each_stream(const redisReply* r, Each&& each) {
  if (!r || r->type == REDIS_REPLY_NIL) return;
  if (r->type != REDIS_REPLY_ARRAY) bad_reply();
  for (size_t s = 0; s < r->elements; ++s) {
    const redisReply* per_stream = r->element[s];
    if (!per_stream || per_stream->type != REDIS_REPLY_ARRAY || per_stream->elements < 2) bad_reply();
    each(per_stream->element[0], per_stream->element[1]);
  }
}

}  // namespace

// --- replies -------------------------------------------------------------------

StreamPipe::Reply::Reply(redisReply* raw) : raw_(raw) {}
StreamPipe::Reply::~Reply() {
  if (raw_) freeReplyObject(raw_);
}
StreamPipe::Reply::Reply(Reply&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
StreamPipe::Reply& StreamPipe::Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (raw_) freeReplyObject(raw_);
    raw_ = std::exchange(other.raw_, nullptr);
  }
  return *this;
}

bool StreamPipe::Reply::is_error() const { return raw_ && raw_->type == REDIS_REPLY_ERROR; }

std::string StreamPipe::Reply::text() const { return text_of(raw_); }

std::vector<ev::StreamEntry> StreamPipe::Reply::entries() const {
  if (is_error()) throw ev::StreamCommandError(text());
  std::vector<ev::StreamEntry> out;
  for_each_stream(raw_, [&](const redisReply*, const redisReply* list) { append_entries(list, out); });
  return out;
}

std::vector<std::pair<std::string, std::string>> StreamPipe::Reply::first_ids() const {
  if (is_error()) throw ev::StreamCommandError(text());
  std::vector<std::pair<std::string, std::string>> out;
  for_each_stream(raw_, [&](const redisReply* name, const redisReply* list) {
    if (!list || list->type != REDIS_REPLY_ARRAY) bad_reply();
    if (list->elements == 0) return;
    const redisReply* first = list->element[0];
    if (!first || first->type != REDIS_REPLY_ARRAY || first->elements < 1) bad_reply();
    out.emplace_back(text_of(name), text_of(first->element[0]));
  });
  return out;
}

// --- batches -------------------------------------------------------------------

std::string_view StreamPipe::Batch::keep(std::string text) { return owned_.emplace_back(std::move(text)); }

void StreamPipe::Batch::add(std::string_view stream, const ev::EnvelopeFields& fields,
                            std::optional<int64_t> approx_maxlen) {
  auto& argv = commands_.emplace_back();
  argv.reserve(6 + 2 * fields.size());
  argv.insert(argv.end(), {"XADD", stream});
  if (approx_maxlen) argv.insert(argv.end(), {"MAXLEN", "~", keep(std::to_string(*approx_maxlen))});
  argv.emplace_back("*");
  for (const auto& [name, value] : fields) argv.insert(argv.end(), {name, value});
}

void StreamPipe::Batch::ack(std::string_view stream, std::string_view group, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  auto& argv = commands_.emplace_back();
  argv.reserve(3 + ids.size());
  argv.insert(argv.end(), {"XACK", stream, group});
  for (const auto& id : ids) argv.emplace_back(id);
}

void StreamPipe::Batch::read_group(std::string_view stream, std::string_view group, std::string_view consumer,
                                   int count) {
  commands_.push_back(
      {"XREADGROUP", "GROUP", group, consumer, "COUNT", keep(std::to_string(count)), "STREAMS", stream, ">"});
}

void StreamPipe::Batch::wait_for_entries(const std::vector<std::pair<std::string_view, std::string_view>>& streams_after,
                                         std::chrono::milliseconds block) {
  auto& argv = commands_.emplace_back();
  argv.insert(argv.end(), {"XREAD", "COUNT", "1"});
  // BLOCK 0 would wait for ever: a zero wait leaves BLOCK out.
  if (block.count() > 0) {
    argv.insert(argv.end(), {"BLOCK", keep(std::to_string(block.count()))});
    block_ = std::max(block_, block);
  }
  argv.emplace_back("STREAMS");
  for (const auto& [stream, after] : streams_after) argv.emplace_back(stream);
  for (const auto& [stream, after] : streams_after) argv.emplace_back(after);
}

// --- the connection --------------------------------------------------------------

StreamPipe::StreamPipe(ev::RedisUrl url, ev::StreamClientOptions options)
    : url_(std::move(url)), options_(options) {}

StreamPipe::~StreamPipe() { disconnect(); }

void StreamPipe::disconnect() {
  if (context_) redisFree(std::exchange(context_, nullptr));
}

void StreamPipe::lost(const char* what) {
  std::string why = context_ && context_->errstr[0] ? context_->errstr : "connection closed";
  disconnect();
  throw ev::StreamConnectionError(std::string(what) + " Redis at " + url_.masked() + ": " + why);
}

void StreamPipe::connect() {
  if (context_) return;
  redisContext* c = redisConnectWithTimeout(url_.host.c_str(), url_.port, timeval_of(options_.connect_timeout));
  if (!c || c->err) {
    const std::string why = c ? c->errstr : "cannot allocate a connection";
    if (c) redisFree(c);
    throw ev::StreamConnectionError("Cannot connect to Redis at " + url_.masked() + ": " + why);
  }
  context_ = c;
  Batch hello;
  if (!url_.password.empty()) {
    if (url_.username.empty())
      hello.commands_.push_back({"AUTH", url_.password});
    else
      hello.commands_.push_back({"AUTH", url_.username, url_.password});
  }
  if (url_.db != 0) hello.commands_.push_back({"SELECT", hello.keep(std::to_string(url_.db))});
  if (hello.empty()) return;
  for (const Reply& r : round_trip(hello)) {
    if (r.is_error()) {
      // The server's text ("WRONGPASS …") names no secret.
      const std::string why = r.text();
      disconnect();
      throw ev::StreamConnectionError("Cannot connect to Redis at " + url_.masked() + ": " + why);
    }
  }
}

std::vector<StreamPipe::Reply> StreamPipe::round_trip(const Batch& batch) {
  connect();
  std::vector<Reply> replies;
  if (batch.empty()) return replies;
  redisSetTimeout(context_, timeval_of(batch.longest_block() + options_.command_timeout));
  for (const auto& command : batch.commands_) {
    argv_.clear();
    lengths_.clear();
    for (std::string_view a : command) {
      argv_.push_back(a.data());
      lengths_.push_back(a.size());
    }
    if (redisAppendCommandArgv(context_, static_cast<int>(argv_.size()), argv_.data(), lengths_.data()) != REDIS_OK)
      lost("Lost connection to");
  }
  replies.reserve(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(context_, &raw) != REDIS_OK || !raw) lost("Lost connection to");
    replies.emplace_back(static_cast<redisReply*>(raw));
  }
  return replies;
}

}  // namespace zorvan_train::v2
