/*
 * Reads the dict-shaped steps of an episode and turns a whole episode into parallel observation,
 * action, reward and info lists for reinforcement learning. The free helpers look through a step
 * without copying it: they hand back references or pointers into the step, or to one shared empty
 * dict, so the step must outlive what they return. Storing a half goes through the base record,
 * after which `steps` tells whether the pair is complete. The conversion walks `steps` with the
 * same helpers and turns an exception into an empty result.
 */
#include "zorvan_train/networking/rollshed_record.h"

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "zorvan_core/errors.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/pyfloat.h"

namespace zorvan_train::networking::rollshed {

using zorvan_core::Value;

namespace {
// Static, so a reference to it stays valid after the call; the helpers below can return it where a
// local dict would dangle.
const Value& empty_dict() {
  static const Value v = Value::dict();
  return v;
}
const zorvan_core::Logger& log() { return zorvan_core::module_logger<"zorvan_train.networking.rollshed">(); }
}  // namespace

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const Value& result_view(const Value& half) {
  if (!half.is_dict()) return empty_dict();
  const Value* r = half.find("result");
  if (r && r->truthy()) return *r;
  return half;
}

const Value& half_of(const Value& step, const char* key) {
  const Value* h = step.is_dict() ? step.find(key) : nullptr;
  return (h && h->is_dict()) ? *h : empty_dict();
}

const Value* first_non_null(std::initializer_list<const Value*> candidates) {
  for (const Value* c : candidates)
    if (c && !c->is_null()) return c;
  return nullptr;
}

const Value* policy_action_of(const Value& step) {
  const Value& skill = half_of(step, "skill_data");
  const Value& skill_r = result_view(skill);
  return first_non_null({skill_r.find("top_selector_action"), skill.find("top_selector_action"),
                         skill_r.find("action"), skill.find("action")});
}

const Value* skill_action_of(const Value& step) {
  const Value& skill = half_of(step, "skill_data");
  return first_non_null({result_view(skill).find("action"), skill.find("action")});
}

double step_reward(const Value& step) {
  const Value& skill = half_of(step, "skill_data");
  // A "teacher_reward" key on the half itself wins by presence alone: if it holds null the reward
  // is 0.0, even when the result view has a number.
  return Trailbook::_reward_to_float(skill.contains("teacher_reward") ? skill.at("teacher_reward")
                                                                      : result_view(skill).get("teacher_reward"));
}

bool was_trained(const Value& step) {
  const Value* mark = step.is_dict() ? step.find(kTrainedMark) : nullptr;
  return mark && mark->truthy();
}

void mark_trained(Trailbook& episode) {
  for (auto& [n, step] : episode.steps)
    if (step.is_dict()) step[kTrainedMark] = true;
}

namespace {
const networking::TrailbookVariant& legacy_variant() {
  static const networking::TrailbookVariant v{
      .logger = &zorvan_core::module_logger<"zorvan_train.networking.rollshed">,
      .refuse_after_combination = false,
      .combined_step_ids = true,
      .log_skill_half = false};
  return v;
}
}  // namespace

Trailbook::Trailbook(std::string id) : networking::Trailbook(std::move(id), legacy_variant()) {}

bool Trailbook::add_sim_data(int64_t step_number, Value data) {
  networking::Trailbook::add_sim_data(step_number, std::move(data));
  return steps.count(step_number) > 0;  // both halves present (halves are only ever replaced)
}

bool Trailbook::add_skill_data(int64_t step_number, Value data) {
  networking::Trailbook::add_skill_data(step_number, std::move(data));
  return steps.count(step_number) > 0;
}

double Trailbook::_reward_to_float(const Value& reward) {
  switch (reward.kind()) {
    case zorvan_core::ValueKind::Null:
      return 0.0;
    case zorvan_core::ValueKind::Dict: {
      double sum = 0.0;
      // Nested dicts add up through the recursion: {"a": 1, "b": {"c": 2.5}} gives 3.5.
      for (const auto& [k, v] : reward.as_dict()) sum += _reward_to_float(v);
      return sum;
    }
    case zorvan_core::ValueKind::Bool:
    case zorvan_core::ValueKind::Int:
    case zorvan_core::ValueKind::Double:
      return reward.as_double();
    case zorvan_core::ValueKind::Array: {
      const auto& a = reward.as_array();
      return a.size() == 1 ? a.get(0) : 0.0;  // a NumPy scalar (or one-element array)
    }
    case zorvan_core::ValueKind::String:
      // Text that does not parse as a number counts 0.0 instead of failing the conversion.
      return zorvan_core::py_float_from_text(reward.as_string()).value_or(0.0);
    default:
      return 0.0;
  }
}

std::optional<zorvan_rl::SingleAgentEpisode> Trailbook::to_single_agent_episode() const {
  if (steps.empty()) return std::nullopt;
  try {
    zorvan_rl::SingleAgentEpisode ep;
    bool last_terminated = false;
    for (const auto& [n, step] : steps) {
      const Value* sim_p = step.find("sim_data");
      // The throw lands in the catch below, so one step without "sim_data" gives up the whole
      // episode, not just that step.
      if (!sim_p) throw zorvan_core::KeyError("'sim_data'");
      const Value& sim = half_of(step, "sim_data");
      const Value& sim_r = result_view(sim);
      const Value* action = policy_action_of(step);
      // A step without an action adds to none of the lists and leaves last_terminated as the
      // previous kept step set it.
      if (!action) continue;
      const Value* obs = sim.find("observation");
      // The test is for truth, not presence: an empty "observation" also falls back to
      // "sim_sensors", and then to an empty list.
      Value observation = (obs && obs->truthy()) ? *obs : sim_r.get("sim_sensors", Value::list());
      const Value* info = sim.find("info");
      Value infos = (info && info->truthy()) ? *info : sim_r.get("info", Value::dict());
      bool terminated;
      // A "done" key decides alone, even when false; the simulator's end flags count only when it
      // is absent.
      if (sim.contains("done")) {
        terminated = sim.at("done").truthy();
      } else {
        terminated = sim_r.get("sim_terminated").truthy() || sim_r.get("sim_truncated").truthy() ||
                     sim_r.get("truncated").truthy();
      }
      // The four lists grow together, one entry per kept step, so an index means the same step in
      // each.
      ep.observations.push_back(std::move(observation));
      ep.actions.push_back(*action);
      ep.rewards.push_back(step_reward(step));
      ep.infos.push_back(std::move(infos));
      last_terminated = terminated;
    }
    if (ep.observations.empty()) return std::nullopt;
    ep.is_terminated = last_terminated;
    // Truncation flags were already folded into `terminated` above, so an episode cut short is
    // reported as terminated.
    ep.is_truncated = false;
    ep.id_ = episode_id;
    return ep;
  } catch (const std::exception& e) {
    log()->error("Error converting episode {} to SingleAgentEpisode: {}", episode_id, e.what());
    return std::nullopt;
  }
}

}  // namespace zorvan_train::networking::rollshed
