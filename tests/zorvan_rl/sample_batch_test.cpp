/*
 * Exercises the column store that carries rollouts to training: joining batches, splitting them
 * into minibatches and grouping rows by policy. Columns are tensors or maps of tensors, and within
 * a batch they must agree on the number of rows. The tests build small batches whose rewards
 * identify their rows, then follow those values through each operation.
 */
#include "zorvan_rl/sample_batch.h"

#include <gtest/gtest.h>

namespace {

using zorvan_rl::MultiAgentBatch;
using zorvan_rl::SampleBatch;
using zorvan_rl::TensorMap;

// Rewards run base, base + 1 and so on, so a row can be traced to its source batch after joining
// or shuffling.
SampleBatch masked_rows(int64_t n, float base) {
  SampleBatch s;
  TensorMap obs;
  obs["observation"] = torch::full({n, 3}, base);
  obs["action_mask"] = torch::ones({n, 2});
  s.set(SampleBatch::OBS, obs);
  s.set(SampleBatch::REWARDS, torch::arange(n).to(torch::kFloat32) + base);
  return s;
}

TEST(SampleBatch, ConcatKeepsOrderAndMapColumns) {
  auto a = masked_rows(2, 0), b = masked_rows(3, 10);
  // The empty batch has no columns at all, yet it is skipped and not refused as a mismatch. The
  // joined rewards are 0, 1, 10, 11, 12, so indices 1 and 2 straddle the seam.
  auto c = zorvan_rl::concat_samples({a, SampleBatch(), b});
  ASSERT_EQ(c.count(), 5);
  auto r = c.get(SampleBatch::REWARDS);
  EXPECT_FLOAT_EQ(r[1].item<float>(), 1);
  EXPECT_FLOAT_EQ(r[2].item<float>(), 10);
  const auto& obs = c.get_struct(SampleBatch::OBS);
  ASSERT_TRUE(obs.is_dict());
  EXPECT_EQ(obs.at("observation").sizes(), (std::vector<int64_t>{5, 3}));
  EXPECT_EQ(obs.at("action_mask").size(0), 5);
}

TEST(SampleBatch, ConcatRefusesMismatchedColumns) {
  auto a = masked_rows(2, 0), b = masked_rows(1, 0);
  b.set(SampleBatch::VF_PREDS, torch::zeros({1}));
  EXPECT_THROW(zorvan_rl::concat_samples({a, b}), zorvan_core::ValueError);
}

TEST(SampleBatch, ColumnRowsMustAgree) {
  auto a = masked_rows(2, 0);
  EXPECT_THROW(a.set(SampleBatch::VF_PREDS, torch::zeros({3})), zorvan_core::ValueError);
  EXPECT_THROW(a.get("missing"), zorvan_core::KeyError);
}

TEST(SampleBatch, MinibatchesCoverEveryRowOnce) {
  auto s = masked_rows(10, 0);
  auto gen = at::detail::createCPUGenerator(3);
  // Ten rows in fours give sizes 4, 4 and 2: the short remainder is kept, not dropped.
  auto mbs = zorvan_rl::minibatches(s, 4, true, gen);
  ASSERT_EQ(mbs.size(), 3u);
  EXPECT_EQ(mbs[0].count(), 4);
  EXPECT_EQ(mbs[2].count(), 2);
  std::vector<float> seen;
  for (auto& m : mbs) {
    auto r = m.get(SampleBatch::REWARDS);
    for (int64_t i = 0; i < r.size(0); ++i) seen.push_back(r[i].item<float>());
  }
  // Shuffling changes the order, so the rewards are sorted first; a lost or repeated row would
  // then break the run 0 to 9.
  std::sort(seen.begin(), seen.end());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(seen[i], i);
  // The map column follows the same permutation as the others.
  for (auto& m : mbs) EXPECT_EQ(m.get_struct(SampleBatch::OBS).at("observation").size(0), m.count());
  // Size 0 or larger than the batch: the whole batch.
  EXPECT_EQ(zorvan_rl::minibatches(s, 0, false).size(), 1u);
  EXPECT_EQ(zorvan_rl::minibatches(s, 100, false)[0].count(), 10);
}

TEST(SampleBatch, MultiAgentConcatAndStandardize) {
  auto a = masked_rows(2, 0).as_multi_agent();
  MultiAgentBatch b({{"other", masked_rows(3, 1)}, {"default_policy", masked_rows(1, 5)}}, 3);
  auto c = zorvan_rl::concat_samples({a, b});
  // Env steps add up as 2 + 3, while agent steps count rows over the policies: 2 + 3 + 1.
  EXPECT_EQ(c.env_steps(), 5);
  EXPECT_EQ(c.agent_steps(), 6);
  ASSERT_EQ(c.policy_batches().size(), 2u);
  // Policies keep the order of first appearance, so the one from a leads although b lists "other"
  // first.
  EXPECT_EQ(c.policy_batches()[0].first, "default_policy");
  EXPECT_EQ(c.find("default_policy")->count(), 3);

  // Works in place and separately for each policy. The rewards 1, 2, 3 of "other" have mean 2 and
  // population deviation of about 0.816, giving about -1.22, 0 and 1.22.
  zorvan_rl::standardize_fields(c, {SampleBatch::REWARDS});
  auto r = c.find("other")->get(SampleBatch::REWARDS);
  EXPECT_NEAR(r.mean().item<float>(), 0.0f, 1e-6);
  EXPECT_NEAR(r.std(false).item<float>(), 1.0f, 1e-4);
}

}  // namespace
