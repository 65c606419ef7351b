// One Redis connection that sends a list of stream commands in one round
// trip (a pipeline) and hands back every command's own reply. Both episode
// managers use it to append a batch's entries, acknowledge the batch and
// read their streams in as few round trips as they can; the event-path
// manager's read of its skill results also waits on the server until that
// stream has a new entry (XREADGROUP BLOCK, which the server ends as soon
// as an entry is added). The nodes' batches go the same way through EventBase's
// outbox on StreamClient::round_trip, so every round trip to Redis is made
// in this folder.
//
// A `StreamPipe::Batch` holds views of the texts it is given (streams,
// groups, ids, envelope fields): they must outlive the round trip.
//
// Threads: a pipe is owned and used by one thread (a manager's loop
// thread).
//
// A batch may hold one transaction (MULTI … EXEC around some of its
// commands): the server runs them at once, so a reader blocked on their
// streams is woken once for all of them rather than by the first. MULTI and
// EXEC have no reply of their own in `round_trip`'s answer; each command of
// the transaction gets the reply EXEC gave it, or EXEC's error when the
// transaction did not run.
//
// Failures: a lost or refused connection throws StreamConnectionError
// naming the masked URL and leaves the pipe disconnected (the next round
// trip connects again); which commands of that round trip took effect is
// then unknown (a transaction's take effect all or none). A command the
// server refuses gives its reply as an error (`Reply::is_error`); the other
// commands of the round trip took effect.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvan_core/events/event_message.h"
#include "zorvan_core/events/stream_client.h"

struct redisReply;

namespace zorvan_core::events {

class StreamPipe {
 public:
  // One command's reply.
  class Reply {
   public:
    explicit Reply(redisReply* raw);
    ~Reply();
    Reply(Reply&&) noexcept;
    Reply& operator=(Reply&&) noexcept;

    bool is_error() const;
    // The server's error text, or the reply's text (an XADD's new id).
    std::string text() const;
    // The entries of an XREADGROUP / XREAD reply, over all its streams in
    // reply order; empty for a nil reply. Throws StreamCommandError for a
    // reply of another shape.
    std::vector<StreamEntry> entries() const;
    // The same entries seen in place, into `out` (cleared first): valid
    // while this reply lives. Throws as `entries`.
    void entry_views(std::vector<StreamEntryView>& out) const;

   private:
    StreamClient::Reply reply_;
  };

  // The commands of one round trip, in order.
  class Batch {
   public:
    // XADD stream [MAXLEN ~ n] * field value …
    void add(std::string_view stream, const EnvelopeFields& fields,
             std::optional<int64_t> approx_maxlen = std::nullopt);
    // XACK stream group id… (nothing when `ids` is empty).
    void ack(std::string_view stream, std::string_view group, const std::vector<std::string>& ids);
    // XREADGROUP GROUP group consumer COUNT count [BLOCK ms] STREAMS stream
    // after: new entries for ">", the consumer's own pending entries above
    // the id for an id ("0": all of them). With a `block` above zero a read
    // of new entries that finds none waits up to that long on the server
    // for one (the commands behind it in the round trip run once it ends);
    // a zero block, or a read of pending entries, never waits.
    void read_group(std::string_view stream, std::string_view group, std::string_view consumer, int count,
                    std::string_view after = ">", std::chrono::milliseconds block = std::chrono::milliseconds(0));

    // MULTI, and EXEC: the commands added between them form the batch's
    // transaction (one at most; an empty one sends nothing).
    void begin_transaction();
    void end_transaction();
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::chrono::milliseconds longest_block() const { return block_; }
    // Empties the batch for the next round trip; the storage of its
    // commands is kept, so a batch reused pass after pass allocates nothing
    // once it has held its largest round trip.
    void clear();

   private:
    friend class StreamPipe;
    std::string_view keep(std::string_view text);
    // The next command's words, empty (storage reused).
    StreamClient::CommandWords& next_command();
    void drop_last_command();
    std::vector<StreamClient::CommandWords> commands_;  // the first size_ are the batch's
    size_t size_ = 0;
    std::deque<std::string> owned_;  // numbers written for the commands (stable addresses)
    size_t owned_used_ = 0;
    std::chrono::milliseconds block_{0};
    // Indices of the MULTI and EXEC commands, when the batch has them.
    std::optional<size_t> multi_, exec_;
  };

  explicit StreamPipe(RedisUrl url, StreamClientOptions options = {});
  ~StreamPipe();
  StreamPipe(const StreamPipe&) = delete;
  StreamPipe& operator=(const StreamPipe&) = delete;

  // Opens the connection (AUTH and SELECT when the URL asks) unless open.
  void connect();
  void disconnect();
  bool connected() const { return client_.connected(); }

  // Sends every command of `batch` and reads all their replies: one round
  // trip. Replies are in command order, one per command but MULTI and EXEC.
  std::vector<Reply> round_trip(const Batch& batch);
  // The same into `replies` (cleared first; its storage is reused).
  void round_trip(const Batch& batch, std::vector<Reply>& replies);

 private:
  StreamClient client_;
  std::vector<StreamClient::Reply> raw_;  // the last round trip's replies as they came
};

}  // namespace zorvan_core::events
