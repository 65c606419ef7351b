/*
 * Checks how an action mask changes a policy's logits, from the rule itself up to policies read
 * back from disk. MaskLayout pairs logits with mask entries, apply_action_mask uses that pairing,
 * and mask_forward_fn_torch wraps a forward function so that the network sees the bare observation
 * and its logits are masked afterwards. The module tests then show which calls replace the
 * caller's observation dictionary and which leave it alone, which is why several of them build a
 * fresh batch per call. The last tests choose a policy by skill name, first from maps in memory
 * and then through checkpoint folders.
 */
#include "zorvan_train/model/brainform.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cmath>
#include <sstream>

#include "support/test_support.h"
#include "support/test_helpers.h"
#include "zorvan_core/errors.h"
#include "zorvan_core/skill.h"
#include "zorvan_core/logging.h"
#include "zorvan_rl/checkpoint.h"
#include "zorvan_train/model/brainmesh.h"

namespace {

using zorvan_core::Box;
using zorvan_core::DictSpace;
using zorvan_core::Discrete;
using zorvan_core::MultiDiscrete;
using zorvan_core::SpacePtr;
using zorvan_core::TupleSpace;
using zorvan_core::Value;
using zorvan_rl::ForwardBatch;
using zorvan_rl::ForwardOutput;
using zorvan_rl::TensorMap;
using namespace zorvan_train::model;

SpacePtr masked_obs(int64_t obs_dim, int64_t mask_dim) {
  return DictSpace::make({{"observation", Box::make(-1, 1, {obs_dim})}, {"action_mask", Box::make(0, 1, {mask_dim})}});
}

zorvan_rl::RLModuleConfig config(SpacePtr obs, SpacePtr act, std::vector<int64_t> hiddens = {8, 8}) {
  zorvan_rl::RLModuleConfig c;
  c.observation_space = std::move(obs);
  c.action_space = std::move(act);
  Value h = Value::list();
  for (auto x : hiddens) h.as_list().emplace_back(x);
  c.model_config = Value::dict({{"fcnet_hiddens", h}});
  return c;
}

// --- the mask rule ---------------------------------------------------------------

TEST(MaskLayout, MapsDiscreteLogitsAndSkipsBoxParts) {
  // Mask entries are 0-1 for the Discrete part, 2 for the Box, 3-4 and 5 for the MultiDiscrete.
  // The Box needs two logits, a mean and a log standard deviation, so the logits are 0-1, 2-3, 4-5
  // and 6. Logits 2 and 3 map to -1, and those after them are shifted by one: logit 4 reads mask
  // entry 3.
  const auto tuple = TupleSpace::make({Discrete::make(2), Box::make(-1, 1, {1}), MultiDiscrete::make({2, 1})});
  const MaskLayout l = MaskLayout::for_action_space(*tuple);
  EXPECT_EQ(l.mask_dim, 2 + 1 + 3);
  EXPECT_EQ(l.logits_dim, 2 + 2 + 3);
  EXPECT_EQ(l.logit_to_mask, (std::vector<int64_t>{0, 1, -1, -1, 3, 4, 5}));
  EXPECT_EQ(l.masked_entries, (std::vector<int64_t>{0, 1, 3, 4, 5}));
  EXPECT_FALSE(l.identity());
  EXPECT_TRUE(MaskLayout::for_action_space(*MultiDiscrete::make({3, 2})).identity());
  EXPECT_EQ(l.logits_dim, zorvan_rl::required_logits_dim(*tuple));
}

TEST(ApplyActionMask, TableOfMasks) {
  // A mask entry m adds log m to its logit, with FLOAT_MIN standing in for log 0. An entry of 1
  // adds nothing, and 0.5 adds about -0.693, taking -1 to about -1.693.
  const float lo = FLOAT_MIN;
  const torch::Tensor logits = torch::tensor({{0.5f, -1.0f, 2.0f}});
  struct Case {
    const char* what;
    std::vector<double> mask;
    std::vector<float> expected;
  };
  const std::vector<Case> cases = {
      {"all allowed", {1, 1, 1}, {0.5f, -1.0f, 2.0f}},
      {"one forbidden", {1, 0, 1}, {0.5f, -1.0f + lo, 2.0f}},
      {"fractional", {1, 0.5, 1}, {0.5f, -1.0f + std::log(0.5f), 2.0f}},
      {"nothing allowed", {0, 0, 0}, {0.5f, -1.0f, 2.0f}},
  };
  for (const auto& c : cases) {
    // A double mask must not widen the result: without a conversion, type promotion would turn the
    // float logits into doubles.
    const auto mask = torch::tensor(c.mask, torch::kFloat64).reshape({1, 3});
    const torch::Tensor out = apply_action_mask(logits, mask);
    EXPECT_EQ(out.scalar_type(), torch::kFloat32) << c.what;
    EXPECT_TRUE(torch::allclose(out, torch::tensor(c.expected).reshape({1, 3}))) << c.what << "\n" << out;
  }
}

TEST(ApplyActionMask, AllZeroRuleIsPerRowAndBoxLogitsStay) {
  const torch::Tensor logits = torch::tensor({{1.0f, 2.0f}, {3.0f, 4.0f}});
  const torch::Tensor out = apply_action_mask(logits, torch::tensor({{0.0f, 0.0f}, {0.0f, 1.0f}}));
  EXPECT_TRUE(torch::equal(out[0], logits[0]));  // the empty row is left alone …
  EXPECT_FLOAT_EQ(out[1][0].item<float>(), 3.0f + FLOAT_MIN);  // … while the other is masked
  EXPECT_FLOAT_EQ(out[1][1].item<float>(), 4.0f);

  // Tuple(Discrete(2), Box(1)): mask [d0, d1, b0], logits [d0, d1, mean, log_std].
  const auto act = TupleSpace::make({Discrete::make(2), Box::make(-1, 1, {1})});
  // Four logits against three mask entries need the layout to pair them up; widths that do not fit
  // raise ValueError, as the last check shows.
  const MaskLayout layout = MaskLayout::for_action_space(*act);
  const torch::Tensor l4 = torch::tensor({{1.0f, 2.0f, 3.0f, 4.0f}});
  const torch::Tensor m = apply_action_mask(l4, torch::tensor({{0.0f, 1.0f, 0.0f}}), &layout);
  EXPECT_FLOAT_EQ(m[0][0].item<float>(), 1.0f + FLOAT_MIN);
  EXPECT_FLOAT_EQ(m[0][1].item<float>(), 2.0f);
  EXPECT_FLOAT_EQ(m[0][2].item<float>(), 3.0f);  // a Box entry of 0 masks nothing
  EXPECT_FLOAT_EQ(m[0][3].item<float>(), 4.0f);
  // The discrete part alone decides "nothing allowed".
  EXPECT_TRUE(torch::equal(apply_action_mask(l4, torch::tensor({{0.0f, 0.0f, 1.0f}}), &layout), l4));

  EXPECT_THROW(apply_action_mask(l4, torch::ones({1, 5})), zorvan_core::ValueError);
}

// --- the masked forward pass --------------------------------------------------------

struct Recorder {
  // Stands in for a network: it notes the form of the observation it is given and returns fixed
  // outputs, so a changed logit can only come from the mask wrapper.
  bool saw_tensor = false;
  torch::Tensor seen;
  ForwardOutput operator()(ForwardBatch& b) {
    saw_tensor = b.obs.is_tensor();
    seen = saw_tensor ? b.obs.tensor() : torch::Tensor();
    ForwardOutput o;
    o.action_dist_inputs = torch::tensor({{0.5f, -1.0f, 2.0f}});
    o.vf_preds = torch::tensor({7.0f});
    return o;
  }
};

TEST(MaskForwardFn, ObservationLayouts) {
  const torch::Tensor x = torch::ones({1, 4});
  {  // a plain tensor passes through unchanged and unmasked
    Recorder r;
    ForwardBatch b;
    b.obs = x;
    // With std::ref the wrapper calls `r` itself; a copy would collect the notes and `r` would
    // stay at its defaults.
    auto out = mask_forward_fn_torch(std::ref(r), b);
    EXPECT_TRUE(r.saw_tensor);
    EXPECT_TRUE(b.obs.is_tensor());
    // Logit 1 is the one to watch in these blocks, because the mask used further down forbids
    // action 1; here it keeps its raw -1.
    EXPECT_FLOAT_EQ(out.action_dist_inputs[0][1].item<float>(), -1.0f);
  }
  {  // a map without a mask is narrowed, unmasked
    Recorder r;
    ForwardBatch b;
    b.obs = TensorMap{{"observation", x}};
    auto out = mask_forward_fn_torch(std::ref(r), b);
    EXPECT_TRUE(r.saw_tensor);
    EXPECT_TRUE(b.obs.is_tensor());
    EXPECT_TRUE(torch::equal(b.obs.tensor(), x));
    EXPECT_FLOAT_EQ(out.action_dist_inputs[0][1].item<float>(), -1.0f);
  }
  {  // both entries: narrowed, masked, values untouched
    Recorder r;
    ForwardBatch b;
    b.obs = TensorMap{{"observation", x}, {"action_mask", torch::tensor({{1.0, 0.0, 1.0}})}};
    auto out = mask_forward_fn_torch(std::ref(r), b);
    EXPECT_TRUE(torch::equal(r.seen, x));
    EXPECT_TRUE(torch::equal(b.obs.tensor(), x));
    EXPECT_FLOAT_EQ(out.action_dist_inputs[0][1].item<float>(), -1.0f + FLOAT_MIN);
    EXPECT_FLOAT_EQ(out.vf_preds[0].item<float>(), 7.0f);
  }
  {  // a map without "observation" fails before the forward function runs
    Recorder r;
    ForwardBatch b;
    b.obs = TensorMap{{"action_mask", torch::ones({1, 3})}};
    EXPECT_THROW(mask_forward_fn_torch(std::ref(r), b), zorvan_core::KeyError);
    EXPECT_FALSE(r.seen.defined());
  }
}

TEST(CheckBatch, Messages) {
  const std::string second =
      "\n{'action_mask': Box(0.0, 1.0, shape=(self.action_space.n,)),'observation': <observation_space>}";
  ForwardBatch ok;
  ok.obs = TensorMap{{"observation", torch::ones({1})}, {"action_mask", torch::ones({1})}};
  EXPECT_NO_THROW(_check_batch(ok));
  ForwardBatch none;
  none.obs = torch::ones({1});
  // The message itself is under test, so the exception is caught by hand; FAIL covers the case
  // where nothing is thrown.
  try {
    _check_batch(none);
    FAIL();
  } catch (const zorvan_core::ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Action mask not found in observation. This model requires the environment to provide "
              "observations that include an action mask (i.e. an observation space of the Dict space type "
              "that looks as follows: " + second);
  }
  ForwardBatch mask_only;
  mask_only.obs = TensorMap{{"action_mask", torch::ones({1})}};
  try {
    _check_batch(mask_only);
    FAIL();
  } catch (const zorvan_core::ValueError& e) {
    // rfind with position 0 is a starts-with test. The two spaces in the fragment checked next are
    // part of the expected text.
    EXPECT_EQ(std::string(e.what()).rfind("Observations not found in observation. ", 0), 0u);
    EXPECT_NE(std::string(e.what()).find("include a  (i.e."), std::string::npos);
  }
}

// --- the module ------------------------------------------------------------------

void expect_orthogonal_sqrt2(const torch::Tensor& w, const std::string& name) {
  // Orthogonal weights with gain sqrt(2) give 2 times the identity, but only along the shorter
  // side. A 16x5 weight is checked through its 5x5 product, a 4x16 weight through its 4x4 product;
  // the larger product could not be a multiple of the identity because its rank is at most the
  // shorter side.
  const torch::Tensor g = w.size(0) <= w.size(1) ? w.matmul(w.t()) : w.t().matmul(w);
  EXPECT_TRUE(torch::allclose(g, 2.0 * torch::eye(g.size(0)), 1e-4, 1e-4)) << name;
}

TEST(TorchActionMask, NarrowsObservationAndStartsOrthogonal) {
  torch::manual_seed(3);
  TorchActionMask m(config(masked_obs(5, 3), Discrete::make(3), {16, 4}));
  EXPECT_TRUE(m.config().observation_space->equals(*Box::make(-1, 1, {5})));
  EXPECT_EQ(m.module_class(), "TorchActionMask");
  int linears = 0;
  for (const auto& item : m.named_parameters()) {
    if (item.key().ends_with(".weight")) {
      expect_orthogonal_sqrt2(item.value(), item.key());
      ++linears;
    } else {
      EXPECT_TRUE(torch::equal(item.value(), torch::zeros_like(item.value()))) << item.key();
    }
  }
  EXPECT_EQ(linears, 6);  // two hidden layers per encoder and both heads
  // A space that is not a Dict is kept as given, while a Dict without "observation" is rejected at
  // construction instead of at the first forward pass.
  const auto box = Box::make(-1, 1, {2});
  EXPECT_TRUE(TorchActionMask(config(box, Discrete::make(2))).config().observation_space->equals(*box));
  EXPECT_THROW(TorchActionMask(config(DictSpace::make({{"action_mask", box}}), Discrete::make(2))),
               zorvan_core::KeyError);
}

TEST(TorchActionMask, MasksLogitsAndKeepsTheMaskAwayFromTheCritic) {
  torch::manual_seed(4);
  zorvan_train::model::register_model_classes();
  auto module = zorvan_rl::make_module("TorchActionMask", config(masked_obs(4, 3), Discrete::make(3)));
  ASSERT_TRUE(dynamic_cast<TorchActionMask*>(module.get()));
  const torch::Tensor x = torch::rand({2, 4});
  const torch::Tensor mask = torch::tensor({{1.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}});

  // A bare tensor bypasses the mask, which gives reference logits and values from the same
  // weights.
  ForwardBatch plain;
  plain.obs = x;
  const ForwardOutput unmasked = module->forward_train(plain);
  // Member-function pointers run the same checks over the three passes. The batch is built inside
  // the loop because a pass may narrow the batch it is given, and a reused one would then reach
  // the next pass without its mask.
  for (auto pass : {&zorvan_rl::RLModule::forward_train, &zorvan_rl::RLModule::forward_exploration,
                    &zorvan_rl::RLModule::forward_inference}) {
    ForwardBatch b;
    b.obs = TensorMap{{"observation", x}, {"action_mask", mask}};
    const ForwardOutput out = ((*module).*pass)(b);
    EXPECT_TRUE(torch::allclose(out.action_dist_inputs, apply_action_mask(unmasked.action_dist_inputs, mask)));
    EXPECT_TRUE(torch::equal(out.action_dist_inputs[1], unmasked.action_dist_inputs[1]));
  }
  ForwardBatch with_mask, other_mask;
  with_mask.obs = TensorMap{{"observation", x}, {"action_mask", mask}};
  other_mask.obs = TensorMap{{"observation", x}, {"action_mask", torch::ones({2, 3})}};
  const torch::Tensor v = module->compute_values(with_mask);
  EXPECT_TRUE(torch::equal(v, module->compute_values(other_mask)));
  EXPECT_TRUE(torch::allclose(v, unmasked.vf_preds));
  EXPECT_TRUE(with_mask.obs.is_dict());  // the caller's batch is left as it was
}

TEST(TorchActionMaskCoordinated, KeepsItsObservationSpaceAndItsOwnInitialisation) {
  torch::manual_seed(5);
  const SpacePtr masked = masked_obs(4, 2);
  // The 2x8 policy head would have norm sqrt(2 * 2) = 2 if it took the orthogonal start of
  // TorchActionMask with gain sqrt(2), so the bound of 0.1 below tells the two initialisations
  // apart.
  TorchActionMaskCoordinated m(config(masked, Discrete::make(2)));
  EXPECT_EQ(m.module_class(), "TorchActionMaskCoordinated");
  // No narrowing: the Dict space stays as it was given.
  EXPECT_TRUE(m.config().observation_space->equals(*masked));
  // The policy head keeps the PPO module's small output gain.
  EXPECT_LT(m.pi_head->weight.norm().item<double>(), 0.1);
}

// Built on the space its networks read, the module masks its logits, and
// its value computation narrows the caller's batch itself.
TEST(TorchActionMaskCoordinated, MasksAndComputesValuesOnTheBatchItself) {
  torch::manual_seed(5);
  TorchActionMaskCoordinated m(config(Box::make(-1, 1, {4}), Discrete::make(2)));
  const torch::Tensor x = torch::rand({1, 4});
  ForwardBatch b, plain;
  // Action 0 is the forbidden one. `plain` carries the same observation without a mask, so the two
  // logits should differ by FLOAT_MIN alone.
  b.obs = TensorMap{{"observation", x}, {"action_mask", torch::tensor({{0.0f, 1.0f}})}};
  plain.obs = x;
  const auto out = m.forward_inference(b);
  const auto ref = m.forward_inference(plain);
  EXPECT_FLOAT_EQ(out.action_dist_inputs[0][0].item<float>(), ref.action_dist_inputs[0][0].item<float>() + FLOAT_MIN);

  ForwardBatch vb;
  vb.obs = TensorMap{{"observation", x}, {"action_mask", torch::zeros({1, 2})}};
  EXPECT_TRUE(torch::allclose(m.compute_values(vb), ref.vf_preds));
  // The column now holds the observation alone, so a second call fails at
  // the look-up, as does a batch without the entry.
  ASSERT_FALSE(vb.obs.is_dict());
  EXPECT_TRUE(torch::equal(vb.obs.tensor(), x));
  // The two failures differ in type: a plain tensor cannot be looked up by name and gives
  // TypeError, while a map lacking the entry gives KeyError.
  EXPECT_THROW(m.compute_values(vb), zorvan_core::TypeError);
  ForwardBatch no_entry;
  no_entry.obs = TensorMap{{"action_mask", torch::zeros({1, 2})}};
  EXPECT_THROW(m.compute_values(no_entry), zorvan_core::KeyError);
}

TEST(ActionMaskRLMBase, TheMaskedPassReadsItsBatchOnly) {
  torch::manual_seed(6);
  TorchActionMaskCoordinated m(config(Box::make(-1, 1, {4}), Discrete::make(2)));
  const torch::Tensor x = torch::rand({2, 4});
  const torch::Tensor mask = torch::tensor({{0.0f, 1.0f}, {1.0f, 1.0f}});
  // One batch goes through the three passes in turn, which works because masked_forward must leave
  // the dictionary and its mask in place.
  ForwardBatch shared;
  shared.obs = TensorMap{{"observation", x}, {"action_mask", mask}};
  for (auto pass :
       {ActionMaskRLMBase::Pass::Train, ActionMaskRLMBase::Pass::Exploration, ActionMaskRLMBase::Pass::Inference}) {
    const ForwardOutput out = m.masked_forward(shared, pass);
    ASSERT_TRUE(shared.obs.is_dict());
    EXPECT_TRUE(torch::equal(shared.obs.at("action_mask"), mask));
    // forward_train narrows its batch, so the comparison needs a batch of its own. Its logits
    // serve as the reference for the exploration and inference passes as well, since the three are
    // expected to agree.
    ForwardBatch own;
    own.obs = TensorMap{{"observation", x}, {"action_mask", mask}};
    EXPECT_TRUE(torch::equal(out.action_dist_inputs, m.forward_train(own).action_dist_inputs));
  }
  EXPECT_TRUE(torch::equal(m.masked_values(shared), m.masked_forward(shared, ActionMaskRLMBase::Pass::Train).vf_preds));
  EXPECT_TRUE(shared.obs.is_dict());
  // Both masking modules answer the fused path for their own class.
  ASSERT_TRUE(m.fused_forward_spec().has_value());
  EXPECT_TRUE(m.fused_forward_spec()->masked);
}

// --- policy loading -----------------------------------------------------------------

zorvan_rl::PolicyPtr make_policy(const std::string& id) {
  zorvan_rl::SingleAgentRLModuleSpec spec;
  spec.module_class = "TorchActionMask";
  spec.model_config_dict = Value::dict({{"fcnet_hiddens", Value::list({4})}});
  return std::make_shared<zorvan_rl::Policy>(id, masked_obs(3, 2), Discrete::make(2), spec);
}

zorvan_rl::PolicyMap map_of(std::vector<std::string> ids) {
  zorvan_rl::PolicyMap map;
  // Key and policy id are the same string, so the id of the returned policy tells which entry was
  // picked.
  for (const auto& id : ids) map.set(id, make_policy(id));
  return map;
}

TEST(SelectPolicy, DefaultAndPopulationRules) {
  struct Case {
    const char* what;
    std::vector<std::string> ids;
    std::string skill;
    bool population;
    std::string expected;  // "" means an error
  };
  // In population mode a policy id matches when it is contained in the skill name. For "team_ab_1"
  // both "team_a" (6 characters) and "team_ab" (7) match, and the longer wins; "ab" and "b_" tie
  // at 2 in "ab_1", and the first is taken. There is no fallback to "default_policy" in that mode,
  // as the last row shows.
  const std::vector<Case> cases = {
      {"own id first", {"default_policy", "nav"}, "nav", false, "nav"},
      {"default fallback", {"default_policy"}, "nav", false, "default_policy"},
      {"neither", {"other"}, "nav", false, ""},
      {"population exact", {"team", "team_ab_1"}, "team_ab_1", true, "team_ab_1"},
      {"population longest contained", {"team_a", "team_ab"}, "team_ab_1", true, "team_ab"},
      {"population first of equal length", {"ab", "b_"}, "ab_1", true, "ab"},
      {"population none", {"x", "default_policy"}, "team_1", true, ""},
  };
  for (const auto& c : cases) {
    const zorvan_rl::FromCheckpointResult loaded = map_of(c.ids);
    if (c.expected.empty()) {
      EXPECT_ANY_THROW(select_policy(loaded, c.skill, "/ckpt", c.population)) << c.what;
    } else {
      EXPECT_EQ(select_policy(loaded, c.skill, "/ckpt", c.population)->policy_id(), c.expected) << c.what;
    }
  }
  try {
    select_policy(zorvan_rl::FromCheckpointResult(map_of({"x"})), "team_1", "/ckpt/run", true);
    FAIL();
  } catch (const zorvan_core::Error& e) {
    EXPECT_EQ(std::string(e.what()), "Policy team_1 not found in checkpoint /ckpt/run.");
  }
  // A policy folder is the skill's policy in the default mode only when its
  // id says so; another skill's policy folder is refused, not loaded.
  for (const std::string id : {"nav", "default_policy"}) {
    SCOPED_TRACE(id);
    // This is the other form a loaded checkpoint can take, one policy instead of a map. The policy
    // keeps its own id, so a lone "default_policy" serves "nav" without being renamed.
    const zorvan_rl::FromCheckpointResult single = make_policy(id);
    EXPECT_EQ(select_policy(single, "nav", "/ckpt", false)->policy_id(), id);
  }
  try {
    select_policy(zorvan_rl::FromCheckpointResult(make_policy("pick")), "nav", "/ckpt/pick", false);
    FAIL() << "another skill's policy was loaded";
  } catch (const zorvan_core::KeyError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Policy 'nav' not found in checkpoint /ckpt/pick: it holds the single policy 'pick', which is neither "
              "the skill's nor 'default_policy'");
  }
}

// A learned skill whose checkpoint location is `uri`.
zorvan_core::SkillPtr skill_at(const std::string& name, const std::string& uri) {
  // The name is what the loader matches against policy ids, so it decides which policy of a folder
  // comes back.
  auto skill = std::make_shared<zorvan_core::Skill>(name, "test.Teacher");
  skill->set_checkpoint_uri(uri);
  return skill;
}

using zorvan_test::LogCapture;

TEST(PolicyLoading, FromCheckpointFolders) {
  zorvan_train::model::register_model_classes();
  zorvan_test::TempDir dir;
  // An algorithm folder with two policies, and a policy folder.
  const auto algo = dir.path() / "algo";
  const auto nav = make_policy("nav");
  const auto other = make_policy("default_policy");
  // The folder names repeat the ids listed under `policy_ids` in the JSON file, which marks the
  // parent folder as an algorithm checkpoint.
  nav->export_checkpoint(algo / "policies" / "nav", false);
  other->export_checkpoint(algo / "policies" / "default_policy", false);
  zorvan_rl::write_json_file(algo / zorvan_rl::CHECKPOINT_JSON,
                             Value::dict({{"type", "Algorithm"}, {"format_version", 1},
                                          {"policy_ids", Value::list({"nav", "default_policy"})},
                                          {"iteration", 0}, {"counters", Value::dict()}, {"config", Value::dict()}}));
  const auto loaded_nav = create_model_from_skill(skill_at("nav", algo.string()));
  EXPECT_EQ(loaded_nav->policy_id(), "nav");
  // Equal weights show that the stored policy was read back, beyond a fresh one carrying the right
  // id.
  EXPECT_TRUE(torch::equal(loaded_nav->get_weights()[0].second, nav->get_weights()[0].second));
  // "pick" has no folder of its own, so the default policy answers. This call passes the skill by
  // reference and the one above by pointer, which covers both ways of calling.
  EXPECT_EQ(create_model_from_skill(*skill_at("pick", algo.string()))->policy_id(),
            "default_policy");
  EXPECT_EQ(std::get<zorvan_rl::PolicyPtr>(brainmesh::create_model_from_skill(skill_at("x", algo.string())))->policy_id(),
            "default_policy");

  LogCapture log;
  // No skill name is given here, and of the two policies in the folder the default one is chosen.
  // A null current model is accepted.
  const auto reloaded = load_model_weights(nullptr, algo.string());
  EXPECT_EQ(reloaded->policy_id(), "default_policy");
  EXPECT_NE(log.text().find("info Loading model weights from checkpoint: " + algo.string()), std::string::npos);
  EXPECT_NE(log.text().find("info Model weights loaded successfully from " + algo.string()), std::string::npos);

  const auto missing = (dir.path() / "missing").string();
  // A failed load is both logged and thrown; the reason follows the path in the log line, so the
  // check stops at the colon.
  EXPECT_THROW(load_model_weights(reloaded, missing), zorvan_core::Error);
  EXPECT_NE(log.text().find("error Failed to load model weights from " + missing + ": "), std::string::npos);
  EXPECT_THROW(create_model_from_skill(skill_at("nav", missing)), zorvan_core::Error);
}

}  // namespace
