// The episode manager's batched run loop on a real redis-server: a pass is
// one round trip that carries its appends in handler order, then its
// acknowledgements, then the waiting read and the reads behind it; an entry
// stays pending until what it produced is in (also across a lost
// connection), the resume stream is read even while the step streams stay
// busy, entries a full read left behind are not held by the wait, and an
// idle loop waits on the server instead of polling, taking an entry on any
// of its three streams.
// The server's own MONITOR feed shows the commands in the order it ran them.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "support/redis_server.h"
#include "support/test_helpers.h"
#include "zorvan_core/events/event_message.h"
#include "zorvan_core/events/gone_consumers.h"
#include "zorvan_core/events/stream_client.h"
#include "zorvan_core/json.h"
#include "zorvan_train/v2/rollhouse.h"

namespace zorvan_train::v2 {
namespace {

namespace ev = zorvan_core::events;
using zorvan_core::Value;
using zorvan_test::eventually;

Value sim_half(const std::string& episode, const std::string& sim) {
  return Value::dict({{"type", "step_response"},
                      {"episode_id", episode},
                      {"step_number", 0},
                      {"sim_id", sim},
                      {"result", Value::dict({{"reward", 1.0}, {"sim_terminated", false}, {"truncated", false}})}});
}

Value skill_half(const std::string& episode, const std::string& sim, bool terminated) {
  return Value::dict({{"type", "step"},
                      {"episode_id", episode},
                      {"step_number", 0},
                      {"sim_id", sim},
                      {"result", Value::dict({{"action", 1},
                                              {"teacher_reward", 1.0},
                                              {"teacher_terminated", terminated},
                                              {"truncated", terminated}})}});
}

// One command as the server's MONITOR feed reports it.
struct Seen {
  std::string client;             // "127.0.0.1:port"
  std::vector<std::string> args;  // name first, as sent
};

// Reads the MONITOR feed on a thread of its own until destroyed.
class Monitor {
 public:
  explicit Monitor(int port) {
    context_ = redisConnect("127.0.0.1", port);
    if (!context_ || context_->err) throw std::runtime_error("monitor: cannot connect");
    auto* ok = static_cast<redisReply*>(redisCommand(context_, "MONITOR"));
    if (!ok) throw std::runtime_error("monitor: MONITOR failed");
    freeReplyObject(ok);
    thread_ = std::thread([this] { run(); });
  }
  ~Monitor() {
    ::shutdown(context_->fd, SHUT_RDWR);
    thread_.join();
    redisFree(context_);
  }
  std::vector<Seen> seen() {
    std::lock_guard hold(mutex_);
    return seen_;
  }
  // Everything the server ran so far: the feed arrives on its own thread, so
  // a marker is sent and awaited (the feed keeps the server's order).
  std::vector<Seen> settled(int port) {
    const std::string marker = "monitor-settle-" + std::to_string(++settles_);
    redisContext* c = redisConnect("127.0.0.1", port);
    if (!c || c->err) throw std::runtime_error("monitor: cannot connect to settle");
    if (auto* r = static_cast<redisReply*>(redisCommand(c, "ECHO %s", marker.c_str()))) freeReplyObject(r);
    redisFree(c);
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard hold(mutex_);
        for (auto it = seen_.begin(); it != seen_.end(); ++it)
          if (it->args.size() == 2 && it->args[0] == "ECHO" && it->args[1] == marker) return {seen_.begin(), it};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("monitor: the feed never showed " + marker);
  }

 private:
  void run() {
    for (;;) {
      void* raw = nullptr;
      if (redisGetReply(context_, &raw) != REDIS_OK || !raw) return;
      auto* reply = static_cast<redisReply*>(raw);
      if (reply->type == REDIS_REPLY_STATUS) {
        Seen s = parse(std::string(reply->str, reply->len));
        std::lock_guard hold(mutex_);
        seen_.push_back(std::move(s));
      }
      freeReplyObject(reply);
    }
  }
  // `1700000000.123456 [0 127.0.0.1:5555] "XADD" "stream" …`
  static Seen parse(const std::string& line) {
    Seen s;
    const auto open = line.find('[');
    const auto close = line.find(']', open);
    if (open == std::string::npos || close == std::string::npos) return s;
    const std::string inside = line.substr(open + 1, close - open - 1);
    s.client = inside.substr(inside.find(' ') + 1);
    std::string arg;
    bool quoted = false;
    for (size_t i = close + 1; i < line.size(); ++i) {
      const char c = line[i];
      if (!quoted) {
        if (c == '"') quoted = true, arg.clear();
      } else if (c == '\\' && i + 1 < line.size()) {
        arg.push_back(line[++i]);
      } else if (c == '"') {
        quoted = false;
        s.args.push_back(arg);
      } else {
        arg.push_back(c);
      }
    }
    return s;
  }

  redisContext* context_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  int settles_ = 0;
};

// Closes every ordinary client connection but the caller's own.
void kill_clients(int port) {
  redisContext* c = redisConnect("127.0.0.1", port);
  ASSERT_TRUE(c && !c->err);
  auto* r = static_cast<redisReply*>(redisCommand(c, "CLIENT KILL TYPE normal SKIPME yes"));
  ASSERT_NE(r, nullptr);
  freeReplyObject(r);
  redisFree(c);
}

class RollhouseLoop : public ::testing::Test {
 protected:
  std::unique_ptr<RollhouseEventBase> make() {
    RollhouseOptions o;
    o.rollhouse_id = "rh";
    o.redis_url = redis.url();
    o.sim_info_topic = "t.sim.info";
    o.input_topic = "t.skill.actions";
    o.sim_input_topic = "t.sim.input";
    o.output_topic = "t.episodes";
    o.model_update_topic = "t.model";
    o.enable_ppo_training = false;
    o.checkpoint_dir = dir.path().string();
    return std::make_unique<RollhouseEventBase>(o);
  }
  // A manager whose passes the test runs itself, on its own thread, as the
  // run loop would.
  std::unique_ptr<RollhouseEventBase> make_for_passes() {
    auto rh = make();
    rh->connect();
    rh->create_consumer_groups();
    rh->open_loop_streams();
    rh->begin_batching();
    return rh;
  }
  std::vector<Value> published(const std::string& topic) {
    std::vector<Value> out;
    for (const auto& e : client.range(topic)) out.push_back(ev::EventMessage::from_entry(e).data);
    return out;
  }
  void add(const std::string& topic, const Value& data) { client.add(topic, ev::make_envelope(data)); }

  zorvan_test::RedisServer redis;
  ev::StreamClient client{ev::RedisUrl::parse(redis.url())};
  zorvan_test::TempDir dir{"rollhouse-loop"};
};

TEST_F(RollhouseLoop, APassAppendsInHandlerOrderThenAcknowledgesInTheSameRoundTrip) {
  auto rh = make();
  // Three simulators one step in: e1 and e3 go on, e2 ends.
  for (const char* e : {"e1", "e2", "e3"}) add("t.sim.info", sim_half(e, std::string("s-") + e));
  add("t.skill.actions", skill_half("e1", "s-e1", false));
  add("t.skill.actions", skill_half("e2", "s-e2", true));
  add("t.skill.actions", skill_half("e3", "s-e3", false));
  Monitor monitor(redis.port());
  std::thread loop([&] { rh->start(); });
  ASSERT_TRUE(eventually([&] {
    return client.length("t.sim.input") == 3 &&
           client.pending_count("t.skill.actions", "plexora-rollhouse-group-skill") == 0 &&
           client.pending_count("t.sim.info", "plexora-rollhouse-group") == 0;
  }));
  rh->request_halt();
  loop.join();

  // The manager's reads name its groups; its writes come from the same connection.
  const auto seen = monitor.settled(redis.port());
  std::string manager;
  for (const auto& s : seen)
    if (s.args.size() > 2 && s.args[0] == "XREADGROUP" && s.args[2] == "plexora-rollhouse-group-skill") manager = s.client;
  ASSERT_FALSE(manager.empty());
  std::vector<std::string> writes;
  std::string after_writes;
  for (const auto& s : seen) {
    if (s.client != manager || s.args.empty()) continue;
    const std::string& name = s.args[0];
    if (name == "XADD") {
      const Value data = zorvan_core::json_loads(s.args[4]);
      const Value type = data.get("type");
      writes.push_back(s.args[1] + " " + (type.is_string() ? type.as_string() : "step") + " " +
                       data.get("episode_id").as_string().substr(0, 2));
    } else if (name == "XACK") {
      writes.push_back("XACK " + s.args[1] + " " + std::to_string(s.args.size() - 3));
    } else if (name == "MULTI" || name == "EXEC") {
      writes.push_back(name);
    } else if (!writes.empty()) {
      after_writes = name;
      // The waiting read of the skill results comes first, the others behind it.
      EXPECT_EQ(s.args.at(2), "plexora-rollhouse-group-skill");
      EXPECT_NE(std::find(s.args.begin(), s.args.end(), "BLOCK"), s.args.end());
      break;
    }
  }
  // Resets start a fresh episode: only its stream and type are compared.
  for (auto& w : writes)
    if (w.find(" reset ") != std::string::npos) w = w.substr(0, w.rfind(' ')) + " new";
  // The appends as one transaction: each simulator node is woken once for them.
  const std::vector<std::string> expected{"MULTI",
                                          "t.episodes step e1",
                                          "t.sim.input step e1",
                                          "t.sim.input reset new",
                                          "t.episodes step e2",
                                          "t.episodes step e3",
                                          "t.sim.input step e3",
                                          "EXEC",
                                          "XACK t.sim.info 3",
                                          "XACK t.skill.actions 3"};
  EXPECT_EQ(writes, expected);
  EXPECT_EQ(after_writes, "XREADGROUP") << "the waiting read rides in the same round trip";
}

TEST_F(RollhouseLoop, AnEntryStaysPendingUntilWhatItProducedIsInAlsoAcrossALostConnection) {
  auto rh = make_for_passes();
  add("t.sim.info", sim_half("e1", "s1"));
  add("t.skill.actions", skill_half("e1", "s1", false));
  ASSERT_TRUE(eventually([&] {
    rh->run_pass();
    return rh->queued_appends() == 2;  // the combined step and the step command
  }));
  EXPECT_EQ(client.length("t.sim.input"), 0) << "appends wait for the pass's round trip";
  EXPECT_EQ(client.pending_count("t.skill.actions", "plexora-rollhouse-group-skill"), 1);

  kill_clients(redis.port());
  client.disconnect();  // the test's own connection went too: the next command opens a new one
  rh->run_pass();
  EXPECT_EQ(rh->queued_appends(), 2u) << "a round trip that failed keeps what it carried";
  EXPECT_EQ(client.length("t.sim.input"), 0);
  EXPECT_EQ(client.pending_count("t.skill.actions", "plexora-rollhouse-group-skill"), 1);
  EXPECT_EQ(client.pending_count("t.sim.info", "plexora-rollhouse-group"), 1);

  rh->run_pass();
  EXPECT_EQ(rh->queued_appends(), 0u);
  const auto commands = client.range("t.sim.input");
  ASSERT_EQ(commands.size(), 1u);
  // The queued text is what the writer makes of the command's map.
  EXPECT_EQ(commands[0].field("data").value_or(""),
            zorvan_core::json_dumps(Value::dict({{"type", "step"},
                                                 {"sim_id", "s1"},
                                                 {"episode_id", "e1"},
                                                 {"episode_step", 0},
                                                 {"step_number", 0},
                                                 {"action", 1},
                                                 {"done", false},
                                                 {"request_id", "e1-0"}})));
  EXPECT_EQ(client.length("t.episodes"), 1);
  EXPECT_EQ(client.pending_count("t.skill.actions", "plexora-rollhouse-group-skill"), 0);
  EXPECT_EQ(client.pending_count("t.sim.info", "plexora-rollhouse-group"), 0);
  rh->end_batching();
}

// A pass decodes what it read in place in the server's replies and frees
// them once handled: the halves a record keeps (and the combined step made
// of them) are whole copies, and an entry among them that does not decode
// is logged and acknowledged without holding up the others.
TEST_F(RollhouseLoop, APassKeepsWholeHalvesOfEntriesReadInPlaceAndAcknowledgesOneThatDoesNotDecode) {
  auto rh = make_for_passes();
  const std::string broken = client.add("t.sim.info", {{"data", "{not json"}, {"timestamp", "1"}});
  add("t.sim.info", sim_half("e1", "s1"));
  add("t.skill.actions", skill_half("e1", "s1", false));
  zorvan_test::LogCapture logs;
  ASSERT_TRUE(eventually([&] {
    rh->run_pass();
    return rh->queued_appends() == 2;
  }));
  rh->run_pass();  // sends the appends and acknowledgements
  EXPECT_NE(logs.text().find("Error parsing message " + broken), std::string::npos) << logs.text();
  EXPECT_EQ(client.pending_count("t.sim.info", "plexora-rollhouse-group"), 0);
  EXPECT_EQ(client.pending_count("t.skill.actions", "plexora-rollhouse-group-skill"), 0);
  {
    RollhouseEventBase::Guard hold(rh->episode_lock);
    const Trailbook* record = rh->find_episode("e1");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->sim_data.at(0), sim_half("e1", "s1"));
    EXPECT_EQ(record->skill_data.at(0), skill_half("e1", "s1", false));
  }
  const auto steps = published("t.episodes");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].get("sim_data"), sim_half("e1", "s1"));
  EXPECT_EQ(steps[0].get("skill_data"), skill_half("e1", "s1", false));
  rh->end_batching();
}

// An entry the server delivered to the manager's consumer into a
// connection that then broke is read after the reconnect, before new ones:
// its simulator would otherwise wait for ever on that step.
TEST_F(RollhouseLoop, AnEntryDeliveredIntoABrokenConnectionIsReadAfterTheReconnect) {
  auto rh = make_for_passes();
  rh->run_pass();  // the loop's connection is open
  const std::string consumer = rh->consumer_name();
  // Delivered in one transaction with its append, as if the reply had been
  // lost on the way.
  const std::string half = ev::make_envelope(sim_half("e1", "s1")).at(0).second;
  auto replies = client.round_trip({{"MULTI"},
                                    {"XADD", "t.sim.info", "*", "data", half},
                                    {"XREADGROUP", "GROUP", "plexora-rollhouse-group", consumer, "COUNT", "1",
                                     "STREAMS", "t.sim.info", ">"},
                                    {"EXEC"}});
  ASSERT_FALSE(replies.back().is_error()) << replies.back().text();
  kill_clients(redis.port());
  client.disconnect();
  rh->run_pass();  // meets the broken connection
  add("t.skill.actions", skill_half("e1", "s1", false));
  ASSERT_TRUE(eventually([&] {
    rh->run_pass();
    return rh->queued_appends() == 2;  // both halves: the combined step and the step command
  }));
  rh->run_pass();
  EXPECT_EQ(client.length("t.sim.input"), 1);
  EXPECT_EQ(client.pending_count("t.sim.info", "plexora-rollhouse-group"), 0);
  rh->end_batching();
}

TEST_F(RollhouseLoop, APassTakesWaitingEntriesInOneRoundTripAndTheResumeStreamWhileTheStepStreamsStayBusy) {
  const char* resume_group = "plexora-rollhouse-group-resume";
  const auto resume_delivered = [&] {
    for (const auto& g : client.groups(RESUME_TOPIC))
      if (g.name == resume_group) return g.last_delivered_id;
    return std::string();
  };
  auto rh = make_for_passes();
  add("t.sim.info", sim_half("e1", "s1"));
  add("t.skill.actions", skill_half("e1", "s1", false));
  const auto pass = [&] {
    const int64_t before = rh->loop_round_trips();
    rh->run_pass();
    return rh->loop_round_trips() - before;
  };

  EXPECT_EQ(pass(), 1) << "the waiting read ends at once and the reads behind it take the entries";
  EXPECT_EQ(rh->queued_appends(), 2u) << "both halves handled: the combined step and the step command";

  // Every pass finds a step half waiting, so none waits on the server; the
  // resume entry is read all the same.
  const std::string resume_id = client.add(RESUME_TOPIC, ev::make_envelope(Value::dict({{"node_id", "n1"}})));
  int n = 2;
  ASSERT_TRUE(eventually([&] {
    const std::string episode = "e" + std::to_string(n), sim = "s" + std::to_string(n);
    ++n;
    add("t.sim.info", sim_half(episode, sim));
    add("t.skill.actions", skill_half(episode, sim, false));
    EXPECT_EQ(pass(), 1);
    return resume_delivered() == resume_id;
  }));
  EXPECT_EQ(client.length("t.sim.input"), n - 2) << "each pass sent the previous pass's appends first";
  EXPECT_EQ(client.pending_count(RESUME_TOPIC, resume_group), 1) << "acknowledged with the next round trip";
  {
    RollhouseEventBase::Guard hold(rh->episode_lock);
    EXPECT_NE(rh->find_episode("e2"), nullptr);
  }

  EXPECT_EQ(pass(), 1) << "nothing new: the wait times out within the same round trip";
  EXPECT_EQ(client.pending_count(RESUME_TOPIC, resume_group), 0);
  EXPECT_EQ(client.pending_count("t.sim.info", "plexora-rollhouse-group"), 0);
  EXPECT_EQ(client.pending_count("t.skill.actions", "plexora-rollhouse-group-skill"), 0);
  rh->end_batching();
}

// A read that comes back full may have left entries behind: the next pass
// takes them without holding its wait on the server.
TEST_F(RollhouseLoop, EntriesAFullReadLeftBehindAreNotHeldByTheWait) {
  auto rh = make_for_passes();
  for (int i = 0; i < 15; ++i) add("t.sim.info", sim_half("f" + std::to_string(i), "s" + std::to_string(i)));
  Monitor monitor(redis.port());
  rh->run_pass();
  rh->run_pass();
  std::vector<bool> waited;
  for (const auto& s : monitor.settled(redis.port()))
    if (s.args.size() > 2 && s.args[0] == "XREADGROUP" && s.args[2] == "plexora-rollhouse-group-skill")
      waited.push_back(std::find(s.args.begin(), s.args.end(), "BLOCK") != s.args.end());
  EXPECT_EQ(waited, (std::vector<bool>{true, false}))
      << "the first pass waited for a skill result and then read ten halves; the second read the rest at once";
  EXPECT_EQ(client.pending_count("t.sim.info", "plexora-rollhouse-group"), 5) << "the rest is acknowledged next";
  {
    RollhouseEventBase::Guard hold(rh->episode_lock);
    EXPECT_NE(rh->find_episode("f14"), nullptr) << "all 15 halves read in two passes";
  }
  rh->end_batching();
}

TEST_F(RollhouseLoop, AnIdleLoopWaitsOnTheServerAndAnEntryOnAnyStreamWakesIt) {
  auto rh = make();
  std::thread loop([&] { rh->start(); });
  ASSERT_TRUE(eventually([&] { return rh->_is_running.load(); }));
  {
    Monitor monitor(redis.port());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the idle window observed, not a wait for progress
    size_t reads = 0;
    for (const auto& s : monitor.seen())
      if (!s.args.empty() && (s.args[0] == "XREAD" || s.args[0] == "XREADGROUP")) ++reads;
    EXPECT_LT(reads, 40u) << "an idle loop waits on the server instead of polling";
  }
  struct Case {
    const char* stream;
    const char* group;
    Value data;
  };
  const Case cases[] = {
      {"t.sim.info", "plexora-rollhouse-group", sim_half("w1", "s1")},
      {"t.skill.actions", "plexora-rollhouse-group-skill", skill_half("w2", "s2", false)},
      {"plexora.episode.resume", "plexora-rollhouse-group-resume", Value::dict({{"node_id", "n1"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    const std::string id = client.add(c.stream, ev::make_envelope(c.data));
    EXPECT_TRUE(eventually([&] {
      for (const auto& g : client.groups(c.stream))
        if (g.name == c.group) return g.last_delivered_id == id && g.pending == 0;
      return false;
    }));
  }
  {
    RollhouseEventBase::Guard hold(rh->episode_lock);
    EXPECT_NE(rh->find_episode("w1"), nullptr);
    EXPECT_NE(rh->find_episode("w2"), nullptr);
  }
  rh->request_halt();
  loop.join();
}

// A run whose halt test holds from the start (no cycles wanted) reads and
// handles once, without holding its wait on the server, then ends.
TEST_F(RollhouseLoop, ARunWhoseHaltTestHoldsReadsOnceWithoutWaiting) {
  auto rh = make();
  rh->desired_training_cycles = 0;
  add("t.sim.info", sim_half("h1", "s1"));
  Monitor monitor(redis.port());
  zorvan_test::LogCapture logs;
  rh->start();
  EXPECT_NE(logs.text().find("[_should_halt_training] Desired training cycles (0) reached. Completed: 0"),
            std::string::npos)
      << logs.text();
  {
    RollhouseEventBase::Guard hold(rh->episode_lock);
    EXPECT_NE(rh->find_episode("h1"), nullptr) << "the one pass read and handled";
  }
  size_t passes = 0;
  for (const auto& s : monitor.settled(redis.port())) {
    if (s.args.empty() || s.args[0] != "XREADGROUP") continue;
    EXPECT_EQ(std::find(s.args.begin(), s.args.end(), "BLOCK"), s.args.end()) << "the pass held its wait";
    if (s.args.size() > 2 && s.args[2] == "plexora-rollhouse-group-skill") ++passes;
  }
  EXPECT_EQ(passes, 1u);
}

// A manager killed between a read and its acknowledgement leaves entries
// pending under its consumer, which retention never trims below. The next
// manager acknowledges them and removes that consumer; a consumer whose
// process still runs keeps what it holds.
// The pid of a process that has ended (and been reaped).
pid_t ended_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST_F(RollhouseLoop, AGoneManagersConsumerIsRemovedAndWhatItHeldAcknowledged) {
  const std::string group = "plexora-rollhouse-group";
  client.round_trip({{"XGROUP", "CREATE", "t.sim.info", group, "0", "MKSTREAM"}});
  const std::string host = ev::this_host();
  const std::string gone = group + "-" + host + "-" + std::to_string(ended_pid()) + "-0";
  const std::string live = group + "-" + host + "-" + std::to_string(::getpid()) + "-99";
  for (const std::string& consumer : {gone, live}) {
    add("t.sim.info", sim_half("e-" + consumer, "s1"));
    auto replies = client.round_trip(
        {{"XREADGROUP", "GROUP", group, consumer, "COUNT", "1", "STREAMS", "t.sim.info", ">"}});
    ASSERT_FALSE(replies.at(0).is_error()) << replies.at(0).text();
  }
  ASSERT_EQ(client.pending_count("t.sim.info", group), 2);

  auto rh = make_for_passes();
  std::set<std::string> names;
  for (const auto& c : client.consumers("t.sim.info", group)) names.insert(c.name);
  EXPECT_FALSE(names.count(gone));
  EXPECT_TRUE(names.count(live));
  EXPECT_EQ(client.pending_count("t.sim.info", group), 1) << "the live consumer keeps its entry";
  rh->end_batching();
}

}  // namespace
}  // namespace zorvan_train::v2
