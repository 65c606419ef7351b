/*
 * Converts dynamic Values into the C++ arguments of an operation called by name, and rejects calls
 * that do not fit its signature. check_arguments matches the positional and keyword arguments
 * against the arity first; pick_argument then fetches the Value for one position and relies on
 * that check having passed. The converters take a `what` label, which opens their error text, so a
 * failure tells which argument was wrong. No state is kept between calls.
 */
#include "zorvan_cluster/method_table.h"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

namespace zorvan_cluster {

namespace {

[[noreturn]] void wrong_kind(std::string_view what, std::string_view wanted, const Value& v) {
  throw zorvan_core::TypeError(std::string(what) + " must be " + std::string(wanted) + ", not " +
                               std::string(v.kind_name()));
}

}  // namespace

bool ValueCodec<bool>::from(const Value& v, std::string_view what) {
  if (v.is_bool()) return v.as_bool();
  // Any nonzero int is true; a double is refused, even 0.0.
  if (v.is_int()) return v.as_int() != 0;
  wrong_kind(what, "a bool", v);
}

int64_t value_to_int(const Value& v, std::string_view what) {
  if (v.is_int() || v.is_bool()) return v.as_int();
  if (v.is_double()) {
    double d = v.as_double();
    // The limit sits just below 2^63 (about 9.223e18), because casting a double outside the
    // int64_t range is undefined. NaN and infinities are refused here too. Accepted fractions drop
    // toward zero: -2.7 gives -2.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) {
      throw zorvan_core::ValueError(std::string(what) + " cannot be converted to an integer: " + std::to_string(d));
    }
    return static_cast<int64_t>(std::trunc(d));
  }
  wrong_kind(what, "an int", v);
}

double value_to_double(const Value& v, std::string_view what) {
  if (v.is_number() || v.is_bool()) return v.as_double();
  wrong_kind(what, "a float", v);
}

std::string ValueCodec<std::string>::from(const Value& v, std::string_view what) {
  if (v.is_string()) return v.as_string();
  wrong_kind(what, "a str", v);
}

Dict ValueCodec<Dict>::from(const Value& v, std::string_view what) {
  if (v.is_dict()) return v.as_dict();
  // Null counts as an empty dict, whereas the List conversion has no such case.
  if (v.is_null()) return Dict();
  wrong_kind(what, "a dict", v);
}

List ValueCodec<List>::from(const Value& v, std::string_view what) {
  if (v.is_sequence()) return v.items();
  wrong_kind(what, "a list", v);
}

namespace detail {

std::string argument_label(size_t index, const std::vector<std::string>& names) {
  // `names` may be shorter than the arity; an unnamed position is reported counting from 1, so
  // index 0 reads "argument 1".
  if (index < names.size()) return "argument '" + names[index] + "'";
  return "argument " + std::to_string(index + 1);
}

void check_arguments(std::string_view method, size_t arity, const List& args, const Dict& kwargs,
                     const std::vector<std::string>& names) {
  if (args.size() > arity) {
    throw zorvan_core::TypeError(std::string(method) + "() takes " + std::to_string(arity) +
                                 " positional argument" + (arity == 1 ? "" : "s") + " but " +
                                 std::to_string(args.size()) + " were given");
  }
  for (const auto& [key, _] : kwargs) {
    auto it = std::find(names.begin(), names.end(), key);
    // A name listed at or beyond the arity is as unexpected as an unlisted one.
    if (it == names.end() || static_cast<size_t>(it - names.begin()) >= arity) {
      throw zorvan_core::TypeError(std::string(method) + "() got an unexpected keyword argument '" + key + "'");
    }
    // With two positional arguments, a keyword naming index 0 or 1 would fill that slot twice.
    if (static_cast<size_t>(it - names.begin()) < args.size()) {
      throw zorvan_core::TypeError(std::string(method) + "() got multiple values for argument '" + key + "'");
    }
  }
  // Parameters have no defaults here: each position left over needs a keyword, and one without a
  // name can only be passed positionally.
  for (size_t i = args.size(); i < arity; ++i) {
    if (i >= names.size() || !kwargs.contains(names[i])) {
      throw zorvan_core::TypeError(std::string(method) + "() missing required " + argument_label(i, names));
    }
  }
}

const Value& pick_argument(std::string_view, size_t index, size_t, const List& args, const Dict& kwargs,
                           const std::vector<std::string>& names) {
  // The result refers into `args` or `kwargs`, so both must outlive its use.
  if (index < args.size()) return args[index];
  return kwargs.at(names.at(index));
}

}  // namespace detail

std::string demangled_type_name(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, hence std::free as deleter; on failure the raw type
  // name is returned.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace zorvan_cluster
