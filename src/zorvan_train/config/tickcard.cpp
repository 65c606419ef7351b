/*
 * Validates the steps of a benchmark episode and dumps them as plain values or JSON. Two field
 * tables drive the work: each names a codec for the state and action fields, and the codecs call
 * the reader functions above them, wrapped for optional and per-child fields. Readers report
 * problems through a FieldContext and return false, which lets one pass collect several bad
 * fields. On the way out, action arrays become text while sensor arrays stay arrays until the JSON
 * dump.
 */
#include "zorvan_train/config/tickcard.h"

#include <vector>

#include "zorvan_core/json.h"
#include "zorvan_core/pyfmt.h"

namespace zorvan_train::config {

using zorvan_core::RecordReader;
using zorvan_core::RecordWriter;
using zorvan_core::Tuple;
using zorvan_core::ValueKind;
namespace record_detail = zorvan_core::record_detail;

Value nd_array_custom_before_validator(const Value& value) { return value; }

std::string nd_array_custom_serializer(const Value& value) {
  if (value.is_string()) return value.as_string();
  if (value.is_array()) return zorvan_core::numpy_str(value.as_array());
  return zorvan_core::py_str(value);
}

namespace {

// Tries a conversion without recording its problems.
template <typename T, typename Read>
bool try_read(const Value& v, T& out, Read read) {
  // The failure messages of an attempt go into a local list that is dropped on return. Without it,
  // text such as "2.5" would leave an integer error behind although the later float attempt
  // accepts it.
  std::vector<std::string> scratch;
  FieldContext quiet(scratch, "");
  return read(v, out, quiet);
}

// A sensor value. Besides the scalar, dict, tuple and text forms, array
// sensors (images, vectors) are kept as arrays: the benchmark must not lose
// them, and the JSON dump writes them as lists.
bool read_sensor_value(const Value& v, Value& out, const FieldContext& ctx, bool allow_containers) {
  // Numbers and booleans are all stored as floats, so a sensor reading of 3 becomes 3.0. An
  // integer too large for a double's 53-bit precision is rounded here. Null has no case and ends
  // in the failure below.
  switch (v.kind()) {
    case ValueKind::Int:
    case ValueKind::Double:
    case ValueKind::Bool:
      out = v.as_double();
      return true;
    case ValueKind::String:
    case ValueKind::Array:
      out = v;
      return true;
    case ValueKind::Dict:
      // Breaking out of the switch leads to the shared failure, so a container that is not allowed
      // gets the message listing the narrower set of types.
      if (!allow_containers) break;
      out = v;
      return true;
    case ValueKind::Tuple:
      if (!allow_containers) break;
      out = v;
      return true;
    case ValueKind::List:
      if (!allow_containers) break;
      // Lists are stored as tuples, which leaves one sequence kind for code that handles a
      // validated sensor value.
      out = Value(Tuple{v.as_list()});
      return true;
    default:
      break;
  }
  ctx.fail(allow_containers ? "Input should be a valid number, dictionary, tuple, string or array"
                            : "Input should be a valid number, string or array");
  return false;
}

// Fills a local dictionary and hands it over when all sensors fit, so `out` keeps its old content
// on failure. The loop goes on after a bad sensor to report the others too: in {"a": 1, "b": null,
// "c": null} both b and c are named. An empty dictionary is accepted.
bool read_sensors(const Value& v, Dict& out, const FieldContext& ctx, bool allow_containers) {
  if (!v.is_dict()) {
    ctx.fail("Input should be a valid dictionary");
    return false;
  }
  Dict result;
  bool ok = true;
  for (const auto& [name, item] : v.as_dict()) {
    Value converted;
    if (read_sensor_value(item, converted, ctx.child(name), allow_containers)) {
      result.set(name, std::move(converted));
    } else {
      ok = false;
    }
  }
  if (ok) out = std::move(result);
  return ok;
}

// Applies `read` to the value under each child name, with the same rule as read_sensors: all
// problems are reported under the child's path, and `out` is replaced only if no child failed.
template <typename T, typename Read>
bool read_per_child(const Value& v, OrderedMap<T>& out, const FieldContext& ctx, Read read) {
  if (!v.is_dict()) {
    ctx.fail("Input should be a valid dictionary");
    return false;
  }
  OrderedMap<T> result;
  bool ok = true;
  for (const auto& [child, item] : v.as_dict()) {
    T converted{};
    if (read(item, converted, ctx.child(child))) {
      result.set(child, std::move(converted));
    } else {
      ok = false;
    }
  }
  if (ok) out = std::move(result);
  return ok;
}

}  // namespace

// Unlike sensor values, integers stay integers here, since a discrete action must not turn into a
// float. Null and text that is not numeric fall through to the failure at the end.
bool read_action_value(const Value& input, Value& out, const FieldContext& ctx) {
  switch (input.kind()) {
    case ValueKind::Array:
    case ValueKind::Int:
    case ValueKind::Double:
    case ValueKind::Dict:
    case ValueKind::Tuple:
      out = input;
      return true;
    case ValueKind::List:
      out = Value(Tuple{input.as_list()});
      return true;
    // A boolean counts as an integer action: true becomes 1 and false becomes 0.
    case ValueKind::Bool:
      out = Value(static_cast<int64_t>(input.as_bool()));
      return true;
    case ValueKind::String: {
      int64_t i = 0;
      double d = 0;
      // The integer attempt has to come first. The text "3" gives the integer 3, but would become
      // 3.0 if the float attempt ran before it.
      if (try_read(input, i, record_detail::read_int64)) {
        out = Value(i);
        return true;
      }
      if (try_read(input, d, record_detail::read_double)) {
        out = Value(d);
        return true;
      }
      break;
    }
    default:
      break;
  }
  ctx.fail("Input should be an array, a valid integer, a valid number, a valid dictionary or a valid tuple");
  return false;
}

// Looks at the outermost value only. An array inside a dict or tuple action is passed on as an
// array, and the JSON dump then writes it as a JSON array instead of text.
Value dump_action_value(const Value& action) {
  if (action.is_array()) return Value(nd_array_custom_serializer(action));
  return action;
}

namespace {

// The sensors of one step (null is not a state).
template <bool AllowContainers>
struct SensorsCodec {
  static bool read(const Value& v, Dict& out, const FieldContext& ctx) {
    return read_sensors(v, out, ctx, AllowContainers);
  }
  // The exclude_none flag is ignored because it concerns record fields, not the entries of a
  // sensor dictionary.
  static Value write(const Dict& v, bool) { return Value(v); }
};

// An action (null is not an action); arrays are dumped as their text.
struct ActionCodec {
  static bool read(const Value& v, Value& out, const FieldContext& ctx) { return read_action_value(v, out, ctx); }
  static Value write(const Value& v, bool) { return dump_action_value(v); }
};

// std::optional<T> read through Codec: a given value must fit (null included,
// unless NullIsAbsent), and nullopt is dumped as null.
template <typename T, typename Codec, bool NullIsAbsent = false>
struct OptionalVia {
  static bool read(const Value& v, std::optional<T>& out, const FieldContext& ctx) {
    // Returns success without touching `out`, so an explicit null ends up the same as a field left
    // out, provided `out` starts empty.
    if (NullIsAbsent && v.is_null()) return true;
    // Reading into a local keeps `out` unset when the codec fails, rather than holding a half-read
    // value.
    T inner{};
    if (!Codec::read(v, inner, ctx)) return false;
    out = std::move(inner);
    return true;
  }
  static Value write(const std::optional<T>& v, bool exclude_none) {
    return v ? Codec::write(*v, exclude_none) : Value();
  }
};

// A per-child map read through Codec.
template <typename T, typename Codec>
struct PerChild {
  // The codec's own read does the checking per child, so nesting PerChild over SensorsCodec yields
  // error paths with the child's name first and then the sensor's.
  static bool read(const Value& v, OrderedMap<T>& out, const FieldContext& ctx) {
    return read_per_child(v, out, ctx, Codec::read);
  }
  static Value write(const OrderedMap<T>& v, bool exclude_none) {
    Dict d;
    for (const auto& [child, item] : v) d.set(child, Codec::write(item, exclude_none));
    return Value(std::move(d));
  }
};

using zorvan_core::FieldPresence;
using zorvan_core::record_field;
using zorvan_core::record_fields;
using Step = TeacherStepData;
using CoordinatedStep = CoordinatedTeacherStepData;

// `state` and `action` need no NonNull mark because their codecs already refuse null. The third
// template argument on `top_selector_action` lifts that refusal for this one field.
constexpr auto kTeacherStepDataFields = record_fields<Step>(
    "TeacherStepData", zorvan_core::ExtraPolicy::Ignore,
    record_field<OptionalVia<Dict, SensorsCodec<true>>>("state", &Step::state),
    record_field<OptionalVia<Value, ActionCodec>>("action", &Step::action),
    record_field<OptionalVia<Value, ActionCodec, true>>("top_selector_action", &Step::top_selector_action),
    record_field("teacher_reward", &Step::teacher_reward, {.presence = FieldPresence::NonNull}),
    record_field("coordinated_reward", &Step::coordinated_reward),
    record_field("teacher_success", &Step::teacher_success, {.presence = FieldPresence::NonNull}),
    record_field("teacher_terminal", &Step::teacher_terminal, {.presence = FieldPresence::NonNull}));

// SensorsCodec<false> makes the per-child state stricter than the single-skill one: {"left": {"x":
// 1}} is read as 1.0 for sensor x of child left, while {"left": {"x": [1, 2]}} is refused.
constexpr auto kCoordinatedTeacherStepDataFields = record_fields<CoordinatedStep>(
    "CoordinatedTeacherStepData", zorvan_core::ExtraPolicy::Ignore,
    record_field<OptionalVia<OrderedMap<Dict>, PerChild<Dict, SensorsCodec<false>>>>("state", &CoordinatedStep::state),
    record_field<OptionalVia<OrderedMap<Value>, PerChild<Value, ActionCodec>>>("action", &CoordinatedStep::action),
    record_field("teacher_reward", &CoordinatedStep::teacher_reward, {.presence = FieldPresence::NonNull}),
    record_field("teacher_success", &CoordinatedStep::teacher_success, {.presence = FieldPresence::NonNull}),
    record_field("teacher_terminal", &CoordinatedStep::teacher_terminal, {.presence = FieldPresence::NonNull}),
    record_field("coordinated_reward", &CoordinatedStep::coordinated_reward));

}  // namespace

TeacherStepData TeacherStepData::from_value(const Value& value) {
  return kTeacherStepDataFields.from_value(value);
}

Value TeacherStepData::to_value(bool exclude_none) const {
  return kTeacherStepDataFields.to_value(*this, exclude_none);
}

// Uses the dump that keeps absent fields, so they appear in the JSON as null and the set of keys
// is the same for each step.
std::string TeacherStepData::to_json() const { return zorvan_core::json_dumps_compact(to_value()); }

CoordinatedTeacherStepData CoordinatedTeacherStepData::from_value(const Value& value) {
  return kCoordinatedTeacherStepDataFields.from_value(value);
}

Value CoordinatedTeacherStepData::to_value(bool exclude_none) const {
  return kCoordinatedTeacherStepDataFields.to_value(*this, exclude_none);
}

std::string CoordinatedTeacherStepData::to_json() const { return zorvan_core::json_dumps_compact(to_value()); }

}  // namespace zorvan_train::config
