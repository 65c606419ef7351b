/*
 * Turns recorded benchmark steps into samples a simulator's observation space accepts, and
 * compares recorded actions as numbers. An action goes through parse_benchmark_json_action, which
 * reads texts and lists into numbers or arrays, and is then flattened to doubles for comparison or
 * for the constant-policy summary. A step goes through coerce_benchmark_step_to_sim_sensors, which
 * takes the most direct form of the observation it finds and otherwise runs the sensor lambdas
 * backwards: the subscript in each lambda tells where in the space the sensor's value belongs. The
 * observation paths all end in the space's own coerce_sample. No results are kept between calls,
 * so the functions can be called in any order.
 */
#include "zorvan_train/evaluation/gaugefile.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <regex>
#include <set>

#include "zorvan_core/errors.h"
#include "zorvan_core/pyfloat.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_core/utf8.h"

namespace zorvan_train::evaluation {

using zorvan_core::DType;
using zorvan_core::Dict;
using zorvan_core::ExprKind;
using zorvan_core::ExprNode;
using zorvan_core::List;
using zorvan_core::NdArray;
using zorvan_core::SensorPtr;
using zorvan_core::Shape;
using zorvan_core::SpaceKind;
using zorvan_core::SpacePtr;
using zorvan_core::Value;
using zorvan_core::ValueKind;

namespace {

// --- numbers from texts --------------------------------------------------------

// `s` without the Unicode white space around it.
std::string strip(const std::string& s) {
  const auto space_at = [&](size_t i) -> size_t {  // length of a white-space character at i, or 0
    uint32_t cp = 0;
    const size_t len = zorvan_core::decode_utf8(s, i, cp);
    // The set Python's str.strip() removes. It includes the separators 0x1C to 0x1F, which C's
    // isspace() does not count.
    const bool space = (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
                       cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                       cp == 0x202F || cp == 0x205F || cp == 0x3000;
    return space ? len : 0;
  };
  size_t b = 0;
  while (b < s.size())
    if (const size_t len = space_at(b))
      b += len;
    else
      break;
  size_t e = s.size();
  while (e > b) {
    // Continuation bytes have the form 10xxxxxx, so stepping back over them finds the lead byte.
    // For U+3000, stored as E3 80 80, start moves back from the last 80 to E3.
    size_t start = e - 1;  // the first byte of the last character
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // The white space must reach exactly to e. A space followed by a stray continuation byte has
    // length 1 against a distance of 2, so trimming stops and the odd byte stays.
    if (space_at(start) != e - start) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// A decimal number text, white space around it allowed: float()'s reading
// of plain digits (no underscores, no hexadecimal).
std::optional<double> decimal_number(const std::string& text) {
  return zorvan_core::py_float_from_text(text, {.underscores = false});
}

// --- numeric conversion ---------------------------------------------------------

double scalar_of(const Value& v) {
  // Null becomes NaN, as NumPy does with None in a float array, so a gap in a list of numbers does
  // not fail. Integers beyond 2^53 are rounded by the conversion to double.
  switch (v.kind()) {
    case ValueKind::Null: return std::numeric_limits<double>::quiet_NaN();
    case ValueKind::Bool: return v.as_bool() ? 1.0 : 0.0;
    case ValueKind::Int: return static_cast<double>(v.as_int());
    case ValueKind::Double: return v.as_double();
    case ValueKind::String:
      if (const auto d = decimal_number(v.as_string())) return *d;
      throw zorvan_core::ValueError("could not convert string to float: " + zorvan_core::py_repr(v));
    default:
      throw zorvan_core::TypeError("float() argument must be a string or a real number, not '" +
                                   std::string(v.kind_name()) + "'");
  }
}

// Follows the first item at each level, so [[1, 2, 3], [4, 5, 6]] gives {2, 3} and an empty list
// ends the shape with 0. The other items are not looked at here; fill checks them against this
// shape. A text counts as a scalar.
Shape shape_of(const Value& v) {
  if (v.is_array()) return v.as_array().shape();
  if (v.is_sequence()) {
    Shape s{static_cast<int64_t>(v.items().size())};
    if (!v.items().empty()) {
      const Shape inner = shape_of(v.items().front());
      s.insert(s.end(), inner.begin(), inner.end());
    }
    return s;
  }
  if (v.is_dict()) throw zorvan_core::TypeError("float() argument must be a string or a real number, not 'dict'");
  return {};
}

// Appends the numbers of v in row-major order and checks each level against the shape found by
// shape_of. `depth` is the number of dimensions already entered. For [[1, 2], [3]] the shape is
// {2, 2}, and the second row throws because it holds 1 item instead of 2.
void fill(const Value& v, const Shape& shape, size_t depth, std::vector<double>& out) {
  const auto ragged = [] {
    return zorvan_core::ValueError(
        "setting an array element with a sequence. The requested array has an inhomogeneous shape");
  };
  if (v.is_array()) {
    const NdArray& a = v.as_array();
    // An array inside a list must match all the dimensions that are left. The iterator offset
    // stays in range because the sequence branch throws before it would recurse deeper than
    // shape.size().
    if (!std::equal(a.shape().begin(), a.shape().end(), shape.begin() + static_cast<long>(depth), shape.end()) ||
        a.shape().size() != shape.size() - depth)
      throw ragged();
    const auto values = a.to_doubles();
    out.insert(out.end(), values.begin(), values.end());
    return;
  }
  if (v.is_sequence()) {
    if (depth >= shape.size() || static_cast<int64_t>(v.items().size()) != shape[depth]) throw ragged();
    for (const Value& item : v.items()) fill(item, shape, depth + 1, out);
    return;
  }
  // A scalar may stand only below the last dimension. In [[1], 2] the shape is {2, 1}, so the 2
  // arrives at depth 1 and throws.
  if (depth != shape.size()) throw ragged();
  out.push_back(scalar_of(v));
}

// NumPy's asarray(value, dtype) for the kinds benchmark data holds.
NdArray to_array(const Value& v, DType dtype) {
  // An existing array keeps its shape and only changes its element type. Other values are
  // collected as doubles first and then converted, so a Float32 result is rounded from the double.
  if (v.is_array()) return v.as_array().astype(dtype);
  const Shape shape = shape_of(v);
  std::vector<double> values;
  fill(v, shape, 0, values);
  return NdArray::from_vector(values, shape).astype(dtype);
}

// The shape is dropped on purpose: callers compare or join values by position, and a single number
// becomes a vector of length 1.
NdArray flat64(const Value& v) {
  const NdArray a = to_array(v, DType::Float64);
  return a.reshape({a.size()});
}

// Joins the parts in the order given; no parts at all give a vector of length 0.
NdArray concat(const std::vector<NdArray>& parts) {
  std::vector<double> values;
  for (const auto& p : parts) {
    const auto d = p.to_doubles();
    values.insert(values.end(), d.begin(), d.end());
  }
  return NdArray::from_vector(values, Shape{static_cast<int64_t>(values.size())});
}

// Sorting by bytes gives a fixed order of the keys, so two maps with the same content flatten
// alike however they were filled.
std::vector<std::string> sorted_keys(const Dict& d) {
  std::vector<std::string> keys = d.keys();
  std::sort(keys.begin(), keys.end());
  return keys;
}

// --- literals -------------------------------------------------------------------

bool is_int_constant(const ExprNode* n) {
  // True and False count as integers, as bool is a kind of int in Python.
  return n && n->kind == ExprKind::Constant && !n->is_bytes && !n->is_ellipsis && (n->value.is_int() || n->value.is_bool());
}

// The value of a literal expression (numbers with at most one sign, texts,
// True / False / None, tuples, lists, maps), or nothing when the tree is no
// literal. Nothing is evaluated: the tree is only read.
// A number literal as written at `offset`: decimal digits (no leading 0 but
// in 0 itself), or a decimal with point or exponent; no prefixes, no
// underscores, no imaginary part.
bool decimal_literal_at(std::string_view source, size_t offset) {
  size_t end = offset;
  // A sign belongs to the token only right after e or E: `1e-5` is taken whole, while `1-5` stops
  // at `1`. Letters and underscores are taken in too, so that `0x1F`, `1_000` or `2j` reach the
  // character check below in full and are refused, rather than being cut to a valid-looking start.
  while (end < source.size() && (std::isalnum(static_cast<unsigned char>(source[end])) || source[end] == '_' ||
                                 source[end] == '.' ||
                                 ((source[end] == '+' || source[end] == '-') && end > offset &&
                                  (source[end - 1] == 'e' || source[end - 1] == 'E'))))
    ++end;
  const std::string_view token = source.substr(offset, end - offset);
  if (token.empty()) return false;
  for (const char c : token)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
      return false;
  // The leading-zero rule concerns integers alone. `0`, `00` and `0.5` pass, `007` does not.
  const bool integer = token.find_first_of(".eE") == std::string_view::npos;
  return !integer || token.size() == 1 || token.front() != '0' ||
         token.find_first_not_of('0') == std::string_view::npos;
}

// Works recursively, and one part that is no literal makes the whole result empty. `source` must
// be the very text the tree was parsed from, since node offsets index into it to see how a number
// was written; the parsed value alone would not show the difference between 16 and 0x10.
std::optional<Value> literal_of(const ExprNode& n, std::string_view source) {
  switch (n.kind) {
    case ExprKind::Constant:
      if (n.is_bytes || n.is_ellipsis) return std::nullopt;
      if ((n.value.is_int() || n.value.is_double()) && !n.value.is_bool() && !decimal_literal_at(source, n.offset))
        return std::nullopt;
      return n.value;
    case ExprKind::UnaryOp: {
      // The operand must be a number constant itself, so `-5` is read but `--5` and `-True` are
      // not.
      if ((n.name != "-" && n.name != "+") || !n.a || n.a->kind != ExprKind::Constant) return std::nullopt;
      const Value& v = n.a->value;
      if (n.a->is_bytes || !(v.is_int() || v.is_double()) || v.is_bool()) return std::nullopt;
      if (!decimal_literal_at(source, n.a->offset)) return std::nullopt;
      if (n.name == "+") return v;
      return v.is_int() ? Value(-v.as_int()) : Value(-v.as_double());
    }
    case ExprKind::Tuple:
    case ExprKind::List: {
      List items;
      for (const auto& c : n.children) {
        auto item = literal_of(*c, source);
        if (!item) return std::nullopt;
        items.push_back(std::move(*item));
      }
      if (n.kind == ExprKind::List) return Value(std::move(items));
      return Value(zorvan_core::Tuple{std::move(items)});
    }
    case ExprKind::Dict: {
      Dict d;
      for (size_t i = 0; i < n.children.size(); ++i) {
        if (!n.children[i] || i >= n.values.size() || !n.values[i]) return std::nullopt;
        auto k = literal_of(*n.children[i], source);
        auto v = literal_of(*n.values[i], source);
        if (!k || !v) return std::nullopt;
        // Dict keys are texts, so a key of another kind is stored by its Python form: {1: 2} gets
        // the key "1".
        d.set(k->is_string() ? k->as_string() : zorvan_core::py_repr(*k), std::move(*v));
      }
      return Value(std::move(d));
    }
    default: return std::nullopt;
  }
}

std::optional<Value> read_literal(const std::string& s) {
  try {
    const zorvan_core::ExprPtr tree = zorvan_core::parse_expression(s);
    return literal_of(*tree, s);
  } catch (const std::exception&) {
    return std::nullopt;  // no literal; the caller reads the text otherwise
  }
}

// Tries three readings in turn: a literal, a bracketed list as NumPy prints it, and a single
// number. `[1 -2]` shows why the tree is not evaluated: as an expression it is a subtraction,
// which literal_of refuses, so the text is split into 1 and -2 instead of giving -1. A text that
// fits none of the readings comes back unchanged, with its outer white space.
Value parse_text_action(const Value& value) {
  const std::string s = strip(value.as_string());
  if (const auto literal = read_literal(s)) {
    // This conversion is outside read_literal's catch, so a list literal with uneven rows or with
    // words in it throws instead of being passed on as text.
    if (literal->is_sequence()) return Value(to_array(*literal, DType::Float32));
    // An integer text stays an integer. Literals such as None, True or a map are not taken over;
    // the text goes on to the readings below.
    if ((literal->is_int() || literal->is_double()) && !literal->is_bool()) return *literal;
  }
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') {
    const std::string inner = strip(s.substr(1, s.size() - 2));
    if (inner.empty()) return Value(NdArray(DType::Float32, Shape{0}));
    static const std::regex separators(R"([\s,]+)");
    std::vector<double> numbers;
    // The index -1 makes the iterator return the text between separators. A comma right after the
    // bracket gives an empty first piece, which is skipped.
    for (std::sregex_token_iterator it(inner.begin(), inner.end(), separators, -1), end; it != end; ++it) {
      const std::string piece = *it;
      if (piece.empty()) continue;
      const auto number = decimal_number(piece);
      if (!number) throw zorvan_core::ValueError("could not convert string to float: '" + piece + "'");
      numbers.push_back(*number);
    }
    return Value(NdArray::from_vector(numbers, Shape{static_cast<int64_t>(numbers.size())}).astype(DType::Float32));
  }
  if (const auto number = decimal_number(s)) return Value(*number);
  return value;
}

// The tolerance grows with b, so b is the reference and the order matters: with rtol 0.1 and atol
// 0, a = 100 and b = 111 are close (11 <= 11.1), but swapped they are not (11 > 10). NaN is close
// to nothing, not even to NaN.
bool close(double a, double b, double rtol, double atol) {
  if (std::isnan(a) || std::isnan(b)) return false;
  // Infinities need their own test. With b infinite and rtol above 0 both sides of the formula
  // below would be infinite, and every finite a would count as close.
  if (std::isinf(a) || std::isinf(b)) return a == b;
  return std::fabs(a - b) <= atol + rtol * std::fabs(b);
}

std::string set_text(const std::set<int64_t>& sizes) {
  std::string out = "{";
  for (auto it = sizes.begin(); it != sizes.end(); ++it) out += (it == sizes.begin() ? "" : ", ") + std::to_string(*it);
  return out + "}";
}

// --- sensor mappings -------------------------------------------------------------

std::string quoted(const std::string& text) { return zorvan_core::py_repr(Value(text)); }

std::string key_literal(const Value& key) { return zorvan_core::py_repr(key); }

// Python's name of a value's type, as messages about wrong kinds show it.
std::string type_name(const Value& v) { return std::string(v.kind_name()); }

// The `shape` a space reports: a Box's, the length of a MultiDiscrete's
// nvec, a MultiBinary's n; the empty shape for the others.
Shape space_shape(const zorvan_core::Space& space) {
  // The casts are unchecked and rely on kind() matching the object's class.
  switch (space.kind()) {
    case SpaceKind::Box: return static_cast<const zorvan_core::Box&>(space).shape();
    case SpaceKind::MultiDiscrete:
      return Shape{static_cast<int64_t>(static_cast<const zorvan_core::MultiDiscrete&>(space).nvec().size())};
    case SpaceKind::MultiBinary: return Shape{static_cast<const zorvan_core::MultiBinary&>(space).n()};
    default: return Shape{};
  }
}

Value default_sample(const SpacePtr& space) {
  // A Box starts from its lower bounds, because zero may lie outside them.
  if (space->kind() == SpaceKind::Box) {
    const auto& box = static_cast<const zorvan_core::Box&>(*space);
    return space->coerce_sample(Value(box.low().astype(DType::Float32)));
  }
  // Zeros of the sub-space's own shape (a MultiDiscrete([3 4]) takes two).
  return space->coerce_sample(Value(NdArray(DType::Float32, space_shape(*space))));
}

// Throws KeyError when the state has no value for the sensor; invert_box catches it for the one
// case where a gap is allowed.
Value sensor_value(const Value& state, const zorvan_core::Sensor& sensor) {
  return _lookup_benchmark_state(state, sensor.name());
}

// Builds the flat observation in layers, each overwriting the one before: the lower bounds, then
// the value of a lone unmapped sensor, then the single positions the mapped sensors read. In a Box
// of shape {2, 3} a sensor reading sensors[1, 2] sets flat position 5. Positions no sensor covers
// keep the lower layer.
Value invert_box(const Value& state, const std::vector<SensorPtr>& unmapped, const std::vector<SensorPtr>& mapped,
                 const zorvan_core::Box& box) {
  const Shape shape = box.shape();
  // A Box with the empty shape holds one number, which is why the product starts at 1.
  int64_t n = 1;
  for (const int64_t d : shape) n *= d;
  std::vector<float> base(static_cast<size_t>(n), 0.0F);
  const NdArray low = box.low().astype(DType::Float32).flatten();
  // The bounds may be given per position or as one number for all; with any other size the zeros
  // stay.
  if (low.size() == n) {
    for (int64_t i = 0; i < n; ++i) base[static_cast<size_t>(i)] = static_cast<float>(low.get(i));
  } else if (low.size() == 1) {
    std::fill(base.begin(), base.end(), static_cast<float>(low.get(0)));
  }
  // One unmapped sensor can stand for the whole observation; with several there is no telling
  // which part each fills, so none is read. A missing value is accepted, as the mapped sensors may
  // still supply the positions. Errors other than KeyError pass through.
  if (unmapped.size() == 1) {
    std::optional<Value> whole;
    try {
      whole = sensor_value(state, *unmapped.front());
    } catch (const zorvan_core::KeyError&) {
    }
    if (whole) {
      const NdArray values = to_array(*whole, DType::Float32).flatten();
      if (values.size() == n)
        for (int64_t i = 0; i < n; ++i) base[static_cast<size_t>(i)] = static_cast<float>(values.get(i));
    }
  }
  // Remembers what was set at each flat position, so that two sensors reading the same position
  // are compared instead of the later one silently winning.
  std::map<int64_t, double> written;
  for (const auto& sensor : mapped) {
    // Without the lambda's text there is no subscript to read, so the sensor adds nothing.
    if (sensor->lambda_str().empty()) continue;
    const Value key = _parse_single_subscript_from_lambda(sensor->lambda_str());
    const int64_t fi = _flat_index(key, shape);
    const NdArray values = to_array(sensor_value(state, *sensor), DType::Float32).flatten();
    if (values.size() == 0)
      throw zorvan_core::IndexError("index 0 is out of bounds for axis 0 with size 0 (sensor " + quoted(sensor->name()) +
                                    ")");
    // The mapping reads one position; a value of several numbers cannot
    // have come from it.
    if (values.size() > 1)
      throw zorvan_core::ValueError("Sensor " + quoted(sensor->name()) + " maps to the single sim flat index " +
                                    std::to_string(fi) + " but its value holds " + std::to_string(values.size()) +
                                    " numbers");
    const double val = values.get(0);
    // Two sensors may share a position if they agree: 0.5 and 0.5 pass, 0.5 and 0.7 throw. Both
    // values have been rounded to Float32 by then, so differences below that precision do not
    // count. The negated == makes a NaN conflict with anything, another NaN included.
    if (const auto it = written.find(fi); it != written.end() && !(it->second == val))
      throw zorvan_core::ValueError("Conflicting values for sim flat index " + std::to_string(fi) + ": " +
                                    zorvan_core::py_repr(it->second) + " vs " + zorvan_core::py_repr(val));
    written[fi] = val;
    base[static_cast<size_t>(fi)] = static_cast<float>(val);
  }
  return box.coerce_sample(Value(NdArray::from_vector(base, Shape{n}).reshape(shape)));
}

// Fills the map in three passes, later ones replacing earlier ones: a default for each key of the
// space, the unmapped sensors under their own names, and the mapped sensors under the key their
// lambda reads. The first pass ensures that no key of the space is left out when few sensors
// exist.
Value invert_dict(const Value& state, const std::vector<SensorPtr>& unmapped, const std::vector<SensorPtr>& mapped,
                  const zorvan_core::DictSpace& space) {
  Dict raw;
  for (const auto& [key, sub] : space.spaces()) raw.set(key, default_sample(sub));
  // Unlike in invert_box, an unmapped sensor without a value in the state ends the call with
  // KeyError.
  for (const auto& sensor : unmapped) raw.set(sensor->name(), sensor_value(state, *sensor));
  for (const auto& sensor : mapped) {
    if (sensor->lambda_str().empty()) continue;
    const Value key = _parse_single_subscript_from_lambda(sensor->lambda_str());
    if (!key.is_string())
      throw zorvan_core::ValueError("Dict sim space requires string subscripts in lambdas; got " + key_literal(key) +
                                    " for sensor " + quoted(sensor->name()));
    if (!space.get(key.as_string()))
      throw zorvan_core::ValueError("Lambda key " + key_literal(key) + " is not a top-level key of the Dict sim space");
    raw.set(key.as_string(), sensor_value(state, *sensor));
  }
  return space.coerce_sample(Value(std::move(raw)));
}

// Each mapped sensor supplies one whole element of the tuple. With three sub-spaces and one sensor
// reading sensors[1], elements 0 and 2 come from default_sample.
Value invert_tuple(const Value& state, const std::vector<SensorPtr>& mapped, const zorvan_core::TupleSpace& space) {
  const auto& subs = space.spaces();
  const auto n_tup = static_cast<int64_t>(subs.size());
  // An empty entry marks an element no sensor supplied, which keeps it apart from an element whose
  // value happens to be null or zero.
  std::vector<std::optional<Value>> parts(subs.size());
  for (const auto& sensor : mapped) {
    if (sensor->lambda_str().empty()) continue;
    const Value key = _parse_single_subscript_from_lambda(sensor->lambda_str());
    if (!key.is_int() || key.is_bool())
      throw zorvan_core::ValueError("Tuple sim space requires integer subscripts (tuple index); got " +
                                    key_literal(key) + " for sensor " + quoted(sensor->name()));
    const int64_t k = key.as_int();
    // Negative indices are refused rather than counted from the end, and the check must come
    // before k is used as an unsigned index.
    if (k < 0 || k >= n_tup)
      throw zorvan_core::IndexError("Tuple index " + std::to_string(k) + " out of range for len=" +
                                    std::to_string(n_tup));
    parts[static_cast<size_t>(k)] = subs[static_cast<size_t>(k)]->coerce_sample(sensor_value(state, *sensor));
  }
  List items;
  for (size_t i = 0; i < parts.size(); ++i) items.push_back(parts[i] ? *parts[i] : default_sample(subs[i]));
  return space.coerce_sample(Value(zorvan_core::Tuple{std::move(items)}));
}

// The empty key and keys with a sign are refused, which lets digit_less treat each key as a plain
// non-negative number.
bool all_digits(const std::string& key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Orders digit keys by their integer value without overflowing.
bool digit_less(const std::string& a, const std::string& b) {
  // Once leading zeros are gone, the longer text is the larger number, and texts of equal length
  // compare digit by digit. So "9" comes before "10", which plain text order would reverse, and
  // "007" equals "7".
  const auto strip0 = [](const std::string& s) {
    const size_t i = s.find_first_not_of('0');
    return i == std::string::npos ? std::string() : s.substr(i);
  };
  const std::string x = strip0(a), y = strip0(b);
  return x.size() != y.size() ? x.size() < y.size() : x < y;
}

// Unwraps one level of a list with a single item, so [0.5] reads as 0.5 while [[0.5]] throws. Null
// throws as well, whereas scalar_of would turn it into NaN.
double state_number(const Value& raw) {
  const Value& v = raw.is_sequence() && raw.items().size() == 1 ? raw.items().front() : raw;
  if (v.is_number() || v.is_bool()) return v.as_double();
  if (v.is_string()) {
    if (const auto d = decimal_number(v.as_string())) return *d;
    throw zorvan_core::ValueError("could not convert string to float: " + zorvan_core::py_repr(v));
  }
  throw zorvan_core::TypeError("a numbered state value must be a number, got " + zorvan_core::py_repr(v));
}

// A state map keyed by numbers in digits: its values in the keys' numeric
// order (equal numbers keep their order in the map), one after another, as
// one list of numbers for the space's coerce_sample.
Value numbered_state(const Dict& state, const SpacePtr& space) {
  // The keys only set the order: "10", "2" and "7" give the values of 2, 7, 10, and the gaps
  // between them are not filled. The entries point into `state`, which therefore has to stay
  // unchanged until the numbers are read.
  std::vector<std::pair<std::string, const Value*>> entries;
  for (const auto& [key, value] : state) entries.emplace_back(key, &value);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return digit_less(a.first, b.first); });
  std::vector<double> numbers;
  numbers.reserve(entries.size());
  for (const auto& entry : entries) numbers.push_back(state_number(*entry.second));
  List list(numbers.begin(), numbers.end());
  return space->coerce_sample(Value(std::move(list)));
}

}  // namespace

// --- actions and observations -------------------------------------------------------

Value serialize_sim_obs_for_json(const Value& obs) {
  // Rebuilds the value from kinds JSON knows: arrays and tuples become lists, nested as deep as
  // the array has dimensions, and maps are converted value by value.
  switch (obs.kind()) {
    case ValueKind::Array: {
      const NdArray& a = obs.as_array();
      // The element type decides the JSON kind, so that flags come out as true or false and
      // integers without a decimal point.
      const auto element = [&](int64_t i) -> Value {
        if (a.dtype() == DType::Bool) return Value(a.get(i) != 0.0);
        if (zorvan_core::dtype_is_integer(a.dtype())) return Value(a.get_int(i));
        return Value(a.get(i));
      };
      // A zero-dimensional array has no shape[0] for nest to read, so it is written as a bare
      // number.
      if (a.ndim() == 0) return element(0);
      // `at` is one running flat position shared by reference through the whole recursion. With
      // shape {2, 3} the first row uses up 0 to 2, and the second goes on at 3.
      std::function<Value(size_t, int64_t&)> nest = [&](size_t dim, int64_t& at) -> Value {
        List items;
        for (int64_t i = 0; i < a.shape()[dim]; ++i)
          items.push_back(dim + 1 == a.shape().size() ? element(at++) : nest(dim + 1, at));
        return Value(std::move(items));
      };
      int64_t at = 0;
      return nest(0, at);
    }
    case ValueKind::List:
    case ValueKind::Tuple: {
      List items;
      for (const Value& item : obs.items()) items.push_back(serialize_sim_obs_for_json(item));
      return Value(std::move(items));
    }
    case ValueKind::Dict: {
      Dict out;
      for (const auto& [key, value] : obs.as_dict()) out.set(key, serialize_sim_obs_for_json(value));
      return Value(std::move(out));
    }
    default: return obs;
  }
}

// Brings an action to a number, a Float32 array, a map of such values, null, a flag or an unread
// text. Results pass through a second call with their content unchanged, which
// action_to_flat_float_vector relies on when it descends into an already parsed map.
Value parse_benchmark_json_action(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Null:
    case ValueKind::Bool:
    case ValueKind::Int:
    case ValueKind::BigInt: return value;
    case ValueKind::Double: return Value(value.as_double());
    case ValueKind::Array: return Value(value.as_array().astype(DType::Float32));
    case ValueKind::List:
    case ValueKind::Tuple: return Value(to_array(value, DType::Float32));
    case ValueKind::Dict: {
      Dict out;
      for (const auto& [key, item] : value.as_dict()) out.set(key, parse_benchmark_json_action(item));
      return Value(std::move(out));
    }
    case ValueKind::String: return parse_text_action(value);
  }
  return Value(to_array(value, DType::Float32));
}

// Two maps are compared key by key and need the same keys. Anything else is parsed and compared as
// flat numbers, so the shape plays no part: [[1, 2]], [1, 2] and the text "[1, 2]" are all close
// to each other. `b` is the reference for the relative tolerance.
bool actions_close_benchmark(const Value& a, const Value& b, double rtol, double atol) {
  if (a.is_dict() && b.is_dict()) {
    const auto ka = sorted_keys(a.as_dict()), kb = sorted_keys(b.as_dict());
    if (ka != kb) return false;
    for (const auto& [key, value] : a.as_dict())
      if (!actions_close_benchmark(value, b.at(key), rtol, atol)) return false;
    return true;
  }
  const Value pa = parse_benchmark_json_action(a);
  const Value pb = parse_benchmark_json_action(b);
  if (pa.is_null() && pb.is_null()) return true;
  // Has to come before flattening: a null would turn into a NaN there, and a map would throw.
  if (pa.is_null() || pb.is_null() || pa.is_dict() || pb.is_dict()) return false;
  const NdArray aa = flat64(pa), bb = flat64(pb);
  if (aa.size() != bb.size()) return false;
  for (int64_t i = 0; i < aa.size(); ++i)
    if (!close(aa.get(i), bb.get(i), rtol, atol)) return false;
  return true;
}

// Maps are laid out in key order at each level, so {"b": [3], "a": [1, 2]} gives 1, 2, 3. A null
// action gives a single NaN.
NdArray action_to_flat_float_vector(const Value& action) {
  const Value x = parse_benchmark_json_action(action);
  if (x.is_dict()) {
    std::vector<NdArray> parts;
    for (const auto& key : sorted_keys(x.as_dict())) parts.push_back(action_to_flat_float_vector(x.at(key)));
    return concat(parts);
  }
  return flat64(x);
}

// Joins the parts of one observation without reading texts as actions. Maps are opened one level
// deep; a map inside a map throws in flat64.
NdArray sim_sensors_to_flat_float_vector(const Value& sim_sensors) {
  if (sim_sensors.is_dict()) {
    std::vector<NdArray> parts;
    for (const auto& key : sorted_keys(sim_sensors.as_dict())) parts.push_back(flat64(sim_sensors.at(key)));
    return concat(parts);
  }
  // Tuple elements are flattened one by one because they may differ in length: ([1, 2], [3]) gives
  // 1, 2, 3, while the list [[1, 2], [3]] goes to flat64 whole and throws as uneven.
  if (sim_sensors.is_tuple()) {
    std::vector<NdArray> parts;
    for (const Value& item : sim_sensors.items()) parts.push_back(flat64(item));
    return concat(parts);
  }
  return flat64(sim_sensors);
}

// Tells whether a policy gave the same action at each step although its inputs changed. Too few
// steps yield a "message" and uneven sizes an "error" in the result, without the other figures;
// missing, empty or multi-dimensional vectors throw. Callers should look for those two keys before
// reading the drift values.
Value summarize_constant_policy_episode(const std::vector<NdArray>& sim_vectors,
                                        const std::vector<NdArray>& action_vectors, double action_atol,
                                        double obs_atol) {
  Dict out;
  out.set("steps", static_cast<int64_t>(action_vectors.size()));
  if (action_vectors.size() < 2) {
    out.set("message", "Need at least 2 steps to assess action variance vs inputs.");
    return Value(std::move(out));
  }
  // Equal sizes within each list are what lets drift index the first row with the columns of any
  // other row.
  std::set<int64_t> alens, slens;
  for (const auto& v : action_vectors) alens.insert(v.size());
  for (const auto& v : sim_vectors) slens.insert(v.size());
  if (alens.size() > 1) {
    out.set("error", "Inconsistent flattened action sizes across steps: " + set_text(alens));
    return Value(std::move(out));
  }
  if (slens.size() > 1) {
    out.set("error", "Inconsistent flattened observation sizes across steps: " + set_text(slens));
    return Value(std::move(out));
  }
  if (sim_vectors.empty()) throw zorvan_core::ValueError("need at least one array to stack (no observation vectors)");
  for (const auto* list : {&action_vectors, &sim_vectors})
    for (const auto& v : *list) {
      if (v.ndim() != 1) throw zorvan_core::ValueError("every step must give a one-dimensional vector");
      if (v.size() == 0) throw zorvan_core::ValueError("zero-size vectors have no largest difference");
    }
  // The largest absolute difference from step 0 in any column, not from one step to the next. Rows
  // [0, 0], [0.1, 0] and [0.3, -0.5] give 0.5.
  const auto drift = [](const std::vector<NdArray>& rows) {
    double worst = 0.0;
    bool seen = false;
    const auto first = rows.front().to_doubles();
    for (size_t r = 1; r < rows.size(); ++r) {
      const auto row = rows[r].to_doubles();
      for (size_t c = 0; c < row.size(); ++c) {
        const double d = std::fabs(row[c] - first[c]);
        // Returned at once, because std::max(worst, NaN) keeps `worst` and the NaN would vanish.
        if (std::isnan(d)) return std::numeric_limits<double>::quiet_NaN();
        worst = seen ? std::max(worst, d) : d;
        seen = true;
      }
    }
    return worst;
  };
  const double max_action = drift(action_vectors);
  const double max_obs = sim_vectors.size() > 1 ? drift(sim_vectors) : 0.0;
  // Both limits are strict, so a drift equal to action_atol is not constant, and with a tolerance
  // of 0 no episode is. A NaN drift makes either comparison false, which also keeps
  // same_action_despite_varying_inputs false.
  const bool constant = max_action < action_atol;
  const bool vary = max_obs > obs_atol;
  out.set("action_dim", action_vectors.front().size());
  out.set("obs_dim", sim_vectors.front().size());
  out.set("max_action_drift_from_step0", max_action);
  out.set("max_obs_drift_from_step0", max_obs);
  out.set("actions_constant_across_steps", constant);
  out.set("observations_vary_across_steps", vary);
  out.set("same_action_despite_varying_inputs", constant && vary);
  out.set("action_atol", action_atol);
  out.set("obs_atol", obs_atol);
  return Value(std::move(out));
}

// --- sensor mappings run backwards ------------------------------------------------

Value _lookup_benchmark_state(const Value& state, const std::string& sensor_name) {
  // The top level wins over the nested "observation" map when both hold the name. A stored null
  // counts as found and is returned.
  if (!state.is_dict()) throw zorvan_core::TypeError("state must be a dict, got " + type_name(state));
  if (const Value* v = state.find(sensor_name)) return *v;
  if (const Value* obs = state.find("observation"); obs && obs->is_dict())
    if (const Value* v = obs->find(sensor_name)) return *v;
  std::string keys = "[";
  bool first = true;
  for (const auto& [key, value] : state.as_dict()) {
    keys += (first ? "" : ", ") + quoted(key);
    first = false;
  }
  throw zorvan_core::KeyError("Sensor " + quoted(sensor_name) + " not found under state keys " + keys + "]");
}

Value _ast_slice_to_index_key(const ExprNode& node) {
  if (node.kind == ExprKind::Constant && !node.is_bytes && !node.is_ellipsis) {
    // sensors[True] addresses position 1 in Python, so flags become integers here and later steps
    // see no bool keys.
    if (node.value.is_bool()) return Value(static_cast<int64_t>(node.value.as_bool()));
    if (node.value.is_int() || node.value.is_string()) return node.value;
  }
  const auto negated_int = [](const ExprNode& n) -> std::optional<int64_t> {
    // The parser gives `-1` as a minus applied to the constant 1, not as one constant, so it needs
    // its own case. Negative values are passed on, and the code that applies the key to a space
    // refuses them.
    if (n.kind == ExprKind::UnaryOp && n.name == "-" && is_int_constant(n.a.get())) return -n.a->value.as_int();
    return std::nullopt;
  };
  if (const auto v = negated_int(node)) return Value(*v);
  if (node.kind == ExprKind::Tuple) {
    List items;
    for (const auto& c : node.children) {
      if (is_int_constant(c.get()))
        items.push_back(Value(c->value.as_int()));
      else if (const auto v = negated_int(*c))
        items.push_back(Value(*v));
      else
        throw zorvan_core::ValueError("Unsupported tuple slice element: " + zorvan_core::ast_dump(*c));
    }
    return Value(zorvan_core::Tuple{std::move(items)});
  }
  throw zorvan_core::ValueError("Unsupported subscript slice: " + zorvan_core::ast_dump(node));
}

// Finds which position of the observation a sensor reads by searching the lambda's body for
// subscripts on its parameter. `lambda s: s[0] + s[0]` gives the key 0, while `s[0] - s[1]` has
// two keys and throws, as one sensor value cannot be split over two positions. Only the position
// is taken; the arithmetic around it has no part in the result.
Value _parse_single_subscript_from_lambda(const std::string& lambda_str) {
  const zorvan_core::ExprPtr tree = zorvan_core::parse_expression(strip(lambda_str));
  if (tree->kind != ExprKind::Lambda)
    throw zorvan_core::ValueError("Expected a lambda expression, got " +
                                  std::string(zorvan_core::expr_kind_name(tree->kind)));
  // The first ordinary parameter is the one the observation is passed to; other kinds, such as
  // *args, are skipped.
  const auto param = std::find_if(tree->params.begin(), tree->params.end(), [](const zorvan_core::LambdaParam& p) {
    return p.kind == zorvan_core::LambdaParam::Kind::Ordinary;
  });
  if (param == tree->params.end()) throw zorvan_core::ValueError("Lambda has no parameters");
  std::vector<Value> keys;
  // The queue holds bare pointers into `tree`, which owns the nodes and outlives the walk.
  std::deque<const ExprNode*> queue{tree->a.get()};
  while (!queue.empty()) {
    const ExprNode* node = queue.front();
    queue.pop_front();
    if (!node) continue;
    // The subscripted thing must be the parameter's name itself. In s["arm"][0] the outer
    // subscript stands on another subscript, so the key is "arm" and the 0 is not counted.
    if (node->kind == ExprKind::Subscript && node->a && node->a->kind == ExprKind::Name &&
        node->a->name == param->name && node->b) {
      Value key = _ast_slice_to_index_key(*node->b);
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
    }
    for (const ExprNode* child : zorvan_core::child_nodes(*node)) queue.push_back(child);
  }
  if (keys.size() != 1)
    throw zorvan_core::ValueError(
        "Each sensor lambda must reference exactly one subscript on its parameter (e.g. ``lambda sensors: "
        "sensors[0]``); found " +
        std::to_string(keys.size()) + " in " + quoted(lambda_str));
  return keys.front();
}

// Turns a subscript into a row-major position. invert_box uses the result as an index without a
// further check, so each path either returns a position inside the shape or throws. Negative
// indices throw instead of wrapping round as they do in NumPy.
int64_t _flat_index(const Value& key, const Shape& shape) {
  if (key.is_string()) throw zorvan_core::TypeError("String subscripts are not valid for Box sim space inversion");
  if (key.is_int() || key.is_bool()) {
    const int64_t k = key.as_int();
    if (shape.size() != 1)
      throw zorvan_core::ValueError("Integer index " + std::to_string(k) + " used but sim Box shape is " +
                                    zorvan_core::py_shape_repr(shape) +
                                    "; use a tuple subscript (e.g. sensors[0, 1]) for multi-dimensional spaces.");
    if (k < 0 || k >= shape[0])
      throw zorvan_core::IndexError("Index " + std::to_string(k) + " out of bounds for shape " +
                                    zorvan_core::py_shape_repr(shape));
    return k;
  }
  if (key.is_tuple()) {
    const auto& items = key.items();
    if (items.size() != shape.size())
      throw zorvan_core::ValueError("parameter multi_index must be a sequence of length " +
                                    std::to_string(shape.size()) + ", got " + key_literal(key));
    // For shape {2, 3} and key (1, 2), flat goes 0 * 2 + 1 = 1, then 1 * 3 + 2 = 5. As each k is
    // below its dimension, the result stays below the number of elements. An empty key for the
    // empty shape gives 0.
    int64_t flat = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      if (!items[i].is_int()) throw zorvan_core::TypeError("Unsupported index type " + type_name(items[i]));
      const int64_t k = items[i].as_int();
      if (k < 0 || k >= shape[i])
        throw zorvan_core::ValueError("index " + key_literal(key) + " is out of bounds for shape " +
                                      zorvan_core::py_shape_repr(shape));
      flat = flat * shape[i] + k;
    }
    return flat;
  }
  throw zorvan_core::TypeError("Unsupported index type " + type_name(key));
}

Value reconstruct_raw_sim_from_benchmark_state(const Value& state, const std::vector<SensorPtr>& agent_sensors,
                                               const SpacePtr& sim_sensor_space) {
  if (!state.is_dict()) throw zorvan_core::TypeError("state must be a dict, got " + type_name(state));
  if (!sim_sensor_space) throw zorvan_core::ValueError("sim_sensor_space is required");
  const auto unmapped = zorvan_core::get_unmapped_sensors(agent_sensors);
  const auto mapped = zorvan_core::get_mapped_sensors(agent_sensors);
  // With no mapped sensor there is nothing to invert: each sensor's value is taken as it is, under
  // its name in a Dict space or as the whole observation otherwise.
  if (mapped.empty() && !unmapped.empty()) {
    if (sim_sensor_space->kind() == SpaceKind::Dict) {
      Dict raw;
      for (const auto& sensor : unmapped) raw.set(sensor->name(), sensor_value(state, *sensor));
      return sim_sensor_space->coerce_sample(Value(std::move(raw)));
    }
    if (unmapped.size() != 1)
      throw zorvan_core::ValueError("Unmapped-only reconstruction for Box/Tuple needs exactly one unmapped sensor");
    return sim_sensor_space->coerce_sample(sensor_value(state, *unmapped.front()));
  }
  if (mapped.empty()) throw zorvan_core::ValueError("Agent has no sensors");
  // kind() also justifies the unchecked casts. Unmapped sensors are not handed to invert_tuple, as
  // a name gives no position in a tuple.
  switch (sim_sensor_space->kind()) {
    case SpaceKind::Box:
      return invert_box(state, unmapped, mapped, static_cast<const zorvan_core::Box&>(*sim_sensor_space));
    case SpaceKind::Dict:
      return invert_dict(state, unmapped, mapped, static_cast<const zorvan_core::DictSpace&>(*sim_sensor_space));
    case SpaceKind::Tuple:
      return invert_tuple(state, mapped, static_cast<const zorvan_core::TupleSpace&>(*sim_sensor_space));
    default:
      throw zorvan_core::NotImplementedError("Inverse sensor mapping for sim space type " +
                                             sim_sensor_space->type_name() +
                                             " is not implemented (supported: Box, Dict, Tuple).");
  }
}

// Tries the sources from most to least direct. A recorded `sim_obs` wins over `state`, unless it
// is null; then come a plain list, a map with digit keys, and last the sensor lambdas.
Value coerce_benchmark_step_to_sim_sensors(const Value& step, const SpacePtr& sim_sensor_space,
                                           const std::optional<std::vector<SensorPtr>>& agent_sensors) {
  if (!step.is_dict()) throw zorvan_core::TypeError("step must be a dict, got " + type_name(step));
  if (!sim_sensor_space) throw zorvan_core::ValueError("sim_sensor_space is required");
  if (const Value* sim_obs = step.find("sim_obs"); sim_obs && !sim_obs->is_null())
    return sim_sensor_space->coerce_sample(*sim_obs);
  const Value state = step.get("state");
  if (state.is_sequence()) return sim_sensor_space->coerce_sample(state);
  if (state.is_dict() && !state.as_dict().empty()) {
    const auto keys = state.as_dict().keys();
    // Comes before the sensors on purpose: a state like {"0": 0.1, "1": 0.2} is read as raw
    // numbers even when agent_sensors are given. One key that is not all digits sends the whole
    // map to the sensors.
    if (std::all_of(keys.begin(), keys.end(), all_digits)) return numbered_state(state.as_dict(), sim_sensor_space);
    if (agent_sensors) return reconstruct_raw_sim_from_benchmark_state(state, *agent_sensors, sim_sensor_space);
  }
  throw zorvan_core::ValueError(
      "Could not build sim_sensors: add 'sim_obs', pass raw list / digit-key dict as 'state', or provide "
      "agent_sensors so teacher 'state' can be inverted from sensor lambdas (see "
      "reconstruct_raw_sim_from_benchmark_state).");
}

}  // namespace zorvan_train::evaluation
