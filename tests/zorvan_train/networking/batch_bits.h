// Two training batches compared bit for bit: the same columns, and in each
// the same element type, shape and bytes, and the same infos.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "zorvan_rl/sample_batch.h"

namespace zorvan_test {

inline void expect_same_bits(const torch::Tensor& a, const torch::Tensor& b) {
  ASSERT_EQ(a.scalar_type(), b.scalar_type());
  ASSERT_EQ(a.sizes(), b.sizes());
  const auto ca = a.contiguous(), cb = b.contiguous();
  EXPECT_EQ(std::memcmp(ca.data_ptr(), cb.data_ptr(), ca.nbytes()), 0) << a << "\n" << b;
}

inline void expect_same_batch(const std::optional<zorvan_rl::SampleBatch>& a,
                              const std::optional<zorvan_rl::SampleBatch>& b) {
  ASSERT_EQ(a.has_value(), b.has_value());
  if (!a) return;
  ASSERT_EQ(a->columns(), b->columns());
  for (const auto& column : a->columns()) {
    SCOPED_TRACE(column);
    const zorvan_rl::TensorStruct& sa = a->get_struct(column);
    const zorvan_rl::TensorStruct& sb = b->get_struct(column);
    ASSERT_EQ(sa.is_dict(), sb.is_dict());
    if (!sa.is_dict()) {
      expect_same_bits(sa.tensor(), sb.tensor());
      continue;
    }
    ASSERT_EQ(sa.dict().size(), sb.dict().size());
    for (const auto& [key, tensor] : sa.dict()) {
      SCOPED_TRACE(key);
      ASSERT_TRUE(sb.contains(key));
      expect_same_bits(tensor, sb.at(key));
    }
  }
  EXPECT_EQ(a->infos(), b->infos());
}

}  // namespace zorvan_test
