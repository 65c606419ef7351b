// Drillswarm: the skill trainer of a coordinated population. Every population
// (entry of the skill's get_skills) gets one policy, named like the
// population and shared by all of its replicas; all populations train
// together in one multi-agent PPO algorithm.
//
// Agents are the replicas "<population>-<n>" (n from 1 to the population's
// amount). init builds an explicit replica -> population map from the
// entries, so a population whose name holds "-" (red-team) is found for its
// replicas (red-team-2) whatever other populations exist.
//
// Export: as Drillchoir (export_to_onnx writes one ONNX file per population).
//
// Threading: as Drillroot; policy_map_fn is called from runner threads and
// only reads what init built.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zorvan_core/agent.h"
#include "zorvan_core/skill.h"
#include "zorvan_core/trainer_config.h"
#include "zorvan_train/trainer/progress_report.h"

namespace zorvan_train::trainer {

class Drillswarm : public ReportingDrillroot {
 public:
  Drillswarm(zorvan_core::AgentPtr agent, zorvan_core::SkillPtr skill,
             std::optional<zorvan_core::TrainerConfig> config);

  // The learner count is `learner_workers` when above 0, else 1; the sample
  // time-out is multiplied by the number of agents (the sum of the amounts,
  // at least 1).
  zorvan_rl::AlgorithmPtr init() override;
  // The first part of init: policies_to_train and replica_policy from the
  // population entries; returns the number of agents.
  int64_t build_policy_map();

  // The policy of an agent id: the population of a replica name, else the
  // population of exactly that name, else the first population. IndexError
  // when there is no population.
  std::string policy_map_fn(const std::string& agent_id, const zorvan_rl::Episode* episode = nullptr) override;

  void export_() override;
  void export_to_onnx() override;

  // Set by init: the population names, once each, in order.
  std::vector<std::string> policies_to_train;
  // Set by init: replica name -> population name.
  std::map<std::string, std::string> replica_policy;

 protected:
  std::vector<std::string> progress_lines(const zorvan_core::Value& train_results, const std::string& skill_type,
                                          const std::string& skill_name, int64_t cycle_total, int64_t cycle_curr,
                                          double time_taken) override;
  const zorvan_core::Logger& report_logger() const override;
};

// The module logger ("zorvan_train.trainer.drillswarm").
const zorvan_core::Logger& drillswarm_logger();

}  // namespace zorvan_train::trainer
