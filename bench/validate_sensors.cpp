// What `zorvan validate` does with an agent of many sensors: the balance
// agent with its four sensors and N - 4 more (each a mapping of one of the
// simulator's readings), validated against the built-in simulator in this
// process, for N = 20,000 and 200,000.
//
// Goals: 200,000 sensors validated in under 30 s, and the time per sensor
// at 200,000 within 3x of the time per sensor at 20,000 (linear in the
// sensors; the validation episode's length varies a little run to run).
//
//   bench_validate_sensors [benchmark flags]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_ratio.h"
#include "source_root.h"
#include "zorvan_core/agent.h"
#include "zorvan_core/historian.h"
#include "zorvan_core/logging.h"
#include "zorvan_rl/threading.h"
#include "zorvan_train/trainer/trainer.h"

namespace {

namespace fs = std::filesystem;
using zorvan_core::Value;

fs::path agent_path() {
  return zorvan_bench::balance_agent_path();
}

// The balance agent with `count` sensors in all and a small, quick skill.
zorvan_core::AgentPtr agent_with_sensors(int64_t count) {
  Value json = zorvan_core::Agent::load(agent_path())->to_json();
  static const char* readings[] = {"x", "x_dot", "theta", "theta_dot"};
  auto& sensors = json["sensors"].as_list();
  for (int64_t i = static_cast<int64_t>(sensors.size()); i < count; ++i)
    sensors.push_back(Value::dict({{"name", "extra_" + std::to_string(i)},
                                   {"lambda_str", std::string("lambda sensors: sensors['") + readings[i % 4] + "']"}}));
  json["skills"].items()[0]["skill_config"] = Value::dict(
      {{"resources", Value::dict({{"workers", 1}})},
       {"learning", Value::dict({{"train_batch_size", 200}, {"training_cycles", 1}})},
       {"model", Value::dict({{"fc_layers", Value::list({8})}})}});
  return zorvan_core::Agent::from_json(json);
}

void validate(benchmark::State& state, int64_t sensors) {
  zorvan_core::telemetry_historian().disable();
  zorvan_core::set_log_level(spdlog::level::warn);
  zorvan_rl::configure_threads();
  const fs::path workdir = fs::temp_directory_path() / ("bench-validate-" + std::to_string(::getpid()));
  fs::create_directories(workdir);
  const Value config = Value::dict({{"target", Value::dict({{"protocol", "inproc"}, {"address", "inproc://balance"}})},
                                    {"active_working_directory", workdir.string()}});
  for (auto _ : state) {
    state.PauseTiming();
    auto agent = agent_with_sensors(sensors);
    state.ResumeTiming();
    agent->init();
    zorvan_train::trainer::Trainer trainer(config);
    trainer.init(*agent, 1);
    if (!trainer.validate(agent)) state.SkipWithError("the agent did not validate");
    trainer.close();
  }
  state.counters["sensors"] = static_cast<double>(sensors);
  fs::remove_all(workdir);
}
void BM_Validate20k(benchmark::State& state) { validate(state, 20'000); }
void BM_Validate200k(benchmark::State& state) { validate(state, 200'000); }
BENCHMARK(BM_Validate20k)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Validate200k)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  zorvan_bench::TimesReporter reporter;
  if (int rc = zorvan_bench::run_benchmarks(argc, argv, reporter)) return rc;
  const double runs[] = {reporter.ns("BM_Validate20k"), reporter.ns("BM_Validate200k")};
  if (runs[0] > 0 && runs[1] > 0) {
    const double small = runs[0] / 20'000.0, large = runs[1] / 200'000.0;
    std::printf("\nper sensor: %.1f us at 20,000, %.1f us at 200,000\n", small / 1000.0, large / 1000.0);
    zorvan_bench::print_goal_figure("validate, 200,000 sensors", runs[1] / 1e9, " s", runs[1] / 1e9 < 30.0,
                                    "under 30 s");
    zorvan_bench::print_goal("time per sensor, 200,000 against 20,000", large / small, large / small <= 3.0,
                             "at most 3x: linear in the sensors");
  }
  return 0;
}
