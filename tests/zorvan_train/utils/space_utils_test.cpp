/*
 * Covers conversions between dynamic values, arrays and torch tensors, the flattening of nested
 * observations into float rows, and the test for an all-zero mask. Conversions are checked in both
 * directions for dtype, shape and values. The flattening tests fix the order in which entries are
 * laid out. Values of the wrong kind raise TypeError, while ragged lists and unequal batch sizes
 * raise ValueError.
 */
#include "zorvan_train/utils/space_utils.h"

#include <gtest/gtest.h>

namespace zorvan_train::utils {
namespace {

using zorvan_core::Dict;
using zorvan_core::DType;
using zorvan_core::NdArray;
using zorvan_core::TypeError;
using zorvan_core::Value;
using zorvan_core::ValueError;

TEST(SpaceUtilsTensors, ArrayRoundTripKeepsDtypeShapeAndValues) {
  struct Case {
    NdArray array;
    torch::ScalarType torch_dtype;
  };
  // The scalar case has an empty shape, so its tensor must have no dimensions either, rather than
  // one of length 1.
  const Case cases[] = {
      {NdArray::from_vector<float>({1.5f, -2.f, 3.f, 4.f}, {2, 2}), torch::kFloat},
      {NdArray::from_vector<double>({0.1, 0.2, 0.3}), torch::kDouble},
      {NdArray::from_vector<int64_t>({7, -8}), torch::kLong},
      {NdArray::from_vector<int8_t>({1, 0, 1}), torch::kChar},
      {NdArray::from_vector<bool>({true, false}), torch::kBool},
      {NdArray::scalar<int32_t>(5), torch::kInt},
  };
  for (const auto& c : cases) {
    torch::Tensor t = make_tensor(Value(c.array));
    EXPECT_EQ(t.scalar_type(), c.torch_dtype);
    EXPECT_EQ(std::vector<int64_t>(t.sizes().begin(), t.sizes().end()), c.array.shape());
    EXPECT_EQ(make_np_array(t), c.array);
  }
}

TEST(SpaceUtilsTensors, ConvertsNumbersListsAndRequestedDtype) {
  EXPECT_EQ(make_tensor(Value(3)).item<int64_t>(), 3);
  EXPECT_EQ(make_tensor(Value(2.5), torch::kFloat).scalar_type(), torch::kFloat);
  // The single 4.5 makes the whole nested list double, including the integers.
  torch::Tensor nested = make_tensor(Value::list({Value::list({1, 2}), Value::list({3, 4.5})}));
  EXPECT_EQ(nested.scalar_type(), torch::kDouble);
  EXPECT_EQ(nested.sizes(), (std::vector<int64_t>{2, 2}));
  EXPECT_DOUBLE_EQ(nested[1][1].item<double>(), 4.5);
  // A dict wrapped in a Value is refused here; the overload that takes a Dict returns a TensorDict
  // instead.
  EXPECT_THROW(make_tensor(Value::dict({{"a", 1}})), TypeError);
}

TEST(SpaceUtilsTensors, DictOfArraysKeepsKeysInOrder) {
  // z comes before a on purpose, so sorting the keys would fail the checks below.
  Dict d{{"z", NdArray::from_values<float>({1.f})}, {"a", NdArray::from_values<float>({2.f, 3.f})}};
  TensorDict t = make_tensor(d, torch::kDouble);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].first, "z");
  EXPECT_EQ(t[1].first, "a");
  EXPECT_EQ(t[1].second.scalar_type(), torch::kDouble);
  EXPECT_EQ(t[1].second.numel(), 2);
}

TEST(SpaceUtilsArrays, MakeNpArrayInfersDtypeAndRejectsBadInput) {
  EXPECT_EQ(make_np_array(Value::list({true, false})).dtype(), DType::Bool);
  EXPECT_EQ(make_np_array(Value::tuple({1, 2})).dtype(), DType::Int64);
  EXPECT_EQ(make_np_array(Value::list({1, 2.0})).dtype(), DType::Float64);
  EXPECT_EQ(make_np_array(Value(1), DType::Int8), NdArray::scalar<int8_t>(1));
  // A requested dtype also converts an existing array, not just numbers and lists.
  NdArray mask = make_np_array(Value(NdArray::from_values<float>({1.f, 0.f})), DType::Int8);
  EXPECT_EQ(mask, NdArray::from_vector<int8_t>({1, 0}));
  // The rows have lengths 2 and 1, so no rectangular array can hold them.
  EXPECT_THROW(make_np_array(Value::list({Value::list({1, 2}), Value::list({3})})), ValueError);
  EXPECT_THROW(make_np_array(Value("text")), TypeError);
  EXPECT_THROW(make_np_array(Value()), TypeError);
}

TEST(SpaceUtilsFlatten, FlattenObjectNumpyConcatenatesInInsertionOrder) {
  Value obs = Value::dict({
      {"pos", NdArray::from_vector<double>({1, 2, 3, 4}, {2, 2})},
      {"flag", true},
      {"inner", Value::dict({{"b", 5}, {"a", Value::tuple({6.5, 7})}})},
  });
  NdArray flat = flatten_object_numpy(obs);
  EXPECT_EQ(flat.dtype(), DType::Float32);
  // pos is read row by row, true becomes 1, and inner gives b before a because insertion order is
  // kept: 5, then 6.5 and 7.
  EXPECT_EQ(flat.to_doubles(), (std::vector<double>{1, 2, 3, 4, 1, 5, 6.5, 7}));
  // A bare number becomes a vector of length 1, not a scalar.
  EXPECT_EQ(flatten_object_numpy(Value(2)).shape(), (zorvan_core::Shape{1}));
  EXPECT_THROW(flatten_object_numpy(Value()), TypeError);
  EXPECT_THROW(flatten_object_numpy(Value::dict({{"name", "x"}})), TypeError);
}

TEST(SpaceUtilsFlatten, FlattenObjectBatchGivesOneRowPerEntry) {
  torch::Tensor a = torch::arange(12, torch::kFloat).reshape({2, 3, 2});
  // The first dimension is the batch and the others are merged: 3 * 2 = 6 columns for each of the
  // 2 rows.
  EXPECT_EQ(flatten_object_batch(a).sizes(), (std::vector<int64_t>{2, 6}));

  TensorDict d{{"x", torch::ones({2, 2})}, {"y", torch::zeros({2, 1}, torch::kLong)}};
  torch::Tensor rows = flatten_object_batch(d);
  // The widths add up, 2 from x and 1 from y, and the integer y is converted to float to share the
  // row.
  EXPECT_EQ(rows.sizes(), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(rows.scalar_type(), torch::kFloat);
  EXPECT_FLOAT_EQ(rows[1][2].item<float>(), 0.f);
  EXPECT_FLOAT_EQ(rows[1][0].item<float>(), 1.f);

  TensorDict mismatched{{"x", torch::ones({2, 2})}, {"y", torch::ones({3, 1})}};
  EXPECT_THROW(flatten_object_batch(mismatched), ValueError);
  // A tensor without dimensions has no batch dimension to split into rows.
  EXPECT_THROW(flatten_object_batch(torch::tensor(1.0)), ValueError);
}

TEST(SpaceUtilsMask, MaskAllZero) {
  EXPECT_TRUE(mask_all_zero(torch::zeros({1, 3})));
  EXPECT_FALSE(mask_all_zero(torch::tensor({0.f, 1.f, 0.f})));
  // A negative entry counts as nonzero, so testing whether the maximum is above zero would give
  // the wrong answer.
  EXPECT_FALSE(mask_all_zero(torch::tensor({-1})));
  // With no entries, nothing is nonzero, so the answer is true.
  EXPECT_TRUE(mask_all_zero(torch::zeros({0})));
}

}  // namespace
}  // namespace zorvan_train::utils
