// Test helpers that hold the fused PPO path (zorvan_rl/fused_learner.h)
// against the libtorch learner: PPO minibatches drawn from a module's own
// policy, and the comparison of loss terms, every gradient and the weights
// after Adam steps within 1e-5 relative / 1e-6 absolute. Header-only (the
// support library itself does not link libtorch). Test threads only.
#pragma once

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>
#include <functional>
#include <string>

#include "zorvan_rl/fused_learner.h"
#include "zorvan_rl/learner.h"
#include "zorvan_rl/rl_module.h"
#include "zorvan_rl/sample_batch.h"

namespace zorvan_test {

inline bool fused_close(double got, double want) { return std::abs(got - want) <= 1e-6 + 1e-5 * std::abs(want); }

// Every element of `got` within tolerance of `want`.
inline void expect_tensors_close(const torch::Tensor& got, const torch::Tensor& want, const std::string& what) {
  ASSERT_EQ(got.sizes(), want.sizes()) << what;
  auto g = got.to(torch::kFloat64), w = want.to(torch::kFloat64);
  auto excess = (g - w).abs() - (1e-6 + 1e-5 * w.abs());
  const double worst = excess.max().item<double>();
  EXPECT_LE(worst, 0.0) << what << ": largest difference " << (g - w).abs().max().item<double>();
}

// A PPO minibatch of `rows` rows acted by `module` itself: actions sampled
// from its distribution, old log-likelihoods and previous logits perturbed
// so that the ratio clipping, the value clipping and the KL term all bite.
// `mask` (undefined: none) makes "obs" the masked map.
inline zorvan_rl::SampleBatch ppo_minibatch(zorvan_rl::RLModule& module, int64_t rows, const torch::Tensor& mask,
                                            uint64_t seed) {
  using zorvan_rl::SampleBatch;
  auto gen = at::detail::createCPUGenerator(seed);
  auto space = module.config().observation_space;
  if (auto* d = zorvan_core::space_as<zorvan_core::DictSpace>(space))
    if (auto inner = d->get("observation")) space = inner;
  const int64_t obs_dim = space->flat_dim();
  auto obs = torch::randn({rows, obs_dim}, gen);
  zorvan_rl::TensorStruct obs_col =
      mask.defined() ? zorvan_rl::TensorStruct(zorvan_rl::TensorMap{{"observation", obs}, {"action_mask", mask}})
                     : zorvan_rl::TensorStruct(obs);
  zorvan_rl::ForwardBatch fb;
  fb.obs = obs_col;
  torch::NoGradGuard no_grad;
  auto out = module.forward_train(fb);
  auto dist = module.get_train_action_dist_cls()->from_logits(out.action_dist_inputs);
  auto actions = dist->sample(gen);
  SampleBatch b;
  b.set(SampleBatch::OBS, obs_col);
  b.set(SampleBatch::ACTIONS, actions);
  b.set(SampleBatch::ACTION_LOGP, dist->logp(actions) + (torch::rand({rows}, gen) - 0.5) * 0.8);
  b.set(SampleBatch::ACTION_DIST_INPUTS, out.action_dist_inputs + torch::randn(out.action_dist_inputs.sizes(), gen) * 0.3);
  b.set(SampleBatch::VF_PREDS, out.vf_preds);
  b.set(SampleBatch::ADVANTAGES, torch::randn({rows}, gen));
  b.set(SampleBatch::VALUE_TARGETS, out.vf_preds + torch::randn({rows}, gen) * 2.0);
  return b;
}

// Builds two modules with the same weights, runs `steps` minibatch updates
// on `mb` with the libtorch learner and with the fused update (on the
// vector kernel set `kernels`, null: the process's), and expects the same
// loss terms, gradients (every parameter) and weights after each Adam step.
inline void expect_fused_update_matches_torch(const std::function<zorvan_rl::RLModulePtr()>& make,
                                              const zorvan_rl::SampleBatch& mb,
                                              const zorvan_rl::PPOLearnerHyperparameters& hp, int steps = 3,
                                              const zorvan_rl::FusedKernels* kernels = nullptr) {
  using namespace zorvan_rl;
  auto ref = make();
  auto fm = make();
  set_module_weights(*fm, get_module_weights(*ref));
  PPOLearner torch_learner(ref, hp, LearnerBackend::Torch);
  auto net = FusedActorCritic::for_module(fm, kernels);
  ASSERT_TRUE(net) << "the fused path should cover " << fm->module_class();
  FusedPPOUpdate fused(std::move(net));
  torch::optim::Adam fused_opt(fm->parameters(), torch::optim::AdamOptions(hp.lr));
  auto ref_params = ref->named_parameters(true);
  auto fused_params = fm->named_parameters(true);
  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("update " + std::to_string(step));
    torch_learner.optimizer().zero_grad();
    auto loss = torch_learner.compute_loss(mb);
    loss.total_loss.backward();
    const double torch_norm = torch_learner.clip_gradients();
    FusedLossTerms t;
    ASSERT_TRUE(fused.compute_loss_and_gradients(mb, hp, torch_learner.curr_kl_coeff(), t));
    const double fused_norm = fused.clip_gradients(hp);
    const double torch_total = loss.total_loss.item<double>();
    EXPECT_PRED2(fused_close, t.total_loss, torch_total) << "total_loss";
    EXPECT_PRED2(fused_close, t.policy_loss, loss.policy_loss) << "policy_loss";
    EXPECT_PRED2(fused_close, t.vf_loss, loss.vf_loss) << "vf_loss";
    EXPECT_PRED2(fused_close, t.vf_loss_unclipped, loss.vf_loss_unclipped) << "vf_loss_unclipped";
    EXPECT_PRED2(fused_close, t.vf_explained_var, loss.vf_explained_var) << "vf_explained_var";
    EXPECT_PRED2(fused_close, t.entropy, loss.entropy) << "entropy";
    EXPECT_PRED2(fused_close, t.mean_kl_loss, loss.mean_kl_loss) << "mean_kl_loss";
    EXPECT_PRED2(fused_close, fused_norm, torch_norm) << "gradients_norm";
    for (const auto& item : ref_params) {
      const auto* other = fused_params.find(item.key());
      ASSERT_NE(other, nullptr) << item.key();
      const auto& want = item.value().grad();
      const auto& got = other->grad();
      ASSERT_EQ(got.defined(), want.defined()) << "gradient of " << item.key();
      if (want.defined()) expect_tensors_close(got, want, "gradient of " + item.key());
    }
    torch_learner.optimizer().step();
    ASSERT_TRUE(fused.adam_step(fused_opt));
    for (const auto& item : ref_params)
      expect_tensors_close(fused_params.find(item.key())->detach(), item.value().detach(),
                           "weights " + item.key() + " after Adam");
  }
}

}  // namespace zorvan_test
