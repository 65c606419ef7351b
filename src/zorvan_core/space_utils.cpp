/*
 * Builds the named sensor layout an agent works with from what a simulator reports, and carries
 * masks and actions between policy and agent. get_zorvan_space_info and
 * convert_sim_sensors_to_zorvan_sensors are a pair: both go through sensors, then perceptors, then
 * skill-group sources, so a change of order or naming in one has to be made in the other.
 * filter_space and filter_sample then cut the space and the matching map down to the same keys in
 * the same order. unsquash_action follows the structure of the action space down to its Boxes. No
 * state is kept between calls.
 */
#include "zorvan_core/space_utils.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "zorvan_core/pyfmt.h"

namespace zorvan_core::space_utils {

namespace {

std::string quoted(const std::string& s) { return py_repr(Value(s)); }

std::string key_list(const Value& sensors) {
  // A sample that is no dict has no keys to list, so its kind name takes their place in the error
  // text.
  if (!sensors.is_dict()) return std::string(sensors.kind_name());
  List keys;
  for (const auto& [k, v] : sensors.as_dict()) keys.emplace_back(k);
  return py_repr(Value(std::move(keys)));
}

std::string key_list(const DictSpace& space) {
  List keys;
  for (const auto& [k, v] : space.spaces()) keys.emplace_back(k);
  return py_repr(Value(std::move(keys)));
}

// `seen` holds the names in `entries`, so that an agent of many thousand
// sensors is checked in linear time.
void add_entry(DictSpace::Entries& entries, std::unordered_set<std::string>& seen, std::string name, SpacePtr space,
               const char* source) {
  // The set keeps its own copy of the name, so the string is still whole for the error text and
  // for the move below.
  if (!seen.insert(name).second)
    throw ValueError("The agent-level sensor " + quoted(name) + " is given twice (again by " + source + ")");
  entries.emplace_back(std::move(name), std::move(space));
}

// Flattened 0/1 values of a mask.
void mask_values(const Value& mask, std::vector<uint8_t>& out) {
  // Dicts give up their values in their own order and the keys play no part, so two dict masks
  // line up in combine_masks only when their entries are in the same order. A null nested inside a
  // mask ends in the default branch and throws; a null at the top is dealt with by combine_masks
  // before it calls this.
  switch (mask.kind()) {
    case ValueKind::Bool:
    case ValueKind::Int:
    case ValueKind::Double: out.push_back(mask.as_double() != 0.0); return;
    case ValueKind::Array: {
      const NdArray& a = mask.as_array();
      for (int64_t i = 0; i < a.size(); ++i) out.push_back(a.get(i) != 0.0);
      return;
    }
    case ValueKind::List:
    case ValueKind::Tuple:
      for (const auto& item : mask.items()) mask_values(item, out);
      return;
    case ValueKind::Dict:
      for (const auto& [k, item] : mask.as_dict()) mask_values(item, out);
      return;
    default:
      throw ValueError("an action mask must be an array, list, tuple, dict or number, got " +
                       std::string(mask.kind_name()));
  }
}

// Stops at the first part that is not discrete. Box and Text fall to the default branch, so a Box
// of integers counts as not discrete.
bool is_discrete_leaf(const Space& space) {
  switch (space.kind()) {
    case SpaceKind::Discrete:
    case SpaceKind::MultiDiscrete:
    case SpaceKind::MultiBinary: return true;
    case SpaceKind::Tuple:
      for (const auto& s : static_cast<const TupleSpace&>(space).spaces())
        if (!is_discrete_leaf(*s)) return false;
      return true;
    case SpaceKind::Dict:
      for (const auto& [k, s] : static_cast<const DictSpace&>(space).spaces())
        if (!is_discrete_leaf(*s)) return false;
      return true;
    default: return false;
  }
}

}  // namespace

SpacePtr get_zorvan_space_info(const SpacePtr& sim_sensor_space, const Sensors& sensors, const Perceptors& perceptors,
                               const SkillGroupSources& skill_group) {
  if (!sim_sensor_space) throw ValueError("The simulator's sensor space is not known (null)");
  DictSpace::Entries entries;
  if (sensors.empty()) {
    if (const auto* d = space_as<DictSpace>(sim_sensor_space)) {
      entries = d->spaces();
    } else {
      entries.emplace_back("obs", sim_sensor_space);
    }
  }
  std::unordered_set<std::string> seen;
  seen.reserve(entries.size() + sensors.size());
  // Entries taken over from the simulator did not pass through add_entry. Their names are put in
  // here, so that a perceptor or skill that reuses one of them is refused too.
  for (const auto& e : entries) seen.insert(e.first);
  for (const auto& sensor : sensors) {
    if (!sensor) throw ValueError("A sensor of the agent is null");
    add_entry(entries, seen, sensor->name(), sensor->space(sim_sensor_space), "the agent's sensors");
  }
  for (const auto& perceptor : perceptors) {
    if (!perceptor) throw ValueError("A perceptor of the agent is null");
    // Kept in a local because `d` points into this space and is still read by the loop below.
    SpacePtr declared = perceptor->sensor_space(sim_sensor_space);
    const auto* d = space_as<DictSpace>(declared);
    if (!d)
      throw ValueError("Perceptor " + quoted(perceptor->get_name()) + " must declare a Dict sensor space, got " +
                       (declared ? declared->to_string() : std::string("None")));
    for (const auto& [k, s] : d->spaces()) add_entry(entries, seen, k, s, "a perceptor");
  }
  for (const auto& source : skill_group) {
    if (!source.space)
      throw ValueError("The skill-group skill " + quoted(source.name) + " has no action space");
    add_entry(entries, seen, source.name, source.space, "a skill group");
  }
  // add_entry does not look at the spaces it stores; a null one from a sensor or perceptor is
  // refused by the DictSpace constructor here.
  return DictSpace::make(std::move(entries));
}

Dict convert_sim_sensors_to_zorvan_sensors(const Value& sim_sensors, const SpacePtr& sim_sensor_space,
                                           const Sensors& sensors, const Perceptors& perceptors,
                                           const SkillGroupSources& skill_group, bool already_zorvan_format) {
  Dict out;
  out.reserve(sensors.size() + skill_group.size());
  if (already_zorvan_format) {
    if (!sim_sensors.is_dict())
      throw ValueError("Sensors said to be in the agent's format must be a dict, got " +
                       std::string(sim_sensors.kind_name()));
    out = sim_sensors.as_dict();
  } else {
    if (sensors.empty()) {
      if (sim_sensors.is_dict()) {
        out = sim_sensors.as_dict();
      } else {
        out.set("obs", sim_sensors);
      }
    }
    // Sensors and perceptors all compute from the simulator's map as it arrived. The map being
    // built is not an input to any of them.
    for (const auto& sensor : sensors) {
      if (!sensor) throw ValueError("A sensor of the agent is null");
      out.set(sensor->name(), sensor->compute(sim_sensors));
    }
    for (const auto& perceptor : perceptors) {
      if (!perceptor) throw ValueError("A perceptor of the agent is null");
      Value added = perceptor->perceive(sim_sensors);
      if (!added.is_dict())
        throw ValueError("Perceptor " + quoted(perceptor->get_name()) + " must return a dict, got " +
                         std::string(added.kind_name()));
      // `added` is a local that ends with this pass, so its values can be moved out instead of
      // copied.
      for (auto& [k, v] : added.as_dict()) out.set(k, std::move(v));
    }
  }
  // Runs in both formats. The sources are given the argument itself and not `out`, so with
  // already_zorvan_format they receive the map in the agent's format.
  for (const auto& source : skill_group) {
    if (!source.compute) throw ValueError("The skill-group skill " + quoted(source.name) + " cannot compute");
    out.set(source.name, source.compute(sim_sensors));
  }
  (void)sim_sensor_space;  // the layout follows get_zorvan_space_info, which reads it
  return out;
}

SpacePtr filter_space(const SpacePtr& space, const std::vector<std::string>& filter_keys) {
  if (!space) throw ValueError("Cannot filter a null space");
  // Tested before the Dict check, so a space of any kind passes through when no keys are named.
  // filter_sample has the two tests the other way round and refuses a sample that is no dict even
  // without keys.
  if (filter_keys.empty()) return space;
  const auto* d = space_as<DictSpace>(space);
  if (!d) throw ValueError("Only a Dict space can be filtered by sensor names, got " + space->to_string());
  DictSpace::Entries entries;
  entries.reserve(filter_keys.size());
  // A key listed twice gets this far and is then refused by the DictSpace constructor.
  for (const auto& key : filter_keys) {
    SpacePtr sub = d->get(key);
    if (!sub) throw KeyError("Sensor " + quoted(key) + " is not in the sensor space " + key_list(*d));
    entries.emplace_back(key, std::move(sub));
  }
  return DictSpace::make(std::move(entries));
}

Value filter_sample(const Value& sample, const std::vector<std::string>& filter_keys) {
  if (sample.is_null()) return Value();
  if (!sample.is_dict())
    throw ValueError("Only a dict sample can be filtered by sensor names, got " + std::string(sample.kind_name()));
  if (filter_keys.empty()) return sample;
  const Dict& d = sample.as_dict();
  Dict out;
  out.reserve(filter_keys.size());
  for (const auto& key : filter_keys) {
    auto it = d.find(key);
    if (it == d.end()) throw KeyError("Sensor " + quoted(key) + " is not in the sensors " + key_list(sample));
    out.set(key, it->second);
  }
  return Value(std::move(out));
}

Value combine_masks(const Value& first, const Value& second) {
  // The mask that is present goes back as it came: it is neither flattened nor turned into 0/1
  // values.
  if (first.is_null()) return second;
  if (second.is_null()) return first;
  std::vector<uint8_t> a, b;
  mask_values(first, a);
  mask_values(second, b);
  if (a.size() != b.size())
    throw ValueError("Cannot combine action masks of different lengths: " + std::to_string(a.size()) + " and " +
                     std::to_string(b.size()));
  // As an example, the lists [1, 1, 0] and [1, 0, 1] give a float32 vector [1, 0, 0]. The masks'
  // own dtype is kept only when both are arrays and agree on it.
  DType dtype = DType::Float32;
  if (first.is_array() && second.is_array() && first.as_array().dtype() == second.as_array().dtype())
    dtype = first.as_array().dtype();
  // The first mask alone decides the shape. A (2, 3) array followed by a flat list of 6 gives
  // shape (2, 3); with the arguments swapped the result has shape (6,).
  Shape shape = first.is_array() ? first.as_array().shape() : Shape{static_cast<int64_t>(a.size())};
  NdArray out(dtype, shape);
  for (size_t i = 0; i < a.size(); ++i) out.set(static_cast<int64_t>(i), (a[i] && b[i]) ? 1.0 : 0.0);
  return Value(std::move(out));
}

NdArray compute_selector_action_mask(const Value& previous_action, size_t num_children) {
  // The other two overloads end in this call, so the refusal of zero children covers them as well.
  if (num_children == 0) throw ValueError("A selector needs at least one child to choose from");
  (void)previous_action;
  return NdArray::full(DType::Int8, {static_cast<int64_t>(num_children)}, 1.0);
}

NdArray compute_selector_action_mask(const Value& previous_action, const SkillSelector& selector) {
  return compute_selector_action_mask(previous_action, selector.get_children().size());
}

NdArray compute_selector_action_mask(const Value& previous_action, const Skill& skill) {
  // Dereferencing the cast pointer picks the SkillSelector overload, so this does not call itself
  // again.
  if (const auto* selector = dynamic_cast<const SkillSelector*>(&skill))
    return compute_selector_action_mask(previous_action, *selector);
  throw ValueError("Skill " + quoted(skill.get_name()) + " is no selector, so it has no children to mask");
}

Value unsquash_action(const Value& action, const SpacePtr& action_space) {
  if (!action_space) throw ValueError("Cannot unsquash an action without an action space");
  switch (action_space->kind()) {
    case SpaceKind::Box: {
      const auto& box = static_cast<const Box&>(*action_space);
      // An integer Box hands the action back before any conversion, so its size and type are not
      // looked at either.
      if (!dtype_is_float(box.dtype())) return action;
      NdArray a;
      try {
        // Converted to float64 whatever the action holds, because data<double>() below needs that
        // dtype. The result goes back to the Box's dtype when it is stored in `out`.
        a = array_from_value(action, DType::Float64);
      } catch (const ValueError& e) {
        throw ValueError("Cannot unsquash " + std::string(action.kind_name()) + " into " + box.to_string() + ": " +
                         e.what());
      }
      // Counts have to match, shapes do not: a flat action of 4 values fits a (2, 2) Box and comes
      // out in the Box's shape.
      if (a.size() != box.flat_dim())
        throw ValueError("Cannot unsquash an action of " + std::to_string(a.size()) + " values into " +
                         box.to_string());
      NdArray out(box.dtype(), box.shape());
      const double* v = a.data<double>();
      const double* lo = box.low().data<double>();
      const double* hi = box.high().data<double>();
      for (int64_t i = 0; i < out.size(); ++i) {
        // With an infinite bound, hi - lo would be infinite and the scaling meaningless, so such
        // an element takes the other branch.
        if (std::isfinite(lo[i]) && std::isfinite(hi[i])) {
          const double x = std::clamp(v[i], -1.0, 1.0);
          // With bounds 0 and 10, an action of 0.5 gives 0 + 1.5 * 0.5 * 10 = 7.5, and an action
          // of 3 is first clipped to 1 and gives 10. The outer clamp removes rounding that could
          // carry the result just past a bound.
          out.set(i, std::clamp(lo[i] + (x + 1.0) * 0.5 * (hi[i] - lo[i]), lo[i], hi[i]));
        } else {
          out.set(i, v[i]);
        }
      }
      return Value(std::move(out));
    }
    case SpaceKind::Tuple: {
      const auto& subs = static_cast<const TupleSpace&>(*action_space).spaces();
      if (!action.is_sequence() || action.items().size() != subs.size())
        throw ValueError("Cannot unsquash " + std::string(action.kind_name()) + " into " + action_space->to_string());
      Tuple out;
      for (size_t i = 0; i < subs.size(); ++i) out.items.push_back(unsquash_action(action.items()[i], subs[i]));
      return Value(std::move(out));
    }
    case SpaceKind::Dict: {
      const auto& d = static_cast<const DictSpace&>(*action_space);
      if (!action.is_dict())
        throw ValueError("Cannot unsquash " + std::string(action.kind_name()) + " into " + action_space->to_string());
      Dict out;
      // Goes through the action and not the space, so the result has the action's key order. A key
      // the space does not know is passed on unchanged, and a key the action lacks is simply
      // absent from the result.
      for (const auto& [key, part] : action.as_dict()) {
        SpacePtr sub = d.get(key);
        out.set(key, sub ? unsquash_action(part, sub) : part);
      }
      return Value(std::move(out));
    }
    default: return action;
  }
}

bool has_only_discrete_subspaces(const Space& space) { return is_discrete_leaf(space); }

Value expand_dims_of_batch(const Space& space, const Value& sample) { return space.expand_dims_of_batch(sample); }

Value unbatch_sample(const Space& space, const Value& sample) { return space.unbatch_sample(sample); }

Value make_np_array(const Value& value, std::optional<DType> dtype) {
  if (value.is_null()) return Value();
  return Value(array_from_value(value, dtype));
}

}  // namespace zorvan_core::space_utils
