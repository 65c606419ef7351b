// The legacy episode manager when its Redis server goes away: restarted with
// its data (AOF, fsync on every write) it trains again within seconds, an
// append lost with the server goes out once it answers, a connection cut
// that loses a read's reply leaves nothing pending for ever. And its
// training-only mode over short episodes: every episode trained once.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rollshed_peers.h"
#include "support/process_run.h"
#include "support/redis_server.h"
#include "support/test_helpers.h"
#include "support/test_support.h"
#include "zorvan_core/events/event_message.h"
#include "zorvan_core/events/stream_client.h"
#include "zorvan_core/json.h"
#include "zorvan_train/networking/rollshed.h"

namespace {

using namespace std::chrono_literals;
using zorvan_core::Value;
using zorvan_core::events::make_envelope;
using zorvan_core::events::RedisUrl;
using zorvan_core::events::StreamClient;
using zorvan_train::networking::RollhouseEventBase;
using zorvan_train::networking::RollshedSettings;

constexpr const char* RESULTS = "zorvan.ppo.training_results";

// A redis-server of the test's own that keeps its data in a folder of the
// test (AOF, fsync on every write), so that it can be killed by its pid and
// started again on the same port with what it held.
class PersistentRedis {
 public:
  PersistentRedis() {
    server_ = zorvan_test::start_on_free_port("redis", dir_, port_, [this](int port) { return argv(port); });
  }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  void kill() {
    server_->signal(SIGKILL);
    server_->wait(10s);
  }
  // Started again on its port; returns once it answers a command.
  void start_again() {
    zorvan_test::ChildOptions options;
    options.log_file = dir_.path() / "redis-again.log";
    server_ = std::make_unique<zorvan_test::ChildProcess>(argv(port_), options);
    StreamClient probe(RedisUrl::parse(url()));
    ASSERT_TRUE(zorvan_test::eventually(
        [&] {
          try {
            probe.length("probe");
            return true;
          } catch (const std::exception&) {
            return false;
          }
        },
        10s))
        << zorvan_test::read_text(dir_.path() / "redis-again.log");
  }

 private:
  std::vector<std::string> argv(int port) const {
    return {"redis-server", "--port",       std::to_string(port), "--bind",   "127.0.0.1", "--dir",
            dir_.path().string(), "--appendonly", "yes", "--appendfsync", "always", "--save", "", "--hz", "100"};
  }
  zorvan_test::TempDir dir_{"rollshed-aof"};
  int port_ = 0;
  std::unique_ptr<zorvan_test::ChildProcess> server_;
};

// Every entry of a stream from `cursor` on, read without a group (nothing
// claimed); none while the server is away.
std::vector<Value> read_on(StreamClient& client, const std::string& stream, std::string& cursor) {
  std::vector<Value> out;
  try {
    for (const auto& e : client.read_after(stream, cursor, 1000, 0ms)) {
      cursor = e.id;
      out.push_back(zorvan_core::events::EventMessage::from_entry(e).data);
    }
  } catch (const std::exception&) {
  }
  return out;
}

class RollshedRestart : public ::testing::Test {
 protected:
  // A write to a connection the server closed fails with EPIPE here, as in
  // the zorvan program, which ignores SIGPIPE first thing.
  RollshedRestart() { ::signal(SIGPIPE, SIG_IGN); }
  RollshedSettings settings(const std::string& url, const std::string& id) {
    RollshedSettings s;
    s.rollhouse_id = id;
    s.redis_url = url;
    s.checkpoint_dir = dir.file("ckpt-" + id);
    s.ppo_config = Value::dict({{"fcnet_hiddens", Value::list({16, 16})}, {"num_sgd_iter", 2}});
    s.enable_queue_metrics = false;
    return s;
  }
  // start() on a thread of its own, stopped and joined at the end.
  struct Run {
    explicit Run(RollhouseEventBase& m) : m(m), thread([&m] { m.start(); }) {}
    ~Run() {
      m.stop();
      thread.join();
    }
    RollhouseEventBase& m;
    std::thread thread;
  };
  zorvan_test::TempDir dir{"rollshed-restart"};
};

TEST_F(RollshedRestart, AnAppendLostWithTheServerGoesOutInOrderOnceItAnswers) {
  PersistentRedis redis;
  RollhouseEventBase m(settings(redis.url(), "resend"));
  m.connect();
  m.publish_message(Value::dict({{"n", 1}}), "", "", "t");
  redis.kill();
  zorvan_test::LogCapture logs;
  EXPECT_EQ(m.publish_message(Value::dict({{"n", 2}}), "", "", "t"), "");
  EXPECT_EQ(m.publish_message(Value::dict({{"n", 3}}), "", "", "t"), "");
  EXPECT_EQ(m.unsent_count(), 2u);
  EXPECT_NE(logs.text().find("Error publishing message: "), std::string::npos) << logs.text();
  EXPECT_NE(logs.text().find("it is sent again once Redis answers"), std::string::npos) << logs.text();
  redis.start_again();
  EXPECT_NE(m.publish_message(Value::dict({{"n", 4}}), "", "", "t"), "");
  EXPECT_EQ(m.unsent_count(), 0u);
  StreamClient raw(RedisUrl::parse(redis.url()));
  std::string cursor = "0-0";
  std::vector<Value> got = read_on(raw, "t", cursor);
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].at("n"), Value(static_cast<int64_t>(i + 1)));
}

// The server dies right after the second cycle's result is in, before the
// cycle restarts collection: the commands that do so are lost with it.
TEST_F(RollshedRestart, TrainsAgainWithinSecondsOfARestartedServerWithItsData) {
  PersistentRedis redis;
  auto s = settings(redis.url(), "restart");
  s.ppo_training_samples = 150;
  std::atomic<bool> killed{false};
  s.on_training_result = [&](int64_t published) {
    if (published == 2 && !killed.exchange(true)) redis.kill();
  };
  RollhouseEventBase m(s);
  zorvan_test::ScriptedBalanceSim sim(redis.url(), "zorvan.sim.input", "zorvan.sim.observations");
  zorvan_test::ScriptedSkill skill(redis.url(), "zorvan.sim.observations", "zorvan.skill.actions");
  zorvan_test::LogCapture logs;
  StreamClient raw(RedisUrl::parse(redis.url()));
  std::string cursor = "0-0";
  size_t results = 0;
  const auto count_results = [&] { return results += read_on(raw, RESULTS, cursor).size(); };
  Run run(m);
  ASSERT_TRUE(zorvan_test::eventually([&] { return killed.load(); }, 120s)) << logs.text();
  // Back a moment later with its data.
  std::this_thread::sleep_for(1s);
  redis.start_again();
  const size_t before = count_results();
  EXPECT_TRUE(zorvan_test::eventually([&] { return count_results() > before; },
                                      std::chrono::duration_cast<std::chrono::milliseconds>(
                                          10s * zorvan_test::SANITIZER_SLOWDOWN)))
      << "no training cycle within 10 s of the server answering again\n"
      << logs.text();
}

// A cut that drops the reply of a read in flight: the entry is delivered to
// the manager's consumer and pending there, the manager never saw it. Its
// reader reads its own pending entries first once it is back.
TEST_F(RollshedRestart, AnEntryDeliveredOnACutConnectionIsReadAgain) {
  zorvan_test::RedisServer redis;
  auto s = settings(redis.url(), "cut");
  s.enable_ppo_training = false;
  s.sim_action_space = zorvan_core::Discrete::make(2);
  RollhouseEventBase m(s);
  const std::string skill_group = s.consumer_group + "-skill";
  zorvan_test::ScriptedBalanceSim sim(redis.url(), "zorvan.sim.input", "zorvan.sim.observations");
  StreamClient raw(RedisUrl::parse(redis.url()));
  raw.create_group("zorvan.sim.observations", "test-skill");
  Run run(m);
  // The simulator's first observation, as the skill node would see it.
  Value observation;
  ASSERT_TRUE(zorvan_test::eventually(
      [&] {
        for (const auto& e : raw.read_group("zorvan.sim.observations", "test-skill", "t", 10, 50ms)) {
          Value data = zorvan_core::events::EventMessage::from_entry(e).data;
          if (data.get("type") == Value("step")) observation = data;
        }
        return !observation.is_null();
      },
      10s));
  // The manager's two readers and the simulator wait in their reads.
  const auto blocked_reads = [&] {
    const std::string list = raw.round_trip({{"CLIENT", "LIST"}}).at(0).text();
    size_t n = 0;
    for (size_t at = list.find("cmd=xreadgroup"); at != std::string::npos; at = list.find("cmd=xreadgroup", at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(zorvan_test::eventually([&] { return blocked_reads() >= 3; }, 10s));
  const int64_t commands = sim.commands();  // the reset
  // Every other connection is cut; the skill's answer written meanwhile is
  // delivered to the manager's consumer with its reply lost.
  const auto killed = raw.round_trip({{"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}});
  ASSERT_FALSE(killed.at(0).is_error()) << killed.at(0).text();
  raw.add("zorvan.skill.actions",
          make_envelope(Value::dict({{"type", "step"},
                                     {"sim_id", "sim-0"},
                                     {"episode_id", observation.at("episode_id")},
                                     {"step_number", observation.at("step_number")},
                                     {"result", Value::dict({{"action", 1}, {"teacher_reward", 1.0}})}})));
  ASSERT_EQ(raw.read_group("zorvan.skill.actions", skill_group, m.consumer_name, 10, 0ms).size(), 1u)
      << "the manager read the answer before the cut was over";
  EXPECT_TRUE(zorvan_test::eventually([&] { return sim.commands() > commands; }, 10s))
      << "the simulator got no step command";
  EXPECT_TRUE(zorvan_test::eventually([&] { return raw.pending_count("zorvan.skill.actions", skill_group) == 0; }));
}

// Whole steps of another manager: one step of an episode, `last` its end.
Value whole_step(const std::string& episode, int64_t n, bool last) {
  const Value sensors = Value::list({0.1 * static_cast<double>(n), 0.0, 0.02, 0.0});
  return Value::dict(
      {{"episode_id", episode},
       {"step_number", n},
       {"sim_id", "sim-0"},
       {"sim_data", Value::dict({{"type", "step"},
                                 {"sim_id", "sim-0"},
                                 {"episode_id", episode},
                                 {"step_number", n},
                                 {"result", Value::dict({{"sim_sensors", sensors}, {"sim_terminated", last}})}})},
       {"skill_data", Value::dict({{"type", "step"},
                                   {"sim_id", "sim-0"},
                                   {"episode_id", episode},
                                   {"step_number", n},
                                   {"result", Value::dict({{"action", n % 2},
                                                           {"teacher_reward", 1.0},
                                                           {"policy_observation", sensors},
                                                           {"sensors_filtered",
                                                            Value::dict({{"action_mask", Value::list({1, 1})}})}})}})}});
}

// Three 3-step episodes, a cycle every 3 samples: the last step of each
// starts a cycle, which trains that episode alone (it is complete) and
// drops it; no sample is trained twice.
TEST_F(RollshedRestart, TrainingOnlyTrainsEachShortEpisodeOnce) {
  zorvan_test::RedisServer redis;
  auto s = settings(redis.url(), "steps-only");
  s.training_only = true;
  s.episode_step_topic = "steps";
  s.model_update_topics = {"steps-only.models"};
  s.ppo_training_samples = 3;
  s.action_space = zorvan_core::Discrete::make(2);
  StreamClient raw(RedisUrl::parse(redis.url()));
  for (const char* episode : {"ep-a", "ep-b", "ep-c"})
    for (int64_t n = 0; n < 3; ++n) raw.add("steps", make_envelope(whole_step(episode, n, n == 2)));
  RollhouseEventBase m(s);
  std::string cursor = "0-0";
  std::vector<Value> results;
  {
    Run run(m);
    ASSERT_TRUE(zorvan_test::eventually(
        [&] {
          for (auto& r : read_on(raw, RESULTS, cursor)) results.push_back(r);
          return results.size() >= 3;
        },
        60s));
    std::this_thread::sleep_for(500ms);
    for (auto& r : read_on(raw, RESULTS, cursor)) results.push_back(r);
  }
  ASSERT_EQ(results.size(), 3u);
  for (const Value& r : results) {
    SCOPED_TRACE(zorvan_core::json_dumps(r));
    const Value& tr = r.at("training_result");
    EXPECT_EQ(tr.at("status"), Value("success"));
    EXPECT_EQ(tr.at("episodes_trained"), Value(1));
    EXPECT_EQ(tr.at("samples_trained"), Value(3));
  }
  EXPECT_EQ(m.get_episode_stats().at("total_episodes"), Value(0)) << "every trained episode was complete and dropped";
}

}  // namespace
