// `zorvan train` on the event path under faults, with the built binary and
// real node processes on a real redis-server: a node or the server killed
// mid-run, Ctrl-C and SIGTERM, the runner killed with SIGKILL, a user's
// file where the checkpoint goes, forged training results, and secrets
// looked for on every command line; and simulators killed and started
// again, which must pin no stream. Every run is short (small cycles, a
// small network); each still leaves the skill's checkpoint behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <regex>
#include <thread>

#include "support/process_run.h"
#include "support/redis_server.h"
#include "support/test_helpers.h"
#include "support/test_support.h"
#include "zorvan_core/agent.h"
#include "zorvan_core/events/event_message.h"
#include "zorvan_core/events/stream_client.h"
#include "zorvan_core/json.h"
#include "zorvan_train/v2/node_processes.h"

namespace {

namespace ev = zorvan_core::events;
namespace fs = std::filesystem;
using zorvan_core::Value;
using namespace std::chrono_literals;
using zorvan_test::read_text;

constexpr const char* RESULTS = "plexora.ppo.training_results";
constexpr int64_t kSeed = 918273645;  // looked for on command lines

// Every "Started <what> (pid N)" the runner logged.
std::map<std::string, pid_t> started(const std::string& output) {
  std::map<std::string, pid_t> pids;
  static const std::regex line(R"(Started ([^\n]*?) \(pid (\d+)\))");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it)
    pids[(*it)[1].str()] = static_cast<pid_t>(std::stoi((*it)[2].str()));
  return pids;
}

std::vector<std::string> progress_lines(const std::string& output) {
  std::vector<std::string> lines;
  static const std::regex line(R"(V2 training cycle \d+/\d+: [^\n]*)");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it)
    lines.push_back(it->str());
  return lines;
}

// The command lines of the runner and every process it started, as `ps`
// shows them to any local user.
std::string command_lines(pid_t runner, const std::map<std::string, pid_t>& children) {
  std::set<pid_t> ours{runner};
  for (const auto& [what, pid] : children) ours.insert(pid);
  std::string out;
  if (FILE* ps = ::popen("ps -eo pid=,args=", "r")) {
    char line[65536];
    while (std::fgets(line, sizeof line, ps)) {
      const pid_t pid = static_cast<pid_t>(std::strtol(line, nullptr, 10));
      if (ours.count(pid)) out += line;
    }
    ::pclose(ps);
  }
  return out;
}

class V2Faults : public ::testing::Test {
 protected:
  // A short run: two simulators, small cycles, a small network.
  // `changes` replace entries of the target's "v2" section.
  void write_config(int64_t cycles, const std::string& redis_url = "", const Value& changes = Value::dict()) {
    Value v2 = Value::dict({{"sim_env", "balance"},
                            {"num_sims", 2},
                            {"ppo_training_samples", 300},
                            {"desired_training_cycles", cycles},
                            {"checkpoint_dir", "v2"},
                            {"redis_unreachable_s", 5},
                            {"keep_checkpoints", 2},
                            {"ppo_config", Value::dict({{"fcnet_hiddens", Value::list({16, 16})},
                                                        {"num_sgd_iter", 2},
                                                        {"learning_rate", 0.001}})}});
    if (!redis_url.empty()) v2.as_dict().set("redis_url", redis_url);
    for (const auto& [key, value] : changes.as_dict()) v2.as_dict().set(key, value);
    const Value config = Value::dict({{"target", Value::dict({{"type", "v2"}, {"v2", v2}})},
                                      {"env", Value::dict({{"name", "balance"},
                                                           {"init", Value::dict({{"seed", kSeed}})}})}});
    std::ofstream(dir.path() / "trainer.json") << zorvan_core::json_dumps(config);
  }
  std::unique_ptr<zorvan_test::ChildProcess> start_train(const std::string& log_name = "train.log") {
    log = dir.path() / log_name;
    zorvan_test::ChildOptions options;
    options.cwd = dir.path();
    options.log_file = log;
    options.env = {{"ZORVAN_HISTORIAN_MONIKER", "none"}};
    options.unset_env = {"REDIS_URL", "ZORVAN_BINARY", "AGENT_JSON", "SKILL_TO_TRAIN", "ZORVAN_ENV_INIT"};
    return std::make_unique<zorvan_test::ChildProcess>(
        std::vector<std::string>{zorvan_test::zorvan_binary(), "train", "--agent",
                                 (fs::path(zorvan_test::source_dir()) / "examples/balance/balance_agent.json").string(),
                                 "--config", (dir.path() / "trainer.json").string(), "--eval-episodes", "0"},
        options);
  }
  // Waits until the run has printed `n` cycles (false when it ended first).
  bool wait_for_cycles(zorvan_test::ChildProcess& train, size_t n) {
    return zorvan_test::eventually(
               [&] { return progress_lines(read_text(log)).size() >= n || !train.running(); }, 300s) &&
           train.running();
  }
  void expect_all_gone(const std::string& output) {
    const auto pids = started(output);
    EXPECT_GE(pids.size(), 4u) << output;
    for (const auto& [what, pid] : pids)
      EXPECT_TRUE(zorvan_test::eventually([&] { return zorvan_test::process_ended(pid); }, 10s))
          << what << " (pid " << pid << ") outlived the run";
  }
  // The training cycle the skill's checkpoint holds (-1: no checkpoint).
  int64_t checkpoint_cycle() {
    if (!fs::exists(location / "checkpoint.json") || !fs::exists(location / "balance.onnx")) return -1;
    return zorvan_core::json_loads(read_text(location / "v2_progress.json")).get("cycle").as_int();
  }

  zorvan_test::TempDir dir{"v2-faults"};
  fs::path log;
  fs::path location = dir.path() / "checkpoints" / "balance";
};

struct Fault {
  const char* node;      // as the runner names it in "Started <node> (pid N)"
  bool run_goes_on;      // the run carries on (then ends by Ctrl-C)
  const char* reported;  // in the output
};

class V2NodeFaults : public V2Faults, public ::testing::WithParamInterface<Fault> {};

TEST_P(V2NodeFaults, AKilledNodeIsReportedAndTheCheckpointStays) {
  const Fault& fault = GetParam();
  write_config(50);
  auto train = start_train();
  ASSERT_TRUE(wait_for_cycles(*train, 1)) << read_text(log);
  const auto pids = started(read_text(log));
  ASSERT_TRUE(pids.count(fault.node)) << read_text(log);
  ASSERT_EQ(::kill(pids.at(fault.node), SIGKILL), 0);
  if (fault.run_goes_on) {
    const size_t before = progress_lines(read_text(log)).size();
    ASSERT_TRUE(wait_for_cycles(*train, before + 1)) << "the other simulator trains on\n" << read_text(log);
    train->signal(SIGINT);
  }
  const auto code = train->wait(120s);
  const std::string output = read_text(log);
  EXPECT_EQ(code, std::optional<int>(fault.run_goes_on ? 130 : 1)) << output;
  EXPECT_NE(output.find(fault.reported), std::string::npos) << output;
  // A node killed says so; older error records of its log are no cause.
  if (std::string(fault.reported).find("(exit 137)") != std::string::npos) {
    EXPECT_NE(output.find("It was ended by signal 9 ("), std::string::npos) << output;
    EXPECT_EQ(output.find("Its last error lines"), std::string::npos) << output;
  }
  // The last steps of a killed simulator, read after its end, are not taken
  // for one started again.
  EXPECT_EQ(output.find("steps again"), std::string::npos) << output;
  EXPECT_GE(checkpoint_cycle(), 1) << output;
  EXPECT_NE(output.find("holds training cycle"), std::string::npos) << output;
  expect_all_gone(output);
}

INSTANTIATE_TEST_SUITE_P(
    Table, V2NodeFaults,
    ::testing::Values(Fault{"simulator sim-1", true, "The simulator sim-1 ended (exit 137); see its log "},
                      Fault{"skill node", false, "The skill node ended (exit 137); see its log "},
                      Fault{"episode manager", false, "The episode manager ended (exit 137); see its log "},
                      Fault{"redis-server", false, "The private Redis server (redis-server) ended"}),
    [](const auto& info) {
      std::string name = info.param.node;
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

// Ctrl-C, then a second run that continues from the checkpoint and ends by
// SIGTERM. The private server wants its password; no secret is on a
// command line.
TEST_F(V2Faults, InterruptedRunsKeepTheirPolicyAndTheNextRunContinues) {
  write_config(50);
  auto first = start_train("first.log");
  ASSERT_TRUE(wait_for_cycles(*first, 2)) << read_text(log);
  const std::string args = command_lines(first->pid(), started(read_text(log)));
  EXPECT_GE(std::count(args.begin(), args.end(), '\n'), 6) << args;
  EXPECT_EQ(args.find(std::to_string(kSeed)), std::string::npos) << "env.init on a command line";
  EXPECT_EQ(args.find("redis://:"), std::string::npos) << "a Redis password on a command line";
  EXPECT_EQ(args.find("requirepass"), std::string::npos);
  static const std::regex port_line(R"(Started redis-server \(pid \d+\) on 127\.0\.0\.1:(\d+))");
  std::smatch port;
  const std::string early = read_text(log);
  ASSERT_TRUE(std::regex_search(early, port, port_line)) << early;
  ev::StreamClient anonymous(ev::RedisUrl::parse("redis://127.0.0.1:" + port[1].str()));
  EXPECT_THROW(anonymous.length(RESULTS), ev::StreamCommandError) << "the private server answers without a password";
  first->signal(SIGINT);
  ASSERT_EQ(first->wait(120s), std::optional<int>(130)) << read_text(log);
  const int64_t after_first = checkpoint_cycle();
  EXPECT_GE(after_first, 2) << read_text(log);
  // Two of this run's cycle folders stay (the newest among them), beside the
  // initial policy of each simulator's bootstrap.
  size_t folders = 0;
  for (const auto& entry : fs::directory_iterator(dir.path() / "v2"))
    folders += entry.path().filename().string().rfind("policy_checkpoint_", 0) == 0;
  EXPECT_LE(folders, 2u + 2u);
  EXPECT_TRUE(fs::exists(
      zorvan_core::json_loads(read_text(location / "v2_progress.json")).get("source").as_string()));
  expect_all_gone(read_text(log));

  auto second = start_train("second.log");
  ASSERT_TRUE(wait_for_cycles(*second, 1)) << read_text(log);
  second->signal(SIGTERM);
  ASSERT_EQ(second->wait(120s), std::optional<int>(130)) << read_text(log);
  const std::string output = read_text(log);
  EXPECT_NE(output.find("Continuing skill 'balance' from its checkpoint at " + location.string() +
                        " (training cycle " + std::to_string(after_first) + ")"),
            std::string::npos)
      << output;
  EXPECT_NE(read_text(dir.path() / "v2/logs/rollhouse.log").find("Continuing skill 'balance' from the checkpoint"),
            std::string::npos);
  EXPECT_GT(checkpoint_cycle(), after_first) << output;
  expect_all_gone(output);
}

// A user's server: its password and env.init stay off command lines,
// forged results are never printed as cycles, and the server's loss ends
// the run within the bound with the skill's checkpoint in place.
TEST_F(V2Faults, AUsersServerLostEndsTheRunNamingRedis) {
  zorvan_test::RedisServer redis({"pa:ss@word"});
  write_config(50, redis.url());
  auto train = start_train();
  ASSERT_TRUE(wait_for_cycles(*train, 1)) << read_text(log);
  const std::string args = command_lines(train->pid(), started(read_text(log)));
  EXPECT_GE(std::count(args.begin(), args.end(), '\n'), 5) << args;
  for (const std::string& secret : {std::string("pa:ss@word"), std::string("pa%3Ass%40word"), std::to_string(kSeed)})
    EXPECT_EQ(args.find(secret), std::string::npos) << secret << " on a command line";

  ev::StreamClient client(ev::RedisUrl::parse(redis.url()));
  const std::string own_id =
      ev::EventMessage::from_entry(client.range(RESULTS).back()).data.get("rollhouse_id").as_string();
  const auto forge = [&](const Value& result, const std::string& id) {
    client.add(RESULTS, ev::make_envelope(Value::dict(
                            {{"type", "ppo_training_result"}, {"rollhouse_id", id}, {"training_result", result}})));
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  forge(Value::dict({{"status", "success"},
                     {"samples_trained", 1},
                     {"checkpoint_path", (dir.path() / "v2/policy_checkpoint_1").string()},
                     {"cycle_episode_stats", Value::dict({{"mean_reward", nan}, {"episodes_in_cycle", 1}})}}),
        own_id);
  forge(Value::dict({{"status", "success"}, {"samples_trained", 1}, {"checkpoint_path", "/etc"}}), own_id);
  forge(Value::dict({{"status", "success"}, {"samples_trained", -5}}), own_id);
  forge(Value::dict({{"status", "success"}, {"samples_trained", 7}}), "rollhouse-of-another-run");
  client.add(RESULTS, {{"data", "{not json"}, {"timestamp", "1"}});
  const size_t before = progress_lines(read_text(log)).size();
  ASSERT_TRUE(wait_for_cycles(*train, before + 1)) << read_text(log);

  redis.kill();
  const auto code = train->wait(90s);
  const std::string output = read_text(log);
  EXPECT_EQ(code, std::optional<int>(1)) << output;
  EXPECT_TRUE(std::regex_search(output, std::regex("Redis at redis://[^\n]* (has been|had been) unreachable"))) << output;
  EXPECT_GE(checkpoint_cycle(), 1) << output;
  for (const auto& line : progress_lines(output)) {
    EXPECT_EQ(line.find("nan"), std::string::npos) << line;
    EXPECT_EQ(line.find("Samples: 7"), std::string::npos) << line;
  }
  size_t ignored = 0;
  for (size_t at = output.find("Ignored training result"); at != std::string::npos;
       at = output.find("Ignored training result", at + 1))
    ++ignored;
  EXPECT_EQ(ignored, 4u) << output;
  expect_all_gone(output);
}

// A bad V2 configuration ends the run at once, naming the setting, with no
// node started.
TEST_F(V2Faults, BadConfigurationsAreRefusedBeforeAnyNodeStarts) {
  struct Row {
    const char* v2;  // entries of the "v2" section
    const char* named;
  };
  const Row rows[] = {
      {R"({"ppo_config": {"learning_rate": "abc"}})", "target.v2.ppo_config.learning_rate: must be a number"},
      {R"({"ppo_config": {"fcnet_hiddens": [1000000000]}})", "target.v2.ppo_config.fcnet_hiddens"},
      {R"({"ppo_config": {"learnig_rate": 0.001}})", "target.v2.ppo_config.learnig_rate: Extra inputs are not permitted"},
      {R"({"sim_env": "balanse"})", "target.v2.sim_env: no simulator named 'balanse' is registered"},
      {R"({"ppo_training_samples": 0})", "target.v2.ppo_training_samples must be a whole number of at least 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.v2);
    write_config(2, "", zorvan_core::json_loads(row.v2));
    auto train = start_train();
    const auto code = train->wait(60s);
    const std::string output = read_text(log);
    EXPECT_EQ(code, std::optional<int>(1)) << output;
    EXPECT_NE(output.find(row.named), std::string::npos) << output;
    EXPECT_TRUE(started(output).empty()) << "nothing starts\n" << output;
  }
}

// Entries of the manager's results added to the stream again (the same
// fields, and once more with a fresh time stamp) are no cycles: every real
// cycle is printed, in order, and the skill's checkpoint holds the last.
TEST_F(V2Faults, ReplayedTrainingResultsAreNoCycles) {
  constexpr int64_t kCycles = 5;
  zorvan_test::RedisServer redis;
  write_config(kCycles, redis.url(), Value::dict({{"ppo_training_samples", 1000}}));
  auto train = start_train();
  ev::StreamClient client(ev::RedisUrl::parse(redis.url()));
  ASSERT_TRUE(zorvan_test::eventually([&] { return client.length(RESULTS) >= 1 || !train->running(); }, 300s))
      << read_text(log);
  const auto real = client.range(RESULTS).front();
  client.add(RESULTS, real.fields);
  client.add(RESULTS, real.fields);
  Value fresh = ev::EventMessage::from_entry(real).data;
  fresh.as_dict().set("timestamp",
                      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  client.add(RESULTS, ev::make_envelope(fresh));
  ASSERT_TRUE(train->running()) << "the replays came after the run\n" << read_text(log);
  const auto code = train->wait(300s);
  const std::string output = read_text(log);
  ASSERT_EQ(code, std::optional<int>(0)) << output;

  const auto lines = progress_lines(output);
  ASSERT_EQ(static_cast<int64_t>(lines.size()), kCycles) << output;
  for (int64_t i = 0; i < kCycles; ++i)
    EXPECT_EQ(lines[i].rfind("V2 training cycle " + std::to_string(i + 1) + "/", 0), 0u) << lines[i];
  size_t ignored = 0;
  for (size_t at = output.find("Ignored training result"); at != std::string::npos;
       at = output.find("Ignored training result", at + 1))
    ++ignored;
  EXPECT_EQ(ignored, 3u) << output;
  // The manager's own results: the stream minus the three added.
  std::vector<std::string> policies;
  for (const auto& entry : client.range(RESULTS)) {
    const Value result = ev::EventMessage::from_entry(entry).data.get("training_result");
    if (result.get("status") == Value("success")) policies.push_back(result.get("checkpoint_path").as_string());
  }
  ASSERT_EQ(static_cast<int64_t>(policies.size()), kCycles + 3);
  EXPECT_EQ(checkpoint_cycle(), kCycles);
  EXPECT_EQ(zorvan_core::json_loads(read_text(location / "v2_progress.json")).get("source"), Value(policies.back()))
      << "the checkpoint labelled with the last cycle holds the manager's last policy";
}

// A simulator whose process ended and whose id steps again (as one started
// again by hand would) is no longer counted as ended: the run goes on past
// the grace for a lost simulator. Steps are written as the manager writes
// combined steps, so only the runner's side is at work here.
TEST_F(V2Faults, ASimulatorThatStepsAgainWithdrawsItsEndReport) {
  zorvan_test::RedisServer redis;
  write_config(50, redis.url(), Value::dict({{"num_sims", 1}}));
  auto train = start_train();
  ASSERT_TRUE(wait_for_cycles(*train, 1)) << read_text(log);
  ASSERT_EQ(::kill(started(read_text(log)).at("simulator sim-0"), SIGKILL), 0);
  ASSERT_TRUE(zorvan_test::eventually([&] { return read_text(log).find("The simulator sim-0 ended") != std::string::npos; },
                                      30s))
      << read_text(log);
  ev::StreamClient client(ev::RedisUrl::parse(redis.url()));
  const auto step = [&](int64_t n) {
    const Value half = Value::dict({{"sim_id", "sim-0"}, {"result", Value::dict({{"reward", 1.0}})}});
    client.add("plexora.episodes", ev::make_envelope(Value::dict(
                                       {{"episode_id", "again"}, {"step_number", n}, {"sim_data", half}, {"skill_data", half}})));
  };
  // Past the 15 s grace, stepping now and then.
  const auto until = std::chrono::steady_clock::now() + 20s;
  for (int64_t n = 0; std::chrono::steady_clock::now() < until; ++n) {
    step(n);
    std::this_thread::sleep_for(500ms);
  }
  const std::string output = read_text(log);
  EXPECT_NE(output.find("Simulator sim-0 steps again: its end report is withdrawn"), std::string::npos) << output;
  ASSERT_TRUE(train->running()) << output;
  train->signal(SIGINT);
  EXPECT_EQ(train->wait(120s), std::optional<int>(130)) << read_text(log);
  EXPECT_EQ(read_text(log).find("Every simulator ended"), std::string::npos);
}

// With every simulator gone and none stepping again, the run fails once the
// grace has passed, saying so.
TEST_F(V2Faults, EverySimulatorLostEndsTheRunAfterTheGrace) {
  write_config(50);
  auto train = start_train();
  ASSERT_TRUE(wait_for_cycles(*train, 1)) << read_text(log);
  const auto pids = started(read_text(log));
  for (const char* sim : {"simulator sim-0", "simulator sim-1"}) ASSERT_EQ(::kill(pids.at(sim), SIGKILL), 0);
  const auto code = train->wait(120s);
  const std::string output = read_text(log);
  EXPECT_EQ(code, std::optional<int>(1)) << output;
  EXPECT_NE(output.find("the run fails unless one steps again within 15 s"), std::string::npos) << output;
  EXPECT_NE(output.find("Every simulator ended; see their logs under"), std::string::npos) << output;
  EXPECT_GE(checkpoint_cycle(), 1) << output;
  expect_all_gone(output);
}

TEST_F(V2Faults, ARunnerKilledWithSigkillLeavesNoChild) {
  write_config(50);
  auto train = start_train();
  ASSERT_TRUE(wait_for_cycles(*train, 1)) << read_text(log);
  const auto pids = started(read_text(log));
  train->signal(SIGKILL);
  train->wait(10s);
  EXPECT_GE(pids.size(), 5u);
  for (const auto& [what, pid] : pids)
    EXPECT_TRUE(zorvan_test::eventually([&] { return zorvan_test::process_ended(pid); }, 10s))
        << what << " (pid " << pid << ") outlived the runner";
}

TEST_F(V2Faults, AUsersFileWhereTheCheckpointGoesIsRefusedAndKept) {
  write_config(2);
  const std::string thesis = "my thesis\n\x01\x02\xff";
  fs::create_directories(location);
  std::ofstream(location / "thesis.txt", std::ios::binary) << thesis;
  auto train = start_train();
  const auto code = train->wait(120s);
  const std::string output = read_text(log);
  EXPECT_EQ(code, std::optional<int>(1)) << output;
  EXPECT_NE(output.find("not a checkpoint of ours"), std::string::npos) << output;
  EXPECT_TRUE(started(output).empty()) << "nothing starts\n" << output;
  EXPECT_EQ(read_text(location / "thesis.txt"), thesis);
}

}  // namespace

namespace {

// The event path's nodes started by hand on one loopback server, every one
// with a retention window, as on a cluster whose simulators come and go.
class V2Churn : public zorvan_test::NodeProcesses {
 protected:
  V2Churn() : NodeProcesses("v2-churn", {{"ZORVAN_STREAM_RETENTION_S", "3"}}) {}

  // The widest span of entry times each stream held: retention keeps it
  // near its window whatever the step rate, while an entry pinned by a
  // gone consumer keeps everything after it and the span grows with the run.
  using Spans = std::map<std::string, std::chrono::milliseconds>;
  void sample(Spans& widest) {
    for (const char* stream : {SIM_INPUT, SIM_INFO, ACTIONS}) {
      const auto replies = client.round_trip({{"XRANGE", stream, "-", "+", "COUNT", "1"}});
      std::vector<zorvan_core::events::StreamEntryView> first;
      replies.at(0).claimed_entry_views(first);
      const auto last = client.last_id(stream);
      if (first.empty() || !last) continue;
      const auto span = std::chrono::milliseconds(id_time_ms(*last) - id_time_ms(std::string(first.front().id())));
      widest[stream] = std::max(widest[stream], span);
    }
  }
  static int64_t id_time_ms(const std::string& id) { return std::stoll(id.substr(0, id.find('-'))); }
};

}  // namespace

// Four simulators; for 30 s none is killed, then for 30 s one is killed
// (SIGKILL) and started again with its id every 5 s. A killed node's
// consumer pins nothing: no stream holds entries older than without kills
// (a few seconds of slack for the retention pass's own period).
TEST_F(V2Churn, KilledSimulatorsStartedAgainPinNoStream) {
  std::vector<std::string> ids;
  std::map<std::string, std::unique_ptr<zorvan_test::ChildProcess>> sims;
  for (int i = 0; i < 4; ++i) ids.push_back("sim-" + std::to_string(i));
  for (const auto& id : ids) sims[id] = sim(id);
  auto skill_node = skill();
  auto manager = rollhouse(ids, 0);
  // Training: a cycle is in.
  ASSERT_TRUE(zorvan_test::eventually(
      [&] { return client.length(RESULTS) > 0 || !manager->running(); }, 180s))
      << read_text(dir.path() / "rollhouse.log");
  ASSERT_TRUE(manager->running()) << read_text(dir.path() / "rollhouse.log");

  const auto phase = [&](bool kills) {
    Spans widest;
    int run = 0;
    for (int second = 1; second <= 30; ++second) {
      const auto next = std::chrono::steady_clock::now() + 1s;
      if (kills && second % 5 == 0) {
        const std::string& id = ids[static_cast<size_t>(run++) % ids.size()];
        sims[id]->signal(SIGKILL);
        EXPECT_TRUE(sims[id]->wait(10s).has_value());
        sims[id] = sim(id, run);
      }
      while (std::chrono::steady_clock::now() < next) {
        sample(widest);
        std::this_thread::sleep_for(200ms);
      }
      EXPECT_TRUE(manager->running()) << read_text(dir.path() / "rollhouse.log");
    }
    return widest;
  };
  const Spans without = phase(false);
  const Spans with = phase(true);
  for (const char* stream : {SIM_INPUT, SIM_INFO, ACTIONS}) {
    SCOPED_TRACE(stream);
    ASSERT_TRUE(without.count(stream) && with.count(stream)) << "the stream was never seen holding entries";
    EXPECT_LE(with.at(stream), without.at(stream) + 5s)
        << with.at(stream).count() << " ms of entries with kills, " << without.at(stream).count() << " without";
  }
  // Every killed node's consumer was removed; one consumer per simulator.
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(zorvan_test::eventually([&] { return client.consumers(SIM_INPUT, "zorvan-sim-" + id).size() == 1; },
                                        10s));
  }
}
