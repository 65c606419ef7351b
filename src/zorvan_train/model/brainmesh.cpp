/*
 * Sets up the coordinated masking module without narrowing at construction, narrows the caller's
 * batch in its value pass, registers the class under its name, and picks the default policy out of
 * a loaded checkpoint.
 */
#include "zorvan_train/model/brainmesh.h"

#include "zorvan_rl/ppo_config.h"

namespace zorvan_train::model {

TorchActionMaskCoordinated::TorchActionMaskCoordinated(zorvan_rl::RLModuleConfig config)
    : ActionMaskRLMBase(std::move(config), "TorchActionMaskCoordinated", /*narrow=*/false) {}

torch::Tensor TorchActionMaskCoordinated::compute_values(zorvan_rl::ForwardBatch& batch) {
  // This replaces the batch's obs in place and drops the mask, so a forward pass that needs the
  // mask must run before this call.
  batch.obs = zorvan_rl::TensorStruct(batch.obs.at("observation"));
  return PPOTorchRLModule::compute_values(batch);
}

void register_coordinated_model_class() {
  zorvan_rl::register_module_class(
      "TorchActionMaskCoordinated", [](const zorvan_rl::RLModuleConfig& c) -> zorvan_rl::RLModulePtr {
        return std::make_shared<TorchActionMaskCoordinated>(c);
      });
}

namespace {
const zorvan_rl::ModuleClassRegistrar<TorchActionMaskCoordinated> kRegisterCoordinated(
    "TorchActionMaskCoordinated");
}

namespace brainmesh {

zorvan_rl::FromCheckpointResult select_default(zorvan_rl::FromCheckpointResult loaded) {
  if (auto* map = std::get_if<zorvan_rl::PolicyMap>(&loaded)) {
    if (auto policy = map->find(zorvan_rl::DEFAULT_POLICY_ID)) return policy;
  }
  return loaded;
}

}  // namespace brainmesh

}  // namespace zorvan_train::model
