/*
 * Exercises the processor that chooses among child skills and then runs the chosen one. Sensors go
 * through the selector's own learned path to give an index, the index picks a child, and that
 * child's action becomes the result. Captured telemetry is the main evidence: it shows which child
 * ran, how often and in what order, so tests clear it after building a picker when construction
 * events would disturb the counts. The fixture gives each test fresh telemetry, a temporary
 * directory for checkpoints and one fixed sensor reading.
 */
#include "zorvan_train/knackmills/knackpicker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "zorvan_core/errors.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_train/knackmills/processor_fixtures.h"

namespace zorvan_train::knackmills {
namespace {

using namespace testing;
using zorvan_core::NdArray;
using Strings = std::vector<std::string>;

// Going through the factory and then casting makes the choice of kind part of each test that uses
// this helper.
std::shared_ptr<Knackpicker> make_picker(const KnackmillContext& context) {
  auto processor = std::dynamic_pointer_cast<Knackpicker>(make_knackmill(context));
  EXPECT_TRUE(processor);
  return processor;
}

// The number of `_execute` runs of the named learned skill.
size_t runs_of(const TelemetryCapture& telemetry, const std::string& skill) {
  size_t n = 0;
  // The name has to be compared because the selector reports under "knackmill" too, through the
  // learned processing it shares with its children. Counting by category alone would mix its
  // events with theirs.
  for (const auto& e : telemetry.events())
    if (e.category == "knackmill" && e.category_sub == "execute-start" && e.data.at("skill_name") == Value(skill)) ++n;
  return n;
}

class KnackpickerTest : public ::testing::Test {
 protected:
  TelemetryCapture telemetry;
  zorvan_test::TempDir dir{"knackpicker-test"};
  const Value sensors = cartpole(0.2f, 0.f, 0.01f, 0.f);
};

TEST_F(KnackpickerTest, BuildsOneChildPerChildSkillInOrder) {
  for (Mode mode : {Mode::Validating, Mode::Training}) {
    SCOPED_TRACE(mode_name(mode));
    // A new agent is needed per mode, since building a picker changes the action space stored on
    // the agent's "center" node, as checked below.
    AgentPtr agent = selector_agent();
    // Children act with their own trained policies unless validating.
    if (mode == Mode::Training) {
      write_policy_checkpoint(agent, "drift_left", dir.path());
      write_policy_checkpoint(agent, "drift_right", dir.path());
    }
    // Clearing here makes the first recorded event the first one of this construction, which the
    // check on the front event at the end of the loop relies on.
    telemetry.clear();
    auto picker = make_picker(context_for(agent, "center", mode));
    // In neither of these modes does the selector hold a policy of its own; the inference tests
    // further down expect one.
    EXPECT_FALSE(picker->get_model());
    EXPECT_TRUE(picker->get_action_space()->equals(*zorvan_core::Discrete::make(2)));
    EXPECT_TRUE(agent->get_node_by_name("center")->get_action_space()->equals(*zorvan_core::Discrete::make(2)));
    const auto& children = picker->get_child_knackmills();
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[0]->get_skill_name(), "drift_left");
    EXPECT_EQ(children[1]->get_skill_name(), "drift_right");
    for (const auto& child : children) {
      EXPECT_EQ(child->type_name(), "Knackmill");
      // Children are never in training, even under a training selector: they act with finished
      // policies while the selector learns. The validating flag, by contrast, is passed down.
      EXPECT_FALSE(child->get_context().is_training);
      EXPECT_EQ(child->get_context().is_validating, mode == Mode::Validating);
    }
    EXPECT_EQ(telemetry.subs("selector-processor"), (Strings{"init-start", "init-complete"}));
    EXPECT_EQ(telemetry.data("selector-processor", "init-complete").at("child_processors"),
              Value::list({Value::dict({{"name", "drift_left"}, {"type", "Knackmill"}}),
                           Value::dict({{"name", "drift_right"}, {"type", "Knackmill"}})}));
    // The selector's own learned init comes first.
    EXPECT_EQ(telemetry.names().front(), "knackmill/init-start");
  }
}

// Every "selector-processor" event, with its keys in order.
TEST_F(KnackpickerTest, EveryEventCarriesItsKeysInOrder) {
  // The order of names inside each list is what is compared. The order of the map's entries
  // carries no meaning, as the sequence of events is checked in other tests.
  const std::map<std::string, Strings> expected = {
      {"init-start", {"skill_name", "children", "action_space", "is_training", "is_validating"}},
      {"init-complete", {"skill_name", "child_processors"}},
      {"reset-start", {"skill_name", "child_processors"}},
      {"reset-complete", {"skill_name"}},
      {"process-action-start", {"skill_name", "raw_selector_action", "num_children"}},
      {"process-action-child-selected", {"skill_name", "selected_index", "selected_child", "selected_child_type"}},
      {"process-action-complete", {"skill_name", "selector_action", "selected_child", "child_action"}},
      {"execute-start", {"skill_name", "explore", "for_skill_group", "return_as_teacher_dict", "num_children",
                         "children"}},
      {"execute-selector-decided", {"skill_name", "selected_index", "selected_child", "for_skill_group"}},
      {"execute-complete", {"skill_name", "selected_index", "selected_child", "child_action", "return_mode"}},
  };
  auto picker = make_picker(context_for(selector_agent(), "center", Mode::Validating));
  // Building the picker gives the two init events, reset gives the two reset events, and one
  // _execute gives the process-action and execute events. Dropping a call would leave some entries
  // of the table unseen.
  picker->reset();
  picker->_execute(sensors);
  const std::set<std::string> seen = telemetry.expect_keys("selector-processor", expected);
  // Checking keys says nothing about an event that never fired, so each expected name must also be
  // among those seen.
  for (const auto& [sub, keys] : expected) EXPECT_TRUE(seen.count(sub)) << sub;
}

TEST_F(KnackpickerTest, RefusesASkillThatIsNoSelector) {
  try {
    // The refusal comes from the constructor, so no init call is needed to reach it.
    Knackpicker picker(context_for(selector_agent(), "drift_left", Mode::Validating));
    FAIL() << "expected an error";
  } catch (const zorvan_core::Error& e) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // What follows the skill name in the message is left open.
    EXPECT_EQ(std::string(e.what()).rfind("Knackpicker must be used with a SkillSelector, drift_left, ", 0), 0u)
        << e.what();
  }
}

TEST_F(KnackpickerTest, MasksAreOverTheChildrenWhateverSpaceTheSkillHadBefore) {
  AgentPtr agent = selector_agent();
  // The stale width of 5 differs from the two children on purpose: a mask sized before the space
  // is replaced would come out with five entries instead of two.
  agent->get_node_by_name("center")->set_action_space(zorvan_core::Discrete::make(5));
  auto picker = make_picker(context_for(agent, "center", Mode::Validating));
  EXPECT_EQ(picker->get_no_action_mask().as_array().size(), 2);
  EXPECT_EQ(picker->get_action_mask_space()->flat_dim(), 2);
  telemetry.clear();
  // The simulator's mask forbids both actions. It speaks of the simulator's actions and not of
  // children, so the mask in the observation must still be {1, 1}; had it been merged in, the
  // result would be {0, 0}.
  ProcessedSensors pass = picker->process_sim_sensors(sensors, Value(NdArray::from_vector<float>({0.f, 0.f})));
  // Twice per pass: once inside the learned path, once for the result,
  // which keeps the combined mask as it is; the simulator's mask never
  // enters the choice of a child.
  EXPECT_EQ(telemetry.count("base-skill-env", "step-mask"), 2u);
  EXPECT_EQ(keys_of(telemetry.data("base-skill-env", "step-mask")),
            (Strings{"teacher_mask", "selector_mask", "combined_mask"}));
  const NdArray& mask = pass.obs.at("action_mask").as_array();
  EXPECT_EQ(mask.dtype(), zorvan_core::DType::Int8);
  EXPECT_EQ(mask.to_doubles(), (std::vector<double>{1, 1}));
}

// A selector whose skill declares an action space of its own still chooses
// among its children: the declared space gives way to Discrete over the
// children, so a validating selector samples child indices only.
TEST_F(KnackpickerTest, ADeclaredActionSpaceGivesWayToTheChildren) {
  // One space is of another type altogether and the other is a Discrete of the wrong size, so
  // neither a type check nor a size check alone would be enough to pass both.
  const zorvan_core::SpacePtr declared[] = {zorvan_core::Box::make(-1.0, 1.0, {3}), zorvan_core::Discrete::make(5)};
  for (const auto& space : declared) {
    SCOPED_TRACE(space->to_string());
    AgentPtr agent = selector_agent();
    const auto skill = agent->get_node_by_name("center");
    // This sets the space the skill declares for itself, unlike set_action_space in the test
    // above, and the picker must override both.
    skill->set_custom_action_space(space);
    auto picker = make_picker(context_for(agent, "center", Mode::Validating));
    const auto children = zorvan_core::Discrete::make(2);
    EXPECT_TRUE(picker->get_action_space()->equals(*children));
    EXPECT_TRUE(skill->get_action_space()->equals(*children));
    EXPECT_EQ(picker->get_action_mask_space()->flat_dim(), 2);
    std::set<int64_t> chosen;
    // One draw could land in range by luck. If indices were drawn evenly from the declared five,
    // 40 draws would all stay below 2 with a chance of 0.4 to the 40th, about 1 in 10^16.
    for (int i = 0; i < 40; ++i) {
      ExecuteArgs args;
      args.return_as_teacher_dict = true;
      const Value d = picker->_execute(sensors, args);
      chosen.insert(d.at("top_selector_action").as_int());
    }
    EXPECT_TRUE(std::includes(std::set<int64_t>{0, 1}.begin(), std::set<int64_t>{0, 1}.end(), chosen.begin(),
                              chosen.end()));
  }
}

TEST_F(KnackpickerTest, ProcessActionRunsTheChosenChildOnce) {
  auto picker = make_picker(context_for(selector_agent(), "center", Mode::Validating));
  // process_action needs the observation made by a sensor pass, so the pass comes first. Its
  // telemetry is then cleared to leave just what the action causes.
  ProcessedSensors pass = picker->process_sim_sensors(sensors);
  telemetry.clear();
  Value pair = picker->process_action(sensors, pass.zorvan_obs, Value(1));
  // The pair holds the child's action first and the selector's own choice second. Index 1
  // therefore comes back in second place, while the first place holds what "drift_right" answered.
  ASSERT_TRUE(pair.is_tuple());
  EXPECT_EQ(pair.items()[1], Value(1));
  EXPECT_EQ(runs_of(telemetry, "drift_right"), 1u);
  EXPECT_EQ(runs_of(telemetry, "drift_left"), 0u);
  // The child is called plainly: no exploration, no coordination and no previous action. Its
  // action is part of the selector's step, so settings meant for the selector must not leak into
  // it.
  Value child_start = telemetry.data("knackmill", "execute-start", 0);
  EXPECT_EQ(child_start.at("explore"), Value(false));
  EXPECT_EQ(child_start.at("is_coordinated"), Value(false));
  EXPECT_TRUE(child_start.at("previous_action").is_null());
  EXPECT_EQ(telemetry.subs("selector-processor"),
            (Strings{"process-action-start", "process-action-child-selected", "process-action-complete"}));
  EXPECT_EQ(telemetry.data("selector-processor", "process-action-complete").at("child_action"), pair.items()[0]);
}

// An index must be a whole number from 0 to 1 here, in whatever numeric form it arrives. A wrong
// kind of value gives a ValueError and a whole number out of range gives an IndexError.
TEST_F(KnackpickerTest, SelectorIndicesMustNameAChild) {
  auto picker = make_picker(context_for(selector_agent(), "center", Mode::Validating));
  ProcessedSensors pass = picker->process_sim_sensors(sensors);
  struct Case {
    Value index;
    const char* error;  // nullptr: selects the second child
  };
  // The fractions show why wholeness has to be tested before range. Cut to an integer, 2.9 would
  // become 2 and be reported as out of range, and 0.5 would become 0 and quietly run the first
  // child. Likewise -1 must not count back from the end to the last child.
  const Case cases[] = {
      {Value(2), "IndexError"},
      {Value(-1), "IndexError"},
      {Value(2.9), "ValueError"},
      {Value(0.5), "ValueError"},
      {Value("1"), "ValueError"},
      {Value(1.0), nullptr},
      {Value(NdArray::from_vector<int64_t>({1})), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zorvan_core::py_repr(c.index));
    telemetry.clear();
    if (!c.error) {
      // The choice is handed back in the form it was given, a float or a one-element array, and is
      // not replaced by the integer used for the lookup.
      EXPECT_EQ(picker->process_action(sensors, pass.zorvan_obs, c.index).items()[1], c.index);
      EXPECT_EQ(runs_of(telemetry, "drift_right"), 1u);
      continue;
    }
    try {
      picker->process_action(sensors, pass.zorvan_obs, c.index);
      ADD_FAILURE() << "expected " << c.error;
    } catch (const zorvan_core::IndexError& e) {
      // Both handlers compare with the expected name, so an error of the other type fails the case
      // instead of passing as just some error.
      EXPECT_STREQ(c.error, "IndexError") << e.what();
      EXPECT_NE(std::string(e.what()).find("'center'"), std::string::npos) << e.what();
    } catch (const zorvan_core::ValueError& e) {
      EXPECT_STREQ(c.error, "ValueError") << e.what();
    }
    // A refused index must stop before anything happens: no child is announced as selected and
    // none has run.
    EXPECT_EQ(telemetry.count("selector-processor", "process-action-child-selected"), 0u);
    EXPECT_EQ(runs_of(telemetry, "drift_left") + runs_of(telemetry, "drift_right"), 0u);
  }
}

TEST_F(KnackpickerTest, ExecuteGivesTheTeacherDictionaryWithTheChoiceLast) {
  auto picker = make_picker(context_for(selector_agent(), "center", Mode::Validating));
  telemetry.clear();
  ExecuteArgs args;
  args.return_as_teacher_dict = true;
  // Exploration is asked for here so that the execute-start event can show that the flag reached
  // the selector.
  args.explore = true;
  Value d = picker->_execute(sensors, args);
  EXPECT_EQ(keys_of(d), (Strings{"state", "raw_action", "action", "reward", "success", "terminated",
                                 "top_selector_action"}));
  ASSERT_TRUE(d.at("top_selector_action").is_int());
  const int64_t index = d.at("top_selector_action").as_int();
  // The two action entries differ in meaning: "raw_action" is the selector's index, while "action"
  // is what the chosen child answered. The index appears again under "top_selector_action".
  EXPECT_EQ(d.at("raw_action"), Value(index));
  // The selector samples its choice here, so the expected child is worked out from the reported
  // index instead of being fixed in advance.
  const std::string chosen = index == 0 ? "drift_left" : "drift_right";
  EXPECT_EQ(runs_of(telemetry, chosen), 1u);
  EXPECT_EQ(telemetry.data("selector-processor", "execute-complete").at("child_action"), d.at("action"));
  EXPECT_EQ(telemetry.data("selector-processor", "execute-start").at("explore"), Value(true));
  // Two sensor passes of the selector, each computing its mask twice.
  EXPECT_EQ(telemetry.count("base-skill-env", "step-mask"), 4u + 2u);  // + the child's two passes
  // The decision is reported after the process-action events, since the child runs inside
  // process_action. By the time "execute-selector-decided" appears the child's action already
  // exists.
  EXPECT_EQ(telemetry.subs("selector-processor"),
            (Strings{"execute-start", "process-action-start", "process-action-child-selected",
                     "process-action-complete", "execute-selector-decided", "execute-complete"}));
}

// The skill group flag wins over return_as_teacher_dict: the answer is a plain integer even though
// a dictionary was asked for. The chosen child still runs once, but the call returns before
// execute-complete is reported.
TEST_F(KnackpickerTest, InsideASkillGroupItAnswersTheBareIndex) {
  KnackmillContext context = context_for(selector_agent(), "center", Mode::Validating);
  context.for_skill_group = true;
  auto picker = make_picker(context);
  telemetry.clear();
  ExecuteArgs args;
  args.return_as_teacher_dict = true;
  Value index = picker->_execute(sensors, args);
  ASSERT_TRUE(index.is_int());
  EXPECT_EQ(telemetry.count("selector-processor", "execute-complete"), 0u);
  EXPECT_EQ(runs_of(telemetry, "drift_left") + runs_of(telemetry, "drift_right"), 1u);
}

TEST_F(KnackpickerTest, TrainedSelectorHandsOnTheChosenChildsAction) {
  AgentPtr agent = selector_agent();
  // All three checkpoints must exist before the picker is built, because the selector and its
  // children load their policies during construction.
  write_policy_checkpoint(agent, "drift_left", dir.path());
  write_policy_checkpoint(agent, "drift_right", dir.path());
  write_policy_checkpoint(agent, "center", dir.path());
  auto picker = make_picker(context_for(agent, "center", Mode::Inference));
  ASSERT_TRUE(picker->get_model());
  steer(picker->get_model(), {-5.f, 5.f});  // always the second child
  const auto& children = picker->get_child_knackmills();
  // The children answer differently, so the result shows which one ran.
  steer(std::static_pointer_cast<Knackmill>(children[0])->get_model(), {-5.f, 5.f});
  // The selector picks index 1, and this child is steered to action 0, so the expected action is
  // 0. Had the first child run, or had the selector's index been returned in place of the child's
  // action, the result would be 1.
  steer(std::static_pointer_cast<Knackmill>(children[1])->get_model(), {5.f, -5.f});
  ExecuteArgs args;
  args.return_as_teacher_dict = true;
  Value d = picker->_execute(sensors, args);
  EXPECT_EQ(d.at("top_selector_action"), Value(1));
  EXPECT_EQ(d.at("action"), Value(0));
  // Without the dictionary flag the same call returns the child's action alone.
  EXPECT_EQ(picker->_execute(sensors), Value(0));
}

// The policy is loaded once, for the Discrete over the children, and without
// the population flag whatever the context says.
TEST_F(KnackpickerTest, AnInferenceSelectorLoadsItsPolicyOnceWithoutThePopulationFlag) {
  AgentPtr agent = selector_agent();
  write_policy_checkpoint(agent, "drift_left", dir.path());
  write_policy_checkpoint(agent, "drift_right", dir.path());
  // An id that "center" does not contain: a load with the flag would fail.
  write_policy_checkpoint(agent, "center", dir.path(), "default_policy");
  KnackmillContext context = context_for(agent, "center", Mode::Inference);
  // The flag is set against the selector on purpose: with it honoured, loading would look for a
  // policy id matching the skill and not find "default_policy".
  context.is_coordinated_population = true;
  auto picker = make_picker(context);
  ASSERT_TRUE(picker->get_model());
  EXPECT_EQ(picker->get_model()->policy_id(), "default_policy");
  EXPECT_TRUE(picker->_execute(sensors).is_int());
}

TEST_F(KnackpickerTest, ResetResetsTheChildrenFirst) {
  auto picker = make_picker(context_for(selector_agent(), "center", Mode::Validating));
  telemetry.clear();
  picker->reset();
  // Three pairs of knackmill events sit between the selector's own start and complete: one for
  // each of the two children, then one for the selector's learned part.
  EXPECT_EQ(telemetry.names(),
            (Strings{"selector-processor/reset-start", "knackmill/reset-start", "knackmill/reset-complete",
                     "knackmill/reset-start", "knackmill/reset-complete", "knackmill/reset-start",
                     "knackmill/reset-complete", "selector-processor/reset-complete"}));
  // Index 2 is the third reset-start. Finding "center" there proves that both children were reset
  // before the selector's own learned state.
  EXPECT_EQ(telemetry.data("knackmill", "reset-start", 2).at("skill_name"), Value("center"));
  EXPECT_EQ(telemetry.data("selector-processor", "reset-start").at("child_processors"),
            Value::list({"drift_left", "drift_right"}));
}

}  // namespace
}  // namespace zorvan_train::knackmills
