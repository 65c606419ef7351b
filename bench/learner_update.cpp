// One PPO minibatch update (forward, loss with value clipping, entropy and
// KL terms, backward, gradient clipping, Adam) of the masking actor-critic
// on the balance example's spaces (4 observations, masked Discrete(2)) at
// 128 rows, for 64-64 and 256-256 networks: the fused backend against the
// libtorch backend on the same module, and against the update's BLAS floor
// (the same matrix products, each a bare cblas_sgemm, on as many threads as
// the update uses: the actor's tower on this thread, the critic's beside it),
// all in the same run. A second pair times a training cycle's epochs through
// update_from_batch (shuffle and gather included), per minibatch. Goals:
// the fused update within 1.2x of the floor (1.5x on one CPU).
//
// With --busy the fused update (64-64 and 256-256), its BLAS floor and the
// fused epochs run a second time with a busy process beside them on every
// CPU they may use (started and stopped by the bench): the goal is the
// 64-64 figure within 2x of the quiet one; the floor's own busy figure
// shows what the shared CPUs allow.
//
//   bench_learner_update [--busy] [benchmark flags]
//   taskset -c 3 bench_learner_update        # one CPU
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "busy_cpus.h"
#include "gemm_floor.h"
#include "zorvan_core/logging.h"
#include "zorvan_rl/fused_learner.h"
#include "zorvan_rl/learner.h"
#include "zorvan_rl/threading.h"
#include "zorvan_train/model/brainform.h"

namespace {

using zorvan_core::Value;
using zorvan_rl::SampleBatch;

constexpr int64_t kRows = 128, kObs = 4, kActions = 2;

zorvan_rl::RLModulePtr make_module(int64_t hidden) {
  zorvan_train::model::register_model_classes();
  auto obs = zorvan_core::DictSpace::make({{"observation", zorvan_core::Box::make(-1, 1, {kObs})},
                                           {"action_mask", zorvan_core::Box::make(0, 1, {kActions})}});
  return zorvan_rl::make_module(
      "TorchActionMask", {obs, zorvan_core::Discrete::make(kActions),
                          Value::dict({{"fcnet_hiddens", Value::list({Value(hidden), Value(hidden)})}})});
}

zorvan_rl::PPOLearnerHyperparameters hparams() {
  zorvan_rl::PPOLearnerHyperparameters hp;
  hp.lr = 3e-4;
  hp.entropy_coeff = 0.01;
  hp.grad_clip = 0.5;
  return hp;
}

// A batch of `rows` rows acted by the module; every fourth row forbids one action.
SampleBatch make_batch(zorvan_rl::RLModule& module, int64_t rows) {
  auto obs = torch::randn({rows, kObs});
  auto mask = torch::ones({rows, kActions});
  for (int64_t r = 0; r < rows; r += 4) mask[r][r % kActions] = 0.0f;
  zorvan_rl::TensorStruct col(zorvan_rl::TensorMap{{"observation", obs}, {"action_mask", mask}});
  zorvan_rl::ForwardBatch fb;
  fb.obs = col;
  torch::NoGradGuard g;
  auto out = module.forward_train(fb);
  auto dist = module.get_train_action_dist_cls()->from_logits(out.action_dist_inputs);
  auto actions = dist->sample();
  SampleBatch b;
  b.set(SampleBatch::OBS, col);
  b.set(SampleBatch::ACTIONS, actions);
  b.set(SampleBatch::ACTION_LOGP, dist->logp(actions) + 0.1 * torch::randn({rows}));
  b.set(SampleBatch::ACTION_DIST_INPUTS, out.action_dist_inputs);
  b.set(SampleBatch::VF_PREDS, out.vf_preds);
  b.set(SampleBatch::ADVANTAGES, torch::randn({rows}));
  b.set(SampleBatch::VALUE_TARGETS, torch::randn({rows}) * 3);
  return b;
}

void BM_TorchUpdate(benchmark::State& state, int64_t hidden) {
  zorvan_rl::configure_threads();
  auto module = make_module(hidden);
  zorvan_rl::PPOLearner learner(module, hparams(), zorvan_rl::LearnerBackend::Torch);
  auto mb = make_batch(*module, kRows);
  module->train();
  for (auto _ : state) {
    learner.optimizer().zero_grad();
    auto loss = learner.compute_loss(mb);
    loss.total_loss.backward();
    benchmark::DoNotOptimize(learner.clip_gradients());
    learner.optimizer().step();
  }
}

void BM_FusedUpdate(benchmark::State& state, int64_t hidden) {
  zorvan_rl::configure_threads();
  // --busy's second run: busy processes beside this one on every CPU.
  std::unique_ptr<zorvan_bench::BusyCpus> busy;
  if (state.range(0) == 1) busy = std::make_unique<zorvan_bench::BusyCpus>();
  auto module = make_module(hidden);
  zorvan_rl::PPOLearner learner(module, hparams(), zorvan_rl::LearnerBackend::Torch);
  zorvan_rl::FusedPPOUpdate fused(zorvan_rl::FusedActorCritic::for_module(module));
  auto mb = make_batch(*module, kRows);
  const auto hp = hparams();
  for (auto _ : state) {
    zorvan_rl::FusedLossTerms t;
    if (!fused.compute_loss_and_gradients(mb, hp, 0.2, t)) state.SkipWithError("fused path refused the batch");
    benchmark::DoNotOptimize(fused.clip_gradients(hp));
    fused.adam_step(learner.optimizer());
  }
}

// The update's matrix products alone, each a bare cblas_sgemm, on as many
// threads as the fused update uses (see gemm_floor.h).
void BM_BlasFloor(benchmark::State& state, int64_t hidden) {
  const int threads = zorvan_rl::configure_threads().fused_learner_threads;
  // --busy's second run: the same busy processes as the fused update's.
  std::unique_ptr<zorvan_bench::BusyCpus> busy;
  if (state.range(0) == 1) busy = std::make_unique<zorvan_bench::BusyCpus>();
  const int h = static_cast<int>(hidden);
  zorvan_bench::GemmFloor floor(static_cast<int>(kObs), {h, h}, static_cast<int>(kActions), static_cast<int>(kRows),
                                threads);
  for (auto _ : state) {
    floor.update();
    benchmark::DoNotOptimize(floor.result());
  }
}

// A training cycle's update as the balance example runs it (64-64): one
// update_from_batch call of kEpochs epochs over a batch of
// kEpochMinibatches minibatches (the classic path's 30 epochs).
constexpr int64_t kEpochMinibatches = 32, kEpochs = 30;
void epoch(benchmark::State& state, zorvan_rl::LearnerBackend backend, bool busy_cpus = false) {
  zorvan_rl::configure_threads();
  std::unique_ptr<zorvan_bench::BusyCpus> busy;
  if (busy_cpus) busy = std::make_unique<zorvan_bench::BusyCpus>();
  auto module = make_module(64);
  zorvan_rl::PPOLearner learner(module, hparams(), backend);
  auto batch = make_batch(*module, kRows * kEpochMinibatches);
  const int64_t epochs = backend == zorvan_rl::LearnerBackend::Torch ? 1 : kEpochs;  // torch: one epoch is plenty
  for (auto _ : state) benchmark::DoNotOptimize(learner.update_from_batch(batch, kRows, epochs));
}
void BM_TorchEpoch(benchmark::State& state) { epoch(state, zorvan_rl::LearnerBackend::Torch); }
void BM_FusedEpoch(benchmark::State& state) { epoch(state, zorvan_rl::LearnerBackend::Fused); }
void BM_FusedEpochBusy(benchmark::State& state) { epoch(state, zorvan_rl::LearnerBackend::Fused, true); }

BENCHMARK_CAPTURE(BM_TorchUpdate, 64, 64)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FusedUpdate, 64, 64)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_BlasFloor, 64, 64)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_TorchUpdate, 256, 256)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FusedUpdate, 256, 256)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_BlasFloor, 256, 256)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TorchEpoch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FusedEpoch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  zorvan_core::set_log_level(spdlog::level::warn);
  bool busy = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--busy") == 0)
      busy = true;
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  if (busy) {
    for (int64_t hidden : {64, 256}) {
      benchmark::RegisterBenchmark(("BM_FusedUpdateBusy/" + std::to_string(hidden)).c_str(), BM_FusedUpdate, hidden)
          ->Arg(1)
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("BM_BlasFloorBusy/" + std::to_string(hidden)).c_str(), BM_BlasFloor, hidden)
          ->Arg(1)
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();
    }
    benchmark::RegisterBenchmark("BM_FusedEpochBusy", BM_FusedEpochBusy)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  const auto budget = zorvan_rl::configure_threads();
  zorvan_bench::print_cpu_and_kernels();
  std::printf("fused update threads: %d; the floor runs on as many\n", budget.fused_learner_threads);
  zorvan_bench::TimesReporter reporter;
  if (int rc = zorvan_bench::run_benchmarks(argc, argv, reporter)) return rc;
  const bool one_cpu = zorvan_rl::usable_cores() == 1;
  const double floor_goal = one_cpu ? 1.5 : 1.2;
  const char* floor_goal_text = one_cpu ? "<= 1.5x the floor (one CPU)" : "<= 1.2x the floor";
  for (const char* h : {"64", "256"}) {
    const double torch_ns = reporter.ns(std::string("BM_TorchUpdate/") + h);
    const double fused_ns = reporter.ns(std::string("BM_FusedUpdate/") + h);
    const double floor_ns = reporter.ns(std::string("BM_BlasFloor/") + h);
    if (torch_ns <= 0 || fused_ns <= 0 || floor_ns <= 0) continue;
    std::printf("%s-%s, 128 rows: torch %.1f us, fused %.1f us, BLAS floor %.1f us (fused %.2fx the floor)\n", h, h,
                torch_ns / 1e3, fused_ns / 1e3, floor_ns / 1e3, fused_ns / floor_ns);
    std::string what = std::string("fused update vs torch update (") + h + "-" + h + ")";
    zorvan_bench::print_goal(what.c_str(), torch_ns / fused_ns, torch_ns / fused_ns >= 10.0, ">= 10x faster");
    what = std::string("fused update vs its BLAS floor (") + h + "-" + h + ")";
    zorvan_bench::print_goal(what.c_str(), fused_ns / floor_ns, fused_ns / floor_ns <= floor_goal, floor_goal_text);
  }
  if (busy) {
    // What busy CPUs allow: the floor's own products beside the same busy
    // processes, against which the fused update's busy figure stands.
    for (const char* h : {"64", "256"}) {
      const double quiet = reporter.ns(std::string("BM_FusedUpdate/") + h);
      const double loaded = reporter.ns(std::string("BM_FusedUpdateBusy/") + h);
      const double floor_quiet = reporter.ns(std::string("BM_BlasFloor/") + h);
      const double floor_loaded = reporter.ns(std::string("BM_BlasFloorBusy/") + h);
      if (quiet <= 0 || loaded <= 0 || floor_quiet <= 0 || floor_loaded <= 0) continue;
      std::printf("%s-%s with a busy process on each of its %d CPUs: fused %.1f us (quiet %.1f us, %.2fx), BLAS "
                  "floor %.1f us (quiet %.1f us, %.2fx); fused busy %.2fx the floor busy\n",
                  h, h, zorvan_rl::usable_cores(), loaded / 1e3, quiet / 1e3, loaded / quiet, floor_loaded / 1e3,
                  floor_quiet / 1e3, floor_loaded / floor_quiet, loaded / floor_loaded);
      if (std::strcmp(h, "64") == 0)
        zorvan_bench::print_goal("fused update on busy CPUs vs quiet (64-64)", loaded / quiet, loaded / quiet <= 2.0,
                                 "<= 2x the quiet figure");
    }
    const double quiet_epoch = reporter.ns("BM_FusedEpoch"), loaded_epoch = reporter.ns("BM_FusedEpochBusy");
    if (quiet_epoch > 0 && loaded_epoch > 0) {
      const double minibatches = static_cast<double>(kEpochs * kEpochMinibatches);
      std::printf("a cycle's update with a busy process on each CPU, per minibatch: fused %.1f us (quiet %.1f us, "
                  "%.2fx)\n",
                  loaded_epoch / minibatches / 1e3, quiet_epoch / minibatches / 1e3, loaded_epoch / quiet_epoch);
    }
  }
  // The goal is the update as a training epoch runs it: shuffle, gather,
  // loss, gradients, clipping and the Adam step, per minibatch.
  const double te = reporter.ns("BM_TorchEpoch"), fe = reporter.ns("BM_FusedEpoch");
  const double floor64 = reporter.ns("BM_BlasFloor/64"), single64 = reporter.ns("BM_FusedUpdate/64");
  if (te > 0 && fe > 0 && floor64 > 0 && single64 > 0) {
    const double torch_mb = te / static_cast<double>(kEpochMinibatches);
    const double per_mb = fe / static_cast<double>(kEpochs * kEpochMinibatches);
    std::printf("a cycle's update (64-64, %d epochs of %d minibatches, shuffle and gather included), per minibatch: "
                "fused %.1f us (torch %.1f us); single fused update %.1f us; BLAS floor %.1f us\n",
                static_cast<int>(kEpochs), static_cast<int>(kEpochMinibatches), per_mb / 1e3, torch_mb / 1e3,
                single64 / 1e3, floor64 / 1e3);
    zorvan_bench::print_goal("fused update inside the epochs vs its BLAS floor (64-64)", per_mb / floor64,
                             per_mb / floor64 <= floor_goal, floor_goal_text);
  }
  return 0;
}
