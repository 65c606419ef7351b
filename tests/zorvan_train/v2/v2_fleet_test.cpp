// The event path's nodes as separate `zorvan` processes on one loopback
// redis-server, the way simulators come and go on a cluster: eight
// simulators of which one after another is killed and started again with
// its id, a simulator whose command is lost, and a second episode manager
// started beside a running one. Each run is short (small cycles and
// network); what is measured is the simulators' own answers on the
// simulator-information stream.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/process_run.h"
#include "support/redis_server.h"
#include "support/test_helpers.h"
#include "support/test_support.h"
#include "zorvan_core/agent.h"
#include "zorvan_core/events/event_message.h"
#include "zorvan_core/events/stream_client.h"
#include "zorvan_core/json.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_train/v2/node_processes.h"
#include "zorvan_train/v2/stream_balance_sims.h"

namespace {

namespace ev = zorvan_core::events;
namespace fs = std::filesystem;
using zorvan_core::Value;
using zorvan_test::read_text;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* SIM_INFO = zorvan_test::NodeProcesses::SIM_INFO;
constexpr const char* SIM_INPUT = zorvan_test::NodeProcesses::SIM_INPUT;
constexpr const char* ACTIONS = zorvan_test::NodeProcesses::ACTIONS;
constexpr const char* UPDATES = zorvan_test::NodeProcesses::UPDATES;
constexpr const char* RESULTS = "plexora.ppo.training_results";

// The local ports of the process's TCP connections (its Redis clients).
std::vector<int> tcp_ports_of(pid_t pid) {
  std::set<std::string> inodes;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<int> ports;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (inodes.count(inode)) ports.push_back(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
  }
  return ports;
}

class V2Fleet : public zorvan_test::NodeProcesses {
 protected:
  V2Fleet() : NodeProcesses("v2-fleet") {}

  // A simulator of the protocol outside the project, in this process.
  std::unique_ptr<zorvan_test::StreamBalanceSims> outside_sim(
      const std::string& id, double answer_delay_s,
      std::function<void(const std::string&, const std::string&, Value&)> tamper = {}) {
    zorvan_test::StreamBalanceSims::Options o;
    o.redis_url = redis.url();
    o.command_topic = SIM_INPUT;
    o.half_topics = {SIM_INFO};
    o.sim_ids = {id};
    o.group = "outside-" + id;
    o.protocol_replies = true;
    o.answer_delay_s = answer_delay_s;
    o.tamper = std::move(tamper);
    return std::make_unique<zorvan_test::StreamBalanceSims>(o);
  }
  // The watchdog's reset lines of the manager's log.
  std::vector<std::string> watchdog_resets(const std::string& name = "rollhouse") {
    const std::string log = log_of(name);
    static const std::regex reset(R"(Simulator \S+ (has had no answer|answered) [^\n]*fresh reset)");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), reset); it != std::sregex_iterator(); ++it)
      out.push_back(it->str());
    return out;
  }
  std::vector<Value> results() {
    std::vector<Value> out;
    for (const auto& e : client.range(RESULTS)) out.push_back(ev::EventMessage::from_entry(e).data);
    return out;
  }

  // The times (milliseconds of the stream ids) at which each simulator
  // answered a reset or step, read on from where the last call stopped.
  void collect_answers() {
    for (;;) {
      auto entries = reader.read_after(SIM_INFO, cursor, 5000, 0ms);
      if (entries.empty()) return;
      cursor = entries.back().id;
      for (const auto& e : entries) {
        const std::string data = e.field("data").value_or("");
        if (data.find("\"step_number\"") == std::string::npos) continue;  // not a step half
        static const std::regex sim_of(R"RE("sim_id": "([^"]+)")RE");
        std::smatch m;
        if (!std::regex_search(data, m, sim_of)) continue;
        answers[m[1].str()].push_back(static_cast<int64_t>(ev::StreamId::parse(e.id)->ms));
      }
    }
  }
  static int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  ev::StreamClient reader{ev::RedisUrl::parse(redis.url())};
  std::string cursor = "0-0";
  std::map<std::string, std::vector<int64_t>> answers;
};

// Eight simulators; every 20 s one of them is killed (SIGKILL) and started
// again 2 s later with the same id and settings. Each one answers within
// 10 s of its start and in every 30-s window while it runs, the manager
// goes on training, and each cycle's counted samples are trained or
// dropped.
TEST_F(V2Fleet, SimulatorsKilledAndStartedAgainAreSteppedAgain) {
  std::vector<std::string> ids;
  std::map<std::string, std::unique_ptr<zorvan_test::ChildProcess>> sims;
  for (int i = 0; i < 8; ++i) ids.push_back("sim-" + std::to_string(i));
  for (const auto& id : ids) sims[id] = sim(id);
  auto skill_node = skill();
  auto manager = rollhouse(ids, 0);
  ASSERT_TRUE(zorvan_test::eventually(
      [&] {
        collect_answers();
        return answers.size() == ids.size() || !manager->running();
      },
      120s))
      << log_of("rollhouse");
  ASSERT_TRUE(manager->running()) << log_of("rollhouse");

  // Alive intervals [start, end) of each simulator, in stream milliseconds.
  std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> alive;
  const int64_t begin = now_ms();
  for (const auto& id : ids) alive[id].push_back({begin, -1});
  constexpr int kRestarts = 3;
  for (int k = 1; k <= kRestarts; ++k) {
    const std::string& id = ids[static_cast<size_t>(k)];
    const auto kill_at = Clock::now() + 20s;
    while (Clock::now() < kill_at) {
      collect_answers();
      ASSERT_TRUE(manager->running()) << log_of("rollhouse");
      std::this_thread::sleep_for(200ms);
    }
    sims[id]->signal(SIGKILL);
    ASSERT_TRUE(sims[id]->wait(10s).has_value());
    alive[id].back().second = now_ms();
    std::this_thread::sleep_for(2s);
    sims[id] = sim(id, k);
    alive[id].push_back({now_ms(), -1});
  }
  const auto end_at = Clock::now() + 15s;
  while (Clock::now() < end_at) {
    collect_answers();
    ASSERT_TRUE(manager->running()) << log_of("rollhouse");
    std::this_thread::sleep_for(200ms);
  }
  collect_answers();
  const int64_t end = now_ms();

  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    const auto& times = answers[id];
    for (auto [from, to] : alive[id]) {
      if (to < 0) to = end;
      // Answered within 10 s of its start, then in every 30-s window.
      const auto first = std::lower_bound(times.begin(), times.end(), from);
      ASSERT_NE(first, times.end()) << "never answered after its start\n" << log_of("rollhouse");
      EXPECT_LT(*first - from, 10000) << log_of("rollhouse");
      for (int64_t w = from; w + 30000 <= to; w += 30000) {
        const auto in = std::lower_bound(times.begin(), times.end(), w);
        EXPECT_TRUE(in != times.end() && *in < w + 30000) << "no answer in the window from " << (w - begin) << " ms";
      }
    }
  }
  // Only simulators that were killed ever stalled (the watchdog started
  // those whose command went with the dead node again).
  const std::string log = log_of("rollhouse");
  static const std::regex stall(R"(Simulator (sim-[0-9]) (has had no answer|answered) )");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), stall); it != std::sregex_iterator(); ++it) {
    const std::string id = (*it)[1].str();
    EXPECT_TRUE(id == ids[1] || id == ids[2] || id == ids[3]) << it->str();
  }

  manager->signal(SIGTERM);
  ASSERT_TRUE(manager->wait(60s).has_value()) << log_of("rollhouse");
  const auto cycles = results();
  ASSERT_FALSE(cycles.empty()) << log_of("rollhouse");
  for (const auto& message : cycles) {
    const Value& r = message.at("training_result");
    EXPECT_EQ(r.get("status"), Value("success"));
    EXPECT_LE(r.get("samples_trained").as_int() + r.get("samples_dropped_in_progress").as_int() +
                  r.get("samples_dropped_stalled").as_int(),
              r.get("samples_counted").as_int())
        << zorvan_core::py_repr(r);
  }
}

// A simulator's command is lost: the simulator is paused, its connections
// cut and every command for it taken away before it reads them. The
// manager warns naming the simulator and the command within its bound and
// starts it again with a reset.
TEST_F(V2Fleet, ASimulatorWhoseCommandWasLostIsWarnedAboutAndSteppedAgain) {
  auto sim0 = sim("sim-0"), sim1 = sim("sim-1");
  auto skill_node = skill();
  // A floor of 5 s: the simulator's answers take milliseconds, so its bound is the floor.
  auto manager = rollhouse({"sim-0", "sim-1"}, 0, "rollhouse", {}, {{"ZORVAN_SIM_COMMAND_TIMEOUT_S", "5"}});
  ASSERT_TRUE(zorvan_test::eventually(
      [&] {
        collect_answers();
        return answers["sim-0"].size() > 50 || !manager->running();
      },
      120s))
      << log_of("rollhouse");

  sim0->signal(SIGSTOP);
  struct Resume {
    zorvan_test::ChildProcess& sim;
    ~Resume() { sim.signal(SIGCONT); }
  } resume{*sim0};
  for (const int port : tcp_ports_of(sim0->pid()))
    client.round_trip({{"CLIENT", "KILL", "ADDR", "127.0.0.1:" + std::to_string(port)}});
  // Its next command comes; it and anything delivered before are eaten.
  const std::string group = "zorvan-sim-sim-0";
  const auto for_sim0 = [](const ev::StreamEntry& e) {
    return e.field("data").value_or("").find("\"sim_id\": \"sim-0\"") != std::string::npos;
  };
  std::string delivered;
  for (const auto& g : client.groups(SIM_INPUT))
    if (g.name == group) delivered = g.last_delivered_id;
  ASSERT_FALSE(delivered.empty());
  // Stopped while it held a command, the simulator gets its next one only
  // from the watchdog, a bound later.
  ASSERT_TRUE(zorvan_test::eventually(
      [&] {
        for (const auto& e : client.range(SIM_INPUT, ev::StreamId::parse(delivered)->next().text(), "+"))
          if (for_sim0(e)) return true;
        return false;
      },
      20s));
  std::this_thread::sleep_for(500ms);
  const auto replies = client.round_trip({{"XPENDING", SIM_INPUT, group, "-", "+", "1000"}});
  const auto& pending = replies.at(0);
  std::vector<std::string> eaten;
  for (size_t i = 0; pending.get() && i < pending->elements; ++i) eaten.emplace_back(pending->element[i]->element[0]->str);
  for (const auto& e : client.range(SIM_INPUT, ev::StreamId::parse(delivered)->next().text(), "+"))
    if (for_sim0(e)) eaten.push_back(e.id);
  for (const auto& id : eaten) {
    client.round_trip({{"XACK", SIM_INPUT, group, id}});
    client.round_trip({{"XDEL", SIM_INPUT, id}});
  }
  collect_answers();
  const int64_t lost_at = now_ms();
  sim0->signal(SIGCONT);

  ASSERT_TRUE(zorvan_test::eventually(
      [&] {
        collect_answers();
        return answers["sim-0"].back() > lost_at + 500;
      },
      30s))
      << log_of("rollhouse");
  // The bound is the floor; it is twice that when the command taken away
  // was already the watchdog's own reset.
  const auto& times = answers["sim-0"];
  const int64_t resumed_after = *std::upper_bound(times.begin(), times.end(), lost_at) - lost_at;
  EXPECT_LT(resumed_after, 22000);
  // Stopped in the middle of a command it had read, the simulator answers
  // that one once it is back (after its reconnect pause, well inside the
  // bound), and nothing was lost; otherwise the watchdog started it again.
  if (resumed_after >= 4000) {
    const std::string log = log_of("rollhouse");
    EXPECT_TRUE(std::regex_search(log, std::regex("Simulator sim-0 (has had no answer to|answered) its command '(step "
                                                  "[0-9]+|reset)' of episode [-0-9a-f]+")))
        << log;
  }
  EXPECT_TRUE(manager->running());
  manager->signal(SIGTERM);
  EXPECT_TRUE(manager->wait(60s).has_value());
}

// An outside simulator that takes 4 s for every reset and step (4 times
// the watchdog's floor, which is set to 1 s here: 40 s against the default
// floor) beside two fast ones: no simulator is reset by the watchdog, the
// slow one keeps being stepped in one episode over many training cycles,
// and each cycle's counted samples are trained or dropped.
TEST_F(V2Fleet, AnHonestlySlowOutsideSimulatorBesideFastOnesIsNeverReset) {
  auto sim0 = sim("sim-0"), sim1 = sim("sim-1");
  auto slow = outside_sim("slow-0", 4.0);
  auto skill_node = skill();
  // Until stopped: the fast ones go through many cycles meanwhile.
  auto manager = rollhouse({"sim-0", "sim-1", "slow-0"}, 0, "rollhouse", {}, {{"ZORVAN_SIM_COMMAND_TIMEOUT_S", "1"}});
  ASSERT_TRUE(zorvan_test::eventually([&] { return slow->steps() >= 6 || !manager->running(); }, 240s))
      << log_of("rollhouse");
  ASSERT_TRUE(manager->running()) << log_of("rollhouse");
  manager->signal(SIGTERM);
  ASSERT_TRUE(manager->wait(60s).has_value()) << log_of("rollhouse");
  for (const auto& line : watchdog_resets()) ADD_FAILURE() << line;
  EXPECT_EQ(slow->resets(), 2) << "the probe and the first training episode only";
  collect_answers();
  EXPECT_GE(answers["slow-0"].size(), 7u);
  const auto cycles = results();
  ASSERT_GE(cycles.size(), 2u) << log_of("rollhouse");
  for (const auto& message : cycles) {
    const Value& r = message.at("training_result");
    EXPECT_EQ(r.get("status"), Value("success"));
    EXPECT_EQ(r.get("samples_dropped_stalled"), Value(0));
    EXPECT_LE(r.get("samples_trained").as_int() + r.get("samples_dropped_in_progress").as_int(),
              r.get("samples_counted").as_int())
        << zorvan_core::py_repr(r);
  }
}

// One outside simulator gets a reply wrong beside two healthy ones: the
// manager refuses it with a warning naming the simulator, the field and
// the entry, both healthy simulators keep being stepped, and the run trains.
TEST_F(V2Fleet, AMisbehavingOutsideSimulatorCostsOnlyItself) {
  using Tamper = std::function<void(const std::string&, const std::string&, Value&)>;
  struct Case {
    const char* name;
    Tamper tamper;
    const char* field;
  };
  const auto on = [](const char* command, std::function<void(Value&)> spoil) -> Tamper {
    return [command, spoil](const std::string&, const std::string& type, Value& reply) {
      if (type == command) spoil(reply);
    };
  };
  const Case cases[] = {
      {"a bound as text", on("sensor_space_info", [](Value& r) { r["result"]["spaces"]["x_dot"]["low"] = Value("-inf"); }),
       "result.spaces.x_dot"},
      {"a size as text", on("action_space_info", [](Value& r) { r["result"]["n"] = Value("two"); }), "result"},
      {"sensors of the wrong shape",
       [](const std::string&, const std::string& type, Value& r) {
         if (type == "reset" || type == "step") r["result"]["sim_sensors"]["x"] = Value::list({1.0, 2.0, 3.0});
       },
       "result.sim_sensors.x"},
      {"a huge sensor value",
       [](const std::string&, const std::string& type, Value& r) {
         if (type == "reset" || type == "step") r["result"]["sim_sensors"]["theta"] = Value(1e300);
       },
       "result.sim_sensors.theta"},
      {"a reward as text",
       [](const std::string&, const std::string& type, Value& r) {
         if (type == "step") r["result"]["reward"] = Value("1.0");
       },
       "result.reward"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh streams for each case.
    client.round_trip({{"FLUSHALL"}});
    cursor = "0-0";
    answers.clear();
    const std::string tag = std::to_string(run++);
    auto sim0 = sim("sim-0", run), sim1 = sim("sim-1", run);
    auto odd = outside_sim("odd-0", 0.0, c.tamper);
    auto skill_node = node("skill-" + tag, {"skill", "--agent-json", agent_json, "--skill-to-train", "balance"},
                           {{"REDIS_URL", redis.url()},
                            {"ZORVAN_SKILL_INPUT_TOPIC", SIM_INFO},
                            {"ZORVAN_SKILL_ACTIONS_TOPIC", ACTIONS},
                            {"ZORVAN_MODEL_UPDATE_TOPIC", UPDATES}});
    const std::string name = "rollhouse-" + tag;
    auto manager = rollhouse({"sim-0", "odd-0", "sim-1"}, 1, name);
    ASSERT_EQ(manager->wait(300s), std::optional<int>(0)) << log_of(name);
    const std::string log = log_of(name);
    const std::regex refused("Simulator odd-0 is refused as misbehaving: [^\n]*\\(entry [0-9]+-[0-9]+\\) has field '" +
                             std::string(c.field) + "[.']");
    EXPECT_TRUE(std::regex_search(log, refused)) << log;
    collect_answers();
    for (const char* healthy : {"sim-0", "sim-1"}) EXPECT_GE(answers[healthy].size(), 100u) << healthy << "\n" << log;
    const auto cycles = results();
    ASSERT_EQ(cycles.size(), 1u) << log;
    EXPECT_EQ(cycles[0].at("training_result").get("status"), Value("success")) << log;
  }
}

// A second manager on the same streams (the README's hand-started nodes,
// another --rollhouse-id) refuses to start naming the first, within
// seconds, and the first's next cycle completes.
TEST_F(V2Fleet, ASecondManagerBesideARunningOneIsRefusedNamingIt) {
  auto sim0 = sim("sim-0"), sim1 = sim("sim-1");
  auto skill_node = skill();
  auto manager = rollhouse({"sim-0", "sim-1"}, 3);
  ASSERT_TRUE(zorvan_test::eventually([&] { return !results().empty() || !manager->running(); }, 300s))
      << log_of("rollhouse");
  ASSERT_TRUE(manager->running()) << log_of("rollhouse");
  const size_t before = results().size();

  const auto started = Clock::now();
  auto second = rollhouse({"sim-0", "sim-1"}, 3, "rollhouse-second", {"--rollhouse-id", "rollhouse-second"});
  EXPECT_EQ(second->wait(30s), std::optional<int>(1)) << log_of("rollhouse-second");
  EXPECT_LT(Clock::now() - started, 20s);
  const std::string refusal = log_of("rollhouse-second");
  EXPECT_NE(refusal.find("Another episode manager, rollhouse-0 (pid " + std::to_string(manager->pid())),
            std::string::npos)
      << refusal;
  EXPECT_EQ(refusal.find("Simulator"), std::string::npos) << "nothing was sent to the simulators";

  ASSERT_EQ(manager->wait(300s), std::optional<int>(0)) << log_of("rollhouse");
  const auto cycles = results();
  EXPECT_EQ(cycles.size(), 3u);
  EXPECT_GT(cycles.size(), before);
  for (const auto& message : cycles) EXPECT_EQ(message.at("rollhouse_id"), Value("rollhouse-0"));
}

}  // namespace
