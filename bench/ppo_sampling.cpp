// Sampling the balance task through an environment runner (one batched
// policy forward per step over all its environments, fragment buffers,
// episode bookkeeping) beside a bare loop doing the same simulator steps and
// the same forward passes on the same network, in one run. Both run on this
// thread with the process thread budget. Goal: the runner reaches at least
// 50% of the bare loop's steps per second.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "balance/balance_env.h"
#include "bench_ratio.h"
#include "zorvan_rl/env_registry.h"
#include "zorvan_rl/env_runner.h"
#include "zorvan_rl/threading.h"

namespace {

using zorvan_core::Value;

constexpr int kEnvs = 8;
constexpr int kFragment = 125;  // steps per env and sample() call
constexpr int64_t kStepsPerIteration = static_cast<int64_t>(kEnvs) * kFragment;

std::shared_ptr<const zorvan_rl::PPOConfig> sampling_config() {
  zorvan_rl::register_env("bench_balance_sampling", [](const zorvan_rl::EnvContext& ctx) {
    return std::make_shared<balance::BalanceEnv>(Value::dict({{"seed", ctx.vector_index + 1}}));
  });
  auto config = std::make_shared<zorvan_rl::PPOConfig>();
  config->environment({.env = "bench_balance_sampling"})
      .env_runners({.num_env_runners = 0, .num_envs_per_env_runner = kEnvs,
                    .rollout_fragment_length = Value(kFragment)})
      .debugging({.seed = 1});
  config->validate();
  return config;
}

void BM_RunnerSample(benchmark::State& state) {
  zorvan_rl::configure_threads();
  zorvan_rl::EnvRunner runner(sampling_config(), 0, true);
  runner.sample();  // warm-up: first resets, buffer shapes
  for (auto _ : state) {
    auto batch = runner.sample();
    benchmark::DoNotOptimize(batch);
    runner.get_metrics();
  }
  state.SetItemsProcessed(state.iterations() * kStepsPerIteration);
}
BENCHMARK(BM_RunnerSample)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: the simulators stepped in a plain loop, their sensors
// flattened into one tensor, and the same policy's forward on it per step.
void BM_BaselineBareLoop(benchmark::State& state) {
  zorvan_rl::configure_threads();
  const auto config = sampling_config();
  zorvan_rl::EnvRunner owner(config, 0, true);  // builds the same policy as the runner
  auto policy = owner.get_policy();
  std::vector<std::unique_ptr<balance::BalanceSim>> sims;
  for (int e = 0; e < kEnvs; ++e) sims.push_back(std::make_unique<balance::BalanceSim>(Value::dict({{"seed", e + 1}})));
  const auto sensor_space = sims[0]->sensor_space();
  const int64_t dim = sensor_space->flat_dim();
  torch::Tensor obs = torch::zeros({kEnvs, dim});
  for (int e = 0; e < kEnvs; ++e) sensor_space->flatten_sample_into(sims[e]->reset({}).sensors, obs[e].data_ptr<float>());
  torch::Generator gen = at::detail::createCPUGenerator(1);
  for (auto _ : state) {
    for (int t = 0; t < kFragment; ++t) {
      zorvan_rl::ForwardBatch fb;
      fb.obs = obs;
      auto out = policy->compute_actions_from_input_dict(fb, true, gen);
      const auto actions = out.actions.contiguous();
      for (int e = 0; e < kEnvs; ++e) {
        auto r = sims[e]->step(Value(actions.data_ptr<int64_t>()[e]));
        if (r.terminated || r.truncated) r.sensors = sims[e]->reset({}).sensors;
        sensor_space->flatten_sample_into(r.sensors, obs[e].data_ptr<float>());
      }
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kStepsPerIteration);
}
BENCHMARK(BM_BaselineBareLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  zorvan_bench::TimesReporter reporter;
  if (int rc = zorvan_bench::run_benchmarks(argc, argv, reporter)) return rc;
  const double runner = reporter.ns("BM_RunnerSample"), bare = reporter.ns("BM_BaselineBareLoop");
  if (runner > 0 && bare > 0) {
    std::printf("\nbaseline (bare loop): %.0f ns per env step; runner: %.0f ns per env step (%d envs, one forward "
                "per step)\n",
                bare / kStepsPerIteration, runner / kStepsPerIteration, kEnvs);
    const double share = bare / runner;
    zorvan_bench::print_goal("runner rate as a share of the bare loop", share, share >= 0.5, "at least 0.50x");
  }
  return 0;
}
