// Retention of appended streams against a real redis-server: what a trim
// keeps for consumer groups, held cursors and the age, and how a cursor
// hold follows its reader.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/redis_server.h"
#include "zorvan_core/events/stream_client.h"

using namespace zorvan_core::events;
using namespace std::chrono_literals;
using zorvan_test::RedisServer;

namespace {

constexpr int kEntries = 10;
constexpr int64_t kFirstMs = 1000;  // entry i has the id "<kFirstMs + i>-0"

std::string id_of(int i) { return std::to_string(kFirstMs + i) + "-0"; }

class StreamRetentionTest : public ::testing::Test {
 protected:
  // A fresh stream of kEntries entries with one consumer group from its start.
  std::string stream_with_group(const std::string& name) {
    for (int i = 0; i < kEntries; ++i) client.round_trip({{"XADD", name, id_of(i), "n", std::to_string(i)}});
    client.create_group(name, "g", "0");
    return name;
  }
  std::optional<std::string> group_position(const std::string& stream, const std::string& group) {
    for (const auto& g : client.groups(stream))
      if (g.name == group) return g.last_delivered_id;
    return std::nullopt;
  }

  RedisServer redis;
  StreamClient client{RedisUrl::parse(redis.url())};
};

}  // namespace

TEST_F(StreamRetentionTest, KeepsWhatAGroupOrAHeldCursorHasNotPassedAndWhatIsYoungerThanTheAge) {
  constexpr auto kAge = 100ms;
  constexpr int64_t kLongAfter = kFirstMs + 1'000'000;
  struct Case {
    const char* name;
    int delivered;             // read through the group, oldest first
    std::set<int> acked;       // of those, acknowledged
    std::optional<int> held;   // a held cursor after this entry (-1: before every entry)
    int64_t now_ms;
    int first_kept;            // kEntries: every entry went
  } cases[] = {
      {"pending entries stay", 5, {0, 1, 2}, std::nullopt, kLongAfter, 3},
      {"an acknowledgement out of order frees nothing above a pending entry", 5, {0, 1, 3, 4}, std::nullopt,
       kLongAfter, 2},
      {"undelivered entries stay", 6, {0, 1, 2, 3, 4, 5}, std::nullopt, kLongAfter, 6},
      {"what a held cursor has not passed stays", kEntries, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 4, kLongAfter, 5},
      {"a cursor held before every entry keeps them all", kEntries, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, -1, kLongAfter,
       0},
      {"entries younger than the age stay", kEntries, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, std::nullopt,
       kFirstMs + 7 + kAge.count(), 7},
      {"what every reader passed goes", kEntries, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 9, kLongAfter, kEntries},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stream = stream_with_group(c.name);
    const auto read = client.read_group(stream, "g", "c", c.delivered, 0ms);
    ASSERT_EQ(read.size(), static_cast<size_t>(c.delivered));
    for (int i : c.acked) ASSERT_EQ(client.ack(stream, "g", read.at(i).id), 1);
    if (c.held) StreamRetention::CursorHold(stream, "reader").at(client, *c.held < 0 ? "0-0" : id_of(*c.held));

    StreamRetention retention(kAge, [&] { return c.now_ms; });
    EXPECT_EQ(retention.trim(client, stream), c.first_kept);
    const auto left = client.range(stream);
    ASSERT_EQ(left.size(), static_cast<size_t>(kEntries - c.first_kept));
    if (!left.empty()) {
      EXPECT_EQ(left.front().id, id_of(c.first_kept));
    }
  }
}

TEST_F(StreamRetentionTest, OffTrimsNothing) {
  const std::string stream = stream_with_group("off");
  client.destroy_group(stream, "g");
  StreamRetention off;
  EXPECT_FALSE(off.enabled());
  EXPECT_EQ(off.trim(client, stream), 0);
  off.after_append(client, stream);
  EXPECT_EQ(client.length(stream), kEntries);
}

TEST_F(StreamRetentionTest, ACursorHoldFollowsItsReaderAndComesBackWhenLost) {
  StreamRetention::CursorHold hold("held", "reader");
  hold.at(client, "0-0");  // made with its stream, before any entry
  EXPECT_EQ(group_position("held", "reader"), "0-0");
  stream_with_group("held");
  hold.at(client, id_of(4));
  EXPECT_EQ(group_position("held", "reader"), id_of(4));
  // The group goes (as with a server restarted empty), then the stream too.
  client.destroy_group("held", "reader");
  hold.at(client, id_of(6));
  EXPECT_EQ(group_position("held", "reader"), id_of(6));
  client.round_trip({{"DEL", "held"}});
  hold.at(client, id_of(8));
  EXPECT_EQ(group_position("held", "reader"), id_of(8));
  // It never reads: nothing is pending for it.
  for (const auto& g : client.groups("held")) {
    if (g.name == "reader") {
      EXPECT_EQ(g.pending, 0);
    }
  }
}
