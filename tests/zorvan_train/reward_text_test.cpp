// Rewards that arrive as text, read the way float() reads them by both
// episode records: the current one (sums lists, maps) and the legacy
// manager's (sums maps only). A text that spells no number counts 0.0.
#include <gtest/gtest.h>

#include <cmath>

#include "zorvan_train/networking/rollshed_record.h"
#include "zorvan_train/networking/trailbook.h"

namespace {

using zorvan_core::Value;

struct RewardText {
  const char* text;
  double reward;
};

const RewardText kRewards[] = {
    {"2.5", 2.5},
    {"1_0", 10.0},
    {"1_000", 1000.0},
    {"\xC2\xA0" "3 ", 3.0},           // NBSP before
    {"4\xE2\x80\x83", 4.0},           // EM SPACE after
    {"-Infinity", -HUGE_VAL},
    {"0x10", 0.0},                     // no float text
    {"1__0", 0.0},
    {"letters", 0.0},
    {"", 0.0},
};

TEST(RewardText, BothEpisodeRecordsReadTextAsFloatDoes) {
  for (const auto& c : kRewards) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(zorvan_train::networking::Trailbook::_reward_to_float(Value(c.text)), c.reward);
    EXPECT_EQ(zorvan_train::networking::rollshed::Trailbook::_reward_to_float(Value(c.text)), c.reward);
  }
  EXPECT_TRUE(std::isnan(zorvan_train::networking::Trailbook::_reward_to_float(Value(" nan "))));
  // Inside the forms each record sums.
  EXPECT_EQ(zorvan_train::networking::Trailbook::_reward_to_float(Value::list({"1_0", 2})), 12.0);
  EXPECT_EQ(zorvan_train::networking::rollshed::Trailbook::_reward_to_float(Value::dict({{"a", "1_0"}, {"b", 0.5}})),
            10.5);
}

}  // namespace
