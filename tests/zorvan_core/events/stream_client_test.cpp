// The stream client against a real redis-server on loopback: URL parsing,
// password handling, consumer groups, appends with trimming, group reads.
#include "zorvan_core/events/stream_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/redis_server.h"
#include "support/test_helpers.h"

using namespace zorvan_core::events;
using zorvan_test::error_of;
using zorvan_test::RedisServer;

TEST(RedisUrl, ParsesEveryPartOfTheUrl) {
  struct Case {
    std::string url;
    std::string host;
    int port;
    std::string user, password;
    int db;
  } cases[] = {
      {"redis://localhost:6380", "localhost", 6380, "", "", 0},
      {"redis://127.0.0.1", "127.0.0.1", 6379, "", "", 0},
      {"redis://:s3cret@10.0.0.2:7000/3", "10.0.0.2", 7000, "", "s3cret", 3},
      {"redis://alice:p%40ss@host:6379/0", "host", 6379, "alice", "p@ss", 0},
      {"redis://token@host:1", "host", 1, "", "token", 0},
      {"redis://[::1]:6390/2", "::1", 6390, "", "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = RedisUrl::parse(c.url);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.username, c.user);
    EXPECT_EQ(url.password, c.password);
    EXPECT_EQ(url.db, c.db);
  }
  EXPECT_EQ(RedisUrl::parse("redis://u:hunter2@h:1/0").masked(), "redis://u:***@h:1/0");
}

TEST(RedisUrl, ReadsUnixSocketUrls) {
  struct Case {
    std::string url, path, user, password;
    int db;
  } cases[] = {
      {"unix:///run/redis.sock", "/run/redis.sock", "", "", 0},
      {"unix://:s3cret@/tmp/r%20x.sock", "/tmp/r x.sock", "", "s3cret", 0},
      {"unix://alice:p%40ss@/tmp/r.sock?db=2", "/tmp/r.sock", "alice", "p@ss", 2},
      {"unix://token@/tmp/r.sock", "/tmp/r.sock", "", "token", 0},
      {"unix:///tmp/r.sock?db=1&password=p%26w", "/tmp/r.sock", "", "p&w", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = RedisUrl::parse(c.url);
    EXPECT_EQ(url.socket_path, c.path);
    EXPECT_EQ(url.username, c.user);
    EXPECT_EQ(url.password, c.password);
    EXPECT_EQ(url.db, c.db);
  }
  EXPECT_EQ(RedisUrl::parse("unix://:hunter2@/tmp/r.sock").masked(), "unix://:***@/tmp/r.sock");
  EXPECT_EQ(RedisUrl::parse("unix:///tmp/r.sock?password=hunter2").masked().find("hunter2"), std::string::npos);
  for (const char* bad : {"unix://", "unix://host/tmp/r.sock", "unix:///", "unix:///tmp/r.sock?db=x",
                          "unix://:pw%4@/tmp/r.sock"})
    EXPECT_THROW(RedisUrl::parse(bad), zorvan_core::ValueError) << bad;
}

TEST(RedisUrl, RefusesBadUrlsWithoutShowingThePassword) {
  struct Case {
    std::string url, message;
  } cases[] = {
      {"http://:hunter2@h:1", "Invalid Redis URL 'http://:***@h:1': expected redis://[user:password@]host:port[/db]"},
      {"redis://:hunter2@h:port", "Invalid Redis URL 'redis://:***@h:port': bad port"},
      {"redis://:hunter2@h:1/x", "Invalid Redis URL 'redis://:***@h:1/x': bad database number"},
      {"rediss://:hunter2@h:1",
       "Invalid Redis URL 'rediss://:***@h:1': only redis:// (plain TCP) and unix:// are supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(error_of([&] { RedisUrl::parse(c.url); }), c.message);
  }
}

TEST(StreamClient, TalksToTheServerThroughItsUnixSocket) {
  RedisServer redis({.password = "s3cret-pass", .unix_socket = true});
  StreamClient client(RedisUrl::parse(redis.socket_url()));
  const std::string id = client.add("s", {{"data", "{}"}});
  ASSERT_EQ(client.range("s").size(), 1u);
  EXPECT_EQ(client.range("s")[0].id, id);

  std::string url = redis.socket_url();
  url.replace(url.find("s3cret-pass"), 11, "wrong-pass!");
  StreamClient refused(RedisUrl::parse(url));
  const std::string error = error_of([&] { refused.connect(); });
  EXPECT_NE(error.find("WRONGPASS"), std::string::npos) << error;
  EXPECT_EQ(error.find("wrong-pass!"), std::string::npos) << error;
}

TEST(StreamClient, AuthenticatesAndNeverShowsThePassword) {
  RedisServer redis({.password = "hunter2"});
  StreamClient good(RedisUrl::parse(redis.url()));
  EXPECT_NO_THROW(good.connect());
  EXPECT_EQ(good.length("nothing"), 0);

  StreamClient bad(RedisUrl::parse("redis://:wrong-pass@127.0.0.1:" + std::to_string(redis.port())));
  std::string error = error_of([&] { bad.connect(); });
  EXPECT_NE(error.find("Cannot connect to Redis at redis://:***@127.0.0.1:"), std::string::npos) << error;
  EXPECT_EQ(error.find("wrong-pass"), std::string::npos) << error;
  EXPECT_FALSE(bad.connected());

  StreamClient anonymous(RedisUrl::parse("redis://127.0.0.1:" + std::to_string(redis.port())));
  EXPECT_THROW(anonymous.length("s"), StreamCommandError);  // NOAUTH
}

TEST(StreamClient, GroupsAppendsReadsAndAcks) {
  RedisServer redis;
  StreamClient client(RedisUrl::parse(redis.url() + "/1"));
  EXPECT_TRUE(client.create_group("s", "g"));   // MKSTREAM: the stream did not exist
  EXPECT_FALSE(client.create_group("s", "g"));  // an existing group is fine
  EXPECT_EQ(client.length("s"), 0);

  std::string id = client.add("s", {{"a", "1"}, {"b", std::string("x\0y", 3)}});
  auto entries = client.read_group("s", "g", "c1", 10, std::chrono::milliseconds(10));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, id);
  EXPECT_EQ(entries[0].field("a"), "1");
  EXPECT_EQ(entries[0].field("b"), std::string("x\0y", 3));  // binary-safe
  EXPECT_EQ(entries[0].field("c"), std::nullopt);
  EXPECT_EQ(client.pending_count("s", "g"), 1);
  EXPECT_EQ(client.ack("s", "g", id), 1);
  EXPECT_EQ(client.ack("s", "g", id), 0);  // not pending any more: no error
  EXPECT_EQ(client.pending_count("s", "g"), 0);
  EXPECT_TRUE(client.read_group("s", "g", "c1", 10, std::chrono::milliseconds(10)).empty());

  // Approximate trimming keeps the stream near its bound, never below it.
  for (int i = 0; i < 500; ++i) client.add("trimmed", {{"i", std::to_string(i)}}, 50);
  EXPECT_GE(client.length("trimmed"), 50);
  EXPECT_LT(client.length("trimmed"), 500);

  EXPECT_EQ(error_of([&] { client.read_group("s", "missing", "c", 1, std::chrono::milliseconds(1)); }).substr(0, 7),
            "NOGROUP");

  // A read after a cursor with no wait returns at once, whether or not
  // anything came (BLOCK 0 would wait for ever and die on the socket's time-out).
  EXPECT_EQ(client.read_after("s", id, 10, std::chrono::milliseconds(0)).size(), 0u);
  const std::string next = client.add("s", {{"a", "2"}});
  const auto after = client.read_after("s", id, 10, std::chrono::milliseconds(0));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].id, next);
}

TEST(StreamClient, OneRoundTripAppendsABatchsResultsThenAcknowledgesIt) {
  RedisServer redis;
  StreamClient client(RedisUrl::parse(redis.url()));
  client.create_group("in", "g");
  for (int i = 0; i < 3; ++i) client.add("in", {{"i", std::to_string(i)}});
  std::vector<std::string> ids;
  for (const auto& e : client.read_group("in", "g", "c", 10, std::chrono::milliseconds(0))) ids.push_back(e.id);
  ASSERT_EQ(ids.size(), 3u);
  auto sent = client.add_and_ack("in", "g", ids, {{"out", {{"r", "a"}}}, {"out", {{"r", "b"}}}});
  ASSERT_EQ(sent.appended.size(), 2u);
  EXPECT_TRUE(sent.appended[0].ok() && sent.appended[1].ok());
  EXPECT_EQ(sent.ack_error, "");
  EXPECT_EQ(client.pending_count("in", "g"), 0);
  auto out = client.range("out");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, sent.appended[0].id);
  EXPECT_EQ(out[1].field("r"), "b");

  // Each refusal stays with its own command; the others took effect.
  auto plain = client.round_trip({{"SET", "plain", "x"}});
  ASSERT_FALSE(plain.at(0).is_error());
  auto mixed = client.add_and_ack("in", "g", {"not-an-id"},
                                  {{"out", {{"r", "c"}}}, {"plain", {{"r", "d"}}}, {"out", {{"r", "e"}}}});
  ASSERT_EQ(mixed.appended.size(), 3u);
  EXPECT_TRUE(mixed.appended[0].ok());
  EXPECT_NE(mixed.appended[1].error.find("WRONGTYPE"), std::string::npos) << mixed.appended[1].error;
  EXPECT_EQ(mixed.appended[1].id, "");
  EXPECT_TRUE(mixed.appended[2].ok());
  EXPECT_NE(mixed.ack_error, "");
  EXPECT_EQ(client.length("out"), 4);
  EXPECT_EQ(client.range("out").back().field("r"), "e");
  EXPECT_TRUE(client.ack("in", "g", ids) == 0);  // the connection is still in step
  // The group state that retention reads.
  client.create_group("out", "late", "0");
  auto groups = client.groups("out");
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].name, "late");
  EXPECT_EQ(groups[0].last_delivered_id, "0-0");
  EXPECT_FALSE(client.oldest_pending("out", "late"));
  client.read_group("out", "late", "c", 1, std::chrono::milliseconds(0));
  EXPECT_EQ(client.oldest_pending("out", "late"), sent.appended[0].id);
  EXPECT_EQ(client.groups("out")[0].pending, 1);
  EXPECT_TRUE(client.groups("no.such.stream").empty());
}

// A pipeline carries any bytes (line ends, NULs, empty and large values),
// and a read's reply seen in place agrees with its owning copy, down to a
// pending entry trimmed away (its id, no fields).
TEST(StreamClient, APipelineCarriesAnyBytesAndItsReadIsSeenInPlace) {
  RedisServer redis;
  StreamClient client(RedisUrl::parse(redis.url()));
  client.create_group("s", "g");
  const std::vector<std::pair<std::string, std::string>> fields{
      {"crlf", "a\r\nb"}, {"nul", std::string("x\0y", 3)}, {"empty", ""}, {"large", std::string(200000, 'z')}};
  const auto sent = client.add_and_ack("s", "g", {}, {{"s", fields}, {"s", {{"k", "v"}}}});
  ASSERT_EQ(sent.appended.size(), 2u);
  ASSERT_TRUE(sent.appended[0].ok()) << sent.appended[0].error;
  EXPECT_EQ(client.range("s").at(0).fields, fields);
  client.read_group("s", "g", "c", 10, std::chrono::milliseconds(0));  // both pending now
  client.trim_below("s", sent.appended[1].id);                         // the first is gone from the stream

  std::vector<StreamClient::CommandWords> read(1);
  StreamClient::read_group_words(read[0], "s", "g", "c", "10", "", "0");
  const auto replies = client.round_trip(read);
  std::vector<StreamEntryView> views;
  replies.at(0).read_entry_views(views);
  const auto copies = replies.at(0).read_entries();
  ASSERT_EQ(views.size(), 2u);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(views[0].id(), sent.appended[0].id);
  EXPECT_EQ(views[0].size(), 0u);
  EXPECT_EQ(views[0].field("crlf"), std::nullopt);
  EXPECT_TRUE(copies[0].fields.empty());
  EXPECT_EQ(views[1].field("k"), "v");
  EXPECT_EQ(copies[1].fields, (std::vector<std::pair<std::string, std::string>>{{"k", "v"}}));
}

TEST(StreamClient, AnotherConnectionEndsABlockedReadAsIfItsBlockRanOut) {
  RedisServer redis;
  StreamClient reader(RedisUrl::parse(redis.url()));
  StreamClient waker(RedisUrl::parse(redis.url()));
  reader.create_group("s", "g");
  const int64_t id = reader.client_id();
  EXPECT_EQ(reader.client_id(), id);  // asked once per connection
  EXPECT_FALSE(waker.unblock(id));    // not waiting: nothing to end
  std::vector<StreamEntry> got{{"x", {}}};
  std::thread blocked([&] { got = reader.read_group("s", "g", "c", 10, std::chrono::milliseconds(60000)); });
  // Until the read has reached the server; then it ends at once, empty.
  while (!waker.unblock(id)) std::this_thread::yield();
  blocked.join();
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(reader.client_id(), id);  // the connection stays usable
  reader.add("s", {{"k", "v"}});
  EXPECT_EQ(reader.read_group("s", "g", "c", 10, std::chrono::milliseconds(10)).size(), 1u);
  // A new connection has a new id.
  reader.disconnect();
  EXPECT_NE(reader.client_id(), id);
}

// A batch's appends, then a blocking read, in one round trip; the
// connection is killed while the read waits. The append's reply came
// before the break and is kept, so the caller knows it is in.
TEST(StreamClient, APipelineCutShortKeepsTheRepliesThatCameBeforeTheBreak) {
  RedisServer redis;
  StreamClient reader(RedisUrl::parse(redis.url()));
  StreamClient killer(RedisUrl::parse(redis.url()));
  reader.create_group("in", "g");
  const std::string id = std::to_string(reader.client_id());
  const StreamClient::Append append{"out", {{"r", "a"}}};
  std::vector<StreamClient::CommandWords> commands(2);
  StreamClient::add_words(commands[0], append, "");
  StreamClient::read_group_words(commands[1], "in", "g", "c", "10", "60000");
  std::vector<StreamClient::Reply> replies;
  std::string error;
  std::thread waiting([&] {
    try {
      reader.round_trip(commands, std::chrono::milliseconds(60000), replies);
    } catch (const StreamConnectionError& e) {
      error = e.what();
    }
  });
  // The server answers the append before the read waits.
  EXPECT_TRUE(zorvan_test::eventually([&] { return killer.length("out") == 1; }));
  ASSERT_FALSE(killer.round_trip({{"CLIENT", "KILL", "ID", id}}).at(0).is_error());
  waiting.join();
  EXPECT_NE(error.find("Lost connection to Redis"), std::string::npos) << error;
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].text(), killer.range("out").at(0).id);
  EXPECT_FALSE(reader.connected());

  // Without BLOCK the read returns at once; the client connected again.
  commands[1].clear();
  StreamClient::read_group_words(commands[1], "in", "g", "c", "10", "");
  reader.round_trip(commands, std::chrono::milliseconds(0), replies);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_TRUE(replies[1].read_entries().empty());
  EXPECT_EQ(killer.length("out"), 2);
}

TEST(StreamClient, LostServerIsAConnectionErrorAndTheNextCommandReconnects) {
  RedisServer redis;
  StreamClient client(RedisUrl::parse(redis.url()));
  client.add("s", {{"k", "v"}});
  redis.kill();
  EXPECT_THROW(client.length("s"), StreamConnectionError);
  EXPECT_FALSE(client.connected());
  EXPECT_THROW(client.length("s"), StreamConnectionError);  // refused while down
  redis.restart();
  EXPECT_EQ(client.length("s"), 0);  // a fresh, empty server
}
