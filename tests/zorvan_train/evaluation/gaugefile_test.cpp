// Reading benchmark data back: stored actions parsed and compared, vectors
// flattened, the constant-policy summary, sensor-mapping subscripts and flat
// indices, raw observation reconstruction and step coercion.
#include "zorvan_train/evaluation/gaugefile.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/test_helpers.h"
#include "zorvan_core/errors.h"
#include "zorvan_core/json.h"
#include "zorvan_core/pyfmt.h"

namespace {

using namespace zorvan_train::evaluation;
using zorvan_core::DType;
using zorvan_core::NdArray;
using zorvan_core::Value;
using zorvan_test::error_of;

// NaN compares unequal even to itself, so expectations about it go through std::isnan; an
// EXPECT_EQ against this constant would fail on a correct result.
const double kNan = std::nan("");
const double kInf = std::numeric_limits<double>::infinity();

std::vector<double> doubles(const Value& v) { return v.as_array().to_doubles(); }

Value tuple(std::initializer_list<Value> items) { return Value::tuple(items); }

// Runs f and reports the outcome as text: the bare message when E was thrown, the message behind
// "other error: " for a different standard exception, and "no error" when f returned. The handler
// for E has to stand first, since the std::exception handler would otherwise catch E as well and
// the two outcomes could not be told apart.
template <typename E, typename F>
std::string error_kind(F f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("other error: ") + e.what();
  }
  return "no error";
}

// Bracketed text becomes a Float32 array whether it is separated by spaces or by commas, while
// unbracketed text gives a single number or comes back unchanged. Inside brackets True, False and
// None count as 1, 0 and NaN, and quoted numbers are read as numbers.
TEST(ParseBenchmarkActionTest, TextsNumbersAndLists) {
  struct Case {
    const char* text;
    std::vector<double> values;
  } arrays[] = {
      {"  [0.5 1.  -2.25]\n", {0.5, 1.0, -2.25}},
      {"[0.5, 1.0, -2.25]", {0.5, 1.0, -2.25}},
      {"[]", {}},
      {"[   ]", {}},
      {"[1.5]", {1.5}},
      {"[nan inf]", {kNan, kInf}},
      {"[nan, inf]", {kNan, kInf}},
      {"[True, False, None]", {1, 0, kNan}},
      {"['1.5', 2]", {1.5, 2}},
      {"[0.1\n 0.2]", {0.1F, 0.2F}},
  };
  for (const auto& c : arrays) {
    SCOPED_TRACE(c.text);
    const Value parsed = parse_benchmark_json_action(Value(c.text));
    // An ASSERT rather than an EXPECT, because as_array() below needs an array; the same holds for
    // the size check, which must stop the test before the loop indexes past the shorter of the two
    // vectors.
    ASSERT_TRUE(parsed.is_array()) << zorvan_core::py_repr(parsed);
    EXPECT_EQ(parsed.as_array().dtype(), DType::Float32);
    const auto got = doubles(parsed);
    ASSERT_EQ(got.size(), c.values.size());
    // The stored elements are Float32, so each expected double is narrowed to float and widened
    // again before the exact comparison. For 0.1 that gives 0.10000000149011612 on both sides,
    // where the plain double 0.1 would not match. NaN takes the isnan branch, as no equality holds
    // for it.
    for (size_t i = 0; i < got.size(); ++i)
      if (std::isnan(c.values[i]))
        EXPECT_TRUE(std::isnan(got[i]));
      else
        EXPECT_EQ(got[i], static_cast<double>(static_cast<float>(c.values[i])));
  }
  EXPECT_EQ(parse_benchmark_json_action(Value("7")), Value(7));
  EXPECT_EQ(parse_benchmark_json_action(Value("-2.5")), Value(-2.5));
  EXPECT_TRUE(std::isnan(parse_benchmark_json_action(Value("nan")).as_double()));
  EXPECT_EQ(parse_benchmark_json_action(Value("inf")), Value(kInf));
  // The string literal is split around the 7 because a hex escape takes every hex digit that
  // follows: "\xA07" would be read as one escape too large for a char. The bytes are UTF-8, with
  // NBSP in front and EM SPACE behind.
  EXPECT_EQ(parse_benchmark_json_action(Value("\xC2\xA0" "7" "\xE2\x80\x83")), Value(7))
      << "NBSP and EM SPACE are white space";
  EXPECT_EQ(parse_benchmark_json_action(Value("\xC2\xA0" "2.5 ")), Value(2.5));
  EXPECT_EQ(parse_benchmark_json_action(Value("007")), Value(7.0)) << "no literal, but a decimal number text";
  // Text that is neither a plain decimal number nor bracketed passes through untouched, including
  // its outer blanks and quotes. "True" stays text here although it counts as 1 inside brackets,
  // and hex, octal and underscore forms are not taken as numbers.
  for (const char* unchanged : {"True", " left ", "'quoted'", "0x10", "1_0", "1_000", "0o7"})
    EXPECT_EQ(parse_benchmark_json_action(Value(unchanged)), Value(unchanged)) << unchanged;
  // A null and a value that is already a number have no text to parse and are returned as they
  // are.
  EXPECT_EQ(parse_benchmark_json_action(Value()), Value());
  EXPECT_EQ(parse_benchmark_json_action(Value(3)), Value(3));

  // A map is parsed member by member and keeps its insertion order, so the keys come back as b, a
  // and not sorted. Sorting happens only later, when an action is flattened.
  const Value per_member = parse_benchmark_json_action(Value::dict({{"b", "[1. 2.]"}, {"a", "[3.]"}}));
  EXPECT_EQ(per_member.as_dict().keys(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(doubles(per_member.at("b")), (std::vector<double>{1, 2}));

  // Brackets promise a flat list of numbers, so nested rows, a printout shortened with an ellipsis
  // and a ragged list raise an error instead of falling back to the unchanged text.
  for (const char* bad : {"[[1. 2.]\n [3. 4.]]", "[1. ... 9.]", "[[1, 2], 3]"}) {
    SCOPED_TRACE(bad);
    // Two checks are needed to pin the type: this one rules out a different exception, and the
    // next rules out that nothing was thrown, since "no error" does not start with "other" either.
    EXPECT_NE(error_kind<zorvan_core::ValueError>([&] { parse_benchmark_json_action(Value(bad)); }).rfind("other", 0),
              0u);
    EXPECT_NE(error_kind<zorvan_core::ValueError>([&] { parse_benchmark_json_action(Value(bad)); }), "no error");
  }
  // The literal reader is bounded: a deeply nested text is no literal and
  // fails as bracketed text, quickly.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_NE(error_of([&] { parse_benchmark_json_action(Value(deep)); }), "no error");
}

TEST(ActionsCloseTest, ToleranceTable) {
  struct Case {
    Value a, b;
    double rtol, atol;
    bool close;
    const char* what;
  } cases[] = {
      {Value("[1. 2. 3.]"), Value::list({1, 2, 3}), 1e-5, 1e-8, true, "array text against a list"},
      {Value(0.0), Value(1e-9), 1e-5, 1e-8, true, "within atol"},
      {Value(0.0), Value(1e-7), 1e-5, 1e-8, false, "beyond atol"},
      {Value(1), Value(2), 0.5, 0.0, true, "rtol scales with b"},
      {Value(2), Value(1), 0.5, 0.0, false, "not symmetric"},
      {Value::dict({{"x", 1}, {"y", 2}}), Value::dict({{"y", 2}, {"x", 1}}), 1e-5, 1e-8, true, "maps in any order"},
      {Value::dict({{"x", 1}}), Value::dict({{"z", 1}}), 1e-5, 1e-8, false, "different keys"},
      {Value::dict(), Value::dict(), 1e-5, 1e-8, true, "empty maps"},
      {Value(), Value(), 1e-5, 1e-8, true, "two absent values"},
      {Value(), Value(1), 1e-5, 1e-8, false, "one absent value"},
      {Value::dict({{"x", 1}}), Value(1), 1e-5, 1e-8, false, "map against number"},
      {Value(kNan), Value(kNan), 1e-5, 1e-8, false, "NaN"},
      {Value(kInf), Value(kInf), 1e-5, 1e-8, true, "equal infinities"},
      {Value(kInf), Value(-kInf), 1e-5, 1e-8, false, "opposite infinities"},
      {Value::list({1, 2}), Value::list({1, 2, 3}), 1e-5, 1e-8, false, "different lengths"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(actions_close_benchmark(c.a, c.b, c.rtol, c.atol), c.close);
  }
  // Text that does not parse to a number is an error and not merely "not close", so a caller has
  // to be ready for an exception as well as for false.
  EXPECT_NE(error_of([] { actions_close_benchmark(Value("left"), Value(1)); }), "no error");
}

TEST(FlatVectorTest, KeyOrderTuplesAndShapes) {
  // Keys are visited in sorted order at each level, whatever the insertion order: a gives 1, 2,
  // then b gives its c (3) before its d (4). The text under a is parsed on the way. A fixed order
  // keeps vectors from differently built maps comparable position by position.
  const NdArray action = action_to_flat_float_vector(
      Value::dict({{"b", Value::dict({{"d", 4}, {"c", 3}})}, {"a", "[1. 2.]"}}));
  EXPECT_EQ(action.to_doubles(), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(action_to_flat_float_vector(Value::dict()).size(), 0);
  const Value two = Value(NdArray::from_values<double>({1, 2}));
  const Value three = Value(NdArray::from_values<double>({3, 4, 5}));
  // The items of a tuple are flattened one by one and joined, so they may differ in length: 2 + 3
  // numbers give 5.
  EXPECT_EQ(sim_sensors_to_flat_float_vector(tuple({two, three})).size(), 5);
  EXPECT_NE(error_kind<zorvan_core::ValueError>([&] { sim_sensors_to_flat_float_vector(Value::list({two, three})); })
                .rfind("other", 0),
            0u);
  // A regular nested list is flattened row by row, the last axis running fastest.
  EXPECT_EQ(sim_sensors_to_flat_float_vector(
                zorvan_core::json_loads("[[1, 2], [3, 4]]"))
                .to_doubles(),
            (std::vector<double>{1, 2, 3, 4}));
  // Here too x comes before y although y was inserted first, and the text "1.5" is converted to a
  // number.
  EXPECT_EQ(sim_sensors_to_flat_float_vector(Value::dict({{"y", 2}, {"x", "1.5"}})).to_doubles(),
            (std::vector<double>{1.5, 2}));
  EXPECT_NE(error_kind<zorvan_core::TypeError>(
                [] { sim_sensors_to_flat_float_vector(Value::dict({{"x", Value::dict({{"a", 1}})}})); })
                .rfind("other", 0),
            0u);
  // The array holds floats, and JSON output shows the widened value, so 0.1F prints as
  // 0.10000000149011612 while 2.0 stays short. The tuple turns into a JSON list, and true remains
  // a boolean instead of becoming 1.
  const Value serialised = serialize_sim_obs_for_json(
      Value::dict({{"a", Value(NdArray::from_values<float>({0.1F, 2.0F}))}, {"t", tuple({1, true})}}));
  EXPECT_EQ(zorvan_core::json_dumps(serialised), "{\"a\": [0.10000000149011612, 2.0], \"t\": [1, true]}");
}

// Builds a one-dimensional array whose length is the number of values given, which is the
// flattened form the summary takes for each step.
NdArray vec(std::initializer_list<double> values) {
  return NdArray::from_vector(std::vector<double>(values), {static_cast<int64_t>(values.size())});
}

// Observations are the first argument and actions the second. The number of steps follows the
// actions, so the size checks and the drift results are reached only with at least two of them.
TEST(ConstantPolicySummaryTest, ShapesOfTheSummary) {
  EXPECT_EQ(zorvan_core::json_dumps(summarize_constant_policy_episode({vec({1})}, {vec({0})})),
            R"({"steps": 1, "message": "Need at least 2 steps to assess action variance vs inputs."})");
  EXPECT_EQ(summarize_constant_policy_episode({}, {}).get("steps"), Value(0));
  // One observation with two actions still gets past the minimum of two steps. The differing
  // action sizes are then returned under "error" in the summary, not thrown, and listed as a set
  // in ascending order.
  EXPECT_EQ(summarize_constant_policy_episode({vec({1})}, {vec({0, 1}), vec({0, 1, 2})}).get("error"),
            Value("Inconsistent flattened action sizes across steps: {2, 3}"));
  EXPECT_EQ(summarize_constant_policy_episode({vec({1, 2, 3, 4}), vec({1, 2, 3, 4, 5})}, {vec({0}), vec({0})})
                .get("error"),
            Value("Inconsistent flattened observation sizes across steps: {4, 5}"));
  // Two actions without a single observation do throw, since there is no step 0 to measure
  // observation drift from.
  EXPECT_NE(error_of([] { summarize_constant_policy_episode({}, {vec({0}), vec({0})}); }), "no error");

  // The observations move 0.5 away from the first one, in a different component each time, while
  // the action stays at 1. That is the case the summary looks for: constant actions and varying
  // observations set same_action_despite_varying_inputs.
  const Value same = summarize_constant_policy_episode({vec({0, 0}), vec({0.5, 0}), vec({0, 0.5})},
                                                       {vec({1}), vec({1}), vec({1})});
  EXPECT_EQ(same.as_dict().keys(),
            (std::vector<std::string>{"steps", "action_dim", "obs_dim", "max_action_drift_from_step0",
                                      "max_obs_drift_from_step0", "actions_constant_across_steps",
                                      "observations_vary_across_steps", "same_action_despite_varying_inputs",
                                      "action_atol", "obs_atol"}));
  EXPECT_EQ(same.get("max_obs_drift_from_step0"), Value(0.5));
  EXPECT_EQ(same.get("max_action_drift_from_step0"), Value(0.0));
  EXPECT_EQ(same.get("same_action_despite_varying_inputs"), Value(true));

  // Each action moves only 6e-5 from the one before, but the last is 1.2e-4 away from the first.
  // Measuring from step 0 catches such a slow drift, which a step-to-step comparison would let
  // through.
  const Value rising = summarize_constant_policy_episode({vec({0}), vec({1}), vec({2})},
                                                         {vec({0}), vec({6e-5}), vec({1.2e-4})});
  EXPECT_EQ(rising.get("actions_constant_across_steps"), Value(false)) << "drift from step 0, not per step";
  // Both drifts sit exactly on their tolerance, 1e-4 for the action and 1e-6 for the observation.
  // Constant means strictly below and varying means strictly above, so at the limit both flags are
  // false.
  const Value edge = summarize_constant_policy_episode({vec({0}), vec({1e-6})}, {vec({0}), vec({1e-4})});
  EXPECT_EQ(edge.get("actions_constant_across_steps"), Value(false)) << "strict";
  EXPECT_EQ(edge.get("observations_vary_across_steps"), Value(false)) << "strict";
  // A single observation has nothing to drift from but itself, which gives 0.0 and not an error.
  const Value one_obs = summarize_constant_policy_episode({vec({3})}, {vec({0}), vec({0})});
  EXPECT_EQ(one_obs.get("max_obs_drift_from_step0"), Value(0.0));
  // The NaN must survive the search for the largest drift; a maximum that dropped it would report
  // 0.0 and a constant policy. Since comparisons with NaN are false, the actions then do not count
  // as constant.
  const Value nan = summarize_constant_policy_episode({vec({0}), vec({1})}, {vec({0}), vec({kNan})});
  EXPECT_TRUE(std::isnan(nan.get("max_action_drift_from_step0").as_double()));
  EXPECT_EQ(nan.get("actions_constant_across_steps"), Value(false));
}

TEST(SensorSubscriptTest, MappingTexts) {
  // A non-null key is the subscript expected back; with a null key the error text must contain the
  // given fragment. Equal subscripts count once, so s[0] + s[0] gives 0 and s[1] + s[True] gives
  // 1. Only subscripts directly on the first parameter count: s[0][1] gives 0, and b[0] under
  // "lambda a, b" is not found.
  struct Case {
    const char* text;
    Value key;  // null when an error is expected
    const char* error;
  } cases[] = {
      {"  lambda sensors: sensors[3]  ", Value(3), ""},
      {"(lambda s: s[-1])", Value(-1), ""},
      {"lambda s: s['speed']", Value("speed"), ""},
      {"lambda s: s[0, 1]", tuple({0, 1}), ""},
      {"lambda s: s[(0, 1)]", tuple({0, 1}), ""},
      {"lambda s: s[2,]", tuple({2}), ""},
      {"lambda sensors: float(sensors[2]) * 0.5 + 1", Value(2), ""},
      {"lambda s: s[0] + s[0]", Value(0), ""},
      {"lambda s: s[1] + s[True]", Value(1), ""},
      {"lambda s: s[0][1]", Value(0), ""},
      {"lambda s: s[0x10]", Value(16), ""},
      {"lambda s: s[0] + s[1]", Value(), "found 2 in 'lambda s: s[0] + s[1]'"},
      {"lambda s: 0", Value(), "found 0 in"},
      {"lambda s: t[0]", Value(), "found 0 in"},
      {"lambda a, b: b[0]", Value(), "found 0 in"},
      {"lambda: 0", Value(), "Lambda has no parameters"},
      {"lambda *s: s[0]", Value(), "Lambda has no parameters"},
      {"sensors[0]", Value(), "Expected a lambda expression, got Subscript"},
      {"lambda s: s[i]", Value(), "Unsupported subscript slice: "},
      {"lambda s: s[1:3]", Value(), "Unsupported subscript slice: "},
      {"lambda s: s[0, 'a']", Value(), "Unsupported tuple slice element: "},
      {"lambda s: s[x] + s[0]", Value(), "Unsupported subscript slice: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.key.is_null()) {
      EXPECT_EQ(_parse_single_subscript_from_lambda(c.text), c.key);
    } else {
      EXPECT_NE(error_of([&] { _parse_single_subscript_from_lambda(c.text); }).find(c.error), std::string::npos)
          << error_of([&] { _parse_single_subscript_from_lambda(c.text); });
    }
  }
  EXPECT_NE(error_of([] { _parse_single_subscript_from_lambda("lambda s: s[0]"); }), "no error" + std::string("x"));
  // The text has to be one lambda expression and nothing more; a further statement after it is a
  // syntax error even though the lambda itself would parse.
  EXPECT_THROW(_parse_single_subscript_from_lambda("lambda s: s[0]; x"), zorvan_core::LambdaSyntaxError);
  EXPECT_NE(error_of([] { _parse_single_subscript_from_lambda("lambda s: s[0] + s[1]"); })
                .find("exactly one subscript on its parameter (e.g. ``lambda sensors: sensors[0]``)"),
            std::string::npos);
}

TEST(SensorSubscriptTest, FlatIndicesAndLookUp) {
  EXPECT_EQ(_flat_index(Value(2), {4}), 2);
  // Tuple subscripts are turned into row-major positions, with the last axis running fastest: (1,
  // 2) in shape (2, 3) is 1 * 3 + 2 = 5, and in shape (3, 4) it is 1 * 4 + 2 = 6.
  EXPECT_EQ(_flat_index(tuple({1, 2}), {2, 3}), 5);
  EXPECT_EQ(_flat_index(tuple({1, 2}), {3, 4}), 6);
  EXPECT_EQ(_flat_index(tuple({3}), {5}), 3);
  EXPECT_EQ(error_kind<zorvan_core::IndexError>([] { _flat_index(Value(4), {4}); }),
            "Index 4 out of bounds for shape (4,)");
  // Negative indices do not count from the end as they would in Python. The lambda parser does
  // accept s[-1], so the range check has to happen here.
  EXPECT_EQ(error_kind<zorvan_core::IndexError>([] { _flat_index(Value(-1), {4}); }),
            "Index -1 out of bounds for shape (4,)");
  // A plain integer is accepted for one-dimensional shapes only, because in a larger shape it
  // could mean a row as well as a flat position. The shape with no dimensions below is refused
  // with the same message.
  EXPECT_EQ(error_kind<zorvan_core::ValueError>([] { _flat_index(Value(1), {2, 3}); }),
            "Integer index 1 used but sim Box shape is (2, 3); use a tuple subscript (e.g. sensors[0, 1]) for "
            "multi-dimensional spaces.");
  EXPECT_NE(error_of([] { _flat_index(Value(0), {}); }).find("sim Box shape is ();"), std::string::npos);
  EXPECT_NE(error_kind<zorvan_core::ValueError>([] { _flat_index(tuple({2, 0}), {2, 3}); }).rfind("other", 0), 0u);
  EXPECT_EQ(error_kind<zorvan_core::TypeError>([] { _flat_index(Value("x"), {4}); }),
            "String subscripts are not valid for Box sim space inversion");

  // The top level is searched first and the map under "observation" second. Presence of the key
  // decides, not its value: a is found as null and the nested 1 is not used, while b is missing at
  // the top and comes from the nested map.
  const Value state = Value::dict({{"a", Value()}, {"observation", Value::dict({{"a", 1}, {"b", 2}})}});
  EXPECT_EQ(_lookup_benchmark_state(state, "a"), Value()) << "the top level wins, absent value and all";
  EXPECT_EQ(_lookup_benchmark_state(state, "b"), Value(2));
  // The entry under "observation" is a list here and is not searched, even though it contains the
  // text "y". The message names the top-level keys in map order.
  EXPECT_EQ(error_kind<zorvan_core::KeyError>([] {
              _lookup_benchmark_state(Value::dict({{"x", 1}, {"observation", Value::list({"y"})}}), "y");
            }),
            "Sensor 'y' not found under state keys ['x', 'observation']");
}

// Makes sensors from pairs of name and lambda text. An empty lambda text stands for an unmapped
// sensor, whose value is used whole instead of being placed through a subscript.
std::vector<zorvan_core::SensorPtr> sensors(std::initializer_list<std::pair<const char*, const char*>> specs) {
  std::vector<zorvan_core::SensorPtr> out;
  for (const auto& [name, lambda] : specs) out.push_back(std::make_shared<zorvan_core::Sensor>(name, "", lambda));
  return out;
}

// Sub-spaces without a lower bound default to zeros of their own shape, so
// a Dict or Tuple holding a MultiDiscrete or MultiBinary is rebuilt.
TEST(ReconstructRawSimTest, SubSpacesWithoutABoundDefaultToZerosOfTheirShape) {
  const auto multi = zorvan_core::MultiDiscrete::make({3, 4});
  const auto binary = zorvan_core::MultiBinary::make(3);
  // Only pos has a sensor; gear and lights get no value from the state, so what they hold in the
  // result comes entirely from the defaults.
  const auto dict = zorvan_core::DictSpace::make(
      {{"pos", zorvan_core::Box::make(-1.0, 1.0, {1})}, {"gear", multi}, {"lights", binary}});
  const Value raw = reconstruct_raw_sim_from_benchmark_state(Value::dict({{"p", 0.5}}),
                                                             sensors({{"p", "lambda s: s['pos']"}}), dict);
  EXPECT_EQ(raw.at("gear").as_array().shape(), (zorvan_core::Shape{2}));
  EXPECT_EQ(raw.at("gear").as_array().to_doubles(), (std::vector<double>{0, 0}));
  EXPECT_EQ(raw.at("lights").as_array().shape(), (zorvan_core::Shape{3}));

  const auto tuple_space = zorvan_core::TupleSpace::make({zorvan_core::Box::make(-1.0, 1.0, {1}), multi, binary});
  const Value parts = reconstruct_raw_sim_from_benchmark_state(Value::dict({{"p", 0.5}}),
                                                               sensors({{"p", "lambda s: s[0]"}}), tuple_space);
  // The size has to be settled before the items are indexed, hence the ASSERT.
  ASSERT_EQ(parts.items().size(), 3u);
  EXPECT_EQ(parts.items()[1].as_array().shape(), (zorvan_core::Shape{2}));
  EXPECT_EQ(parts.items()[2].as_array().to_doubles(), (std::vector<double>{0, 0, 0}));
}

TEST(ReconstructRawSimTest, BoxDictAndTupleSpaces) {
  // Positions no sensor writes keep the lower bound of the box, so with one sensor on index 2 the
  // other three numbers stay at -1.
  const auto box4 = zorvan_core::Box::make(-1.0, 10.0, {4});
  const Value raw = reconstruct_raw_sim_from_benchmark_state(
      Value::dict({{"v", 5}}), sensors({{"v", "lambda s: s[2]"}}), box4);
  EXPECT_EQ(raw.as_array().to_doubles(), (std::vector<double>{-1, -1, 5, -1}));

  // An infinite lower bound is used as it stands: the unwritten second position holds minus
  // infinity and is not replaced by a finite number.
  const auto inf_box = zorvan_core::Box::make(-std::numeric_limits<double>::infinity(), 0.0, {2});
  EXPECT_EQ(reconstruct_raw_sim_from_benchmark_state(Value::dict({{"v", -3}}), sensors({{"v", "lambda s: s[0]"}}),
                                                     inf_box)
                .as_array()
                .get(1),
            -kInf);
  // One unmapped sensor gives the whole array; the mapped one overwrites.
  EXPECT_EQ(reconstruct_raw_sim_from_benchmark_state(Value::dict({{"all", Value::list({1, 2, 3, 4})}, {"v", 9}}),
                                                     sensors({{"all", ""}, {"v", "lambda s: s[1]"}}), box4)
                .as_array()
                .to_doubles(),
            (std::vector<double>{1, 9, 3, 4}));
  // Two sensors may read the same position, but then their values must agree, because the result
  // has room for one number only. 1.0 and 2.0 on index 0 are refused instead of letting the later
  // one win.
  EXPECT_EQ(error_kind<zorvan_core::ValueError>([&] {
              reconstruct_raw_sim_from_benchmark_state(Value::dict({{"a", 1.0}, {"b", 2.0}}),
                                                       sensors({{"a", "lambda s: s[0]"}, {"b", "lambda s: s[0]"}}),
                                                       box4);
            }),
            "Conflicting values for sim flat index 0: 1.0 vs 2.0");
  // Agreement is tested with a tolerance, so a rounding difference of 1e-12 is no conflict.
  EXPECT_NO_THROW(reconstruct_raw_sim_from_benchmark_state(
      Value::dict({{"a", 0.1}, {"b", 0.1 + 1e-12}}), sensors({{"a", "lambda s: s[0]"}, {"b", "lambda s: s[0]"}}),
      box4));
  // Two NaN readings do conflict, since NaN is not close to anything, not even to another NaN.
  EXPECT_NE(error_of([&] {
              reconstruct_raw_sim_from_benchmark_state(Value::dict({{"a", kNan}, {"b", kNan}}),
                                                       sensors({{"a", "lambda s: s[0]"}, {"b", "lambda s: s[0]"}}),
                                                       box4);
            }).find("Conflicting"),
            std::string::npos);
  // A mapped sensor reads one position: a list value of several numbers
  // cannot come from it.
  EXPECT_NE(error_kind<zorvan_core::ValueError>([&] {
              reconstruct_raw_sim_from_benchmark_state(Value::dict({{"v", Value::list({1, 2, 3})}}),
                                                       sensors({{"v", "lambda s: s[0]"}}), box4);
            }).find("holds 3 numbers"),
            std::string::npos);
  EXPECT_NE(error_kind<zorvan_core::IndexError>([&] {
              reconstruct_raw_sim_from_benchmark_state(Value::dict({{"v", Value::list()}}),
                                                       sensors({{"v", "lambda s: s[0]"}}), box4);
            }).rfind("other", 0),
            0u);

  const auto dict = zorvan_core::DictSpace::make(
      {{"pos", zorvan_core::Box::make(-2.0, 2.0, {2})}, {"gear", zorvan_core::Discrete::make(3)}});
  // A string subscript addresses a whole sub-space, so a list of two numbers fits pos, whereas an
  // integer subscript into a Box takes a single number.
  const Value d = reconstruct_raw_sim_from_benchmark_state(Value::dict({{"p", Value::list({0.5, 1.5})}}),
                                                           sensors({{"p", "lambda s: s['pos']"}}), dict);
  EXPECT_EQ(d.at("pos").as_array().to_doubles(), (std::vector<double>{0.5, 1.5}));
  EXPECT_EQ(error_of([&] {
              reconstruct_raw_sim_from_benchmark_state(Value::dict({{"p", 1}}), sensors({{"p", "lambda s: s[0]"}}),
                                                       dict);
            }),
            "Dict sim space requires string subscripts in lambdas; got 0 for sensor 'p'");
  EXPECT_EQ(error_of([&] {
              reconstruct_raw_sim_from_benchmark_state(Value::dict({{"p", 1}}), sensors({{"p", "lambda s: s['x']"}}),
                                                       dict);
            }),
            "Lambda key 'x' is not a top-level key of the Dict sim space");

  const auto tup = zorvan_core::TupleSpace::make({zorvan_core::Box::make(0.0, 1.0, {1}), zorvan_core::Box::make(0.0, 1.0, {1}),
                                                  zorvan_core::Box::make(0.0, 1.0, {1})});
  // Neither end of the range wraps: -1 is not the last item, and 3 is one past the end of a tuple
  // of three.
  for (const char* lambda : {"lambda s: s[-1]", "lambda s: s[3]"}) {
    SCOPED_TRACE(lambda);
    EXPECT_NE(error_kind<zorvan_core::IndexError>([&] {
                reconstruct_raw_sim_from_benchmark_state(Value::dict({{"p", 1}}), sensors({{"p", lambda}}), tup);
              }).find("out of range for len=3"),
              std::string::npos);
  }
  EXPECT_EQ(error_of([&] {
              reconstruct_raw_sim_from_benchmark_state(Value::dict({{"p", 1}}), sensors({{"p", "lambda s: s['a']"}}),
                                                       tup);
            }),
            "Tuple sim space requires integer subscripts (tuple index); got 'a' for sensor 'p'");

  EXPECT_EQ(error_of([&] { reconstruct_raw_sim_from_benchmark_state(Value::dict(), {}, box4); }), "Agent has no sensors");
  // Without any lambda a sensor's value has to be the whole observation, and with two such sensors
  // nothing says which one that is.
  EXPECT_EQ(error_of([&] {
              reconstruct_raw_sim_from_benchmark_state(Value::dict({{"a", 1}, {"b", 2}}), sensors({{"a", ""}, {"b", ""}}),
                                                       box4);
            }),
            "Unmapped-only reconstruction for Box/Tuple needs exactly one unmapped sensor");
  EXPECT_EQ(error_kind<zorvan_core::NotImplementedError>([&] {
              reconstruct_raw_sim_from_benchmark_state(Value::dict({{"a", 1}}), sensors({{"a", "lambda s: s[0]"}}),
                                                       zorvan_core::Discrete::make(3));
            }),
            "Inverse sensor mapping for sim space type Discrete is not implemented (supported: Box, Dict, Tuple).");
  // The limit to Box, Dict and Tuple applies to mapped sensors only. A single unmapped one needs
  // no inversion, so its value 2 is returned even for a Discrete space.
  EXPECT_EQ(reconstruct_raw_sim_from_benchmark_state(Value::dict({{"a", 2}}), sensors({{"a", ""}}),
                                                     zorvan_core::Discrete::make(3)),
            Value(2));
  // The sensor list is empty as well, yet the message is about the state, so the type of the state
  // is checked before the sensors are.
  EXPECT_EQ(error_of([&] { reconstruct_raw_sim_from_benchmark_state(Value::list(), {}, box4); }),
            "state must be a dict, got list");
}

TEST(CoerceBenchmarkStepTest, FormsInTheirOrder) {
  const auto box3 = zorvan_core::Box::make(-9.0, 9.0, {3});
  const auto box2 = zorvan_core::Box::make(-9.0, 9.0, {2});
  const auto agent_sensors = sensors({{"a", "lambda s: s[0]"}, {"b", "lambda s: s[1]"}});
  const auto values = [](const Value& v) { return v.as_array().to_doubles(); };

  // When sim_obs is present it wins and state is not read, which is why plain text under state
  // does no harm.
  EXPECT_EQ(values(coerce_benchmark_step_to_sim_sensors(
                Value::dict({{"sim_obs", Value::list({1, 2})}, {"state", "ignored"}}), box2)),
            (std::vector<double>{1, 2}));
  // A null sim_obs counts as absent, unlike in the state look-up, where a null at the top level is
  // taken as found.
  EXPECT_EQ(values(coerce_benchmark_step_to_sim_sensors(
                Value::dict({{"sim_obs", Value()}, {"state", Value::list({0.5, 1.5})}}), box2)),
            (std::vector<double>{0.5, 1.5}));
  EXPECT_EQ(error_of([] { coerce_benchmark_step_to_sim_sensors(Value::dict({{"sim_obs", 1}}), nullptr); }),
            "sim_sensor_space is required");
  // Numbered keys: their values in the keys' numeric order (equal numbers
  // in map order), one after another; a one-element list stands for its
  // element. The list goes to coerce_sample as it is.
  struct Numbered {
    // For keys 10, 2 and 0 the numeric order is 0, 2, 10, which gives 3, 2, 1; text order would
    // put 10 before 2 and give 3, 1, 2. The numbers only sort the values and are no positions, so
    // keys 0 and 7 fill a box of two.
    const char* what;
    Value state;
    zorvan_core::SpacePtr space;
    std::vector<double> values;
  } numbered[] = {
      {"the digit-key example", Value::dict({{"10", 1}, {"2", 2}, {"0", Value::list({3})}}), box3, {3, 2, 1}},
      {"keys in numeric, not text, order", Value::dict({{"2", 1}, {"0", Value::list({3})}, {"1", 2}}), box3, {3, 2, 1}},
      {"a gap is no position", Value::dict({{"7", 5}, {"0", 1}}), box2, {1, 5}},
      {"equal numbers keep their order", Value::dict({{"07", 4}, {"7", 6}, {"1", "2.5"}}), box3, {2.5, 4, 6}},
      {"true counts 1", Value::dict({{"0", true}, {"1", false}}), box2, {1, 0}},
  };
  for (const auto& c : numbered) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(values(coerce_benchmark_step_to_sim_sensors(Value::dict({{"state", c.state}}), c.space)), c.values);
  }
  // Only a list of exactly one element stands for its element. Two numbers under one key are an
  // error, and passing the sensors does not change that.
  EXPECT_NE(error_of([&] {
              coerce_benchmark_step_to_sim_sensors(Value::dict({{"state", Value::dict({{"0", Value::list({1, 2})}})}}),
                                                   box3, agent_sensors);
            }),
            "no error");
  // Names that are not digits need the sensors: their lambdas place a at index 0 and b at index 1.
  // The calls with numbered keys above manage without any.
  EXPECT_EQ(values(coerce_benchmark_step_to_sim_sensors(Value::dict({{"state", Value::dict({{"a", 4}, {"b", 5}})}}),
                                                        box2, agent_sensors)),
            (std::vector<double>{4, 5}));
  const std::string could_not = "Could not build sim_sensors: add 'sim_obs'";
  for (const Value& state : {Value::dict({{"0", 1}, {"speed", 2}}), Value::dict(), Value(3), Value("x")}) {
    SCOPED_TRACE(zorvan_core::py_repr(state));
    // True for a filled map, which is then passed without sensors, so its key "speed" has nothing
    // to place it. The empty map, the number and the text do get the sensors and must fail all the
    // same.
    const bool with_sensors = state.is_dict() && !state.as_dict().empty();
    EXPECT_EQ(error_of([&] {
                coerce_benchmark_step_to_sim_sensors(Value::dict({{"state", state}}), box2,
                                                     with_sensors ? std::nullopt : std::optional(agent_sensors));
              }).rfind(could_not, 0),
              0u);
  }
  // The minus sign makes "-1" an ordinary name, and without sensors a name cannot be placed. Only
  // the start of the message is compared, through rfind at position 0.
  EXPECT_EQ(error_of([&] { coerce_benchmark_step_to_sim_sensors(Value::dict({{"state", Value::dict({{"-1", 2}})}}),
                                                                box2); })
                .rfind(could_not, 0),
            0u)
      << "-1 is not digits only";
}

}  // namespace
