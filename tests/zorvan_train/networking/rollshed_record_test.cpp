// The legacy episode record: pairing of halves, rewards as floats, the
// single-agent conversion and the (episode id, step number) lookup.
#include <gtest/gtest.h>

#include "support/test_helpers.h"
#include "zorvan_core/errors.h"
#include "zorvan_train/networking/rollshed_record.h"

namespace {

using zorvan_core::Value;
using zorvan_train::networking::rollshed::_extract_episode_tickcard;
using zorvan_train::networking::rollshed::Trailbook;

// The first half of a step returns false and creates no step; the second returns true and does.
// With step 3 as the only pair the count is 1, so earlier numbers are not filled in.
TEST(RollshedTrailbook, HalvesPairByStepAndKeepTheProcessedMark) {
  Trailbook t("ep-1");
  EXPECT_FALSE(t.add_skill_data(3, Value::dict({{"action", 1}})));
  EXPECT_TRUE(t.steps.empty());
  EXPECT_TRUE(t.add_sim_data(3, Value::dict({{"sim_id", "sim-0"}, {"observation", Value::list({0.1})}})));
  ASSERT_EQ(t.get_step_count(), 1);
  const Value& s = t.steps.at(3);
  // Compares the keys as a list, so their order counts as well as their presence.
  EXPECT_EQ(s.as_dict().keys(), (std::vector<std::string>{"episode_id", "step_number", "timestamp", "sim_id",
                                                           "sim_data", "skill_data", "_processed"}));
  EXPECT_EQ(s.at("sim_id"), Value("sim-0"));
  t.steps[3]["_processed"] = true;
  // The same half again pairs again and keeps the mark.
  EXPECT_TRUE(t.add_skill_data(3, Value::dict({{"action", 0}})));
  EXPECT_EQ(t.steps.at(3).at("_processed"), Value(true));
  // The later skill half replaces the earlier one, action 1 becoming 0, while the mark set on the
  // step stays.
  EXPECT_EQ(t.steps.at(3).at("skill_data").at("action"), Value(0));
  // A half that is no dict is refused with an error that mentions "data".
  EXPECT_NE(zorvan_test::error_of([&] { t.add_sim_data(4, Value(1)); }).find("data"), std::string::npos);
}

TEST(RollshedTrailbook, RewardToFloat) {
  struct Case {
    const char* name;
    Value reward;
    double expected;
  };
  // Dicts are summed at every depth, so the nested row gives 1 + 2 + 3 = 6. A list counts as 0,
  // not 3, and text that is no number gives 0 instead of an error.
  const std::vector<Case> cases = {
      {"null", Value(), 0.0},
      {"empty dict", Value::dict(), 0.0},
      {"dict sum", Value::dict({{"a", 1}, {"b", 2.5}}), 3.5},
      {"nested dict", Value::dict({{"a", Value::dict({{"x", 1}, {"y", 2}})}, {"b", 3}}), 6.0},
      {"list is not summed", Value::list({1, 2}), 0.0},
      {"numpy scalar", Value(zorvan_core::NdArray::scalar<float>(0.5f)), 0.5},
      {"true", Value(true), 1.0},
      {"numeric text", Value("1.5"), 1.5},
      {"other text", Value("abc"), 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(Trailbook::_reward_to_float(c.reward), c.expected);
  }
}

TEST(RollshedTrailbook, SingleAgentEpisodeFollowsStepOrderAndTheLastTermination) {
  Trailbook t("ep-2");
  // Wraps a result the way a simulator half carries it, below "result".
  auto sim = [](Value result) { return Value::dict({{"result", std::move(result)}}); };
  t.add_sim_data(1, sim(Value::dict({{"sim_sensors", Value::list({1})}})));
  t.add_sim_data(3, sim(Value::dict({{"sim_sensors", Value::list({3})}})));
  t.add_sim_data(2, sim(Value::dict({{"sim_sensors", Value::list({2})}, {"sim_truncated", true}})));
  // The halves arrive out of order on purpose: the episode must follow the step numbers. Here the
  // outer null reward hides the 9 inside the result, whereas step 1 has no outer reward and takes
  // the 1 from its result.
  t.add_skill_data(3, Value::dict({{"action", 0}, {"teacher_reward", Value()}, {"result", Value::dict({{"teacher_reward", 9}})}}));
  t.add_skill_data(1, Value::dict({{"action", 2}, {"result", Value::dict({{"top_selector_action", 5}, {"teacher_reward", 1}})}}));
  t.add_skill_data(2, Value::dict({{"result", Value::dict({{"note", 1}})}}));  // no action: skipped
  auto ep = t.to_single_agent_episode();
  ASSERT_TRUE(ep);
  // Steps 1 and 3 remain, so index 1 below stands for step 3.
  ASSERT_EQ(ep->actions.size(), 2u);
  EXPECT_EQ(ep->actions[0], Value(5));  // the result's top_selector_action wins
  EXPECT_EQ(ep->observations[1], Value::list({3}));
  EXPECT_DOUBLE_EQ(ep->rewards[0], 1.0);
  EXPECT_DOUBLE_EQ(ep->rewards[1], 0.0);  // the half's own null reward wins
  // The only end mark is a truncation, on the step that was skipped, and it must not show up as a
  // termination.
  EXPECT_FALSE(ep->is_terminated);
  EXPECT_EQ(ep->id_, "ep-2");

  Trailbook empty("ep-3");
  EXPECT_FALSE(empty.to_single_agent_episode());
  // In place before the conversion, so that it catches the line logged there.
  zorvan_test::LogCapture logs;
  Trailbook broken("ep-4");
  // Put straight into the steps, past the pairing, so the simulator half is absent. The conversion
  // then logs the error and returns nothing instead of throwing.
  broken.steps[0] = Value::dict({{"skill_data", Value::dict({{"action", 1}})}});
  EXPECT_FALSE(broken.to_single_agent_episode());
  EXPECT_NE(logs.text().find("Error converting episode ep-4 to SingleAgentEpisode: "), std::string::npos);
}

TEST(RollshedTrailbook, EpisodeTickcard) {
  struct Case {
    const char* name;
    Value payload;
    std::optional<std::string> id;
    std::optional<int64_t> step;
  };
  // The step number is cut, not rounded, so 2.9 becomes 2. Step 0 must come back as 0 and not as a
  // missing number.
  const std::vector<Case> cases = {
      {"null", Value(), std::nullopt, std::nullopt},
      {"top level", Value::dict({{"episode_id", "e"}, {"step_number", 4}}), "e", 4},
      {"episode_step number", Value::dict({{"episode_id", "e"}, {"episode_step", 7}}), "e", 7},
      {"nested", Value::dict({{"result", Value::dict({{"episode_id", "n"}, {"step_number", 2.9}})}}), "n", 2},
      {"step zero", Value::dict({{"episode_id", "z"}, {"step_number", 0}}), "z", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [id, step] = _extract_episode_tickcard(c.payload);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(step, c.step);
  }
  // A numeric episode id is an error and is not turned into text. A payload that is a plain number
  // is refused too, while the null row above yields two empty values.
  EXPECT_THROW(_extract_episode_tickcard(Value::dict({{"episode_id", 3}})), zorvan_core::TypeError);
  EXPECT_THROW(_extract_episode_tickcard(Value(1)), zorvan_core::TypeError);
}

}  // namespace
