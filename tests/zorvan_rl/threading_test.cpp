#include "zorvan_rl/threading.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>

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

}  // namespace
