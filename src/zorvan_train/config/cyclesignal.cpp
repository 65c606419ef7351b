/*
 * Converts three telemetry records to and from generic values. Each record has a constexpr table
 * that binds key names to struct members, and its two methods hand the work to that table, so key
 * names, presence rules and dump order are kept in the tables. Reading turns a Value into a filled
 * struct; writing goes back, with absent optionals dumped as null or left out. A member added to a
 * struct has no effect on reading or dumping until its table gets a matching entry.
 */
#include "zorvan_train/config/cyclesignal.h"

namespace zorvan_train::config {

using zorvan_core::ExtraPolicy;
using zorvan_core::FieldPresence;
using zorvan_core::record_field;

// The three required members are plain types with no way to express absence, while the other three
// may be missing or null. With a name, a type and 10 cycles given, a full dump has six keys, three
// of them null, and a dump with exclude_none has three.
constexpr auto kTrainingStartDataFields = zorvan_core::record_fields<TrainingStartData>(
    "TrainingStartData", ExtraPolicy::Forbid,
    record_field("skill_name", &TrainingStartData::skill_name, {.presence = FieldPresence::Required}),
    record_field("skill_type", &TrainingStartData::skill_type, {.presence = FieldPresence::Required}),
    record_field("training_cycles", &TrainingStartData::training_cycles, {.presence = FieldPresence::Required}),
    record_field("scenario_count", &TrainingStartData::scenario_count),
    record_field("scenario_idx", &TrainingStartData::scenario_idx),
    record_field("architecture", &TrainingStartData::architecture));

TrainingStartData TrainingStartData::from_value(const Value& value) {
  return kTrainingStartDataFields.from_value(value);
}

Value TrainingStartData::to_value(bool exclude_none) const {
  return kTrainingStartDataFields.to_value(*this, exclude_none);
}

// Allow works with the struct's `extras` member, which takes the keys this table does not name.
// Giving such a key an entry here moves it out of `extras`, and so also moves its place in the
// dump.
constexpr auto kSkillTrainingCycleDataFields = zorvan_core::record_fields<SkillTrainingCycleData>(
    "SkillTrainingCycleData", ExtraPolicy::Allow,
    record_field("name", &SkillTrainingCycleData::name, {.presence = FieldPresence::Required}),
    record_field("is_done", &SkillTrainingCycleData::is_done, {.presence = FieldPresence::Required}),
    record_field("cycle", &SkillTrainingCycleData::cycle, {.presence = FieldPresence::Required}),
    record_field("cycle_total", &SkillTrainingCycleData::cycle_total, {.presence = FieldPresence::Required}),
    record_field("result", &SkillTrainingCycleData::result),
    record_field("scenario_idx", &SkillTrainingCycleData::scenario_idx),
    record_field("architecture", &SkillTrainingCycleData::architecture));

SkillTrainingCycleData SkillTrainingCycleData::from_value(const Value& value) {
  return kSkillTrainingCycleDataFields.from_value(value);
}

Value SkillTrainingCycleData::to_value(bool exclude_none) const {
  return kSkillTrainingCycleDataFields.to_value(*this, exclude_none);
}

// The first six entries must be supplied. The rest are optionals, so a consumer has to tell an
// absent reward figure from 0.0; defaulting them to zero would report a reward that was not
// measured.
constexpr auto kTrainingSummaryDataFields = zorvan_core::record_fields<TrainingSummaryData>(
    "TrainingSummaryData", ExtraPolicy::Allow,
    record_field("skill_name", &TrainingSummaryData::skill_name, {.presence = FieldPresence::Required}),
    record_field("skill_type", &TrainingSummaryData::skill_type, {.presence = FieldPresence::Required}),
    record_field("cycles_completed", &TrainingSummaryData::cycles_completed, {.presence = FieldPresence::Required}),
    record_field("cycles_total", &TrainingSummaryData::cycles_total, {.presence = FieldPresence::Required}),
    record_field("total_time_s", &TrainingSummaryData::total_time_s, {.presence = FieldPresence::Required}),
    record_field("stopped_early", &TrainingSummaryData::stopped_early, {.presence = FieldPresence::Required}),
    record_field("mastered_all_scenarios", &TrainingSummaryData::mastered_all_scenarios),
    record_field("architecture", &TrainingSummaryData::architecture),
    record_field("reward_first", &TrainingSummaryData::reward_first),
    record_field("reward_last", &TrainingSummaryData::reward_last),
    record_field("reward_best", &TrainingSummaryData::reward_best),
    record_field("reward_worst", &TrainingSummaryData::reward_worst),
    record_field("reward_first_quarter_mean", &TrainingSummaryData::reward_first_quarter_mean),
    record_field("reward_last_quarter_mean", &TrainingSummaryData::reward_last_quarter_mean),
    record_field("reward_trend", &TrainingSummaryData::reward_trend),
    record_field("reward_improved", &TrainingSummaryData::reward_improved),
    record_field("reward_change_pct", &TrainingSummaryData::reward_change_pct));

TrainingSummaryData TrainingSummaryData::from_value(const Value& value) {
  return kTrainingSummaryDataFields.from_value(value);
}

Value TrainingSummaryData::to_value(bool exclude_none) const {
  return kTrainingSummaryDataFields.to_value(*this, exclude_none);
}

}  // namespace zorvan_train::config
