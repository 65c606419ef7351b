/*
 * Builds an environment configuration from a loosely typed value. The Worldspec constructor
 * refuses null, turns the input into a dictionary through as_mapping, and lets the field table
 * validate it into the base part of the object. Shape errors therefore surface before any field is
 * checked.
 */
#include "zorvan_train/config/worldrecord.h"

#include "zorvan_core/record.h"

namespace zorvan_train::config {

using zorvan_core::Dict;
using zorvan_core::FieldPresence;
using zorvan_core::record_field;
using zorvan_core::TypeError;
using zorvan_core::Value;
using zorvan_core::ValueError;

namespace {

// Python's dict(config): a mapping is copied, a sequence of pairs becomes one.
Dict as_mapping(const Value& config) {
  if (config.is_dict()) return config.as_dict();
  if (!config.is_sequence())
    throw TypeError("Worldspec config must be a mapping, got '" + std::string(config.kind_name()) + "'");
  Dict out;
  const auto& items = config.items();
  // The index serves the error messages, which give the zero-based position of the bad pair. The
  // length check must precede the two element accesses below: [["render", "human"]] gives
  // {"render": "human"}, while [["render"]] is refused with length 1.
  for (size_t i = 0; i < items.size(); ++i) {
    const Value& pair = items[i];
    if (!pair.is_sequence())
      throw TypeError("cannot convert dictionary update sequence element #" + std::to_string(i) + " to a sequence");
    if (pair.items().size() != 2)
      throw ValueError("dictionary update sequence element #" + std::to_string(i) + " has length " +
                       std::to_string(pair.items().size()) + "; 2 is required");
    const Value& key = pair.items()[0];
    if (!key.is_string()) throw TypeError("keywords must be strings");
    out.set(key.as_string(), pair.items()[1]);
  }
  return out;
}

}  // namespace

// Errors carry the name "Worldspec", the type callers construct, although the table fills
// WorldspecBase.
constexpr auto kWorldspecBaseFields = zorvan_core::record_fields<WorldspecBase>(
    "Worldspec", zorvan_core::ExtraPolicy::Ignore,
    record_field("zorvan", &WorldspecBase::zorvan, {.presence = FieldPresence::NonNull}),
    record_field("render", &WorldspecBase::render));

WorldspecBase WorldspecBase::from_value(const Value& value) {
  return kWorldspecBaseFields.from_value(value);
}

Value WorldspecBase::to_value(bool exclude_none) const {
  return kWorldspecBaseFields.to_value(*this, exclude_none);
}

Worldspec::Worldspec(const Value& config) {
  if (config.is_null()) throw TypeError("Worldspec config must be a mapping, got 'NoneType'");
  // Assigns through the base because from_value returns a WorldspecBase. An empty mapping passes
  // and leaves both fields null.
  static_cast<WorldspecBase&>(*this) = WorldspecBase::from_value(Value(as_mapping(config)));
}

}  // namespace zorvan_train::config
