// The masked observation layout {"observation", "action_mask"} end to end:
// runners build map columns, a masking module (test-local, registered by
// class name) sees the mask, and masked actions are never taken.
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "zorvan_rl/algorithm.h"
#include "zorvan_rl/env_registry.h"

namespace {

using namespace zorvan_rl;
using zorvan_core::Value;

// All three forward passes go through masked(), so sampling, inference and training see the same
// masked logits. If one of them skipped it, the log-probabilities computed in training would
// belong to another distribution than the one the actions were drawn from.
class MaskingModule : public PPOTorchRLModule {
 public:
  explicit MaskingModule(RLModuleConfig c) : PPOTorchRLModule(std::move(c)) {}
  ForwardOutput forward_exploration(ForwardBatch& b) override { return masked(b); }
  ForwardOutput forward_inference(ForwardBatch& b) override { return masked(b); }
  ForwardOutput forward_train(ForwardBatch& b) override { return masked(b); }
  std::string module_class() const override { return "TestMaskingModule"; }

 private:
  ForwardOutput masked(ForwardBatch& b) {
    auto mask = b.obs.at("action_mask");
    // The qualified call bypasses virtual dispatch. A plain forward_train(b) would land in the
    // override above and recurse without end.
    auto out = PPOTorchRLModule::forward_train(b);
    // A mask of 1 adds log(1) = 0 and leaves the logit alone; a mask of 0 gives -inf, which the
    // clamp turns into the lowest finite float. The forbidden action's probability is then
    // effectively zero, while the logits stay finite and cannot bring NaN into products such as 0
    // * -inf.
    out.action_dist_inputs =
        out.action_dist_inputs + torch::clamp(torch::log(mask), std::numeric_limits<float>::lowest());
    return out;
  }
};
const ModuleClassRegistrar<MaskingModule> kRegister("TestMaskingModule");

// Three actions; the mask forbids action 2 on even steps.
class MaskedEnv : public Env {
 public:
  ResetResult reset(std::optional<int64_t>, const Value&) override {
    t_ = 0;
    return {obs(), Value::dict()};
  }
  StepResult step(const Value& action) override {
    // Checked before t_ moves on, because the action answers the observation built from the old
    // t_. At t_ = 0 the mask was {1, 1, 0}, so action 2 counts as a violation; at t_ = 1 it is
    // allowed.
    if (t_ % 2 == 0 && action.as_int() == 2) ++violations;
    ++t_;
    StepResult r;
    r.obs = obs();
    // Only action 2 pays, so learning pulls the policy towards the very action that the mask
    // forbids on even steps.
    r.reward = action.as_int() == 2 ? 1.0 : 0.0;
    r.truncated = t_ >= 8;
    return r;
  }
  zorvan_core::SpacePtr observation_space() const override {
    return zorvan_core::DictSpace::make({{"observation", zorvan_core::Box::make(0, 10, {1})},
                                         {"action_mask", zorvan_core::Box::make(0, 1, {3})}});
  }
  zorvan_core::SpacePtr action_space() const override { return zorvan_core::Discrete::make(3); }
  // Shared by the instances in both runners, hence static and atomic. It is not cleared by
  // reset(), so a violation in an early episode still shows at the end.
  static inline std::atomic<int> violations{0};

 private:
  Value obs() const {
    Value v = Value::dict();
    v["observation"] = zorvan_core::NdArray::from_vector(std::vector<float>{static_cast<float>(t_)}, {1});
    v["action_mask"] = zorvan_core::NdArray::from_vector(std::vector<float>{1, 1, t_ % 2 == 0 ? 0.0f : 1.0f}, {3});
    return v;
  }
  int t_ = 0;
};

TEST(MaskedObservations, MaskReachesTheModuleAndHoldsInSamplingAndCheckpoints) {
  register_env("test_masked_env", [](const EnvContext&) { return std::make_shared<MaskedEnv>(); });
  PPOConfig c;
  c.environment({.env = "test_masked_env"})
      .env_runners({.num_env_runners = 2, .num_envs_per_env_runner = 2})
      .training({.train_batch_size = 256,
                 .model = Value::dict({{"fcnet_hiddens", Value::list({16})}}),
                 .sgd_minibatch_size = 64,
                 .num_sgd_iter = 2})
      .rl_module({.rl_module_spec = SingleAgentRLModuleSpec{.module_class = "TestMaskingModule"}})
      .experimental({._enable_new_api_stack = true});
  auto algo = c.build();
  for (int i = 0; i < 3; ++i) algo->train();
  EXPECT_EQ(MaskedEnv::violations.load(), 0);

  auto policy = algo->get_policy();
  EXPECT_EQ(policy->model()->module_class(), "TestMaskingModule");
  Value o = Value::dict();
  o["observation"] = zorvan_core::NdArray::from_vector(std::vector<float>{0}, {1});
  o["action_mask"] = zorvan_core::NdArray::from_vector(std::vector<float>{1, 1, 0}, {3});
  // One draw could miss action 2 by luck, so the call is repeated on an observation whose mask
  // forbids it.
  for (int i = 0; i < 20; ++i) EXPECT_NE(policy->compute_single_action(o, true).action.as_int(), 2);

  zorvan_test::TempDir tmp{"zorvan-rl-masked"};
  policy->export_checkpoint(tmp.path() / "p");
  // std::get throws if the checkpoint does not load as a single policy, which fails the test here.
  auto loaded = std::get<PolicyPtr>(Policy::from_checkpoint(tmp.path() / "p"));
  EXPECT_EQ(loaded->model()->module_class(), "TestMaskingModule");
  auto a = policy->compute_single_action(o, false), b = loaded->compute_single_action(o, false);
  EXPECT_TRUE(torch::equal(a.action_dist_inputs, b.action_dist_inputs));
  algo->stop();
}

}  // namespace
