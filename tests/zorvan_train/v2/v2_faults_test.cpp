// `zorvan train` on the event path under faults, with the built binary and
// real node processes on a real redis-server: a node or the server killed
// mid-run, Ctrl-C and SIGTERM, the runner killed with SIGKILL, a user's
// file where the checkpoint goes, forged training results, and secrets
// looked for on every command line. Every run is short (small cycles, a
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
#include <set>
#include <regex>

#include "support/process_run.h"
#include "support/redis_server.h"
#include "support/test_helpers.h"
#include "support/test_support.h"
#include "zorvan_core/events/event_message.h"
#include "zorvan_core/events/stream_client.h"
#include "zorvan_core/json.h"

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
  void write_config(int64_t cycles, const std::string& redis_url = "") {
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
