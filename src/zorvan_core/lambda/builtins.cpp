/*
 * Supplies the functions and constants that a mapping expression can use by name. A single table
 * maps each name to a callable that checks its argument count, unwraps its operands with scalarize
 * where it needs to, and then picks a path by type. Integers are kept exact where a function has
 * an integer path, doubles take the C math route, and many of the math functions map over arrays
 * element by element. The helpers at the top hold the conversions and error messages that several
 * entries share.
 */
#include "zorvan_core/lambda/builtins.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "zorvan_core/lambda/value_ops.h"
#include "zorvan_core/pyfmt.h"

namespace zorvan_core::lambda {
namespace {

void arity(const std::string& fn, const Args& args, size_t lo, size_t hi) {
  if (args.size() < lo || args.size() > hi) {
    // With differing bounds the text reads "log() takes 1 to 2 arguments (3 given)". The plural
    // follows the upper bound alone.
    std::string expected = lo == hi ? std::to_string(lo) : std::to_string(lo) + " to " + std::to_string(hi);
    type_error(fn + "() takes " + expected + " argument" + (hi == 1 ? "" : "s") + " (" +
               std::to_string(args.size()) + " given)");
  }
}

double number_arg(const std::string& fn, const Value& v) {
  Value s = scalarize(v);
  // The message names the type of the value as passed in, not of its scalarized form, so the user
  // sees what they wrote.
  if (!is_numeric(s)) type_error(fn + "() argument must be a number, not '" + type_name(v) + "'");
  return s.as_double();
}

// A math function of one argument that also maps over arrays (NumPy style).
Builtin unary_math(const std::string& fn, double (*f)(double), bool domain_check = false) {
  // `fn` and `f` are captured by value because the callable outlives this factory call. `f` is a
  // plain function pointer, which the captureless lambdas in the table convert to.
  return [fn, f, domain_check](const Args& args) -> Value {
    arity(fn, args, 1, 1);
    Value v = scalarize(args[0]);
    if (v.is_array()) return map_array(v.as_array(), f);
    // A list or tuple is converted first, so sqrt([1, 4]) gives back an array and not a list.
    if (v.is_sequence()) return map_array(to_double_array(v), f);
    double x = number_arg(fn, v);
    double r = f(x);
    // A NaN that was not in the input means the argument lay outside the domain, as with sqrt(-1).
    // A NaN passed in goes through quietly, and so does an infinity such as log10(0). Arrays
    // returned earlier and are not checked here.
    if (domain_check && std::isnan(r) && !std::isnan(x)) throw ValueError("math domain error in " + fn + "()");
    return Value(r);
  };
}

Value min_max(const std::string& fn, const Args& args, bool want_max) {
  if (args.empty()) type_error(fn + "() expected at least 1 argument, got 0");
  // A single argument is taken as the collection to search; two or more are themselves the
  // candidates.
  std::vector<Value> items = args.size() == 1 ? iterate(args[0], fn) : args;
  if (items.empty()) throw ValueError(fn + "() arg is an empty sequence");
  Value best = items[0];
  for (size_t i = 1; i < items.size(); ++i) {
    int c = order(items[i], best, want_max ? ">" : "<");
    // Only a strict win replaces `best`, so among equal items the first one is returned.
    if ((want_max && c == 1) || (!want_max && c == -1)) best = items[i];
  }
  return best;
}

Value parse_float_text(const std::string& text) {
  std::string t;
  // Whitespace and underscores are dropped wherever they stand, so "1_000.5" reads as 1000.5. The
  // error message further down still quotes the original text.
  for (char c : text)
    if (c != '_' && !std::isspace(static_cast<unsigned char>(c))) t += c;
  std::string lower;
  for (char c : t) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The accepted spellings of infinity and NaN have to be matched before strtod, because the check
  // after it refuses any text containing an n.
  if (lower == "inf" || lower == "+inf" || lower == "infinity" || lower == "+infinity")
    return Value(std::numeric_limits<double>::infinity());
  if (lower == "-inf" || lower == "-infinity") return Value(-std::numeric_limits<double>::infinity());
  if (lower == "nan" || lower == "+nan" || lower == "-nan") return Value(std::nan(""));
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  // strtod also understands hex floats and forms like nan(...), which the search for x and n shuts
  // out. The empty test is needed because strtod on "" stops at the terminator and would look like
  // a complete parse.
  if (t.empty() || *end != '\0' || lower.find_first_of("xn") != std::string::npos)
    throw ValueError("could not convert string to float: '" + text + "'");
  return Value(d);
}

Value to_int_value(const Value& arg) {
  Value v = scalarize(arg);
  if (v.is_bigint()) return v;
  if (v.is_bool() || v.is_int()) return Value(v.as_int());
  if (v.is_double()) {
    double d = v.as_double();
    if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
    double t = std::trunc(d);
    // The constant is 2^63 as a double. Casting anything at or above it to int64 is undefined, so
    // such values become a BigInt. -2^63 itself fits, which is why the lower test is strict.
    if (t >= 9.2233720368547758e18 || t < -9.2233720368547758e18)
      return Value::integer(BigInt::from_integral_double(t));
    return Value(static_cast<int64_t>(t));
  }
  if (v.is_string()) {
    std::string t;
    for (char c : v.as_string())
      if (!std::isspace(static_cast<unsigned char>(c)) && c != '_') t += c;
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // otherwise be taken for this call's.
    errno = 0;
    char* end = nullptr;
    long long x = std::strtoll(t.c_str(), &end, 10);
    // Trailing characters are refused, so int("3.5") is an error although int(3.5) is 3.
    if (t.empty() || *end != '\0')
      throw ValueError("invalid literal for int() with base 10: '" + v.as_string() + "'");
    // On overflow strtoll returns a clamped value, so `x` is discarded and the digits are read
    // again at full precision.
    if (errno == ERANGE) return Value::integer(BigInt::from_decimal(t));
    return Value(static_cast<int64_t>(x));
  }
  // A one-element array converts through its element, following the same rules as a plain value;
  // larger arrays reach the type error.
  if (v.is_array() && v.as_array().size() == 1) return to_int_value(array_item(v.as_array(), 0));
  type_error("int() argument must be a string or a number, not '" + type_name(arg) + "'");
}

Value to_float_value(const Value& arg) {
  Value v = scalarize(arg);
  if (is_numeric(v)) return Value(v.as_double());
  if (v.is_string()) return parse_float_text(v.as_string());
  if (v.is_array() && v.as_array().size() == 1) return Value(v.as_array().get(0));
  type_error("float() argument must be a string or a number, not '" + type_name(arg) + "'");
}

Value make_array(const Value& v) {
  // An existing array is returned with its dtype unchanged.
  if (v.is_array()) return v;
  // A lone number skips the dtype scan below, so array(3) holds a double while array([3]) holds an
  // int64.
  if (is_numeric(v)) return Value(to_double_array(v));
  NdArray d = to_double_array(v);
  // Keep ints and bools when every element is one (NumPy's dtype choice).
  bool all_bool = true, all_int = true;
  // A std::function because the lambda has to call itself to descend into nested lists.
  std::function<void(const Value&)> scan = [&](const Value& x) {
    if (x.is_sequence()) {
      for (const auto& i : x.items()) scan(i);
    } else {
      all_bool = all_bool && x.is_bool();
      // Bools count as ints here, so [True, 2] becomes Int64. [True, False] satisfies both flags,
      // which is why Bool is tested first, and [1, 2.0] satisfies neither and stays double.
      all_int = all_int && (x.is_int() || x.is_bool());
    }
  };
  scan(v);
  // With no elements both flags are still true; the size test keeps an empty array at double.
  if (d.size() > 0 && all_bool) return Value(d.astype(DType::Bool));
  if (d.size() > 0 && all_int) return Value(d.astype(DType::Int64));
  return Value(std::move(d));
}

}  // namespace

const std::unordered_map<std::string, Builtin>& builtins() {
  // Built on the first call, with the language guaranteeing a single initialisation even when
  // threads race for it. Afterwards the table is only handed out as const.
  static const std::unordered_map<std::string, Builtin> table = [] {
    std::unordered_map<std::string, Builtin> t;
    t["abs"] = [](const Args& args) -> Value {
      arity("abs", args, 1, 1);
      Value v = scalarize(args[0]);
      if (v.is_array()) return map_array(v.as_array(), [](double x) { return std::fabs(x); });
      if (v.is_bigint()) return v.as_bigint().sign() < 0 ? Value::integer(-v.as_bigint()) : v;
      if (v.is_int() || v.is_bool()) {
        int64_t x = v.as_int();
        // -2^63 has no positive int64 counterpart and negating it would overflow, so the result
        // 9223372036854775808 is made as a BigInt.
        if (x == std::numeric_limits<int64_t>::min()) return Value::integer(-BigInt(x));
        return Value(x < 0 ? -x : x);
      }
      return Value(std::fabs(number_arg("abs", v)));
    };
    t["min"] = [](const Args& args) { return min_max("min", args, false); };
    t["max"] = [](const Args& args) { return min_max("max", args, true); };
    t["len"] = [](const Args& args) -> Value {
      arity("len", args, 1, 1);
      const Value& v = args[0];
      if (v.is_array()) {
        if (v.as_array().ndim() == 0) type_error("len() of unsized object");
        // Like NumPy, the length of an array is that of its first axis: 3 for shape (3, 4), not
        // 12.
        return Value(v.as_array().shape()[0]);
      }
      if (v.is_sequence() || v.is_dict() || v.is_string()) return Value(static_cast<int64_t>(v.size()));
      type_error("object of type '" + type_name(v) + "' has no len()");
    };
    t["float"] = [](const Args& args) -> Value {
      arity("float", args, 0, 1);
      return args.empty() ? Value(0.0) : to_float_value(args[0]);
    };
    t["int"] = [](const Args& args) -> Value {
      arity("int", args, 0, 1);
      return args.empty() ? Value(int64_t{0}) : to_int_value(args[0]);
    };
    t["bool"] = [](const Args& args) -> Value {
      arity("bool", args, 0, 1);
      // With no argument the result is false, matching the zero and empty defaults of the
      // neighbouring conversions.
      return Value(!args.empty() && scalarize(args[0]).truthy());
    };
    t["str"] = [](const Args& args) -> Value {
      arity("str", args, 0, 1);
      return args.empty() ? Value(std::string()) : Value(py_str(args[0]));
    };
    t["round"] = [](const Args& args) -> Value {
      arity("round", args, 1, 2);
      Value v = scalarize(args[0]);
      // Absent and 0 must stay distinct: round(2.7) is the int 3, while round(2.7, 0) is the
      // double 3.0. An explicit None counts as absent.
      std::optional<int64_t> nd;
      if (args.size() == 2 && !args[1].is_null()) nd = to_index(args[1], "round() ndigits");
      if (v.is_array()) {
        // For arrays a missing digit count means 0, and the result remains an array.
        int digits = static_cast<int>(nd.value_or(0));
        return map_array(v.as_array(), [digits](double x) { return py_round(x, digits); });
      }
      if (v.is_bigint() && (!nd || *nd >= 0)) return v;
      if (is_integral(v) && !v.is_bigint()) {
        // Non-negative digits cannot change an integer, so it is returned without a trip through
        // double. Negative digits do round: round(1234, -2) is 1200.
        if (!nd || *nd >= 0) return Value(v.as_int());
        return to_int_value(Value(py_round(static_cast<double>(v.as_int()), static_cast<int>(*nd))));
      }
      double x = number_arg("round", v);
      if (nd) return Value(py_round(x, static_cast<int>(*nd)));
      if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
      if (std::isinf(x)) throw ValueError("cannot convert float infinity to integer");
      return to_int_value(Value(py_round(x, 0)));
    };
    // The final `true` turns on the domain check, for functions that are undefined on part of the
    // real line. exp is left without it: a large argument overflows to infinity and that is
    // returned.
    t["sqrt"] = unary_math("sqrt", [](double x) { return std::sqrt(x); }, true);
    t["exp"] = unary_math("exp", [](double x) { return std::exp(x); });
    t["log10"] = unary_math("log10", [](double x) { return std::log10(x); }, true);
    t["log2"] = unary_math("log2", [](double x) { return std::log2(x); }, true);
    t["sin"] = unary_math("sin", [](double x) { return std::sin(x); });
    t["cos"] = unary_math("cos", [](double x) { return std::cos(x); });
    t["tan"] = unary_math("tan", [](double x) { return std::tan(x); });
    t["asin"] = unary_math("asin", [](double x) { return std::asin(x); }, true);
    t["acos"] = unary_math("acos", [](double x) { return std::acos(x); }, true);
    t["atan"] = unary_math("atan", [](double x) { return std::atan(x); });
    t["sinh"] = unary_math("sinh", [](double x) { return std::sinh(x); });
    t["cosh"] = unary_math("cosh", [](double x) { return std::cosh(x); });
    t["tanh"] = unary_math("tanh", [](double x) { return std::tanh(x); });
    t["fabs"] = unary_math("fabs", [](double x) { return std::fabs(x); });
    t["degrees"] = unary_math("degrees", [](double x) { return x * 180.0 / M_PI; });
    t["radians"] = unary_math("radians", [](double x) { return x * M_PI / 180.0; });
    // The two comparisons subtract to 1, 0 or -1. NaN fails both and would come out as 0, so it is
    // passed through instead.
    t["sign"] = unary_math("sign", [](double x) { return std::isnan(x) ? x : double((x > 0) - (x < 0)); });
    t["log"] = [](const Args& args) -> Value {
      arity("log", args, 1, 2);
      Value v = scalarize(args[0]);
      if (v.is_array()) {
        if (args.size() == 2) type_error("log() of an array takes 1 argument");
        return map_array(v.as_array(), [](double x) { return std::log(x); });
      }
      double x = number_arg("log", v);
      // Zero is refused as well as negatives, unlike in log10 and log2, where zero gives minus
      // infinity. For arrays the branch above applies std::log directly, without this check.
      if (x <= 0) throw ValueError("math domain error in log()");
      if (args.size() == 1) return Value(std::log(x));
      double base = number_arg("log", args[1]);
      // The log of base 1 is 0 and would end up as the divisor below.
      if (base <= 0 || base == 1) throw ValueError("math domain error in log()");
      // A quotient of two rounded logs can miss an exact power by the last digit: log(1000, 10)
      // gives 2.9999999999999996.
      return Value(std::log(x) / std::log(base));
    };
    for (const char* name : {"floor", "ceil", "trunc"}) {
      // Copied into a string that the lambda captures by value, so each of the three callables
      // carries its own name and picks its function from it when called.
      std::string fn = name;
      t[fn] = [fn](const Args& args) -> Value {
        arity(fn, args, 1, 1);
        Value v = scalarize(args[0]);
        // std::floor and its siblings are overloaded; the casts select the double version so that
        // the three branches share one pointer type.
        auto f = fn == "floor" ? static_cast<double (*)(double)>(std::floor)
                 : fn == "ceil" ? static_cast<double (*)(double)>(std::ceil)
                                : static_cast<double (*)(double)>(std::trunc);
        if (v.is_array()) return map_array(v.as_array(), f);
        // Integers come back unchanged, since passing through double could alter large ones.
        // Doubles become integers: floor(-2.5) is -3 and trunc(-2.5) is -2, while NaN and infinity
        // raise ValueError in to_int_value.
        if (v.is_bigint()) return v;
        if (is_integral(v)) return Value(v.as_int());
        return to_int_value(Value(f(number_arg(fn, v))));
      };
    }
    t["atan2"] = [](const Args& args) -> Value {
      arity("atan2", args, 2, 2);
      // One array operand is enough to take the elementwise path. The first argument is y, as in
      // C.
      if (scalarize(args[0]).is_array() || scalarize(args[1]).is_array())
        return elementwise(args[0], args[1], [](double y, double x) { return std::atan2(y, x); });
      return Value(std::atan2(number_arg("atan2", args[0]), number_arg("atan2", args[1])));
    };
    t["hypot"] = [](const Args& args) -> Value {
      double acc = 0;
      // Folding pairwise allows any number of arguments: hypot(3, 4, 12) goes 3, 5, 13. With none
      // the result is 0.0.
      for (const auto& a : args) acc = std::hypot(acc, number_arg("hypot", a));
      return Value(acc);
    };
    t["pow"] = [](const Args& args) -> Value {
      arity("pow", args, 2, 2);
      // Goes through the same routine as the ** operator rather than std::pow, so both spellings
      // give the same result.
      return arith("**", args[0], args[1]);
    };
    t["copysign"] = [](const Args& args) -> Value {
      arity("copysign", args, 2, 2);
      return Value(std::copysign(number_arg("copysign", args[0]), number_arg("copysign", args[1])));
    };
    t["isnan"] = [](const Args& args) -> Value {
      arity("isnan", args, 1, 1);
      return Value(std::isnan(number_arg("isnan", args[0])));
    };
    t["isinf"] = [](const Args& args) -> Value {
      arity("isinf", args, 1, 1);
      return Value(std::isinf(number_arg("isinf", args[0])));
    };
    t["isfinite"] = [](const Args& args) -> Value {
      arity("isfinite", args, 1, 1);
      return Value(std::isfinite(number_arg("isfinite", args[0])));
    };
    t["clip"] = [](const Args& args) -> Value {
      arity("clip", args, 3, 3);
      Value v = scalarize(args[0]);
      if (v.is_array() || v.is_sequence()) {
        double lo = number_arg("clip", args[1]), hi = number_arg("clip", args[2]);
        // The upper bound is applied last, so it wins if lo exceeds hi. A NaN element fails both
        // comparisons and stays NaN.
        return map_array(to_double_array(v), [lo, hi](double x) { return std::min(std::max(x, lo), hi); });
      }
      // min(max(x, lo), hi), keeping ints when all three are ints.
      Value lo = scalarize(args[1]), hi = scalarize(args[2]);
      Value r = order(v, lo, "<") == -1 ? lo : v;
      if (order(r, hi, ">") == 1) r = hi;
      // One non-integer among the three makes the result a double, even if the chosen value is an
      // int: clip(2, 0, 3.5) is 2.0.
      if (!(is_integral(v) && is_integral(lo) && is_integral(hi))) return Value(r.as_double());
      return r;
    };
    t["sum"] = [](const Args& args) -> Value {
      arity("sum", args, 1, 2);
      Value acc = args.size() == 2 ? args[1] : Value(int64_t{0});
      if (args[0].is_array()) {
        // An array is added up over its whole contents, whatever its shape, and in double, so an
        // integer array gives a double sum. The start value joins at the end.
        double s = 0;
        for (double d : args[0].as_array().to_doubles()) s += d;
        return arith("+", acc, Value(s));
      }
      // Other collections are added item by item with the + of the expression language, starting
      // from int 0, so a list of ints has an int sum.
      for (const auto& item : iterate(args[0], "sum")) acc = arith("+", acc, item);
      return acc;
    };
    t["mean"] = [](const Args& args) -> Value {
      arity("mean", args, 1, 1);
      NdArray d = to_double_array(args[0]);
      // The mean of nothing is NaN rather than an error.
      if (d.size() == 0) return Value(std::nan(""));
      double s = 0;
      for (double x : d.to_doubles()) s += x;
      return Value(s / static_cast<double>(d.size()));
    };
    t["array"] = [](const Args& args) -> Value {
      arity("array", args, 1, 1);
      return make_array(args[0]);
    };
    // Copies the finished entry, so it has to come after "array" is set; before that, the lookup
    // would create an empty callable.
    t["asarray"] = t["array"];
    t["list"] = [](const Args& args) -> Value {
      arity("list", args, 0, 1);
      return args.empty() ? Value(List{}) : Value(List(iterate(args[0], "list")));
    };
    t["tuple"] = [](const Args& args) -> Value {
      arity("tuple", args, 0, 1);
      return args.empty() ? Value(Tuple{}) : Value(Tuple{iterate(args[0], "tuple")});
    };
    return t;
  }();
  return table;
}

// The three prefixes are interchangeable: namespace_constant receives only the attribute, so
// math.pi and np.pi are the same value.
bool is_namespace(const std::string& name) { return name == "math" || name == "np" || name == "numpy"; }

std::optional<Value> namespace_constant(const std::string& attr) {
  if (attr == "pi") return Value(M_PI);
  if (attr == "e") return Value(M_E);
  if (attr == "tau") return Value(2 * M_PI);
  if (attr == "inf") return Value(std::numeric_limits<double>::infinity());
  if (attr == "nan") return Value(std::nan(""));
  // An unknown name is reported as an empty optional, not an exception, which leaves the decision
  // to the caller.
  return std::nullopt;
}

}  // namespace zorvan_core::lambda
