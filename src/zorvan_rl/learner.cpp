/*
 * Trains one module with PPO and groups such learners by module id. update_from_batch checks and
 * narrows the batch, splits it into minibatches, and for each one computes loss and gradients,
 * clips, and takes an Adam step, summing the terms for the averaged result. The work goes through
 * the fused path where that accepts the batch or minibatch, and otherwise through compute_loss and
 * autograd; both share the optimizer, the shuffle generator and the KL coefficient.
 * additional_update changes that coefficient between updates, so it stays fixed within one call.
 * LearnerGroup passes each policy's batch to its learner and collects the results by id.
 */
#include "zorvan_rl/learner.h"

#include <ATen/CPUGeneratorImpl.h>

#include <cmath>

#include "zorvan_core/errors.h"
#include "zorvan_core/json.h"
#include "zorvan_core/logging.h"
#include "zorvan_rl/fused_learner.h"
#include "zorvan_rl/ppo_config.h"

namespace zorvan_rl {

using zorvan_core::Value;

namespace {
const zorvan_core::Logger& logger() { return zorvan_core::module_logger<"zorvan_rl.learner">(); }
}  // namespace

// Copies the config's values first, then lets a dict of overrides replace the numeric fields named
// below and use_kl_loss. The remaining fields, such as grad_clip and seed, come from the config
// alone.
PPOLearnerHyperparameters PPOLearnerHyperparameters::from_config(const PPOConfig& c, const Value& overrides) {
  PPOLearnerHyperparameters h;
  h.lr = c.lr;
  h.clip_param = c.clip_param;
  h.vf_clip_param = c.vf_clip_param;
  h.vf_loss_coeff = c.vf_loss_coeff;
  h.entropy_coeff = c.entropy_coeff;
  h.kl_coeff = c.kl_coeff;
  h.kl_target = c.kl_target;
  h.use_kl_loss = c.use_kl_loss;
  h.use_critic = c.use_critic;
  h.grad_clip = c.grad_clip;
  h.grad_clip_by = c.grad_clip_by;
  h.shuffle = c.shuffle_sequences;
  h.seed = c.seed;
  if (overrides.is_dict()) {
    auto num = [&](const char* key, double& field) {
      // A key that is absent or null leaves the config's value in place.
      if (auto* v = overrides.find(key); v && !v->is_null()) field = v->as_double();
    };
    num("lr", h.lr);
    // Read after "lr", so "learning_rate" wins when both are given.
    num("learning_rate", h.lr);
    num("clip_param", h.clip_param);
    num("vf_clip_param", h.vf_clip_param);
    num("vf_loss_coeff", h.vf_loss_coeff);
    num("entropy_coeff", h.entropy_coeff);
    num("kl_coeff", h.kl_coeff);
    num("kl_target", h.kl_target);
    if (auto* v = overrides.find("use_kl_loss"); v && v->is_bool()) h.use_kl_loss = v->as_bool();
  }
  return h;
}

// Members initialise in declaration order, so hp_ is ready when kl_coeff_ and generator_ read it;
// hparams itself has been moved from by then. With no seed a fixed one is used, so the shuffle
// order repeats from run to run.
PPOLearner::PPOLearner(RLModulePtr module, PPOLearnerHyperparameters hparams,
                       std::optional<LearnerBackend> backend)
    : module_(std::move(module)), hp_(std::move(hparams)), kl_coeff_(hp_.kl_coeff),
      generator_(at::detail::createCPUGenerator(hp_.seed ? static_cast<uint64_t>(*hp_.seed) : 0x5eedULL)) {
  if (!module_) throw zorvan_core::ValueError("PPOLearner needs a module");
  if (hp_.grad_clip_by != "value" && hp_.grad_clip_by != "norm" && hp_.grad_clip_by != "global_norm")
    throw zorvan_core::ValueError("grad_clip_by must be 'value', 'norm' or 'global_norm', not '" +
                                  hp_.grad_clip_by + "'");
  // Adam holds handles to the parameter tensors that exist now. Weights loaded later must be
  // written into these tensors; if the module swapped in new ones, the steps would go to the old
  // ones.
  optimizer_ = std::make_unique<torch::optim::Adam>(module_->parameters(), torch::optim::AdamOptions(hp_.lr));
  const LearnerBackend wanted = backend ? *backend : learner_backend();
  if (wanted == LearnerBackend::Fused) {
    // A null net means the module is not covered; fused_ then stays null, which is what backend()
    // reports as Torch.
    if (auto net = FusedActorCritic::for_module(module_)) fused_ = std::make_unique<FusedPPOUpdate>(std::move(net));
  }
  if (fused_)
    logger()->info("Learner backend: fused (module {})", module_->module_class());
  else if (wanted == LearnerBackend::Fused)
    logger()->info("Learner backend: torch (the fused path does not cover module {})", module_->module_class());
  else
    logger()->info("Learner backend: torch (module {})", module_->module_class());
}

// Defined here because the header only forward-declares FusedPPOUpdate, and destroying a
// unique_ptr needs the complete type.
PPOLearner::~PPOLearner() = default;

// Builds the per-row loss from the policy, entropy and value terms, averages it, then adds the KL
// term, which is already a mean. total_loss keeps its autograd graph for the caller's backward();
// the other fields are plain numbers for reporting.
PPOLossOutput PPOLearner::compute_loss(const SampleBatch& mb) {
  ForwardBatch fb;
  fb.obs = mb.get_struct(SampleBatch::OBS);
  auto fwd = module_->forward_train(fb);
  auto dist_cls = module_->get_train_action_dist_cls();
  auto curr = dist_cls->from_logits(fwd.action_dist_inputs);

  const auto& actions = mb.get(SampleBatch::ACTIONS);
  const auto old_logp = mb.get(SampleBatch::ACTION_LOGP).to(torch::kFloat32);
  const auto adv = mb.get(SampleBatch::ADVANTAGES).to(torch::kFloat32);

  auto ratio = torch::exp(curr->logp(actions) - old_logp);
  // Taking the minimum removes the gain from moving too far. With clip_param 0.3, advantage 1 and
  // ratio 1.5, the result is min(1.5, 1.3) = 1.3, which has no gradient. With advantage -1 it is
  // min(-1.5, -1.3) = -1.5, so a harmful move can still be undone.
  auto surrogate = torch::min(adv * ratio, adv * torch::clamp(ratio, 1.0 - hp_.clip_param, 1.0 + hp_.clip_param));
  PPOLossOutput out;
  torch::Tensor total = -surrogate;
  torch::Tensor entropy;
  if (hp_.entropy_coeff != 0.0) {
    entropy = curr->entropy();
    total = total - hp_.entropy_coeff * entropy;
  } else {
    // Reported only: keep it out of the graph, or backward pays for it.
    torch::NoGradGuard no_grad;
    entropy = curr->entropy();
  }
  if (hp_.use_critic) {
    const auto targets = mb.get(SampleBatch::VALUE_TARGETS).to(torch::kFloat32);
    // Some forward passes return no value predictions; the module is then asked for them
    // separately.
    auto vf = fwd.vf_preds.defined() ? fwd.vf_preds : module_->compute_values(fb);
    auto vf_loss = (vf - targets).pow(2);
    // The squared error is clamped, not the prediction. With vf_clip_param 10, an error of 4 gives
    // 16 and is clamped to 10, so that row adds no value gradient.
    auto vf_clipped = torch::clamp(vf_loss, 0.0, hp_.vf_clip_param);
    total = total + hp_.vf_loss_coeff * vf_clipped;
    out.vf_loss = vf_clipped.mean().item<double>();
    out.vf_loss_unclipped = vf_loss.mean().item<double>();
    auto var_t = targets.var(/*unbiased=*/false);
    auto ev = 1.0 - (targets - vf.detach()).var(false) / var_t;
    double evd = ev.item<double>();
    // Constant targets have variance 0, which makes the ratio infinite or NaN; those cases report
    // -1, the same floor as a very bad fit.
    out.vf_explained_var = std::isfinite(evd) ? std::max(-1.0, evd) : -1.0;
  }
  torch::Tensor mean_total = total.mean();
  // Needs the distribution inputs recorded when the actions were sampled. Without that column the
  // term is left out and mean_kl_loss stays 0.
  if (hp_.use_kl_loss && mb.has(SampleBatch::ACTION_DIST_INPUTS)) {
    auto prev = dist_cls->from_logits(mb.get(SampleBatch::ACTION_DIST_INPUTS).to(torch::kFloat32));
    auto kl = prev->kl(*curr).mean();
    mean_total = mean_total + kl_coeff_ * kl;
    // Reports the KL before it is scaled by the coefficient.
    out.mean_kl_loss = kl.item<double>();
  }
  out.total_loss = mean_total;
  out.policy_loss = -surrogate.mean().item<double>();
  out.entropy = entropy.mean().item<double>();
  return out;
}

double PPOLearner::clip_gradients() {
  auto params = module_->parameters();
  double total_norm = 0.0;
  {
    // One reduction and one read instead of a read per parameter.
    torch::NoGradGuard g;
    std::vector<torch::Tensor> norms;
    norms.reserve(params.size());
    for (auto& p : params)
      if (p.grad().defined()) norms.push_back(p.grad().norm());
    // The norm of the per-tensor norms equals the norm over all gradients together: norms 3 and 4
    // give 5. If no parameter has a gradient, the result stays 0.
    if (!norms.empty()) total_norm = torch::stack(norms).norm().item<double>();
  }
  if (!hp_.grad_clip) return total_norm;
  const double clip = *hp_.grad_clip;
  // The modes differ in what they preserve. "value" limits each element separately and can turn
  // the gradient's direction. For tensor norms 3 and 4 with a clip of 1, "norm" brings each to
  // about 1, while "global_norm" scales both by one factor to about 0.6 and 0.8.
  if (hp_.grad_clip_by == "value") {
    torch::nn::utils::clip_grad_value_(params, clip);
  } else if (hp_.grad_clip_by == "norm") {
    // Each tensor on its own.
    for (auto& p : params)
      if (p.grad().defined()) torch::nn::utils::clip_grad_norm_(std::vector<torch::Tensor>{p}, clip);
  } else {
    torch::nn::utils::clip_grad_norm_(params, clip);
  }
  return total_norm;
}

Value PPOLearner::update_from_batch(const SampleBatch& batch, int64_t minibatch_size, int64_t num_iters) {
  // Missing columns are reported before the module's mode, weights or optimizer state are touched.
  for (const char* c : {SampleBatch::OBS, SampleBatch::ACTIONS, SampleBatch::ACTION_LOGP, SampleBatch::ADVANTAGES})
    if (!batch.has(c)) throw zorvan_core::KeyError(std::string("learner batch has no column '") + c + "'");
  if (hp_.use_critic && !batch.has(SampleBatch::VALUE_TARGETS))
    throw zorvan_core::KeyError("learner batch has no column 'value_targets'");
  // Only the columns the loss reads are shuffled and sliced (not infos,
  // next observations, ids).
  SampleBatch work;
  for (const char* c : {SampleBatch::OBS, SampleBatch::ACTIONS, SampleBatch::ACTION_LOGP, SampleBatch::ADVANTAGES,
                        SampleBatch::VALUE_TARGETS, SampleBatch::ACTION_DIST_INPUTS, SampleBatch::VF_PREDS})
    if (batch.has(c)) work.set(c, batch.get_struct(c));
  // The module is left in training mode on return; a caller that also uses it for inference must
  // switch it back, as Policy::learn_on_batch does.
  module_->train();
  double s_total = 0, s_pol = 0, s_vf = 0, s_vfu = 0, s_ev = 0, s_ent = 0, s_kl = 0, s_gn = 0;
  int64_t updates = 0;
  // One minibatch update's terms (the fused path's or the torch loss's).
  auto add_terms = [&](double total, const auto& terms) {
    // Accepts either FusedLossTerms or PPOLossOutput, which share these field names. The total is
    // passed separately because one holds it as a number and the other as a tensor.
    s_total += total;
    s_pol += terms.policy_loss;
    s_vf += terms.vf_loss;
    s_vfu += terms.vf_loss_unclipped;
    s_ev += terms.vf_explained_var;
    s_ent += terms.entropy;
    s_kl += terms.mean_kl_loss;
    ++updates;
  };
  // If load_batch declines, the else branch below trains the same data and may still use the fused
  // path for single minibatches.
  if (fused_ && num_iters > 0 && fused_->load_batch(work, hp_)) {
    // The fused path gathers each minibatch's rows straight out of the
    // batch's columns, in the order minibatches() would slice them: the
    // same permutation draws, the same rows per minibatch.
    const int64_t n = fused_->batch_rows();
    // A size of zero or less, or one not below n, means a single full-batch step. With 10 rows and
    // size 4 the slices have 4, 4 and 2 rows; std::min below shortens the last one.
    const int64_t step = (minibatch_size <= 0 || minibatch_size >= n) ? n : minibatch_size;
    if (!order_.defined() || order_.numel() != n) order_ = torch::empty({n}, torch::kLong);
    for (int64_t it = 0; it < num_iters; ++it) {
      // Each draw advances generator_, so each pass gets a new order. Unshuffled order is the same
      // in each pass and is filled in only once per call.
      if (hp_.shuffle)
        torch::randperm_out(order_, n, generator_);
      else if (it == 0)
        torch::arange_out(order_, n);
      const int64_t* index = order_.data_ptr<int64_t>();
      for (int64_t s = 0; s < n; s += step) {
        FusedLossTerms t;
        fused_->minibatch_loss_and_gradients(index + s, std::min(n, s + step) - s, hp_, kl_coeff_, t);
        s_gn += fused_->clip_gradients(hp_);
        // When the fused step declines, the torch optimizer takes the step instead, so one
        // minibatch gets one Adam update either way.
        if (!fused_->adam_step(*optimizer_)) optimizer_->step();
        add_terms(t.total_loss, t);
      }
    }
    fused_->release_batch();
  } else {
    for (int64_t it = 0; it < num_iters; ++it) {
      for (auto& mb : minibatches(work, minibatch_size, hp_.shuffle, generator_)) {
        FusedLossTerms t;
        // On success the loop continues straight to the next minibatch, because running the torch
        // code below as well would train on these rows twice.
        if (fused_ && fused_->compute_loss_and_gradients(mb, hp_, kl_coeff_, t)) {
          s_gn += fused_->clip_gradients(hp_);
          if (!fused_->adam_step(*optimizer_)) optimizer_->step();
          add_terms(t.total_loss, t);
          continue;
        }
        auto loss = compute_loss(mb);
        // backward() adds to existing gradients, so they are cleared first. Clipping has to sit
        // between backward() and step() to affect the update.
        optimizer_->zero_grad();
        loss.total_loss.backward();
        s_gn += clip_gradients();
        optimizer_->step();
        add_terms(loss.total_loss.item<double>(), loss);
      }
    }
  }
  num_grad_updates_ += updates;
  // Avoids dividing by zero when no update ran. Each minibatch weighs the same in the means, so a
  // short last one of 2 rows counts as much as one of 4.
  const double d = updates > 0 ? static_cast<double>(updates) : 1.0;
  last_mean_kl_ = s_kl / d;
  Value r = Value::dict();
  r["total_loss"] = s_total / d;
  r["policy_loss"] = s_pol / d;
  r["vf_loss"] = s_vf / d;
  r["vf_loss_unclipped"] = s_vfu / d;
  r["vf_explained_var"] = s_ev / d;
  r["entropy"] = s_ent / d;
  r["mean_kl_loss"] = s_kl / d;
  r["curr_kl_coeff"] = kl_coeff_;
  r["curr_entropy_coeff"] = hp_.entropy_coeff;
  r["curr_lr"] = hp_.lr;
  r["gradients_norm"] = s_gn / d;
  // Counts this call's updates; the running total is in num_grad_updates_ and goes into
  // get_state().
  r["num_grad_updates"] = updates;
  return r;
}

// With kl_target 0.01 and a coefficient of 0.2, a sampled KL of 0.03 is above 0.02 and raises it
// to 0.3, while 0.004 is below 0.005 and lowers it to 0.1. Values between or on the two limits
// change nothing, and neither does any value when the KL loss is off.
Value PPOLearner::additional_update(double sampled_kl) {
  if (hp_.use_kl_loss) {
    if (sampled_kl > 2.0 * hp_.kl_target)
      kl_coeff_ *= 1.5;
    else if (sampled_kl < 0.5 * hp_.kl_target)
      kl_coeff_ *= 0.5;
  }
  return Value::dict({{"curr_kl_coeff", kl_coeff_}});
}

Value PPOLearner::get_state() const {
  return Value::dict({{"curr_kl_coeff", kl_coeff_}, {"num_grad_updates", num_grad_updates_}});
}

void PPOLearner::set_state(const Value& state) {
  // Entries that are absent or of the wrong type are skipped, so the current value stays.
  if (auto* k = state.find("curr_kl_coeff"); k && k->is_number()) kl_coeff_ = k->as_double();
  if (auto* n = state.find("num_grad_updates"); n && n->is_int()) num_grad_updates_ = n->as_int();
}

void PPOLearner::save_state_file(const std::string& file) const {
  torch::serialize::OutputArchive archive;
  torch::serialize::OutputArchive opt;
  optimizer_->save(opt);
  archive.write("optimizer", opt);
  // The learner state is stored as JSON text beside the optimizer, which lets it gain keys without
  // changing the archive layout.
  archive.write("learner_state", c10::IValue(zorvan_core::json_dumps_compact(get_state())));
  try {
    archive.save_to(file);
  } catch (const c10::Error& e) {
    throw zorvan_core::IOError("Cannot write " + file + ": " + e.what_without_backtrace());
  }
}

void PPOLearner::load_state_file(const std::string& file) {
  try {
    torch::serialize::InputArchive archive;
    archive.load_from(file);
    torch::serialize::InputArchive opt;
    archive.read("optimizer", opt);
    optimizer_->load(opt);
    c10::IValue state;
    // An archive without "learner_state" still loads; the KL coefficient and update count then
    // stay as they are.
    if (archive.try_read("learner_state", state) && state.isString())
      set_state(zorvan_core::json_loads(state.toStringRef()));
  } catch (const std::exception& e) {
    std::string what = e.what();
    // libtorch's what() includes a backtrace, so the shorter text is used for the message.
    if (auto* ce = dynamic_cast<const c10::Error*>(&e)) what = ce->what_without_backtrace();
    throw zorvan_core::IOError("Checkpoint file " + file + " is truncated or corrupted: " + what);
  }
}

// --- LearnerGroup ------------------------------------------------------------
void LearnerGroup::add_learner(const std::string& id, std::shared_ptr<PPOLearner> learner) {
  // Replacing a learner keeps its place in the list, so the order of module_ids() is that of first
  // insertion.
  for (auto& [k, l] : learners_)
    if (k == id) {
      l = std::move(learner);
      return;
    }
  learners_.emplace_back(id, std::move(learner));
}

std::shared_ptr<PPOLearner> LearnerGroup::learner(const std::string& id) const {
  for (auto& [k, l] : learners_)
    if (k == id) return l;
  return nullptr;
}

std::vector<std::string> LearnerGroup::module_ids() const {
  std::vector<std::string> out;
  for (auto& [k, l] : learners_) out.push_back(k);
  return out;
}

Value LearnerGroup::update_from_batch(const MultiAgentBatch& batch, int64_t minibatch_size, int64_t num_iters) {
  Value out = Value::dict();
  int64_t module_steps = 0;
  for (auto& [id, b] : batch.policy_batches()) {
    auto l = learner(id);
    if (!l || b.empty()) continue;
    out[id] = l->update_from_batch(b, minibatch_size, num_iters);
    // Counts each row once, whatever num_iters is: 100 rows trained for 5 passes add 100.
    module_steps += b.count();
  }
  out[ALL_MODULES] = Value::dict({{"num_env_steps_trained", batch.env_steps()},
                                  {"num_agent_steps_trained", batch.agent_steps()},
                                  {"num_module_steps_trained", module_steps}});
  return out;
}

// Ids without a learner or a sampled KL get no entry in the result. The timestep is not used.
Value LearnerGroup::additional_update(const std::vector<std::string>& ids,
                                      const std::map<std::string, double>& kls, int64_t) {
  Value out = Value::dict();
  for (auto& id : ids) {
    auto l = learner(id);
    auto it = kls.find(id);
    if (!l || it == kls.end()) continue;
    out[id] = l->additional_update(it->second);
  }
  return out;
}

Weights LearnerGroup::get_weights(const std::vector<std::string>& ids) const {
  Weights w;
  for (auto& [k, l] : learners_) {
    // Ids with no learner here are passed over without an error.
    if (!ids.empty() && std::find(ids.begin(), ids.end(), k) == ids.end()) continue;
    w[k] = get_module_weights(*l->module());
  }
  return w;
}

void LearnerGroup::set_weights(const Weights& weights) {
  for (auto& [id, named] : weights)
    if (auto l = learner(id)) set_module_weights(*l->module(), named, "weights of policy '" + id + "'");
}

}  // namespace zorvan_rl
