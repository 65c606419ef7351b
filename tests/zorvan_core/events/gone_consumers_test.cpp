// Consumers of gone nodes: which consumer names and silences count as gone,
// and, against a real redis-server, an event base that takes over what a
// gone consumer of its group held, removes it, and leaves live ones alone,
// so retention trims past the gone one's entries.
#include "zorvan_core/events/gone_consumers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "support/redis_server.h"
#include "support/test_helpers.h"
#include "zorvan_core/events/event_base.h"

using namespace zorvan_core;
using namespace zorvan_core::events;
using namespace std::chrono_literals;
using zorvan_test::eventually;

namespace {

// The pid of a process that has ended (and been reaped).
pid_t ended_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

std::string named(const std::string& group, const std::string& host, int64_t pid, int n = 0) {
  return group + "-" + host + "-" + std::to_string(pid) + "-" + std::to_string(n);
}

}  // namespace

TEST(GoneConsumers, ANameTellsItsHostAndPidAndOnlyADeadPidHereOrASilentPredecessorIsGone) {
  const std::string group = "zorvan-sim-sim-0";
  const std::string self = named(group, "box-a", 100, 0);
  const auto running = [](int64_t pid) { return pid == 100 || pid == 200; };
  GoneRule shared, own{true, 60s};
  struct Case {
    const char* what;
    std::string consumer;
    int64_t idle_ms;
    const GoneRule& rule;
    bool gone;
  } cases[] = {
      {"a dead pid on this host", named(group, "box-a", 300), 0, shared, true},
      {"a host name with dashes", named(group, "box-a", 300, 12), 0, shared, true},
      {"a live pid on this host", named(group, "box-a", 200), 10'000'000, shared, false},
      {"another consumer of this process", named(group, "box-a", 100, 1), 10'000'000, shared, false},
      {"this node's own consumer", self, 10'000'000, own, false},
      {"a dead pid on another host", named(group, "box-b", 300), 10'000'000, shared, false},
      {"a name of another group's form", named("zorvan-sim-sim-1", "box-a", 300), 10'000'000, shared, false},
      {"a name of no known form", "worker-7", 10'000'000, shared, false},
      {"no pid where the pid goes", group + "-box-a-x-0", 10'000'000, shared, false},
      {"an own group's predecessor silent past the bound", named(group, "box-b", 300), 60'000, own, true},
      {"an own group's outside consumer silent past the bound", "worker-7", 90'000, own, true},
      {"an own group's predecessor that read lately", named(group, "box-b", 300), 59'999, own, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StreamClient::ConsumerInfo info{c.consumer, 3, c.idle_ms};
    EXPECT_EQ(why_gone(info, group, self, c.rule, "box-a", running).has_value(), c.gone);
  }
  const auto origin = consumer_origin(group, named(group, "my-box-1", 4242, 7));
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->host, "my-box-1");
  EXPECT_EQ(origin->pid, 4242);
  const std::string mine = default_consumer_name(group);
  ASSERT_TRUE(consumer_origin(group, mine)) << mine;
  EXPECT_EQ(consumer_origin(group, mine)->pid, ::getpid());
  EXPECT_TRUE(process_running(::getpid()));
  EXPECT_FALSE(process_running(ended_pid()));
}

namespace {

// A stream "in" with the group "g", on which other consumers hold entries.
class GoneConsumersOnAServer : public ::testing::Test {
 protected:
  std::map<std::string, int64_t> pending_by_consumer() {
    std::map<std::string, int64_t> out;
    for (const auto& c : probe.consumers("in", "g")) out[c.name] = c.pending;
    return out;
  }
  EventBaseOptions options() {
    EventBaseOptions o;
    o.redis_url = redis.url();
    o.block = 100ms;
    o.gone_consumers.look_every = 100ms;
    return o;
  }

  zorvan_test::RedisServer redis;
  StreamClient probe{RedisUrl::parse(redis.url())};
};

// Collects the "to" of every message a handler saw; thread-safe.
class Seen {
 public:
  void add(const std::vector<EventMessage>& messages) {
    std::lock_guard lock(mutex_);
    for (const auto& m : messages) names_.push_back(m.data.at("to").as_string());
  }
  std::multiset<std::string> names() const {
    std::lock_guard lock(mutex_);
    return {names_.begin(), names_.end()};
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

}  // namespace

TEST_F(GoneConsumersOnAServer, AGoneConsumersEntriesAreHandledAcknowledgedAndItIsRemovedLiveOnesKeepTheirs) {
  struct Case {
    const char* what;
    bool own_group;
    std::set<std::string> taken;  // of "dead", "live", "far"
  } cases[] = {
      {"a shared group: only the dead pid of this host", false, {"dead"}},
      {"a group of the node's own: every predecessor silent past the bound", true, {"dead", "live", "far"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    probe.round_trip({{"DEL", "in"}});
    probe.create_group("in", "g");
    // Oldest first: the dead node's, then a live one's of this process,
    // then one of another host.
    const std::map<std::string, std::string> consumers{{"dead", named("g", this_host(), ended_pid())},
                                                       {"live", named("g", this_host(), ::getpid(), 999)},
                                                       {"far", named("g", "elsewhere", 1)}};
    for (const char* who : {"dead", "live", "far"}) {
      for (int i = 0; i < 3; ++i) probe.add("in", make_envelope(Value::dict({{"to", who}, {"i", i}})));
      ASSERT_EQ(probe.read_group("in", "g", consumers.at(who), 3, 0ms).size(), 3u);
    }
    std::this_thread::sleep_for(c.own_group ? 400ms : 0ms);  // the silence of the predecessors

    Seen handled, taken_over;
    auto o = options();
    o.gone_consumers.predecessor_silence = 300ms;
    EventBase node(o);
    node.subscribe_batches({"in", "g", [&](const std::vector<EventMessage>& m, EventBase::Outbox&) { handled.add(m); },
                            10, 100ms, {}, c.own_group,
                            [&](const std::vector<EventMessage>& m, EventBase::Outbox&) { taken_over.add(m); }});
    node.start();
    probe.add("in", make_envelope(Value::dict({{"to", "new"}})));
    ASSERT_TRUE(eventually([&] { return handled.names().count("new") == 1; }));
    std::multiset<std::string> expected;
    for (const auto& who : c.taken) expected.insert({who, who, who});
    ASSERT_TRUE(eventually([&] {
      const auto left = pending_by_consumer();
      return taken_over.names() == expected && !left.count(consumers.at("dead")) &&
             probe.pending_count("in", "g") == 9 - static_cast<int64_t>(expected.size());
    })) << taken_over.names().size() << " taken over";
    node.stop();
    // Each entry handled once, by the handler it belongs to.
    EXPECT_EQ(handled.names(), std::multiset<std::string>{"new"});
    EXPECT_EQ(taken_over.names(), expected);
    const auto left = pending_by_consumer();
    for (const char* who : {"dead", "live", "far"}) {
      SCOPED_TRACE(who);
      if (c.taken.count(who))
        EXPECT_FALSE(left.count(consumers.at(who)));
      else
        EXPECT_EQ(left.at(consumers.at(who)), 3);
    }
    // What the gone ones held no longer pins the stream (the clock a minute
    // ahead: only what the group still holds may keep an entry).
    StreamRetention retention(1ms, [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 (std::chrono::system_clock::now() + std::chrono::minutes(1)).time_since_epoch())
          .count();
    });
    EXPECT_EQ(retention.trim(probe, "in"), c.own_group ? 10 : 3);
  }
}
