/*
 * Checks the factory that turns an agent's skill into a processor, and the base class those
 * processors share. A context carrying an agent, a skill and a mode goes into make_knackmill,
 * which picks the kind from the skill and hands it back initialised. The base is tried through a
 * bare subclass, which must be initialised by hand because it does not come from the factory. The
 * remaining tests cover contexts the factory must refuse.
 */
#include "zorvan_train/knackmills/knackmills.h"

#include <gtest/gtest.h>

#include "zorvan_core/errors.h"
#include "zorvan_train/knackmills/processor_fixtures.h"

namespace zorvan_train::knackmills {
namespace {

using namespace testing;

TEST(MakeKnackmill, PicksTheKindTheSkillCallsForAndInitialisesIt) {
  struct Case {
    AgentPtr (*agent)();
    const char* skill;
    const char* kind;
  };
  const Case cases[] = {
      {balance_agent, "balance", "Knackmill"},
      {selector_agent, "center", "Knackpicker"},
      {selector_agent, "drift_right", "Knackmill"},
      {programmed_selector_agent, "guard", "Knackpickhelm"},
      {programmed_selector_agent, "recenter", "Knackhelm"},
      {coordinated_set_agent, "pair", "Knackchoir"},
      {population_agent, "swarm", "Knackswarm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skill);
    KnackrootPtr processor = make_knackmill(context_for(c.agent(), c.skill, Mode::Validating));
    EXPECT_EQ(processor->type_name(), c.kind);
    EXPECT_TRUE(processor->is_initialized());
    EXPECT_EQ(processor->get_skill_name(), c.skill);
  }
}

// A kind that supplies none of the per-step operations still builds; its
// calls run the base bodies.
class BareKind : public Knackroot {
 public:
  using Knackroot::Knackroot;
};

TEST(Knackroot, BaseResolvesTheImplementationAndLeavesStepsToTheKinds) {
  struct Case {
    AgentPtr (*agent)();
    const char* skill;
    bool controller;
  };
  // The skill decides which side is filled: "balance" is learned and gets a teacher, while "catch"
  // is programmed and gets a controller. The two checks after init demand exactly one of them.
  const Case cases[] = {{balance_agent, "balance", false}, {programmed_selector_agent, "catch", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skill);
    BareKind bare(context_for(c.agent(), c.skill, Mode::Validating));
    bare.init();
    EXPECT_EQ(bare.get_controller() != nullptr, c.controller);
    EXPECT_EQ(bare.get_teacher() != nullptr, !c.controller);
    EXPECT_THROW(bare.reset(), zorvan_core::NotImplementedError);
    EXPECT_THROW(bare._execute(Value::dict()), zorvan_core::NotImplementedError);
    // The public execute must fail the same way as _execute, so a kind that forgets an operation
    // is told so from either entry.
    EXPECT_THROW(bare.execute(Value::dict()), zorvan_core::NotImplementedError);
    EXPECT_THROW(bare.process_action(Value(), Value(), Value()), zorvan_core::NotImplementedError);
    EXPECT_THROW(bare.is_compute_done(Value(), Value()), zorvan_core::NotImplementedError);
    EXPECT_EQ(bare.get_name(), c.skill);
  }
}

TEST(MakeKnackmill, RefusesAContextWithoutSkill) {
  KnackmillContext context;
  context.agent = balance_agent();
  EXPECT_THROW(make_knackmill(context), zorvan_core::ValueError);
}

#if !__has_include("zorvan_train/knackmills/knackchoir.h")
TEST(MakeKnackmill, CoordinatedSkillWithoutItsKindIsNamed) {
  auto agent = zorvan_core::Agent::load(std::filesystem::path(zorvan_test::source_dir()) / "examples" /
                                        "multiagent" / "multiagent_set_agent.json");
  agent->init();
  for (const auto& node : agent->skills_coordinated()) {
    // The header's absence is known when compiling, but a kind can still be registered at run
    // time, so the test also asks the registry.
    if (has_coordinated_knackmill(CoordinatedKind::Set)) GTEST_SKIP() << "a coordinated-set kind is registered";
    KnackmillContext context;
    context.agent = agent;
    context.skill = node;
    try {
      make_knackmill(context);
      FAIL() << "expected an error";
    } catch (const zorvan_core::NotImplementedError& e) {
      // The quotes are part of the search, so the message must hold the skill's exact name and not
      // just a longer word containing it.
      EXPECT_NE(std::string(e.what()).find("'" + node->get_name() + "'"), std::string::npos) << e.what();
    }
  }
}
#endif

}  // namespace
}  // namespace zorvan_train::knackmills
