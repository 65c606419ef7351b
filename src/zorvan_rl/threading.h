// One place that budgets threads for the process: libtorch's intra-op pool,
// OpenBLAS's pool and environment-runner threads together must not exceed
// the cores, or small-network gradient steps get an order of magnitude
// slower. Call configure_threads once, early, from the main thread.
//
// Both pools are sized once, for the whole run: resizing them costs
// milliseconds each time (more than the whole-batch passes it would speed
// up) and a grown OpenBLAS pool keeps spinning threads after its work.
// Only when ZORVAN_LEARNER_THREADS asks for a learner budget of its own do
// the pools take turns: the sampling budget while runners sample, the
// learner's inside a LearnerThreadScope (whole-batch passes on the training
// thread while the runners wait).
#pragma once

#include <string>

namespace zorvan_rl {

struct ThreadBudget {
  int cores = 1;          // usable cores (affinity mask)
  int torch_threads = 1;  // libtorch intra-op threads
  int blas_threads = 1;   // OpenBLAS threads
  // Both pools inside a LearnerThreadScope; the sampling sizes unless
  // ZORVAN_LEARNER_THREADS is set.
  int learner_torch_threads = 1, learner_blas_threads = 1;
  // Threads of a fused minibatch update (the actor's and the critic's
  // passes side by side): 2 with two or more cores. The runners wait while
  // the learner updates, so this takes no core from them.
  int fused_learner_threads = 1;
  // The scope resizes the pools (only with a learner budget of its own).
  bool learner_switches() const {
    return learner_torch_threads != torch_threads || learner_blas_threads != blas_threads;
  }
};

// Small policy networks gain nothing from intra-op parallelism, so both pools
// get one thread unless ZORVAN_TORCH_THREADS / ZORVAN_BLAS_THREADS say
// otherwise; runner threads use the remaining cores. ZORVAN_LEARNER_THREADS
// (unset by default) gives the whole-batch passes both pools at that size.
// Each of the three settings is a whole number from 1 to kMaxThreads; a
// value outside throws zorvan_core::ValueError naming it (and the next call
// reads the environment again). Idempotent.
inline constexpr int kMaxThreads = 1024;
ThreadBudget configure_threads();

// For its lifetime, libtorch's intra-op pool and OpenBLAS's pool use the
// learner's budget; the sampling budget returns when it ends. Scopes nest.
// Use around whole-batch passes on the training thread while no runner
// samples. Without a learner budget of its own it changes nothing.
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
