// ONNX export of trained policies. The exporter writes the policy network as
// an ONNX graph itself (opset 15, weights stored in the file, one row per
// call):
//
//   inputs   "observation"        float32 [1, d]  the flattened observation
//                                                 (Space::flatten_sample of the
//                                                 "observation" part)
//            "action_mask"        float64 [1, k]  1 allowed, 0 forbidden, over
//                                                 the one-hot flattened action
//                                                 space
//   outputs  "vf_preds"           float32 [1]     value estimate
//            "action_dist_inputs" float32 [1, L]  masked logits
//
// The mask rules are those of the masking modules (brainform.h): logits +
// max(log(mask), FLOAT_MIN) on discrete logits, Box logits never masked, and
// a mask that allows nothing leaves the logits unmasked — all inside the
// graph. Initializers carry the module's parameter names.
//
// Every file is checked before it is put in place: ONNX's checker, strict
// shape inference, and a run of our evaluator (onnx_eval.h) on several
// inputs (the sampled mask, a partly forbidding mask, an all-zero mask)
// compared with the module. The file is written to a temporary sibling and
// renamed into place once the checker and the runs pass, so a failed export
// never leaves a broken file at the path; logits that differ from the
// module's beyond the tolerance are a warning, and that file is put in place
// as well. The SHA-256 of the file is returned.
//
// Export runs on the caller's thread and uses the module exclusively for its
// duration (in evaluation mode; its previous mode is restored afterwards).
#pragma once

#include <torch/torch.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "zorvan_core/ndarray.h"
#include "zorvan_rl/policy.h"
#include "zorvan_rl/rl_module.h"
#include "zorvan_train/model/brainform.h"

namespace onnx {
class ModelProto;
}

namespace zorvan_train::utils {

inline constexpr int64_t ONNX_OPSET_VERSION = 15;

// What the graph is built from: the module's named parameters
// ("pi_encoder.0.weight", "pi_head.bias", "vf_encoder.2.weight", …; encoder
// layers are each followed by the activation, head layers are not), the
// activation name ("tanh", "relu", "linear", "swish"/"silu", "elu",
// "sigmoid"), the input widths and the mask rule.
struct PolicyGraphSource {
  zorvan_rl::NamedTensors parameters;
  std::string activation = "tanh";
  int64_t observation_dim = 0;
  int64_t mask_width = 0;        // k of the "action_mask" input
  bool apply_mask = true;        // false for modules that do not mask
  model::MaskLayout layout;      // of the policy's action space
};

// Reads a PPO module (PPOTorchRLModule or a subclass); NotImplementedError
// for modules of another structure or an activation the exporter lacks.
PolicyGraphSource graph_source_of(const zorvan_rl::RLModule& module);

// Builds the graph; ValueError naming the parameter when the parameters do
// not chain (missing layer, shapes that do not fit).
onnx::ModelProto build_policy_graph(const PolicyGraphSource& source);

// ONNX's checker and strict shape inference; the inferred output shapes
// must be the declared ones. Throws zorvan_core::ValidationError naming the
// problem.
void check_policy_graph(onnx::ModelProto& model);

struct OnnxExportResult {
  std::filesystem::path path;
  std::string sha256;  // lowercase hex of the written file
};

// Exports `policy`'s module to `path` (see the file comment). When the
// policy's observations carry no mask, the sample's mask is all ones of the
// mask shape of `skill_action_space` (the policy's own action space when
// not given); a null space is logged as not available and gives shape (1,).
OnnxExportResult export_policy_to_onnx(const zorvan_rl::Policy& policy, const std::filesystem::path& path,
                                       const std::optional<zorvan_core::SpacePtr>& skill_action_space = std::nullopt);

// The skill's ONNX file: <checkpoint location> + "/" + <skill name> +
// ".onnx", joined as text (a location ending in "/" keeps its doubled
// separator), the name taken as one path component (ValueError when it is
// empty, "." / "..", or holds a separator). A missing location directory is
// created. `agent` is accepted for the callers' convenience and not read.
// `skill` is any skill node (reference or pointer) with get_checkpoint_uri
// and get_name.
// The path export_policy_and_skill_to_onnx writes.
std::filesystem::path onnx_path_for(const std::string& checkpoint_uri, const std::string& skill_name);
OnnxExportResult export_policy_to_skill_location(
    const zorvan_rl::Policy& policy, const std::string& checkpoint_uri, const std::string& skill_name,
    const std::optional<zorvan_core::SpacePtr>& skill_action_space = std::nullopt);
template <typename SkillT, typename AgentT = std::nullptr_t>
OnnxExportResult export_policy_and_skill_to_onnx(const zorvan_rl::Policy& policy, const SkillT& skill,
                                                 const AgentT& /*agent*/ = nullptr) {
  const auto& node = model::detail::deref(skill);
  return export_policy_to_skill_location(policy, node.get_checkpoint_uri(), node.get_name(), node.get_action_space());
}

// Runs the file at `save_path` on `input_data` ("observation",
// "action_mask") and compares "action_dist_inputs" with `ground_truth`: each
// element within 1e-5 + 1e-3 * |file output|. A disagreement is logged as
// the warning "PyTorch and ONNX Runtime results are not equal!" (the largest
// difference at debug level) and the call returns normally; agreement is
// logged at debug level. A failed run is run again without the mask when
// `input_data` has one, which it then no longer holds (so a model that
// declares no "action_mask" input is compared on the observation alone); a
// failure of that second run, or of a first run without a mask, is an error
// (ValueError). `onnx_model` is the loaded model and is not read.
void validate_onnx_model(const onnx::ModelProto& onnx_model, const std::string& save_path,
                         std::map<std::string, zorvan_core::NdArray>& input_data, const torch::Tensor& ground_truth);

}  // namespace zorvan_train::utils
