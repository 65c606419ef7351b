// Training telemetry records: the data of the "training-start",
// "skill-training-cycle" and "training-summary" events of a skill's training.
// The trainer builds a record, dumps it without null fields
// (to_value(true)) and hands the dump to the telemetry historian.
//
// Records are plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zorvan_core/record.h"
#include "zorvan_core/value.h"

namespace zorvan_train::config {

using zorvan_core::Dict;
using zorvan_core::Value;

// Keys that name no field are rejected.
struct TrainingStartData {
  static constexpr const char* description = "Telemetry emitted at start of skill training.";

  std::string skill_name;
  std::string skill_type;
  int64_t training_cycles = 0;
  std::optional<int64_t> scenario_count;
  std::optional<int64_t> scenario_idx;
  std::optional<std::string> architecture;

  // Throws ValidationError naming every bad field.
  static TrainingStartData from_value(const Value& value);
  Value to_value(bool exclude_none = false) const;
};

// Unknown keys are kept (`extras`) and dumped after the declared fields.
struct SkillTrainingCycleData {
  static constexpr const char* description = "Telemetry emitted each training cycle.";

  std::string name;
  bool is_done = false;
  int64_t cycle = 0;
  int64_t cycle_total = 0;
  std::optional<Dict> result;  // the cycle's training result, held as given
  std::optional<int64_t> scenario_idx;
  std::optional<std::string> architecture;
  Dict extras;

  static SkillTrainingCycleData from_value(const Value& value);
  Value to_value(bool exclude_none = false) const;
};

// Unknown keys (such as "final_weight_fingerprint") are kept and dumped after
// the declared fields.
struct TrainingSummaryData {
  static constexpr const char* description = "Telemetry emitted at end of skill training.";

  std::string skill_name;
  std::string skill_type;
  int64_t cycles_completed = 0;
  int64_t cycles_total = 0;
  double total_time_s = 0.0;
  bool stopped_early = false;
  std::optional<bool> mastered_all_scenarios;
  std::optional<std::string> architecture;
  std::optional<double> reward_first;
  std::optional<double> reward_last;
  std::optional<double> reward_best;
  std::optional<double> reward_worst;
  std::optional<double> reward_first_quarter_mean;
  std::optional<double> reward_last_quarter_mean;
  std::optional<double> reward_trend;
  std::optional<bool> reward_improved;
  std::optional<double> reward_change_pct;
  Dict extras;

  static TrainingSummaryData from_value(const Value& value);
  Value to_value(bool exclude_none = false) const;
};

}  // namespace zorvan_train::config
