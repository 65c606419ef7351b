// Input a user may well get wrong, met through the built `zorvan` binary as
// a user meets it: each case is a clear error naming what is wrong (or a
// clean exit), before any training, and never a crash, a hang or a silent
// fix. Simulators that misbehave are served from this test process over
// gRPC; every process is stopped by its pid.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include "support/process_run.h"
#include "support/test_helpers.h"
#include "support/test_support.h"
#include "trainer/training_agents.h"
#include "zorvan_core/json.h"
#include "zorvan_core/sim/server.h"
#include "zorvan_core/sim/simulator.h"

namespace {

namespace fs = std::filesystem;
namespace sim = zorvan_core::sim;
using zorvan_core::Value;
using namespace std::chrono_literals;
using zorvan_test::read_text;
using zorvan_test::RunResult;

// The balance simulator with its replies changed by `change` (the reading
// and the info of every reset and step).
class AlteredBalance final : public sim::Simulator {
 public:
  using Change = std::function<void(Value& sensors, Value& info)>;
  AlteredBalance(const Value& env_init, Change change)
      : inner_(sim::create_simulator("balance", env_init)), change_(std::move(change)) {}
  zorvan_core::SpacePtr sensor_space() const override { return inner_->sensor_space(); }
  zorvan_core::SpacePtr action_space() const override { return inner_->action_space(); }
  Value spec() const override { return inner_->spec(); }
  sim::ResetResult reset(const sim::ResetOptions& options) override {
    auto r = inner_->reset(options);
    change_(r.sensors, r.info);
    return r;
  }
  sim::StepResult step(const Value& action) override {
    auto r = inner_->step(action);
    change_(r.sensors, r.info);
    return r;
  }

 private:
  std::unique_ptr<sim::Simulator> inner_;
  Change change_;
};

// A cart velocity that is infinite in every reading.
const sim::SimulatorRegistrar kInfinite("test-balance-infinite", [](const Value& env_init) {
  return std::make_unique<AlteredBalance>(env_init, [](Value& sensors, Value&) {
    sensors["x_dot"] =
        Value(zorvan_core::NdArray::from_vector<float>({std::numeric_limits<float>::infinity()}, {1}));
  });
});

// 50 MB of info in each of its first 150 replies (more than the simulator
// check asks for): a run that went on to train would keep every step's info,
// and must not take the machine's memory should the test fail.
const sim::SimulatorRegistrar kBulky("test-balance-bulky", [](const Value& env_init) {
  return std::make_unique<AlteredBalance>(env_init, [](Value&, Value& info) {
    static const std::string padding(50u << 20, 'x');
    static std::atomic<int> replies{0};
    if (replies++ < 150) info["padding"] = padding;
  });
});

class CliBadInputTest : public ::testing::Test {
 protected:
  // The balance agent, tiny, changed by `change`.
  std::string agent(const std::string& name, const std::function<void(Value&)>& change = {}) {
    Value json = h12_test::read_json(h12_test::example("balance/balance_agent.json"));
    Value& skill = json["skills"].items()[0];
    skill["skill_config"] =
        Value::dict({{"learning", Value::dict({{"train_batch_size", 200}, {"training_cycles", 1}})},
                     {"model", Value::dict({{"fc_layers", Value::list({8})}})}});
    if (change) change(skill);
    const std::string path = dir.file(name);
    std::ofstream(path) << zorvan_core::json_dumps(json);
    return path;
  }
  // Serves a registered simulator from this process; its address.
  std::string serve(const std::string& simulator) {
    servers.push_back(std::make_unique<sim::GrpcServer>("127.0.0.1:0"));
    servers.back()->add_service(sim::make_sim_service(simulator));
    return servers.back()->start();
  }

  zorvan_test::TempDir dir{"cli-bad-input"};
  zorvan_test::ZorvanRuns zorvan{dir, {{"ZORVAN_SIM_DEADLINE_S", "10"}, {"ZORVAN_HISTORIAN_MONIKER", "none"}}};
  std::vector<std::unique_ptr<sim::GrpcServer>> servers;
};

// Each case is refused by `zorvan validate` (status 1) and by `zorvan train`
// before its first cycle, with an error naming what is wrong; no policy is
// written.
TEST_F(CliBadInputTest, AnAgentOrSimulatorThatCannotBeTrainedIsRefusedByValidateAndTrain) {
  const std::string infinite = serve("test-balance-infinite");
  const int64_t max = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* what;
    std::string agent;
    std::vector<std::string> extra;
    std::string named;  // in the output of both commands
  } cases[] = {
      {"a Discrete action space whose actions overflow",
       agent("overflow.json", [&](Value& s) { s["action_space"]["start"] = max; }), {},
       "Discrete start + n must be at most 9223372036854775807"},
      {"infinite sensor values", agent("plain.json"), {"--sim-address", infinite},
       "state 'x_dot' holds inf, which is not a finite number"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path work = dir.path() / ("work-" + std::to_string(n++));
    std::vector<std::string> args = {"--agent", c.agent, "--workdir", work.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());

    std::vector<std::string> validate = {"validate"};
    validate.insert(validate.end(), args.begin(), args.end());
    const RunResult v = zorvan.run(validate);
    EXPECT_EQ(v.status, 1) << v.output;
    EXPECT_NE(v.output.find(c.named), std::string::npos) << v.output;

    std::vector<std::string> train = {"train", "--eval-episodes", "0"};
    train.insert(train.end(), args.begin(), args.end());
    const RunResult t = zorvan.run(train);
    EXPECT_EQ(t.status, 1) << t.output;
    EXPECT_NE(t.output.find(c.named), std::string::npos) << t.output;
    EXPECT_EQ(t.output.find("Training (1/"), std::string::npos) << "refused before training";
    EXPECT_FALSE(fs::exists(work / "checkpoints" / "balance" / "balance.onnx"));
  }
}

// A skill that declares actions the simulator lacks passes validation and
// trains, with a warning naming both spaces; its policy is written.
TEST_F(CliBadInputTest, ASkillWithActionsTheSimulatorLacksTrainsWithAWarning) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* what;
    std::string agent;
    std::string warning;
  } cases[] = {
      {"one action more", agent("three.json", [](Value& s) { s["action_space"]["n"] = 3; }),
       "[Skill][balance] the skill's action space Discrete(3) has actions (0 to 2) that the simulator's action space "
       "Discrete(2) does not have (0 to 1); the simulator receives its nearest action for them"},
      {"starting far away",
       agent("far.json", [&](Value& s) { s["action_space"]["start"] = max - 1; s["action_space"]["n"] = 1; }),
       "that the simulator's action space Discrete(2) does not have (0 to 1)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path work = dir.path() / ("wide-" + std::to_string(n++));
    const RunResult v = zorvan.run({"validate", "--agent", c.agent, "--workdir", work.string()});
    EXPECT_EQ(v.status, 0) << v.output;
    EXPECT_NE(v.output.find(c.warning), std::string::npos) << v.output;
    const RunResult t =
        zorvan.run({"train", "--eval-episodes", "0", "--agent", c.agent, "--workdir", work.string()});
    EXPECT_EQ(t.status, 0) << t.output;
    EXPECT_NE(t.output.find(c.warning), std::string::npos) << t.output;
    EXPECT_TRUE(fs::exists(work / "checkpoints" / "balance" / "balance.onnx")) << t.output;
  }
}

// A checkpoint whose cycle count is damaged stops the run with an error
// naming the file, instead of training on from cycle 1; the file stays as it
// was.
TEST_F(CliBadInputTest, ACheckpointWithADamagedCycleCountIsAClearError) {
  const fs::path work = dir.path() / "work";
  const std::string tiny = agent("plain.json");
  const std::vector<std::string> train = {"train", "--agent", tiny, "--workdir", work.string(), "--eval-episodes", "0"};
  ASSERT_EQ(zorvan.run(train).status, 0);
  const fs::path file = work / "checkpoints" / "balance" / "checkpoint.json";
  Value meta = zorvan_core::json_loads(read_text(file));
  meta["iteration"] = "abc";
  std::ofstream(file, std::ios::trunc) << zorvan_core::json_dumps(meta);
  const std::string before = read_text(file);

  const RunResult r = zorvan.run(train);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("zorvan train: error:"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(file.string()), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\"iteration\" that is not a whole number of at least 0: \"abc\""), std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("Training (1/"), std::string::npos) << r.output;
  EXPECT_EQ(read_text(file), before);
}

// Numbers out of range say the range in plain numbers.
TEST_F(CliBadInputTest, OptionsOutOfRangeSayTheirRange) {
  const std::string tiny = agent("plain.json");
  struct Case {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{"package", "--agent", tiny, "--steps", "-1"}, "--steps: must be a whole number from 0 to 10000000, got '-1'"},
      {{"train", "--agent", tiny, "--eval-episodes", "-2"},
       "--eval-episodes: must be a whole number from 0 to 100000, got '-2'"},
      {{"sim", "--env", "balance", "--listen", "127.0.0.1:0", "--max-sessions", "0"},
       "--max-sessions: must be a whole number of at least 1, got '0'"},
      {{"benchmark", "--agent", tiny, "--episodes", "-1"},
       "--episodes: must be a whole number from 0 to 100000, got '-1'"},
      {{"train", "--agent", tiny, "--cycles", "0"}, "--cycles: must be a whole number from 1 to 10000000, got '0'"},
      {{"rollhouse", "--desired-training-cycles", "-1"},
       "--desired-training-cycles: must be a whole number of at least 0, got '-1'"},
      {{"rollhouse", "--ppo-training-samples", "0"},
       "--ppo-training-samples: must be a whole number of at least 1, got '0'"},
      {{"rollhouse", "--batch-size", "2.5"}, "--batch-size: must be a whole number of at least 1, got '2.5'"},
      {{"rollhouse", "--max-episodes-in-memory", "0"},
       "--max-episodes-in-memory: must be a whole number of at least 1, got '0'"},
      {{"rollhouse", "--stream-maxlen", "-1"}, "--stream-maxlen: must be a whole number of at least 0, got '-1'"},
      {{"rollhouse", "--episode-timeout", "0"}, "--episode-timeout: must be a finite number greater than 0, got '0'"},
      {{"rollhouse", "--episode-timeout", "nan"},
       "--episode-timeout: must be a finite number greater than 0, got 'nan'"},
      {{"rollhouse", "--legacy", "--sim-answer-timeout", "-1"},
       "--sim-answer-timeout: must be a finite number greater than 0, got '-1'"},
      {{"rollhouse", "--legacy", "--incomplete-episode-timeout", "-0.5"},
       "--incomplete-episode-timeout: must be a finite number of at least 0, got '-0.5'"},
      {{"rollhouse", "--legacy", "--training-sample-group-target", "0"},
       "--training-sample-group-target: must be a whole number of at least 1, got '0'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    const RunResult r = zorvan.run(c.args);
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(c.said), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("e+308"), std::string::npos) << r.output;
  }
}

// `zorvan sim` ends cleanly (status 0, its port closed) on SIGINT and
// SIGTERM, also when it was started with SIGINT ignored, as a shell's
// background job (`nohup zorvan sim … &`) is.
TEST_F(CliBadInputTest, TheSimulatorServerStopsCleanlyOnEveryStopSignal) {
  struct Case {
    const char* what;
    int signo;
    bool sigint_ignored;
  } cases[] = {{"SIGINT", SIGINT, false}, {"SIGTERM", SIGTERM, false}, {"SIGINT, started ignoring it", SIGINT, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int port = 0;
    // Started through a shell that ignores SIGINT and then becomes the
    // server (exec keeps an ignored disposition), as a background job is.
    auto server = zorvan_test::start_on_free_port(std::string("sim-") + std::to_string(n++), dir, port, [&](int p) {
      std::vector<std::string> argv = {zorvan_test::zorvan_binary(), "sim", "--env", "balance", "--listen",
                                       "127.0.0.1:" + std::to_string(p)};
      if (c.sigint_ignored) argv.insert(argv.begin(), {"/bin/sh", "-c", "trap '' INT; exec \"$0\" \"$@\""});
      return argv;
    });
    server->signal(c.signo);
    const auto code = server->wait(20s);
    ASSERT_TRUE(code.has_value()) << "the server did not stop";
    EXPECT_EQ(*code, 0);
  }
}

// A simulator whose every reply is 50 MB does not hold the run: a Ctrl-C
// ends it within a second or two, with the interrupt's status.
TEST_F(CliBadInputTest, ASimulatorWithHugeRepliesDoesNotHoldOffAnInterrupt) {
  const std::string bulky = serve("test-balance-bulky");
  // Replies this large are accepted only when the limit is raised.
  auto options = zorvan.options_for("bulky.log", {{"ZORVAN_SIM_MAX_REPLY_BYTES", std::to_string(64 << 20)}});
  std::vector<std::string> args = {zorvan_test::zorvan_binary(), "train",         "--agent",
                                   agent("plain.json"),          "--workdir",     (dir.path() / "bulky").string(),
                                   "--eval-episodes",            "0",             "--sim-address",
                                   bulky};
  zorvan_test::ChildProcess child(args, options);
  // Inside the simulator check, whose calls each carry 50 MB.
  ASSERT_TRUE(zorvan_test::eventually(
      [&] { return read_text(*options.log_file).find("Validating Simulator") != std::string::npos; }, 120s))
      << read_text(*options.log_file);
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(child.running()) << read_text(*options.log_file);
  const auto sent = std::chrono::steady_clock::now();
  child.signal(SIGINT);
  const auto code = child.wait(30s);
  const auto took = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(code.has_value()) << "the run did not end:\n" << read_text(*options.log_file);
  EXPECT_EQ(*code, 130) << read_text(*options.log_file);
  EXPECT_LT(took, 5s) << read_text(*options.log_file);
}

// A simulator whose replies are past the size limit (50 MB, the limit 32
// MiB) ends the run with an error naming the simulator and the reply's size,
// instead of holding it in silence.
TEST_F(CliBadInputTest, ASimulatorWithRepliesPastTheLimitEndsTheRunWithTheSizeError) {
  const std::string bulky = serve("test-balance-bulky");
  const RunResult r = zorvan.run({"train", "--agent", agent("plain.json"), "--workdir", (dir.path() / "big").string(),
                                  "--eval-episodes", "0", "--sim-address", bulky},
                                 {{"ZORVAN_SIM_RETRY_BACKOFF_S", "0"}});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("Simulator at " + bulky), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("the reply is larger than the limit of 33554432 bytes (setting ZORVAN_SIM_MAX_REPLY_BYTES)"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("vs. 33554432"), std::string::npos) << "the reply's own size: " << r.output;
}

// Numbers, settings and input files outside their bounds stop every command
// before any work, with the option, variable or key and its range named:
// usage errors (status 2) for options, status 1 for files and the
// environment. None is taken, none runs out of memory.
TEST_F(CliBadInputTest, EveryBoundIsCheckedBeforeAnyWork) {
  const std::string tiny = agent("plain.json");
  const std::string many_workers =
      agent("workers.json", [](Value& s) { s["skill_config"]["resources"] = Value::dict({{"workers", 10000000}}); });
  const std::string wide = agent("wide.json", [](Value& s) {
    s["skill_config"]["model"]["fc_layers"] = Value::list({1000000000});
  });
  const std::string latin1 = dir.file("latin1.json");
  {
    std::string text = read_text(tiny);
    text.replace(text.find("cart position"), 13, "caf\xe9");
    std::ofstream(latin1, std::ios::binary) << text;
  }
  const std::string typo = dir.file("typo.json");
  {
    Value json = zorvan_core::json_loads(read_text(tiny));
    json["top_skill"] = "ghost";
    std::ofstream(typo) << zorvan_core::json_dumps(json);
  }
  const std::string v2_sims =
      R"({"target": {"v2": {"sim_env": "balance", "num_sims": 4611686018427387904}}})";
  const std::string v2_logs =
      R"({"target": {"v2": {"sim_env": "balance", "node_log_max_mb": 8796093022208}}})";
  struct Case {
    std::vector<std::string> args;
    zorvan_test::EnvList env;
    int status;
    std::string said;
  } cases[] = {
      {{"train", "--agent", tiny, "--eval-episodes", "9223372036854775807"}, {}, 2,
       "--eval-episodes: must be a whole number from 0 to 100000"},
      {{"train", "--agent", tiny, "--cycles", "99999999999999999999"}, {}, 2,
       "--cycles: must be a whole number from 1 to 10000000"},
      {{"benchmark", "--agent", tiny, "--steps", "9223372036854775807"}, {}, 2,
       "--steps: must be a whole number from 0 to 1000000"},
      {{"record", "--agent", tiny, "--steps", "100001"}, {}, 2, "--steps: must be a whole number from 0 to 100000"},
      {{"sim", "--env", "balance", "--listen", "127.0.0.1:0", "--max-sessions", "99999999999999999999"}, {}, 2,
       "--max-sessions: must be a whole number of at least 1, got '99999999999999999999'"},
      {{"train", "--agent", tiny}, {{"ZORVAN_TORCH_THREADS", "1000000"}}, 1,
       "ZORVAN_TORCH_THREADS='1000000' is not a whole number from 1 to 1024"},
      {{"validate", "--agent", tiny}, {{"ZORVAN_BLAS_THREADS", "0"}}, 1,
       "ZORVAN_BLAS_THREADS='0' is not a whole number from 1 to 1024"},
      {{"package", "--agent", tiny}, {{"ZORVAN_LEARNER_THREADS", "lots"}}, 1,
       "ZORVAN_LEARNER_THREADS='lots' is not an integer"},
      {{"train", "--agent", tiny}, {{"ZORVAN_CHECKPOINT_MIN_INTERVAL_S", "nan"}}, 1,
       "ZORVAN_CHECKPOINT_MIN_INTERVAL_S='nan' is not a finite number from 0 to 86400"},
      {{"train", "--agent", tiny}, {{"ZORVAN_SIM_RETRY_BACKOFF_S", "-1"}}, 1,
       "ZORVAN_SIM_RETRY_BACKOFF_S='-1' is not a finite number from 0 to 30"},
      {{"validate", "--agent", tiny}, {{"ZORVAN_SIM_DEADLINE_S", "inf"}}, 1,
       "ZORVAN_SIM_DEADLINE_S must be a positive number of seconds up to 86400, got 'inf'"},
      {{"train", "--agent", tiny}, {{"ZORVAN_SIM_MAX_REPLY_BYTES", "99999999999"}}, 1,
       "ZORVAN_SIM_MAX_REPLY_BYTES must be a positive number of bytes up to 2147483647"},
      {{"train", "--agent", tiny}, {{"ZORVAN_MAX_INPUT_FILE_BYTES", "0"}}, 1,
       "ZORVAN_MAX_INPUT_FILE_BYTES='0' is not a whole number from 1 to 4294967296"},
      {{"train", "--agent", many_workers}, {}, 1, "resources.workers\n  Input should be less than or equal to 1024"},
      {{"validate", "--agent", wide}, {}, 1, "model.fc_layers.0\n  Input should be less than or equal to 16384"},
      {{"train", "--agent", "/dev/zero"}, {}, 1, "the agent file '/dev/zero' is not a regular file"},
      {{"validate", "--agent", tiny, "--config", "/dev/zero"}, {}, 1,
       "the trainer configuration '/dev/zero' is not a regular file"},
      {{"serve", "--listen", "127.0.0.1:1", "--job-root", dir.file("jobs"), "--token-file", "/dev/zero"}, {}, 1,
       "the --token-file '/dev/zero' is not a regular file"},
      {{"train", "--agent", tiny}, {{"ZORVAN_MAX_INPUT_FILE_BYTES", "10"}}, 1, "more than the limit of 10"},
      {{"train", "--agent", latin1}, {}, 1,
       "Agent JSON is not valid UTF-8: the text at sensors.0.description"},
      {{"validate", "--agent", typo}, {}, 1, "top_skill\n  unknown skill 'ghost'"},
      {{"train", "--agent", tiny, "--config", v2_sims}, {}, 1, "target.v2.num_sims must be a whole number from 1 to 1024"},
      {{"train", "--agent", tiny, "--config", v2_logs}, {}, 1,
       "target.v2.node_log_max_mb must be a whole number from 1 to 1048576"},
      {{"train", "--agent", tiny, "--config", R"({"target": {"v2": {"sim_env": "balance", "num_simz": 2}}})"}, {}, 1,
       "target.v2.num_simz\n  Extra inputs are not permitted"},
      {{"train", "--agent", tiny, "--config",
        R"({"target": {"v2": {"sim_env": "balance", "desired_training_cycles": 0}}})"},
       {}, 1, "target.v2.desired_training_cycles\n  Input should be a whole number of at least 1"},
      {{"train", "--agent", tiny, "--config",
        R"({"target": {"v2": {"sim_env": "balance", "redis_unreachable_s": 9223372036854775807}}})"},
       {}, 1, "target.v2.redis_unreachable_s must be a whole number from 1 to 86400"},
      {{"rollhouse", "--agent", tiny, "--ppo-config", R"({"learning_rat": 1})"}, {}, 1,
       "--ppo-config.learning_rat: Extra inputs are not permitted"},
      {{"rollhouse", "--legacy", "--agent", tiny, "--ppo-config", R"({"gamma": 2})"}, {}, 1,
       "--ppo-config.gamma: must be within [0, 1], not 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    const RunResult r = zorvan.run(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.said), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("bad_alloc"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Training (1/"), std::string::npos) << r.output;
  }
}

// A program whose output pipe has no reader any more (a dead peer, `| head`)
// gets an error from its write, not SIGPIPE: it ends as it would have, by
// no signal. The pipe's read end is closed before the program starts, so
// its first write meets it; the program starts with SIGPIPE at its default.
TEST_F(CliBadInputTest, AWriteToAClosedPipeEndsNoProgramBySignal) {
  const std::string sim_program = (fs::path(zorvan_test::zorvan_binary()).parent_path() / "zorvan-sim").string();
  const std::vector<std::vector<std::string>> commands = {
      {zorvan_test::zorvan_binary(), "--help"},
      {zorvan_test::zorvan_binary(), "sim", "--help"},  // handed over to zorvan-sim
      {sim_program, "--help"},
  };
  for (const auto& argv : commands) {
    SCOPED_TRACE(argv[0] + " " + argv[1]);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // SIGPIPE at its default in the child, whatever this process does with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    ASSERT_EQ(spawned, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  }
}

// Ctrl-C during the evaluation after training ends the run at once with the
// interrupt's status, the trained checkpoint kept.
TEST_F(CliBadInputTest, CtrlCIsHonouredDuringTheEvaluation) {
  auto options = zorvan.options_for("evaluation.log");
  const fs::path work = dir.path() / "evaluation";
  zorvan_test::ChildProcess child({zorvan_test::zorvan_binary(), "train", "--agent", agent("plain.json"), "--workdir",
                                   work.string(), "--eval-episodes", "100000"},
                                  options);
  ASSERT_TRUE(zorvan_test::eventually(
      [&] { return read_text(*options.log_file).find("Evaluating 'balance' over 100000 episodes") != std::string::npos; },
      180s))
      << read_text(*options.log_file);
  child.signal(SIGINT);
  const auto code = child.wait(30s);
  ASSERT_TRUE(code.has_value()) << "the run did not end:\n" << read_text(*options.log_file);
  EXPECT_EQ(*code, 130) << read_text(*options.log_file);
  EXPECT_TRUE(fs::exists(work / "checkpoints" / "balance" / "checkpoint.json"));
}

}  // namespace
