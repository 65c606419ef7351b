// The coordinated variant of the action-masking PPO module, for coordinated
// sets and populations: the same masked forward passes as TorchActionMask
// (see brainform.h for the mask rules), with the network initialisation the
// PPO module gives itself (no orthogonal re-initialisation), and a loader
// that takes a checkpoint's "default_policy".
//
// Thread-safety as in brainform.h: an instance belongs to one thread at a
// time; the loader keeps no state.
#pragma once

#include <string>

#include "zorvan_rl/policy.h"
#include "zorvan_rl/rl_module.h"
#include "zorvan_train/model/brainform.h"

namespace zorvan_train::model {

// Registered as "TorchActionMaskCoordinated". The network reads the
// "observation" part of the observation space, like TorchActionMask, so the
// layers fit what the masked forward passes feed them.
class TorchActionMaskCoordinated : public zorvan_rl::PPOTorchRLModule {
 public:
  explicit TorchActionMaskCoordinated(zorvan_rl::RLModuleConfig config);

  zorvan_rl::ForwardOutput forward_inference(zorvan_rl::ForwardBatch& batch) override;
  zorvan_rl::ForwardOutput forward_exploration(zorvan_rl::ForwardBatch& batch) override;
  zorvan_rl::ForwardOutput forward_train(zorvan_rl::ForwardBatch& batch) override;
  // Values of the "observation" part; the mask never reaches the critic.
  torch::Tensor compute_values(zorvan_rl::ForwardBatch& batch) override;
  std::string module_class() const override { return "TorchActionMaskCoordinated"; }
  // The masked forward passes of this class, for the fused CPU path.
  std::optional<zorvan_rl::FusedForwardSpec> fused_forward_spec() const override;

  const MaskLayout& mask_layout() const { return layout_; }

 private:
  static zorvan_rl::RLModuleConfig narrowed(zorvan_rl::RLModuleConfig config);
  MaskLayout layout_;
};

// Idempotent; static registration does the same when this file is linked.
void register_coordinated_model_class();

namespace brainmesh {

// What the skill's checkpoint holds under "default_policy"; when it has no
// such entry (or is a single policy folder), what the load yielded, as it is.
// Load errors propagate.
// The selection on a loaded checkpoint.
zorvan_rl::FromCheckpointResult select_default(zorvan_rl::FromCheckpointResult loaded);
template <typename SkillT>
zorvan_rl::FromCheckpointResult create_model_from_skill(const SkillT& skill) {
  return select_default(zorvan_rl::Policy::from_checkpoint(detail::deref(skill).get_checkpoint_uri()));
}

}  // namespace brainmesh

}  // namespace zorvan_train::model
