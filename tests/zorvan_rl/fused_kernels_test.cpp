// Every vector kernel set of the fused path (the AVX-512, AVX2, baseline and
// BLAS sets, each forced by name whatever set the CPU would pick) against
// plain sums and against the libtorch learner and policy. Sets this CPU
// cannot run are skipped with a message.
#include "zorvan_rl/fused_kernels.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "support/fused_check.h"

namespace {

using namespace zorvan_rl;
using zorvan_core::Box;
using zorvan_core::Discrete;
using zorvan_core::MultiDiscrete;
using zorvan_core::Value;

class KernelSet : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    kernels_ = fused_kernels_named(GetParam());
    if (!kernels_) GTEST_SKIP() << "this CPU (" << cpu_vector_features() << ") cannot run the " << GetParam() << " set";
  }
  const FusedKernels* kernels_ = nullptr;
};

std::vector<float> random_floats(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(gen);
  return v;
}

void expect_close(const std::vector<float>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], 1e-5 + 1e-5 * std::abs(want[i])) << "element " << i;
}

struct ProductShape {
  int64_t M, N, K;
};

// Every row count up to past two register blocks of any set (remainder
// rows and the blocks of few rows), column counts about each vector and
// column panel edge of every set (4, 8 and 16 floats a vector, panels of 1,
// 2, 3, 4 and 8 vectors), and shapes whose column panels are packed for
// many row blocks, over stretches of k longer than one packed stretch.
std::vector<ProductShape> product_shapes() {
  std::vector<ProductShape> shapes = {{1, 1, 1},    {5, 7, 3},     {6, 16, 9},    {7, 17, 1},  {13, 40, 17},
                                      {64, 64, 64}, {11, 129, 33}, {4, 64, 128},  {65, 72, 5}, {53, 40, 300},
                                      {64, 72, 600}, {130, 17, 700}, {49, 128, 70}, {100, 24, 520}};
  const int64_t columns[] = {1,  3,  4,  5,  7,  8,  9,  15, 16, 17,  23,  24, 25,
                             31, 32, 33, 47, 48, 49, 63, 64, 65, 127, 128, 129};
  for (int64_t m = 1; m <= 13; ++m)
    for (int64_t n : columns) shapes.push_back({m, n, 1 + (m + n) % 11});
  return shapes;
}

std::string shape_text(const ProductShape& s, bool column_major_a) {
  return std::to_string(s.M) + "x" + std::to_string(s.N) + "x" + std::to_string(s.K) +
         (column_major_a ? ", A column-major" : ", A row-major");
}

// A product of shape s on random operands, strides wider than the rows.
struct ProductCase {
  ProductCase(const ProductShape& shape, bool column_major_a)
      : s(shape),
        am(column_major_a ? 1 : s.K),
        ak(column_major_a ? s.M : 1),
        ldb(s.N + 3),
        ldc(s.N + 1),
        a(random_floats(static_cast<size_t>(s.M * s.K), 1)),
        b(random_floats(static_cast<size_t>(s.K * ldb), 2)) {}
  // c filled with 7 before the product, to see writes past a row.
  std::vector<float> run(const FusedKernels& k) const {
    std::vector<float> c(static_cast<size_t>(s.M * ldc), 7.0f);
    k.small_product(s.M, s.N, s.K, a.data(), am, ak, b.data(), ldb, c.data(), ldc);
    return c;
  }
  float at(const std::vector<float>& c, int64_t m, int64_t n) const { return c[static_cast<size_t>(m * ldc + n)]; }
  ProductShape s;
  int64_t am, ak, ldb, ldc;
  std::vector<float> a, b;
};

// The register blocks' edges: shapes below, at and past a block in rows
// and columns, with A read along its rows and down its columns.
TEST_P(KernelSet, ProductsMatchAPlainSumAtEveryBlockEdge) {
  for (const auto& s : product_shapes())
    for (bool column_major_a : {false, true}) {
      SCOPED_TRACE(shape_text(s, column_major_a));
      const ProductCase p(s, column_major_a);
      const auto c = p.run(*kernels_);
      std::vector<float> got;
      std::vector<double> want;
      for (int64_t m = 0; m < s.M; ++m)
        for (int64_t n = 0; n < s.N; ++n) {
          double acc = 0;
          for (int64_t k = 0; k < s.K; ++k)
            acc += static_cast<double>(p.a[static_cast<size_t>(m * p.am + k * p.ak)]) *
                   p.b[static_cast<size_t>(k * p.ldb + n)];
          want.push_back(acc);
          got.push_back(p.at(c, m, n));
        }
      expect_close(got, want);
      for (int64_t m = 0; m < s.M; ++m)
        for (int64_t n = s.N; n < p.ldc; ++n) ASSERT_EQ(p.at(c, m, n), 7.0f) << "wrote past a row";
    }
}

// Each element of c is its own sum over k in order, whichever block or
// packed stretch computes it: a row alone, and any run of rows alone, give
// the bits of the whole product (the learner's results across thread
// counts, lanes of other row counts, rest on this). cblas_sgemm makes no
// such promise.
TEST_P(KernelSet, ProductRowsKeepTheirBitsWhateverBlockComputesThem) {
  if (std::string(kernels_->name) == "blas") GTEST_SKIP() << "cblas_sgemm picks its own order of summation";
  for (const auto& s : product_shapes())
    for (bool column_major_a : {false, true}) {
      if (s.M == 1) continue;
      SCOPED_TRACE(shape_text(s, column_major_a));
      const ProductCase p(s, column_major_a);
      const auto whole = p.run(*kernels_);
      // Runs of rows [m0, m0 + rows): each row alone, the rest after the
      // first row, and the first rows but the last.
      std::vector<std::pair<int64_t, int64_t>> runs = {{1, s.M - 1}, {0, s.M - 1}};
      for (int64_t m = 0; m < s.M; ++m) runs.emplace_back(m, 1);
      for (auto [m0, rows] : runs) {
        std::vector<float> part(static_cast<size_t>(rows * p.ldc));
        kernels_->small_product(rows, s.N, s.K, p.a.data() + m0 * p.am, p.am, p.ak, p.b.data(), p.ldb, part.data(),
                                p.ldc);
        for (int64_t m = 0; m < rows; ++m)
          for (int64_t n = 0; n < s.N; ++n) {
            const float got = part[static_cast<size_t>(m * p.ldc + n)], want = p.at(whole, m0 + m, n);
            ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0)
                << "row " << m0 + m << ", column " << n << " in " << rows << " rows from row " << m0 << ": " << got
                << " vs " << want;
          }
      }
    }
}

// The hand loops of thin layers: y = x·Wᵀ + b both ways, and the gradients.
TEST_P(KernelSet, HandLoopsMatchPlainSums) {
  for (auto [rows, in, out] : {std::tuple<int64_t, int64_t, int64_t>{1, 4, 64}, {3, 5, 130}, {9, 70, 2}, {2, 33, 17}}) {
    SCOPED_TRACE(std::to_string(rows) + " rows, " + std::to_string(in) + " -> " + std::to_string(out));
    const auto x = random_floats(static_cast<size_t>(rows * in), 3);
    const auto w = random_floats(static_cast<size_t>(out * in), 4);  // [out, in]
    const auto bias = random_floats(static_cast<size_t>(out), 5);
    const auto dy = random_floats(static_cast<size_t>(rows * out), 6);
    std::vector<float> wt(static_cast<size_t>(in * out));
    for (int64_t o = 0; o < out; ++o)
      for (int64_t k = 0; k < in; ++k) wt[static_cast<size_t>(k * out + o)] = w[static_cast<size_t>(o * in + k)];
    auto at = [](const std::vector<float>& v, int64_t i) { return static_cast<double>(v[static_cast<size_t>(i)]); };
    std::vector<double> y_want, dw_want, dwt_want, dx_want;
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t o = 0; o < out; ++o) {
        double acc = at(bias, o);
        for (int64_t k = 0; k < in; ++k) acc += at(x, r * in + k) * at(w, o * in + k);
        y_want.push_back(acc);
      }
    for (int64_t o = 0; o < out; ++o)
      for (int64_t k = 0; k < in; ++k) {
        double acc = 0;
        for (int64_t r = 0; r < rows; ++r) acc += at(dy, r * out + o) * at(x, r * in + k);
        dw_want.push_back(acc);
      }
    for (int64_t k = 0; k < in; ++k)
      for (int64_t o = 0; o < out; ++o) dwt_want.push_back(dw_want[static_cast<size_t>(o * in + k)]);
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t k = 0; k < in; ++k) {
        double acc = 0;
        for (int64_t o = 0; o < out; ++o) acc += at(dy, r * out + o) * at(w, o * in + k);
        dx_want.push_back(acc);
      }
    std::vector<float> y(y_want.size()), dw(dw_want.size()), dx(dx_want.size());
    kernels_->dense_axpy(x.data(), rows, wt.data(), bias.data(), in, out, y.data());
    expect_close(y, y_want);
    std::fill(y.begin(), y.end(), 0.0f);
    kernels_->dense_dot(x.data(), rows, w.data(), bias.data(), in, out, y.data());
    expect_close(y, y_want);
    kernels_->weight_grad_thin_out(x.data(), dy.data(), rows, in, out, dw.data());
    expect_close(dw, dw_want);
    kernels_->weight_grad_thin_in(x.data(), dy.data(), rows, in, out, dw.data());
    expect_close(dw, dwt_want);
    kernels_->input_grad_axpy(dy.data(), rows, w.data(), in, out, dx.data());
    expect_close(dx, dx_want);
  }
}

RLModulePtr make_ppo(const zorvan_core::SpacePtr& actions, std::vector<int64_t> hidden, const char* act = "tanh") {
  Value l = Value::list({});
  for (auto h : hidden) l.items().emplace_back(h);
  return make_module("PPOTorchRLModule", {Box::make(-1, 1, {5}), actions,
                                          Value::dict({{"fcnet_hiddens", l}, {"fcnet_activation", act}})});
}

struct NetCase {
  const char* name;
  std::function<RLModulePtr()> make;
};
// Thin first layers, blocked middle layers of both sizes about a block,
// a middle layer past every set's blocked bound (cblas_sgemm), a relu
// network and a Box head.
std::vector<NetCase> net_cases() {
  return {
      {"thin", [] { return make_ppo(Discrete::make(3), {16, 8}); }},
      {"blocked", [] { return make_ppo(MultiDiscrete::make({3, 2}), {24, 20}); }},
      {"64-64", [] { return make_ppo(Discrete::make(2), {64, 64}); }},
      {"wide, on BLAS", [] { return make_ppo(Discrete::make(3), {300, 260}); }},
      {"relu, Box", [] { return make_ppo(Box::make(-1, 1, {2}), {40, 36}, "relu"); }},
  };
}

TEST_P(KernelSet, UpdateMatchesTheTorchLearner) {
  PPOLearnerHyperparameters hp;
  // Adam's first step turns the rounding of a near-zero gradient into a
  // step of up to lr; a small lr keeps that within tolerance and a missing
  // or wrong step still far outside it.
  hp.lr = 1e-4;
  hp.vf_clip_param = 1.5;
  hp.entropy_coeff = 0.01;
  hp.grad_clip = 0.5;
  for (const auto& c : net_cases()) {
    SCOPED_TRACE(c.name);
    torch::manual_seed(17);
    auto probe = c.make();
    auto mb = zorvan_test::ppo_minibatch(*probe, 97, {}, 11);  // two lanes of uneven rows
    zorvan_test::expect_fused_update_matches_torch(c.make, mb, hp, 2, kernels_);
  }
}

TEST_P(KernelSet, InferenceMatchesTheTorchPolicy) {
  for (const auto& c : net_cases()) {
    SCOPED_TRACE(c.name);
    auto m = c.make();
    auto fused = FusedActorCritic::for_module(m, kernels_);
    ASSERT_TRUE(fused);
    EXPECT_STREQ(fused->kernels().name, kernels_->name);
    for (int64_t rows : {1, 3, 40}) {
      SCOPED_TRACE(std::to_string(rows) + " rows");
      ForwardBatch fb;
      fb.obs = torch::randn({rows, 5});
      FusedActions fa;
      ASSERT_TRUE(fused->compute_actions(fb, false, std::nullopt, fa));
      torch::NoGradGuard no_grad;
      auto out = m->forward_exploration(fb);
      zorvan_test::expect_tensors_close(fa.action_dist_inputs, out.action_dist_inputs, "logits");
      zorvan_test::expect_tensors_close(fa.vf_preds, out.vf_preds, "values");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EverySet, KernelSet, ::testing::ValuesIn(fused_kernel_names()),
                         [](const auto& info) { return info.param; });

TEST(FusedKernelSetting, ChoosesTheNamedSetAndNamesItselfOnAnythingElse) {
  ::unsetenv("ZORVAN_FUSED_KERNELS");
  const FusedKernels* widest = nullptr;
  for (const auto& name : fused_kernel_names())
    if ((widest = fused_kernels_named(name))) break;
  EXPECT_EQ(&fused_kernels_from_setting(), widest) << "auto takes the widest set the CPU runs";
  ::setenv("ZORVAN_FUSED_KERNELS", "generic", 1);
  EXPECT_STREQ(fused_kernels_from_setting().name, "generic");
  std::vector<std::string> refused = {"avx1024", "AVX2"};
  for (const auto& name : fused_kernel_names())
    if (!fused_kernels_named(name)) refused.push_back(name);  // a set this CPU cannot run
  for (const auto& value : refused) {
    SCOPED_TRACE("'" + value + "'");
    ::setenv("ZORVAN_FUSED_KERNELS", value.c_str(), 1);
    try {
      fused_kernels_from_setting();
      ADD_FAILURE() << "no error";
    } catch (const zorvan_core::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("ZORVAN_FUSED_KERNELS"), std::string::npos) << e.what();
    }
  }
  ::unsetenv("ZORVAN_FUSED_KERNELS");
}

}  // namespace
