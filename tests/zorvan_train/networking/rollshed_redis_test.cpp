// The legacy episode manager on a real redis-server: its envelope, reads
// and acknowledgements, the action-space wait, queue metrics (also with the
// server gone), the run loop with its end, and training end to end with a
// scripted balance simulator and skill peer.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <numeric>
#include <sstream>
#include <thread>

#include "rollshed_peers.h"
#include "support/redis_server.h"
#include "support/test_helpers.h"
#include "zorvan_core/events/stream_client.h"
#include "zorvan_core/json.h"
#include "zorvan_train/networking/rollshed.h"
#include "zorvan_train/v2/node_fixtures.h"

namespace {

using zorvan_core::Value;
using zorvan_core::events::RedisUrl;
using zorvan_core::events::StreamClient;
using zorvan_train::networking::RollhouseEventBase;
using zorvan_train::networking::RollshedSettings;

std::string client_list(int port) {
  redisContext* c = redisConnect("127.0.0.1", port);
  auto* r = static_cast<redisReply*>(redisCommand(c, "CLIENT LIST"));
  std::string out = r && r->str ? r->str : "";
  if (r) freeReplyObject(r);
  redisFree(c);
  return out;
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// Threads of this process with that name (/proc/self/task/*/comm).
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    n += comm == name;
  }
  return n;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

class RollshedRedis : public ::testing::Test {
 protected:
  RollshedSettings settings(const std::string& id = "rh") {
    RollshedSettings s;
    s.rollhouse_id = id;
    s.redis_url = redis.url();
    s.checkpoint_dir = dir.file("ckpt-" + id);
    s.ppo_config = Value::dict({{"fcnet_hiddens", Value::list({32, 32})}, {"learning_rate", 0.001}});
    return s;
  }
  // A run of two simulators on streams of their own that starts its readers
  // at once (the action space is known) and never trains.
  RollshedSettings two_sim_run(const std::string& id) {
    auto s = settings(id);
    s.sim_obs_topics = {"obs.sim-0", "obs.sim-1"};
    s.sim_ids = {"sim-0", "sim-1"};
    s.sim_action_space = zorvan_core::Discrete::make(2);
    s.enable_ppo_training = false;
    return s;
  }
  zorvan_test::RedisServer redis;
  zorvan_test::TempDir dir{"rollshed-redis"};
};

TEST_F(RollshedRedis, EnvelopeReadsAndAcknowledgements) {
  RollhouseEventBase m(settings());
  EXPECT_EQ(zorvan_test::error_of([&] { m.publish_message(Value::dict()); }), "Not connected to Redis");
  EXPECT_EQ(zorvan_test::error_of([&] { m.read_messages_from_topic("t", "g"); }), "Not connected to Redis");
  m.connect();
  StreamClient raw(RedisUrl::parse(redis.url()));
  raw.create_group("t.in", "g");
  m.publish_message(Value::dict({{"a", 1}, {"b", Value::list({1.5, "x"})}}), "cid", "uid", "t.in");
  m.publish_message(Value::dict({{"n", 2}}), "", "", "t.in");
  raw.add("t.in", {{"data", "not json"}, {"timestamp", "1"}});
  m.publish_message(Value::dict({{"n", 3}}), "", "", "t.in");
  auto entries = raw.range("t.in");
  ASSERT_EQ(entries.size(), 4u);
  std::vector<std::string> names;
  for (const auto& [k, v] : entries[0].fields) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"data", "timestamp", "correlation_id", "unique_id"}));
  EXPECT_EQ(entries[1].fields.size(), 2u);  // empty ids are left out

  zorvan_test::LogCapture logs;
  auto got = m.read_messages_from_topic("t.in", "g", 0, 100);
  ASSERT_EQ(got.size(), 3u);  // the broken entry is logged and dropped, the others kept in order
  EXPECT_EQ(got[0].data, Value::dict({{"a", 1}, {"b", Value::list({1.5, "x"})}}));
  EXPECT_EQ(got[0].correlation_id, "cid");
  EXPECT_EQ(got[1].correlation_id, std::nullopt);
  EXPECT_EQ(got[2].data.at("n"), Value(3));
  EXPECT_NE(logs.text().find("Error parsing message " + entries[2].id), std::string::npos);
  for (const auto& g : got) m.acknowledge_message_from_topic(g.message_id, "t.in", "g");
  EXPECT_EQ(raw.pending_count("t.in", "g"), 0);  // the unparsable entry was acknowledged, not left pending
  EXPECT_EQ(raw.length("t.in"), 4);
  EXPECT_TRUE(m.read_messages_from_topic("no.such", "nogroup", 10, 10).empty());
  EXPECT_NE(logs.text().find("Error reading messages from topic no.such"), std::string::npos);
  EXPECT_EQ(m._topic_counters.at("t.in").enqueue, 3);
  EXPECT_EQ(m._topic_counters.at("t.in").dequeue, 3);
}

// The stream side as peers see it, one row per behaviour.
TEST_F(RollshedRedis, SharedStreamsLostGroupsAndBadStepNumbers) {
  StreamClient raw(RedisUrl::parse(redis.url()));
  {
    SCOPED_TRACE("another writer's entries stay: appends have no length limit by default");
    for (int i = 0; i < 3000; ++i) raw.add("zorvan.episodes", {{"data", "{}"}, {"timestamp", "1"}});
    RollhouseEventBase m(settings());
    m.connect();
    for (int i = 0; i < 100; ++i) m.publish_message(Value::dict({{"i", i}}));
    EXPECT_EQ(raw.length("zorvan.episodes"), 3100);
  }
  {
    SCOPED_TRACE("a group that disappeared is made again and reading resumes");
    RollhouseEventBase m(settings("ng"));
    m.connect();
    m.create_consumer_groups();
    raw.destroy_group("zorvan.sim.observations", m.consumer_group);
    zorvan_test::LogCapture logs;
    EXPECT_TRUE(m.read_messages_from_topic("zorvan.sim.observations", m.consumer_group, 10, 10).empty());
    EXPECT_NE(logs.text().find("was missing; created it again"), std::string::npos) << logs.text();
    m.publish_message(Value::dict({{"n", 1}}), "", "", "zorvan.sim.observations");
    auto got = m.read_messages_from_topic("zorvan.sim.observations", m.consumer_group, 10, 10);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().data, Value::dict({{"n", 1}}));
  }
  {
    SCOPED_TRACE("a step number that is no finite 64-bit number is refused");
    RollhouseEventBase m(settings("nan"));
    m.connect();
    for (const char* text : {"NaN", "Infinity", "1e300"}) {
      SCOPED_TRACE(text);
      zorvan_test::LogCapture logs;
      zorvan_core::events::EventMessage message;
      message.data = zorvan_core::json_loads(std::string(R"({"type": "step", "episode_id": "e1", "sim_id": "sim-0", "step_number": )") +
                                             text + "}");
      m.process_message(message);
      EXPECT_NE(logs.text().find("error Error processing sim observation message: "), std::string::npos)
          << logs.text();
      std::lock_guard lk(m.episode_lock);
      EXPECT_TRUE(m.episodes.empty() || m.episodes.at("e1")->sim_data.empty());
    }
  }
}

TEST_F(RollshedRedis, StreamsAreTrimmedToTheirApproximateLength) {
  auto s = settings();
  s.stream_maxlen = 10;
  RollhouseEventBase m(s);
  m.connect();
  for (int i = 0; i < 2000; ++i) m.publish_message(Value::dict({{"i", i}}), "", "", "t.trim");
  // Trimming is approximate (whole internal nodes), so bounded, not exact.
  EXPECT_LT(StreamClient(RedisUrl::parse(redis.url())).length("t.trim"), 500);
}

TEST_F(RollshedRedis, DirectCommandsAgainstASimulatorAndTheWaitForASilentOne) {
  auto s = settings();
  RollhouseEventBase m(s);
  m.connect();
  m.create_consumer_groups();
  {
    zorvan_test::ScriptedBalanceSim sim(redis.url(), "zorvan.sim.input", "zorvan.sim.observations");
    m._request_action_space_info(3.0);
    ASSERT_TRUE(m.sim_action_space);
    EXPECT_EQ(m.sim_action_space->to_string(), "Discrete(2)");
  }
  RollhouseEventBase silent(settings("silent"));
  silent.connect();
  silent.create_consumer_groups();
  zorvan_test::ScriptedBalanceSim mute(redis.url(), "zorvan.sim.input", "zorvan.sim.observations", "sim-0", false);
  zorvan_test::LogCapture logs;
  const auto t0 = std::chrono::steady_clock::now();
  silent._request_action_space_info(1.0);
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(waited, 1.0);
  EXPECT_LT(waited, 2.0);
  EXPECT_NE(logs.text().find("Timed out waiting for action_space_info_response from sim."), std::string::npos);
  EXPECT_FALSE(silent.sim_action_space);
}

// The manager's own commands drive the event path's stream simulator node:
// its answers to a reset and a step are the simulator halves of steps 0 and
// 1, and a step command names its step only in its correlation id.
TEST_F(RollshedRedis, DirectCommandsDriveTheStreamSimulatorNode) {
  zorvan_train::v2::nodes::sim::SimStreamNode node(
      zorvan_test::balance_sim_options(redis.url(), "sim-0", "zorvan.sim.input", "zorvan.sim.observations", 3));
  node.start();
  auto s = settings();
  s.enable_ppo_training = false;
  RollhouseEventBase m(s);
  m.connect();
  m.create_consumer_groups();
  m._request_action_space_info(5.0);
  ASSERT_TRUE(m.sim_action_space);
  EXPECT_EQ(m.sim_action_space->to_string(), "Discrete(2)");

  // Reads the observation stream until the episode's record holds `step`.
  auto await_half = [&](const std::string& eid, int64_t step) {
    return zorvan_test::eventually([&] {
      for (const auto& msg : m.read_messages_from_topic("zorvan.sim.observations", m.consumer_group, 10, 100)) {
        m.process_message(msg);
        m.acknowledge_message_from_topic(msg.message_id, "zorvan.sim.observations", m.consumer_group);
      }
      auto ep = m.episodes.find(eid);
      return ep != m.episodes.end() && ep->second->sim_data.count(step) > 0;
    });
  };
  const std::string eid = m._send_reset("sim-0");
  ASSERT_TRUE(await_half(eid, 0));
  const Value& first = m.episodes.at(eid)->sim_data.at(0);
  EXPECT_EQ(first.at("type"), Value("reset_response"));
  EXPECT_EQ(first.at("result").at("sim_sensors").as_dict().size(), 4u);
  m._send_step(eid, 0, Value(1), false);
  ASSERT_TRUE(await_half(eid, 1));
  EXPECT_EQ(m.episodes.at(eid)->sim_data.at(1).at("type"), Value("step_response"));
  EXPECT_EQ(m.episodes.at(eid)->sim_data.at(1).at("result").at("reward"), Value(1.0));
  node.stop();
}

TEST_F(RollshedRedis, QueueMetricsTableAndADeadServer) {
  auto s = settings();
  s.sim_obs_topics = {"zorvan.sim.observations.sim-0"};
  RollhouseEventBase m(s);
  m.connect();
  m.create_consumer_groups();
  EXPECT_EQ(m.queue_metrics_report(), "");  // nothing counted yet: no report, no connection
  m.publish_message(Value::dict({{"x", 1}}), "", "", "zorvan.sim.observations.sim-0");
  m.read_messages_from_topic("zorvan.sim.observations.sim-0", m.consumer_group, 10, 10);  // delivered, not acked
  m.publish_message(Value::dict({{"x", 1}}), "", "", "zorvan.skill.actions");
  const std::string report = m.queue_metrics_report();
  const std::string expected_head =
      "[QueueMetrics] ── Per-topic message rates ──────────────────────────────────────────\n"
      "  Topic                                     Enq/s    Deq/s    Depth     PEL\n"
      "  ──────────────────────────────────────  ───────  ───────  ───────  ──────\n";
  EXPECT_EQ(report.substr(0, expected_head.size()), expected_head);
  // Depth and PEL from Redis; the skill stream has no group of the base name.
  EXPECT_NE(report.find("  zorvan.sim.observations.sim-0      "), std::string::npos) << report;
  EXPECT_NE(report.find("        1       1\n"), std::string::npos) << report;
  EXPECT_NE(report.find("        1     n/a\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\n  ────────────────────────────────────────────────────────────────────────"), std::string::npos);

  redis.kill();
  const std::string dead = m.queue_metrics_report();
  EXPECT_EQ(count_of(dead, "    n/a"), 4u) << dead;  // every depth and PEL
  redis.restart();
  m.create_consumer_groups();
  EXPECT_NE(m.queue_metrics_report().find("        0     "), std::string::npos);
}

TEST_F(RollshedRedis, RunLoopEndsEveryReaderAndSurvivesADeadServer) {
  const auto s = two_sim_run("loop");
  RollhouseEventBase m(s);
  m._queue_metrics_interval = 0.3;
  zorvan_core::set_log_level(spdlog::level::debug);
  zorvan_test::LogCapture logs;
  std::thread run([&] { m.start(); });
  struct Join {
    RollhouseEventBase& m;
    std::thread& t;
    ~Join() {
      m.stop();
      if (t.joinable()) t.join();
    }
  } join{m, run};
  ASSERT_TRUE(zorvan_test::eventually([&] { return count_of(client_list(redis.port()), "cmd=xreadgroup") >= 3; }))
      << client_list(redis.port()) << logs.text();
  EXPECT_EQ(threads_named("queue-metrics"), 1);
  EXPECT_EQ(threads_named("cleanup"), 1);
  // Both simulators were reset before the readers started.
  EXPECT_EQ(StreamClient(RedisUrl::parse(redis.url())).length("zorvan.sim.input"), 2);
  // A topic added at run time gets a group and a reader.
  m.register_sim_obs_topic("obs.sim-2");
  EXPECT_TRUE(zorvan_test::eventually([&] { return count_of(client_list(redis.port()), "cmd=xreadgroup") >= 4; }));

  // The server goes away: the readers back off instead of spinning.
  redis.kill();
  const double cpu0 = cpu_seconds();
  const size_t at_kill = logs.text().size();
  const size_t lines0 = count_of(logs.text(), "Error reading messages from topic");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const size_t lines = count_of(logs.text(), "Error reading messages from topic") - lines0;
  EXPECT_LT(lines, 4u * 6u);  // 4 readers, at most a handful of tries each in 2 s
  EXPECT_LT(cpu_seconds() - cpu0, 0.5 * zorvan_test::SANITIZER_SLOWDOWN);
  // The queue-metrics thread reports on: a table written meanwhile has no
  // depth and no pending count on any row.
  const std::string while_dead = logs.text().substr(at_kill);
  const size_t head = while_dead.rfind("[QueueMetrics] ── Per-topic message rates");
  ASSERT_NE(head, std::string::npos) << while_dead;
  std::istringstream table(while_dead.substr(head));
  std::string line;
  int rows = 0;
  for (int n = 0; n < 3 && std::getline(table, line); ++n) {  // title, column names, rule
  }
  while (std::getline(table, line) && line.find("────") == std::string::npos) {
    ++rows;
    EXPECT_NE(line.find("    n/a     n/a"), std::string::npos) << line;
  }
  EXPECT_GE(rows, 3);  // the command stream and the observation streams
  // Back again (empty): the readers recreate their groups and read on.
  redis.restart();
  ASSERT_TRUE(zorvan_test::eventually([&] { return count_of(client_list(redis.port()), "cmd=xreadgroup") >= 4; },
                                      std::chrono::seconds(10)));
  StreamClient(RedisUrl::parse(redis.url())).add("obs.sim-0", zorvan_core::events::make_envelope(Value::dict({{"type", "hello"}})));
  EXPECT_TRUE(zorvan_test::eventually([&] { return logs.text().find("Ignoring non-step sim message: {'type': 'hello'}") != std::string::npos; },
                                      std::chrono::seconds(10)));

  m.stop();
  run.join();
  zorvan_core::set_log_level(spdlog::level::info);
  EXPECT_FALSE(m._is_running);
  EXPECT_EQ(threads_named("queue-metrics"), 0);  // both background threads were joined
  EXPECT_EQ(threads_named("cleanup"), 0);
  EXPECT_TRUE(zorvan_test::eventually([&] { return client_list(redis.port()).find("cmd=xreadgroup") == std::string::npos; }));
  EXPECT_EQ(count_of(client_list(redis.port()), "\n"), 1u);  // only the listing connection itself
}

int thread_count() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

// A stop that lands at any moment of start — before it begins, while it
// connects and resets the simulators, as it starts the readers, once they
// run — ends the run: start returns without an error, and no reader, no
// background thread and no connection is left. The stop's moment is
// scattered over start's set-up, run after run.
TEST_F(RollshedRedis, AStopAtAnyMomentOfStartEndsTheRunAndStartReturns) {
  const auto s = two_sim_run("race");
  StreamClient raw(RedisUrl::parse(redis.url()));
  const int baseline = thread_count();
  // start() on a thread of its own, with `stop` run beside it; true when
  // start returned (a start left running is stopped again, to end the test).
  const auto start_returns = [](RollhouseEventBase& m, const std::function<void()>& stop) {
    auto started = std::async(std::launch::async, [&] { m.start(); });
    std::thread stopper(stop);
    const bool returned = started.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    stopper.join();
    while (started.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) m.stop();
    EXPECT_NO_THROW(started.get());
    return returned;
  };
  {
    RollhouseEventBase early(s);
    early.stop();
    EXPECT_TRUE(start_returns(early, [] {})) << "a stop before start ends the run it comes before";
    EXPECT_EQ(raw.length("zorvan.sim.input"), 0) << "and nothing was sent";
  }
  constexpr int kRuns = 24;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    RollhouseEventBase m(s);
    EXPECT_TRUE(start_returns(m, [&] {
      std::this_thread::sleep_for(std::chrono::microseconds(run * 400));  // where the stop lands
      m.stop();
    }));
    EXPECT_FALSE(m._is_running);
    EXPECT_TRUE(zorvan_test::eventually([&] { return thread_count() == baseline; }))
        << thread_count() - baseline << " thread(s) of the run left";
    EXPECT_TRUE(zorvan_test::eventually([&] { return count_of(client_list(redis.port()), "\n") == 2; }))
        << "connections left besides the test's own two:\n" << client_list(redis.port());
  }
}

TEST_F(RollshedRedis, TrainsEndToEndAndASecondManagerTrainsOnItsSteps) {
  auto s = settings("main");
  s.ppo_training_samples = 600;
  s.max_episodes_in_memory = 0;
  s.ppo_config = Value::dict({{"fcnet_hiddens", Value::list({32, 32})},
                              {"learning_rate", 0.002},
                              {"num_sgd_iter", 8},
                              {"sgd_minibatch_size", 128}});
  RollhouseEventBase m(s);
  zorvan_test::ScriptedBalanceSim sim(redis.url(), "zorvan.sim.input", "zorvan.sim.observations");
  zorvan_test::ScriptedSkill skill(redis.url(), "zorvan.sim.observations", "zorvan.skill.actions");

  auto ts = settings("trainer-only");
  ts.training_only = true;
  ts.episode_step_topic = "zorvan.episodes";
  ts.model_update_topics = {"trainer-only.models"};
  ts.ppo_training_samples = 400;
  ts.action_space = zorvan_core::Discrete::make(2);  // nobody answers its action-space question
  RollhouseEventBase second(ts);

  std::thread run([&] { m.start(); });
  std::thread run2([&] { second.start(); });
  StreamClient raw(RedisUrl::parse(redis.url()));
  raw.create_group("zorvan.ppo.training_results", "test");
  std::vector<Value> results;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : raw.read_group("zorvan.ppo.training_results", "test", "t", 10, std::chrono::milliseconds(200)))
      results.push_back(zorvan_core::events::EventMessage::from_entry(e).data);
    int mine = 0;
    for (const auto& r : results) mine += r.at("rollhouse_id") == Value("main");
    if (mine >= 6) break;
  }
  m.stop();
  run.join();
  second.stop();
  run2.join();
  skill.stop();
  sim.stop();

  std::vector<Value> mine, other;
  for (const auto& r : results) (r.at("rollhouse_id") == Value("main") ? mine : other).push_back(r);
  ASSERT_GE(mine.size(), 6u);
  for (const auto& r : mine) {
    EXPECT_EQ(r.at("type"), Value("ppo_training_result"));
    ASSERT_EQ(r.at("training_result").at("status"), Value("success")) << r;
    const std::string path = r.at("training_result").at("checkpoint_path").as_string();
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(path) / "checkpoint.json"));
  }
  EXPECT_GE(skill.models_loaded(), 6);  // the initial model and one per cycle
  // The episodes grow longer as the policy learns.
  auto lengths = sim.lengths();
  ASSERT_GT(lengths.size(), 20u);
  const size_t k = lengths.size() / 4;
  const double early = std::accumulate(lengths.begin(), lengths.begin() + k, 0.0) / k;
  const double late = std::accumulate(lengths.end() - k, lengths.end(), 0.0) / k;
  EXPECT_GT(late, early * 1.5) << "early " << early << " late " << late;

  // The training-only manager trained on the published steps and sent no command.
  ASSERT_FALSE(other.empty());
  EXPECT_EQ(other[0].at("training_result").at("status"), Value("success"));
  for (const auto& [topic, counts] : second._topic_counters) {
    SCOPED_TRACE(topic);
    if (counts.enqueue > 0) {
      EXPECT_TRUE(topic == "trainer-only.models" || topic == "zorvan.ppo.training_results");
    }
  }
  EXPECT_GT(raw.length("trainer-only.models"), 0);
}

}  // namespace
