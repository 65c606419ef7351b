// What `zorvan train` does with the balance example, measured end to end:
// environment steps per second, the wall time until the mean episode reward
// reaches 475, and where the training time goes (sampling and learning, and
// within sampling the processor tree and the simulator).
//
// The training run happens twice, once per learner backend (fused, then
// torch, chosen through ZORVAN_LEARNER_BACKEND), and the report compares
// them: wall time to 475, environment steps to get there, sampling steps per
// second and the sampling / learning split of each.
//
// The baseline, measured in the same run by Google Benchmark, is the bare
// simulator step beside the processor tree's work on the same steps (the
// learned skill's process_action and step); the processor tree's share of the
// training run is those per-step costs times the steps the run sampled.
//
// Training is unseeded, so one run's steps to 475 swing widely; each backend
// trains --runs times and the comparison uses the medians.
//
// A fused cycle's time (the median training step) stands beside its floor:
// the same cycle's matrix products, each a bare cblas_sgemm (the runners'
// inference at their environments' rows, the epochs' minibatch updates on
// the update's threads), plus its environment steps on a bare simulator
// loop, the runners' share spread over the CPUs they can use. Goal: within
// 1.5x, pinned to one CPU as to five (taskset -c 0 / taskset -c 0-4).
//
//   bench_train_balance [--cycles N] [--runs R] [--fused-only] [benchmark flags]
//   (N default 100, R default 3; --fused-only skips the torch runs)
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "zorvan_core/agent.h"
#include "zorvan_core/historian.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/sim/client.h"
#include "bench_ratio.h"
#include "busy_cpus.h"
#include "gemm_floor.h"
#include "source_root.h"
#include "zorvan_rl/threading.h"
#include "zorvan_train/knackmills/knackmill.h"
#include "zorvan_train/knackmills/knackmills.h"
#include "zorvan_train/trainer/progress_report.h"
#include "zorvan_train/trainer/trainer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zorvan_core::Value;

fs::path agent_path() {
  return zorvan_bench::balance_agent_path();
}

struct PerStep {
  double sim_ns = 0, processor_ns = 0;
  int64_t steps = 0;
} per_step;

double since(Clock::time_point t0) { return std::chrono::duration<double, std::nano>(Clock::now() - t0).count(); }


// One simulator step and the processor tree's work on it, timed apart.
void BM_SimulatorAndProcessorTreeStep(benchmark::State& state) {
  zorvan_core::telemetry_historian().disable();
  auto agent = zorvan_core::Agent::load(agent_path());
  agent->init();
  auto client = zorvan_core::sim::make("bench", "sim", "bench", "inproc://balance", Value::dict({{"seed", 1}}),
                                       "inproc");
  agent->set_sim_sensor_space(client->sensor_space_info());
  agent->set_action_space(client->action_space_info());
  zorvan_core::KnackmillContext ctx;
  ctx.agent = agent;
  ctx.skill = agent->get_node_by_name("balance");
  ctx.is_training = true;
  auto root = zorvan_train::knackmills::make_knackmill(ctx);
  auto& knackmill = dynamic_cast<zorvan_train::knackmills::Knackmill&>(*root);
  Value sensors, obs;
  auto restart = [&] {
    auto r = client->reset();
    knackmill.reset();
    obs = knackmill.process_sim_sensors(r.sensors).zorvan_obs;
    sensors = std::move(r.sensors);
  };
  restart();
  int64_t i = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    Value action = knackmill.process_action(sensors, obs, Value(static_cast<int64_t>(i++ & 1)));
    per_step.processor_ns += since(t0);
    t0 = Clock::now();
    auto r = client->step(action);
    per_step.sim_ns += since(t0);
    t0 = Clock::now();
    auto s = knackmill.step(r.sensors, r.reward, r.terminated, r.truncated, r.info, action);
    per_step.processor_ns += since(t0);
    ++per_step.steps;
    benchmark::DoNotOptimize(s);
    sensors = std::move(r.sensors);
    obs = std::move(s.zorvan_obs);
    if (r.terminated || s.teacher_terminated || s.teacher_success) {
      state.PauseTiming();
      restart();
      state.ResumeTiming();
    }
  }
  client->close();
}
BENCHMARK(BM_SimulatorAndProcessorTreeStep);

struct CycleFigures {
  double end_s = 0;  // since the run started
  double reward_mean = 0;
  double sample_ms = 0, learn_ms = 0, iteration_s = 0;
  int64_t steps_sampled = 0;  // by the end of the cycle
};

// What a cycle of the run does, from its algorithm's configuration.
struct CycleShape {
  int64_t batch = 0, minibatch = 0, epochs = 0;
  int runners = 0, envs = 1;
};

struct RunFigures {
  CycleShape shape;
  double median_cycle_s = 0;  // training step, cycles after the first
  bool ok = false;
  int64_t steps = 0;
  double training_s = 0, sample_s = 0, learn_s = 0;
  bool reached = false;
  double reached_s = 0;
  int64_t reached_steps = 0;
};

RunFigures train_and_report(int64_t cycles, const char* backend) {
  RunFigures run;
  ::setenv("ZORVAN_LEARNER_BACKEND", backend, 1);
  std::printf("\n--- learner backend: %s\n", backend);
  zorvan_rl::configure_threads();
  const fs::path work = fs::temp_directory_path() / ("zorvan-bench-train-" + std::to_string(::getpid()));
  fs::create_directories(work);
  auto agent = zorvan_core::Agent::load(agent_path());
  agent->init();
  agent->get_node_by_name("balance")->set_checkpoint_uri((work / "checkpoints" / "balance").string());

  // The health warnings of every cycle would bury the report.
  zorvan_core::set_log_level(spdlog::level::err);
  // No telemetry sink, as in a `zorvan train` that names none: with a sink
  // every environment step would build its events. The figures of each
  // cycle are read from the skill trainer and its algorithm when the cycle
  // completes.
  zorvan_core::telemetry_historian().disable();
  zorvan_train::trainer::Trainer trainer(Value::dict(
      {{"target", Value::dict({{"protocol", "inproc"}, {"address", "inproc://balance"}})},
       {"active_working_directory", work.string()}}));
  const auto t0 = Clock::now();
  std::vector<CycleFigures> figures;
  size_t means_seen = 0;
  trainer.train(agent, cycles, [&](int64_t) {
    CycleFigures f;
    f.end_s = since(t0) / 1e9;
    if (auto* drill = trainer.trainer.get()) {
      const auto& means = drill->episode_reward_means;
      // A cycle without a finished episode has no mean.
      if (means.size() > means_seen) f.reward_mean = means.back();
      means_seen = means.size();
      if (drill->algo) {
        const auto& config = drill->algo->config();
        run.shape = {config.total_train_batch_size(), config.minibatch_size(), config.num_sgd_iter,
                     config.num_env_runners_effective(), config.num_envs_per_runner_effective()};
        const auto& timers = drill->algo->_timers();
        auto timer = [&](const char* name) {
          auto it = timers.find(name);
          return it == timers.end() ? 0.0 : it->second;
        };
        f.sample_ms = 1e3 * timer(zorvan_rl::SAMPLE_TIMER);
        f.learn_ms = 1e3 * timer(zorvan_rl::LEARN_ON_BATCH_TIMER);
        f.iteration_s = timer(zorvan_rl::TRAINING_STEP_TIMER);
        const auto& counters = drill->algo->_counters();
        if (auto it = counters.find(zorvan_rl::NUM_ENV_STEPS_SAMPLED); it != counters.end())
          f.steps_sampled = it->second;
      }
    }
    figures.push_back(f);
  });
  const double wall = since(t0) / 1e9;
  trainer.close();

  fs::remove_all(work);
  if (figures.empty()) {
    std::printf("train_balance: no training cycle completed\n");
    return run;
  }

  double sample_s = 0, learn_s = 0, training_s = 0;
  for (const auto& f : figures) {
    sample_s += f.sample_ms / 1e3;
    learn_s += f.learn_ms / 1e3;
    training_s += f.iteration_s;
  }
  const int64_t steps = figures.back().steps_sampled;
  const double sim_ns = per_step.steps ? per_step.sim_ns / static_cast<double>(per_step.steps) : 0;
  const double processor_ns = per_step.steps ? per_step.processor_ns / static_cast<double>(per_step.steps) : 0;
  const double processor_s = processor_ns * static_cast<double>(steps) / 1e9;
  const double simulator_s = sim_ns * static_cast<double>(steps) / 1e9;
  auto share = [&](double s) { return training_s > 0 ? 100.0 * s / training_s : 0.0; };

  std::printf("\nbaseline (per step): bare simulator %.0f ns, processor tree %.0f ns (%.1fx the simulator)\n", sim_ns,
              processor_ns, sim_ns > 0 ? processor_ns / sim_ns : 0.0);
  std::printf("train_balance: %zu cycles, %lld env steps in %.1f s of training (%.1f s wall with start-up and "
              "validation): %.0f env steps/s\n",
              figures.size(), static_cast<long long>(steps), training_s, wall,
              training_s > 0 ? static_cast<double>(steps) / training_s : 0.0);
  const CycleFigures* reached = nullptr;
  for (const auto& f : figures)
    if (f.reward_mean >= 475.0) {
      reached = &f;
      break;
    }
  std::vector<double> cycle_s;
  for (size_t i = 1; i < figures.size(); ++i) cycle_s.push_back(figures[i].iteration_s);
  if (cycle_s.empty()) cycle_s.push_back(figures.front().iteration_s);
  std::nth_element(cycle_s.begin(), cycle_s.begin() + static_cast<long>(cycle_s.size() / 2), cycle_s.end());
  run.median_cycle_s = cycle_s[cycle_s.size() / 2];
  run.ok = true;
  run.steps = steps;
  run.training_s = training_s;
  run.sample_s = sample_s;
  run.learn_s = learn_s;
  if (reached) {
    run.reached = true;
    run.reached_s = reached->end_s;
    run.reached_steps = reached->steps_sampled;
  }
  std::printf("sampling %.0f env steps/s, learning %.1f s\n", sample_s > 0 ? static_cast<double>(steps) / sample_s : 0.0,
              learn_s);
  if (reached)
    std::printf("mean episode reward 475 reached after %.1f s wall (cycle %td, %lld env steps)\n", reached->end_s,
                reached - figures.data() + 1, static_cast<long long>(reached->steps_sampled));
  else
    std::printf("mean episode reward 475 not reached (best %.1f)\n",
                std::max_element(figures.begin(), figures.end(), [](const auto& a, const auto& b) {
                  return a.reward_mean < b.reward_mean;
                })->reward_mean);
  std::printf("time: sampling %.0f%% (processor tree ~%.0f%%, simulator ~%.0f%%, the rest policy inference and "
              "batching), learning %.0f%%, other %.0f%%\n",
              share(sample_s), share(processor_s), share(simulator_s), share(learn_s),
              std::max(0.0, 100.0 - share(sample_s) - share(learn_s)));
  return run;
}

// The median of each figure over the runs that completed; reached only when
// most runs reached 475 (the time and steps to it are medians over those).
RunFigures median_of(const std::vector<RunFigures>& runs) {
  RunFigures out;
  std::vector<RunFigures> ok, reached;
  for (const auto& r : runs) {
    if (r.ok) ok.push_back(r);
    if (r.ok && r.reached) reached.push_back(r);
  }
  if (ok.empty()) return out;
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto of = [&](const std::vector<RunFigures>& rs, auto field) {
    std::vector<double> v;
    for (const auto& r : rs) v.push_back(static_cast<double>(field(r)));
    return median(v);
  };
  out.ok = true;
  out.steps = static_cast<int64_t>(of(ok, [](const RunFigures& r) { return r.steps; }));
  out.sample_s = of(ok, [](const RunFigures& r) { return r.sample_s; });
  out.learn_s = of(ok, [](const RunFigures& r) { return r.learn_s; });
  out.training_s = of(ok, [](const RunFigures& r) { return r.training_s; });
  if (reached.size() * 2 > ok.size()) {
    out.reached = true;
    out.reached_s = of(reached, [](const RunFigures& r) { return r.reached_s; });
    out.reached_steps = static_cast<int64_t>(of(reached, [](const RunFigures& r) { return r.reached_steps; }));
  }
  return out;
}

// The floor of one cycle of `shape` on the balance example's network (4
// observations, 64-64 tanh layers, 2 actions), in seconds.
double cycle_floor_s(const CycleShape& shape) {
  const auto budget = zorvan_rl::configure_threads();
  const int cores = zorvan_rl::usable_cores();
  const double sim_ns = per_step.steps ? per_step.sim_ns / static_cast<double>(per_step.steps) : 0;
  // Runners sample side by side on the CPUs there are; each step of a
  // runner infers its environments' rows at once.
  const int side_by_side = std::max(1, std::min(std::max(shape.runners, 1), cores));
  zorvan_bench::GemmFloor infer(4, {64, 64}, 2, shape.envs, 1);
  const double infer_ns = zorvan_bench::GemmFloor::time_ns([&] { infer.forward(); }, 200);
  const double runner_steps = static_cast<double>(shape.batch) / static_cast<double>(shape.envs);
  const double sampling_ns = (runner_steps * infer_ns + static_cast<double>(shape.batch) * sim_ns) / side_by_side;
  // The epochs' minibatches: full ones and a short last one.
  double update_ns = 0;
  const int64_t mb = std::max<int64_t>(1, std::min(shape.minibatch, shape.batch));
  const int64_t full = shape.batch / mb, rest = shape.batch % mb;
  for (int64_t rows : {mb, rest}) {
    if (rows == 0) continue;
    zorvan_bench::GemmFloor update(4, {64, 64}, 2, static_cast<int>(rows), budget.fused_learner_threads);
    const double ns = zorvan_bench::GemmFloor::time_ns([&] { update.update(); });
    update_ns += ns * static_cast<double>(rows == mb ? full : 1);
  }
  update_ns *= static_cast<double>(shape.epochs);
  std::printf("cycle floor: %lld env steps (%d runners of %d envs, %d side by side): bare simulator %.0f ns and "
              "inference products %.1f us per runner step; %lld epochs of %lld-row minibatches: products %.1f ms "
              "on %d threads -> %.1f ms\n",
              static_cast<long long>(shape.batch), shape.runners, shape.envs, side_by_side, sim_ns, infer_ns / 1e3,
              static_cast<long long>(shape.epochs), static_cast<long long>(mb), update_ns / 1e6,
              budget.fused_learner_threads, (sampling_ns + update_ns) / 1e6);
  return (sampling_ns + update_ns) / 1e9;
}

void report_cycle_floor(const std::vector<RunFigures>& fused_runs) {
  std::vector<double> cycles;
  CycleShape shape;
  for (const auto& r : fused_runs)
    if (r.ok && r.shape.batch > 0) {
      cycles.push_back(r.median_cycle_s);
      shape = r.shape;
    }
  if (cycles.empty()) return;
  std::sort(cycles.begin(), cycles.end());
  const double cycle = cycles[cycles.size() / 2];
  const double floor = cycle_floor_s(shape);
  if (floor <= 0) return;
  std::printf("fused cycle (median training step): %.1f ms, its floor %.1f ms (%.2fx) on %d CPUs\n", cycle * 1e3,
              floor * 1e3, cycle / floor, zorvan_rl::usable_cores());
  zorvan_bench::print_goal("fused cycle vs its floor", cycle / floor, cycle / floor <= 1.5, "<= 1.5x the floor");
}

int compare(const RunFigures& fused, const RunFigures& torch_run) {
  if (!fused.ok || !torch_run.ok) return 1;
  std::printf("\n--- fused vs torch\n");
  if (fused.reached && torch_run.reached) {
    const double r = torch_run.reached_s / fused.reached_s;
    zorvan_bench::print_goal("wall time to a mean reward of 475, torch / fused", r, r >= 8.0, ">= 8x shorter");
    const double steps = static_cast<double>(fused.reached_steps) / static_cast<double>(torch_run.reached_steps);
    zorvan_bench::print_goal("env steps to 475, fused / torch", steps, steps >= 0.75 && steps <= 1.25,
                             "within 0.75x..1.25x");
    // Steps to 475 vary from run to run far more than the backends differ;
    // the wall time per step on the way there is the steady speed figure.
    const double per_step = (torch_run.reached_s / static_cast<double>(torch_run.reached_steps)) /
                            (fused.reached_s / static_cast<double>(fused.reached_steps));
    std::printf("wall time per env step until 475, torch / fused: %.2fx\n", per_step);
  } else {
    std::printf("wall time to 475: not compared (reached: fused %s, torch %s)\n", fused.reached ? "yes" : "no",
                torch_run.reached ? "yes" : "no");
  }
  const double fs = fused.sample_s > 0 ? static_cast<double>(fused.steps) / fused.sample_s : 0.0;
  const double ts = torch_run.sample_s > 0 ? static_cast<double>(torch_run.steps) / torch_run.sample_s : 0.0;
  if (fs > 0 && ts > 0)
    zorvan_bench::print_goal("sampling env steps per second, fused / torch", fs / ts, fs / ts >= 5.0, ">= 5x");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t cycles = 100;
  int runs = 3;
  bool fused_only = false;
  // --cycles N and --runs R are ours; the rest goes to Google Benchmark.
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cycles") == 0 && i + 1 < argc) {
      cycles = std::atoll(argv[++i]);
      continue;
    }
    if (std::strcmp(argv[i], "--fused-only") == 0) {
      fused_only = true;
      continue;
    }
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
      continue;
    }
    rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  zorvan_core::set_log_level(spdlog::level::warn);
  zorvan_rl::configure_threads();
  zorvan_bench::print_cpu_and_kernels();
  benchmark::Initialize(&n, rest.data());
  if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::vector<RunFigures> fused_runs, torch_runs;
  for (int r = 0; r < runs; ++r) fused_runs.push_back(train_and_report(cycles, "fused"));
  std::printf("\n");
  report_cycle_floor(fused_runs);
  if (fused_only) {
    ::unsetenv("ZORVAN_LEARNER_BACKEND");
    return median_of(fused_runs).ok ? 0 : 1;
  }
  for (int r = 0; r < runs; ++r) torch_runs.push_back(train_and_report(cycles, "torch"));
  const RunFigures fused = median_of(fused_runs);
  const RunFigures torch_run = median_of(torch_runs);
  if (runs > 1) std::printf("\n(medians over %d runs per backend)\n", runs);
  ::unsetenv("ZORVAN_LEARNER_BACKEND");
  return compare(fused, torch_run);
}
