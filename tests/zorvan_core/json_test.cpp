#include "zorvan_core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace zc = zorvan_core;
using zc::Value;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

struct DumpCase {
  const char* name;
  Value value;
  const char* python;   // json.dumps(value)
  const char* compact;  // the wire form
};

class JsonDumps : public ::testing::TestWithParam<DumpCase> {};

TEST_P(JsonDumps, MatchesPythonAndWireForms) {
  const auto& c = GetParam();
  EXPECT_EQ(zc::json_dumps(c.value), c.python);
  EXPECT_EQ(zc::json_dumps_compact(c.value), c.compact);
}

// Golden strings are what Python's json.dumps prints for the same data.
INSTANTIATE_TEST_SUITE_P(
    Golden, JsonDumps,
    ::testing::Values(
        DumpCase{"scalars", Value::list({nullptr, true, false, 0, -7, 1.0, 0.1, 1e-05, 1e16, 12.0}),
                 "[null, true, false, 0, -7, 1.0, 0.1, 1e-05, 1e+16, 12.0]",
                 "[null,true,false,0,-7,1.0,0.1,1e-05,1e+16,12.0]"},
        DumpCase{"non_finite", Value::list({kNaN, kInf, -kInf}), "[NaN, Infinity, -Infinity]",
                 "[NaN,Infinity,-Infinity]"},
        DumpCase{"nested_with_unicode",
                 Value::dict({{"name", "Δv ─ é"},
                              {"emoji", "\xF0\x9F\x98\x80"},
                              {"inner", Value::dict({{"loss", kNaN}, {"xs", Value::list({1, 2.5})}})},
                              {"empty", Value::dict()},
                              {"none", Value::list()}}),
                 R"({"name": "\u0394v \u2500 \u00e9", "emoji": "\ud83d\ude00", "inner": {"loss": NaN, "xs": [1, 2.5]}, "empty": {}, "none": []})",
                 "{\"name\":\"Δv ─ é\",\"emoji\":\"\xF0\x9F\x98\x80\",\"inner\":{\"loss\":NaN,\"xs\":[1,2.5]},"
                 "\"empty\":{},\"none\":[]}"},
        DumpCase{"escapes", Value(std::string("q\"b\\n\n\t\r\b\f\x01\x7f/", 13)),
                 R"("q\"b\\n\n\t\r\b\f\u0001\u007f/")", "\"q\\\"b\\\\n\\n\\t\\r\\b\\f\\u0001\x7f/\""},
        DumpCase{"tuple_as_list", Value::tuple({4}), "[4]", "[4]"},
        DumpCase{"float32_array_widened",
                 Value(zc::NdArray::from_vector(std::vector<float>{0.1f, 1.0f}, {2})),
                 "[0.10000000149011612, 1.0]", "[0.10000000149011612,1.0]"},
        DumpCase{"int_2d_array", Value(zc::NdArray::from_vector(std::vector<int64_t>{1, 2, 3, 4}, {2, 2})),
                 "[[1, 2], [3, 4]]", "[[1,2],[3,4]]"},
        DumpCase{"bool_array_and_scalar_array",
                 Value::list({zc::NdArray::from_vector(std::vector<bool>{true, false}, {2}),
                              zc::NdArray::scalar<int32_t>(5), zc::NdArray(zc::DType::Float32, {0})}),
                 "[[true, false], 5, []]", "[[true,false],5,[]]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonDumps, LargeArraysAreWrittenWhole) {
  std::vector<int32_t> v(2000);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int32_t>(i);
  const std::string text = zc::json_dumps_compact(Value(zc::NdArray::from_vector(v, {2000})));
  EXPECT_EQ(text.find("..."), std::string::npos);
  EXPECT_EQ(zc::json_loads(text).size(), 2000u);
}

TEST(JsonDumps, RefusingArraysFindsThemAtAnyDepthAndWritesTheRestAsBefore) {
  const Value array = Value(zc::NdArray::from_vector(std::vector<float>{1.0f}, {1}));
  zc::JsonOptions refuse;
  refuse.refuse_arrays = true;
  for (const Value& v : {array, Value::dict({{"a", Value::list({1, Value::tuple({array})})}})}) {
    EXPECT_THROW(zc::json_dumps(v, refuse), zc::TypeError);
    EXPECT_NO_THROW(zc::json_dumps(v));
  }
  const Value plain = Value::dict({{"x", Value::list({1, 2.5, "\u00e9"})}});
  EXPECT_EQ(zc::json_dumps(plain, refuse), zc::json_dumps(plain));
}

TEST(JsonDumps, IndentAndSortKeysFollowPython) {
  Value v = Value::dict({{"b", Value::list({1, Value::dict()})}, {"a", "x"}});
  zc::JsonOptions o;
  o.indent = 2;
  o.sort_keys = true;
  EXPECT_EQ(zc::json_dumps(v, o), "{\n  \"a\": \"x\",\n  \"b\": [\n    1,\n    {}\n  ]\n}");
}

TEST(JsonDumps, InvalidUtf8BecomesReplacementCharacter) {
  const Value v(std::string("a\xFFz"));
  EXPECT_EQ(zc::json_dumps(v), R"("a\ufffdz")");
  EXPECT_EQ(zc::json_dumps_compact(v), "\"a\xEF\xBF\xBDz\"");
}

TEST(JsonLoads, ReadsPythonTokensAndKeepsOrder) {
  Value v = zc::json_loads(
      R"( {"z": [1, -2, 3.5, 1e3, -0.0, NaN, Infinity, -Infinity], "a": {"t": true, "f": false, "n": null},
           "s": "\u0394\ud83d\ude00\n\/", "big": 123456789012345678901234567890, "m": -9223372036854775808} )");
  ASSERT_TRUE(v.is_dict());
  EXPECT_EQ(v.as_dict().keys(), (std::vector<std::string>{"z", "a", "s", "big", "m"}));
  const auto& z = v.at("z").as_list();
  EXPECT_TRUE(z[0].is_int());
  EXPECT_EQ(z[1].as_int(), -2);
  EXPECT_TRUE(z[2].is_double());
  EXPECT_TRUE(z[3].is_double());
  EXPECT_EQ(z[3].as_double(), 1000.0);
  EXPECT_TRUE(std::signbit(z[4].as_double()));
  EXPECT_TRUE(std::isnan(z[5].as_double()));
  EXPECT_EQ(z[6].as_double(), kInf);
  EXPECT_EQ(z[7].as_double(), -kInf);
  EXPECT_TRUE(v.at("a").at("n").is_null());
  EXPECT_EQ(v.at("s").as_string(), "Δ\xF0\x9F\x98\x80\n/");
  EXPECT_TRUE(v.at("big").is_bigint());  // exact, as Python's json reads it
  EXPECT_EQ(zc::json_dumps(v.at("big")), "123456789012345678901234567890");
  EXPECT_EQ(v.at("m").as_int(), std::numeric_limits<int64_t>::min());
}

TEST(JsonLoads, RoundTripsDumpedValues) {
  Value v = Value::dict({{"x", 0.1}, {"y", Value::list({1e-300, 5e-324, 1.7976931348623157e308, -3})},
                         {"text", "tab\there \"q\" \xE2\x94\x80"}});
  EXPECT_EQ(zc::json_loads(zc::json_dumps(v)), v);
  EXPECT_EQ(zc::json_loads(zc::json_dumps_compact(v)), v);
}

TEST(JsonLoads, IntegersBeyondInt64StayExactBothWays) {
  struct Case {
    const char* text;
    bool big;
  };
  for (const Case& c : {Case{"9223372036854775807", false}, Case{"-9223372036854775808", false},
                        Case{"9223372036854775808", true}, Case{"-9223372036854775809", true},
                        Case{"18446744073709551616", true}, Case{"12345678901234567890123", true}}) {
    SCOPED_TRACE(c.text);
    const Value v = zc::json_loads(c.text);
    EXPECT_EQ(v.is_bigint(), c.big);
    EXPECT_TRUE(v.is_integer());
    EXPECT_EQ(zc::json_dumps(v), c.text);
    EXPECT_EQ(zc::json_dumps_compact(Value::list({v})), "[" + std::string(c.text) + "]");
  }
  const Value big = zc::json_loads("[18446744073709551616, 18446744073709551616.0]");
  EXPECT_EQ(big.at(0), big.at(1));  // an int equals the float it is
  EXPECT_DOUBLE_EQ(big.at(0).as_double(), 18446744073709551616.0);
  EXPECT_THROW(big.at(0).as_int(), zc::ValueError);
  // As Python refuses (sys.get_int_max_str_digits), so does the reader.
  EXPECT_THROW(zc::json_loads(std::string(5000, '7')), zc::ValueError);
}

TEST(JsonLoads, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  Value v = zc::json_loads(R"({"a": 1, "b": 2, "a": 3})");
  EXPECT_EQ(v.as_dict().keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(v.at("a").as_int(), 3);
}

// Documents read one after another, broken ones among them: each whole
// document reads as the same map or list, at its own size, whatever was
// read (or failed half-way) before it.
TEST(JsonLoads, EachDocumentReadsWholeAfterNestedAndBrokenOnes) {
  struct Case {
    const char* name;
    const char* text;
    Value expected;  // null: the text is refused
  };
  const Value half = Value::dict(
      {{"type", "step_response"},
       {"episode_id", "2f0c"},
       {"result", Value::dict({{"sim_sensors", Value::dict({{"x", Value::list({0.5})}, {"y", Value::list({-1, 2})}})},
                               {"reward", 1.0},
                               {"info", Value::dict()}})},
       {"step_number", 4}});
  const Case cases[] = {
      {"a step half", R"({"type": "step_response", "episode_id": "2f0c", "result": {"sim_sensors": {"x": [0.5],
        "y": [-1, 2]}, "reward": 1.0, "info": {}}, "step_number": 4})",
       half},
      {"broken inside nested lists", R"({"a": [[1, 2], [3, {"b": [4, 5)", Value()},
      {"lists of maps of lists", R"([[], [{"k": [1, [2, 3]], "j": {}}], [[[]]], 7])",
       Value::list({Value::list(), Value::list({Value::dict({{"k", Value::list({1, Value::list({2, 3})})},
                                                              {"j", Value::dict()}})}),
                    Value::list({Value::list({Value::list()})}), 7})},
      {"broken after a repeated key", R"({"a": 1, "a": [2, 3], "b": )", Value()},
      {"a repeated key among nested maps", R"({"a": {"x": 1}, "b": [1], "a": {"y": [2]}})",
       Value::dict({{"a", Value::dict({{"y", Value::list({2})}})}, {"b", Value::list({1})}})},
      {"broken in the first key", R"({"a": [1, 2, 3], 5: 1})", Value()},
      {"the step half again", R"({"type": "step_response", "episode_id": "2f0c", "result": {"sim_sensors":
        {"x": [0.5], "y": [-1, 2]}, "reward": 1.0, "info": {}}, "step_number": 4})",
       half},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.expected.is_null()) {
        EXPECT_THROW(zc::json_loads(c.text), zc::ValueError);
        continue;
      }
      const Value v = zc::json_loads(c.text);
      EXPECT_EQ(v, c.expected);
      EXPECT_EQ(zc::json_dumps(v), zc::json_dumps(c.expected));
    }
  }
  // Kept records hold their lists at their size, not with room for more.
  const Value read = zc::json_loads(cases[0].text);
  const auto& x = read.at("result").at("sim_sensors").at("x").as_list();
  EXPECT_EQ(x.capacity(), x.size());
}

struct BadCase {
  const char* text;
  const char* message;
};

class JsonLoadsRejects : public ::testing::TestWithParam<BadCase> {};

TEST_P(JsonLoadsRejects, WithPythonMessageAndPosition) {
  try {
    zc::json_loads(GetParam().text);
    FAIL() << "accepted " << GetParam().text;
  } catch (const zc::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Errors, JsonLoadsRejects,
    ::testing::Values(BadCase{"", "Expecting value: line 1 column 1 (char 0)"},
                      BadCase{"[1, 2] x", "Extra data: line 1 column 8 (char 7)"},
                      BadCase{"01", "Extra data: line 1 column 2 (char 1)"},
                      BadCase{"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
                      BadCase{"{\n 'a': 1}",
                              "Expecting property name enclosed in double quotes: line 2 column 2 (char 3)"},
                      BadCase{"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
                      BadCase{"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
                      BadCase{"\"a\nb\"", "Invalid control character at: line 1 column 3 (char 2)"},
                      BadCase{"\"\\x\"", "Invalid \\escape: line 1 column 2 (char 1)"},
                      BadCase{"\"\\u12G4\"", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
                      BadCase{"[-]", "Expecting value: line 1 column 2 (char 1)"},
                      BadCase{"nan", "Expecting value: line 1 column 1 (char 0)"},
                      BadCase{"[1,]", "Expecting value: line 1 column 4 (char 3)"}));

TEST(JsonLoads, DeepNestingIsRejectedNotOverflowed) {
  const std::string deep(100000, '[');
  EXPECT_THROW(zc::json_loads(deep), zc::ValueError);
  std::string ok(500, '[');
  ok += std::string(500, ']');
  EXPECT_NO_THROW(zc::json_loads(ok));
}

}  // namespace
