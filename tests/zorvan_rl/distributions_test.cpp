/*
 * Checks the tensor layouts and the maths that tie an action space to its distribution. A space
 * fixes how many logits a policy must emit and how many columns an action row takes, and the tests
 * compare log-probabilities, entropy and KL with closed forms computed by hand. The later tests
 * follow an action from sampled row to env value and back, and widen an action mask to the logits
 * it applies to.
 */
#include "zorvan_rl/distributions.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace zorvan_rl;
using zorvan_core::Value;

TEST(Distributions, LogitWidthsPerSpace) {
  // A Box dimension takes two logits, mean and log std, so 3 dimensions need 6; the tuple below
  // adds 2 for its Discrete part and reaches 8.
  auto box = zorvan_core::Box::make(-1, 1, {3});
  struct Case {
    zorvan_core::SpacePtr space;
    int64_t logits;
  } cases[] = {
      {zorvan_core::Discrete::make(5), 5},
      {zorvan_core::MultiDiscrete::make({2, 3}), 5},
      {box, 6},
      {zorvan_core::TupleSpace::make({zorvan_core::Discrete::make(2), box}), 8},
      {zorvan_core::DictSpace::make({{"a", zorvan_core::Discrete::make(4)}, {"b", zorvan_core::MultiDiscrete::make({2, 2})}}), 8},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.space->to_string());
    EXPECT_EQ(required_logits_dim(*c.space), c.logits);
  }
  EXPECT_THROW(action_dist_for(*zorvan_core::Text::make()), zorvan_core::NotImplementedError);
}

TEST(Distributions, CategoricalMathAndMaskedLogits) {
  // Softmax of {0, log 3} weighs the actions 1 to 3, hence the probabilities 0.25 and 0.75 used
  // below.
  auto logits = torch::tensor({{0.0f, std::log(3.0f)}});
  Categorical d(logits);
  EXPECT_NEAR(d.logp(torch::tensor({1L})).item<float>(), std::log(0.75f), 1e-6);
  // Float actions (as the event path stores them) work too.
  EXPECT_NEAR(d.logp(torch::tensor({0.0f})).item<float>(), std::log(0.25f), 1e-6);
  const double H = -(0.25 * std::log(0.25) + 0.75 * std::log(0.75));
  EXPECT_NEAR(d.entropy().item<float>(), H, 1e-6);
  EXPECT_NEAR(d.kl(d).item<float>(), 0.0f, 1e-7);
  EXPECT_EQ(d.deterministic_sample().item<int64_t>(), 1);

  // A logit pushed down by the lowest float never gets sampled and keeps
  // entropy and KL finite.
  const float lo = std::numeric_limits<float>::lowest();
  Categorical masked(torch::tensor({{0.0f, lo, 0.0f}}));
  auto gen = at::detail::createCPUGenerator(1);
  for (int i = 0; i < 50; ++i) EXPECT_NE(masked.sample(gen).item<int64_t>(), 1);
  EXPECT_TRUE(std::isfinite(masked.entropy().item<float>()));
  EXPECT_TRUE(std::isfinite(masked.kl(masked).item<float>()));
}

TEST(Distributions, DiagGaussianLogpAndKl) {
  // mean 1, log std log 2 on one dimension.
  DiagGaussian d(torch::tensor({{1.0f, std::log(2.0f)}}));
  const double x = 2.0, sd = 2.0;
  const double expected = -0.5 * std::pow((x - 1) / sd, 2) - std::log(sd) - 0.5 * std::log(2 * M_PI);
  EXPECT_NEAR(d.logp(torch::tensor({{2.0f}})).item<float>(), expected, 1e-5);
  DiagGaussian o(torch::tensor({{0.0f, 0.0f}}));
  // KL from N(1, 2) to N(0, 1): log(1/2) + (variance 4 + squared mean gap 1) / 2 - 1/2, about
  // 1.307.
  const double kl = std::log(1.0 / 2.0) + (4.0 + 1.0) / 2.0 - 0.5;
  EXPECT_NEAR(d.kl(o).item<float>(), kl, 1e-5);
}

TEST(Distributions, CompositeLayoutRoundTrip) {
  // Parts keep the order given here, not key order: move owns logits 0-2 and column 0, aim logits
  // 3-6 and columns 1-2, pick logits 7-12 and columns 3-4.
  auto space = zorvan_core::DictSpace::make({{"move", zorvan_core::Discrete::make(3)},
                                             {"aim", zorvan_core::Box::make(-1, 1, {2})},
                                             {"pick", zorvan_core::MultiDiscrete::make({2, 4})}});
  auto cls = action_dist_for(*space);
  EXPECT_EQ(cls->required_logits_dim(), 3 + 4 + 6);
  EXPECT_EQ(cls->action_columns(), 1 + 2 + 2);
  auto logits = torch::randn({4, cls->required_logits_dim()});
  auto dist = cls->from_logits(logits);
  auto a = dist->sample();
  ASSERT_EQ(a.sizes(), (std::vector<int64_t>{4, 5}));
  // logp of the composite equals the sum of its parts.
  auto parts = logits.split_with_sizes({3, 4, 6}, -1);
  auto expected = Categorical(parts[0]).logp(a.select(1, 0)) + DiagGaussian(parts[1]).logp(a.narrow(1, 1, 2)) +
                  MultiCategorical(parts[2], {2, 4}).logp(a.narrow(1, 3, 2));
  EXPECT_TRUE(torch::allclose(dist->logp(a), expected, 1e-5, 1e-5));

  // Values and tensors convert both ways (Box parts clipped into bounds for the env).
  Value v = action_to_value(*space, a, 2);
  ASSERT_TRUE(v.is_dict());
  EXPECT_TRUE(space->contains(v)) << v.kind_name();
  auto back = actions_to_tensor(*space, {v});
  // Compares the move column and the first pick column; an aim sample may have been clipped into
  // [-1, 1], so it need not come back equal.
  EXPECT_EQ(back[0][0].item<float>(), a[2][0].item<float>());
  EXPECT_EQ(back[0][3].item<float>(), a[2][3].item<float>());
}

TEST(Distributions, DiscreteWithStartMapsIndices) {
  auto space = zorvan_core::Discrete::make(3, 5);
  // The tensor holds indices counted from the start value: with start 5, action 7 is stored as 2.
  auto t = actions_to_tensor(*space, {Value(7), Value(5)});
  EXPECT_EQ(t[0].item<int64_t>(), 2);
  EXPECT_EQ(action_to_value(*space, t, 1).as_int(), 5);
}

TEST(Distributions, MaskToLogitLayoutOpensBoxParts) {
  auto space = zorvan_core::TupleSpace::make({zorvan_core::Discrete::make(2), zorvan_core::Box::make(-1, 1, {1})});
  auto mask = torch::tensor({{1.0f, 0.0f, 0.0f}});  // one-hot layout: 2 + 1
  auto m = mask_to_logit_layout(*space, mask);
  ASSERT_EQ(m.size(1), 4);
  // The Discrete entries pass through unchanged, while the Box part's single mask entry becomes
  // two ones, for mean and log std, although it was 0.
  EXPECT_EQ(m[0][1].item<float>(), 0.0f);
  EXPECT_EQ(m[0][2].item<float>(), 1.0f);
  EXPECT_EQ(m[0][3].item<float>(), 1.0f);
  EXPECT_THROW(mask_to_logit_layout(*space, torch::ones({1, 7})), zorvan_core::ValueError);
}

}  // namespace
