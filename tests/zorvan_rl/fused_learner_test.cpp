#include "zorvan_rl/fused_learner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/fused_check.h"
#include "zorvan_rl/policy.h"

namespace {

using namespace zorvan_rl;
using zorvan_core::Box;
using zorvan_core::Discrete;
using zorvan_core::MultiDiscrete;
using zorvan_core::SpacePtr;
using zorvan_core::TupleSpace;
using zorvan_core::Value;

struct ModuleCase {
  const char* name;
  SpacePtr action_space;
  Value model_config;
};

std::vector<ModuleCase> module_cases() {
  auto hid = [](std::vector<int64_t> h, const char* act = "tanh") {
    Value l = Value::list({});
    for (auto x : h) l.items().emplace_back(x);
    return Value::dict({{"fcnet_hiddens", l}, {"fcnet_activation", act}});
  };
  return {
      {"Discrete", Discrete::make(3), hid({16, 8})},
      {"MultiDiscrete", MultiDiscrete::make({3, 2, 4}), hid({16, 8})},
      {"Box", Box::make(-1, 1, {2}), hid({16, 8})},
      {"Tuple", TupleSpace::make({Discrete::make(2), Box::make(-2, 2, {2}), MultiDiscrete::make({3, 2})}), hid({16})},
      {"relu layers", Discrete::make(4), hid({12, 12}, "relu")},
      {"no hidden layers", MultiDiscrete::make({2, 3}), hid({})},
      // Wide enough that the middle layer runs on the blocked product, not
      // on the hand loops for thin layers.
      {"wide layers", Discrete::make(3), hid({24, 20})},
      // A middle layer past the blocked product's size: cblas_sgemm.
      {"wider layers", Discrete::make(3), hid({129, 128})},
  };
}

RLModulePtr make_ppo(const ModuleCase& c) {
  return make_module("PPOTorchRLModule", {Box::make(-1, 1, {5}), c.action_space, c.model_config});
}

struct HparamCase {
  const char* name;
  PPOLearnerHyperparameters hp;
};

std::vector<HparamCase> hparam_cases() {
  std::vector<HparamCase> out;
  PPOLearnerHyperparameters base;
  base.lr = 1e-3;
  base.vf_clip_param = 1.5;  // some rows clipped, some not
  out.push_back({"defaults with KL", base});
  auto h = base;
  h.entropy_coeff = 0.05;
  h.grad_clip = 0.5;
  h.grad_clip_by = "global_norm";
  out.push_back({"entropy bonus, global-norm clipping", h});
  h = base;
  h.use_kl_loss = false;
  h.grad_clip = 0.01;
  h.grad_clip_by = "value";
  h.vf_loss_coeff = 0.5;
  out.push_back({"value clipping, no KL", h});
  h = base;
  h.grad_clip = 0.05;
  h.grad_clip_by = "norm";
  h.use_critic = false;
  out.push_back({"per-tensor norm clipping, no critic", h});
  return out;
}

TEST(FusedPPOUpdate, MatchesTheTorchLearnerOnEveryDistributionAndOption) {
  for (const auto& mc : module_cases()) {
    for (const auto& hc : hparam_cases()) {
      SCOPED_TRACE(std::string(mc.name) + " / " + hc.name);
      // Fixed initial weights: Adam's first step divides a gradient by its
      // own magnitude, so an element whose gradient a random draw puts near
      // zero turns float rounding (different summation orders of the two
      // backends) into a step difference of a sizeable part of lr.
      torch::manual_seed(17);
      auto probe = make_ppo(mc);
      // Enough rows that the minibatch runs in lanes.
      auto mb = zorvan_test::ppo_minibatch(*probe, 97, {}, 11);
      zorvan_test::expect_fused_update_matches_torch([&] { return make_ppo(mc); }, mb, hc.hp);
    }
  }
}

// The lanes of a minibatch give the same loss and the same gradient bits
// whatever the number of threads that runs them.
TEST(FusedPPOUpdate, ResultsDoNotDependOnTheNumberOfThreads) {
  PPOLearnerHyperparameters hp = hparam_cases().front().hp;
  hp.entropy_coeff = 0.01;
  for (int64_t rows : {97, 128, 40}) {
    SCOPED_TRACE(rows);
    std::vector<std::vector<float>> first;
    FusedLossTerms first_terms;
    for (int threads : {1, 2, 3, 4}) {
      SCOPED_TRACE(threads);
      torch::manual_seed(17);
      auto m = make_ppo({"", MultiDiscrete::make({3, 2}), Value::dict({{"fcnet_hiddens", Value::list({32, 24})}})});
      auto mb = zorvan_test::ppo_minibatch(*m, rows, {}, 5);
      FusedPPOUpdate fused(FusedActorCritic::for_module(m), threads);
      FusedLossTerms t;
      ASSERT_TRUE(fused.compute_loss_and_gradients(mb, hp, 0.2, t));
      std::vector<std::vector<float>> grads;
      for (const auto& p : fused.net().params()) {
        const auto g = p.tensor.grad().contiguous();
        grads.emplace_back(g.data_ptr<float>(), g.data_ptr<float>() + g.numel());
      }
      if (first.empty()) {
        first = grads;
        first_terms = t;
        continue;
      }
      EXPECT_EQ(grads, first);
      EXPECT_EQ(t.total_loss, first_terms.total_loss);
      EXPECT_EQ(t.vf_loss, first_terms.vf_loss);
      EXPECT_EQ(t.entropy, first_terms.entropy);
      EXPECT_EQ(t.vf_explained_var, first_terms.vf_explained_var);
    }
  }
}

// Whole steps (loss, gradients, clipping, Adam) on one thread or two leave
// the same weights, moments and gradient norms, bit for bit, for every kind
// of clipping and without a critic.
TEST(FusedPPOUpdate, StepsGiveTheSameBitsOnOneThreadOrTwo) {
  for (const auto& hc : hparam_cases()) {
    SCOPED_TRACE(hc.name);
    std::vector<torch::Tensor> first_weights, first_moments;
    std::vector<double> first_norms;
    for (int threads : {1, 2}) {
      SCOPED_TRACE(threads);
      torch::manual_seed(23);
      auto m = make_ppo({"", Discrete::make(3), Value::dict({{"fcnet_hiddens", Value::list({24, 20})}})});
      auto mb = zorvan_test::ppo_minibatch(*m, 128, {}, 7);
      torch::optim::Adam adam(m->parameters(), torch::optim::AdamOptions(hc.hp.lr));
      FusedPPOUpdate fused(FusedActorCritic::for_module(m), threads);
      std::vector<double> norms;
      for (int step = 0; step < 3; ++step) {
        FusedLossTerms t;
        ASSERT_TRUE(fused.compute_loss_and_gradients(mb, hc.hp, 0.2, t));
        norms.push_back(fused.clip_gradients(hc.hp));
        ASSERT_TRUE(fused.adam_step(adam));
      }
      std::vector<torch::Tensor> weights, moments;
      for (const auto& p : m->parameters()) {
        weights.push_back(p.detach().clone());
        // Without a critic its weights have no gradient and no state.
        auto it = adam.state().find(c10::guts::to_string(p.unsafeGetTensorImpl()));
        if (it == adam.state().end()) continue;
        auto& s = static_cast<torch::optim::AdamParamState&>(*it->second);
        EXPECT_EQ(s.step(), 3);
        moments.push_back(torch::cat({s.exp_avg().flatten(), s.exp_avg_sq().flatten()}));
      }
      if (first_weights.empty()) {
        first_weights = weights;
        first_moments = moments;
        first_norms = norms;
        continue;
      }
      EXPECT_EQ(norms, first_norms);
      ASSERT_EQ(moments.size(), first_moments.size());
      for (size_t i = 0; i < weights.size(); ++i)
        EXPECT_TRUE(torch::equal(weights[i], first_weights[i])) << "weight " << i;
      for (size_t i = 0; i < moments.size(); ++i)
        EXPECT_TRUE(torch::equal(moments[i], first_moments[i])) << "moments " << i;
    }
  }
}

// The helper's copy of the critic's weights follows every change of them,
// not only the Adam steps that also write that copy: a change made between
// two steps gives the bits of one thread in the steps after it.
TEST(FusedPPOUpdate, TheHelperSeesCriticWeightsChangedBetweenSteps) {
  const PPOLearnerHyperparameters hp = hparam_cases()[1].hp;
  struct Case {
    const char* name;
    bool every_tensor;  // else the last critic tensor (the value head's bias) alone
  };
  for (const Case& c : {Case{"every critic tensor", true}, Case{"the value head's bias", false}}) {
    SCOPED_TRACE(c.name);
    std::vector<torch::Tensor> runs;
    for (int threads : {1, 2}) {
      SCOPED_TRACE(threads);
      torch::manual_seed(29);
      auto m = make_ppo({"", Discrete::make(3), Value::dict({{"fcnet_hiddens", Value::list({24, 20})}})});
      auto mb = zorvan_test::ppo_minibatch(*m, 128, {}, 11);
      torch::optim::Adam adam(m->parameters(), torch::optim::AdamOptions(hp.lr));
      FusedPPOUpdate fused(FusedActorCritic::for_module(m), threads);
      std::vector<torch::Tensor> critic;
      for (const auto& p : fused.net().params())
        if (p.critic) critic.push_back(p.tensor);
      ASSERT_FALSE(critic.empty());
      if (!c.every_tensor) critic = {critic.back()};
      std::vector<torch::Tensor> seen;
      for (int step = 0; step < 4; ++step) {
        FusedLossTerms t;
        ASSERT_TRUE(fused.compute_loss_and_gradients(mb, hp, 0.2, t));
        seen.push_back(torch::tensor({t.total_loss, t.vf_loss, fused.clip_gradients(hp)}, torch::kFloat64));
        ASSERT_TRUE(fused.adam_step(adam));
        if (step == 1) {
          // As a weight transfer or a checkpoint load changes them.
          torch::NoGradGuard no_grad;
          for (auto& p : critic) p.mul_(0.5).add_(0.25);
        }
      }
      for (const auto& p : m->parameters()) seen.push_back(p.detach().flatten().to(torch::kFloat64));
      runs.push_back(torch::cat(seen));
    }
    EXPECT_TRUE(torch::equal(runs[0], runs[1]));
  }
}

// A helper held in the middle of its copy of the critic's pass (as a lost
// CPU holds it) holds up neither the caller nor the results: the caller
// runs the pass itself, and every step (loss, gradients, clipping, Adam),
// while the helper is held and after its late copy ends, gives the bits of
// one thread.
TEST(FusedPPOUpdate, AHeldHelperNeitherBlocksTheCallerNorChangesTheBits) {
  PPOLearnerHyperparameters hp = hparam_cases()[1].hp;
  // The helper is held in the first pass it takes; the caller goes on for
  // kHeldSteps steps, and kAfterSteps more once the helper is let go.
  constexpr int kMaxSteps = 20000, kHeldSteps = 6, kAfterSteps = 20;
  struct Step {
    torch::Tensor weights, grads;
    double norm = 0, loss = 0, explained = 0;
  };
  for (int64_t rows : {128, 40}) {  // two lanes, one lane
    SCOPED_TRACE(rows);
    std::vector<std::vector<Step>> runs;
    std::atomic<bool> held{false}, release{false}, timed_out{false};
    int steps_taken = kMaxSteps;
    for (int threads : {2, 1}) {
      SCOPED_TRACE(threads);
      torch::manual_seed(31);
      auto m = make_ppo({"", Discrete::make(3), Value::dict({{"fcnet_hiddens", Value::list({24, 20})}})});
      auto mb = zorvan_test::ppo_minibatch(*m, rows, {}, 9);
      torch::optim::Adam adam(m->parameters(), torch::optim::AdamOptions(hp.lr));
      FusedPPOUpdate fused(FusedActorCritic::for_module(m), threads);
      // The helper's first lane holds it until the caller has gone on for
      // kHeldSteps steps.
      fused.set_helper_lane_hook([&] {
        if (held.exchange(true)) return;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!release && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        timed_out = !release;
      });
      std::vector<Step> steps;
      int held_steps = 0, after_steps = 0;
      for (int step = 0; step < steps_taken; ++step) {
        FusedLossTerms t;
        ASSERT_TRUE(fused.compute_loss_and_gradients(mb, hp, 0.2, t));
        Step s;
        std::vector<torch::Tensor> grads;
        for (const auto& p : m->parameters()) grads.push_back(p.grad().flatten());
        s.grads = torch::cat(grads);
        s.norm = fused.clip_gradients(hp);
        ASSERT_TRUE(fused.adam_step(adam));
        std::vector<torch::Tensor> weights;
        for (const auto& p : m->parameters()) weights.push_back(p.detach().flatten());
        s.weights = torch::cat(weights);
        s.loss = t.total_loss;
        s.explained = t.vf_explained_var;
        steps.push_back(s);
        if (threads == 1) continue;
        if (release && ++after_steps == kAfterSteps) break;
        if (held && !release && ++held_steps == kHeldSteps) release = true;
      }
      steps_taken = static_cast<int>(steps.size());
      runs.push_back(std::move(steps));
    }
    EXPECT_TRUE(held) << "the helper took no critic pass";
    EXPECT_TRUE(release) << "the helper was held for fewer than " << kHeldSteps << " steps";
    EXPECT_FALSE(timed_out) << "the caller waited for the held helper";
    ASSERT_EQ(runs[0].size(), runs[1].size());
    for (size_t step = 0; step < runs[0].size(); ++step) {
      SCOPED_TRACE(step);
      const Step &one = runs[0][step], &two = runs[1][step];
      EXPECT_TRUE(torch::equal(one.grads, two.grads));
      EXPECT_TRUE(torch::equal(one.weights, two.weights));
      EXPECT_EQ(one.norm, two.norm);
      EXPECT_EQ(one.loss, two.loss);
      EXPECT_EQ(one.explained, two.explained);
    }
  }
}

// The norm that clipping reads is that of the gradients as they are when
// it runs, also when something changed them after the pass.
TEST(FusedPPOUpdate, ClippingSeesGradientsChangedAfterThePass) {
  PPOLearnerHyperparameters hp = hparam_cases().front().hp;
  torch::manual_seed(5);
  auto m = make_ppo({"", Discrete::make(3), Value::dict({{"fcnet_hiddens", Value::list({16, 8})}})});
  auto mb = zorvan_test::ppo_minibatch(*m, 96, {}, 3);
  FusedPPOUpdate fused(FusedActorCritic::for_module(m), 2);
  FusedLossTerms t;
  ASSERT_TRUE(fused.compute_loss_and_gradients(mb, hp, 0.2, t));
  const auto params = m->parameters();
  params.front().mutable_grad().mul_(3.0);
  params.back().mutable_grad() = params.back().grad() * 2.0;
  double expected = 0;
  for (const auto& p : params)
    if (p.grad().defined()) expected += p.grad().to(torch::kFloat64).pow(2).sum().item<double>();
  EXPECT_NEAR(fused.clip_gradients(hp), std::sqrt(expected), 1e-6 * std::sqrt(expected));
}

TEST(FusedPPOUpdate, LeavesOddInputsToTheTorchPath) {
  ModuleCase mc{"Discrete", Discrete::make(3), Value::dict({{"fcnet_hiddens", Value::list({8})}})};
  auto m = make_ppo(mc);
  FusedPPOUpdate fused(FusedActorCritic::for_module(m));
  auto mb = zorvan_test::ppo_minibatch(*m, 8, {}, 3);
  PPOLearnerHyperparameters hp;
  FusedLossTerms t;
  auto bad = mb;
  bad.set(SampleBatch::ACTIONS, torch::full({8}, 7, torch::kLong));  // outside Discrete(3)
  EXPECT_FALSE(fused.compute_loss_and_gradients(bad, hp, 0.2, t));
  bad = mb;
  bad.set(SampleBatch::OBS, torch::zeros({8, 4}));  // the network reads 5 columns
  EXPECT_FALSE(fused.compute_loss_and_gradients(bad, hp, 0.2, t));
  EXPECT_TRUE(fused.compute_loss_and_gradients(mb, hp, 0.2, t));
}

TEST(FusedPPOUpdate, SubclassesWithTheirOwnForwardAreNotCovered) {
  struct Custom : PPOTorchRLModule {
    using PPOTorchRLModule::PPOTorchRLModule;
    std::string module_class() const override { return "Custom"; }
  };
  auto m = std::make_shared<Custom>(
      RLModuleConfig{Box::make(-1, 1, {2}), Discrete::make(2), Value::dict({{"fcnet_hiddens", Value::list({4})}})});
  EXPECT_EQ(FusedActorCritic::for_module(m), nullptr);
  EXPECT_EQ(PPOLearner(m, {}, LearnerBackend::Fused).backend(), LearnerBackend::Torch);
}

// Two learners, one per backend, over whole batches: same minibatch
// order, same results, same weights.
TEST(FusedPPOUpdate, UpdateFromBatchTrainsLikeTheTorchBackend) {
  ModuleCase mc{"Tuple", TupleSpace::make({Discrete::make(3), Box::make(-1, 1, {1})}),
                Value::dict({{"fcnet_hiddens", Value::list({16, 16})}})};
  auto a = make_ppo(mc), b = make_ppo(mc);
  set_module_weights(*b, get_module_weights(*a));
  auto batch = zorvan_test::ppo_minibatch(*a, 96, {}, 5);
  PPOLearnerHyperparameters hp;
  hp.lr = 3e-4;
  hp.seed = 9;
  hp.grad_clip = 1.0;
  PPOLearner torch_learner(a, hp, LearnerBackend::Torch), fused_learner(b, hp, LearnerBackend::Fused);
  ASSERT_EQ(fused_learner.backend(), LearnerBackend::Fused);
  auto rt = torch_learner.update_from_batch(batch, 32, 2);
  auto rf = fused_learner.update_from_batch(batch, 32, 2);
  for (const char* k : {"total_loss", "policy_loss", "vf_loss", "vf_loss_unclipped", "vf_explained_var", "entropy",
                        "mean_kl_loss", "gradients_norm"}) {
    SCOPED_TRACE(k);
    EXPECT_PRED2(zorvan_test::fused_close, rf.at(k).as_double(), rt.at(k).as_double());
  }
  EXPECT_EQ(rf.at("num_grad_updates").as_int(), rt.at("num_grad_updates").as_int());
  auto wa = get_module_weights(*a), wb = get_module_weights(*b);
  for (size_t i = 0; i < wa.size(); ++i) zorvan_test::expect_tensors_close(wb[i].second, wa[i].second, wa[i].first);
}

// A policy checkpoint written after training with one backend loads into
// the other bit for bit: weights and the optimiser's moments and steps.
TEST(FusedPPOUpdate, CheckpointsRestoreBitForBitAcrossBackends) {
  const auto root = std::filesystem::temp_directory_path() / ("zorvan_fused_ckpt_" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  PPOLearnerHyperparameters hp;
  hp.lr = 1e-3;
  SingleAgentRLModuleSpec spec;
  spec.model_config_dict = Value::dict({{"fcnet_hiddens", Value::list({8, 8})}});
  for (auto [writer, reader] : {std::pair{"fused", "torch"}, std::pair{"torch", "fused"}}) {
    SCOPED_TRACE(std::string("written by ") + writer);
    ::setenv("ZORVAN_LEARNER_BACKEND", writer, 1);
    Policy p("p", Box::make(-1, 1, {5}), MultiDiscrete::make({2, 3}), spec, hp);
    auto batch = zorvan_test::ppo_minibatch(*p.model(), 32, {}, 21);
    p.learner().update_from_batch(batch, 16, 2);
    ASSERT_EQ(p.learner().backend(), std::string(writer) == "fused" ? LearnerBackend::Fused : LearnerBackend::Torch);
    p.export_checkpoint(root / writer);

    ::setenv("ZORVAN_LEARNER_BACKEND", reader, 1);
    auto loaded = std::get<PolicyPtr>(Policy::from_checkpoint(root / writer));
    auto w0 = p.get_weights(), w1 = loaded->get_weights();
    for (size_t i = 0; i < w0.size(); ++i) EXPECT_TRUE(torch::equal(w0[i].second, w1[i].second)) << w0[i].first;
    auto params0 = p.model()->parameters(), params1 = loaded->model()->parameters();
    auto& st0 = p.learner().optimizer().state();
    auto& st1 = loaded->learner().optimizer().state();
    ASSERT_EQ(st0.size(), st1.size());
    for (size_t i = 0; i < params0.size(); ++i) {
      auto& a = static_cast<torch::optim::AdamParamState&>(*st0.at(c10::guts::to_string(params0[i].unsafeGetTensorImpl())));
      auto& b = static_cast<torch::optim::AdamParamState&>(*st1.at(c10::guts::to_string(params1[i].unsafeGetTensorImpl())));
      EXPECT_EQ(a.step(), b.step());
      EXPECT_TRUE(torch::equal(a.exp_avg(), b.exp_avg()));
      EXPECT_TRUE(torch::equal(a.exp_avg_sq(), b.exp_avg_sq()));
    }
  }
  ::unsetenv("ZORVAN_LEARNER_BACKEND");
  std::filesystem::remove_all(root);
}

// Sampling draws what libtorch's distributions draw from the same generator
// state; inference gives the same logits, values and log-likelihoods.
TEST(FusedActorCritic, ComputesTheActionsOfTheTorchPolicy) {
  for (const auto& mc : module_cases()) {
    SCOPED_TRACE(mc.name);
    auto m = make_ppo(mc);
    auto fused = FusedActorCritic::for_module(m);
    ASSERT_TRUE(fused);
    for (int64_t rows : {1, 4, 64}) {
      for (bool explore : {true, false}) {
        SCOPED_TRACE("rows " + std::to_string(rows) + (explore ? " explore" : " inference"));
        ForwardBatch fb;
        fb.obs = torch::randn({rows, 5});
        auto g1 = at::detail::createCPUGenerator(77), g2 = at::detail::createCPUGenerator(77);
        FusedActions fa;
        ASSERT_TRUE(fused->compute_actions(fb, explore, g1, fa));
        torch::NoGradGuard no_grad;
        auto out = m->forward_exploration(fb);
        auto dist = m->get_exploration_action_dist_cls()->from_logits(out.action_dist_inputs);
        auto actions = explore ? dist->sample(g2) : dist->deterministic_sample();
        ASSERT_EQ(fa.actions.scalar_type(), actions.scalar_type());
        if (actions.scalar_type() == torch::kLong)
          EXPECT_TRUE(torch::equal(fa.actions, actions));
        else
          zorvan_test::expect_tensors_close(fa.actions, actions, "actions");
        zorvan_test::expect_tensors_close(fa.action_dist_inputs, out.action_dist_inputs, "logits");
        zorvan_test::expect_tensors_close(fa.vf_preds, out.vf_preds, "values");
        zorvan_test::expect_tensors_close(fa.action_logp, dist->logp(actions), "logp");
        zorvan_test::expect_tensors_close(fused->compute_values(fb), m->compute_values(fb), "compute_values");
      }
    }
  }
}

// The fused path gathers minibatches out of the whole batch: every way of
// cutting a batch (shuffled or not, a short last minibatch, one minibatch
// of everything) trains what the torch backend trains on the sliced batch.
TEST(FusedPPOUpdate, UpdateFromBatchMatchesTheTorchBackendForEveryMinibatchLayout) {
  struct Layout {
    const char* name;
    bool shuffle;
    int64_t minibatch;
  };
  const Layout layouts[] = {{"shuffled, even minibatches", true, 32},   {"in order, even minibatches", false, 32},
                            {"shuffled, short last minibatch", true, 40}, {"in order, short last minibatch", false, 40},
                            {"one minibatch of all rows", true, 0},       {"minibatch larger than the batch", false, 500}};
  ModuleCase mc{"Discrete", Discrete::make(3), Value::dict({{"fcnet_hiddens", Value::list({24, 20})}})};
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    torch::manual_seed(5);
    auto a = make_ppo(mc), b = make_ppo(mc);
    set_module_weights(*b, get_module_weights(*a));
    auto batch = zorvan_test::ppo_minibatch(*a, 96, {}, 13);
    PPOLearnerHyperparameters hp;
    hp.lr = 3e-4;
    hp.seed = 4;
    hp.shuffle = layout.shuffle;
    PPOLearner torch_learner(a, hp, LearnerBackend::Torch), fused_learner(b, hp, LearnerBackend::Fused);
    ASSERT_EQ(fused_learner.backend(), LearnerBackend::Fused);
    auto rt = torch_learner.update_from_batch(batch, layout.minibatch, 2);
    auto rf = fused_learner.update_from_batch(batch, layout.minibatch, 2);
    EXPECT_EQ(rf.at("num_grad_updates").as_int(), rt.at("num_grad_updates").as_int());
    EXPECT_PRED2(zorvan_test::fused_close, rf.at("total_loss").as_double(), rt.at("total_loss").as_double());
    auto wa = get_module_weights(*a), wb = get_module_weights(*b);
    for (size_t i = 0; i < wa.size(); ++i) zorvan_test::expect_tensors_close(wb[i].second, wa[i].second, wa[i].first);
  }
}

// The fused network keeps transposed copies of its weights for few-row
// inference: weight transfers and the fused optimiser's in-place steps
// must both reach them.
TEST(FusedActorCritic, InferenceFollowsEveryChangeOfTheWeights) {
  ModuleCase mc{"wide layers", Discrete::make(3), Value::dict({{"fcnet_hiddens", Value::list({24, 20})}})};
  auto m = make_ppo(mc);
  auto fused = FusedActorCritic::for_module(m);
  ASSERT_TRUE(fused);
  ForwardBatch fb;
  fb.obs = torch::randn({1, 5});
  auto expect_torch_logits = [&](const char* after) {
    SCOPED_TRACE(after);
    FusedActions fa;
    ASSERT_TRUE(fused->compute_actions(fb, false, std::nullopt, fa));
    torch::NoGradGuard no_grad;
    zorvan_test::expect_tensors_close(fa.action_dist_inputs, m->forward_inference(fb).action_dist_inputs, "logits");
  };
  expect_torch_logits("construction");
  auto other = make_ppo(mc);
  set_module_weights(*m, get_module_weights(*other));
  expect_torch_logits("a weight transfer");
  PPOLearnerHyperparameters hp;
  hp.lr = 0.05;  // steps large enough to move every logit
  PPOLearner learner(m, hp, LearnerBackend::Fused);
  learner.update_from_batch(zorvan_test::ppo_minibatch(*m, 32, {}, 2), 16, 1);
  expect_torch_logits("fused optimiser steps");
}

// Outputs are reused from call to call only once the caller let go of them.
TEST(FusedActorCritic, ResultsTheCallerKeepsAreNotOverwritten) {
  auto m = make_ppo(module_cases().front());
  auto fused = FusedActorCritic::for_module(m);
  ForwardBatch first, second;
  first.obs = torch::randn({2, 5});
  second.obs = torch::randn({2, 5});
  FusedActions kept, next;
  ASSERT_TRUE(fused->compute_actions(first, false, std::nullopt, kept));
  const auto logits = kept.action_dist_inputs.clone(), values = kept.vf_preds.clone();
  const auto row = kept.action_logp[0];  // a view of the result
  const auto logp0 = row.item<float>();
  ASSERT_TRUE(fused->compute_actions(second, false, std::nullopt, next));
  EXPECT_TRUE(torch::equal(kept.action_dist_inputs, logits));
  EXPECT_TRUE(torch::equal(kept.vf_preds, values));
  EXPECT_FALSE(torch::equal(next.action_dist_inputs, logits));
  kept = {};
  FusedActions again;
  ASSERT_TRUE(fused->compute_actions(second, false, std::nullopt, again));
  EXPECT_EQ(row.item<float>(), logp0) << "a view still reads the result it was taken from";
}

TEST(LearnerBackendSetting, ReadsFusedOrTorchAndNamesItselfOnAnythingElse) {
  ::unsetenv("ZORVAN_LEARNER_BACKEND");
  EXPECT_EQ(learner_backend(), LearnerBackend::Fused);
  ::setenv("ZORVAN_LEARNER_BACKEND", "torch", 1);
  EXPECT_EQ(learner_backend(), LearnerBackend::Torch);
  ::setenv("ZORVAN_LEARNER_BACKEND", "gpu", 1);
  try {
    learner_backend();
    ADD_FAILURE() << "no error";
  } catch (const zorvan_core::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("ZORVAN_LEARNER_BACKEND"), std::string::npos);
  }
  ::unsetenv("ZORVAN_LEARNER_BACKEND");
}

}  // namespace
