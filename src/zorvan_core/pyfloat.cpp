/*
 * Reads a number in three steps: the UTF-8 text becomes plain ASCII, blanks are cut from both
 * ends, and the rest is checked against a grammar of sign, digits, point and exponent. The checked
 * characters are gathered without underscores in a second string, and strtod sees that string
 * alone, so forms it would take but float() refuses, such as hexadecimal, do not reach it. The
 * words for infinity and NaN are answered before the grammar. Text that fails a step gives
 * nullopt.
 */
#include "zorvan_core/pyfloat.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>

#include "zorvan_core/utf8.h"

namespace zorvan_core {

namespace {

// str.isspace() of Python.
bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The first code point of every run of ten decimal digits (category Nd).
constexpr uint32_t kDigitZeros[] = {
    0x0030,  0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,  0x0C66,
    0x0CE6,  0x0D66,  0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,
    0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,
    0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0,
    0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x11F50,
    0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E4F0,
    0x1E950, 0x1FBF0};

// The digit value of a decimal digit code point, or -1.
int digit_value(uint32_t cp) {
  // The entry before the first zero above cp is the one run cp can belong to, so the table must
  // stay sorted. U+0665 finds 0x0660 and gives 5; U+066A is 10 away and gives -1.
  const auto* it = std::upper_bound(std::begin(kDigitZeros), std::end(kDigitZeros), cp);
  if (it == std::begin(kDigitZeros)) return -1;
  const uint32_t zero = *(it - 1);
  return cp - zero < 10 ? static_cast<int>(cp - zero) : -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with single underscores between them (when allowed) from s[i];
// appends the digits to `out` and returns the index after them, or npos
// when the run is malformed. No digit at all returns i unchanged.
size_t digit_part(const std::string& s, size_t i, bool underscores, std::string& out) {
  const size_t start = i;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      out.push_back(s[i++]);
    } else if (s[i] == '_' && underscores && i > start && i + 1 < s.size() && is_digit(s[i + 1]) &&
               is_digit(s[i - 1])) {
      ++i;
    } else {
      break;
    }
  }
  // An underscore still standing here is not allowed or not between two digits: "_1", "1_" and
  // "1__0" all end at this check.
  if (i < s.size() && s[i] == '_') return std::string::npos;
  return i;
}

double c_strtod(const std::string& text) {
  // Its own locale keeps '.' as the decimal point even when the process runs under one that writes
  // a comma. Made once and kept.
  static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(text.c_str(), nullptr, c_locale);
}

// Folds `a` alone, so `b` must be given in lower case.
bool equals_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == y;
         });
}

}  // namespace

std::optional<double> py_float_from_text(std::string_view text, FloatTextOptions options) {
  // As float() does: Unicode white space becomes a blank and Unicode digits
  // their ASCII digit; any other non-ASCII character spells no number.
  std::string ascii;
  ascii.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const size_t len = decode_utf8(text, i, cp);
    if (len == 0) return std::nullopt;
    i += len;
    if (is_unicode_space(cp)) {
      ascii.push_back(' ');
    } else if (cp < 0x80) {
      if (cp == 0) return std::nullopt;
      ascii.push_back(static_cast<char>(cp));
    } else if (const int d = digit_value(cp); d >= 0) {
      ascii.push_back(static_cast<char>('0' + d));
    } else {
      return std::nullopt;
    }
  }
  const size_t b = ascii.find_first_not_of(' ');
  if (b == std::string::npos) return std::nullopt;
  const size_t e = ascii.find_last_not_of(' ');
  const std::string s = ascii.substr(b, e - b + 1);

  size_t i = 0;
  double sign = 1.0;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0] == '-' ? -1.0 : 1.0;
    i = 1;
  }
  const std::string_view word = std::string_view(s).substr(i);
  if (equals_nocase(word, "inf") || equals_nocase(word, "infinity")) return sign * HUGE_VAL;
  if (equals_nocase(word, "nan")) return std::copysign(std::nan(""), sign);

  // A '+' is dropped but a '-' kept, so "-0" yields -0.0. From here "1_0.5e-3" is gathered as
  // "10.5e-3".
  std::string number(s[0] == '-' ? "-" : "");
  size_t after = digit_part(s, i, options.underscores, number);
  if (after == std::string::npos) return std::nullopt;
  bool digits = after > i;
  i = after;
  if (i < s.size() && s[i] == '.') {
    number.push_back('.');
    after = digit_part(s, i + 1, options.underscores, number);
    if (after == std::string::npos) return std::nullopt;
    // Digits may be absent on one side of the point but not on both: "1." and ".5" pass, "." does
    // not.
    digits = digits || after > i + 1;
    i = after;
  }
  if (!digits) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    number.push_back('e');
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) number.push_back(s[i++]);
    after = digit_part(s, i, options.underscores, number);
    // An exponent needs a digit; strtod would stop before the 'e' of "1e" and read 1.
    if (after == std::string::npos || after == i) return std::nullopt;
    i = after;
  }
  // Whatever the grammar did not consume refuses the text, such as the 'x' of "0x10" or the blank
  // of "1 2".
  if (i != s.size()) return std::nullopt;
  return c_strtod(number);
}

}  // namespace zorvan_core
