// `zorvan train` on agents that once could not be trained although
// `validate` passed them: a skill group whose second skill has an empty
// checkpoint folder, and a population with an entry of no replicas. Every
// run is the built binary in a child process, stopped by its pid.
#include <gtest/gtest.h>

#include <fstream>

#include "support/process_run.h"
#include "support/test_helpers.h"
#include "support/test_support.h"
#include "trainer/training_agents.h"
#include "zorvan_core/json.h"

namespace {

namespace fs = std::filesystem;
using zorvan_core::Value;
using zorvan_test::RunResult;

class CliTrainingFaultsTest : public ::testing::Test {
 protected:
  std::string write_agent(const Value& json, const std::string& name) {
    const std::string path = dir.file(name);
    std::ofstream(path) << zorvan_core::json_dumps(json);
    return path;
  }
  static Value tiny_config() {
    return Value::dict({{"resources", Value::dict({{"workers", 1}})},
                        {"learning", Value::dict({{"train_batch_size", 64}})},
                        {"model", Value::dict({{"fc_layers", Value::list({8})}})}});
  }

  // `validate`, which must pass, then one cycle of `train` on the same
  // agent and simulator; the training run's result.
  RunResult validate_then_train(const std::string& agent, const std::string& env, const fs::path& workdir) {
    const std::vector<std::string> common = {"--agent", agent, "--env", env, "--workdir", workdir.string()};
    std::vector<std::string> validate = {"validate"};
    validate.insert(validate.end(), common.begin(), common.end());
    const RunResult validated = zorvan.run(validate);
    EXPECT_EQ(validated.status, 0) << validated.output;
    std::vector<std::string> train = {"train"};
    train.insert(train.end(), common.begin(), common.end());
    for (const char* extra : {"--cycles", "1", "--eval-episodes", "0"}) train.emplace_back(extra);
    return zorvan.run(train);
  }

  zorvan_test::TempDir dir{"cli-training-faults"};
  zorvan_test::ZorvanRuns zorvan{dir, {{"ZORVAN_SIM_DEADLINE_S", "5"}, {"ZORVAN_HISTORIAN_MONIKER", "none"}}};
};

// The balance agent with two learned skills grouped as first and second.
TEST_F(CliTrainingFaultsTest, AGroupTrainsAlthoughTheSecondSkillHasAnEmptyCheckpointFolder) {
  Value json = h12_test::read_json(h12_test::example("balance/balance_agent.json"));
  Value skill = json["skills"].items()[0];
  skill["skill_config"] = tiny_config();
  Value first = skill, second = skill;
  first["name"] = "first";
  second["name"] = "second";
  json["skills"] = Value::list({first, second});
  json["skill_groups"] = Value::list({Value::list({Value::dict({{"name", "first"}}), Value::dict({{"name", "second"}})})});
  const std::string agent = write_agent(json, "grouped.json");
  const fs::path workdir = dir.path() / "W";
  fs::create_directories(workdir / "checkpoints" / "second");

  const RunResult trained = validate_then_train(agent, "balance", workdir);
  ASSERT_EQ(trained.status, 0) << trained.output;
  EXPECT_EQ(trained.output.find("is missing or unreadable"), std::string::npos) << trained.output;
  EXPECT_TRUE(fs::exists(workdir / "checkpoints" / "first" / "first.onnx")) << trained.output;
  EXPECT_TRUE(fs::exists(workdir / "checkpoints" / "second" / "second.onnx")) << trained.output;
}

// The population example with a second entry of amount 0: it has no agent
// in the environment, so it gets no policy either.
TEST_F(CliTrainingFaultsTest, APopulationWithAnEntryOfNoReplicasValidatesAndTrains) {
  Value json = h12_test::read_json(h12_test::example("multiagent/multiagent_population_agent.json"));
  Value& swarm = json["skills_coordinated"].items()[0];
  swarm["skill_config"] = tiny_config();
  swarm["populations"].as_list().push_back(Value::dict({{"name", "idle"}, {"skill", "cart"}, {"amount", 0}}));
  const std::string agent = write_agent(json, "population.json");
  const fs::path workdir = dir.path() / "P";

  const RunResult trained = validate_then_train(agent, "multiagent", workdir);
  ASSERT_EQ(trained.status, 0) << trained.output;
  EXPECT_EQ(trained.output.find("could not start"), std::string::npos) << trained.output;
}

}  // namespace
