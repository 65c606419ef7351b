/*
 * Walks values and space trees recursively and turns the first defect into a short phrase, which
 * the public functions pair with the path of the field at fault. The helpers in the unnamed
 * namespace know nothing of that path. One number walker serves rewards, sensors and observations:
 * it counts and vets, and its caller decides whether the count matters. Bounds are examined on a
 * built space, so the JSON of a space has to be rebuilt before they can be tested. Nothing is kept
 * between calls.
 */
#include "zorvan_train/v2/rollhouse_checks.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "zorvan_core/ndarray.h"
#include "zorvan_core/pyfmt.h"

namespace zorvan_train::v2 {
namespace {

using zorvan_core::Value;

// Held as a double so the comparison happens before any narrowing: 1e39 is finite as a double but
// becomes infinite as a float.
constexpr double kFloatMost = std::numeric_limits<float>::max();

// Keeps a large list from flooding a message: text of 81 bytes or more is cut to 77 plus three
// dots, so the result never exceeds 80.
std::string shown(const Value& v) {
  std::string text = zorvan_core::py_repr(v);
  if (text.size() > 80) text = text.substr(0, 77) + "...";
  return text;
}

// Counts the numbers of a scalar, nested list or array into `count`; the
// first one that is no number, not finite or beyond a float is a problem.
std::optional<std::string> numbers_problem(const Value& v, int64_t& count, bool integers) {
  // A boolean counts as one number and passes even when `integers` is set.
  if (v.is_bool()) {
    ++count;
    return std::nullopt;
  }
  if (v.is_number()) {
    ++count;
    // The finite test comes first because NaN compares false with everything and would slip past
    // the range test. With `integers` set, 2.0 passes and 2.5 does not.
    if (v.is_double()) {
      const double x = v.as_double();
      if (!std::isfinite(x)) return "holds " + shown(v) + ", not a finite number";
      if (std::fabs(x) > kFloatMost) return "holds " + shown(v) + ", beyond the range of a float";
      if (integers && x != std::floor(x)) return "holds " + shown(v) + ", not a whole number";
    } else if (v.is_bigint()) {
      return "holds " + shown(v) + ", beyond the range of an integer";
    }
    return std::nullopt;
  }
  // The count grows only once the whole array has passed; after a problem it is incomplete and
  // must not be used.
  if (v.is_array()) {
    const auto& a = v.as_array();
    for (int64_t i = 0; i < a.size(); ++i) {
      const double x = a.get(i);
      if (!std::isfinite(x) || std::fabs(x) > kFloatMost)
        return fmt::format("holds {} at position {}, not a finite float", x, i);
    }
    count += a.size();
    return std::nullopt;
  }
  // Nested lists add to the same count, so [[1, 2], [3]] gives 3 and an empty list gives 0. The
  // nesting itself is not compared with anything.
  if (v.is_sequence()) {
    for (const Value& item : v.items())
      if (auto p = numbers_problem(item, count, integers)) return p;
    return std::nullopt;
  }
  return "is " + std::string(v.kind_name()) + " " + shown(v) + ", not a number";
}

// Recurses through Dict and Tuple spaces and prefixes each level, giving text such as "spaces.arm:
// spaces.0: low holds NaN".
std::optional<std::string> nan_bound(const zorvan_core::Space& space) {
  using zorvan_core::SpaceKind;
  switch (space.kind()) {
    case SpaceKind::Box: {
      const auto& box = static_cast<const zorvan_core::Box&>(space);
      // NaN is looked for before low and high are compared, since `low > high` is false when
      // either is NaN. Equal bounds pass.
      for (const auto* bound : {&box.low(), &box.high()})
        for (int64_t i = 0; i < bound->size(); ++i)
          if (std::isnan(bound->get(i))) return std::string(bound == &box.low() ? "low" : "high") + " holds NaN";
      for (int64_t i = 0; i < box.low().size(); ++i)
        if (box.low().get(i) > box.high().get(i))
          return fmt::format("low {} lies above high {} at position {}", box.low().get(i), box.high().get(i), i);
      return std::nullopt;
    }
    case SpaceKind::Dict:
      for (const auto& [name, sub] : static_cast<const zorvan_core::DictSpace&>(space).spaces())
        if (auto p = nan_bound(*sub)) return "spaces." + name + ": " + *p;
      return std::nullopt;
    case SpaceKind::Tuple: {
      const auto& subs = static_cast<const zorvan_core::TupleSpace&>(space).spaces();
      for (size_t i = 0; i < subs.size(); ++i)
        if (auto p = nan_bound(*subs[i])) return "spaces." + std::to_string(i) + ": " + *p;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// Discrete kinds have only their values tested, for being whole numbers. A Box also needs the
// right total: where 6 are expected, a flat list of six and a 2 by 3 nest both pass.
std::optional<std::string> sensor_problem(const Value& value, const zorvan_core::Space& space) {
  using zorvan_core::SpaceKind;
  const bool box = space.kind() == SpaceKind::Box;
  const bool whole = space.kind() == SpaceKind::Discrete || space.kind() == SpaceKind::MultiDiscrete ||
                     space.kind() == SpaceKind::MultiBinary;
  if (!box && !whole) return std::nullopt;  // other kinds are the skill node's to read
  int64_t count = 0;
  if (auto p = numbers_problem(value, count, whole)) return p;
  const int64_t expected = space.flat_dim();
  if (box && count != expected)
    return fmt::format("has {} number(s), its space {} holds {}", count, space.to_string(), expected);
  return std::nullopt;
}

}  // namespace

// Calls itself on each member with a longer path, then rebuilds the space at its own level. A
// nested member is therefore built again for every level above it.
std::optional<ReplyProblem> space_reply_problem(const Value& space_json, const std::string& field) {
  if (!space_json.is_dict())
    return ReplyProblem{field, "is " + std::string(space_json.kind_name()) + ", not a space"};
  // Members first, so the problem names the member.
  const Value* type = space_json.find("type");
  const Value* spaces = space_json.find("spaces");
  // A missing type or a `spaces` of another form just skips the member walk; the rebuild below
  // then judges the whole value.
  if (type && type->is_string() && spaces) {
    if (type->as_string() == "Dict" && spaces->is_dict()) {
      for (const auto& [name, sub] : spaces->as_dict())
        if (auto p = space_reply_problem(sub, field + ".spaces." + name)) return p;
    } else if (type->as_string() == "Tuple" && spaces->is_sequence()) {
      const auto& items = spaces->items();
      for (size_t i = 0; i < items.size(); ++i)
        if (auto p = space_reply_problem(items[i], field + ".spaces." + std::to_string(i))) return p;
    }
  }
  // The rebuild reports a malformed space by throwing, and the exception's text becomes the
  // problem.
  try {
    const zorvan_core::SpacePtr space = zorvan_core::space_from_value(space_json);
    if (auto p = nan_bound(*space)) return ReplyProblem{field, *p};
  } catch (const std::exception& e) {
    return ReplyProblem{field, e.what()};
  }
  return std::nullopt;
}

std::optional<ReplyProblem> step_half_problem(const Value& half, const zorvan_core::Space* sensor_space) {
  const Value* result = half.find("result");
  if (!result || result->is_null()) return std::nullopt;  // a failed command's answer, handled as such
  if (!result->is_dict())
    return ReplyProblem{"result", "is " + std::string(result->kind_name()) + ", not a map"};
  if (const Value* reward = result->find("reward"); reward && !reward->is_null()) {
    int64_t count = 0;
    // Refused here because the number walker would accept a list such as [1.0] as one good number.
    if (reward->is_sequence() || reward->is_array())
      return ReplyProblem{"result.reward", "is " + std::string(reward->kind_name()) + ", not a number"};
    if (auto p = numbers_problem(*reward, count, false)) return ReplyProblem{"result.reward", *p};
  }
  for (const char* flag : {"sim_terminated", "terminated", "truncated"})
    if (const Value* v = result->find(flag); v && !v->is_null() && !v->is_bool() && !v->is_number())
      return ReplyProblem{std::string("result.") + flag,
                          "is " + std::string(v->kind_name()) + " " + shown(*v) + ", not a boolean"};
  const Value* sensors = result->find("sim_sensors");
  if (!sensors || sensors->is_null()) return std::nullopt;
  if (!sensors->is_dict())
    return ReplyProblem{"result.sim_sensors", "is " + std::string(sensors->kind_name()) + ", not a map"};
  // Without a Dict space there are no sensor names to look up, so the values go unexamined. With
  // one, the loop follows the space's names, and an extra sensor in the reply is ignored.
  if (!sensor_space || sensor_space->kind() != zorvan_core::SpaceKind::Dict) return std::nullopt;
  // Every step passes here: a sensor's field is named only for its problem.
  for (const auto& [name, sub] : static_cast<const zorvan_core::DictSpace&>(*sensor_space).spaces()) {
    const Value* value = sensors->find(name);
    if (!value) return ReplyProblem{"result.sim_sensors." + name, "is missing"};
    if (auto p = sensor_problem(*value, *sub)) return ReplyProblem{"result.sim_sensors." + name, std::move(*p)};
  }
  return std::nullopt;
}

// An `expected_size` of 0 or less turns off the size comparison, while the values are still
// tested. Null passes as no observation.
std::optional<ReplyProblem> observation_problem(const Value& observation, int64_t expected_size,
                                                const std::string& field) {
  if (observation.is_null()) return std::nullopt;
  if (observation.is_dict() || observation.is_string())
    return std::nullopt;  // structured observations are the policy's to flatten
  int64_t count = 0;
  if (auto p = numbers_problem(observation, count, false)) return ReplyProblem{field, *p};
  if (expected_size > 0 && count != expected_size)
    return ReplyProblem{field, fmt::format("has {} number(s), the policy's observation space holds {}", count,
                                           expected_size)};
  return std::nullopt;
}

}  // namespace zorvan_train::v2
