// The event path's node commands at start, as processes: each waits for a
// Redis server that is not up yet (logging every wait) and goes on once it
// is, or fails with the cause when its wait runs out; the episode managers
// refuse a checkpoint folder they cannot write before anything starts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/process_run.h"
#include "support/redis_server.h"
#include "support/test_helpers.h"
#include "support/test_support.h"
#include "zorvan_core/agent.h"

namespace {

using namespace std::chrono_literals;
using zorvan_test::eventually;
using zorvan_test::read_text;
namespace fs = std::filesystem;

// Runs the node commands as child processes against a Redis server that the tests stop and
// restart, and judges them by exit code and log text. node_kinds() lists how to call each command,
// and NodeStartup::start() turns an entry into a running process with its wait time and log file.
// The tests loop over that list, so a new entry is covered by the two waiting tests at once, and
// by the checkpoint test if its name begins with "rollhouse". Log paths are rebuilt from the
// entry's name wherever they are read, so they must be put together the same way as at the start.
std::string example(const char* path) { return (fs::path(zorvan_test::source_dir()) / path).string(); }

// The command line of each node, against `url`, checkpoints under `dir`.
struct NodeKind {
  // Goes into log file names and failure traces, and its beginning selects the episode managers in
  // the checkpoint test.
  const char* name;
  // Gives the arguments without the binary, which start() puts in front.
  std::function<std::vector<std::string>(const std::string& url, const fs::path& dir)> argv;
};

const std::vector<NodeKind>& node_kinds() {
  // Built on the first call and kept, so the references handed out stay valid for the whole run.
  static const std::vector<NodeKind> kinds{
      {"sim",
       [](const std::string& url, const fs::path&) {
         return std::vector<std::string>{"sim", "--env", "balance", "--redis-url", url, "--sim-id", "sim-0"};
       }},
      {"skill",
       [](const std::string&, const fs::path&) {
         const std::string agent =
             zorvan_core::Agent::load(example("examples/balance/balance_agent.json"))->to_json_text(0);
         // This command line carries no URL: the skill node finds the server through REDIS_URL,
         // which start() sets for all kinds.
         return std::vector<std::string>{"skill", "--agent-json", agent, "--skill-to-train", "balance"};
       }},
      {"rollhouse",
       [](const std::string& url, const fs::path& dir) {
         // "ck" under `dir` is the path the checkpoint test blocks with a plain file; the two must
         // stay the same.
         return std::vector<std::string>{
             "rollhouse",          "--agent", example("examples/balance/balance_agent.json"),
             "--redis-url",        url,       "--checkpoint-dir",
             (dir / "ck").string()};
       }},
      {"rollhouse --legacy",
       [](const std::string& url, const fs::path& dir) {
         return std::vector<std::string>{"rollhouse",
                                         "--legacy",
                                         "--agent",
                                         example("examples/balance/balance_agent.json"),
                                         "--redis-url",
                                         url,
                                         "--checkpoint-dir",
                                         (dir / "ck").string(),
                                         "--sim-answer-timeout",
                                         "1"};
       }},
  };
  return kinds;
}

class NodeStartup : public ::testing::Test {
 protected:
  // `wait_s` is passed on as ZORVAN_REDIS_WAIT_TIMEOUT: "120" outlasts the late start, "1" runs
  // out quickly.
  std::unique_ptr<zorvan_test::ChildProcess> start(const NodeKind& kind, const std::string& wait_s,
                                                   const fs::path& log) {
    std::vector<std::string> argv = kind.argv(redis.url(), dir.path());
    argv.insert(argv.begin(), zorvan_test::zorvan_binary());
    zorvan_test::ChildOptions options;
    options.log_file = log;
    // The tests search the logs for messages, so the level is fixed here and not left to the
    // environment of the test run.
    options.env = {{"REDIS_URL", redis.url()},
                   {"ZORVAN_REDIS_WAIT_TIMEOUT", wait_s},
                   {"ZORVAN_HISTORIAN_MONIKER", "none"},
                   {"ZORVAN_LOG_LEVEL", "info"}};
    options.unset_env = {"AGENT_JSON", "SKILL_TO_TRAIN", "ZORVAN_SCALE_VIA_CLUSTER", "KUBECONFIG"};
    return std::make_unique<zorvan_test::ChildProcess>(std::move(argv), options);
  }

  // The server has a password so that the late-start test can check that no node writes it to its
  // log.
  zorvan_test::RedisServer redis{{.password = "hunter2"}};
  zorvan_test::TempDir dir{"node-startup"};
};

// All nodes are started while the server is down, and it comes back only after the wait message
// has been looked for in each log.
TEST_F(NodeStartup, EveryNodeWaitsForALateRedisAndGoesOn) {
  redis.stop();
  std::vector<std::unique_ptr<zorvan_test::ChildProcess>> nodes;
  // Started in list order, so nodes[i] belongs to node_kinds()[i] in the loop further down.
  for (const auto& kind : node_kinds())
    nodes.push_back(start(kind, "120", dir.path() / (std::string(kind.name) + ".log")));
  for (const auto& kind : node_kinds()) {
    SCOPED_TRACE(kind.name);
    const fs::path log = dir.path() / (std::string(kind.name) + ".log");
    EXPECT_TRUE(
        eventually([&] { return read_text(log).find("Waiting for Redis: Cannot connect") != std::string::npos; }, 60s))
        << read_text(log);
  }
  // The nodes got their URL before this, so the server has to come back at the same address with
  // the same password.
  redis.restart();
  for (size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(node_kinds()[i].name);
    const fs::path log = dir.path() / (std::string(node_kinds()[i].name) + ".log");
    EXPECT_TRUE(eventually([&] { return read_text(log).find("is reachable after") != std::string::npos; }, 60s))
        << read_text(log);
    EXPECT_EQ(read_text(log).find("hunter2"), std::string::npos) << "the password is never shown";
  }
  for (auto& node : nodes) node->stop();
}

// With a wait of one second the node has to give up by itself; the 60 s below is just the test's
// outer limit.
TEST_F(NodeStartup, EveryNodeFailsWithTheCauseWhenItsWaitRunsOut) {
  redis.stop();
  for (const auto& kind : node_kinds()) {
    SCOPED_TRACE(kind.name);
    const fs::path log = dir.path() / (std::string(kind.name) + "-gone.log");
    auto node = start(kind, "1", log);
    // The log is read after the exit, so the closing message is already in it.
    ASSERT_EQ(node->wait(60s), std::optional<int>(1)) << read_text(log);
    EXPECT_NE(read_text(log).find("ZORVAN_REDIS_WAIT_TIMEOUT sets how long a node waits for Redis"), std::string::npos)
        << read_text(log);
  }
}

// The server stays up throughout this test, so a missing Redis cannot be what makes the managers
// exit with 1.
TEST_F(NodeStartup, EpisodeManagersRefuseACheckpointFolderTheyCannotWrite) {
  // A file where the folder should be: not even root can write into it.
  const fs::path blocker = dir.path() / "ck";
  std::ofstream(blocker) << "not a folder";
  for (const auto& kind : node_kinds()) {
    // A prefix match at position 0: it keeps "rollhouse" and "rollhouse --legacy" and skips "sim"
    // and "skill".
    if (std::string(kind.name).rfind("rollhouse", 0) != 0) continue;
    SCOPED_TRACE(kind.name);
    const fs::path log = dir.path() / (std::string(kind.name) + "-ck.log");
    auto node = start(kind, "30", log);
    ASSERT_EQ(node->wait(60s), std::optional<int>(1)) << read_text(log);
    const std::string output = read_text(log);
    EXPECT_NE(output.find("zorvan rollhouse: --checkpoint-dir: "), std::string::npos) << output;
    // The message has to name the refused path, so that the user sees which folder is meant.
    EXPECT_NE(output.find(blocker.string()), std::string::npos) << output;
    EXPECT_EQ(output.find("Waiting for Redis"), std::string::npos) << "refused before anything starts";
  }

  // The V2 runner, which hands its folder to its manager, refuses it before
  // it starts any node.
  const fs::path config = dir.path() / "v2.json";
  std::ofstream(config) << R"({"target": {"type": "v2", "v2": {"sim_env": "balance", "checkpoint_dir": ")"
                        << blocker.string() << R"("}}})";
  const fs::path log = dir.path() / "v2-ck.log";
  zorvan_test::ChildOptions options;
  options.log_file = log;
  options.cwd = dir.path();
  options.env = {{"ZORVAN_HISTORIAN_MONIKER", "none"}};
  // Without these the runner picks up neither a server nor a binary from the shell that runs the
  // tests.
  options.unset_env = {"REDIS_URL", "ZORVAN_BINARY"};
  zorvan_test::ChildProcess train({zorvan_test::zorvan_binary(), "train", "--agent",
                                   example("examples/balance/balance_agent.json"), "--config", config.string()},
                                  options);
  ASSERT_EQ(train.wait(60s), std::optional<int>(1)) << read_text(log);
  EXPECT_NE(read_text(log).find(blocker.string()), std::string::npos) << read_text(log);
  // The folder is named in the log and no "Started" line is there, which together show that the
  // refusal came first.
  EXPECT_EQ(read_text(log).find("Started"), std::string::npos) << read_text(log);
}

}  // namespace
