#include "zorvan_core/bigint.h"

#include <boost/multiprecision/cpp_int.hpp>
#include <algorithm>
#include <cmath>
#include <limits>

#include "zorvan_core/errors.h"

namespace zorvan_core {

namespace mp = boost::multiprecision;

struct BigInt::Impl {
  mp::cpp_int v;
};

namespace {

std::shared_ptr<const BigInt::Impl> make(mp::cpp_int v) {
  return std::make_shared<const BigInt::Impl>(BigInt::Impl{std::move(v)});
}

const mp::cpp_int& zero() {
  static const mp::cpp_int z;
  return z;
}

}  // namespace

#define ZV(x) ((x).impl_ ? (x).impl_->v : zero())

BigInt::BigInt() = default;

BigInt::BigInt(int64_t v) : impl_(make(mp::cpp_int(v))) {}

BigInt BigInt::from_decimal(std::string_view text, int base) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i == text.size()) throw ValueError("invalid literal for int(): '" + std::string(text) + "'");
  auto digit = [](char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return 99;
  };
  if (base < 2 || base > 16) throw ValueError("int() base must be >= 2 and <= 16");
  for (size_t k = i; k < text.size(); ++k)
    if (digit(text[k]) >= base) throw ValueError("invalid literal for int(): '" + std::string(text) + "'");
  if (base == 10 && text.size() - i > kMaxIntDigits)
    throw ValueError("Exceeds the limit (" + std::to_string(kMaxIntDigits) +
                     " digits) for integer string conversion: value has " + std::to_string(text.size() - i) +
                     " digits");
  mp::cpp_int v;
  for (size_t k = i; k < text.size(); ++k) {
    v *= base;
    v += digit(text[k]);
  }
  if (negative) v = -v;
  return BigInt(make(std::move(v)));
}

std::string BigInt::to_decimal() const {
  const mp::cpp_int& v = ZV(*this);
  // log10(2) < 0.30103: a cheap bound before the conversion itself.
  if (static_cast<double>(bit_length()) * 0.30103 > static_cast<double>(kMaxIntDigits) + 1)
    throw ValueError("Exceeds the limit (" + std::to_string(kMaxIntDigits) +
                     " digits) for integer string conversion");
  std::string s = v.str();
  const size_t digits = s.size() - (v.sign() < 0 ? 1 : 0);
  if (digits > kMaxIntDigits)
    throw ValueError("Exceeds the limit (" + std::to_string(kMaxIntDigits) +
                     " digits) for integer string conversion");
  return s;
}

std::optional<int64_t> BigInt::to_int64() const {
  const mp::cpp_int& v = ZV(*this);
  if (v < std::numeric_limits<int64_t>::min() || v > std::numeric_limits<int64_t>::max()) return std::nullopt;
  return v.convert_to<int64_t>();
}

double BigInt::to_double() const {
  const mp::cpp_int& v = ZV(*this);
  if (bit_length() > 1024) throw ValueError("int too large to convert to float");
  const double d = v.convert_to<double>();
  if (std::isinf(d)) throw ValueError("int too large to convert to float");
  return d;
}

BigInt BigInt::from_integral_double(double d) {
  if (!std::isfinite(d) || std::trunc(d) != d) throw ValueError("cannot convert a non-integral float to int");
  return BigInt(make(mp::cpp_int(d)));
}

int BigInt::sign() const { return ZV(*this).sign(); }

uint64_t BigInt::bit_length() const {
  const mp::cpp_int& v = ZV(*this);
  if (v.is_zero()) return 0;
  return mp::msb(mp::abs(v)) + 1;
}

int BigInt::compare(const BigInt& other) const {
  const int c = ZV(*this).compare(ZV(other));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

BigInt BigInt::operator-() const { return BigInt(make(-ZV(*this))); }
BigInt BigInt::operator+(const BigInt& o) const { return BigInt(make(ZV(*this) + ZV(o))); }
BigInt BigInt::operator-(const BigInt& o) const { return BigInt(make(ZV(*this) - ZV(o))); }
BigInt BigInt::operator*(const BigInt& o) const { return BigInt(make(ZV(*this) * ZV(o))); }

BigInt BigInt::floordiv(const BigInt& o) const {
  const mp::cpp_int& b = ZV(o);
  if (b.is_zero()) throw ValueError("integer division or modulo by zero");
  const mp::cpp_int& a = ZV(*this);
  mp::cpp_int q, r;
  mp::divide_qr(a, b, q, r);  // truncates toward zero
  if (!r.is_zero() && ((r.sign() < 0) != (b.sign() < 0))) --q;
  return BigInt(make(std::move(q)));
}

BigInt BigInt::mod(const BigInt& o) const {
  const mp::cpp_int& b = ZV(o);
  if (b.is_zero()) throw ValueError("integer division or modulo by zero");
  mp::cpp_int r = ZV(*this) % b;  // sign of the dividend
  if (!r.is_zero() && ((r.sign() < 0) != (b.sign() < 0))) r += b;
  return BigInt(make(std::move(r)));
}

BigInt BigInt::pow(uint64_t exponent) const {
  if (exponent > std::numeric_limits<unsigned>::max()) throw ValueError("exponent too large");
  return BigInt(make(mp::pow(ZV(*this), static_cast<unsigned>(exponent))));
}

BigInt BigInt::shl(uint64_t bits) const { return BigInt(make(ZV(*this) << bits)); }

BigInt BigInt::shr(uint64_t bits) const {
  const mp::cpp_int& a = ZV(*this);
  if (a.sign() >= 0) return BigInt(make(a >> bits));
  // Floor for negative values: -((-a - 1) >> bits) - 1.
  mp::cpp_int m = -a - 1;
  return BigInt(make(-(m >> bits) - 1));
}

namespace {

enum class BitOp { And, Or, Xor };

template <typename T>
T apply(BitOp op, const T& x, const T& y) {
  switch (op) {
    case BitOp::And: return T(x & y);
    case BitOp::Or: return T(x | y);
    case BitOp::Xor: return T(x ^ y);
  }
  return T(x & y);
}

// Two's-complement bitwise operations on values of any sign, through
// non-negative patterns: a negative x is ~m with m = -x - 1 >= 0.
mp::cpp_int bitwise(const mp::cpp_int& a, const mp::cpp_int& b, BitOp op) {
  const bool na = a.sign() < 0, nb = b.sign() < 0;
  const mp::cpp_int ma = na ? mp::cpp_int(-a - 1) : a;
  const mp::cpp_int mb = nb ? mp::cpp_int(-b - 1) : b;
  const uint64_t width =
      std::max<uint64_t>(ma.is_zero() ? 0 : mp::msb(ma) + 1, mb.is_zero() ? 0 : mp::msb(mb) + 1) + 1;
  const mp::cpp_int all = (mp::cpp_int(1) << width) - 1;
  const mp::cpp_int pa = na ? mp::cpp_int(all ^ ma) : ma;
  const mp::cpp_int pb = nb ? mp::cpp_int(all ^ mb) : mb;
  const bool negative = apply<int>(op, na ? 1 : 0, nb ? 1 : 0) != 0;
  mp::cpp_int r = apply<mp::cpp_int>(op, pa, pb) & all;
  if (negative) r = -((all ^ r) + 1);  // the pattern read back as a negative value
  return r;
}

}  // namespace

BigInt BigInt::bit_and(const BigInt& o) const { return BigInt(make(bitwise(ZV(*this), ZV(o), BitOp::And))); }
BigInt BigInt::bit_or(const BigInt& o) const { return BigInt(make(bitwise(ZV(*this), ZV(o), BitOp::Or))); }
BigInt BigInt::bit_xor(const BigInt& o) const { return BigInt(make(bitwise(ZV(*this), ZV(o), BitOp::Xor))); }
BigInt BigInt::bit_not() const { return BigInt(make(-ZV(*this) - 1)); }

#undef ZV

}  // namespace zorvan_core
