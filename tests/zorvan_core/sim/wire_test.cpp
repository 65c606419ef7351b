/*
 * Checks the JSON text format that carries values between client and server. Values are written
 * with wire_dumps, read back with wire_loads and compared for type, shape, order and content. The
 * remaining tests cover text that is not valid UTF-8, plain JSON without array markers, and input
 * that must be refused with ValueError.
 */
#include "zorvan_core/sim/wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zorvan_core::sim {
namespace {

// Values that plain JSON would flatten: dtypes, shapes, tuples, odd floats.
TEST(Wire, RoundTripKeepsArraysTuplesAndOrder) {
  // Infinity and NaN have no form in standard JSON, and the 2x2 shape would be lost in a flat
  // list.
  NdArray f32 = NdArray::from_vector<float>({0.1f, -2.5f, std::numeric_limits<float>::infinity(), NAN},
                                            {2, 2});
  // The largest int64 does not fit a double exactly, so a detour through floating point would
  // change it.
  NdArray i64 = NdArray::from_vector<int64_t>({std::numeric_limits<int64_t>::max(), -7});
  NdArray b = NdArray::from_vector<bool>({true, false, true});
  NdArray u8 = NdArray::from_vector<uint8_t>({0, 255, 7, 9, 1, 2}, {1, 2, 3});
  NdArray scalar = NdArray::scalar<double>(1e-300);
  Dict d;
  // "z" goes in before "a", so a writer or reader that sorts keys would fail the order check.
  d.set("z", Value(f32));
  d.set("a", Value(i64));
  // JSON has only arrays, so tuples need a mark of their own, even a nested empty one.
  d.set("tuple", Value::tuple({1, Value(b), Value::tuple({})}));
  d.set("list", Value::list({Value(u8), nullptr, true, 3.0, "q\"uote\\\n\x01 \xc3\xa9"}));
  d.set("scalar", Value(scalar));
  const Value v(d);

  const Value back = wire_loads(wire_dumps(v));
  ASSERT_TRUE(back.is_dict());
  EXPECT_EQ(back.as_dict().keys(), (std::vector<std::string>{"z", "a", "tuple", "list", "scalar"}));
  const NdArray& f = back.at("z").as_array();
  EXPECT_EQ(f.dtype(), DType::Float32);
  EXPECT_EQ(f.shape(), (Shape{2, 2}));
  // Checked element by element, because NaN never equals itself and comparing whole arrays would
  // not work.
  EXPECT_FLOAT_EQ(f.data<float>()[0], 0.1f);
  EXPECT_TRUE(std::isinf(f.data<float>()[2]));
  EXPECT_TRUE(std::isnan(f.data<float>()[3]));
  EXPECT_EQ(back.at("a").as_array(), i64);
  EXPECT_TRUE(back.at("tuple").is_tuple());
  EXPECT_EQ(back.at("tuple").items()[1].as_array(), b);
  EXPECT_TRUE(back.at("tuple").items()[2].is_tuple());
  EXPECT_EQ(back.at("list").items()[0].as_array(), u8);
  EXPECT_EQ(back.at("list").items()[4].as_string(), "q\"uote\\\n\x01 \xc3\xa9");
  // 3.0 must come back as a double and not turn into the integer 3.
  EXPECT_TRUE(back.at("list").items()[3].is_double());
  EXPECT_EQ(back.at("scalar").as_array(), scalar);
}

// The protocol's text fields must hold valid UTF-8: bytes that are not
// become U+FFFD instead of breaking the message.
TEST(Wire, TextStaysValidUtf8) {
  // 0xFF never occurs in UTF-8, and 0xC3 opens a two-byte character whose second byte is missing.
  // Each becomes one U+FFFD, while the valid pair 0xCE 0x94 passes unchanged.
  const std::string text = wire_dumps(Value::dict({{"label", std::string("a\xFFz\xC3")}, {"ok", "\xCE\x94"}}));
  EXPECT_EQ(text, "{\"label\":\"a\xEF\xBF\xBDz\xEF\xBF\xBD\",\"ok\":\"\xCE\x94\"}");
  // The replacement is one-way: reading back gives U+FFFD, not the original bytes.
  EXPECT_EQ(wire_loads(text).at("label").as_string(), "a\xEF\xBF\xBDz\xEF\xBF\xBD");
}

TEST(Wire, AcceptsPlainJsonAndEmptyText) {
  EXPECT_TRUE(wire_loads("").is_null());
  // A list without the array marker stays a list, and a bare NaN is accepted although standard
  // JSON has no such token.
  const Value v = wire_loads(R"({"x": [1, 2.5], "y": NaN})");
  EXPECT_TRUE(v.at("x").is_list());
  EXPECT_TRUE(std::isnan(v.at("y").as_double()));
}

// Only the first text is broken as JSON. The others parse and fail when the "__ndarray__" object
// is turned into an array, so both stages must raise the same error type.
TEST(Wire, RejectsBadInput) {
  for (const char* text : {
           "{",                                                                  // does not parse
           R"({"__ndarray__":{"dtype":"float32","shape":[3],"data":[1,2]}})",     // too few values
           R"({"__ndarray__":{"dtype":"complex","shape":[1],"data":[1]}})",       // unknown dtype
           R"({"__ndarray__":{"dtype":"int64","shape":[-1],"data":[]}})",         // negative dim
           R"({"__ndarray__":{"dtype":"int64","shape":[1],"data":["x"]}})",       // not a number
           R"({"__ndarray__":[1,2]})",                                            // no object
       }) {
    EXPECT_THROW(wire_loads(text), ValueError) << text;
  }
}

}  // namespace
}  // namespace zorvan_core::sim
