// One place that budgets threads for the process: libtorch's intra-op pool,
// OpenBLAS's pool and environment-runner threads together must not exceed
// the cores, or small-network gradient steps get an order of magnitude
// slower. Call configure_threads once, early, from the main thread.
//
// Two budgets take turns: while runners sample, both pools keep one thread
// (the runner threads own the cores, and batch-1 inference gains nothing);
// the learner's whole-batch passes (value predictions and log-probabilities
// over the train batch, the inputs of the advantage estimate) run with the
// learner's budget inside a LearnerThreadScope, while the runners wait.
#pragma once

#include <string>

namespace zorvan_rl {

struct ThreadBudget {
  int cores = 1;          // usable cores (affinity mask)
  int torch_threads = 1;  // libtorch intra-op threads
  int blas_threads = 1;   // OpenBLAS threads
  int learner_threads = 1;  // both pools inside a LearnerThreadScope
};

// Small policy networks gain nothing from intra-op parallelism, so both pools
// get one thread unless ZORVAN_TORCH_THREADS / ZORVAN_BLAS_THREADS say
// otherwise; runner threads use the remaining cores. The learner's budget is
// ZORVAN_LEARNER_THREADS, by default the usable cores up to 4 (a train batch
// of a few thousand rows through a small network stops scaling there).
// Each of the three settings is a whole number from 1 to kMaxThreads; a
// value outside throws zorvan_core::ValueError naming it (and the next call
// reads the environment again). Idempotent.
inline constexpr int kMaxThreads = 1024;
ThreadBudget configure_threads();

// For its lifetime, libtorch's intra-op pool and OpenBLAS's pool use the
// learner's budget; the sampling budget returns when it ends. Scopes nest.
// Use around whole-batch passes on the training thread while no runner
// samples.
class LearnerThreadScope {
 public:
  LearnerThreadScope();
  ~LearnerThreadScope();
  LearnerThreadScope(const LearnerThreadScope&) = delete;
  LearnerThreadScope& operator=(const LearnerThreadScope&) = delete;
};
// Threads of OpenBLAS's pool now (1 when the BLAS has no pool).
int blas_threads_now();
// Usable cores of this process (affinity mask, at least 1).
int usable_cores();
// Path of the loaded BLAS shared object (resolves libblas.so.3 through the
// alternatives link), or "unknown".
std::string loaded_blas_library();

}  // namespace zorvan_rl
