/*
 * Checks compute_gae against advantages and value targets worked out by hand for batches of one to
 * three rows, in event-path and per-trajectory mode. Small helpers build the typed input columns,
 * compute_gae writes its results into the same batch, and col copies them out for comparison. The
 * event-path cases supply just rewards, value predictions and terminal flags; the per-trajectory
 * ones add truncation flags, ids that separate trajectories, and bootstrap values.
 */
#include "zorvan_rl/gae.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using zorvan_rl::compute_gae;
using zorvan_rl::GAEMode;
using zorvan_rl::GAEOptions;
using zorvan_rl::SampleBatch;

torch::Tensor f(std::vector<float> v) { return torch::tensor(v, torch::kFloat32); }
// Goes through floats because std::vector<bool> packs its bits and has no plain array to copy
// from; any nonzero entry becomes true.
torch::Tensor b(std::vector<int> v) {
  std::vector<float> x(v.begin(), v.end());
  return torch::tensor(x).to(torch::kBool);
}
torch::Tensor l(std::vector<int64_t> v) { return torch::tensor(v, torch::kLong); }

std::vector<float> col(const SampleBatch& s, const char* name) {
  // The raw pointer read below needs elements in one unbroken run, and float32 data.
  auto t = s.get(name).contiguous();
  return std::vector<float>(t.data_ptr<float>(), t.data_ptr<float>() + t.numel());
}

SampleBatch rows(std::vector<float> rewards, std::vector<float> values, std::vector<int> terminated) {
  SampleBatch s;
  s.set(SampleBatch::REWARDS, f(rewards));
  s.set(SampleBatch::VF_PREDS, f(values));
  s.set(SampleBatch::TERMINATEDS, b(terminated));
  return s;
}

GAEOptions event_path() {
  GAEOptions o;
  o.gamma = 0.99;
  o.lambda = 0.95;
  o.mode = GAEMode::EventPath;
  return o;
}

TEST(GAE, EventPathGoldenTwoRows) {
  auto s = rows({1, 1}, {0.5, 0.5}, {0, 0});
  compute_gae(s, event_path());
  auto adv = col(s, SampleBatch::ADVANTAGES);
  auto tgt = col(s, SampleBatch::VALUE_TARGETS);
  // The last row has no successor value in this mode: 1 - 0.5 = 0.5. Row 0 is 1 + 0.99 * 0.5 - 0.5
  // = 0.995 plus 0.99 * 0.95 * 0.5 = 0.47025. Targets add the row's value back, so 1.46525 + 0.5 =
  // 1.96525.
  EXPECT_NEAR(adv[0], 1.46525f, 1e-5);
  EXPECT_NEAR(adv[1], 0.5f, 1e-6);
  EXPECT_NEAR(tgt[0], 1.96525f, 1e-5);
  EXPECT_NEAR(tgt[1], 1.0f, 1e-6);

  auto o = event_path();
  o.standardize = true;
  auto n = rows({1, 1}, {0.5, 0.5}, {0, 0});
  compute_gae(n, o);
  auto nadv = col(n, SampleBatch::ADVANTAGES);
  // The mean is 0.982625 and the population deviation 0.482625, which gives plus and minus 1; the
  // sample deviation (n - 1) would give about 0.707.
  EXPECT_NEAR(nadv[0], 1.0f, 1e-4);
  EXPECT_NEAR(nadv[1], -1.0f, 1e-4);
  // Targets keep the raw estimate.
  EXPECT_NEAR(col(n, SampleBatch::VALUE_TARGETS)[0], 1.96525f, 1e-5);
}

TEST(GAE, EventPathTerminalRowCutsTheSweep) {
  auto s = rows({1, 1, 1}, {0.5, 0.5, 0.5}, {0, 1, 0});
  compute_gae(s, event_path());
  auto adv = col(s, SampleBatch::ADVANTAGES);
  // Row 1 is terminal, so it takes nothing from row 2: 1 - 0.5 = 0.5. Without the cut it would be
  // 1.46525, as row 0 is.
  EXPECT_NEAR(adv[0], 1.46525f, 1e-5);
  EXPECT_NEAR(adv[1], 0.5f, 1e-6);
  EXPECT_NEAR(adv[2], 0.5f, 1e-6);
}

TEST(GAE, EventPathThreeRowsZeroValues) {
  auto s = rows({1, 1, 1}, {0, 0, 0}, {0, 0, 0});
  compute_gae(s, event_path());
  auto adv = col(s, SampleBatch::ADVANTAGES);
  const double k = 0.99 * 0.95;
  EXPECT_NEAR(adv[2], 1.0, 1e-6);
  EXPECT_NEAR(adv[1], 1 + k, 1e-5);
  EXPECT_NEAR(adv[0], 1 + k * (1 + k), 1e-5);
  EXPECT_EQ(col(s, SampleBatch::VALUE_TARGETS), adv);
}

TEST(GAE, SingleRowStandardisesToZero) {
  auto o = event_path();
  o.standardize = true;
  auto s = rows({2}, {0.5}, {0});
  compute_gae(s, o);
  // One row has zero deviation, so this also fails if the division yields NaN. The target still
  // comes from the raw advantage, 1.5 + 0.5.
  EXPECT_NEAR(col(s, SampleBatch::ADVANTAGES)[0], 0.0f, 1e-6);
  EXPECT_NEAR(col(s, SampleBatch::VALUE_TARGETS)[0], 2.0f, 1e-6);
}

// Per-trajectory form: a truncated trajectory bootstraps from V(new_obs),
// a terminated one does not, and episodes never leak into each other.
TEST(GAE, PerTrajectoryBootstrapsOnTruncation) {
  GAEOptions o;
  o.gamma = 0.99;
  o.lambda = 0.95;
  o.mode = GAEMode::PerTrajectory;

  struct Case {
    const char* name;
    std::vector<int> terminated, truncated;
    double expected_last_adv;
  } cases[] = {
      {"truncated", {0, 0}, {0, 1}, 1 + 0.99 * 2.0 - 0.5},
      {"terminated", {0, 1}, {0, 0}, 1 - 0.5},
      {"cut by the fragment end", {0, 0}, {0, 0}, 1 + 0.99 * 2.0 - 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = rows({1, 1}, {0.5, 0.5}, c.terminated);
    s.set(SampleBatch::TRUNCATEDS, b(c.truncated));
    s.set(SampleBatch::EPS_ID, l({7, 7}));
    // Just the last row's 2.0 counts. Row 0 has a successor in its trajectory and uses that row's
    // value, 0.5, as delta0 below shows.
    s.set(SampleBatch::VALUES_BOOTSTRAPPED, f({0.0, 2.0}));
    compute_gae(s, o);
    auto adv = col(s, SampleBatch::ADVANTAGES);
    EXPECT_NEAR(adv[1], c.expected_last_adv, 1e-5);
    const double delta0 = 1 + 0.99 * 0.5 - 0.5;
    EXPECT_NEAR(adv[0], delta0 + 0.99 * 0.95 * adv[1], 1e-5);
  }

  // Two episodes back to back: the first (unfinished here, bootstrapped with
  // 0) must not take the second episode's values.
  auto s = rows({1, 1}, {0.5, 3.0}, {0, 0});
  s.set(SampleBatch::TRUNCATEDS, b({0, 0}));
  s.set(SampleBatch::EPS_ID, l({1, 2}));
  s.set(SampleBatch::VALUES_BOOTSTRAPPED, f({0.0, 0.0}));
  compute_gae(s, o);
  // Row 0 ends its own trajectory: 1 + 0.99 * 0 - 0.5 = 0.5. Running on into row 1 would give 3.47
  // + 0.9405 * -2 = 1.589.
  EXPECT_NEAR(col(s, SampleBatch::ADVANTAGES)[0], 0.5f, 1e-6);

  // Two agents of one episode share "eps_id"; their unroll ids keep them apart.
  auto m = rows({1, 1}, {0.5, 3.0}, {0, 0});
  m.set(SampleBatch::TRUNCATEDS, b({0, 0}));
  m.set(SampleBatch::EPS_ID, l({9, 9}));
  m.set(SampleBatch::UNROLL_ID, l({1, 2}));
  m.set(SampleBatch::VALUES_BOOTSTRAPPED, f({0.0, 0.0}));
  compute_gae(m, o);
  EXPECT_NEAR(col(m, SampleBatch::ADVANTAGES)[0], 0.5f, 1e-6);
}

TEST(GAE, MissingColumnNamesIt) {
  SampleBatch s;
  s.set(SampleBatch::REWARDS, f({1}));
  s.set(SampleBatch::TERMINATEDS, b({0}));
  try {
    compute_gae(s, event_path());
    FAIL() << "expected an error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("vf_preds"), std::string::npos) << e.what();
  }
}

}  // namespace
