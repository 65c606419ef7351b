/*
 * Checks which trainer class a call to drillforge returns for a given agent and skill, and what
 * that trainer holds before training starts. Each table row loads a small agent, looks its skill
 * up by name, builds a trainer with a recognisable seed and compares its dynamic type. A second
 * test covers the refusal of a null node and the call without a configuration. No training runs
 * here.
 */
#include "zorvan_train/trainer/drillforge.h"

#include <gtest/gtest.h>

#include "training_agents.h"
#include "zorvan_core/errors.h"
#include "zorvan_train/trainer/drillchoir.h"
#include "zorvan_train/trainer/drillswarm.h"
#include "zorvan_train/trainer/knackdrill.h"

namespace {

namespace zt = zorvan_train::trainer;
using h12_test::tiny_agent;

TEST(Drillforge, PicksTheTrainerOfEachKind) {
  enum class Kind { Knackdrill, Drillchoir, Drillswarm };
  struct Case {
    const char* agent_file;
    const char* skill;
    Kind kind;
  } cases[] = {
      {"selector/selector_agent.json", "drift_left", Kind::Knackdrill},
      {"selector/selector_agent.json", "center", Kind::Knackdrill},
      {"multiagent/multiagent_set_agent.json", "pair", Kind::Drillchoir},
      {"multiagent/multiagent_set_agent.json", "left", Kind::Knackdrill},
      {"multiagent/multiagent_population_agent.json", "swarm", Kind::Drillswarm},
      // Programmed skills and selectors are Skills too; the training order,
      // not the factory, leaves them out.
      {"selector/programmed_selector_agent.json", "catch", Kind::Knackdrill},
      {"selector/programmed_selector_agent.json", "guard", Kind::Knackdrill},
  };
  // Each row loads its agent anew, so a trainer built for one skill cannot influence the next row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skill);
    auto agent = tiny_agent(c.agent_file);
    auto skill = agent->get_node_by_name(c.skill);
    zorvan_core::TrainerConfig config;
    config.flags.seed = 5;
    auto trainer = zt::drillforge(agent, skill, config);
    // A fatal check, because the lines below dereference the trainer.
    ASSERT_NE(trainer, nullptr);
    switch (c.kind) {
      case Kind::Knackdrill: EXPECT_NE(dynamic_cast<zt::Knackdrill*>(trainer.get()), nullptr); break;
      case Kind::Drillchoir: EXPECT_NE(dynamic_cast<zt::Drillchoir*>(trainer.get()), nullptr); break;
      case Kind::Drillswarm: EXPECT_NE(dynamic_cast<zt::Drillswarm*>(trainer.get()), nullptr); break;
    }
    EXPECT_EQ(trainer->agent, agent);
    EXPECT_EQ(trainer->skill, skill);
    EXPECT_EQ(trainer->trainer_config.flags.seed, 5) << "the configuration handed on";
    EXPECT_EQ(trainer->algo, nullptr) << "nothing is built before training";
  }
}

TEST(Drillforge, RefusesANodeThatIsNoSkillAndKeepsNoState) {
  auto programmed = tiny_agent("selector/programmed_selector_agent.json");
  // The error is caught by hand so that its full text can be compared; ADD_FAILURE covers the case
  // where nothing is thrown.
  try {
    zt::drillforge(programmed, nullptr, zorvan_core::TrainerConfig{});
    ADD_FAILURE() << "no error";
  } catch (const zorvan_core::Error& e) {
    EXPECT_STREQ(e.what(),
                 "Could not create an algorithm structure, skill type: 'NoneType' is not supported for training.");
  }
  auto agent = tiny_agent("balance/balance_agent.json");
  // An empty configuration is accepted, and the refusal above does not stop a later call from
  // working.
  EXPECT_NE(zt::drillforge(agent, agent->get_node_by_name("balance"), std::nullopt), nullptr);
}

}  // namespace
