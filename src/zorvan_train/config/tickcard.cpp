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
  std::vector<std::string> scratch;
  FieldContext quiet(scratch, "");
  return read(v, out, quiet);
}

// A sensor value. Besides the scalar, dict, tuple and text forms, array
// sensors (images, vectors) are kept as arrays: the benchmark must not lose
// them, and the JSON dump writes them as lists.
bool read_sensor_value(const Value& v, Value& out, const FieldContext& ctx, bool allow_containers) {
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
      if (!allow_containers) break;
      out = v;
      return true;
    case ValueKind::Tuple:
      if (!allow_containers) break;
      out = v;
      return true;
    case ValueKind::List:
      if (!allow_containers) break;
      out = Value(Tuple{v.as_list()});
      return true;
    default:
      break;
  }
  ctx.fail(allow_containers ? "Input should be a valid number, dictionary, tuple, string or array"
                            : "Input should be a valid number, string or array");
  return false;
}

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
    case ValueKind::Bool:
      out = Value(static_cast<int64_t>(input.as_bool()));
      return true;
    case ValueKind::String: {
      int64_t i = 0;
      double d = 0;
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

Value dump_action_value(const Value& action) {
  if (action.is_array()) return Value(nd_array_custom_serializer(action));
  return action;
}

TeacherStepData TeacherStepData::from_value(const Value& value) {
  RecordReader r(value, "TeacherStepData");
  TeacherStepData out;
  r.custom("state", [&](const Value& v, const FieldContext& ctx) {
    Dict sensors;
    if (!read_sensors(v, sensors, ctx, true)) return false;
    out.state = std::move(sensors);
    return true;
  });
  r.custom("action", [&](const Value& v, const FieldContext& ctx) {
    Value action;
    if (!read_action_value(v, action, ctx)) return false;
    out.action = std::move(action);
    return true;
  });
  r.custom("top_selector_action", [&](const Value& v, const FieldContext& ctx) {
    if (v.is_null()) return true;
    Value action;
    if (!read_action_value(v, action, ctx)) return false;
    out.top_selector_action = std::move(action);
    return true;
  });
  r.optional_non_null("teacher_reward", out.teacher_reward);
  r.optional("coordinated_reward", out.coordinated_reward);
  r.optional_non_null("teacher_success", out.teacher_success);
  r.optional_non_null("teacher_terminal", out.teacher_terminal);
  r.finish();
  return out;
}

Value TeacherStepData::to_value(bool exclude_none) const {
  RecordWriter w(exclude_none);
  w.raw("state", state ? Value(*state) : Value());
  w.raw("action", action ? dump_action_value(*action) : Value());
  w.raw("top_selector_action", top_selector_action ? dump_action_value(*top_selector_action) : Value());
  w.field("teacher_reward", teacher_reward);
  w.field("coordinated_reward", coordinated_reward);
  w.field("teacher_success", teacher_success);
  w.field("teacher_terminal", teacher_terminal);
  return w.finish();
}

std::string TeacherStepData::to_json() const { return zorvan_core::json_dumps_compact(to_value()); }

CoordinatedTeacherStepData CoordinatedTeacherStepData::from_value(const Value& value) {
  RecordReader r(value, "CoordinatedTeacherStepData");
  CoordinatedTeacherStepData out;
  r.custom("state", [&](const Value& v, const FieldContext& ctx) {
    OrderedMap<Dict> per_child;
    bool ok = read_per_child(v, per_child, ctx, [](const Value& item, Dict& sensors, const FieldContext& c) {
      return read_sensors(item, sensors, c, false);
    });
    if (ok) out.state = std::move(per_child);
    return ok;
  });
  r.custom("action", [&](const Value& v, const FieldContext& ctx) {
    OrderedMap<Value> per_child;
    bool ok = read_per_child(v, per_child, ctx, read_action_value);
    if (ok) out.action = std::move(per_child);
    return ok;
  });
  r.optional_non_null("teacher_reward", out.teacher_reward);
  r.optional_non_null("teacher_success", out.teacher_success);
  r.optional_non_null("teacher_terminal", out.teacher_terminal);
  r.optional("coordinated_reward", out.coordinated_reward);
  r.finish();
  return out;
}

Value CoordinatedTeacherStepData::to_value(bool exclude_none) const {
  RecordWriter w(exclude_none);
  if (state) {
    Dict d;
    for (const auto& [child, sensors] : *state) d.set(child, Value(sensors));
    w.raw("state", Value(std::move(d)));
  } else {
    w.raw("state", Value());
  }
  if (action) {
    Dict d;
    for (const auto& [child, a] : *action) d.set(child, dump_action_value(a));
    w.raw("action", Value(std::move(d)));
  } else {
    w.raw("action", Value());
  }
  w.field("teacher_reward", teacher_reward);
  w.field("teacher_success", teacher_success);
  w.field("teacher_terminal", teacher_terminal);
  w.field("coordinated_reward", coordinated_reward);
  return w.finish();
}

std::string CoordinatedTeacherStepData::to_json() const { return zorvan_core::json_dumps_compact(to_value()); }

}  // namespace zorvan_train::config
