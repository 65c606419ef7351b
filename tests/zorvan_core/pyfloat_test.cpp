#include "zorvan_core/pyfloat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

namespace zc = zorvan_core;

namespace {

struct TextCase {
  const char* text;
  std::optional<double> value;  // what Python's float() gives; none: ValueError
};

// Python's float() on each text, as run in CPython.
const TextCase kCases[] = {
    {"2.5", 2.5},
    {"  -3 ", -3.0},
    {"+.5", 0.5},
    {"5.", 5.0},
    {"1e3", 1000.0},
    {"1E-2", 0.01},
    {"1_0", 10.0},
    {"1_000", 1000.0},
    {"1_000.2_5", 1000.25},
    {"1e1_0", 1e10},
    {"\xC2\xA0" "7\xE2\x80\x83", 7.0},        // NBSP before, EM SPACE after
    {"\xE3\x80\x80" "8\n", 8.0},               // IDEOGRAPHIC SPACE
    {"\xD9\xA1\xD9\xA2", 12.0},                // Arabic-Indic digits
    {"\xEF\xBC\x93", 3.0},                     // FULLWIDTH DIGIT THREE
    {"1e999", HUGE_VAL},
    {"-1e999", -HUGE_VAL},
    {"inf", HUGE_VAL},
    {"-Infinity", -HUGE_VAL},
    {"iNF", HUGE_VAL},
    {"0x10", std::nullopt},
    {"0b1", std::nullopt},
    {"_1", std::nullopt},
    {"1_", std::nullopt},
    {"1__0", std::nullopt},
    {"1_.5", std::nullopt},
    {"1._5", std::nullopt},
    {"1e_5", std::nullopt},
    {"1 0", std::nullopt},
    {"", std::nullopt},
    {"   ", std::nullopt},
    {".", std::nullopt},
    {"e5", std::nullopt},
    {"1e", std::nullopt},
    {"--1", std::nullopt},
    {"infinit", std::nullopt},
    {"nan1", std::nullopt},
    {"1.5f", std::nullopt},
    {"abc", std::nullopt},
    {"1\xE2\x80\x8B", std::nullopt},  // ZERO WIDTH SPACE is no white space
    {"\xFF" "1", std::nullopt},       // invalid UTF-8
};

TEST(PyFloatFromText, ReadsWhatPythonFloatReads) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto got = zc::py_float_from_text(c.text);
    ASSERT_EQ(got.has_value(), c.value.has_value());
    if (c.value) {
      EXPECT_EQ(*got, *c.value);
    }
  }
}

TEST(PyFloatFromText, NanInAnyCaseAndSign) {
  for (const char* text : {"nan", "NaN", " -nan ", "+NAN"}) {
    SCOPED_TRACE(text);
    const auto got = zc::py_float_from_text(text);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(std::isnan(*got));
  }
}

TEST(PyFloatFromText, UnderscoresCanBeTurnedOff) {
  EXPECT_FALSE(zc::py_float_from_text("1_0", {.underscores = false}).has_value());
  EXPECT_EQ(zc::py_float_from_text("\xC2\xA0" "10 ", {.underscores = false}), 10.0);
}

}  // namespace
