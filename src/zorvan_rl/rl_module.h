// RL modules: the torch networks a policy runs. A module maps a ForwardBatch
// ("obs": a plain tensor or a map {"observation", "action_mask"}) to a
// ForwardOutput ("action_dist_inputs", "vf_preds").
//
// PPOTorchRLModule has separate actor and critic MLPs with fixed submodule
// names — "pi_encoder" (Sequential: Linear, act, Linear, act, …), "pi_head",
// "vf_encoder", "vf_head" — so parameter names are "pi_encoder.0.weight",
// "pi_head.bias", "vf_head.weight", …; ONNX export, weight digests and
// checkpoints rely on them. Weights are orthogonal (gain √2 hidden, 0.01
// policy head, 1.0 value head) with zero biases.
//
// Modules are created through a registry by class name so that checkpoints
// can record "module_class" and rebuild the same class. A module instance is
// used by one thread at a time (a runner or the learner); the registry is
// thread-safe.
#pragma once

#include <torch/torch.h>

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zorvan_core/spaces.h"
#include "zorvan_rl/catalog.h"
#include "zorvan_rl/distributions.h"

namespace zorvan_rl {

using TensorMap = std::map<std::string, torch::Tensor>;

// A column that is either one tensor or a map of named tensors (the masked
// observation layout).
class TensorStruct {
 public:
  TensorStruct() = default;
  TensorStruct(torch::Tensor t) : v_(std::move(t)) {}
  TensorStruct(TensorMap m) : v_(std::move(m)) {}

  bool is_tensor() const { return std::holds_alternative<torch::Tensor>(v_); }
  bool is_dict() const { return std::holds_alternative<TensorMap>(v_); }
  // Throw TypeError when the form differs.
  torch::Tensor& tensor();
  const torch::Tensor& tensor() const;
  TensorMap& dict();
  const TensorMap& dict() const;
  // Dict entry lookup; contains() is false for a tensor.
  bool contains(const std::string& key) const;
  // Throws KeyError naming the key (TypeError when this is a tensor).
  const torch::Tensor& at(const std::string& key) const;
  // Rows (dim 0) of the tensor or of the first entry.
  int64_t rows() const;

 private:
  std::variant<torch::Tensor, TensorMap> v_;
};

struct ForwardBatch {
  static constexpr const char* OBS = "obs";
  TensorStruct obs;
  // Further columns a forward may read (e.g. "actions"); usually empty.
  TensorMap extra;
};

struct ForwardOutput {
  static constexpr const char* ACTION_DIST_INPUTS = "action_dist_inputs";
  static constexpr const char* VF_PREDS = "vf_preds";
  torch::Tensor action_dist_inputs;  // [B, logits]
  torch::Tensor vf_preds;            // [B]; undefined when not computed
  TensorMap extra;
};

// What the fused CPU path (fused_mlp.h) needs to know of a module's forward
// passes beyond its layers: whether the action mask is added to the logits,
// and where each logit finds its mask entry.
struct FusedForwardSpec {
  bool masked = false;
  int64_t mask_dim = 0;                // mask entries per row of the action space
  std::vector<int64_t> logit_to_mask;  // per logit: its mask entry, -1 when never masked
  std::vector<int64_t> masked_entries; // the entries the all-zero rule looks at
};

struct RLModuleConfig {
  zorvan_core::SpacePtr observation_space;  // as the environment reports it
  zorvan_core::SpacePtr action_space;
  zorvan_core::Value model_config = zorvan_core::Value::dict();
};

class RLModule : public torch::nn::Module {
 public:
  explicit RLModule(RLModuleConfig config) : config_(std::move(config)) {}
  ~RLModule() override = default;

  virtual ForwardOutput forward_inference(ForwardBatch& batch) = 0;
  virtual ForwardOutput forward_exploration(ForwardBatch& batch) = 0;
  virtual ForwardOutput forward_train(ForwardBatch& batch) = 0;
  // Value predictions [B].
  virtual torch::Tensor compute_values(ForwardBatch& batch) = 0;

  virtual ActionDistClassPtr get_exploration_action_dist_cls() const = 0;
  virtual ActionDistClassPtr get_inference_action_dist_cls() const = 0;
  virtual ActionDistClassPtr get_train_action_dist_cls() const = 0;

  // The registry name this module was built under ("PPOTorchRLModule", …).
  virtual std::string module_class() const = 0;
  // The configuration as the module uses it (spaces possibly narrowed).
  const RLModuleConfig& config() const { return config_; }

 protected:
  RLModuleConfig config_;
};
using RLModulePtr = std::shared_ptr<RLModule>;

class PPOTorchRLModule : public RLModule {
 public:
  explicit PPOTorchRLModule(RLModuleConfig config);

  ForwardOutput forward_inference(ForwardBatch& batch) override;
  ForwardOutput forward_exploration(ForwardBatch& batch) override;
  ForwardOutput forward_train(ForwardBatch& batch) override;
  torch::Tensor compute_values(ForwardBatch& batch) override;

  ActionDistClassPtr get_exploration_action_dist_cls() const override { return dist_cls_; }
  ActionDistClassPtr get_inference_action_dist_cls() const override { return dist_cls_; }
  ActionDistClassPtr get_train_action_dist_cls() const override { return dist_cls_; }
  std::string module_class() const override { return "PPOTorchRLModule"; }
  // Set when the fused path computes exactly this module's forward passes:
  // for "PPOTorchRLModule" itself (the mask is never read), nullopt for a
  // subclass unless it says otherwise.
  virtual std::optional<FusedForwardSpec> fused_forward_spec() const;

  torch::nn::Sequential pi_encoder{nullptr};
  torch::nn::Linear pi_head{nullptr};
  torch::nn::Sequential vf_encoder{nullptr};
  torch::nn::Linear vf_head{nullptr};

 protected:
  // The plain observation tensor of a batch: "obs" itself, or its
  // "observation" entry for a map (the mask is never read here).
  static const torch::Tensor& observation_of(const ForwardBatch& batch);
  // Orthogonal weights, zero biases (hidden gain √2, policy head 0.01,
  // value head 1.0).
  void reset_weights();
  ActionDistClassPtr dist_cls_;
};

// --- module-class registry -------------------------------------------------
using RLModuleFactory = std::function<RLModulePtr(const RLModuleConfig&)>;

// Registers a module class under `name` (replacing an earlier one). The
// engine registers "PPOTorchRLModule" itself.
void register_module_class(const std::string& name, RLModuleFactory factory);
bool has_module_class(const std::string& name);
// Builds a module; throws KeyError "Unknown RL module class: <name>".
RLModulePtr make_module(const std::string& name, const RLModuleConfig& config);

// Registers T (constructible from RLModuleConfig) under `name` at static
// initialisation: `static ModuleClassRegistrar<TorchActionMask> reg("TorchActionMask");`
template <typename T>
struct ModuleClassRegistrar {
  explicit ModuleClassRegistrar(const std::string& name) {
    register_module_class(name, [](const RLModuleConfig& c) -> RLModulePtr {
      return std::make_shared<T>(c);
    });
  }
};

// --- weights ---------------------------------------------------------------
// Parameters by name in the module's registration order.
using NamedTensors = std::vector<std::pair<std::string, torch::Tensor>>;
// Policy id -> that policy's parameters.
using Weights = std::map<std::string, NamedTensors>;

// Detached CPU copies of the module's parameters.
NamedTensors get_module_weights(const torch::nn::Module& module);
// Copies `weights` into the module's parameters. Every parameter must be
// given with its exact shape; throws ValueError naming `where` and the
// parameter on a missing, extra or mis-shaped tensor (nothing is copied then).
void set_module_weights(torch::nn::Module& module, const NamedTensors& weights,
                        const std::string& where = "weights");

// --- module descriptions -----------------------------------------------------
struct SingleAgentRLModuleSpec {
  std::string module_class = "PPOTorchRLModule";
  zorvan_core::SpacePtr observation_space{};  // null: taken from the env / policy spec
  zorvan_core::SpacePtr action_space{};
  zorvan_core::Value model_config_dict = zorvan_core::Value::dict();
};

struct MultiAgentRLModuleSpec {
  // One spec for every policy (RLlib's single-spec form) …
  std::optional<SingleAgentRLModuleSpec> module_spec;
  // … or one per policy id; a missing id falls back to module_spec.
  std::map<std::string, SingleAgentRLModuleSpec> module_specs;
};

}  // namespace zorvan_rl
