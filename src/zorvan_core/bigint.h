// BigInt: an exact integer of any size, for the integers that leave int64
// (Python's int has no upper bound: "2 ** 64", "1 << 100", a 23-digit
// literal, a JSON number of that size). Value keeps every integer that fits
// in int64 as int64; a BigInt only ever holds one that does not, so the
// common case never touches this type. Built on Boost.Multiprecision's
// cpp_int, kept out of this header.
//
// Immutable; copies share the digits. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorvan_core {

// Decimal text of more digits than this is refused in both directions, as
// Python refuses it by default (sys.get_int_max_str_digits()).
inline constexpr size_t kMaxIntDigits = 4300;
// Mapping expressions refuse results wider than this: a short text like
// "2 ** 10 ** 9" must stay cheap to evaluate.
inline constexpr uint64_t kMaxIntBits = 1u << 16;

class BigInt {
 public:
  struct Impl;

  BigInt();  // 0
  explicit BigInt(int64_t v);

  // Optional sign, then digits of `base` (2 to 16) only. ValueError on
  // anything else or, for base 10, on more than kMaxIntDigits digits.
  static BigInt from_decimal(std::string_view text, int base = 10);

  std::string to_decimal() const;  // ValueError beyond kMaxIntDigits digits
  std::optional<int64_t> to_int64() const;
  // The nearest double, ties to even; OverflowError-like ValueError
  // "int too large to convert to float" past the double range.
  double to_double() const;
  // Exact value of an integral double (finite).
  static BigInt from_integral_double(double d);

  int sign() const;
  uint64_t bit_length() const;
  int compare(const BigInt& other) const;

  BigInt operator-() const;
  BigInt operator+(const BigInt& o) const;
  BigInt operator-(const BigInt& o) const;
  BigInt operator*(const BigInt& o) const;
  // Python's floor division and modulo (result takes the divisor's sign);
  // ValueError on a zero divisor.
  BigInt floordiv(const BigInt& o) const;
  BigInt mod(const BigInt& o) const;
  BigInt pow(uint64_t exponent) const;
  BigInt shl(uint64_t bits) const;
  BigInt shr(uint64_t bits) const;  // floor, as Python's >>
  BigInt bit_and(const BigInt& o) const;
  BigInt bit_or(const BigInt& o) const;
  BigInt bit_xor(const BigInt& o) const;
  BigInt bit_not() const;  // -x - 1

  bool operator==(const BigInt& o) const { return compare(o) == 0; }

 private:
  explicit BigInt(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace zorvan_core
