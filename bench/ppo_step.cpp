// One PPO gradient step (forward, loss, backward, Adam) of 256x256 policy
// and value networks on a minibatch of 128 rows, with the process thread
// budget (one intra-op thread for libtorch and OpenBLAS) against both pools
// at their defaults, measured in the same run. The ratio line at the end is
// the budget's speed-up over the defaults.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "bench_ratio.h"
#include "zorvan_rl/learner.h"
#include "zorvan_rl/threading.h"

namespace {

using zorvan_core::Value;
using zorvan_rl::SampleBatch;

void set_pools(int torch_threads, int blas_threads) {
  torch::set_num_threads(torch_threads);
  using SetThreads = void (*)(int);
  if (auto fn = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) fn(blas_threads);
}

struct StepSetup {
  zorvan_rl::RLModulePtr module = zorvan_rl::make_module(
      "PPOTorchRLModule", {zorvan_core::Box::make(-1, 1, {16}), zorvan_core::Discrete::make(4),
                           Value::dict({{"fcnet_hiddens", Value::list({256, 256})}})});
  std::unique_ptr<zorvan_rl::PPOLearner> learner;
  SampleBatch batch;

  StepSetup() {
    zorvan_rl::PPOLearnerHyperparameters hp;
    hp.lr = 3e-4;
    hp.use_kl_loss = true;
    learner = std::make_unique<zorvan_rl::PPOLearner>(module, hp);
    const int64_t n = 128;
    auto obs = torch::randn({n, 16});
    batch.set(SampleBatch::OBS, obs);
    batch.set(SampleBatch::ACTIONS, torch::randint(0, 4, {n}, torch::kLong));
    batch.set(SampleBatch::ACTION_LOGP, torch::full({n}, -1.386f));
    batch.set(SampleBatch::ACTION_DIST_INPUTS, torch::zeros({n, 4}));
    batch.set(SampleBatch::VF_PREDS, torch::zeros({n}));
    batch.set(SampleBatch::ADVANTAGES, torch::randn({n}));
    batch.set(SampleBatch::VALUE_TARGETS, torch::randn({n}));
  }
};

void run_steps(benchmark::State& state) {
  StepSetup s;
  s.learner->update_from_batch(s.batch, 128, 1);  // warm-up
  for (auto _ : state) {
    auto r = s.learner->update_from_batch(s.batch, 128, 1);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * 128);
}

void BM_PPOStep_DefaultPools(benchmark::State& state) {
  const int cores = zorvan_rl::usable_cores();
  set_pools(cores, cores);
  run_steps(state);
}

void BM_PPOStep_ThreadBudget(benchmark::State& state) {
  const auto budget = zorvan_rl::configure_threads();
  set_pools(budget.torch_threads, budget.blas_threads);
  run_steps(state);
}

BENCHMARK(BM_PPOStep_DefaultPools)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PPOStep_ThreadBudget)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  zorvan_bench::TimesReporter reporter;
  if (int rc = zorvan_bench::run_benchmarks(argc, argv, reporter)) return rc;
  const double defaults = reporter.ns("BM_PPOStep_DefaultPools"), budget = reporter.ns("BM_PPOStep_ThreadBudget");
  if (defaults > 0 && budget > 0)
    std::printf("thread budget vs default pools: %.2fx faster (%s)\n", defaults / budget,
                zorvan_rl::loaded_blas_library().c_str());
  return 0;
}
