/*
 * Plays random episodes in an environment, records what the simulator and the teachers return at
 * each step, and checks that every recorded key keeps one kind and one array shape. Each episode
 * fills its own record of lists, which is then merged into one dataset, so drift between episodes
 * is found as well as drift within one. The environment's type selects a single-agent or a
 * multi-agent path, and both write the same keys. Failures of reset or step are kept as text and
 * returned ahead of the mismatches.
 */
#include "zorvan_train/utils/worldcheck.h"

#include <random>
#include <string>

#include "zorvan_core/pyfmt.h"
#include "zorvan_train/env/crowdworld.h"
#include "zorvan_train/knackmills/knackchoir.h"

namespace zorvan_train::utils {

using zorvan_core::Dict;
using zorvan_core::List;
using zorvan_core::Value;
using zorvan_core::ValueKind;

namespace {

// Python's text of the value's class.
std::string type_text(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return "<class 'NoneType'>";
    case ValueKind::Bool: return "<class 'bool'>";
    case ValueKind::Int:
    case ValueKind::BigInt: return "<class 'int'>";
    case ValueKind::Double: return "<class 'float'>";
    case ValueKind::String: return "<class 'str'>";
    case ValueKind::Array: return "<class 'numpy.ndarray'>";
    case ValueKind::List: return "<class 'list'>";
    case ValueKind::Tuple: return "<class 'tuple'>";
    case ValueKind::Dict: return "<class 'dict'>";
  }
  return "<class 'object'>";
}

// Builds the error without throwing it, so that validate_entry can collect it. `what` starts the
// message and selects the label: "Shape" gives shape, other text gives type.
zorvan_core::ValueError mismatch(const char* what, const std::string& key, const Value& value, const std::string& value_form,
                                 const Value& first, const std::string& first_form) {
  const bool shape = std::string(what) == "Shape";
  const char* label = shape ? "shape" : "type";
  return zorvan_core::ValueError(std::string(what) + " Mismatch, Expected '" + key + "'='" + zorvan_core::py_str(value) +
                                 "' (" + label + ": '" + value_form + "'), got: '" + key + "'='" +
                                 zorvan_core::py_str(first) + "' (" + label + ": '" + first_form + "')");
}

// Checks the values one key took over time. Maps are turned into one column per sub-key and
// checked recursively: [{"a": 1}, {"a": "x"}] becomes the column [1, "x"] under "a", which is a
// type mismatch. An empty list passes, and checking stops at the first mismatch found for the key.
void validate_entry(const std::string& key, const List& values, ValidationErrors& errors) {
  if (values.empty()) return;
  const Value& head = values.front();
  if (head.is_dict()) {
    // The first map's keys decide which columns are checked.
    for (const auto& sub_key : head.as_dict().keys()) {
      List sub_values;
      sub_values.reserve(values.size());
      for (const auto& v : values) {
        if (!v.is_dict())
          throw zorvan_core::TypeError("validate_dataset: '" + key + "' holds a " + std::string(v.kind_name()) +
                                       " where a map was expected");
        sub_values.push_back(v.as_dict().at(sub_key));
      }
      // A separate list shows whether this sub-key failed, which `errors` could not, as it may
      // already hold findings for other keys.
      ValidationErrors nested;
      validate_entry(sub_key, sub_values, nested);
      if (!nested.empty()) {
        for (auto& e : nested) errors.push_back(std::move(e));
        return;
      }
    }
    return;
  }
  const Value* first = nullptr;
  for (const auto& v : values) {
    // Nulls are allowed anywhere and skipped, so the first value that is not null becomes the
    // reference for the rest.
    if (v.is_null()) continue;
    if (!first) {
      first = &v;
      continue;
    }
    // Kinds are compared strictly: an integer followed by a float is a mismatch even when the
    // numbers are equal.
    if (v.kind() != first->kind()) {
      errors.push_back(mismatch("Type", key, v, type_text(v), *first, type_text(*first)));
      return;
    }
    // The kinds are known to match by now, so the reference is an array whenever `v` is.
    if (v.is_array() && v.as_array().shape() != first->as_array().shape()) {
      errors.push_back(mismatch("Shape", key, v, zorvan_core::py_shape_repr(v.as_array().shape()), *first,
                                zorvan_core::py_shape_repr(first->as_array().shape())));
      return;
    }
  }
}

// Every record starts with an empty list under each of these keys, which append needs. The teacher
// names must match those set in teacher_judgments. A key that stays empty, such as the teacher
// ones without a teacher, passes validation.
const char* const EPISODE_KEYS[] = {"obs",
                                    "reward",
                                    "truncated",
                                    "done",
                                    "sim_action_mask",
                                    "teacher_reward",
                                    "teacher_action_mask",
                                    "teacher_success_criteria",
                                    "teacher_termination",
                                    "teacher_transformed_sensors",
                                    "teacher_action",
                                    "teacher_done"};

// Expects the key to hold a list already; it does not create one.
void append(Dict& record, const char* key, Value value) { record.at(key).as_list().push_back(std::move(value)); }

void merge(Dict& objects, Dict& episode) {
  for (auto& [key, values] : episode) {
    // A key new to `objects` starts as null and is made a list here, which is how the extra
    // "step_error" key gets in. The values are moved out, so the episode record must not be read
    // afterwards.
    Value& target = objects[key];
    if (target.is_null()) target = Value(List{});
    auto& list = target.as_list();
    for (auto& v : values.as_list()) list.push_back(std::move(v));
  }
}

// What the teacher computes for one step, under the record's keys, in order.
Dict teacher_judgments(zorvan_core::SkillTeacher& teacher, const Value& prev, const Value& action, double reward) {
  Dict out;
  out.set("teacher_reward", teacher.compute_reward(prev, action, reward));
  out.set("teacher_action_mask", teacher.compute_action_mask(prev, action));
  // Both verdicts are computed before they are combined, so the termination check runs even when
  // success is already true.
  const bool success = teacher.compute_success_criteria(prev, action);
  const bool termination = teacher.compute_termination(prev, action);
  out.set("teacher_success_criteria", success);
  out.set("teacher_termination", termination);
  out.set("teacher_transformed_sensors", teacher.transform_sensors(prev, action));
  out.set("teacher_action", teacher.transform_action(prev, action));
  out.set("teacher_done", success || termination);
  return out;
}

// Records one single-agent step; true when it ended the episode. Truncation
// is only recorded: the step count bounds the episode.
bool record_step(env::ZorvanEnv& environment, const Value& action, zorvan_rl::StepResult result, Dict& record) {
  append(record, "obs", std::move(result.obs));
  append(record, "reward", result.reward);
  append(record, "truncated", result.truncated);
  append(record, "done", result.terminated);
  // A step without a mask adds nothing, so this list can be shorter than the reward list and its
  // positions need not match step numbers.
  if (const Value* mask = result.info.find("action_mask")) append(record, "sim_action_mask", *mask);
  // Without a teacher of this type the teacher lists get no entry for the step.
  if (const auto teacher = std::dynamic_pointer_cast<zorvan_core::SkillTeacher>(environment.get_teacher()))
    for (auto& [key, value] : teacher_judgments(*teacher, environment.prev_zorvan_obs(), action, result.reward))
      append(record, key.c_str(), std::move(value));
  return result.terminated;
}

// A random action for every agent, from the agent's own action space.
Dict sample_actions(const env::ZorvanCrowdworld& crowd, std::mt19937_64& rng) {
  // All agents draw from the one generator, so the order of the agent ids affects which action
  // each receives.
  Dict actions;
  for (const auto& id : crowd.get_agent_ids()) actions.set(id, crowd.action_space_of(id)->sample(rng));
  return actions;
}

// Records one multi-agent step: the per-agent results as maps keyed by agent
// id (the flag maps with "__all__"), and each member's teacher on its own
// entries, so a mismatch names the agent's value that differs. True when
// "__all__" ended the episode (truncation is only recorded).
bool record_multi_agent_step(env::ZorvanCrowdworld& crowd, const Dict& actions, zorvan_rl::MultiAgentStepResult result,
                             Dict& record) {
  // Must be read here, because `terminateds` is moved into the record further down. The rewards
  // are likewise used for the teachers before they are moved.
  const bool done = result.terminateds.at("__all__").truthy();
  Dict judged;
  if (const auto* coordinated = dynamic_cast<const knackmills::CoordinatedKnackroot*>(crowd.knackmill().get())) {
    const Value& prev = crowd.prev_zorvan_obs();
    for (const auto& child : coordinated->get_knackmills()) {
      const auto teacher = child.processor->get_skill_teacher();
      if (!teacher) continue;
      const auto own = result.rewards.find(child.name);
      // A child without a numeric reward of its own is judged with 0.0.
      const double reward = own != result.rewards.end() && own->second.is_number() ? own->second.as_double() : 0.0;
      for (auto& [key, value] : teacher_judgments(*teacher, prev.at(child.name), actions.at(child.name), reward)) {
        // Turns the judgments from one map per child into one map per key, for example
        // "teacher_reward" holding {"a": 1.0, "b": 0.5}. Children without a teacher have no entry
        // in it.
        Value& per_agent = judged[key];
        if (per_agent.is_null()) per_agent = Value(Dict{});
        per_agent.as_dict().set(child.name, std::move(value));
      }
    }
  }
  append(record, "obs", Value(std::move(result.obs)));
  append(record, "reward", Value(std::move(result.rewards)));
  append(record, "truncated", Value(std::move(result.truncateds)));
  append(record, "done", Value(std::move(result.terminateds)));
  if (auto mask = result.infos.find("action_mask"); mask != result.infos.end())
    append(record, "sim_action_mask", mask->second);
  for (auto& [key, value] : judged) append(record, key.c_str(), std::move(value));
  return done;
}

}  // namespace

// A dataset of the wrong structure throws, while mismatches between values are returned. Each key
// adds its own findings, so one bad key does not hide another.
ValidationResult validate_dataset(const Value& dataset) {
  if (!dataset.is_dict())
    throw zorvan_core::TypeError("validate_dataset: 'dataset' must be a map, got " + std::string(dataset.kind_name()));
  ValidationErrors errors;
  for (const auto& [key, values] : dataset.as_dict()) {
    if (!values.is_sequence())
      throw zorvan_core::TypeError("validate_dataset: '" + key + "' must hold a list of values, got " +
                                   std::string(values.kind_name()));
    validate_entry(key, values.items(), errors);
  }
  const bool valid = errors.empty();
  return {valid, std::move(errors)};
}

ValidationResult validate_env(env::ZorvanEnv& environment, const ValidateEnvOptions& options) {
  // Null for a single-agent environment; the step loop chooses its path by this pointer.
  auto* crowd = dynamic_cast<env::ZorvanCrowdworld*>(&environment);
  ValidationErrors failures;
  Dict objects;
  // One generator serves all episodes, so later episodes continue the random sequence instead of
  // repeating the first one's.
  std::mt19937_64 rng(options.seed);

  for (int episode = 1; episode <= options.episodes; ++episode) {
    Dict record;
    for (const char* key : EPISODE_KEYS) record.set(key, Value(List{}));

    try {
      auto first = environment._reset();
      // The reset's observation goes in first, so three completed steps leave four observations
      // and three rewards.
      append(record, "obs", std::move(first.obs));
    } catch (const std::exception& e) {
      // Nothing of a failed reset is merged; the run cannot go on.
      failures.emplace_back("Reset of episode " + std::to_string(episode) + " failed: " + e.what());
      // Leaves the episode loop, but episodes merged earlier are still validated below.
      break;
    }

    bool done = false;
    for (int step = 1; !done && step <= options.max_steps_per_episode; ++step) {
      // The environment's step is the only guarded call: a failure there
      // ends the episode and makes the result invalid.
      const auto step_failed = [&](const std::exception& e) {
        const std::string text = "Step " + std::to_string(step) + " of episode " + std::to_string(episode) +
                                 " failed: " + e.what();
        // Stored as a list like the other entries, because merge reads every value of the record
        // as one.
        record.set("step_error", Value(List{Value(text)}));
        failures.emplace_back(text);
      };
      if (crowd) {
        const Dict actions = sample_actions(*crowd, rng);
        zorvan_rl::MultiAgentStepResult result;
        try {
          result = crowd->_step_multi(actions);
        } catch (const std::exception& e) {
          step_failed(e);
          // Ends the steps but not the episode's handling: the merge below still runs, so the
          // steps recorded before the failure are compared too.
          break;
        }
        done = record_multi_agent_step(*crowd, actions, std::move(result), record);
      } else {
        const Value action = environment.action_space()->sample(rng);
        zorvan_rl::StepResult result;
        try {
          result = environment._step(action);
        } catch (const std::exception& e) {
          step_failed(e);
          break;
        }
        // Recording lies outside the try block, so an exception from a teacher leaves validate_env
        // instead of becoming a failure entry.
        done = record_step(environment, action, std::move(result), record);
      }
    }
    merge(objects, record);
  }

  auto [valid, errors] = validate_dataset(Value(std::move(objects)));
  // Run failures come first, followed by the mismatches found in what was recorded; either kind
  // makes the result invalid.
  ValidationErrors all = std::move(failures);
  for (auto& e : errors) all.push_back(std::move(e));
  const bool ok = all.empty();
  return {ok, std::move(all)};
}

}  // namespace zorvan_train::utils
