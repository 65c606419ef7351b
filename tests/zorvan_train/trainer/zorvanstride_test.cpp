/*
 * Checks the weight fingerprint on hand-made weights, then runs tiny algorithms and reads back
 * what their training step reports. The algorithm tests share one path: `build_stride` makes the
 * algorithm, `train()` or a direct `_emit_training_diagnostics` call emits a
 * "training-step-diagnostics" event, and the capturing fixture hands it back through `of`, with
 * log text in `log`. Where a test compares before and after, the fingerprint and counters must be
 * read before `train()`, which changes both.
 */
#include "zorvan_train/trainer/zorvanstride.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "trainer_fixtures.h"
#include "zorvan_core/errors.h"
#include "zorvan_train/trainer/algorithm_config.h"

namespace zt = zorvan_train::trainer;
namespace zr = zorvan_rl;
using h11_test::CaptureTest;
using h11_test::tiny_config;
using zorvan_core::NdArray;
using zorvan_core::Value;

namespace {

Value ones(zorvan_core::Shape shape) {
  // The element count is the product of the dimensions, so {2, 3} gives six ones; it starts at 1
  // so that the product works.
  int64_t n = 1;
  for (auto d : shape) n *= d;
  return Value(NdArray::from_vector(std::vector<float>(static_cast<size_t>(n), 1.0f), shape));
}

std::shared_ptr<zt::ZorvanStride> build_stride(int runners = 0, Value env_config = Value::dict()) {
  auto algo = tiny_config<zt::ZorvanStrideConfig>(runners, std::move(env_config)).build();
  auto stride = std::dynamic_pointer_cast<zt::ZorvanStride>(algo);
  // EXPECT, not ASSERT: a gtest ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_TRUE(stride) << "ZorvanStrideConfig builds a ZorvanStride";
  return stride;
}

}  // namespace

TEST(WeightFingerprint, SummarisesCountSumNormAndHashesTheirText) {
  // The heftprints are the first 12 hex digits of MD5 over the texts shown.
  struct Case {
    const char* what;
    Value weights;
    int64_t count;
    double sum, norm;
    const char* heftprint;
  } cases[] = {
      {"no policies", Value::dict(), 0, 0.0, 0.0, "33165398d5a3"},         // 0:0.0000000000:0.0000000000
      {"empty policy", Value::dict({{"p", Value::dict()}}), 0, 0.0, 0.0, "33165398d5a3"},
      // a number counts as one parameter, a 2x3 array as six: 7:7.0000000000:2.6457513111
      {"number and array", Value::dict({{"p", Value::dict({{"b", 1.0}, {"w", ones({2, 3})}})}}), 7, 7.0, 2.645751,
       "cbe66760a7aa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Value fp = zt::compute_weight_fingerprint(c.weights);
    // The keys are compared as an ordered list, so their order is pinned as well as their names.
    EXPECT_EQ(fp.as_dict().keys(), (std::vector<std::string>{"param_count", "weight_sum", "weight_norm", "heftprint"}));
    EXPECT_EQ(fp.at("param_count").as_int(), c.count);
    EXPECT_DOUBLE_EQ(fp.at("weight_sum").as_double(), c.sum);
    // For the number and array case the norm is sqrt(1 + 6) = 2.6457513111; the returned value is
    // rounded to 2.645751 while the hashed text keeps ten decimals.
    EXPECT_DOUBLE_EQ(fp.at("weight_norm").as_double(), c.norm);
    EXPECT_EQ(fp.at("heftprint").as_string(), c.heftprint);
  }
}

TEST(WeightFingerprint, RoundsSumsButHashesTenDecimals) {
  // Both weights round to 0.123456 at six decimals, yet their ten-decimal texts, 0.1234561000 and
  // 0.1234564000, differ, so the sums are equal and the hashes are not.
  const Value a = zt::compute_weight_fingerprint(Value::dict({{"p", Value::dict({{"x", 0.1234561}})}}));
  const Value b = zt::compute_weight_fingerprint(Value::dict({{"p", Value::dict({{"x", 0.1234564}})}}));
  EXPECT_EQ(a.at("weight_sum"), b.at("weight_sum"));
  EXPECT_DOUBLE_EQ(a.at("weight_sum").as_double(), 0.123456);
  EXPECT_NE(a.at("heftprint"), b.at("heftprint"));
}

TEST(WeightFingerprint, FailuresComeBackAsTheErrorForm) {
  // Three levels can be wrong: the whole value is null, a policy is null, or a single weight is
  // text. Each must come back as a dict holding nothing but "error", without an exception reaching
  // the caller.
  for (const Value& bad : {Value(), Value::dict({{"p", Value()}}), Value::dict({{"p", Value::dict({{"x", "w"}})}})}) {
    const Value fp = zt::compute_weight_fingerprint(bad);
    ASSERT_EQ(fp.as_dict().keys(), std::vector<std::string>{"error"}) << bad;
    EXPECT_FALSE(fp.at("error").as_string().empty());
  }
  // NaN is a value, not a failure.
  const Value fp = zt::compute_weight_fingerprint(
      Value::dict({{"p", Value::dict({{"x", std::numeric_limits<double>::quiet_NaN()}})}}));
  // One NaN weight carries through to the sum and the norm, and a full 12-digit hash is still
  // produced.
  EXPECT_TRUE(std::isnan(fp.at("weight_sum").as_double()));
  EXPECT_TRUE(std::isnan(fp.at("weight_norm").as_double()));
  EXPECT_EQ(fp.at("heftprint").as_string().size(), 12u);
}

TEST(WeightFingerprint, OfTensorsMatchesTheDynamicForm) {
  zr::Weights w;
  // The same numbers as the "number and array" case, one scalar and six ones, so the tensor
  // overload must arrive at the same hash.
  w["p"] = {{"b", torch::tensor(1.0f)}, {"w", torch::ones({2, 3})}};
  EXPECT_EQ(zt::compute_weight_fingerprint(w).at("heftprint").as_string(), "cbe66760a7aa");
}

class ZorvanStrideTest : public CaptureTest {};

TEST_F(ZorvanStrideTest, LearnerStepCountsTrainedStepsAndReportsWhatWasLearned) {
  auto algo = build_stride();
  ASSERT_TRUE(algo->learner_group());
  // Taken before training so that the last check can tell whether the update changed the weights.
  const Value before = zt::compute_weight_fingerprint(*algo);
  const int64_t trained_before = algo->_counters().at(zr::NUM_ENV_STEPS_TRAINED);
  algo->train();

  auto diag = of("knackdrill", "training-step-diagnostics");
  // One `train()` call gives exactly one event; the ASSERT guards the `diag[0]` access that
  // follows.
  ASSERT_EQ(diag.size(), 1u);
  const Value& d = diag[0].data;
  EXPECT_EQ(keys(d), (std::vector<std::string>{"env_steps_in_batch", "agent_steps_in_batch",
                                               "num_env_steps_sampled_total", "num_env_steps_trained_total",
                                               "batch_diagnostics", "learner_diagnostics", "weight_fingerprint"}));
  const int64_t batch_steps = d.at("env_steps_in_batch").as_int();
  // The batch may be larger than 64 steps, so the counter checks use the size the event reports
  // instead of a fixed number.
  EXPECT_GE(batch_steps, 64);
  EXPECT_EQ(algo->_counters().at(zr::NUM_ENV_STEPS_TRAINED), trained_before + batch_steps);
  EXPECT_EQ(algo->_counters().at(zr::NUM_AGENT_STEPS_TRAINED), d.at("agent_steps_in_batch").as_int());
  // The event's totals already include this batch.
  EXPECT_EQ(d.at("num_env_steps_trained_total").as_int(), trained_before + batch_steps);

  const Value& batch = d.at("batch_diagnostics").at("default_policy");
  EXPECT_EQ(keys(batch), (std::vector<std::string>{"reward_mean", "reward_std", "reward_min", "reward_max",
                                                   "advantage_mean", "advantage_std", "vf_pred_mean", "vf_pred_std",
                                                   "vf_reward_ratio"}));
  EXPECT_NEAR(batch.at("advantage_mean").as_double(), 0.0, 1e-5);  // standardised before the update
  EXPECT_GE(batch.at("reward_min").as_double(), 0.5);
  const Value& learner = d.at("learner_diagnostics");
  EXPECT_EQ(learner.as_dict().keys(), std::vector<std::string>{"default_policy"});
  EXPECT_TRUE(learner.at("default_policy").contains("total_loss"));

  // The fingerprint is of the learner's updated weights, not of the runners'
  // copies that the sync had not reached yet.
  const Value learned = zt::compute_weight_fingerprint(algo->learner_group()->get_weights());
  EXPECT_EQ(d.at("weight_fingerprint"), learned);
  EXPECT_NE(d.at("weight_fingerprint").at("heftprint"), before.at("heftprint"));
}

TEST_F(ZorvanStrideTest, WithoutLearnerGroupThereAreNoDiagnostics) {
  auto config = tiny_config<zt::ZorvanStrideConfig>();
  // Turning this flag off leaves the algorithm without a learner group. Training still runs and
  // counts its steps, but there is no event to capture.
  config.experimental({._enable_new_api_stack = false});
  auto algo = config.build();
  ASSERT_FALSE(algo->learner_group());
  algo->train();
  EXPECT_TRUE(of("knackdrill", "training-step-diagnostics").empty());
  EXPECT_GT(algo->_counters().at(zr::NUM_ENV_STEPS_TRAINED), 0);
}

TEST_F(ZorvanStrideTest, DiagnosticsOfColumnsAndResults) {
  auto algo = build_stride();
  // Three policies cover the cases of all columns, rewards alone, and no reward at all. Their 4 +
  // 2 + 2 rows make the 8 agent steps of the log line, while the 10 environment steps are passed
  // in separately.
  zr::SampleBatch with_all, rewards_only, none;
  with_all.set(zr::SampleBatch::REWARDS, torch::zeros({4}));
  with_all.set(zr::SampleBatch::VF_PREDS, torch::tensor({1.0f, -1.0f, 2.0f, -2.0f}));
  with_all.set(zr::SampleBatch::ADVANTAGES, torch::tensor({1.0f, -1.0f, 1.0f, -1.0f}));
  rewards_only.set(zr::SampleBatch::REWARDS, torch::tensor({1.0f, 3.0f}));
  none.set(zr::SampleBatch::ACTIONS, torch::tensor({0, 1}));
  zr::MultiAgentBatch batch({{"a", with_all}, {"b", rewards_only}, {"c", none}}, 10);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Value results = Value::dict();
  // m1 gets a clip ratio of 30 / 2 = 15. m2 has a zero vf_loss and m3 a NaN one, so neither gets a
  // ratio.
  results["m1"] = Value::dict({{"total_loss", 1}, {"vf_loss", 2.0}, {"vf_loss_unclipped", 30.0}, {"mean_kl_loss", nan}});
  results["m2"] = Value::dict({{"vf_loss", 0.0}, {"vf_loss_unclipped", 5.0}, {"policy_loss", inf}});
  results["m3"] = Value::dict({{"vf_loss", nan}, {"vf_loss_unclipped", 5.0}});
  results[zr::ALL_MODULES] = Value::dict({{"num_env_steps_trained", 10}});
  algo->_emit_training_diagnostics(batch, results);

  auto diag = of("knackdrill", "training-step-diagnostics");
  ASSERT_EQ(diag.size(), 1u);
  const Value& b = diag[0].data.at("batch_diagnostics");
  // All-zero rewards still give a finite ratio: the constant sits in the denominator.
  EXPECT_DOUBLE_EQ(b.at("a").at("vf_reward_ratio").as_double(), 1.5 / 1e-8);
  // The predictions 1, -1, 2, -2 have mean 0 and population variance (1 + 1 + 4 + 4) / 4 = 2.5.
  // The 1.5 in the ratio above is the mean of their absolute values.
  EXPECT_DOUBLE_EQ(b.at("a").at("vf_pred_std").as_double(), std::sqrt(2.5));
  EXPECT_EQ(keys(b.at("b")), (std::vector<std::string>{"reward_mean", "reward_std", "reward_min", "reward_max"}));
  EXPECT_DOUBLE_EQ(b.at("b").at("reward_std").as_double(), 1.0);  // population std
  // A policy without any of the reported columns keeps its entry, as an empty dict.
  EXPECT_TRUE(b.at("c").as_dict().empty());

  const Value& l = diag[0].data.at("learner_diagnostics");
  EXPECT_EQ(l.as_dict().keys(), (std::vector<std::string>{"m1", "m2", "m3"}));  // no aggregate entry
  EXPECT_EQ(keys(l.at("m1")),
            (std::vector<std::string>{"total_loss", "vf_loss", "vf_loss_unclipped", "mean_kl_loss", "vf_clip_ratio"}));
  // The loss went in as the integer 1 and must come out as a double. NaN turns into null, whereas
  // infinity is passed on unchanged.
  EXPECT_TRUE(l.at("m1").at("total_loss").is_double());
  EXPECT_TRUE(l.at("m1").at("mean_kl_loss").is_null());
  EXPECT_DOUBLE_EQ(l.at("m1").at("vf_clip_ratio").as_double(), 15.0);
  EXPECT_FALSE(l.at("m2").contains("vf_clip_ratio"));
  EXPECT_TRUE(std::isinf(l.at("m2").at("policy_loss").as_double()));
  EXPECT_TRUE(l.at("m3").at("vf_loss").is_null());
  EXPECT_FALSE(l.at("m3").contains("vf_clip_ratio"));
  EXPECT_TRUE(log->contains("[ZorvanStride probe] training-step | env_steps=10 agent_steps=8 |"));
}

TEST_F(ZorvanStrideTest, AFailingDiagnosticIsOneDebugLine) {
  auto algo = build_stride();
  zr::SampleBatch b;
  b.set(zr::SampleBatch::REWARDS, torch::tensor({1.0f}));
  // A text loss cannot be turned into a number. The call must still return normally: the failure
  // ends in the log, and no partial event is emitted.
  algo->_emit_training_diagnostics(zr::MultiAgentBatch({{"p", b}}, 1),
                                   Value::dict({{"m", Value::dict({{"total_loss", "not a number"}})}}));
  EXPECT_TRUE(of("knackdrill", "training-step-diagnostics").empty());
  EXPECT_TRUE(log->contains("Failed to emit training diagnostics: "));
}

TEST_F(ZorvanStrideTest, AWidenedSampleTimeoutReachesTheNextSampling) {
  // One runner thread whose 64-step fragment takes about 1.3 s.
  auto algo = build_stride(1, Value::dict({{"step_sleep_ms", 20}}));
  EXPECT_DOUBLE_EQ(algo->sample_timeout_s(), 30.0);
  // 64 steps of 20 ms need at least 1.28 s, so a limit of 0.2 s runs out before the first fragment
  // is complete.
  algo->set_sample_timeout_s(0.2);
  try {
    algo->train();
    FAIL() << "a 0.2 s time-out cannot be met";
  } catch (const zorvan_core::TimeoutError& e) {
    EXPECT_STREQ(e.what(), zr::NO_SAMPLES_ERROR);
  }
  // The same algorithm object is used again after the failure, so the new limit must be picked up
  // at the next sampling and not fixed when the algorithm is built.
  algo->set_sample_timeout_s(20.0);
  const Value result = algo->train();
  EXPECT_GE(result.at("num_env_steps_sampled").as_int(), 64);
  // Zero is refused outright instead of being taken as "no limit".
  EXPECT_THROW(algo->set_sample_timeout_s(0.0), zorvan_core::ValueError);
}
