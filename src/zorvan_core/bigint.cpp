#include "zorvan_core/bigint.h"

#include <sys/resource.h>
#include <unistd.h>

#include <boost/multiprecision/cpp_int.hpp>
#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <new>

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

constexpr uint64_t kLimbBits = sizeof(mp::limb_type) * CHAR_BIT;

// cpp_int counts its limbs in `unsigned` and silently stops growing at
// UINT_MAX bits, so a wider result would come out wrong. A few limbs are
// kept free: the bitwise operations and the products inside pow() work one
// or two limbs wider than their result.
constexpr uint64_t kBackendBits = (std::numeric_limits<unsigned>::max() / kLimbBits - 4) * kLimbBits;

// What this process may allocate: the machine's memory, or less under a
// resource limit.
uint64_t memory_limit_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  uint64_t limit = pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page)
                                         : std::numeric_limits<uint64_t>::max();
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit r{};
    if (getrlimit(resource, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
      limit = std::min<uint64_t>(limit, static_cast<uint64_t>(r.rlim_cur));
  }
  return limit;
}

// The widest result an operation makes: the backend's ceiling, or half of
// what this process may allocate (room for the operands and a working copy).
// Python has no fixed bound and fails with MemoryError when an allocation
// fails; a result past this bound would fail the same way, or come out
// truncated, so it is refused before anything is allocated.
uint64_t max_bits() {
  static const uint64_t bits = std::min<uint64_t>(kBackendBits, memory_limit_bytes() / 2 * CHAR_BIT);
  return bits;
}

// `needed` is the result's width in bits, or how it exceeds 64 bits.
[[noreturn]] void too_many_digits(const std::string& needed) {
  throw ValueError("too many digits in integer: the result needs " + needed + " bits, more than the " +
                   std::to_string(max_bits()) + " this process can hold");
}

constexpr const char* kPast64Bits = "over 2**64";

void check_fits(uint64_t bits) {
  if (bits > max_bits()) too_many_digits(std::to_string(bits));
}

// Runs one arithmetic step; a failed allocation becomes an ordinary error
// instead of ending the process.
template <typename F>
std::shared_ptr<const BigInt::Impl> compute(uint64_t bits, F&& f) {
  try {
    return make(f());
  } catch (const std::bad_alloc&) {
    throw ValueError("out of memory for an integer result of up to " + std::to_string(bits) + " bits");
  }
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

BigInt BigInt::operator+(const BigInt& o) const {
  const uint64_t bits = std::max(bit_length(), o.bit_length()) + 1;
  check_fits(bits);
  return BigInt(compute(bits, [&] { return mp::cpp_int(ZV(*this) + ZV(o)); }));
}

BigInt BigInt::operator-(const BigInt& o) const {
  const uint64_t bits = std::max(bit_length(), o.bit_length()) + 1;
  check_fits(bits);
  return BigInt(compute(bits, [&] { return mp::cpp_int(ZV(*this) - ZV(o)); }));
}

BigInt BigInt::operator*(const BigInt& o) const {
  const uint64_t bits = bit_length() + o.bit_length();
  check_fits(bits);
  return BigInt(compute(bits, [&] { return mp::cpp_int(ZV(*this) * ZV(o)); }));
}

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
  const mp::cpp_int& x = ZV(*this);
  const uint64_t width = bit_length();
  if (exponent == 0) return BigInt(1);
  if (width <= 1) return exponent % 2 == 0 ? BigInt(x.sign() == 0 ? 0 : 1) : *this;  // 0, 1, -1
  const bool negative = x.sign() < 0 && exponent % 2 == 1;
  if (mp::lsb(mp::cpp_int(mp::abs(x))) == width - 1) {  // +-2**k: one shift, whatever the size
    const uint64_t k = width - 1;
    if (exponent > (std::numeric_limits<uint64_t>::max() - 1) / k) too_many_digits(kPast64Bits);
    const BigInt power = BigInt(1).shl(k * exponent);
    return negative ? -power : power;
  }
  // |x| ** e has floor(e * log2|x|) + 1 bits; log2|x| from its leading 64 bits.
  const uint64_t drop = width > 64 ? width - 64 : 0;
  const double log2x = std::log2(static_cast<double>(mp::cpp_int(mp::abs(x) >> drop).convert_to<uint64_t>())) +
                       static_cast<double>(drop);
  const double estimate = std::floor(static_cast<double>(exponent) * log2x) + 1;
  if (estimate > static_cast<double>(max_bits()))
    too_many_digits(estimate >= 1.8e19 ? kPast64Bits : std::to_string(static_cast<uint64_t>(estimate)));
  const uint64_t bits = static_cast<uint64_t>(estimate) + 1;
  return BigInt(compute(bits, [&] {
    // Square and multiply over the whole 64-bit exponent (mp::pow takes an
    // unsigned one).
    mp::cpp_int result = 1, base = x;
    for (uint64_t e = exponent;;) {
      if (e & 1) result *= base;
      e >>= 1;
      if (e == 0) break;
      base *= base;
    }
    return result;
  }));
}

BigInt BigInt::shl(uint64_t bits) const {
  if (sign() == 0) return *this;
  const uint64_t width = bit_length();
  if (bits > std::numeric_limits<uint64_t>::max() - width) too_many_digits(kPast64Bits);
  check_fits(width + bits);
  return BigInt(compute(width + bits, [&] { return mp::cpp_int(ZV(*this) << bits); }));
}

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

BigInt BigInt::bit_and(const BigInt& o) const {
  const uint64_t bits = std::max(bit_length(), o.bit_length()) + 1;
  return BigInt(compute(bits, [&] { return bitwise(ZV(*this), ZV(o), BitOp::And); }));
}
BigInt BigInt::bit_or(const BigInt& o) const {
  const uint64_t bits = std::max(bit_length(), o.bit_length()) + 1;
  return BigInt(compute(bits, [&] { return bitwise(ZV(*this), ZV(o), BitOp::Or); }));
}
BigInt BigInt::bit_xor(const BigInt& o) const {
  const uint64_t bits = std::max(bit_length(), o.bit_length()) + 1;
  return BigInt(compute(bits, [&] { return bitwise(ZV(*this), ZV(o), BitOp::Xor); }));
}
BigInt BigInt::bit_not() const {
  const uint64_t bits = bit_length() + 1;
  return BigInt(compute(bits, [&] { return mp::cpp_int(-ZV(*this) - 1); }));
}

#undef ZV

}  // namespace zorvan_core
