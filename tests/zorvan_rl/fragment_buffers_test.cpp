#include "zorvan_rl/fragment_buffers.h"

#include <gtest/gtest.h>

namespace {

using zorvan_rl::FragmentBuffers;

// Env e's row s of column 0 holds {100e + s, -(100e + s)}; column 1 the step.
void write_rows(FragmentBuffers& b, int64_t env, int64_t from, int64_t to) {
  for (int64_t s = from; s < to; ++s) {
    float* r = b.row_as<float>(0, env, s);
    r[0] = static_cast<float>(100 * env + s);
    r[1] = -r[0];
    *b.row_as<int64_t>(1, env, s) = s;
  }
}

TEST(FragmentBuffers, GathersWrittenRowsEnvAfterEnvAndKeepsThemWhenGrowing) {
  FragmentBuffers b;
  b.configure(3, {{torch::kFloat32, {2}}, {torch::kLong, {}}}, 4);
  const std::vector<int64_t> lengths{4, 1, 6};
  for (int64_t e = 0; e < 3; ++e) write_rows(b, e, 0, std::min<int64_t>(lengths[e], 4));
  b.reserve(6);  // env 2 runs past the first capacity
  EXPECT_GE(b.capacity(), 8) << "growth at least doubles";
  write_rows(b, 2, 4, 6);

  auto obs = b.gather(0, lengths);
  auto steps = b.gather(1, lengths);
  ASSERT_EQ(obs.sizes(), (std::vector<int64_t>{11, 2}));
  ASSERT_EQ(steps.sizes(), (std::vector<int64_t>{11}));
  EXPECT_EQ(steps.scalar_type(), torch::kLong);
  int64_t i = 0;
  for (int64_t e = 0; e < 3; ++e)
    for (int64_t s = 0; s < lengths[e]; ++s, ++i) {
      SCOPED_TRACE("env " + std::to_string(e) + " step " + std::to_string(s));
      EXPECT_EQ(obs[i][0].item<float>(), static_cast<float>(100 * e + s));
      EXPECT_EQ(obs[i][1].item<float>(), -static_cast<float>(100 * e + s));
      EXPECT_EQ(steps[i].item<int64_t>(), s);
    }
  // The gathered tensors are the batch's own: later writes do not reach them.
  write_rows(b, 0, 0, 1);
  *b.row_as<float>(0, 0, 0) = 42.0f;
  EXPECT_EQ(obs[0][0].item<float>(), 0.0f);
}

TEST(FragmentBuffers, StorageLivesAcrossFragmentsAndLateColumnsTakeTheCapacity) {
  FragmentBuffers b;
  b.configure(2, {{torch::kFloat32, {2}}, {torch::kLong, {}}}, 3);
  b.reserve(10);
  const int64_t grown = b.capacity();
  void* first_row = b.row(0, 0, 0);
  // The next fragment asks for less: nothing is reallocated.
  b.configure(2, {{torch::kFloat32, {2}}, {torch::kLong, {}}}, 3);
  b.reserve(3);
  EXPECT_EQ(b.capacity(), grown);
  EXPECT_EQ(b.row(0, 0, 0), first_row);
  // A column known only after the first forward (the actions' form).
  EXPECT_FALSE(b.has_column(2));
  b.set_column(2, {torch::kLong, {3}});
  ASSERT_TRUE(b.has_column(2));
  EXPECT_EQ(b.row_bytes(2), 3 * sizeof(int64_t));
  int64_t* last = b.row_as<int64_t>(2, 1, grown - 1);
  last[0] = 7, last[1] = 8, last[2] = 9;
  auto g = b.gather(2, {0, grown});
  ASSERT_EQ(g.sizes(), (std::vector<int64_t>{grown, 3}));
  EXPECT_EQ(g[grown - 1][2].item<int64_t>(), 9);
}

}  // namespace
