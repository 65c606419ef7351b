// One synchronous connection to a Redis server for the stream commands the
// event path uses: consumer groups (XGROUP CREATE … MKSTREAM), group reads
// (XREADGROUP COUNT/BLOCK), plain reads after a cursor (XREAD) and the
// newest id (XREVRANGE … COUNT 1), acknowledgements (XACK), appends (XADD,
// unbounded unless the caller asks for an approximate MAXLEN), the group
// state that retention needs (XINFO GROUPS, the XPENDING summary), XTRIM
// MINID, the consumers of a group and what they hold (XINFO CONSUMERS, the
// XPENDING of one consumer), taking entries over from a consumer that is
// gone (XCLAIM) and removing it (XGROUP DELCONSUMER), waking a
// connection's blocked read (CLIENT ID, CLIENT UNBLOCK),
// plus XRANGE / XLEN for tooling and tests. Any list of commands can go in
// one pipelined round trip (`round_trip`), each with its own reply; a
// batch's appends and acknowledgement is the common case (`add_and_ack`).
//
// `StreamRetention` is the opt-in retention of the streams a node appends
// to: it never deletes an entry that a consumer group of the stream has not
// delivered and acknowledged, nor one younger than its age.
//
// Limits: plain TCP (redis://); rediss:// and unix:// are refused with an
// error naming the URL (password masked). No pub/sub.
//
// Threads: a StreamClient is not thread-safe; it is owned and used by one
// thread at a time (one connection per blocking reader). `RedisUrl` parsing
// is a pure function.
//
// Failures: a lost or refused connection throws `StreamConnectionError` and
// leaves the client disconnected (the next command connects again); a
// command the server refuses throws `StreamCommandError` with the server's
// text ("BUSYGROUP …", "NOGROUP …"). The password never appears in a log
// line or an error text: URLs are shown through `mask_url`.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvan_core/errors.h"

struct redisContext;
struct redisReply;

namespace zorvan_core::events {

class ReplyBuilder;

// The connection could not be opened or broke during a command.
class StreamConnectionError : public IOError {
 public:
  using IOError::IOError;
};

// The server answered a command with an error reply.
class StreamCommandError : public Error {
 public:
  using Error::Error;
};

// redis://[user:password@]host[:port][/db]; port 6379 and db 0 by default.
struct RedisUrl {
  std::string host = "127.0.0.1";
  int port = 6379;
  // The server's Unix socket, for unix:// URLs; empty: TCP to host:port.
  std::string socket_path;
  std::string username;  // empty: AUTH with the password alone
  std::string password;  // empty: no AUTH
  int db = 0;
  std::string text;  // the URL as given

  // Reads redis://[user:password@]host[:port][/db] and
  // unix://[[user]:password@]/absolute/socket/path[?db=N&password=P].
  // Throws ValueError naming the (masked) URL for another scheme or a port,
  // db or socket path that is no such thing. User and password are
  // percent-decoded.
  static RedisUrl parse(std::string_view url);
  // The URL with its password replaced by "***".
  std::string masked() const;
};

// One stream entry: its id and its field/value pairs in server order.
struct StreamEntry {
  std::string id;
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of the first field of that name, or nullopt.
  std::optional<std::string> field(std::string_view name) const;
};

// One entry of a read reply, seen in place in the reply's own buffers (no
// copy): valid while the reply it came from lives.
class StreamEntryView {
 public:
  explicit StreamEntryView(const redisReply* entry) noexcept : entry_(entry) {}
  std::string_view id() const;
  // Field/value pairs, in server order (none for a pending entry that was
  // trimmed away).
  size_t size() const;
  std::string_view name(size_t i) const;
  std::string_view value(size_t i) const;
  // The value of the first field of that name, or nullopt.
  std::optional<std::string_view> field(std::string_view name) const;
  // An owning copy.
  StreamEntry entry() const;

 private:
  const redisReply* fields() const;
  const redisReply* entry_;
};

struct StreamClientOptions {
  std::chrono::milliseconds connect_timeout{2000};
  // Time-out of a non-blocking command; a blocking read waits its BLOCK
  // period plus this margin before the socket gives up.
  std::chrono::milliseconds command_timeout{5000};
};

class StreamClient {
 public:
  // The server's reply to one command; owns it.
  class Reply {
   public:
    Reply() = default;
    explicit Reply(redisReply* raw) noexcept : raw_(raw) {}
    ~Reply();
    Reply(Reply&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
    Reply& operator=(Reply&& other) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    bool is_error() const;
    // A nil reply (or none at all): a key that is not there, a SET NX that
    // did not set.
    bool is_nil() const;
    // An integer reply's value; nullopt for a reply of another kind.
    std::optional<long long> integer() const;
    // The elements of an array reply; 0 for any other kind.
    size_t elements() const;
    // The server's error text, or the reply's text (an XADD's new id).
    std::string text() const;
    // The entries of an XREADGROUP / XREAD reply, over all its streams in
    // reply order; empty for a nil reply. Throws StreamCommandError for an
    // error reply (its text) or a reply of another shape.
    std::vector<StreamEntry> read_entries() const;
    // The same entries seen in place, into `out` (cleared first): valid
    // while this reply lives. Throws as read_entries.
    void read_entry_views(std::vector<StreamEntryView>& out) const;
    // The entries of an XCLAIM (or XRANGE) reply seen in place, into `out`
    // (cleared first); nil elements (entries gone from the stream) are left
    // out. Throws StreamCommandError for an error reply.
    void claimed_entry_views(std::vector<StreamEntryView>& out) const;
    const redisReply* get() const { return raw_; }
    const redisReply* operator->() const { return raw_; }
    // Hands the reply over to the caller, who frees it by handing it to a
    // Reply again (or with free_reply, reply_pool.h): a reply the client
    // read is built in its pool, not by hiredis. The reply to an EXEC is
    // the exception: built as hiredis builds it, its elements may be taken
    // out and freed alone, and it may be freed with freeReplyObject.
    redisReply* release() noexcept { return std::exchange(raw_, nullptr); }

   private:
    redisReply* raw_ = nullptr;
  };
  // The words of one command, viewed: what they view outlives the round trip.
  using CommandWords = std::vector<std::string_view>;

  explicit StreamClient(RedisUrl url, StreamClientOptions options = {});
  ~StreamClient();
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  // Opens the connection (AUTH and SELECT when the URL asks for them) unless
  // it is open. Throws StreamConnectionError naming the masked URL.
  void connect();
  void disconnect();
  bool connected() const { return context_ != nullptr; }
  const RedisUrl& url() const { return url_; }

  // XGROUP CREATE stream group start MKSTREAM. True when the group was
  // created, false when it already existed (its read position is kept).
  bool create_group(const std::string& stream, const std::string& group, const std::string& start_id = "0");

  // XGROUP DESTROY stream group; false when there was no such group.
  bool destroy_group(const std::string& stream, const std::string& group);

  // XREADGROUP GROUP group consumer COUNT count BLOCK block STREAMS stream >.
  // Waits at most `block` (a finite time) for new entries; an empty vector
  // when none came. A zero `block` returns at once. With an `after` id other
  // than ">", the consumer's own pending entries above that id ("0": all of
  // them) come back at once, without a wait: what it was delivered and has
  // not acknowledged.
  std::vector<StreamEntry> read_group(const std::string& stream, const std::string& group,
                                      const std::string& consumer, int count, std::chrono::milliseconds block,
                                      const std::string& after = ">");

  // XACK stream group id; the number of entries acknowledged (0 when the id
  // was not pending).
  int64_t ack(const std::string& stream, const std::string& group, const std::string& id);
  // XACK stream group id…: one round trip for a batch.
  int64_t ack(const std::string& stream, const std::string& group, const std::vector<std::string>& ids);

  // XADD stream [MAXLEN ~ maxlen] * field value …; the new entry id. No
  // length limit unless one is given.
  std::string add(const std::string& stream, const std::vector<std::pair<std::string, std::string>>& fields,
                  std::optional<int64_t> approx_maxlen = std::nullopt);

  // Sends every command, then reads every reply: one round trip. The
  // replies come in command order; a command the server refused has its
  // error reply and the others took effect. `longest_block` is the longest
  // BLOCK among the commands (the socket waits that much longer). Throws
  // StreamConnectionError and leaves the client disconnected when the
  // connection breaks; which commands took effect is then unknown.
  std::vector<Reply> round_trip(const std::vector<CommandWords>& commands,
                                std::chrono::milliseconds longest_block = std::chrono::milliseconds(0));
  // The same, into `replies` (cleared first), each reply as it comes. When
  // the connection breaks, `replies` holds those that came before the break
  // (their commands took effect) and StreamConnectionError is thrown.
  void round_trip(std::span<const CommandWords> commands, std::chrono::milliseconds longest_block,
                  std::vector<Reply>& replies);

  // One append of a pipelined batch.
  struct Append {
    std::string stream;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  // What became of one append: its new entry id, or the server's refusal.
  struct Appended {
    std::string id;
    std::string error;  // empty: appended
    bool ok() const { return error.empty(); }
  };
  // What a batch of appends and its acknowledgement did.
  struct BatchResult {
    std::vector<Appended> appended;  // per append, in order
    std::string ack_error;           // the server's refusal of the XACK; empty: none
  };
  // One XADD per append ([MAXLEN ~ approx_maxlen] when given), then XACK
  // stream group ids… (when ids is not empty), in one round trip. A refused
  // command stops none of the others. The acknowledgement comes last, so a
  // connection lost on the way never leaves an entry acknowledged whose
  // results are not in.
  BatchResult add_and_ack(const std::string& stream, const std::string& group, const std::vector<std::string>& ids,
                          const std::vector<Append>& appends, std::optional<int64_t> approx_maxlen = std::nullopt);

  // The words of one command of a pipeline, appended to `words`. They view
  // their arguments, which must outlive the round trip.
  // XADD stream [MAXLEN ~ approx_maxlen] * field value … (`approx_maxlen`
  // empty: no length limit).
  static void add_words(CommandWords& words, const Append& append, std::string_view approx_maxlen);
  // XACK stream group id…
  static void ack_words(CommandWords& words, std::string_view stream, std::string_view group,
                        const std::vector<std::string>& ids);
  // XREADGROUP GROUP group consumer COUNT count [BLOCK block] STREAMS stream
  // after (`count` and `block` as decimal text; `block` empty: no BLOCK, the
  // read returns at once; `after` ">": new entries, an id: the consumer's
  // pending entries above it).
  static void read_group_words(CommandWords& words, std::string_view stream, std::string_view group,
                               std::string_view consumer, std::string_view count, std::string_view block,
                               std::string_view after = ">");

  // CLIENT ID of this connection (connecting first when needed); asked of
  // the server once per connection.
  int64_t client_id();
  // CLIENT UNBLOCK id: ends the blocking read that connection `id` is
  // waiting in, which returns as if its BLOCK had run out. False when that
  // connection was not blocked.
  bool unblock(int64_t id);

  struct GroupInfo {
    std::string name;
    std::string last_delivered_id;
    int64_t pending = 0;
  };
  // XINFO GROUPS stream; empty when the stream does not exist.
  std::vector<GroupInfo> groups(const std::string& stream);
  // The smallest id a group has delivered and not acknowledged; nullopt
  // when nothing is pending.
  std::optional<std::string> oldest_pending(const std::string& stream, const std::string& group);
  // XTRIM stream MINID min_id: deletes the entries below `min_id`; the
  // number deleted.
  int64_t trim_below(const std::string& stream, const std::string& min_id);

  // XREAD COUNT count BLOCK block STREAMS stream after_id: the entries
  // added after `after_id`, outside any consumer group (nothing is claimed).
  std::vector<StreamEntry> read_after(const std::string& stream, const std::string& after_id, int count,
                                      std::chrono::milliseconds block);
  // XREVRANGE stream + - COUNT 1: the newest entry's id, nullopt when empty.
  std::optional<std::string> last_id(const std::string& stream);

  // XRANGE stream start end: every entry in order.
  std::vector<StreamEntry> range(const std::string& stream, const std::string& start = "-",
                                 const std::string& end = "+");
  // XPENDING stream group: the number of delivered, unacknowledged entries.
  int64_t pending_count(const std::string& stream, const std::string& group);

  struct ConsumerInfo {
    std::string name;
    int64_t pending = 0;
    int64_t idle_ms = 0;  // since it last read (or claimed)
  };
  // XINFO CONSUMERS stream group; empty when the stream or group does not
  // exist.
  std::vector<ConsumerInfo> consumers(const std::string& stream, const std::string& group);
  struct PendingEntry {
    std::string id;
    int64_t idle_ms = 0;  // since it was delivered
  };
  // XPENDING stream group - + count consumer: the consumer's oldest
  // delivered, unacknowledged entries, oldest first.
  std::vector<PendingEntry> pending_of(const std::string& stream, const std::string& group,
                                       const std::string& consumer, int count);
  // XCLAIM stream group consumer min_idle id…: the entries among `ids` idle
  // at least `min_idle` become `consumer`'s; the reply lists them (see
  // Reply::claimed_entry_views). Entries no longer in the stream come back
  // as nothing (a server before 7.0 lists them as nil).
  Reply claim(const std::string& stream, const std::string& group, const std::string& consumer,
              std::chrono::milliseconds min_idle, const std::vector<std::string>& ids);
  // XGROUP DELCONSUMER stream group consumer, only while the consumer holds
  // no pending entry (checked on the server in the same step): true when it
  // was deleted. A server that refuses scripts (an ACL) leaves it; the
  // error is thrown.
  bool delete_idle_consumer(const std::string& stream, const std::string& group, const std::string& consumer);
  // XLEN stream.
  int64_t length(const std::string& stream);

 private:
  Reply command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);
  // Queues one command on the connection (sent with the next read of a reply).
  template <typename Words>
  void append_command(const Words& words);
  [[noreturn]] void lost();
  // Writes wire_ to the connection (lost() when it breaks or times out).
  void send_wire();
  // The socket's time-out for the next replies.
  void set_timeout(std::chrono::milliseconds timeout);

  RedisUrl url_;
  StreamClientOptions options_;
  redisContext* context_ = nullptr;
  std::optional<int64_t> client_id_;  // of the open connection, once asked
  std::chrono::milliseconds timeout_{-1};  // set on the open connection (-1: not yet)
  // The commands of a round trip in the server's wire form, kept for its
  // capacity.
  std::string wire_;
  // add_and_ack's commands and replies, kept for their capacity.
  std::vector<CommandWords> batch_commands_;
  std::vector<Reply> batch_replies_;
  // Builds the connection's replies; outlives the connection.
  std::unique_ptr<ReplyBuilder> builder_;
  // The read buffer's room kept between replies.
  static constexpr size_t kReadBufferKept = size_t{1} << 20;
};

// Stream ids "<ms>-<seq>" compared as number pairs.
struct StreamId {
  uint64_t ms = 0;
  uint64_t seq = 0;
  // nullopt for text that is no stream id.
  static std::optional<StreamId> parse(std::string_view text);
  std::string text() const;
  // The smallest id above this one.
  StreamId next() const;
  auto operator<=>(const StreamId&) const = default;
};

// Opt-in retention of appended streams. Off by default; on, a stream that a
// node appends to is trimmed (XTRIM MINID) at most once per interval below
// the oldest entry that must stay:
//  - for every consumer group of the stream, its oldest pending entry, or,
//    with nothing pending, the first entry it has not delivered;
//  - the first entry younger than `age` (readers without a group, such as
//    cursors of XREAD, get that long).
// A reader without a group that must not lose an entry however far it
// falls behind makes its cursor known with a `CursorHold`: a consumer group
// of its own, never read through, whose last delivered id follows the
// cursor, so the first rule keeps what the cursor has not passed.
// Used by one writer thread at a time (the writer's own lock).
class StreamRetention {
 public:
  using Clock = std::function<int64_t()>;  // wall-clock milliseconds since the epoch

  // The cursor of one plain reader (XREAD after an id) of `stream`, held as
  // the consumer group `group`. For a server that lives no longer than the
  // reader: a hold left behind keeps everything after its cursor. Used by
  // the reader's thread.
  class CursorHold {
   public:
    CursorHold(std::string stream, std::string group) : stream_(std::move(stream)), group_(std::move(group)) {}
    // Places the hold at `cursor` ("0-0": before every entry): XGROUP CREATE
    // … MKSTREAM the first time (or when the group is gone), XGROUP SETID
    // when the cursor moved; nothing when it did not. Throws the client's
    // errors; the next call tries again.
    void at(StreamClient& client, const std::string& cursor);
    const std::string& stream() const { return stream_; }
    const std::string& group() const { return group_; }

   private:
    std::string stream_, group_;
    std::string placed_;  // the cursor the group stands at; empty: not placed
  };

  StreamRetention() = default;
  explicit StreamRetention(std::chrono::milliseconds age, Clock clock = {});
  // ZORVAN_STREAM_RETENTION_S (seconds; unset, empty or 0: off). ValueError
  // naming the variable for a value that is no finite number >= 0.
  static StreamRetention from_env();

  bool enabled() const { return age_.count() > 0; }
  std::chrono::milliseconds age() const { return age_; }
  // Trims `stream` when retention is on and its last trim is at least one
  // interval old. Failures are the caller's (the client's errors).
  void after_append(StreamClient& client, const std::string& stream);
  // Trims `stream` now; the number of entries deleted (0 when off).
  int64_t trim(StreamClient& client, const std::string& stream);

 private:
  std::chrono::milliseconds age_{0};
  Clock clock_;
  std::map<std::string, int64_t> last_trim_ms_;
};

}  // namespace zorvan_core::events
