// The masking modules on the fused CPU path: the same masked logits,
// sampled actions, loss terms, gradients and Adam steps as their libtorch
// forward passes, for partly-forbidding and all-zero masks.
#include <gtest/gtest.h>

#include "support/fused_check.h"
#include "zorvan_train/model/brainform.h"
#include "zorvan_train/model/brainmesh.h"

namespace {

using namespace zorvan_rl;
using zorvan_core::Box;
using zorvan_core::DictSpace;
using zorvan_core::Discrete;
using zorvan_core::MultiDiscrete;
using zorvan_core::SpacePtr;
using zorvan_core::TupleSpace;
using zorvan_core::Value;

// The mask width follows the action space, not the observation. The entry names must match the
// keys of the forward batches built below.
SpacePtr masked_obs(int64_t obs_dim, int64_t mask_dim) {
  return DictSpace::make({{"observation", Box::make(-1, 1, {obs_dim})}, {"action_mask", Box::make(0, 1, {mask_dim})}});
}

// One masking set-up for the first two tests. `mask` is a function of the row count because the
// update test asks for 36 rows and the inference test for 1 and then 8.
struct MaskCase {
  const char* name;
  const char* module_class;
  SpacePtr action_space;
  // Rows of the mask: forbidding some actions, some rows all zero.
  std::function<torch::Tensor(int64_t rows)> mask;
};

// Entries 0/1 with every row allowing something, except every third row,
// which forbids everything (left unmasked).
torch::Tensor partly_forbidding(int64_t rows, int64_t width, const std::vector<std::vector<int64_t>>& allowed_sets) {
  auto m = torch::zeros({rows, width});
  for (int64_t r = 0; r < rows; ++r) {
    // Rows 2, 5, 8 and so on keep their zeros, so batches of three or more rows mix masked rows
    // with rows that the all-zero rule leaves alone.
    if (r % 3 == 2) continue;
    for (auto i : allowed_sets[static_cast<size_t>(r) % allowed_sets.size()]) m[r][i] = 1.0f;
  }
  return m;
}

std::vector<MaskCase> mask_cases() {
  // Tuple(Discrete(3), Box(2), MultiDiscrete([2, 3])): flat mask 3 + 2 + 5 = 10
  // entries; the Box entries (3, 4) are never read.
  auto tuple = TupleSpace::make({Discrete::make(3), Box::make(-1, 1, {2}), MultiDiscrete::make({2, 3})});
  // In the Tuple masks, entries 0-2 belong to the Discrete part, 5-6 to the first MultiDiscrete
  // component and 7-9 to the second. The set {0, 1, 5, 7, 8} therefore allows 0 or 1, then 0, then
  // 0 or 1.
  return {
      {"Discrete, partly forbidding", "TorchActionMask", Discrete::make(4),
       [](int64_t n) { return partly_forbidding(n, 4, {{0, 2}, {1}, {0, 1, 3}}); }},
      {"Discrete, all zero", "TorchActionMask", Discrete::make(4), [](int64_t n) { return torch::zeros({n, 4}); }},
      {"masked Tuple, partly forbidding", "TorchActionMask", tuple,
       [](int64_t n) { return partly_forbidding(n, 10, {{0, 1, 5, 7, 8}, {2, 3, 4, 6, 9}, {1, 6, 7}}); }},
      {"masked Tuple, all zero", "TorchActionMask", tuple, [](int64_t n) { return torch::zeros({n, 10}); }},
      {"coordinated, MultiDiscrete", "TorchActionMaskCoordinated", MultiDiscrete::make({3, 3}),
       [](int64_t n) { return partly_forbidding(n, 6, {{0, 4}, {1, 2, 3}, {2, 5}}); }},
  };
}

RLModulePtr make_masked(const MaskCase& c) {
  zorvan_train::model::register_model_classes();
  // The mask is sized by flat action entries, not by logits. For the Tuple that is 10 entries
  // against 12 logits, since Box(2) has 2 mask entries but 4 logits, means and log standard
  // deviations.
  auto mask_dim = c.action_space->flat_dim();
  return make_module(c.module_class, {masked_obs(6, mask_dim), c.action_space,
                                      Value::dict({{"fcnet_hiddens", Value::list({Value(16), Value(8)})}})});
}

TEST(FusedMaskedModules, UpdateMatchesTheTorchLearner) {
  PPOLearnerHyperparameters hp;
  hp.lr = 1e-3;
  hp.vf_clip_param = 2.0;
  hp.entropy_coeff = 0.01;
  hp.grad_clip = 1.0;
  for (const auto& c : mask_cases()) {
    SCOPED_TRACE(c.name);
    auto probe = make_masked(c);
    // `probe` serves to build the minibatch; the comparison makes its modules through the factory.
    // Of the 36 rows, 12 have an all-zero mask in the partly-forbidding cases.
    auto mb = zorvan_test::ppo_minibatch(*probe, 36, c.mask(36), 17);
    zorvan_test::expect_fused_update_matches_torch([&] { return make_masked(c); }, mb, hp);
  }
}

TEST(FusedMaskedModules, InferenceMasksAndSamplesLikeTheTorchForward) {
  for (const auto& c : mask_cases()) {
    SCOPED_TRACE(c.name);
    auto m = make_masked(c);
    auto fused = FusedActorCritic::for_module(m);
    ASSERT_TRUE(fused);
    // In the partly-forbidding cases a single row is a masked one, while eight rows bring in the
    // all-zero rows 2 and 5.
    for (int64_t rows : {1, 8}) {
      auto obs = torch::randn({rows, 6});
      auto mask = c.mask(rows);
      ForwardBatch fb, tb;
      fb.obs = TensorStruct(TensorMap{{"observation", obs}, {"action_mask", mask}});
      tb.obs = fb.obs;
      // Equal seeds give both paths the same random stream. With one shared generator the first
      // sample would advance it and the second could differ.
      auto g1 = at::detail::createCPUGenerator(5), g2 = at::detail::createCPUGenerator(5);
      FusedActions fa;
      ASSERT_TRUE(fused->compute_actions(fb, true, g1, fa));
      torch::NoGradGuard no_grad;
      auto out = m->forward_exploration(tb);
      auto dist = m->get_exploration_action_dist_cls()->from_logits(out.action_dist_inputs);
      auto actions = dist->sample(g2);
      if (actions.scalar_type() == torch::kLong)
        EXPECT_TRUE(torch::equal(fa.actions, actions));
      else
        zorvan_test::expect_tensors_close(fa.actions, actions, "actions");
      zorvan_test::expect_tensors_close(fa.action_dist_inputs, out.action_dist_inputs, "masked logits");
      zorvan_test::expect_tensors_close(fa.action_logp, dist->logp(actions), "logp");
      zorvan_test::expect_tensors_close(fa.vf_preds, out.vf_preds, "values");
    }
  }
}

// A policy of a masking module answers through the fused path exactly what
// the libtorch path answers, "obs" narrowing included.
TEST(FusedMaskedModules, PolicyInferenceIsTheSameOnBothBackends) {
  zorvan_train::model::register_model_classes();
  SingleAgentRLModuleSpec spec;
  spec.module_class = "TorchActionMask";
  spec.model_config_dict = Value::dict({{"fcnet_hiddens", Value::list({Value(8)})}});
  ::setenv("ZORVAN_LEARNER_BACKEND", "torch", 1);
  Policy ref("p", masked_obs(6, 3), Discrete::make(3), spec);
  ref.compute_single_action(Value::dict({{"observation", Value::list({0, 0, 0, 0, 0, 0})},
                                         {"action_mask", Value::list({1, 1, 1})}}));
  ::setenv("ZORVAN_LEARNER_BACKEND", "fused", 1);
  Policy fused("p", masked_obs(6, 3), Discrete::make(3), spec);
  // The two policies are initialised separately, so their answers are comparable after the weights
  // are copied over.
  fused.set_weights(ref.get_weights());
  ::unsetenv("ZORVAN_LEARNER_BACKEND");
  auto obs = torch::randn({5, 6});
  // With two sets, row 0 allows {0}, row 1 {1, 2}, row 2 nothing, row 3 {1, 2} and row 4 {0}.
  auto mask = partly_forbidding(5, 3, {{0}, {1, 2}});
  ForwardBatch a, b;
  a.obs = TensorStruct(TensorMap{{"observation", obs}, {"action_mask", mask}});
  // Copied before either policy runs, since the call below leaves a plain tensor in `a.obs`.
  b.obs = a.obs;
  auto ra = ref.compute_actions_from_input_dict(a, false);
  auto rb = fused.compute_actions_from_input_dict(b, false);
  EXPECT_TRUE(torch::equal(ra.actions, rb.actions));
  zorvan_test::expect_tensors_close(rb.action_dist_inputs, ra.action_dist_inputs, "logits");
  zorvan_test::expect_tensors_close(rb.vf_preds, ra.vf_preds, "values");
  ASSERT_TRUE(a.obs.is_tensor());
  ASSERT_TRUE(b.obs.is_tensor());
  EXPECT_TRUE(torch::equal(a.obs.tensor(), b.obs.tensor()));
}

}  // namespace
