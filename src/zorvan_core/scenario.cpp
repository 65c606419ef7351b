/*
 * Converts scenarios between JSON and a name, a list of flow ids and free-form simulator fields,
 * and can turn random ranges into fixed values. Loading checks ranges at any depth with
 * is_uniform_range, and make_constant later uses the same test to pick what it replaces, so both
 * must agree on what a range is.
 */
#include "zorvan_core/scenario.h"

#include "zorvan_core/record.h"

namespace zorvan_core {

namespace {

bool is_uniform_range(const Value& v) {
  if (!v.is_dict() || v.as_dict().size() != 1) return false;
  const Value* range = v.find("uniform");
  return range && range->is_sequence() && range->size() == 2 && range->items()[0].is_number() &&
         range->items()[1].is_number();
}

// "uniform" is reserved at every depth: a dictionary that has it beside other keys, or without
// exactly two numbers, fails under its own path and is not searched further.
void check_ranges(const Value& v, const FieldContext& ctx) {
  if (v.is_dict()) {
    if (v.contains("uniform") && !is_uniform_range(v)) {
      ctx.fail("a range is written {\"uniform\": [low, high]} with two numbers");
      return;
    }
    for (const auto& [k, item] : v.as_dict()) check_ranges(item, ctx.child(k));
  } else if (v.is_sequence()) {
    for (size_t i = 0; i < v.items().size(); ++i) check_ranges(v.items()[i], ctx.child(i));
  }
}

void make_constant(Value& v) {
  if (is_uniform_range(v)) {
    const auto& r = v.find("uniform")->items();
    // The midpoint is finished before v is overwritten, because r refers into the old v. [2, 5]
    // becomes 3.5.
    v = Value((r[0].as_double() + r[1].as_double()) / 2.0);
    return;
  }
  if (v.is_dict()) {
    for (auto& [_, item] : v.as_dict()) make_constant(item);
  } else if (v.is_sequence()) {
    for (auto& item : v.items()) make_constant(item);
  }
}

}  // namespace

Scenario::Scenario(std::string name, Dict fields, std::vector<std::string> flow_ids_in)
    : flow_ids(std::move(flow_ids_in)), name_(std::move(name)), fields_(std::move(fields)) {
  // to_json writes the fields beside these two keys in one dictionary, so an equal field name
  // would collide.
  if (fields_.contains("name") || fields_.contains("flow_ids"))
    throw ValueError("A scenario field cannot be called 'name' or 'flow_ids'");
}

Scenario Scenario::from_json(const Value& value) {
  RecordReader r(value, "Scenario", ExtraPolicy::Allow);
  Scenario out;
  r.optional("name", out.name_);
  r.optional("flow_ids", out.flow_ids);
  if (value.is_dict())
    for (const auto& [key, item] : value.as_dict())
      if (key != "name" && key != "flow_ids") check_ranges(item, r.context(key));
  out.fields_ = r.finish();
  return out;
}

Value Scenario::to_json() const {
  Dict d;
  if (!name_.empty()) d.set("name", Value(name_));
  for (const auto& [key, item] : fields_) d.set(key, item);
  if (!flow_ids.empty()) {
    List ids;
    for (const auto& id : flow_ids) ids.emplace_back(id);
    d.set("flow_ids", Value(std::move(ids)));
  }
  return Value(std::move(d));
}

void Scenario::convert_to_constant() {
  for (auto& [_, item] : fields_) make_constant(item);
}

}  // namespace zorvan_core
