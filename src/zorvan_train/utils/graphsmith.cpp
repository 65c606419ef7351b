/*
 * Writes a PPO policy as an ONNX file that takes exactly one observation row, then compares the
 * file's logits with the module's own. graph_source_of collects parameters, activation and mask
 * layout from the module, build_policy_graph turns them into nodes through GraphBuilder, and
 * check_policy_graph rejects a malformed or dynamically shaped graph. export_policy_to_onnx drives
 * these steps, runs several observation and mask cases through a temporary file and renames it
 * into place. Structural problems and failed runs throw, whereas differing logits are only logged
 * and the file is still delivered.
 */
#include "zorvan_train/utils/graphsmith.h"

#include <onnx/checker.h>
#include <onnx/defs/schema.h>
#include <onnx/onnx_pb.h>
#include <onnx/shape_inference/implementation.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include "zorvan_core/errors.h"
#include "zorvan_core/logging.h"
#include "zorvan_rl/catalog.h"
#include "zorvan_train/model/brainmesh.h"
#include "zorvan_train/utils/heftprint.h"
#include "zorvan_train/utils/onnx_eval.h"
#include "zorvan_train/utils/space_utils.h"

namespace zorvan_train::utils {

namespace {

namespace fs = std::filesystem;
using zorvan_core::NdArray;
using zorvan_core::NotImplementedError;
using zorvan_core::ValueError;

const zorvan_core::Logger& logger() { return zorvan_core::module_logger<"zorvan_train.utils.graphsmith">(); }

// Samples are drawn from a fixed seed so an export is reproducible.
constexpr uint64_t kSampleSeed = 0x5eed;
// The allowed difference is kAtol + kRtol * |file value|: for an output of 2.0 that is 0.00001 +
// 0.002 = 0.00201.
constexpr double kRtol = 1e-3;
constexpr double kAtol = 1e-5;

// ---- parameters ------------------------------------------------------------

struct Linear {
  // Full parameter names as the module gives them; they become the initializer names in the graph.
  std::string weight_name, bias_name;  // bias_name empty when the layer has none
  torch::Tensor weight, bias;          // float32 CPU, [out, in] and [out]
};

// The whole text must be a number: "12" gives 12, while "", "2x" and "0.1" give nullopt.
std::optional<int64_t> parse_index(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The Linear layers under `prefix`: "prefix.weight" (a single layer) or
// "prefix.<i>.weight" (a Sequential), ordered by index.
std::vector<Linear> linears_under(const zorvan_rl::NamedTensors& params, const std::string& prefix) {
  // Keyed by number, so layer 10 follows layer 2 whatever order the parameters arrive in. Gaps are
  // normal, since activation modules take up indices but hold no parameters.
  std::map<int64_t, Linear> by_index;
  std::optional<Linear> single;
  // The trailing dot keeps a longer name that merely starts with the prefix from matching.
  const std::string head = prefix + ".";
  for (const auto& [name, tensor] : params) {
    if (name.rfind(head, 0) != 0) continue;
    const std::string rest = name.substr(head.size());
    // Split at the last dot: "0.weight" gives index "0" and leaf "weight", plain "weight" gives an
    // empty index, and "0.1.weight" gives "0.1", which parse_index refuses.
    const auto dot = rest.rfind('.');
    const std::string leaf = dot == std::string::npos ? rest : rest.substr(dot + 1);
    const std::string index_part = dot == std::string::npos ? "" : rest.substr(0, dot);
    if (leaf != "weight" && leaf != "bias")
      throw NotImplementedError("ONNX export: parameter '" + name + "' is neither a weight nor a bias");
    Linear* layer;
    if (index_part.empty()) {
      if (!single) single = Linear{};
      layer = &*single;
    } else {
      const auto idx = parse_index(index_part);
      if (!idx) throw NotImplementedError("ONNX export: parameter '" + name + "' is not in a Sequential layer");
      // The first of weight and bias to arrive creates the entry and the other completes it, so
      // their order does not matter.
      layer = &by_index[*idx];
    }
    // float_initializer copies the raw bytes, so the tensor must be contiguous float32 on the CPU
    // from here on.
    torch::Tensor t = tensor.detach().to(torch::kCPU, torch::kFloat32).contiguous();
    if (leaf == "weight") {
      layer->weight_name = name;
      layer->weight = t;
    } else {
      layer->bias_name = name;
      layer->bias = t;
    }
  }
  std::vector<Linear> out;
  if (single) {
    // A single layer has no index, so there would be no telling where it belongs in the chain.
    if (!by_index.empty())
      throw ValueError("ONNX export: '" + prefix + "' mixes a single layer and a Sequential");
    out.push_back(*single);
  }
  for (auto& [i, layer] : by_index) out.push_back(layer);
  for (const auto& layer : out) {
    // Weight and bias are known to be complete only after the whole parameter pass, so the shapes
    // are checked here. A bias needs one entry per output, which is the weight's first dimension.
    if (!layer.weight.defined())
      throw ValueError("ONNX export: '" + layer.bias_name + "' has no weight beside it");
    if (layer.weight.dim() != 2)
      throw ValueError("ONNX export: '" + layer.weight_name + "' is not a matrix");
    if (layer.bias.defined() && (layer.bias.dim() != 1 || layer.bias.size(0) != layer.weight.size(0)))
      throw ValueError("ONNX export: '" + layer.bias_name + "' does not fit '" + layer.weight_name + "'");
  }
  return out;
}

// Folds the accepted spellings into the names that activate and activation_of use. Applying it
// twice changes nothing, which matters because build_policy_graph normalises a name that
// graph_source_of has already normalised.
std::string normalised_activation(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (name.empty() || name == "none" || name == "linear" || name == "identity") return "linear";
  if (name == "silu") return "swish";
  if (name == "tanh" || name == "relu" || name == "swish" || name == "elu" || name == "sigmoid") return name;
  throw NotImplementedError("ONNX export: activation '" + name + "' is not supported");
}

// ---- graph building ------------------------------------------------------------

class GraphBuilder {
 public:
  // The graph is borrowed and must outlive the builder.
  explicit GraphBuilder(onnx::GraphProto* graph) : g_(graph) {}

  // Adds a node and returns the name of its output, ready to be the input of the next one. The
  // counter makes generated names unique: a Gemm added first is "Gemm_0" with output "Gemm_0_out".
  // A given output name is used as it is, which is how the graph's outputs get their fixed names.
  std::string node(const std::string& op, const std::vector<std::string>& inputs,
                   const std::string& output = "") {
    onnx::NodeProto* n = g_->add_node();
    n->set_op_type(op);
    n->set_name(op + "_" + std::to_string(counter_));
    for (const auto& in : inputs) n->add_input(in);
    const std::string out = output.empty() ? op + "_" + std::to_string(counter_) + "_out" : output;
    n->add_output(out);
    ++counter_;
    last_ = n;
    return out;
  }
  // The attr_ methods write to the node added last, so they must follow its node() call before any
  // other node is added, and cannot be used before the first one.
  void attr_int(const std::string& name, int64_t v) {
    auto* a = last_->add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INT);
    a->set_i(v);
  }
  void attr_float(const std::string& name, float v) {
    auto* a = last_->add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::FLOAT);
    a->set_f(v);
  }
  void attr_ints(const std::string& name, const std::vector<int64_t>& v) {
    auto* a = last_->add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INTS);
    for (int64_t x : v) a->add_ints(x);
  }

  // Copies the tensor's memory as it lies, so the caller must pass contiguous float32 on the CPU,
  // as linears_under prepares it.
  void float_initializer(const std::string& name, const torch::Tensor& t) {
    onnx::TensorProto* p = g_->add_initializer();
    p->set_name(name);
    p->set_data_type(onnx::TensorProto::FLOAT);
    for (int64_t d : t.sizes()) p->add_dims(d);
    p->set_raw_data(std::string(static_cast<const char*>(t.data_ptr()), t.numel() * sizeof(float)));
  }
  // Returns the name it was given so the call can stand inside a node's input list. The caller
  // keeps names unique within the graph. Empty dims make a scalar.
  std::string float_constant(const std::string& name, const std::vector<float>& values,
                             const std::vector<int64_t>& dims) {
    onnx::TensorProto* p = g_->add_initializer();
    p->set_name(name);
    p->set_data_type(onnx::TensorProto::FLOAT);
    for (int64_t d : dims) p->add_dims(d);
    for (float v : values) p->add_float_data(v);
    return name;
  }
  std::string int64_constant(const std::string& name, const std::vector<int64_t>& values,
                             const std::vector<int64_t>& dims) {
    onnx::TensorProto* p = g_->add_initializer();
    p->set_name(name);
    p->set_data_type(onnx::TensorProto::INT64);
    for (int64_t d : dims) p->add_dims(d);
    for (int64_t v : values) p->add_int64_data(v);
    return name;
  }

  // Every dimension gets a fixed value, which is what ties the file to a single row.
  void value_info(google::protobuf::RepeatedPtrField<onnx::ValueInfoProto>* list, const std::string& name,
                  int32_t elem_type, const std::vector<int64_t>& shape) {
    onnx::ValueInfoProto* v = list->Add();
    v->set_name(name);
    auto* tt = v->mutable_type()->mutable_tensor_type();
    tt->set_elem_type(elem_type);
    for (int64_t d : shape) tt->mutable_shape()->add_dim()->set_dim_value(d);
  }

  onnx::GraphProto* graph() { return g_; }

 private:
  onnx::GraphProto* g_;
  onnx::NodeProto* last_ = nullptr;
  int counter_ = 0;
};

// Expects a normalised name, because whatever matches none of the tests is built as swish.
// "linear" adds no node and returns its input name.
std::string activate(GraphBuilder& b, const std::string& activation, const std::string& x) {
  if (activation == "linear") return x;
  if (activation == "tanh") return b.node("Tanh", {x});
  if (activation == "relu") return b.node("Relu", {x});
  if (activation == "sigmoid") return b.node("Sigmoid", {x});
  if (activation == "elu") {
    const std::string y = b.node("Elu", {x});
    // With alpha 1 the output below zero is exp(x) - 1, about -0.632 at x = -1.
    b.attr_float("alpha", 1.0f);
    return y;
  }
  // swish / silu: x * sigmoid(x)
  return b.node("Mul", {x, b.node("Sigmoid", {x})});
}

// Gemm chain; activation after every layer when `activate_last`, else
// between layers only. Returns the last output and checks widths.
std::string mlp(GraphBuilder& b, const std::vector<Linear>& layers, std::string x, int64_t& width,
                const std::string& activation, bool activate_last) {
  // On entry width is the size of x, and on return that of the last output: from 8, a weight of
  // shape [64, 8] leaves 64. With no layers, x and width come back untouched, so a module without
  // an encoder feeds the observation straight to its head.
  for (size_t i = 0; i < layers.size(); ++i) {
    const Linear& l = layers[i];
    if (l.weight.size(1) != width)
      throw ValueError("ONNX export: '" + l.weight_name + "' takes " + std::to_string(l.weight.size(1)) +
                       " inputs, the layer before gives " + std::to_string(width));
    b.float_initializer(l.weight_name, l.weight);
    std::vector<std::string> ins{x, l.weight_name};
    if (l.bias.defined()) {
      b.float_initializer(l.bias_name, l.bias);
      ins.push_back(l.bias_name);
    }
    x = b.node("Gemm", ins);
    // The module stores weights as [out, in] while Gemm multiplies by [in, out], hence the
    // transpose. It must be set before activate adds a node, or it would land on the activation.
    b.attr_int("transB", 1);
    width = l.weight.size(0);
    // A head leaves its last layer without activation, so logits and values keep their full range.
    if (activate_last || i + 1 < layers.size()) x = activate(b, activation, x);
  }
  return x;
}

// Only these module kinds get mask nodes; for others the graph passes the logits through
// unchanged.
bool module_masks(const zorvan_rl::RLModule& module) {
  return dynamic_cast<const model::TorchActionMask*>(&module) != nullptr ||
         dynamic_cast<const model::TorchActionMaskCoordinated*>(&module) != nullptr;
}

// The activation modules a Sequential encoder may hold, by name.
std::optional<std::string> activation_of(const torch::nn::Module& m) {
  // The names returned must be the normalised ones, since check_encoder compares them with a
  // normalised activation.
  if (m.as<torch::nn::Tanh>()) return "tanh";
  if (m.as<torch::nn::ReLU>()) return "relu";
  if (m.as<torch::nn::Sigmoid>()) return "sigmoid";
  if (m.as<torch::nn::SiLU>()) return "swish";
  if (m.as<torch::nn::ELU>()) return "elu";
  if (m.as<torch::nn::Identity>()) return "linear";
  return std::nullopt;
}

// The encoder must be Linear, act, Linear, act… with the configured act.
void check_encoder(const torch::nn::Sequential& encoder, const std::string& activation, const std::string& name) {
  // Activation modules hold no parameters, so linears_under cannot see them and mlp inserts the
  // configured one instead. This check compares that assumption with the layers actually present.
  // An encoder that was never set has nothing to check.
  if (encoder.is_empty()) return;
  bool expect_linear = true;
  for (const auto& child : encoder->children()) {
    if (child->as<torch::nn::Linear>()) {
      if (!expect_linear && activation != "linear")
        throw NotImplementedError("ONNX export: '" + name + "' has two Linear layers without an activation between");
      // With a "linear" activation no module need stand between two layers, so another Linear may
      // follow directly.
      expect_linear = activation == "linear";
      continue;
    }
    const auto act = activation_of(*child);
    if (!act) throw NotImplementedError("ONNX export: '" + name + "' holds a layer of kind " + child->name());
    if (*act != activation)
      throw NotImplementedError("ONNX export: '" + name + "' uses " + *act + " but the model says " + activation);
    expect_linear = true;
  }
}

bool within_tolerance(double ref, double out) {
  // Equal infinities need this test, because their difference is NaN and would fail the comparison
  // below.
  if (ref == out) return true;  // equal infinities included
  return std::fabs(ref - out) <= kAtol + kRtol * std::fabs(out);
}

// Largest violation of the tolerance; nullopt when everything agrees.
std::optional<double> mismatch(const torch::Tensor& reference, const NdArray& output) {
  const torch::Tensor ref = reference.detach().to(torch::kCPU, torch::kFloat64).contiguous().reshape({-1});
  // Different element counts cannot be compared one by one, so they count as the largest possible
  // mismatch.
  if (ref.numel() != output.size()) return std::numeric_limits<double>::infinity();
  const double* r = ref.data_ptr<double>();
  std::optional<double> worst;
  for (int64_t i = 0; i < output.size(); ++i) {
    const double o = output.get(i);
    if (within_tolerance(r[i], o)) continue;
    // A NaN would defeat the search for the worst value, since no later difference compares
    // greater than it; infinity stands in for it.
    const double diff = std::isnan(r[i] - o) ? std::numeric_limits<double>::infinity() : std::fabs(r[i] - o);
    if (!worst || diff > *worst) worst = diff;
  }
  return worst;
}

// Written like a Python tuple: (4,) for one dimension, (2, 3) for two, () for none.
std::string shape_text(const std::vector<int64_t>& shape) {
  std::string s = "(";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + (shape.size() == 1 ? ",)" : ")");
}

// One validation case: the inputs in file form and the module's outputs.
struct Case {
  // run_outputs may remove the mask from this map, so a feed is not necessarily the same after a
  // run.
  std::map<std::string, NdArray> feed;
  torch::Tensor logits;
};

// The module and the file get the same two tensors. The caller must already have switched the
// module to evaluation mode and gradients off.
Case make_case(zorvan_rl::RLModule& module, const torch::Tensor& obs, const torch::Tensor& mask) {
  Case c;
  c.feed.emplace("observation", to_ndarray(obs));
  c.feed.emplace("action_mask", to_ndarray(mask));
  zorvan_rl::ForwardBatch batch;
  batch.obs = zorvan_rl::TensorMap{{"observation", obs}, {"action_mask", mask}};
  c.logits = module.forward_inference(batch).action_dist_inputs;
  return c;
}

// Being in the target's directory lets the final rename stay on one file system. The process id
// and counter keep simultaneous exports apart: "walk.onnx" may give ".walk.onnx.tmp.4242.0".
fs::path temp_sibling(const fs::path& path) {
  static std::atomic<uint64_t> counter{0};
  return path.parent_path() / ("." + path.filename().string() + ".tmp." + std::to_string(::getpid()) + "." +
                               std::to_string(counter.fetch_add(1)));
}

void write_model(const onnx::ModelProto& model, const fs::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw zorvan_core::IOError("cannot write ONNX file " + path.string());
  if (!model.SerializeToOstream(&out)) throw zorvan_core::IOError("cannot write ONNX file " + path.string());
  // Buffered bytes may reach the disk only on close, so a full disk can show up here after
  // serialising has succeeded.
  out.close();
  if (!out) throw zorvan_core::IOError("cannot write ONNX file " + path.string());
}

void check_component(const std::string& name) {
  // The explicit length 3 keeps the NUL character in the search set; without it the string would
  // end before the NUL.
  const bool bad = name.empty() || name == "." || name == ".." ||
                   name.find_first_of(std::string("/\\\0", 3)) != std::string::npos;
  if (bad)
    throw ValueError("skill name '" + name + "' cannot name a file: it must be one path component");
}

}  // namespace

// ---- public --------------------------------------------------------------------------

PolicyGraphSource graph_source_of(const zorvan_rl::RLModule& module) {
  const auto* ppo = dynamic_cast<const zorvan_rl::PPOTorchRLModule*>(&module);
  if (!ppo)
    throw NotImplementedError("ONNX export supports PPO modules, not " + module.module_class());
  PolicyGraphSource s;
  s.activation = normalised_activation(zorvan_rl::MLPSettings::from_model_config(module.config().model_config).activation);
  // Both encoders are held to the same activation, because the graph source carries just one for
  // actor and critic.
  check_encoder(ppo->pi_encoder, s.activation, "pi_encoder");
  check_encoder(ppo->vf_encoder, s.activation, "vf_encoder");
  for (const auto& item : module.named_parameters(/*recurse=*/true))
    s.parameters.emplace_back(item.key(), item.value());
  const auto& obs_space = model::narrow_observation_space(module.config().observation_space);
  if (!obs_space) throw ValueError("ONNX export: the module has no observation space");
  // The input width from which both the actor and the critic chain start.
  s.observation_dim = obs_space->flat_dim();
  s.layout = model::MaskLayout::for_action_space(*module.config().action_space);
  // A starting value: export_policy_to_onnx replaces it with the size of the mask it really feeds.
  s.mask_width = s.layout.mask_dim;
  s.apply_mask = module_masks(module);
  return s;
}

// Builds the actor, the critic and then the mask step, which needs the actor's logits. Nothing is
// run or checked against the ONNX rules here; that is left to check_policy_graph.
onnx::ModelProto build_policy_graph(const PolicyGraphSource& source) {
  const std::string activation = normalised_activation(source.activation);
  const auto pi_encoder = linears_under(source.parameters, "pi_encoder");
  const auto pi_head = linears_under(source.parameters, "pi_head");
  const auto vf_encoder = linears_under(source.parameters, "vf_encoder");
  const auto vf_head = linears_under(source.parameters, "vf_head");
  // Heads are required, while an encoder without parameters is accepted and simply adds no layers.
  if (pi_head.empty()) throw ValueError("ONNX export: the module has no 'pi_head' parameters");
  if (vf_head.empty()) throw ValueError("ONNX export: the module has no 'vf_head' parameters");

  onnx::ModelProto model;
  model.set_ir_version(8);
  model.set_producer_name("zorvan");
  auto* opset = model.add_opset_import();
  opset->set_domain("");
  opset->set_version(ONNX_OPSET_VERSION);
  onnx::GraphProto* g = model.mutable_graph();
  g->set_name("policy");
  GraphBuilder b(g);

  const int64_t k = source.mask_width;
  b.value_info(g->mutable_input(), "observation", onnx::TensorProto::FLOAT, {1, source.observation_dim});
  // Declared as double because the masks fed in are float64. The input exists even when the graph
  // does no masking, so callers can feed every export the same way.
  b.value_info(g->mutable_input(), "action_mask", onnx::TensorProto::DOUBLE, {1, k});

  // Actor: encoder (activation after every layer), head (between layers only).
  int64_t width = source.observation_dim;
  // width carries on from the encoder to the head, so mlp also checks that the two fit together.
  std::string h = mlp(b, pi_encoder, "observation", width, activation, true);
  const std::string logits = mlp(b, pi_head, h, width, activation, false);
  const int64_t logits_dim = width;
  // The layout maps positions among the logits, so its size matters only when a mask is applied.
  if (source.apply_mask && logits_dim != source.layout.logits_dim)
    throw ValueError("ONNX export: 'pi_head' gives " + std::to_string(logits_dim) +
                     " logits, the action space needs " + std::to_string(source.layout.logits_dim));

  // Critic, which reads the observation only.
  width = source.observation_dim;
  h = mlp(b, vf_encoder, "observation", width, activation, true);
  const std::string value = mlp(b, vf_head, h, width, activation, false);
  // The Reshape below turns [1, 1] into [1], which works for a single value only.
  if (width != 1) throw ValueError("ONNX export: 'vf_head' gives " + std::to_string(width) + " values per row");
  b.node("Reshape", {value, b.int64_constant("vf_preds_shape", {1}, {1})}, "vf_preds");

  // Mask: logits + max(log(mask), FLOAT_MIN) on maskable logits, unless the
  // row allows nothing.
  const auto& layout = source.layout;
  // A mask with one entry per logit is used directly, and a single entry broadcasts over all
  // logits. Any other width goes through the layout's index map.
  const bool via_layout = k != logits_dim && k != 1;
  if (via_layout && (k != layout.mask_dim || layout.logits_dim != logits_dim))
    throw ValueError("ONNX export: a mask of " + std::to_string(k) + " entries does not fit " +
                     std::to_string(logits_dim) + " logits");
  // When there is nothing to mask, Identity only gives the logits their output name.
  if (!source.apply_mask || (via_layout && layout.masked_entries.empty())) {
    b.node("Identity", {logits}, "action_dist_inputs");
  } else {
    // Log and Add work on the same type as the logits, so the double mask is converted to float
    // first.
    const std::string mask = b.node("Cast", {"action_mask"});
    b.attr_int("to", onnx::TensorProto::FLOAT);
    // mapped holds one mask entry per logit; watched holds the entries that decide whether the row
    // allows anything.
    std::string mapped = mask, watched = mask;
    if (via_layout) {
      std::vector<int64_t> idx(layout.logit_to_mask);
      // Logits without a mask entry point one past the mask's end, where the Concat puts a 1, and
      // log(1) = 0 leaves them unchanged. For a mask of 3 entries and a map of [0, 1, 2, -1], the
      // indices become [0, 1, 2, 3]; mask [1, 0, 1] extends to [1, 0, 1, 1], so only the second
      // logit is pushed down.
      for (auto& i : idx)
        if (i < 0) i = k;  // the appended column of ones
      const std::string ext =
          b.node("Concat", {mask, b.float_constant("mask_pad", {1.0f}, {1, 1})});
      b.attr_int("axis", 1);
      mapped = b.node("Gather", {ext, b.int64_constant("mask_logit_index", idx, {logits_dim})});
      b.attr_int("axis", 1);
      const auto n_masked = static_cast<int64_t>(layout.masked_entries.size());
      // Entries outside masked_entries have no say in the all-zero test, so a nonzero value there
      // does not make the row count as allowing something.
      watched = b.node("Gather", {mask, b.int64_constant("mask_masked_index", layout.masked_entries, {n_masked})});
      b.attr_int("axis", 1);
    }
    // An allowed entry of 1 gives log 0, and a forbidden 0 gives minus infinity, which Max
    // replaces with FLOAT_MIN before it is added to the logit.
    const std::string inf_mask =
        b.node("Max", {b.node("Log", {mapped}), b.float_constant("float_min", {model::FLOAT_MIN}, {})});
    const std::string masked = b.node("Add", {logits, inf_mask});
    const std::string largest = b.node("ReduceMax", {b.node("Abs", {watched})});
    // Newer operator sets take the axes of ReduceMax as an input instead of an attribute, so
    // raising ONNX_OPSET_VERSION may require a change here.
    b.attr_ints("axes", {1});
    b.attr_int("keepdims", 1);
    const std::string nothing_allowed = b.node("Equal", {largest, b.float_constant("zero", {0.0f}, {})});
    // The test has shape [1, 1] and broadcasts over the row: all watched entries zero selects the
    // plain logits, anything else the masked ones.
    b.node("Where", {nothing_allowed, logits, masked}, "action_dist_inputs");
  }

  b.value_info(g->mutable_output(), "vf_preds", onnx::TensorProto::FLOAT, {1});
  b.value_info(g->mutable_output(), "action_dist_inputs", onnx::TensorProto::FLOAT, {1, logits_dim});
  return model;
}

void check_policy_graph(onnx::ModelProto& model) {
  try {
    onnx::checker::check_model(model);
  } catch (const std::exception& e) {
    throw zorvan_core::ValidationError("ONNX model", {std::string("checker: ") + e.what()});
  }
  try {
    onnx::ShapeInferenceOptions options(/*check_type=*/true, /*error_mode=*/1, /*data_prop=*/false);
    // Writes the inferred shapes into the model itself, which is why it is taken by non-const
    // reference. The loop below reads them, and the exported file carries them too.
    onnx::shape_inference::InferShapes(model, onnx::OpSchemaRegistry::Instance(), options);
  } catch (const std::exception& e) {
    throw zorvan_core::ValidationError("ONNX model", {std::string("shape inference: ") + e.what()});
  }
  // Every intermediate value must have come out fully static: the file
  // takes exactly one row.
  std::vector<std::string> problems;
  // Collects every problem before throwing, so one error names all the values concerned.
  for (const auto& v : model.graph().value_info()) {
    const auto& tt = v.type().tensor_type();
    if (!tt.has_shape()) {
      problems.push_back("value '" + v.name() + "' has no inferred shape");
      continue;
    }
    for (const auto& d : tt.shape().dim())
      if (!d.has_dim_value()) problems.push_back("value '" + v.name() + "' has a dynamic dimension");
  }
  if (!problems.empty()) throw zorvan_core::ValidationError("ONNX model", problems);
}

namespace {

// The file's outputs on `input_data`. A failed run is tried once more
// without the mask when the feed has one (a graph that declares no mask
// input), and the feed then keeps no mask; a second failure, or a failure
// without a mask to drop, is an error.
std::map<std::string, NdArray> run_outputs(const std::string& save_path, std::map<std::string, NdArray>& input_data) {
  const OnnxEvaluator evaluator = OnnxEvaluator::from_file(save_path);
  // Both outputs are requested although only the logits are compared, so a file that cannot
  // produce "vf_preds" fails here as well.
  const std::vector<std::string> names{"vf_preds", "action_dist_inputs"};
  try {
    return evaluator.run(input_data, names);
  } catch (const std::exception& first) {
    if (input_data.erase("action_mask") == 0)
      throw ValueError("running the exported model " + save_path + " failed: " + first.what());
  }
  try {
    return evaluator.run(input_data, names);
  } catch (const std::exception& e) {
    throw ValueError("running the exported model " + save_path + " without 'action_mask' failed: " + e.what());
  }
}

// How far the file's logits are from `ground_truth` on `input_data`, when
// beyond the tolerance.
std::optional<double> logits_mismatch(const std::string& save_path, std::map<std::string, NdArray>& input_data,
                                      const torch::Tensor& ground_truth) {
  // The reference from at() points into a temporary map that lives until the end of this
  // statement, so the comparison must stay in the same expression.
  return mismatch(ground_truth, run_outputs(save_path, input_data).at("action_dist_inputs"));
}

// A disagreement is reported, never raised: the file stays as written.
void report_agreement(const std::string& save_path, std::optional<double> worst) {
  if (worst) {
    logger()->warn("PyTorch and ONNX Runtime results are not equal!");
    // The message spells out the tolerance as text, so a change of kAtol or kRtol has to be
    // repeated here.
    logger()->debug("ONNX export {}: action_dist_inputs differ by up to {} (allowed: 1e-05 + 0.001 * |value|)",
                    save_path, *worst);
    return;
  }
  logger()->debug("Exported model has been tested with ONNXRuntime, and the result match!");
}

}  // namespace

// Works on the file at save_path, and ground_truth must come from the same inputs. input_data may
// lose its "action_mask" on the way, see run_outputs.
void validate_onnx_model(const onnx::ModelProto& /*onnx_model*/, const std::string& save_path,
                         std::map<std::string, NdArray>& input_data, const torch::Tensor& ground_truth) {
  report_agreement(save_path, logits_mismatch(save_path, input_data, ground_truth));
}

namespace {

// A mask of ones shaped like the action space's masks, for observations
// that carry none: the mask space's shape, else (n,) of a discrete space,
// else the space's own shape, else (1,). Any failure on the way gives (1,).
NdArray default_action_mask(const zorvan_core::SpacePtr& action_space) {
  std::vector<int64_t> shape{1};
  if (!action_space) {
    logger()->warn("Action space not available, using default action_mask shape (1,)");
    return NdArray::full(zorvan_core::DType::Float64, shape, 1.0);
  }
  try {
    // Tried in this order, a Discrete space of 4 actions whose mask space is not a Box gives [1,
    // 1, 1, 1].
    const zorvan_core::SpacePtr mask_space = action_space->get_action_mask_space();
    if (const auto* box = zorvan_core::space_as<zorvan_core::Box>(mask_space))
      shape = box->shape();
    else if (const auto* discrete = zorvan_core::space_as<zorvan_core::Discrete>(action_space))
      shape = {discrete->n()};
    else if (const auto* own = zorvan_core::space_as<zorvan_core::Box>(action_space))
      shape = own->shape();
    NdArray mask = NdArray::full(zorvan_core::DType::Float64, shape, 1.0);
    logger()->debug("Created default action_mask with shape {} (batch expanded) for ONNX export", shape_text(shape));
    return mask;
  } catch (const std::exception& e) {
    logger()->warn("Could not create default action_mask: {}. Using shape (1,) as fallback.", e.what());
    // Names the shape afresh, because the variable may already hold the one that failed.
    return NdArray::full(zorvan_core::DType::Float64, {1}, 1.0);
  }
}

}  // namespace

// The directory of path must exist already. The module's mode is switched during the export, so
// nothing else may be using the module meanwhile.
OnnxExportResult export_policy_to_onnx(const zorvan_rl::Policy& policy, const fs::path& path,
                                       const std::optional<zorvan_core::SpacePtr>& skill_action_space) {
  const zorvan_rl::RLModulePtr& module_ptr = policy.model();
  if (!module_ptr) throw ValueError("the policy has no model to export");
  zorvan_rl::RLModule& module = *module_ptr;
  // Evaluation mode for the reference outputs; the caller's mode comes back
  // afterwards, since training usually goes on after an export.
  struct ModeGuard {
    // Restoring in the destructor covers every exit, including the exceptions thrown by the checks
    // below.
    zorvan_rl::RLModule& m;
    bool was_training;
    ~ModeGuard() { m.train(was_training); }
  } mode_guard{module, module.is_training()};
  // Must come after the guard has read is_training(), or the guard would record evaluation mode
  // and leave the module in it.
  module.eval();
  torch::NoGradGuard no_grad;

  PolicyGraphSource source = graph_source_of(module);

  // The sample: the observation part flattened, and the sampled mask when
  // the observation carries one, else a mask of ones.
  std::mt19937_64 rng(kSampleSeed);
  const zorvan_core::SpacePtr& obs_space = policy.observation_space();
  if (!obs_space) throw ValueError("the policy has no observation space");
  const zorvan_core::Value sample = obs_space->sample(rng);
  zorvan_core::SpacePtr net_space = obs_space;
  NdArray obs_flat, mask_flat;
  bool sampled_mask = false;
  // With an "observation" part, the network reads that part alone; otherwise the whole sample is
  // flattened. net_space remembers which, since the second observation is drawn from it.
  if (const auto* dict = zorvan_core::space_as<zorvan_core::DictSpace>(obs_space); dict && dict->get("observation")) {
    net_space = dict->at("observation");
    obs_flat = net_space->flatten_sample(sample.at("observation"));
    if (sample.contains("action_mask")) {
      mask_flat = flatten_object_numpy(sample.at("action_mask")).astype(zorvan_core::DType::Float64);
      sampled_mask = true;
    }
  } else {
    obs_flat = obs_space->flatten_sample(sample);
  }
  // A skill's own action space takes precedence over the policy's. It may be given but null, in
  // which case the mask falls back to shape (1,).
  if (!sampled_mask) mask_flat = default_action_mask(skill_action_space ? *skill_action_space : policy.action_space());
  if (obs_flat.size() != source.observation_dim)
    throw ValueError("ONNX export: observations have " + std::to_string(obs_flat.size()) +
                     " values, the network reads " + std::to_string(source.observation_dim));
  // Must precede the graph build, which declares the mask input with this width. The (1,)
  // fallback, for instance, yields a single entry that broadcasts over all logits.
  source.mask_width = mask_flat.size();

  onnx::ModelProto model = build_policy_graph(source);
  check_policy_graph(model);

  // Validation cases: the sample, a second observation with a mask that
  // forbids some actions, an all-zero mask, and all ones.
  const int64_t k = mask_flat.size();
  // Observations become float32 and masks stay float64, matching the input types the graph
  // declares.
  const torch::Tensor obs0 = to_tensor(obs_flat).to(torch::kFloat32).reshape({1, -1});
  const torch::Tensor mask0 = to_tensor(mask_flat).reshape({1, k});
  const torch::Tensor obs1 = to_tensor(net_space->flatten_sample(net_space->sample(rng))).to(torch::kFloat32).reshape({1, -1});
  torch::Tensor partial = torch::ones({1, k}, torch::kFloat64);
  // Shares the generator with both observation samples, so an extra draw anywhere earlier changes
  // this mask.
  std::bernoulli_distribution forbid(0.5);
  // Starts at 1 so that entry 0 stays allowed and this case cannot turn into the all-zero one.
  // With a single entry the mask is simply all ones.
  for (int64_t i = 1; i < k; ++i)
    if (forbid(rng)) partial[0][i] = 0.0;
  std::vector<Case> cases;
  cases.push_back(make_case(module, obs0, mask0));
  cases.push_back(make_case(module, obs1, partial));
  // In a masking graph, this is the case that reaches the branch returning unmasked logits.
  cases.push_back(make_case(module, obs0, torch::zeros({1, k}, torch::kFloat64)));
  cases.push_back(make_case(module, obs1, torch::ones({1, k}, torch::kFloat64)));

  const fs::path tmp = temp_sibling(path);
  std::string digest;
  try {
    write_model(model, tmp);
    onnx::ModelProto loaded;
    {
      // Parsing the file back makes the check below apply to the bytes on disk, not to the model
      // in memory.
      std::ifstream in(tmp, std::ios::binary);
      if (!in || !loaded.ParseFromIstream(&in))
        throw zorvan_core::IOError("cannot read back ONNX file " + tmp.string());
    }
    onnx::checker::check_model(loaded);
    // The sample and the further masks are one check: one verdict.
    std::optional<double> worst;
    // Stops at the first case that disagrees, so the reported difference is the largest within
    // that case, not over all of them.
    for (Case& c : cases) {
      worst = logits_mismatch(tmp.string(), c.feed, c.logits);
      if (worst) break;
    }
    // Logged under the final path although the temporary file was run, as the latter's name is
    // gone after the rename. A mismatch does not stop the rename.
    report_agreement(path.string(), worst);
    // The digest of the bytes that were validated, taken before they are in place.
    digest = sha256_file_hex(tmp);
    // Replaces an earlier export in one step; until then, and after any failure before it, the old
    // file is untouched.
    fs::rename(tmp, path);
  } catch (...) {
    std::error_code ec;
    // The error_code form does not throw, so a failed clean-up cannot hide the error being passed
    // on.
    fs::remove(tmp, ec);
    throw;
  }
  return OnnxExportResult{path, digest};
}

// For "ckpt/run1" and "walk" the result is "ckpt/run1/walk.onnx". The skill name is checked first,
// so it cannot lead out of that location.
fs::path onnx_path_for(const std::string& checkpoint_uri, const std::string& skill_name) {
  check_component(skill_name);
  if (checkpoint_uri.empty())
    throw ValueError("skill '" + skill_name + "' has no checkpoint location for its ONNX file");
  // Joined as they are: a location ending in "/" gives a doubled separator.
  return fs::path(checkpoint_uri + "/" + skill_name + ".onnx");
}

OnnxExportResult export_policy_to_skill_location(const zorvan_rl::Policy& policy, const std::string& checkpoint_uri,
                                                 const std::string& skill_name,
                                                 const std::optional<zorvan_core::SpacePtr>& skill_action_space) {
  const fs::path path = onnx_path_for(checkpoint_uri, skill_name);
  // The export writes its temporary file beside the target and does not create directories, so
  // they are made here. Existing ones are no error.
  if (!path.parent_path().empty()) fs::create_directories(path.parent_path());
  return export_policy_to_onnx(policy, path, skill_action_space);
}

}  // namespace zorvan_train::utils
