#include "zorvan_core/pyfmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace zc = zorvan_core;
using zc::NdArray;
using zc::Value;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

struct FloatCase {
  double value;
  const char* repr;  // Python's repr(value)
};

class PyReprFloat : public ::testing::TestWithParam<FloatCase> {};

TEST_P(PyReprFloat, MatchesPython) { EXPECT_EQ(zc::py_repr(GetParam().value), GetParam().repr); }

INSTANTIATE_TEST_SUITE_P(
    Golden, PyReprFloat,
    ::testing::Values(FloatCase{0.1, "0.1"}, FloatCase{1e-05, "1e-05"}, FloatCase{1e16, "1e+16"},
                      FloatCase{12.0, "12.0"}, FloatCase{static_cast<double>(0.1f), "0.10000000149011612"},
                      FloatCase{kNaN, "nan"}, FloatCase{kInf, "inf"}, FloatCase{-kInf, "-inf"},
                      FloatCase{0.0, "0.0"}, FloatCase{-0.0, "-0.0"}, FloatCase{1e-4, "0.0001"},
                      FloatCase{0.00012, "0.00012"}, FloatCase{1e15, "1000000000000000.0"},
                      FloatCase{9999999999999998.0, "9999999999999998.0"},
                      FloatCase{123456789012345678.0, "1.2345678901234568e+17"},
                      FloatCase{5e-324, "5e-324"}, FloatCase{-1.5e300, "-1.5e+300"},
                      FloatCase{2.5e-7, "2.5e-07"}, FloatCase{1.0 / 3.0, "0.3333333333333333"}));

TEST(PyReprFloat, Float32OverloadWidensToDouble) {
  EXPECT_EQ(zc::py_repr(0.1f), "0.10000000149011612");
  EXPECT_EQ(zc::numpy_scalar_str(0.1f, zc::DType::Float32), "0.1");
}

struct RoundCase {
  double value;
  int ndigits;
  double expected;  // Python's round(value, ndigits)
};

class PyRound : public ::testing::TestWithParam<RoundCase> {};

TEST_P(PyRound, MatchesPython) {
  const auto& c = GetParam();
  const double got = zc::py_round(c.value, c.ndigits);
  EXPECT_EQ(got, c.expected) << c.value << " ndigits " << c.ndigits;
  EXPECT_EQ(std::signbit(got), std::signbit(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Golden, PyRound,
                         ::testing::Values(RoundCase{2.5, 0, 2.0}, RoundCase{3.5, 0, 4.0},
                                           RoundCase{0.5, 0, 0.0}, RoundCase{-0.4, 0, -0.0},
                                           RoundCase{0.125, 2, 0.12}, RoundCase{2.675, 2, 2.67},
                                           RoundCase{1.23456, 3, 1.235}, RoundCase{1234.5, -2, 1200.0},
                                           RoundCase{1250.0, -2, 1200.0}, RoundCase{1350.0, -2, 1400.0},
                                           RoundCase{50.0, -2, 0.0}, RoundCase{51.0, -2, 100.0},
                                           RoundCase{-4.0, -2, -0.0}, RoundCase{0.1, 400, 0.1}));

TEST(PyRound, NonFiniteValuesPassThrough) {
  EXPECT_TRUE(std::isnan(zc::py_round(kNaN, 2)));
  EXPECT_EQ(zc::py_round(-kInf, 2), -kInf);
}

struct ReprCase {
  Value value;
  const char* repr;
};

class PyReprValue : public ::testing::TestWithParam<ReprCase> {};

TEST_P(PyReprValue, MatchesPythonLiteral) { EXPECT_EQ(zc::py_repr(GetParam().value), GetParam().repr); }

INSTANTIATE_TEST_SUITE_P(
    Golden, PyReprValue,
    ::testing::Values(ReprCase{Value(), "None"}, ReprCase{Value(true), "True"}, ReprCase{Value(false), "False"},
                      ReprCase{Value(-3), "-3"}, ReprCase{Value(1.0), "1.0"},
                      ReprCase{Value::tuple({4}), "(4,)"}, ReprCase{Value::tuple(), "()"},
                      ReprCase{Value::tuple({2, 3}), "(2, 3)"}, ReprCase{Value::list({"a", "b"}), "['a', 'b']"},
                      ReprCase{Value::dict({{"a", 1}, {"b", Value::tuple({1, 2.5})}}), "{'a': 1, 'b': (1, 2.5)}"},
                      ReprCase{Value("it's"), "\"it's\""}, ReprCase{Value("say \"hi\" it's"), "'say \"hi\" it\\'s'"},
                      ReprCase{Value("a\nb\\"), "'a\\nb\\\\'"}, ReprCase{Value("Δ"), "'Δ'"},
                      // Characters Python does not print: NBSP, a C1 control, the soft
                      // hyphen, a zero-width space, the line separator, the BOM.
                      ReprCase{Value("a\u00a0b"), "'a\\xa0b'"}, ReprCase{Value("\u0085"), "'\\x85'"},
                      ReprCase{Value("\u00ad"), "'\\xad'"}, ReprCase{Value("x\u200by"), "'x\\u200by'"},
                      ReprCase{Value("\u2028"), "'\\u2028'"}, ReprCase{Value("\ufeff"), "'\\ufeff'"},
                      ReprCase{Value("\U000F0000"), "'\\U000f0000'"}, ReprCase{Value("é ü 中 😀"), "'é ü 中 😀'"},
                      ReprCase{Value::integer(zc::BigInt(2).pow(64)), "18446744073709551616"},
                      ReprCase{Value::list({Value::integer(-zc::BigInt(2).pow(70))}), "[-1180591620717411303424]"},
                      ReprCase{Value(NdArray::from_vector(std::vector<float>{0.1f, 0.2f}, {2})),
                               "array([0.1, 0.2], dtype=float32)"}));

TEST(PyStr, StringsBareArraysAsNumpyText) {
  EXPECT_EQ(zc::py_str(Value("x y")), "x y");
  EXPECT_EQ(zc::py_str(Value(NdArray::from_vector(std::vector<int64_t>{1, 2}, {2}))), "[1 2]");
  EXPECT_EQ(zc::py_str(Value::list({"x"})), "['x']");
}

struct ArrayCase {
  const char* name;
  NdArray array;
  const char* str;   // str(np.array(...))
  const char* repr;  // repr(np.array(...))
};

class NumpyText : public ::testing::TestWithParam<ArrayCase> {};

TEST_P(NumpyText, MatchesNumpy) {
  EXPECT_EQ(zc::numpy_str(GetParam().array), GetParam().str);
  EXPECT_EQ(zc::numpy_repr(GetParam().array), GetParam().repr);
}

template <typename T>
NdArray arr(std::vector<T> v, zc::Shape shape) {
  return NdArray::from_vector(v, std::move(shape));
}

INSTANTIATE_TEST_SUITE_P(
    Golden, NumpyText,
    ::testing::Values(
        ArrayCase{"int_1d", arr<int64_t>({1, 2, 3}, {3}), "[1 2 3]", "array([1, 2, 3])"},
        ArrayCase{"int_padded", arr<int64_t>({-1, 10}, {2}), "[-1 10]", "array([-1, 10])"},
        ArrayCase{"int32_2d", arr<int32_t>({1, 2, 3, 4}, {2, 2}), "[[1 2]\n [3 4]]",
                  "array([[1, 2],\n       [3, 4]], dtype=int32)"},
        ArrayCase{"int_3d", arr<int64_t>({0, 1, 2, 3, 4, 5, 6, 7}, {2, 2, 2}),
                  "[[[0 1]\n  [2 3]]\n\n [[4 5]\n  [6 7]]]",
                  "array([[[0, 1],\n        [2, 3]],\n\n       [[4, 5],\n        [6, 7]]])"},
        ArrayCase{"float_short", arr<double>({0.1, 0.2}, {2}), "[0.1 0.2]", "array([0.1, 0.2])"},
        ArrayCase{"float_integral", arr<double>({1.0, 2.0}, {2}), "[1. 2.]", "array([1., 2.])"},
        ArrayCase{"float_padded", arr<double>({-1.5, 2.0}, {2}), "[-1.5  2. ]", "array([-1.5,  2. ])"},
        ArrayCase{"float_ragged_fraction", arr<double>({0.1, 0.25}, {2}), "[0.1  0.25]", "array([0.1 , 0.25])"},
        ArrayCase{"float_precision_8", arr<double>({1.0 / 3.0}, {1}), "[0.33333333]", "array([0.33333333])"},
        ArrayCase{"float_2d", arr<double>({1, 2, 3, 4}, {2, 2}), "[[1. 2.]\n [3. 4.]]",
                  "array([[1., 2.],\n       [3., 4.]])"},
        ArrayCase{"float_exponent", arr<double>({1e-5, 1.0}, {2}), "[1.e-05 1.e+00]", "array([1.e-05, 1.e+00])"},
        ArrayCase{"float_exponent_digits", arr<double>({1.5e-5, 1.0}, {2}), "[1.5e-05 1.0e+00]",
                  "array([1.5e-05, 1.0e+00])"},
        ArrayCase{"float_non_finite", arr<double>({1.5, kInf, -kInf}, {3}), "[ 1.5  inf -inf]",
                  "array([ 1.5,  inf, -inf])"},
        ArrayCase{"float_nan", arr<double>({kNaN, 1.0}, {2}), "[nan  1.]", "array([nan,  1.])"},
        ArrayCase{"float32", arr<float>({0.1f, -1.0f}, {2}), "[ 0.1 -1. ]", "array([ 0.1, -1. ], dtype=float32)"},
        ArrayCase{"bool_1d", arr<bool>({true, false}, {2}), "[ True False]", "array([ True, False])"},
        ArrayCase{"bool_2d", arr<bool>({true, false, false, true}, {2, 2}), "[[ True False]\n [False  True]]",
                  "array([[ True, False],\n       [False,  True]])"},
        ArrayCase{"scalar_float", NdArray::scalar(1.5), "1.5", "array(1.5)"},
        ArrayCase{"scalar_int", NdArray::scalar<int64_t>(5), "5", "array(5)"},
        ArrayCase{"empty", NdArray(zc::DType::Float64, {0}), "[]", "array([], dtype=float64)"},
        ArrayCase{"empty_2d", NdArray(zc::DType::Int32, {0, 3}), "[]", "array([], shape=(0, 3), dtype=int32)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NumpyText, LargeArraysAreNeverSummarisedOrWrapped) {
  std::vector<double> v(3000, 0.5);
  const std::string s = zc::numpy_str(NdArray::from_vector(v, {3000}));
  EXPECT_EQ(s.find("..."), std::string::npos);
  EXPECT_EQ(s.find('\n'), std::string::npos);
  EXPECT_EQ(s.size(), 2 + 3000 * 3 + 2999u);
}

}  // namespace
