/*
 * Checks how PPO settings are stored, converted, validated and turned into an algorithm. Settings
 * arrive either through update_from_dict or through chained typed setters, and both write the same
 * public fields, which the tests then read directly, through get() or by building. Values of the
 * wrong type in a dict are refused on entry, whereas the bad values given to the setters surface
 * only in validate(). The last tests cover the derived fragment length and a build from spaces
 * alone.
 */
#include "zorvan_rl/ppo_config.h"

#include <gtest/gtest.h>

#include "zorvan_rl/algorithm.h"

namespace {

using zorvan_core::Value;
using zorvan_rl::PPOConfig;

TEST(PPOConfig, ClassicDefaults) {
  PPOConfig c;
  EXPECT_DOUBLE_EQ(c.lr, 5e-5);
  EXPECT_DOUBLE_EQ(c.gamma, 0.99);
  EXPECT_DOUBLE_EQ(c.lambda_, 1.0);
  EXPECT_DOUBLE_EQ(c.clip_param, 0.3);
  EXPECT_DOUBLE_EQ(c.vf_clip_param, 10.0);
  EXPECT_DOUBLE_EQ(c.kl_coeff, 0.2);
  EXPECT_DOUBLE_EQ(c.kl_target, 0.01);
  EXPECT_EQ(c.train_batch_size, 4000);
  EXPECT_EQ(c.sgd_minibatch_size, 128);
  EXPECT_EQ(c.num_sgd_iter, 30);
  auto v = c.to_value();
  EXPECT_EQ(v.at("model").get("fcnet_hiddens", Value()), Value());  // catalog default [256, 256]
  // The fallback 10 differs from the stored 30, so this shows that get() prefers the setting; the
  // next line shows the fallback for an unknown name.
  EXPECT_EQ(c.get("num_sgd_iter", 10).as_int(), 30);
  EXPECT_EQ(c.get("no_such_setting", 10).as_int(), 10);
}

TEST(PPOConfig, EventPathDictWithBothLearningRateNames) {
  PPOConfig c;
  // "learning_rate" wins over "lr" whatever the order.
  c.update_from_dict(Value::dict({{"learning_rate", 0.0003},
                                  {"lr", 0.1},
                                  {"lambda", 0.95},
                                  {"num_workers", 0},
                                  {"sgd_minibatch_size", 128},
                                  {"num_sgd_iter", 10},
                                  {"use_kl_loss", false},
                                  {"fcnet_hiddens", Value::list({256, 256})}}));
  EXPECT_DOUBLE_EQ(c.lr, 0.0003);
  // The dict names "lambda" and "num_workers" land in the fields lambda_ and num_env_runners.
  EXPECT_DOUBLE_EQ(c.lambda_, 0.95);
  EXPECT_EQ(c.num_env_runners, 0);
  EXPECT_FALSE(c.use_kl_loss);
  // Unknown keys are kept, not lost.
  EXPECT_TRUE(c.extras.contains("fcnet_hiddens"));
  EXPECT_EQ(c.get("fcnet_hiddens").size(), 2u);

  // The typed setter keeps the same precedence as the dict: 0.25 wins over 0.5.
  c.training({.lr = 0.5, .learning_rate = 0.25});
  EXPECT_DOUBLE_EQ(c.lr, 0.25);
}

TEST(PPOConfig, ErrorsNameTheSetting) {
  struct Case {
    Value settings;
    const char* key;
  } cases[] = {
      {Value::dict({{"gamma", "high"}}), "'gamma'"},
      {Value::dict({{"num_sgd_iter", 2.5}}), "'num_sgd_iter'"},
      {Value::dict({{"use_kl_loss", 1}}), "'use_kl_loss'"},
      {Value::dict({{"framework", "tf2"}}), "'framework'"},
  };
  // Conversion is strict: 2.5 is not rounded to an integer and 1 is not taken as true. The quotes
  // in the expected keys require the message to quote the setting's name.
  for (auto& c : cases) {
    SCOPED_TRACE(c.key);
    try {
      PPOConfig().update_from_dict(c.settings);
      FAIL();
    } catch (const zorvan_core::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
    }
  }
  auto space = zorvan_core::Box::make(-1, 1, {2});
  auto act = zorvan_core::Discrete::make(2);
  struct Bad {
    std::function<void(PPOConfig&)> set;
    const char* key;
  } bad[] = {
      {[](PPOConfig& c) { c.env_runners({.rollout_fragment_length = "often"}); }, "rollout_fragment_length"},
      {[](PPOConfig& c) { c.training({.grad_clip_by = "max"}); }, "grad_clip_by"},
      {[](PPOConfig& c) { c.environment({.env = "never_registered"}); }, "never_registered"},
      {[](PPOConfig& c) { c.training({.gamma = 1.5}); }, "gamma"},
  };
  for (auto& b : bad) {
    SCOPED_TRACE(b.key);
    PPOConfig c;
    // Both spaces are supplied first, so that the error validate() raises is about the setting
    // under test and not about missing spaces.
    c.environment({.observation_space = space, .action_space = act});
    // Outside the try block on purpose: the setter has to accept the bad value, and only
    // validate() may throw.
    b.set(c);
    try {
      c.validate();
      FAIL();
    } catch (const zorvan_core::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(b.key), std::string::npos) << e.what();
    }
  }
}

TEST(PPOConfig, AutoFragmentLength) {
  PPOConfig c;
  c.env_runners({.num_env_runners = 3, .num_envs_per_env_runner = 2});
  EXPECT_EQ(c.get_rollout_fragment_length(), 667);  // ceil(4000 / 6)
  // Setters change just the fields they are given, so there are still 2 envs per runner. Zero
  // runners count as one sampler: 4000 / (1 * 2) = 2000.
  c.env_runners({.num_env_runners = 0});
  EXPECT_EQ(c.get_rollout_fragment_length(), 2000);
  c.env_runners({.rollout_fragment_length = 200});
  EXPECT_EQ(c.get_rollout_fragment_length(), 200);
}

TEST(PPOConfig, BuildsWithSpacesOnlyAndSubclass) {
  // Inheriting the constructors lets algo_class<Marked>() create this type just like the base; the
  // dynamic_cast below proves that it did.
  struct Marked : zorvan_rl::Algorithm {
    using Algorithm::Algorithm;
  };
  PPOConfig c;
  c.environment({.observation_space = zorvan_core::Box::make(-1, 1, {3}),
                 .action_space = zorvan_core::Discrete::make(2)})
      .update_from_dict(Value::dict({{"num_workers", 0}}))
      .experimental({._enable_new_api_stack = true})
      .algo_class<Marked>();
  auto algo = c.build();
  EXPECT_NE(dynamic_cast<Marked*>(algo.get()), nullptr);
  ASSERT_NE(algo->get_policy(), nullptr);
  // With spaces but no env name, the local worker exists without an environment, yet the policy
  // and the learner group are still built.
  EXPECT_EQ(algo->workers().local_worker()->env(), nullptr);
  EXPECT_NE(algo->learner_group(), nullptr);
  algo->stop();
  algo->stop();  // idempotent
}

}  // namespace
