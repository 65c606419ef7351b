// Policy: one RL module with its spaces, the inference entry points used by
// skill processors and runners, weights, and the policy checkpoint.
//
// A policy object belongs to one thread at a time (each env runner has its
// own copies; the algorithm's local runner holds the ones `get_policy`
// returns). Inference runs without gradient tracking.
#pragma once

#include <torch/torch.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zorvan_core/spaces.h"
#include "zorvan_core/value.h"
#include "zorvan_rl/distributions.h"
#include "zorvan_rl/learner.h"
#include "zorvan_rl/rl_module.h"
#include "zorvan_rl/sample_batch.h"

namespace zorvan_rl {

struct ComputeActionsResult {
  torch::Tensor actions;             // action tensor layout of distributions.h
  torch::Tensor action_dist_inputs;  // [B, logits] (masked when the module masks)
  torch::Tensor action_logp;         // [B]
  torch::Tensor vf_preds;            // [B]
};

struct SingleActionResult {
  zorvan_core::Value action;  // in the action space's sample form
  double action_logp = 0.0;
  double vf_pred = 0.0;
  torch::Tensor action_dist_inputs;  // [logits]
};

class Policy;
class PolicyMap;
// One policy for a policy folder, the ordered map for an algorithm folder.
using FromCheckpointResult = std::variant<std::shared_ptr<Policy>, PolicyMap>;

class Policy {
 public:
  // Builds the module `spec.module_class` for the spaces. `observation_space`
  // is the environment's (a Dict with "observation"/"action_mask" for
  // masking envs); `hparams` serve learn_on_batch.
  Policy(std::string policy_id, zorvan_core::SpacePtr observation_space,
         zorvan_core::SpacePtr action_space, SingleAgentRLModuleSpec spec,
         PPOLearnerHyperparameters hparams = {}, zorvan_core::Value config = zorvan_core::Value::dict());

  const std::string& policy_id() const { return policy_id_; }
  const zorvan_core::SpacePtr& observation_space() const { return observation_space_; }
  const zorvan_core::SpacePtr& action_space() const { return action_space_; }
  const RLModulePtr& model() const { return model_; }
  const SingleAgentRLModuleSpec& module_spec() const { return spec_; }
  torch::Device device() const { return torch::kCPU; }
  // The old-API distribution hook: always null here (modules supply their
  // distribution classes).
  ActionDistClassPtr dist_class() const { return nullptr; }
  const zorvan_core::Value& config() const { return config_; }

  // One observation in the observation space's sample form.
  SingleActionResult compute_single_action(const zorvan_core::Value& obs, bool explore = true);
  // A batched forward (exploration or inference) with sampled actions.
  ComputeActionsResult compute_actions_from_input_dict(ForwardBatch& input_dict, bool explore = true,
                                                       std::optional<torch::Generator> generator = std::nullopt);
  // Value predictions [B] (the critic alone), without gradient tracking.
  torch::Tensor compute_values(ForwardBatch& input_dict);
  // Flattens observations into a ForwardBatch ("obs" tensor, or the
  // {"observation", "action_mask"} map for a Dict space with those keys).
  ForwardBatch make_forward_batch(const std::vector<zorvan_core::Value>& observations) const;

  NamedTensors get_weights() const;
  // Shape-checked copy; ValueError naming the parameter.
  void set_weights(const NamedTensors& weights);
  // The same, with errors prefixed by `where` (e.g. the file they came from).
  void set_weights_checked(const NamedTensors& weights, const std::string& where);

  // One gradient step on `batch` (PPO loss, this policy's own optimiser).
  zorvan_core::Value learn_on_batch(const SampleBatch& batch);
  // The learner behind learn_on_batch (created on first use).
  PPOLearner& learner();

  // Writes a policy checkpoint folder (checkpoint.json, weights.pt and,
  // with `include_optimizer`, optimizer.pt) via a temporary sibling renamed
  // into place; an existing folder is replaced.
  void export_checkpoint(const std::filesystem::path& dir, bool include_optimizer = true);
  // Loads a policy folder (one policy) or an algorithm folder (every policy,
  // in the algorithm's order). Every tensor's shape is checked against the
  // spaces; a missing, truncated or corrupted file, or shapes that do not
  // fit, throw IOError / ValueError naming the file.
  static FromCheckpointResult from_checkpoint(const std::filesystem::path& dir);

 private:
  std::string policy_id_;
  zorvan_core::SpacePtr observation_space_, action_space_;
  SingleAgentRLModuleSpec spec_;
  PPOLearnerHyperparameters hparams_;
  zorvan_core::Value config_;
  RLModulePtr model_;
  std::shared_ptr<PPOLearner> learner_;
  // The fused inference path (fused_mlp.h), set up on first use.
  std::unique_ptr<FusedActorCritic> fused_;
  bool fused_checked_ = false;
  FusedActorCritic* fused();
};
using PolicyPtr = std::shared_ptr<Policy>;

// Policies in a fixed order (the algorithm's policy order).
class PolicyMap {
 public:
  using Item = std::pair<std::string, PolicyPtr>;
  void set(const std::string& id, PolicyPtr policy);
  PolicyPtr find(const std::string& id) const;  // nullptr when absent
  // Throws KeyError naming the id.
  const PolicyPtr& at(const std::string& id) const;
  bool contains(const std::string& id) const { return find(id) != nullptr; }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  std::vector<std::string> keys() const;
  std::vector<Item>::const_iterator begin() const { return items_.begin(); }
  std::vector<Item>::const_iterator end() const { return items_.end(); }

 private:
  std::vector<Item> items_;
};


}  // namespace zorvan_rl
