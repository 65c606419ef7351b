// Python and NumPy text forms, for files, messages and log lines whose format
// is defined by Python's own text: float repr, round, literal repr of values
// and NumPy's array text. Thread-safe (pure functions).
#pragma once

#include <string>

#include "zorvan_core/value.h"

namespace zorvan_core {

// Python's repr(float): shortest round-trip digits, exponent form below 1e-4
// and from 1e16, ".0" on integral values, "nan", "inf", "-inf".
std::string py_repr(double value);
// repr of a float32 value widened to double (0.1f -> "0.10000000149011612").
std::string py_repr(float value);
// Appends py_repr(value) to `out` (no temporary string on hot paths).
void py_repr_to(std::string& out, double value);
// str() of a NumPy scalar of `dtype` holding `value`: float32 uses its own
// shortest digits (0.1f -> "0.1"), ints print as ints, bools as True/False.
std::string numpy_scalar_str(double value, DType dtype);
// Python's repr of a shape tuple: "()", "(4,)", "(2, 3)".
std::string py_shape_repr(const Shape& shape);
// Python's round(x, ndigits) on floats (round-half-even on the exact value).
double py_round(double value, int ndigits = 0);
// Python's literal repr of a value: None, True, 1, 1.5, 'text', [1, 2],
// (4,), {'a': 1}; arrays as NumPy's repr ("array([1, 2])").
std::string py_repr(const Value& value);
// Python's str(): strings without quotes, everything else as py_repr except
// arrays, which use numpy_str.
std::string py_str(const Value& value);
// NumPy's str(array): "[1 2 3]", "[0.1 0.2]", "[[1. 2.]\n [3. 4.]]",
// "[ True False]". Never summarised with "..." and never line-wrapped.
std::string numpy_str(const NdArray& array);
// NumPy's repr(array): "array([1, 2, 3])", "array([0.1, 0.2], dtype=float32)".
std::string numpy_repr(const NdArray& array);

}  // namespace zorvan_core
