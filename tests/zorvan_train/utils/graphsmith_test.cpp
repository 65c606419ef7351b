/*
 * Exports small policies to ONNX files and checks that each file computes what its module
 * computes. A test describes a policy with `ExportSetup`, builds it with `make_policy`, and
 * exports it for a skill whose checkpoint location is a temporary directory. `cases_for` records
 * the module's own outputs for chosen masks; `OnnxEvaluator` then runs the file on the same inputs
 * and `expect_close` compares the two. Other tests cover file naming, the default mask, and what
 * validation does with files that disagree or fail to run. The last test hands the files to ONNX
 * Runtime in a child process, and is skipped where that is not installed.
 */
#include "zorvan_train/utils/graphsmith.h"

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>
#include <spdlog/sinks/ostream_sink.h>

#include <unistd.h>

#include <cstdlib>
#include <set>
#include <fstream>
#include <sstream>

#include "support/test_support.h"
#include "support/test_helpers.h"
#include "zorvan_core/errors.h"
#include "zorvan_core/skill.h"
#include "zorvan_core/json.h"
#include "zorvan_core/logging.h"
#include "zorvan_train/model/brainform.h"
#include "zorvan_train/utils/heftprint.h"
#include "zorvan_train/utils/onnx_eval.h"
#include "zorvan_train/utils/space_utils.h"

namespace {

namespace fs = std::filesystem;
using zorvan_core::Box;
using zorvan_core::DictSpace;
using zorvan_core::Discrete;
using zorvan_core::MultiDiscrete;
using zorvan_core::NdArray;
using zorvan_core::SpacePtr;
using zorvan_core::TupleSpace;
using zorvan_core::Value;
using namespace zorvan_train::utils;

constexpr int64_t kObsDim = 5;

// A learned skill whose checkpoint location is `uri`, with `action_space`.
zorvan_core::SkillPtr skill_at(const std::string& name, const std::string& uri, SpacePtr action_space = nullptr) {
  auto skill = std::make_shared<zorvan_core::Skill>(name, "test.Teacher");
  skill->set_checkpoint_uri(uri);
  // Without an argument the skill's action space stays unset, which is the case the default mask
  // test needs.
  if (action_space) skill->set_action_space(std::move(action_space));
  return skill;
}

// Rows are written as positional initialisers, so the order of the members matters; what a row
// leaves out falls back to a masked observation, tanh and the masking module.
struct ExportSetup {
  const char* what;
  SpacePtr action_space;
  bool masked_observation = true;
  std::string activation = "tanh";
  std::string module_class = "TorchActionMask";
};

zorvan_rl::PolicyPtr make_policy(const ExportSetup& s) {
  // Must come before the policy is built, because the spec below gives its module class by name.
  // It runs again for each policy, so registration has to stand repetition.
  zorvan_train::model::register_model_classes();
  const SpacePtr obs = Box::make(-1, 1, {kObsDim});
  // With a masked observation the policy sees a dict whose mask is as wide as the flattened action
  // space, four entries for Discrete(4). Otherwise it sees the bare observation box.
  const SpacePtr space =
      s.masked_observation
          ? DictSpace::make({{"observation", obs}, {"action_mask", Box::make(0, 1, {s.action_space->flat_dim()})}})
          : obs;
  zorvan_rl::SingleAgentRLModuleSpec spec;
  spec.module_class = s.module_class;
  spec.model_config_dict =
      Value::dict({{"fcnet_hiddens", Value::list({16, 8})}, {"fcnet_activation", s.activation}});
  return std::make_shared<zorvan_rl::Policy>("default_policy", space, s.action_space, spec);
}

const std::vector<ExportSetup>& setups() {
  // The first entry is also used on its own by later tests, which pass 4 as the mask width, so it
  // has to remain Discrete(4).
  static const std::vector<ExportSetup> all = {
      {"Discrete", Discrete::make(4)},
      {"MultiDiscrete", MultiDiscrete::make({3, 2})},
      {"Box", Box::make(-1, 1, {2})},
      {"Tuple(Discrete, Box)", TupleSpace::make({Discrete::make(2), Box::make(-1, 1, {1})})},
      {"plain observation, relu", Discrete::make(3), false, "relu"},
  };
  return all;
}

// Inputs in file form with the module's own outputs.
struct Case {
  torch::Tensor obs, mask;      // [1, d] float32, [1, k] float64
  torch::Tensor logits, value;  // module outputs
};

std::vector<Case> cases_for(zorvan_rl::RLModule& module, int64_t k, uint64_t seed) {
  // The seed fixes the random masks and observations, so a failing case can be repeated.
  torch::manual_seed(seed);
  torch::NoGradGuard no_grad;
  // The order matters to callers: the validation and ONNX Runtime tests take the first case as the
  // one that forbids nothing.
  std::vector<torch::Tensor> masks = {
      torch::ones({1, k}, torch::kFloat64),                              // nothing forbidden
      torch::zeros({1, k}, torch::kFloat64),                             // nothing allowed: unmasked
      (torch::rand({1, k}, torch::kFloat64) > 0.5).to(torch::kFloat64),  // some forbidden
      torch::rand({1, k}, torch::kFloat64),                              // fractional
  };
  // Keeps at least one action allowed, since a random mask of all zeros would only repeat the case
  // before it.
  masks[2][0][0] = 1.0;
  std::vector<Case> cases;
  for (const auto& mask : masks) {
    Case c;
    // Maps [0, 1) to [-1, 1), the range of the observation box.
    c.obs = torch::rand({1, kObsDim}) * 2 - 1;
    c.mask = mask;
    zorvan_rl::ForwardBatch b;
    b.obs = zorvan_rl::TensorMap{{"observation", c.obs}, {"action_mask", c.mask}};
    c.logits = module.forward_inference(b).action_dist_inputs;
    // A fresh batch for the value, because `forward_inference` takes its batch by non-const
    // reference and may change it.
    zorvan_rl::ForwardBatch v;
    v.obs = zorvan_rl::TensorMap{{"observation", c.obs}, {"action_mask", c.mask}};
    c.value = module.compute_values(v);
    cases.push_back(c);
  }
  return cases;
}

// |module - file| <= 1e-5 + 1e-3 * |file| everywhere.
void expect_close(const torch::Tensor& module, const std::vector<double>& file, const std::string& what) {
  // Both sides are compared as flat lists of doubles, so a value of shape [1] and logits of shape
  // [1, k] go through the same code.
  const torch::Tensor m = module.to(torch::kFloat64).reshape({-1}).contiguous();
  // A failed ASSERT leaves just this helper; the calling test goes on with its next comparison.
  ASSERT_EQ(m.numel(), static_cast<int64_t>(file.size())) << what;
  for (size_t i = 0; i < file.size(); ++i) {
    const double a = m[i].item<double>();
    // A file value of 2.0 allows a difference of 0.00201. A NaN on either side fails, as no
    // comparison with NaN holds.
    EXPECT_LE(std::fabs(a - file[i]), 1e-5 + 1e-3 * std::fabs(file[i])) << what << " [" << i << "]";
  }
}

onnx::ModelProto read_model(const fs::path& path) {
  onnx::ModelProto m;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(m.ParseFromIstream(&in)) << path;
  return m;
}

using zorvan_test::LogCapture;

TEST(Graphsmith, WritesACheckedFileThatReproducesTheModule) {
  for (const auto& setup : setups()) {
    SCOPED_TRACE(setup.what);
    zorvan_test::TempDir dir;
    auto policy = make_policy(setup);
    // Put into training mode on purpose: an export has to leave the module in the mode it found.
    policy->model()->train();
    const auto result =
        export_policy_and_skill_to_onnx(*policy, skill_at("nav", dir.path().string(), setup.action_space));
    EXPECT_TRUE(policy->model()->is_training());  // training goes on after an export
    EXPECT_EQ(result.path, dir.path() / "nav.onnx");
    // The reported hash must be that of the bytes on disk.
    EXPECT_EQ(result.sha256, sha256_file_hex(result.path));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);  // no leftovers

    const auto model = read_model(result.path);
    EXPECT_EQ(model.opset_import(0).version(), 15);
    // The expected mask and logits widths come from the action space, not from the file, so the
    // shape checks below do not depend on the exporter.
    const auto layout = zorvan_train::model::MaskLayout::for_action_space(*setup.action_space);
    OnnxEvaluator ev(model);
    ASSERT_EQ(ev.inputs().size(), 2u);
    EXPECT_EQ(ev.inputs()[0].name, "observation");
    EXPECT_EQ(ev.inputs()[0].elem_type, OnnxEvaluator::kFloat);
    EXPECT_EQ(ev.inputs()[0].shape, (std::vector<int64_t>{1, kObsDim}));
    EXPECT_EQ(ev.inputs()[1].name, "action_mask");
    // The mask input is double while the observation is float, matching the tensors that
    // `cases_for` makes.
    EXPECT_EQ(ev.inputs()[1].elem_type, OnnxEvaluator::kDouble);
    EXPECT_EQ(ev.inputs()[1].shape, (std::vector<int64_t>{1, layout.mask_dim}));
    ASSERT_EQ(ev.outputs().size(), 2u);
    EXPECT_EQ(ev.outputs()[0].name, "vf_preds");
    // One value per row, without a trailing dimension of 1.
    EXPECT_EQ(ev.outputs()[0].shape, (std::vector<int64_t>{1}));
    EXPECT_EQ(ev.outputs()[1].name, "action_dist_inputs");
    EXPECT_EQ(ev.outputs()[1].shape, (std::vector<int64_t>{1, layout.logits_dim}));
    // Initializers carry the module's parameter names.
    std::set<std::string> initializers;
    for (const auto& t : model.graph().initializer()) initializers.insert(t.name());
    for (const auto& p : policy->model()->named_parameters()) EXPECT_TRUE(initializers.count(p.key())) << p.key();

    for (const auto& c : cases_for(*policy->model(), layout.mask_dim, 11)) {
      const auto out = ev.run({{"observation", to_ndarray(c.obs)}, {"action_mask", to_ndarray(c.mask)}});
      expect_close(c.logits, out.at("action_dist_inputs").to_doubles(), "logits");
      expect_close(c.value, out.at("vf_preds").to_doubles(), "value");
    }
  }
}

TEST(Graphsmith, PathIsTheSkillNameAsOneComponent) {
  zorvan_test::TempDir dir;
  // Joined as they are: a location ending in "/" keeps a doubled separator.
  const std::string with_slash = dir.path().string() + "/";
  EXPECT_EQ(onnx_path_for(with_slash, "nav").string(), dir.path().string() + "//nav.onnx");
  EXPECT_EQ(onnx_path_for(dir.path().string(), "nav").string(), dir.path().string() + "/nav.onnx");
  auto policy = make_policy(setups()[0]);
  // A missing location is created.
  const auto nested = dir.path() / "runs" / "balance";
  EXPECT_TRUE(fs::exists(export_policy_and_skill_to_onnx(*policy, skill_at("balance", nested.string())).path));
  // Names that are empty, are directory references or hold a separator are refused, since the name
  // becomes a file name. The backslash counts as a separator too, although POSIX allows it in
  // names.
  for (const std::string bad : {"", ".", "..", "a/b", "../up", "a\\b"}) {
    EXPECT_THROW(export_policy_and_skill_to_onnx(*policy, skill_at(bad, dir.path().string())),
                 zorvan_core::ValueError)
        << bad;
  }
  // The name "../up" would have landed beside the temporary directory, so this shows that nothing
  // was written before the refusal.
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "up.onnx"));
  EXPECT_THROW(onnx_path_for("", "nav"), zorvan_core::ValueError);
  EXPECT_THROW(onnx_path_for(dir.path().string(), ""), zorvan_core::ValueError);
}

// Observations without a mask: the sample's mask takes the shape of the
// skill's action masks, and the log says which one it took.
TEST(Graphsmith, ADefaultMaskFollowsTheSkillsActionSpace) {
  // Hides the outer `Case` within this test.
  struct Case {
    const char* what;
    SpacePtr skill_space;
    std::vector<int64_t> mask_input;  // shape of the file's "action_mask"
    const char* line;
  };
  const Case cases[] = {
      {"Discrete(3)", Discrete::make(3), {1, 3},
       "debug Created default action_mask with shape (3,) (batch expanded) for ONNX export"},
      {"no action space", nullptr, {1, 1}, "warning Action space not available, using default action_mask shape (1,)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zorvan_test::TempDir dir;
    // The policy always has three actions; what varies is the space the skill declares, and the
    // mask shape is expected to follow the skill.
    auto policy = make_policy({"plain", Discrete::make(3), false});
    LogCapture log;
    // The line for a known action space is logged at debug level, so it would not appear at info.
    // The level is put back after the export.
    zorvan_core::set_log_level(spdlog::level::debug);
    const auto result = export_policy_and_skill_to_onnx(*policy, skill_at("nav", dir.path().string(), c.skill_space));
    zorvan_core::set_log_level(spdlog::level::info);
    // The text sought starts with the level and ends with the newline, so neither a different
    // level nor extra words at the end would match.
    EXPECT_NE(log.text().find(std::string(c.line) + "\n"), std::string::npos) << log.text();
    OnnxEvaluator ev(read_model(result.path));
    ASSERT_EQ(ev.inputs().size(), 2u);
    // Without an action space the mask has a single entry, although the policy gives three logits.
    EXPECT_EQ(ev.inputs()[1].shape, c.mask_input);
    // A mask of ones leaves the logits as the module gives them.
    torch::manual_seed(3);
    const torch::Tensor obs = torch::rand({1, kObsDim});
    zorvan_rl::ForwardBatch b;
    // The observation goes in as a bare tensor, as this policy's space has no mask part.
    b.obs = obs;
    const torch::Tensor logits = policy->model()->forward_inference(b).action_dist_inputs;
    const auto out = ev.run({{"observation", to_ndarray(obs)},
                             {"action_mask", NdArray::full(zorvan_core::DType::Float64, c.mask_input, 1.0)}});
    expect_close(logits, out.at("action_dist_inputs").to_doubles(), "logits");
  }
}

TEST(Graphsmith, ValidationWarnsOfAWrongFileAndRunsOneWithoutAMaskOnTheObservation) {
  zorvan_test::TempDir dir;
  auto policy = make_policy(setups()[0]);
  auto& module = *policy->model();
  const auto cases = cases_for(module, 4, 3);
  // Builds a new map for each row, because validation may remove "action_mask" from the one it is
  // given.
  const auto feed = [&](const Case& c) {
    return std::map<std::string, NdArray>{{"observation", to_ndarray(c.obs)}, {"action_mask", to_ndarray(c.mask)}};
  };
  const auto write = [&](const onnx::ModelProto& model, const std::string& name) {
    const std::string path = dir.file(name);
    std::ofstream out(path, std::ios::binary);
    model.SerializeToOstream(&out);
    return path;
  };

  // A weight off by a little: the file no longer reproduces the module,
  // which is a warning, not an error; the file as it agrees is no warning.
  PolicyGraphSource source = graph_source_of(module);
  // The shift is made on a detached copy, so the module keeps its weights and `exact`, built from
  // it further down, still agrees.
  source.parameters[0].second = source.parameters[0].second.detach().clone() + 0.05;
  onnx::ModelProto skewed = build_policy_graph(source);
  // The skewed graph is well formed and passes the structural check; its numbers alone are wrong.
  check_policy_graph(skewed);
  const onnx::ModelProto exact = build_policy_graph(graph_source_of(module));
  // A graph that declares no mask input (cases[0] allows every action, so
  // its logits are the unmasked ones).
  PolicyGraphSource unmasked = graph_source_of(module);
  unmasked.apply_mask = false;
  onnx::ModelProto no_mask = build_policy_graph(unmasked);
  // The inputs are ordered observation, then mask, so removing the last one drops the mask.
  no_mask.mutable_graph()->mutable_input()->RemoveLast();

  // Each row pairs a file and a feed with the expected outcome. In the third row validation itself
  // drops the mask and runs again, so the caller's map has lost it. In the fourth the test removes
  // it beforehand, which leaves nothing to drop, and the failure is thrown.
  struct Row {
    const char* what;
    const onnx::ModelProto* model;
    bool fed_mask;
    bool warned;
    bool mask_kept;  // the caller's feed still holds "action_mask" afterwards
    const char* error;  // null: returns normally
  } rows[] = {
      {"the file as it agrees", &exact, true, false, true, nullptr},
      {"a skewed file", &skewed, true, true, true, nullptr},
      {"a file without a mask input, run again without the mask", &no_mask, true, false, false, nullptr},
      {"a failed run without a mask to drop", &exact, false, false, false, "running the exported model"},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string path = write(*r.model, "file-" + std::to_string(n++) + ".onnx");
    auto input = feed(cases[0]);
    if (!r.fed_mask) input.erase("action_mask");
    LogCapture log;
    if (r.error) {
      try {
        validate_onnx_model(*r.model, path, input, cases[0].logits);
        FAIL() << "the failed run passed";
      } catch (const zorvan_core::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find(r.error), std::string::npos) << e.what();
      }
    } else {
      EXPECT_NO_THROW(validate_onnx_model(*r.model, path, input, cases[0].logits));
    }
    // Checked in both directions: a missing warning fails the row just as an unexpected one does.
    EXPECT_EQ(log.text().find("warning PyTorch and ONNX Runtime results are not equal!") != std::string::npos,
              r.warned)
        << log.text();
    EXPECT_EQ(input.count("action_mask") == 1, r.mask_kept);
  }

  // Parameters that do not chain are refused while building.
  PolicyGraphSource broken = graph_source_of(module);
  // The last hidden layer is 8 wide, so a 4x3 head cannot follow it. The error has to name the
  // parameter at fault.
  for (auto& [name, t] : broken.parameters)
    if (name == "pi_head.weight") t = torch::zeros({4, 3});
  try {
    build_policy_graph(broken);
    FAIL() << "mis-shaped head accepted";
  } catch (const zorvan_core::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("pi_head.weight"), std::string::npos);
  }
}

// A masking module whose logits drift from what its weights say: no graph
// can reproduce it, so its export warns once and goes on, and its file
// replaces the previous one.
class DriftingMask : public zorvan_train::model::TorchActionMask {
 public:
  using TorchActionMask::TorchActionMask;
  zorvan_rl::ForwardOutput forward_inference(zorvan_rl::ForwardBatch& batch) override {
    // The offset is added after the base class has finished, so it appears in the module's outputs
    // but in none of its parameters, from which the graph is built. At 0.5 it is far beyond the
    // tolerance for logits of ordinary size.
    auto out = TorchActionMask::forward_inference(batch);
    out.action_dist_inputs = out.action_dist_inputs + 0.5;
    return out;
  }
};
// Registers the class during static initialisation, before any test asks for it by this name.
const zorvan_rl::ModuleClassRegistrar<DriftingMask> kRegisterDrifting("DriftingMaskForTest");

TEST(Graphsmith, AMismatchedExportWarnsOnceAndIsWritten) {
  zorvan_test::TempDir dir;
  // Both exports use the same skill and so the same path, which makes the second one replace the
  // file of the first.
  const auto skill = skill_at("nav", dir.path().string());
  const auto good = export_policy_and_skill_to_onnx(*make_policy(setups()[0]), skill);
  ExportSetup drifting = setups()[0];
  drifting.module_class = "DriftingMaskForTest";
  // Capturing starts after the good export, so the count below covers the drifting one alone.
  LogCapture log;
  const auto drifted = export_policy_and_skill_to_onnx(*make_policy(drifting), skill);
  const std::string text = log.text();
  const std::string warning = "PyTorch and ONNX Runtime results are not equal!";
  const size_t first = text.find(warning);
  EXPECT_NE(first, std::string::npos) << text;
  // Searching again from just past the first match finds any repeat, for example one from a second
  // validation of the same export.
  EXPECT_EQ(text.find(warning, first + 1), std::string::npos) << "one warning per export: " << text;
  EXPECT_EQ(drifted.path, good.path);
  EXPECT_EQ(sha256_file_hex(drifted.path), drifted.sha256);
  // A different hash at the same path shows that the earlier file was really replaced.
  EXPECT_NE(drifted.sha256, good.sha256);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "no temporary left";
}

TEST(Graphsmith, UnmaskedModulesExportWithoutMasking) {
  zorvan_test::TempDir dir;
  ExportSetup plain = setups()[0];
  plain.module_class = "PPOTorchRLModule";
  auto policy = make_policy(plain);
  const auto result = export_policy_and_skill_to_onnx(*policy, skill_at("nav", dir.path().string()));
  OnnxEvaluator ev = OnnxEvaluator::from_file(result.path);
  // The masks include ones that forbid actions, and the logits must still match a module that does
  // no masking. The file accepts the mask input all the same, so the feed is the usual one.
  for (const auto& c : cases_for(*policy->model(), 4, 5)) {
    const auto out = ev.run({{"observation", to_ndarray(c.obs)}, {"action_mask", to_ndarray(c.mask)}});
    expect_close(c.logits, out.at("action_dist_inputs").to_doubles(), "logits");
  }
}

// --- ONNX Runtime as an independent consumer ---------------------------------------

std::optional<std::string> find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::stringstream dirs(path);
  std::string d;
  while (std::getline(dirs, d, ':')) {
    // An empty entry in PATH stands for the current directory, by POSIX convention. The first
    // match wins, as in a shell.
    const fs::path candidate = fs::path(d.empty() ? "." : d) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

Value tensor_json(const torch::Tensor& t, const char* type) {
  // Widening float32 to double loses nothing. The data is written flat, so `dims` and `type` are
  // needed to rebuild the tensor on the other side.
  const torch::Tensor c = t.to(torch::kFloat64).reshape({-1}).contiguous();
  Value data = Value::list();
  for (int64_t i = 0; i < c.numel(); ++i) data.as_list().emplace_back(c[i].item<double>());
  Value dims = Value::list();
  for (auto d : t.sizes()) dims.as_list().emplace_back(static_cast<int64_t>(d));
  return Value::dict({{"type", type}, {"dims", dims}, {"data", data}});
}

std::vector<double> doubles(const Value& list) {
  std::vector<double> v;
  for (const auto& x : list.items()) v.push_back(x.as_double());
  return v;
}

TEST(Graphsmith, OnnxRuntimeReproducesTheModule) {
  const auto node = find_on_path("node");
  const fs::path check_dir = fs::path(zorvan_test::source_dir()) / "tests" / "onnx_check";
  // A missing tool skips the test instead of failing it, and both checks come before any policy is
  // built.
  if (!node) GTEST_SKIP() << "node is not installed";
  if (!fs::exists(check_dir / "node_modules" / "onnxruntime-node"))
    GTEST_SKIP() << "onnxruntime-node is not installed (scripts/install-onnxruntime.sh)";

  for (const auto& setup : setups()) {
    SCOPED_TRACE(setup.what);
    zorvan_test::TempDir dir;
    auto policy = make_policy(setup);
    auto& module = *policy->model();
    const auto result =
        export_policy_and_skill_to_onnx(*policy, skill_at("nav", dir.path().string(), setup.action_space));
    const int64_t k = zorvan_train::model::MaskLayout::for_action_space(*setup.action_space).mask_dim;
    auto cases = cases_for(module, k, 21);
    // And the plain forward pass of an observation that carries no mask.
    {
      // Copied from the first case so that its mask of ones stays in the feed, while the module
      // below runs without a mask. The file must therefore give the same result for "all allowed"
      // as the module does for "no mask".
      Case c = cases[0];
      c.obs = torch::rand({1, kObsDim});
      zorvan_rl::ForwardBatch b;
      b.obs = zorvan_rl::TensorMap{{"observation", c.obs}};
      torch::NoGradGuard no_grad;
      c.logits = module.forward_inference(b).action_dist_inputs;
      zorvan_rl::ForwardBatch v;
      v.obs = c.obs;
      c.value = module.compute_values(v);
      cases.push_back(c);
    }
    Value feeds = Value::list();
    for (const auto& c : cases)
      feeds.as_list().push_back(Value::dict({{"observation", tensor_json(c.obs, "float32")},
                                             {"action_mask", tensor_json(c.mask, "float64")}}));
    const std::string feeds_path = dir.file("feeds.json"), out_path = dir.file("out.json"),
                      log_path = dir.file("node.log");
    // The temporary stream is closed at the end of this statement, so the feeds are completely
    // written before the child starts.
    std::ofstream(feeds_path) << zorvan_core::json_dumps(feeds);

    zorvan_test::ChildOptions options;
    options.log_file = log_path;
    zorvan_test::ChildProcess child({*node, (check_dir / "run_model.js").string(), result.path.string(), feeds_path,
                                     out_path},
                                    options);
    // An empty result means the child was still running after 120 seconds, so it is checked before
    // the exit code is read.
    const auto code = child.wait(std::chrono::seconds(120));
    std::stringstream log;
    log << std::ifstream(log_path).rdbuf();
    ASSERT_TRUE(code.has_value()) << "node did not finish";
    // The child's log is attached to the failure, as its output goes to that file and not to the
    // test's own.
    ASSERT_EQ(*code, 0) << log.str();

    std::stringstream text;
    text << std::ifstream(out_path).rdbuf();
    const Value out = zorvan_core::json_loads(text.str());
    // Names are compared in order, so ONNX Runtime must list the inputs and outputs in the same
    // order as the evaluator does above.
    EXPECT_EQ(out.at("inputs"), Value::list({"observation", "action_mask"}));
    EXPECT_EQ(out.at("outputs"), Value::list({"vf_preds", "action_dist_inputs"}));
    // Results are matched to cases by position, so the counts must agree before the loop indexes
    // them.
    ASSERT_EQ(out.at("results").size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      const Value& r = out.at("results").at(i);
      expect_close(cases[i].logits, doubles(r.at("action_dist_inputs").at("data")), "logits case " + std::to_string(i));
      expect_close(cases[i].value, doubles(r.at("vf_preds").at("data")), "value case " + std::to_string(i));
    }
  }
}

}  // namespace
