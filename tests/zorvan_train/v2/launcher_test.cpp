// The event-path runner's plan (argv, topic wiring, private server), its
// child processes (stopped by pid) and their capped logs.
#include "zorvan_train/v2/launcher.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process_run.h"
#include "support/test_helpers.h"
#include "support/test_support.h"
#include "zorvan_core/json.h"
#include "zorvan_rl/event_path_defaults.h"
#include "zorvan_train/v2/node_log.h"

namespace zorvan_train::v2 {
namespace {

using zorvan_core::Value;

zorvan_core::TrainerTargetV2Config v2(const char* json) {
  return zorvan_core::TrainerTargetV2Config::from_value(zorvan_core::json_loads(json));
}

std::string after(const std::vector<std::string>& argv, const std::string& flag) {
  auto it = std::find(argv.begin(), argv.end(), flag);
  return it != argv.end() && it + 1 != argv.end() ? *(it + 1) : "<missing>";
}

std::string env_of(const NodeCommand& c, const std::string& key) {
  for (const auto& [k, v] : c.env)
    if (k == key) return v;
  return "<missing>";
}

class LauncherPlan : public ::testing::Test {
 protected:
  zorvan_core::AgentPtr agent = zorvan_core::Agent::load(std::filesystem::path(zorvan_test::source_dir()) /
                                                         "examples/balance/balance_agent.json");
};

TEST_F(LauncherPlan, APrivateServerInAFolderTooDeepForASocketNameIsReachedOverTcp) {
  const std::string deep = "/tmp/" + std::string(120, 'd');
  const std::string config = R"({"sim_env": "balance", "checkpoint_dir": ")" + deep + R"("})";
  const auto plan = plan_v2_run(*agent, "", v2(config.c_str()), 7,
                                "/bin/zorvan", 45678);
  ASSERT_TRUE(plan.redis);
  EXPECT_FALSE(plan.redis->unix_socket);
  EXPECT_EQ(plan.redis_url, "redis://:" + plan.redis->password + "@127.0.0.1:45678");
}

TEST_F(LauncherPlan, StreamsOfEveryNodeMeet) {
  const auto plan = plan_v2_run(*agent, "", v2(R"({"sim_env": "balance", "num_sims": 2, "checkpoint_dir": "/tmp/ck"})"),
                                7, "/bin/zorvan", 45678);
  ASSERT_TRUE(plan.redis);
  // The nodes reach the private server through its socket in the logs folder.
  EXPECT_EQ(plan.redis_url, "unix://:" + plan.redis->password + "@/tmp/ck/logs/redis-45678.sock");
  EXPECT_TRUE(plan.redis->unix_socket);
  EXPECT_EQ(plan.redis->port, 45678);
  EXPECT_EQ(plan.redis->dir, "/tmp/ck/logs");

  ASSERT_EQ(plan.sims.size(), 2u);
  const auto& rh = plan.rollhouse.argv;
  const auto& sim = plan.sims[1].argv;
  EXPECT_EQ(after(sim, "--sim-id"), "sim-1");
  // Simulator answers and step halves: read by the manager and the skill node.
  EXPECT_EQ(after(sim, "--sim-info-topic"), after(rh, "--sim-info-topic"));
  EXPECT_EQ(env_of(plan.skill, "ZORVAN_SKILL_INPUT_TOPIC"), after(rh, "--sim-info-topic"));
  // Commands: written by the manager, read by the simulators.
  EXPECT_EQ(after(sim, "--sim-input-topic"), after(rh, "--sim-input-topic"));
  // Skill results and model updates.
  EXPECT_EQ(env_of(plan.skill, "ZORVAN_SKILL_ACTIONS_TOPIC"), after(rh, "--skill-action-topic"));
  EXPECT_EQ(env_of(plan.skill, "ZORVAN_MODEL_UPDATE_TOPIC"), after(rh, "--model-update-topic"));
  EXPECT_EQ(env_of(plan.skill, "ZORVAN_CHECKPOINT_ROOT"), after(rh, "--checkpoint-dir"));
  EXPECT_NE(after(rh, "--episode-topic"), after(rh, "--sim-input-topic")) << "combined steps stay off the commands";
  EXPECT_EQ(after(rh, "--desired-training-cycles"), "7");
  EXPECT_EQ(after(rh, "--rollhouse-id"), plan.rollhouse_id);
  EXPECT_EQ(std::count(rh.begin(), rh.end(), "--sim-id"), 2);
  EXPECT_EQ(std::count(rh.begin(), rh.end(), "--continue-from"), 0);
  // Every node meets on the one server, and the private one keeps a window.
  for (const NodeCommand* node : {&plan.sims[0], &plan.sims[1], &plan.skill, &plan.rollhouse}) {
    SCOPED_TRACE(node->name);
    EXPECT_EQ(env_of(*node, "REDIS_URL"), plan.redis_url);
    EXPECT_EQ(env_of(*node, "ZORVAN_STREAM_RETENTION_S"), "10");
  }
}

// Simulators run the light zorvan-sim beside the binary when it can run
// there (the same command line), else the binary itself.
TEST_F(LauncherPlan, SimulatorsRunTheLightProgramBesideTheBinary) {
  const struct Case {
    const char* name;
    bool present;
    mode_t mode;
    bool light;
  } cases[] = {{"beside and executable", true, 0755, true},
               {"beside but not executable", true, 0644, false},
               {"not beside", false, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zorvan_test::TempDir dir{"launcher-bin"};
    const std::string zorvan = (dir.path() / "zorvan").string();
    const std::string light = (dir.path() / "zorvan-sim").string();
    if (c.present) {
      std::ofstream(light) << "#!/bin/sh\n";
      ::chmod(light.c_str(), c.mode);
    }
    const auto plan = plan_v2_run(*agent, "", v2(R"({"sim_env": "balance", "num_sims": 2})"), 1, zorvan, 45678);
    for (const NodeCommand& sim : plan.sims) {
      ASSERT_GE(sim.argv.size(), 2u);
      EXPECT_EQ(sim.argv[0], c.light ? light : zorvan);
      EXPECT_EQ(sim.argv[1], "sim");
    }
    EXPECT_EQ(plan.skill.argv[0], zorvan);
    EXPECT_EQ(plan.rollhouse.argv[0], zorvan);
  }
}

TEST_F(LauncherPlan, SecretsStayOffEveryCommandLine) {
  auto config = v2(R"({"sim_env": "balance", "num_sims": 2})");
  config.sim_env_init.set("api_token", Value("tok-31337"));
  const std::string url = "redis://:hunter%402@10.0.0.5:6379";
  const auto plan = plan_v2_run(*agent, url, config, 3, "z", 0, "/data/checkpoints/balance");
  EXPECT_FALSE(plan.redis);
  for (const NodeCommand* node : {&plan.sims[0], &plan.sims[1], &plan.skill, &plan.rollhouse}) {
    SCOPED_TRACE(node->name);
    EXPECT_EQ(env_of(*node, "REDIS_URL"), url);
    EXPECT_EQ(env_of(*node, "ZORVAN_STREAM_RETENTION_S"), "<missing>") << "a user's server keeps every entry";
    for (const auto& arg : node->argv) {
      EXPECT_EQ(arg.find("hunter"), std::string::npos) << arg;
      EXPECT_EQ(arg.find("tok-31337"), std::string::npos) << arg;
    }
  }
  EXPECT_NE(env_of(plan.rollhouse, "ZORVAN_ENV_INIT").find("tok-31337"), std::string::npos);
  EXPECT_EQ(after(plan.rollhouse.argv, "--continue-from"), "/data/checkpoints/balance");
  // A private server gets a fresh random password every time.
  EXPECT_NE(plan_v2_run(*agent, "", config, 1, "z", 1).redis->password,
            plan_v2_run(*agent, "", config, 1, "z", 1).redis->password);
}

TEST_F(LauncherPlan, BadSettingsAreNamed) {
  struct Case {
    const char* config;
    const char* message;
  };
  const Case cases[] = {
      {"{}", "target.v2.sim_env is required"},
      {R"({"sim_env": "balance", "num_sims": 0})", "target.v2.num_sims must be at least 1"},
      {R"({"sim_env": "balance", "num_sims": "two"})", "target.v2.num_sims"},
      {R"({"sim_env": "balance", "ppo_config": [1]})", "target.v2.ppo_config must be a map"},
      {R"({"sim_env": "balance", "keep_checkpoints": 0})", "target.v2.keep_checkpoints must be a whole number of at least 1"},
      {R"({"sim_env": "balance", "redis_unreachable_s": 0})", "target.v2.redis_unreachable_s"},
      {R"({"sim_env": "balance", "node_log_max_mb": -1})", "target.v2.node_log_max_mb"},
      {R"({"sim_env": "balance", "num_sims": 4611686018427387904})",
       "target.v2.num_sims must be a whole number from 1 to 1024"},
      {R"({"sim_env": "balance", "node_log_max_mb": 8796093022208})",
       "target.v2.node_log_max_mb must be a whole number from 1 to 1048576"},
      {R"({"sim_env": "balance", "stream_retention_s": 1.5})", "target.v2.stream_retention_s"},
      {R"({"sim_env": "balance", "stream_retention_s": 86401})",
       "target.v2.stream_retention_s must be a whole number from 0 to 86400"},
      {R"({"sim_env": "no-such-sim"})", "target.v2.sim_env: no simulator named 'no-such-sim' is registered"},
      {R"({"sim_env": "balance", "ppo_training_samples": 0})", "target.v2.ppo_training_samples must be a whole number of at least 1"},
      // ppo_config: names, kinds and ranges, as the manager would apply them.
      {R"({"sim_env": "balance", "ppo_config": {"learnin_rate": 0.001}})", "target.v2.ppo_config.learnin_rate: Extra inputs are not permitted"},
      {R"({"sim_env": "balance", "ppo_config": {"learning_rate": "abc"}})", "target.v2.ppo_config.learning_rate: must be a number, not str"},
      {R"({"sim_env": "balance", "ppo_config": {"learning_rate": 0}})", "target.v2.ppo_config.learning_rate: must be greater than 0"},
      {R"({"sim_env": "balance", "ppo_config": {"fcnet_hiddens": [1000000000]}})", "target.v2.ppo_config.fcnet_hiddens: [1000000000] makes a network of more than 67108864 weights"},
      {R"({"sim_env": "balance", "ppo_config": {"fcnet_hiddens": [8192, 8193]}})", "target.v2.ppo_config.fcnet_hiddens: [8192, 8193] makes a network"},
      {R"({"sim_env": "balance", "ppo_config": {"fcnet_hiddens": [64, 0]}})", "target.v2.ppo_config.fcnet_hiddens: every layer width must be a whole number of at least 1, not 0"},
      {R"({"sim_env": "balance", "ppo_config": {"fcnet_hiddens": 64}})", "target.v2.ppo_config.fcnet_hiddens: must be a list of layer widths"},
      {R"({"sim_env": "balance", "ppo_config": {"gamma": 1.5}})", "target.v2.ppo_config.gamma: must be within [0, 1], not 1.5"},
      {R"({"sim_env": "balance", "ppo_config": {"num_sgd_iter": 2.5}})", "target.v2.ppo_config.num_sgd_iter: must be a whole number"},
      {R"({"sim_env": "balance", "ppo_config": {"sgd_minibatch_size": 0}})", "target.v2.ppo_config.sgd_minibatch_size: must be at least 1"},
      {R"({"sim_env": "balance", "ppo_config": {"grad_clip": -1}})", "target.v2.ppo_config.grad_clip: must be greater than 0"},
      {R"({"sim_env": "balance", "ppo_config": {"use_kl_loss": "yes"}})", "target.v2.ppo_config.use_kl_loss: must be true or false, not str"},
      {R"({"sim_env": "balance", "ppo_config": {"framework": "tf"}})", "target.v2.ppo_config.framework: must be 'torch', not 'tf'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    const std::string error = zorvan_test::error_of([&] { plan_v2_run(*agent, "", v2(c.config), 1, "z", 1); });
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

// What the Parts' and the README's configurations hold passes: the example's
// settings, the event path's defaults, the older names, and null where a
// setting may be unset.
TEST_F(LauncherPlan, GoodPpoSettingsPass) {
  const Value example = zorvan_core::json_loads(
      zorvan_test::read_text(std::filesystem::path(zorvan_test::source_dir()) / "examples/balance/v2_trainer.json"));
  const char* configs[] = {
      R"({"fcnet_hiddens": [64, 64], "learning_rate": 0.001})",
      R"({"fcnet_hiddens": [8192, 8192], "gamma": 1, "lambda": 0, "entropy_coeff": 0, "grad_clip": null})",
      R"({"lr": 5e-5, "num_epochs": 3, "minibatch_size": 64, "lambda_": 0.9, "seed": 7})",
  };
  auto config = zorvan_core::TrainerTargetV2Config::from_value(example.at("target").at("v2"));
  EXPECT_NO_THROW(plan_v2_run(*agent, "", config, 1, "z", 1));
  config.extras.set("ppo_config", zorvan_rl::event_path_ppo_defaults());
  EXPECT_NO_THROW(plan_v2_run(*agent, "", config, 1, "z", 1));
  for (const char* ppo : configs) {
    SCOPED_TRACE(ppo);
    config.extras.set("ppo_config", zorvan_core::json_loads(ppo));
    EXPECT_NO_THROW(plan_v2_run(*agent, "", config, 1, "z", 1));
  }
}

TEST(LauncherProcess, ChildrenAreStoppedByPidAlsoWhenALaterOneFails) {
  pid_t first = -1;
  try {
    NodeProcess sleeper({"sleeper", {"sleep", "60"}, {}, ""});
    first = sleeper.pid();
    ASSERT_TRUE(sleeper.running());
    NodeProcess missing({"missing", {"/nonexistent/zorvan-node"}, {}, ""});
    ADD_FAILURE() << "a missing program is an error at once";
  } catch (const zorvan_core::IOError& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot start missing"), std::string::npos);
  }
  ASSERT_GT(first, 0);
  EXPECT_TRUE(zorvan_test::process_gone(first));
}

// A runner killed with SIGKILL runs no destructor: the kernel ends its
// children. The owner here is a forked copy of the test, killed like a runner.
TEST(LauncherProcess, ChildrenEndWithAnOwnerKilledWithoutWarning) {
  int pids[2];
  ASSERT_EQ(::pipe(pids), 0);
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    zorvan_core::network::SpawnOptions options;
    options.die_with_parent = true;
    zorvan_core::network::ChildProcess sleeper({"sleep", "60"}, options);
    const pid_t pid = sleeper.pid();
    [[maybe_unused]] const auto n = ::write(pids[1], &pid, sizeof pid);
    ::pause();
    ::_exit(0);
  }
  ::close(pids[1]);
  pid_t sleeper = -1;
  ASSERT_EQ(::read(pids[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
  ::close(pids[0]);
  ASSERT_FALSE(zorvan_test::process_gone(sleeper));
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  EXPECT_TRUE(zorvan_test::eventually([&] { return zorvan_test::process_ended(sleeper); }, std::chrono::seconds(10)));
}

// Where a capped log cuts: whole lines move together, only a line longer
// than the cap is split, and a file already over the cap moves first.
TEST(LauncherNodeLog, RotationFallsAtTheEndOfALine) {
  struct Case {
    const char* what;
    std::string before;  // in the file when it is opened
    std::vector<std::string> appends;
    std::string rotated, current;  // "<log>.1", "<log>"
  };
  const Case cases[] = {
      {"lines that fit stay", "", {"abc\n", "def\n"}, "", "abc\ndef\n"},
      {"the line that would pass the cap starts the next file", "", {"abc\nabc\n", "abc\n"}, "abc\nabc\n", "abc\n"},
      {"one read holding both sides of the cut", "", {"abcd\nefgh\nijkl\n"}, "abcd\nefgh\n", "ijkl\n"},
      {"a line begun before the cap ends in its file", "", {"abcdefg", "hi\nxy\n"}, "abcdefghi\n", "xy\n"},
      {"a line longer than the cap is cut at the cap", "", {"0123456789abcdef\n"}, "0123456789", "abcdef\n"},
      {"its newline stays with its end", "", {"0123456789\nxy\n"}, "0123456789\n", "xy\n"},
      {"a file over the cap from before moves first", "old line 1\nold 2\n", {"new\n"}, "old line 1\nold 2\n",
       "new\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zorvan_test::TempDir dir{"launcher-log"};
    const std::string log = dir.file("node.log");
    if (!c.before.empty()) std::ofstream(log) << c.before;
    {
      RotatingLogFile file(log, 10);
      for (const auto& text : c.appends) file.append(text);
    }
    EXPECT_EQ(zorvan_test::read_text(log + ".1"), c.rotated);
    EXPECT_EQ(zorvan_test::read_text(log), c.current);
  }
}

// A node that writes on through several rotations, half to stdout and half
// to stderr. It pauses after each burst until the test has read the two
// files; a burst is smaller than the cap, so no file is rotated away unseen.
// Every line must be there exactly once and whole, also the last ones
// written just before the node ends.
TEST(LauncherNodeLog, ANodeWritingThroughRotationsLosesAndDoublesNoLine) {
  constexpr int kBursts = 12, kLines = 300;
  constexpr int64_t kCap = 8192;
  zorvan_test::TempDir dir{"launcher-log"};
  const std::string log = dir.file("node.log"), go = dir.file("go");
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  const std::string script = "i=0; b=1; while :; do j=0; while [ $j -lt " + std::to_string(kLines) +
                             " ]; do if [ $((i % 2)) -eq 0 ]; then echo \"line $i out\"; else echo \"line $i err\" "
                             ">&2; fi; i=$((i+1)); j=$((j+1)); done; [ $b -eq " + std::to_string(kBursts) +
                             " ] && exit 0; b=$((b+1)); until read x < \"$0\" && [ \"$x\" = $b ]; do :; done; done";
  NodeProcess node({"writer", {"sh", "-c", script, go}, {}, log, kCap});

  // The numbers of the lines in "<log>.1" then "<log>", each checked whole.
  const auto lines_now = [&] {
    std::vector<int> numbers;
    for (const std::string& file : {log + ".1", log}) {
      const std::string text = zorvan_test::read_text(file);
      EXPECT_LE(static_cast<int64_t>(text.size()), kCap + 16) << file;
      EXPECT_TRUE(text.empty() || text.back() == '\n') << file << " ends inside a line";
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) {
        int n = -1;
        char stream[4] = {};
        const bool parsed = std::sscanf(line.c_str(), "line %d %3s", &n, stream) == 2;
        EXPECT_TRUE(parsed && std::string(stream) == (n % 2 == 0 ? "out" : "err")) << "'" << line << "' in " << file;
        numbers.push_back(n);
      }
    }
    return numbers;
  };
  int seen_up_to = -1, rotations = 0, first_before = 0;
  for (int burst = 1; burst <= kBursts; ++burst) {
    SCOPED_TRACE("burst " + std::to_string(burst));
    const int last = burst * kLines - 1;
    const std::string last_line = "line " + std::to_string(last) + (last % 2 == 0 ? " out\n" : " err\n");
    if (burst < kBursts) {
      ASSERT_TRUE(zorvan_test::eventually([&] { return zorvan_test::read_text(log).find(last_line) != std::string::npos; },
                                          std::chrono::seconds(60)));
    } else {
      ASSERT_TRUE(node.wait_for(std::chrono::seconds(60)));
      node.stop();  // what the node wrote before it ended is in the files now
    }
    const std::vector<int> numbers = lines_now();
    ASSERT_FALSE(numbers.empty());
    EXPECT_LE(numbers.front(), seen_up_to + 1) << "lines written between two looks are gone";
    for (size_t i = 1; i < numbers.size(); ++i)
      ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "after line " << numbers[i - 1];
    EXPECT_EQ(numbers.back(), last);
    rotations += numbers.front() != first_before;
    first_before = numbers.front();
    seen_up_to = last;
    // The writer goes on only for the next burst's own number: a read of
    // the FIFO that ends early (an end of file, a signal) is no go.
    if (burst < kBursts) std::ofstream(go) << burst + 1 << "\n";
  }
  EXPECT_GE(rotations, 4);
  EXPECT_EQ(node.exit_code(), std::optional<int>(0));
}

// What a failed node's end shows of its log: its error lines, newest last,
// and the last word of a command; nothing when the log says no more.
TEST(LauncherNodeLog, AFailedNodesCauseIsItsLastErrorLines) {
  const std::string info = "[2026-01-01 10:00:00.000] [info] [zorvan_train.v2.rollhouse] ";
  const std::string error = "[2026-01-01 10:00:01.000] [error] [zorvan_train.v2.rollhouse] ";
  struct Case {
    const char* what;
    std::string log;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"error records and the command's last word",
       info + "started\n" + error + "Failed to initialize PPO: bad\n" + info + "more\nzorvan rollhouse: bad\n",
       {error + "Failed to initialize PPO: bad", "zorvan rollhouse: bad"}},
      {"only the newest three", error + "1\n" + error + "2\n" + error + "3\n" + error + "4\n",
       {error + "2", error + "3", error + "4"}},
      {"an abort", info + "x\nterminate called after throwing an instance of 'std::runtime_error'\n  what():  boom\n",
       {"terminate called after throwing an instance of 'std::runtime_error'", "  what():  boom"}},
      {"no error", info + "a\n" + info + "b\n", {}},
      {"an error long before the end is no cause",
       error + "Failed to produce an initial policy checkpoint: PPO is not set up yet\n" +
           "[2026-01-01 10:07:00.000] [info] [zorvan_train.v2.rollhouse] trained\n",
       {}},
      {"an empty log", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zorvan_test::TempDir dir{"launcher-log"};
    const std::string log = dir.file("node.log");
    std::ofstream(log) << c.log;
    EXPECT_EQ(last_error_lines(log, 3), c.lines);
  }
  EXPECT_TRUE(last_error_lines("/nonexistent/node.log", 3).empty());
  // Only the tail of a long log is read, from its first whole line there.
  zorvan_test::TempDir dir{"launcher-log"};
  const std::string log = dir.file("long.log");
  {
    std::ofstream out(log);
    out << error << "an old error\n";
    for (int i = 0; i < 5000; ++i) out << info << "line " << i << "\n";
    out << error << "the new error\n";
  }
  EXPECT_EQ(last_error_lines(log, 2), std::vector<std::string>{error + "the new error"});
}

// The manager's records of logger FLEET_LOGGER reach the terminal in the
// log's words at their level, after the prefix; others do not; a burst is
// cut to its first lines, and the next line shown says how many were held.
TEST(LauncherNodeLog, TheManagersFleetLinesReachTheTerminalRateLimited) {
  const std::string fleet = std::string("] [") + FLEET_LOGGER + "] ";
  const auto record = [&](const char* level, const std::string& text) {
    return std::string("[2026-01-01 10:00:00.000] [") + level + fleet + text;
  };
  zorvan_test::LogCapture logs;
  LineEcho echo(FLEET_LOGGER, "Episode manager: ", 3, std::chrono::milliseconds(1000));
  const auto t0 = LineEcho::Clock::now();
  echo.take(record("warning", "Simulator sim-2 has had no answer to its command 'step 3'"), t0);
  echo.take("[2026-01-01 10:00:00.000] [warning] [zorvan_train.v2.rollhouse] not for the terminal", t0);
  echo.take("no record at all", t0);
  echo.take(record("info", "Simulator sim-2 answers again"), t0);
  for (int i = 0; i < 5; ++i) echo.take(record("warning", "burst " + std::to_string(i)), t0);
  EXPECT_EQ(echo.held_back(), 4);
  echo.take(record("warning", "after the pause"), t0 + std::chrono::milliseconds(1500));
  const std::string text = logs.text();
  EXPECT_NE(text.find("warning Episode manager: Simulator sim-2 has had no answer to its command 'step 3'\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("info Episode manager: Simulator sim-2 answers again\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("not for the terminal"), std::string::npos);
  EXPECT_EQ(text.find("no record at all"), std::string::npos);
  EXPECT_NE(text.find("burst 0"), std::string::npos);
  EXPECT_EQ(text.find("burst 1"), std::string::npos);
  EXPECT_NE(text.find("Episode manager: after the pause (4 more such line(s) only in its log)"), std::string::npos)
      << text;
}

// Lines the node writes in pieces, and several in one write, each reach
// the echo whole, once.
TEST(LauncherNodeLog, TheEchoGetsEachWholeLineOnce) {
  zorvan_test::TempDir dir{"launcher-echo"};
  std::vector<std::string> lines;
  {
    NodeLog log(dir.file("node.log"), 0, [&](std::string_view line) { lines.emplace_back(line); });
    const auto put = [&](const std::string& bytes) { ASSERT_EQ(::write(log.write_end(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); };
    put("first li");
    put("ne\nsecond\nthi");
    put("rd\n");
    log.close_write_end();
    log.finish();
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"first line", "second", "third"}));
  EXPECT_EQ(zorvan_test::read_text(dir.path() / "node.log"), "first line\nsecond\nthird\n");
}

// The skill's own checkpoint folder: refused when it holds a user's files,
// replaced whole when it is one of ours, named when it cannot be loaded.
class LauncherCheckpoint : public ::testing::Test {
 protected:
  void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  // A policy folder as the manager leaves it (contents are not loaded here).
  std::filesystem::path policy(const std::string& name) {
    const auto folder = dir.path() / "run" / name;
    write(folder / "checkpoint.json", R"({"type": "Policy", "format_version": 1})");
    write(folder / "weights.pt", "not a tensor file");
    write(folder / "optimizer.pt", "state");
    write(folder / "balance.onnx", "onnx of " + name);
    return folder;
  }
  zorvan_test::TempDir dir{"launcher-ck"};
  std::filesystem::path location = dir.path() / "checkpoints" / "balance";
};

TEST_F(LauncherCheckpoint, AUsersFolderIsRefusedAndLeftByteForByte) {
  const std::string thesis = "chapter one\n\x01\x02 binary tail";
  write(location / "thesis.txt", thesis);
  const std::string refused = zorvan_test::error_of([&] { inspect_skill_checkpoint(location.string()); });
  EXPECT_NE(refused.find("not a checkpoint of ours"), std::string::npos) << refused;
  EXPECT_NE(refused.find(location.string()), std::string::npos) << refused;
  EXPECT_THROW(adopt_checkpoint(policy("policy_checkpoint_1").string(), location.string(), "balance", 1),
               zorvan_core::IOError);
  EXPECT_EQ(zorvan_test::read_text(location / "thesis.txt"), thesis);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(location), {}), 1);
}

TEST_F(LauncherCheckpoint, EachAdoptionReplacesTheWholeFolderAndSaysItsCycle) {
  adopt_checkpoint(policy("policy_checkpoint_1").string(), location.string(), "balance", 3);
  adopt_checkpoint(policy("policy_checkpoint_2").string(), location.string(), "balance", 4);
  EXPECT_EQ(zorvan_test::read_text(location / "balance.onnx"), "onnx of policy_checkpoint_2");
  EXPECT_EQ(zorvan_test::read_text(location / "optimizer.pt"), "state");
  EXPECT_EQ(zorvan_core::json_loads(zorvan_test::read_text(location / "v2_progress.json")).get("cycle"), Value(4));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "run" / "policy_checkpoint_1")) << "the source stays";
  // No temporary or old folder is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(location.parent_path()), {}), 1);
  // An incomplete policy (no ONNX file yet) never replaces a good one.
  const auto partial = policy("policy_checkpoint_3");
  std::filesystem::remove(partial / "balance.onnx");
  EXPECT_THROW(adopt_checkpoint(partial.string(), location.string(), "balance", 5), zorvan_core::IOError);
  EXPECT_EQ(zorvan_test::read_text(location / "balance.onnx"), "onnx of policy_checkpoint_2");
  // Loading is checked before a run starts: the error names the checkpoint.
  const std::string error = zorvan_test::error_of([&] { inspect_skill_checkpoint(location.string()); });
  EXPECT_NE(error.find("Cannot continue from the checkpoint at '" + location.string() + "'"), std::string::npos)
      << error;
  EXPECT_NE(error.find("--restart-from-scratch"), std::string::npos) << error;
  EXPECT_FALSE(inspect_skill_checkpoint((dir.path() / "nothing-yet").string()));
}

}  // namespace
}  // namespace zorvan_train::v2
