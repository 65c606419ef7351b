/*
 * Checks the space types of spaces.h against fixed expectations, first through a table of cases
 * and then through separate tests for parsing, membership, flattening, coercion, masks and
 * batches. A case in the table carries a space with its expected text, JSON and flat width, and
 * the parameterized tests send it through both readers and through the sample, flatten and
 * unflatten cycle. Random draws come from locally seeded engines, so the tests share no state and
 * can run in any order. Two local helpers build arrays of a chosen element type and one nested
 * space whose key order several expectations depend on.
 */
#include "zorvan_core/spaces.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "zorvan_core/json.h"

namespace zc = zorvan_core;
using zc::NdArray;
using zc::SpacePtr;
using zc::Value;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

// T is spelled out by the callers because a braced list gives the compiler no element type to
// deduce. It also decides what the space sees: arr<float>({1, 0}, {2}) and arr<int64_t>({1, 0},
// {2}) hold equal numbers but reach contains() and coerce_sample() as different array types.
template <typename T>
Value arr(std::vector<T> v, zc::Shape shape) {
  return Value(NdArray::from_vector(v, std::move(shape)));
}

// One space that nests a Box, a Discrete, a MultiDiscrete, a MultiBinary and a Tuple. Its flat
// width is 2 + 3 + (2 + 3) + 2 + (2 + 1) = 15. The order of the keys is part of the contract: the
// dict_nested text and JSON and the one-hot layout test spell it out, so moving or adding a key
// means changing those too.
SpacePtr mixed_dict() {
  return zc::DictSpace::make({{"pos", zc::Box::make(-1.0, 1.0, {2})},
                              {"mode", zc::Discrete::make(3)},
                              {"gear", zc::MultiDiscrete::make({2, 3})},
                              {"flags", zc::MultiBinary::make(2)},
                              {"pair", zc::TupleSpace::make({zc::Discrete::make(2, 1), zc::Box::make(0, 5, {}, zc::DType::Int64)})}});
}

// ---- every kind through JSON, text and the sample/contains/flatten cycle ---

struct KindCase {
  // Becomes the suffix of the generated test name, so it must be unique in the table and hold
  // nothing but letters, digits and underscores.
  const char* name;
  SpacePtr space;
  const char* text;  // to_string()
  const char* json;  // json_dumps_compact(to_value())
  // Length of the vector flatten_sample() returns: one slot per Box element, n for a Discrete or
  // MultiBinary, the sum of nvec for a MultiDiscrete, and max_length for a Text. Composites add up
  // their parts, so Tuple(Discrete(2), Box of one element) has 3.
  int64_t flat_dim;
};

class EveryKind : public ::testing::TestWithParam<KindCase> {};

// The expected strings are compared character for character, so key order, spacing and number
// spelling count as part of both formats.
TEST_P(EveryKind, TextAndJsonForms) {
  const auto& c = GetParam();
  EXPECT_EQ(c.space->to_string(), c.text);
  EXPECT_EQ(zc::json_dumps_compact(c.space->to_value()), c.json);
  // Reads the literal from the table rather than the output of to_value(), which ties the reader
  // to the fixed spelling even if the writer drifts.
  SpacePtr back = zc::space_from_value(zc::json_loads(c.json));
  EXPECT_TRUE(*back == *c.space) << back->to_string();
  EXPECT_EQ(back->to_string(), c.text);
  // The text must carry enough to rebuild an equal space. For box_scalar it says 0.1, which
  // becomes the same float32 bound again once it is narrowed on reading.
  SpacePtr from_text = zc::space_from_string(c.text);
  EXPECT_TRUE(*from_text == *c.space) << from_text->to_string();
}

// Walks 50 draws through the whole cycle: sample, flatten, unflatten, coerce, then add and remove
// a batch axis. After the steps that should yield a sample the result is tested for membership or
// equality, so a failure points at the step that broke it.
TEST_P(EveryKind, SamplesAreMembersAndSurviveFlattening) {
  const auto& c = GetParam();
  // A fixed seed makes a failing draw come back on the next run.
  std::mt19937_64 rng(7);
  EXPECT_EQ(c.space->flat_dim(), c.flat_dim);
  for (int i = 0; i < 50; ++i) {
    Value s = c.space->sample(rng);
    // Fatal on purpose: the steps below presume a member, and flatten_sample() throws on values
    // that do not fit.
    ASSERT_TRUE(c.space->contains(s)) << zc::json_dumps(s);
    NdArray flat = c.space->flatten_sample(s);
    // The flat form has one axis even when the sample has none: box_scalar has shape () and
    // flattens to shape (1,).
    ASSERT_EQ(flat.shape(), (zc::Shape{c.flat_dim}));
    EXPECT_TRUE(c.space->flatten()->contains(Value(flat))) << zc::json_dumps(Value(flat));
    Value back = c.space->unflatten_sample(flat);
    EXPECT_TRUE(c.space->contains(back));
    // Compares the flat forms, not the samples themselves. What is required is that a second
    // flattening gives the same vector, whatever type unflatten_sample() chose for the parts.
    EXPECT_EQ(c.space->flatten_sample(back), flat);
    EXPECT_TRUE(c.space->contains(c.space->coerce_sample(s)));
    EXPECT_EQ(c.space->unbatch_sample(c.space->expand_dims_of_batch(s)), s);
  }
}

// Two engines with equal seeds must give equal samples, so a draw may depend on nothing but the
// engine passed in. A space that kept random state of its own would fail, because the same space
// object serves both calls.
TEST_P(EveryKind, SeededSamplingRepeats) {
  std::mt19937_64 a(42), b(42);
  EXPECT_EQ(GetParam().space->sample(a), GetParam().space->sample(b));
}

// Some rows pin down easily missed details. Text::make takes the maximum first, but the text form
// puts the minimum first, so make(5, 2) prints as Text(2, 5). A Discrete shows its start in the
// text when it is not 0 and in the JSON even when it is. A float32 bound of 0.1 is short in the
// text but 0.10000000149011612 in the JSON, the narrowed value written as a double. Unbounded
// boxes write Infinity, which standard JSON lacks, so json_loads has to accept it.
INSTANTIATE_TEST_SUITE_P(
    Spaces, EveryKind,
    ::testing::Values(
        KindCase{"box_uniform", zc::Box::make(-1.0, 1.0, {4}), "Box(-1.0, 1.0, (4,), float32)",
                 R"({"type":"Box","low":-1.0,"high":1.0,"shape":[4],"dtype":"float32"})", 4},
        KindCase{"box_arrays",
                 zc::Box::make(NdArray::from_vector(std::vector<double>{-1, -2}, {2}),
                               NdArray::from_vector(std::vector<double>{1, 2.5}, {2})),
                 "Box([-1. -2.], [1.  2.5], (2,), float32)",
                 R"({"type":"Box","low":[-1.0,-2.0],"high":[1.0,2.5],"shape":[2],"dtype":"float32"})", 2},
        KindCase{"box_unbounded_2d", zc::Box::make(-kInf, kInf, {2, 2}, zc::DType::Float64),
                 "Box(-inf, inf, (2, 2), float64)",
                 R"({"type":"Box","low":-Infinity,"high":Infinity,"shape":[2,2],"dtype":"float64"})", 4},
        KindCase{"box_half_bounded", zc::Box::make(0.0, kInf, {3}), "Box(0.0, inf, (3,), float32)",
                 R"({"type":"Box","low":0.0,"high":Infinity,"shape":[3],"dtype":"float32"})", 3},
        KindCase{"box_int", zc::Box::make(0, 255, {2}, zc::DType::UInt8), "Box(0, 255, (2,), uint8)",
                 R"({"type":"Box","low":0,"high":255,"shape":[2],"dtype":"uint8"})", 2},
        KindCase{"box_scalar", zc::Box::make(0.0, 0.1, {}), "Box(0.0, 0.1, (), float32)",
                 R"({"type":"Box","low":0.0,"high":0.10000000149011612,"shape":[],"dtype":"float32"})", 1},
        KindCase{"discrete", zc::Discrete::make(3), "Discrete(3)", R"({"type":"Discrete","n":3,"start":0})", 3},
        KindCase{"discrete_start", zc::Discrete::make(2, -1), "Discrete(2, start=-1)",
                 R"({"type":"Discrete","n":2,"start":-1})", 2},
        KindCase{"multi_discrete", zc::MultiDiscrete::make({2, 3}), "MultiDiscrete([2 3])",
                 R"({"type":"MultiDiscrete","nvec":[2,3],"dtype":"int64"})", 5},
        KindCase{"multi_binary", zc::MultiBinary::make(4), "MultiBinary(4)", R"({"type":"MultiBinary","n":4})", 4},
        KindCase{"tuple", zc::TupleSpace::make({zc::Discrete::make(2), zc::Box::make(-1.0, 1.0, {1})}),
                 "Tuple(Discrete(2), Box(-1.0, 1.0, (1,), float32))",
                 R"({"type":"Tuple","spaces":[{"type":"Discrete","n":2,"start":0},{"type":"Box","low":-1.0,"high":1.0,"shape":[1],"dtype":"float32"}]})",
                 3},
        KindCase{"dict_order_kept",
                 zc::DictSpace::make({{"z", zc::Discrete::make(2)}, {"a", zc::MultiBinary::make(1)}}),
                 "Dict('z': Discrete(2), 'a': MultiBinary(1))",
                 R"({"type":"Dict","spaces":{"z":{"type":"Discrete","n":2,"start":0},"a":{"type":"MultiBinary","n":1}}})",
                 3},
        KindCase{"dict_nested", mixed_dict(),
                 "Dict('pos': Box(-1.0, 1.0, (2,), float32), 'mode': Discrete(3), 'gear': MultiDiscrete([2 3]), "
                 "'flags': MultiBinary(2), 'pair': Tuple(Discrete(2, start=1), Box(0, 5, (), int64)))",
                 R"({"type":"Dict","spaces":{"pos":{"type":"Box","low":-1.0,"high":1.0,"shape":[2],"dtype":"float32"},"mode":{"type":"Discrete","n":3,"start":0},"gear":{"type":"MultiDiscrete","nvec":[2,3],"dtype":"int64"},"flags":{"type":"MultiBinary","n":2},"pair":{"type":"Tuple","spaces":[{"type":"Discrete","n":2,"start":1},{"type":"Box","low":0,"high":5,"shape":[],"dtype":"int64"}]}}})",
                 15},
        KindCase{"text", zc::Text::make(5, 2), "Text(2, 5)", R"({"type":"Text","max_length":5,"min_length":2})", 5}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- JSON defaults and errors ------------------------------------------------

TEST(SpaceFromValue, MissingKeysTakeTheFormatDefaults) {
  // With the type alone, a Box is a float32 scalar from 0 to 1. These defaults belong to the
  // stored format: changing one would alter the meaning of documents that leave the key out.
  auto box = zc::space_from_value(zc::json_loads(R"({"type":"Box"})"));
  EXPECT_EQ(box->to_string(), "Box(0.0, 1.0, (), float32)");
  EXPECT_EQ(zc::space_from_value(zc::json_loads(R"({"type":"Discrete"})"))->to_string(), "Discrete(2)");
  EXPECT_EQ(zc::space_from_value(zc::json_loads(R"({"type":"MultiDiscrete"})"))->to_string(),
            "MultiDiscrete([2 2])");
  EXPECT_EQ(zc::space_from_value(zc::json_loads(R"({"type":"Tuple"})"))->to_string(), "Tuple()");
  EXPECT_EQ(zc::space_from_value(zc::json_loads(R"({"type":"Dict"})"))->to_string(), "Dict()");
  auto text = zc::space_from_value(zc::json_loads(R"({"type":"Text"})"));
  EXPECT_EQ(zc::space_as<zc::Text>(text)->max_length(), 16);
  // Bounds given as nested lists fix the shape when "shape" is absent.
  auto nested = zc::space_from_value(zc::json_loads(R"({"type":"Box","low":[[0,0]],"high":[[1,2]]})"));
  // Here [[0,0]] is one row of two values, hence shape (1, 2).
  EXPECT_EQ(zc::space_as<zc::Box>(nested)->shape(), (zc::Shape{1, 2}));
}

// Each document must be refused with a ValueError whose message contains the needle. For a nested
// space that is the key of the faulty part: the unknown type under "a" must be reported with 'a'.
TEST(SpaceFromValue, ErrorsNameTheBadField) {
  struct Bad {
    const char* json;
    const char* needle;
  };
  // The huge counts also guard the arithmetic behind the limit of 67108864, which is 2^26. Two
  // nvec entries of 2^62 add up to 2^63, one more than int64_t can hold, and a shape of 2^32 x
  // 2^32 x 4 has 2^66 elements, which wraps to 0 in 64 bits. A size check made after such an
  // overflow could accept them.
  for (const Bad& b : {Bad{R"({"n":2})", "'type'"}, Bad{R"({"type":"Blob"})", "'Blob'"},
                       Bad{R"({"type":"Discrete","n":"two"})", "'n'"}, Bad{R"({"type":"Discrete","n":0})", "n"},
                       Bad{R"({"type":"Box","low":[0,0,0],"shape":[2]})", "'low'"},
                       Bad{R"({"type":"Box","low":"x"})", "'low'"}, Bad{R"({"type":"Box","dtype":"complex"})", "complex"},
                       Bad{R"({"type":"Box","low":2,"high":1})", "low"},
                       Bad{R"({"type":"Dict","spaces":{"a":{"type":"Nope"}}})", "'a'"},
                       Bad{R"({"type":"MultiDiscrete","nvec":[2,-1]})", "nvec"},
                       // Counts that cannot be allocated, and booleans posing as counts.
                       Bad{R"({"type":"Discrete","n":4611686018427387904})", "at most 67108864"},
                       Bad{R"({"type":"Discrete","n":true})", "'n' must be an int, got True"},
                       Bad{R"({"type":"MultiBinary","n":100000000000})", "at most"},
                       Bad{R"({"type":"MultiDiscrete","nvec":[4611686018427387904,4611686018427387904]})", "nvec"},
                       Bad{R"({"type":"Box","shape":[4294967296,4294967296,4]})", "more than 67108864 elements"}}) {
    try {
      zc::space_from_value(zc::json_loads(b.json));
      // Without this line a document that is wrongly accepted would leave the loop without a
      // failure, since the expectation sits in the catch block.
      ADD_FAILURE() << "accepted " << b.json;
    } catch (const zc::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(b.needle), std::string::npos) << b.json << ": " << e.what();
    }
  }
}

TEST(SpaceFromString, ReadsGymnasiumTextAndRejectsGarbage) {
  // The low bound spans two lines, as array text does, while the high bound is a single number
  // that must spread over the shape: element 3, the last of the 2 x 2, reads 5.0.
  auto box = zc::space_from_string("Box([[0. 1.]\n [2. 3.]], 5.0, (2, 2), float64)");
  EXPECT_EQ(zc::space_as<zc::Box>(box)->high().get(3), 5.0);
  // A charset is accepted on input but does not come back in the text form.
  EXPECT_EQ(zc::space_from_string("Text(1, 8, charset=abc)")->to_string(), "Text(1, 8)");
  // Covers empty text, missing arguments, an unclosed bracket, a non-number, an unknown kind,
  // trailing words, an unquoted dict key and an unknown dtype. The trailing case matters because a
  // parser that stopped after the first complete space would accept it.
  for (const char* bad : {"", "Box(0, 1)", "Discrete(2", "Discrete(x)", "Cube(3)", "Discrete(2) extra",
                          "Dict(a: Discrete(2))", "Box(0.0, 1.0, (2,), float16)"}) {
    EXPECT_THROW(zc::space_from_string(bad), zc::ValueError) << bad;
  }
}

// ---- contains ----------------------------------------------------------------

TEST(Contains, BoxChecksShapeBoundsAndIntegrality) {
  // Both bounds belong to the space, so -1.0 and 1.0 themselves are members.
  auto box = zc::Box::make(-1.0, 1.0, {2});
  EXPECT_TRUE(box->contains(arr<float>({-1.0f, 1.0f}, {2})));
  EXPECT_TRUE(box->contains(arr<double>({0.5, 0.0}, {2})));  // castable dtype
  EXPECT_TRUE(box->contains(arr<int64_t>({1, 0}, {2})));
  EXPECT_TRUE(box->contains(Value::list({0.5, -0.5})));
  EXPECT_FALSE(box->contains(arr<float>({1.5f, 0.0f}, {2})));
  EXPECT_FALSE(box->contains(arr<float>({0.0f, 0.0f, 0.0f}, {3})));
  // Two elements are not enough; the axes must match as well. coerce_sample() is the call that
  // reshapes (1, 2) to (2,).
  EXPECT_FALSE(box->contains(arr<float>({0.0f, 0.0f}, {1, 2})));
  // NaN compares false with everything, so a test written as "below low or above high" would let
  // it through.
  EXPECT_FALSE(box->contains(arr<double>({std::nan(""), 0.0}, {2})));
  EXPECT_FALSE(box->contains(Value("x")));
  // float32 bounds: 0.1 narrowed is the bound, so a float32 0.1 is inside.
  auto small = zc::Box::make(-0.1, 0.1, {1});
  EXPECT_TRUE(small->contains(arr<float>({0.1f}, {1})));
  EXPECT_TRUE(small->contains(arr<float>({-0.1f}, {1})));
  // For an integer box the value decides, not the dtype: 2.0 held as a double is a member, while
  // 2.5 is refused although it lies between 0 and 3.
  auto ints = zc::Box::make(0, 3, {1}, zc::DType::Int32);
  EXPECT_TRUE(ints->contains(arr<double>({2.0}, {1})));
  EXPECT_FALSE(ints->contains(arr<double>({2.5}, {1})));
}

TEST(Contains, DiscreteAcceptsIntsAndSingleIntArrays) {
  // With n = 3 and start = 1 the members are 1, 2 and 3, so 0 and 4 are the nearest values
  // outside.
  auto d = zc::Discrete::make(3, 1);
  EXPECT_TRUE(d->contains(Value(1)));
  EXPECT_TRUE(d->contains(Value(3)));
  EXPECT_FALSE(d->contains(Value(0)));
  EXPECT_FALSE(d->contains(Value(4)));
  EXPECT_TRUE(d->contains(Value(NdArray::scalar<int64_t>(2))));
  EXPECT_TRUE(d->contains(arr<int32_t>({2}, {1})));
  // A float is refused even when it is whole. coerce_sample() turns 2.0 into the integer 2 for
  // callers that have floats.
  EXPECT_FALSE(d->contains(Value(2.0)));
  EXPECT_FALSE(d->contains(arr<int64_t>({1, 2}, {2})));
}

TEST(Contains, CompositesNeedEveryPart) {
  auto s = mixed_dict();
  std::mt19937_64 rng(1);
  Value v = s->sample(rng);
  EXPECT_TRUE(s->contains(v));
  // Each variant starts from v and breaks one thing. That needs independent copies: if the dict
  // were shared, erasing "mode" here would make the later variants fail for the wrong reason.
  Value missing = v;
  missing.as_dict().erase("mode");
  EXPECT_FALSE(s->contains(missing));
  Value extra = v;
  extra["other"] = 1;
  EXPECT_FALSE(s->contains(extra));
  Value wrong = v;
  // "mode" is Discrete(3), so its members are 0 to 2.
  wrong["mode"] = 7;
  EXPECT_FALSE(s->contains(wrong));
  auto t = zc::TupleSpace::make({zc::Discrete::make(2)});
  // A list will do for a tuple space, but the number of items must match exactly.
  EXPECT_TRUE(t->contains(Value::list({1})));
  EXPECT_FALSE(t->contains(Value::tuple({1, 1})));
  auto text = zc::Text::make(3, 1);
  EXPECT_TRUE(text->contains(Value("Δab")));  // counted in characters, not bytes
  EXPECT_TRUE(text->contains(Value("\xF0\x9F\x98\x80\xE2\x82\xAC")));  // 4- and 3-byte characters
  // A byte that starts no valid sequence is one character of its own: "\xC3(" is two.
  EXPECT_TRUE(zc::Text::make(2, 2)->contains(Value("\xC3(")));
  EXPECT_FALSE(text->contains(Value("")));
  EXPECT_FALSE(text->contains(Value("abcd")));
}

// ---- flatten -----------------------------------------------------------------

TEST(Flatten, OneHotLayoutInSpaceOrder) {
  auto s = mixed_dict();
  // The sample lists its keys in the reverse of the space's order, so a flattening that followed
  // the sample would put the parts in the wrong slots.
  Value v = Value::dict({{"pair", Value::tuple({2, 4})},
                         {"flags", arr<int8_t>({1, 0}, {2})},
                         {"gear", arr<int64_t>({1, 2}, {2})},
                         {"mode", 2},
                         {"pos", arr<float>({0.25f, -0.5f}, {2})}});
  NdArray flat = s->flatten_sample(v);
  // In order: pos 0.25, -0.5; mode 2 of 3 as 0, 0, 1; gear 1 of 2 as 0, 1 and 2 of 3 as 0, 0, 1;
  // flags 1, 0; then pair, whose value 2 less the start 1 is index 1, giving 0, 1, followed by the
  // plain number 4.
  EXPECT_EQ(flat.to_doubles(), (std::vector<double>{0.25, -0.5, 0, 0, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1, 4}));
  Value back = s->unflatten_sample(flat);
  EXPECT_EQ(back.as_dict().keys(), s->unflatten_sample(flat).as_dict().keys());
  EXPECT_EQ(back.as_dict().keys(), (std::vector<std::string>{"pos", "mode", "gear", "flags", "pair"}));
  EXPECT_EQ(back.at("mode").as_int(), 2);
  // Unflattening adds the start back, index 1 + 1 = 2, and returns the scalar Box part as an int64
  // array without axes rather than a bare integer.
  EXPECT_EQ(back.at("pair"), Value::tuple({2, NdArray::scalar<int64_t>(4)}));
  // The one-hot and binary slots run from 0 to 1, while the Box parts keep their own bounds: -1 to
  // 1 in the first two slots and 0 to 5 in the last.
  EXPECT_EQ(s->flatten()->to_string(),
            "Box([-1. -1.  0.  0.  0.  0.  0.  0.  0.  0.  0.  0.  0.  0.  0.], "
            "[1. 1. 1. 1. 1. 1. 1. 1. 1. 1. 1. 1. 1. 1. 5.], (15,), float32)");
}

TEST(Flatten, UnflattenAcceptsIndexForm) {
  auto s = zc::DictSpace::make({{"a", zc::Discrete::make(4)}, {"b", zc::MultiDiscrete::make({3, 3})}});
  // The one-hot form of this space would take 4 + 3 + 3 = 10 values. Three values are read as one
  // index per choice instead: 3 for "a", then 1 and 2 for "b". Two values match neither length and
  // are refused.
  Value back = s->unflatten_sample(NdArray::from_vector(std::vector<float>{3, 1, 2}, {3}));
  EXPECT_EQ(back.at("a").as_int(), 3);
  EXPECT_EQ(back.at("b"), arr<int64_t>({1, 2}, {2}));
  EXPECT_THROW(s->unflatten_sample(NdArray::from_vector(std::vector<float>{1, 2}, {2})), zc::ValueError);
}

TEST(Flatten, RejectsSamplesThatDoNotFit) {
  auto s = mixed_dict();
  std::mt19937_64 rng(3);
  Value v = s->sample(rng);
  Value bad_mode = v;
  // One past the last valid value. "mode" fills slots 2 to 4, so an unchecked 3 would set slot 5,
  // which belongs to "gear".
  bad_mode["mode"] = 3;
  EXPECT_THROW(s->flatten_sample(bad_mode), zc::ValueError);
  Value no_pos = v;
  no_pos.as_dict().erase("pos");
  EXPECT_THROW(s->flatten_sample(no_pos), zc::ValueError);
  Value short_pos = v;
  // One value where two are due would shift each later part by a slot if it were let through.
  short_pos["pos"] = arr<float>({0.0f}, {1});
  EXPECT_THROW(s->flatten_sample(short_pos), zc::ValueError);
  EXPECT_THROW(zc::Text::make(2)->flatten_sample(Value("abc")), zc::ValueError);
}

// ---- coerce --------------------------------------------------------------------

TEST(Coerce, NearMissesBecomeMembers) {
  auto box = zc::Box::make(-1.0, 1.0, {2});
  // A list mixing a float and an integer comes back as one array of the box's own dtype.
  Value c = box->coerce_sample(Value::list({0.5, 1}));
  ASSERT_TRUE(c.is_array());
  EXPECT_EQ(c.as_array().dtype(), zc::DType::Float32);
  EXPECT_TRUE(box->contains(c));
  // The element count is right, so the extra axis is dropped. Three elements for a box of two
  // cannot be rearranged and throw below.
  EXPECT_EQ(box->coerce_sample(arr<double>({0.5, 0.5}, {1, 2})).as_array().shape(), (zc::Shape{2}));
  // Conversion keeps values outside the bounds (readings are judged by the
  // caller); coercion fits them in.
  EXPECT_EQ(box->convert_sample(Value::list({5, -1})).as_array().get(0), 5.0);
  EXPECT_FALSE(box->contains(box->convert_sample(Value::list({5, -1}))));
  EXPECT_THROW(box->coerce_sample(Value::list({1, 2, 3})), zc::ValueError);
  EXPECT_THROW(box->coerce_sample(Value("x")), zc::ValueError);

  auto d = zc::Discrete::make(3);
  EXPECT_EQ(d->coerce_sample(Value(2.0)), Value(2));
  EXPECT_TRUE(d->coerce_sample(Value(2.0)).is_int());
  EXPECT_EQ(d->coerce_sample(arr<float>({1.0f}, {1})), Value(1));
  // NaN has no nearest member, so it is an error instead of being fitted.
  EXPECT_THROW(d->coerce_sample(Value(std::nan(""))), zc::ValueError);

  auto md = zc::MultiDiscrete::make({3, 3});
  Value m = md->coerce_sample(Value::list({1.0, 2.0}));
  EXPECT_EQ(m, arr<int64_t>({1, 2}, {2}));

  auto t = zc::TupleSpace::make({d, box});
  Value tc = t->coerce_sample(Value::list({1.0, Value::list({0, 0})}));
  EXPECT_TRUE(tc.is_tuple());
  EXPECT_TRUE(t->contains(tc));

  auto ds = zc::DictSpace::make({{"a", d}, {"b", box}});
  // The result takes the space's key order and keeps the unknown key after the declared ones. It
  // is not tested with contains(), which refuses extra keys.
  Value dc = ds->coerce_sample(Value::dict({{"b", Value::list({0, 0})}, {"a", 1.0}, {"extra", "kept"}}));
  EXPECT_EQ(dc.as_dict().keys(), (std::vector<std::string>{"a", "b", "extra"}));
  EXPECT_TRUE(dc.at("a").is_int());
}

// What fitting makes of values outside the space: the nearest member, so an
// action that a controller computed out of range never reaches a simulator
// as a non-member.
TEST(Coerce, FitsOutOfRangeValuesIntoTheSpace) {
  auto box = zc::Box::make(-1.0, 1.0, {2});
  auto d = zc::Discrete::make(3);
  auto shifted = zc::Discrete::make(3, 5);
  auto md = zc::MultiDiscrete::make({2, 4});
  auto mb = zc::MultiBinary::make(2);
  // The fitted values are the nearest ends of the range. Discrete(3, start 5) holds 5 to 7, so 0
  // becomes 5; MultiDiscrete([2 4]) treats its axes separately, so -2, 9 becomes 0, 3; MultiBinary
  // turns 3, -1 into 1, 0. The composites show that the parts are fitted by their own spaces.
  struct Case {
    const char* what;
    zc::SpacePtr space;
    Value in;
    Value fitted;
  } cases[] = {
      {"box above and below", box, Value::list({5, -3}), arr<float>({1.0f, -1.0f}, {2})},
      {"box inside", box, Value::list({0.25, -0.5}), arr<float>({0.25f, -0.5f}, {2})},
      {"discrete above", d, Value(7), Value(2)},
      {"discrete below", d, Value(-1), Value(0)},
      {"discrete float above", d, Value(2.9), Value(2)},
      {"discrete with start", shifted, Value(0), Value(5)},
      {"multi-discrete", md, Value::list({-2, 9}), arr<int64_t>({0, 3}, {2})},
      {"multi-binary", mb, Value::list({3, -1}), arr<int8_t>({1, 0}, {2})},
      {"tuple parts", zc::TupleSpace::make({d, box}), Value::list({4, Value::list({2, 0})}),
       Value::tuple({Value(2), arr<float>({1.0f, 0.0f}, {2})})},
      {"dict parts", zc::DictSpace::make({{"a", d}}), Value::dict({{"a", 9}}), Value::dict({{"a", 2}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Value fitted = c.space->coerce_sample(c.in);
    EXPECT_EQ(fitted, c.fitted);
    EXPECT_TRUE(c.space->contains(fitted));
  }
  // Structure that cannot fit is still refused.
  EXPECT_THROW(d->coerce_sample(Value("left")), zc::ValueError);
  // Fitting changes values, not the number of elements: cutting a list of three down to two would
  // hide a caller's mistake.
  EXPECT_THROW(box->coerce_sample(Value::list({1, 2, 3})), zc::ValueError);
}

// ---- masks ---------------------------------------------------------------------

TEST(Masks, MaskSpaceNoMaskAndFit) {
  // The mask has one slot per choice: slots 0 to 2 for "a" and 3 to 4 for "b".
  auto s = zc::DictSpace::make({{"a", zc::Discrete::make(3)}, {"b", zc::Discrete::make(2)}});
  EXPECT_EQ(s->get_action_mask_space()->to_string(), "Box(0.0, 1.0, (5,), float32)");
  EXPECT_EQ(s->get_no_action_mask().to_doubles(), (std::vector<double>{1, 1, 1, 1, 1}));
  struct Case {
    Value mask;
    std::vector<double> fitted;
  };
  // A null mask allows everything. A flat mask of the wrong length is cut or padded with ones, so
  // {0, 1} gives 0, 1, 1, 1, 1. A dict mask is laid out in the space's order whatever its own
  // order: b = 1, 0 and a = 0, 1, 0 give 0, 1, 0, 1, 0. Numbers other than 0 count as 1, so the
  // 2.0 in the tuple stays within the mask space's bounds.
  for (const Case& c : {
           Case{Value(), {1, 1, 1, 1, 1}},
           Case{arr<int8_t>({1, 0, 1, 0, 1}, {5}), {1, 0, 1, 0, 1}},
           Case{Value::list({0, 1}), {0, 1, 1, 1, 1}},                       // padded with ones
           Case{arr<float>({0, 0, 1, 1, 0, 0, 0}, {7}), {0, 0, 1, 1, 0}},    // cut to size
           Case{Value::dict({{"b", Value::list({true, false})}, {"a", Value::list({0, 1, 0})}}), {0, 1, 0, 1, 0}},
           Case{Value::dict({{"b", Value::list({0, 1})}}), {1, 1, 1, 0, 1}},  // absent part allows all
           Case{Value::tuple({2.0, 0.0, 1.0}), {1, 0, 1, 1, 1}},
       }) {
    NdArray fitted = s->fit_mask(c.mask);
    EXPECT_EQ(fitted.dtype(), zc::DType::Float32);
    EXPECT_EQ(fitted.to_doubles(), c.fitted) << zc::json_dumps(c.mask);
    EXPECT_TRUE(s->get_action_mask_space()->contains(Value(fitted)));
  }
  EXPECT_THROW(s->fit_mask(Value("all")), zc::ValueError);
}

// ---- batches ---------------------------------------------------------------------

TEST(Batch, ExpandAndUnbatchOnlyDropABatchOfOne) {
  // A box of shape (1,) is the hard case: its own axis has the same length as a batch of one, so
  // size alone cannot tell them apart.
  auto box = zc::Box::make(-1.0, 1.0, {1});
  Value once = box->unbatch_sample(arr<float>({0.5f}, {1, 1}));
  EXPECT_EQ(once.as_array().shape(), (zc::Shape{1}));
  // Already unbatched: a second removal fails instead of eating the real axis.
  EXPECT_THROW(box->unbatch_sample(once), zc::ValueError);
  // Taking the first of two rows would silently lose the other, so a batch of two is refused.
  EXPECT_THROW(box->unbatch_sample(arr<float>({0.5f, 0.1f}, {2, 1})), zc::ValueError);

  auto d = zc::Discrete::make(4);
  // A batched Discrete value is an int64 array of shape (1,), and unbatching returns a plain
  // integer. A bare 3 has no batch axis to remove, hence the error below.
  EXPECT_EQ(d->expand_dims_of_batch(Value(3)), arr<int64_t>({3}, {1}));
  EXPECT_EQ(d->unbatch_sample(arr<int64_t>({3}, {1})), Value(3));
  EXPECT_THROW(d->unbatch_sample(Value(3)), zc::ValueError);

  auto ds = zc::DictSpace::make({{"a", d}, {"b", box}});
  // The batch axis goes onto the leaves and the dict stays a dict, so "b" of shape (1,) becomes
  // (1, 1).
  Value batched = ds->expand_dims_of_batch(Value::dict({{"a", 1}, {"b", arr<float>({0.0f}, {1})}}));
  EXPECT_EQ(batched.at("b").as_array().shape(), (zc::Shape{1, 1}));
  EXPECT_EQ(ds->unbatch_sample(batched), Value::dict({{"a", 1}, {"b", arr<float>({0.0f}, {1})}}));
}

TEST(Batch, StackAndPickRows) {
  auto s = zc::DictSpace::make({{"a", zc::Discrete::make(4)}, {"b", zc::Box::make(-1.0, 1.0, {2})}});
  std::vector<Value> rows;
  std::mt19937_64 rng(5);
  for (int i = 0; i < 3; ++i) rows.push_back(s->sample(rng));
  // Three samples become one dict whose arrays have a leading axis of 3, not a list of three
  // dicts.
  Value b = zc::batch_samples(*s, rows);
  EXPECT_EQ(b.at("a").as_array().shape(), (zc::Shape{3}));
  EXPECT_EQ(b.at("b").as_array().shape(), (zc::Shape{3, 2}));
  // Picking row i must restore the original sample, including the plain integer for "a".
  for (int i = 0; i < 3; ++i) EXPECT_EQ(zc::unbatch_at(*s, b, i), rows[static_cast<size_t>(i)]);
}

TEST(ArrayFromValue, InfersDtypeAndShape) {
  // One float among integers makes the whole array Float64, while a list of booleans stays Bool
  // instead of becoming integers.
  EXPECT_EQ(zc::array_from_value(Value::list({1, 2})).dtype(), zc::DType::Int64);
  EXPECT_EQ(zc::array_from_value(Value::list({1, 2.5})).dtype(), zc::DType::Float64);
  EXPECT_EQ(zc::array_from_value(Value::list({true, false})).dtype(), zc::DType::Bool);
  EXPECT_EQ(zc::array_from_value(Value::list({Value::list({1}), Value::list({2})})).shape(), (zc::Shape{2, 1}));
  EXPECT_EQ(zc::array_from_value(Value::list({arr<int64_t>({1, 2}, {2}), arr<int64_t>({3, 4}, {2})})).shape(),
            (zc::Shape{2, 2}));
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold. A detour through
  // double would return 9007199254740992.
  EXPECT_EQ(zc::array_from_value(Value(int64_t{9007199254740993})).get_int(0), 9007199254740993);
  // A list beside a bare number has no regular shape.
  EXPECT_THROW(zc::array_from_value(Value::list({Value::list({1}), 2})), zc::ValueError);
  EXPECT_THROW(zc::array_from_value(Value::list({"a"})), zc::ValueError);
}

}  // namespace
