// Teacher step records: presence rules, action values and their dumps.
#include "zorvan_train/config/tickcard.h"

#include <gtest/gtest.h>

#include "zorvan_core/json.h"

using namespace zorvan_train::config;
using zorvan_core::NdArray;
using zorvan_core::Tuple;
using zorvan_core::ValidationError;

namespace {

// Comparing this list with a vector checks the order of the keys as well as their presence.
std::vector<std::string> keys(const Value& v) { return v.as_dict().keys(); }

// The order matters: a dump lists its fields in this order whatever the input held, so moving an
// entry here fails the comparison.
const std::vector<std::string> kStepFields = {"state",         "action",          "top_selector_action",
                                              "teacher_reward", "coordinated_reward", "teacher_success",
                                              "teacher_terminal"};

}  // namespace

// Fields that were not given still appear in the dump, as null, while the undeclared extra_key
// disappears without an error.
TEST(TeacherStepData, StateAndActionAloneDumpEveryFieldWithNulls) {
  auto step = TeacherStepData::from_value(
      Value::dict({{"state", Value::dict({{"x", 1}, {"label", "left"}})}, {"action", 1}, {"extra_key", 5}}));
  Value dumped = step.to_value();
  EXPECT_EQ(keys(dumped), kStepFields);
  EXPECT_EQ(dumped.at("state").at("x").kind(), zorvan_core::ValueKind::Double);  // float sensor
  EXPECT_EQ(dumped.at("state").at("label"), Value("left"));
  EXPECT_EQ(dumped.at("action"), Value(1));
  for (const char* k : {"top_selector_action", "teacher_reward", "coordinated_reward", "teacher_success",
                        "teacher_terminal"})
    EXPECT_TRUE(dumped.at(k).is_null()) << k;
  // The integer sensor 1 is written as 1.0 because sensor numbers are widened to double, whereas
  // the action 1 keeps its integer form.
  EXPECT_EQ(step.to_json(),
            R"({"state":{"x":1.0,"label":"left"},"action":1,"top_selector_action":null,"teacher_reward":null,)"
            R"("coordinated_reward":null,"teacher_success":null,"teacher_terminal":null})");
}

TEST(TeacherStepData, ArrayActionsDumpAsNumpyText) {
  auto row = TeacherStepData::from_value(Value::dict({{"action", NdArray::from_values<int64_t>({1, 2, 3})}}));
  EXPECT_EQ(row.to_value().at("action"), Value("[1 2 3]"));
  EXPECT_TRUE(row.action->is_array());  // the record keeps the array itself

  // The flat values fill the 2 by 2 shape row by row. In the text, the second row starts on a new
  // line, indented by one space to sit under the first.
  auto grid = TeacherStepData::from_value(
      Value::dict({{"action", NdArray::from_vector<int64_t>({1, 2, 3, 4}, {2, 2})}, {"top_selector_action", 1}}));
  EXPECT_EQ(grid.to_value().at("action"), Value("[[1 2]\n [3 4]]"));

  // Large arrays are written whole, never summarised with "...".
  std::vector<int64_t> many(1500);
  // 1500 entries exceed numpy's default print threshold of 1000, above which its own text form
  // would be shortened.
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<int64_t>(i);
  std::string text =
      TeacherStepData::from_value(Value::dict({{"action", NdArray::from_vector(many)}})).to_value().at("action").as_string();
  EXPECT_EQ(text.find("..."), std::string::npos);
  // The last value followed by the closing bracket shows that the text runs to the end of the
  // array.
  EXPECT_NE(text.find(" 1499]"), std::string::npos);
}

// Each case pairs an accepted action with the form the record keeps; the throws at the end cover
// the refused kinds.
TEST(TeacherStepData, ActionValueKinds) {
  struct Case {
    Value input;
    Value stored;
  };
  const Case cases[] = {
      {Value::list({1, 2}), Value::tuple({1, 2})},  // a list becomes a fixed sequence
      {Value::tuple({1, 0.5}), Value::tuple({1, 0.5})},
      {2.5, 2.5},
      {7, 7},
      {Value::dict({{"move", 1}}), Value::dict({{"move", 1}})},
  };
  for (const auto& c : cases) {
    auto step = TeacherStepData::from_value(Value::dict({{"action", c.input}}));
    EXPECT_EQ(*step.action, c.stored);
    // The kind is checked apart from equality, so a 7 stored as 7.0, or a tuple left as a list,
    // cannot pass merely by comparing equal.
    EXPECT_EQ(step.action->kind(), c.stored.kind());
  }
  auto listed = TeacherStepData::from_value(Value::dict({{"action", Value::list({1, 2})}}));
  EXPECT_EQ(zorvan_core::json_dumps_compact(listed.to_value().at("action")), "[1,2]");  // JSON array, not text
  EXPECT_THROW(TeacherStepData::from_value(Value::dict({{"action", "left"}})), ValidationError);
  // An explicit null is refused here, although leaving the action out is allowed and dumps as
  // null.
  EXPECT_THROW(TeacherStepData::from_value(Value::dict({{"action", nullptr}})), ValidationError);
}

TEST(TeacherStepData, NullsAndNumbersFollowTheDeclaredTypes) {
  auto reward = TeacherStepData::from_value(Value::dict({{"teacher_reward", 1}}));
  EXPECT_EQ(reward.to_value().at("teacher_reward").kind(), zorvan_core::ValueKind::Double);
  EXPECT_NE(reward.to_json().find(R"("teacher_reward":1.0)"), std::string::npos);

  // These two fields accept an explicit null and end up empty, just as if they had not been given.
  auto coordinated = TeacherStepData::from_value(Value::dict({{"coordinated_reward", nullptr}, {"top_selector_action", nullptr}}));
  EXPECT_FALSE(coordinated.coordinated_reward.has_value());
  EXPECT_FALSE(coordinated.top_selector_action.has_value());

  try {
    // Three bad fields go in together to show that validation collects the errors instead of
    // stopping at the first. The state is given last but reported first, so the messages follow
    // the declared field order and not the input order.
    TeacherStepData::from_value(Value::dict({{"teacher_reward", nullptr}, {"teacher_success", nullptr}, {"state", 3}}));
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_EQ(std::string(e.what()),
              "3 validation errors for TeacherStepData\n"
              "state\n  Input should be a valid dictionary\n"
              "teacher_reward\n  Input should be a valid number\n"
              "teacher_success\n  Input should be a valid boolean");
  }
}

TEST(TeacherStepData, ArraySensorsAreKeptAndWrittenAsJsonLists) {
  auto step = TeacherStepData::from_value(
      Value::dict({{"state", Value::dict({{"position", NdArray::from_values<float>({0.5f, -1.0f})},
                                          {"history", Value::list({1, 2})}})}}));
  ASSERT_TRUE(step.state->at("position").is_array());
  // A list inside the state is stored as a tuple, as a list action is, and both sequence forms are
  // written as JSON arrays.
  EXPECT_EQ(step.state->at("history"), Value::tuple({1, 2}));
  EXPECT_NE(step.to_json().find(R"("state":{"position":[0.5,-1.0],"history":[1,2]})"), std::string::npos)
      << step.to_json();
  // A null inside the state is refused, so a sensor without a value has to be left out of the map.
  EXPECT_THROW(TeacherStepData::from_value(Value::dict({{"state", Value::dict({{"x", nullptr}})}})), ValidationError);
}

TEST(CoordinatedTeacherStepData, PerChildFieldsAndArrayActions) {
  auto step = CoordinatedTeacherStepData::from_value(Value::dict({
      {"state", Value::dict({{"a", Value::dict({{"x", 1}})}, {"b", Value::dict({{"x", "far"}})}})},
      {"action", Value::dict({{"a", NdArray::from_values<int64_t>({1, 0})}, {"b", 2}})},
      {"teacher_reward", Value::dict({{"a", 1}, {"b", -0.5}})},
      {"coordinated_reward", nullptr},
  }));
  Value dumped = step.to_value();
  // The order differs from the single-skill record: coordinated_reward comes last and there is no
  // top_selector_action.
  EXPECT_EQ(keys(dumped), (std::vector<std::string>{"state", "action", "teacher_reward", "teacher_success",
                                                    "teacher_terminal", "coordinated_reward"}));
  // Each child's action is dumped on its own: the array of a becomes text while the integer of b
  // stays a number.
  EXPECT_EQ(dumped.at("action"), Value::dict({{"a", "[1 0]"}, {"b", 2}}));
  EXPECT_EQ(dumped.at("teacher_reward").at("a").kind(), zorvan_core::ValueKind::Double);
  EXPECT_TRUE(dumped.at("teacher_success").is_null());

  try {
    // Errors inside the maps carry a dotted path down to the bad entry, such as state.a.x. The
    // valid entry a of teacher_success adds no message, so exactly three errors remain.
    CoordinatedTeacherStepData::from_value(Value::dict({
        {"state", Value::dict({{"a", Value::dict({{"x", Value::dict()}})}})},
        {"teacher_success", Value::dict({{"a", true}, {"b", "perhaps"}})},
        {"teacher_terminal", nullptr},
    }));
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_EQ(std::string(e.what()),
              "3 validation errors for CoordinatedTeacherStepData\n"
              "state.a.x\n  Input should be a valid number, string or array\n"
              "teacher_success.b\n  Input should be a valid boolean, unable to interpret input\n"
              "teacher_terminal\n  Input should be a valid dictionary");
  }
}

TEST(NdArrayField, SerializerTextForms) {
  EXPECT_EQ(nd_array_custom_serializer(Value("[1 2]")), "[1 2]");
  // Booleans are padded to the width of the longest word, False, which puts a space before True
  // after the bracket.
  EXPECT_EQ(nd_array_custom_serializer(Value(NdArray::from_values<bool>({true, false}))), "[ True False]");
  EXPECT_EQ(nd_array_custom_before_validator(Value::list({1})), Value::list({1}));
}
