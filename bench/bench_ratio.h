// Shared by the benchmark programs: a console reporter that also keeps each
// benchmark's real time per iteration, so that main can print the ratios
// against the baseline measured in the same run, and the goal line format.
//
// Used from main's thread only.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace zorvan_bench {

class TimesReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !r.error_occurred) {
        const double unit = benchmark::GetTimeUnitMultiplier(r.time_unit);
        ns_[r.run_name.function_name].push_back(r.GetAdjustedRealTime() * 1e9 / unit);
        cpu_ns_[r.run_name.function_name].push_back(r.GetAdjustedCPUTime() * 1e9 / unit);
      }
    ConsoleReporter::ReportRuns(runs);
  }

  // Real nanoseconds per iteration of the benchmark function `name`
  // ("BM_X"; the median over repetitions), 0 when it did not run.
  double ns(const std::string& name) const { return median(ns_, name); }
  // The same for the CPU time of the benchmark's thread.
  double cpu_ns(const std::string& name) const { return median(cpu_ns_, name); }

 private:
  using Times = std::map<std::string, std::vector<double>>;
  static double median(const Times& times, const std::string& name) {
    auto it = times.find(name);
    if (it == times.end() || it->second.empty()) return 0.0;
    auto v = it->second;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
  }

  Times ns_, cpu_ns_;
};

// Runs the registered benchmarks with `reporter` (flags as usual).
inline int run_benchmarks(int argc, char** argv, TimesReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

// "<what>: <ratio>x <relation> (goal: <goal text>) -> met | NOT met"
inline void print_goal(const char* what, double ratio, bool met, const char* goal) {
  std::printf("%s: %.2fx (goal: %s) -> %s\n", what, ratio, goal, met ? "met" : "NOT met");
}

// "<what>: <value><unit> (goal: <goal text>) -> met | NOT met", for a goal on
// a figure that is no ratio (a count, a time).
inline void print_goal_figure(const char* what, double value, const char* unit, bool met, const char* goal) {
  std::printf("%s: %.2f%s (goal: %s) -> %s\n", what, value, unit, goal, met ? "met" : "NOT met");
}

}  // namespace zorvan_bench
