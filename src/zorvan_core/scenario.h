// Scenario: one setting of the simulator that a skill trains on (a
// curriculum step). Its JSON form is what the simulator receives through
// set_scenario: the simulator's own settings at the top level, beside two
// keys the simulators ignore:
//
//   {"name": "short",                           // optional
//    "length": 3,                               // simulator-specific settings ("fields")
//    "start_angle": {"uniform": [-0.05, 0.05]},
//    "flow_ids": ["reach"]}                     // optional; see get_flow_ids
//
// A field of the form {"uniform": [low, high]} asks the simulator to draw the
// value per episode; convert_to_constant replaces such ranges by their
// midpoint so that benchmark runs are repeatable.
//
// A value type; not thread-safe for concurrent mutation.
#pragma once

#include <string>
#include <vector>

#include "zorvan_core/value.h"

namespace zorvan_core {

class Scenario {
 public:
  Scenario() = default;
  explicit Scenario(std::string name, Dict fields = {}, std::vector<std::string> flow_ids = {});

  // Throws ValidationError("Scenario", ...) naming every bad key. Fields may
  // not be called "name" or "flow_ids".
  static Scenario from_json(const Value& value);
  // Canonical form: "name" (when set), the fields in their order, then
  // "flow_ids" (when not empty).
  Value to_json() const;

  const std::string& get_name() const { return name_; }
  const Dict& fields() const { return fields_; }
  Dict& fields() { return fields_; }
  // The flows (ids of skill sequences) this scenario belongs to; a warm-up
  // checks that earlier skills have trained on scenarios of the same flows.
  const std::vector<std::string>& get_flow_ids() const { return flow_ids; }

  // Replaces every {"uniform": [low, high]} field (at any depth) by
  // (low + high) / 2.
  void convert_to_constant();

  bool operator==(const Scenario& other) const = default;

  std::vector<std::string> flow_ids;

 private:
  std::string name_;
  Dict fields_;
};

}  // namespace zorvan_core
