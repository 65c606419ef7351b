// Actor and critic inference as the env runners call it (one
// compute_actions_from_input_dict per step over the runner's environments:
// forward, mask, sample, log-likelihood) on the balance example's policy
// (4 observations, masked Discrete(2), 64-64) at 1, 4 and 8 rows: the fused
// backend against the libtorch backend, and against the forward's matrix
// products timed bare, in the same run.
//
//   bench_policy_forward [benchmark flags]
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_ratio.h"
#include "zorvan_core/logging.h"
#include "zorvan_rl/policy.h"
#include "zorvan_rl/threading.h"
#include "zorvan_train/model/brainform.h"

namespace {

using zorvan_core::Value;
constexpr int64_t kObs = 4, kActions = 2, kHidden = 64;

// Returns a policy already fixed to `backend`. The choice travels through a process-wide
// environment variable, set just before construction and cleared again before returning, so
// policies must not be made from several threads at once.
std::shared_ptr<zorvan_rl::Policy> make_policy(const char* backend) {
  zorvan_train::model::register_model_classes();
  auto obs = zorvan_core::DictSpace::make({{"observation", zorvan_core::Box::make(-1, 1, {kObs})},
                                           {"action_mask", zorvan_core::Box::make(0, 1, {kActions})}});
  zorvan_rl::SingleAgentRLModuleSpec spec;
  spec.module_class = "TorchActionMask";
  spec.model_config_dict = Value::dict({{"fcnet_hiddens", Value::list({Value(kHidden), Value(kHidden)})}});
  ::setenv("ZORVAN_LEARNER_BACKEND", backend, 1);
  auto p = std::make_shared<zorvan_rl::Policy>("default_policy", obs, zorvan_core::Discrete::make(kActions), spec);
  // The backend is settled on the first call.
  zorvan_rl::ForwardBatch fb;
  fb.obs = zorvan_rl::TensorStruct(
      zorvan_rl::TensorMap{{"observation", torch::zeros({1, kObs})}, {"action_mask", torch::ones({1, kActions})}});
  // A throwaway call on one row of zeros with both actions allowed. It has to run while the
  // variable is still set, and it also keeps the cost of settling the backend out of the timed
  // loop.
  p->compute_actions_from_input_dict(fb, true);
  ::unsetenv("ZORVAN_LEARNER_BACKEND");
  return p;
}

// Shared body of the torch and fused benchmarks, so the two differ only in the backend name given
// to make_policy.
void step(benchmark::State& state, const char* backend, int64_t rows) {
  zorvan_rl::configure_threads();
  auto policy = make_policy(backend);
  // A fixed seed starts both backends from the same generator state for sampling.
  auto gen = at::detail::createCPUGenerator(1);
  auto obs = torch::randn({rows, kObs});
  // All ones: the mask is passed on every step but forbids no action.
  auto mask = torch::ones({rows, kActions});
  for (auto _ : state) {
    // The runner wraps its own observation tensors each step.
    zorvan_rl::ForwardBatch fb;
    // Wrapping the tensors is timed on purpose; the tensors themselves are made once, above.
    fb.obs = zorvan_rl::TensorStruct(zorvan_rl::TensorMap{{"observation", obs}, {"action_mask", mask}});
    auto r = policy->compute_actions_from_input_dict(fb, true, gen);
    benchmark::DoNotOptimize(r);
  }
}

void BM_TorchStep(benchmark::State& state, int64_t rows) { step(state, "torch", rows); }
void BM_FusedStep(benchmark::State& state, int64_t rows) { step(state, "fused", rows); }

// The forward's products alone (actor and critic), on preallocated buffers.
void BM_BlasForward(benchmark::State& state, int64_t rows) {
  const int n = static_cast<int>(rows), h = static_cast<int>(kHidden);
  // One set of buffers serves every layer, sized for the widest: n x h for input and output, h x h
  // for weights. At 4 rows that is 256 floats each for x and y and 4096 for w. Narrower layers use
  // only the front of each buffer.
  std::vector<float> x(n * h, 0.01f), w(h * h, 0.01f), y(n * h, 0.0f);
  struct Layer {
    int in, out;
  };
  // The first three entries are the actor, 4-64-64-2, and the last three the critic, 4-64-64-1.
  // Each layer's sizes must stay within kHidden or the products would run past the buffers.
  const Layer layers[] = {{int(kObs), h}, {h, h}, {h, int(kActions)}, {int(kObs), h}, {h, h}, {h, 1}};
  for (auto _ : state) {
    // Weights are stored as out rows by in columns, hence the transpose and the leading dimension
    // l.in. The last actor layer at 4 rows multiplies 4x64 by the transpose of 2x64 into 4x2.
    // Layers are not chained: each reads the same x and adds into y, so the values mean nothing
    // and only the time counts.
    for (const auto& l : layers)
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, l.out, l.in, 1.0f, x.data(), l.in, w.data(), l.in,
                  1.0f, y.data(), l.out);
    benchmark::DoNotOptimize(y.data());
  }
}

// The first 1 becomes the name suffix, as in BM_TorchStep/1, and the second is the row count
// passed in. main looks times up by that suffix, so a new size also needs an entry in its list.
BENCHMARK_CAPTURE(BM_TorchStep, 1, 1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FusedStep, 1, 1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_BlasForward, 1, 1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_TorchStep, 4, 4)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FusedStep, 4, 4)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_BlasForward, 4, 4)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_TorchStep, 8, 8)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FusedStep, 8, 8)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_BlasForward, 8, 8)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Keeps log lines below warning level out of the benchmark output.
  zorvan_core::set_log_level(spdlog::level::warn);
  zorvan_bench::TimesReporter reporter;
  if (int rc = zorvan_bench::run_benchmarks(argc, argv, reporter)) return rc;
  for (const char* rows : {"1", "4", "8"}) {
    const double t = reporter.ns(std::string("BM_TorchStep/") + rows);
    const double f = reporter.ns(std::string("BM_FusedStep/") + rows);
    const double b = reporter.ns(std::string("BM_BlasForward/") + rows);
    // A filtered run may lack one of the two backends; that size is then skipped, which also
    // avoids dividing by zero below.
    if (t <= 0 || f <= 0) continue;
    std::printf("%s rows: torch %.2f us, fused %.2f us, bare products %.2f us\n", rows, t / 1e3, f / 1e3, b / 1e3);
    const std::string what = std::string("fused vs torch inference at ") + rows + " rows";
    // Torch time over fused time, so higher is better: 20 us against 1.6 us is 12.5 and meets the
    // goal. The bare products are printed for reference and play no part in it.
    zorvan_bench::print_goal(what.c_str(), t / f, t / f >= 10.0, ">= 10x faster");
  }
  return 0;
}
