/*
 * Trains a coordinated population in which the replicas of one population share one policy.
 * Building the algorithm first derives two lookups from the skill's entries: the policy names to
 * train and the replica-to-policy map. The mapping callback handed to the algorithm reads both,
 * and the ONNX export reads the names, so neither has usable content before init has run. Progress
 * lines read the skill's entries directly instead.
 */
#include "zorvan_train/trainer/drillswarm.h"

#include <algorithm>

#include "zorvan_core/errors.h"
#include "zorvan_train/trainer/drillchoir.h"

namespace zorvan_train::trainer {

using zorvan_core::Value;

const zorvan_core::Logger& drillswarm_logger() { return zorvan_core::module_logger<"zorvan_train.trainer.drillswarm">(); }

namespace {

// The reference cast throws std::bad_cast for another skill kind; the constructor's check rules
// that out as long as the public skill field is not reassigned.
const zorvan_core::SkillCoordinatedPopulation& population_of(const zorvan_core::SkillPtr& skill) {
  return dynamic_cast<const zorvan_core::SkillCoordinatedPopulation&>(*skill);
}

}  // namespace

Drillswarm::Drillswarm(zorvan_core::AgentPtr agent, zorvan_core::SkillPtr skill,
                       std::optional<zorvan_core::TrainerConfig> config)
    : ReportingDrillroot(std::move(agent), std::move(skill), std::move(config)) {
  // The this-> is needed: the parameter of the same name hides the field and has already been
  // moved from.
  if (!dynamic_cast<const zorvan_core::SkillCoordinatedPopulation*>(this->skill.get()))
    throw zorvan_core::TypeError("Drillswarm trains a SkillCoordinatedPopulation, got " +
                                 (this->skill ? this->skill->type_name() : std::string("None")));
}

// Clears both lookups first, so a repeated init starts afresh. Entries a×2, b×0, a×1 give the
// total 3 and the single policy a.
int64_t Drillswarm::build_policy_map() {
  policies_to_train.clear();
  replica_policy.clear();
  int64_t total_skills = 0;
  for (const auto& entry : population_of(skill).get_skills()) {
    total_skills += entry.get_amount();
    const std::string& name = entry.get_name();
    // A population without replicas has no agent to train a policy on.
    if (entry.get_amount() > 0 &&
        std::find(policies_to_train.begin(), policies_to_train.end(), name) == policies_to_train.end())
      policies_to_train.push_back(name);
    for (const auto& replica : entry.replica_names()) replica_policy.emplace(replica, name);
  }
  return total_skills;
}

zorvan_rl::AlgorithmPtr Drillswarm::init() {
  const int64_t total_skills = build_policy_map();
  const auto& resources = skill->skill_config().resources;
  CoordinatedPlan plan;
  plan.policies_to_train = policies_to_train;
  plan.num_learners = resources.learner_workers > 0 ? resources.learner_workers : 1;
  // A population without agents keeps the configured time-out rather than none.
  plan.sample_timeout_factor = static_cast<double>(std::max<int64_t>(total_skills, 1));
  // Captures the trainer by raw pointer, so the trainer must outlive every use of this callback.
  plan.policy_mapping_fn = [this](const std::string& agent_id, const zorvan_rl::Episode* episode) {
    return policy_map_fn(agent_id, episode);
  };
  return build_coordinated_algorithm(*this, plan, drillswarm_logger());
}

// A replica name wins over a policy name; an id that is neither falls back to the first policy.
std::string Drillswarm::policy_map_fn(const std::string& agent_id, const zorvan_rl::Episode*) {
  if (auto it = replica_policy.find(agent_id); it != replica_policy.end()) return it->second;
  if (std::find(policies_to_train.begin(), policies_to_train.end(), agent_id) != policies_to_train.end())
    return agent_id;
  if (policies_to_train.empty())
    throw zorvan_core::IndexError("the coordinated population has no population to map '" + agent_id + "' to");
  return policies_to_train.front();
}

void Drillswarm::export_() {
  export_algo();
  // A coordinated run ends with its checkpoint only; export_to_onnx writes
  // the members' ONNX files when a caller asks for them.
  if (!algo || !may_export()) return;
  // Read after export_algo, which moves the skill's location to the saved directory; members then
  // point at the same checkpoint.
  const std::string location = skill->get_checkpoint_uri();
  for (const auto& entry : population_of(skill).get_skills())
    if (entry.get_skill()) entry.get_skill()->set_checkpoint_uri(location);
}

void Drillswarm::export_to_onnx() { export_coordinated_onnx(*this, policies_to_train, drillswarm_logger()); }

std::vector<std::string> Drillswarm::progress_lines(const Value& train_results, const std::string& skill_type,
                                                    const std::string& /*skill_name*/, int64_t cycle_total,
                                                    int64_t cycle_curr, double time_taken) {
  const auto& entries = population_of(skill).get_skills();
  std::vector<std::string> ids;
  // Unlike policies_to_train, ids keeps populations without replicas. Entries a, a, b give two ids
  // but an entry count of 3.
  for (const auto& entry : entries)
    if (std::find(ids.begin(), ids.end(), entry.get_name()) == ids.end()) ids.push_back(entry.get_name());
  return coordinated_progress_lines(train_results, skill_type, ids, entries.size(), cycle_total, cycle_curr,
                                    time_taken);
}

const zorvan_core::Logger& Drillswarm::report_logger() const { return drillswarm_logger(); }

}  // namespace zorvan_train::trainer
