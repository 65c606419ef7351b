// Teacher step records: one step of a benchmark episode as the teacher saw
// it, for a skill acting alone (TeacherStepData) or for a coordinated set or
// population (CoordinatedTeacherStepData, every field keyed by child name).
// The benchmark run builds one per step and writes their JSON form into the
// benchmark file; arrays in action fields travel as NumPy's text form, which
// the benchmark reader parses back.
//
// Records are plain values; the functions are reentrant.
#pragma once

#include <optional>
#include <string>

#include "zorvan_core/record.h"
#include "zorvan_core/value.h"

namespace zorvan_train::config {

using zorvan_core::Dict;
using zorvan_core::FieldContext;
using zorvan_core::OrderedMap;
using zorvan_core::Value;

// The NdArray field type. Validation takes the value unchanged and then
// requires an array (a list or a number is no array; see the record
// framework's NdArray codec).
Value nd_array_custom_before_validator(const Value& value);
// Text form of a field value: text unchanged, an array as NumPy's str()
// (always whole, never summarised), anything else as Python's str().
std::string nd_array_custom_serializer(const Value& value);

// An action value is an array, an integer, a float, a dict (any values) or a
// tuple; a list is stored as a tuple. Numeric text is read as an integer or a
// float, as the lax validator does. Returns false after ctx.fail(...).
bool read_action_value(const Value& input, Value& out, const FieldContext& ctx);
// The dumped form: an array becomes its text form, the rest is unchanged.
Value dump_action_value(const Value& action);

// One step of a skill acting alone. A field left out holds null; a field that
// is given is validated, so an explicit null is accepted only by
// `top_selector_action` and `coordinated_reward`. Unknown keys are dropped.
struct TeacherStepData {
  // Sensor name -> float, dict, tuple, text or array (arrays dump as JSON lists).
  std::optional<Dict> state;
  std::optional<Value> action;
  std::optional<Value> top_selector_action;
  std::optional<double> teacher_reward;
  std::optional<OrderedMap<double>> coordinated_reward;
  std::optional<bool> teacher_success;
  std::optional<bool> teacher_terminal;

  // Throws ValidationError naming every bad field.
  static TeacherStepData from_value(const Value& value);
  // Native dump: every field in declaration order (null where absent unless
  // exclude_none), action arrays as text.
  Value to_value(bool exclude_none = false) const;
  // JSON dump (compact, UTF-8 kept): tuples and arrays inside values as JSON arrays.
  std::string to_json() const;
};

// One step of a coordinated set or population; the outer key of every
// dictionary is a child skill's name. Same presence rules as TeacherStepData;
// only `coordinated_reward` accepts an explicit null.
struct CoordinatedTeacherStepData {
  // Child -> sensor name -> float, text or array.
  std::optional<OrderedMap<Dict>> state;
  std::optional<OrderedMap<Value>> action;
  std::optional<OrderedMap<double>> teacher_reward;
  std::optional<OrderedMap<bool>> teacher_success;
  std::optional<OrderedMap<bool>> teacher_terminal;
  std::optional<OrderedMap<OrderedMap<double>>> coordinated_reward;

  static CoordinatedTeacherStepData from_value(const Value& value);
  Value to_value(bool exclude_none = false) const;
  std::string to_json() const;
};

}  // namespace zorvan_train::config
