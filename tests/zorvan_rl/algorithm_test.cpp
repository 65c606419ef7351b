/*
 * Checks that a sampling time-out set on a built algorithm takes over from the configured one at
 * the next training call. A delayed cart-pole environment is registered by name and a small PPO
 * setup is built on it; the limit is then made too short, made ample, and given invalid values.
 */
#include "zorvan_rl/algorithm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "cartpole_env.h"
#include "zorvan_core/errors.h"
#include "zorvan_rl/env_registry.h"

namespace {

using namespace zorvan_rl;
using zorvan_core::Value;

// 20 ms per step: a 64-step fragment on one runner thread takes about 1.3 s.
class SlowCartPole : public zorvan_rl_test::CartPoleEnv {
 public:
  StepResult step(const Value& a) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return CartPoleEnv::step(a);
  }
};

}  // namespace

TEST(AlgorithmSampleTimeout, ASetTimeoutGovernsTheNextSampling) {
  register_env("algo_test_slow_cartpole", [](const EnvContext&) { return std::make_shared<SlowCartPole>(); });
  PPOConfig c;
  // With a single environment the 64 steps run one after another, 64 x 20 ms = 1.28 s, which lies
  // well between the two limits set below.
  c.environment({.env = "algo_test_slow_cartpole"})
      .env_runners({.num_env_runners = 1, .num_envs_per_env_runner = 1, .sample_timeout_s = 30.0})
      .training({.train_batch_size = 64,
                 .model = Value::dict({{"fcnet_hiddens", Value::list({8})}}),
                 .sgd_minibatch_size = 32,
                 .num_sgd_iter = 1})
      .debugging({.seed = 1});
  // The engine's own class: any algorithm honours the setting, not only
  // subclasses that sample in their own way.
  auto algo = c.build();
  EXPECT_DOUBLE_EQ(algo->sample_timeout_s(), 30.0);

  algo->set_sample_timeout_s(0.2);
  try {
    algo->train();
    FAIL() << "a 0.2 s time-out cannot be met";
  } catch (const zorvan_core::TimeoutError& e) {
    EXPECT_STREQ(e.what(), NO_SAMPLES_ERROR);
  }
  EXPECT_DOUBLE_EQ(algo->config().sample_timeout_s, 30.0) << "the built config stays";

  algo->set_sample_timeout_s(20.0);
  EXPECT_GE(algo->train().at("num_env_steps_sampled").as_int(), 64);

  // NaN needs its own case: it compares false with everything, so a test for "zero or less" alone
  // would accept it.
  for (double bad : {0.0, -1.0, std::nan("")}) EXPECT_THROW(algo->set_sample_timeout_s(bad), zorvan_core::ValueError);
  EXPECT_DOUBLE_EQ(algo->sample_timeout_s(), 20.0) << "a refused value changes nothing";
  algo->stop();
}
