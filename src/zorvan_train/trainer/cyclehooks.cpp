/*
 * Turns the engine's training events into requests to the shared Statkeeper actor and into
 * telemetry events. When an algorithm starts, the trained skill is looked up in its configuration
 * and the number of models it trains scales the step target; finished episodes then add their
 * agent steps, and a training result sets that count back for the next iteration.
 * clean_training_result stands apart from the hooks and serves code that keeps results.
 */
#include "zorvan_train/trainer/cyclehooks.h"

#include <string>

#include "zorvan_core/agent.h"
#include "zorvan_core/errors.h"
#include "zorvan_core/historian.h"
#include "zorvan_core/redact.h"
#include "zorvan_core/trainer_config.h"

namespace zorvan_train::trainer {

using zorvan_core::Value;

namespace {

void require_dict(const Value& v, const char* name) {
  if (!v.is_dict())
    throw zorvan_core::TypeError(std::string(name) + " must be of type dict, got " + std::string(v.kind_name()));
}

}  // namespace

Value clean_training_result(const Value& result) {
  Value out = result;
  if (!out.is_dict()) return out;
  auto it = out.as_dict().find("config");
  if (it == out.as_dict().end() || !it->second.is_dict()) return out;
  // Each key is assigned, so one that the configuration lacked is present as null afterwards.
  for (const char* key : {"env_config", "env_task_fn", "torch_compile_learner_what_to_compile", "sample_collector",
                          "policy_mapping_fn", "callbacks"})
    it->second[key] = Value();
  return out;
}

zorvan_core::SkillPtr skill_of_config(const zorvan_rl::PPOConfig& config) {
  if (auto it = config.env_objects.find("plexora"); it != config.env_objects.end()) {
    // The pointer form of any_cast gives null on a type mismatch instead of throwing, so an object
    // of another type falls through to the next place searched. A null shared_ptr ends the search
    // with null.
    if (const auto* client = std::any_cast<zorvan_core::ClientConfig>(&it->second)) return client->skill;
    if (const auto* shared = std::any_cast<std::shared_ptr<zorvan_core::ClientConfig>>(&it->second))
      return *shared ? (*shared)->skill : nullptr;
  }
  if (auto it = config.env_objects.find("skill"); it != config.env_objects.end())
    if (const auto* skill = std::any_cast<zorvan_core::SkillPtr>(&it->second)) return *skill;
  const Value plexora = config.env_config.get("plexora", Value::dict());
  const Value skill = plexora.get("skill");
  // The dictionary form needs both the node name and the agent's JSON. The agent is rebuilt from
  // that JSON, so the skill returned is a new object.
  if (!skill.is_string()) return nullptr;
  const Value agent_json = plexora.get("agent");
  if (!agent_json.is_dict()) return nullptr;
  return zorvan_core::Agent::from_json(agent_json)->find_node(skill.as_string());
}

int64_t number_of_models(const zorvan_core::Skill* skill) {
  if (const auto* population = dynamic_cast<const zorvan_core::SkillCoordinatedPopulation*>(skill))
    return static_cast<int64_t>(population->get_skill_names().size());
  if (const auto* set = dynamic_cast<const zorvan_core::SkillCoordinatedSet*>(skill))
    return static_cast<int64_t>(set->get_skill_names().size());
  // A null skill fails both casts above and counts as one model.
  return 1;
}

ZorvanCallbacks::ZorvanCallbacks() : statkeeper(actor::Statkeeper::get_or_create()) {}

void ZorvanCallbacks::on_algorithm_init(zorvan_rl::Algorithm& algorithm) {
  const zorvan_core::SkillPtr skill = skill_of_config(algorithm.config());
  const int64_t models = number_of_models(skill.get());
  // The full reset goes first: the actor handles requests in send order.
  statkeeper.tell(&actor::Statkeeper::reset, Value());
  // With a total batch of 4000 and a set of 3 members the target is 12000; a single skill keeps
  // 4000.
  statkeeper.tell(&actor::Statkeeper::set_steps_to_collect,
                  Value(algorithm.config().total_train_batch_size() * models));
}

void ZorvanCallbacks::on_episode_end(zorvan_rl::EpisodeEndArgs& args) {
  statkeeper.tell(&actor::Statkeeper::add_steps_collected, Value(args.episode.total_agent_steps));
}

void ZorvanCallbacks::on_sample_end(zorvan_rl::SampleEndArgs& /*args*/) {}

void ZorvanCallbacks::on_evaluate_end(zorvan_rl::Algorithm& /*algorithm*/, Value& evaluation_metrics) {
  require_dict(evaluation_metrics, "evaluation_metrics");
  zorvan_core::telemetry_historian().emit("training_result", "evaluation_metrics", [&] {
    return Value::dict({{"result", evaluation_metrics}});
  });
}

void ZorvanCallbacks::on_train_result(zorvan_rl::Algorithm& /*algorithm*/, Value& result) {
  require_dict(result, "result");
  // The result as received; secrets that its configuration carries (URL
  // passwords, tokens) are masked before they reach a sink.
  zorvan_core::telemetry_historian().emit("training_result", "training_result", [&] {
    return Value::dict({{"result", zorvan_core::redact_secrets(result)}});
  });
  statkeeper.tell(&actor::Statkeeper::reset, Value("steps_collected"));
}

}  // namespace zorvan_train::trainer
