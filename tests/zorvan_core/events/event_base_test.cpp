// The event base against a real redis-server on loopback: the exact
// envelope, a round trip through the loop thread, results held for the
// loop's next read, undecodable entries acknowledged, prompt stops,
// reconnection after the server or the loop's connection was killed, a
// lost consumer group made again, and the opt-in retention.
#include "zorvan_core/events/event_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <sstream>
#include <thread>
#include <mutex>
#include <utility>

#include "support/redis_server.h"
#include "support/test_helpers.h"
#include "zorvan_core/json.h"

using namespace zorvan_core;
using namespace zorvan_core::events;
using namespace std::chrono_literals;
using zorvan_test::error_of;
using zorvan_test::eventually;
using zorvan_test::LogCapture;
using zorvan_test::RedisServer;

namespace {

// Collects the messages its handler sees; thread-safe.
class Inbox {
 public:
  EventBase::ProcessFn handler(Value reply = Value()) {
    return [this, reply](const EventMessage& m) {
      std::lock_guard lock(mutex_);
      messages_.push_back(m);
      return reply;
    };
  }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }
  EventMessage at(size_t i) const {
    std::lock_guard lock(mutex_);
    return messages_.at(i);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<EventMessage> messages_;
};

// Sets (or, with nullopt, unsets) a variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

EventBaseOptions options_for(const RedisServer& redis) {
  EventBaseOptions o;
  o.redis_url = redis.url();
  o.consumer_group = "g";
  o.output_topic = "out";
  o.block = 200ms;
  o.reconnect_initial = 50ms;
  o.reconnect_max = 200ms;
  return o;
}

}  // namespace

class EventBaseTest : public ::testing::Test {
 protected:
  RedisServer redis;
  StreamClient probe{RedisUrl::parse(redis.url())};
};

TEST_F(EventBaseTest, PublishWritesTheExactEnvelope) {
  EventBase node(options_for(redis));
  Value data = Value::dict({{"b", 1.5}, {"a", "\xc3\xa9"}, {"n", Value()}});
  EXPECT_EQ(error_of([&] { node.publish_message(data); }), "Not connected to Redis");
  node.connect();

  std::string plain = node.publish_message(data);
  node.set_correlation_id("sess-1");
  std::string tagged = node.publish_message(data, "req-7", "other");
  EXPECT_EQ(data.at("request_id").as_string(), "req-7");  // written into the caller's map

  auto out = probe.range("out");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, plain);
  ASSERT_EQ(out[0].fields.size(), 2u);
  EXPECT_EQ(out[0].fields[0].first, "data");
  EXPECT_EQ(out[0].fields[0].second, R"({"b": 1.5, "a": "\u00e9", "n": null})");
  EXPECT_EQ(out[0].fields[1].first, "timestamp");
  double ts = std::stod(out[0].fields[1].second);
  EXPECT_NEAR(ts, wall_clock_seconds(), 60.0);

  auto other = probe.range("other");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].id, tagged);
  std::vector<std::string> names;
  for (const auto& [k, v] : other[0].fields) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"data", "timestamp", "correlation_id", "unique_id"}));
  EXPECT_EQ(other[0].field("data"), R"({"b": 1.5, "a": "\u00e9", "n": null, "request_id": "req-7"})");
  EXPECT_EQ(other[0].field("correlation_id"), "sess-1");
  EXPECT_EQ(other[0].field("unique_id"), "sess-1");

  auto decoded = EventMessage::from_entry(other[0]);
  EXPECT_EQ(decoded.message_id, tagged);
  EXPECT_EQ(decoded.data, data);
  EXPECT_EQ(decoded.correlation_id, "sess-1");
}

TEST_F(EventBaseTest, LoopReadsDispatchesPublishesAndAcks) {
  auto o = options_for(redis);
  Inbox inbox, echoes;
  EventBase node(o);
  node.subscribe({"in", "g", inbox.handler(Value::dict({{"echo", true}})), 10, 200ms, true});
  node.subscribe({"out", "g2", echoes.handler(), 10, 200ms, false});
  node.start();
  EXPECT_TRUE(node.is_running());

  // A request as another node would send it, with its session ids.
  probe.add("in", make_envelope(Value::dict({{"step", 3}}), {"corr-9", "uniq-9"}));
  ASSERT_TRUE(eventually([&] { return echoes.size() == 1; }));
  node.stop();
  EXPECT_FALSE(node.is_running());

  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox.at(0).data, Value::dict({{"step", 3}}));
  EXPECT_EQ(inbox.at(0).correlation_id, "corr-9");
  // The reply carries the request's ids, so it finds its way back.
  EXPECT_EQ(echoes.at(0).data, Value::dict({{"echo", true}}));
  EXPECT_EQ(echoes.at(0).correlation_id, "corr-9");
  EXPECT_EQ(echoes.at(0).unique_id, "uniq-9");
  EXPECT_EQ(probe.pending_count("in", "g"), 0);
  EXPECT_EQ(probe.pending_count("out", "g2"), 0);
}

TEST_F(EventBaseTest, AnIdleStreamDoesNotDelayEntriesOfABusyOne) {
  auto o = options_for(redis);
  Inbox busy, idle;
  EventBase node(o);
  // Waiting out the idle stream's block once per busy entry would take
  // 40 x 1 s here; read without waiting, the busy entries pass at once.
  node.subscribe({"busy", "g", busy.handler(), 1, 1000ms, false});
  node.subscribe({"idle", "g", idle.handler(), 1, 1000ms, false});
  node.start();
  for (int i = 0; i < 40; ++i) probe.add("busy", make_envelope(Value::dict({{"i", i}}), {}));
  EXPECT_TRUE(eventually([&] { return busy.size() == 40; }, 10000ms));
  probe.add("idle", make_envelope(Value::dict({{"late", true}}), {}));
  EXPECT_TRUE(eventually([&] { return idle.size() == 1; }));
  node.stop();
}

TEST_F(EventBaseTest, AnEntryOnAnotherSubscriptionWakesAnIdleNodeWithoutWaitingOutABlock) {
  auto o = options_for(redis);
  Inbox first, second;
  EventBase node(o);
  // Long blocks: a node that waited on its first stream alone would sit
  // out most of one before seeing the second stream's entry.
  const auto block = 3000ms;
  node.subscribe({"first", "g", first.handler(), 10, block, false});
  node.subscribe({"second", "g", second.handler(), 10, block, false});
  node.start();
  ASSERT_TRUE(eventually([&] { return probe.groups("second").size() == 1; }));
  const auto sent = std::chrono::steady_clock::now();
  probe.add("second", make_envelope(Value::dict({{"n", 1}})));
  ASSERT_TRUE(eventually([&] { return second.size() == 1; }));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, block / 2);
  probe.add("first", make_envelope(Value::dict({{"n", 2}})));
  ASSERT_TRUE(eventually([&] { return first.size() == 1; }));

  // Both readers are now waiting on the server; stop still returns within
  // about one block period.
  const auto begin = std::chrono::steady_clock::now();
  node.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, block + 1000ms);
  EXPECT_EQ(probe.pending_count("first", "g"), 0);
  EXPECT_EQ(probe.pending_count("second", "g"), 0);
}

// A batch handler's publications are appended before its batch is
// acknowledged, in one round trip after it returns; entries it does not
// accept and entries that do not decode are acknowledged with the batch.
TEST_F(EventBaseTest, ABatchIsAcknowledgedOnlyWithWhatItPublished) {
  LogCapture logs;
  EventBase node(options_for(redis));
  std::mutex mutex;
  std::vector<size_t> batch_sizes;
  std::vector<int64_t> pending_while_handling;
  std::vector<std::vector<std::string>> seen;
  node.subscribe_batches({"in", "g",
                          [&](const std::vector<EventMessage>& messages, EventBase::Outbox& outbox) {
                            std::vector<std::string> ids;
                            for (const auto& m : messages) {
                              ids.push_back(m.message_id);
                              outbox.add("out", Value::dict({{"echo", m.data.at("n")}}), {"c", "u"});
                            }
                            StreamClient during{RedisUrl::parse(redis.url())};
                            std::lock_guard lock(mutex);
                            batch_sizes.push_back(messages.size());
                            pending_while_handling.push_back(during.pending_count("in", "g"));
                            seen.push_back(ids);
                          },
                          10, 200ms, [](const StreamEntryView& e) { return e.field("skip") == std::nullopt; }});
  node.connect();
  node.create_consumer_group("in", "g");
  // Written before the loop starts: the first read takes them as one batch.
  for (int n = 0; n < 3; ++n) probe.add("in", make_envelope(Value::dict({{"n", n}})));
  const std::string refused = probe.add("in", {{"skip", "1"}, {"data", "{}"}});
  const std::string broken = probe.add("in", {{"data", "{not json"}});
  probe.add("in", make_envelope(Value::dict({{"n", 3}})));
  node.start();
  ASSERT_TRUE(eventually([&] { return probe.length("out") == 4 && probe.pending_count("in", "g") == 0; }));
  node.stop();

  std::lock_guard lock(mutex);
  ASSERT_EQ(batch_sizes, (std::vector<size_t>{4}));
  // While the handler ran, its whole read (refused and broken entries
  // included) was delivered and not yet acknowledged.
  EXPECT_EQ(pending_while_handling, (std::vector<int64_t>{6}));
  auto out = probe.range("out");
  for (int n = 0; n < 4; ++n) {
    EXPECT_EQ(EventMessage::from_entry(out[n]).data, Value::dict({{"echo", n}}));
    EXPECT_EQ(out[n].field("correlation_id"), "c");
  }
  EXPECT_NE(logs.text().find("Error parsing message " + broken), std::string::npos);
  EXPECT_EQ(logs.text().find(refused), std::string::npos);  // refused quietly, never decoded
}

// A handler may send part of its batch ahead (say, before a message whose
// handling must come after those results are out): exactly that part is
// acknowledged then, the rest with the batch.
TEST_F(EventBaseTest, AnOutboxSentAheadAcknowledgesTheMessagesHandledSoFar) {
  EventBase node(options_for(redis));
  std::vector<int64_t> pending_after_send;
  std::vector<int64_t> out_after_send;
  node.subscribe_batches({"in", "g",
                          [&](const std::vector<EventMessage>& messages, EventBase::Outbox& outbox) {
                            outbox.add("out", messages.front().data, {});
                            outbox.send(1);
                            StreamClient during{RedisUrl::parse(redis.url())};
                            pending_after_send.push_back(during.pending_count("in", "g"));
                            out_after_send.push_back(during.length("out"));
                            outbox.add("", messages.back().data, {});  // the node's output topic
                          },
                          10, 200ms, {}});
  node.connect();
  node.create_consumer_group("in", "g");
  for (int n = 0; n < 3; ++n) probe.add("in", make_envelope(Value::dict({{"n", n}})));
  node.start();
  ASSERT_TRUE(eventually([&] { return probe.length("out") == 2 && probe.pending_count("in", "g") == 0; }));
  node.stop();
  EXPECT_EQ(pending_after_send, (std::vector<int64_t>{2}));
  EXPECT_EQ(out_after_send, (std::vector<int64_t>{1}));
  EXPECT_EQ(EventMessage::from_entry(probe.range("out").back()).data, Value::dict({{"n", 2}}));
}

// An entry is acknowledged only once every append it produced is in. One
// the server refused (the key holds no stream) stays pending, logged with
// the stream; an append tied to no message holds back its whole batch.
TEST_F(EventBaseTest, AnEntryWhoseAppendWasRefusedStaysPending) {
  ASSERT_FALSE(probe.round_trip({{"SET", "plain", "x"}}).at(0).is_error());
  struct Case {
    const char* name;
    bool tied;
    std::vector<int> pending;  // which of the three entries stay pending
  } cases[] = {{"tied to its message", true, {1}}, {"tied to none", false, {0, 1, 2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const std::string in = std::string("in.") + (c.tied ? "tied" : "untied");
    EventBase node(options_for(redis));
    node.subscribe_batches({in, "g",
                            [&](const std::vector<EventMessage>& messages, EventBase::Outbox& outbox) {
                              for (size_t i = 0; i < messages.size(); ++i) {
                                const auto answering = c.tied ? std::optional<size_t>(i) : std::nullopt;
                                outbox.add("out", messages[i].data, {}, answering);
                                if (messages[i].data.get("to") == Value("plain"))
                                  outbox.add("plain", messages[i].data, {}, answering);
                              }
                            },
                            10, 200ms, {}});
    node.connect();
    node.create_consumer_group(in, "g");
    std::vector<std::string> ids;
    for (const char* to : {"out", "plain", "out"})
      ids.push_back(probe.add(in, make_envelope(Value::dict({{"to", to}}))));
    const int64_t out_before = probe.length("out");
    node.start();
    ASSERT_TRUE(eventually([&] { return logs.text().find("Stream plain refused") != std::string::npos; }));
    // The read that went out with the refused append still returns.
    probe.add(in, make_envelope(Value::dict({{"to", "out"}})));
    ASSERT_TRUE(eventually([&] { return probe.length("out") == out_before + 4; }));
    node.stop();
    EXPECT_EQ(probe.length("out"), out_before + 4);  // the appends the server took are in
    EXPECT_EQ(probe.pending_count(in, "g"), static_cast<int64_t>(c.pending.size()));
    EXPECT_EQ(probe.oldest_pending(in, "g"), ids[c.pending.front()]);
    const std::string text = logs.text();
    EXPECT_NE(text.find("WRONGTYPE"), std::string::npos) << text;
    if (c.tied) {
      EXPECT_NE(text.find("refused the result of message " + ids[1] + " from topic " + in), std::string::npos) << text;
    }
  }
}

// The loop sends a batch's results with its next read. What it holds goes
// out on its own before another subscription's handler runs (which may
// publish what must come after them) and when the loop stops.
TEST_F(EventBaseTest, HeldResultsGoOutBeforeAnotherSubscriptionsHandlerAndAtStop) {
  EventBase node(options_for(redis));
  std::atomic<int64_t> out_seen_by_side{-1};
  node.subscribe_batches({"in", "g",
                          [&](const std::vector<EventMessage>& messages, EventBase::Outbox& outbox) {
                            StreamClient during{RedisUrl::parse(redis.url())};
                            for (size_t i = 0; i < messages.size(); ++i) {
                              outbox.add("out", messages[i].data, {}, i);
                              if (!messages[i].data.get("side").is_null()) {
                                during.add("side", make_envelope(Value::dict()));
                                // Until the other reader has it, so that its
                                // batch waits when this handler returns.
                                eventually([&] { return during.pending_count("side", "g") == 1; });
                                std::this_thread::sleep_for(20ms);
                              }
                              if (!messages[i].data.get("last").is_null()) node.request_stop();
                            }
                          },
                          10, 30000ms, {}});
  node.subscribe({"side", "g",
                  [&](const EventMessage&) {
                    StreamClient during{RedisUrl::parse(redis.url())};
                    out_seen_by_side = during.length("out");
                    return Value();
                  },
                  10, 30000ms, false});
  node.start();
  probe.add("in", make_envelope(Value::dict({{"side", 1}})));
  ASSERT_TRUE(eventually([&] { return out_seen_by_side.load() >= 0; }));
  EXPECT_EQ(out_seen_by_side.load(), 1);

  probe.add("in", make_envelope(Value::dict({{"last", 1}})));
  node.wait();
  EXPECT_EQ(probe.length("out"), 2);
  EXPECT_EQ(probe.pending_count("in", "g"), 0);
  node.stop();
}

namespace {

// The id of the connection whose last command was XREADGROUP (the test's
// own connections send none): the node's loop, with `blocked` only while
// it waits in its read.
std::string reading_connection(StreamClient& probe, bool blocked) {
  std::istringstream lines(probe.round_trip({{"CLIENT", "LIST", "TYPE", "normal"}}).at(0).text());
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" cmd=xreadgroup") == std::string::npos) continue;
    if (blocked && line.find(" flags=b ") == std::string::npos) continue;
    return line.substr(3, line.find(' ') - 3);  // "id=N …"
  }
  return "";
}

}  // namespace

// The loop's connection is killed around a batch whose results it sends
// with its next read. Whatever the server had answered counts as sent, the
// rest goes once more on the writing connection: every result is in exactly
// once, no entry stays pending, and the node reads on.
TEST_F(EventBaseTest, ALoopConnectionKilledAroundABatchSendsItsResultsOnceAndRecovers) {
  struct Case {
    const char* name;
    bool while_handling;  // else while the read sent after the results waits
  } cases[] = {{"before the results went out", true}, {"while the read after them waits", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const std::string in = std::string("in.") + (c.while_handling ? "handling" : "waiting");
    const std::string out = "out." + in;
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    bool freed = false;
    auto free_handler = [&] {
      if (!std::exchange(freed, true)) release.set_value();
    };
    EventBase node(options_for(redis));
    // Lets a held handler return before the node is stopped, whatever happens.
    struct Guard {
      std::function<void()> f;
      ~Guard() { f(); }
    } guard{free_handler};
    node.subscribe_batches({in, "g",
                            [&](const std::vector<EventMessage>& messages, EventBase::Outbox& outbox) {
                              for (size_t i = 0; i < messages.size(); ++i) outbox.add(out, messages[i].data, {}, i);
                              if (c.while_handling && messages.front().data.get("n") == Value(1)) {
                                entered.set_value();
                                released.wait();
                              }
                            },
                            10, 30000ms, {}});
    node.start();
    probe.add(in, make_envelope(Value::dict({{"n", 1}})));
    std::string loop_connection;
    if (c.while_handling) {
      ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
      loop_connection = reading_connection(probe, false);
    } else {
      ASSERT_TRUE(eventually([&] {
        loop_connection = reading_connection(probe, true);
        return probe.length(out) == 1 && !loop_connection.empty();
      }));
      EXPECT_EQ(probe.pending_count(in, "g"), 1);  // acknowledged with the next round trip
    }
    ASSERT_FALSE(loop_connection.empty());
    ASSERT_FALSE(probe.round_trip({{"CLIENT", "KILL", "ID", loop_connection}}).at(0).is_error());
    if (c.while_handling) free_handler();

    ASSERT_TRUE(eventually([&] { return probe.length(out) == 1 && probe.pending_count(in, "g") == 0; }));
    probe.add(in, make_envelope(Value::dict({{"n", 2}})));
    ASSERT_TRUE(eventually([&] { return probe.length(out) == 2; }));
    node.stop();
    const auto results = probe.range(out);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(EventMessage::from_entry(results[0]).data, Value::dict({{"n", 1}}));
    EXPECT_EQ(EventMessage::from_entry(results[1]).data, Value::dict({{"n", 2}}));
    EXPECT_EQ(probe.pending_count(in, "g"), 0);
    EXPECT_GE(node.reconnect_attempts(), 1);
    EXPECT_NE(logs.text().find("reconnecting with back-off"), std::string::npos) << logs.text();
  }
}

// An entry the server delivered into a connection that then broke is
// pending under the node's consumer and was never handed to a handler:
// after reconnecting, each reader (the loop's own and another
// subscription's) reads its pending entries before new ones.
TEST_F(EventBaseTest, EntriesDeliveredIntoABrokenConnectionAreReadAfterReconnecting) {
  auto o = options_for(redis);
  o.consumer_name = "node-1";
  Inbox first, second;
  EventBase node(o);
  node.subscribe({"a", "g", first.handler(), 10, 200ms, false});
  node.subscribe({"b", "g", second.handler(), 10, 200ms, false});
  node.start();
  ASSERT_TRUE(eventually([&] { return !reading_connection(probe, true).empty(); }));
  // Delivered to the node's consumer in one transaction, so no waiting read
  // of the node's takes them first: as if the reply was lost on the way.
  for (const char* stream : {"a", "b"}) {
    auto replies = probe.round_trip({{"MULTI"},
                                     {"XADD", stream, "*", "data", std::string("{\"on\": \"") + stream + "\"}"},
                                     {"XREADGROUP", "GROUP", "g", "node-1", "COUNT", "1", "STREAMS", stream, ">"},
                                     {"EXEC"}});
    ASSERT_FALSE(replies.back().is_error()) << replies.back().text();
    EXPECT_EQ(probe.pending_count(stream, "g"), 1);
  }
  ASSERT_FALSE(probe.round_trip({{"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}}).at(0).is_error());
  ASSERT_TRUE(eventually([&] { return first.size() == 1 && second.size() == 1; }));
  EXPECT_EQ(first.at(0).data, Value::dict({{"on", "a"}}));
  EXPECT_EQ(second.at(0).data, Value::dict({{"on", "b"}}));
  ASSERT_TRUE(eventually([&] { return probe.pending_count("a", "g") == 0 && probe.pending_count("b", "g") == 0; }));
  // Then new entries as before, each handled once.
  probe.add("a", make_envelope(Value::dict({{"n", 2}})));
  ASSERT_TRUE(eventually([&] { return first.size() == 2; }));
  node.stop();
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(second.size(), 1u);
}

TEST_F(EventBaseTest, UndecodableEntriesAreLoggedAndAcknowledgedAndFailingHandlersAcked) {
  LogCapture logs;
  Inbox inbox;
  EventBase node(options_for(redis));
  node.subscribe({"in", "g", inbox.handler(), 10, 200ms, false});
  std::atomic<int> calls{0};
  node.subscribe({"bad", "g", [&](const EventMessage&) -> Value {
                    ++calls;
                    throw ValueError("handler broke");
                  },
                  10, 200ms, false});
  node.start();
  std::string broken = probe.add("in", {{"data", "{not json"}, {"timestamp", "1.0"}});
  std::string bad_time = probe.add("in", {{"data", "{}"}, {"timestamp", "soon"}});
  probe.add("in", make_envelope(Value::dict({{"ok", 1}})));
  std::string failing = probe.add("bad", make_envelope(Value::dict()));
  ASSERT_TRUE(eventually([&] {
    // Nothing pending on "bad" says nothing until its entry was delivered.
    return inbox.size() == 1 && calls.load() == 1 && probe.pending_count("bad", "g") == 0 &&
           probe.pending_count("in", "g") == 0;
  }));
  node.stop();

  EXPECT_EQ(inbox.at(0).data, Value::dict({{"ok", 1}}));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(probe.length("in"), 3);  // acknowledged, not deleted
  std::string text = logs.text();
  EXPECT_NE(text.find("error Error parsing message " + broken + ": "), std::string::npos) << text;
  EXPECT_NE(text.find("error Error parsing message " + bad_time + ": "), std::string::npos) << text;
  EXPECT_NE(text.find("error Error processing message " + failing + ": handler broke"), std::string::npos) << text;
}

TEST_F(EventBaseTest, StopEndsReadsWaitingOnTheServerWithoutWaitingOutTheirBlock) {
  struct Case {
    const char* name;
    int lanes;
  } cases[] = {{"the loop's own read", 1}, {"and a reader's", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options_for(redis);
    const auto block = 30000ms;
    EventBase node(o);
    for (int k = 0; k < c.lanes; ++k) node.subscribe({"quiet" + std::to_string(k), "g", {}, 10, block, false});
    node.start();
    ASSERT_TRUE(eventually([&] { return probe.groups("quiet" + std::to_string(c.lanes - 1)).size() == 1; }));
    const auto begin = std::chrono::steady_clock::now();
    node.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, block / 3);
    EXPECT_FALSE(node.is_running());
  }
}

// A user the server refuses CLIENT ID and CLIENT UNBLOCK (an ACL): nothing
// can end a read's wait, so each waits out its block period; the node still
// sends its results with its reads, hears its other stream and stops.
TEST_F(EventBaseTest, AUserRefusedClientCommandsStillReadsPublishesAndStopsWithinABlock) {
  ASSERT_FALSE(probe.round_trip({{"ACL", "SETUSER", "plain", "on", ">pw", "~*", "&*", "+@all", "-client"}})
                   .at(0)
                   .is_error());
  LogCapture logs;
  auto o = options_for(redis);
  o.redis_url = "redis://plain:pw@127.0.0.1:" + std::to_string(redis.port());
  const auto block = 300ms;
  Inbox side;
  EventBase node(o);
  node.subscribe_batches({"in", "g",
                          [](const std::vector<EventMessage>& messages, EventBase::Outbox& outbox) {
                            for (size_t i = 0; i < messages.size(); ++i) outbox.add("out", messages[i].data, {}, i);
                          },
                          10, block, {}});
  node.subscribe({"side", "g", side.handler(), 10, block, false});
  node.start();
  probe.add("in", make_envelope(Value::dict({{"n", 1}})));
  probe.add("side", make_envelope(Value::dict({{"n", 2}})));
  ASSERT_TRUE(eventually([&] { return probe.length("out") == 1 && side.size() == 1; }));
  ASSERT_TRUE(eventually([&] { return probe.pending_count("in", "g") == 0; }));
  const auto begin = std::chrono::steady_clock::now();
  node.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, block * 2 + 1000ms);
  EXPECT_EQ(probe.pending_count("side", "g"), 0);
  EXPECT_NE(logs.text().find("The server refuses CLIENT ID"), std::string::npos) << logs.text();
}

TEST_F(EventBaseTest, ReconnectsWithBackOffAfterTheServerWasKilled) {
  LogCapture logs;
  auto o = options_for(redis);
  Inbox inbox;
  EventBase node(o);
  node.subscribe({"in", "g", inbox.handler(), 10, 200ms, false});
  node.start();
  node.publish_message(Value::dict({{"n", 1}}), std::nullopt, "in");
  ASSERT_TRUE(eventually([&] { return inbox.size() == 1; }));

  auto killed_at = std::chrono::steady_clock::now();
  redis.kill();
  ASSERT_TRUE(eventually([&] { return node.reconnect_attempts() >= 3; }));
  redis.restart();  // empty: the group is recreated by the reconnect
  auto outage = std::chrono::steady_clock::now() - killed_at;
  ASSERT_TRUE(eventually([&] {
    try {
      return probe.length("in") >= 0 && probe.pending_count("in", "g") >= 0;
    } catch (const std::exception&) {
      return false;
    }
  }));
  // The publisher's connection broke too; it reconnects and retries once.
  node.publish_message(Value::dict({{"n", 2}}), std::nullopt, "in");
  ASSERT_TRUE(eventually([&] { return inbox.size() == 2; }));
  node.stop();

  EXPECT_EQ(inbox.at(1).data, Value::dict({{"n", 2}}));
  // Back-off, not a busy loop: at most one attempt per initial delay.
  auto attempts = node.reconnect_attempts();
  auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(outage).count() / o.reconnect_initial.count() + 2;
  EXPECT_LE(attempts, bound);
  EXPECT_GE(attempts, 3);
  std::string text = logs.text();
  EXPECT_NE(text.find("reconnecting with back-off"), std::string::npos) << text;
  EXPECT_NE(text.find("info Reconnected to Redis at " + redis.url()), std::string::npos) << text;
}

TEST_F(EventBaseTest, LogLinesMaskThePassword) {
  RedisServer secured({.password = "hunter2"});
  LogCapture logs;
  auto o = options_for(secured);
  o.input_topic = "in";
  {
    EventBase node(o);
    node.start();
    node.publish_message(Value::dict({{"x", 1}}), std::nullopt, "in");
    secured.kill();
    ASSERT_TRUE(eventually([&] { return node.reconnect_attempts() >= 1; }));
    node.stop();
  }
  std::string text = logs.text();
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_NE(text.find("redis://:***@127.0.0.1:"), std::string::npos) << text;
}

TEST(EventBaseOptionsCheck, RefusesSettingsThatCannotWork) {
  EventBaseOptions o;
  o.redis_url = "redis://:pw@h:1";
  o.max_in_flight_messages = 0;
  EXPECT_EQ(error_of([&] { EventBase node(o); }), "max_in_flight_messages must be at least 1, got 0");
  o.max_in_flight_messages = 1;
  o.block = 0ms;
  EXPECT_EQ(error_of([&] { EventBase node(o); }),
            "block must be a positive number of milliseconds (a read never blocks forever)");
  o.redis_url = "tcp://h:1";
  EXPECT_NE(error_of([&] { EventBase node(o); }).find("Invalid Redis URL"), std::string::npos);
}

TEST_F(EventBaseTest, AGroupLostWithTheServersDataIsMadeAgainAndReadingResumes) {
  LogCapture logs;
  Inbox inbox;
  EventBase node(options_for(redis));
  node.subscribe({"in", "g", inbox.handler(), 10, 200ms, false});
  node.start();
  probe.add("in", make_envelope(Value::dict({{"n", 1}})));
  ASSERT_TRUE(eventually([&] { return inbox.size() == 1; }));
  // The server keeps running; only the group goes (as after a restart
  // from an empty data set that another client already wrote into).
  probe.destroy_group("in", "g");
  probe.add("in", make_envelope(Value::dict({{"n", 2}})));
  ASSERT_TRUE(eventually([&] { return inbox.size() >= 2; }));
  node.stop();
  EXPECT_EQ(inbox.at(inbox.size() - 1).data, Value::dict({{"n", 2}}));
  EXPECT_NE(logs.text().find("creating it again"), std::string::npos) << logs.text();
}

TEST_F(EventBaseTest, AppendsHaveNoLengthLimitByDefault) {
  // Another process's entries on a shared stream stay, however many.
  for (int i = 0; i < 3000; ++i) probe.add("out", make_envelope(Value::dict({{"other", i}})));
  EventBase node(options_for(redis));
  node.connect();
  for (int i = 0; i < 200; ++i) node.publish_message(Value::dict({{"i", i}}));
  EXPECT_EQ(probe.length("out"), 3200);
}

TEST_F(EventBaseTest, RetentionTrimsOnlyWhatEveryGroupAcknowledged) {
  // A lagging group holds entries; one read without a group gets the age.
  probe.create_group("out", "fast", "0");
  probe.create_group("out", "slow", "0");
  auto o = options_for(redis);
  o.stream_retention = 1ms;
  EventBase node(o);
  node.connect();
  for (int i = 0; i < 50; ++i) node.publish_message(Value::dict({{"i", i}}));
  auto slow = probe.read_group("out", "slow", "c", 10, 0ms);  // 10 delivered, pending
  auto fast = probe.read_group("out", "fast", "c", 1000, 0ms);
  std::vector<std::string> ids;
  for (const auto& e : fast) ids.push_back(e.id);
  probe.ack("out", "fast", ids);
  std::this_thread::sleep_for(1100ms);  // past the trim interval (one second)
  node.publish_message(Value::dict({{"i", 50}}));
  // Nothing the slow group has pending (its first 10) or not yet read goes.
  EXPECT_EQ(probe.length("out"), 51);
  probe.ack("out", "slow", slow.front().id);
  std::this_thread::sleep_for(1100ms);
  node.publish_message(Value::dict({{"i", 51}}));
  auto left = probe.range("out");
  ASSERT_EQ(left.size(), 51u);  // exactly the acknowledged oldest entry went
  EXPECT_EQ(left.front().id, slow.at(1).id);
}

TEST(StreamRetentionSetting, ReadsTheEnvironmentAndRefusesNonsense) {
  ScopedEnv unset("ZORVAN_STREAM_RETENTION_S", std::nullopt);
  EXPECT_FALSE(StreamRetention::from_env().enabled());
  {
    ScopedEnv zero("ZORVAN_STREAM_RETENTION_S", "0");
    EXPECT_FALSE(StreamRetention::from_env().enabled());
  }
  {
    ScopedEnv ten("ZORVAN_STREAM_RETENTION_S", "600");
    EXPECT_EQ(StreamRetention::from_env().age(), 600000ms);
  }
  for (const char* bad : {"-1", "inf", "nan", "ten"}) {
    ScopedEnv env("ZORVAN_STREAM_RETENTION_S", bad);
    EXPECT_NE(error_of([] { StreamRetention::from_env(); }).find("ZORVAN_STREAM_RETENTION_S"), std::string::npos)
        << bad;
  }
}

TEST_F(EventBaseTest, AppendsAreTrimmedApproximatelyWhenAskedAndDispatchRunsOnTheCaller) {
  auto o = options_for(redis);
  o.stream_maxlen = 20;
  EventBase node(o);
  node.connect();
  for (int i = 0; i < 400; ++i) node.publish_message(Value::dict({{"i", i}}));
  EXPECT_GE(probe.length("out"), 20);
  EXPECT_LT(probe.length("out"), 400);

  // dispatch_message on its own: handler, publication of its result, ack.
  EventMessage message;
  message.message_id = "1-0";
  message.data = Value::dict({{"q", 1}});
  std::vector<std::string> order;
  node.dispatch_message(
      message,
      [&](const EventMessage& m) {
        order.push_back("handled");
        return Value::dict({{"a", m.data.at("q")}});
      },
      [&] { order.push_back("acked"); }, true);
  EXPECT_EQ(order, (std::vector<std::string>{"handled", "acked"}));
  auto last = probe.range("out", "-", "+").back();
  EXPECT_EQ(last.field("data"), R"({"a": 1})");
}
