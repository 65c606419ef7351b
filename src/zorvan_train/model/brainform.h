// The action-masking PPO policy module every PPO algorithm of the system
// uses, and the loading of trained policies from skill checkpoints.
//
// Observations are the masked layout {"observation": what the network reads,
// "action_mask": 0/1 per action-distribution input}. The network (separate
// actor and critic MLPs) is built for the "observation" part only; the mask
// never enters it: it is added to the logits afterwards as
// max(log(mask), FLOAT_MIN), so a forbidden action's probability is
// practically zero. A row whose mask allows nothing is left unmasked (judged
// per row, so one row never changes another's result). The value branch
// never sees the mask. Only discrete logits are masked; Box parts of an
// action space keep their logits (see MaskLayout).
//
// A module instance belongs to one thread at a time (a runner or the
// learner). The masked pass itself (ActionMaskRLMBase::masked_forward) only
// reads its batch; the module's forward passes then replace the caller's
// "obs" by its "observation" entry, as mask_forward_fn_torch does (callers
// read the narrowed column afterwards), so a batch handed to them must not
// be shared between concurrent calls. The loaders keep no state and may run
// on any thread.
#pragma once

#include <torch/torch.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "zorvan_core/spaces.h"
#include "zorvan_rl/policy.h"
#include "zorvan_rl/rl_module.h"

namespace zorvan_train::model {

namespace detail {
// Skills are passed as references or as (smart) pointers.
template <typename T>
const auto& deref(const T& skill) {
  if constexpr (requires { skill->get_name(); })
    return *skill;
  else
    return skill;
}
}  // namespace detail

// The lowest finite 32-bit float: what a forbidden action's logit is pushed by.
inline constexpr float FLOAT_MIN = std::numeric_limits<float>::lowest();
// The custom model name under which the trainers register TorchActionMask.
inline constexpr const char* CUSTOM_MODEL_NAME = "plexora_action_masking_model";

// Where each action-distribution input (logit) finds its mask entry. The
// mask is a 0/1 vector over the one-hot flattened action space; discrete
// parts map one mask entry to one logit, Box parts (2*D logits: means and
// log-stds) are never masked and their D mask entries are ignored.
struct MaskLayout {
  int64_t mask_dim = 0;    // mask entries per row (the action space's flat_dim)
  int64_t logits_dim = 0;  // action-distribution inputs per row
  // Per logit: its mask index, or -1 when the logit is never masked.
  std::vector<int64_t> logit_to_mask;
  // Mask indices that mask some logit, ascending (the entries the all-zero
  // rule looks at).
  std::vector<int64_t> masked_entries;
  // The two index lists as int64 tensors (unmasked logits point one past
  // the mask), built once so masking allocates no index tensors per call.
  torch::Tensor logit_index, masked_index;

  // Mask and logits line up one to one (purely discrete action spaces).
  bool identity() const;
  // The layout as the fused CPU path reads it.
  zorvan_rl::FusedForwardSpec fused_spec() const;
  // Throws NotImplementedError for action spaces without a distribution.
  static MaskLayout for_action_space(const zorvan_core::Space& action_space);
};

// Adds the mask to `logits` [B, L]: max(log(mask), FLOAT_MIN) on masked
// logits, rows whose masked entries are all zero unchanged. `mask` is
// [B, K] (or [K], or [B, ...] flattened per row) in any numeric type and is
// used in the logits' type. K must be L, the layout's mask_dim, or 1
// (broadcast); anything else is a ValueError naming both sizes.
torch::Tensor apply_action_mask(const torch::Tensor& logits, const torch::Tensor& mask,
                                const MaskLayout* layout = nullptr);

// Observation-space narrowing for masking modules: a Dict space is replaced
// by its "observation" entry (KeyError when it has none); any other space is
// kept as it is.
zorvan_core::SpacePtr narrow_observation_space(const zorvan_core::SpacePtr& space);

using ForwardFn = std::function<zorvan_rl::ForwardOutput(zorvan_rl::ForwardBatch&)>;

// The masked forward pass on a batch that is only read: forward_fn runs on
// a batch of its own whose "obs" is the plain observation (the batch's
// "obs" tensor, or its "observation" entry; "extra" as it is), and when the
// batch carries an "action_mask" the outputs' action_dist_inputs are masked
// by apply_action_mask. A map without "observation" is a KeyError before
// forward_fn runs.
zorvan_rl::ForwardOutput masked_forward(const ForwardFn& forward_fn, const zorvan_rl::ForwardBatch& batch,
                                        const MaskLayout* layout = nullptr);

// The masked forward pass around any forward function:
//  - "obs" a tensor: forward_fn(batch), batch untouched, outputs unmasked;
//  - "obs" a map without "action_mask": "obs" becomes its "observation"
//    entry, outputs unmasked;
//  - otherwise the mask is taken out, "obs" becomes "observation", and the
//    outputs' action_dist_inputs are masked by apply_action_mask.
// Every other output (vf_preds, extras) passes through untouched. A map
// without "observation" is a KeyError before forward_fn runs.
zorvan_rl::ForwardOutput mask_forward_fn_torch(const ForwardFn& forward_fn,
                                               zorvan_rl::ForwardBatch& batch,
                                               const MaskLayout* layout = nullptr);

// Checks that the batch carries the masked observation layout; ValueError
// with the documented messages otherwise (the mask is tested first).
void _check_batch(const zorvan_rl::ForwardBatch& batch);

// The PPO module with masked forward passes: the base of both masking
// modules (TorchActionMask here, TorchActionMaskCoordinated in brainmesh.h).
// Construction narrows the configuration's observation space (see
// narrow_observation_space) before the PPO networks are built from it, so
// they read the "observation" part only, and lays the mask out for the
// action space. Parameter names and order are the PPO module's.
class ActionMaskRLMBase : public zorvan_rl::PPOTorchRLModule {
 public:
  enum class Pass { Inference, Exploration, Train };

  // The masked pass of the PPO networks; `batch` is read, never changed.
  zorvan_rl::ForwardOutput masked_forward(const zorvan_rl::ForwardBatch& batch, Pass pass);
  // Values of the "observation" part only; the mask never reaches the
  // critic, and `batch` is not changed.
  torch::Tensor masked_values(const zorvan_rl::ForwardBatch& batch);

  // The masked pass, then the caller's "obs" narrowed to its "observation"
  // entry (see the header comment).
  zorvan_rl::ForwardOutput forward_inference(zorvan_rl::ForwardBatch& batch) override;
  zorvan_rl::ForwardOutput forward_exploration(zorvan_rl::ForwardBatch& batch) override;
  zorvan_rl::ForwardOutput forward_train(zorvan_rl::ForwardBatch& batch) override;
  torch::Tensor compute_values(zorvan_rl::ForwardBatch& batch) override;
  // The masked forward passes of the registered class, for the fused CPU
  // path; none for a further subclass, which may compute otherwise.
  std::optional<zorvan_rl::FusedForwardSpec> fused_forward_spec() const override;

  const MaskLayout& mask_layout() const { return layout_; }

 protected:
  // `registered_class` is the module_class() of the class built on this base.
  // `narrow` false keeps the configuration's observation space as given.
  ActionMaskRLMBase(zorvan_rl::RLModuleConfig config, std::string registered_class, bool narrow = true);

 private:
  MaskLayout layout_;
  std::string registered_class_;
};

// The masking module of single skills, registered as "TorchActionMask". After
// the PPO networks are built every Linear layer is re-initialised
// orthogonally with gain √2 and zero bias (output layers included).
class TorchActionMask : public ActionMaskRLMBase {
 public:
  explicit TorchActionMask(zorvan_rl::RLModuleConfig config);

  std::string module_class() const override { return "TorchActionMask"; }
  // Orthogonal (gain √2) weights and zero biases on every Linear layer.
  void _ensure_fresh_weights();
};

// Registers TorchActionMask (and the coordinated variant) with the module
// class registry and the custom model name with the model catalog.
// Idempotent; static registration does the same when this file is linked.
void register_model_classes();

// The policy that belongs to `skill` in its checkpoint (the skill's
// get_checkpoint_uri). Loads the checkpoint once.
//  - Default: the policy named like the skill, else "default_policy"; a
//    checkpoint of one policy gives that policy when its id is one of these
//    two. KeyError naming the skill, the location and the ids found when
//    none fits (a single policy of another id included).
//  - Coordinated population: the policy whose id equals the skill's name,
//    else the longest id contained in the name (first in checkpoint order on
//    a tie); Error "Policy <name> not found in checkpoint <location>." when
//    none is contained.
// Load errors (IOError / ValueError naming the file) propagate.
// `skill` is any skill node (reference or pointer) with get_checkpoint_uri
// and get_name.
zorvan_rl::PolicyPtr select_policy(const zorvan_rl::FromCheckpointResult& loaded,
                                   const std::string& skill_name, const std::string& checkpoint_uri,
                                   bool is_coordinated_population);
template <typename SkillT>
zorvan_rl::PolicyPtr create_model_from_skill(const SkillT& skill, bool is_coordinated_population = false) {
  const auto& node = detail::deref(skill);
  const std::string ckpt_path = node.get_checkpoint_uri();
  return select_policy(zorvan_rl::Policy::from_checkpoint(ckpt_path), node.get_name(), ckpt_path,
                       is_coordinated_population);
}

// Loads the policy stored at `checkpoint_uri` to replace `model` (not read
// or changed): the single policy of a policy folder, else the
// "default_policy" entry, else the first policy. Logs the load; a failure is
// logged at error level and rethrown.
zorvan_rl::PolicyPtr load_model_weights(const zorvan_rl::PolicyPtr& model,
                                        const std::string& checkpoint_uri);

}  // namespace zorvan_train::model
