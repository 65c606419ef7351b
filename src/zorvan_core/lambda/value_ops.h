// Value operations of the mapping-expression evaluator: Python's arithmetic,
// comparison, membership, indexing and iteration rules over Value, with
// NumPy-style elementwise arithmetic on arrays. Internal to the lambda_expr
// module (its evaluator and builtins). Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zorvan_core/errors.h"
#include "zorvan_core/ndarray.h"
#include "zorvan_core/value.h"

namespace zorvan_core::lambda {

std::string type_name(const Value& v);
[[noreturn]] void type_error(const std::string& message);

bool is_numeric(const Value& v);
bool is_integral(const Value& v);

Value array_item(const NdArray& a, int64_t flat);
// A 0-d array behaves as its one element in arithmetic and calls.
Value scalarize(const Value& v);

int64_t normalize_index(int64_t index, int64_t length, const std::string& what);
int64_t to_index(const Value& v, const std::string& what);
// Python slice bounds for a sequence of `length`.
std::vector<int64_t> slice_positions(const std::optional<int64_t>& lo, const std::optional<int64_t>& hi,
                                     const std::optional<int64_t>& step_opt, int64_t length);

NdArray to_double_array(const Value& v);
std::string shape_text(const Shape& shape);

template <typename F>
Value elementwise(const Value& a, const Value& b, F f) {
  NdArray x = to_double_array(a);
  NdArray y = to_double_array(b);
  if (x.ndim() != 0 && y.ndim() != 0 && x.shape() != y.shape())
    throw ValueError("operands could not be broadcast together with shapes " + shape_text(x.shape()) +
                     " " + shape_text(y.shape()));
  const NdArray& shape_src = x.ndim() != 0 ? x : y;
  NdArray out(DType::Float64, shape_src.shape());
  auto* o = out.data<double>();
  const auto* xd = x.data<double>();
  const auto* yd = y.data<double>();
  for (int64_t i = 0; i < out.size(); ++i)
    o[i] = f(xd[x.ndim() == 0 ? 0 : i], yd[y.ndim() == 0 ? 0 : i]);
  return Value(std::move(out));
}

template <typename F>
Value map_array(const NdArray& a, F f) {
  NdArray x = a.astype(DType::Float64);
  auto* d = x.data<double>();
  for (int64_t i = 0; i < x.size(); ++i) d[i] = f(d[i]);
  return Value(std::move(x));
}

double py_fmod(double a, double b);
double py_floordiv(double a, double b);
int64_t int_floordiv(int64_t a, int64_t b);
int64_t int_mod(int64_t a, int64_t b);

// An integer operator on integers of any size; a result that no memory of
// this process could hold is refused with ValueError.
Value big_arith(const std::string& op, const BigInt& x, const BigInt& y);
// A binary operator ("+", "//", "**", "@", ...) on two values.
Value arith(const std::string& op, const Value& lhs, const Value& rhs);
// Three-way comparison for ordering; throws TypeError on unorderable kinds.
int order(const Value& lhs, const Value& rhs, const std::string& op);
bool contains(const Value& container, const Value& item);
// One comparison operator of a Compare chain ("<", "==", "in", "is not", ...).
bool compare_one(const std::string& op, const Value& a, const Value& b);
// Items of anything iterable the functions accept.
std::vector<Value> iterate(const Value& v, const std::string& fn);

}  // namespace zorvan_core::lambda
