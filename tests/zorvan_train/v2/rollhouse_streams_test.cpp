// The episode manager's stream side on a real redis-server: transport and
// envelope, the halt test with the real handlers, the cleanup thread under
// an injected clock, the run loop, and the bootstrap against the stream
// simulator node and a scripted skill node.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "support/redis_server.h"
#include "support/test_helpers.h"
#include "zorvan_core/events/event_message.h"
#include "zorvan_core/events/stream_client.h"
#include "zorvan_core/json.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/skill.h"
#include "zorvan_train/v2/node_fixtures.h"
#include "zorvan_train/v2/rollhouse.h"

namespace zorvan_train::v2 {
namespace {

namespace ev = zorvan_core::events;
using zorvan_core::Value;
using zorvan_test::eventually;
using zorvan_test::LogCapture;
using Guard = RollhouseEventBase::Guard;

// Wraps a payload as if it had been read from a stream, so that tests can call the handlers
// directly. The id is the same for each message, which suits tests that look at episodes and steps
// but not at acknowledgement.
ev::EventMessage msg(Value data) {
  ev::EventMessage m;
  m.message_id = "1-0";
  m.data = std::move(data);
  return m;
}

// The simulator's half of a step, to be joined with the skill half of the same episode and step
// number. The flag goes only into "sim_terminated"; "truncated" stays false, so an episode ended
// through this helper ends as terminated.
Value sim_half(const std::string& episode, int64_t step, bool terminated = false) {
  return Value::dict({{"type", "step_response"},
                      {"episode_id", episode},
                      {"step_number", step},
                      {"sim_id", "s1"},
                      {"result", Value::dict({{"sim_sensors", Value::dict()},
                                              {"reward", 1.0},
                                              {"sim_terminated", terminated},
                                              {"truncated", false}})}});
}

// The skill node's half of the same step. One flag sets both "teacher_terminated" and "truncated",
// unlike in the simulator half, where truncation stays false. Passing true in both helpers for one
// step is how the tests below complete an episode.
Value skill_half(const std::string& episode, int64_t step, bool terminated = false) {
  return Value::dict({{"type", "step"},
                      {"episode_id", episode},
                      {"step_number", step},
                      {"sim_id", "s1"},
                      {"result", Value::dict({{"action", 1},
                                              {"sensors_filtered", Value::dict({{"observation", Value::list({0.0, 0.0, 0.0, 0.0})},
                                                                                {"action_mask", Value::list({1.0, 1.0})}})},
                                              {"teacher_reward", 1.0},
                                              {"teacher_terminated", terminated},
                                              {"truncated", terminated},
                                              {"policy_observation", Value::list({0.0, 0.0, 0.0, 0.0})}})}});
}

// GoogleTest builds a new fixture for each test, so each one starts with its own server, empty
// streams, a new checkpoint folder and the clock back at 1000. The table tests that build managers
// from make() in a loop share that one server between their cases.
class RollhouseStreams : public ::testing::Test {
 protected:
  // Builds a manager on the fixture's server, topics and clock, without connecting it. The tweak
  // runs last and so can override any value set here. The clock callback captures the fixture,
  // which means a manager must not outlive it; the tests keep theirs in locals of the test body.
  std::unique_ptr<RollhouseEventBase> make(std::function<void(RollhouseOptions&)> tweak = {}) {
    RollhouseOptions o;
    o.rollhouse_id = "rh";
    o.redis_url = redis.url();
    o.sim_info_topic = "t.sim.info";
    o.input_topic = "t.skill.actions";
    o.output_topic = "t.sim.input";
    o.model_update_topic = "t.model";
    o.checkpoint_dir = dir.path().string();
    o.clock = [this] { return clock.load(); };
    o.bootstrap_pacing = {0.0, 0.02, 50, 4, 20, 0.0};
    if (tweak) tweak(o);
    return std::make_unique<RollhouseEventBase>(o);
  }
  std::vector<ev::StreamEntry> entries(const std::string& topic) { return client.range(topic); }
  // Decodes the payloads of a whole stream in the order they were added. It reads by range and not
  // through a consumer group, so looking at a topic leaves the pending counts that tests check
  // untouched.
  std::vector<Value> published(const std::string& topic) {
    std::vector<Value> out;
    for (const auto& e : client.range(topic)) out.push_back(ev::EventMessage::from_entry(e).data);
    return out;
  }

  // The server must stay declared before the client: members are initialised in declaration order,
  // and the client's initialiser asks the server for its address.
  zorvan_test::RedisServer redis;
  ev::StreamClient client{ev::RedisUrl::parse(redis.url())};
  zorvan_test::TempDir dir{"rollhouse-streams"};
  // Time as the manager sees it, in seconds, moved by hand. It is atomic because the cleanup
  // thread and the run loop may read it while the test thread sets it.
  std::atomic<double> clock{1000.0};
};

// The loop's queue keeps its slots from pass to pass: an entry queued into
// a slot a longer one with the session's ids used before carries only its
// own text, a single timestamp and the ids of the moment it was queued.
TEST_F(RollhouseStreams, AQueuedEntryInAReusedSlotCarriesOnlyItsOwnEnvelope) {
  auto rh = make();
  rh->connect();
  rh->create_consumer_groups();
  rh->open_loop_streams();
  struct Case {
    const char* what;
    std::optional<std::string> session;
    Value data;
  };
  // The order matters. The 400-character entry with ids comes first, so text or ids left in the
  // slot would show up in the short entry that follows without a session; the third case then
  // checks that new ids replace the old ones.
  const Case cases[] = {
      {"a long entry with the session's ids", "session-1", Value::dict({{"type", "a"}, {"text", std::string(400, 'x')}})},
      {"a short one after it, with no session", std::nullopt, Value::dict({{"type", "b"}})},
      {"a session again", "session-2", Value::dict({{"type", "c"}, {"n", 3}})},
  };
  size_t published_so_far = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The session id is set before the message is queued, because the envelope takes its ids at
    // that moment and not when the queue is flushed.
    rh->set_correlation_id(c.session);
    rh->begin_batching();
    // post_message takes a mutable map and can write a request id into it, so it gets a copy and
    // the table's value remains available for the comparison below.
    Value data = c.data;
    rh->post_message(data, std::nullopt, "t.slots");
    // One that fails while written leaves the queue as it was.
    Value refused = Value::dict({{"obs", Value(zorvan_core::NdArray::from_vector(std::vector<float>{1.0f}, {1}))}});
    // The array has no JSON form, so writing this entry fails after the good one was queued. A
    // count still at one shows that the failed entry neither stayed in the queue nor took the good
    // one with it.
    EXPECT_THROW(rh->post_message(refused, std::nullopt, "t.slots"), std::exception);
    EXPECT_EQ(rh->queued_appends(), 1u);
    rh->flush_queued();
    rh->end_batching();
    const auto got = entries("t.slots");
    // Each pass must add exactly one entry, so the stream holds 1, 2 and then 3. A refused message
    // that slipped through the flush would make the first pass count 2.
    ASSERT_EQ(got.size(), ++published_so_far);
    const ev::StreamEntry& e = got.back();
    EXPECT_EQ(e.field("data"), std::optional<std::string>(zorvan_core::json_dumps(c.data)));
    // Without a session an entry has "data" and "timestamp"; with one, "correlation_id" and
    // "unique_id" follow, which makes four. Leftover ids in a reused slot would give the second
    // case four fields instead of two.
    ASSERT_EQ(e.fields.size(), c.session ? 4u : 2u);
    EXPECT_EQ(e.fields[1].first, "timestamp");
    // The injected clock stands at 1000, so a value above 1e9 also shows that the envelope's time
    // does not come from that clock.
    EXPECT_GT(ev::EventMessage::from_entry(e).timestamp, 1e9) << "one timestamp, a number";
    EXPECT_EQ(e.field("correlation_id"), c.session);
    EXPECT_EQ(e.field("unique_id"), c.session);
  }
}

TEST_F(RollhouseStreams, TransportEnvelopeGroupsAndReads) {
  auto rh = make();
  {
    SCOPED_TRACE("not connected");
    Value data = Value::dict({{"a", 1}});
    EXPECT_EQ(zorvan_test::error_of([&] { rh->publish_message(data, "rid"); }), "Not connected to Redis");
    // The connection is checked before the request id is written into the map, so a call refused
    // for this reason leaves the caller's data unchanged.
    EXPECT_FALSE(data.contains("request_id"));
    EXPECT_EQ(zorvan_test::error_of([&] { rh->read_messages_from_topic("t.sim.info", "g"); }),
              "Not connected to Redis");
    EXPECT_EQ(zorvan_test::error_of([&] { rh->acknowledge_message_from_topic("1-0", "t.sim.info", "g"); }),
              "Not connected to Redis");
  }
  rh->connect();
  {
    SCOPED_TRACE("envelope before and after the session id");
    Value first = Value::dict({{"type", "x"}});
    rh->publish_message(first, "req-1");
    EXPECT_EQ(first.get("request_id"), Value("req-1"));
    rh->set_correlation_id("session-1");
    Value second = Value::dict({{"type", "y"}});
    // The third argument sends the entry to a named topic; the first message had none and went to
    // the output topic, "t.sim.input". That is why each stream holds one entry below.
    rh->publish_message(second, "", "t.other");
    EXPECT_FALSE(second.contains("request_id"));
    const auto in = entries("t.sim.input");
    ASSERT_EQ(in.size(), 1u);
    ASSERT_EQ(in[0].fields.size(), 2u);
    EXPECT_EQ(in[0].fields[0].first, "data");
    EXPECT_EQ(in[0].fields[1].first, "timestamp");
    const auto other = entries("t.other");
    ASSERT_EQ(other.size(), 1u);
    ASSERT_EQ(other[0].fields.size(), 4u);
    EXPECT_EQ(other[0].field("correlation_id"), std::optional<std::string>("session-1"));
    EXPECT_EQ(other[0].field("unique_id"), std::optional<std::string>("session-1"));
  }
  {
    SCOPED_TRACE("a value JSON cannot represent fails the publication; the map keeps its request id");
    Value data = Value::dict({{"type", "x"}, {"obs", Value::list({Value(zorvan_core::NdArray::from_vector(
                                                                     std::vector<float>{1.0f, 2.0f}, {2}))})}});
    LogCapture logs;
    EXPECT_EQ(zorvan_test::error_of([&] { rh->publish_message(data, "req-2"); }),
              "Object of type ndarray is not JSON serializable");
    EXPECT_NE(logs.text().find("Error publishing message: Object of type ndarray is not JSON serializable"),
              std::string::npos)
        << logs.text();
    // Here the failure comes later than in the unconnected case: the request id is already in the
    // map when serialisation throws. A caller that sends the same map again must expect to find
    // the id there.
    EXPECT_EQ(data.get("request_id"), Value("req-2"));
    // The one entry is the first message of the block above. Serialisation fails before anything
    // is sent, so no partial entry reaches the server.
    EXPECT_EQ(entries("t.sim.input").size(), 1u) << "the stream is unchanged";
  }
  {
    SCOPED_TRACE("the new entry's id, also while the loop batches; what it queued goes first");
    rh->create_consumer_groups();
    rh->open_loop_streams();
    // Between begin_batching and end_batching, post_message only queues its entry, as the count of
    // one below shows. The groups and loop streams are set up first.
    rh->begin_batching();
    Value queued = Value::dict({{"type", "queued"}});
    rh->post_message(queued, std::nullopt, "t.order");
    EXPECT_EQ(rh->queued_appends(), 1u);
    Value now = Value::dict({{"type", "now"}});
    // publish_message must return the id the server gave the entry, so it cannot wait for a later
    // flush. It writes what is queued first, which keeps the stream in the order of the calls:
    // "queued", then "now".
    const std::string id = rh->publish_message(now, std::nullopt, "t.order");
    rh->end_batching();
    const auto order = entries("t.order");
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[1].id, id);
    EXPECT_EQ(ev::EventMessage::from_entry(order[0]).data.at("type"), Value("queued"));
    EXPECT_EQ(rh->queued_appends(), 0u);
  }
  {
    SCOPED_TRACE("a value JSON cannot represent is refused also while the loop batches; nothing is queued");
    rh->begin_batching();
    Value data = Value::dict({{"type", "x"}, {"obs", Value::dict({{"o", Value(zorvan_core::NdArray::from_vector(
                                                                          std::vector<float>{1.0f}, {1}))}})}});
    LogCapture logs;
    EXPECT_EQ(zorvan_test::error_of([&] { rh->post_message(data, "req-3", "t.order"); }),
              "Object of type ndarray is not JSON serializable");
    EXPECT_NE(logs.text().find("Error publishing message: Object of type ndarray is not JSON serializable"),
              std::string::npos)
        << logs.text();
    EXPECT_EQ(data.get("request_id"), Value("req-3"));
    // The entry is serialised when it is posted, not when the queue is flushed, so the caller gets
    // the exception at its own call and other queued entries are not held up by it.
    EXPECT_EQ(rh->queued_appends(), 0u);
    rh->end_batching();
  }
  {
    SCOPED_TRACE("groups twice, the second silently");
    client.add("t.sim.info", ev::make_envelope(Value::dict({{"n", 1}})));
    rh->create_consumer_groups();
    // The capture starts after one more creation call, so it holds only what the last repeat logs.
    // Creating groups that already exist has to be harmless, since this test alone does it three
    // times.
    LogCapture logs;
    rh->create_consumer_groups();
    EXPECT_EQ(logs.text().find("consumer group"), std::string::npos) << logs.text();
  }
  {
    SCOPED_TRACE("a group starts at the beginning; an undecodable entry is skipped and left pending");
    client.add("t.sim.info", {{"data", "{not json"}, {"timestamp", "1"}});
    client.add("t.sim.info", ev::make_envelope(Value::dict({{"n", 2}})));
    LogCapture logs;
    const auto got = rh->read_messages_from_topic("t.sim.info", "plexora-rollhouse-group", 10, 1);
    // Three entries are on the stream and two come back: the broken one between them is logged and
    // dropped without ending the batch, so the good entry after it is still delivered.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data.get("n"), Value(1));
    EXPECT_EQ(got[1].data.get("n"), Value(2));
    EXPECT_NE(logs.text().find("Error parsing message"), std::string::npos);
    for (const auto& m : got) rh->acknowledge_message_from_topic(m.message_id, "t.sim.info", "plexora-rollhouse-group");
    // Only the two returned messages are acknowledged by this test. A pending count of zero
    // therefore means the read itself acknowledged the entry it could not decode, which would
    // otherwise stay pending in the group.
    EXPECT_EQ(client.pending_count("t.sim.info", "plexora-rollhouse-group"), 0);  // the bad entry acknowledged
  }
  {
    SCOPED_TRACE("NOGROUP and an empty read");
    LogCapture logs;
    // A read error from the server is logged and turned into an empty result, not thrown. The
    // caller cannot tell it from a quiet stream by the return value; the log line is the
    // difference.
    EXPECT_TRUE(rh->read_messages_from_topic("t.sim.info", "no-such-group", 10, 1).empty());
    EXPECT_NE(logs.text().find("Error reading messages from topic t.sim.info"), std::string::npos);
    EXPECT_NE(logs.text().find("NOGROUP"), std::string::npos);
    LogCapture quiet;
    EXPECT_TRUE(rh->read_messages_from_topic("t.sim.info", "plexora-rollhouse-group", 10, 1).empty());
    EXPECT_EQ(quiet.text(), "");
  }
}

// Each case puts a new manager into one state and asks once whether the run should halt. The
// states come from the real handlers where messages matter, so the cases also depend on how those
// handlers record episodes and outstanding commands.
TEST_F(RollhouseStreams, HaltRulesWithTheRealHandlers) {
  struct Case {
    const char* name;
    std::function<void(RollhouseEventBase&)> arrange;
    bool halts;
    const char* line;
  };
  const Case cases[] = {
      {"fresh manager", [](RollhouseEventBase&) {}, false, ""},
      {"no cycles wanted: rule 1 off", [](RollhouseEventBase& r) { r.training_cycle_results.push_back(Value()); },
       false, ""},
      {"zero cycles wanted", [](RollhouseEventBase& r) { r.desired_training_cycles = 0; }, true,
       "Desired training cycles (0) reached. Completed: 0"},
      {"failed cycles count", [](RollhouseEventBase& r) {
         // Completed cycles are counted by the number of results, whatever their status: one
         // failed and one successful cycle make 2, which meets the wish for 2.
         r.desired_training_cycles = 2;
         r.training_cycle_results = {Value::dict({{"status", "failed"}}), Value::dict({{"status", "success"}})};
       }, true, "Desired training cycles (2) reached. Completed: 2"},
      {"empty map with PPO and nothing outstanding", [](RollhouseEventBase& r) { r._ppo_initialized = true; }, true,
       "training stalled"},
      {"empty map with PPO while a reset is outstanding (after a cycle)",
       [](RollhouseEventBase& r) {
         // The same state as in the case before, PPO set up and no episodes, except that a reset
         // is on its way. An episode is still expected, so the empty map does not count as a
         // stall.
         r._ppo_initialized = true;
         r.send_reset_to_sim("s1");
       },
       false, ""},
      {"one incomplete episode", [](RollhouseEventBase& r) { r.process_message(msg(sim_half("e1", 0))); }, false,
       ""},
      {"all complete while the reset of the next episode is outstanding",
       [](RollhouseEventBase& r) {
         // Both halves of step 0 carry the terminated flag, so the episode is complete once the
         // second arrives. Completing it leaves a reset for the next episode outstanding, and that
         // alone keeps the run going, as the next case shows.
         r._handle_skill_action_message(msg(skill_half("e1", 0, true)));
         r.process_message(msg(sim_half("e1", 0, true)));
       },
       false, ""},
      {"all complete and the next episode answered", [](RollhouseEventBase& r) {
         r._handle_skill_action_message(msg(skill_half("e1", 0, true)));
         r.process_message(msg(sim_half("e1", 0, true)));
         // Emptying the commands stands in for the simulator's answer. The map is guarded by its
         // own mutex, and the guard ends with the lambda, before the halt test runs.
         std::lock_guard hold(r.outstanding_mutex);
         r.outstanding_sim_commands.clear();
       }, true, "All 1 episodes complete. Total steps: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rh = make([](RollhouseOptions& o) { o.enable_ppo_training = false; });
    // The connection is needed before the state is arranged, because some cases publish commands
    // and publishing throws on an unconnected manager.
    rh->connect();
    c.arrange(*rh);
    // Capturing begins after the arrangement, so the expected line must come from the halt test
    // itself and not from the handlers.
    LogCapture logs;
    EXPECT_EQ(rh->_should_halt_training(), c.halts);
    EXPECT_NE(logs.text().find(c.line), std::string::npos) << logs.text();
  }
}

// An unanswered reset holds the run only for the episode time-out. The reset goes out at 1000 with
// a limit of 10: at 1010 its age equals the limit and the run waits, at 1010.5 it is past the
// limit and the run halts.
TEST_F(RollhouseStreams, ASilentSimulatorStopsHoldingTheRunAfterTheEpisodeTimeout) {
  auto rh = make([](RollhouseOptions& o) {
    o.enable_ppo_training = false;
    o.episode_timeout = 10.0;
  });
  rh->connect();
  // With PPO set up and no episodes the manager would halt at once, so the outstanding reset is
  // the one thing that can make the first two checks false.
  rh->_ppo_initialized = true;
  const std::string episode = rh->send_reset_to_sim("s1");
  EXPECT_FALSE(rh->_should_halt_training());
  clock = clock + 10.0;
  EXPECT_FALSE(rh->_should_halt_training()) << "exactly the time-out still waits";
  clock = clock + 0.5;
  EXPECT_TRUE(rh->_should_halt_training());
  // An answer clears its command.
  const std::string next = rh->send_reset_to_sim("s1");
  // The answer uses the episode id that send_reset_to_sim returned. The first reset never got an
  // answer, so an empty map also shows that the expired command is no longer held.
  rh->process_message(msg(sim_half(next, 0)));
  std::lock_guard hold(rh->outstanding_mutex);
  EXPECT_TRUE(rh->outstanding_sim_commands.empty());
}

// With a time-out of 100 and the clock at 1100.5, "quiet" is 100.5 old and goes, "edge" is exactly
// 100 old and stays, and "busy" is 50.5 old and stays. "done" is as old as "quiet" but complete,
// so it is kept.
TEST_F(RollhouseStreams, CleanupCountsAgeFromTheLastMessage) {
  auto rh = make([](RollhouseOptions& o) {
    o.enable_ppo_training = false;
    o.episode_timeout = 100.0;
  });
  for (const char* id : {"quiet", "busy", "edge", "done"}) rh->process_message(msg(sim_half(id, 0)));
  rh->_handle_skill_action_message(msg(skill_half("done", 0, true)));
  rh->process_message(msg(sim_half("done", 0, true)));
  {
    // Episodes may be touched only under this lock. The block releases it before the cleanup is
    // called, so the cleanup does not start with the lock already held by the test.
    Guard hold(rh->episode_lock);
    for (const auto& [id, episode] : rh->episodes) episode->created_at = episode->last_updated = 1000.0;
    rh->find_episode("busy")->last_updated = 1050.0;  // created long ago, last half recent
    rh->find_episode("edge")->last_updated = 1000.5;
  }
  clock = 1100.5;
  LogCapture logs;
  // The level is raised around the cleanup call alone and then put back to info, so that debug
  // output does not spread into what runs afterwards.
  zorvan_core::set_log_level(spdlog::level::debug);
  rh->_cleanup_old_episodes();
  zorvan_core::set_log_level(spdlog::level::info);
  Guard hold(rh->episode_lock);
  EXPECT_EQ(rh->find_episode("quiet"), nullptr);
  EXPECT_NE(rh->find_episode("busy"), nullptr) << "created over the time-out ago, but its last half is recent";
  EXPECT_NE(rh->find_episode("edge"), nullptr) << "exactly the time-out old stays";
  EXPECT_NE(rh->find_episode("done"), nullptr) << "complete episodes wait for the next cycle";
  EXPECT_NE(logs.text().find("Cleaned up stale incomplete episode: quiet"), std::string::npos) << logs.text();
}

TEST_F(RollhouseStreams, CleanupThreadRunsWhileRunningAndStopsAtOnce) {
  auto rh = make([](RollhouseOptions& o) {
    o.enable_ppo_training = false;
    o.episode_timeout = 1.0;
    o.cleanup_interval = 0.01;
  });
  rh->process_message(msg(sim_half("old", 0)));
  {
    Guard hold(rh->episode_lock);
    // Last updated at 10 with the clock about to jump to 2000 makes the episode 1990 seconds old
    // against a time-out of 1, so the first pass after the jump can remove it.
    rh->find_episode("old")->last_updated = 10.0;
  }
  clock = 2000.0;
  // start() would set this flag, but the thread is tested without the run loop, so the test sets
  // it by hand before starting the thread.
  rh->_is_running = true;
  rh->_start_cleanup_thread();
  // The lock is taken anew for each poll and released in between; held for the whole wait, it
  // would keep the cleanup thread from ever removing the episode.
  EXPECT_TRUE(eventually([&] {
    Guard hold(rh->episode_lock);
    return rh->episodes.empty();
  }));
  rh->stop_cleanup_thread();

  // A long sleep does not hold up destruction.
  auto sleeper = make([](RollhouseOptions& o) {
    o.enable_ppo_training = false;
    o.cleanup_interval = 3600.0;
  });
  sleeper->_is_running = true;
  sleeper->_start_cleanup_thread();
  const auto t0 = std::chrono::steady_clock::now();
  // Destroying the manager has to wake and join a thread that may be an hour from its next pass.
  // The bound of 5 seconds is loose on purpose for slow machines, yet far below 3600.
  sleeper.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(RollhouseStreams, RunLoopDispatchesAcknowledgesAndHalts) {
  // Zero cycles wanted: one pass reads and dispatches, then the run ends.
  auto rh = make([](RollhouseOptions& o) {
    o.enable_ppo_training = false;
    o.desired_training_cycles = 0;
  });
  // Both halves are on the streams before the manager connects, so the groups have to deliver
  // entries older than themselves for the single pass to find any work.
  client.add("t.sim.info", ev::make_envelope(sim_half("e1", 0)));
  client.add("t.skill.actions", ev::make_envelope(skill_half("e1", 0)));
  LogCapture logs;
  // start() connects, creates what it needs and blocks until the run halts, so it can be called on
  // the test's own thread here: the halt rule for zero cycles ends it.
  rh->start();
  EXPECT_FALSE(rh->_is_running.load());
  {
    Guard hold(rh->episode_lock);
    auto* e = rh->find_episode("e1");
    ASSERT_NE(e, nullptr);
    // One step, not two: the halves came from different streams and were joined by episode id and
    // step number.
    EXPECT_EQ(e->get_step_count(), 1);
  }
  // The step's action went to the simulator, beside the combined step (the
  // episode topic is the command stream here).
  const auto commands = published("t.sim.input");
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_FALSE(commands[0].contains("type"));
  // The request id is built from the episode and the step, "e1" and 0, and this bare action
  // message carries no "type"; the combined step after it does. The checks by index also fix the
  // order of the two.
  EXPECT_EQ(commands[0].get("request_id"), Value("e1-0"));
  EXPECT_EQ(commands[1].get("type"), Value("step"));
  // The two input streams are read through differently named groups, so each pending count must be
  // asked for with its own group. Zero in both means that the dispatched entries were
  // acknowledged.
  EXPECT_EQ(client.pending_count("t.sim.info", "plexora-rollhouse-group"), 0);
  EXPECT_EQ(client.pending_count("t.skill.actions", "plexora-rollhouse-group-skill"), 0);
  const std::string text = logs.text();
  const auto reached = text.find("Desired training cycles (0) reached. Completed: 0");
  ASSERT_NE(reached, std::string::npos) << text;
  // The search starts where the reason was found, so this line must come after it in the log:
  // first the rule that fired, then the halt.
  EXPECT_NE(text.find("[start] All episodes complete/stopped. Halting training.", reached), std::string::npos);
  EXPECT_FALSE(rh->connected()) << "disconnected at the end";
}

// The loop must survive losing its server: it logs failed reads at a limited rate, keeps running,
// and takes up new entries once the server is back, without being started again.
TEST_F(RollhouseStreams, RunLoopBacksOffOnADeadServerAndResumes) {
  auto rh = make([](RollhouseOptions& o) { o.enable_ppo_training = false; });
  std::thread loop([&] { rh->start(); });
  ASSERT_TRUE(eventually([&] { return rh->_is_running.load(); }));
  LogCapture logs;
  redis.kill();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the outage itself, not a guess at progress
  const size_t lines = [&] {
    size_t n = 0;
    const std::string t = logs.text();
    for (size_t at = t.find("Error reading messages"); at != std::string::npos;
         at = t.find("Error reading messages", at + 1))
      ++n;
    return n;
  }();
  // In 600 milliseconds, fewer than 30 error lines means at least about 20 milliseconds per line
  // on average. A loop that retried without a pause would log far more.
  EXPECT_LT(lines, 30u) << "no spinning on a dead server";
  redis.restart();
  client.add("t.sim.info", ev::make_envelope(sim_half("after", 0)));
  // The long allowance leaves room for the loop's pause between attempts and for reconnecting. The
  // new episode shows that reading and dispatch both work again, not just the connection.
  EXPECT_TRUE(eventually(
      [&] {
        Guard hold(rh->episode_lock);
        return rh->find_episode("after") != nullptr;
      },
      std::chrono::seconds(15)))
      << logs.text();
  // One incomplete episode and no wanted number of cycles give the loop no reason to end by
  // itself, so the halt must be requested before the join or the join would wait for ever.
  rh->request_halt();
  loop.join();
}

// A skill node stand-in: answers the first step half on the
// simulator-information stream with a scripted step result, followed (when
// given) by an observation-space discovery, as a node without a policy does.
class ScriptedSkill {
 public:
  // The thread is started in the constructor's body, when all other members are initialised,
  // because run() uses them at once.
  ScriptedSkill(const std::string& url, Value payload, Value discovery = Value())
      : payload_(std::move(payload)), discovery_(std::move(discovery)), client_(ev::RedisUrl::parse(url)) {
    thread_ = std::thread([this] { run(); });
  }
  // The flag must be set before the join. The worker looks at it between reads, and a read waits
  // about 20 milliseconds when nothing arrives, so destruction is quick.
  ~ScriptedSkill() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Follows the stream from its very beginning, so a reset response added before the thread got
  // going is not missed. Only the first one is answered; later entries just move the cursor on.
  void run() {
    std::string cursor = "0-0";
    while (!stop_) {
      for (const auto& e : client_.read_after("t.sim.info", cursor, 100, std::chrono::milliseconds(20))) {
        cursor = e.id;
        const Value data = ev::EventMessage::from_entry(e).data;
        if (data.get("type") == Value("reset_response") && !answered_) {
          answered_ = true;
          // The answer repeats the episode id it was given, since the manager chooses that id and
          // the script cannot know it beforehand.
          client_.add("t.skill.actions",
                      ev::make_envelope(Value::dict({{"type", "step"}, {"sim_id", "s1"}, {"episode_id", data.get("episode_id")},
                                                     {"step_number", 0}, {"result", payload_}})));
          // The discovery goes out after the step result, as a separate entry, so a reader can see
          // the step while the discovery is not there yet. The policy test below has to wait for
          // it.
          if (!discovery_.is_null()) client_.add("t.skill.actions", ev::make_envelope(discovery_));
        }
      }
    }
  }
  Value payload_;
  Value discovery_;
  ev::StreamClient client_;
  std::atomic<bool> stop_{false};
  // Not atomic, unlike the stop flag, because only the worker thread uses it.
  bool answered_ = false;
  std::thread thread_;
};

TEST_F(RollhouseStreams, BootstrapDerivesTheObservationSpaceFromTheFirstStep) {
  struct Case {
    const char* name;
    Value payload;
    int64_t width;
  };
  // The width is the count of numbers after flattening: a lone number gives 1, the map gives 2
  // from "a" and 1 from "b", and the nested lists give 2 and 1, so 3 each. The four payload keys
  // and shapes are alternatives, one per case.
  const Case cases[] = {
      {"policy observation list", Value::dict({{"policy_observation", Value::list({1.0, 2.0, 3.0, 4.0})}}), 4},
      {"a single number", Value::dict({{"policy_observation", 7.0}}), 1},
      {"filtered sensors", Value::dict({{"sensors_filtered", Value::dict({{"observation", Value::list({1.0, 2.0})}})}}),
       2},
      {"a map of sensors", Value::dict({{"zorvan_obs", Value::dict({{"a", Value::list({1.0, 2.0})}, {"b", 3.0}})}}), 3},
      {"a list of lists", Value::dict({{"policy_observation", Value::list({Value::list({1.0, 2.0}), Value::list({3.0})})}}),
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zorvan_test::RedisServer own;  // a clean server per case
    nodes::sim::SimStreamNode sim(zorvan_test::balance_sim_options(own.url(), "s1", "t.sim.input", "t.sim.info"));
    sim.start();
    // The simulator and the scripted skill node have to be running before the bootstrap starts,
    // since it blocks on replies from both.
    ScriptedSkill skill(own.url(), c.payload);
    RollhouseOptions ro;
    ro.rollhouse_id = "rh";
    ro.redis_url = own.url();
    ro.sim_info_topic = "t.sim.info";
    ro.input_topic = "t.skill.actions";
    ro.output_topic = "t.sim.input";
    // With PPO off no first policy can be made, so the failure line below is expected; the
    // bootstrap logs it and still goes on to start training.
    ro.enable_ppo_training = false;
    ro.bootstrap_pacing = {0.0, 0.02, 50, 20, 40, 0.0};
    RollhouseEventBase rh(ro);
    rh.connect();
    LogCapture logs;
    zorvan_core::set_log_level(spdlog::level::debug);
    rh.initialize_sim_and_skill("s1", Value::dict({{"seed", 1}}));
    zorvan_core::set_log_level(spdlog::level::info);
    ASSERT_TRUE(rh.action_space);
    EXPECT_EQ(rh.action_space->to_string(), "Discrete(2)");
    // The expected text has the comma of a one-element shape, so a width of 4 appears as
    // "(shape=(4,))".
    EXPECT_NE(logs.text().find("(shape=(" + std::to_string(c.width) + ",))"), std::string::npos) << logs.text();
    EXPECT_NE(logs.text().find("Failed to produce an initial policy checkpoint"), std::string::npos);
    EXPECT_NE(logs.text().find("Training started — first episode: "), std::string::npos);
    // Control messages went to the simulator-information stream, the default skill input.
    ev::StreamClient own_client(ev::RedisUrl::parse(own.url()));
    std::vector<std::string> controls;
    for (const auto& e : own_client.range("t.sim.info")) {
      const Value d = ev::EventMessage::from_entry(e).data;
      // Entries without a string "type" are treated as having none, so that reading the mixed
      // stream cannot fail on them. The prefix test then picks out the control messages.
      const std::string type = d.get("type").is_string() ? d.get("type").as_string() : "";
      if (type.rfind("set_", 0) == 0) controls.push_back(type + ":" + d.get("request_id").as_string());
    }
    // Comparing whole vectors checks the order as well as the content, and that each control
    // message was sent once.
    EXPECT_EQ(controls, (std::vector<std::string>{"set_sensor_space:set-sensor-space-s1",
                                                  "set_sensors:set-sensors-s1",
                                                  "set_action_space:set-action-space-s1"}));
    int resets = 0;
    for (const auto& e : own_client.range("t.sim.input"))
      if (ev::EventMessage::from_entry(e).data.get("type") == Value("reset")) ++resets;
    EXPECT_EQ(resets, 2) << "the probe and the start of training";
  }
}

// The initial policy reaches the skill node once, in both ways it can: a
// node that already holds a policy (it served an earlier manager) answers
// with an action and sends no discovery; a fresh node's discovery, sent
// with its first step result, is left to the run loop (the bootstrap acts
// on nothing but its own replies), which sets PPO up and sends the policy.
// A checkpoint folder that takes no checkpoint ends the run: without its
// first policy the skill node would answer no step, for ever.
TEST_F(RollhouseStreams, EveryBootstrapGetsItsInitialPolicyOnceAndAFailureNamesItsCause) {
  const Value observation = Value::list({0.1, 0.2, 0.3, 0.4});
  // The Box has four unbounded values, the same width as the observation in the scripted step
  // result, so both describe one space.
  const Value discovery = Value::dict(
      {{"type", "observation_space_discovery"},
       {"skill_id", "balance"},
       {"observation_space_info",
        Value::dict({{"observation_space", zorvan_core::Box::make(-std::numeric_limits<double>::infinity(),
                                                                  std::numeric_limits<double>::infinity(), {4})
                                               ->to_value()}})}});
  struct Case {
    const char* name;
    Value action;
    Value discovery;
    const char* bootstrap_log;
    bool folder_is_a_file = false;
  };
  const Case cases[] = {
      {"a skill node that holds a policy", Value(1), Value(), "answered with an action and sent no observation-space"},
      {"a fresh skill node", Value(), discovery,
       "Failed to produce an initial policy checkpoint: PPO is not set up yet: no observation-space discovery has "
       "come from the skill node"},
      {"a checkpoint folder that is a file", Value(1), Value(),
       "Failed to produce an initial policy checkpoint: the PPO set-up failed: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zorvan_test::RedisServer own;
    nodes::sim::SimStreamNode sim(zorvan_test::balance_sim_options(own.url(), "s1", "t.sim.input", "t.sim.info"));
    sim.start();
    ScriptedSkill skill(own.url(), Value::dict({{"action", c.action}, {"policy_observation", observation}}),
                        c.discovery);
    RollhouseOptions ro;
    ro.rollhouse_id = "rh";
    ro.redis_url = own.url();
    ro.sim_info_topic = "t.sim.info";
    ro.input_topic = "t.skill.actions";
    ro.output_topic = "t.sim.input";
    ro.model_update_topic = "t.model";
    // Each case gets a folder of its own, named after it, so a checkpoint written by one cannot
    // satisfy the check of another.
    ro.checkpoint_dir = (dir.path() / c.name).string();
    // A plain file at the path makes it impossible to create a folder there. The temporary stream
    // closes at the end of the statement, so the file exists before the manager is built.
    if (c.folder_is_a_file) std::ofstream(ro.checkpoint_dir) << "not a folder";
    ro.ppo_config = Value::dict({{"fcnet_hiddens", Value::list({8})}});
    ro.bootstrap_pacing = {0.0, 0.02, 50, 20, 40, 0.0};
    RollhouseEventBase rh(ro);
    rh.connect();
    LogCapture logs;
    rh.initialize_sim_and_skill("s1");
    EXPECT_NE(logs.text().find(c.bootstrap_log), std::string::npos) << logs.text();
    ev::StreamClient own_client(ev::RedisUrl::parse(own.url()));
    if (c.folder_is_a_file) {
      EXPECT_NE(rh.initial_checkpoint_error().find(ro.checkpoint_dir), std::string::npos);
      EXPECT_TRUE(own_client.range("t.model").empty()) << "no update names a checkpoint that is not there";
      continue;
    }
    if (!c.discovery.is_null()) {
      // The bootstrap can return as soon as it has the step result, before the script has added
      // the discovery. Waiting for both entries ensures that the checks below are made with the
      // discovery already on the stream.
      ASSERT_TRUE(eventually([&] { return own_client.range("t.skill.actions").size() >= 2; },
                             std::chrono::seconds(10)));
      EXPECT_FALSE(rh._ppo_initialized);
      EXPECT_TRUE(own_client.range("t.model").empty());
    }
    // What the run loop's group reads from the stream's beginning.
    for (const auto& entry : own_client.range("t.skill.actions"))
      rh._handle_skill_action_message(ev::EventMessage::from_entry(entry));
    EXPECT_TRUE(rh._ppo_initialized);
    const auto updates = own_client.range("t.model");
    // In the first case the bootstrap already sent the policy, and replaying the same entries must
    // not send it again; in the second the replay itself sends it. Either way there is exactly one
    // update.
    ASSERT_EQ(updates.size(), 1u);
    const Value update = ev::EventMessage::from_entry(updates[0]).data;
    EXPECT_EQ(update.get("type"), Value("update_model"));
    EXPECT_EQ(update.get("sim_id"), Value("s1"));
    // The update carries a path and not the policy itself, so the checkpoint must already be on
    // disk under that path when the message is seen.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(update.get("model_uri").as_string()) / "checkpoint.json"));
  }
}

TEST_F(RollhouseStreams, BootstrapIgnoresForeignRepliesAndTimesOutWithTheRetryMessage) {
  auto rh = make([](RollhouseOptions& o) { o.enable_ppo_training = false; });
  rh->connect();
  // Replies that do not match: another request id, another simulator.
  std::atomic<bool> stop{false};
  // The helper thread opens its own client and answers each action space request with three
  // replies, none of which may be accepted. No simulator runs here, so nothing else can answer for
  // "s9".
  std::thread liar([&] {
    ev::StreamClient c(ev::RedisUrl::parse(redis.url()));
    std::string cursor = "0-0";
    while (!stop) {
      for (const auto& e : c.read_after("t.sim.input", cursor, 100, std::chrono::milliseconds(20))) {
        cursor = e.id;
        const Value d = ev::EventMessage::from_entry(e).data;
        if (d.get("type") != Value("action_space_info")) continue;
        // The space is valid on purpose: if either mismatched reply were accepted, the bootstrap
        // would get past this stage and the expected error would not come.
        const Value space = Value::dict({{"type", "Discrete"}, {"n", 2}});
        c.add("t.sim.info", ev::make_envelope(Value::dict({{"type", "action_space_info_response"},
                                                           {"request_id", "action-space-other"},
                                                           {"sim_id", "s9"},
                                                           {"result", space}})));
        // The reverse of the reply before: the request id is right and the simulator is wrong.
        // Together the two show that both have to match.
        c.add("t.sim.info", ev::make_envelope(Value::dict({{"type", "action_space_info_response"},
                                                           {"request_id", "action-space-s9"},
                                                           {"sim_id", "s2"},
                                                           {"result", space}})));
        // The right reply, but without its space: seen, and waited past.
        c.add("t.sim.info", ev::make_envelope(Value::dict({{"type", "action_space_info_response"},
                                                           {"request_id", "action-space-s9"},
                                                           {"sim_id", "s9"},
                                                           {"result", Value()},
                                                           {"error", "no session"}})));
      }
    }
  });
  LogCapture logs;
  const std::string error = zorvan_test::error_of([&] { rh->initialize_sim_and_skill("s9"); });
  // error_of returns the exception's text instead of letting it escape, so the thread is stopped
  // and joined before any check runs.
  stop = true;
  liar.join();
  // The count in the message, 4, agrees with the fourth pacing value in make(); changing it there
  // means changing the text here.
  EXPECT_EQ(error, "Failed to get action space from sim s9 after 4 retries");
  EXPECT_NE(logs.text().find("Error initializing sim and skill: Failed to get action space from sim s9 after 4 retries"),
            std::string::npos);
  // The session id is set early in the bootstrap and stays after a failure.
  EXPECT_TRUE(rh->correlation_id().has_value());
  ev::StreamClient c(ev::RedisUrl::parse(redis.url()));
  // Of the three kinds of reply only the one without a space has an "error", so the loop finds
  // those and ends with the id of the last. The warning must name that entry and carry its error
  // text.
  std::string empty_reply;
  for (const auto& e : c.range("t.sim.info"))
    if (ev::EventMessage::from_entry(e).data.get("error").truthy()) empty_reply = e.id;
  ASSERT_FALSE(empty_reply.empty());
  EXPECT_NE(logs.text().find("Simulator s9: action_space_info_response without \"result\" (entry " + empty_reply +
                             "): no session"),
            std::string::npos)
      << logs.text();
}

}  // namespace
}  // namespace zorvan_train::v2
