/*
 * Tests the processor that runs a coordinated population, in which each entry of skill and amount
 * becomes that many numbered replicas under one coach. Readings, actions, rewards and flags travel
 * as dictionaries keyed by replica name, and the coach joins the replicas' actions into one for
 * the simulator. Scripted teachers and a scripted coach read their answers from one shared script
 * object and record their calls in it, so the fixture renews it before each test. The last test
 * replaces them with the example teacher, coach and simulator to run a whole step.
 */
#include "zorvan_train/knackmills/knackswarm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zorvan_train/knackmills/processor_fixtures.h"
#include "multiagent/multiagent_sim.h"
#include "zorvan_core/errors.h"
#include "zorvan_train/knackmills/knackmills.h"

namespace zorvan_train::knackmills {
namespace {

using namespace testing;
using zorvan_core::DictSpace;
using Strings = std::vector<std::string>;

// This is a reference, so assigning to it overwrites the shared object that the scripted teachers
// and coach work with. A copy here would cut the tests off from them.
CoordinatedScript& script = coordinated_script();
// The names must match the strings in the agent JSON below, as that is how an agent's teachers and
// coach are found.
ZORVAN_REGISTER_TEACHER("knackswarm_test.ScriptedTeacher", EnvInitTeacher);
ZORVAN_REGISTER_COACH("knackswarm_test.ScriptedCoach", ScriptedCoach);

Value skill(const std::string& name, const std::string& teacher, double reward, int actions = 2,
            Value verdicts = Value::dict()) {
  Value env_init = Value::dict({{"reward", reward}});
  // Verdicts are merged in after the reward, so they reach the teacher through the same init
  // settings. A verdict keyed "reward" would replace the number given above.
  for (const auto& [k, v] : verdicts.as_dict()) env_init[k] = v;
  return Value::dict({{"name", name},
                      {"teacher", teacher},
                      {"action_space", Value::dict({{"type", "Discrete"}, {"n", actions}})},
                      {"env_init", env_init}});
}

struct Population {
  std::string name, skill;
  int amount;
};

// An agent with a drone skill (Discrete(2), reward 1) and a rover skill
// (Discrete(3), reward 2) and a population "swarm" of `populations`, with
// the multi-agent simulator's per-replica sensor space handed over.
AgentPtr swarm_agent(const std::vector<Population>& populations, const std::string& teacher =
                                                                       "knackswarm_test.ScriptedTeacher",
                     const std::string& coach = "knackswarm_test.ScriptedCoach", Value verdicts = Value::dict()) {
  List entries;
  Dict sizes;
  for (const auto& p : populations) {
    entries.push_back(Value::dict({{"name", p.name}, {"skill", p.skill}, {"amount", p.amount}}));
    // An entry of amount 0 stays in the agent's JSON but is left out of the simulator's sizes, so
    // the sensor space names just the replicas that will exist.
    if (p.amount > 0) sizes.set(p.name, p.amount);
  }
  Value json = Value::dict(
      {{"id", "swarm-test"},
       {"sensors", cartpole_sensors_json()},
       {"perceptors", Value::list()},
       {"skills", Value::list({skill("drone", teacher, 1.0, 2, verdicts), skill("rover", teacher, 2.0, 3, verdicts)})},
       {"skill_selectors", Value::list()},
       {"skills_coordinated", Value::list({Value::dict({{"name", "swarm"},
                                                        {"type", "population"},
                                                        {"coach", coach},
                                                        {"populations", Value(std::move(entries))}})})},
       {"skill_groups", Value::list()}});
  auto agent = zorvan_core::Agent::from_json(json);
  agent->init();
  // The sensor space goes in after the agent's init, and only when at least one replica exists to
  // build a simulator for.
  if (!sizes.empty()) agent->set_sim_sensor_space(multiagent::MultiAgentSim(Value(sizes)).sensor_space());
  return agent;
}

AgentPtr drones_and_rovers() { return swarm_agent({{"drone", "drone", 3}, {"rover", "rover", 2}}); }

// Populations come in the order the agent lists them, and numbers run from 1 within each.
// Comparisons of keys rely on this exact order, not just on the set of names.
const Strings kReplicas{"drone-1", "drone-2", "drone-3", "rover-1", "rover-2"};

std::shared_ptr<Knackswarm> make_swarm(const KnackmillContext& context) {
  auto processor = std::dynamic_pointer_cast<Knackswarm>(make_knackmill(context));
  EXPECT_TRUE(processor) << "make_knackmill did not give a Knackswarm";
  return processor;
}

std::shared_ptr<Knackswarm> make_swarm(const AgentPtr& agent, Mode mode) {
  return make_swarm(context_for(agent, "swarm", mode));
}

// Action i % 2 for the i-th replica.
Value replica_actions(const Strings& replicas) {
  // For the five replicas this gives drone-1 0, drone-2 1, drone-3 0, rover-1 1 and rover-2 0.
  // Both values are valid for either skill, and neighbours differ, so a mix-up between adjacent
  // replicas shows.
  Dict d;
  int i = 0;
  for (const auto& r : replicas) d.set(r, i++ % 2);
  return Value(std::move(d));
}

class KnackswarmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script outlives a single test, so old verdicts and recorded calls would carry over
    // without this. The coach's 0.5 is a fraction no teacher uses, which makes its share visible
    // in a sum.
    script = CoordinatedScript{};
    script.coach_reward = 0.5;
  }
  TelemetryCapture telemetry;
};

TEST_F(KnackswarmTest, OnlyACoordinatedPopulationMakesOne) {
  AgentPtr agent = drones_and_rovers();
  try {
    // The type check sits in the constructor, so the processor is built directly and init is never
    // reached. The message must give the skill's name and its class.
    Knackswarm processor(context_for(agent, "drone", Mode::Training));
    FAIL() << "a learned skill was accepted";
  } catch (const zorvan_core::Error& e) {
    EXPECT_STREQ(e.what(), "Knackswarm must be used with a SkillCoordinatedPopulation, drone, Skill");
  }
}

TEST_F(KnackswarmTest, ReplicasAreNamedPerPopulationFromOneAndCarryTheParentsContext) {
  KnackmillContext context = context_for(drones_and_rovers(), "swarm", Mode::Training);
  // A string is enough as a handle, because the test needs only to see the same value arrive in
  // every replica's context.
  context.network_mgr = std::string("network-manager-handle");
  auto swarm = make_swarm(context);
  ASSERT_TRUE(swarm);
  EXPECT_TRUE(swarm->is_initialized());
  EXPECT_EQ(swarm->get_child_names(), kReplicas);
  for (const auto& child : swarm->get_knackmills()) {
    SCOPED_TRACE(child.name);
    const KnackmillContext& cc = child.processor->get_context();
    EXPECT_EQ(child.processor->get_name(), child.name);
    EXPECT_EQ(cc.name, child.name);
    // Cutting at the dash turns "drone-2" into "drone". This works as a skill name only because
    // each population here is named after its skill.
    EXPECT_EQ(cc.skill->get_name(), child.name.substr(0, child.name.find('-')));
    EXPECT_TRUE(cc.is_coordinated_population);
    EXPECT_TRUE(cc.is_training);
    EXPECT_FALSE(cc.is_validating);
    EXPECT_FALSE(cc.for_skill_group);
    ASSERT_TRUE(cc.network_mgr_as<std::string>());
    EXPECT_EQ(*cc.network_mgr_as<std::string>(), "network-manager-handle");
  }
  // Replicas of one population run the same skill node.
  EXPECT_EQ(swarm->get_knackmill("drone-1")->get_skill(), swarm->get_knackmill("drone-3")->get_skill());

  // Both spaces are made at every call.
  const SpacePtr actions = swarm->get_action_space();
  // The plain pointer looks into the space held by the local above. Since each call makes a new
  // space, taking the pointer straight from the call would leave it without an owner.
  const auto* action_space = zorvan_core::space_as<DictSpace>(actions);
  ASSERT_TRUE(action_space);
  EXPECT_EQ(action_space->keys(), kReplicas);
  EXPECT_TRUE(action_space->at("drone-2")->equals(*zorvan_core::Discrete::make(2)));
  // Each replica keeps the action space of its own skill, so the entries may differ in size: 2 for
  // drones and 3 for rovers.
  EXPECT_TRUE(action_space->at("rover-1")->equals(*zorvan_core::Discrete::make(3)));
  const SpacePtr sensors = swarm->get_skill_sensor_space();
  const auto* sensor_space = zorvan_core::space_as<DictSpace>(sensors);
  ASSERT_TRUE(sensor_space);
  EXPECT_EQ(sensor_space->keys(), kReplicas);
  EXPECT_EQ(swarm->get_skill_name(), "swarm");
  EXPECT_EQ(swarm->get_name(), "swarm");
  // Construction and init report nothing of their own.
  EXPECT_TRUE(telemetry.subs("base-skill-env").empty());
  EXPECT_TRUE(telemetry.subs("coordinated-set-processor").empty());
}

// A population entry of amount 0, from an agent file, contributes no
// replicas; the other entries keep their numbering.
TEST_F(KnackswarmTest, APopulationOfAmountZeroContributesNoReplicas) {
  AgentPtr agent = swarm_agent({{"drone", "drone", 0}, {"rover", "rover", 2}});
  KnackmillContext context;
  context.agent = agent;
  context.skill = agent->get_node_by_name("swarm");
  context.is_training = true;
  auto swarm = make_swarm(context);
  Strings names;
  for (const auto& child : swarm->get_knackmills()) names.push_back(child.name);
  // Numbering is per population, so the skipped drones do not shift it and the first rover is
  // still "rover-1".
  EXPECT_EQ(names, (Strings{"rover-1", "rover-2"}));
}

// Agent files refuse duplicates; populations made in code may still have them.
TEST_F(KnackswarmTest, EmptyAndDuplicatePopulations) {
  AgentPtr agent = drones_and_rovers();
  auto none = std::make_shared<zorvan_core::SkillCoordinatedPopulation>(
      "none", "knackswarm_test.ScriptedCoach", std::vector<zorvan_core::PopulationEntry>{{"drone", "drone", 0}});
  // An entry made in code has no skill node until it is linked. For populations read from JSON the
  // agent's own init is run instead.
  none->populations()[0].link(agent->get_node_by_name("drone"));
  KnackmillContext none_context;
  none_context.agent = agent;
  none_context.skill = none;
  auto empty = make_swarm(none_context);
  EXPECT_TRUE(empty->get_knackmills().empty());
  // With no replicas the processor still builds, and both spaces come out as empty dictionaries
  // instead of null or an error.
  EXPECT_TRUE(empty->get_action_space()->equals(*DictSpace::make({})));
  EXPECT_TRUE(empty->get_skill_sensor_space()->equals(*DictSpace::make({})));

  // Two populations of one name would give two replicas "drone-1".
  auto twice = std::make_shared<zorvan_core::SkillCoordinatedPopulation>(
      "twice", "knackswarm_test.ScriptedCoach",
      std::vector<zorvan_core::PopulationEntry>{{"drone", "drone", 2}, {"drone", "rover", 1}});
  twice->populations()[0].link(agent->get_node_by_name("drone"));
  twice->populations()[1].link(agent->get_node_by_name("rover"));
  KnackmillContext context;
  context.agent = agent;
  context.skill = twice;
  context.is_training = true;
  // Built directly and not through make_swarm, so that the object is still at hand after init
  // throws and its state can be looked at.
  Knackswarm swarm(context);
  try {
    swarm.init();
    FAIL() << "a duplicate replica name was accepted";
  } catch (const zorvan_core::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("'drone-1'"), std::string::npos) << e.what();
  }
  // A failed init leaves nothing half done: the replicas that came before the clash are not kept,
  // and the processor does not count as initialised.
  EXPECT_TRUE(swarm.get_knackmills().empty());
  EXPECT_FALSE(swarm.is_initialized());
}

TEST_F(KnackswarmTest, ResetRenewsTheCoachAndResetsEveryReplica) {
  auto swarm = make_swarm(drones_and_rovers(), Mode::Training);
  const auto first = swarm->get_coach();
  telemetry.clear();
  swarm->reset();
  // Reset makes a new coach and does not merely clear the old one, so a coach pointer taken
  // earlier no longer refers to the one in use.
  EXPECT_NE(swarm->get_coach(), first);
  EXPECT_EQ(telemetry.count("knackmill", "reset-start"), kReplicas.size());
}

// Rewards are judged per replica and topped up by the coach, but the end of an episode is a joint
// matter. Only the coach and the simulator decide it, and each flag map starts with "__all__" for
// the whole group.
TEST_F(KnackswarmTest, StepSumsRewardsAndLeadsTheFlagMapsWithAll) {
  struct Case {
    const char* name;
    bool coach_success, coach_done, sim_terminated, replica_verdicts;
    bool all_success, all_terminated;
  };
  // The cases switch on one source at a time. In the first, every replica claims success and
  // termination, yet nothing may end, which shows that replicas have no vote.
  const Case cases[] = {
      {"nothing ends, even when replicas say so", false, false, false, true, false, false},
      {"the coach succeeds", true, false, false, false, true, false},
      {"the simulator terminated", false, false, true, false, false, true},
      {"the coach is done", false, true, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script = CoordinatedScript{};
    script.coach_reward = 0.5;
    script.coach_success = c.coach_success;
    script.coach_done = c.coach_done;
    Value verdicts = Value::dict({{"success", c.replica_verdicts}, {"terminated", c.replica_verdicts}});
    auto swarm = make_swarm(swarm_agent({{"drone", "drone", 3}, {"rover", "rover", 2}},
                                        "knackswarm_test.ScriptedTeacher", "knackswarm_test.ScriptedCoach", verdicts),
                            Mode::Training);
    // The step needs a reset swarm. The coach calls and events recorded on the way are then
    // cleared, so what remains belongs to the step alone.
    swarm->reset();
    script.coach_calls.clear();
    telemetry.clear();

    const Value joint = replica_actions(kReplicas);
    CoordinatedStepResult r =
        swarm->step(cartpole_readings(kReplicas), 1.0, c.sim_terminated, true, Value::dict(), joint);
    EXPECT_EQ(r.multi_reward,
              (Dict{{"drone-1", 1.5}, {"drone-2", 1.5}, {"drone-3", 1.5}, {"rover-1", 2.5}, {"rover-2", 2.5}}));
    Dict success{{"__all__", c.all_success}}, terminated{{"__all__", c.all_terminated}}, truncated{{"__all__", false}};
    for (const auto& name : kReplicas) {
      // Success and termination are spread differently. When the coach succeeds, only "__all__"
      // turns true and the replicas stay false, while termination is copied to every replica as
      // well.
      success.set(name, false);
      terminated.set(name, c.all_terminated);
      truncated.set(name, false);
    }
    EXPECT_EQ(r.multi_success, success);
    EXPECT_EQ(r.multi_terminated, terminated);
    EXPECT_EQ(r.multi_truncated, truncated);
    EXPECT_EQ(r.multi_sensors.keys(), kReplicas);
    EXPECT_EQ(r.multi_unfiltered_sensors.keys(), kReplicas);
    // Each replica is judged on its own entry of the joint action.
    EXPECT_EQ(script.teacher_actions, (std::vector<Value>{Value(0), Value(1), Value(0), Value(1), Value(0)}));
    // The order is part of the check: reward first, then success, then whether the episode is
    // done. Each coach method is asked once per step and not once per replica.
    EXPECT_EQ(script.coach_calls, (Strings{"compute_reward", "compute_success_criteria", "is_compute_done"}));

    // One event, after everything else (the replicas report their masks).
    ASSERT_EQ(telemetry.count("base-skill-env", "step"), 1u);
    // The event carries the finished maps, so it has to come last; sent any earlier, it could not
    // hold the final rewards and flags compared below.
    EXPECT_EQ(telemetry.names().back(), "base-skill-env/step");
    Value event = telemetry.data("base-skill-env", "step");
    EXPECT_EQ(keys_of(event), (Strings{"multi_sensors", "multi_unfiltered_sensors", "multi_reward", "multi_success",
                                       "multi_terminated"}));
    EXPECT_EQ(event.at("multi_reward"), Value(r.multi_reward));
    EXPECT_EQ(event.at("multi_terminated"), Value(r.multi_terminated));
  }
}

TEST_F(KnackswarmTest, ExecuteHandsEachReplicaItsShareAndJoinsThroughTheCoach) {
  auto swarm = make_swarm(drones_and_rovers(), Mode::Validating);
  swarm->reset();
  const Value sensors = cartpole_readings(kReplicas);
  // No previous action is given, so each of the five teachers must see a null one and not a
  // missing entry error.
  Value joint = swarm->_execute(sensors);
  EXPECT_EQ(keys_of(joint.at("joint")), kReplicas);
  // The coach's transform receives the whole reading of all replicas as its first argument, not a
  // single replica's share.
  EXPECT_EQ(script.transform_args.at(0), sensors);
  EXPECT_EQ(script.teacher_actions, std::vector<Value>(kReplicas.size(), Value()));
  for (size_t i = 0; i < kReplicas.size(); ++i)
    EXPECT_EQ(telemetry.data("knackmill", "execute-start", i).at("is_coordinated"), Value(true));

  // The five nulls of the first run are recorded here, and without clearing them the next
  // comparison would find ten entries instead of five.
  script.teacher_actions.clear();
  ExecuteArgs args;
  args.previous_action = replica_actions(kReplicas);
  args.return_as_teacher_dict = true;
  Value d = swarm->_execute(sensors, args);
  EXPECT_EQ(script.teacher_actions, (std::vector<Value>{Value(0), Value(1), Value(0), Value(1), Value(0)}));
  EXPECT_EQ(keys_of(d), (Strings{"state", "action", "reward", "terminated", "success"}));
  EXPECT_EQ(keys_of(d.at("reward")), kReplicas);
  // The dictionary reports the teacher's reward alone: 2.0 for a rover, without the coach's 0.5
  // that step would add.
  EXPECT_EQ(d.at("reward").at("rover-2"), Value(2.0));
  // The action entry is what the coach returned, which wraps the joint action it was handed under
  // "joint".
  EXPECT_EQ(d.at("action"), Value::dict({{"joint", script.transform_args.at(1)}}));

  Value missing = sensors;
  // One reading is removed to show that each replica's share is required and that the error names
  // the replica lacking it. The full reading is used again at the end of the test, so it must keep
  // its entry.
  missing.as_dict().erase("rover-2");
  try {
    swarm->_execute(missing);
    FAIL() << "no error";
  } catch (const zorvan_core::KeyError& e) {
    EXPECT_NE(std::string(e.what()).find("'rover-2'"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(swarm->execute(sensors).contains("joint"));
}

TEST_F(KnackswarmTest, SensorPassAndProcessActionAreKeyedByReplica) {
  auto swarm = make_swarm(drones_and_rovers(), Mode::Training);
  CoordinatedSensors pass = swarm->process_sim_sensors(cartpole_readings(kReplicas));
  EXPECT_EQ(pass.sensors_dict.keys(), kReplicas);
  // The filtered readings must fit the space the swarm announces, replica by replica; the
  // unfiltered ones keep the simulator's values, as the check on "x" shows.
  EXPECT_TRUE(swarm->get_skill_sensor_space()->contains(Value(pass.sensors_dict)));
  EXPECT_EQ(pass.unfiltered_sensors_dict.at("rover-1").at("x"), cartpole_readings(kReplicas).at("rover-1").at("x"));

  const Value action = replica_actions(kReplicas);
  // The first argument can be null because the joint action is built from the unfiltered readings
  // and the policy's action. The coach gets exactly those readings.
  Value joint = swarm->process_action(Value(), Value(pass.unfiltered_sensors_dict), action);
  EXPECT_EQ(joint, Value::dict({{"joint", action}}));
  EXPECT_EQ(script.transform_args.at(0), Value(pass.unfiltered_sensors_dict));
  // Sensor passes and actions alone report no step event; that belongs to step, which the next
  // test runs in full.
  EXPECT_EQ(telemetry.count("base-skill-env", "step"), 0u);
}

// drone x3 and rover x2 over the multi-agent example's teacher, coach and
// simulator.
TEST_F(KnackswarmTest, AMixedPopulationStepsOnTheExampleSimulator) {
  AgentPtr agent = swarm_agent({{"drone", "drone", 3}, {"rover", "rover", 2}}, "relay.CartTeacher", "relay.CartsCoach");
  auto swarm = make_swarm(agent, Mode::Training);
  multiagent::MultiAgentSim sim(Value::dict({{"drone", 3}, {"rover", 2}}));
  // The simulator numbers its agents the same way the swarm numbers replicas. The dictionaries can
  // be passed between the two without renaming only because of this match.
  ASSERT_EQ(sim.agent_names(), kReplicas);

  swarm->reset();
  auto first = sim.reset({.seed = 3, .options = Value()});
  // This is the order of one full round: reset both sides, filter the first readings, turn the
  // policy's actions into a joint one, step the simulator with it and let the swarm judge the
  // outcome. The judging needs the same joint action that was sent to the simulator.
  CoordinatedSensors obs = swarm->process_sim_sensors(first.sensors);
  const Value policy = replica_actions(kReplicas);
  Value joint = swarm->process_action(Value(), Value(obs.unfiltered_sensors_dict), policy);
  auto stepped = sim.step(joint);
  CoordinatedStepResult r =
      swarm->step(stepped.sensors, stepped.reward, stepped.terminated, stepped.truncated, stepped.info, joint);
  Dict expected;
  // Here drones and rovers earn alike, since both skills use the same example teacher; the
  // scripted teachers gave them different rewards.
  for (const auto& name : kReplicas) expected.set(name, 1.5);
  EXPECT_EQ(r.multi_reward, expected);
  // The group flag comes first in the map with this coach too, so its place does not depend on the
  // scripted one.
  EXPECT_EQ(r.multi_terminated.keys().front(), "__all__");
  EXPECT_EQ(r.multi_terminated.at("__all__"), Value(false));
  EXPECT_EQ(telemetry.count("base-skill-env", "step"), 1u);
}

}  // namespace
}  // namespace zorvan_train::knackmills
