// The pipe on a real redis-server: one round trip runs its commands in
// order with each reply beside its command, a transaction wakes a reader
// once, and a group read that waits holds the commands behind it.
#include "zorvan_core/events/stream_pipe.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/redis_server.h"
#include "support/test_helpers.h"
#include "zorvan_core/events/event_message.h"
#include "zorvan_core/events/stream_client.h"
#include "zorvan_core/value.h"

namespace zorvan_core::events {
namespace {

using zorvan_core::Value;
using zorvan_test::eventually;

// The server's count of clients held by a blocking command.
int blocked_clients(int port) {
  redisContext* k = redisConnect("127.0.0.1", port);
  auto* info = static_cast<redisReply*>(redisCommand(k, "INFO clients"));
  int blocked = -1;
  if (info && info->type == REDIS_REPLY_STRING) {
    const std::string text(info->str, info->len);
    if (const auto at = text.find("blocked_clients:"); at != std::string::npos)
      blocked = std::atoi(text.c_str() + at + std::strlen("blocked_clients:"));
  }
  freeReplyObject(info);
  redisFree(k);
  return blocked;
}

TEST(StreamPipe, OneRoundTripRunsItsCommandsInOrderAndAnErrorStaysWithItsCommand) {
  zorvan_test::RedisServer redis;
  StreamClient client{RedisUrl::parse(redis.url())};
  client.create_group("p.in", "g");
  client.add("p.in", {{"data", "{}"}});
  client.add("p.text", {{"data", "{}"}});
  redisContext* c = redisConnect("127.0.0.1", redis.port());
  freeReplyObject(redisCommand(c, "SET p.plain x"));  // no stream: XADD to it fails
  redisFree(c);

  StreamPipe pipe(RedisUrl::parse(redis.url()));
  StreamPipe::Batch first;
  first.read_group("p.in", "g", "me", 10);
  const auto read = pipe.round_trip(first);
  ASSERT_EQ(read.size(), 1u);
  const auto entries = read[0].entries();
  ASSERT_EQ(entries.size(), 1u);

  const EnvelopeFields fields{{"data", "{\"n\": 1}"}};
  StreamPipe::Batch batch;
  batch.add("p.out", fields);
  batch.add("p.plain", fields);
  batch.add("p.out", fields);
  const std::vector<std::string> acked{entries[0].id};  // a batch holds views: the ids outlive the round trip
  batch.ack("p.in", "g", acked);
  batch.read_group("p.in", "g", "me", 10);
  const auto replies = pipe.round_trip(batch);
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_FALSE(replies[0].is_error());
  EXPECT_TRUE(replies[1].is_error());
  EXPECT_NE(replies[1].text().find("WRONGTYPE"), std::string::npos) << replies[1].text();
  EXPECT_FALSE(replies[2].is_error()) << "the commands after a refused one still ran";
  EXPECT_EQ(client.length("p.out"), 2);
  EXPECT_EQ(client.pending_count("p.in", "g"), 0);
  EXPECT_TRUE(replies[4].entries().empty()) << "read after the acknowledgement: nothing new";
}

// A transaction's appends reach a blocked reader together, each keeps its
// own reply (a refused one its error), and a transaction the server refused
// while queueing ran none of its commands.
TEST(StreamPipe, ATransactionWakesAReaderOnceAndEachCommandKeepsItsReply) {
  zorvan_test::RedisServer redis;
  StreamClient client{RedisUrl::parse(redis.url())};
  client.add("t.out", {{"data", "{}"}});
  const std::string tail = client.last_id("t.out").value();
  redisContext* c = redisConnect("127.0.0.1", redis.port());
  freeReplyObject(redisCommand(c, "SET t.plain x"));  // no stream: XADD to it fails when it runs
  redisFree(c);

  std::vector<StreamEntry> woken;
  std::thread reader([&] {
    StreamClient blocked{RedisUrl::parse(redis.url())};
    woken = blocked.read_after("t.out", tail, 10, std::chrono::milliseconds(5000));
  });
  ASSERT_TRUE(eventually([&] { return blocked_clients(redis.port()) == 1; }));

  StreamPipe pipe(RedisUrl::parse(redis.url()));
  const EnvelopeFields fields{{"data", "{\"n\": 1}"}};
  StreamPipe::Batch batch;
  batch.add("t.before", fields);
  batch.begin_transaction();
  batch.add("t.out", fields);
  batch.add("t.plain", fields);
  batch.add("t.out", fields);
  batch.end_transaction();
  batch.add("t.after", fields);
  const auto replies = pipe.round_trip(batch);
  reader.join();
  ASSERT_EQ(replies.size(), 5u) << "no reply of MULTI or EXEC";
  EXPECT_FALSE(replies[0].is_error());
  EXPECT_FALSE(replies[1].is_error());
  EXPECT_TRUE(replies[2].is_error());
  EXPECT_NE(replies[2].text().find("WRONGTYPE"), std::string::npos) << replies[2].text();
  EXPECT_FALSE(replies[3].is_error()) << "the transaction's other commands ran";
  EXPECT_EQ(replies[1].text().find("QUEUED"), std::string::npos) << "an append's reply is its id";
  EXPECT_EQ(woken.size(), 2u) << "the blocked reader gets both appends at once";
  EXPECT_FALSE(replies[4].is_error()) << "the command after the transaction has its own reply";

  StreamPipe::Batch refused;
  refused.begin_transaction();
  refused.add("t.out", fields);
  refused.add("t.out", {});  // XADD without a field: refused while queued
  refused.end_transaction();
  const auto none = pipe.round_trip(refused);
  ASSERT_EQ(none.size(), 2u);
  EXPECT_TRUE(none[0].is_error()) << "the transaction did not run: " << none[0].text();
  EXPECT_NE(none[0].text().find("EXECABORT"), std::string::npos) << none[0].text();
  EXPECT_TRUE(none[1].is_error());
  EXPECT_EQ(client.length("t.out"), 3) << "nothing of the refused transaction is in";

  StreamPipe::Batch empty;
  empty.begin_transaction();
  empty.end_transaction();
  EXPECT_EQ(empty.size(), 0u) << "an empty transaction sends nothing";
}

// A group read with a wait is held on the server until its stream gets an
// entry, and the commands behind it in the round trip run once it has
// ended; a zero wait returns at once.
TEST(StreamPipe, AWaitingGroupReadEndsWithAnEntryAndTheCommandsBehindItRunAfterIt) {
  zorvan_test::RedisServer redis;
  StreamClient client{RedisUrl::parse(redis.url())};
  client.create_group("w.in", "g");
  client.create_group("w.side", "g");
  StreamPipe pipe(RedisUrl::parse(redis.url()));

  StreamPipe::Batch at_once;
  at_once.read_group("w.in", "g", "me", 10, ">", std::chrono::milliseconds(0));
  EXPECT_EQ(at_once.longest_block().count(), 0);
  const auto none = pipe.round_trip(at_once);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(none[0].entries().empty()) << "no entry, and no wait";

  std::thread writer([&] {
    ASSERT_TRUE(eventually([&] { return blocked_clients(redis.port()) == 1; }));
    StreamClient other{RedisUrl::parse(redis.url())};
    other.add("w.side", {{"data", "{}"}});  // before the entry that ends the wait
    other.add("w.in", {{"data", "{}"}});
  });
  StreamPipe::Batch batch;
  batch.read_group("w.in", "g", "me", 10, ">", std::chrono::milliseconds(5000));
  batch.read_group("w.side", "g", "me", 10);
  EXPECT_EQ(batch.longest_block().count(), 5000);
  const auto replies = pipe.round_trip(batch);
  writer.join();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].entries().size(), 1u) << "the wait ended with the entry";
  EXPECT_EQ(replies[1].entries().size(), 1u) << "the read behind the wait ran after it";
}

// A batch cleared and filled again, and a replies vector handed in again,
// send the new round trip alone: no transaction, count or wait of the last
// one is left over.
TEST(StreamPipe, ABatchReusedPassAfterPassSendsOnlyItsNewCommands) {
  zorvan_test::RedisServer redis;
  StreamClient client{RedisUrl::parse(redis.url())};
  client.create_group("r.in", "g");
  client.create_group("r.none", "g");
  for (int i = 0; i < 4; ++i) client.add("r.in", {{"data", "{}"}});
  StreamPipe pipe(RedisUrl::parse(redis.url()));
  const EnvelopeFields fields{{"data", "{}"}};
  StreamPipe::Batch batch;
  std::vector<StreamPipe::Reply> replies;

  batch.begin_transaction();
  batch.add("r.out", fields);
  batch.add("r.out", fields);
  batch.end_transaction();
  batch.read_group("r.none", "g", "me", 1, ">", std::chrono::milliseconds(20));
  batch.read_group("r.in", "g", "me", 3);
  pipe.round_trip(batch, replies);
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[3].entries().size(), 3u);

  batch.clear();
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(batch.longest_block().count(), 0);
  batch.add("r.out", fields);
  batch.read_group("r.in", "g", "me", 1);
  pipe.round_trip(batch, replies);
  ASSERT_EQ(replies.size(), 2u) << "only this pass's commands";
  EXPECT_NE(replies[0].text().find('-'), std::string::npos) << "an append's own id: " << replies[0].text();
  EXPECT_EQ(replies[1].entries().size(), 1u) << "this pass's count";
  EXPECT_EQ(client.length("r.out"), 3);
}

}  // namespace
}  // namespace zorvan_core::events
