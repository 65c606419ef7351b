// PPO from the engine alone (no skill processors) learns the example
// balance simulator.
#include <gtest/gtest.h>

#include <chrono>

#include "balance/balance_env.h"
#include "zorvan_rl/algorithm.h"
#include "zorvan_rl/env_registry.h"
#include "zorvan_rl/threading.h"

namespace {

using zorvan_core::Value;

TEST(PPOLearning, BalanceReaches475Within200kSteps) {
  zorvan_rl::configure_threads();
  zorvan_rl::register_env("test_balance_learn", [](const zorvan_rl::EnvContext& ctx) {
    return std::make_shared<balance::BalanceEnv>(
        Value::dict({{"seed", 10 * ctx.worker_index + ctx.vector_index}, {"max_steps", 500}}));
  });
  // The stated configuration: 4 runner threads x 4 envs, 4000-step batches,
  // minibatches of 256, 10 epochs, lr 5e-4, gamma 0.99, lambda 0.95, clip 0.2,
  // 64x64 tanh networks, no KL term, value loss effectively unclipped (returns
  // reach ~100, far past the default clip of 10).
  zorvan_rl::PPOConfig config;
  config.environment({.env = "test_balance_learn"})
      .env_runners({.num_env_runners = 4, .num_envs_per_env_runner = 4})
      .training({.gamma = 0.99,
                 .lr = 5e-4,
                 .train_batch_size = 4000,
                 .model = Value::dict({{"fcnet_hiddens", Value::list({64, 64})}}),
                 .lambda_ = 0.95,
                 .clip_param = 0.2,
                 .vf_clip_param = 10000.0,
                 .vf_loss_coeff = 0.5,
                 .entropy_coeff = 0.0,
                 .use_kl_loss = false,
                 .sgd_minibatch_size = 256,
                 .num_sgd_iter = 10})
      .experimental({._enable_new_api_stack = true})
      .debugging({.seed = 7});
  auto algo = config.build();
  const auto t0 = std::chrono::steady_clock::now();
  double best = 0.0;
  int64_t steps = 0;
  while (steps < 200000) {
    Value r = algo->train();
    steps = r.at("num_env_steps_sampled").as_int();
    double mean = r.at("episode_reward_mean").as_double();
    if (mean == mean) best = std::max(best, mean);
    if (best >= 475.0) break;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  algo->stop();
  RecordProperty("env_steps", std::to_string(steps));
  RecordProperty("seconds", std::to_string(secs));
  std::printf("balance: best mean reward %.1f after %lld env steps in %.1f s\n", best,
              static_cast<long long>(steps), secs);
  EXPECT_GE(best, 475.0);
  EXPECT_LE(steps, 200000);
}

}  // namespace
