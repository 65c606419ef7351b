/*
 * Writes numbers, strings, containers and arrays as the text Python and NumPy print. A finite,
 * non-zero float goes through std::to_chars, which ignores the locale; its scientific text is
 * split into digits and a decimal point position, and these are laid out by one set of rules for
 * scalars and another for array elements. Arrays take two passes: ElementFormat measures the
 * elements to settle one layout, then format_rows walks the axes and asks it for each element.
 * Containers are written by recursion, which hands arrays to numpy_repr.
 */
#include "zorvan_core/pyfmt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "zorvan_core/utf8.h"

namespace zorvan_core {

namespace {

// Decimal digits and exponent of a value: value = 0.d1d2d3... * 10^decpt.
struct Digits {
  bool negative = false;
  // Not terminated: the first ndigits entries count. The room suffices for the 17 digits a
  // shortest double can need and for the 9 asked of rounded_digits.
  char digits[32];
  int ndigits = 0;
  int decpt = 0;  // position of the decimal point relative to the digits
};

// Splits to_chars' scientific text ("-1.2345e+20") into digits and exponent.
Digits split_scientific(const char* begin, const char* end) {
  Digits d;
  const char* p = begin;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  // to_chars writes "d.ddde+XX" or "de-XX": one digit, an optional point
  // and fraction, then the exponent.
  const char* e = static_cast<const char*>(std::memchr(p, 'e', static_cast<size_t>(end - p)));
  if (!e) e = end;
  d.digits[d.ndigits++] = *p;
  if (p + 1 < e) {
    // p + 2 skips the first digit and the point.
    const size_t frac = static_cast<size_t>(e - (p + 2));
    std::memcpy(d.digits + 1, p + 2, frac);
    d.ndigits += static_cast<int>(frac);
  }
  int exp10 = 0;
  if (e < end) {
    const bool neg = e[1] == '-';
    for (const char* q = e + 2; q < end; ++q) exp10 = exp10 * 10 + (*q - '0');
    if (neg) exp10 = -exp10;
  }
  // Trailing zeros carry no information (only possible for "0").
  while (d.ndigits > 1 && d.digits[d.ndigits - 1] == '0') --d.ndigits;
  // The exponent counts from behind the first digit, decpt from in front of it: "1.2345e+20" gives
  // digits 12345 and decpt 21, that is 0.12345 * 10^21.
  d.decpt = exp10 + 1;
  return d;
}

// Shortest round-trip digits of a finite, non-zero value of type T.
template <typename T>
Digits shortest_digits(T value) {
  char buf[64];
  // The overload for T decides what is shortest: 0.1f gives "1e-01", the same value as a double
  // "1.0000000149011612e-01".
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  return split_scientific(buf, res.ptr);
}

// Digits of `value` rounded to `sig` significant digits (exact, half-even).
Digits rounded_digits(double value, int sig) {
  char buf[64];
  // The precision counts the digits after the first, so nine significant digits ask for eight.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific,
                           std::max(sig - 1, 0));
  return split_scientific(buf, res.ptr);
}

void append_exponent(std::string& out, int exp10, int min_digits) {
  out += 'e';
  out += exp10 < 0 ? '-' : '+';
  char buf[8];
  // to_chars writes no leading zeros, so the loop adds them: with min_digits 2, exponent 5 becomes
  // "e+05" and 100 stays "e+100".
  auto res = std::to_chars(buf, buf + sizeof buf, exp10 < 0 ? -exp10 : exp10);
  for (int n = static_cast<int>(res.ptr - buf); n < min_digits; ++n) out += '0';
  out.append(buf, res.ptr);
}

// Python's float_repr_style 'short' layout of shortest digits: positional
// for 1e-4 <= |x| < 1e16, else "d.ddde+XX" with two or more exponent digits.
void append_python_layout(std::string& out, const Digits& d) {
  if (d.negative) out += '-';
  // The exponent of the d.ddd form: 1e16 has decpt 17 and exp10 16 and is written "1e+16", while
  // 0.0001 has exp10 -4 and stays positional.
  const int exp10 = d.decpt - 1;
  if (exp10 < -4 || exp10 >= 16) {
    out += d.digits[0];
    if (d.ndigits > 1) {
      out += '.';
      out.append(d.digits + 1, static_cast<size_t>(d.ndigits - 1));
    }
    append_exponent(out, exp10, 2);
  } else if (d.decpt <= 0) {
    // 0.00123 has digits 123 and decpt -2, so two zeros follow the point.
    out += "0.";
    out.append(static_cast<size_t>(-d.decpt), '0');
    out.append(d.digits, static_cast<size_t>(d.ndigits));
  } else if (d.decpt >= d.ndigits) {
    // 1200 has digits 12 and decpt 4: two zeros fill up the integer part, and ".0" marks the text
    // as a float.
    out.append(d.digits, static_cast<size_t>(d.ndigits));
    out.append(static_cast<size_t>(d.decpt - d.ndigits), '0');
    out += ".0";
  } else {
    out.append(d.digits, static_cast<size_t>(d.decpt));
    out += '.';
    out.append(d.digits + d.decpt, static_cast<size_t>(d.ndigits - d.decpt));
  }
}

// NaN, infinity and zero are written here because the digit path takes finite, non-zero values.
// Zero keeps its sign, NaN does not.
template <typename T>
void append_repr(std::string& out, T value) {
  if (std::isnan(value)) {
    out += "nan";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
  } else if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
  } else {
    append_python_layout(out, shortest_digits(value));
  }
}

// ---- NumPy array text ------------------------------------------------------

// One element formatter per array, chosen from all its values the way NumPy's
// default print options do (precision 8, floatmode "maxprec", no summary).
class ElementFormat {
 public:
  // Keeps a reference to `a`, which must outlive the formatter. Bool needs no measuring, as
  // format() knows both words.
  explicit ElementFormat(const NdArray& a) : a_(a) {
    if (dtype_is_float(a.dtype())) {
      fill_float();
    } else if (a.dtype() != DType::Bool) {
      for (int64_t i = 0; i < a.size(); ++i) width_ = std::max(width_, int_text(i).size());
    }
  }

  std::string format(int64_t i) const {
    if (a_.dtype() == DType::Bool) {
      const bool v = a_.get(i) != 0.0;
      // The blank lines True up with the longer False; a 0-d array has no neighbour to line up
      // with.
      return v ? (a_.ndim() > 0 ? " True" : "True") : "False";
    }
    if (!dtype_is_float(a_.dtype())) return pad_left(int_text(i), width_);
    const double v = a_.get(i);
    if (!std::isfinite(v)) {
      std::string s = std::isnan(v) ? "nan" : (v < 0 ? "-inf" : "inf");
      // The sum is the full width of a finite element: the part before the point, the point, and
      // the part after it. Words are thus right-aligned with the numbers.
      return pad_left(s, static_cast<size_t>(pad_left_ + pad_right_ + 1));
    }
    return exp_format_ ? scientific(v) : positional(v);
  }

 private:
  static constexpr int kPrecision = 8;

  static std::string pad_left(const std::string& s, size_t width) {
    return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
  }

  std::string int_text(int64_t i) const { return std::to_string(a_.get_int(i)); }

  // Shortest digits of element `v` in the array's own precision.
  Digits digits_of(double v) const {
    // get() yields a double; narrowing it back lets a Float32 element 0.1 print as 0.1 instead of
    // with the digits of the widened value.
    if (a_.dtype() == DType::Float32) return shortest_digits(static_cast<float>(v));
    return shortest_digits(v);
  }

  // Positional text without padding: int part, fraction (trailing zeros
  // trimmed, at most 8 digits), as "int" and "frac".
  void positional_parts(double v, std::string& ip, std::string& fp) const {
    ip.clear();
    fp.clear();
    if (v == 0) {
      ip = std::signbit(v) ? "-0" : "0";
      return;
    }
    Digits d = digits_of(v);
    // The difference is the number of fraction digits: 0.123456789 has nine digits and decpt 0, so
    // it is rounded to 0.12345679.
    if (d.ndigits - d.decpt > kPrecision) {
      // More fraction digits than the precision: round the exact value.
      char buf[400];
      // A double has at most 309 digits before the point; with sign, point and eight more the text
      // fits the buffer.
      auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, kPrecision);
      std::string s(buf, res.ptr);
      auto dot = s.find('.');
      ip = s.substr(0, dot);
      fp = s.substr(dot + 1);
      while (!fp.empty() && fp.back() == '0') fp.pop_back();
      return;
    }
    if (d.negative) ip += '-';
    // The same three cases as in append_python_layout, but a whole number gets an empty fraction;
    // positional() writes the point, so 2.0 prints as "2.".
    if (d.decpt <= 0) {
      ip += '0';
      fp.append(static_cast<size_t>(-d.decpt), '0');
      fp.append(d.digits, static_cast<size_t>(d.ndigits));
    } else if (d.decpt >= d.ndigits) {
      ip.append(d.digits, static_cast<size_t>(d.ndigits));
      ip.append(static_cast<size_t>(d.decpt - d.ndigits), '0');
    } else {
      ip.append(d.digits, static_cast<size_t>(d.decpt));
      fp.append(d.digits + d.decpt, static_cast<size_t>(d.ndigits - d.decpt));
    }
  }

  // Scientific parts: int digit (with sign), fraction digits, exponent.
  void scientific_parts(double v, std::string& ip, std::string& fp, int& exp10) const {
    ip.clear();
    fp.clear();
    exp10 = 0;
    if (v == 0) {
      ip = std::signbit(v) ? "-0" : "0";
      return;
    }
    Digits d = digits_of(v);
    // One digit before the point and kPrecision after it. Rounding can carry into the exponent:
    // 9.999999999 becomes digit 1 with exponent 1, so exp10 must be taken from the rounded digits.
    if (d.ndigits > kPrecision + 1) d = rounded_digits(v, kPrecision + 1);
    while (d.ndigits > 1 && d.digits[d.ndigits - 1] == '0') --d.ndigits;
    if (d.negative) ip += '-';
    ip += d.digits[0];
    fp.assign(d.digits + 1, static_cast<size_t>(d.ndigits - 1));
    exp10 = d.decpt - 1;
  }

  static int exponent_digits(int exp10) {
    int e = exp10 < 0 ? -exp10 : exp10;
    int n = 1;
    while (e >= 10) {
      e /= 10;
      ++n;
    }
    return n;
  }

  // The first pass finds the range of the finite values and picks the form, the second measures
  // each finite element in that form. positional() and scientific() subtract fraction lengths from
  // these maxima, so both passes must cover the whole array.
  void fill_float() {
    bool any_finite = false, neg_inf = false, non_finite = false;
    // Zeros stay out of both bounds, so they do not force exponent form. When all finite values
    // are zero, max_abs stays 0 and the test below is skipped before it divides.
    double max_abs = 0, min_abs = std::numeric_limits<double>::infinity();
    for (int64_t i = 0; i < a_.size(); ++i) {
      const double v = a_.get(i);
      if (!std::isfinite(v)) {
        non_finite = true;
        if (std::isinf(v) && v < 0) neg_inf = true;
        continue;
      }
      any_finite = true;
      if (v != 0) {
        max_abs = std::max(max_abs, std::fabs(v));
        min_abs = std::min(min_abs, std::fabs(v));
      }
    }
    // One condition is enough: [1, 2000] has the ratio 2000 and takes exponent form, [1, 1000] has
    // exactly 1000 and stays positional.
    if (max_abs > 0 && (max_abs >= 1e8 || min_abs < 1e-4 || max_abs / min_abs > 1000.0))
      exp_format_ = true;
    if (!any_finite) {
      exp_format_ = false;
      pad_left_ = pad_right_ = 0;
    } else if (exp_format_) {
      std::string ip, fp;
      int e;
      for (int64_t i = 0; i < a_.size(); ++i) {
        const double v = a_.get(i);
        if (!std::isfinite(v)) continue;
        scientific_parts(v, ip, fp, e);
        pad_left_ = std::max(pad_left_, static_cast<int>(ip.size()));
        frac_digits_ = std::max(frac_digits_, static_cast<int>(fp.size()));
        exp_digits_ = std::max(exp_digits_, std::max(2, exponent_digits(e)));
      }
      // The 2 stands for the 'e' and the exponent's sign.
      pad_right_ = exp_digits_ + 2 + frac_digits_;
    } else {
      std::string ip, fp;
      for (int64_t i = 0; i < a_.size(); ++i) {
        const double v = a_.get(i);
        if (!std::isfinite(v)) continue;
        positional_parts(v, ip, fp);
        pad_left_ = std::max(pad_left_, static_cast<int>(ip.size()));
        pad_right_ = std::max(pad_right_, static_cast<int>(fp.size()));
      }
    }
    if (non_finite) {
      // The point and all that follows it, room a word can use too. For [-inf, 1.0] pad_right_ is
      // 0 and offset 1, so pad_left_ rises from 1 to 3 and each element is four wide, the length
      // of "-inf".
      const int offset = pad_right_ + 1;
      pad_left_ = std::max({pad_left_, 3 - offset, 3 + (neg_inf ? 1 : 0) - offset});
    }
  }

  std::string positional(double v) const {
    std::string ip, fp;
    positional_parts(v, ip, fp);
    std::string s = pad_left(ip, static_cast<size_t>(pad_left_));
    s += '.';
    s += fp;
    // Short fractions are filled with blanks so the points line up: beside 2.25, 1.5 becomes "1.5
    // ".
    s.append(static_cast<size_t>(pad_right_) - fp.size(), ' ');
    return s;
  }

  std::string scientific(double v) const {
    std::string ip, fp;
    int e;
    scientific_parts(v, ip, fp, e);
    std::string s = pad_left(ip, static_cast<size_t>(pad_left_));
    s += '.';
    s += fp;
    // Here zeros fill the fraction, since the exponent follows it: beside 1.25e+10, 1 becomes
    // "1.00e+00".
    s.append(static_cast<size_t>(frac_digits_) - fp.size(), '0');
    append_exponent(s, e, exp_digits_);
    return s;
  }

  const NdArray& a_;
  size_t width_ = 0;
  bool exp_format_ = false;
  // pad_left_ counts the sign and digits before the point, pad_right_ everything after it,
  // exponent included. frac_digits_ and exp_digits_ serve the exponent form alone.
  int pad_left_ = 0, pad_right_ = 0, frac_digits_ = 0, exp_digits_ = 2;
};

// NumPy's _formatArray without summary or wrapping.
void format_rows(std::string& out, const NdArray& a, const ElementFormat& fmt, int axis,
                 int64_t offset, int64_t stride, const std::string& hanging,
                 const std::string& separator) {
  const int64_t len = a.shape()[static_cast<size_t>(axis)];
  const int axes_left = a.ndim() - axis;
  out += '[';
  if (axes_left == 1) {
    for (int64_t i = 0; i < len; ++i) {
      if (i) out += separator;
      out += fmt.format(offset + i);
    }
  } else {
    // `stride` is the element count of this sub-array and `offset` the flat index of its first
    // element. Shape (2, 3) starts with stride 6 and gets inner 3, so its rows begin at 0 and 3.
    const int64_t inner = stride / std::max<int64_t>(len, 1);
    std::string sep = separator;
    while (!sep.empty() && sep.back() == ' ') sep.pop_back();
    // One newline per axis below this one replaces the trailing blank: rows of a matrix are one
    // newline apart, the matrices of a 3-d array two.
    sep.append(static_cast<size_t>(axes_left - 1), '\n');
    // One more blank per level keeps later rows under the first, behind one more opening bracket.
    const std::string next_hanging = hanging + ' ';
    for (int64_t i = 0; i < len; ++i) {
      if (i) {
        out += sep;
        out += hanging;
      }
      format_rows(out, a, fmt, axis + 1, offset + i * inner, inner, next_hanging, separator);
    }
  }
  out += ']';
}

std::string format_array(const NdArray& a, bool repr, const std::string& hanging) {
  ElementFormat fmt(a);
  std::string out;
  format_rows(out, a, fmt, 0, 0, a.size(), hanging, repr ? ", " : " ");
  return out;
}

// Whether Python's str.isprintable() holds for a code point beyond ASCII:
// false for the separators (Zs, Zl, Zp), the format characters (Cf), the
// C1 controls, private use and the noncharacters; unassigned code points
// are not told apart here.
bool is_py_printable(uint32_t cp) {
  if (cp < 0xA0) return false;  // C1 controls (ASCII is decided by the caller)
  switch (cp) {
    case 0xA0: case 0xAD: case 0x61C: case 0x6DD: case 0x70F: case 0x890: case 0x891: case 0x8E2:
    case 0x1680: case 0x180E: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF: case 0x110BD:
    case 0x110CD: case 0xE0001:
      return false;
    default: break;
  }
  if (cp >= 0x600 && cp <= 0x605) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;  // spaces, zero-width and direction marks
  if (cp >= 0x2028 && cp <= 0x202E) return false;  // line and paragraph separators, embeddings
  if (cp >= 0x2060 && cp <= 0x206F && cp != 0x2065) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if (cp >= 0x13430 && cp <= 0x1343F) return false;
  if (cp >= 0x1BCA0 && cp <= 0x1BCA3) return false;
  if (cp >= 0x1D173 && cp <= 0x1D17A) return false;
  if (cp >= 0xE0020 && cp <= 0xE007F) return false;
  if (cp >= 0xD800 && cp <= 0xF8FF) return false;  // surrogates and private use
  if (cp >= 0xF0000) return false;                  // private use planes
  // The mask drops the plane and the lowest bit, so it matches the last two code points of each
  // plane, such as 0x1FFFE and 0x1FFFF.
  if ((cp & 0xFFFE) == 0xFFFE || (cp >= 0xFDD0 && cp <= 0xFDEF)) return false;  // noncharacters
  return true;
}

// Python's repr of a str: single quotes unless only double quotes avoid
// escapes; characters that are not printable as \xNN, \uNNNN or \UNNNNNNNN.
void append_string_repr(std::string& out, const std::string& s) {
  const bool has_single = s.find('\'') != std::string::npos;
  const bool has_double = s.find('"') != std::string::npos;
  // Text with both kinds of quote gets single ones, and the loop below escapes just the kind
  // chosen here.
  const char quote = has_single && !has_double ? '"' : '\'';
  out += quote;
  static const char* hex = "0123456789abcdef";
  auto escape = [&](char kind, uint32_t cp, int digits) {
    out += '\\';
    out += kind;
    // Takes four bits at a time from the top: 0x7f with two digits starts at shift 4 and gives
    // "7", then "f".
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 15];
  };
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      if (c == static_cast<unsigned char>(quote) || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == 0x7f) {
        escape('x', c, 2);
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    uint32_t cp = 0;
    const size_t len = decode_utf8(s, i, cp);
    if (len == 0) {  // not UTF-8: the byte as it is
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (is_py_printable(cp))
      out.append(s, i, len);
    else if (cp < 0x100)
      escape('x', cp, 2);
    else if (cp < 0x10000)
      escape('u', cp, 4);
    else
      escape('U', cp, 8);
    i += len;
  }
  out += quote;
}

// Recurses once per level of nesting and appends to the one string, so inner containers build no
// text of their own.
void append_value_repr(std::string& out, const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: out += "None"; break;
    case ValueKind::Bool: out += v.as_bool() ? "True" : "False"; break;
    case ValueKind::Int: out += std::to_string(v.as_int()); break;
    case ValueKind::BigInt: out += v.as_bigint().to_decimal(); break;
    case ValueKind::Double: append_repr(out, v.as_double()); break;
    case ValueKind::String: append_string_repr(out, v.as_string()); break;
    case ValueKind::Array: out += numpy_repr(v.as_array()); break;
    case ValueKind::List:
    case ValueKind::Tuple: {
      const bool tuple = v.is_tuple();
      const auto& items = v.items();
      out += tuple ? '(' : '[';
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        append_value_repr(out, items[i]);
      }
      // The comma tells a tuple of one, "(1,)", from a value in parentheses.
      if (tuple && items.size() == 1) out += ',';
      out += tuple ? ')' : ']';
      break;
    }
    case ValueKind::Dict: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.as_dict()) {
        if (!first) out += ", ";
        first = false;
        append_string_repr(out, key);
        out += ": ";
        append_value_repr(out, item);
      }
      out += '}';
      break;
    }
  }
}

std::string shape_repr(const Shape& shape) {
  std::string out = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  if (shape.size() == 1) out += ',';
  out += ')';
  return out;
}

}  // namespace

void py_repr_to(std::string& out, double value) { append_repr(out, value); }

std::string py_repr(double value) {
  std::string out;
  append_repr(out, value);
  return out;
}

// Widened first, so 0.1f prints as 0.10000000149011612; numpy_scalar_str with Float32 prints
// "0.1".
std::string py_repr(float value) { return py_repr(static_cast<double>(value)); }

std::string numpy_scalar_str(double value, DType dtype) {
  std::string out;
  switch (dtype) {
    case DType::Bool: return value != 0.0 ? "True" : "False";
    case DType::Float32: append_repr(out, static_cast<float>(value)); return out;
    case DType::Float64: append_repr(out, value); return out;
    default: {
      // Integer dtypes: the value truncated as the cast would.
      if (!std::isfinite(value)) return std::to_string(0);
      // Truncation is toward zero, so -2.7 gives "-2". NaN and infinity were answered with 0
      // above.
      return std::to_string(static_cast<int64_t>(value));
    }
  }
}

std::string py_shape_repr(const Shape& shape) { return shape_repr(shape); }

double py_round(double value, int ndigits) {
  // Returning zero here also keeps it from the logarithm below.
  if (!std::isfinite(value) || value == 0) return value;
  // Beyond double precision rounding changes nothing.
  if (ndigits > 330) return value;
  if (ndigits >= 0) {
    char buf[400 + 330];
    // Rounds the exact binary value and reads the decimal text back: 2.675 is stored slightly
    // below its name, so two digits give 2.67.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, ndigits);
    double out = 0;
    std::from_chars(buf, res.ptr, out);
    // A value rounded away to zero keeps its sign: -0.4 with ndigits 0 gives -0.0.
    return out == 0 ? std::copysign(0.0, value) : out;
  }
  // Negative ndigits: round to a multiple of 10^-ndigits via significant digits.
  const int k = -ndigits;
  // No double reaches half of 10^309, so the result can be nothing but zero.
  if (k > 308) return std::copysign(0.0, value);
  const int exp10 = static_cast<int>(std::floor(std::log10(std::fabs(value))));
  // The number of leading digits that survive: 1234 with ndigits -2 has exp10 3 and k 2, so sig is
  // 2 and "1.2e+03" is read back as 1200.
  const int sig = exp10 + 1 - k;
  if (sig >= 1) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, sig - 1);
    double out = 0;
    std::from_chars(buf, res.ptr, out);
    return out;
  }
  if (sig == 0) {
    // |value| is below 10^k: the result is 0 or ±10^k, ties to even (0).
    const double unit = std::pow(10.0, k);
    // With ndigits -2, 60 has sig 0 and exceeds 50, so it gives 100; 50 itself gives 0.
    return std::fabs(value) > unit / 2 ? std::copysign(unit, value) : std::copysign(0.0, value);
  }
  // Here |value| is below a tenth of 10^k, too small to round up.
  return std::copysign(0.0, value);
}

std::string py_repr(const Value& value) {
  std::string out;
  append_value_repr(out, value);
  return out;
}

// The str form applies to the outermost value; items inside a container keep their repr, so the
// string a prints bare but a list of it as ['a'].
std::string py_str(const Value& value) {
  if (value.is_string()) return value.as_string();
  if (value.is_array()) return numpy_str(value.as_array());
  return py_repr(value);
}

std::string numpy_str(const NdArray& array) {
  if (array.ndim() == 0) return numpy_scalar_str(array.get(0), array.dtype());
  // Any shape without elements prints the same, and format_array is left with at least one
  // element.
  if (array.size() == 0) return "[]";
  return format_array(array, false, " ");
}

std::string numpy_repr(const NdArray& array) {
  const DType dt = array.dtype();
  // For these dtypes the text of the elements is enough; others are named at the end.
  const bool default_dtype = dt == DType::Float64 || dt == DType::Int64 || dt == DType::Bool;
  std::string out = "array(";
  // With no elements to show the dtype it is named even when default, and the shape is added
  // unless one axis makes it plain.
  if (array.size() == 0) {
    out += "[]";
    if (array.ndim() != 1) out += ", shape=" + shape_repr(array.shape());
    out += ", dtype=";
    out += dtype_name(dt);
    out += ')';
    return out;
  }
  if (array.ndim() == 0) {
    ElementFormat fmt(array);
    out += fmt.format(0);
  } else {
    // Seven blanks, the length of "array([", put later rows under the first.
    out += format_array(array, true, std::string(7, ' '));
  }
  if (!default_dtype) {
    out += ", dtype=";
    out += dtype_name(dt);
  }
  out += ')';
  return out;
}

}  // namespace zorvan_core
