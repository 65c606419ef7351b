/*
 * Drives a coordinated set of skills through a scripted coach and scripted teachers and checks
 * what the set adds to its children. Sensors and previous actions are split by member name, handed
 * to one child processor per member, and the results are joined again by the coach. The tests look
 * at three things: the returned values, the calls and arguments recorded in the shared script, and
 * the telemetry events with their order and keys. Script and telemetry gather entries as they go,
 * so tests clear them before the part they measure. The last test uses the example agent on its
 * simulator instead of the scripted one.
 */
#include "zorvan_train/knackmills/knackchoir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zorvan_train/knackmills/processor_fixtures.h"
#include "multiagent/multiagent_sim.h"
#include "zorvan_core/errors.h"
#include "zorvan_train/knackmills/knackhelm.h"
#include "zorvan_train/knackmills/knackmills.h"

namespace zorvan_train::knackmills {
namespace {

using namespace testing;
using zorvan_core::DictSpace;
using Strings = std::vector<std::string>;

constexpr const char* CATEGORY = "coordinated-set-processor";

// A reference to shared state through which tests steer the coach's answers and read back what
// coach and teachers were given. Assigning to it changes that shared object; it never points to a
// fresh one.
CoordinatedScript& script = coordinated_script();
ZORVAN_REGISTER_TEACHER("knackchoir_test.ScriptedTeacher", EnvInitTeacher);
ZORVAN_REGISTER_COACH("knackchoir_test.ScriptedCoach", ScriptedCoach);

class PushRight : public zorvan_core::SkillController {
 public:
  // Returns 1 for any input, so the action can be recognised as the controller's own in the joint
  // result.
  Value compute_action(const Value&, const Value&) override { return Value(1); }
};
ZORVAN_REGISTER_CONTROLLER("knackchoir_test.PushRight", PushRight);

// Builds the JSON of one learned skill. `extra` is laid over it: its "env_init" entries are merged
// one by one, other keys replace the defaults. With reward 1.0 and an extra env_init of
// {"success": true}, the teacher's env_init holds both reward and success.
Value member(const std::string& name, double reward, Value extra = Value::dict()) {
  Value m = Value::dict({{"name", name},
                         {"teacher", "knackchoir_test.ScriptedTeacher"},
                         {"action_space", Value::dict({{"type", "Discrete"}, {"n", 2}})},
                         {"env_init", Value::dict({{"reward", reward}})}});
  for (const auto& [k, v] : extra.as_dict()) {
    if (k == "env_init") {
      for (const auto& [ek, ev] : v.as_dict()) m["env_init"][ek] = ev;
    } else {
      m[k] = v;
    }
  }
  return m;
}

// An agent with `skills` and a set "pair" over `members`, with the
// multi-agent simulator's sensor space (one cart per member) handed over.
AgentPtr set_agent(Value skills, const Strings& members, const std::string& coach = "knackchoir_test.ScriptedCoach") {
  List member_list(members.begin(), members.end());
  Value json = Value::dict({{"id", "choir-test"},
                            {"sensors", cartpole_sensors_json()},
                            {"perceptors", Value::list()},
                            {"skills", std::move(skills)},
                            {"skill_selectors", Value::list()},
                            {"skills_coordinated", Value::list({Value::dict({{"name", "pair"},
                                                                             {"type", "set"},
                                                                             {"coach", coach},
                                                                             {"skills", Value(member_list)}})})},
                            {"skill_groups", Value::list()}});
  auto agent = zorvan_core::Agent::from_json(json);
  agent->init();
  // With no members there are no carts to build a sensor space from, so the agent is left without
  // one.
  if (!members.empty()) {
    // The simulator is made just for its sensor space, keyed by the same member names that the set
    // uses to hand out sensors.
    multiagent::MultiAgentSim sim(Value::dict({{"agents", Value(member_list)}}));
    agent->set_sim_sensor_space(sim.sensor_space());
  }
  return agent;
}

// The two default rewards differ in sign, so results that were swapped between the children would
// show up in the comparisons.
AgentPtr left_right_agent(double left_reward = 1.0, double right_reward = -1.0) {
  return set_agent(Value::list({member("left", left_reward), member("right", right_reward)}), {"left", "right"});
}

// A failed cast is reported here, but a function that returns a value can't use the fatal ASSERT
// macros, so the null pointer goes back to the caller, and tests that want to stop cleanly assert
// on it again.
std::shared_ptr<Knackchoir> make_choir(KnackmillContext context) {
  auto processor = std::dynamic_pointer_cast<Knackchoir>(make_knackmill(context));
  EXPECT_TRUE(processor) << "make_knackmill did not give a Knackchoir";
  return processor;
}

std::shared_ptr<Knackchoir> make_choir(const AgentPtr& agent, Mode mode) {
  return make_choir(context_for(agent, "pair", mode));
}

// Builds a joint action, one integer per member name, with the entries set in the order written.
Value actions(std::initializer_list<std::pair<const char*, int>> entries) {
  Dict d;
  for (const auto& [k, v] : entries) d.set(k, v);
  return Value(std::move(d));
}

class KnackchoirTest : public ::testing::Test {
 protected:
  // Puts the script back to its defaults before each test, including the recorded calls and the
  // number of coaches made.
  void SetUp() override { script = CoordinatedScript{}; }
  // The data of the set's events, in order.
  std::vector<Value> set_events(const std::string& sub) const {
    std::vector<Value> out;
    for (const auto& e : telemetry.events())
      if (e.category == CATEGORY && e.category_sub == sub) out.push_back(e.data);
    return out;
  }
  // A new capture for each test. It also holds the events of building a choir, which is why tests
  // call clear() before the operation they are interested in.
  TelemetryCapture telemetry;
};

TEST_F(KnackchoirTest, OnlyACoordinatedSetMakesOne) {
  AgentPtr agent = left_right_agent();
  try {
    // The refusal comes from the constructor, before init() is reached, so no "init-start" event
    // is found below.
    Knackchoir processor(context_for(agent, "left", Mode::Training));
    FAIL() << "a learned skill was accepted";
  } catch (const zorvan_core::Error& e) {
    EXPECT_STREQ(e.what(), "SkillCoordinatedProcessor must be used with a SkillCoordinated, left, Skill");
  }
  EXPECT_TRUE(telemetry.events().empty());
}

TEST_F(KnackchoirTest, InitBuildsOneChildPerMemberWithTheParentsFlagsAndNetworkManager) {
  for (Mode mode : {Mode::Training, Mode::Validating}) {
    SCOPED_TRACE(mode_name(mode));
    // The loop body runs once per mode, and without this the second pass would also see the events
    // of the first.
    telemetry.clear();
    KnackmillContext context = context_for(left_right_agent(), "pair", mode);
    // The context holds the manager as an opaque value, so a plain string can stand for it; the
    // children must give back the same type and content.
    context.network_mgr = std::string("network-manager-handle");
    // Set on the parent to show that it is not copied down: each child's context must have no
    // name, although it does take over the flags and the manager.
    context.name = "ignored-by-children";
    auto choir = make_choir(context);
    ASSERT_TRUE(choir);
    EXPECT_TRUE(choir->is_initialized());
    EXPECT_EQ(choir->get_child_names(), (Strings{"left", "right"}));
    for (const auto& child : choir->get_knackmills()) {
      SCOPED_TRACE(child.name);
      const KnackmillContext& cc = child.processor->get_context();
      EXPECT_EQ(cc.skill->get_name(), child.name);
      EXPECT_EQ(cc.is_training, mode == Mode::Training);
      EXPECT_EQ(cc.is_validating, mode == Mode::Validating);
      ASSERT_TRUE(cc.network_mgr_as<std::string>());
      EXPECT_EQ(*cc.network_mgr_as<std::string>(), "network-manager-handle");
      EXPECT_FALSE(cc.name.has_value());
      EXPECT_FALSE(cc.for_skill_group);
      EXPECT_FALSE(cc.is_coordinated_population);
    }

    EXPECT_EQ(telemetry.subs(CATEGORY), (Strings{"init-start", "init-complete"}));
    Value start = telemetry.data(CATEGORY, "init-start");
    EXPECT_EQ(keys_of(start), (Strings{"skill_name", "child_skills", "is_training", "is_validating", "coach_type"}));
    EXPECT_EQ(start.at("skill_name"), Value("pair"));
    EXPECT_EQ(start.at("child_skills"), Value::list({"left", "right"}));
    EXPECT_EQ(start.at("is_training"), Value(mode == Mode::Training));
    EXPECT_EQ(start.at("coach_type"), Value("ScriptedCoach"));
    Value complete = telemetry.data(CATEGORY, "init-complete");
    EXPECT_EQ(keys_of(complete), (Strings{"skill_name", "child_processors"}));
    // The event names each child's processor class under its member name; both are learned skills
    // here, so both are "Knackmill".
    EXPECT_EQ(complete.at("child_processors"), Value::dict({{"left", "Knackmill"}, {"right", "Knackmill"}}));
  }
}

TEST_F(KnackchoirTest, AMemberListedTwiceIsRefusedByName) {
  AgentPtr agent = left_right_agent();
  // The set is built directly in code and linked by hand, with the nodes in the same order as the
  // names, so that the duplicate reaches Knackchoir::init().
  auto pair = std::make_shared<zorvan_core::SkillCoordinatedSet>("twice", "knackchoir_test.ScriptedCoach",
                                                                  Strings{"left", "right", "left"});
  pair->link_members({agent->get_node_by_name("left"), agent->get_node_by_name("right"),
                      agent->get_node_by_name("left")});
  KnackmillContext context;
  context.agent = agent;
  context.skill = pair;
  context.is_training = true;
  Knackchoir choir(context);
  try {
    // Construction accepts the duplicate and init() refuses it. Children are looked up and their
    // results keyed by name, so two members called "left" could not be kept apart.
    choir.init();
    FAIL() << "a duplicate member was accepted";
  } catch (const zorvan_core::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("'left'"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("'twice'"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(choir.get_knackmills().empty());
  EXPECT_FALSE(choir.is_initialized());
  // The start event is sent before the members are checked, and a failed init sends no completion
  // event.
  EXPECT_EQ(telemetry.subs(CATEGORY), (Strings{"init-start"}));
}

TEST_F(KnackchoirTest, AFailingChildBuildLeavesNoChildrenAndALaterInitStartsAfresh) {
  // This member has no action space, which makes its build fail. It is listed second, so "left"
  // has been dealt with before the error occurs.
  Value right_without_space = Value::dict({{"name", "right"}, {"teacher", "knackchoir_test.ScriptedTeacher"}});
  AgentPtr agent = set_agent(Value::list({member("left", 1.0), right_without_space}), {"left", "right"});
  Knackchoir choir(context_for(agent, "pair", Mode::Training));
  EXPECT_THROW(choir.init(), zorvan_core::Error);
  EXPECT_TRUE(choir.get_knackmills().empty());
  EXPECT_FALSE(choir.is_initialized());
  EXPECT_EQ(telemetry.subs(CATEGORY), (Strings{"init-start"}));
  // With no children the sensor space is an empty dictionary space and not an error, even after a
  // failed init.
  EXPECT_TRUE(choir.get_skill_sensor_space()->equals(*DictSpace::make({})));

  // Supplying the missing space lets the same choir be initialised again. Had "left" been kept
  // from the first attempt, the names would not come out as exactly left and right.
  agent->get_node_by_name("right")->set_action_space(zorvan_core::Discrete::make(2));
  choir.init();
  EXPECT_EQ(choir.get_child_names(), (Strings{"left", "right"}));
}

TEST_F(KnackchoirTest, SpacesAreTheChildrensSensorSpacesAndTheSetsOwnActionSpace) {
  AgentPtr agent = left_right_agent();
  // "right" gets three choices here while its own skill has two, so the set's action space can be
  // told from one put together from the children.
  const SpacePtr own = DictSpace::make({{"left", zorvan_core::Discrete::make(2)}, {"right", zorvan_core::Discrete::make(3)}});
  agent->get_node_by_name("pair")->set_action_space(own);
  auto choir = make_choir(agent, Mode::Training);
  // The pointer must be held in a variable: space_as gives a raw pointer into the space, which
  // would dangle if the freshly made object were a temporary.
  const SpacePtr sensor_space = choir->get_skill_sensor_space();  // made at every call
  const auto* sensors = zorvan_core::space_as<DictSpace>(sensor_space);
  ASSERT_TRUE(sensors);
  EXPECT_EQ(sensors->keys(), (Strings{"left", "right"}));
  EXPECT_TRUE(sensors->at("left")->equals(*choir->get_knackmill("left")->get_skill_sensor_space()));
  // Compares pointers, so the set has to hand out the very object it was given and not an equal
  // copy.
  EXPECT_EQ(choir->get_action_space(), own);
  EXPECT_EQ(choir->get_skill_name(), "pair");
  EXPECT_EQ(choir->get_name(), "pair");
  EXPECT_EQ(choir->get_skill()->get_name(), "pair");
  // Both getters lead to the same object, while get_skill_teacher() stays null because a set has
  // no skill teacher.
  EXPECT_EQ(choir->get_teacher(), choir->get_coach()) << "the coach is the set's teacher";
  EXPECT_EQ(choir->get_skill_teacher(), nullptr);
  EXPECT_THROW(choir->get_knackmill("nobody"), zorvan_core::KeyError);
}

TEST_F(KnackchoirTest, ResetRenewsTheCoachBeforeResettingEveryChild) {
  auto choir = make_choir(left_right_agent(), Mode::Training);
  // Holding the old coach keeps it alive, so the new one can't land on the same address and make
  // the comparison below fail by accident.
  const auto first = choir->get_coach();
  telemetry.clear();
  choir->reset();
  EXPECT_NE(choir->get_coach(), first);
  EXPECT_EQ(choir->get_teacher(), choir->get_coach());
  // One coach was made when the choir was built and one by reset(); SetUp had put the count back
  // to its default.
  EXPECT_EQ(script.coaches_made, 2);
  EXPECT_EQ(telemetry.count("knackmill", "reset-start"), 2u);
  Strings set_subs = telemetry.subs(CATEGORY);
  EXPECT_EQ(set_subs, (Strings{"reset-start", "reset-complete"}));
  EXPECT_EQ(keys_of(telemetry.data(CATEGORY, "reset-start")), (Strings{"skill_name", "child_skills"}));
  EXPECT_EQ(telemetry.data(CATEGORY, "reset-start").at("child_skills"), Value::list({"left", "right"}));
  EXPECT_EQ(keys_of(telemetry.data(CATEGORY, "reset-complete")), (Strings{"skill_name", "coach_type"}));
}

TEST_F(KnackchoirTest, StepAddsTheCoachRewardAndSettlesTheFlagsForTheWholeSet) {
  struct Case {
    const char* name;
    bool coach_success, coach_done, sim_terminated;
    bool child_success, child_terminated;  // what both children's teachers say
    bool all_success, all_terminated;
  };
  const Case cases[] = {
      {"nothing ends", false, false, false, false, false, false, false},
      {"the children's own verdicts stay theirs", false, false, false, true, true, false, false},
      {"the coach is done", false, true, false, false, false, false, true},
      {"the simulator terminated", false, false, true, false, false, false, true},
      {"the coach's success", true, false, false, false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a default script, because the coach's answers and the recorded actions
    // of the case before would otherwise carry over.
    script = CoordinatedScript{};
    script.coach_reward = 2.0;
    script.coach_success = c.coach_success;
    script.coach_done = c.coach_done;
    // Both children get the same verdicts through env_init, so any flag that differs between them
    // in the result would come from the set.
    Value verdicts = Value::dict({{"env_init", Value::dict({{"success", c.child_success},
                                                              {"terminated", c.child_terminated}})}});
    AgentPtr agent =
        set_agent(Value::list({member("left", 1.0, verdicts), member("right", -1.0, verdicts)}), {"left", "right"});
    auto choir = make_choir(agent, Mode::Training);
    choir->reset();
    // The reset above may have left entries in the script and the telemetry; from here on they
    // hold what the single step() adds.
    script.coach_calls.clear();
    telemetry.clear();

    const Value joint = actions({{"left", 1}, {"right", 0}});
    // The simulator reports a reward of 0.5 and a truncation of true here. Neither reaches the
    // results: the rewards come from teachers and coach, and the truncation flags stay false.
    CoordinatedStepResult r = choir->step(cartpole_readings({"left", "right"}), 0.5, c.sim_terminated, true,
                                          Value::dict(), joint);
    // The coach's 2.0 is added to each teacher's reward: 1.0 + 2.0 = 3.0 for "left" and -1.0 + 2.0
    // = 1.0 for "right".
    EXPECT_EQ(r.multi_reward, (Dict{{"left", 3.0}, {"right", 1.0}}));
    // The coach's success shows under "__all__" alone. The members' entries stay false, even in
    // the case where their own teachers report success.
    EXPECT_EQ(r.multi_success, (Dict{{"__all__", c.all_success}, {"left", false}, {"right", false}}));
    // Termination is shared: if the coach is done or the simulator has terminated, "__all__" and
    // both members become true together. A child's teacher saying so changes none of them.
    EXPECT_EQ(r.multi_terminated,
              (Dict{{"__all__", c.all_terminated}, {"left", c.all_terminated}, {"right", c.all_terminated}}));
    EXPECT_EQ(r.multi_truncated, (Dict{{"__all__", false}, {"left", false}, {"right", false}}));
    EXPECT_EQ(r.multi_sensors.keys(), (Strings{"left", "right"}));
    EXPECT_EQ(keys_of(r.multi_sensors.at("left")), (Strings{"observation", "action_mask"}));
    EXPECT_EQ(keys_of(r.multi_unfiltered_sensors.at("right")), (Strings{"x", "x_dot", "theta", "theta_dot"}));

    // Each child is judged on its own action; the coach sees the children's
    // observations, the joint action and the rewards before its own is added.
    EXPECT_EQ(script.teacher_actions, (std::vector<Value>{Value(1), Value(0)}));
    EXPECT_EQ(script.coach_calls, (Strings{"compute_reward", "compute_success_criteria", "is_compute_done"}));
    EXPECT_EQ(script.coach_reward_args.at(1), joint);
    // The recorded rewards are the teachers' bare 1.0 and -1.0, so the coach's own 2.0 must be
    // added after this call and not before it.
    EXPECT_EQ(script.coach_reward_args.at(2), Value::dict({{"left", 1.0}, {"right", -1.0}}));
    EXPECT_EQ(script.coach_reward_args.at(0), Value(r.multi_sensors));

    EXPECT_EQ(telemetry.subs(CATEGORY), (Strings{"step-start", "step-child-result", "step-child-result", "step-complete"}));
    Value start = telemetry.data(CATEGORY, "step-start");
    EXPECT_EQ(keys_of(start), (Strings{"skill_name", "child_skills", "sim_reward", "sim_terminated", "truncated",
                                       "action", "sim_sensors_keys"}));
    EXPECT_EQ(start.at("sim_sensors_keys"), Value::list({"left", "right"}));
    EXPECT_EQ(start.at("truncated"), Value(true));
    // The index picks the second event of this kind, the one for "right", as children are stepped
    // in member order.
    Value child = telemetry.data(CATEGORY, "step-child-result", 1);
    EXPECT_EQ(keys_of(child), (Strings{"parent_skill", "child_skill", "teacher_reward", "teacher_success",
                                       "teacher_terminated", "skill_truncated"}));
    EXPECT_EQ(child.at("child_skill"), Value("right"));
    EXPECT_EQ(child.at("teacher_reward"), Value(-1.0));
    EXPECT_EQ(child.at("teacher_success"), Value(c.child_success));
    // The event still shows a child's own ending, here as success or termination, although the
    // returned flags for that child do not follow it.
    EXPECT_EQ(child.at("skill_truncated"), Value(c.child_success || c.child_terminated));
    Value complete = telemetry.data(CATEGORY, "step-complete");
    EXPECT_EQ(keys_of(complete), (Strings{"skill_name", "coach_reward", "multi_reward", "multi_success",
                                          "multi_terminated", "multi_truncated"}));
    EXPECT_EQ(complete.at("coach_reward"), Value(2.0));
    EXPECT_EQ(complete.at("multi_terminated"), Value(r.multi_terminated));
  }
}

TEST_F(KnackchoirTest, StepNamesTheChildThatAnInputLacks) {
  auto choir = make_choir(left_right_agent(), Mode::Training);
  struct Case {
    const char* name;
    Value sensors, action;
  };
  // Each case leaves "right" out of one input and keeps the other complete, so the error can be
  // traced to the input named in the case.
  const Case cases[] = {
      {"sensors", cartpole_readings({"left"}), actions({{"left", 1}, {"right", 0}})},
      {"action", cartpole_readings({"left", "right"}), actions({{"left", 1}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      choir->step(c.sensors, 0.0, false, false, Value::dict(), c.action);
      FAIL() << "no error";
    } catch (const zorvan_core::KeyError& e) {
      EXPECT_NE(std::string(e.what()).find("'right'"), std::string::npos) << e.what();
    }
  }
  // Sensors that are no dictionary at all are a different fault from a missing member, and give a
  // TypeError instead of a KeyError.
  EXPECT_THROW(choir->step(Value::list({1, 2}), 0.0, false, false, Value::dict(), Value()), zorvan_core::TypeError);
}

TEST_F(KnackchoirTest, SensorPassGivesEachChildItsShareAndItsOwnPreviousAction) {
  auto choir = make_choir(left_right_agent(), Mode::Training);
  telemetry.clear();
  CoordinatedSensors pass = choir->process_sim_sensors(cartpole_readings({"left", "right"}));
  EXPECT_EQ(pass.sensors_dict.keys(), (Strings{"left", "right"}));
  // The unfiltered part keeps the raw reading for the child, the same "x" that the simulator side
  // supplied.
  EXPECT_EQ(pass.unfiltered_sensors_dict.at("left").at("x"), cartpole_readings({"left"}).at("left").at("x"));
  EXPECT_EQ(telemetry.subs(CATEGORY), (Strings{"process-sim-sensors-start", "process-sim-sensors-complete"}));
  EXPECT_EQ(keys_of(telemetry.data(CATEGORY, "process-sim-sensors-start")),
            (Strings{"skill_name", "sensor_keys", "child_skills"}));
  EXPECT_EQ(telemetry.data(CATEGORY, "process-sim-sensors-complete").at("processed_sensor_keys"),
            Value::list({"left", "right"}));

  telemetry.clear();
  // The third argument is the previous joint action. The children's own start events then show how
  // it was split: 0 for "left" and 1 for "right".
  choir->process_sim_sensors(cartpole_readings({"left", "right"}), Value(), actions({{"left", 0}, {"right", 1}}));
  std::vector<Value> seen;
  for (const auto& e : telemetry.events())
    if (e.category == "knackmill" && e.category_sub == "process-sim-sensors-start")
      seen.push_back(e.data.at("previous_action"));
  EXPECT_EQ(seen, (std::vector<Value>{Value(0), Value(1)}));
}

TEST_F(KnackchoirTest, ExecuteJoinsTheChildrensActionsThroughTheCoach) {
  auto choir = make_choir(left_right_agent(), Mode::Validating);
  choir->reset();
  script.coach_calls.clear();
  telemetry.clear();
  ExecuteArgs args;
  // Set to false on purpose: the set's own event repeats it, while both children are still run
  // with is_coordinated true, as checked further down.
  args.is_coordinated = false;
  // With the scripted coach the result is a dictionary with one key, "joint", that wraps the
  // children's actions by name.
  Value joint = choir->_execute(cartpole_readings({"left", "right"}), args);
  ASSERT_TRUE(joint.is_dict());
  EXPECT_EQ(keys_of(joint.at("joint")), (Strings{"left", "right"}));
  // The coach joins them over the whole sensor map.
  EXPECT_EQ(script.transform_args.at(0), cartpole_readings({"left", "right"}));
  EXPECT_EQ(script.coach_calls, (Strings{"transform_action"}));
  // Without a previous action every child is judged on none of its own.
  EXPECT_EQ(script.teacher_actions, (std::vector<Value>{Value(), Value()}));

  // The children are run one after the other: the first one's start and complete events come
  // before the second one's start.
  EXPECT_EQ(telemetry.subs(CATEGORY), (Strings{"execute-start", "execute-child-start", "execute-child-complete",
                                               "execute-child-start", "execute-child-complete", "execute-complete"}));
  Value start = telemetry.data(CATEGORY, "execute-start");
  EXPECT_EQ(keys_of(start), (Strings{"skill_name", "child_skills", "explore", "is_coordinated",
                                     "return_as_teacher_dict", "previous_action", "sim_sensors_keys"}));
  EXPECT_EQ(start.at("is_coordinated"), Value(false));
  EXPECT_TRUE(start.at("previous_action").is_null());
  for (size_t i = 0; i < 2; ++i)
    EXPECT_EQ(telemetry.data("knackmill", "execute-start", i).at("is_coordinated"), Value(true));
  Value child_start = telemetry.data(CATEGORY, "execute-child-start", 1);
  EXPECT_EQ(keys_of(child_start), (Strings{"parent_skill", "child_skill", "child_processor_type", "child_sim_sensors"}));
  EXPECT_EQ(child_start.at("child_sim_sensors"), cartpole_readings({"left", "right"}).at("right"));
  EXPECT_EQ(child_start.at("child_processor_type"), Value("Knackmill"));
  EXPECT_EQ(keys_of(telemetry.data(CATEGORY, "execute-child-complete")),
            (Strings{"parent_skill", "child_skill", "child_action"}));
  Value complete = telemetry.data(CATEGORY, "execute-complete");
  EXPECT_EQ(keys_of(complete), (Strings{"skill_name", "individual_actions", "coach_processed_actions"}));
  // The two fields show both sides of the coach's transform: the children's actions by name, and
  // the wrapped result that the caller receives.
  EXPECT_EQ(complete.at("individual_actions"), joint.at("joint"));
  EXPECT_EQ(complete.at("coach_processed_actions"), joint);

  // A previous joint action reaches each child as its own entry.
  script.teacher_actions.clear();
  args.previous_action = actions({{"left", 1}, {"right", 0}});
  choir->_execute(cartpole_readings({"left", "right"}), args);
  EXPECT_EQ(script.teacher_actions, (std::vector<Value>{Value(1), Value(0)}));
  args.previous_action = actions({{"left", 1}});
  // A previous action that is given must have an entry for each child; leaving the whole of it
  // out, as in the first call, is allowed.
  EXPECT_THROW(choir->_execute(cartpole_readings({"left", "right"}), args), zorvan_core::KeyError);
}

TEST_F(KnackchoirTest, TheTeacherDictionaryHoldsTheChildrensEntriesAndTheJointAction) {
  auto choir = make_choir(left_right_agent(2.0, 3.0), Mode::Validating);
  choir->reset();
  telemetry.clear();
  ExecuteArgs args;
  args.return_as_teacher_dict = true;
  Value d = choir->_execute(cartpole_readings({"left", "right"}), args);
  EXPECT_EQ(keys_of(d), (Strings{"state", "action", "reward", "terminated", "success"}));
  // The rewards stay separate by child. "state", "success" and "reward" are keyed by member, while
  // "action" is the single result that the coach has joined.
  EXPECT_EQ(d.at("reward"), Value::dict({{"left", 2.0}, {"right", 3.0}}));
  EXPECT_EQ(d.at("success"), Value::dict({{"left", false}, {"right", false}}));
  // The state holds the four named cart readings, not the observation and mask that the policy is
  // given.
  EXPECT_EQ(keys_of(d.at("state").at("left")), (Strings{"x", "x_dot", "theta", "theta_dot"}));
  ASSERT_TRUE(d.at("action").contains("joint"));
  Value individual = telemetry.data(CATEGORY, "execute-complete").at("individual_actions");
  EXPECT_EQ(d.at("action").at("joint"), individual);
  Value child = telemetry.data(CATEGORY, "execute-child-complete", 1);
  EXPECT_EQ(keys_of(child), (Strings{"parent_skill", "child_skill", "child_action", "child_reward",
                                     "child_terminated", "child_success"}));
  EXPECT_EQ(child.at("child_reward"), Value(3.0));
  EXPECT_EQ(child.at("child_action"), individual.at("right"));

  // The blocking entry gives the bare joint action.
  Value joint = choir->execute(cartpole_readings({"left", "right"}));
  EXPECT_TRUE(joint.contains("joint"));
}

TEST_F(KnackchoirTest, ProcessActionIsTheCoachsTransform) {
  auto choir = make_choir(left_right_agent(), Mode::Training);
  telemetry.clear();
  // "right" is missing on purpose. process_action() does not split the observations by child, so
  // the incomplete map raises no error and is passed on whole.
  const Value zorvan_obs = Value::dict({{"left", Value::dict()}});
  const Value action = actions({{"left", 1}, {"right", 0}});
  ProcessActionArgs args;
  // Asks for unsquashing, yet the result below is the given action merely wrapped by the coach.
  args.unsquash_action = true;
  Value joint = choir->process_action(Value(), zorvan_obs, action, args);
  EXPECT_EQ(joint, Value::dict({{"joint", action}}));
  // The coach gets the agent-level maps as they came.
  EXPECT_EQ(script.transform_args.at(0), zorvan_obs);
  EXPECT_EQ(telemetry.subs(CATEGORY), (Strings{"process-action-start", "process-action-complete"}));
  EXPECT_EQ(keys_of(telemetry.data(CATEGORY, "process-action-start")), (Strings{"skill_name", "action", "coach_type"}));
  Value complete = telemetry.data(CATEGORY, "process-action-complete");
  EXPECT_EQ(keys_of(complete), (Strings{"skill_name", "action_before", "action_after"}));
  EXPECT_EQ(complete.at("action_after"), joint);
}

TEST_F(KnackchoirTest, AControllerChildActsButHasNoStep) {
  Value pusher = Value::dict({{"name", "right"}, {"controller", "knackchoir_test.PushRight"},
                              {"action_space", Value::dict({{"type", "Discrete"}, {"n", 2}})}});
  AgentPtr agent = set_agent(Value::list({member("left", 1.0), pusher}), {"left", "right"});
  auto choir = make_choir(agent, Mode::Validating);
  // The choice of processor is made per child, so one set can mix a learned skill with one run by
  // a controller.
  EXPECT_EQ(telemetry.data(CATEGORY, "init-complete").at("child_processors"),
            Value::dict({{"left", "Knackmill"}, {"right", "Knackhelm"}}));
  Value joint = choir->_execute(cartpole_readings({"left", "right"}));
  // The learned child's action depends on its network and is not checked; the controller's is
  // fixed at 1.
  EXPECT_EQ(joint.at("joint").at("right"), Value(1));
  try {
    // All inputs are complete here, so the error is due to the kind of child: a controller skill
    // can take part in _execute() but not in step().
    choir->step(cartpole_readings({"left", "right"}), 0.0, false, false, Value::dict(), actions({{"left", 0}, {"right", 1}}));
    FAIL() << "a controller child was stepped";
  } catch (const zorvan_core::NotImplementedError& e) {
    EXPECT_NE(std::string(e.what()).find("'right'"), std::string::npos) << e.what();
  }
  // The set's sensor space needs one from each child, and the controller child has none to give.
  EXPECT_THROW(choir->get_skill_sensor_space(), zorvan_core::ValueError);
}

TEST_F(KnackchoirTest, ASetWithoutMembersStillAsksTheCoach) {
  // Agent files refuse such a set; a set made in code may still have none.
  auto empty = std::make_shared<zorvan_core::SkillCoordinatedSet>("empty", "knackchoir_test.ScriptedCoach", Strings{});
  empty->link_members({});
  KnackmillContext context;
  context.agent = left_right_agent();
  context.skill = empty;
  context.is_training = true;
  auto choir = make_choir(context);
  EXPECT_TRUE(choir->get_knackmills().empty());
  EXPECT_EQ(telemetry.data(CATEGORY, "init-complete").at("child_processors"), Value::dict());
  EXPECT_TRUE(choir->get_skill_sensor_space()->equals(*DictSpace::make({})));
  choir->reset();
  CoordinatedSensors pass = choir->process_sim_sensors(Value::dict());
  EXPECT_TRUE(pass.sensors_dict.empty());
  script.coach_calls.clear();
  // The coach's verdict is now the one possible source of termination, since no child exists and
  // the simulator flag passed to step() is false.
  script.coach_done = true;
  CoordinatedStepResult r = choir->step(Value::dict(), 0.0, false, false, Value::dict(), Value::dict());
  EXPECT_EQ(script.coach_calls, (Strings{"compute_reward", "compute_success_criteria", "is_compute_done"}));
  EXPECT_TRUE(r.multi_reward.empty());
  // Only the "__all__" entry is left, and it follows the coach; without members no other keys are
  // added.
  EXPECT_EQ(r.multi_terminated, (Dict{{"__all__", true}}));
  EXPECT_EQ(r.multi_truncated, (Dict{{"__all__", false}}));
}

// The multi-agent example: two carts, its teachers and coach, on its
// simulator.
TEST_F(KnackchoirTest, TheExampleSetStepsOnItsSimulator) {
  multiagent::MultiAgentSim sim(Value::dict({{"agents", Value::list({"left", "right"})}}));
  // This agent brings its own teachers and coach, so the script is not what decides the rewards
  // below.
  auto choir = make_choir(coordinated_set_agent(), Mode::Training);
  ASSERT_TRUE(choir);
  EXPECT_EQ(choir->get_child_names(), (Strings{"left", "right"}));
  choir->reset();
  auto first = sim.reset({.seed = 7, .options = Value()});
  CoordinatedSensors obs = choir->process_sim_sensors(first.sensors);
  // The processed observations must fit the space the set declares, which ties the sensor pass and
  // the space together on real simulator readings.
  EXPECT_TRUE(choir->get_skill_sensor_space()->contains(Value(obs.sensors_dict)));

  const Value policy_actions = actions({{"left", 1}, {"right", 0}});
  Value joint = choir->process_action(Value(), Value(obs.unfiltered_sensors_dict), policy_actions);
  // The example's coach returns the children's actions unchanged, so the joint action can go
  // straight into the simulator and then into step().
  EXPECT_EQ(joint, policy_actions);
  auto stepped = sim.step(joint);
  CoordinatedStepResult r =
      choir->step(stepped.sensors, stepped.reward, stepped.terminated, stepped.truncated, stepped.info, joint);
  // One per cart from its teacher, 0.5 from the coach while every pole is up.
  EXPECT_EQ(r.multi_reward, (Dict{{"left", 1.5}, {"right", 1.5}}));
  EXPECT_EQ(r.multi_success.keys(), (Strings{"__all__", "left", "right"}));
  EXPECT_EQ(r.multi_terminated, (Dict{{"__all__", false}, {"left", false}, {"right", false}}));
}

}  // namespace
}  // namespace zorvan_train::knackmills
