// One `execute` of the balance example's learned skill in inference mode
// (sensor conversion, teacher, mask, observation check, masked policy
// forward, deterministic choice, teacher action transform), beside the bare
// masked-module forward on the same observation in the same run. The
// processor's own work should cost at most half a forward: goal ratio <= 1.5.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "source_root.h"
#include "balance/balance_sim.h"
#include "zorvan_core/agent.h"
#include "zorvan_core/ndarray.h"
#include "zorvan_rl/policy.h"
#include "zorvan_rl/threading.h"
#include "zorvan_train/knackmills/knackmill.h"
#include "zorvan_train/knackmills/knackmills.h"
#include "zorvan_train/model/brainform.h"
#include "zorvan_train/utils/space_utils.h"

namespace {

namespace km = zorvan_train::knackmills;
using zorvan_core::NdArray;
using zorvan_core::Value;

Value reading(float v) { return Value(NdArray::from_vector<float>({v}, {1})); }

const Value& observation() {
  static const Value sensors = Value::dict(
      {{"x", reading(0.12f)}, {"x_dot", reading(-0.3f)}, {"theta", reading(0.02f)}, {"theta_dot", reading(0.4f)}});
  return sensors;
}

// The balance agent with a freshly initialised policy of the shape its
// skill config asks for, checkpointed where the skill looks for it, and
// its processor made for inference.
struct Setup {
  std::filesystem::path dir;
  std::shared_ptr<km::Knackmill> processor;

  Setup() {
    zorvan_rl::configure_threads();
    zorvan_train::model::register_model_classes();
    char tmpl[] = "/tmp/zorvan-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    auto agent = zorvan_core::Agent::load(zorvan_bench::balance_agent_path());
    agent->init();
    agent->set_sim_sensor_space(balance::BalanceSim::make_sensor_space());

    zorvan_core::KnackmillContext training;
    training.agent = agent;
    training.skill = agent->get_node_by_name("balance");
    training.is_training = true;
    auto shaped = km::make_knackmill(training);
    zorvan_rl::SingleAgentRLModuleSpec spec;
    spec.module_class = "TorchActionMask";
    spec.model_config_dict = Value::dict({{"fcnet_hiddens", Value::list({64, 64})}});
    zorvan_rl::Policy policy("balance", shaped->get_skill_sensor_space(), shaped->get_action_space(), spec);
    policy.export_checkpoint(dir / "balance", false);
    training.skill->set_checkpoint_uri((dir / "balance").string());

    zorvan_core::KnackmillContext inference = training;
    inference.is_training = false;
    processor = std::dynamic_pointer_cast<km::Knackmill>(km::make_knackmill(inference));
  }
  ~Setup() { std::filesystem::remove_all(dir); }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_KnackmillExecute(benchmark::State& state) {
  auto& processor = *setup().processor;
  for (auto _ : state) {
    Value action = processor.execute(observation());
    benchmark::DoNotOptimize(action);
  }
}
BENCHMARK(BM_KnackmillExecute)->Unit(benchmark::kMicrosecond);

// One of the two sensor passes an execute makes, for the breakdown.
void BM_SensorPass(benchmark::State& state) {
  auto& processor = *setup().processor;
  for (auto _ : state) {
    auto pass = processor.process_sim_sensors(observation());
    benchmark::DoNotOptimize(pass);
  }
}
BENCHMARK(BM_SensorPass)->Unit(benchmark::kMicrosecond);

void BM_BaselineMaskedForward(benchmark::State& state) {
  auto& processor = *setup().processor;
  auto* module = dynamic_cast<zorvan_train::model::TorchActionMask*>(processor.get_model()->model().get());
  // The observation dictionary the processor hands its policy.
  const Value obs = processor.process_sim_sensors(observation()).obs;
  const torch::Tensor flat = zorvan_train::utils::make_tensor(obs.at("observation"), torch::kFloat).unsqueeze(0);
  const torch::Tensor mask = zorvan_train::utils::make_tensor(obs.at("action_mask"), torch::kFloat).unsqueeze(0);
  // The cheapest way to run a module for inference.
  c10::InferenceMode inference;
  for (auto _ : state) {
    zorvan_rl::ForwardBatch batch;
    batch.obs = zorvan_rl::TensorMap{{"observation", flat}, {"action_mask", mask}};
    auto out = module->forward_inference(batch);
    benchmark::DoNotOptimize(out.action_dist_inputs);
  }
}
BENCHMARK(BM_BaselineMaskedForward)->Unit(benchmark::kMicrosecond);

// Ratio of the medians over all repetitions (interleaved by default, so
// that a busy machine's drift falls on both benchmarks alike).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration) times_[r.run_name.function_name].push_back(r.GetAdjustedCPUTime());
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double e = median("BM_KnackmillExecute"), f = median("BM_BaselineMaskedForward");
    if (e > 0 && f > 0)
      std::printf("execute vs bare masked forward (medians): %.2fx (goal <= 1.50)\n", e / f);
  }

 private:
  double median(const std::string& name) {
    auto it = times_.find(name);
    if (it == times_.end() || it->second.empty()) return 0;
    auto v = it->second;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  std::map<std::string, std::vector<double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  auto given = [&](const char* flag) {
    for (int i = 1; i < argc; ++i)
      if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) return true;
    return false;
  };
  static char repetitions[] = "--benchmark_repetitions=7";
  static char interleaving[] = "--benchmark_enable_random_interleaving=true";
  if (!given("--benchmark_repetitions")) args.push_back(repetitions);
  if (!given("--benchmark_enable_random_interleaving")) args.push_back(interleaving);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
