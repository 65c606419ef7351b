/*
 * Checks three layers that build on one another: the dynamic Value, the ordered dictionary it can
 * hold, and NdArray, whose copies share one buffer until a write. The tests keep no common state,
 * so they can run in any order. Those on buffer sharing depend on constness: a non-const access
 * may move an array to a buffer of its own, so buffer addresses are compared through const access.
 * The last tests cover the hand-over of a buffer between threads and the limits of integer casts.
 */
#include "zorvan_core/value.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>
#include <utility>

namespace zc = zorvan_core;
using zc::NdArray;
using zc::Value;

namespace {

TEST(Value, KindsAndTypedAccess) {
  EXPECT_TRUE(Value().is_null());
  EXPECT_TRUE(Value(nullptr).is_null());
  EXPECT_TRUE(Value(true).is_bool());
  EXPECT_TRUE(Value(3).is_int());
  // 1 << 40 does not fit in 32 bits, so the integer kind has to hold wide values as well as a
  // plain int.
  EXPECT_TRUE(Value(int64_t{1} << 40).is_int());
  EXPECT_TRUE(Value(1.5f).is_double());
  EXPECT_TRUE(Value("s").is_string());
  EXPECT_TRUE(Value(NdArray()).is_array());
  EXPECT_TRUE(Value::list().is_list());
  EXPECT_TRUE(Value::tuple().is_tuple());
  EXPECT_TRUE(Value::dict().is_dict());
  // Bools count as ints and ints as floats, as in Python; nothing else converts.
  EXPECT_EQ(Value(true).as_int(), 1);
  EXPECT_EQ(Value(2).as_double(), 2.0);
  EXPECT_THROW(Value(2.5).as_int(), zc::TypeError);
  EXPECT_THROW(Value("1").as_double(), zc::TypeError);
  try {
    Value::list().as_dict();
    FAIL();
  } catch (const zc::TypeError& e) {
    EXPECT_STREQ(e.what(), "expected dict, got list");
  }
}

TEST(Value, EqualityFollowsPython) {
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_EQ(Value(true), Value(1));
  EXPECT_NE(Value::list({1, 2}), Value::tuple({1, 2}));
  // Numeric equality reaches into containers: 1 equals 1.0 in the list and 2.0 equals 2 in the
  // nested dict, while the outer kinds must still match.
  EXPECT_EQ(Value::list({1, Value::dict({{"a", 2.0}})}), Value::list({1.0, Value::dict({{"a", 2}})}));
  // Dicts compare in order, like their JSON form.
  EXPECT_NE(Value::dict({{"a", 1}, {"b", 2}}), Value::dict({{"b", 2}, {"a", 1}}));
  EXPECT_NE(Value(std::nan("")), Value(std::nan("")));
  // The element type takes part in array equality: shape and number are the same here, yet int32
  // and int64 arrays differ.
  EXPECT_NE(Value(NdArray::from_vector(std::vector<int32_t>{1}, {1})),
            Value(NdArray::from_vector(std::vector<int64_t>{1}, {1})));
}

TEST(Value, DictKeepsInsertionOrderAndFirstPlace) {
  Value v;
  v["z"] = 1;  // null turns into a dict
  v["a"] = 2;
  // Assigning to a key that exists changes its value but not its place, so the order below is z, a
  // and not a, z.
  v["z"] = 3;
  EXPECT_EQ(v.as_dict().keys(), (std::vector<std::string>{"z", "a"}));
  EXPECT_EQ(v.at("z").as_int(), 3);
  EXPECT_EQ(v.get("missing", 7).as_int(), 7);
  EXPECT_EQ(v.find("missing"), nullptr);
  EXPECT_TRUE(v.as_dict().erase("z"));
  EXPECT_FALSE(v.as_dict().erase("z"));
  try {
    v.at("nope");
    FAIL();
  } catch (const zc::KeyError& e) {
    EXPECT_STREQ(e.what(), "'nope'");
  }
  // A list of one item has 0 as its last index, so 1 is the first that is out of range.
  EXPECT_THROW(Value::list({1}).at(1), zc::IndexError);
}

// A large dict looks keys up through its index: every operation must agree
// with the plain order of its items, also after erasing, copying and
// clearing.
TEST(Value, LargeDictKeepsOrderAndFindsEveryKey) {
  const int n = 1000;
  zc::Dict d;
  for (int i = 0; i < n; ++i) d.set("k" + std::to_string(i), i);
  d.set("k7", -7);  // replaced in place, not appended
  d["k3"] = -3;
  ASSERT_EQ(d.size(), static_cast<size_t>(n));
  EXPECT_EQ(d.begin()->first, "k0");
  EXPECT_EQ(d.at("k7").as_int(), -7);
  EXPECT_EQ(d.at("k3").as_int(), -3);
  EXPECT_FALSE(d.contains("k1000"));

  EXPECT_TRUE(d.erase("k0"));  // every later position moves
  EXPECT_TRUE(d.erase("k999"));
  EXPECT_FALSE(d.erase("k0"));
  // With k0 and k999 gone, k1 to k998 remain and key number i sits at position i - 1: k1 at 0,
  // k998 at 997. Index entries left at their old positions would be off by one here.
  for (int i = 1; i < n - 1; ++i) {
    const auto it = d.find("k" + std::to_string(i));
    ASSERT_NE(it, d.end()) << i;
    EXPECT_EQ(it - d.begin(), i - 1);
  }
  // A key that was erased and is set again counts as new, so k0 goes to the end, after k998.
  d.set("k0", 0);
  EXPECT_EQ((d.end() - 1)->first, "k0");

  // The copy must find all 999 keys, k0 to k998, through its own lookup and not just hold equal
  // items.
  const zc::Dict copy = d;
  for (int i = 0; i < n - 1; ++i) EXPECT_TRUE(copy.contains("k" + std::to_string(i))) << i;
  EXPECT_EQ(copy, d);

  // Clearing has to empty the index together with the items: an entry left for k5 would point at
  // an item that is gone. The dictionary must then accept new keys as usual.
  d.clear();
  EXPECT_FALSE(d.contains("k5"));
  d.set("a", 1);
  EXPECT_EQ(d.at("a").as_int(), 1);
  EXPECT_EQ(d.size(), 1u);
}

TEST(Value, TruthinessAndSize) {
  struct Case {
    Value v;
    bool truthy;
  };
  // A tuple is judged by its length, so one holding a single 0 is true. An array of one element is
  // judged by that element: 0.0 is false and 3 is true.
  for (const Case& c : {Case{Value(), false}, Case{Value(0), false}, Case{Value(0.0), false}, Case{Value(""), false},
                        Case{Value::list(), false}, Case{Value::dict(), false}, Case{Value("x"), true},
                        Case{Value::tuple({0}), true}, Case{Value(NdArray::scalar(0.0)), false},
                        Case{Value(NdArray::from_vector(std::vector<int64_t>{3}, {1})), true}}) {
    EXPECT_EQ(c.v.truthy(), c.truthy) << c.v;
  }
  EXPECT_THROW(Value(NdArray::from_vector(std::vector<int64_t>{1, 2}, {2})).truthy(), zc::ValueError);
  // The size of a Value holding an array is its first dimension, 3 for shape {3, 2}, whereas
  // NdArray::size() counts elements. A scalar array has no first dimension and throws.
  EXPECT_EQ(Value(NdArray(zc::DType::Float32, {3, 2})).size(), 3u);
  EXPECT_THROW(Value(NdArray::scalar(1.0)).size(), zc::TypeError);
  EXPECT_THROW(Value(1).size(), zc::TypeError);
}

TEST(Value, PrintsAsPythonLiteral) {
  std::ostringstream os;
  os << Value::dict({{"a", Value::tuple({1})}, {"b", nullptr}});
  EXPECT_EQ(os.str(), "{'a': (1,), 'b': None}");
}

TEST(NdArray, ShapesAndConversions) {
  NdArray a = NdArray::from_vector(std::vector<float>{1, 2, 3, 4, 5, 6}, {2, 3});
  EXPECT_EQ(a.size(), 6);
  EXPECT_EQ(a.nbytes(), 24u);
  // The -1 is worked out from the element count: 6 / 3 = 2. It fails for {4, -1}, since 4 does not
  // divide 6, and for two unknowns, which have no single answer.
  EXPECT_EQ(a.reshape({3, -1}).shape(), (zc::Shape{3, 2}));
  EXPECT_THROW(a.reshape({4, -1}), zc::ValueError);
  EXPECT_THROW(a.reshape({-1, -1}), zc::ValueError);
  EXPECT_EQ(a.row(1).to_doubles(), (std::vector<double>{4, 5, 6}));
  EXPECT_THROW(a.row(2), zc::IndexError);
  EXPECT_EQ(a.expand_dims0().shape(), (zc::Shape{1, 2, 3}));
  // Typed access does not convert: the element type must match the stored Float32. Converting is
  // the task of astype.
  EXPECT_THROW(a.data<double>(), zc::TypeError);
  EXPECT_THROW(a.get(6), zc::IndexError);
  EXPECT_EQ(a.astype(zc::DType::Int8).get_int(5), 6);
  EXPECT_TRUE(a.allclose(a.astype(zc::DType::Float64)));
  // Two Int32 elements need 8 bytes, so a source of 3 is refused.
  EXPECT_THROW(NdArray::from_bytes(zc::DType::Int32, {2}, "abc", 3), zc::ValueError);
  EXPECT_EQ(zc::dtype_from_name("float"), zc::DType::Float64);
  EXPECT_THROW(zc::dtype_from_name("complex64"), zc::ValueError);
}

TEST(NdArray, CopiesShareBytesUntilOneIsWrittenAndNeverSeeTheOthersWrites) {
  const NdArray original = NdArray::from_vector(std::vector<float>{1, 2, 3, 4}, {2, 2});
  struct Case {
    const char* what;
    std::function<void(NdArray&)> write;
  } cases[] = {
      {"set", [](NdArray& a) { a.set(0, 9); }},
      {"typed pointer", [](NdArray& a) { a.data<float>()[0] = 9; }},
      {"raw pointer", [](NdArray& a) { static_cast<float*>(a.raw())[0] = 9; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NdArray copy = original;
    Value in_a_value(copy);
    NdArray reshaped = copy.reshape({4});
    // as_const picks the read-only overload. The non-const raw() would give the copy a buffer of
    // its own, and the addresses would differ before the write under test.
    EXPECT_EQ(std::as_const(copy).raw(), original.raw()) << "a copy shares the bytes";
    c.write(copy);
    EXPECT_EQ(copy.get(0), 9);
    EXPECT_NE(std::as_const(copy).raw(), original.raw());
    // The list holds pointers, so checking the untouched arrays adds no further copies that share
    // the bytes.
    for (const NdArray* untouched : std::vector<const NdArray*>{&original, &in_a_value.as_array(), &reshaped})
      EXPECT_EQ(untouched->to_doubles(), (std::vector<double>{1, 2, 3, 4}));
    EXPECT_NE(copy, original);
    // The writes change element 0, which is in row 0. Row 1 still holds 3 and 4 on both sides, so
    // equality has to compare contents and not addresses.
    EXPECT_EQ(copy.row(1), original.row(1)) << "equal bytes in different buffers";
    c.write(copy);  // a buffer of its own is written in place
    EXPECT_EQ(copy.get(0), 9);
  }
  NdArray empty, other_empty;
  EXPECT_EQ(empty, other_empty);
  EXPECT_NE(empty.raw(), nullptr) << "written to, an empty array gets a buffer of its own";
}

// The pointer contract: a pointer from a non-const access writes into the
// array in place until the array is copied; after a copy a new access is
// needed, and the earlier pointer now reaches the copy's bytes.
TEST(NdArray, APointerWritesInPlaceUntilTheArrayIsCopied) {
  NdArray a = NdArray::from_vector(std::vector<float>{1, 2, 3}, {3});
  float* early = a.data<float>();
  early[0] = 7;
  EXPECT_EQ(a.data<float>(), early) << "an array alone is written in place";
  EXPECT_EQ(a.get(0), 7);

  const NdArray copy = a;
  float* fresh = a.data<float>();
  EXPECT_NE(fresh, early) << "after a copy, a new access gives the array bytes of its own";
  fresh[1] = 8;
  EXPECT_EQ(copy.to_doubles(), (std::vector<double>{7, 2, 3}));
  EXPECT_EQ(a.to_doubles(), (std::vector<double>{7, 8, 3}));
  EXPECT_EQ(static_cast<const void*>(early), copy.raw()) << "the pointer from before the copy is the copy's now";
}

// A copy read and given up on another thread: the writer then writes in
// place, and the reader saw only the bytes as they were before. The reader
// announces its release through a relaxed flag, so only the buffer's own
// count orders the two (a thread sanitizer sees a race when it does not).
TEST(NdArray, ACopyReleasedOnAnotherThreadIsSeenByTheWriter) {
  constexpr int kValues = 1 << 14;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    NdArray a = NdArray::full(zc::DType::Float32, {kValues}, 1.0);
    const void* bytes = std::as_const(a).raw();
    std::atomic<bool> released{false};
    double seen = 0;
    // The capture makes the copy on this thread, before the reader starts, so the bytes are shared
    // by the time the main thread waits. The lambda is mutable because it later assigns to its
    // copy.
    std::thread reader([copy = a, &released, &seen]() mutable {
      const float* values = std::as_const(copy).data<float>();
      double sum = 0;
      for (int i = 0; i < kValues; ++i) sum += values[i];
      seen = sum;
      copy = NdArray();
      released.store(true, std::memory_order_relaxed);
    });
    while (!released.load(std::memory_order_relaxed)) std::this_thread::yield();
    float* mine = a.data<float>();
    for (int i = 0; i < kValues; ++i) mine[i] = 2.0f;
    // The reader's result is a plain double, so it may be read only after join, which orders the
    // two threads.
    reader.join();
    EXPECT_EQ(seen, static_cast<double>(kValues)) << "the reader saw none of the writes";
    EXPECT_EQ(a.get(kValues - 1), 2.0);
    EXPECT_EQ(std::as_const(a).raw(), bytes) << "nobody else held the bytes: written in place";
  }
}

TEST(NdArray, IntegerCastsOfNanAndHugeValuesAreDefined) {
  const double inf = std::numeric_limits<double>::infinity();
  // NaN becomes 0, fractions are cut toward zero (-3.7 gives -3), and values out of range stop at
  // the nearest limit: 300 gives 127 as Int8 and 255 as UInt8, where negative values give 0.
  NdArray f = NdArray::from_vector(std::vector<double>{std::nan(""), inf, -inf, 1e300, -3.7, 300}, {6});
  EXPECT_EQ(f.astype(zc::DType::Int8).to_doubles(), (std::vector<double>{0, 127, -128, 127, -3, 127}));
  EXPECT_EQ(f.astype(zc::DType::UInt8).to_doubles(), (std::vector<double>{0, 255, 0, 255, 0, 255}));
  NdArray i64 = f.astype(zc::DType::Int64);
  // This is 2^63 - 1024, the largest double below 2^63. The maximum of int64_t, 2^63 - 1, has no
  // exact double and would round up out of range; the minimum, -2^63, is exact.
  EXPECT_EQ(i64.get_int(1), 9223372036854774784);
  EXPECT_EQ(i64.get_int(2), std::numeric_limits<int64_t>::min());
}

}  // namespace
