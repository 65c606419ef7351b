// Sampling the balance task through an environment runner (one batched
// policy forward per step over all its environments, fragment buffers,
// episode bookkeeping) beside a bare loop doing the same simulator steps and
// the same forward passes on the same network, in one run. Both run on this
// thread with the process thread budget.
//
// Goals: the runner reaches at least 50% of the bare loop's steps per
// second (with the backend ZORVAN_LEARNER_BACKEND names, fused by default);
// and the runner samples at least 5x as many steps per second with the
// fused inference path as with libtorch's (both measured here, at the
// runner's batch of 8 environments and at batch 1).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "balance/balance_env.h"
#include "bench_ratio.h"
#include "busy_cpus.h"
#include "zorvan_rl/env_registry.h"
#include "zorvan_rl/env_runner.h"
#include "zorvan_rl/threading.h"

namespace {

using zorvan_core::Value;

constexpr int kEnvs = 8;
constexpr int kFragment = 125;  // steps per env and sample() call
constexpr int64_t kStepsPerIteration = static_cast<int64_t>(kEnvs) * kFragment;

std::shared_ptr<const zorvan_rl::PPOConfig> sampling_config(int envs = kEnvs) {
  zorvan_rl::register_env("bench_balance_sampling", [](const zorvan_rl::EnvContext& ctx) {
    return std::make_shared<balance::BalanceEnv>(Value::dict({{"seed", ctx.vector_index + 1}}));
  });
  auto config = std::make_shared<zorvan_rl::PPOConfig>();
  config->environment({.env = "bench_balance_sampling"})
      .env_runners({.num_env_runners = 0, .num_envs_per_env_runner = envs,
                    .rollout_fragment_length = Value(kFragment)})
      .debugging({.seed = 1});
  config->validate();
  return config;
}

void run_sampling(benchmark::State& state, int envs) {
  zorvan_rl::configure_threads();
  zorvan_rl::EnvRunner runner(sampling_config(envs), 0, true);
  runner.sample();  // warm-up: first resets, buffer shapes
  for (auto _ : state) {
    auto batch = runner.sample();
    benchmark::DoNotOptimize(batch);
    runner.get_metrics();
  }
  state.SetItemsProcessed(state.iterations() * envs * kFragment);
}

void BM_RunnerSample(benchmark::State& state) { run_sampling(state, kEnvs); }
BENCHMARK(BM_RunnerSample)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same runner with the inference path chosen per run (the policies
// read ZORVAN_LEARNER_BACKEND when they first infer).
void sample_with_backend(benchmark::State& state, const char* backend, int envs) {
  const char* previous = std::getenv("ZORVAN_LEARNER_BACKEND");
  const std::string keep = previous ? previous : "";
  ::setenv("ZORVAN_LEARNER_BACKEND", backend, 1);
  run_sampling(state, envs);
  if (previous)
    ::setenv("ZORVAN_LEARNER_BACKEND", keep.c_str(), 1);
  else
    ::unsetenv("ZORVAN_LEARNER_BACKEND");
}
void BM_SampleFused8Envs(benchmark::State& state) { sample_with_backend(state, "fused", kEnvs); }
void BM_SampleTorch8Envs(benchmark::State& state) { sample_with_backend(state, "torch", kEnvs); }
void BM_SampleFused1Env(benchmark::State& state) { sample_with_backend(state, "fused", 1); }
void BM_SampleTorch1Env(benchmark::State& state) { sample_with_backend(state, "torch", 1); }
BENCHMARK(BM_SampleFused8Envs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SampleTorch8Envs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SampleFused1Env)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SampleTorch1Env)->Unit(benchmark::kMillisecond)->UseRealTime();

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
  zorvan_rl::configure_threads();
  zorvan_bench::print_cpu_and_kernels();
  if (int rc = zorvan_bench::run_benchmarks(argc, argv, reporter)) return rc;
  const double runner = reporter.ns("BM_RunnerSample"), bare = reporter.ns("BM_BaselineBareLoop");
  if (runner > 0 && bare > 0) {
    std::printf("\nbaseline (bare loop): %.0f ns per env step; runner: %.0f ns per env step (%d envs, one forward "
                "per step)\n",
                bare / kStepsPerIteration, runner / kStepsPerIteration, kEnvs);
    const double share = bare / runner;
    zorvan_bench::print_goal("runner rate as a share of the bare loop", share, share >= 0.5, "at least 0.50x");
  }
  struct Pair {
    const char* fused;
    const char* torch;
    int envs;
  };
  for (const Pair& p : {Pair{"BM_SampleFused8Envs", "BM_SampleTorch8Envs", kEnvs},
                        Pair{"BM_SampleFused1Env", "BM_SampleTorch1Env", 1}}) {
    const double fused = reporter.ns(p.fused), torch_ns = reporter.ns(p.torch);
    if (fused <= 0 || torch_ns <= 0) continue;
    const double steps = static_cast<double>(p.envs) * kFragment;
    std::printf("\nsampling with %d env(s): fused %.0f env steps/s, torch %.0f env steps/s\n", p.envs,
                steps * 1e9 / fused, steps * 1e9 / torch_ns);
    const std::string what = "sampling env steps per second, fused / torch, " + std::to_string(p.envs) + " env(s)";
    zorvan_bench::print_goal(what.c_str(), torch_ns / fused, torch_ns / fused >= 5.0, ">= 5x");
  }
  return 0;
}
