// The event-path runner's plan (argv, topic wiring, private server) and its
// child processes (stopped by pid).
#include "zorvan_train/v2/launcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/test_helpers.h"
#include "support/test_support.h"
#include "zorvan_core/json.h"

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

TEST_F(LauncherPlan, StreamsOfEveryNodeMeet) {
  const auto plan = plan_v2_run(*agent, "", v2(R"({"sim_env": "balance", "num_sims": 2, "checkpoint_dir": "/tmp/ck"})"),
                                7, "/bin/zorvan", 45678);
  ASSERT_TRUE(plan.redis);
  EXPECT_EQ(plan.redis_url, "redis://127.0.0.1:45678");
  EXPECT_EQ(plan.redis->port, 45678);
  EXPECT_EQ(plan.redis->dir, "/tmp/ck/logs");

  ASSERT_EQ(plan.sims.size(), 2u);
  const auto& rh = plan.rollhouse.argv;
  const auto& sim = plan.sims[1].argv;
  EXPECT_EQ(after(sim, "--sim-id"), "sim-1");
  EXPECT_EQ(after(sim, "--redis-url"), plan.redis_url);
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
  EXPECT_EQ(std::count(rh.begin(), rh.end(), "--sim-id"), 2);
  EXPECT_EQ(env_of(plan.rollhouse, "REDIS_URL"), plan.redis_url);
}

TEST_F(LauncherPlan, AConfiguredServerIsUsedAndBadSettingsAreNamed) {
  const auto plan = plan_v2_run(*agent, "redis://10.0.0.5:6379", v2(R"({"sim_env": "balance"})"), 3, "z", 0);
  EXPECT_FALSE(plan.redis);
  EXPECT_EQ(after(plan.sims.at(0).argv, "--redis-url"), "redis://10.0.0.5:6379");

  struct Case {
    const char* config;
    const char* message;
  };
  const Case cases[] = {
      {"{}", "target.v2.sim_env is required"},
      {R"({"sim_env": "balance", "num_sims": 0})", "target.v2.num_sims must be at least 1"},
      {R"({"sim_env": "balance", "num_sims": "two"})", "target.v2.num_sims"},
      {R"({"sim_env": "balance", "ppo_config": [1]})", "target.v2.ppo_config must be a map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    EXPECT_NE(zorvan_test::error_of([&] { plan_v2_run(*agent, "", v2(c.config), 1, "z", 1); }).find(c.message),
              std::string::npos);
  }
}

TEST(LauncherProcess, ChildrenAreStoppedByPidAlsoWhenALaterOneFails) {
  pid_t first = -1;
  try {
    NodeProcess sleeper({"sleeper", {"sleep", "60"}, {}, ""});
    first = sleeper.pid();
    ASSERT_TRUE(sleeper.running());
    NodeProcess missing({"missing", {"/nonexistent/zorvan-node"}, {}, ""});
    // posix_spawnp may report a missing program through the child's exit.
    EXPECT_TRUE(missing.wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(missing.exit_code(), std::optional<int>(127));
  } catch (const zorvan_core::IOError& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot start missing"), std::string::npos);
  }
  ASSERT_GT(first, 0);
  EXPECT_TRUE(zorvan_test::process_gone(first));
}

}  // namespace
}  // namespace zorvan_train::v2
