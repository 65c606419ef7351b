/*
 * Runs separate policy and value networks over observation batches, builds such modules by class
 * name, and copies parameters out of and into them. The constructor sizes the networks from the
 * observation space; at run time the matching tensor is picked from the batch, shaped into float
 * rows, and sent through an encoder and its head. Module factories sit in a process-wide map
 * behind one mutex. Weights travel as name and tensor pairs, and loading checks the full set
 * before the first write.
 */
#include "zorvan_rl/rl_module.h"

#include <cmath>
#include <mutex>
#include <set>
#include <sstream>

#include "zorvan_core/errors.h"

namespace zorvan_rl {

// --- TensorStruct ------------------------------------------------------------
torch::Tensor& TensorStruct::tensor() {
  if (!is_tensor()) throw zorvan_core::TypeError("column holds a map of tensors, not a tensor");
  return std::get<torch::Tensor>(v_);
}
const torch::Tensor& TensorStruct::tensor() const {
  if (!is_tensor()) throw zorvan_core::TypeError("column holds a map of tensors, not a tensor");
  return std::get<torch::Tensor>(v_);
}
TensorMap& TensorStruct::dict() {
  if (!is_dict()) throw zorvan_core::TypeError("column holds a tensor, not a map of tensors");
  return std::get<TensorMap>(v_);
}
const TensorMap& TensorStruct::dict() const {
  if (!is_dict()) throw zorvan_core::TypeError("column holds a tensor, not a map of tensors");
  return std::get<TensorMap>(v_);
}
bool TensorStruct::contains(const std::string& key) const {
  return is_dict() && std::get<TensorMap>(v_).count(key) > 0;
}
const torch::Tensor& TensorStruct::at(const std::string& key) const {
  const auto& m = dict();
  auto it = m.find(key);
  if (it == m.end()) throw zorvan_core::KeyError(key);
  return it->second;
}
// A default-built column holds an undefined tensor and counts 0 rows, as does a scalar. For a map,
// the first defined non-scalar entry in key order decides and the others are not compared:
// "action_mask" [4, 2] beside "observation" [4, 8] gives 4 from the mask.
int64_t TensorStruct::rows() const {
  if (is_tensor()) {
    const auto& t = std::get<torch::Tensor>(v_);
    return t.defined() && t.dim() > 0 ? t.size(0) : 0;
  }
  const auto& m = std::get<TensorMap>(v_);
  for (auto& [k, t] : m)
    if (t.defined() && t.dim() > 0) return t.size(0);
  return 0;
}

// --- PPOTorchRLModule --------------------------------------------------------
namespace {

// The part of the observation the networks read: the "observation" entry of a
// masked Dict space, else the whole space.
zorvan_core::SpacePtr network_space(const zorvan_core::SpacePtr& space) {
  if (auto* d = zorvan_core::space_as<zorvan_core::DictSpace>(space)) {
    // A Dict space without this entry falls through and is used whole.
    if (auto inner = d->get("observation")) return inner;
  }
  return space;
}

// Sequential::forward throws when it has no layers, so an empty encoder acts as the identity and
// the head reads the observation directly.
torch::Tensor run(torch::nn::Sequential& seq, torch::Tensor x) {
  return seq->is_empty() ? x : seq->forward(x);
}

}  // namespace

PPOTorchRLModule::PPOTorchRLModule(RLModuleConfig config) : RLModule(std::move(config)) {
  // Only the catalog sees the narrowed space; config_ keeps the space as it was passed in.
  PPOCatalog catalog(network_space(config_.observation_space), config_.action_space,
                     config_.model_config);
  // The names given here become the parameter name prefixes, and the order of these calls is the
  // order in which get_module_weights lists them. reset_weights must come last because it
  // dereferences the four submodules.
  pi_encoder = register_module("pi_encoder", catalog.build_pi_encoder());
  pi_head = register_module("pi_head", catalog.build_pi_head());
  vf_encoder = register_module("vf_encoder", catalog.build_vf_encoder());
  vf_head = register_module("vf_head", catalog.build_vf_head());
  dist_cls_ = catalog.get_action_dist_cls();
  reset_weights();
}

void PPOTorchRLModule::reset_weights() {
  torch::NoGradGuard no_grad;
  auto init_linear = [](torch::nn::Linear& l, double gain) {
    torch::nn::init::orthogonal_(l->weight, gain);
    if (l->bias.defined()) torch::nn::init::zeros_(l->bias);
  };
  const double hidden_gain = std::sqrt(2.0);
  for (auto* seq : {&pi_encoder, &vf_encoder}) {
    // children() yields direct children only, so a Linear nested inside another container would
    // keep its default weights. Layers of other types give a null cast and are skipped.
    for (auto& m : (*seq)->children()) {
      if (auto* lin = m->as<torch::nn::Linear>()) {
        torch::nn::init::orthogonal_(lin->weight, hidden_gain);
        if (lin->bias.defined()) torch::nn::init::zeros_(lin->bias);
      }
    }
  }
  // The tiny gain keeps the first action inputs close to zero: a feature vector of norm 5 gives
  // outputs of norm at most 0.05, so untrained features barely favour an action.
  init_linear(pi_head, 0.01);
  init_linear(vf_head, 1.0);
}

// Returns a reference into the batch, so the batch must outlive its use. A map without
// "observation" raises KeyError.
const torch::Tensor& PPOTorchRLModule::observation_of(const ForwardBatch& batch) {
  if (batch.obs.is_dict()) return batch.obs.at("observation");
  return batch.obs.tensor();
}

namespace {
// A 1-D tensor is taken as one observation, so [8] becomes [1, 8]; [32, 4, 4, 3] becomes [32, 48].
// Input that is already 2-D float32 comes back sharing its storage.
torch::Tensor as_rows(const torch::Tensor& obs) {
  auto x = obs.dim() == 1 ? obs.unsqueeze(0) : obs;
  if (x.dim() > 2) x = x.flatten(1);
  return x.scalar_type() == torch::kFloat32 ? x : x.to(torch::kFloat32);
}
}  // namespace

ForwardOutput PPOTorchRLModule::forward_train(ForwardBatch& batch) {
  auto x = as_rows(observation_of(batch));
  ForwardOutput out;
  out.action_dist_inputs = pi_head->forward(run(pi_encoder, x));
  // Squeezing only the last dimension turns [B, 1] into [B] and keeps the batch dimension when B
  // is 1.
  out.vf_preds = vf_head->forward(run(vf_encoder, x)).squeeze(-1);
  return out;
}

// Both calls dispatch virtually, so a subclass that overrides forward_train changes exploration
// and inference too. Gradient recording follows the mode the caller has set.
ForwardOutput PPOTorchRLModule::forward_exploration(ForwardBatch& batch) { return forward_train(batch); }
ForwardOutput PPOTorchRLModule::forward_inference(ForwardBatch& batch) { return forward_train(batch); }

// Runs the critic half of forward_train alone, skipping the policy network.
torch::Tensor PPOTorchRLModule::compute_values(ForwardBatch& batch) {
  auto x = as_rows(observation_of(batch));
  return vf_head->forward(run(vf_encoder, x)).squeeze(-1);
}

std::optional<FusedForwardSpec> PPOTorchRLModule::fused_forward_spec() const {
  // The test uses the virtual name, so a subclass with different forward passes must override
  // module_class() or this method to keep off the fused path.
  if (module_class() != "PPOTorchRLModule") return std::nullopt;
  return FusedForwardSpec{};
}

// --- registry ----------------------------------------------------------------
namespace {
// Function-local statics are built on first use, which lets a ModuleClassRegistrar in another
// source file register during static initialisation, whatever the order.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, RLModuleFactory>& registry() {
  static std::map<std::string, RLModuleFactory> r;
  return r;
}
}  // namespace

void register_module_class(const std::string& name, RLModuleFactory factory) {
  std::lock_guard lock(registry_mutex());
  registry()[name] = std::move(factory);
}

bool has_module_class(const std::string& name) {
  if (name == "PPOTorchRLModule") return true;
  std::lock_guard lock(registry_mutex());
  return registry().count(name) > 0;
}

RLModulePtr make_module(const std::string& name, const RLModuleConfig& config) {
  // The factory is copied under the lock and called after it is released, since a factory that
  // itself used the registry would deadlock on the non-recursive mutex.
  RLModuleFactory factory;
  {
    std::lock_guard lock(registry_mutex());
    auto it = registry().find(name);
    if (it != registry().end()) factory = it->second;
  }
  if (!factory) {
    // Reached only when no usable factory is registered, so an entry under this name takes
    // precedence over the built-in class.
    if (name == "PPOTorchRLModule") return std::make_shared<PPOTorchRLModule>(config);
    throw zorvan_core::KeyError("Unknown RL module class: " + name);
  }
  return factory(config);
}

// --- weights -----------------------------------------------------------------
NamedTensors get_module_weights(const torch::nn::Module& module) {
  NamedTensors out;
  // to(kCPU) returns the same tensor when it is already on the CPU; clone() is what stops later
  // training steps from changing the result.
  for (const auto& item : module.named_parameters(true))
    out.emplace_back(item.key(), item.value().detach().to(torch::kCPU).clone());
  return out;
}

namespace {
std::string shape_text(c10::IntArrayRef s) {
  std::ostringstream o;
  o << "[";
  for (size_t i = 0; i < s.size(); ++i) o << (i ? ", " : "") << s[i];
  o << "]";
  return o.str();
}
}  // namespace

void set_module_weights(torch::nn::Module& module, const NamedTensors& weights, const std::string& where) {
  // These are handles sharing storage with the module, so the copy_ calls below update the live
  // parameters.
  auto params = module.named_parameters(true);
  std::set<std::string> seen;
  for (const auto& [name, t] : weights) {
    auto* p = params.find(name);
    if (!p)
      throw zorvan_core::ValueError(where + ": unexpected parameter '" + name + "' for module " +
                                    "with parameters of another layout");
    if (!t.defined() || p->sizes() != t.sizes())
      throw zorvan_core::ValueError(where + ": parameter '" + name + "' has shape " +
                                    (t.defined() ? shape_text(t.sizes()) : "<none>") +
                                    ", the module needs " + shape_text(p->sizes()));
    seen.insert(name);
  }
  // The first loop rejects unknown names and this one rejects absent ones, so past this point the
  // two name sets are equal.
  for (const auto& item : params)
    if (!seen.count(item.key()))
      throw zorvan_core::ValueError(where + ": parameter '" + item.key() + "' is missing");
  // Autograd refuses in-place writes to leaf tensors that require gradients, so recording must be
  // off for the copies.
  torch::NoGradGuard no_grad;
  for (const auto& [name, t] : weights) {
    auto* p = params.find(name);
    p->copy_(t.to(p->dtype()));
  }
}

}  // namespace zorvan_rl
