// JSON encode and decode of a typical step message (the event path's
// envelope around one simulator step), beside nlohmann::json doing the same
// document in the same run as the baseline.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "bench_ratio.h"
#include "zorvan_core/json.h"

#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>
// Defined only when the header is found. Both baseline benchmarks are compiled under this macro,
// while main names them as plain strings and so builds either way.
#define ZORVAN_HAVE_NLOHMANN 1
#endif

namespace {

using zorvan_core::NdArray;
using zorvan_core::Value;

// Mixes what a codec handles differently: nested dicts, short and long strings, integers, doubles,
// booleans, float arrays and one string with non-ASCII characters. Both libraries are measured on
// this document, so a change here shifts their figures together.
Value step_message() {
  std::vector<float> frame(64);
  // A ramp from -0.3 at index 0 to about 0.33 at index 63, so the array holds signed fractions
  // rather than one repeated value.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = 0.01f * static_cast<float>(i) - 0.3f;
  Value sensors = Value::dict({{"x", NdArray::from_vector(std::vector<float>{0.0123f}, {1})},
                               {"x_dot", NdArray::from_vector(std::vector<float>{-0.4567f}, {1})},
                               {"theta", NdArray::from_vector(std::vector<float>{0.0321f}, {1})},
                               {"theta_dot", NdArray::from_vector(std::vector<float>{1.25f}, {1})},
                               {"lidar", NdArray::from_vector(frame, {64})}});
  Value data = Value::dict({{"sim_id", "sim-0"},
                            {"episode_id", "0f7c2d7e-6a55-4c7e-9f1a-1a2b3c4d5e6f"},
                            {"step", 117},
                            {"sensors", sensors},
                            {"action_mask", NdArray::from_vector(std::vector<float>{1, 0, 1}, {3})},
                            {"reward", 1.0},
                            {"terminated", false},
                            {"truncated", false},
                            {"info", Value::dict({{"steps", 117}, {"fell", false}, {"note", "Δθ small"}})}});
  return Value::dict({{"data", data},
                      {"timestamp", 1734567890.123456},
                      {"correlation_id", "c-117"},
                      {"unique_id", "u-3f2a"}});
}

void BM_ZorvanEncode(benchmark::State& state) {
  // Built before the loop so that only the encoding is timed.
  const Value msg = step_message();
  std::string out;
  for (auto _ : state) {
    // Each pass starts from an empty string, yet clear() in practice keeps the capacity, so later
    // passes write into storage that has already grown.
    out.clear();
    zorvan_core::JsonOptions o;
    o.compact = true;
    // The note in the message holds Greek letters. With this off they stay UTF-8, which is also
    // what nlohmann's dump() does by default.
    o.ensure_ascii = false;
    zorvan_core::json_dump_to(out, msg, o);
    benchmark::DoNotOptimize(out.data());
  }
  // After the loop `out` holds the last encoding. The message never changes, so its size times the
  // iterations gives the total bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_ZorvanEncode);

void BM_ZorvanDecode(benchmark::State& state) {
  const std::string text = zorvan_core::json_dumps_compact(step_message());
  for (auto _ : state) {
    // The decoded value is destroyed at the end of each pass, so freeing the tree counts in the
    // time along with building it.
    Value v = zorvan_core::json_loads(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ZorvanDecode);

#ifdef ZORVAN_HAVE_NLOHMANN
// The same document as nlohmann::json holds it (arrays as lists of doubles).
nlohmann::json baseline_document() {
  // Goes through Zorvan's own encoder, so the baseline depends on that text being valid JSON:
  // parse() throws on anything else.
  return nlohmann::json::parse(zorvan_core::json_dumps_compact(step_message()));
}

void BM_BaselineNlohmannEncode(benchmark::State& state) {
  const nlohmann::json doc = baseline_document();
  std::string out;
  for (auto _ : state) {
    // dump() returns a new string on every pass, so its allocation is part of this time, whereas
    // the Zorvan encoder reuses one buffer.
    out = doc.dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_BaselineNlohmannEncode);

void BM_BaselineNlohmannDecode(benchmark::State& state) {
  // This is nlohmann's own text, with object keys in sorted order, so it need not match byte for
  // byte what BM_ZorvanDecode reads. The throughput below uses this text's size.
  const std::string text = baseline_document().dump();
  for (auto _ : state) {
    nlohmann::json v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BaselineNlohmannDecode);
#endif

}  // namespace

int main(int argc, char** argv) {
  zorvan_bench::TimesReporter reporter;
  if (int rc = zorvan_bench::run_benchmarks(argc, argv, reporter)) return rc;
  const std::pair<const char*, const char*> pairs[] = {{"BM_ZorvanEncode", "BM_BaselineNlohmannEncode"},
                                                       {"BM_ZorvanDecode", "BM_BaselineNlohmannDecode"}};
  for (const auto& [ours, theirs] : pairs) {
    const double a = reporter.ns(ours), b = reporter.ns(theirs);
    // A pair is reported only when both times are positive, which also keeps the division valid.
    // The ratio is ours over the baseline, so 500 ns against 1000 ns prints 0.50x and lower is
    // better.
    if (a > 0 && b > 0) std::printf("%s: %.0f ns vs %s (baseline) %.0f ns = %.2fx\n", ours, a, theirs, b, a / b);
  }
  return 0;
}
