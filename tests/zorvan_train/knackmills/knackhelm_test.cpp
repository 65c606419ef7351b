/*
 * Drives controller-run skills, and selectors whose controller picks a child skill, with single
 * sensor readings and compares the returned action or dictionary with the recorded telemetry.
 * Agents are built from small configuration maps, and make_knackmill turns one of their skills
 * into the processor under test. Controllers are created by registered name, so the tests talk to
 * ScriptedController through the global cscript: they set the answer before executing and read
 * afterwards what it was given. The fixture resets that global and the perceptor counters before
 * each test. Telemetry is cleared after building wherever a test compares the full list of events.
 */
#include "zorvan_train/knackmills/knackhelm.h"

#include <gtest/gtest.h>

#include "zorvan_core/errors.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_train/knackmills/knackpickhelm.h"
#include "zorvan_train/knackmills/processor_fixtures.h"

namespace zorvan_train::knackmills {
namespace {

using namespace testing;
using zorvan_core::NdArray;
using Strings = std::vector<std::string>;

// A controller that answers what the test sets and records what it saw.
struct ControllerScript {
  // The default 1 is a member of Discrete(2), so a test that sets no answer still gets an action
  // that needs no fitting.
  Value answer = Value(1);
  Value seen_obs;
  Value seen_action;
  int verdict_calls = 0;
};
// Global because the registry creates the controllers from their name and a reset replaces them; a
// test could not reach state kept inside an instance.
ControllerScript cscript;

class ScriptedController : public zorvan_core::SkillController {
 public:
  Value compute_action(const Value& obs, const Value& action) override {
    cscript.seen_obs = obs;
    cscript.seen_action = action;
    return cscript.answer;
  }
  // Answers true, the opposite of the false flags expected in the teacher dictionary, so a
  // processor that asked for the verdict would show it in the result as well as in the count.
  bool compute_success_criteria(const Value&, const Value&) override {
    ++cscript.verdict_calls;
    return true;
  }
  bool compute_termination(const Value&, const Value&) override {
    ++cscript.verdict_calls;
    return true;
  }
};
ZORVAN_REGISTER_CONTROLLER("knackhelm_test.ScriptedController", ScriptedController);

// The same two fixture classes are registered in knackmill_test.cpp under another prefix, which
// keeps the names of the two files apart.
ZORVAN_REGISTER_PERCEPTOR("knackhelm_test.BrokenPerceptor", FailingPerceptor);
ZORVAN_REGISTER_PERCEPTOR("knackhelm_test.SteadyPerceptor", CountingPerceptor);

AgentPtr agent_with(Value skills, Value selectors = Value::list(), Value groups = Value::list(),
                    Value perceptors = Value::list()) {
  // Filled by position: skills, selectors, groups, perceptors. A change of that order in the
  // fixture's struct must be followed here, since all four have the same type and the compiler
  // would not notice.
  return balance_agent_with({std::move(skills), std::move(selectors), std::move(groups), std::move(perceptors)});
}

// Gives the skill the actions 0 and 1. The skill's name also matters in groups, where a member's
// action is filed under it among the next member's sensors.
Value controller_skill(const std::string& name, const std::string& impl) {
  return Value::dict({{"name", name}, {"controller", impl}, {"action_space", discrete(2)}});
}

// catch answers 1 and recenter 0 for these sensors: the pole leans right
// while the cart is far left.
const Value kSplit = cartpole(-4.f, 0.f, 0.1f, 0.f);

class KnackhelmTest : public ::testing::Test {
 protected:
  // Without this, an answer or count left by an earlier test would leak into the next one, as both
  // objects outlive the fixture.
  void SetUp() override {
    cscript = ControllerScript{};
    perceptor_resets() = PerceptorResets{};
  }
  TelemetryCapture telemetry;
};

TEST_F(KnackhelmTest, TeacherDictionaryHasTheSixControllerKeys) {
  AgentPtr agent = agent_with(Value::list({controller_skill("pilot", "knackhelm_test.ScriptedController")}));
  KnackrootPtr helm = make_knackmill(context_for(agent, "pilot", Mode::Training));
  ASSERT_EQ(helm->type_name(), "Knackhelm");
  EXPECT_FALSE(helm->get_teacher());
  EXPECT_TRUE(helm->get_controller());
  EXPECT_FALSE(helm->get_skill_sensor_space());

  cscript.answer = Value(1.0);  // fitted to the Discrete space
  ExecuteArgs args;
  args.return_as_teacher_dict = true;
  // A previous action of 0 differs from the answer 1, so the check on seen_action cannot pass by
  // mixing up the two.
  args.previous_action = Value(0);
  // "theta" collides with a real sensor (0.1 in kSplit) and "lead" is new, which covers both
  // overriding and adding.
  args.skill_group_action = Dict{{"theta", 9.0}, {"lead", 1}};
  // Drops the events recorded while the processor was built, so the list of names compared below
  // belongs to this one execution.
  telemetry.clear();
  Value d = helm->_execute(kSplit, args);
  EXPECT_EQ(keys_of(d), (Strings{"action", "state", "reward", "done", "terminated", "success"}));
  EXPECT_EQ(d.at("action"), Value(1));
  EXPECT_TRUE(d.at("action").is_int());
  EXPECT_TRUE(d.at("reward").is_int());
  // The reward is the integer 0 and the three flags are false although the controller's verdicts
  // are true: these entries are constants, not judgements.
  EXPECT_EQ(d.at("reward"), Value(0));
  EXPECT_EQ(d.at("done"), Value(false));
  EXPECT_EQ(d.at("terminated"), Value(false));
  EXPECT_EQ(d.at("success"), Value(false));
  // The controller saw the group's actions over the sensors; the state does not hold them.
  EXPECT_EQ(cscript.seen_obs.at("theta"), Value(9.0));
  EXPECT_EQ(cscript.seen_obs.at("lead"), Value(1));
  EXPECT_EQ(cscript.seen_action, Value(0));
  EXPECT_FALSE(d.at("state").contains("lead"));
  // Still the simulator's 0.1, not the 9.0 the controller saw, so the group's actions went into
  // something other than the returned state.
  EXPECT_EQ(d.at("state").at("theta"), kSplit.at("theta"));
  EXPECT_EQ(telemetry.names(), (Strings{"controller/compute-single-action", "controller/execute"}));
  EXPECT_EQ(telemetry.data("controller", "execute"), Value::dict({{"action", 1}}));
}

// A controller's action outside the skill's space is fitted into it before
// anything else sees it, so it never reaches a simulator as a non-member.
TEST_F(KnackhelmTest, AnOutOfRangeControllerActionIsFittedToTheActionSpace) {
  AgentPtr agent = agent_with(Value::list({controller_skill("pilot", "knackhelm_test.ScriptedController")}));
  KnackrootPtr helm = make_knackmill(context_for(agent, "pilot", Mode::Validating));
  struct Case {
    Value answer, fitted;
  } cases[] = {{Value(7), Value(1)}, {Value(-3), Value(0)}, {Value(1), Value(1)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(zorvan_core::py_repr(c.answer));
    cscript.answer = c.answer;
    telemetry.clear();
    EXPECT_EQ(helm->_execute(kSplit), c.fitted);
    // The event already holds the fitted number, so telemetry and caller agree on the action.
    EXPECT_EQ(telemetry.data("controller", "compute-single-action").at("action"), c.fitted);
  }
}

TEST_F(KnackhelmTest, MaskExploreAndCoordinationDoNotChangeTheAction) {
  AgentPtr agent = agent_with(Value::list({controller_skill("catch", "pilot.CatchController")}));
  KnackrootPtr helm = make_knackmill(context_for(agent, "catch", Mode::Validating));
  const Value plain = helm->_execute(kSplit);
  EXPECT_EQ(plain, Value(1));
  ExecuteArgs args;
  // The mask allows action 0 alone, while catch answers 1 for kSplit; were the mask applied, the
  // action would have to change.
  args.sim_action_mask = Value(NdArray::from_vector<float>({1.f, 0.f}));
  args.explore = true;
  args.is_coordinated = false;
  EXPECT_EQ(helm->_execute(kSplit, args), plain);
  EXPECT_EQ(helm->execute(kSplit), plain);
  // Null rather than false: the processor gives no verdict at all, which a caller must tell apart
  // from "not done".
  EXPECT_TRUE(helm->is_compute_done(kSplit, plain).is_null());
}

TEST_F(KnackhelmTest, ControllerVerdictsAreNotConsulted) {
  AgentPtr agent = agent_with(Value::list({controller_skill("pilot", "knackhelm_test.ScriptedController")}));
  KnackrootPtr helm = make_knackmill(context_for(agent, "pilot", Mode::Validating));
  EXPECT_TRUE(helm->is_compute_done(kSplit, Value(1)).is_null());
  // Read before _execute runs, so the count speaks for is_compute_done alone.
  EXPECT_EQ(cscript.verdict_calls, 0);
  helm->_execute(kSplit);
  EXPECT_TRUE(cscript.seen_action.is_null());  // no previous action on a first step
}

TEST_F(KnackhelmTest, ResetRenewsTheLocalControllerAndSurvivesAFailingPerceptor) {
  // The failing perceptor comes first on purpose: the second can be reset only if the loop goes on
  // after the exception.
  Value perceptors = Value::list({Value::dict({{"name", "cam"}, {"impl", "knackhelm_test.BrokenPerceptor"}}),
                                  Value::dict({{"name", "gyro"}, {"impl", "knackhelm_test.SteadyPerceptor"}})});
  AgentPtr agent = agent_with(Value::list({controller_skill("catch", "pilot.CatchController")}), Value::list(),
                              Value::list(), perceptors);
  KnackrootPtr helm = make_knackmill(context_for(agent, "catch", Mode::Validating));
  ControllerPtr before = helm->get_controller();
  // Capturing starts after the processor is built, so the warning found below comes from the
  // reset.
  LogCapture log;
  telemetry.clear();
  helm->reset();
  // A local controller is replaced on reset, so state it gathered in one episode cannot reach the
  // next.
  EXPECT_NE(helm->get_controller(), before);
  EXPECT_EQ(perceptor_resets().failing, 1);
  EXPECT_EQ(perceptor_resets().counting, 1);
  EXPECT_EQ(telemetry.names(), (Strings{"controller/reset"}));
  EXPECT_EQ(telemetry.data("controller", "reset"), Value::dict({{"controller", "reset called"}}));
  EXPECT_NE(log.text().find("warning"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("perceptor link down"), std::string::npos) << log.text();
}

TEST_F(KnackhelmTest, GroupedControllerHandsItsActionToTheNextSkill) {
  AgentPtr agent = agent_with(
      Value::list({controller_skill("catch", "pilot.CatchController"),
                   controller_skill("recenter", "pilot.RecenterController")}),
      Value::list(), Value::list({Value::list({Value::dict({{"name", "catch"}}), Value::dict({{"name", "recenter"}})})}));
  // Standing alone, catch passes its 1 to recenter, whose 0 is the result. As a group member it
  // builds no follower and its own 1 comes back, which keeps a group from nesting into itself.
  for (bool for_skill_group : {false, true}) {
    SCOPED_TRACE(for_skill_group);
    KnackmillContext context = context_for(agent, "catch", Mode::Validating);
    context.for_skill_group = for_skill_group;
    KnackrootPtr first = make_knackmill(context);
    EXPECT_EQ(first->get_post_skill_group_knackmill() != nullptr, !for_skill_group);
    telemetry.clear();
    Value action = first->_execute(kSplit);
    EXPECT_EQ(telemetry.data("controller", "compute-single-action").at("action"), Value(1));
    EXPECT_EQ(action, Value(for_skill_group ? 1 : 0));
  }
}

// A learned first skill hands a following controller its action twice: as
// the previous action and under its own name in what the controller sees.
TEST_F(KnackhelmTest, ControllerAfterALearnedSkillSeesItsGroupAction) {
  AgentPtr agent = agent_with(
      Value::list({Value::dict({{"name", "balance"}, {"teacher", "cartpole.BalanceTeacher"}, {"action_space", discrete(2)}}),
                   controller_skill("pilot", "knackhelm_test.ScriptedController")}),
      Value::list(), Value::list({Value::list({Value::dict({{"name", "balance"}}), Value::dict({{"name", "pilot"}})})}));
  KnackrootPtr first = make_knackmill(context_for(agent, "balance", Mode::Validating));
  cscript.answer = Value(0);
  telemetry.clear();
  Value action = first->_execute(kSplit);
  // A validating learned skill samples its action, so the expected value cannot be written down;
  // it is taken from the event sent just before the hand-over.
  const Value own = telemetry.data("knackmill", "process-action-post-skill-group").at("action_before_post");
  EXPECT_EQ(cscript.seen_action, own);
  EXPECT_EQ(cscript.seen_obs.at("balance"), own);
  // The scripted 0 is the group's result whatever the first skill sampled, so the last member
  // decides.
  EXPECT_EQ(action, Value(0));
  EXPECT_EQ(telemetry.data("knackmill", "process-action-post-skill-group-complete").at("action_after_post"),
            Value(0));
}

// The programmed selector over two controllers.
TEST_F(KnackhelmTest, ProgrammedSelectorRunsTheChildItsControllerChooses) {
  AgentPtr agent = programmed_selector_agent();
  // make_knackmill returns the common base pointer; the cast proves that a selector with a
  // controller got its own class and gives access to its children.
  auto pick = std::dynamic_pointer_cast<Knackpickhelm>(make_knackmill(context_for(agent, "guard", Mode::Training)));
  ASSERT_TRUE(pick);
  ASSERT_EQ(pick->get_child_knackmills().size(), 2u);
  for (const auto& child : pick->get_child_knackmills()) {
    EXPECT_EQ(child->type_name(), "Knackhelm");
    // The selector was built for training, yet its children are not: they are there to act.
    EXPECT_FALSE(child->get_context().is_training);
  }
  struct Case {
    const char* name;
    Value sensors;
    int64_t action;
  };
  const Case cases[] = {
      {"pole leaning: catch", kSplit, 1},
      {"pole upright: recenter", cartpole(-4.f, 0.f, 0.01f, 0.f), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pick->_execute(c.sensors), Value(c.action));
    ExecuteArgs args;
    args.return_as_teacher_dict = true;
    Value d = pick->_execute(c.sensors, args);
    EXPECT_EQ(keys_of(d), (Strings{"action", "state", "reward", "done", "terminated", "success"}));
    EXPECT_EQ(d.at("action"), Value(c.action));
    EXPECT_EQ(d.at("reward"), Value(0));
    EXPECT_EQ(d.at("state").at("theta"), c.sensors.at("theta"));
  }
  telemetry.clear();
  pick->reset();
  // Three resets: the selector's own and one for each of its two children.
  EXPECT_EQ(telemetry.count("controller", "reset"), 3u);
}

// The controller's choice is read as an integer conversion reads it (a real
// truncated toward zero) and checked before it is fitted to the selector's
// action space, so fitting never turns a bad choice into a child. The
// selector keeps its default action space, Discrete over its children.
TEST_F(KnackhelmTest, ProgrammedSelectorIndicesMustNameAChild) {
  // The order of "children" fixes the indices: 0 is catch and 1 is recenter. The table below
  // depends on it.
  Value selectors = Value::list({Value::dict({{"name", "choose"},
                                              {"controller", "knackhelm_test.ScriptedController"},
                                              {"config", Value::dict({{"config", Value::dict({{"children",
                                                  Value::list({"catch", "recenter"})}})}})}})});
  AgentPtr agent = agent_with(Value::list({controller_skill("catch", "pilot.CatchController"),
                                           controller_skill("recenter", "pilot.RecenterController")}),
                              selectors);
  // For kSplit, catch answers 1 and recenter 0.
  struct Case {
    const char* name;
    Value answer;
    Value action;        // the chosen child's action, when it runs
    const char* error;   // else the kind of error
    // The message quotes the choice as the controller gave it, so -1.0 and 2.6 appear unconverted;
    // for a tuple it quotes the second item, which is the one read.
    const char* names;   // and what its message quotes
  };
  // Traced for kSplit: 0.6 truncates to 0, catch runs and answers 1; 1.9 truncates to 1, recenter
  // runs and answers 0; 2.6 truncates to 2, which names no child and is refused instead of being
  // pulled back to 1.
  const Case cases[] = {
      {"integer", Value(1), Value(0), nullptr, nullptr},
      {"integral float", Value(1.0), Value(0), nullptr, nullptr},
      {"fraction truncates to the first child", Value(0.6), Value(1), nullptr, nullptr},
      {"fraction truncates to the second child", Value(1.9), Value(0), nullptr, nullptr},
      {"second item of a tuple", Value::tuple({Value(7.5), Value(1)}), Value(0), nullptr, nullptr},
      {"no number", Value("left"), Value(), "ValueError", "'left'"},
      {"negative", Value(-1.0), Value(), "IndexError", "-1.0"},
      {"past the last child", Value(2.0), Value(), "IndexError", "2.0"},
      {"fraction past the last child", Value(2.6), Value(), "IndexError", "2.6"},
      {"tuple naming no child", Value::tuple({Value(0), Value(5)}), Value(), "IndexError", "5"},
  };
  EXPECT_EQ(agent->get_node_by_name("choose")->get_action_space()->to_string(), "Discrete(2)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KnackrootPtr pick = make_knackmill(context_for(agent, "choose", Mode::Validating));
    cscript.answer = c.answer;
    if (!c.error) {
      EXPECT_EQ(pick->_execute(kSplit), c.action);
      continue;
    }
    telemetry.clear();
    // Both stay empty when nothing is thrown, so a missing error fails the comparison of kind
    // below; an exception of another type escapes and fails the test.
    std::string kind, what;
    try {
      pick->_execute(kSplit);
    } catch (const zorvan_core::IndexError& e) {
      kind = "IndexError";
      what = e.what();
    } catch (const zorvan_core::ValueError& e) {
      kind = "ValueError";
      what = e.what();
    }
    EXPECT_EQ(kind, c.error) << what;
    EXPECT_NE(what.find("Selector 'choose' chose " + std::string(c.names)), std::string::npos) << what;
    EXPECT_EQ(telemetry.count("controller", "execute"), 0u) << "refused before any child or event";
  }
}

TEST_F(KnackhelmTest, ProgrammedSelectorInsideASkillGroupAnswersItsIndex) {
  KnackmillContext context = context_for(programmed_selector_agent(), "guard", Mode::Validating);
  // Within a group the selector's choice is itself the action. Here it is 0, the index of catch,
  // whereas running catch would have given 1, so the two cannot be confused.
  context.for_skill_group = true;
  KnackrootPtr pick = make_knackmill(context);
  telemetry.clear();
  EXPECT_EQ(pick->_execute(kSplit), Value(0));
  ExecuteArgs args;
  args.return_as_teacher_dict = true;
  EXPECT_EQ(pick->_execute(kSplit, args).at("action"), Value(0));
  // One event for each of the two calls; a child that ran would have added its own.
  EXPECT_EQ(telemetry.count("controller", "execute"), 2u);  // no child ran
}

}  // namespace
}  // namespace zorvan_train::knackmills
