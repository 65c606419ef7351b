#include "zorvan_train/trainer/drillforge.h"

#include "zorvan_core/errors.h"
#include "zorvan_train/trainer/drillchoir.h"
#include "zorvan_train/trainer/drillswarm.h"
#include "zorvan_train/trainer/knackdrill.h"

namespace zorvan_train::trainer {

std::shared_ptr<ReportingDrillroot> drillforge(zorvan_core::AgentPtr agent, zorvan_core::SkillPtr skill,
                                               std::optional<zorvan_core::TrainerConfig> config) {
  const zorvan_core::Skill* node = skill.get();
  if (dynamic_cast<const zorvan_core::SkillCoordinatedSet*>(node))
    return std::make_shared<Drillchoir>(std::move(agent), std::move(skill), std::move(config));
  if (dynamic_cast<const zorvan_core::SkillCoordinatedPopulation*>(node))
    return std::make_shared<Drillswarm>(std::move(agent), std::move(skill), std::move(config));
  // Every other node is a Skill (selectors and programmed skills included;
  // the training order leaves programmed skills out on its own).
  if (node) return std::make_shared<Knackdrill>(std::move(agent), std::move(skill), std::move(config));
  throw zorvan_core::Error(
      "Could not create an algorithm structure, skill type: 'NoneType' is not supported for training.");
}

}  // namespace zorvan_train::trainer
