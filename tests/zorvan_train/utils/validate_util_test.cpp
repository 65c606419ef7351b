/*
 * Tests three checks on training input: that recorded teacher steps form a consistent dataset,
 * that a skill's declared discrete actions exist in the simulator, and that the sample timeout
 * suits the simulator's measured speed. validate_dataset returns a flag and a list of messages,
 * with step 0 as the reference for the form of later steps. check_action_space returns an optional
 * warning, and adjust_resources returns the timeout it has also written into the skill.
 */
#include "zorvan_train/utils/validate_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zorvan_train::utils {
namespace {

using config::CoordinatedTeacherStepData;
using config::TeacherStepData;
using zorvan_core::Dict;
using zorvan_core::NdArray;
using zorvan_core::Value;

Value reading(float v) { return Value(NdArray::from_vector<float>({v}, {1})); }

// Builds a valid step whose state holds both an array and a plain number. top_selector_action
// stays unset, so a step that sets it disagrees with the others.
TeacherStepData step(float x, Value action = Value(1)) {
  TeacherStepData s;
  s.state = Dict{{"x", reading(x)}, {"theta", 0.5}};
  s.action = std::move(action);
  s.teacher_reward = 1.0;
  s.teacher_success = false;
  s.teacher_terminal = false;
  return s;
}

TEST(ValidateDataset, AcceptsAConsistentEpisode) {
  // The middle action is 0 instead of 1: values may change from step to step as long as their form
  // stays the same.
  auto [valid, errors] = validate_dataset({step(0.f), step(0.1f, Value(0)), step(0.2f)});
  EXPECT_TRUE(valid);
  EXPECT_TRUE(errors.empty());
}

TEST(ValidateDataset, NamesEveryInconsistentOrIncompleteStep) {
  struct Case {
    const char* name;
    std::vector<TeacherStepData> dataset;
    std::vector<std::string> errors;
  };
  // The variants below start from a valid step, so the expected messages come only from the change
  // made to it.
  auto no_reward = step(0.f);
  no_reward.teacher_reward.reset();
  auto nan_reward = step(0.f);
  nan_reward.teacher_reward = std::numeric_limits<double>::quiet_NaN();
  auto reshaped = step(0.f);
  (*reshaped.state)["x"] = Value(NdArray::from_vector<float>({1.f, 2.f}));
  auto renamed = step(0.f);
  // The number of keys stays at two, so comparing counts alone would not notice the change.
  renamed.state = Dict{{"x", reading(0.f)}, {"phi", 0.5}};
  auto with_choice = step(0.f);
  with_choice.top_selector_action = Value(1);
  auto infinite = step(0.f);
  (*infinite.state)["x"] = reading(std::numeric_limits<float>::infinity());
  auto nan_number = step(0.f);
  (*nan_number.state)["theta"] = std::numeric_limits<double>::quiet_NaN();
  // This step is alone in its dataset, so the only finding is the infinite number inside the map,
  // not a change of form from step 0.
  auto nested = step(0.f);
  (*nested.state)["theta"] = Value::dict({{"angle", -std::numeric_limits<double>::infinity()}});
  // Each missing flag gets its own message, with success before terminal.
  auto no_flags = step(0.f);
  no_flags.teacher_success.reset();
  no_flags.teacher_terminal.reset();
  const Case cases[] = {
      {"empty", {}, {"the dataset holds no steps"}},
      {"missing reward", {step(0.f), no_reward}, {"step 1: teacher_reward is missing"}},
      {"nan reward", {step(0.f), nan_reward}, {"step 1: teacher_reward is nan"}},
      {"missing flags",
       {step(0.f), no_flags},
       {"step 1: teacher_success is missing", "step 1: teacher_terminal is missing"}},
      {"array shape", {step(0.f), reshaped}, {"step 1: state 'x' is an array of shape (2,), step 0 had an array of shape (1,)"}},
      {"state keys", {step(0.f), renamed}, {"step 1: state keys ['x', 'phi'] differ from step 0's ['x', 'theta']"}},
      {"action form", {step(0.f), step(0.f, Value::tuple({1, 2}))},
       {"step 1: action is a sequence of (a number, a number), step 0 had a number"}},
      {"infinite reading", {step(0.f), infinite}, {"step 1: state 'x' holds inf, which is not a finite number"}},
      {"infinite reading in the first step", {infinite, step(0.f)},
       {"step 0: state 'x' holds inf, which is not a finite number"}},
      {"nan number", {step(0.f), nan_number}, {"step 1: state 'theta' holds nan, which is not a finite number"}},
      {"infinite entry of a map",
       {nested},
       {"step 0: state 'theta' holds -inf, which is not a finite number"}},
      {"selector choice in some steps", {step(0.f), with_choice}, {"step 1: top_selector_action is present, step 0 had none"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [valid, errors] = validate_dataset(c.dataset);
    EXPECT_FALSE(valid);
    // The whole list is compared, so an extra message or a different order fails too.
    EXPECT_EQ(errors, c.errors);
  }
}

TEST(ValidateDataset, ChecksEachChildOfCoordinatedRecords) {
  // Builds a step for two children, with each field a map keyed by child name. Only the left
  // child's action varies, while the right child stays consistent throughout.
  auto record = [](Value left_action) {
    CoordinatedTeacherStepData r;
    r.state = zorvan_core::OrderedMap<Dict>{{"left", Dict{{"x", 0.1}}}, {"right", Dict{{"x", 0.2}}}};
    r.action = zorvan_core::OrderedMap<Value>{{"left", std::move(left_action)}, {"right", Value(0)}};
    r.teacher_reward = zorvan_core::OrderedMap<double>{{"left", 1.0}, {"right", 1.0}};
    r.teacher_success = zorvan_core::OrderedMap<bool>{{"left", false}, {"right", false}};
    r.teacher_terminal = zorvan_core::OrderedMap<bool>{{"left", false}, {"right", false}};
    return r;
  };
  EXPECT_TRUE(validate_dataset({record(Value(1)), record(Value(0))}).first);
  auto [valid, errors] = validate_dataset({record(Value(1)), record(Value("left"))});
  EXPECT_FALSE(valid);
  // The left child's step 1 is compared with its own step 0, and the message names the child
  // first. The right child adds no message.
  EXPECT_EQ(errors, (DatasetErrors{"child 'left', step 1: action is a string, step 0 had a number"}));
}

// A learned skill that declares a Discrete action space the simulator does
// not have is warned about, naming both spaces; it still trains.
TEST(CheckActionSpace, ADeclaredDiscreteSpaceWiderThanTheSimulatorsIsWarnedAbout) {
  using zorvan_core::Discrete;
  // Used for a space near the top of the int64 range: a start of max - 1 plus a size of 1 is
  // exactly max, which still fits.
  const int64_t max = std::numeric_limits<int64_t>::max();
  // A warning is due when the declared range reaches outside the simulator's, whatever the sizes.
  // Discrete(2, start=1) covers 1 and 2 while Discrete(2) covers 0 and 1, so action 2 is left
  // over. Discrete(1, start=1) lies inside and is accepted.
  struct Case {
    const char* what;
    zorvan_core::SpacePtr declared;  // null: none declared
    zorvan_core::SpacePtr sim;
    const char* warning;  // null: none
  } cases[] = {
      {"the same", Discrete::make(2), Discrete::make(2), nullptr},
      {"a subset", Discrete::make(1, 1), Discrete::make(2), nullptr},
      {"one action more", Discrete::make(3), Discrete::make(2),
       "the skill's action space Discrete(3) has actions (0 to 2) that the simulator's action space Discrete(2) does "
       "not have (0 to 1); the simulator receives its nearest action for them"},
      {"shifted", Discrete::make(2, 1), Discrete::make(2),
       "the skill's action space Discrete(2, start=1) has actions (1 to 2) that the simulator's action space "
       "Discrete(2) does not have (0 to 1); the simulator receives its nearest action for them"},
      {"far away", Discrete::make(1, max - 1), Discrete::make(2),
       "the skill's action space Discrete(1, start=9223372036854775806) has actions (9223372036854775806 to "
       "9223372036854775806) that the simulator's action space Discrete(2) does not have (0 to 1); the simulator "
       "receives its nearest action for them"},
      {"none declared", nullptr, Discrete::make(2), nullptr},
      {"the skill's entry of a per-skill map", Discrete::make(3),
       zorvan_core::DictSpace::make({{"balance", Discrete::make(2)}}),
       "the skill's action space Discrete(3) has actions (0 to 2) that the simulator's action space Discrete(2) does "
       "not have (0 to 1); the simulator receives its nearest action for them"},
      {"another kind of simulator space", Discrete::make(3), zorvan_core::Box::make(-1, 1, {1}), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The name balance matches the key in the per-skill map case, where the check has to find this
    // skill's own space.
    zorvan_core::Skill skill("balance", "cartpole.BalanceTeacher");
    // In the case with nothing declared, the skill keeps no custom space, and no warning is
    // expected.
    if (c.declared) skill.set_custom_action_space(c.declared);
    EXPECT_EQ(check_action_space(skill, c.sim), c.warning ? std::optional<std::string>(c.warning) : std::nullopt);
  }
  // A space whose members would overflow is refused where it is made.
  EXPECT_THROW(Discrete::make(2, max), zorvan_core::ValueError);
  EXPECT_NO_THROW(Discrete::make(1, max - 1));
}

TEST(AdjustResources, WidensTheSampleTimeOutToTheMeasuredSpeedWithinItsBound) {
  // The estimate is seconds / records * 4000, doubled, and it replaces the default 60 s only when
  // it is longer. At 100 steps in 100 s, a step takes 1 s and the doubled estimate is 8000 s,
  // which the bound cuts to 600.
  struct Case {
    const char* name;
    // Zero records or zero seconds give no usable speed, so the timeout stays as it was and no
    // division by zero takes place.
    size_t records;
    double seconds;
    double expected;
  };
  // 4000 steps per fragment ("auto": batch 4000, one runner, one env).
  const Case cases[] = {
      {"fast simulator keeps the default", 100, 0.1, 60.0},      // 2 * 4 s
      {"slow simulator widens", 100, 1.0, 80.0},                 // 2 * 40 s
      {"very slow simulator stops at the bound", 100, 100.0, 600.0},
      {"no steps change nothing", 0, 5.0, 60.0},
      {"no time changes nothing", 10, 0.0, 60.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh skill is needed for each case, because adjust_resources changes the timeout stored
    // in it.
    zorvan_core::Skill skill("balance", "cartpole.BalanceTeacher");
    EXPECT_DOUBLE_EQ(adjust_resources(skill, c.records, c.seconds), c.expected);
    // The returned value and the stored one must agree.
    EXPECT_DOUBLE_EQ(skill.skill_config().resources.sample_timeout_s, c.expected);
  }
  // An explicit fragment length takes the place of the one derived from the batch size, and the
  // environments per worker multiply the steps. The configured 5 s is shorter than the result, so
  // it is raised.
  zorvan_core::Skill configured("balance", "cartpole.BalanceTeacher");
  configured.skill_config().resources.rollout_fragment_length = 200;
  configured.skill_config().resources.envs_per_worker = 2;
  configured.skill_config().resources.sample_timeout_s = 5.0;
  // 2 * 0.1 s * 200 steps * 2 envs.
  EXPECT_DOUBLE_EQ(adjust_resources(configured, 10, 1.0), 80.0);
}

}  // namespace
}  // namespace zorvan_train::utils
