// Replies built in the stream client's pool: the same trees hiredis builds,
// freed whatever built them, outliving their client, and read again and
// again without a new allocation.
#include "zorvan_core/events/reply_pool.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <string>
#include <thread>
#include <vector>

#include "support/redis_server.h"
#include "zorvan_core/events/stream_client.h"

using namespace zorvan_core::events;
using zorvan_test::RedisServer;

namespace {

// Type, integer (of integers), bytes and elements, all the way down.
void expect_same_tree(const redisReply* ours, const redisReply* theirs, const std::string& at = "reply") {
  SCOPED_TRACE(at);
  ASSERT_NE(ours, nullptr);
  ASSERT_NE(theirs, nullptr);
  ASSERT_EQ(ours->type, theirs->type);
  if (theirs->type == REDIS_REPLY_INTEGER) {
    EXPECT_EQ(ours->integer, theirs->integer);
  }
  ASSERT_EQ(ours->str == nullptr, theirs->str == nullptr);
  if (theirs->str) {
    ASSERT_EQ(std::string_view(ours->str, ours->len), std::string_view(theirs->str, theirs->len));
    EXPECT_EQ(ours->str[ours->len], '\0');
  }
  ASSERT_EQ(ours->elements, theirs->elements);
  for (size_t i = 0; i < theirs->elements; ++i)
    expect_same_tree(ours->element[i], theirs->element[i], at + "[" + std::to_string(i) + "]");
}

std::string bulk(std::string_view s) { return "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n"; }

// The server's bytes for an XREADGROUP reply of `entries` entries of two
// fields, the value `value_bytes` long; the first `written` entries of it.
std::string read_reply_bytes(int entries, size_t value_bytes, int written = -1) {
  std::string out = "*1\r\n*2\r\n" + bulk("in") + "*" + std::to_string(entries) + "\r\n";
  for (int i = 0; i < (written < 0 ? entries : written); ++i)
    out += "*2\r\n" + bulk("1-" + std::to_string(i)) + "*4\r\n" + bulk("data") + bulk(std::string(value_bytes, 'x')) +
           bulk("n") + bulk(std::to_string(i));
  return out;
}

struct Fed {
  redisReader* reader = redisReaderCreate();
  ReplyBuilder builder;
  Fed() { builder.attach(reader); }
  ~Fed() { redisReaderFree(reader); }
  // One whole reply from `bytes`.
  StreamClient::Reply read(const std::string& bytes) {
    redisReaderFeed(reader, bytes.data(), bytes.size());
    void* raw = nullptr;
    EXPECT_EQ(redisReaderGetReply(reader, &raw), REDIS_OK);
    return StreamClient::Reply(static_cast<redisReply*>(raw));
  }
};

}  // namespace

TEST(ReplyPool, BuildsTheSameRepliesAsHiredis) {
  RedisServer server;
  StreamClient client(RedisUrl::parse(server.url()));
  redisContext* plain = redisConnect("127.0.0.1", server.port());
  ASSERT_TRUE(plain && !plain->err);
  const std::string big(size_t{17} << 20, 'b');  // above every chunk the pool keeps
  client.round_trip({{"SET", "big", big}, {"SET", "mid", std::string(100000, 'm')}});
  for (int i = 0; i < 300; ++i) client.add("s", {{"data", std::string(static_cast<size_t>(i), 'd')}, {"n", "v"}});
  client.create_group("s", "g", "0");
  client.read_group("s", "g", "c", 1000, std::chrono::milliseconds(0));  // all pending for "c"
  const std::vector<std::vector<std::string>> cases = {
      {"PING"},
      {"SET", "k", "v"},
      {"GET", "k"},
      {"GET", "missing"},
      {"XLEN", "s"},
      {"NO-SUCH-COMMAND"},
      {"LRANGE", "missing", "0", "-1"},
      {"XREAD", "COUNT", "5", "STREAMS", "missing", "0"},
      {"XRANGE", "s", "-", "+"},
      {"XREADGROUP", "GROUP", "g", "c", "COUNT", "1000", "STREAMS", "s", "0"},
      {"XPENDING", "s", "g"},
      {"EVAL", "return {1, {2, {'a', false, {}}}, redis.status_reply('OK'), redis.error_reply('E x')}", "0"},
      {"GET", "mid"},
      {"GET", "big"},
  };
  for (const auto& words : cases) {
    SCOPED_TRACE(words.at(0) + (words.size() > 1 ? " " + words[1] : ""));
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& w : words) {
      argv.push_back(w.data());
      lens.push_back(w.size());
    }
    auto* theirs = static_cast<redisReply*>(
        redisCommandArgv(plain, static_cast<int>(argv.size()), argv.data(), lens.data()));
    ASSERT_NE(theirs, nullptr);
    const StreamClient::CommandWords view(words.begin(), words.end());
    const auto ours = client.round_trip({view});
    EXPECT_TRUE(built_in_pool(ours.at(0).get()));
    EXPECT_FALSE(built_in_pool(theirs));
    expect_same_tree(ours.at(0).get(), theirs);
    freeReplyObject(theirs);
  }
  redisFree(plain);
}

TEST(ReplyPool, RepliesOutliveTheirClientAndAreFreedAnywhere) {
  RedisServer server;
  std::vector<StreamClient::Reply> kept;
  redisReply* released = nullptr;
  {
    StreamClient client(RedisUrl::parse(server.url()));
    client.add("s", {{"k", "v"}});
    kept = client.round_trip({{"XRANGE", "s", "-", "+"}, {"XLEN", "s"}, {"PING"}, {"GET", "none"}});
    released = client.round_trip({{"XLEN", "s"}}).at(0).release();
  }
  // A reply handed out is freed by a Reply again; one hiredis built (or one
  // made by hand) goes the same way.
  StreamClient::Reply again(released);
  EXPECT_EQ(again.integer(), 1);
  auto* by_hand = static_cast<redisReply*>(calloc(1, sizeof(redisReply)));
  by_hand->type = REDIS_REPLY_NIL;
  StreamClient::Reply own(by_hand);
  EXPECT_TRUE(own.is_nil());
  EXPECT_EQ(kept.at(0).elements(), 1u);
  EXPECT_EQ(kept.at(1).integer(), 1);
  EXPECT_EQ(kept.at(2).text(), "PONG");
  EXPECT_TRUE(kept.at(3).is_nil());
  std::thread([&] { kept.clear(); }).join();
}

TEST(ReplyPool, ReadsRepliesAgainWithoutAllocating) {
  Fed fed;
  const std::string small = read_reply_bytes(2, 10), large = read_reply_bytes(200, 300), id = "+1-1\r\n";
  std::vector<StreamEntryView> views;
  auto round = [&] {
    // A pipeline's replies alive together, of several sizes.
    std::vector<StreamClient::Reply> replies;
    for (const auto* bytes : {&id, &id, &small, &large, &small, &id})
      replies.push_back(fed.read(*bytes));
    replies[3].read_entry_views(views);
    ASSERT_EQ(views.size(), 200u);
    EXPECT_EQ(views[199].field("n"), "199");
    EXPECT_EQ(views[199].field("data")->size(), 300u);
    EXPECT_EQ(replies[0].text(), "1-1");
  };
  for (int i = 0; i < 3; ++i) round();
  const auto warm = fed.builder.stats();
  for (int i = 0; i < 50; ++i) round();
  const auto after = fed.builder.stats();
  EXPECT_EQ(after.chunks_allocated, warm.chunks_allocated);
  EXPECT_GE(after.chunks_reused - warm.chunks_reused, 50u * 6);
}

TEST(ReplyPool, AReplyLeftHalfReadIsFreedWithItsReader) {
  // Cut between two entries, so that what follows is read as a reply's type.
  const std::string half = read_reply_bytes(50, 100, 25);
  struct Case {
    const char* name;
    std::string tail;  // after the first half
    bool error;
  } cases[] = {{"reader freed mid-reply", "", false}, {"protocol error mid-reply", "!garbage\r\n", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fed fed;
    const std::string bytes = half + c.tail;
    redisReaderFeed(fed.reader, bytes.data(), bytes.size());
    void* raw = nullptr;
    EXPECT_EQ(redisReaderGetReply(fed.reader, &raw), c.error ? REDIS_ERR : REDIS_OK);
    EXPECT_EQ(raw, nullptr);
  }
}

TEST(ReplyPool, ATransactionsReplyCanBeTakenApart) {
  RedisServer server;
  StreamClient client(RedisUrl::parse(server.url()));
  auto replies = client.round_trip({{"MULTI"}, {"XADD", "s", "*", "k", "v"}, {"XLEN", "s"}, {"exec"}, {"XLEN", "s"}});
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_TRUE(built_in_pool(replies[4].get()));
  // As hiredis built it: each element freed alone, the rest by freeReplyObject.
  redisReply* exec = replies[3].release();
  ASSERT_FALSE(built_in_pool(exec));
  ASSERT_EQ(exec->elements, 2u);
  StreamClient::Reply length(std::exchange(exec->element[1], nullptr));
  EXPECT_EQ(length.integer(), 1);
  freeReplyObject(exec);
  EXPECT_EQ(replies[4].integer(), 1);
}
