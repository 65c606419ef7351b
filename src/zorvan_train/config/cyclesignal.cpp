#include "zorvan_train/config/cyclesignal.h"

namespace zorvan_train::config {

using zorvan_core::ExtraPolicy;
using zorvan_core::RecordReader;
using zorvan_core::RecordWriter;

TrainingStartData TrainingStartData::from_value(const Value& value) {
  RecordReader r(value, "TrainingStartData", ExtraPolicy::Forbid);
  TrainingStartData out;
  r.required("skill_name", out.skill_name);
  r.required("skill_type", out.skill_type);
  r.required("training_cycles", out.training_cycles);
  r.optional("scenario_count", out.scenario_count);
  r.optional("scenario_idx", out.scenario_idx);
  r.optional("architecture", out.architecture);
  r.finish();
  return out;
}

Value TrainingStartData::to_value(bool exclude_none) const {
  RecordWriter w(exclude_none);
  w.field("skill_name", skill_name).field("skill_type", skill_type).field("training_cycles", training_cycles);
  w.field("scenario_count", scenario_count).field("scenario_idx", scenario_idx).field("architecture", architecture);
  return w.finish();
}

SkillTrainingCycleData SkillTrainingCycleData::from_value(const Value& value) {
  RecordReader r(value, "SkillTrainingCycleData", ExtraPolicy::Allow);
  SkillTrainingCycleData out;
  r.required("name", out.name);
  r.required("is_done", out.is_done);
  r.required("cycle", out.cycle);
  r.required("cycle_total", out.cycle_total);
  r.optional("result", out.result);
  r.optional("scenario_idx", out.scenario_idx);
  r.optional("architecture", out.architecture);
  out.extras = r.finish();
  return out;
}

Value SkillTrainingCycleData::to_value(bool exclude_none) const {
  RecordWriter w(exclude_none);
  w.field("name", name).field("is_done", is_done).field("cycle", cycle).field("cycle_total", cycle_total);
  w.field("result", result).field("scenario_idx", scenario_idx).field("architecture", architecture);
  return w.extras(extras).finish();
}

TrainingSummaryData TrainingSummaryData::from_value(const Value& value) {
  RecordReader r(value, "TrainingSummaryData", ExtraPolicy::Allow);
  TrainingSummaryData out;
  r.required("skill_name", out.skill_name);
  r.required("skill_type", out.skill_type);
  r.required("cycles_completed", out.cycles_completed);
  r.required("cycles_total", out.cycles_total);
  r.required("total_time_s", out.total_time_s);
  r.required("stopped_early", out.stopped_early);
  r.optional("mastered_all_scenarios", out.mastered_all_scenarios);
  r.optional("architecture", out.architecture);
  r.optional("reward_first", out.reward_first);
  r.optional("reward_last", out.reward_last);
  r.optional("reward_best", out.reward_best);
  r.optional("reward_worst", out.reward_worst);
  r.optional("reward_first_quarter_mean", out.reward_first_quarter_mean);
  r.optional("reward_last_quarter_mean", out.reward_last_quarter_mean);
  r.optional("reward_trend", out.reward_trend);
  r.optional("reward_improved", out.reward_improved);
  r.optional("reward_change_pct", out.reward_change_pct);
  out.extras = r.finish();
  return out;
}

Value TrainingSummaryData::to_value(bool exclude_none) const {
  RecordWriter w(exclude_none);
  w.field("skill_name", skill_name).field("skill_type", skill_type);
  w.field("cycles_completed", cycles_completed).field("cycles_total", cycles_total);
  w.field("total_time_s", total_time_s).field("stopped_early", stopped_early);
  w.field("mastered_all_scenarios", mastered_all_scenarios).field("architecture", architecture);
  w.field("reward_first", reward_first).field("reward_last", reward_last);
  w.field("reward_best", reward_best).field("reward_worst", reward_worst);
  w.field("reward_first_quarter_mean", reward_first_quarter_mean);
  w.field("reward_last_quarter_mean", reward_last_quarter_mean);
  w.field("reward_trend", reward_trend).field("reward_improved", reward_improved);
  w.field("reward_change_pct", reward_change_pct);
  return w.extras(extras).finish();
}

}  // namespace zorvan_train::config
