// One ZorvanEnv step on the in-process balance simulator, beside the bare
// simulator step (the same client, no environment) plus the bare processor
// step (process_action and step of a processor built the same way) on the
// same data, in one run. The environment's overhead is the ratio of the two;
// the goal is at most 1.3. Telemetry is off, as in training without a sink.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "source_root.h"
#include "zorvan_cluster/actor_system.h"
#include "zorvan_core/agent.h"
#include "zorvan_core/historian.h"
#include "zorvan_core/json.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/sim/client.h"
#include "zorvan_core/trainer_config.h"
#include "zorvan_train/actor/netwarden.h"
#include "zorvan_train/env/env.h"
#include "zorvan_train/knackmills/knackmill.h"
#include "zorvan_train/knackmills/knackmills.h"

namespace {

using zorvan_core::Value;
using zorvan_train::env::ZorvanEnv;

// Running total of timed nanoseconds and the steps they cover. per_step() gives the mean, so 3000
// ns over 2 steps is 1500, and 0 rather than a division by zero when nothing ran.
struct Timing {
  double ns = 0;
  int64_t steps = 0;
  double per_step() const { return steps ? ns / static_cast<double>(steps) : 0.0; }
};
// Filled by the two benchmark functions and read by main after the run. The library may call a
// benchmark function several times while it settles on an iteration count, and these totals add up
// over all those calls.
Timing env_timing, bare_timing;

std::string agent_text() {
  return zorvan_core::Agent::load(zorvan_bench::balance_agent_path())->to_json_text();
}

// Builds a new config from freshly parsed agent JSON on each call, so the spaces that the bare
// benchmark sets on its agent do not reach the environment's. Seed 1 matches the seed given to the
// bare client.
std::shared_ptr<zorvan_core::ClientConfig> config() {
  Value v = Value::dict({{"agent", zorvan_core::json_loads(agent_text())},
                         {"skill", "balance"},
                         {"id", "bench"},
                         {"trainer", Value::dict({{"target", Value::dict({{"protocol", "inproc"}})},
                                                  {"env", Value::dict({{"init", Value::dict({{"seed", 1}})}})}})}});
  return std::make_shared<zorvan_core::ClientConfig>(zorvan_core::ClientConfig::from_value(v));
}

// The first call starts the cluster and then creates the manager actor; later calls return the
// same handle. The address is the one the bare benchmark connects to, so both sides step the same
// kind of simulator.
const zorvan_train::env::NetworkMgrHandle& network_mgr() {
  static zorvan_train::env::NetworkMgrHandle handle = [] {
    zorvan_cluster::init();
    zorvan_core::network::NetworkMgrConfig c;
    c.run_id = "bench";
    c.protocol = "inproc";
    c.addresses = {"inproc://balance"};
    return zorvan_train::actor::NetworkMgrActor::create_actor(c);
  }();
  return handle;
}

// Alternating pushes keep the pole up for a while; the episode restarts
// outside the timed region when it ends.
Value action_at(int64_t i) { return Value(static_cast<int64_t>(i & 1)); }

void BM_EnvStep(benchmark::State& state) {
  zorvan_core::telemetry_historian().disable();
  const auto& handle = network_mgr();
  const std::string sim_id = handle.call(&zorvan_core::network::NetworkMgr::create).get();
  ZorvanEnv env("bench", handle, sim_id, config());
  env.reset();
  int64_t i = 0;
  for (auto _ : state) {
    // Only the step and the making of its action lie between the two clock reads. The sum is taken
    // before the episode check, so a reset never enters env_timing; PauseTiming keeps it out of
    // the library's own figure as well.
    const auto t0 = std::chrono::steady_clock::now();
    auto r = env.step(action_at(i++));
    env_timing.ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    ++env_timing.steps;
    benchmark::DoNotOptimize(r);
    if (r.terminated || r.truncated) {
      state.PauseTiming();
      env.reset();
      state.ResumeTiming();
    }
  }
  env.close();
}
BENCHMARK(BM_EnvStep);

void BM_BareSimulatorPlusProcessorStep(benchmark::State& state) {
  zorvan_core::telemetry_historian().disable();
  auto cfg = config();
  auto client = zorvan_core::sim::make("bench", "bare", "bench", "inproc://balance", Value::dict({{"seed", 1}}),
                                       "inproc");
  auto sensor_space = client->sensor_space_info();
  auto action_space = client->action_space_info();
  // The agent must know the simulator's spaces before the processor is made from the context that
  // carries it.
  cfg->agent->set_sim_sensor_space(sensor_space);
  cfg->agent->set_action_space(action_space);
  zorvan_core::KnackmillContext ctx;
  ctx.agent = cfg->agent;
  ctx.skill = cfg->skill;
  ctx.is_training = true;
  auto root = zorvan_train::knackmills::make_knackmill(ctx);
  // The cast to a reference throws std::bad_cast if the factory returns another type. root keeps
  // ownership, so it has to outlive this reference.
  auto& knackmill = dynamic_cast<zorvan_train::knackmills::Knackmill&>(*root);

  // Begins an episode: simulator first, then processor, then the first observation. The raw
  // sensors are moved out only after process_sim_sensors has read them.
  auto start = [&](Value& sensors, Value& zorvan_obs) {
    auto r = client->reset();
    knackmill.reset();
    auto pass = knackmill.process_sim_sensors(r.sensors);
    sensors = std::move(r.sensors);
    zorvan_obs = std::move(pass.zorvan_obs);
  };
  Value sensors, zorvan_obs;
  start(sensors, zorvan_obs);
  int64_t i = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // The action is computed from the sensors and observation of the previous step, which is why
    // both are carried over at the end of each pass.
    Value action = knackmill.process_action(sensors, zorvan_obs, action_at(i++));
    auto r = client->step(action);
    auto s = knackmill.step(r.sensors, r.reward, r.terminated, r.truncated, r.info, action);
    bare_timing.ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    ++bare_timing.steps;
    benchmark::DoNotOptimize(s);
    sensors = std::move(r.sensors);
    zorvan_obs = std::move(s.zorvan_obs);
    if (r.terminated || s.teacher_terminated || s.teacher_success) {
      state.PauseTiming();
      start(sensors, zorvan_obs);
      state.ResumeTiming();
    }
  }
  client->close();
}
BENCHMARK(BM_BareSimulatorPlusProcessorStep);

}  // namespace

int main(int argc, char** argv) {
  zorvan_core::set_log_level(spdlog::level::warn);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A benchmark filter can leave one side without steps, and then there is no ratio to print. With
  // 1300 ns against 1000 ns the overhead reads 1.30x, just within the goal.
  if (env_timing.steps && bare_timing.steps) {
    const double ratio = env_timing.per_step() / bare_timing.per_step();
    std::printf("ZorvanEnv step %.0f ns, bare simulator + processor step %.0f ns (baseline): overhead %.2fx "
                "(goal <= 1.30)\n",
                env_timing.per_step(), bare_timing.per_step(), ratio);
  }
  // If no benchmark asked for the manager, this call creates it only to end it. A failure here is
  // dropped, as the results are already printed.
  try {
    network_mgr().call(&zorvan_train::actor::NetworkMgrActor::terminate).get();
  } catch (...) {
  }
  return 0;
}
