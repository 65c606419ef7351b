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

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zorvan_rl {

struct ThreadBudget {
  int cores = 1;          // usable cores (affinity mask)
  int torch_threads = 1;  // libtorch intra-op threads
  int blas_threads = 1;   // OpenBLAS threads
  // Both pools inside a LearnerThreadScope; the sampling sizes unless
  // ZORVAN_LEARNER_THREADS is set.
  int learner_torch_threads = 1, learner_blas_threads = 1;
  // Threads of a fused minibatch update (the actor's and the critic's
  // passes side by side): 2 with two or more cores, 1 (the caller alone)
  // with one. The runners wait while the learner updates, so this takes no
  // core from them.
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
// Usable cores of this process: the affinity mask, and no more than a
// cgroup CPU limit allows (cpu.max, rounded up); at least 1.
int usable_cores();
// Path of the loaded BLAS shared object (resolves libblas.so.3 through the
// alternatives link), or "unknown".
std::string loaded_blas_library();

// Runs batches of independent tasks on the calling thread and helper
// threads of its own. Tasks are claimed one at a time from a shared
// counter, the caller claiming too (task 0 is always the caller's, so work
// placed first in every batch stays in the caller's cache): a task no
// helper has started yet is run by the caller, so the caller never waits on a thread that is not running,
// and with no helpers everything runs on the caller. Every wait spins for a
// few microseconds and then sleeps (on a futex), on either side.
//
// run() is called from one thread at a time (the team's owner); the tasks
// of one batch must not depend on each other or on the thread they run on.
class TaskTeam {
 public:
  // `threads`: the caller and threads-1 helpers (at least the caller).
  explicit TaskTeam(int threads);
  ~TaskTeam();
  TaskTeam(const TaskTeam&) = delete;
  TaskTeam& operator=(const TaskTeam&) = delete;
  int threads() const { return 1 + static_cast<int>(helpers_.size()); }
  // fn(arg, i) for every i in [0, count); returns when all have run.
  void run(int count, void (*fn)(void*, int), void* arg);

 private:
  void helper_loop();
  // Claims and runs tasks of the current batch until none is left.
  void work();

  // The batch's word: its task count (high 32 bits) and the next task to
  // claim (low 32 bits), claimed with one fetch_add, so that a helper late
  // from an earlier batch reads the count of the batch it claims from.
  alignas(64) std::atomic<uint64_t> batch_{0};
  void (*fn_)(void*, int) = nullptr;
  void* arg_ = nullptr;
  alignas(64) std::atomic<uint32_t> done_{0};
  std::atomic<bool> caller_sleeping_{false};
  // Helpers sleep on posted_ (the batch number) between batches.
  alignas(64) std::atomic<uint32_t> posted_{0};
  std::atomic<int> sleeping_helpers_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> helpers_;
};

// A helper thread that runs one job at a time beside its owner's own work,
// for jobs the owner can run again itself: a helper that has taken the job
// and then lost its CPU to another process (a scheduler slice is
// milliseconds) does not hold the owner up. Once idle, the owner waits
// for the helper only while the helper is on time (about as long as the
// job takes it), then runs the job too; the copy that ends first stands.
// The owner never sleeps on the helper.
//
// Each copy of a job writes only buffers of its own: the job function is
// told which copy it runs (0 the owner's, 1 the helper's) and which of
// kSlots input slots the job reads. The helper's copy reads nothing but
// its slot, which the owner does not rewrite while that copy may still
// read it: the owner fills the slot free_slot() names for each job, and a
// late copy's results are never taken.
//
// offer(), finish() and free_slot() are the owner's, from one thread.
class JobHelper {
 public:
  // fn(arg, slot, copy): false when it stopped early because the other
  // copy ended first (overtaken()).
  using Job = bool (*)(void* arg, int slot, int copy);
  static constexpr int kSlots = 2;
  JobHelper(Job fn, void* arg);
  ~JobHelper();
  JobHelper(const JobHelper&) = delete;
  JobHelper& operator=(const JobHelper&) = delete;

  // A slot no copy of an earlier job still reads.
  int free_slot() const;
  // Whether a copy of an earlier job may still read `slot`.
  bool slot_in_use(int slot) const;
  // Offers the job on `slot` (filled) to the helper.
  void offer(int slot);
  // After the owner's own work: runs the offered job unless the helper
  // takes it and ends it in time, and says whose copy stands (0 or 1).
  int finish();
  // For the job function: whether the other copy of the current job has
  // ended (the owner's copy asks) or the owner no longer waits for this
  // one (the helper's copy asks); its results will not be taken.
  bool overtaken(int copy) const;

 private:
  void helper_loop();
  // The job word: offer number (high 32 bits), slot (bits 8-15) and state.
  enum State : uint64_t { kOpen = 0, kHelper = 1, kOwner = 2, kHelperDone = 3 };
  static uint64_t with_state(uint64_t word, State s) { return (word & ~uint64_t{0xff}) | s; }
  static State state_of(uint64_t word) { return static_cast<State>(word & 0xff); }
  static int slot_of(uint64_t word) { return static_cast<int>((word >> 8) & 0xff); }

  Job fn_;
  void* arg_;
  uint32_t offers_ = 0;
  alignas(64) std::atomic<uint64_t> job_{kOwner};
  // The helper's claim (its word), for overtaken(1).
  std::atomic<uint64_t> claimed_{0};
  // When the helper took the current job, and how long its copies take
  // when nothing stops them (steady clock, ns).
  std::atomic<int64_t> started_{0}, usual_{0};
  // The slot the helper's copy reads (-1: none).
  alignas(64) std::atomic<int> pinned_{-1};
  // The helper sleeps on posted_ (the offer count) between jobs.
  alignas(64) std::atomic<uint32_t> posted_{0};
  std::atomic<int> sleeping_{0};
  std::atomic<bool> stop_{false};
  std::thread helper_;
};

}  // namespace zorvan_rl
