/*
 * Gives dynamic Values the arithmetic, comparison, indexing and iteration behaviour of Python.
 * arith unwraps 0-d arrays and then picks a path by operand kind: arrays go element by element in
 * double, integers use int64 and move to big_arith when a result does not fit, and other numbers
 * are computed as doubles. compare_one evaluates a single comparison, handing membership to
 * contains and ordering to order. The functions share no state, and they report bad operands by
 * throwing TypeError, ValueError or IndexError.
 */
#include "zorvan_core/lambda/value_ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "zorvan_core/pyfmt.h"

namespace zorvan_core::lambda {

std::string type_name(const Value& v) { return std::string(v.kind_name()); }

// Value-returning functions below end with a call to this, so it has to throw and never return.
void type_error(const std::string& message) { throw TypeError(message); }

// Booleans count as numbers, as in Python, so `True + 1` takes the integer path.
bool is_numeric(const Value& v) { return v.is_bool() || v.is_number(); }
bool is_integral(const Value& v) { return v.is_bool() || v.is_integer(); }

namespace {

// A count too large for int64 saturates instead of being cut down to its low bits, which could
// turn a huge shift into a small one. A right shift then sees a count beyond any width and returns
// its fill value.
uint64_t shift_count(const BigInt& y) {
  if (y.sign() < 0) throw ValueError("negative shift count");
  const auto small = y.to_int64();
  return small ? static_cast<uint64_t>(*small) : std::numeric_limits<uint64_t>::max();
}

}  // namespace

// Integer arithmetic beyond int64: what Python's unbounded int gives, for
// operands of which one is a BigInt or whose int64 result overflowed.
Value big_arith(const std::string& op, const BigInt& x, const BigInt& y) {
  if (op == "+") return Value::integer(x + y);
  if (op == "-") return Value::integer(x - y);
  if (op == "*") return Value::integer(x * y);
  if (op == "//") return Value::integer(x.floordiv(y));
  if (op == "%") return Value::integer(x.mod(y));
  if (op == "/") {
    if (y.sign() == 0) throw ValueError("division by zero");
    return Value(x.to_double() / y.to_double());
  }
  if (op == "**") {
    // A negative exponent leaves the integers: 2 ** -1 is the float 0.5. Zero has to be refused
    // first, as it would mean dividing by zero.
    if (y.sign() < 0) {
      if (x.sign() == 0) throw ValueError("0.0 cannot be raised to a negative power");
      return Value(std::pow(x.to_double(), y.to_double()));
    }
    if (x.bit_length() <= 1) {  // 0, 1 and -1 stay small whatever the exponent
      if (x.sign() == 0) return Value(int64_t{y.sign() == 0 ? 1 : 0});
      if (x.sign() > 0) return Value(int64_t{1});
      // The parity of the exponent gives the sign, so (-1) ** (2 ** 64) is 1 without any
      // multiplication.
      return Value(int64_t{y.mod(BigInt(2)).sign() == 0 ? 1 : -1});
    }
    // An exponent past int64 makes a result no memory holds; pow() says so.
    const auto e = y.to_int64();
    return Value::integer(x.pow(e ? static_cast<uint64_t>(*e) : std::numeric_limits<uint64_t>::max()));
  }
  if (op == "<<") {
    const uint64_t n = shift_count(y);
    // Zero is returned before shl is asked for a result of enormous width. The count was checked
    // first, so a negative one raises even when x is zero.
    if (x.sign() == 0) return Value(int64_t{0});
    return Value::integer(x.shl(n));
  }
  if (op == ">>") {
    const uint64_t n = shift_count(y);
    // Once all bits are shifted out, rounding towards minus infinity leaves -1 for a negative x
    // and 0 otherwise: -5 has three bits, and -5 >> 3 is floor(-5 / 8) = -1.
    if (n >= x.bit_length()) return Value(int64_t{x.sign() < 0 ? -1 : 0});
    return Value::integer(x.shr(n));
  }
  if (op == "&") return Value::integer(x.bit_and(y));
  if (op == "|") return Value::integer(x.bit_or(y));
  if (op == "^") return Value::integer(x.bit_xor(y));
  type_error("unsupported operand type(s) for " + op + ": 'int' and 'int'");
}

// Takes a flat element index and keeps the element's kind: float, bool or integer. Integers are
// read with get_int so that large ones do not pass through a double.
Value array_item(const NdArray& a, int64_t flat) {
  if (dtype_is_float(a.dtype())) return Value(a.get(flat));
  if (a.dtype() == DType::Bool) return Value(a.get_int(flat) != 0);
  return Value(a.get_int(flat));
}

// A 0-d array behaves as its one element in arithmetic and calls.
Value scalarize(const Value& v) {
  if (v.is_array() && v.as_array().ndim() == 0) return array_item(v.as_array(), 0);
  return v;
}

// Negative indices count from the end, and the result lies in [0, length). With length 5, -1
// becomes 4, while -6 becomes -1 and is refused; the message shows the index as given. An empty
// sequence refuses every index.
int64_t normalize_index(int64_t index, int64_t length, const std::string& what) {
  int64_t i = index < 0 ? index + length : index;
  if (i < 0 || i >= length)
    throw IndexError(what + " index " + std::to_string(index) + " is out of range for length " +
                     std::to_string(length));
  return i;
}

// Accepts integers, booleans and 0-d arrays of those. A float is refused even when its value is
// whole.
int64_t to_index(const Value& v, const std::string& what) {
  Value s = scalarize(v);
  if (!is_integral(s))
    type_error(what + " indices must be integers, not " + type_name(v));
  return s.as_int();
}

// Python slice bounds for a sequence of `length`.
std::vector<int64_t> slice_positions(const std::optional<int64_t>& lo, const std::optional<int64_t>& hi,
                                     const std::optional<int64_t>& step_opt, int64_t length) {
  int64_t step = step_opt.value_or(1);
  if (step == 0) throw ValueError("slice step cannot be zero");
  // A written bound below zero gets the length added once and is then clamped; an omitted bound is
  // returned untouched. That keeps the two meanings of -1 apart when the step is negative: for
  // length 5, [::-1] stops at -1, before the first item, and yields 4, 3, 2, 1, 0, whereas in
  // [:-1:-1] the stop becomes 4 and nothing is yielded.
  auto clamp = [&](std::optional<int64_t> v, int64_t def_pos, int64_t def_neg) {
    if (!v) return step > 0 ? def_pos : def_neg;
    int64_t x = *v;
    if (x < 0) x += length;
    if (step > 0) return std::clamp<int64_t>(x, 0, length);
    // Going backwards the valid range shifts down by one, since the start must be a real item and
    // the stop may lie just before item 0.
    return std::clamp<int64_t>(x, -1, length - 1);
  };
  int64_t start = clamp(lo, 0, length - 1);
  int64_t stop = clamp(hi, length, -1);
  std::vector<int64_t> out;
  if (step > 0)
    for (int64_t i = start; i < stop; i += step) out.push_back(i);
  else
    for (int64_t i = start; i > stop; i += step) out.push_back(i);
  return out;
}

// An array is converted, a number becomes a 0-d array, and a nested list is flattened with its
// shape worked out on the way. Anything else is a TypeError.
NdArray to_double_array(const Value& v) {
  if (v.is_array()) return v.as_array().astype(DType::Float64);
  if (is_numeric(v)) return NdArray::scalar<double>(v.as_double());
  if (v.is_sequence()) {
    // A rectangular nested list of numbers.
    std::vector<double> flat;
    Shape shape;
    // Walks depth first, so flat fills in row-major order. The first sequence met at a depth sets
    // that dimension and later ones must match: [[1, 2], [3, 4]] gives shape (2, 2), while [[1,
    // 2], [3]] fails because 1 differs from 2.
    std::function<void(const Value&, size_t)> walk = [&](const Value& x, size_t depth) {
      if (x.is_sequence()) {
        const auto& items = x.items();
        if (depth == shape.size()) shape.push_back(static_cast<int64_t>(items.size()));
        else if (depth > shape.size() || shape[depth] != static_cast<int64_t>(items.size()))
          throw ValueError("setting an array element with a sequence: the list is not rectangular");
        for (const auto& item : items) walk(item, depth + 1);
      } else if (is_numeric(x)) {
        // A number must sit at the deepest level found so far, so [[1], 2] is refused at the 2.
        if (depth != shape.size()) throw ValueError("setting an array element with a sequence");
        flat.push_back(x.as_double());
      } else if (x.is_array()) {
        // An array inside a list supplies its own trailing dimensions: two arrays of length 3 give
        // shape (2, 3).
        for (double d : x.as_array().to_doubles()) flat.push_back(d);
        if (depth == shape.size())
          for (int64_t s : x.as_array().shape()) shape.push_back(s);
      } else {
        type_error("cannot make an array of " + type_name(x));
      }
    };
    walk(v, 0);
    return NdArray::from_vector(flat, shape.empty() && flat.size() != 1 ? Shape{0} : shape);
  }
  type_error("cannot make an array of " + type_name(v));
}

std::string shape_text(const Shape& shape) {
  std::string out = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  // A single dimension gets the comma of a Python tuple, as in (3,).
  if (shape.size() == 1) out += ',';
  return out + ")";
}

// std::fmod takes the sign of the dividend, but Python's % takes that of the divisor. For -7 % 3
// fmod gives -1, and adding 3 gives 2. A zero remainder needs no correction.
double py_fmod(double a, double b) {
  double m = std::fmod(a, b);
  if (m != 0 && ((m < 0) != (b < 0))) m += b;
  return m;
}

double py_floordiv(double a, double b) { return std::floor(a / b); }

// C++ division truncates towards zero, so an inexact quotient of operands with different signs is
// one too high: -7 / 2 gives -3, corrected to -4. The caller must rule out b == 0 and the minimum
// int64 divided by -1, as arith does.
int64_t int_floordiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Pairs with int_floordiv so that floor quotient times b plus this result gives a back: for -7 and
// 3, -3 * 3 + 2 = -7. It has the same preconditions.
int64_t int_mod(int64_t a, int64_t b) {
  int64_t m = a % b;
  if (m != 0 && ((m < 0) != (b < 0))) m += b;
  return m;
}

// The order of the cases matters: arrays first, then joining of strings, lists and tuples, then
// the check that both sides are numbers, and only then the numeric paths, which rely on that
// check.
Value arith(const std::string& op, const Value& lhs, const Value& rhs) {
  Value a = scalarize(lhs), b = scalarize(rhs);
  if (a.is_array() || b.is_array()) {
    // The other side of an array must be an array or a number; a list is refused, not converted.
    if (!(a.is_array() || is_numeric(a)) || !(b.is_array() || is_numeric(b)))
      type_error("unsupported operand type(s) for " + op + ": '" + type_name(a) + "' and '" +
                 type_name(b) + "'");
    if (op == "+") return elementwise(a, b, [](double x, double y) { return x + y; });
    if (op == "-") return elementwise(a, b, [](double x, double y) { return x - y; });
    if (op == "*") return elementwise(a, b, [](double x, double y) { return x * y; });
    // Division by zero in an array follows floating-point rules and gives infinity or NaN, where
    // the scalar path below throws.
    if (op == "/") return elementwise(a, b, [](double x, double y) { return x / y; });
    if (op == "//") return elementwise(a, b, [](double x, double y) { return py_floordiv(x, y); });
    if (op == "%") return elementwise(a, b, [](double x, double y) { return py_fmod(x, y); });
    if (op == "**") return elementwise(a, b, [](double x, double y) { return std::pow(x, y); });
    type_error("unsupported operand for arrays: " + op);
  }
  if (op == "+" && a.is_string() && b.is_string()) return Value(a.as_string() + b.as_string());
  if (op == "+" && a.is_list() && b.is_list()) {
    List out = a.as_list();
    out.insert(out.end(), b.as_list().begin(), b.as_list().end());
    return Value(std::move(out));
  }
  // Both sides must be of the same kind; a list plus a tuple falls through to the type error, as
  // in Python.
  if (op == "+" && a.is_tuple() && b.is_tuple()) {
    Tuple out = a.as_tuple();
    out.items.insert(out.items.end(), b.as_tuple().items.begin(), b.as_tuple().items.end());
    return Value(std::move(out));
  }
  if (!is_numeric(a) || !is_numeric(b)) {
    if (op == "*" && ((a.is_string() || a.is_sequence()) || (b.is_string() || b.is_sequence())))
      type_error("sequence repetition is not supported in sensor expressions");
    type_error("unsupported operand type(s) for " + op + ": '" + type_name(a) + "' and '" + type_name(b) +
               "'");
  }
  const bool ints = is_integral(a) && is_integral(b);
  // Has to come before the int64 path, whose as_int reads assume that both values fit.
  if (ints && (a.is_bigint() || b.is_bigint())) {
    if (op == "/" && b.as_bigint().sign() == 0) throw ValueError("division by zero");
    return big_arith(op, a.as_bigint(), b.as_bigint());
  }
  if (ints) {
    const int64_t x = a.as_int(), y = b.as_int();
    int64_t r = 0;
    if (op == "+") {
      // The builtin returns true when the sum does not fit. r is then dropped and the sum redone
      // exactly, so 9223372036854775807 + 1 gives 9223372036854775808 instead of wrapping.
      if (!__builtin_add_overflow(x, y, &r)) return Value(r);
      return big_arith(op, BigInt(x), BigInt(y));
    }
    if (op == "-") {
      if (!__builtin_sub_overflow(x, y, &r)) return Value(r);
      return big_arith(op, BigInt(x), BigInt(y));
    }
    if (op == "*") {
      if (!__builtin_mul_overflow(x, y, &r)) return Value(r);
      return big_arith(op, BigInt(x), BigInt(y));
    }
    if (op == "//" || op == "%") {
      if (y == 0) throw ValueError("integer division or modulo by zero");
      // This one quotient, 2 ** 63, does not fit in int64, and the machine division is undefined
      // for it, even when only the remainder is wanted.
      if (x == std::numeric_limits<int64_t>::min() && y == -1) return big_arith(op, BigInt(x), BigInt(y));
      return op == "//" ? Value(int_floordiv(x, y)) : Value(int_mod(x, y));
    }
    if (op == "**") {
      if (y < 0) {
        if (x == 0) throw ValueError("0.0 cannot be raised to a negative power");
        return Value(std::pow(static_cast<double>(x), static_cast<double>(y)));
      }
      int64_t result = 1, base = x, e = y;
      bool overflow = false;
      // Squares the base once per exponent bit and multiplies it in where the bit is set: for 3 **
      // 5 the result goes 3, then 3 * 81 = 243. An exponent of zero skips the loop and leaves 1.
      while (e > 0 && !overflow) {
        if (e & 1) overflow = __builtin_mul_overflow(result, base, &result);
        e >>= 1;
        // No squaring after the last bit: for 2 ** 32 the base has reached 2 ** 32, and squaring
        // it again would report an overflow although the result fits.
        if (e > 0 && !overflow) overflow = __builtin_mul_overflow(base, base, &base);
      }
      if (!overflow) return Value(result);
      return big_arith(op, BigInt(x), BigInt(y));
    }
    if (op == "<<" || op == ">>") {
      if (y < 0) throw ValueError("negative shift count");
      // Shifting an int64 by 64 or more is undefined in C++, so large counts return the sign fill
      // directly.
      if (op == ">>") return Value(y >= 63 ? (x < 0 ? int64_t{-1} : int64_t{0}) : (x >> y));
      if (x == 0) return Value(int64_t{0});
      // The count is tested first so that 62 - y cannot go negative. The second test keeps results
      // below 2 ** 62 in magnitude: 1 << 61 is done in int64, while 1 << 62 goes to big_arith.
      if (y >= 63 || (std::abs(x) >> (62 - y)) != 0) return big_arith(op, BigInt(x), BigInt(y));
      return Value(x << y);
    }
    if (op == "&" || op == "|" || op == "^") {
      int64_t v = op == "&" ? (x & y) : op == "|" ? (x | y) : (x ^ y);
      // Two booleans give a boolean, so `True & False` is False, but `True & 1` is the integer 1.
      if (a.is_bool() && b.is_bool()) return Value(v != 0);
      return Value(v);
    }
  }
  // Integer pairs have returned by now, so at least one operand here is a float, for which Python
  // has no bitwise operators.
  if (op == "<<" || op == ">>" || op == "&" || op == "|" || op == "^")
    type_error("unsupported operand type(s) for " + op + ": '" + type_name(a) + "' and '" + type_name(b) +
               "'");
  // Integer pairs also arrive here for /, which yields a float in Python: 7 / 2 is 3.5.
  const double x = a.as_double(), y = b.as_double();
  if (op == "+") return Value(x + y);
  if (op == "-") return Value(x - y);
  if (op == "*") return Value(x * y);
  if (op == "/") {
    if (y == 0) throw ValueError("division by zero");
    return Value(x / y);
  }
  if (op == "//") {
    if (y == 0) throw ValueError("float floor division by zero");
    return Value(py_floordiv(x, y));
  }
  if (op == "%") {
    if (y == 0) throw ValueError("float modulo by zero");
    return Value(py_fmod(x, y));
  }
  if (op == "**") {
    if (x == 0 && y < 0) throw ValueError("0.0 cannot be raised to a negative power");
    // Such a power is complex in Python, and std::pow would return NaN for it.
    if (x < 0 && std::floor(y) != y) throw ValueError("a negative number cannot be raised to a fractional power");
    return Value(std::pow(x, y));
  }
  type_error("unsupported operator " + op);
}

// Three-way comparison for ordering; throws TypeError on unorderable kinds.
int order(const Value& lhs, const Value& rhs, const std::string& op) {
  // Returns -1, 0 or 1, or 2 when a NaN is involved. Callers must test for 2 before looking at the
  // sign, because it is positive.
  Value a = scalarize(lhs), b = scalarize(rhs);
  if (is_numeric(a) && is_numeric(b)) {
    if (is_integral(a) && is_integral(b)) {
      if (a.is_bigint() || b.is_bigint()) return a.as_bigint().compare(b.as_bigint());
      int64_t x = a.as_int(), y = b.as_int();
      return x < y ? -1 : x > y ? 1 : 0;
    }
    if (a.is_bigint() || b.is_bigint()) {
      // An integer against a float: exact when the float is integral.
      const Value& big = a.is_bigint() ? a : b;
      // Comparing as doubles would round the integer and make 2 ** 70 + 1 equal to 2.0 ** 70, so
      // the float is turned into a BigInt instead.
      const double d = (a.is_bigint() ? b : a).as_double();
      if (std::isnan(d)) return 2;
      int c;
      if (std::isinf(d)) {
        c = d > 0 ? -1 : 1;
      } else {
        const double whole = std::floor(d);
        c = big.as_bigint().compare(BigInt::from_integral_double(whole));
        if (c == 0 && whole != d) c = -1;  // equal to floor(d), so below d
      }
      // c compares the integer with the float, so it is negated when the float was on the left.
      return a.is_bigint() ? c : -c;
    }
    double x = a.as_double(), y = b.as_double();
    if (std::isnan(x) || std::isnan(y)) return 2;  // every ordering is false
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.is_string() && b.is_string()) {
    int c = a.as_string().compare(b.as_string());
    // std::string::compare may return any magnitude, so it is reduced to a sign to keep it apart
    // from the special value 2.
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if ((a.is_list() && b.is_list()) || (a.is_tuple() && b.is_tuple())) {
    const auto& x = a.items();
    const auto& y = b.items();
    for (size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
      // Equal items are skipped without being ordered, so items of a kind that has no order do no
      // harm while they match. The first difference decides, and otherwise the shorter sequence is
      // smaller: [1, 2] comes before [1, 2, 3].
      if (x[i] == y[i]) continue;
      return order(x[i], y[i], op);
    }
    return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
  }
  type_error("'" + op + "' not supported between instances of '" + type_name(a) + "' and '" + type_name(b) +
             "'");
}

bool contains(const Value& container, const Value& item) {
  if (container.is_dict()) {
    // Keys are strings, so another kind of item is simply absent. A string container is stricter
    // and throws for it.
    if (!item.is_string()) return false;
    return container.as_dict().contains(item.as_string());
  }
  if (container.is_string()) {
    if (!item.is_string()) type_error("'in <string>' requires string as left operand, not " + type_name(item));
    return container.as_string().find(item.as_string()) != std::string::npos;
  }
  if (container.is_sequence()) {
    for (const auto& x : container.items())
      if (x == item) return true;
    return false;
  }
  if (container.is_array()) {
    Value s = scalarize(item);
    if (!is_numeric(s)) return false;
    // Searches the elements of all dimensions, compared as doubles; a NaN is never found.
    for (double d : container.as_array().to_doubles())
      if (d == s.as_double()) return true;
    return false;
  }
  type_error("argument of type '" + type_name(container) + "' is not iterable");
}

bool compare_one(const std::string& op, const Value& a, const Value& b) {
  if (op == "==") return scalarize(a) == scalarize(b);
  if (op == "!=") return !(scalarize(a) == scalarize(b));
  // The operands swap places, because contains takes the container first.
  if (op == "in") return contains(b, a);
  if (op == "not in") return !contains(b, a);
  if (op == "is" || op == "is not") {
    // Identity exists only for None and for equal booleans; other pairs, such as two equal
    // integers, count as different objects.
    bool same = (a.is_null() && b.is_null()) || (a.is_bool() && b.is_bool() && a.as_bool() == b.as_bool());
    return op == "is" ? same : !same;
  }
  if (a.is_array() || b.is_array())
    type_error("ordering comparisons of arrays are not supported in sensor expressions");
  int c = order(a, b, op);
  // Must precede the sign tests, or 2 would make > and >= true for NaN.
  if (c == 2) return false;
  if (op == "<") return c < 0;
  if (op == ">") return c > 0;
  if (op == "<=") return c <= 0;
  if (op == ">=") return c >= 0;
  type_error("unknown comparison " + op);
}

// Items of anything iterable the functions accept.
std::vector<Value> iterate(const Value& v, const std::string& fn) {
  if (v.is_sequence()) return v.items();
  if (v.is_array()) {
    const NdArray& a = v.as_array();
    // A 0-d array has no first axis, so the shape()[0] reads below would be out of range.
    if (a.ndim() == 0) type_error("iteration over a 0-d array");
    std::vector<Value> out;
    out.reserve(static_cast<size_t>(a.shape()[0]));
    for (int64_t i = 0; i < a.shape()[0]; ++i)
      out.push_back(a.ndim() == 1 ? array_item(a, i) : Value(a.row(i)));
    return out;
  }
  if (v.is_dict()) {
    std::vector<Value> out;
    // Iterating a dict yields its keys, as in Python.
    for (const auto& [k, _] : v.as_dict()) out.emplace_back(k);
    return out;
  }
  if (v.is_string()) {
    std::vector<Value> out;
    for (char c : v.as_string()) out.emplace_back(std::string(1, c));
    return out;
  }
  type_error(fn + "(): '" + type_name(v) + "' object is not iterable");
}
}  // namespace zorvan_core::lambda
