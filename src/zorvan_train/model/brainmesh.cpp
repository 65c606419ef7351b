#include "zorvan_train/model/brainmesh.h"

#include "zorvan_rl/ppo_config.h"


namespace zorvan_train::model {

using zorvan_rl::ForwardBatch;
using zorvan_rl::ForwardOutput;

zorvan_rl::RLModuleConfig TorchActionMaskCoordinated::narrowed(zorvan_rl::RLModuleConfig config) {
  config.observation_space = narrow_observation_space(config.observation_space);
  return config;
}

TorchActionMaskCoordinated::TorchActionMaskCoordinated(zorvan_rl::RLModuleConfig config)
    : PPOTorchRLModule(narrowed(std::move(config))),
      layout_(MaskLayout::for_action_space(*config_.action_space)) {}

std::optional<zorvan_rl::FusedForwardSpec> TorchActionMaskCoordinated::fused_forward_spec() const {
  if (module_class() != "TorchActionMaskCoordinated") return std::nullopt;
  return layout_.fused_spec();
}

ForwardOutput TorchActionMaskCoordinated::forward_inference(ForwardBatch& batch) {
  return mask_forward_fn_torch(
      [this](ForwardBatch& b) { return PPOTorchRLModule::forward_inference(b); }, batch, &layout_);
}

ForwardOutput TorchActionMaskCoordinated::forward_exploration(ForwardBatch& batch) {
  return mask_forward_fn_torch(
      [this](ForwardBatch& b) { return PPOTorchRLModule::forward_exploration(b); }, batch, &layout_);
}

ForwardOutput TorchActionMaskCoordinated::forward_train(ForwardBatch& batch) {
  return mask_forward_fn_torch(
      [this](ForwardBatch& b) { return PPOTorchRLModule::forward_train(b); }, batch, &layout_);
}

torch::Tensor TorchActionMaskCoordinated::compute_values(ForwardBatch& batch) {
  if (!batch.obs.is_dict()) return PPOTorchRLModule::compute_values(batch);
  ForwardBatch narrowed_batch;
  narrowed_batch.obs = zorvan_rl::TensorStruct(batch.obs.at("observation"));
  narrowed_batch.extra = batch.extra;
  return PPOTorchRLModule::compute_values(narrowed_batch);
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
