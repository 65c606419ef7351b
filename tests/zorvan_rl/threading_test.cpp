#include "zorvan_rl/threading.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <dlfcn.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

using zorvan_rl::LearnerThreadScope;

TEST(ThreadBudget, LearnerScopeLendsTheLearnerThreadsAndGivesThemBack) {
  const auto budget = zorvan_rl::configure_threads();
  ASSERT_GE(budget.learner_torch_threads, 1);
  ASSERT_GE(budget.learner_blas_threads, 1);
  if (!std::getenv("ZORVAN_LEARNER_THREADS")) {
    EXPECT_FALSE(budget.learner_switches()) << "without a learner budget the pools keep one size for the run";
  }
  auto pools = [] { return std::pair{torch::get_num_threads(), zorvan_rl::blas_threads_now()}; };
  const std::pair sampling{budget.torch_threads, budget.blas_threads};
  const std::pair learning{budget.learner_torch_threads, budget.learner_blas_threads};
  EXPECT_EQ(pools(), sampling);
  {
    LearnerThreadScope outer;
    EXPECT_EQ(pools(), learning);
    {
      LearnerThreadScope inner;  // a nested pass keeps the learner budget
    }
    EXPECT_EQ(pools(), learning);
  }
  EXPECT_EQ(pools(), sampling) << "runners get their budget back after the whole-batch passes";
}

size_t threads_of_this_process() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.is_directory();
  return n;
}

TEST(ThreadBudget, OneBlasThreadLeavesNoIdlePoolAndAWiderCallStillComputes) {
  if (std::getenv("ZORVAN_BLAS_THREADS") || std::getenv("ZORVAN_LEARNER_THREADS") || zorvan_rl::usable_cores() < 8)
    GTEST_SKIP() << "needs the default budget of one BLAS thread and eight cores";
  using SetThreads = void (*)(int);
  const auto set_blas = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
  if (!set_blas) GTEST_SKIP() << "the BLAS in use is not OpenBLAS";
  zorvan_rl::configure_threads();
  EXPECT_LT(threads_of_this_process(), static_cast<size_t>(zorvan_rl::usable_cores()))
      << "OpenBLAS's pool of a thread per core is still there";
  // Asked for more threads later, OpenBLAS starts its pool again.
  const auto a = torch::rand({512, 512});
  const auto b = torch::rand({512, 512});
  const auto single = torch::mm(a, b);
  set_blas(4);
  const auto wide = torch::mm(a, b);
  set_blas(1);
  EXPECT_TRUE(torch::allclose(single, wide, 1e-4, 1e-3));
}

using zorvan_rl::TaskTeam;

TEST(TaskTeam, RunsEveryTaskOfEveryBatchOnceOnAnyNumberOfThreads) {
  for (int threads : {1, 2, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    TaskTeam team(threads);
    EXPECT_EQ(team.threads(), threads);
    for (int batch = 0; batch < 300; ++batch) {
      const int count = 1 + batch % 7;
      std::vector<std::atomic<int>> runs(static_cast<size_t>(count));
      team.run(
          count, [](void* arg, int i) { ++(*static_cast<std::vector<std::atomic<int>>*>(arg))[static_cast<size_t>(i)]; },
          &runs);
      for (int i = 0; i < count; ++i) ASSERT_EQ(runs[static_cast<size_t>(i)].load(), 1) << "batch " << batch << " task " << i;
      // Now and then a pause long enough for the helpers to go to sleep.
      if (batch % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

double thread_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// A helper that does not get to run (here: one stuck in its task) holds up
// only the task it started: the caller runs every other one, then sleeps
// rather than spins until the stuck one ends. Alone, the caller runs all.
TEST(TaskTeam, TheCallerRunsWhatNoHelperStartedAndSleepsWhileOneRuns) {
  struct Log {
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> on_helpers{0}, total{0};
  };
  auto task = [](void* arg, int) {
    auto& log = *static_cast<Log*>(arg);
    ++log.total;
    // The caller's tasks last long enough for a helper to claim one.
    if (std::this_thread::get_id() == log.caller) return std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ++log.on_helpers;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };
  for (int threads : {1, 2}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    TaskTeam team(threads);
    bool helper_took_one = false;
    for (int batch = 0; batch < 5 && !helper_took_one; ++batch) {
      Log log;
      const auto wall0 = std::chrono::steady_clock::now();
      const double cpu0 = thread_cpu_seconds();
      team.run(16, task, &log);
      const double cpu = thread_cpu_seconds() - cpu0;
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
      EXPECT_EQ(log.total.load(), 16);
      EXPECT_LE(log.on_helpers.load(), threads - 1) << "a helper ran more than the one task it was stuck in";
      helper_took_one = log.on_helpers.load() > 0;
      if (helper_took_one) {
        EXPECT_GE(wall, 0.3);
        EXPECT_LT(cpu, 0.1) << "the caller spun while the helper was stuck";
      }
    }
    EXPECT_EQ(helper_took_one, threads > 1);
  }
}

using zorvan_rl::JobHelper;

// Jobs whose copies double their slot's number into the copy's own result.
// The helper's copy can be held (as a lost CPU holds it) or delayed; it
// notes when its slot changed under it.
struct Doubler {
  int slots[JobHelper::kSlots] = {};
  int result[2] = {};
  std::atomic<int> hold_next{0}, delay_every{0}, helper_copies{0};
  std::atomic<bool> holding{false}, release{false}, hold_timed_out{false}, slot_changed{false};
  JobHelper* helper = nullptr;

  static bool job(void* arg, int slot, int copy) {
    auto& d = *static_cast<Doubler*>(arg);
    const int seen = d.slots[slot];
    if (copy == 1) {
      const int n = ++d.helper_copies;
      if (d.hold_next.exchange(0)) {
        d.holding = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!d.release && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        d.hold_timed_out = !d.release;
        d.holding = false;
      } else if (d.delay_every && n % d.delay_every == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
      if (d.slots[slot] != seen) d.slot_changed = true;
    }
    d.result[copy] = 2 * seen;
    return !d.helper->overtaken(copy);
  }
  // Offers job `n` and returns whose copy stood, checking its result.
  int run(int n) {
    const int slot = helper->free_slot();
    slots[slot] = n;
    helper->offer(slot);
    const int copy = helper->finish();
    EXPECT_EQ(result[copy], 2 * n) << "job " << n << ", copy " << copy;
    return copy;
  }
};

template <typename Ready>
bool wait_for(Ready&& ready) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ready() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  return ready();
}

// A helper held in the middle of a job holds nothing up: the owner runs
// that job and the next ones itself, never in the slot the held copy
// reads; once let go the helper takes jobs again, and its late copy is
// not taken.
TEST(JobHelper, TheOwnerRunsWhatAHeldHelperHoldsAndLeavesItsSlotAlone) {
  Doubler d;
  JobHelper helper(&Doubler::job, &d);
  d.helper = &helper;
  d.hold_next = 1;
  const int held_slot = helper.free_slot();
  d.slots[held_slot] = 1;
  helper.offer(held_slot);
  ASSERT_TRUE(wait_for([&] { return d.holding.load(); })) << "the helper never took the job";
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(d.result[0], 2);
  for (int n = 2; n < 40; ++n) {
    EXPECT_NE(helper.free_slot(), held_slot) << "the slot of the held copy was handed out again";
    EXPECT_EQ(d.run(n), 0) << "a held helper cannot have ended job " << n;
  }
  EXPECT_TRUE(d.holding) << "the owner waited for the held helper";
  d.release = true;
  ASSERT_TRUE(wait_for([&] { return !d.holding.load(); }));
  EXPECT_FALSE(d.hold_timed_out);
  EXPECT_FALSE(d.slot_changed) << "the owner rewrote the slot the held copy read";
  // A job left open until the helper has taken it: on a loaded machine the
  // owner would otherwise win every race for it.
  const int copies = d.helper_copies;
  const int slot = helper.free_slot();
  d.slots[slot] = 40;
  helper.offer(slot);
  EXPECT_TRUE(wait_for([&] { return d.helper_copies.load() > copies; })) << "the helper took no job after it was let go";
  const int copy = helper.finish();
  EXPECT_EQ(d.result[copy], 80);
}

// Whichever copy stands, each job's result is its own, also when the
// helper falls behind its usual time now and then.
TEST(JobHelper, EveryJobTakesTheResultOfTheCopyThatStood) {
  struct Case {
    const char* name;
    int delay_every;
  };
  for (const Case& c : {Case{"helper on time", 0}, Case{"every fourth helper copy late", 4}}) {
    SCOPED_TRACE(c.name);
    Doubler d;
    d.delay_every = c.delay_every;
    JobHelper helper(&Doubler::job, &d);
    d.helper = &helper;
    int owner = 0, taken_from_helper = 0;
    for (int n = 0; n < 400; ++n) (d.run(n) == 0 ? owner : taken_from_helper) += 1;
    EXPECT_EQ(owner + taken_from_helper, 400);
    EXPECT_FALSE(d.slot_changed);
    if (c.delay_every) {
      EXPECT_GT(owner, 0) << "the owner never overtook a late helper";
    }
  }
}

}  // namespace
