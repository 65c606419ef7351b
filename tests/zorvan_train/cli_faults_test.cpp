// `zorvan train` under faults, as a user meets them: interrupts and kills,
// checkpoints that cannot be loaded, a checkpoint location that holds the
// user's own files, secrets in the configuration, and the telemetry a run
// leaves in a file. Every run is the built binary in a child process,
// stopped by its pid.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>

#include "support/process_run.h"
#include "support/test_helpers.h"
#include "support/test_support.h"
#include "trainer/training_agents.h"
#include "zorvan_core/json.h"

namespace {

namespace fs = std::filesystem;
using zorvan_core::Value;
using namespace std::chrono_literals;
using zorvan_test::read_text;
using zorvan_test::RunResult;

// Every file under `dir` with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_text(e.path());
  return out;
}

// Names in `dir` that a checkpoint write leaves only when it was interrupted.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(".tmp-") != std::string::npos || name.find(".old-") != std::string::npos) out.push_back(name);
  }
  return out;
}

int64_t iteration_of(const fs::path& checkpoint) {
  return zorvan_core::json_loads(read_text(checkpoint / "checkpoint.json")).at("iteration").as_int();
}

class CliFaultsTest : public ::testing::Test {
 protected:
  // The balance agent, small enough to train in a second; `layers` is its
  // hidden layer sizes.
  std::string tiny_balance(int64_t cycles, const std::string& name = "tiny_balance.json",
                           Value layers = Value::list({8})) {
    Value json = h12_test::read_json(h12_test::example("balance/balance_agent.json"));
    json["skills"].items()[0]["skill_config"] =
        Value::dict({{"learning", Value::dict({{"train_batch_size", 200}, {"training_cycles", cycles}})},
                     {"model", Value::dict({{"fc_layers", layers}})}});
    const std::string path = dir.file(name);
    std::ofstream(path) << zorvan_core::json_dumps(json);
    return path;
  }
  std::vector<std::string> train_args(const std::string& agent, const fs::path& workdir) {
    return {"train", "--agent", agent, "--workdir", workdir.string(), "--eval-episodes", "0"};
  }

  zorvan_test::TempDir dir{"cli-faults"};
  zorvan_test::ZorvanRuns zorvan{dir, {{"ZORVAN_SIM_DEADLINE_S", "5"}, {"ZORVAN_HISTORIAN_MONIKER", "none"}}};
};

// An interrupt ends the run at the next cycle boundary with a checkpoint of
// the last completed cycle and its ONNX file; the next run continues there.
TEST_F(CliFaultsTest, AnInterruptKeepsTheLastCompletedCycle) {
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo == SIGINT ? "SIGINT" : "SIGTERM");
    const fs::path work = dir.path() / ("work-" + std::to_string(signo));
    const fs::path checkpoint = work / "checkpoints" / "balance";
    // No saves during the run: what is on disk afterwards was written on the way out.
    auto options = zorvan.options_for("interrupted-" + std::to_string(signo) + ".log",
                               {{"ZORVAN_CHECKPOINT_MIN_INTERVAL_S", "3600"}});
    auto args = train_args(tiny_balance(1000), work);
    args.insert(args.begin(), zorvan_test::zorvan_binary());
    zorvan_test::ChildProcess child(args, options);
    ASSERT_TRUE(zorvan_test::eventually(
        [&] { return read_text(*options.log_file).find("Training (3/1000)") != std::string::npos; }, 120s))
        << read_text(*options.log_file);
    child.signal(signo);
    const auto code = child.wait(60s);
    ASSERT_TRUE(code.has_value()) << "the run did not end";
    EXPECT_EQ(*code, 130);
    const std::string text = read_text(*options.log_file);
    int64_t last_reported = 0;
    for (int64_t n = 1; n < 1000; ++n)
      if (text.find("Training (" + std::to_string(n) + "/1000)") != std::string::npos) last_reported = n;
    ASSERT_TRUE(fs::exists(checkpoint / "checkpoint.json")) << text;
    EXPECT_TRUE(fs::exists(checkpoint / "balance.onnx"));
    EXPECT_EQ(iteration_of(checkpoint), last_reported) << "the checkpoint holds the last completed cycle";
    EXPECT_TRUE(leftovers(checkpoint.parent_path()).empty());

    const RunResult next = zorvan.run(train_args(tiny_balance(1, "next.json"), work));
    EXPECT_EQ(next.status, 0) << next.output;
    EXPECT_NE(next.output.find("Found checkpoint, continuing training..."), std::string::npos);
    EXPECT_EQ(iteration_of(checkpoint), last_reported + 1);
  }
}

// A killed run loses at most the cycles since its last checkpoint; the next
// run finds a complete one and nothing left over.
TEST_F(CliFaultsTest, AKilledRunLeavesACheckpointTheNextRunContinuesFrom) {
  const fs::path work = dir.path() / "killed";
  const fs::path checkpoint = work / "checkpoints" / "balance";
  auto options = zorvan.options_for("killed.log", {{"ZORVAN_CHECKPOINT_MIN_INTERVAL_S", "0"}});
  auto args = train_args(tiny_balance(1000), work);
  args.insert(args.begin(), zorvan_test::zorvan_binary());
  zorvan_test::ChildProcess child(args, options);
  ASSERT_TRUE(zorvan_test::eventually(
      [&] { return read_text(*options.log_file).find("Training (4/1000)") != std::string::npos; }, 120s))
      << read_text(*options.log_file);
  child.signal(SIGKILL);
  ASSERT_TRUE(child.wait(30s).has_value());

  const RunResult next = zorvan.run(train_args(tiny_balance(1, "next.json"), work));
  EXPECT_EQ(next.status, 0) << next.output;
  EXPECT_NE(next.output.find("Found checkpoint, continuing training..."), std::string::npos) << next.output;
  EXPECT_GE(iteration_of(checkpoint), 4) << "at least the cycles saved before the kill, plus one";
  EXPECT_TRUE(leftovers(checkpoint.parent_path()).empty());
}

// A checkpoint that cannot be loaded stops the run with an error naming the
// file and the reason, and stays byte for byte as it was;
// --restart-from-scratch moves it aside and trains anew.
TEST_F(CliFaultsTest, ACheckpointThatCannotBeLoadedIsNeverReplaced) {
  const fs::path trained = dir.path() / "trained";
  const std::string agent = tiny_balance(1);
  ASSERT_EQ(zorvan.run(train_args(agent, trained)).status, 0);
  const fs::path original = trained / "checkpoints" / "balance";
  const fs::path weights = fs::path("policies") / "default_policy" / "weights.pt";
  const fs::path policy_json = fs::path("policies") / "default_policy" / "checkpoint.json";

  auto edit_json = [](const fs::path& file, const std::function<void(Value&)>& change) {
    Value v = zorvan_core::json_loads(read_text(file));
    change(v);
    std::ofstream(file, std::ios::trunc) << zorvan_core::json_dumps(v);
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path& checkpoint)> damage;
    std::string agent;
    std::string named;   // the file the error names
    std::string reason;  // words of the reason
  } cases[] = {
      {"truncated weights",
       [&](const fs::path& c) { fs::resize_file(c / weights, fs::file_size(c / weights) / 2); }, agent,
       weights.string(), "truncated or corrupted"},
      {"empty weights file", [&](const fs::path& c) { std::ofstream(c / weights, std::ios::trunc); }, agent,
       weights.string(), "truncated or corrupted"},
      {"wrong format version",
       [&](const fs::path& c) { edit_json(c / "checkpoint.json", [](Value& v) { v["format_version"] = 99; }); },
       agent, "checkpoint.json", "unsupported format_version"},
      {"changed spaces",
       [&](const fs::path& c) {
         // Same shapes, other bounds: the weights would load, the spaces differ.
         edit_json(c / policy_json,
                   [](Value& v) { v["observation_space"]["spaces"]["observation"]["low"].items()[0] = Value(-5.0); });
       },
       agent, policy_json.string(), "spaces"},
      {"changed layers", [](const fs::path&) {}, tiny_balance(1, "wide.json", Value::list({32, 32})),
       weights.string(), "Checkpoint file"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path work = dir.path() / ("case-" + std::to_string(n++));
    const fs::path checkpoint = work / "checkpoints" / "balance";
    fs::create_directories(checkpoint.parent_path());
    fs::copy(original, checkpoint, fs::copy_options::recursive);
    c.damage(checkpoint);
    const auto before = snapshot(checkpoint);

    const RunResult r = zorvan.run(train_args(c.agent, work));
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("zorvan train: error:"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find((checkpoint / c.named).string()), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(c.reason), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("[error]"), std::string::npos) << "the reason is in the log too";
    EXPECT_NE(r.output.find("--restart-from-scratch"), std::string::npos);
    EXPECT_EQ(snapshot(checkpoint), before) << "the checkpoint is byte for byte unchanged";
    EXPECT_TRUE(leftovers(checkpoint.parent_path()).empty());

    if (std::string(c.what) == "truncated weights") {
      auto args = train_args(c.agent, work);
      args.push_back("--restart-from-scratch");
      const RunResult fresh = zorvan.run(args);
      EXPECT_EQ(fresh.status, 0) << fresh.output;
      EXPECT_NE(fresh.output.find("Moved the checkpoint of 'balance' aside to"), std::string::npos);
      fs::path aside;
      for (const auto& e : fs::directory_iterator(checkpoint.parent_path()))
        if (e.path().filename().string().rfind("balance.set-aside-", 0) == 0) aside = e.path();
      ASSERT_FALSE(aside.empty()) << "the old checkpoint was moved, not deleted";
      EXPECT_EQ(snapshot(aside), before);
      EXPECT_EQ(iteration_of(checkpoint), 1) << "trained from scratch";
    }
  }
}

// The optimizer state is optional: without it the weights are restored with
// a fresh optimizer, and the run says so.
TEST_F(CliFaultsTest, AMissingOptimizerFileRestoresTheWeightsAndSaysSo) {
  const fs::path work = dir.path() / "no-optimizer";
  const std::string agent = tiny_balance(1);
  ASSERT_EQ(zorvan.run(train_args(agent, work)).status, 0);
  fs::remove(work / "checkpoints" / "balance" / "policies" / "default_policy" / "optimizer.pt");
  const RunResult r = zorvan.run(train_args(agent, work));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("holds no optimizer state for policy 'default_policy'; its weights are restored with a "
                          "fresh optimizer"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(iteration_of(work / "checkpoints" / "balance"), 2);
}

// A fresh run says nothing misleading about a checkpoint; a location that
// holds the user's own files is refused before training, the files untouched.
TEST_F(CliFaultsTest, ACheckpointLocationHoldingUserFilesIsRefused) {
  const fs::path work = dir.path() / "user-files";
  const RunResult fresh = zorvan.run(train_args(tiny_balance(1), work));
  EXPECT_EQ(fresh.status, 0) << fresh.output;
  EXPECT_EQ(fresh.output.find("Skill checkpoint exists, but directory does not exist"), std::string::npos);
  EXPECT_NE(fresh.output.find("No checkpoint at"), std::string::npos) << fresh.output;

  const fs::path mine = dir.path() / "mine";
  fs::create_directories(mine / "balance");
  std::ofstream(mine / "balance" / "thesis.tex") << "years of work";
  auto args = train_args(tiny_balance(1), work);
  args.insert(args.end(), {"--checkpoint-dir", mine.string()});
  const RunResult r = zorvan.run(args);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("Refusing to replace " + (mine / "balance").string()), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("outside the working directory"), std::string::npos) << r.output;
  EXPECT_EQ(snapshot(mine), (std::map<std::string, std::string>{{"balance/thesis.tex", "years of work"}}));
  EXPECT_EQ(r.output.find("Training (1/1)"), std::string::npos) << "found before the first cycle";

  // A location that cannot be written is found before the first cycle too.
  const fs::path blocked = dir.path() / "blocked";
  std::ofstream(blocked) << "a file where a folder should be";
  auto blocked_args = train_args(tiny_balance(1), work);
  blocked_args.insert(blocked_args.end(), {"--checkpoint-dir", (blocked / "sub").string()});
  const RunResult b = zorvan.run(blocked_args);
  EXPECT_NE(b.status, 0);
  EXPECT_NE(b.output.find((blocked / "sub").string()), std::string::npos) << b.output;
  EXPECT_EQ(b.output.find("Training (1/1)"), std::string::npos) << b.output;
}

// Passwords in URLs, tokens and keys of the configuration appear in no file
// the run writes (checkpoint, ONNX file, telemetry) nor in its output; the
// telemetry file holds every event of the run, from validation on.
TEST_F(CliFaultsTest, SecretsStayOutOfEveryFileAndTelemetryReachesTheFile) {
  const fs::path work = dir.path() / "secrets";
  const std::string config = dir.file("config.json");
  std::ofstream(config) << R"({"target": {"type": "local",
                                          "v2": {"redis_url": "redis://admin:RedisPw-SECRET1@127.0.0.1:6379/0"}},
                               "env": {"init": {"api_token": "Tok-SECRET2", "license_key": "Key-SECRET3"}}})";
  const fs::path telemetry = work / "telemetry.jsonl";
  auto args = train_args(tiny_balance(2), work);
  args.insert(args.end(), {"--config", config});
  const RunResult r = zorvan.run(args, {{"ZORVAN_HISTORIAN_MONIKER", "file:" + telemetry.string()},
                                        {"ZORVAN_CHECKPOINT_MIN_INTERVAL_S", "0"}});
  ASSERT_EQ(r.status, 0) << r.output;
  const auto files = snapshot(work);
  ASSERT_TRUE(files.count("checkpoints/balance/checkpoint.json"));
  for (const char* secret : {"RedisPw-SECRET1", "Tok-SECRET2", "Key-SECRET3"}) {
    for (const auto& [name, bytes] : files) EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " in " << name;
    EXPECT_EQ(r.output.find(secret), std::string::npos) << secret << " in the output";
  }
  const std::string events = read_text(telemetry);
  for (const char* sub : {"validation-start", "validation-skill-result", "validation-complete", "skill-transition",
                          "training-start", "skill-training-cycle", "training-summary"})
    EXPECT_NE(events.find(std::string("\"category_sub\":\"") + sub + "\""), std::string::npos) << sub;
  // The start line follows the built algorithm.
  EXPECT_LT(r.output.find("algo-initialized"), r.output.find("Training Skill for 2 cycles..."));
}

}  // namespace

namespace {

class SimFaultsTest : public CliFaultsTest {
 protected:
  std::unique_ptr<zorvan_test::ChildProcess> start_sim(const std::string& log_name) {
    auto options = zorvan.options_for(log_name);
    auto sim = std::make_unique<zorvan_test::ChildProcess>(
        std::vector<std::string>{zorvan_test::zorvan_binary(), "sim", "--env", "balance", "--listen", address},
        options);
    EXPECT_TRUE(zorvan_test::wait_for_port(port, std::chrono::seconds(30))) << read_text(*options.log_file);
    return sim;
  }
  const int port = zorvan_test::free_port();
  const std::string address = "127.0.0.1:" + std::to_string(port);
};

// A gRPC simulator killed and started again on the same port mid-run: the
// run reconnects, goes on and finishes.
TEST_F(SimFaultsTest, ARunSurvivesASimulatorRestart) {
  auto sim = start_sim("sim-1.log");
  const fs::path work = dir.path() / "restart";
  // The pauses between retries (at least 6 s in all) outlast a loaded
  // machine's start of the new simulator process.
  auto options = zorvan.options_for("restart.log", {{"ZORVAN_SIM_RETRY_BACKOFF_S", "4"}});
  auto args = train_args(tiny_balance(40), work);
  args.insert(args.end(), {"--sim-address", address});
  args.insert(args.begin(), zorvan_test::zorvan_binary());
  zorvan_test::ChildProcess child(args, options);
  ASSERT_TRUE(zorvan_test::eventually(
      [&] { return read_text(*options.log_file).find("Training (3/40)") != std::string::npos; }, 120s))
      << read_text(*options.log_file);
  sim->signal(SIGKILL);
  sim->wait(10s);
  sim = start_sim("sim-2.log");
  const auto code = child.wait(240s);
  ASSERT_TRUE(code.has_value()) << "the run did not end";
  const std::string text = read_text(*options.log_file);
  EXPECT_EQ(*code, 0) << text;
  EXPECT_NE(text.find("Training (40/40)"), std::string::npos) << text;
  EXPECT_NE(text.find("connecting again"), std::string::npos) << text;
  EXPECT_EQ(iteration_of(work / "checkpoints" / "balance"), 40);
}

// A simulator that stops answering ends the run within the deadline budget
// with an error naming it and the cause; the checkpoint of the completed
// cycles stays.
TEST_F(SimFaultsTest, AHangingSimulatorIsAClearErrorAndTheCheckpointStays) {
  auto sim = start_sim("sim.log");
  const fs::path work = dir.path() / "hang";
  auto options = zorvan.options_for("hang.log", {{"ZORVAN_SIM_RETRY_BACKOFF_S", "0.2"},
                                                 {"ZORVAN_SIM_DEADLINE_S", "2"},
                                                 {"ZORVAN_SIM_STEP_DEADLINE_S", "1"},
                                                 {"ZORVAN_CHECKPOINT_MIN_INTERVAL_S", "0"}});
  auto args = train_args(tiny_balance(1000), work);
  args.insert(args.end(), {"--sim-address", address});
  args.insert(args.begin(), zorvan_test::zorvan_binary());
  zorvan_test::ChildProcess child(args, options);
  ASSERT_TRUE(zorvan_test::eventually(
      [&] { return read_text(*options.log_file).find("Training (3/1000)") != std::string::npos; }, 120s))
      << read_text(*options.log_file);
  sim->signal(SIGSTOP);
  const auto code = child.wait(120s);
  sim->signal(SIGCONT);
  ASSERT_TRUE(code.has_value()) << "the run hangs with its simulator";
  const std::string text = read_text(*options.log_file);
  EXPECT_EQ(*code, 1) << text;
  EXPECT_NE(text.find("zorvan train: error:"), std::string::npos) << text;
  EXPECT_NE(text.find("Simulator at " + address), std::string::npos) << text;
  EXPECT_NE(text.find("no reply within"), std::string::npos) << text;
  EXPECT_GE(iteration_of(work / "checkpoints" / "balance"), 3);
  EXPECT_TRUE(fs::exists(work / "checkpoints" / "balance" / "balance.onnx"));
}

}  // namespace

namespace {

// The first interrupt waits for the cycle boundary, which a hanging
// simulator puts off; a second one ends the process at once.
TEST_F(SimFaultsTest, ASecondInterruptExitsAtOnce) {
  auto sim = start_sim("sim.log");
  // Step calls wait far longer than the test does, so only the second
  // interrupt can end the process in time, however loaded the machine is.
  auto options = zorvan.options_for("twice.log", {{"ZORVAN_SIM_STEP_DEADLINE_S", "120"}});
  auto args = train_args(tiny_balance(1000), dir.path() / "twice");
  args.insert(args.end(), {"--sim-address", address});
  args.insert(args.begin(), zorvan_test::zorvan_binary());
  zorvan_test::ChildProcess child(args, options);
  ASSERT_TRUE(zorvan_test::eventually(
      [&] { return read_text(*options.log_file).find("Training (2/1000)") != std::string::npos; }, 120s))
      << read_text(*options.log_file);
  sim->signal(SIGSTOP);
  // Two kinds, so the kernel cannot merge them into one pending signal.
  child.signal(SIGINT);
  child.signal(SIGTERM);
  // Well inside the simulator's step deadline.
  const auto code = child.wait(30s);
  sim->signal(SIGCONT);
  ASSERT_TRUE(code.has_value()) << "the second interrupt did not end the process";
  EXPECT_EQ(*code, 130);
}

}  // namespace

namespace {

// Input that is wrong in a way a user may well write: each is refused with a
// clear error naming what is wrong, before any training, and nothing crashes.
TEST_F(CliFaultsTest, BadInputIsAClearErrorNeverACrash) {
  auto agent_with = [&](const std::string& name, const std::function<void(Value&)>& change) {
    Value json = zorvan_core::json_loads(read_text(tiny_balance(1)));
    change(json);
    const std::string path = dir.file(name);
    std::ofstream(path) << zorvan_core::json_dumps(json);
    return path;
  };
  auto skill_of = [](Value& agent) -> Value& { return agent["skills"].items()[0]; };
  auto write = [&](const std::string& name, const std::string& text) {
    const std::string path = dir.file(name);
    std::ofstream(path) << text;
    return path;
  };
  const std::string agent = tiny_balance(1);
  const fs::path work = dir.path() / "bad";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string named;  // in the output
    std::vector<std::pair<std::string, std::string>> env = {};
  } cases[] = {
      {"a Discrete too large to allocate",
       {"--agent", agent_with("huge_n.json",
                              [&](Value& a) { skill_of(a)["action_space"]["n"] = int64_t{1} << 62; })},
       "Discrete n must be at most"},
      {"a Box whose element count overflows",
       {"--agent", agent_with("huge_box.json",
                              [&](Value& a) {
                                skill_of(a)["action_space"] = Value::dict(
                                    {{"type", "Box"},
                                     {"low", -1.0},
                                     {"high", 1.0},
                                     {"shape", Value::list({int64_t{1} << 32, int64_t{1} << 32, 4})}});
                              })},
       "has more than"},
      {"n given as true",
       {"--agent", agent_with("bool_n.json", [&](Value& a) { skill_of(a)["action_space"]["n"] = true; })},
       "must be an int, got True"},
      {"an agent without skills",
       {"--agent", agent_with("no_skills.json", [&](Value& a) { a["skills"] = Value::list(); })}, "has no skills"},
      {"training_cycles 0",
       {"--agent", agent_with("zero_cycles.json",
                              [&](Value& a) { skill_of(a)["skill_config"]["learning"]["training_cycles"] = 0; })},
       "training_cycles"},
      {"a learning rate that is not finite",
       {"--agent", write("nan_lr.json", [&] {
          std::string text = read_text(agent_with("lr.json", [&](Value& a) {
            skill_of(a)["skill_config"]["learning"]["learning_rate"] = 0.125;
          }));
          text.replace(text.find("0.125"), 5, "NaN");
          return text;
        }())},
       "learning_rate"},
      {"an unknown key under network",
       {"--agent", agent, "--config", write("network.json", R"({"network": {"adresses": ["127.0.0.1:1"]}})")},
       "network.adresses"},
      {"--cycles beyond the maximum", {"--agent", agent, "--cycles", "100000000"}, "--cycles"},
      {"an agent file over the size limit", {"--agent", agent}, "ZORVAN_MAX_INPUT_FILE_BYTES",
       {{"ZORVAN_MAX_INPUT_FILE_BYTES", "64"}}},
      {"a configuration file over the size limit",
       {"--agent", agent, "--config", write("big.json", "{\"env\": {}}" + std::string(20000, ' '))},
       "trainer configuration", {{"ZORVAN_MAX_INPUT_FILE_BYTES", "16000"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"train", "--workdir", work.string(), "--eval-episodes", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = zorvan.run(args, c.env);
    // 2 for what the command line itself refuses, 1 for a bad file.
    EXPECT_TRUE(r.status == 1 || r.status == 2) << "a clear refusal, not a crash: " << r.status << "\n" << r.output;
    EXPECT_NE(r.output.find(c.named), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Training (1/"), std::string::npos) << "refused before training";
  }
}

}  // namespace

namespace {

// The child processes of `pid` (every thread's).
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t child; in >> child;) out.push_back(child);
  }
  return out;
}

// Simulators the trainer started itself (network.launch) are started again
// when they die, and the run goes on.
TEST_F(CliFaultsTest, ALaunchedSimulatorThatDiesIsStartedAgain) {
  if (!fs::exists("/proc/self/task/" + std::to_string(::getpid()) + "/children"))
    GTEST_SKIP() << "no /proc children lists here";
  const std::string config = dir.file("launch.json");
  std::ofstream(config) << R"({"target": {"protocol": "grpc"},
                               "network": {"launch": ["{self}", "sim", "--env", "balance", "--listen", "{address}"]}})";
  const fs::path work = dir.path() / "launched";
  auto options = zorvan.options_for("launched.log", {{"ZORVAN_SIM_RETRY_BACKOFF_S", "0.3"}});
  auto args = train_args(tiny_balance(20), work);
  args.insert(args.end(), {"--config", config});
  args.insert(args.begin(), zorvan_test::zorvan_binary());
  zorvan_test::ChildProcess child(args, options);
  ASSERT_TRUE(zorvan_test::eventually(
      [&] { return read_text(*options.log_file).find("Training (3/20)") != std::string::npos; }, 120s))
      << read_text(*options.log_file);
  const auto sims = children_of(child.pid());
  ASSERT_FALSE(sims.empty()) << "the trainer started no simulator";
  for (pid_t sim : sims) ::kill(sim, SIGKILL);
  const auto code = child.wait(240s);
  ASSERT_TRUE(code.has_value()) << "the run did not end";
  const std::string text = read_text(*options.log_file);
  EXPECT_EQ(*code, 0) << text;
  EXPECT_NE(text.find("Training (20/20)"), std::string::npos) << text;
  EXPECT_NE(text.find("had exited; started again at"), std::string::npos) << text;
}

}  // namespace
