// The exported ONNX policy's forward pass (one row, observation and mask in,
// value and masked logits out), run by the exporter's own evaluator, beside
// the masking module's forward of the same row in the same run (the
// baseline). The file is the one a balance-task skill gets: Box(4)
// observations, Discrete(2) actions, 256x256 tanh networks.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>

#include <unistd.h>

#include "bench_ratio.h"
#include "zorvan_core/spaces.h"
#include "zorvan_rl/policy.h"
#include "zorvan_rl/threading.h"
#include "zorvan_train/model/brainform.h"
#include "zorvan_train/utils/graphsmith.h"
#include "zorvan_train/utils/onnx_eval.h"

namespace {

namespace fs = std::filesystem;
using zorvan_core::NdArray;
using zorvan_core::Value;

// Holds one policy and the ONNX file exported from it, so both benchmarks run the same weights.
// The file lives as long as this object, whose destructor removes the directory.
struct Exported {
  zorvan_rl::PolicyPtr policy;
  fs::path dir;
  fs::path file;
  Exported() {
    // Comes before the policy is built because the spec below names its module class by string.
    zorvan_train::model::register_model_classes();
    const auto obs = zorvan_core::DictSpace::make(
        {{"observation", zorvan_core::Box::make(-5, 5, {4})}, {"action_mask", zorvan_core::Box::make(0, 1, {2})}});
    zorvan_rl::SingleAgentRLModuleSpec spec;
    spec.module_class = "TorchActionMask";
    policy = std::make_shared<zorvan_rl::Policy>("default_policy", obs, zorvan_core::Discrete::make(2), spec);
    // The process id keeps two benches running at once from writing to, or deleting, each other's
    // directory.
    dir = fs::temp_directory_path() / ("zorvan-bench-onnx-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    file = zorvan_train::utils::export_policy_to_onnx(*policy, dir / "balance.onnx").path;
  }
  ~Exported() {
    // With an error_code, remove_all reports failure without a filesystem exception, which would
    // end the program if it left a destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The export happens on the first call, outside the timed loops, and is shared by both benchmarks.
// A run whose filter selects neither never creates the directory.
Exported& exported() {
  static Exported e;
  return e;
}

void BM_OnnxFileForward(benchmark::State& state) {
  zorvan_rl::configure_threads();
  // Loading the file stays outside the loop; only run() is timed.
  const auto evaluator = zorvan_train::utils::OnnxEvaluator::from_file(exported().file);
  // The same row and mask as in BM_BaselineModuleForward, down to the float observation and double
  // mask. The mask allows the first action and forbids the second. Change both places together or
  // the ratio compares different work.
  const std::map<std::string, NdArray> feeds = {
      {"observation", NdArray::from_vector(std::vector<float>{0.01f, -0.2f, 0.03f, 0.4f}, {1, 4})},
      {"action_mask", NdArray::from_vector(std::vector<double>{1.0, 0.0}, {1, 2})}};
  for (auto _ : state) benchmark::DoNotOptimize(evaluator.run(feeds));
}
BENCHMARK(BM_OnnxFileForward)->Unit(benchmark::kMicrosecond);

void BM_BaselineModuleForward(benchmark::State& state) {
  zorvan_rl::configure_threads();
  auto& module = *exported().policy->model();
  module.eval();
  const auto obs = torch::tensor({0.01f, -0.2f, 0.03f, 0.4f}).reshape({1, 4});
  const auto mask = torch::tensor({1.0, 0.0}, torch::kFloat64).reshape({1, 2});
  // Turns off autograd recording for the loop, so the baseline does not pay for gradient
  // bookkeeping that the evaluator has no use for.
  torch::InferenceMode guard;
  for (auto _ : state) {
    zorvan_rl::ForwardBatch batch;
    batch.obs = zorvan_rl::TensorMap{{"observation", obs}, {"action_mask", mask}};
    auto out = module.forward_inference(batch);
    // Both outputs are kept alive, the logits here and the value below, as the exported file
    // computes both.
    benchmark::DoNotOptimize(out.action_dist_inputs.data_ptr());
    benchmark::DoNotOptimize(out.vf_preds.data_ptr());
  }
}
BENCHMARK(BM_BaselineModuleForward)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  zorvan_bench::TimesReporter reporter;
  if (int rc = zorvan_bench::run_benchmarks(argc, argv, reporter)) return rc;
  const double file = reporter.ns("BM_OnnxFileForward"), module = reporter.ns("BM_BaselineModuleForward");
  // File time over module time: 30 us against 20 us prints 1.50x, so above 1 the evaluator is the
  // slower one. Skipped unless both benchmarks gave a time.
  if (file > 0 && module > 0)
    std::printf("\nONNX file forward (own evaluator): %.1f us; module forward (baseline): %.1f us; ratio %.2fx\n",
                file / 1e3, module / 1e3, file / module);
  return 0;
}
