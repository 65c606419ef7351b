/*
 * Wraps one module with its spaces so that it can act, be trained and be stored. Observations are
 * flattened into a ForwardBatch, which goes to the fused network if it accepts the batch and
 * otherwise to the module itself. The learner is created on first use and shares the module, so
 * training changes the weights that later actions use without any copying. Checkpoints record the
 * spaces and model settings next to the weights, which lets from_checkpoint rebuild the module
 * before filling it. PolicyMap keeps policies by id in insertion order.
 */
#include "zorvan_rl/policy.h"

#include "zorvan_core/errors.h"
#include "zorvan_core/json.h"
#include "zorvan_rl/checkpoint.h"

namespace zorvan_rl {

namespace fs = std::filesystem;
using zorvan_core::Value;

namespace {

// The masked observation layout: a Dict space with "observation" (and
// usually "action_mask").
const zorvan_core::DictSpace* masked_layout(const zorvan_core::SpacePtr& space) {
  // Returns null for a space that is not a Dict or has no "observation" entry, and callers then
  // treat the space as one flat observation.
  auto* d = zorvan_core::space_as<zorvan_core::DictSpace>(space);
  return d && d->get("observation") ? d : nullptr;
}

}  // namespace

Policy::Policy(std::string policy_id, zorvan_core::SpacePtr observation_space,
               zorvan_core::SpacePtr action_space, SingleAgentRLModuleSpec spec,
               PPOLearnerHyperparameters hparams, Value config)
    : policy_id_(std::move(policy_id)),
      observation_space_(std::move(observation_space)),
      action_space_(std::move(action_space)),
      spec_(std::move(spec)),
      hparams_(std::move(hparams)),
      config_(std::move(config)) {
  if (!observation_space_) throw zorvan_core::ValueError("Policy '" + policy_id_ + "' needs an observation space");
  if (!action_space_) throw zorvan_core::ValueError("Policy '" + policy_id_ + "' needs an action space");
  // Reads the members, not the parameters, which have already been moved from.
  RLModuleConfig mc{observation_space_, action_space_, spec_.model_config_dict};
  model_ = make_module(spec_.module_class, mc);
  // A new policy starts in evaluation mode; learn_on_batch returns to it after training.
  model_->eval();
}

ForwardBatch Policy::make_forward_batch(const std::vector<Value>& observations) const {
  ForwardBatch fb;
  const auto n = static_cast<int64_t>(observations.size());
  if (auto* d = masked_layout(observation_space_)) {
    TensorMap m;
    for (const auto& [key, sub] : d->spaces()) {
      // Other keys of the Dict space are left out of the batch.
      if (key != "observation" && key != "action_mask") continue;
      auto t = torch::empty({n, sub->flat_dim()}, torch::kFloat32);
      float* p = t.data_ptr<float>();
      for (int64_t i = 0; i < n; ++i) sub->flatten_sample_into(observations[i].at(key), p + i * sub->flat_dim());
      m[key] = t;
    }
    fb.obs = TensorStruct(std::move(m));
  } else {
    const int64_t dim = observation_space_->flat_dim();
    auto t = torch::empty({n, dim}, torch::kFloat32);
    float* p = t.data_ptr<float>();
    // Rows are packed one after another: with dim 4, observation 2 starts at p + 8. Each sample
    // must fill its whole row, because torch::empty leaves the memory uninitialised.
    for (int64_t i = 0; i < n; ++i) observation_space_->flatten_sample_into(observations[i], p + i * dim);
    fb.obs = TensorStruct(t);
  }
  return fb;
}

// Tries the fused network first and runs the module only if that is missing or declines the batch.
// fb is taken by reference and may be changed: after a masked pass its "obs" can hold the
// observation alone. Callers that need the mask again must keep their own copy.
ComputeActionsResult Policy::compute_actions_from_input_dict(ForwardBatch& fb, bool explore,
                                                             std::optional<torch::Generator> generator) {
  if (auto* fused_net = fused()) {
    FusedActions fa;
    if (fused_net->compute_actions(fb, explore, generator, fa)) {
      // The masking modules' forward passes narrow "obs" in place; keep that.
      if (fused_net->masks() && fb.obs.is_dict()) fb.obs = TensorStruct(fb.obs.at("observation"));
      return {std::move(fa.actions), std::move(fa.action_dist_inputs), std::move(fa.action_logp),
              std::move(fa.vf_preds)};
    }
  }
  torch::NoGradGuard no_grad;
  auto out = explore ? model_->forward_exploration(fb) : model_->forward_inference(fb);
  auto cls = explore ? model_->get_exploration_action_dist_cls() : model_->get_inference_action_dist_cls();
  auto dist = cls->from_logits(out.action_dist_inputs);
  ComputeActionsResult r;
  // Without exploration the distribution picks its action without sampling, so the generator is
  // not used. The log-probability is computed for either kind of action.
  r.actions = explore ? dist->sample(generator) : dist->deterministic_sample();
  r.action_logp = dist->logp(r.actions);
  r.action_dist_inputs = out.action_dist_inputs;
  // Computed separately only when the forward pass gave no values.
  r.vf_preds = out.vf_preds.defined() ? out.vf_preds : model_->compute_values(fb);
  return r;
}

FusedActorCritic* Policy::fused() {
  if (!fused_checked_) {
    // Set before the attempt, so a module that is not covered is tried once and the null result is
    // remembered.
    fused_checked_ = true;
    if (learner_backend() == LearnerBackend::Fused) fused_ = FusedActorCritic::for_module(model_);
  }
  return fused_.get();
}

torch::Tensor Policy::compute_values(ForwardBatch& fb) {
  if (auto* fused_net = fused()) {
    auto v = fused_net->compute_values(fb);
    // An undefined tensor is the fused network's sign that it did not handle the batch.
    if (v.defined()) return v;
  }
  torch::NoGradGuard no_grad;
  return model_->compute_values(fb);
}

// Runs the batch path with a single row, so row 0 of each result belongs to this observation.
SingleActionResult Policy::compute_single_action(const Value& obs, bool explore) {
  auto fb = make_forward_batch({obs});
  auto r = compute_actions_from_input_dict(fb, explore);
  SingleActionResult s;
  s.action = action_to_value(*action_space_, r.actions, 0);
  s.action_logp = r.action_logp[0].item<double>();
  // An empty value tensor is reported as 0, since reading element 0 of it would fail.
  s.vf_pred = r.vf_preds.numel() > 0 ? r.vf_preds.reshape({-1})[0].item<double>() : 0.0;
  s.action_dist_inputs = r.action_dist_inputs[0];
  return s;
}

NamedTensors Policy::get_weights() const { return get_module_weights(*model_); }

void Policy::set_weights(const NamedTensors& weights) {
  set_module_weights(*model_, weights, "weights of policy '" + policy_id_ + "'");
}

PPOLearner& Policy::learner() {
  // Created on demand, so a policy used only for acting holds no optimizer. The learner receives
  // the same module pointer, not a copy.
  if (!learner_) learner_ = std::make_shared<PPOLearner>(model_, hparams_);
  return *learner_;
}

Value Policy::learn_on_batch(const SampleBatch& batch) {
  // A minibatch size equal to the row count and one pass give a single gradient update over the
  // whole batch.
  auto r = learner().update_from_batch(batch, batch.count(), 1);
  model_->eval();
  return r;
}

// All files are written to the folder the callback receives, and write_dir_atomically handles
// putting it at dir. The metadata must hold everything load_policy_dir needs to rebuild the
// module, so a key renamed here has to be renamed there too.
void Policy::export_checkpoint(const fs::path& dir, bool include_optimizer) {
  check_policy_id(policy_id_);
  write_dir_atomically(dir, [&](const fs::path& tmp) {
    Value meta = Value::dict();
    meta["type"] = "Policy";
    meta["format_version"] = CHECKPOINT_FORMAT_VERSION;
    meta["policy_id"] = policy_id_;
    meta["module_class"] = model_->module_class();
    meta["observation_space"] = observation_space_->to_value();
    meta["action_space"] = action_space_->to_value();
    meta["model_config"] = spec_.model_config_dict;
    write_json_file(tmp / CHECKPOINT_JSON, meta);
    save_named_tensors(get_weights(), tmp / WEIGHTS_FILE);
    // Tests learner_ directly, because calling learner() would create an optimizer just to save
    // it. A policy that was never trained gets no optimizer file.
    if (include_optimizer && learner_) learner_->save_state_file((tmp / OPTIMIZER_FILE).string());
  });
}

namespace {

// Both errors name the file and the key, so a bad space can be traced to its entry in the
// checkpoint.
zorvan_core::SpacePtr space_of(const Value& meta, const char* key, const fs::path& file) {
  const Value* v = meta.find(key);
  if (!v) throw zorvan_core::ValueError("Checkpoint file " + file.string() + " has no \"" + key + "\"");
  try {
    return zorvan_core::space_from_value(*v);
  } catch (const std::exception& e) {
    throw zorvan_core::ValueError("Checkpoint file " + file.string() + " has a bad \"" + key + "\": " + e.what());
  }
}

// Loads in order of dependence: metadata, then the module built from it, then the weights, then
// the optimizer state, which needs a learner over the finished module.
PolicyPtr load_policy_dir(const fs::path& dir) {
  const fs::path json = dir / CHECKPOINT_JSON;
  Value meta = read_checkpoint_json(dir, "Policy");
  auto text = [&](const char* key) -> std::string {
    const Value* v = meta.find(key);
    if (!v || !v->is_string())
      throw zorvan_core::ValueError("Checkpoint file " + json.string() + " has no text \"" + key + "\"");
    return v->as_string();
  };
  SingleAgentRLModuleSpec spec;
  const std::string id = text("policy_id");
  check_policy_id(id);
  spec.module_class = text("module_class");
  // The model settings are optional and default to an empty dict, unlike the text fields and the
  // spaces.
  spec.model_config_dict = meta.get("model_config", Value::dict());
  auto obs = space_of(meta, "observation_space", json);
  auto act = space_of(meta, "action_space", json);
  PolicyPtr policy;
  try {
    policy = std::make_shared<Policy>(id, obs, act, spec);
  } catch (const std::exception& e) {
    throw zorvan_core::ValueError("Checkpoint file " + json.string() + " describes a module that cannot be built: " +
                                  e.what());
  }
  const fs::path weights = dir / WEIGHTS_FILE;
  policy->set_weights_checked(load_named_tensors(weights), "Checkpoint file " + weights.string());
  const fs::path optimizer = dir / OPTIMIZER_FILE;
  // The optimizer file is optional, as export_checkpoint may not write one. Calling learner() here
  // creates the learner that receives the state.
  if (fs::exists(optimizer)) policy->learner().load_state_file(optimizer.string());
  return policy;
}

}  // namespace

// Like set_weights, but the caller supplies the wording that says where the weights came from,
// such as a checkpoint file name.
void Policy::set_weights_checked(const NamedTensors& weights, const std::string& where) {
  set_module_weights(*model_, weights, where);
}

// Gives one policy for a "Policy" folder and a PolicyMap for an "Algorithm" folder, so callers
// must handle both results.
FromCheckpointResult Policy::from_checkpoint(const fs::path& dir) {
  const fs::path json = dir / CHECKPOINT_JSON;
  if (!fs::is_directory(dir)) throw zorvan_core::IOError("Checkpoint folder " + dir.string() + " does not exist");
  Value meta = read_checkpoint_json(dir);
  const std::string type = meta.at("type").as_string();
  if (type == "Policy") return load_policy_dir(dir);
  if (type != "Algorithm")
    throw zorvan_core::ValueError("Checkpoint file " + json.string() + " has the unknown type '" + type + "'");
  const Value* ids = meta.find("policy_ids");
  if (!ids || !ids->is_sequence())
    throw zorvan_core::ValueError("Checkpoint file " + json.string() + " has no \"policy_ids\" list");
  PolicyMap map;
  for (const auto& id : ids->items()) {
    if (!id.is_string())
      throw zorvan_core::ValueError("Checkpoint file " + json.string() + " lists a policy id that is not text");
    check_policy_id(id.as_string());
    // Each policy has its own subfolder: the id "a" is read from policies/a under dir. The id is
    // checked before it becomes part of the path. An exception from one policy ends the whole
    // load, so a partly filled map is not returned.
    map.set(id.as_string(), load_policy_dir(dir / "policies" / id.as_string()));
  }
  return map;
}

// --- PolicyMap ---------------------------------------------------------------
void PolicyMap::set(const std::string& id, PolicyPtr policy) {
  // An existing id keeps its position and only its policy is replaced, so keys() stays in order of
  // first insertion.
  for (auto& [k, p] : items_)
    if (k == id) {
      p = std::move(policy);
      return;
    }
  items_.emplace_back(id, std::move(policy));
}

PolicyPtr PolicyMap::find(const std::string& id) const {
  for (auto& [k, p] : items_)
    if (k == id) return p;
  // An unknown id gives null here, while at() throws a KeyError.
  return nullptr;
}

// The reference points into the map's own storage, so adding a policy afterwards can make it
// invalid. Copy the pointer if it must last longer.
const PolicyPtr& PolicyMap::at(const std::string& id) const {
  for (auto& [k, p] : items_)
    if (k == id) return p;
  throw zorvan_core::KeyError(id);
}

std::vector<std::string> PolicyMap::keys() const {
  std::vector<std::string> out;
  for (auto& [k, p] : items_) out.push_back(k);
  return out;
}

}  // namespace zorvan_rl
