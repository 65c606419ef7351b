// Multi-agent sampling and training: policies by mapping function, only the
// policies to train change.
#include <gtest/gtest.h>

#include "zorvan_rl/algorithm.h"
#include "zorvan_rl/env_registry.h"

namespace {

using namespace zorvan_rl;
using zorvan_core::Dict;
using zorvan_core::Value;

// Agents "red-1", "red-2" and "blue-1"; every agent is paid 1 for action 1.
// Episodes end after 6 steps ("__all__" truncated); "blue-1" leaves after 3.
class TeamEnv : public MultiAgentEnv {
 public:
  MultiAgentResetResult reset_multi(std::optional<int64_t>, const Value&) override {
    t_ = 0;
    MultiAgentResetResult r;
    for (auto* a : {"red-1", "red-2", "blue-1"}) r.obs.set(a, obs());
    return r;
  }
  MultiAgentStepResult step_multi(const Dict& actions) override {
    ++t_;
    MultiAgentStepResult r;
    for (auto& [agent, act] : actions) {
      r.rewards.set(agent, act.as_int() == 1 ? 1.0 : 0.0);
      const bool blue_done = agent == "blue-1" && t_ >= 3;
      if (blue_done) r.terminateds.set(agent, true);
      if (!blue_done && t_ < 6) r.obs.set(agent, obs());
      if (t_ >= 6 && !blue_done) r.obs.set(agent, obs());
    }
    r.terminateds.set("__all__", false);
    r.truncateds.set("__all__", t_ >= 6);
    return r;
  }
  zorvan_core::SpacePtr observation_space() const override { return zorvan_core::Box::make(-1, 1, {2}); }
  zorvan_core::SpacePtr action_space() const override { return zorvan_core::Discrete::make(2); }

 private:
  Value obs() const {
    return zorvan_core::NdArray::from_vector(std::vector<float>{static_cast<float>(t_) / 6.0f, 0.5f}, {2});
  }
  int t_ = 0;
};

TEST(MultiAgent, MappingFunctionAndPoliciesToTrain) {
  register_env("test_team_env", [](const EnvContext&) { return std::make_shared<TeamEnv>(); });
  PPOConfig c;
  c.environment({.env = "test_team_env"})
      .env_runners({.num_env_runners = 1, .num_envs_per_env_runner = 2, .rollout_fragment_length = 12})
      .training({.lr = 1e-3,
                 .train_batch_size = 24,
                 .model = Value::dict({{"fcnet_hiddens", Value::list({8})}}),
                 .sgd_minibatch_size = 16,
                 .num_sgd_iter = 2})
      .multi_agent({.policies = std::map<PolicyID, PolicySpec>{{"red", {}}, {"blue", {}}},
                    .policy_order = std::vector<PolicyID>{"red", "blue"},
                    .policy_mapping_fn = [](const std::string& agent, const Episode*) {
                      return agent.substr(0, agent.find('-'));
                    },
                    .policies_to_train = std::vector<PolicyID>{"red"}})
      .experimental({._enable_new_api_stack = true})
      .debugging({.seed = 5});
  auto algo = c.build();
  auto before = algo->get_weights();
  ASSERT_EQ(before.size(), 2u);
  Value r = algo->train();
  auto after = algo->get_weights();
  EXPECT_FALSE(torch::equal(before["red"].front().second, after["red"].front().second));
  EXPECT_TRUE(torch::equal(before["blue"].front().second, after["blue"].front().second));
  EXPECT_TRUE(r.at("info").at("learner").contains("red"));
  EXPECT_FALSE(r.at("info").at("learner").contains("blue"));
  // Two envs x 12 steps = 24 env steps; both teams' rows were collected.
  EXPECT_EQ(r.at("num_env_steps_sampled").as_int(), 24);
  EXPECT_GT(r.at("num_agent_steps_sampled").as_int(), 24);
  EXPECT_TRUE(r.at("policy_reward_mean").contains("red"));
  EXPECT_TRUE(r.at("policy_reward_mean").contains("blue"));
  // Per-policy extremes bracket the mean, so progress lines of coordinated
  // trainers have all three statistics.
  for (const char* pid : {"red", "blue"}) {
    SCOPED_TRACE(pid);
    const double mean = r.at("policy_reward_mean").at(pid).as_double();
    ASSERT_TRUE(r.at("policy_reward_min").contains(pid));
    ASSERT_TRUE(r.at("policy_reward_max").contains(pid));
    EXPECT_LE(r.at("policy_reward_min").at(pid).as_double(), mean);
    EXPECT_GE(r.at("policy_reward_max").at(pid).as_double(), mean);
  }
  EXPECT_EQ(r.at("episodes_this_iter").as_int(), 4);

  // Samples: rows per policy; the blue agent's rows end in its termination.
  auto samples = algo->workers().foreach_worker([](EnvRunner& er) { return er.sample(); }, false);
  ASSERT_EQ(samples.size(), 1u);
  const auto* blue = samples[0].find("blue");
  const auto* red = samples[0].find("red");
  ASSERT_NE(blue, nullptr);
  ASSERT_NE(red, nullptr);
  // Per env: red 2 agents x 12 steps; blue 3 steps in each of 2 episodes.
  EXPECT_EQ(red->count(), 2 * 2 * 12);
  EXPECT_EQ(blue->count(), 2 * 2 * 3);
  EXPECT_TRUE(blue->get(SampleBatch::TERMINATEDS).any().item<bool>());
  // The two red agents of one episode are separate trajectories.
  auto unroll = red->get(SampleBatch::UNROLL_ID);
  auto eps = red->get(SampleBatch::EPS_ID);
  EXPECT_EQ(eps[0].item<int64_t>(), eps[6].item<int64_t>());  // red-1 then red-2 of one episode
  EXPECT_NE(unroll[0].item<int64_t>(), unroll[6].item<int64_t>());
  algo->stop();
}

}  // namespace
