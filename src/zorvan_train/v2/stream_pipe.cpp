/*
 * Queues Redis stream commands in a batch, sends them together over one client connection and
 * wraps the raw replies for reading. The batch stores arguments as string views, so stream names,
 * ids and field values passed in must stay alive and unchanged until the round trip is done.
 * Numbers turned into text have no outside owner, so the batch keeps those strings itself. Replies
 * are checked for errors only when they are read.
 */
#include "zorvan_train/v2/stream_pipe.h"

#include <hiredis/hiredis.h>

#include <algorithm>

namespace zorvan_train::v2 {

namespace ev = zorvan_core::events;

namespace {

[[noreturn]] void bad_reply() { throw ev::StreamCommandError("Unexpected stream reply from the server"); }

// The explicit length keeps zero bytes inside a value; a null reply or one without a string gives
// empty text.
std::string text_of(const redisReply* r) { return r && r->str ? std::string(r->str, r->len) : std::string(); }

}  // namespace

// --- replies -------------------------------------------------------------------

StreamPipe::Reply::Reply(redisReply* raw) : reply_(raw) {}
StreamPipe::Reply::~Reply() = default;
StreamPipe::Reply::Reply(Reply&&) noexcept = default;
StreamPipe::Reply& StreamPipe::Reply::operator=(Reply&&) noexcept = default;

bool StreamPipe::Reply::is_error() const { return reply_.is_error(); }

std::string StreamPipe::Reply::text() const { return reply_.text(); }

std::vector<ev::StreamEntry> StreamPipe::Reply::entries() const { return reply_.read_entries(); }

// Pairs each stream with the id of its first entry: [[a, [[5-0, …], [6-0, …]]], [b, []]] gives
// just (a, 5-0). A nil reply, as from a blocking read that timed out, gives an empty list.
std::vector<std::pair<std::string, std::string>> StreamPipe::Reply::first_ids() const {
  if (is_error()) throw ev::StreamCommandError(text());
  std::vector<std::pair<std::string, std::string>> out;
  const redisReply* r = reply_.get();
  if (!r || r->type == REDIS_REPLY_NIL) return out;
  if (r->type != REDIS_REPLY_ARRAY) bad_reply();
  for (size_t s = 0; s < r->elements; ++s) {
    // [stream, [[id, fields], …]]
    const redisReply* per_stream = r->element[s];
    if (!per_stream || per_stream->type != REDIS_REPLY_ARRAY || per_stream->elements < 2) bad_reply();
    const redisReply* list = per_stream->element[1];
    if (!list || list->type != REDIS_REPLY_ARRAY) bad_reply();
    if (list->elements == 0) continue;
    const redisReply* first = list->element[0];
    if (!first || first->type != REDIS_REPLY_ARRAY || first->elements < 1) bad_reply();
    out.emplace_back(text_of(per_stream->element[0]), text_of(first->element[0]));
  }
  return out;
}

// --- batches -------------------------------------------------------------------

std::string_view StreamPipe::Batch::keep(std::string text) { return owned_.emplace_back(std::move(text)); }

void StreamPipe::Batch::add(std::string_view stream, const ev::EnvelopeFields& fields,
                            std::optional<int64_t> approx_maxlen) {
  auto& argv = commands_.emplace_back();
  // Room for XADD, the stream, three MAXLEN parts and the id, plus a name and value per field: 10
  // for two fields.
  argv.reserve(6 + 2 * fields.size());
  argv.insert(argv.end(), {"XADD", stream});
  if (approx_maxlen) argv.insert(argv.end(), {"MAXLEN", "~", keep(std::to_string(*approx_maxlen))});
  argv.emplace_back("*");
  for (const auto& [name, value] : fields) argv.insert(argv.end(), {name, value});
}

void StreamPipe::Batch::ack(std::string_view stream, std::string_view group, const std::vector<std::string>& ids) {
  // XACK needs at least one id. An empty list queues no command, so it has no reply either.
  if (ids.empty()) return;
  auto& argv = commands_.emplace_back();
  argv.reserve(3 + ids.size());
  argv.insert(argv.end(), {"XACK", stream, group});
  for (const auto& id : ids) argv.emplace_back(id);
}

void StreamPipe::Batch::read_group(std::string_view stream, std::string_view group, std::string_view consumer,
                                   int count) {
  // The id ">" asks for entries not yet delivered to any consumer of the group.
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
    // Keeps the longest wait in the batch, which round_trip passes to the client: 500 ms then 2000
    // ms leaves 2000.
    block_ = std::max(block_, block);
  }
  argv.emplace_back("STREAMS");
  // XREAD takes all the names first, then the ids in the same order: a b 5-0 7-0.
  for (const auto& [stream, after] : streams_after) argv.emplace_back(stream);
  for (const auto& [stream, after] : streams_after) argv.emplace_back(after);
}

// --- the connection --------------------------------------------------------------

StreamPipe::StreamPipe(ev::RedisUrl url, ev::StreamClientOptions options) : client_(std::move(url), options) {}

StreamPipe::~StreamPipe() = default;

void StreamPipe::connect() { client_.connect(); }

void StreamPipe::disconnect() { client_.disconnect(); }

std::vector<StreamPipe::Reply> StreamPipe::round_trip(const Batch& batch) {
  auto raw = client_.round_trip(batch.commands_, batch.longest_block());
  std::vector<Reply> replies;
  replies.reserve(raw.size());
  // Releasing hands the pointer to the new Reply, so it isn't freed twice.
  for (auto& r : raw) replies.emplace_back(r.release());
  return replies;
}

}  // namespace zorvan_train::v2
