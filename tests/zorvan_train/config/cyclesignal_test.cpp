// Training telemetry records: required fields, extra-key policies and the
// dump without null fields that the trainer sends.
#include "zorvan_train/config/cyclesignal.h"

#include <gtest/gtest.h>

using namespace zorvan_train::config;
using zorvan_core::ValidationError;

namespace {
std::vector<std::string> keys(const Value& v) { return v.as_dict().keys(); }
}  // namespace

TEST(TrainingStartData, RequiredFieldsAloneAndExtraKeysRejected) {
  Value minimal = Value::dict({{"skill_name", "balance"}, {"skill_type", "Skill"}, {"training_cycles", 10}});
  auto start = TrainingStartData::from_value(minimal);
  EXPECT_EQ(start.to_value(true), minimal);

  Value with_extra = minimal;
  with_extra["checkpoint"] = "x";
  try {
    TrainingStartData::from_value(with_extra);
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_EQ(std::string(e.what()),
              "1 validation error for TrainingStartData\ncheckpoint\n  Extra inputs are not permitted");
  }

  // Explicit null: fine for an optional field (and left out of the dump), a failure for a required one.
  Value nulls = minimal;
  nulls["scenario_idx"] = nullptr;
  EXPECT_EQ(keys(TrainingStartData::from_value(nulls).to_value(true)),
            (std::vector<std::string>{"skill_name", "skill_type", "training_cycles"}));
  nulls["skill_type"] = nullptr;
  EXPECT_THROW(TrainingStartData::from_value(nulls), ValidationError);
}

TEST(TrainingStartData, EveryBadFieldIsNamed) {
  try {
    TrainingStartData::from_value(Value::dict({{"skill_name", 3}, {"training_cycles", 2.5}}));
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_EQ(std::string(e.what()),
              "3 validation errors for TrainingStartData\n"
              "skill_name\n  Input should be a valid string\n"
              "skill_type\n  Field required\n"
              "training_cycles\n  Input should be a valid integer, got a number with a fractional part");
  }
}

TEST(SkillTrainingCycleData, NullResultIsLeftOutAndResultNullsStay) {
  Value base = Value::dict({{"name", "balance"}, {"is_done", false}, {"cycle", 0}, {"cycle_total", 5}});
  Value with_null = base;
  with_null["result"] = nullptr;
  EXPECT_EQ(keys(SkillTrainingCycleData::from_value(with_null).to_value(true)),
            (std::vector<std::string>{"name", "is_done", "cycle", "cycle_total"}));

  Value with_result = base;
  with_result["result"] = Value::dict({{"episode_reward_mean", nullptr}, {"iter", 1}});
  with_result["note"] = "kept";
  Value dumped = SkillTrainingCycleData::from_value(with_result).to_value(true);
  EXPECT_EQ(keys(dumped), (std::vector<std::string>{"name", "is_done", "cycle", "cycle_total", "result", "note"}));
  EXPECT_TRUE(dumped.at("result").contains("episode_reward_mean"));

  Value bad = base;
  bad["result"] = Value::list({1});
  EXPECT_THROW(SkillTrainingCycleData::from_value(bad), ValidationError);
}

TEST(TrainingSummaryData, ExtraFingerprintFollowsDeclaredFields) {
  Value input = Value::dict({{"final_weight_fingerprint", "ab12"},
                             {"skill_name", "balance"},
                             {"skill_type", "Skill"},
                             {"cycles_completed", 3},
                             {"cycles_total", 3},
                             {"total_time_s", 12},
                             {"stopped_early", false},
                             {"reward_first", 1},
                             {"reward_last", 2.5}});
  auto summary = TrainingSummaryData::from_value(input);
  Value dumped = summary.to_value(true);
  EXPECT_EQ(keys(dumped), (std::vector<std::string>{"skill_name", "skill_type", "cycles_completed", "cycles_total",
                                                    "total_time_s", "stopped_early", "reward_first", "reward_last",
                                                    "final_weight_fingerprint"}));
  EXPECT_EQ(dumped.at("total_time_s").kind(), zorvan_core::ValueKind::Double);
  EXPECT_EQ(dumped.at("reward_first").kind(), zorvan_core::ValueKind::Double);

  // Without reward fields only the six required ones remain.
  Value plain = Value::dict({{"skill_name", "s"},
                             {"skill_type", "SkillSelector"},
                             {"cycles_completed", 1},
                             {"cycles_total", 4},
                             {"total_time_s", 0.5},
                             {"stopped_early", true}});
  EXPECT_EQ(TrainingSummaryData::from_value(plain).to_value(true), plain);
  EXPECT_EQ(keys(TrainingSummaryData::from_value(plain).to_value()).size(), 17u);
}
