// One PPO training iteration on the balance task at the classic defaults
// (4000-step batches, minibatches of 128, 30 epochs, 256x256 tanh actor and
// critic, KL term on, two runner threads) beside a bare libtorch loop doing
// the same number of minibatch gradient steps with the same loss on the same
// network shapes, in one run. Goal: the iteration takes at most 1.25x the
// bare loop, so sampling, GAE and bookkeeping stay small next to learning.
//
// Also one learner minibatch step beside the bare loop's step on the same
// rows, and the learner's achieved GFLOP/s printed beside the rate of the
// GEMMs of the same matrix shapes (forward, input gradient and weight
// gradient of every layer) measured in the same run.
#include <benchmark/benchmark.h>

#include <memory>
#include <utility>
#include <vector>

#include "balance/balance_env.h"
#include "bench_ratio.h"
#include "zorvan_rl/algorithm.h"
#include "zorvan_rl/env_registry.h"
#include "zorvan_rl/learner.h"
#include "zorvan_rl/threading.h"

namespace {

using zorvan_core::Value;
using zorvan_rl::SampleBatch;

constexpr int64_t kObsDim = 4, kActions = 2, kHidden = 256, kMinibatch = 128;

// (in, out) of every Linear layer of the actor and of the critic.
const std::vector<std::pair<int64_t, int64_t>> kLayers = {
    {kObsDim, kHidden}, {kHidden, kHidden}, {kHidden, kActions},  // actor
    {kObsDim, kHidden}, {kHidden, kHidden}, {kHidden, 1},         // critic
};

// Multiply-adds of one gradient step on `rows` rows, counted as 2 FLOPs:
// forward and weight gradient for every layer, the input gradient for every
// layer but the first of each network.
double flops_per_step(int64_t rows) {
  double f = 0;
  for (size_t i = 0; i < kLayers.size(); ++i) {
    const double mac = static_cast<double>(rows) * kLayers[i].first * kLayers[i].second;
    f += 2 * mac + 2 * mac + (i % 3 == 0 ? 0 : 2 * mac);
  }
  return f;
}

zorvan_rl::PPOConfig classic_config() {
  zorvan_rl::register_env("bench_balance_iteration", [](const zorvan_rl::EnvContext& ctx) {
    return std::make_shared<balance::BalanceEnv>(
        Value::dict({{"seed", 100 * ctx.worker_index + ctx.vector_index + 1}}));
  });
  zorvan_rl::PPOConfig config;
  config.environment({.env = "bench_balance_iteration"})
      .experimental({._enable_new_api_stack = true})
      .debugging({.seed = 1});
  return config;
}

// What the iteration did, for the bare loop and the summary.
struct IterationShape {
  int64_t rows = 0;        // sampled env steps per iteration
  int64_t grad_steps = 0;  // minibatch updates per iteration
  Value timers;            // the last iteration's timers (ms)
};
IterationShape g_shape;

void BM_TrainIteration(benchmark::State& state) {
  zorvan_rl::configure_threads();
  auto algo = classic_config().build();
  auto learner = algo->learner_group()->learner(zorvan_rl::DEFAULT_POLICY_ID);
  algo->train();  // warm-up: runner threads, first resets, optimiser state
  int64_t updates = 0, iterations = 0;
  for (auto _ : state) {
    const int64_t before = learner->num_grad_updates();
    Value result = algo->train();
    updates += learner->num_grad_updates() - before;
    g_shape.timers = result.at("timers");
    ++iterations;
  }
  g_shape.grad_steps = iterations ? updates / iterations : 0;
  g_shape.rows = algo->config().total_train_batch_size();
  algo->stop();
}
BENCHMARK(BM_TrainIteration)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same networks in plain libtorch.
struct BareNets {
  torch::nn::Sequential pi{torch::nn::Linear(kObsDim, kHidden), torch::nn::Tanh(), torch::nn::Linear(kHidden, kHidden),
                           torch::nn::Tanh(), torch::nn::Linear(kHidden, kActions)};
  torch::nn::Sequential vf{torch::nn::Linear(kObsDim, kHidden), torch::nn::Tanh(), torch::nn::Linear(kHidden, kHidden),
                           torch::nn::Tanh(), torch::nn::Linear(kHidden, 1)};
  std::unique_ptr<torch::optim::Adam> adam;
  BareNets() {
    auto params = pi->parameters();
    for (auto& p : vf->parameters()) params.push_back(p);
    adam = std::make_unique<torch::optim::Adam>(params, torch::optim::AdamOptions(5e-5));
  }
};

// One PPO minibatch step: clipped surrogate, clipped squared value error,
// KL to the sampling distribution, Adam.
void bare_step(BareNets& n, const torch::Tensor& obs, const torch::Tensor& actions, const torch::Tensor& old_logp,
               const torch::Tensor& adv, const torch::Tensor& targets, const torch::Tensor& old_logits) {
  auto log_probs = torch::log_softmax(n.pi->forward(obs), -1);
  auto logp = log_probs.gather(1, actions.unsqueeze(1)).squeeze(1);
  auto ratio = torch::exp(logp - old_logp);
  auto surrogate = torch::min(adv * ratio, adv * torch::clamp(ratio, 0.7, 1.3));
  auto vf_loss = torch::clamp((n.vf->forward(obs).squeeze(-1) - targets).pow(2), 0.0, 10.0);
  auto old_log_probs = torch::log_softmax(old_logits, -1);
  auto kl = (old_log_probs.exp() * (old_log_probs - log_probs)).sum(-1).mean();
  auto loss = (-surrogate + vf_loss).mean() + 0.2 * kl;
  n.adam->zero_grad();
  loss.backward();
  n.adam->step();
}

void BM_BaselineBareLibtorchLoop(benchmark::State& state) {
  zorvan_rl::configure_threads();
  if (g_shape.grad_steps == 0) {
    state.SkipWithError("needs BM_TrainIteration to run first (its gradient-step count)");
    return;
  }
  torch::manual_seed(1);
  BareNets nets;
  const int64_t n = g_shape.rows;
  const auto obs = torch::randn({n, kObsDim});
  const auto actions = torch::randint(0, kActions, {n}, torch::kLong);
  const auto old_logp = torch::full({n}, -0.69f);
  const auto adv = torch::randn({n});
  const auto targets = torch::randn({n}) * 10;
  const auto old_logits = torch::zeros({n, kActions});
  const int64_t per_epoch = (n + kMinibatch - 1) / kMinibatch;
  for (auto _ : state) {
    int64_t done = 0;
    while (done < g_shape.grad_steps) {
      const auto perm = torch::randperm(n, torch::kLong);
      const auto o = obs.index_select(0, perm), a = actions.index_select(0, perm), lp = old_logp.index_select(0, perm),
                 ad = adv.index_select(0, perm), t = targets.index_select(0, perm),
                 lg = old_logits.index_select(0, perm);
      for (int64_t b = 0; b < per_epoch && done < g_shape.grad_steps; ++b, ++done) {
        const int64_t s = b * kMinibatch, len = std::min(kMinibatch, n - s);
        bare_step(nets, o.narrow(0, s, len), a.narrow(0, s, len), lp.narrow(0, s, len), ad.narrow(0, s, len),
                  t.narrow(0, s, len), lg.narrow(0, s, len));
      }
    }
  }
}
BENCHMARK(BM_BaselineBareLibtorchLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One learner minibatch step of the classic module (for GFLOP/s).
void BM_LearnerMinibatchStep(benchmark::State& state) {
  zorvan_rl::configure_threads();
  auto module = zorvan_rl::make_module(
      "PPOTorchRLModule", {zorvan_core::Box::make(-5, 5, {kObsDim}), zorvan_core::Discrete::make(kActions), Value::dict()});
  zorvan_rl::PPOLearner learner(module, zorvan_rl::PPOLearnerHyperparameters{});
  SampleBatch batch;
  batch.set(SampleBatch::OBS, torch::randn({kMinibatch, kObsDim}));
  batch.set(SampleBatch::ACTIONS, torch::randint(0, kActions, {kMinibatch}, torch::kLong));
  batch.set(SampleBatch::ACTION_LOGP, torch::full({kMinibatch}, -0.69f));
  batch.set(SampleBatch::ACTION_DIST_INPUTS, torch::zeros({kMinibatch, kActions}));
  batch.set(SampleBatch::VF_PREDS, torch::zeros({kMinibatch}));
  batch.set(SampleBatch::ADVANTAGES, torch::randn({kMinibatch}));
  batch.set(SampleBatch::VALUE_TARGETS, torch::randn({kMinibatch}));
  learner.update_from_batch(batch, kMinibatch, 1);
  for (auto _ : state) benchmark::DoNotOptimize(learner.update_from_batch(batch, kMinibatch, 1));
}
BENCHMARK(BM_LearnerMinibatchStep)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The bare loop's step on the same 128 rows (the learner step's baseline).
void BM_BaselineBareMinibatchStep(benchmark::State& state) {
  zorvan_rl::configure_threads();
  torch::manual_seed(1);
  BareNets nets;
  const auto obs = torch::randn({kMinibatch, kObsDim});
  const auto actions = torch::randint(0, kActions, {kMinibatch}, torch::kLong);
  const auto old_logp = torch::full({kMinibatch}, -0.69f);
  const auto adv = torch::randn({kMinibatch});
  const auto targets = torch::randn({kMinibatch});
  const auto old_logits = torch::zeros({kMinibatch, kActions});
  for (auto _ : state) bare_step(nets, obs, actions, old_logp, adv, targets, old_logits);
}
BENCHMARK(BM_BaselineBareMinibatchStep)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The GEMMs of one gradient step, each into a preallocated output.
void BM_BaselineGemmSameShapes(benchmark::State& state) {
  zorvan_rl::configure_threads();
  struct Layer {
    torch::Tensor x, w, gy, y, gx, gw;
    bool input_grad;
  };
  std::vector<Layer> layers;
  for (size_t i = 0; i < kLayers.size(); ++i) {
    const auto [in, out] = kLayers[i];
    layers.push_back({torch::randn({kMinibatch, in}), torch::randn({out, in}), torch::randn({kMinibatch, out}),
                      torch::empty({kMinibatch, out}), torch::empty({kMinibatch, in}), torch::empty({out, in}),
                      i % 3 != 0});
  }
  for (auto _ : state) {
    for (auto& l : layers) {
      torch::mm_out(l.y, l.x, l.w.t());                  // forward
      if (l.input_grad) torch::mm_out(l.gx, l.gy, l.w);  // input gradient
      torch::mm_out(l.gw, l.gy.t(), l.x);                // weight gradient
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BaselineGemmSameShapes)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  zorvan_bench::TimesReporter reporter;
  if (int rc = zorvan_bench::run_benchmarks(argc, argv, reporter)) return rc;
  const double iter = reporter.ns("BM_TrainIteration"), bare = reporter.ns("BM_BaselineBareLibtorchLoop");
  std::printf("\n");
  if (iter > 0 && bare > 0) {
    std::printf("training iteration: %.0f ms; bare libtorch loop of the same %lld minibatch steps on %lld rows "
                "(baseline): %.0f ms\n",
                iter / 1e6, static_cast<long long>(g_shape.grad_steps), static_cast<long long>(g_shape.rows),
                bare / 1e6);
    if (g_shape.timers.is_dict()) {
      std::printf("  of which (last iteration):");
      for (const auto& [name, ms] : g_shape.timers.as_dict()) std::printf(" %s %.0f", name.c_str(), ms.as_double());
      std::printf("\n");
    }
    const double ratio = iter / bare;
    zorvan_bench::print_goal("iteration vs bare loop", ratio, ratio <= 1.25, "at most 1.25x");
  }
  const double step = reporter.ns("BM_LearnerMinibatchStep"), gemm = reporter.ns("BM_BaselineGemmSameShapes");
  if (const double bare_step = reporter.ns("BM_BaselineBareMinibatchStep"); step > 0 && bare_step > 0)
    std::printf("learner minibatch step: %.0f us; bare step (baseline): %.0f us; ratio %.2fx\n", step / 1e3,
                bare_step / 1e3, step / bare_step);
  if (step > 0 && gemm > 0) {
    const double flops = flops_per_step(kMinibatch);
    std::printf("learner: %.2f GFLOP/s per minibatch step; GEMMs of the same shapes (baseline): %.2f GFLOP/s; "
                "learner at %.0f%% of the GEMM rate (%s)\n",
                flops / step, flops / gemm, 100.0 * gemm / step, zorvan_rl::loaded_blas_library().c_str());
  }
  return 0;
}
