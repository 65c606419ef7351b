/*
 * Pins down the default PPO network and the code that configures, creates and loads it. A model
 * config dict sets the layer sizes, the spaces set the input and head widths, and make_module
 * finds the class by name. Parameter names and shapes matter beyond the module itself, because
 * weights are read out and set back as name and tensor pairs. The remaining tests cover
 * initialization, the masked observation layout and the errors for bad settings.
 */
#include "zorvan_rl/rl_module.h"

#include <gtest/gtest.h>

#include <cmath>

#include "zorvan_rl/catalog.h"

namespace {

using namespace zorvan_rl;
using zorvan_core::Value;

RLModuleConfig config_for(zorvan_core::SpacePtr obs, zorvan_core::SpacePtr act, Value hiddens) {
  return {obs, act, Value::dict({{"fcnet_hiddens", hiddens}})};
}

TEST(PPOTorchRLModule, FixedParameterNamesAndHeadSizes) {
  PPOTorchRLModule m(config_for(zorvan_core::Box::make(-1, 1, {4}), zorvan_core::MultiDiscrete::make({2, 3}),
                                Value::list({8, 6})));
  std::vector<std::string> names;
  for (auto& p : m.named_parameters()) names.push_back(p.key());
  // The order is part of the check. Index 1 is missing from the encoder names because the
  // activation between the two linear layers has no parameters.
  const std::vector<std::string> expected = {
      "pi_encoder.0.weight", "pi_encoder.0.bias", "pi_encoder.2.weight", "pi_encoder.2.bias",
      "pi_head.weight",      "pi_head.bias",      "vf_encoder.0.weight", "vf_encoder.0.bias",
      "vf_encoder.2.weight", "vf_encoder.2.bias", "vf_head.weight",      "vf_head.bias"};
  EXPECT_EQ(names, expected);
  // MultiDiscrete {2, 3} needs one logit per choice of each component, 2 + 3 = 5, side by side in
  // one head.
  EXPECT_EQ(m.pi_head->weight.size(0), 5);
  EXPECT_EQ(m.vf_head->weight.size(0), 1);

  ForwardBatch fb;
  fb.obs = torch::zeros({3, 4});
  auto out = m.forward_train(fb);
  EXPECT_EQ(out.action_dist_inputs.sizes(), (std::vector<int64_t>{3, 5}));
  // Value predictions have one number per row, with shape {3} and not {3, 1}.
  EXPECT_EQ(out.vf_preds.sizes(), (std::vector<int64_t>{3}));
}

TEST(PPOTorchRLModule, OrthogonalInitWithHeadGains) {
  PPOTorchRLModule m(config_for(zorvan_core::Box::make(-1, 1, {6}), zorvan_core::Discrete::make(2), Value::list({16})));
  auto check = [](const torch::Tensor& w, double gain) {
    // Rows of a wide matrix (or columns of a tall one) are orthogonal with norm = gain.
    auto g = w.size(0) <= w.size(1) ? torch::mm(w, w.t()) : torch::mm(w.t(), w);
    // The Gram matrix holds squared norms, so its diagonal is gain squared: 2 for the encoder's
    // sqrt(2) and 0.0001 for the policy head's 0.01. The encoder weight is 16x6, hence tall, and
    // is checked through its 6 columns.
    auto eye = torch::eye(g.size(0)) * gain * gain;
    EXPECT_TRUE(torch::allclose(g, eye, 1e-4, 1e-5)) << g;
  };
  check(m.pi_encoder->ptr<torch::nn::LinearImpl>(0)->weight.detach(), std::sqrt(2.0));
  check(m.pi_head->weight.detach(), 0.01);
  check(m.vf_head->weight.detach(), 1.0);
  for (auto& p : m.named_parameters())
    if (p.key().find("bias") != std::string::npos) { EXPECT_EQ(p.value().abs().sum().item<float>(), 0.0f) << p.key(); }
}

TEST(PPOTorchRLModule, MaskedLayoutReadsObservationOnly) {
  auto obs = zorvan_core::DictSpace::make(
      {{"observation", zorvan_core::Box::make(-1, 1, {3})}, {"action_mask", zorvan_core::Box::make(0, 1, {2})}});
  PPOTorchRLModule m(config_for(obs, zorvan_core::Discrete::make(2), Value::list({4})));
  // The input width is 3, the size of "observation" alone; the 2 mask entries are not appended.
  EXPECT_EQ(m.pi_encoder->ptr<torch::nn::LinearImpl>(0)->weight.size(1), 3);
  ForwardBatch fb;
  // The mask forbids both actions, yet the logits must equal those of the plain batch: this class
  // does not apply the mask, so a subclass has to.
  fb.obs = TensorMap{{"observation", torch::ones({1, 3})}, {"action_mask", torch::zeros({1, 2})}};
  ForwardBatch plain;
  plain.obs = torch::ones({1, 3});
  EXPECT_TRUE(torch::equal(m.forward_train(fb).action_dist_inputs, m.forward_train(plain).action_dist_inputs));
}

TEST(RLModuleRegistry, UnknownClassAndWeightShapes) {
  try {
    make_module("NoSuchModule", {});
    FAIL();
  } catch (const zorvan_core::KeyError& e) {
    EXPECT_STREQ(e.what(), "Unknown RL module class: NoSuchModule");
  }
  auto cfg = config_for(zorvan_core::Box::make(-1, 1, {4}), zorvan_core::Discrete::make(2), Value::list({8}));
  auto a = make_module("PPOTorchRLModule", cfg);
  auto w = get_module_weights(*a);
  // Entry 0 is pi_encoder.0.weight, whose real shape is [8, 4] for 4 inputs and 8 hidden units.
  w[0].second = torch::zeros({3, 3});
  try {
    // The last argument labels the source of the weights in the error message; the tensors
    // themselves come from w.
    set_module_weights(*a, w, "file.pt");
    FAIL();
  } catch (const zorvan_core::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("file.pt: parameter 'pi_encoder.0.weight' has shape [3, 3]"),
              std::string::npos)
        << e.what();
  }
  // A custom model name is an alias for a registered module class, and an unknown alias throws
  // instead of falling back to a default.
  ModelCatalog::register_custom_model("test_custom_model", "PPOTorchRLModule");
  EXPECT_EQ(ModelCatalog::get_custom_model("test_custom_model"), "PPOTorchRLModule");
  EXPECT_THROW(ModelCatalog::get_custom_model("nope"), zorvan_core::KeyError);
}

TEST(Catalog, RejectsBadModelSettings) {
  EXPECT_THROW(MLPSettings::from_model_config(Value::dict({{"fcnet_hiddens", Value::list({0})}})),
               zorvan_core::ValueError);
  EXPECT_THROW(MLPSettings::from_model_config(Value::dict({{"fcnet_activation", "swish"}})), zorvan_core::ValueError);
  // An empty dict is valid and yields the defaults, unlike the zero width and the unknown
  // activation above.
  auto s = MLPSettings::from_model_config(Value::dict());
  EXPECT_EQ(s.hiddens, (std::vector<int64_t>{256, 256}));
  EXPECT_EQ(s.activation, "tanh");
}

}  // namespace
