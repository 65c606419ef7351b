/*
 * Trains a small two-action policy on synthetic batches and checks what PPOLearner reports and how
 * the weights move. The fixture's batch method runs the module itself to record log-probabilities,
 * logits and values, so a batch describes the weights as they were when it was built, and it has
 * to be built before the update under test. Further cases cover the KL coefficient, gradient
 * clipping, a missing column and a group of learners.
 */
#include "zorvan_rl/learner.h"

#include <gtest/gtest.h>

namespace {

using namespace zorvan_rl;
using zorvan_core::Value;

// GoogleTest builds a new fixture for each test, so training in one test does not reach the module
// of another.
struct LearnerFixture : ::testing::Test {
  RLModulePtr module = make_module(
      "PPOTorchRLModule", {zorvan_core::Box::make(-1, 1, {2}), zorvan_core::Discrete::make(2),
                           Value::dict({{"fcnet_hiddens", Value::list({8})}})});

  // Every row took action 0 with advantage `adv` and the module's own logp.
  SampleBatch batch(int64_t n, float adv, float target) {
    SampleBatch b;
    auto obs = torch::randn({n, 2});
    b.set(SampleBatch::OBS, obs);
    b.set(SampleBatch::ACTIONS, torch::zeros({n}, torch::kLong));
    ForwardBatch fb;
    fb.obs = obs;
    // The recorded columns must be constants. Without this guard they would carry the autograd
    // graph of this forward pass into the batch.
    torch::NoGradGuard g;
    auto out = module->forward_train(fb);
    auto dist = module->get_train_action_dist_cls()->from_logits(out.action_dist_inputs);
    b.set(SampleBatch::ACTION_LOGP, dist->logp(torch::zeros({n}, torch::kLong)));
    b.set(SampleBatch::ACTION_DIST_INPUTS, out.action_dist_inputs);
    b.set(SampleBatch::VF_PREDS, out.vf_preds);
    b.set(SampleBatch::ADVANTAGES, torch::full({n}, adv));
    b.set(SampleBatch::VALUE_TARGETS, torch::full({n}, target));
    return b;
  }
};

TEST_F(LearnerFixture, PositiveAdvantageRaisesTheActionsProbability) {
  PPOLearnerHyperparameters hp;
  hp.lr = 1e-2;
  PPOLearner learner(module, hp);
  auto b = batch(64, 1.0f, 0.0f);
  auto before = b.get(SampleBatch::ACTION_LOGP).mean().item<float>();
  auto r = learner.update_from_batch(b, 32, 4);
  for (const char* k : {"total_loss", "policy_loss", "vf_loss", "vf_loss_unclipped", "vf_explained_var", "entropy",
                        "mean_kl_loss", "curr_kl_coeff", "curr_entropy_coeff"})
    EXPECT_TRUE(r.contains(k)) << k;
  // 64 rows in minibatches of 32 make 2 steps per epoch, and 4 epochs make 8.
  EXPECT_EQ(r.at("num_grad_updates").as_int(), 8);
  ForwardBatch fb;
  fb.obs = b.get_struct(SampleBatch::OBS);
  torch::NoGradGuard g;
  auto dist = module->get_train_action_dist_cls()->from_logits(module->forward_train(fb).action_dist_inputs);
  EXPECT_GT(dist->logp(torch::zeros({64}, torch::kLong)).mean().item<float>(), before);
}

TEST_F(LearnerFixture, ValueErrorIsClippedAtVfClipParam) {
  PPOLearnerHyperparameters hp;
  hp.vf_clip_param = 10.0;
  hp.use_kl_loss = false;
  hp.clip_param = 0.2;
  PPOLearner learner(module, hp);
  auto b = batch(16, 0.0f, 1000.0f);  // squared error ~1e6 on every row
  // torch::cat copies, so this snapshot does not change when the optimiser updates the parameters
  // in place.
  auto vf_before = torch::cat({module->named_parameters()["vf_head.weight"].flatten().clone(),
                               module->named_parameters()["vf_encoder.0.weight"].flatten().clone()});
  auto r = learner.update_from_batch(b, 16, 1);
  // Each row's squared error of about 1e6 is cut to 10, so the mean is 10 exactly, while the
  // unclipped figure keeps its size.
  EXPECT_DOUBLE_EQ(r.at("vf_loss").as_double(), 10.0);
  EXPECT_GT(r.at("vf_loss_unclipped").as_double(), 1e5);
  // A clipped error passes no gradient: the critic did not move.
  auto vf_after = torch::cat({module->named_parameters()["vf_head.weight"].flatten(),
                              module->named_parameters()["vf_encoder.0.weight"].flatten()});
  // Exact equality is fair here: the critic has its own encoder, so policy gradients do not reach
  // it, and a zero gradient on fresh Adam moments gives a zero step.
  EXPECT_TRUE(torch::equal(vf_before, vf_after));
}

TEST_F(LearnerFixture, AdaptiveKlCoefficient) {
  PPOLearnerHyperparameters hp;
  hp.kl_coeff = 0.2;
  hp.kl_target = 0.01;
  PPOLearner learner(module, hp);
  // The coefficient carries over from call to call. A KL of five times the target raises it by
  // half (0.2 to 0.3), a KL on target keeps it, and a tenth of the target halves it to 0.15.
  EXPECT_DOUBLE_EQ(learner.additional_update(0.05).at("curr_kl_coeff").as_double(), 0.30000000000000004);
  EXPECT_DOUBLE_EQ(learner.additional_update(0.01).at("curr_kl_coeff").as_double(), 0.30000000000000004);
  EXPECT_DOUBLE_EQ(learner.additional_update(0.001).at("curr_kl_coeff").as_double(), 0.15000000000000002);
}

TEST_F(LearnerFixture, GradientClippingModes) {
  for (const char* mode : {"value", "norm", "global_norm"}) {
    SCOPED_TRACE(mode);
    PPOLearnerHyperparameters hp;
    hp.grad_clip = 0.5;
    hp.grad_clip_by = mode;
    PPOLearner learner(module, hp);
    // The modes share one module, so each starts from the weights the previous one left. The
    // target of 5 gives the critic an error to learn from as well.
    auto r = learner.update_from_batch(batch(8, 1.0f, 5.0f), 8, 1);
    EXPECT_GT(r.at("gradients_norm").as_double(), 0.0);
  }
  PPOLearnerHyperparameters hp;
  hp.grad_clip_by = "sideways";
  // An unknown mode is refused by the constructor, before any batch is seen.
  EXPECT_THROW(PPOLearner(module, hp), zorvan_core::ValueError);
}

TEST_F(LearnerFixture, MissingColumnNamesIt) {
  PPOLearner learner(module, {});
  auto b = batch(4, 1.0f, 0.0f);
  b.erase(SampleBatch::ACTION_LOGP);
  try {
    learner.update_from_batch(b, 4, 1);
    FAIL();
  } catch (const zorvan_core::KeyError& e) {
    EXPECT_NE(std::string(e.what()).find("action_logp"), std::string::npos);
  }
}

TEST_F(LearnerFixture, GroupUpdatesOnlyModulesWithLearners) {
  LearnerGroup group;
  group.add_learner("default_policy", std::make_shared<PPOLearner>(module, PPOLearnerHyperparameters{}));
  MultiAgentBatch mb({{"default_policy", batch(8, 1.0f, 0.0f)}, {"frozen", batch(4, 1.0f, 0.0f)}}, 8);
  auto r = group.update_from_batch(mb, 4, 1);
  EXPECT_TRUE(r.contains("default_policy"));
  EXPECT_FALSE(r.contains("frozen"));
  // The count is 8, not the 12 rows that both modules hold together.
  EXPECT_EQ(r.at(ALL_MODULES).at("num_env_steps_trained").as_int(), 8);
  auto w = group.get_weights();
  ASSERT_EQ(w.count("default_policy"), 1u);
  EXPECT_EQ(w["default_policy"].front().first, "pi_encoder.0.weight");
}

}  // namespace
