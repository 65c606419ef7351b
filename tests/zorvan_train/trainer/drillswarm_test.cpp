#include "zorvan_train/trainer/drillswarm.h"

#include <gtest/gtest.h>

#include "multiagent_world.h"
#include "training_agents.h"
#include "zorvan_core/errors.h"

namespace {

namespace zt = zorvan_train::trainer;
using h12_test::inproc_config;
using zorvan_core::PopulationEntry;
using zorvan_core::Value;

// An agent whose coordinated population has the given entries.
zorvan_core::AgentPtr population_agent(const std::vector<PopulationEntry>& entries) {
  auto agent = std::make_shared<zorvan_core::Agent>(std::string("swarm-agent"));
  for (const auto& e : entries)
    if (!agent->has_node(e.get_skill_name()))
      agent->add_skill(std::make_shared<zorvan_core::Skill>(e.get_skill_name(), "relay.CartTeacher"));
  agent->add_skill(std::make_shared<zorvan_core::SkillCoordinatedPopulation>("swarm", "relay.CartsCoach", entries));
  agent->build_graph();
  return agent;
}

class DrillswarmMapping : public h11_test::CaptureTest {};

TEST_F(DrillswarmMapping, ReplicasFindTheirPopulationByName) {
  // Populations named red, red-team and blue; red-team's replicas must not
  // fall to red just because their names start with "red-".
  auto agent = population_agent({PopulationEntry("red", "cart", 2), PopulationEntry("red-team", "cart", 2),
                                 PopulationEntry("blue", "cart", 1)});
  zt::Drillswarm trainer(agent, agent->get_node_by_name("swarm"), std::nullopt);
  EXPECT_EQ(trainer.build_policy_map(), 5);
  struct Case {
    const char* agent_id;
    const char* policy;
  } cases[] = {{"red-1", "red"},        {"red-2", "red"},       {"red-team-1", "red-team"}, {"red-team-2", "red-team"},
               {"blue-1", "blue"},      {"blue", "blue"},       {"green-1", "red"},         {"red-3", "red"}};
  EXPECT_EQ(trainer.policies_to_train, (std::vector<std::string>{"red", "red-team", "blue"}));
  for (const auto& c : cases) EXPECT_EQ(trainer.policy_map_fn(c.agent_id), c.policy) << c.agent_id;
}

// An entry without replicas has no agent in the environment: it gets no
// policy, and its amount adds nothing to the agent count.
TEST_F(DrillswarmMapping, AnEntryOfNoReplicasGetsNoPolicy) {
  struct Case {
    const char* what;
    std::vector<PopulationEntry> entries;
    int64_t agents;
    std::vector<std::string> policies;
  };
  const Case cases[] = {
      {"one empty entry", {PopulationEntry("cart", "cart", 3), PopulationEntry("idle", "cart", 0)}, 3, {"cart"}},
      {"empty first", {PopulationEntry("idle", "cart", 0), PopulationEntry("cart", "cart", 2)}, 2, {"cart"}},
      {"a name with replicas elsewhere",
       {PopulationEntry("cart", "cart", 0), PopulationEntry("rover", "cart", 1), PopulationEntry("cart", "cart", 2)},
       3,
       {"rover", "cart"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto agent = population_agent(c.entries);
    zt::Drillswarm trainer(agent, agent->get_node_by_name("swarm"), std::nullopt);
    EXPECT_EQ(trainer.build_policy_map(), c.agents);
    EXPECT_EQ(trainer.policies_to_train, c.policies);
    EXPECT_EQ(trainer.policy_map_fn("cart-1"), "cart");
  }
}

TEST_F(DrillswarmMapping, NoPopulationIsAnIndexError) {
  auto agent = population_agent({});
  zt::Drillswarm trainer(agent, agent->get_node_by_name("swarm"), std::nullopt);
  EXPECT_THROW(trainer.policy_map_fn("cart-1"), zorvan_core::IndexError);
}

class DrillswarmTest : public h12_test::MultiagentWorldTest {
 protected:
  const char* warden_name() const override { return "drillswarm-test"; }
};

TEST_F(DrillswarmTest, OnePolicyPerPopulationWithTheTimeOutScaledByAgents) {
  struct Case {
    int64_t learner_workers, workers, per_learner;
  } cases[] = {{0, 0, 64}, {-1, 3, 64}, {2, 1, 32}};
  for (const auto& c : cases) {
    auto agent = h12_test::tiny_agent("multiagent/multiagent_population_agent.json");
    auto skill = agent->get_node_by_name("swarm");
    auto& resources = skill->skill_config().resources;
    resources.learner_workers = c.learner_workers;
    resources.workers = c.workers;
    resources.sample_timeout_s = 20;
    zt::Drillswarm trainer(agent, skill, config);
    auto algo = trainer.init();
    const auto& cfg = algo->config();
    EXPECT_EQ(cfg.policy_ids(), (std::vector<std::string>{"cart"}));
    EXPECT_EQ(cfg.train_batch_size_per_learner, c.per_learner) << "the one local learner unless learners are set";
    EXPECT_DOUBLE_EQ(cfg.sample_timeout_s, 60.0) << "20 s for each of three replicas";
    EXPECT_EQ(cfg.policy_mapping_fn("cart-3", nullptr), "cart");
    algo->stop();
  }
}

TEST_F(DrillswarmTest, ReportsEachPopulation) {
  auto agent = h12_test::tiny_agent("multiagent/multiagent_population_agent.json");
  zt::Drillswarm trainer(agent, agent->get_node_by_name("swarm"), config);
  trainer._print_reward_skill(Value::dict({{"policy_reward_mean", Value::dict({{"cart", 9.5}})},
                                           {"policy_reward_max", Value::dict({{"cart", 12.0}})},
                                           {"policy_reward_min", Value::dict({{"cart", 3.0}})},
                                           {"episodes_this_iter", 4},
                                           {"episode_len_mean", 10.5}}),
                              "SkillCoordinatedPopulation", "swarm", 5, 2, 0.25);
  EXPECT_TRUE(log->contains("[SkillCoordinatedPopulation][cart] Training (3/5): \xCE\x94t: 0.25s | Reward Mean: 9.5 | "
                            "Max: 12.0 | Min: 3.0 | Episode Count: 4 | Length Mean: 10.5"));
}

}  // namespace
