// One step of the balance task three ways, measured in one run: the bare
// simulator call (the baseline), the in-process client ("inproc") and the
// gRPC client against a server in this process ("grpc", loopback). Goal:
// inproc within 2x of the bare call; the gRPC cost per step is reported.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "balance/balance_sim.h"
#include "bench_ratio.h"
#include "zorvan_core/sim/client.h"
#include "zorvan_core/sim/server.h"

namespace {

using zorvan_core::Value;
namespace sim = zorvan_core::sim;

// A balancing rule keeps episodes long, so resets are a small share of the
// time in every variant alike.
int64_t push(const Value& sensors) {
  const double theta = sensors.at("theta").as_array().get(0);
  const double theta_dot = sensors.at("theta_dot").as_array().get(0);
  return theta + 0.5 * theta_dot > 0 ? 1 : 0;
}

template <typename StepFn, typename ResetFn>
void run_steps(benchmark::State& state, StepFn step, ResetFn reset) {
  Value sensors = reset();
  for (auto _ : state) {
    sim::StepResult r = step(push(sensors));
    sensors = std::move(r.sensors);
    if (r.terminated) sensors = reset();
    benchmark::DoNotOptimize(sensors);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareStep(benchmark::State& state) {
  balance::BalanceSim sim(Value::dict({{"seed", 1}}));
  run_steps(
      state, [&](int64_t a) { return sim.step(Value(a)); }, [&] { return sim.reset({}).sensors; });
}
BENCHMARK(BM_BareStep);

void BM_InprocStep(benchmark::State& state) {
  auto client = sim::make("bench", "sim-1", "c", "inproc://balance", Value::dict({{"seed", 1}}), "inproc");
  run_steps(
      state, [&](int64_t a) { return client->step(Value(a)); }, [&] { return client->reset().sensors; });
}
BENCHMARK(BM_InprocStep);

void BM_GrpcStep(benchmark::State& state) {
  static std::unique_ptr<sim::GrpcServer> server = [] {
    auto s = std::make_unique<sim::GrpcServer>("127.0.0.1:0");
    s->add_service(sim::make_sim_service("balance"));
    s->start();
    return s;
  }();
  auto client = sim::make("bench", "sim-1", "c", server->address(), Value::dict({{"seed", 1}}), "grpc");
  run_steps(
      state, [&](int64_t a) { return client->step(Value(a)); }, [&] { return client->reset().sensors; });
}
BENCHMARK(BM_GrpcStep)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  zorvan_bench::TimesReporter reporter;
  if (int rc = zorvan_bench::run_benchmarks(argc, argv, reporter)) return rc;
  const double bare = reporter.ns("BM_BareStep"), inproc = reporter.ns("BM_InprocStep"),
               grpc = reporter.ns("BM_GrpcStep");
  if (bare > 0) {
    std::printf("\nbaseline (bare call): %.0f ns per step\n", bare);
    if (inproc > 0)
      std::printf("inproc: %.0f ns per step = %.2fx the bare call (goal: at most 2x) -> %s\n", inproc, inproc / bare,
                  inproc / bare <= 2.0 ? "met" : "NOT met");
    if (grpc > 0) std::printf("grpc:   %.1f us per step = %.0fx the bare call\n", grpc / 1000.0, grpc / bare);
  }
  return 0;
}
