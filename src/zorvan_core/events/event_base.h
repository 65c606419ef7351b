// The base of every event-path node (simulator node, skill node, episode
// manager): it reads its input streams through consumer groups, hands each
// entry to a handler, acknowledges it, and publishes enveloped messages.
//
// Thread model
// - One loop thread per node, started by `start` and joined by `stop` (or
//   the destructor), runs every handler. Reads wait on the server
//   (XREADGROUP … COUNT … BLOCK, a finite block) and never poll. The loop
//   thread reads the first subscription itself, on its own connection, so
//   its entries reach their handler with no hand-over between threads.
//   Every further subscription has a reader thread, on a connection of its
//   own, that waits on its stream and hands what it read to the loop; when
//   the loop is waiting on the first stream just then, the reader ends that
//   wait (CLIENT UNBLOCK), so an entry on any stream wakes the node and an
//   idle stream never delays a busy one. While a reader's batch waits, the
//   loop reads the first stream without waiting. A reader reads its next
//   batch only after the loop has handled the last one, so no more than a
//   batch per subscription is ever delivered and not yet handled. `stop`
//   ends the reads waiting on the server the same way, so it returns soon
//   (within about one block period at worst, say when the server refuses
//   CLIENT UNBLOCK to this user); after `request_stop` alone the loop
//   thread ends them when it sees the request. Each handler runs on the loop thread to
//   completion: handlers never run concurrently with each other and need no
//   lock against one another. A node's own background loops (cleanup,
//   metrics) are its own std::jthreads.
// - Batches: a read takes up to its count of entries. A message handler
//   (`subscribe`) runs on each entry in turn, publishing as it goes; the
//   batch is then acknowledged with one XACK. A batch handler
//   (`subscribe_batches`) gets the whole batch and fills an `Outbox`; its
//   appends go in one pipelined round trip, together with the
//   acknowledgement of the entries handled before. On the first
//   subscription that round trip is the loop's next read itself, on the
//   loop's connection: XADD…, XACK…, then XREADGROUP … BLOCK, one round
//   trip per batch (the held results go out on their own first when
//   another subscription's batch is to be handled, so what its handler
//   publishes comes after them). An entry is acknowledged once every append
//   it produced is in: with the lane's next round trip, or within its block
//   period when none follows (likewise an entry that produced nothing, and
//   the entries that `accept` refuses, which are never decoded). An entry
//   one of whose appends the server refused (WRONGTYPE, OOM) is logged,
//   naming the stream, and stays pending. At least once: an entry is
//   acknowledged only after its results are in.
// - `publish_message`, `publish_to` and `acknowledge` may be called from any
//   thread: they share one writing connection under a mutex.
// - `connect`, `start`, `stop`, `wait`, `subscribe` and the setters are
//   called by the node's owner thread; `subscribe` only before `start`.
// - `request_stop` and `is_running` are safe from any thread (the flag is an
//   atomic; `request_stop` may be called from a signal handler).
//
// Failures
// - A bad URL is refused at construction (ValueError naming the masked URL).
// - When the server goes away, each reader logs once, backs off (doubling
//   from `reconnect_initial` up to `reconnect_max`), reconnects, recreates
//   its consumer group (MKSTREAM; an existing group is fine) and reads on:
//   first its own pending entries (XREADGROUP … 0, then after the last one
//   read), which the broken connection may have been delivered and never
//   handed over, then new ones (>). So does every reader at `start`. It
//   neither spins nor ends. `reconnect_attempts` counts the tries.
// - Consumers of gone nodes (gone_consumers.h): at `start`, after every
//   reconnect and every `gone_consumers.look_every`, each reader looks at
//   the other consumers of its group. The pending entries of one that is
//   gone become this consumer's (XCLAIM) and are handled before anything
//   else, like its own (a batch subscription may give them a handler of
//   their own, `take_over`), and acknowledged; the gone consumer is then
//   removed (XGROUP DELCONSUMER, only once it holds nothing). So a node
//   killed between a read and its acknowledgement leaves nothing pending
//   for ever, and retention trims past it.
// - A read waits at most its finite BLOCK; a consumer group that
//   disappeared (NOGROUP: a server restarted without its data) is created
//   again with MKSTREAM and reading resumes.
// - An entry whose "data" is not JSON (or whose "timestamp" is no number)
//   is logged ("Error parsing message <id>: <error>") and acknowledged: it
//   would fail on every delivery and must not stay pending for ever.
// - A handler's error is logged ("Error processing message <id>: <error>")
//   and the entry is still acknowledged: it would fail again.
// - Publishing after a lost connection reconnects and retries once, so a
//   message survives a server restart between two publications; delivery is
//   at least once. A batch whose publications could not be sent stays
//   unacknowledged. When the loop's connection breaks in the round trip of
//   its read, the appends the server answered count as sent; the others go
//   once more on the writing connection; then the loop reconnects as above.
//
// Passwords never appear in log lines: URLs are logged through mask_url.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "zorvan_core/events/event_message.h"
#include "zorvan_core/events/gone_consumers.h"
#include "zorvan_core/events/stream_client.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/thread_annotations.h"
#include "zorvan_core/value.h"

namespace zorvan_core::events {

struct EventBaseOptions {
  std::string redis_url = "redis://localhost:6379";
  // Read by the default subscription (handled by `process_message`); empty:
  // no default subscription.
  std::string input_topic;
  // Where `publish_message` writes by default and where handler results go
  // when a subscription publishes its output.
  std::string output_topic;
  std::string consumer_group = "zorvan-group";
  // Empty: "<consumer_group>-<host>-<pid>-<n>", unique in the process.
  std::string consumer_name;
  // Upper bound on the entries taken per read (handlers run one at a time).
  int max_in_flight_messages = 256;
  int read_count = 10;
  std::chrono::milliseconds block{1000};
  std::chrono::milliseconds reconnect_initial{100};
  std::chrono::milliseconds reconnect_max{5000};
  // Approximate MAXLEN for every append; nullopt (the default): appends have
  // no length limit.
  std::optional<int64_t> stream_maxlen;
  // Retention age of the streams this node appends to (StreamRetention);
  // nullopt: ZORVAN_STREAM_RETENTION_S (unset or 0: off).
  std::optional<std::chrono::milliseconds> stream_retention;
  struct GoneConsumers {
    // How often each reader looks for consumers of gone nodes in its group
    // (also at start and after each reconnect).
    std::chrono::milliseconds look_every{5000};
    // A predecessor in a group of the node's own (`own_group`) is gone once
    // it has read nothing for this long.
    std::chrono::milliseconds predecessor_silence{120000};
  } gone_consumers;
  StreamClientOptions client;
};

class EventBase {
 public:
  // Returns the value to publish (null: nothing to publish).
  using ProcessFn = std::function<Value(const EventMessage&)>;
  using AckFn = std::function<void()>;

  struct Subscription {
    std::string topic;
    std::string group;
    ProcessFn handler;
    int count = 10;
    std::chrono::milliseconds block{1000};
    bool publish_output = false;  // publish the handler's result to output_topic
  };

  class Outbox;
  // Handles one batch, in stream order; what it publishes goes into the outbox.
  using BatchFn = std::function<void(const std::vector<EventMessage>&, Outbox&)>;
  // False for an entry the subscription does not want: it is acknowledged
  // with its batch without being decoded. It sees the entry in place, in
  // the read's reply. Must not throw.
  using AcceptFn = std::function<bool(const StreamEntryView&)>;

  struct BatchSubscription {
    std::string topic;
    std::string group;
    BatchFn handler;
    int count = 10;
    std::chrono::milliseconds block{1000};
    AcceptFn accept;  // empty: every entry is decoded and handed over
    // The group is read by this node's id alone: another consumer of it is a
    // node of the same id that ran before (see gone_consumers.h).
    bool own_group = false;
    // Handles the entries taken over from a gone consumer of the group
    // (after `accept`); empty: `handler` does.
    BatchFn take_over = {};
  };

 private:
  // One subscription: what it reads, who handles it and, for all but the
  // first, the reader thread that waits on it.
  struct Lane;

 public:
  // The publications of one batch handler, sent in one round trip once the
  // handler returns. Used on the loop thread only, during the handler's call.
  class Outbox {
   public:
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;
    // Appends `data` to `topic` (empty: the node's output topic), enveloped
    // now, as a result of the batch's message number `answering`: that
    // message is acknowledged only if the append is in. Without it, the
    // append is a result of every message not yet acknowledged.
    void add(const std::string& topic, const Value& data, const EnvelopeIds& ids,
             std::optional<size_t> answering = std::nullopt);
    // The same for the map of `items` (written from them, none built).
    void add(const std::string& topic, std::span<const MessageItem> items, const EnvelopeIds& ids,
             std::optional<size_t> answering = std::nullopt);
    // Sends what was added so far and acknowledges the batch's first
    // `handled` messages (those whose appends are in), now. For a handler
    // whose next message must not be handled before those publications are
    // in (say, a model update after steps computed with the old model).
    // Throws when the publications cannot be sent; the messages stay
    // unacknowledged then.
    void send(size_t handled);
    size_t size() const { return appends_.size(); }

   private:
    friend class EventBase;
    Outbox(EventBase& base, Lane& lane, const std::vector<EventMessage>& messages)
        : base_(base), lane_(lane), messages_(messages) {}
    // Queues for acknowledgement the messages below `handled` not yet
    // queued whose appends are all in.
    void settle(size_t handled);
    // Ready for the next batch of the same messages vector.
    void reset();
    // The publications could not be sent: drops them, and the messages not
    // yet settled stay pending.
    void give_up();
    // Drops the appends (sent or given up), keeping their storage for the
    // next ones.
    void clear_appends();
    template <typename Data>
    void add_enveloped(const std::string& topic, const Data& data, const EnvelopeIds& ids,
                       std::optional<size_t> answering);
    EventBase& base_;
    Lane& lane_;
    const std::vector<EventMessage>& messages_;
    size_t acknowledged_ = 0;  // messages_[0, acknowledged_) are settled
    std::vector<StreamClient::Append> appends_;
    std::vector<StreamClient::Append> spare_;       // cleared appends, reused for their capacity
    std::vector<std::optional<size_t>> answering_;  // per append
    std::vector<bool> refused_;                     // per message, once an append was refused
  };

  // Throws ValueError for a bad URL or a max_in_flight_messages below 1.
  explicit EventBase(EventBaseOptions options);
  // Stops the loop. A subclass whose handlers use its own members calls
  // `stop` in its own destructor.
  virtual ~EventBase();
  EventBase(const EventBase&) = delete;
  EventBase& operator=(const EventBase&) = delete;

  // Opens the writing connection (the node's Redis client). Throws
  // StreamConnectionError naming the masked URL.
  void connect();
  void disconnect();
  bool connected() const;

  // XGROUP CREATE … MKSTREAM from "0"; true when created, false when the
  // group existed. Throws on other failures.
  bool create_consumer_group(const std::string& topic, const std::string& group);

  // Adds a stream the loop reads. Only before `start`. When nothing was
  // subscribed, `start` subscribes `input_topic` (if set) for
  // `consumer_group`, handled by `process_message`, publishing its results
  // to `output_topic` (if set).
  void subscribe(Subscription subscription);
  // Adds a stream whose batches go to one handler each (see `Outbox`). Only
  // before `start`.
  void subscribe_batches(BatchSubscription subscription);

  // Connects, creates the consumer groups of every subscription and starts
  // the loop thread. Throws when the server cannot be reached at start.
  void start();
  // Sets the stop flag and joins the loop thread. Idempotent.
  void stop();
  // Sets the stop flag only; never blocks.
  void request_stop() noexcept;
  // Blocks until the loop thread has ended (after a stop request).
  void wait();
  bool is_running() const noexcept { return running_.load(); }
  // CPU time the running loop thread has used so far (its own clock), for
  // measurements; zero when no loop thread runs. Owner thread only.
  std::chrono::nanoseconds loop_thread_cpu_time() const;

  // Reads up to `count` new entries of `topic` for `group` on the reading
  // connection: from a handler (the loop thread), or from the owner thread
  // while the loop is not running. Entries that cannot be decoded are logged
  // and acknowledged. Throws StreamConnectionError / StreamCommandError.
  std::vector<EventMessage> read_messages(const std::string& topic, const std::string& group, int count,
                                          std::chrono::milliseconds block);

  // XACK; failures are logged, not raised.
  void acknowledge(const std::string& topic, const std::string& group, const std::string& message_id);
  // One XACK for several entries; failures are logged, not raised.
  void acknowledge(const std::string& topic, const std::string& group, const std::vector<std::string>& message_ids);

  // Appends `data` to `output_topic` (empty: the node's output topic). A
  // non-empty `request_id` is written into the caller's map as "request_id".
  // The envelope carries the session correlation id when one is set.
  // Returns the new entry id. Throws on failure.
  std::string publish_message(Value& data, const std::optional<std::string>& request_id = std::nullopt,
                              const std::string& output_topic = "");
  std::string publish_message(Value&& data, const std::optional<std::string>& request_id = std::nullopt,
                              const std::string& output_topic = "");
  // Appends `data` to `topic` with exactly these envelope ids.
  std::string publish_to(const std::string& topic, const Value& data, const EnvelopeIds& ids);

  // Runs `process_fn` on the message to completion on the calling thread;
  // when `publish_output` and the result is not null, publishes the result
  // to the output topic, carrying the message's correlation ids (else the
  // session's); then calls `ack_fn` (when given). A handler error is logged
  // and the message still acknowledged; a failed publication is raised
  // (the message stays pending).
  void dispatch_message(const EventMessage& message, const ProcessFn& process_fn, const AckFn& ack_fn,
                        bool publish_output);

  void set_correlation_id(std::optional<std::string> id);
  std::optional<std::string> correlation_id() const;
  // The same into `out` (its storage reused, nothing allocated once it is
  // large enough); false, `out` untouched, when none is set.
  bool copy_correlation_id(std::string& out) const;

  const EventBaseOptions& options() const { return options_; }
  const std::string& consumer_name() const { return consumer_name_; }
  const std::string& consumer_group() const { return options_.consumer_group; }
  const std::string& input_topic() const { return options_.input_topic; }
  const std::string& output_topic() const { return options_.output_topic; }
  // The URL with its password masked, for log lines.
  std::string masked_url() const { return url_.masked(); }
  // Reconnection attempts of the loop's reader since construction.
  int64_t reconnect_attempts() const noexcept { return reconnect_attempts_.load(); }

 protected:
  // Handler of the default subscription on `input_topic`; the base logs the
  // message at debug level and returns null.
  virtual Value process_message(const EventMessage& message);

  Logger log_;

 private:
  // What one read gave: the decoded messages, and the ids of entries to
  // acknowledge without handling them (undecodable or not accepted).
  struct ReadBatch {
    std::vector<EventMessage> messages;
    std::vector<std::string> skipped;
    bool taken_over = false;  // entries of a gone consumer
  };

  // The lane set-up both kinds of subscription share.
  Lane& add_lane(std::string topic, std::string group, int count, std::chrono::milliseconds block);
  void loop();
  void run_lanes();
  void reader_loop(Lane& lane);
  // The loop thread: handles the batch each reader has waiting, once each.
  void handle_waiting_batches();
  // Reads one batch of `lane` on `client`, waiting at most its block period;
  // false when nothing came (read failures are handled and logged here).
  // With `held` (the loop's own lane), the held results of the batch
  // handled before and the lane's due acknowledgements go first, in the
  // read's round trip.
  bool read_batch(Lane& lane, StreamClient& client, ReadBatch& batch, Outbox* held = nullptr);
  // The pipeline [XADD…, XACK…, XREADGROUP] of `read_batch` (with held
  // results; without, the read alone); the read's reply is the last of
  // `lane.replies`. Throws what the read throws, once the results whose
  // replies came are settled.
  void send_and_read(Lane& lane, StreamClient& client, Outbox* held, std::chrono::milliseconds block);
  // When the lane is due to look, finds the gone consumers of its group;
  // claims the next entries of the first of them into the lane's replies
  // and views them (the held results go out first); removes one that holds
  // nothing. True when entries were claimed. Throws the client's errors.
  bool claim_from_gone(Lane& lane, StreamClient& client, Outbox* held);
  // After that round trip (or the part of it that came back): settles the
  // appends answered; sends the rest again on the writing connection.
  void settle_sent(Lane& lane, Outbox& held, const std::vector<StreamClient::Reply>& replies, bool acked);
  // Around a read: records the connection that waits (so that it can be
  // woken) and gives the wait to use; then clears it.
  std::chrono::milliseconds begin_read(Lane& lane, StreamClient& client);
  void end_read(Lane& lane);
  // Ends the wait of `target`'s read on the server (CLIENT UNBLOCK through
  // `via`) while `wanted()` holds (called under lanes_mutex_); true when
  // ended. Throws what `via` throws on a lost connection.
  bool end_wait(StreamClient& via, Lane& target, const std::function<bool()>& wanted);
  // A reader thread, its batch handed over: ends the loop's wait on the
  // first stream, if it is waiting, on the reader's own connection.
  void wake_loop(Lane& lane);
  // Ends every read waiting on the server (for `stop`).
  void wake_readers();
  // With `held` (the loop's own lane), a batch handler's results are held
  // in it for the lane's next read; else they are sent at once.
  void handle_batch(Lane& lane, ReadBatch& batch, Outbox* held = nullptr);
  void handle_outbox_batch(Lane& lane, ReadBatch& batch, Outbox* held);
  // The outbox's appends and the lane's due acknowledgements, one round
  // trip; marks the messages an append of which was refused. Throws when
  // the connection is lost.
  void send_outbox(Lane& lane, Outbox& outbox);
  // send_outbox, then settles the whole batch; when the publications could
  // not be sent, logs it and the batch stays pending.
  void send_results(Lane& lane, Outbox& outbox);
  // Marks the messages that refused append `index` answers (or all those
  // not yet settled) as staying pending, and logs it.
  void note_refused(Lane& lane, Outbox& outbox, size_t index, const std::string& error);
  // Retention of the streams appended to by the first `count` appends.
  void apply_retention(StreamClient& client, const std::vector<StreamClient::Append>& appends, size_t count);
  // Sends the lane's due acknowledgements: `now`, or once the oldest waited
  // a block period.
  void flush_due(Lane& lane, bool now);
  void recover(StreamClient& client, Lane* lane, const std::string& why);
  bool sleep_unless_stopped(std::chrono::milliseconds period);
  void ensure_groups(StreamClient& client);
  template <typename F>
  auto with_writer(F&& f) -> decltype(f(std::declval<StreamClient&>()));

  EventBaseOptions options_;
  RedisUrl url_;
  std::string consumer_name_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  // Hand-over between the reader threads and the loop thread, and which
  // connections wait on the server.
  std::mutex lanes_mutex_;
  std::condition_variable batch_handled_;  // the loop is done with a reader's batch
  // Cleared when the server refuses CLIENT ID / CLIENT UNBLOCK (an ACL):
  // reads then wait out their block period.
  std::atomic<bool> can_wake_{true};

  StreamClient reader_;  // loop thread (or the owner before start)
  mutable std::mutex writer_mutex_;
  StreamClient writer_ ZORVAN_GUARDED_BY(writer_mutex_);
  StreamRetention retention_;  // used under writer_mutex_ (inside with_writer)
  bool writer_open_ ZORVAN_GUARDED_BY(writer_mutex_) = false;  // connect called, disconnect not

  mutable std::mutex correlation_mutex_;
  std::optional<std::string> correlation_id_ ZORVAN_GUARDED_BY(correlation_mutex_);

  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> running_{false};
  std::atomic<int64_t> reconnect_attempts_{0};
  std::thread loop_thread_;
  std::optional<clockid_t> loop_clock_;  // the loop thread's CPU clock, set by `start`
};

}  // namespace zorvan_core::events
