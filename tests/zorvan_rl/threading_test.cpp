#include "zorvan_rl/threading.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cstdlib>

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

}  // namespace
