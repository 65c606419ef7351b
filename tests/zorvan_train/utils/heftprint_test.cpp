/*
 * Pins down how model weights become a short digest. Values are first turned into bytes by
 * _to_hashable_bytes, each policy's bytes are hashed with SHA-256 and cut to 16 hex characters,
 * and the combined digest hashes those short strings joined in sorted policy order. The earlier
 * tests fix the byte form of plain values, arrays and tensors, and the later ones rebuild the
 * digests by hand from the same helpers. The last test carries the digest through a PPO train,
 * save and restore.
 */
#include "zorvan_train/utils/heftprint.h"

#include <gtest/gtest.h>

#include "balance/balance_env.h"
#include "support/test_helpers.h"
#include "support/test_support.h"
#include "zorvan_core/errors.h"
#include "zorvan_rl/algorithm.h"
#include "zorvan_rl/env_registry.h"

namespace {

using zorvan_core::NdArray;
using zorvan_core::Value;
using zorvan_train::utils::_to_hashable_bytes;
using zorvan_train::utils::compute_heftprint;
using zorvan_train::utils::sha256_hex;

using zorvan_test::LogCapture;

// The length is passed explicitly because float data contains zero bytes, which would otherwise
// end the string early.
std::string raw(const NdArray& a) { return std::string(static_cast<const char*>(a.raw()), a.nbytes()); }

TEST(Heftprint, ByteFormOfEachKind) {
  struct Case {
    const char* what;
    Value value;
    std::string bytes;
  };
  const NdArray arr = NdArray::from_vector(std::vector<float>{1.5f, -2.0f}, {2});
  // No separators or type tags are written, so the list {1, 2} and the text "12" give the same
  // bytes, and empty containers give none. Dict keys are sorted and each is written before its
  // value: b=1 with a=[none, true] becomes a, null, True, b, 1.
  const std::vector<Case> cases = {
      {"int", Value(3), "3"},
      {"float", Value(3.0), "3.0"},
      {"float32 widened", Value(0.1f), "0.10000000149011612"},
      {"small float", Value(1e-05), "1e-05"},
      {"bool", Value(true), "True"},
      {"none", Value(), "null"},
      {"text", Value("12"), "12"},
      {"empty dict", Value::dict(), ""},
      {"empty list", Value::list(), ""},
      {"empty tuple", Value::tuple(), ""},
      {"list", Value::list({1, 2}), "12"},
      {"array", Value(arr), raw(arr)},
      {"dict sorted", Value::dict({{"b", 1}, {"a", Value::list({Value(), true})}}), "anullTrueb1"},
  };
  for (const auto& c : cases) EXPECT_EQ(_to_hashable_bytes(c.value), c.bytes) << c.what;
}

TEST(Heftprint, ShapeIsNotHashedButElementWidthIs) {
  const std::vector<double> v{1, 2, 3, 4, 5, 6};
  const auto a23 = NdArray::from_vector(v, {2, 3});
  const auto a32 = NdArray::from_vector(v, {3, 2});
  EXPECT_EQ(_to_hashable_bytes(Value(a23)), _to_hashable_bytes(Value(a32)));
  // The same six numbers take 48 bytes as doubles but 24 as Float32, so the byte forms cannot
  // match.
  EXPECT_NE(_to_hashable_bytes(Value(a23)), _to_hashable_bytes(Value(a23.astype(zorvan_core::DType::Float32))));
}

TEST(Heftprint, TensorsHashLikeTheEquivalentArrays) {
  // Transposing, making contiguous and transposing back keeps the values of w but stores them
  // column by column, as 0, 3, 1, 4, 2, 5. Hashing the storage directly would give those bytes
  // instead of 0 to 5 in row order.
  const torch::Tensor w = torch::arange(6, torch::kFloat32).reshape({2, 3});
  const torch::Tensor b = torch::tensor({0.5f, -0.5f});
  // Parameter order must not matter; a non-contiguous view hashes its values.
  const zorvan_rl::NamedTensors named{{"w", w.t().contiguous().t()}, {"b", b}};
  const Value as_dict = Value::dict({{"b", NdArray::from_vector(std::vector<float>{0.5f, -0.5f})},
                                     {"w", NdArray::from_vector(std::vector<float>{0, 1, 2, 3, 4, 5}, {2, 3})}});
  EXPECT_EQ(_to_hashable_bytes(named), _to_hashable_bytes(as_dict));
}

TEST(Heftprint, PerPolicyAndCombinedDigests) {
  // A well-known SHA-256 test value checks the hash helper on its own, since the expected digests
  // below are computed with it.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const zorvan_rl::NamedTensors p1{{"a", torch::ones({2})}, {"b", torch::zeros({3})}};
  const zorvan_rl::NamedTensors p1_reordered{{"b", torch::zeros({3})}, {"a", torch::ones({2})}};
  const zorvan_rl::NamedTensors p2{{"a", torch::full({2}, 2.0f)}};
  // p2 is listed first, yet p1 must come out at index 0 of per_policy.
  const auto result = compute_heftprint(zorvan_rl::Weights{{"p2", p2}, {"p1", p1}});
  // An ASSERT stops the test here, because the lines below dereference the result and index into
  // per_policy.
  ASSERT_TRUE(result);
  ASSERT_EQ(result->per_policy.size(), 2u);
  EXPECT_EQ(result->per_policy[0].first, "p1");
  EXPECT_EQ(result->per_policy[1].first, "p2");
  const std::string h1 = sha256_hex(_to_hashable_bytes(p1)).substr(0, 16);
  const std::string h2 = sha256_hex(_to_hashable_bytes(p2)).substr(0, 16);
  EXPECT_EQ(result->per_policy[0].second, h1);
  EXPECT_EQ(result->per_policy[1].second, h2);
  // The input is the two shortened hex strings, 32 characters in total, not the full hashes or the
  // weights. Policy names are not part of it, which is why a renaming that keeps the order leaves
  // it unchanged.
  EXPECT_EQ(result->combined, sha256_hex(h1 + h2).substr(0, 16));

  // Parameter order inside a policy is irrelevant; renaming policies without
  // changing their sorted order changes nothing; parameter names are hashed.
  const auto reordered = compute_heftprint(zorvan_rl::Weights{{"p1", p1_reordered}, {"p2", p2}});
  EXPECT_EQ(reordered->combined, result->combined);
  const auto renamed = compute_heftprint(zorvan_rl::Weights{{"a_first", p1}, {"b_second", p2}});
  EXPECT_EQ(renamed->combined, result->combined);
  // The tensors stay the same and only the name a becomes z, so a difference can come only from
  // the key bytes and the order they impose.
  const auto param_renamed = compute_heftprint(zorvan_rl::Weights{{"p1", {{"z", torch::ones({2})}, {"b", torch::zeros({3})}}}, {"p2", p2}});
  EXPECT_NE(param_renamed->combined, result->combined);
  // Any changed weight byte changes the digest.
  const auto changed = compute_heftprint(zorvan_rl::Weights{{"p1", {{"a", torch::ones({2})}, {"b", torch::tensor({0.0f, 0.0f, 1e-30f})}}}, {"p2", p2}});
  // 1e-30f is nonzero, so its bytes differ from those of 0.0f, although a comparison with a
  // tolerance would treat the two as equal.
  EXPECT_NE(changed->combined, result->combined);

  // The dynamic form agrees with the tensor form.
  const Value dyn = Value::dict({{"p1", Value::dict({{"a", NdArray::from_vector(std::vector<float>{1, 1})},
                                                     {"b", NdArray::from_vector(std::vector<float>{0, 0, 0})}})},
                                 {"p2", Value::dict({{"a", NdArray::from_vector(std::vector<float>{2, 2})}})}});
  EXPECT_EQ(compute_heftprint(dyn)->combined, result->combined);
}

// Stands in for a trainer by offering get_weights(), so a test can choose the weights or make the
// call throw without building an algorithm.
struct FakeAlgorithm {
  bool fail = false;
  zorvan_rl::Weights weights{};
  zorvan_rl::Weights get_weights() const {
    if (fail) throw zorvan_core::IOError("learner gone");
    return weights;
  }
};

TEST(Heftprint, EmptyIsSilentFailureWarnsOnce) {
  LogCapture log;
  EXPECT_FALSE(compute_heftprint(FakeAlgorithm{}));
  EXPECT_FALSE(compute_heftprint(Value::dict()));
  EXPECT_FALSE(compute_heftprint(Value()));
  // Having no weights is not an error: all three inputs above give an empty result without a log
  // line.
  EXPECT_EQ(log.text(), "");

  // The exception must be caught inside compute_heftprint and turned into an empty result rather
  // than reach the caller.
  EXPECT_FALSE(compute_heftprint(FakeAlgorithm{.fail = true}));
  // Comparing the whole captured text shows that there is exactly one warning and that it carries
  // the exception's message.
  EXPECT_EQ(log.text(), "warning Failed to compute heftprint: learner gone\n");

  FakeAlgorithm ok;
  ok.weights["default_policy"] = {{"w", torch::ones({1})}};
  const auto r = compute_heftprint(ok);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->combined.size(), 16u);
  EXPECT_EQ(r->combined.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// A trained algorithm saved and restored into a fresh one: the same logits
// and the same digest, per policy and combined; one more training step
// changes the digest.
TEST(Heftprint, SaveThenRestoreKeepsTheDigest) {
  zorvan_rl::register_env("heftprint_balance", [](const zorvan_rl::EnvContext& ctx) {
    // The seed depends on the vector index, so environments with different indexes start from
    // different seeds.
    return std::make_shared<balance::BalanceEnv>(Value::dict({{"seed", ctx.vector_index + 1}}));
  });
  // Both algorithms come from this builder, so their network shapes agree and the checkpoint fits
  // the second one.
  const auto build = [] {
    zorvan_rl::PPOConfig c;
    c.environment({.env = "heftprint_balance"})
        .env_runners({.num_env_runners = 1, .num_envs_per_env_runner = 2})
        .training({.train_batch_size = 200,
                   .model = Value::dict({{"fcnet_hiddens", Value::list({16, 16})}}),
                   .sgd_minibatch_size = 50,
                   .num_sgd_iter = 2})
        .experimental({._enable_new_api_stack = true})
        .debugging({.seed = 11});
    return c.build();
  };
  zorvan_test::TempDir dir;
  auto trained = build();
  trained->train();
  trained->save(dir.path() / "ckpt");
  // No training happens between the save and this call, so the digest describes the weights in the
  // checkpoint.
  const auto before = compute_heftprint(*trained);
  ASSERT_TRUE(before);

  auto restored = build();
  EXPECT_NE(compute_heftprint(*restored)->combined, before->combined);  // fresh weights differ
  restored->restore(dir.path() / "ckpt");
  const auto after = compute_heftprint(*restored);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->combined, before->combined);
  EXPECT_EQ(after->per_policy, before->per_policy);

  // Both policies get the same random observations, so their logits can be compared exactly with
  // torch::equal, without a tolerance.
  const auto obs = torch::randn({6, 4});
  zorvan_rl::ForwardBatch a, b;
  a.obs = obs;
  b.obs = obs;
  EXPECT_TRUE(torch::equal(trained->get_policy()->compute_actions_from_input_dict(a, false).action_dist_inputs,
                           restored->get_policy()->compute_actions_from_input_dict(b, false).action_dist_inputs));

  // Training after the restore shows that the digest follows the current weights.
  restored->train();
  EXPECT_NE(compute_heftprint(*restored)->combined, before->combined);
  trained->stop();
  restored->stop();
}

}  // namespace
