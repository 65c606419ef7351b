// flatten_sample of a Dict space of Box and Discrete parts into a
// caller-owned buffer, beside a memcpy of the same number of floats in the
// same run as the baseline (the floor for moving that much data).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "bench_ratio.h"
#include "zorvan_core/spaces.h"

namespace {

using zorvan_core::Box;
using zorvan_core::DictSpace;
using zorvan_core::Discrete;
using zorvan_core::SpacePtr;
using zorvan_core::Value;

// Mixes vector and scalar parts of different sizes; the Box shapes alone hold 3 + 3 + 32 + 1 = 39
// numbers. Callers take the total from flat_dim().
SpacePtr observation_space() {
  return DictSpace::make({{"position", Box::make(-10.0, 10.0, {3})},
                          {"velocity", Box::make(-5.0, 5.0, {3})},
                          {"lidar", Box::make(0.0, 50.0, {32})},
                          {"mode", Discrete::make(4)},
                          {"target", Discrete::make(8)},
                          {"heading", Box::make(-3.2, 3.2, {1})}});
}

void BM_FlattenSampleInto(benchmark::State& state) {
  const SpacePtr space = observation_space();
  std::mt19937_64 rng(1);
  const Value sample = space->sample(rng);
  // Allocated once before the loop, so the timing covers the flattening and no allocation of this
  // buffer.
  std::vector<float> out(static_cast<size_t>(space->flat_dim()));
  for (auto _ : state) {
    space->flatten_sample_into(sample, out.data());
    // Together these two make the compiler treat the buffer as read, so the writes cannot be
    // dropped as dead stores.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Counting floats as items makes the reported items per second comparable between the three
  // benchmarks.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * space->flat_dim());
}
BENCHMARK(BM_FlattenSampleInto);

void BM_FlattenSampleNewArray(benchmark::State& state) {
  const SpacePtr space = observation_space();
  std::mt19937_64 rng(1);
  const Value sample = space->sample(rng);
  // Seed 1 gives the same sample as the benchmark above, but here each pass also creates and
  // destroys the returned array.
  for (auto _ : state) {
    auto flat = space->flatten_sample(sample);
    benchmark::DoNotOptimize(flat);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * space->flat_dim());
}
BENCHMARK(BM_FlattenSampleNewArray);

void BM_BaselineMemcpySameFloats(benchmark::State& state) {
  const SpacePtr space = observation_space();
  // Sized by the same flat_dim(), so the copy moves as many floats as the flattening writes.
  std::vector<float> in(static_cast<size_t>(space->flat_dim()), 0.5f), out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size() * sizeof(float));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * space->flat_dim());
}
BENCHMARK(BM_BaselineMemcpySameFloats);

}  // namespace

int main(int argc, char** argv) {
  zorvan_bench::TimesReporter reporter;
  if (int rc = zorvan_bench::run_benchmarks(argc, argv, reporter)) return rc;
  // The names passed to ns() must match the benchmark functions exactly. A filtered-out baseline
  // gives 0, which skips the report and the division.
  const double base = reporter.ns("BM_BaselineMemcpySameFloats");
  if (base > 0) {
    std::printf("\nbaseline (memcpy of the same %lld floats): %.1f ns\n",
                static_cast<long long>(observation_space()->flat_dim()), base);
    // A benchmark that did not run is left out. As an example, 60 ns over a 4 ns memcpy prints
    // 15.0x.
    for (const char* name : {"BM_FlattenSampleInto", "BM_FlattenSampleNewArray"})
      if (const double t = reporter.ns(name); t > 0) std::printf("%s: %.1f ns = %.1fx the memcpy\n", name, t, t / base);
  }
  return 0;
}
