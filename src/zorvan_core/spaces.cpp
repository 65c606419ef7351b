/*
 * Implements the observation and action spaces: what each kind accepts, how samples are drawn,
 * converted, flattened to one row of floats and batched, and how a space is read from JSON or
 * text. flatten_sample_into, flat_bounds, unflatten_at and fit_into share one layout: parts follow
 * each other in stored order, each as wide as its flat_dim(), so a change to one has to be matched
 * in the others. Loose input goes through array_from_value, which infers shape and dtype from
 * nested Values. convert_sample fixes type and shape; coerce_sample starts from it and, for
 * numeric kinds, brings the values into range. Constructors refuse bad arguments, and later code
 * relies on that for non-null parts, unique keys and positive counts.
 */
#include "zorvan_core/spaces.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "zorvan_core/json.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_core/utf8.h"

namespace zorvan_core {

namespace {

// ---- array conversion ------------------------------------------------------

// Walks a nested list of numbers (arrays may sit inside), collecting the
// shape and the values; ints are kept exactly beside their double form.
struct Nested {
  // Filled from the front: collect_nested adds one dimension per list level on the way down to the
  // first leaf, and leaf_shape then adds that leaf's own dimensions.
  Shape shape;
  // `values` and `ints` grow together, one entry per element in row order. array_from_value reads
  // `ints` when the result is Int64 and `values` otherwise.
  std::vector<double> values;
  std::vector<int64_t> ints;
  // Float wins over int and int over bool: one double makes the whole array Float64, and a Bool
  // array needs every element to be a bool.
  bool any_float = false;
  bool all_bool = true;
  // Set by the first number or array met. Until then a deeper list may extend the shape; from then
  // on lists and leaves have to agree with it.
  bool leaf_seen = false;
};

[[noreturn]] void ragged() {
  throw ValueError("setting an array element with a sequence: the nested lists are ragged");
}

// Checks (or, on the first leaf, fixes) that `depth` plus `tail` ends the shape.
void leaf_shape(Nested& n, size_t depth, const Shape& tail) {
  // `tail` is the shape of an array found at this depth and is empty for a plain number. For [[1,
  // 2], [3, 4]] the shape is {2, 2} when 1 arrives at depth 2. A list of two arrays of shape (3,)
  // has opened {2} and gets {2, 3} here.
  if (!n.leaf_seen) {
    // Catches nesting such as [[], 1]: the empty list has already made the shape {2, 0}, and the 1
    // arrives at depth 1 instead of 2.
    if (depth != n.shape.size()) ragged();
    n.shape.insert(n.shape.end(), tail.begin(), tail.end());
    n.leaf_seen = true;
    return;
  }
  // The size test comes first, so that std::equal does not read past the end of the shape.
  if (n.shape.size() != depth + tail.size() || !std::equal(tail.begin(), tail.end(), n.shape.begin() + static_cast<std::ptrdiff_t>(depth)))
    ragged();
}

void collect_nested(const Value& v, size_t depth, Nested& n) {
  if (v.is_sequence()) {
    const auto& items = v.items();
    // While no leaf has been met, a list one level deeper than the known shape opens a new
    // dimension. Otherwise its length has to equal the one recorded for its depth: [[1, 2], [3]]
    // fails at [3], whose length 1 is not 2.
    if (depth == n.shape.size() && !n.leaf_seen) {
      n.shape.push_back(static_cast<int64_t>(items.size()));
    } else if (depth >= n.shape.size() || n.shape[depth] != static_cast<int64_t>(items.size())) {
      ragged();
    }
    for (const auto& item : items) collect_nested(item, depth + 1, n);
    return;
  }
  if (v.is_array()) {
    const NdArray& a = v.as_array();
    leaf_shape(n, depth, a.shape());
    // Elements of a float array put a 0 into `ints` as a filler, which keeps both vectors the same
    // length. The filler is not read, because any_float rules out an Int64 result.
    const bool is_float = dtype_is_float(a.dtype());
    n.any_float = n.any_float || is_float;
    n.all_bool = n.all_bool && a.dtype() == DType::Bool;
    for (int64_t i = 0; i < a.size(); ++i) {
      n.values.push_back(a.get(i));
      n.ints.push_back(is_float ? 0 : a.get_int(i));
    }
    return;
  }
  if (!v.is_number() && !v.is_bool())
    throw ValueError("cannot convert a value of type " + std::string(v.kind_name()) + " to a numeric array");
  leaf_shape(n, depth, {});
  // An integer beyond int64 enters as the nearest float, as NumPy's float
  // arrays take it.
  if (v.is_double() || v.is_bigint()) {
    n.values.push_back(v.as_double());
    n.ints.push_back(0);
    n.any_float = true;
    n.all_bool = false;
  } else {
    n.values.push_back(v.as_double());
    n.ints.push_back(v.as_int());
    n.all_bool = n.all_bool && v.is_bool();
  }
}

// Infinity has to be excluded by isfinite, since floor returns it unchanged and it would pass as a
// whole number.
bool is_integral(double v) { return std::isfinite(v) && std::floor(v) == v; }

// The value range of an integer dtype, for clamping bounds and checks.
std::pair<double, double> int_range(DType dt) {
  switch (dt) {
    case DType::Bool: return {0, 1};
    case DType::Int8: return {-128, 127};
    case DType::UInt8: return {0, 255};
    case DType::Int32: return {-2147483648.0, 2147483647.0};
    // The upper limit is 2^63 - 1024, the largest double below 2^63. 2^63 - 1 has no double of its
    // own and would round up to 2^63, which does not fit an int64_t. Float dtypes end here too, as
    // the Box constructor asks for the range before it knows whether it needs it.
    default: return {-9223372036854775808.0, 9223372036854774784.0};
  }
}

// Casts with rounding to nearest for integer targets (coercion forgives
// float noise such as 2.9999999 for 3); NaN cannot become an int.
NdArray cast_rounded(const NdArray& a, DType dt) {
  if (a.dtype() == dt) return a;
  // Only a cast from float to integer is rounded and clamped below; the remaining combinations go
  // to astype.
  if (!dtype_is_integer(dt) || !dtype_is_float(a.dtype())) return a.astype(dt);
  NdArray out(dt, a.shape());
  const auto [lo, hi] = int_range(dt);
  for (int64_t i = 0; i < a.size(); ++i) {
    const double v = a.get(i);
    if (!std::isfinite(v)) throw ValueError("cannot convert non-finite value to integer");
    // nearbyint rounds halves to even in the default rounding mode, so 2.5 gives 2 and 3.5 gives
    // 4. The clamp then saturates instead of wrapping: 300 cast to Int8 gives 127.
    out.set(i, std::clamp(std::nearbyint(v), lo, hi));
  }
  return out;
}

// Stricter than integral_scalar: a double is refused even when it is whole, so 2.0 is no index. A
// bool counts as 0 or 1, and an array passes when it has exactly one element that is not a float,
// whatever its number of dimensions.
int64_t as_index(const Value& v, const char* what) {
  if (v.is_int() || v.is_bool()) return v.as_int();
  if (v.is_array()) {
    const NdArray& a = v.as_array();
    if (a.size() == 1 && !dtype_is_float(a.dtype())) return a.get_int(0);
  }
  throw ValueError(std::string(what) + " sample must be an int, got " + std::string(v.kind_name()));
}

// A scalar or 1-element array as an integral number, if it is one.
bool integral_scalar(const Value& v, int64_t& out) {
  // Reports failure by its result and leaves `out` unset then, so callers have to test the result
  // before they read `out`. 3.0 yields 3, 3.5 yields false.
  if (v.is_int() || v.is_bool()) {
    out = v.as_int();
    return true;
  }
  if (v.is_double()) {
    if (!is_integral(v.as_double())) return false;
    out = static_cast<int64_t>(v.as_double());
    return true;
  }
  if (v.is_array() && v.as_array().size() == 1) {
    const NdArray& a = v.as_array();
    if (dtype_is_float(a.dtype())) {
      const double d = a.get(0);
      if (!is_integral(d)) return false;
      out = static_cast<int64_t>(d);
      return true;
    }
    out = a.get_int(0);
    return true;
  }
  return false;
}

// Copies any numeric array (or number / nested list) of exactly `n` values
// into floats.
void write_floats(const Value& sample, int64_t n, float* out, const char* what) {
  // Counts have to match, shapes do not: a (2, 3) array is written as six floats in row order.
  // `out` must have room for `n` floats.
  if (sample.is_array()) {
    const NdArray& a = sample.as_array();
    if (a.size() != n)
      throw ValueError(std::string(what) + " sample has " + std::to_string(a.size()) +
                       " values, expected " + std::to_string(n));
    if (a.dtype() == DType::Float32) {
      // memcpy requires valid pointers even for zero bytes, so an empty sample skips the call.
      if (n) std::memcpy(out, a.raw(), static_cast<size_t>(n) * sizeof(float));
    } else if (a.dtype() == DType::Float64) {
      const double* d = a.data<double>();
      for (int64_t i = 0; i < n; ++i) out[i] = static_cast<float>(d[i]);
    } else {
      for (int64_t i = 0; i < n; ++i) out[i] = static_cast<float>(a.get(i));
    }
    return;
  }
  if (sample.is_number() || sample.is_bool()) {
    if (n != 1)
      throw ValueError(std::string(what) + " sample is a single number, expected " +
                       std::to_string(n) + " values");
    out[0] = static_cast<float>(sample.as_double());
    return;
  }
  if (sample.is_sequence()) {
    // The nested list is made an array first, so the second call takes the array branch and the
    // recursion ends there.
    write_floats(Value(array_from_value(sample)), n, out, what);
    return;
  }
  throw ValueError(std::string(what) + " sample must be an array, got " +
                   std::string(sample.kind_name()));
}

// Puts plain single quotes round the text and escapes nothing; DictSpace::to_string uses py_repr
// for its keys instead.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// ---- flat bounds -----------------------------------------------------------

void flat_bounds(const Space& space, double* low, double* high) {
  // Writes flat_dim() values to each of the two arrays, which the caller has to provide in that
  // size. For a Tuple or Dict the local pointers move on by the width of each part, which gives
  // the layout that flatten_sample_into fills.
  switch (space.kind()) {
    case SpaceKind::Box: {
      const auto& b = static_cast<const Box&>(space);
      for (int64_t i = 0; i < b.flat_dim(); ++i) {
        low[i] = b.low().get(i);
        high[i] = b.high().get(i);
      }
      return;
    }
    case SpaceKind::Text: {
      for (int64_t i = 0; i < space.flat_dim(); ++i) {
        low[i] = 0;
        // The highest Unicode code point. The low bound of 0 is the padding that
        // Text::flatten_sample_into writes behind short text.
        high[i] = 0x10FFFF;
      }
      return;
    }
    case SpaceKind::Tuple: {
      for (const auto& s : static_cast<const TupleSpace&>(space).spaces()) {
        flat_bounds(*s, low, high);
        low += s->flat_dim();
        high += s->flat_dim();
      }
      return;
    }
    case SpaceKind::Dict: {
      for (const auto& [key, s] : static_cast<const DictSpace&>(space).spaces()) {
        flat_bounds(*s, low, high);
        low += s->flat_dim();
        high += s->flat_dim();
      }
      return;
    }
    default:
      // Discrete, MultiDiscrete and MultiBinary arrive here; their members flatten to elements
      // that are 0 or 1.
      for (int64_t i = 0; i < space.flat_dim(); ++i) {
        low[i] = 0;
        high[i] = 1;
      }
  }
}

// ---- unflattening ----------------------------------------------------------

// Number of floats of a space in index form (one per discrete choice).
int64_t index_dim(const Space& space) {
  // A MultiDiscrete with nvec {3, 4} has 2 values in index form where its one-hot form has 7. Box,
  // MultiBinary and Text have no shorter form, so their normal width is used. unflatten_top
  // compares lengths against this number.
  switch (space.kind()) {
    case SpaceKind::Discrete: return 1;
    case SpaceKind::MultiDiscrete:
      return static_cast<int64_t>(static_cast<const MultiDiscrete&>(space).nvec().size());
    case SpaceKind::Tuple: {
      int64_t n = 0;
      for (const auto& s : static_cast<const TupleSpace&>(space).spaces()) n += index_dim(*s);
      return n;
    }
    case SpaceKind::Dict: {
      int64_t n = 0;
      for (const auto& e : static_cast<const DictSpace&>(space).spaces()) n += index_dim(*e.second);
      return n;
    }
    default: return space.flat_dim();
  }
}

// The strict comparison keeps the first of several equal values. `n` must be at least 1, which the
// Discrete and MultiDiscrete constructors guarantee for their counts.
int64_t argmax(const double* v, int64_t n) {
  int64_t best = 0;
  for (int64_t i = 1; i < n; ++i)
    if (v[i] > v[best]) best = i;
  return best;
}

// `pos` is the read position shared by the whole walk: each call reads its own width from `v` and
// moves `pos` on, so parts must be read in stored order. unflatten_top has compared the total
// length with the space, and the length is not tested again on the way down.
Value unflatten_at(const Space& space, const double* v, int64_t& pos, bool index_form);

Value unflatten_box(const Box& b, const double* v, int64_t& pos) {
  NdArray out(b.dtype(), b.shape());
  const bool is_int = dtype_is_integer(b.dtype());
  for (int64_t i = 0; i < out.size(); ++i) {
    // Integer Boxes round to the nearest whole number, so 2.9999 comes back as 3. Values are not
    // clipped to the bounds here.
    const double x = v[pos + i];
    if (is_int && !std::isfinite(x)) throw ValueError("cannot convert non-finite value to integer");
    out.set(i, is_int ? std::nearbyint(x) : x);
  }
  pos += out.size();
  return Value(std::move(out));
}

Value unflatten_at(const Space& space, const double* v, int64_t& pos, bool index_form) {
  switch (space.kind()) {
    case SpaceKind::Box: return unflatten_box(static_cast<const Box&>(space), v, pos);
    case SpaceKind::Discrete: {
      const auto& d = static_cast<const Discrete&>(space);
      int64_t idx;
      // The index form carries the member itself with `start` included; it is taken off here and
      // added again in the return, so with start 5 the value 7 gives idx 2 and returns 7. The
      // one-hot form gives a slot counted from 0, for which the added start is needed.
      if (index_form) {
        if (!std::isfinite(v[pos])) throw ValueError("Discrete index is not finite");
        idx = static_cast<int64_t>(std::nearbyint(v[pos])) - d.start();
        pos += 1;
      } else {
        idx = argmax(v + pos, d.n());
        pos += d.n();
      }
      return Value(d.start() + idx);
    }
    case SpaceKind::MultiDiscrete: {
      const auto& m = static_cast<const MultiDiscrete&>(space);
      NdArray out(m.dtype(), {static_cast<int64_t>(m.nvec().size())});
      for (size_t k = 0; k < m.nvec().size(); ++k) {
        // Index form has one value per entry, one-hot form has nvec[k] scores per entry. With nvec
        // {2, 3} the scores 0.1, 0.9, 0.3, 0.2, 0.5 are read as {1, 2}: slot 1 of the first two
        // and slot 2 of the last three.
        if (index_form) {
          if (!std::isfinite(v[pos])) throw ValueError("MultiDiscrete index is not finite");
          out.set(static_cast<int64_t>(k), std::nearbyint(v[pos]));
          pos += 1;
        } else {
          out.set(static_cast<int64_t>(k), static_cast<double>(argmax(v + pos, m.nvec()[k])));
          pos += m.nvec()[k];
        }
      }
      return Value(std::move(out));
    }
    case SpaceKind::MultiBinary: {
      const auto& m = static_cast<const MultiBinary&>(space);
      NdArray out(DType::Int8, {m.n()});
      // Scores are cut at one half, and a score of exactly 0.5 gives 0.
      for (int64_t i = 0; i < m.n(); ++i) out.set(i, v[pos + i] > 0.5 ? 1 : 0);
      pos += m.n();
      return Value(std::move(out));
    }
    case SpaceKind::Tuple: {
      Tuple t;
      for (const auto& s : static_cast<const TupleSpace&>(space).spaces())
        t.items.push_back(unflatten_at(*s, v, pos, index_form));
      return Value(std::move(t));
    }
    case SpaceKind::Dict: {
      Dict d;
      for (const auto& [key, s] : static_cast<const DictSpace&>(space).spaces())
        d.set(key, unflatten_at(*s, v, pos, index_form));
      return Value(std::move(d));
    }
    case SpaceKind::Text: {
      const auto& t = static_cast<const Text&>(space);
      std::string s;
      for (int64_t i = 0; i < t.max_length(); ++i) {
        const double c = v[pos + i];
        // The range test is negated so that NaN, which fails both comparisons, is skipped together
        // with the zeros.
        if (!(c >= 1 && c <= 0x10FFFF)) continue;  // padding
        append_utf8(s, static_cast<uint32_t>(c));
      }
      pos += t.max_length();
      return Value(std::move(s));
    }
  }
  throw ValueError("unknown space kind");
}

Value unflatten_top(const Space& space, const NdArray& flat) {
  const std::vector<double> v = flat.to_doubles();
  const int64_t n = flat.size();
  bool index_form;
  // The form is told from the length alone and holds for the whole nested space. flat_dim() is
  // asked first, so where both lengths agree, as for Discrete(1) with one value in either form,
  // the input is read as one-hot.
  if (n == space.flat_dim()) {
    index_form = false;
  } else if (n == index_dim(space)) {
    index_form = true;
  } else {
    throw ValueError("cannot unflatten " + std::to_string(n) + " values into " + space.to_string() +
                     " (expected " + std::to_string(space.flat_dim()) + ")");
  }
  int64_t pos = 0;
  return unflatten_at(space, v.data(), pos, index_form);
}

// ---- masks -----------------------------------------------------------------

// Appends the mask's values as 0/1 floats in order.
void collect_mask(const Value& mask, std::vector<float>& out) {
  // Any value other than 0 becomes 1. A null is an error here, because only fit_into gives a null
  // a meaning, and it does so before it calls this.
  switch (mask.kind()) {
    case ValueKind::Null:
      throw ValueError("an action mask part is None");
    case ValueKind::Bool:
    case ValueKind::Int:
    case ValueKind::Double: out.push_back(mask.as_double() != 0.0 ? 1.0f : 0.0f); return;
    case ValueKind::BigInt: out.push_back(1.0f); return;  // never 0
    case ValueKind::Array: {
      const NdArray& a = mask.as_array();
      for (int64_t i = 0; i < a.size(); ++i) out.push_back(a.get(i) != 0.0 ? 1.0f : 0.0f);
      return;
    }
    case ValueKind::List:
    case ValueKind::Tuple:
      for (const auto& item : mask.items()) collect_mask(item, out);
      return;
    case ValueKind::Dict:
      for (const auto& [key, item] : mask.as_dict()) collect_mask(item, out);
      return;
    case ValueKind::String: break;
  }
  throw ValueError("an action mask must be an array, list, tuple, dict or number, got " +
                   std::string(mask.kind_name()));
}

void fit_into(const Space& space, const Value& mask, float* out);

// Fits a structured mask part by part where the structure matches the space.
void fit_into(const Space& space, const Value& mask, float* out) {
  // Writes exactly this many floats to `out`, whatever the mask looks like. A null mask allows
  // everything.
  const int64_t n = space.flat_dim();
  if (mask.is_null()) {
    std::fill(out, out + n, 1.0f);
    return;
  }
  if (space.kind() == SpaceKind::Dict && mask.is_dict()) {
    for (const auto& [key, sub] : static_cast<const DictSpace&>(space).spaces()) {
      // Goes through the space's keys, so the mask may list its keys in any order and unknown ones
      // have no effect. A key without an entry is passed on as null, which allows that whole part.
      const Value* part = mask.find(key);
      fit_into(*sub, part ? *part : Value(), out);
      out += sub->flat_dim();
    }
    return;
  }
  if (space.kind() == SpaceKind::Tuple && mask.is_sequence()) {
    const auto& subs = static_cast<const TupleSpace&>(space).spaces();
    const auto& items = mask.items();
    // A list as long as the Tuple could hold one mask per part or be a flat list of 0/1 values; a
    // bare number or bool in it settles that it is flat. For parts Discrete(2) and Discrete(3),
    // [[1, 0], [1, 1, 0]] goes part by part, while [1, 0] is taken as the first two of five flat
    // values.
    const bool per_part =
        items.size() == subs.size() &&
        std::all_of(items.begin(), items.end(), [](const Value& v) { return !v.is_number() && !v.is_bool(); });
    if (per_part) {
      for (size_t i = 0; i < subs.size(); ++i) {
        fit_into(*subs[i], items[i], out);
        out += subs[i]->flat_dim();
      }
      return;
    }
  }
  std::vector<float> values;
  values.reserve(static_cast<size_t>(n));
  collect_mask(mask, values);
  // The flat path accepts any length. Surplus values are dropped and missing ones become 1: for a
  // width of five, the values 1, 0, 1 give 1, 0, 1, 1, 1.
  const int64_t have = std::min<int64_t>(n, static_cast<int64_t>(values.size()));
  std::copy(values.begin(), values.begin() + have, out);
  std::fill(out + have, out + n, 1.0f);
}

// ---- text helpers ----------------------------------------------------------

// Unicode code points of UTF-8 text (a byte that starts no valid sequence
// counts as one code point of its own value).
std::vector<uint32_t> code_points(const std::string& s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t len = decode_utf8(s, i, cp);
    if (len == 0) {
      // The cast matters where char is signed: byte 0xE9 would otherwise widen to a huge number
      // instead of 233. Taking one byte as the length also keeps the loop moving.
      cp = static_cast<unsigned char>(s[i]);
      len = 1;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// An entry that is present but null counts as found; the caller refuses it by its type.
const Value& require_key(const Value& v, const char* key, const char* type) {
  const Value* found = v.find(key);
  if (!found) throw ValueError(std::string(type) + " space is missing '" + key + "'");
  return *found;
}

// The element count of `shape`, refused when it overflows or passes
// MAX_SPACE_ELEMENTS: such a space cannot be allocated, and a typo of a few
// digits must be an error, not an allocation that brings the process down.
int64_t checked_element_count(const Shape& shape, const std::string& what) {
  int64_t count = 1;
  for (int64_t d : shape) {
    if (d < 0) throw ValueError(what + " has a negative dimension in " + py_shape_repr(shape));
    // Divides instead of multiplying, so the test itself cannot overflow. With a limit of 100, a
    // count of 30 and a next dimension of 4, 30 is above 100 / 4 = 25 and the shape is refused. A
    // dimension of 0 skips the division and makes the count 0 from there on, though later negative
    // dimensions are still refused.
    if (d != 0 && count > MAX_SPACE_ELEMENTS / d)
      throw ValueError(what + " of shape " + py_shape_repr(shape) + " has more than " +
                       std::to_string(MAX_SPACE_ELEMENTS) + " elements");
    count *= d;
  }
  return count;
}

int64_t int_field(const Value& v, const char* key, int64_t fallback, const char* type) {
  const Value* found = v.find(key);
  // A null field counts as missing. A whole double such as 3.0 is accepted further down through
  // integral_scalar.
  if (!found || found->is_null()) return fallback;
  int64_t out;
  // true is no count: JSON's booleans are not numbers.
  if (found->is_bool() || !integral_scalar(*found, out))
    throw ValueError(std::string(type) + " space field '" + key + "' must be an int, got " +
                     py_repr(*found));
  return out;
}

NdArray bound_field(const Value& v, const char* key, double fallback) {
  const Value* found = v.find(key);
  // A missing bound becomes an array without dimensions, which broadcast later spreads over the
  // space's shape.
  if (!found || found->is_null()) return NdArray::full(DType::Float64, {}, fallback);
  try {
    return array_from_value(*found, DType::Float64);
  } catch (const ValueError& e) {
    throw ValueError("Box space field '" + std::string(key) + "' must be a number or nested list of numbers: " +
                     e.what());
  }
}

NdArray broadcast(const NdArray& a, const Shape& shape, const char* key) {
  if (a.shape() == shape) return a;
  // Only a single value is spread. A bound of shape (3,) for a space of shape (2, 3) is refused,
  // where NumPy's broadcasting would repeat the row.
  if (a.size() == 1) return NdArray::full(DType::Float64, shape, a.get(0));
  throw ValueError("Box space field '" + std::string(key) + "' has shape " +
                   py_shape_repr(a.shape()) + " but the space has shape " + py_shape_repr(shape));
}

}  // namespace

// ---- shared helpers ----------------------------------------------------------

NdArray array_from_value(const Value& value, std::optional<DType> dtype) {
  // An array skips the nested walk: it keeps its shape and, when no dtype is asked for, its
  // element type too.
  if (value.is_array()) {
    const NdArray& a = value.as_array();
    return dtype ? cast_rounded(a, *dtype) : a;
  }
  Nested n;
  collect_nested(value, 0, n);
  // [1, 2] gives Int64, [1, 2.5] Float64, [True, False] Bool and [True, 2] Int64. Input without
  // any values gives Float64, as NumPy does for an empty list.
  const DType inferred =
      n.any_float || n.values.empty() ? DType::Float64 : (n.all_bool ? DType::Bool : DType::Int64);
  NdArray out(inferred, n.shape);
  if (inferred == DType::Int64) {
    // Exact int64 values (doubles lose precision past 2^53).
    std::copy(n.ints.begin(), n.ints.end(), out.data<int64_t>());
  } else {
    for (size_t i = 0; i < n.values.size(); ++i) out.set(static_cast<int64_t>(i), n.values[i]);
  }
  return dtype ? cast_rounded(out, *dtype) : out;
}

// ---- Space -----------------------------------------------------------------

std::string Space::type_name() const {
  switch (kind()) {
    case SpaceKind::Box: return "Box";
    case SpaceKind::Discrete: return "Discrete";
    case SpaceKind::MultiDiscrete: return "MultiDiscrete";
    case SpaceKind::MultiBinary: return "MultiBinary";
    case SpaceKind::Tuple: return "Tuple";
    case SpaceKind::Dict: return "Dict";
    case SpaceKind::Text: return "Text";
  }
  return "Space";
}

SpacePtr Space::flatten() const {
  const int64_t n = flat_dim();
  // The bounds are collected in double and the Box constructor narrows them to float, the type in
  // which flatten_sample writes its rows.
  NdArray low(DType::Float64, {n}), high(DType::Float64, {n});
  flat_bounds(*this, low.data<double>(), high.data<double>());
  return std::make_shared<Box>(std::move(low), std::move(high), DType::Float32);
}

// This is the width in index form, the second length that unflatten_sample accepts besides
// flat_dim().
int64_t Space::flat_action_size() const { return index_dim(*this); }

NdArray Space::flatten_sample(const Value& sample) const {
  NdArray out(DType::Float32, {flat_dim()});
  // flatten_sample_into gets a bare pointer without a length and relies on room for flat_dim()
  // floats, which the line above provides.
  flatten_sample_into(sample, out.data<float>());
  return out;
}

SpacePtr Space::get_action_mask_space() const {
  return Box::make(0.0, 1.0, {flat_dim()}, DType::Float32);
}

NdArray Space::get_no_action_mask() const {
  // The same result that fit_mask gives for a null mask.
  return NdArray::full(DType::Float32, {flat_dim()}, 1.0);
}

NdArray Space::fit_mask(const Value& mask) const {
  NdArray out(DType::Float32, {flat_dim()});
  fit_into(*this, mask, out.data<float>());
  return out;
}

Value Space::expand_dims_of_batch(const Value& sample) const {
  // The batch axis goes in at the leaves: a Tuple or Dict keeps its structure, and each part gets
  // a leading dimension of its own.
  switch (kind()) {
    case SpaceKind::Tuple: {
      const auto& subs = static_cast<const TupleSpace*>(this)->spaces();
      const auto& items = sample.items();
      if (items.size() != subs.size())
        throw ValueError("Tuple sample has " + std::to_string(items.size()) + " parts, expected " +
                         std::to_string(subs.size()));
      Tuple out;
      for (size_t i = 0; i < subs.size(); ++i) out.items.push_back(subs[i]->expand_dims_of_batch(items[i]));
      return Value(std::move(out));
    }
    case SpaceKind::Dict: {
      const auto* self = static_cast<const DictSpace*>(this);
      Dict out;
      for (const auto& [key, part] : sample.as_dict()) {
        SpacePtr sub = self->get(key);
        // A key the space does not know still gets a batch axis: an array gains a leading
        // dimension, anything else is put in a list of one. unbatch_sample recognises both forms.
        if (sub) {
          out.set(key, sub->expand_dims_of_batch(part));
        } else if (part.is_array()) {
          out.set(key, Value(part.as_array().expand_dims0()));
        } else {
          out.set(key, Value(List{part}));
        }
      }
      return Value(std::move(out));
    }
    case SpaceKind::Discrete:
      // Gives an int64 array of shape (1,), the same layout that batch_samples produces for a
      // single Discrete sample.
      return Value(NdArray::from_vector(std::vector<int64_t>{as_index(sample, "Discrete")}, Shape{1}));
    case SpaceKind::Text: return Value(List{sample});
    default: {
      if (sample.is_array()) return Value(sample.as_array().expand_dims0());
      // The dtype is the one inferred from the sample, not the space's own.
      return Value(array_from_value(sample).expand_dims0());
    }
  }
}

Value Space::unbatch_sample(const Value& sample) const {
  switch (kind()) {
    case SpaceKind::Tuple: {
      const auto& subs = static_cast<const TupleSpace*>(this)->spaces();
      if (!sample.is_sequence() || sample.items().size() != subs.size())
        throw ValueError("cannot unbatch " + std::string(sample.kind_name()) + " for " + to_string());
      Tuple out;
      for (size_t i = 0; i < subs.size(); ++i) out.items.push_back(subs[i]->unbatch_sample(sample.items()[i]));
      return Value(std::move(out));
    }
    case SpaceKind::Dict: {
      const auto* self = static_cast<const DictSpace*>(this);
      if (!sample.is_dict())
        throw ValueError("cannot unbatch " + std::string(sample.kind_name()) + " for " + to_string());
      Dict out;
      for (const auto& [key, part] : sample.as_dict()) {
        // A key outside the space has no declared shape, so its batch axis is recognised by form
        // alone: an array whose first dimension is 1, or a sequence of one item. Anything else is
        // refused.
        SpacePtr sub = self->get(key);
        if (sub) {
          out.set(key, sub->unbatch_sample(part));
        } else if (part.is_array() && part.as_array().ndim() > 0 && part.as_array().shape()[0] == 1) {
          out.set(key, Value(part.as_array().row(0)));
        } else if (part.is_sequence() && part.items().size() == 1) {
          out.set(key, part.items()[0]);
        } else {
          throw ValueError("cannot unbatch the value under '" + key + "'");
        }
      }
      return Value(std::move(out));
    }
    case SpaceKind::Discrete: {
      // Only a batch of one (shape (1,) or (1, 1)) has a batch axis to drop;
      // a bare index has none, which is an error rather than a silent no-op.
      if (sample.is_array()) {
        const NdArray& a = sample.as_array();
        // The total size is tested beside the first dimension: shape (1, 1) yields its one value,
        // while (1, 3) goes on to the error below.
        if (a.ndim() >= 1 && a.shape()[0] == 1 && a.size() == 1) {
          if (dtype_is_float(a.dtype())) {
            if (!is_integral(a.get(0))) throw ValueError("Discrete sample is not integral");
            return Value(static_cast<int64_t>(a.get(0)));
          }
          return Value(a.get_int(0));
        }
      } else if (sample.is_sequence() && sample.items().size() == 1) {
        return Value(as_index(sample.items()[0], "Discrete"));
      }
      throw ValueError("cannot unbatch " + py_repr(sample) + " for " + to_string() +
                       ": no batch dimension of one");
    }
    case SpaceKind::Text: {
      if (sample.is_sequence() && sample.items().size() == 1) return sample.items()[0];
      throw ValueError("cannot unbatch " + std::string(sample.kind_name()) + " for " + to_string());
    }
    default: {
      NdArray a = sample.is_array() ? sample.as_array() : array_from_value(sample);
      // `want` is the shape of one sample without its batch axis. A MultiDiscrete sample has one
      // value per nvec entry and not flat_dim() values: nvec {2, 3} gives (2,), so the batch has
      // to have shape (1, 2).
      Shape want;
      if (kind() == SpaceKind::Box) want = static_cast<const Box*>(this)->shape();
      else want = {flat_dim() == 0 ? 0 : (kind() == SpaceKind::MultiDiscrete
                                             ? static_cast<int64_t>(static_cast<const MultiDiscrete*>(this)->nvec().size())
                                             : flat_dim())};
      Shape batched = want;
      batched.insert(batched.begin(), 1);
      if (a.shape() != batched)
        throw ValueError("cannot unbatch an array of shape " + py_shape_repr(a.shape()) + " for " +
                         to_string() + ": expected shape " + py_shape_repr(batched));
      return Value(a.row(0));
    }
  }
}

// The call is decided by the kind of `a`; each equals returns false when `b` turns out to be
// another kind.
bool operator==(const Space& a, const Space& b) { return a.equals(b); }

// ---- Box -------------------------------------------------------------------

Box::Box(NdArray low, NdArray high, DType dtype) : dtype_(dtype) {
  // A bound with a single value is spread over the other's shape. The ndim tests make the bound
  // that has dimensions the target: a low of shape (1,) and a high of shape () both end up as
  // (1,).
  if (low.shape() != high.shape()) {
    if (low.size() == 1 && high.ndim() > 0) low = NdArray::full(DType::Float64, high.shape(), low.get(0));
    else if (high.size() == 1 && low.ndim() > 0) high = NdArray::full(DType::Float64, low.shape(), high.get(0));
    else
      throw ValueError("Box low shape " + py_shape_repr(low.shape()) + " does not match high shape " +
                       py_shape_repr(high.shape()));
  }
  // Bounds are held as the space's dtype would hold them, widened to double,
  // so that members stored in that dtype compare exactly.
  low_ = NdArray(DType::Float64, low.shape());
  high_ = NdArray(DType::Float64, high.shape());
  const bool is_int = dtype_is_integer(dtype) || dtype == DType::Bool;
  const auto [lo, hi] = int_range(dtype);
  for (int64_t i = 0; i < low.size(); ++i) {
    double l = low.get(i), h = high.get(i);
    // Has to come before the clamps and the order test, since comparisons with NaN are false and
    // `l > h` would let it through.
    if (std::isnan(l) || std::isnan(h)) throw ValueError("Box bounds must not be NaN");
    if (is_int) {
      // Integer bounds move inwards to whole numbers, so 0.5 to 3.7 becomes 1 to 3. The clamp then
      // keeps them within the dtype, which also makes infinite bounds finite: for Int8 they become
      // -128 and 127.
      l = std::clamp(std::ceil(l), lo, hi);
      h = std::clamp(std::floor(h), lo, hi);
    } else if (dtype == DType::Float32) {
      // The bound takes the same rounding as the samples. A bound of 0.1 becomes the float nearest
      // to 0.1, and a Float32 sample of 0.1 then lies exactly on it.
      l = static_cast<float>(l);
      h = static_cast<float>(h);
    }
    // -0.0 and 0.0 bound the same set; keep one form so equal spaces compare equal.
    if (l == 0) l = 0.0;
    if (h == 0) h = 0.0;
    // Tested after the rounding: an integer Box from 0.2 to 0.8 contains no whole number, turns
    // into 1 to 0 and is refused here.
    if (l > h) throw ValueError("Box low must not exceed high (low " + py_repr(l) + ", high " + py_repr(h) + ")");
    low_.set(i, l);
    high_.set(i, h);
  }
}

SpacePtr Box::make(double low, double high, Shape shape, DType dtype) {
  return std::make_shared<Box>(NdArray::full(DType::Float64, shape, low),
                               NdArray::full(DType::Float64, shape, high), dtype);
}

SpacePtr Box::make(NdArray low, NdArray high, DType dtype) {
  return std::make_shared<Box>(std::move(low), std::move(high), dtype);
}

bool Box::is_bounded() const {
  // One infinite bound on either side is enough to return false. A Box without elements counts as
  // bounded.
  for (int64_t i = 0; i < low_.size(); ++i)
    if (std::isinf(low_.get(i)) || std::isinf(high_.get(i))) return false;
  return true;
}

bool Box::contains(const Value& sample) const {
  // Owns the array made from a number or list, so that `a` can point at it until the end of the
  // call. An array sample is read in place.
  std::optional<NdArray> converted;
  const NdArray* a;
  if (sample.is_array()) {
    a = &sample.as_array();
  } else if (sample.is_number() || sample.is_bool() || sample.is_sequence()) {
    try {
      converted = array_from_value(sample);
    } catch (const ValueError&) {
      // Input that cannot be turned into an array is simply no member, so the exception ends here.
      return false;
    }
    a = &*converted;
  } else {
    return false;
  }
  // Nothing is spread or reshaped: a bare number has shape () and belongs only to a Box of that
  // shape.
  if (a->shape() != shape()) return false;
  const bool int_space = dtype_is_integer(dtype_) || dtype_ == DType::Bool;
  const bool float_sample = dtype_is_float(a->dtype());
  const double* lo = low_.data<double>();
  const double* hi = high_.data<double>();
  // Float32 samples are read straight through their data pointer, other dtypes element by element
  // through get(). Both loops have to keep the same rules.
  if (a->dtype() == DType::Float32) {
    const float* d = a->data<float>();
    for (int64_t i = 0; i < a->size(); ++i) {
      const double v = d[i];
      // Written as a negated range so that NaN, which fails both comparisons, is refused.
      if (!(v >= lo[i] && v <= hi[i])) return false;
      if (int_space && !is_integral(v)) return false;
    }
    return true;
  }
  for (int64_t i = 0; i < a->size(); ++i) {
    const double v = a->get(i);
    if (!(v >= lo[i] && v <= hi[i])) return false;
    if (int_space && float_sample && !is_integral(v)) return false;
  }
  return true;
}

Value Box::sample(std::mt19937_64& rng) const {
  NdArray out(dtype_, shape());
  const bool is_int = dtype_is_integer(dtype_) || dtype_ == DType::Bool;
  std::normal_distribution<double> normal(0.0, 1.0);
  std::exponential_distribution<double> expo(1.0);
  for (int64_t i = 0; i < out.size(); ++i) {
    const double l = low_.get(i), h = high_.get(i);
    // The draw depends on which bounds are finite: uniform between two, an exponential distance
    // from a single one, and a standard normal when there is none.
    const bool has_low = std::isfinite(l), has_high = std::isfinite(h);
    double v;
    if (has_low && has_high) {
      // Integer Boxes come this way, because the constructor clamps their bounds to the dtype's
      // finite range. uniform_int_distribution includes both ends, so the high bound itself can be
      // drawn.
      if (is_int) {
        v = static_cast<double>(std::uniform_int_distribution<int64_t>(
            static_cast<int64_t>(l), static_cast<int64_t>(h))(rng));
      } else {
        v = l == h ? l : std::uniform_real_distribution<double>(l, h)(rng);
        // Keeps rounding inside the distribution from carrying the value past the high bound.
        v = std::min(v, h);
      }
    } else if (has_low) {
      v = l + expo(rng);
    } else if (has_high) {
      v = h - expo(rng);
    } else {
      v = normal(rng);
    }
    if (is_int) v = std::clamp(std::floor(v), l, h);
    out.set(i, v);
  }
  if (dtype_ == DType::Float32) {
    // Narrowing may round a value just inside a bound onto it, never past it.
    float* d = out.data<float>();
    for (int64_t i = 0; i < out.size(); ++i)
      d[i] = std::clamp(d[i], static_cast<float>(low_.get(i)), static_cast<float>(high_.get(i)));
  }
  return Value(std::move(out));
}

Value Box::convert_sample(const Value& sample) const {
  NdArray a;
  try {
    // The cast rounds for integer dtypes but does not look at the Box's bounds; values outside
    // them pass on to the caller.
    a = array_from_value(sample, dtype_);
  } catch (const ValueError& e) {
    throw ValueError("cannot coerce " + std::string(sample.kind_name()) + " into " + to_string() + ": " + e.what());
  }
  if (a.shape() == shape()) return Value(std::move(a));
  // The same number of values in another shape is taken in row order, so a flat list of 6 fits a
  // (2, 3) Box.
  if (a.size() == low_.size()) return Value(a.reshape(shape()));
  throw ValueError("cannot coerce a sample of shape " + py_shape_repr(a.shape()) + " into " + to_string());
}

Value Box::coerce_sample(const Value& sample) const {
  Value converted = convert_sample(sample);
  NdArray& a = converted.as_array();
  // Values outside are moved onto the nearer bound. NaN fails both comparisons and stays as it is.
  for (int64_t i = 0; i < a.size(); ++i) {
    const double v = a.get(i);
    if (v < low_.get(i)) {
      a.set(i, low_.get(i));
    } else if (v > high_.get(i)) {
      a.set(i, high_.get(i));
    }
  }
  return converted;
}

void Box::flatten_sample_into(const Value& sample, float* out) const {
  // Only the count is checked, so values outside the bounds are written as they are. low_ has the
  // space's shape, which makes its size the element count.
  write_floats(sample, low_.size(), out, "Box");
}

Value Box::unflatten_sample(const NdArray& flat) const { return unflatten_top(*this, flat); }

Value Box::to_value() const {
  auto bound = [&](const NdArray& b) -> Value {
    // A bound whose elements are all equal is written as one number, which space_from_value
    // spreads over `shape` again. An empty bound has no first element to represent it and is
    // written as an array.
    bool uniform = b.size() > 0;
    for (int64_t i = 1; i < b.size() && uniform; ++i) uniform = b.get(i) == b.get(0);
    const bool is_int = dtype_is_integer(dtype_) || dtype_ == DType::Bool;
    if (uniform) return is_int ? Value(static_cast<int64_t>(b.get(0))) : Value(b.get(0));
    if (is_int) return Value(b.astype(DType::Int64));
    return Value(b);
  };
  List shape_list;
  for (int64_t d : shape()) shape_list.emplace_back(d);
  return Value::dict({{"type", "Box"},
                      {"low", bound(low_)},
                      {"high", bound(high_)},
                      {"shape", Value(std::move(shape_list))},
                      {"dtype", std::string(dtype_name(dtype_))}});
}

std::string Box::to_string() const {
  auto bound_text = [&](const NdArray& b) {
    bool uniform = b.size() > 0;
    for (int64_t i = 1; i < b.size() && uniform; ++i) uniform = b.get(i) == b.get(0);
    if (uniform) return numpy_scalar_str(b.get(0), dtype_);
    // Bounds are stored as doubles; turning them back into the space's dtype first makes the text
    // show that dtype's digits.
    return numpy_str(b.astype(dtype_));
  };
  return "Box(" + bound_text(low_) + ", " + bound_text(high_) + ", " + py_shape_repr(shape()) + ", " +
         std::string(dtype_name(dtype_)) + ")";
}

bool Box::equals(const Space& other) const {
  const auto* o = dynamic_cast<const Box*>(&other);
  // Bounds are compared as the constructor left them, so an integer Box from 0.5 to 3.7 equals one
  // from 1 to 3 of the same dtype.
  return o && o->dtype_ == dtype_ && o->low_ == low_ && o->high_ == high_;
}

// ---- Discrete --------------------------------------------------------------

Discrete::Discrete(int64_t n, int64_t start) : n_(n), start_(start) {
  // argmax and the draw from 0 to n - 1 both rely on at least one member.
  if (n <= 0) throw ValueError("Discrete n must be positive, got " + std::to_string(n));
  // Masks and one-hot forms hold n elements.
  if (n > MAX_SPACE_ELEMENTS)
    throw ValueError("Discrete n must be at most " + std::to_string(MAX_SPACE_ELEMENTS) + ", got " + std::to_string(n));
  // Members, bounds and masks are computed as start + index.
  if (start > std::numeric_limits<int64_t>::max() - n)
    throw ValueError("Discrete start + n must be at most " + std::to_string(std::numeric_limits<int64_t>::max()) +
                     ", got start " + std::to_string(start) + " and n " + std::to_string(n));
}

SpacePtr Discrete::make(int64_t n, int64_t start) { return std::make_shared<Discrete>(n, start); }

bool Discrete::contains(const Value& sample) const {
  int64_t v;
  if (sample.is_int() || sample.is_bool()) {
    v = sample.as_int();
  } else if (sample.is_array()) {
    const NdArray& a = sample.as_array();
    // Floats are refused even when they are whole, unlike in convert_sample. Integer arrays of
    // shape () and (1,) can be members, one of shape (1, 1) cannot.
    if (a.size() != 1 || a.ndim() > 1 || dtype_is_float(a.dtype())) return false;
    v = a.get_int(0);
  } else {
    return false;
  }
  // The sum cannot overflow, because the constructor has refused every start for which it would.
  return v >= start_ && v < start_ + n_;
}

Value Discrete::sample(std::mt19937_64& rng) const {
  return Value(start_ + std::uniform_int_distribution<int64_t>(0, n_ - 1)(rng));
}

Value Discrete::convert_sample(const Value& sample) const {
  if (sample.is_int() || sample.is_bool()) return Value(sample.as_int());
  double d;
  if (sample.is_double()) {
    d = sample.as_double();
  } else if (sample.is_array() && sample.as_array().size() == 1) {
    const NdArray& a = sample.as_array();
    if (!dtype_is_float(a.dtype())) return Value(a.get_int(0));
    d = a.get(0);
  } else if (sample.is_sequence() && sample.items().size() == 1) {
    // A list of one is unwrapped by recursion, so [[2]] gives 2 as well.
    return convert_sample(sample.items()[0]);
  } else {
    throw ValueError("cannot coerce " + std::string(sample.kind_name()) + " into " + to_string());
  }
  if (!std::isfinite(d)) throw ValueError("cannot coerce " + py_repr(d) + " into " + to_string());
  // Halves go to the even neighbour, so 2.5 gives 2. Whether the number is a member is not checked
  // here.
  return Value(static_cast<int64_t>(std::nearbyint(d)));
}

Value Discrete::coerce_sample(const Value& sample) const {
  const int64_t v = convert_sample(sample).as_int();
  // The last member is start + n - 1. With n 3 and start 5, a sample of 9 becomes 7 and a sample
  // of 1 becomes 5.
  return Value(std::clamp(v, start_, start_ + n_ - 1));
}

void Discrete::flatten_sample_into(const Value& sample, float* out) const {
  // Slots count from 0 whatever the start is: with n 3 and start 5, the sample 6 has idx 1 and
  // writes 0, 1, 0.
  const int64_t idx = as_index(sample, "Discrete") - start_;
  if (idx < 0 || idx >= n_)
    throw ValueError("Discrete sample " + std::to_string(idx + start_) + " is outside " + to_string());
  std::fill(out, out + n_, 0.0f);
  out[idx] = 1.0f;
}

Value Discrete::unflatten_sample(const NdArray& flat) const { return unflatten_top(*this, flat); }

Value Discrete::to_value() const {
  return Value::dict({{"type", "Discrete"}, {"n", n_}, {"start", start_}});
}

std::string Discrete::to_string() const {
  // A start of 0 is left out of the text, and SpaceTextParser assumes 0 when it finds none.
  if (start_ == 0) return "Discrete(" + std::to_string(n_) + ")";
  return "Discrete(" + std::to_string(n_) + ", start=" + std::to_string(start_) + ")";
}

bool Discrete::equals(const Space& other) const {
  const auto* o = dynamic_cast<const Discrete*>(&other);
  return o && o->n_ == n_ && o->start_ == start_;
}

// ---- MultiDiscrete ---------------------------------------------------------

MultiDiscrete::MultiDiscrete(std::vector<int64_t> nvec, DType dtype) : nvec_(std::move(nvec)), dtype_(dtype) {
  if (!dtype_is_integer(dtype))
    throw ValueError("MultiDiscrete dtype must be an integer type, got " + std::string(dtype_name(dtype)));
  int64_t total = 0;
  for (int64_t n : nvec_) {
    if (n <= 0) throw ValueError("MultiDiscrete nvec entries must be positive, got " + std::to_string(n));
    // Compares with what is left of the limit instead of adding first, so the sum cannot overflow.
    // The limit applies to the sum because the one-hot form has a slot for each choice of each
    // entry: nvec {3, 4} takes 7.
    if (n > MAX_SPACE_ELEMENTS - total)
      throw ValueError("MultiDiscrete nvec must sum to at most " + std::to_string(MAX_SPACE_ELEMENTS) +
                       " choices, got an entry of " + std::to_string(n));
    total += n;
  }
}

SpacePtr MultiDiscrete::make(std::vector<int64_t> nvec, DType dtype) {
  return std::make_shared<MultiDiscrete>(std::move(nvec), dtype);
}

int64_t MultiDiscrete::flat_dim() const {
  int64_t n = 0;
  for (int64_t k : nvec_) n += k;
  return n;
}

bool MultiDiscrete::contains(const Value& sample) const {
  NdArray a;
  try {
    a = sample.is_array() ? sample.as_array() : array_from_value(sample);
  } catch (const ValueError&) {
    return false;
  }
  if (a.ndim() != 1 || a.size() != static_cast<int64_t>(nvec_.size())) return false;
  const bool float_sample = dtype_is_float(a.dtype());
  for (int64_t i = 0; i < a.size(); ++i) {
    // Whole numbers in float form count as members: [1.0, 2.0] belongs to nvec {2, 3}, while [0.5,
    // 2.0] does not. is_integral also keeps NaN and infinity away from the cast below.
    if (float_sample && !is_integral(a.get(i))) return false;
    const int64_t v = float_sample ? static_cast<int64_t>(a.get(i)) : a.get_int(i);
    if (v < 0 || v >= nvec_[static_cast<size_t>(i)]) return false;
  }
  return true;
}

Value MultiDiscrete::sample(std::mt19937_64& rng) const {
  NdArray out(dtype_, {static_cast<int64_t>(nvec_.size())});
  for (size_t i = 0; i < nvec_.size(); ++i)
    out.set(static_cast<int64_t>(i),
            static_cast<double>(std::uniform_int_distribution<int64_t>(0, nvec_[i] - 1)(rng)));
  return Value(std::move(out));
}

Value MultiDiscrete::convert_sample(const Value& sample) const {
  NdArray a;
  try {
    a = array_from_value(sample, dtype_);
  } catch (const ValueError& e) {
    throw ValueError("cannot coerce " + std::string(sample.kind_name()) + " into " + to_string() + ": " + e.what());
  }
  // Only the count has to fit; the reshape below then drops extra dimensions, so a (1, 2) array
  // fits an nvec of two entries.
  if (a.size() != static_cast<int64_t>(nvec_.size()))
    throw ValueError("cannot coerce a sample of shape " + py_shape_repr(a.shape()) + " into " + to_string());
  return Value(a.reshape({a.size()}));
}

Value MultiDiscrete::coerce_sample(const Value& sample) const {
  Value converted = convert_sample(sample);
  NdArray& a = converted.as_array();
  // Each entry has its own upper limit: with nvec {2, 5} the sample {4, 4} becomes {1, 4}.
  for (int64_t i = 0; i < a.size(); ++i)
    a.set(i, static_cast<double>(std::clamp<int64_t>(a.get_int(i), 0, nvec_[static_cast<size_t>(i)] - 1)));
  return converted;
}

void MultiDiscrete::flatten_sample_into(const Value& sample, float* out) const {
  NdArray converted;
  const NdArray* a;
  if (sample.is_array()) {
    a = &sample.as_array();
  } else {
    converted = array_from_value(sample);
    a = &converted;
  }
  if (a->size() != static_cast<int64_t>(nvec_.size()))
    throw ValueError("MultiDiscrete sample has " + std::to_string(a->size()) + " values, expected " +
                     std::to_string(nvec_.size()));
  for (size_t i = 0; i < nvec_.size(); ++i) {
    const int64_t v = a->get_int(static_cast<int64_t>(i));
    // The value is used as an offset into `out` below, so it has to be tested first; otherwise the
    // write could land outside this entry's slots.
    if (v < 0 || v >= nvec_[i])
      throw ValueError("MultiDiscrete sample value " + std::to_string(v) + " is outside " + to_string());
    // The entries' one-hot blocks follow each other: with nvec {2, 3} the sample {1, 0} writes 0,
    // 1 and then 1, 0, 0.
    std::fill(out, out + nvec_[i], 0.0f);
    out[v] = 1.0f;
    out += nvec_[i];
  }
}

Value MultiDiscrete::unflatten_sample(const NdArray& flat) const { return unflatten_top(*this, flat); }

Value MultiDiscrete::to_value() const {
  List nv;
  for (int64_t n : nvec_) nv.emplace_back(n);
  return Value::dict({{"type", "MultiDiscrete"}, {"nvec", Value(std::move(nv))}, {"dtype", std::string(dtype_name(dtype_))}});
}

std::string MultiDiscrete::to_string() const {
  // numpy_str separates the numbers by spaces, which is why the parser's array_text treats commas
  // as optional. The dtype is not part of this text.
  return "MultiDiscrete(" + numpy_str(NdArray::from_vector(nvec_, Shape{static_cast<int64_t>(nvec_.size())})) + ")";
}

bool MultiDiscrete::equals(const Space& other) const {
  const auto* o = dynamic_cast<const MultiDiscrete*>(&other);
  return o && o->nvec_ == nvec_ && o->dtype_ == dtype_;
}

// ---- MultiBinary -----------------------------------------------------------

MultiBinary::MultiBinary(int64_t n) : n_(n) {
  if (n <= 0) throw ValueError("MultiBinary n must be positive, got " + std::to_string(n));
  if (n > MAX_SPACE_ELEMENTS)
    throw ValueError("MultiBinary n must be at most " + std::to_string(MAX_SPACE_ELEMENTS) + ", got " + std::to_string(n));
}

SpacePtr MultiBinary::make(int64_t n) { return std::make_shared<MultiBinary>(n); }

bool MultiBinary::contains(const Value& sample) const {
  NdArray a;
  try {
    a = sample.is_array() ? sample.as_array() : array_from_value(sample);
  } catch (const ValueError&) {
    return false;
  }
  if (a.ndim() != 1 || a.size() != n_) return false;
  for (int64_t i = 0; i < n_; ++i) {
    const double v = a.get(i);
    // Samples of any numeric dtype are compared by value, so True and 1.0 count as 1. 0.5 and NaN
    // differ from both numbers and are refused.
    if (v != 0.0 && v != 1.0) return false;
  }
  return true;
}

Value MultiBinary::sample(std::mt19937_64& rng) const {
  NdArray out(DType::Int8, {n_});
  std::uniform_int_distribution<int> bit(0, 1);
  for (int64_t i = 0; i < n_; ++i) out.set(i, bit(rng));
  return Value(std::move(out));
}

Value MultiBinary::convert_sample(const Value& sample) const {
  NdArray a;
  try {
    // The cast to Int8 rounds floats, 0.7 to 1 and 0.5 to 0. Other whole numbers such as 5 survive
    // this step and are reduced by coerce_sample.
    a = array_from_value(sample, DType::Int8);
  } catch (const ValueError& e) {
    throw ValueError("cannot coerce " + std::string(sample.kind_name()) + " into " + to_string() + ": " + e.what());
  }
  if (a.size() != n_)
    throw ValueError("cannot coerce a sample of shape " + py_shape_repr(a.shape()) + " into " + to_string());
  return Value(a.reshape({n_}));
}

Value MultiBinary::coerce_sample(const Value& sample) const {
  Value converted = convert_sample(sample);
  NdArray& a = converted.as_array();
  // Anything above 0 becomes 1 and the rest 0: 5 gives 1 and -3 gives 0.
  for (int64_t i = 0; i < a.size(); ++i) a.set(i, a.get(i) > 0.0 ? 1.0 : 0.0);
  return converted;
}

void MultiBinary::flatten_sample_into(const Value& sample, float* out) const {
  // Values are written as they come and are not reduced to 0 or 1.
  write_floats(sample, n_, out, "MultiBinary");
}

Value MultiBinary::unflatten_sample(const NdArray& flat) const { return unflatten_top(*this, flat); }

Value MultiBinary::to_value() const { return Value::dict({{"type", "MultiBinary"}, {"n", n_}}); }

std::string MultiBinary::to_string() const { return "MultiBinary(" + std::to_string(n_) + ")"; }

bool MultiBinary::equals(const Space& other) const {
  const auto* o = dynamic_cast<const MultiBinary*>(&other);
  return o && o->n_ == n_;
}

// ---- Tuple -----------------------------------------------------------------

TupleSpace::TupleSpace(std::vector<SpacePtr> spaces) : spaces_(std::move(spaces)) {
  // With nulls ruled out here, the other methods follow the part pointers without testing them.
  for (const auto& s : spaces_)
    if (!s) throw ValueError("Tuple space parts must not be null");
}

SpacePtr TupleSpace::make(std::vector<SpacePtr> spaces) { return std::make_shared<TupleSpace>(std::move(spaces)); }

int64_t TupleSpace::flat_dim() const {
  int64_t n = 0;
  // The width is added up anew on each call, down through nested parts.
  for (const auto& s : spaces_) n += s->flat_dim();
  return n;
}

bool TupleSpace::contains(const Value& sample) const {
  if (!sample.is_sequence()) return false;
  const auto& items = sample.items();
  if (items.size() != spaces_.size()) return false;
  for (size_t i = 0; i < items.size(); ++i)
    if (!spaces_[i]->contains(items[i])) return false;
  return true;
}

Value TupleSpace::sample(std::mt19937_64& rng) const {
  Tuple out;
  out.items.reserve(spaces_.size());
  // The parts draw from one generator in turn, so the order of the parts affects which numbers
  // each of them gets for a given seed.
  for (const auto& s : spaces_) out.items.push_back(s->sample(rng));
  return Value(std::move(out));
}

Value TupleSpace::convert_sample(const Value& sample) const {
  if (!sample.is_sequence() || sample.items().size() != spaces_.size())
    throw ValueError("cannot coerce " + std::string(sample.kind_name()) + " into " + to_string() +
                     ": expected a sequence of " + std::to_string(spaces_.size()) + " parts");
  // A list or a tuple may come in, but a Tuple goes out; coerce_sample relies on that when it
  // calls as_tuple().
  Tuple out;
  for (size_t i = 0; i < spaces_.size(); ++i) out.items.push_back(spaces_[i]->convert_sample(sample.items()[i]));
  return Value(std::move(out));
}

Value TupleSpace::coerce_sample(const Value& sample) const {
  Value converted = convert_sample(sample);
  auto& items = converted.as_tuple().items;
  // Each part's coerce_sample converts once more by itself. The conversion above is what
  // guarantees as many items as there are parts.
  for (size_t i = 0; i < spaces_.size(); ++i) items[i] = spaces_[i]->coerce_sample(items[i]);
  return converted;
}

void TupleSpace::flatten_sample_into(const Value& sample, float* out) const {
  if (!sample.is_sequence() || sample.items().size() != spaces_.size())
    throw ValueError("Tuple sample must be a sequence of " + std::to_string(spaces_.size()) + " parts, got " +
                     std::string(sample.kind_name()));
  for (size_t i = 0; i < spaces_.size(); ++i) {
    spaces_[i]->flatten_sample_into(sample.items()[i], out);
    // The next part starts right behind this one's full width, where flat_bounds and unflatten_at
    // expect it as well.
    out += spaces_[i]->flat_dim();
  }
}

Value TupleSpace::unflatten_sample(const NdArray& flat) const { return unflatten_top(*this, flat); }

Value TupleSpace::to_value() const {
  List parts;
  for (const auto& s : spaces_) parts.push_back(s->to_value());
  return Value::dict({{"type", "Tuple"}, {"spaces", Value(std::move(parts))}});
}

std::string TupleSpace::to_string() const {
  std::string out = "Tuple(";
  for (size_t i = 0; i < spaces_.size(); ++i) {
    if (i) out += ", ";
    out += spaces_[i]->to_string();
  }
  return out + ")";
}

bool TupleSpace::equals(const Space& other) const {
  const auto* o = dynamic_cast<const TupleSpace*>(&other);
  if (!o || o->spaces_.size() != spaces_.size()) return false;
  // Parts are compared by position, so the same parts in another order make a different space.
  for (size_t i = 0; i < spaces_.size(); ++i)
    if (!spaces_[i]->equals(*o->spaces_[i])) return false;
  return true;
}

// ---- Dict ------------------------------------------------------------------

DictSpace::DictSpace(Entries spaces) : spaces_(std::move(spaces)) {
  // The views point at the keys inside spaces_, which does not change while `seen` is in use, so
  // no key is copied for the check.
  std::unordered_set<std::string_view> seen;
  seen.reserve(spaces_.size());
  for (const auto& [key, part] : spaces_) {
    if (!part) throw ValueError("Dict space part " + quoted(key) + " must not be null");
    if (!seen.insert(key).second) throw ValueError("Dict space has the key " + quoted(key) + " twice");
  }
}

SpacePtr DictSpace::make(Entries spaces) { return std::make_shared<DictSpace>(std::move(spaces)); }

SpacePtr DictSpace::get(const std::string& key) const {
  // Scans from the front. A nullptr result means the key is absent, and callers such as
  // expand_dims_of_batch use it to recognise keys outside the space.
  for (const auto& [k, s] : spaces_)
    if (k == key) return s;
  return nullptr;
}

SpacePtr DictSpace::at(const std::string& key) const {
  // For callers that need the entry: an absent key is a KeyError here, where get returns nullptr.
  SpacePtr s = get(key);
  if (!s) throw KeyError(quoted(key));
  return s;
}

std::vector<std::string> DictSpace::keys() const {
  std::vector<std::string> out;
  out.reserve(spaces_.size());
  for (const auto& e : spaces_) out.push_back(e.first);
  return out;
}

int64_t DictSpace::flat_dim() const {
  int64_t n = 0;
  for (const auto& e : spaces_) n += e.second->flat_dim();
  return n;
}

bool DictSpace::contains(const Value& sample) const {
  // With equal counts and the space's keys unique, finding every space key below also rules out
  // extra keys in the sample. The order of the sample does not matter.
  if (!sample.is_dict() || sample.as_dict().size() != spaces_.size()) return false;
  for (const auto& [key, s] : spaces_) {
    const Value* part = sample.find(key);
    if (!part || !s->contains(*part)) return false;
  }
  return true;
}

Value DictSpace::sample(std::mt19937_64& rng) const {
  Dict out;
  for (const auto& [key, s] : spaces_) out.set(key, s->sample(rng));
  return Value(std::move(out));
}

Value DictSpace::convert_sample(const Value& sample) const {
  if (!sample.is_dict())
    throw ValueError("cannot coerce " + std::string(sample.kind_name()) + " into " + to_string() + ": expected a dict");
  // Known keys in the space's order, coerced; other keys are kept as given.
  Dict out;
  // A space key that the sample lacks is left out without an error, so a partial dict can be
  // converted; contains and flatten_sample_into insist on every key.
  for (const auto& [key, s] : spaces_)
    if (const Value* part = sample.find(key)) out.set(key, s->convert_sample(*part));
  for (const auto& [key, part] : sample.as_dict())
    if (!get(key)) out.set(key, part);
  return Value(std::move(out));
}

Value DictSpace::coerce_sample(const Value& sample) const {
  Value converted = convert_sample(sample);
  Dict& d = converted.as_dict();
  // Entries outside the space stay as convert_sample left them, and space keys the sample lacks
  // are passed over.
  for (const auto& [key, s] : spaces_)
    if (auto part = d.find(key); part != d.end()) part->second = s->coerce_sample(part->second);
  return converted;
}

void DictSpace::flatten_sample_into(const Value& sample, float* out) const {
  if (!sample.is_dict())
    throw ValueError("Dict sample must be a dict, got " + std::string(sample.kind_name()));
  const Dict& d = sample.as_dict();
  // `i` is the slot the key would have if the sample followed the space's order. When another key
  // sits there, find looks for it, so a sample {b, a} gives the same row as {a, b}: output order
  // comes from the space. Extra keys in the sample are not written.
  size_t i = 0;
  for (const auto& [key, s] : spaces_) {
    // Samples are nearly always in the space's order: try that slot first.
    auto it = i < d.size() && (d.begin() + static_cast<std::ptrdiff_t>(i))->first == key
                  ? d.begin() + static_cast<std::ptrdiff_t>(i)
                  : d.find(key);
    ++i;
    if (it == d.end()) throw ValueError("Dict sample is missing the key " + quoted(key));
    s->flatten_sample_into(it->second, out);
    out += s->flat_dim();
  }
}

Value DictSpace::unflatten_sample(const NdArray& flat) const { return unflatten_top(*this, flat); }

Value DictSpace::to_value() const {
  Dict parts;
  for (const auto& [key, s] : spaces_) parts.set(key, s->to_value());
  return Value::dict({{"type", "Dict"}, {"spaces", Value(std::move(parts))}});
}

std::string DictSpace::to_string() const {
  std::string out = "Dict(";
  for (size_t i = 0; i < spaces_.size(); ++i) {
    if (i) out += ", ";
    out += py_repr(Value(spaces_[i].first)) + ": " + spaces_[i].second->to_string();
  }
  return out + ")";
}

bool DictSpace::equals(const Space& other) const {
  const auto* o = dynamic_cast<const DictSpace*>(&other);
  if (!o || o->spaces_.size() != spaces_.size()) return false;
  // Compared by key and not by position, so two Dict spaces with the same entries in another order
  // are equal, although their flattened rows are laid out differently.
  for (const auto& [key, s] : spaces_) {
    SpacePtr t = o->get(key);
    if (!t || !s->equals(*t)) return false;
  }
  return true;
}

// ---- Text ------------------------------------------------------------------

Text::Text(int64_t max_length, int64_t min_length) : max_length_(max_length), min_length_(min_length) {
  // Together with the test below this ensures that max_length is not negative either, which the
  // buffer sizes depend on.
  if (min_length < 0) throw ValueError("Text min_length must not be negative, got " + std::to_string(min_length));
  if (max_length < min_length)
    throw ValueError("Text max_length (" + std::to_string(max_length) + ") must not be below min_length (" +
                     std::to_string(min_length) + ")");
}

SpacePtr Text::make(int64_t max_length, int64_t min_length) { return std::make_shared<Text>(max_length, min_length); }

bool Text::contains(const Value& sample) const {
  if (!sample.is_string()) return false;
  // Length counts code points and not bytes: U+00E9 takes two bytes in UTF-8 and counts as one.
  const auto n = static_cast<int64_t>(code_points(sample.as_string()).size());
  return n >= min_length_ && n <= max_length_;
}

Value Text::sample(std::mt19937_64& rng) const {
  static constexpr char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const int64_t len = std::uniform_int_distribution<int64_t>(min_length_, max_length_)(rng);
  // sizeof includes the closing NUL and the distribution includes its upper end, so 2 is taken
  // off: 62 characters make a sizeof of 63 and a last index of 61.
  std::uniform_int_distribution<size_t> pick(0, sizeof(kChars) - 2);
  std::string s;
  s.reserve(static_cast<size_t>(len));
  for (int64_t i = 0; i < len; ++i) s += kChars[pick(rng)];
  return Value(std::move(s));
}

Value Text::convert_sample(const Value& sample) const {
  if (sample.is_string()) return sample;
  throw ValueError("cannot coerce " + std::string(sample.kind_name()) + " into " + to_string());
}

// The length is not corrected: text that is too long comes back unchanged, and flatten_sample_into
// refuses it.
Value Text::coerce_sample(const Value& sample) const { return convert_sample(sample); }

void Text::flatten_sample_into(const Value& sample, float* out) const {
  if (!sample.is_string()) throw ValueError("Text sample must be a str, got " + std::string(sample.kind_name()));
  const auto cps = code_points(sample.as_string());
  if (static_cast<int64_t>(cps.size()) > max_length_)
    throw ValueError("Text sample of length " + std::to_string(cps.size()) + " is longer than " + to_string());
  // Fills the unused tail with the 0 that unflatten_at skips: with max_length 5, "ab" becomes 97,
  // 98, 0, 0, 0. Code points stay below 2^24, so a float holds them exactly.
  std::fill(out, out + max_length_, 0.0f);
  for (size_t i = 0; i < cps.size(); ++i) out[i] = static_cast<float>(cps[i]);
}

Value Text::unflatten_sample(const NdArray& flat) const { return unflatten_top(*this, flat); }

Value Text::to_value() const {
  return Value::dict({{"type", "Text"}, {"max_length", max_length_}, {"min_length", min_length_}});
}

std::string Text::to_string() const {
  // The text gives the minimum first while the constructor takes the maximum first; the parser
  // reads in this order and swaps them back.
  return "Text(" + std::to_string(min_length_) + ", " + std::to_string(max_length_) + ")";
}

bool Text::equals(const Space& other) const {
  const auto* o = dynamic_cast<const Text*>(&other);
  return o && o->max_length_ == max_length_ && o->min_length_ == min_length_;
}

// ---- JSON form -------------------------------------------------------------

SpacePtr space_from_value(const Value& value) {
  // The decoded JSON goes through this function again. Parts of a Tuple or Dict come the same way,
  // so a part may itself be given as JSON text.
  if (value.is_string()) return space_from_value(json_loads(value.as_string()));
  if (!value.is_dict())
    throw ValueError("a space must be given as a dict with a 'type', got " + std::string(value.kind_name()));
  const Value& type_v = require_key(value, "type", "a");
  if (!type_v.is_string()) throw ValueError("space field 'type' must be a str, got " + py_repr(type_v));
  const std::string& type = type_v.as_string();

  if (type == "Box") {
    DType dtype = DType::Float32;
    if (const Value* d = value.find("dtype"); d && !d->is_null()) {
      if (!d->is_string()) throw ValueError("Box space field 'dtype' must be a str, got " + py_repr(*d));
      dtype = dtype_from_name(d->as_string());
    }
    NdArray low = bound_field(value, "low", 0.0);
    NdArray high = bound_field(value, "high", 1.0);
    Shape shape;
    if (const Value* s = value.find("shape"); s && !s->is_null()) {
      if (s->is_int()) {
        // A bare int means one dimension, so 3 stands for (3,). A negative one is refused by
        // checked_element_count below.
        shape = {s->as_int()};
      } else if (s->is_sequence()) {
        for (const auto& d : s->items()) {
          int64_t n;
          // `n` has no value until integral_scalar succeeds, so the order of the two tests
          // matters.
          if (!integral_scalar(d, n) || n < 0)
            throw ValueError("Box space field 'shape' must list non-negative ints, got " + py_repr(*s));
          shape.push_back(n);
        }
      } else {
        throw ValueError("Box space field 'shape' must be a list of ints, got " + py_repr(*s));
      }
    } else {
      // Without a shape the bounds supply it: low's if it has dimensions, else high's. Two plain
      // numbers give the shape ().
      shape = low.ndim() > 0 ? low.shape() : high.shape();
    }
    // Has to come before broadcast, which allocates an array of this shape for a bound given as a
    // single number.
    checked_element_count(shape, "Box space");
    return std::make_shared<Box>(broadcast(low, shape, "low"), broadcast(high, shape, "high"), dtype);
  }
  if (type == "Discrete") {
    return std::make_shared<Discrete>(int_field(value, "n", 2, "Discrete"), int_field(value, "start", 0, "Discrete"));
  }
  if (type == "MultiDiscrete") {
    std::vector<int64_t> nvec{2, 2};
    if (const Value* nv = value.find("nvec"); nv && !nv->is_null()) {
      NdArray a;
      try {
        a = array_from_value(*nv);
      } catch (const ValueError&) {
        throw ValueError("MultiDiscrete space field 'nvec' must be a list of ints, got " + py_repr(*nv));
      }
      // The default {2, 2} applies only when the field is missing or null. A given list replaces
      // it, and an empty list gives an nvec without entries.
      nvec.clear();
      for (int64_t i = 0; i < a.size(); ++i) {
        // A mixed list such as [2, 3.0] arrives as doubles, so wholeness is judged by value and
        // not by type.
        if (!is_integral(a.get(i)))
          throw ValueError("MultiDiscrete space field 'nvec' must be a list of ints, got " + py_repr(*nv));
        nvec.push_back(static_cast<int64_t>(a.get(i)));
      }
    }
    DType dtype = DType::Int64;
    if (const Value* d = value.find("dtype"); d && !d->is_null()) {
      if (!d->is_string()) throw ValueError("MultiDiscrete space field 'dtype' must be a str, got " + py_repr(*d));
      dtype = dtype_from_name(d->as_string());
    }
    return std::make_shared<MultiDiscrete>(std::move(nvec), dtype);
  }
  if (type == "MultiBinary") {
    return std::make_shared<MultiBinary>(int_field(value, "n", 2, "MultiBinary"));
  }
  if (type == "Tuple") {
    std::vector<SpacePtr> parts;
    if (const Value* s = value.find("spaces"); s && !s->is_null()) {
      if (!s->is_sequence()) throw ValueError("Tuple space field 'spaces' must be a list, got " + std::string(s->kind_name()));
      for (const auto& item : s->items()) parts.push_back(space_from_value(item));
    }
    return std::make_shared<TupleSpace>(std::move(parts));
  }
  if (type == "Dict") {
    DictSpace::Entries parts;
    if (const Value* s = value.find("spaces"); s && !s->is_null()) {
      if (!s->is_dict()) throw ValueError("Dict space field 'spaces' must be a dict, got " + std::string(s->kind_name()));
      for (const auto& [key, item] : s->as_dict()) {
        // Each level puts its own key in front, so an error deep inside reads like a path: part
        // 'a', then part 'b', then the cause.
        try {
          parts.emplace_back(key, space_from_value(item));
        } catch (const ValueError& e) {
          throw ValueError("Dict space part " + quoted(key) + ": " + e.what());
        }
      }
    }
    return std::make_shared<DictSpace>(std::move(parts));
  }
  if (type == "Text") {
    return std::make_shared<Text>(int_field(value, "max_length", 16, "Text"), int_field(value, "min_length", 1, "Text"));
  }
  throw ValueError("unknown space type " + quoted(type));
}

// ---- text form -------------------------------------------------------------

namespace {

// Recursive descent over the text form; every error names the position.
class SpaceTextParser {
 public:
  // Keeps a view of the text and not a copy, so the text has to outlive the parser.
  explicit SpaceTextParser(std::string_view text) : s_(text) {}

  SpacePtr document() {
    SpacePtr space = parse_space(0);
    skip_ws();
    // The whole text has to be used up: "Discrete(3) x" is an error although a complete space was
    // read.
    if (pos_ != s_.size()) fail("unexpected text after the space");
    return space;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    // At most the first 200 characters are quoted, which bounds the message for long texts; substr
    // copes with shorter ones by itself.
    throw ValueError("cannot read space text at position " + std::to_string(pos_) + ": " + what + " in '" +
                     std::string(s_.substr(0, 200)) + "'");
  }

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\t')) ++pos_;
  }

  bool peek(char c) {
    // White space is skipped whatever the answer, so `pos_` may move even on false. The character
    // asked for is not consumed; after a true answer it sits at `pos_`, which is why callers step
    // over it with a bare ++pos_.
    skip_ws();
    return pos_ < s_.size() && s_[pos_] == c;
  }

  void expect(char c) {
    if (!peek(c)) fail(std::string("expected '") + c + "'");
    ++pos_;
  }

  std::string word() {
    skip_ws();
    // The cast in the loop below is needed because isalnum is undefined for negative values, which
    // a signed char holds for bytes outside ASCII.
    const size_t start = pos_;
    while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_')) ++pos_;
    if (start == pos_) fail("expected a name");
    return std::string(s_.substr(start, pos_ - start));
  }

  double number() {
    skip_ws();
    const size_t start = pos_;
    // Collects everything that could belong to a number and leaves the verdict on the whole token
    // to from_chars. Letters are let in for "inf" and for exponents such as 1e-05.
    while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.' ||
                                s_[pos_] == '-' || s_[pos_] == '+'))
      ++pos_;
    std::string_view tok = s_.substr(start, pos_ - start);
    // The minus is taken off here and applied at the end. A plus stays in the token, and since
    // from_chars accepts no leading plus, "+1" is refused.
    const bool neg = !tok.empty() && tok[0] == '-';
    std::string_view body = neg ? tok.substr(1) : tok;
    if (body == "inf") return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    double v = 0;
    auto res = std::from_chars(body.data(), body.data() + body.size(), v);
    // Three ways to fail: an empty token, a read error such as a number out of range, and
    // characters left over, as in "1.2.3" where from_chars stops behind 1.2.
    if (body.empty() || res.ec != std::errc() || res.ptr != body.data() + body.size()) {
      // The loop above has moved to the token's end; going back makes the message name the
      // position where the token starts.
      pos_ = start;
      fail("expected a number");
    }
    return neg ? -v : v;
  }

  int64_t integer() {
    // Goes through double, so "3.0" and "1e3" count as integers, while "inf" is turned down by
    // is_integral.
    const double v = number();
    if (!is_integral(v)) fail("expected an integer");
    return static_cast<int64_t>(v);
  }

  // A number or NumPy's array text ("[[1. 2.]\n [3. 4.]]"), as float64.
  NdArray bound() {
    if (!peek('[')) return NdArray::full(DType::Float64, {}, number());
    Value nested = array_text();
    return array_from_value(nested, DType::Float64);
  }

  Value array_text() {
    expect('[');
    List items;
    // Commas are optional, since NumPy's array text has spaces only: "[1. 2.]" gives two values.
    // For a bracket that is not closed, number() fails at the end of the text, which ends the
    // loop.
    while (!peek(']')) {
      if (peek('[')) {
        items.push_back(array_text());
      } else {
        items.emplace_back(number());
      }
      if (peek(',')) ++pos_;
    }
    ++pos_;
    return Value(std::move(items));
  }

  Shape shape() {
    expect('(');
    Shape out;
    // Between numbers a comma is required here, and one behind the last is allowed, as in "(4,)".
    // An empty pair of brackets is the shape of a single value.
    while (!peek(')')) {
      out.push_back(integer());
      if (peek(',')) ++pos_;
      else if (!peek(')')) fail("expected ',' or ')'");
    }
    ++pos_;
    return out;
  }

  std::string quoted_key() {
    skip_ws();
    if (pos_ >= s_.size() || (s_[pos_] != '\'' && s_[pos_] != '"')) fail("expected a quoted key");
    // The key ends at the same kind of quote that opened it, so it may contain the other kind.
    const char q = s_[pos_++];
    std::string out;
    while (pos_ < s_.size() && s_[pos_] != q) {
      // The backslash is dropped and the next character taken as it stands, which lets a key
      // contain its own quote character.
      if (s_[pos_] == '\\' && pos_ + 1 < s_.size()) ++pos_;
      out += s_[pos_++];
    }
    if (pos_ >= s_.size()) fail("unterminated key");
    ++pos_;
    return out;
  }

  SpacePtr parse_space(int depth) {
    // Bounds the recursion, so that text with very deep nesting ends in an error instead of
    // exhausting the stack. The outermost space has depth 0.
    if (depth > 64) fail("spaces nested too deeply");
    const std::string type = word();
    expect('(');
    SpacePtr out;
    if (type == "Box") {
      // Both bounds stand before the shape in the text, so they are read as they are and spread
      // only once the shape is known.
      NdArray low = bound();
      expect(',');
      NdArray high = bound();
      expect(',');
      Shape sh = shape();
      expect(',');
      const DType dtype = dtype_from_name(word());
      out = std::make_shared<Box>(broadcast(low, sh, "low"), broadcast(high, sh, "high"), dtype);
    } else if (type == "Discrete") {
      const int64_t n = integer();
      int64_t start = 0;
      if (peek(',')) {
        ++pos_;
        if (word() != "start") fail("expected start=");
        expect('=');
        start = integer();
      }
      out = std::make_shared<Discrete>(n, start);
    } else if (type == "MultiDiscrete") {
      // number() yields doubles. Asking for Int64 rounds them and provides the dtype that
      // data<int64_t>() needs in the next statement.
      NdArray nv = array_from_value(array_text(), DType::Int64);
      out = std::make_shared<MultiDiscrete>(
          std::vector<int64_t>(nv.data<int64_t>(), nv.data<int64_t>() + nv.size()));
    } else if (type == "MultiBinary") {
      out = std::make_shared<MultiBinary>(integer());
    } else if (type == "Tuple") {
      std::vector<SpacePtr> parts;
      while (!peek(')')) {
        parts.push_back(parse_space(depth + 1));
        if (peek(',')) ++pos_;
        else if (!peek(')')) fail("expected ',' or ')'");
      }
      out = std::make_shared<TupleSpace>(std::move(parts));
    } else if (type == "Dict") {
      DictSpace::Entries parts;
      while (!peek(')')) {
        // Read in a statement of its own, because the arguments of one call may be evaluated in
        // any order and the key comes before its space in the text.
        std::string key = quoted_key();
        expect(':');
        parts.emplace_back(std::move(key), parse_space(depth + 1));
        if (peek(',')) ++pos_;
        else if (!peek(')')) fail("expected ',' or ')'");
      }
      out = std::make_shared<DictSpace>(std::move(parts));
    } else if (type == "Text") {
      const int64_t min_length = integer();
      expect(',');
      const int64_t max_length = integer();
      // Gymnasium adds ", charset=..."; the character set is not kept here.
      if (peek(',')) {
        while (pos_ < s_.size() && s_[pos_] != ')') ++pos_;
      }
      out = std::make_shared<Text>(max_length, min_length);
    } else {
      fail("unknown space type '" + type + "'");
    }
    // Shared by all kinds, so each branch above has to stop in front of the closing bracket.
    expect(')');
    return out;
  }

  std::string_view s_;
  // Index of the next character to read, and the position that fail() reports.
  size_t pos_ = 0;
};

}  // namespace

SpacePtr space_from_string(std::string_view text) { return SpaceTextParser(text).document(); }

SpacePtr convert_to_zorvan_space(const SpacePtr& space) {
  if (!space) throw ValueError("cannot convert a null space");
  return space;
}

SpacePtr convert_to_zorvan_space(const Value& description) {
  if (description.is_dict()) return space_from_value(description);
  if (description.is_string()) {
    const std::string& s = description.as_string();
    // JSON and text form are told apart by the first character that is not white space: a space's
    // text begins with a name, not with a brace. Blank input goes to the text reader, which
    // reports that it expected a name.
    const size_t first = s.find_first_not_of(" \t\n\r");
    if (first != std::string::npos && s[first] == '{') return space_from_value(json_loads(s));
    return space_from_string(s);
  }
  throw ValueError("cannot convert " + std::string(description.kind_name()) + " to a space");
}

// ---- batches ---------------------------------------------------------------

Value batch_samples(const Space& space, const std::vector<Value>& samples) {
  switch (space.kind()) {
    case SpaceKind::Tuple: {
      const auto& subs = static_cast<const TupleSpace&>(space).spaces();
      Tuple out;
      // Turns a list of tuples into a tuple of batches: for two Discrete parts, the samples (1, 2)
      // and (3, 4) give the arrays [1, 3] and [2, 4]. Without samples each part still appears,
      // batched from an empty list.
      for (size_t i = 0; i < subs.size(); ++i) {
        std::vector<Value> parts;
        parts.reserve(samples.size());
        for (const auto& s : samples) {
          if (!s.is_sequence() || s.items().size() != subs.size())
            throw ValueError("Tuple sample must have " + std::to_string(subs.size()) + " parts");
          parts.push_back(s.items()[i]);
        }
        out.items.push_back(batch_samples(*subs[i], parts));
      }
      return Value(std::move(out));
    }
    case SpaceKind::Dict: {
      Dict out;
      for (const auto& [key, sub] : static_cast<const DictSpace&>(space).spaces()) {
        std::vector<Value> parts;
        parts.reserve(samples.size());
        for (const auto& s : samples) {
          // Looked up by key, so samples may differ in their order. Keys the space does not have
          // are not carried into the batch.
          const Value* part = s.find(key);
          if (!part) throw ValueError("Dict sample is missing the key " + quoted(key));
          parts.push_back(*part);
        }
        out.set(key, batch_samples(*sub, parts));
      }
      return Value(std::move(out));
    }
    case SpaceKind::Discrete: {
      std::vector<int64_t> v;
      v.reserve(samples.size());
      for (const auto& s : samples) v.push_back(as_index(s, "Discrete"));
      return Value(NdArray::from_vector(v, Shape{static_cast<int64_t>(v.size())}));
    }
    // Text has no array form here, so its batch is a plain list, which unbatch_at indexes.
    case SpaceKind::Text: return Value(List(samples.begin(), samples.end()));
    default: {
      Shape row_shape;
      DType dt;
      if (space.kind() == SpaceKind::Box) {
        row_shape = static_cast<const Box&>(space).shape();
        dt = static_cast<const Box&>(space).dtype();
      } else if (space.kind() == SpaceKind::MultiDiscrete) {
        row_shape = {static_cast<int64_t>(static_cast<const MultiDiscrete&>(space).nvec().size())};
        dt = static_cast<const MultiDiscrete&>(space).dtype();
      } else {
        row_shape = {space.flat_dim()};
        dt = DType::Int8;
      }
      Shape shape = row_shape;
      shape.insert(shape.begin(), static_cast<int64_t>(samples.size()));
      NdArray out(dt, shape);
      // Measured on an array of the row shape and not as a share of `out`, which has no rows to
      // measure when there are no samples.
      const size_t row_bytes = out.item_size() * static_cast<size_t>(NdArray(dt, row_shape).size());
      auto* dst = static_cast<std::byte*>(out.raw());
      for (size_t i = 0; i < samples.size(); ++i) {
        // With the dtype made equal first, equal byte counts mean equal element counts, which the
        // raw copy below depends on. The shape may still differ: a flat sample of 6 values fits a
        // (2, 3) Box.
        NdArray row = array_from_value(samples[i], dt);
        if (row.size() * static_cast<int64_t>(row.item_size()) != static_cast<int64_t>(row_bytes))
          throw ValueError("sample " + std::to_string(i) + " of shape " + py_shape_repr(row.shape()) +
                           " does not fit " + space.to_string());
        if (row_bytes) std::memcpy(dst + i * row_bytes, row.raw(), row_bytes);
      }
      return Value(std::move(out));
    }
  }
}

Value unbatch_at(const Space& space, const Value& batched, int64_t index) {
  // Reverses batch_samples for one position: the same index is handed down through Tuple and Dict
  // to each leaf, which takes out its own element.
  switch (space.kind()) {
    case SpaceKind::Tuple: {
      const auto& subs = static_cast<const TupleSpace&>(space).spaces();
      if (!batched.is_sequence() || batched.items().size() != subs.size())
        throw ValueError("batched Tuple sample must have " + std::to_string(subs.size()) + " parts");
      Tuple out;
      for (size_t i = 0; i < subs.size(); ++i) out.items.push_back(unbatch_at(*subs[i], batched.items()[i], index));
      return Value(std::move(out));
    }
    case SpaceKind::Dict: {
      Dict out;
      for (const auto& [key, sub] : static_cast<const DictSpace&>(space).spaces()) {
        const Value* part = batched.find(key);
        if (!part) throw ValueError("batched Dict sample is missing the key " + quoted(key));
        out.set(key, unbatch_at(*sub, *part, index));
      }
      return Value(std::move(out));
    }
    case SpaceKind::Discrete: {
      const NdArray& a = batched.as_array();
      // A negative index is an error and does not count from the end, as it would in Python.
      if (index < 0 || index >= a.size())
        throw IndexError("index " + std::to_string(index) + " is out of bounds for a batch of " +
                         std::to_string(a.size()));
      return Value(a.get_int(index));
    }
    case SpaceKind::Text: {
      const auto& items = batched.items();
      if (index < 0 || index >= static_cast<int64_t>(items.size()))
        throw IndexError("index " + std::to_string(index) + " is out of bounds for a batch of " +
                         std::to_string(items.size()));
      return items[static_cast<size_t>(index)];
    }
    // Box, MultiDiscrete and MultiBinary batches have the samples along the first axis, so one row
    // is one sample in its own shape.
    default: return Value(batched.as_array().row(index));
  }
}

}  // namespace zorvan_core
