// Policy and algorithm checkpoints: round trips and clear errors naming the file.
#include <gtest/gtest.h>

#include <fstream>

#include "cartpole_env.h"
#include "support/test_support.h"
#include "zorvan_core/json.h"
#include "zorvan_rl/algorithm.h"
#include "zorvan_rl/checkpoint.h"
#include "zorvan_rl/env_registry.h"

namespace {

namespace fs = std::filesystem;
using namespace zorvan_rl;
using zorvan_core::Value;

zorvan_core::SpacePtr masked_obs() {
  return zorvan_core::DictSpace::make(
      {{"observation", zorvan_core::Box::make(-1, 1, {3})}, {"action_mask", zorvan_core::Box::make(0, 1, {4})}});
}

PolicyPtr make_policy() {
  SingleAgentRLModuleSpec spec;
  spec.model_config_dict = Value::dict({{"fcnet_hiddens", Value::list({16, 16})}});
  return std::make_shared<Policy>("nav", masked_obs(), zorvan_core::MultiDiscrete::make({2, 2}), spec);
}

torch::Tensor logits_of(Policy& p, const torch::Tensor& obs) {
  ForwardBatch fb;
  fb.obs = TensorMap{{"observation", obs}, {"action_mask", torch::ones({obs.size(0), 4})}};
  return p.compute_actions_from_input_dict(fb, false).action_dist_inputs;
}

void expect_error_naming(const std::function<void()>& fn, const fs::path& file) {
  try {
    fn();
    FAIL() << "expected an error naming " << file;
  } catch (const zorvan_core::Error& e) {
    EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
  }
}

struct PolicyCheckpoint : ::testing::Test {
  zorvan_test::TempDir tmp{"zorvan-rl-ckpt"};
  fs::path dir = tmp.path() / "nav";
  PolicyPtr policy = make_policy();
  void SetUp() override { policy->export_checkpoint(dir); }
};

TEST_F(PolicyCheckpoint, RoundTripGivesIdenticalLogits) {
  EXPECT_TRUE(fs::exists(dir / "checkpoint.json"));
  EXPECT_TRUE(fs::exists(dir / "weights.pt"));
  auto meta = read_json_file(dir / "checkpoint.json");
  EXPECT_EQ(meta.at("type").as_string(), "Policy");
  EXPECT_EQ(meta.at("module_class").as_string(), "PPOTorchRLModule");
  auto loaded = std::get<PolicyPtr>(Policy::from_checkpoint(dir));
  auto obs = torch::randn({5, 3});
  EXPECT_TRUE(torch::equal(logits_of(*policy, obs), logits_of(*loaded, obs)));
  EXPECT_EQ(loaded->policy_id(), "nav");
  EXPECT_TRUE(*loaded->action_space() == *policy->action_space());
  // No temporary folders are left behind.
  for (auto& e : fs::directory_iterator(tmp.path())) EXPECT_EQ(e.path().filename(), "nav");
}

TEST_F(PolicyCheckpoint, TruncatedWeightsNameTheFile) {
  const auto file = dir / "weights.pt";
  const auto size = fs::file_size(file);
  fs::resize_file(file, size / 2);
  expect_error_naming([&] { Policy::from_checkpoint(dir); }, file);
}

TEST_F(PolicyCheckpoint, CorruptedDescriptorNamesTheFile) {
  const auto file = dir / "checkpoint.json";
  std::ofstream(file) << "{\"type\": \"Policy\", ";
  expect_error_naming([&] { Policy::from_checkpoint(dir); }, file);
  fs::remove(file);
  expect_error_naming([&] { Policy::from_checkpoint(dir); }, file);
}

TEST_F(PolicyCheckpoint, ShapesThatDoNotFitNameTheFile) {
  // Spaces edited to a wider observation: the stored weights no longer fit.
  auto meta = read_json_file(dir / "checkpoint.json");
  auto wider = zorvan_core::DictSpace::make(
      {{"observation", zorvan_core::Box::make(-1, 1, {5})}, {"action_mask", zorvan_core::Box::make(0, 1, {4})}});
  meta["observation_space"] = wider->to_value();
  write_json_file(dir / "checkpoint.json", meta);
  expect_error_naming([&] { Policy::from_checkpoint(dir); }, dir / "weights.pt");
}

TEST_F(PolicyCheckpoint, PolicyIdsMustBePlainFolderNames) {
  auto meta = read_json_file(dir / "checkpoint.json");
  meta["policy_id"] = "../escape";
  write_json_file(dir / "checkpoint.json", meta);
  EXPECT_THROW(Policy::from_checkpoint(dir), zorvan_core::ValueError);
}

TEST(AlgorithmCheckpoint, SaveRestoreKeepsWeightsCountersAndOptimiser) {
  register_env("test_cartpole_ckpt", [](const EnvContext&) { return std::make_shared<zorvan_rl_test::CartPoleEnv>(50); });
  auto config = [] {
    PPOConfig c;
    c.environment({.env = "test_cartpole_ckpt"})
        .env_runners({.num_env_runners = 1, .num_envs_per_env_runner = 2})
        .training({.train_batch_size = 200,
                   .model = Value::dict({{"fcnet_hiddens", Value::list({16})}}),
                   .sgd_minibatch_size = 50,
                   .num_sgd_iter = 2})
        .experimental({._enable_new_api_stack = true})
        .debugging({.seed = 3});
    return c;
  };
  zorvan_test::TempDir tmp{"zorvan-rl-algo"};
  auto a = config().build();
  a->train();
  auto saved = a->save(tmp.path() / "ckpt");
  EXPECT_EQ(saved.checkpoint.path, tmp.path() / "ckpt");
  EXPECT_TRUE(fs::exists(tmp.path() / "ckpt" / "policies" / "default_policy" / "optimizer.pt"));
  auto meta = read_json_file(tmp.path() / "ckpt" / "checkpoint.json");
  EXPECT_EQ(meta.at("type").as_string(), "Algorithm");
  EXPECT_EQ(meta.at("iteration").as_int(), 1);

  auto b = config().build();
  b->restore(tmp.path() / "ckpt");
  EXPECT_EQ(b->iteration(), 1);
  EXPECT_EQ(b->_counters().at(NUM_ENV_STEPS_SAMPLED), a->_counters().at(NUM_ENV_STEPS_SAMPLED));
  auto obs = torch::randn({4, 4});
  ForwardBatch fa, fb;
  fa.obs = obs;
  fb.obs = obs;
  EXPECT_TRUE(torch::equal(a->get_policy()->compute_actions_from_input_dict(fa, false).action_dist_inputs,
                           b->get_policy()->compute_actions_from_input_dict(fb, false).action_dist_inputs));
  // Runner threads got the restored weights as well.
  auto remote = b->workers().foreach_worker([](EnvRunner& r) { return r.get_weights(); }, false);
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_TRUE(torch::equal(remote[0]["default_policy"].front().second,
                           a->get_weights()["default_policy"].front().second));

  // The algorithm folder also loads as an ordered map of policies.
  auto map = std::get<PolicyMap>(Policy::from_checkpoint(tmp.path() / "ckpt"));
  EXPECT_EQ(map.keys(), std::vector<std::string>{"default_policy"});

  // Saving again replaces the checkpoint in place.
  a->train();
  a->save(tmp.path() / "ckpt");
  EXPECT_EQ(read_json_file(tmp.path() / "ckpt" / "checkpoint.json").at("iteration").as_int(), 2);

  // A checkpoint of another network layout is refused, naming the file.
  PPOConfig other = config();
  other.training({.model = Value::dict({{"fcnet_hiddens", Value::list({8})}})});
  auto c = other.build();
  expect_error_naming([&] { c->restore(tmp.path() / "ckpt"); },
                      tmp.path() / "ckpt" / "policies" / "default_policy" / "weights.pt");
  a->stop();
  b->stop();
  c->stop();
  // After stop the policies remain: a late export still saves.
  ASSERT_NE(a->get_policy(), nullptr);
  a->save(tmp.path() / "after_stop");
  EXPECT_TRUE(fs::exists(tmp.path() / "after_stop" / "policies" / "default_policy" / "weights.pt"));
  EXPECT_THROW(a->train(), zorvan_core::ValueError);
}

}  // namespace
