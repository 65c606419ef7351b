// Event-path nodes as real `zorvan` processes on the README's stream names,
// for the fleet and churn tests: simulators, a skill node and an episode
// manager on one test Redis, each logging to its own file in the test's
// folder. Use from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/process_run.h"
#include "support/redis_server.h"
#include "support/test_helpers.h"
#include "support/test_support.h"
#include "zorvan_core/agent.h"
#include "zorvan_core/events/stream_client.h"

namespace zorvan_test {

// Starts event-path nodes as child processes that meet on four fixed streams of the fixture's own
// Redis server, and hands tests their logs. sim(), skill() and rollhouse() build a command line
// and pass it to node(), which adds the binary, the log file and the environment. Simulators read
// SIM_INPUT and write SIM_INFO; the skill node takes SIM_INFO as its input and answers on ACTIONS.
// Member order matters: `client` is built from the URL of `redis`, so the server has to be
// declared first.
class NodeProcesses : public ::testing::Test {
 public:
  static constexpr const char* SIM_INFO = "plexora.sim.info";
  static constexpr const char* SIM_INPUT = "plexora.sim.input";
  static constexpr const char* ACTIONS = "plexora.skill.actions";
  static constexpr const char* UPDATES = "plexora.skill.model_update";

 protected:
  using Env = std::vector<std::pair<std::string, std::string>>;

  // `node_env`: set for every node this fixture starts.
  explicit NodeProcesses(const std::string& dir_name, Env node_env = {})
      : dir(dir_name), node_env_(std::move(node_env)) {}

  // `name` picks the log file, so log_of() must be given the same name, and two processes under
  // one name would share a file.
  std::unique_ptr<ChildProcess> node(const std::string& name, std::vector<std::string> args, Env env = {}) {
    args.insert(args.begin(), zorvan_binary());
    ChildOptions options;
    options.log_file = dir.path() / (name + ".log");
    options.env = std::move(env);
    options.env.push_back({"ZORVAN_HISTORIAN_MONIKER", "none"});
    // The fixture-wide settings go in last, after the caller's own and the moniker.
    options.env.insert(options.env.end(), node_env_.begin(), node_env_.end());
    // Removed so that a value set in the shell running the tests cannot change what a node does.
    options.unset_env = {"AGENT_JSON", "SKILL_TO_TRAIN", "ZORVAN_SCALE_VIA_CLUSTER", "KUBECONFIG",
                         "ZORVAN_SIM_COMMAND_TIMEOUT_S"};
    return std::make_unique<ChildProcess>(std::move(args), options);
  }
  // `run` goes into the log name and nowhere else: sim("s1", 1) logs to s1-1.log while the node is
  // still s1, so a simulator started again under its id gets a log of its own.
  std::unique_ptr<ChildProcess> sim(const std::string& id, int run = 0) {
    return node(id + "-" + std::to_string(run), {"sim", "--env", "balance", "--redis-url", redis.url(), "--sim-id",
                                                 id, "--sim-input-topic", SIM_INPUT, "--sim-info-topic", SIM_INFO});
  }
  // The topics travel in the environment here, where the other two kinds take them as flags.
  std::unique_ptr<ChildProcess> skill(const std::string& name = "skill") {
    return node(name, {"skill", "--agent-json", agent_json, "--skill-to-train", "balance"},
                {{"REDIS_URL", redis.url()},
                 {"ZORVAN_SKILL_INPUT_TOPIC", SIM_INFO},
                 {"ZORVAN_SKILL_ACTIONS_TOPIC", ACTIONS},
                 {"ZORVAN_MODEL_UPDATE_TOPIC", UPDATES}});
  }
  // `cycles` 0: until stopped.
  std::unique_ptr<ChildProcess> rollhouse(const std::vector<std::string>& sim_ids, int64_t cycles,
                                          const std::string& name = "rollhouse", std::vector<std::string> extra = {},
                                          Env env = {}) {
    // `ppo_config` is read at this point, so a test that needs other settings assigns it before
    // the call.
    std::vector<std::string> args = {"rollhouse", "--agent", source("examples/balance/balance_agent.json").string(),
                                     "--redis-url", redis.url(), "--sim-info-topic", SIM_INFO, "--sim-input-topic",
                                     SIM_INPUT, "--skill-action-topic", ACTIONS, "--model-update-topic", UPDATES,
                                     "--checkpoint-dir", (dir.path() / "checkpoints").string(),
                                     "--ppo-training-samples", "2000", "--desired-training-cycles",
                                     std::to_string(cycles), "--ppo-config", ppo_config};
    // The flag is repeated for each id; `extra` follows after all the fixture's own arguments.
    for (const auto& id : sim_ids) args.insert(args.end(), {"--sim-id", id});
    args.insert(args.end(), extra.begin(), extra.end());
    return node(name, args, std::move(env));
  }
  static std::filesystem::path source(const std::string& relative) {
    return std::filesystem::path(source_dir()) / relative;
  }
  std::string log_of(const std::string& name) { return read_text(dir.path() / (name + ".log")); }

  // The manager's learner settings: small and fast unless a test needs learning.
  std::string ppo_config = R"({"fcnet_hiddens": [16, 16]})";
  RedisServer redis;
  zorvan_core::events::StreamClient client{zorvan_core::events::RedisUrl::parse(redis.url())};
  TempDir dir;
  std::string agent_json =
      zorvan_core::Agent::load(source("examples/balance/balance_agent.json").string())->to_json_text(0);

 private:
  Env node_env_;
};

}  // namespace zorvan_test
