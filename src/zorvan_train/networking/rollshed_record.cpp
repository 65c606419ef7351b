#include "zorvan_train/networking/rollshed_record.h"

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "zorvan_core/errors.h"
#include "zorvan_core/logging.h"

namespace zorvan_train::networking::rollshed {

using zorvan_core::Value;

namespace {
const Value& empty_dict() {
  static const Value v = Value::dict();
  return v;
}
zorvan_core::Logger& log() {
  static zorvan_core::Logger l = zorvan_core::get_logger("zorvan_train.networking.rollshed");
  return l;
}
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

std::pair<std::optional<std::string>, std::optional<int64_t>> _extract_episode_tickcard(const Value& payload) {
  if (payload.is_null()) return {};
  if (!payload.is_dict())
    throw zorvan_core::TypeError("payload must be a dict or None, got " + std::string(payload.kind_name()));
  if (payload.as_dict().empty()) return {};
  std::vector<const Value*> candidates{&payload};
  for (const char* key : {"sim_data", "skill_data", "result", "episode_step"}) {
    const Value* v = payload.find(key);
    if (v && v->is_dict()) candidates.push_back(v);
  }
  std::optional<std::string> episode_id;
  std::optional<int64_t> step;
  for (const Value* c : candidates) {
    if (!episode_id) {
      const Value* id = c->find("episode_id");
      if (id && !id->is_null()) {
        if (!id->is_string())
          throw zorvan_core::TypeError("episode_id must be text, got " + std::string(id->kind_name()));
        episode_id = id->as_string();
      }
    }
    if (!step) {
      const Value* s = c->find("step_number");
      if (!s || s->is_null()) {
        const Value* es = c->find("episode_step");
        s = (es && !es->is_null() && !es->is_dict()) ? es : nullptr;
      }
      if (s) {
        if (!s->is_number() && !s->is_bool())
          throw zorvan_core::TypeError("step_number must be a number, got " + std::string(s->kind_name()));
        step = s->is_double() ? static_cast<int64_t>(std::trunc(s->as_double())) : s->as_int();
      }
    }
    if (episode_id && step) break;
  }
  return {episode_id, step};
}

Trailbook::Trailbook(std::string id) : episode_id(std::move(id)), created_at(now_seconds()), last_updated(created_at) {}

bool Trailbook::add_sim_data(int64_t step_number, const Value& data) {
  if (!data.is_dict()) throw zorvan_core::TypeError("data must be a dict, got " + std::string(data.kind_name()));
  sim_data[step_number] = data;
  last_updated = now_seconds();
  return _update_combined_step(step_number);
}

bool Trailbook::add_skill_data(int64_t step_number, const Value& data) {
  if (!data.is_dict()) throw zorvan_core::TypeError("data must be a dict, got " + std::string(data.kind_name()));
  skill_data[step_number] = data;
  last_updated = now_seconds();
  return _update_combined_step(step_number);
}

bool Trailbook::_update_combined_step(int64_t step_number) {
  auto s = sim_data.find(step_number);
  auto k = skill_data.find(step_number);
  if (s == sim_data.end() || k == skill_data.end() || !s->second.truthy() || !k->second.truthy()) return false;
  bool processed = false;
  if (auto old = steps.find(step_number); old != steps.end()) processed = old->second.get("_processed").truthy();
  Value combined = Value::dict();
  combined["episode_id"] = episode_id;
  combined["step_number"] = step_number;
  combined["timestamp"] = now_seconds();
  combined["sim_id"] = s->second.get("sim_id").truthy() ? s->second.at("sim_id") : k->second.get("sim_id");
  combined["sim_data"] = s->second;
  combined["skill_data"] = k->second;
  combined["_processed"] = processed;
  steps[step_number] = std::move(combined);
  return true;
}

std::vector<Value> Trailbook::get_complete_steps() const {
  std::vector<Value> out;
  out.reserve(steps.size());
  for (const auto& [n, s] : steps) out.push_back(s);
  return out;
}

void Trailbook::mark_complete() {
  is_complete = true;
  last_updated = now_seconds();
}

double Trailbook::_reward_to_float(const Value& reward) {
  switch (reward.kind()) {
    case zorvan_core::ValueKind::Null:
      return 0.0;
    case zorvan_core::ValueKind::Dict: {
      double sum = 0.0;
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
    case zorvan_core::ValueKind::String: {
      const std::string& s = reward.as_string();
      char* end = nullptr;
      double v = std::strtod(s.c_str(), &end);
      // Whole text (blanks around allowed) must be the number, as float() wants.
      if (end == s.c_str()) return 0.0;
      while (*end == ' ' || *end == '\t' || *end == '\n') ++end;
      return *end == '\0' ? v : 0.0;
    }
    default:
      return 0.0;
  }
}

std::optional<SingleAgentEpisode> Trailbook::to_single_agent_episode() const {
  if (steps.empty()) return std::nullopt;
  try {
    SingleAgentEpisode ep;
    bool last_terminated = false;
    for (const auto& [n, step] : steps) {
      const Value* sim_p = step.find("sim_data");
      if (!sim_p) throw zorvan_core::KeyError("'sim_data'");
      const Value& sim = half_of(step, "sim_data");
      const Value& skill = half_of(step, "skill_data");
      const Value& sim_r = result_view(sim);
      const Value& skill_r = result_view(skill);
      const Value* action = nullptr;
      for (const Value* cand : {skill_r.find("top_selector_action"), skill.find("top_selector_action"),
                                skill_r.find("action"), skill.find("action")}) {
        if (cand && !cand->is_null()) {
          action = cand;
          break;
        }
      }
      if (!action) continue;
      const Value* obs = sim.find("observation");
      Value observation = (obs && obs->truthy()) ? *obs : sim_r.get("sim_sensors", Value::list());
      Value reward = skill.contains("teacher_reward") ? skill.at("teacher_reward") : skill_r.get("teacher_reward");
      const Value* info = sim.find("info");
      Value infos = (info && info->truthy()) ? *info : sim_r.get("info", Value::dict());
      bool terminated;
      if (sim.contains("done")) {
        terminated = sim.at("done").truthy();
      } else {
        terminated = sim_r.get("sim_terminated").truthy() || sim_r.get("sim_truncated").truthy() ||
                     sim_r.get("truncated").truthy();
      }
      ep.observations.push_back(std::move(observation));
      ep.actions.push_back(*action);
      ep.rewards.push_back(_reward_to_float(reward));
      ep.infos.push_back(std::move(infos));
      last_terminated = terminated;
    }
    if (ep.observations.empty()) return std::nullopt;
    ep.terminated = last_terminated;
    ep.truncated = false;
    ep.id_ = episode_id;
    return ep;
  } catch (const std::exception& e) {
    log()->error("Error converting episode {} to SingleAgentEpisode: {}", episode_id, e.what());
    return std::nullopt;
  }
}

}  // namespace zorvan_train::networking::rollshed
