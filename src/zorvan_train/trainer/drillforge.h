// drillforge: picks and builds the skill trainer for one skill of an agent,
// by the skill's kind (tested in this order, subclasses included):
//
//   SkillCoordinatedSet         Drillchoir
//   SkillCoordinatedPopulation  Drillswarm
//   SkillSelector               Knackdrill
//   Skill                       Knackdrill
//
// Programmed skills and selectors (controllers) learn nothing and are
// refused like any other kind without a trainer.
//
// The trainer builds its algorithm only when it trains. Stateless;
// reentrant.
#pragma once

#include <memory>
#include <optional>

#include "zorvan_core/agent.h"
#include "zorvan_core/skill.h"
#include "zorvan_core/trainer_config.h"
#include "zorvan_train/trainer/progress_report.h"

namespace zorvan_train::trainer {

// A new trainer built from (agent, skill, config). Error "Could not create an
// algorithm structure, skill type: '<kind>' is not supported for training."
// for a skill of no trainable kind (a null skill: 'NoneType').
std::shared_ptr<ReportingDrillroot> drillforge(zorvan_core::AgentPtr agent, zorvan_core::SkillPtr skill,
                                               std::optional<zorvan_core::TrainerConfig> config);

}  // namespace zorvan_train::trainer
