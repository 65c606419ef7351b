// The PPO model catalog: builds the networks of a PPO module from the
// observation space, the action space and the model configuration
// ("fcnet_hiddens": hidden sizes, default [256, 256]; "fcnet_activation":
// "tanh" (default), "relu" or "linear"), and picks the action distribution.
// Also the process-wide custom-model registry (name -> module class name).
// Catalog objects are cheap and not shared; the registry is thread-safe.
#pragma once

#include <torch/torch.h>

#include <string>
#include <vector>

#include "zorvan_core/spaces.h"
#include "zorvan_rl/distributions.h"

namespace zorvan_rl {

// Reads "fcnet_hiddens" / "fcnet_activation" with their defaults; throws
// ValueError naming the key on a malformed value.
struct MLPSettings {
  std::vector<int64_t> hiddens{256, 256};
  std::string activation = "tanh";
  static MLPSettings from_model_config(const zorvan_core::Value& model_config);
};

class PPOCatalog {
 public:
  // `observation_space` is the space the network reads (for masking modules:
  // the "observation" part only).
  PPOCatalog(zorvan_core::SpacePtr observation_space, zorvan_core::SpacePtr action_space,
             zorvan_core::Value model_config);

  // Sequential of Linear, activation, Linear, activation, ... (an empty
  // Sequential when there are no hidden layers).
  torch::nn::Sequential build_pi_encoder() const;
  torch::nn::Sequential build_vf_encoder() const;
  torch::nn::Linear build_pi_head() const;  // -> required_logits_dim(action_space)
  torch::nn::Linear build_vf_head() const;  // -> 1
  ActionDistClassPtr get_action_dist_cls() const { return dist_cls_; }

  int64_t observation_dim() const { return obs_dim_; }
  int64_t encoder_output_dim() const;
  const MLPSettings& settings() const { return settings_; }
  const zorvan_core::SpacePtr& observation_space() const { return observation_space_; }
  const zorvan_core::SpacePtr& action_space() const { return action_space_; }

 private:
  torch::nn::Sequential build_encoder() const;
  zorvan_core::SpacePtr observation_space_, action_space_;
  zorvan_core::Value model_config_;
  MLPSettings settings_;
  int64_t obs_dim_;
  ActionDistClassPtr dist_cls_;
};

// Custom model names ("plexora_action_masking_model") mapped to registered
// module class names ("TorchActionMask").
class ModelCatalog {
 public:
  static void register_custom_model(const std::string& name, const std::string& module_class);
  // The module class registered under `name`; throws KeyError naming it.
  static std::string get_custom_model(const std::string& name);
  static bool has_custom_model(const std::string& name);
};

}  // namespace zorvan_rl
