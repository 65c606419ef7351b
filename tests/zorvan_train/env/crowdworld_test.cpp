// ZorvanCrowdworld over the multi-agent example simulator: a coordinated set
// and a population step as one multi-agent environment with per-agent maps
// and "__all__", the success counter on the "__all__" verdicts, and the step
// limit truncating every agent.
#include "zorvan_train/env/crowdworld.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/test_helpers.h"
#include "support/test_support.h"
#include "zorvan_core/errors.h"
#include "zorvan_core/json.h"
#include "zorvan_train/env/env_fixtures.h"

namespace zorvan_train::env {
namespace {

using namespace zorvan_train::env::testing;  // NOLINT: the environment fixtures
using ::testing::ElementsAre;
using zorvan_core::network::SimStatus;

// An example agent file as JSON text, with `coach_env_init` merged into the
// coordinated node's env_init.
std::string example_agent(const std::string& file, const Dict& coach_env_init = {}) {
  std::ifstream in(std::filesystem::path(zorvan_test::source_dir()) / "examples" / "multiagent" / file);
  std::stringstream text;
  text << in.rdbuf();
  Value agent = zorvan_core::json_loads(text.str());
  Value& node = agent.as_dict().at("skills_coordinated").as_list().at(0);
  for (const auto& [k, v] : coach_env_init) node.as_dict().at("env_init").as_dict().set(k, v);
  return zorvan_core::json_dumps(agent);
}

Dict actions_for(const std::vector<std::string>& agents, int action) {
  Dict d;
  for (const auto& a : agents) d.set(a, action);
  return d;
}

class CrowdworldTest : public ::testing::Test {
 protected:
  std::unique_ptr<ZorvanCrowdworld> make_env(const std::string& agent_json, const std::string& skill,
                                             const Value& env_init, std::optional<int64_t> max_steps = {}) {
    return std::make_unique<ZorvanCrowdworld>("run-1", net.handle(), net.allocate(),
                                              client_config(agent_json, skill, env_init, max_steps));
  }

  // Steps with `action` for every agent until the episode ends; checks the
  // maps of every step and returns the number of steps.
  int play_episode(ZorvanCrowdworld& env, int action, double reward) {
    const auto& agents = env.get_agent_ids();
    std::vector<std::string> flag_keys{"__all__"};
    flag_keys.insert(flag_keys.end(), agents.begin(), agents.end());
    for (int step = 1; step <= 1000; ++step) {
      auto r = env.step_multi(actions_for(agents, action));
      EXPECT_EQ(r.obs.keys(), agents);
      EXPECT_EQ(r.rewards.keys(), agents);
      EXPECT_EQ(r.terminateds.keys(), flag_keys);
      EXPECT_EQ(r.truncateds.keys(), flag_keys);
      for (const auto& a : agents) EXPECT_DOUBLE_EQ(r.rewards.at(a).as_double(), reward) << a;
      // The simulator's info, not split by agent.
      EXPECT_TRUE(r.infos.contains("steps"));
      if (r.terminateds.at("__all__").truthy()) {
        for (const auto& a : agents) EXPECT_EQ(r.terminateds.at(a), Value(true)) << a;
        return step;
      }
      for (const auto& a : agents) EXPECT_EQ(r.terminateds.at(a), Value(false)) << a;
    }
    ADD_FAILURE() << "the episode never ended";
    return -1;
  }

  TelemetryCapture telemetry;
  NetworkMgrFixture net{{"inproc://multiagent"}};
};

TEST_F(CrowdworldTest, ACoordinatedSetStepsAsOneMultiAgentEnvironment) {
  // The coach's group succeeds after 2 steps with every pole up.
  auto env = make_env(example_agent("multiagent_set_agent.json", {{"success_steps", 2}}), "pair",
                      Value::dict({{"agents", Value::list({"left", "right"})}}));
  EXPECT_THAT(env->get_agent_ids(), ElementsAre("left", "right"));
  EXPECT_EQ(env->action_space_of("left")->to_string(), "Discrete(2)");
  ASSERT_TRUE(zorvan_core::space_as<zorvan_core::DictSpace>(env->observation_space_of("right")));
  EXPECT_THROW(env->reset(), zorvan_core::NotImplementedError);
  ASSERT_TRUE(env->get_coach());
  EXPECT_EQ(env->get_coach()->reference(), "relay.CartsCoach");
  // The coach is the set's teacher, and telemetry names it.
  EXPECT_EQ(env->get_teacher(), env->get_coach());
  EXPECT_EQ(telemetry.of("env-lifecycle", "create-client-complete").at(0).data.at("teacher_type"),
            Value("CartsCoach"));

  auto first = env->reset_multi();
  EXPECT_THAT(first.obs.keys(), ElementsAre("left", "right"));
  EXPECT_THAT(first.infos.keys(), ElementsAre("left", "right", "__all__"));
  for (const auto& [k, v] : first.infos) EXPECT_EQ(v, Value::dict()) << k;

  // Pushing both carts the same way drops a pole within a few dozen steps;
  // every step pays each cart 1 and the shared 0.5 while all poles are up.
  env->set_render_mode("rgb_array");
  telemetry.sink().clear();
  const int steps = play_episode(*env, 0, 1.5);
  ASSERT_GT(steps, 2);
  // The "__all__" verdicts count: one success per step from step 2 to the
  // last but one, then the fall counts one down.
  EXPECT_EQ(env->get_success_rate(), (steps - 2) - 1);
  const auto names = telemetry.names();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "f1/end_frame");
  EXPECT_EQ(names.back(), "Training/episode_end");
  EXPECT_THAT(keys_of(telemetry.of("Training", "episode_end").at(0).data), ElementsAre("left", "right"));
  EXPECT_TRUE(telemetry.of("env-step", "start").empty());
}

TEST_F(CrowdworldTest, APopulationStepsPerReplica) {
  auto env = make_env(example_agent("multiagent_population_agent.json"), "swarm", Value::dict({{"cart", 3}}));
  EXPECT_THAT(env->get_agent_ids(), ElementsAre("cart-1", "cart-2", "cart-3"));
  EXPECT_EQ(telemetry.of("env-lifecycle", "create-client-complete").at(0).data.at("teacher_type"),
            Value("CartsCoach"));
  auto first = env->reset_multi();
  EXPECT_THAT(first.obs.keys(), ElementsAre("cart-1", "cart-2", "cart-3"));
  EXPECT_THAT(first.infos.keys(), ElementsAre("cart-1", "cart-2", "cart-3", "__all__"));
  EXPECT_GT(play_episode(*env, 1, 1.5), 0);
  EXPECT_EQ(env->get_success_rate(), 0);
  // A second episode starts cleanly.
  EXPECT_THAT(env->reset_multi().obs.keys(), ElementsAre("cart-1", "cart-2", "cart-3"));
  EXPECT_EQ(env->episode_number(), 2);
}

// The processor's termination and truncation maps go out as they are: the
// configured step limit is reported, not enforced.
TEST_F(CrowdworldTest, TruncationIsTheProcessorsAlone) {
  auto env = make_env(example_agent("multiagent_set_agent.json"), "pair",
                      Value::dict({{"agents", Value::list({"left", "right"})}}), 2);
  env->set_render_mode("rgb_array");
  env->reset_multi();
  telemetry.sink().clear();
  for (int step = 1; step <= 3; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    auto r = env->step_multi(actions_for(env->get_agent_ids(), step % 2));
    if (r.terminateds.at("__all__").truthy()) break;
    for (const auto& [k, v] : r.truncateds) EXPECT_EQ(v, Value(false)) << k;
    EXPECT_TRUE(telemetry.of("Training", "episode_end").empty());
  }
  EXPECT_TRUE(telemetry.of("f1", "end_frame").empty() == telemetry.of("Training", "episode_end").empty());
}

// As in the single-agent environment, a step before the first reset is not
// refused by the environment: the coach's action goes to the simulator, and
// what the simulator answers (this one refuses a step before its first
// reset) reaches the caller, for a set and a population.
TEST_F(CrowdworldTest, AStepBeforeResetIsNotRefused) {
  struct Case {
    const char* file;
    const char* skill;
    Value env_init;
  };
  const Case cases[] = {
      {"multiagent_set_agent.json", "pair", Value::dict({{"agents", Value::list({"left", "right"})}})},
      {"multiagent_population_agent.json", "swarm", Value::dict({{"cart", 2}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skill);
    auto env = make_env(example_agent(c.file), c.skill, c.env_init);
    const std::string error =
        zorvan_test::error_of([&] { env->step_multi(actions_for(env->get_agent_ids(), 0)); });
    EXPECT_THAT(error, ::testing::HasSubstr("Simulator at inproc://multiagent: Step failed"));
    EXPECT_THAT(error, ::testing::Not(::testing::HasSubstr("called before reset")));
    EXPECT_FALSE(env->prev_action().is_null()) << "the coach's action was sent";
    EXPECT_EQ(env->episode_number(), 0);
  }
}

TEST_F(CrowdworldTest, ASkillThatIsNotCoordinatedIsRefusedAndItsSimulatorHandedBack) {
  const std::string sim_id = net.allocate();
  auto config = client_config(example_agent("multiagent_set_agent.json"), "left",
                              Value::dict({{"agents", Value::list({"left", "right"})}}));
  try {
    ZorvanCrowdworld("run-1", net.handle(), sim_id, config);
    ADD_FAILURE() << "no error";
  } catch (const zorvan_core::Error& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("not the Skill 'left'"));
  }
  EXPECT_EQ(net.status(sim_id), SimStatus::SIM_CLIENT_DISCONNECTED);
}

}  // namespace
}  // namespace zorvan_train::env
