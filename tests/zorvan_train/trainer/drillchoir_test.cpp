/*
 * Checks the joint training of several policies: the text of the progress lines, the algorithm
 * configuration derived from a skill, and the files a run leaves behind. The first test needs no
 * training and formats lines from a results dictionary. The others build a trainer for the skill
 * "pair" with its members "left" and "right". init() builds the algorithm, train() runs the cycles
 * and writes the checkpoint, and export_to_onnx() is a separate step called afterwards. The tests
 * stop the algorithm themselves when they are done with it.
 */
#include "zorvan_train/trainer/drillchoir.h"

#include <gtest/gtest.h>

#include "multiagent_world.h"
#include "training_agents.h"

namespace {

namespace fs = std::filesystem;
namespace zt = zorvan_train::trainer;
using h12_test::inproc_config;
using h12_test::tiny_agent;
using zorvan_core::Value;

TEST(DrillchoirReport, OneLinePerPolicyLookedUpById) {
  // The order of this list decides the order of the lines; the maps only supply the numbers.
  const std::vector<std::string> ids{"a", "b"};
  // b's statistics come first in the maps; every line shows its own policy's.
  const Value results = Value::dict({{"policy_reward_mean", Value::dict({{"b", 2.5}, {"a", 1.5}})},
                                     {"policy_reward_max", Value::dict({{"b", 3}, {"a", 2}})},
                                     {"policy_reward_min", Value::dict({{"b", 1}, {"a", 0.5}})},
                                     {"episodes_this_iter", 12},
                                     {"episode_len_mean", 30.25}});
  // The two escaped bytes are the UTF-8 form of the Greek capital delta. A hex escape runs on
  // while hex digits follow, and the "t" after it is none, so the literal need not be split.
  EXPECT_EQ(zt::coordinated_progress_lines(results, "SkillCoordinatedSet", ids, 2, 10, 0, 12.346),
            (std::vector<std::string>{
                "[SkillCoordinatedSet][a] Training (1/10): \xCE\x94t: 12.346s | Reward Mean: 1.5 | Max: 2 | Min: 0.5 | "
                "Episode Count: 12 | Length Mean: 30.25",
                "[SkillCoordinatedSet][b] Training (1/10): \xCE\x94t: 12.346s | Reward Mean: 2.5 | Max: 3 | Min: 1 | "
                "Episode Count: 12 | Length Mean: 30.25"}));

  // Three kinds of missing data are kept apart. Empty maps give no line at all, absent maps give a
  // line of None for both policies, and a policy missing from maps that have entries loses just
  // its own line. Numbers keep their type in the text: 4.0 prints as "4.0" and 7 as "7".
  struct Case {
    const char* what;
    Value results;
    std::vector<std::string> expected;
  } cases[] = {
      {"empty maps: no policy has results", Value::dict({{"policy_reward_mean", Value::dict()},
                                                         {"policy_reward_max", Value::dict()},
                                                         {"policy_reward_min", Value::dict()}}),
       {}},
      {"no maps and no counts",
       Value::dict(),
       {"[SkillCoordinatedSet][a] Training (1/10): \xCE\x94t: 1.0s | Reward Mean: None | Max: None | Min: None | "
        "Episode Count: [None, None] | Length Mean: [None, None]",
        "[SkillCoordinatedSet][b] Training (1/10): \xCE\x94t: 1.0s | Reward Mean: None | Max: None | Min: None | "
        "Episode Count: [None, None] | Length Mean: [None, None]"}},
      {"one policy without results",
       Value::dict({{"policy_reward_mean", Value::dict({{"b", 4.0}})},
                    {"policy_reward_max", Value::dict({{"b", 4.0}})},
                    {"policy_reward_min", Value::dict({{"b", 4.0}})},
                    {"episodes_this_iter", 12.0},
                    {"episode_len_mean", 7}}),
       {"[SkillCoordinatedSet][b] Training (1/10): \xCE\x94t: 1.0s | Reward Mean: 4.0 | Max: 4.0 | Min: 4.0 | "
        "Episode Count: 12.0 | Length Mean: 7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(zt::coordinated_progress_lines(c.results, "SkillCoordinatedSet", ids, 2, 10, 0, 1.0), c.expected);
  }
}

class DrillchoirTest : public h12_test::MultiagentWorldTest {
 protected:
  const char* warden_name() const override { return "drillchoir-test"; }
  zorvan_test::TempDir dir{"drillchoir"};
};

TEST_F(DrillchoirTest, OnePolicyPerMemberAndALearnerCountThatNeverDividesByZero) {
  struct Case {
    int64_t learner_workers, workers;
    // The batch of 64 divided by the number of learners: 2 learners get 32, while counts of 0 and
    // -1 are treated as one learner and get the full 64.
    int64_t per_learner;
  } cases[] = {{2, 1, 32}, {0, 1, 64}, {-1, 1, 64}, {0, 0, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.learner_workers) + " learners, " + std::to_string(c.workers) + " workers");
    // Loaded anew for every case, so that resources changed in one case do not carry over to the
    // next.
    auto agent = tiny_agent("multiagent/multiagent_set_agent.json");
    auto skill = agent->get_node_by_name("pair");
    // A reference, so the assignments below change the skill the trainer is about to read. They
    // have to come before init().
    auto& resources = skill->skill_config().resources;
    resources.learner_workers = c.learner_workers;
    resources.workers = c.workers;
    resources.sample_timeout_s = 60;
    zt::Drillchoir trainer(agent, skill, config);
    auto algo = trainer.init();
    const auto& cfg = algo->config();
    EXPECT_EQ(trainer.policies_to_train, (std::vector<std::string>{"left", "right"}));
    EXPECT_EQ(cfg.policy_ids(), (std::vector<std::string>{"left", "right"}));
    EXPECT_EQ(cfg.train_batch_size_per_learner, c.per_learner);
    // The correction to at least one applies to the division alone: the configuration still
    // carries the 0 or -1.
    EXPECT_EQ(cfg.num_learner_workers, static_cast<int>(c.learner_workers)) << "the configured count is passed on";
    EXPECT_DOUBLE_EQ(cfg.sample_timeout_s, 120.0) << "60 s for each of two policies";
    // An agent's id serves as its policy's id, so the mapping returns the name it is given.
    EXPECT_EQ(cfg.policy_mapping_fn("right", nullptr), "right");
    // Both pointers are checked before they are followed in the next expectation.
    ASSERT_TRUE(cfg.multi_agent_rl_module_spec && cfg.multi_agent_rl_module_spec->module_spec);
    // The whole dictionary is compared, so an unexpected extra key fails as well.
    EXPECT_EQ(cfg.multi_agent_rl_module_spec->module_spec->model_config_dict,
              Value::dict({{"fcnet_hiddens", Value::list({8})}, {"_disable_preprocessor_api", true}}));
    // Ends this case's algorithm before the next case builds its own.
    algo->stop();
  }
}

TEST_F(DrillchoirTest, TrainingWritesTheCheckpointOnlyAndOnnxFilesWhenAsked) {
  const fs::path root = dir.path() / "ckpt";
  // A cycle long enough that both carts surely end an episode: a policy
  // with no ended episode gets no progress line.
  auto agent = tiny_agent("multiagent/multiagent_set_agent.json", {.batch = 512, .checkpoint_root = root.string()});
  auto skill = agent->get_node_by_name("pair");
  zt::Drillchoir trainer(agent, skill, config);
  trainer.train(1);
  // The checkpoint goes into a subdirectory of the root named after the skill, not into the root
  // itself.
  const fs::path location = root / "pair";
  EXPECT_TRUE(fs::exists(location / "checkpoint.json"));
  EXPECT_TRUE(of("knackdrill", "onnx-export").empty()) << "a run writes no ONNX file";
  for (const std::string member : {"left", "right"}) {
    // Checked before the export, or the files found later could have come from the training run.
    EXPECT_FALSE(fs::exists(location / "policies" / member / (member + ".onnx")));
    EXPECT_EQ(agent->get_node_by_name(member)->get_checkpoint_uri(), location.string())
        << "members load their policies from the set's checkpoint";
  }
  // The expected text stops where the elapsed time begins, since that differs from run to run.
  EXPECT_TRUE(log->contains("[SkillCoordinatedSet][left] Training (1/1): \xCE\x94t: "));

  trainer.export_to_onnx();
  const auto exports = of("knackdrill", "onnx-export");
  // Must end the test on failure, because the loop indexes both events.
  ASSERT_EQ(exports.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // The events come in the order of the members, so index 0 belongs to "left" and index 1 to
    // "right".
    const std::string member = i == 0 ? "left" : "right";
    const fs::path onnx = location / "policies" / member / (member + ".onnx");
    EXPECT_TRUE(fs::exists(onnx)) << onnx;
    EXPECT_EQ(exports[i].data.at("skill_name"), Value(member));
    EXPECT_EQ(exports[i].data.at("onnx_path"), Value(onnx.string()));
    // at() requires the key, so the hash has to be present in the event and null, not left out.
    EXPECT_TRUE(exports[i].data.at("onnx_file_hash").is_null());
  }
  // train() leaves the algorithm in place, which the export relies on, so stopping it falls to the
  // test.
  trainer.algo->stop();
}

}  // namespace
