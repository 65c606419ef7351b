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

// Registered as "TorchActionMaskCoordinated": the masked passes of
// ActionMaskRLMBase with the PPO module's own weights. Unlike
// TorchActionMask it keeps the configuration's observation space as given
// (a {"observation", "action_mask"} Dict stays one), and compute_values
// narrows the caller's batch itself: its "obs" column becomes the
// "observation" entry (KeyError / TypeError when there is none, as on a
// batch narrowed before), and the values are those of that entry.
class TorchActionMaskCoordinated : public ActionMaskRLMBase {
 public:
  explicit TorchActionMaskCoordinated(zorvan_rl::RLModuleConfig config);

  std::string module_class() const override { return "TorchActionMaskCoordinated"; }
  torch::Tensor compute_values(zorvan_rl::ForwardBatch& batch) override;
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
