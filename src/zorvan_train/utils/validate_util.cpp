/*
 * Checks recorded benchmark steps for gaps and for changes of structure, compares a skill's
 * discrete actions with the simulator's, and raises a sampling time-out to fit a measured speed.
 * Both record types are reduced to the same borrowed Step view, one series per skill or child, so
 * that one routine holds all the per-step rules. Findings are collected as text instead of
 * stopping at the first, and a result is valid when that list is empty. The action space check and
 * the time-out adjustment work on the skill alone and do not depend on the dataset checks.
 */
#include "zorvan_train/utils/validate_util.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "zorvan_core/logging.h"
#include "zorvan_core/pyfmt.h"

namespace zorvan_train::utils {

using zorvan_core::Dict;
using zorvan_core::Value;
using zorvan_core::ValueKind;

namespace {

// One step of one acting skill, as the checks see it.
struct Step {
  // These pointers borrow from the caller's records, which must outlive the Step. Null means that
  // the entry is missing; for the two actions, a null value counts as missing too.
  const Dict* state = nullptr;
  const Value* action = nullptr;
  const Value* top_selector_action = nullptr;
  std::optional<double> reward;
  // Only the presence of the two flags is kept, because their values are not checked.
  bool has_success = false;
  bool has_terminal = false;
};

// The form of a value: its kind, and the shape of arrays and sequences, so
// that a reading whose structure changes between steps is caught. Ints and
// floats are one kind (numbers); array element types are not compared.
std::string form_of(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return "None";
    case ValueKind::Bool: return "a bool";
    case ValueKind::Int:
    case ValueKind::BigInt:
    case ValueKind::Double: return "a number";
    case ValueKind::String: return "a string";
    case ValueKind::Array: return "an array of shape " + zorvan_core::py_shape_repr(v.as_array().shape());
    case ValueKind::List:
    case ValueKind::Tuple: {
      // Lists and tuples share one wording, so swapping one for the other is no change. [1, [2.0,
      // 3]] reads "a sequence of (a number, a sequence of (a number, a number))". An array of
      // three numbers has a different form from a list of three.
      std::string out = "a sequence of (";
      const auto& items = v.items();
      for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + form_of(items[i]);
      return out + ")";
    }
    case ValueKind::Dict: {
      std::string out = "a dict of {";
      bool first = true;
      // Entries are written in the map's own order, so two nested maps with the same entries in a
      // different order have different forms.
      for (const auto& [k, item] : v.as_dict()) {
        out += (first ? "'" : ", '") + k + "': " + form_of(item);
        first = false;
      }
      return out + "}";
    }
  }
  return "unknown";
}

std::string keys_text(const Dict& d) {
  std::string out = "[";
  bool first = true;
  for (const auto& [k, v] : d) {
    out += (first ? "'" : ", '") + k + "'";
    first = false;
  }
  return out + "]";
}

// The first number of `v` that is not finite (NaN or an infinity), found in
// arrays, sequences and maps too; nullopt when every number is finite.
std::optional<double> first_non_finite(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Double:
      if (!std::isfinite(v.as_double())) return v.as_double();
      return std::nullopt;
    case ValueKind::Array: {
      const auto& a = v.as_array();
      // Integer and bool arrays cannot hold NaN or an infinity, so their elements need no scan.
      if (!zorvan_core::dtype_is_float(a.dtype())) return std::nullopt;
      for (int64_t i = 0; i < a.size(); ++i)
        if (!std::isfinite(a.get(i))) return a.get(i);
      return std::nullopt;
    }
    case ValueKind::List:
    case ValueKind::Tuple:
      for (const auto& item : v.items())
        if (auto bad = first_non_finite(item)) return bad;
      return std::nullopt;
    case ValueKind::Dict:
      for (const auto& [k, item] : v.as_dict())
        if (auto bad = first_non_finite(item)) return bad;
      return std::nullopt;
    default: return std::nullopt;
  }
}

// Appends every finding for one series to `errors`, each starting with `who` and the step index.
// Completeness is checked on each step; structure is compared with a reference, the first step
// that has both a state and an action. If step 0 lacks its action and step 1 is complete, step 1
// is the reference and step 0's state is compared with it.
void check_series(const std::vector<Step>& steps, const std::string& who, DatasetErrors& errors) {
  const Step* first = nullptr;
  for (const auto& s : steps) {
    if (s.state && s.action) {
      first = &s;
      break;
    }
  }
  // The distance between the pointers is the reference's index. The 0 used without a reference
  // does not reach a message, as the loop moves on before using it.
  size_t first_index = first ? static_cast<size_t>(first - steps.data()) : 0;
  auto at = [&](size_t i) { return who + "step " + std::to_string(i) + ": "; };
  const bool top_in_first = first && first->top_selector_action;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (!s.state) errors.push_back(at(i) + "state is missing");
    if (!s.action) errors.push_back(at(i) + "action is missing");
    if (!s.reward) errors.push_back(at(i) + "teacher_reward is missing");
    else if (!std::isfinite(*s.reward))
      errors.push_back(at(i) + "teacher_reward is " + zorvan_core::py_repr(*s.reward));
    if (!s.has_success) errors.push_back(at(i) + "teacher_success is missing");
    if (!s.has_terminal) errors.push_back(at(i) + "teacher_terminal is missing");
    if (s.state)
      for (const auto& [key, value] : *s.state)
        if (auto bad = first_non_finite(value))
          errors.push_back(at(i) + "state '" + key + "' holds " + zorvan_core::py_repr(*bad) +
                           ", which is not a finite number");
    // Structure needs a reference, and comparing the reference with itself would tell nothing.
    if (!first || &s == first) continue;
    const std::string than = ", step " + std::to_string(first_index) + " had ";
    if (s.state) {
      if (s.state->keys() != first->state->keys()) {
        errors.push_back(at(i) + "state keys " + keys_text(*s.state) + " differ from step " +
                         std::to_string(first_index) + "'s " + keys_text(*first->state));
      } else {
        // The keys were just found equal, so both maps can be walked in step with one iterator,
        // which also relies on their order being the same.
        auto it = first->state->begin();
        for (const auto& [key, value] : *s.state) {
          const std::string now = form_of(value), then = form_of((it++)->second);
          if (now != then) errors.push_back(at(i) + "state '" + key + "' is " + now + than + then);
        }
      }
    }
    if (s.action) {
      const std::string now = form_of(*s.action), then = form_of(*first->action);
      if (now != then) errors.push_back(at(i) + "action is " + now + than + then);
    }
    // Presence is compared before form: the form is read through both pointers, so it is reached
    // only when both steps have the entry.
    if (static_cast<bool>(s.top_selector_action) != top_in_first) {
      errors.push_back(at(i) + (top_in_first ? "top_selector_action is missing" + than + "one"
                                             : "top_selector_action is present, step " +
                                                   std::to_string(first_index) + " had none"));
    } else if (s.top_selector_action) {
      const std::string now = form_of(*s.top_selector_action), then = form_of(*first->top_selector_action);
      if (now != then) errors.push_back(at(i) + "top_selector_action is " + now + than + then);
    }
  }
}

std::pair<bool, DatasetErrors> result_of(DatasetErrors errors) {
  // Read before the move, since a moved-from vector can no longer be relied on to tell whether
  // there were errors.
  const bool valid = errors.empty();
  return {valid, std::move(errors)};
}

// Gives null both when the record lacks the whole map and when the map lacks the child. The
// pointer leads into the map, so it lives no longer than the record.
template <typename T>
const T* child_entry(const std::optional<zorvan_core::OrderedMap<T>>& map, const std::string& child) {
  if (!map) return nullptr;
  auto it = map->find(child);
  return it == map->end() ? nullptr : &it->second;
}

}  // namespace

std::pair<bool, DatasetErrors> validate_dataset(const std::vector<config::TeacherStepData>& dataset) {
  if (dataset.empty()) return result_of({"the dataset holds no steps"});
  std::vector<Step> steps;
  steps.reserve(dataset.size());
  // Iterating by reference matters: the Step pointers lead into these records, and a copy made per
  // iteration would leave them dangling.
  for (const auto& r : dataset) {
    Step s;
    s.state = r.state ? &*r.state : nullptr;
    s.action = r.action && !r.action->is_null() ? &*r.action : nullptr;
    s.top_selector_action = r.top_selector_action && !r.top_selector_action->is_null() ? &*r.top_selector_action
                                                                                        : nullptr;
    s.reward = r.teacher_reward;
    s.has_success = r.teacher_success.has_value();
    s.has_terminal = r.teacher_terminal.has_value();
    steps.push_back(s);
  }
  DatasetErrors errors;
  check_series(steps, "", errors);
  return result_of(std::move(errors));
}

// Splits the records into one series per child and checks each as if it were a single skill. A
// child that first appears in a later step gets no series; it shows up in the comparison of acting
// children instead.
std::pair<bool, DatasetErrors> validate_dataset(const std::vector<config::CoordinatedTeacherStepData>& dataset) {
  if (dataset.empty()) return result_of({"the dataset holds no steps"});
  DatasetErrors errors;
  // The children are the first step's action keys (else its state keys).
  std::vector<std::string> children;
  const auto& head = dataset.front();
  if (head.action) {
    for (const auto& [child, v] : *head.action) children.push_back(child);
  } else if (head.state) {
    for (const auto& [child, v] : *head.state) children.push_back(child);
  }
  // Without children the loop over them checks nothing, so the gap has to be reported here.
  if (children.empty()) errors.push_back("step 0: no child has an action or a state");
  for (size_t i = 1; i < dataset.size(); ++i) {
    std::vector<std::string> now;
    if (dataset[i].action)
      for (const auto& [child, v] : *dataset[i].action) now.push_back(child);
    // The names are compared as lists, so a changed order counts as a difference. A step without
    // an action map is passed over here, because check_series reports the missing action for each
    // child.
    if (dataset[i].action && now != children)
      errors.push_back("step " + std::to_string(i) + ": the children acting differ from step 0's");
  }
  for (const auto& child : children) {
    std::vector<Step> steps;
    steps.reserve(dataset.size());
    for (const auto& r : dataset) {
      Step s;
      s.state = child_entry(r.state, child);
      const Value* action = child_entry(r.action, child);
      s.action = action && !action->is_null() ? action : nullptr;
      if (const double* reward = child_entry(r.teacher_reward, child)) s.reward = *reward;
      s.has_success = child_entry(r.teacher_success, child) != nullptr;
      s.has_terminal = child_entry(r.teacher_terminal, child) != nullptr;
      steps.push_back(s);
    }
    check_series(steps, "child '" + child + "', ", errors);
  }
  return result_of(std::move(errors));
}

std::optional<std::string> check_action_space(const zorvan_core::Skill& skill,
                                              const zorvan_core::SpacePtr& sim_action_space) {
  if (!sim_action_space || !skill.has_custom_action_space() || skill.is_controller() ||
      dynamic_cast<const zorvan_core::SkillSelector*>(&skill))
    return std::nullopt;
  const auto* own = zorvan_core::space_as<zorvan_core::Discrete>(skill.get_action_space());
  zorvan_core::SpacePtr sim_space = sim_action_space;
  // A Dict space without an entry for this skill stays as it is, fails the Discrete cast below,
  // and ends in no warning.
  if (const auto* per_skill = zorvan_core::space_as<zorvan_core::DictSpace>(sim_space))
    if (auto entry = per_skill->get(skill.get_name())) sim_space = entry;
  const auto* sim = zorvan_core::space_as<zorvan_core::Discrete>(sim_space);
  if (!own || !sim) return std::nullopt;
  // Both ranges are [start, start + n - 1]; the space refuses a start + n
  // that does not fit in 64 bits.
  const int64_t own_last = own->start() + (own->n() - 1);
  const int64_t sim_last = sim->start() + (sim->n() - 1);
  if (own->start() >= sim->start() && own_last <= sim_last) return std::nullopt;
  return "the skill's action space " + own->to_string() + " has actions (" + std::to_string(own->start()) + " to " +
         std::to_string(own_last) + ") that the simulator's action space " + sim->to_string() +
         " does not have (" + std::to_string(sim->start()) + " to " + std::to_string(sim_last) +
         "); the simulator receives its nearest action for them";
}

double adjust_resources(zorvan_core::Skill& skill, size_t num_records, double validation_time_s) {
  auto& resources = skill.skill_config().resources;
  // Writing the test as !(x > 0.0) also catches NaN, which would pass a plain x <= 0.0 test.
  if (num_records == 0 || !(validation_time_s > 0.0) || !std::isfinite(validation_time_s))
    return resources.sample_timeout_s;
  const double seconds_per_step = validation_time_s / static_cast<double>(num_records);
  const int64_t envs = std::max<int64_t>(1, resources.envs_per_worker);
  int64_t fragment = resources.rollout_fragment_length.value_or(0);
  // Without a positive fragment length, the batch is shared over all environments of all workers.
  // A batch of 4000 with 2 workers of 2 environments gives 4000 / 4 = 1000 steps each. Workers
  // below 1 count as 1, which keeps the divisor positive, and the result is at least 1.
  if (fragment <= 0) {
    const int64_t batch = skill.skill_config().learning.train_batch_size.value_or(4000);
    fragment = std::max<int64_t>(1, batch / (std::max<int64_t>(1, resources.workers) * envs));
  }
  // Continuing those numbers, 100 validation steps in 50 s are 0.5 s per step, so a call needs 2.0
  // * 0.5 * (1000 * 2) = 2000 s.
  const double needed = SAMPLE_TIMEOUT_SAFETY * seconds_per_step * static_cast<double>(fragment * envs);
  const double widened = std::min(needed, resources.sample_timeout_s_max);
  // Testing after the cap means that a maximum below the current time-out changes nothing, so the
  // time-out cannot shrink.
  if (widened > resources.sample_timeout_s) {
    const auto& logger = zorvan_core::module_logger<"zorvan_train.utils.validate_util">();
    logger->info("Skill '{}': {} validation steps took {:.3f} s; sample time-out widened from {} s to {} s",
                 skill.get_name(), num_records, validation_time_s, zorvan_core::py_repr(resources.sample_timeout_s),
                 zorvan_core::py_repr(widened));
    // `resources` is a reference into the skill's config, so this write is what later sampling
    // sees. It follows the log call, which still prints the old value.
    resources.sample_timeout_s = widened;
  }
  return resources.sample_timeout_s;
}

}  // namespace zorvan_train::utils
