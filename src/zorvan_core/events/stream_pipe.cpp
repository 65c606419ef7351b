/*
 * Turns stream commands into word lists for one pipelined send and sorts the raw answers back into
 * one reply per command. The Batch methods each claim the next slot of a reused array, and
 * `round_trip` passes the first `size_` slots to the client without changing the batch. If there
 * is a transaction, the recorded positions of MULTI and EXEC tell it where EXEC's results belong.
 * Before filling a batch for another trip, the caller must `clear` it.
 */
#include "zorvan_core/events/stream_pipe.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <charconv>
#include <span>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zorvan_core::events {

namespace {

std::string text_of(const redisReply* r) { return r && r->str ? std::string(r->str, r->len) : std::string(); }

// An error reply of our own, freed as the server's are (freeReplyObject).
redisReply* error_reply(const std::string& text) {
  // Zeroed, so the fields not set below hold nothing for freeReplyObject to follow. Both blocks
  // come from the C allocator because hiredis frees with that by default.
  auto* r = static_cast<redisReply*>(std::calloc(1, sizeof(redisReply)));
  char* str = static_cast<char*>(std::malloc(text.size() + 1));
  if (!r || !str) {
    std::free(r);
    std::free(str);
    throw std::bad_alloc();
  }
  std::memcpy(str, text.data(), text.size());
  str[text.size()] = '\0';
  r->type = REDIS_REPLY_ERROR;
  r->str = str;
  r->len = text.size();
  return r;
}

}  // namespace

// --- replies -------------------------------------------------------------------

StreamPipe::Reply::Reply(redisReply* raw) : reply_(raw) {}
StreamPipe::Reply::~Reply() = default;
StreamPipe::Reply::Reply(Reply&&) noexcept = default;
StreamPipe::Reply& StreamPipe::Reply::operator=(Reply&&) noexcept = default;

bool StreamPipe::Reply::is_error() const { return reply_.is_error(); }

std::string StreamPipe::Reply::text() const { return reply_.text(); }

std::vector<StreamEntry> StreamPipe::Reply::entries() const { return reply_.read_entries(); }

void StreamPipe::Reply::entry_views(std::vector<StreamEntryView>& out) const { reply_.read_entry_views(out); }

// --- batches -------------------------------------------------------------------

std::string_view StreamPipe::Batch::keep(std::string_view text) {
  // Slots are overwritten, and growing a deque at its end moves no element, so views handed out
  // earlier in the batch stay valid until `clear` lets their slots be used again.
  if (owned_used_ == owned_.size()) owned_.emplace_back();
  std::string& slot = owned_[owned_used_++];
  slot.assign(text);
  return slot;
}

StreamClient::CommandWords& StreamPipe::Batch::next_command() {
  if (size_ == commands_.size()) commands_.emplace_back();
  // The reference is good until the next call, which may grow `commands_` and move its elements.
  StreamClient::CommandWords& words = commands_[size_++];
  words.clear();
  return words;
}

void StreamPipe::Batch::drop_last_command() { --size_; }

void StreamPipe::Batch::clear() {
  size_ = 0;
  owned_used_ = 0;
  block_ = std::chrono::milliseconds(0);
  multi_.reset();
  exec_.reset();
}

namespace {

// Decimal text of a number, without a heap allocation.
struct Decimal {
  char text[24];
  size_t size;
  explicit Decimal(int64_t v) {
    // Room enough for the longest value: the lowest int64_t takes 20 characters, sign included.
    // to_chars writes no terminator, hence the stored size.
    const auto r = std::to_chars(text, text + sizeof text, v);
    size = static_cast<size_t>(r.ptr - text);
  }
  std::string_view view() const { return {text, size}; }
};

}  // namespace

void StreamPipe::Batch::add(std::string_view stream, const EnvelopeFields& fields,
                            std::optional<int64_t> approx_maxlen) {
  auto& argv = next_command();
  // At most six words besides the fields: XADD, the stream, MAXLEN, ~, the limit and *. Two fields
  // with a limit make 10.
  argv.reserve(6 + 2 * fields.size());
  argv.insert(argv.end(), {"XADD", stream});
  // The Decimal dies at the end of this statement, so `keep` copies its text into the batch.
  if (approx_maxlen) argv.insert(argv.end(), {"MAXLEN", "~", keep(Decimal(*approx_maxlen).view())});
  argv.emplace_back("*");
  for (const auto& [name, value] : fields) argv.insert(argv.end(), {name, value});
}

void StreamPipe::Batch::ack(std::string_view stream, std::string_view group, const std::vector<std::string>& ids) {
  // XACK without an id is an error to the server. Nothing is queued, so the round trip has no
  // reply for this call either.
  if (ids.empty()) return;
  auto& argv = next_command();
  argv.reserve(3 + ids.size());
  argv.insert(argv.end(), {"XACK", stream, group});
  for (const auto& id : ids) argv.emplace_back(id);
}

void StreamPipe::Batch::read_group(std::string_view stream, std::string_view group, std::string_view consumer,
                                   int count, std::string_view after, std::chrono::milliseconds block) {
  const std::string_view count_text = keep(Decimal(count).view());
  // BLOCK 0 would wait for ever, and the server holds no read of pending
  // entries: a read that cannot wait leaves BLOCK out.
  const bool waits = block.count() > 0 && after == ">";
  const std::string_view block_text = waits ? keep(Decimal(block.count()).view()) : std::string_view();
  auto& argv = next_command();
  argv.insert(argv.end(), {"XREADGROUP", "GROUP", group, consumer, "COUNT", count_text});
  if (waits) {
    argv.insert(argv.end(), {"BLOCK", block_text});
    block_ = std::max(block_, block);
  }
  argv.insert(argv.end(), {"STREAMS", stream, after});
}

void StreamPipe::Batch::begin_transaction() {
  if (multi_) throw StreamCommandError("A batch holds one transaction at most");
  multi_ = size_;
  next_command().emplace_back("MULTI");
}

void StreamPipe::Batch::end_transaction() {
  if (!multi_ || exec_) throw StreamCommandError("No transaction to end");
  // With MULTI at index 2 and `size_` 3, no command came between: `size_` goes back to 2 and the
  // batch may begin a transaction again.
  if (*multi_ + 1 == size_) {  // nothing in it
    drop_last_command();
    multi_.reset();
    return;
  }
  exec_ = size_;
  next_command().emplace_back("EXEC");
}

// --- the connection --------------------------------------------------------------

StreamPipe::StreamPipe(RedisUrl url, StreamClientOptions options) : client_(std::move(url), options) {}

StreamPipe::~StreamPipe() = default;

void StreamPipe::connect() { client_.connect(); }

void StreamPipe::disconnect() { client_.disconnect(); }

std::vector<StreamPipe::Reply> StreamPipe::round_trip(const Batch& batch) {
  std::vector<Reply> replies;
  round_trip(batch, replies);
  return replies;
}

void StreamPipe::round_trip(const Batch& batch, std::vector<Reply>& replies) {
  replies.clear();
  if (batch.multi_ && !batch.exec_) throw StreamCommandError("A transaction was begun and not ended");
  client_.round_trip(std::span<const StreamClient::CommandWords>(batch.commands_.data(), batch.size_),
                     batch.longest_block(), raw_);
  std::vector<StreamClient::Reply>& raw = raw_;
  // Room for every reply up front, so no `emplace_back` below has to grow the vector while it
  // holds a pointer just released by its owner.
  replies.reserve(raw.size());
  if (!batch.exec_) {
    for (auto& r : raw) replies.emplace_back(r.release());
    return;
  }
  // For XACK, MULTI, XADD, XADD, EXEC, XREADGROUP this gives multi 1, exec 4 and queued 2. The
  // caller gets four replies: raw 0, the two elements of EXEC's array, raw 5.
  const size_t multi = *batch.multi_, exec = *batch.exec_, queued = exec - multi - 1;
  for (size_t i = 0; i < multi; ++i) replies.emplace_back(raw[i].release());
  // The queued commands answered QUEUED; what they did is in EXEC's reply.
  const std::unique_ptr<redisReply, void (*)(void*)> exec_reply(raw[exec].release(), freeReplyObject);
  redisReply* results = exec_reply.get();
  if (results && results->type == REDIS_REPLY_ARRAY && results->elements == queued) {
    // Each element changes owner: nulling its place in the array keeps freeReplyObject from
    // freeing it again with EXEC's reply.
    for (size_t k = 0; k < queued; ++k) replies.emplace_back(std::exchange(results->element[k], nullptr));
  } else {
    // EXECABORT (a command refused while queued) or no transaction at all:
    // none of them ran. A command refused while queued keeps its own error.
    const std::string why = results && results->type == REDIS_REPLY_ERROR ? text_of(results)
                                                                          : "the transaction did not run";
    for (size_t k = 0; k < queued; ++k) {
      StreamClient::Reply& own = raw[multi + 1 + k];
      replies.emplace_back(own.is_error() ? own.release() : error_reply(why));
    }
  }
  for (size_t i = exec + 1; i < raw.size(); ++i) replies.emplace_back(raw[i].release());
}

}  // namespace zorvan_core::events
