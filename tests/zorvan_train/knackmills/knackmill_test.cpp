/*
 * Tests the processor of learned skills from construction through sensor processing, masking,
 * action choice, teacher verdicts and reset, and then its part in skill groups. ScriptedTeacher
 * takes its verdicts from the global script and writes back what it was asked, while captured
 * telemetry shows the order of the stages and the data each one passed on. The mode of the context
 * decides where actions come from: training has no policy here, validation samples the action
 * space, and inference loads a checkpoint that must exist before the processor is built. The group
 * tests build one skill and look at the processors it creates for its neighbours. The fixture
 * resets the shared globals before each test and supplies a temporary folder for checkpoints.
 */
#include "zorvan_train/knackmills/knackmill.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "zorvan_train/knackmills/processor_fixtures.h"
#include "zorvan_core/errors.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_core/network/network_mgr.h"
#include "zorvan_train/actor/netwarden.h"
#include "zorvan_train/knackmills/knackhelm.h"
#include "zorvan_train/knackmills/knackmills.h"

namespace zorvan_train::knackmills {
namespace {

using namespace testing;
using zorvan_core::NdArray;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

// A teacher whose verdicts the test sets; it also records what it saw.
struct Script {
  bool success = false;
  bool terminated = false;
  // With the defaults 1.0 and 0.0 the teacher returns the simulator's reward as it came.
  double reward_scale = 1.0;
  double reward_offset = 0.0;
  Value mask;                 // the teacher's mask (null: none)
  // Zero doubles as "off", so this switch cannot be used to move x to 0 itself.
  double x_override = 0.0;    // when not 0, transform_sensors replaces x
  bool null_transform = false;  // transform_sensors gives null
  int transforms = 0;
  Value last_action;
  int individual_calls = 0;
  Value individual_args;      // (obs, action, sim_reward) of the last call
};
// Lives outside the teacher because a reset swaps a local teacher for a fresh one; the settings
// and records have to outlast that.
Script script;

class ScriptedTeacher : public zorvan_core::SkillTeacher {
 public:
  Value transform_sensors(const Value& sensors, const Value&) override {
    ++script.transforms;
    // Checked before the override, so a null map wins when a test sets both.
    if (script.null_transform) return Value();
    if (script.x_override == 0.0) return sensors;
    Value out = sensors;
    out["x"] = reading(static_cast<float>(script.x_override));
    return out;
  }
  // Names two of the four cart-pole sensors, so observations of this teacher are two numbers wide
  // and the filtering becomes visible.
  std::vector<std::string> filtered_sensor_space() override { return {"x", "theta"}; }
  Value compute_action_mask(const Value&, const Value&) override { return script.mask; }
  // For example, a simulator reward of 1.5 with scale 2.0 and offset 0 gives 3.0. The offset still
  // shows when the simulator's reward is 0, which a scale could not.
  double compute_reward(const Value&, const Value& action, double sim_reward) override {
    script.last_action = action;
    return sim_reward * script.reward_scale + script.reward_offset;
  }
  std::pair<double, Dict> compute_individual_rewards(const Value& obs, const Value& action,
                                                     double sim_reward) override {
    ++script.individual_calls;
    script.individual_args = Value::tuple({obs, action, sim_reward});
    // The map holds twice the reward passed in, so a test can recognise which reward arrived: 0.25
    // gives 0.5.
    return {sim_reward, Dict{{"me", sim_reward * 2}}};
  }
  bool compute_success_criteria(const Value&, const Value&) override { return script.success; }
  bool compute_termination(const Value&, const Value&) override { return script.terminated; }
};
ZORVAN_REGISTER_TEACHER("knackmill_test.ScriptedTeacher", ScriptedTeacher);

ZORVAN_REGISTER_PERCEPTOR("knackmill_test.FailingPerceptor", FailingPerceptor);
ZORVAN_REGISTER_PERCEPTOR("knackmill_test.CountingPerceptor", CountingPerceptor);

// Takes no selectors and leaves that field at its default, hence the designated initializers. A
// group list names skills that must also be in the skills list.
AgentPtr agent_with(Value skills, Value groups = Value::list(), Value perceptors = Value::list()) {
  return balance_agent_with(
      {.skills = std::move(skills), .groups = std::move(groups), .perceptors = std::move(perceptors)});
}

// The space is given in the skill's configuration and therefore counts as a custom one, which
// makes the processor ignore the simulator's mask. Tests that need that mask have to clear the
// custom space first.
AgentPtr scripted_agent(Value action_space = discrete(2), Value perceptors = Value::list()) {
  return agent_with(Value::list({Value::dict({{"name", "scripted"},
                                              {"teacher", "knackmill_test.ScriptedTeacher"},
                                              {"action_space", std::move(action_space)}})}),
                    Value::list(), std::move(perceptors));
}

std::shared_ptr<Knackmill> make_learned(const KnackmillContext& context) {
  auto processor = std::dynamic_pointer_cast<Knackmill>(make_knackmill(context));
  // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void. After a
  // failed cast the caller gets a null pointer.
  EXPECT_TRUE(processor);
  return processor;
}

class KnackmillTest : public ::testing::Test {
 protected:
  // Needed before each test, since a mask or verdict left in the global would change what the next
  // test's teacher answers.
  void SetUp() override {
    script = Script{};
    perceptor_resets() = PerceptorResets{};
  }
  TelemetryCapture telemetry;
  zorvan_test::TempDir dir{"knackmill-test"};
};

TEST_F(KnackmillTest, EachUseLoadsAndActsAsItShould) {
  const Value sensors = cartpole(0.1f, 0.f, 0.02f, 0.1f);
  for (Mode mode : {Mode::Training, Mode::Validating, Mode::Inference}) {
    SCOPED_TRACE(mode_name(mode));
    AgentPtr agent = balance_agent();
    // Has to come before the processor is built: construction loads the policy, as the check on
    // get_model right below shows.
    if (mode == Mode::Inference) write_policy_checkpoint(agent, "balance", dir.path());
    auto processor = make_learned(context_for(agent, "balance", mode));
    EXPECT_EQ(processor->get_model() != nullptr, mode == Mode::Inference);

    const auto* obs_space = zorvan_core::space_as<zorvan_core::DictSpace>(processor->get_skill_sensor_space());
    ASSERT_TRUE(obs_space);
    EXPECT_EQ(obs_space->keys(), (Strings{"observation", "action_mask"}));
    EXPECT_EQ(obs_space->at("observation")->flat_dim(), 4);
    // The mask has the layout of the skill's own action space, here two entries for Discrete(2).
    EXPECT_TRUE(obs_space->at("action_mask")->equals(*zorvan_core::Discrete::make(2)->get_action_mask_space()));

    telemetry.clear();
    if (mode == Mode::Training) {
      // While training, the policy belongs to the trainer, so this processor holds no model and
      // cannot choose an action by itself. The checks after the continue apply to the other two
      // modes.
      EXPECT_THROW(processor->_execute(sensors), zorvan_core::NotInitialized);
      continue;
    }
    Value action = processor->_execute(sensors);
    ASSERT_TRUE(action.is_int());
    EXPECT_TRUE(action.as_int() == 0 || action.as_int() == 1);
    // Each acting mode leaves its own event and not the other's, so a fallback from inference to
    // sampling could not go unnoticed.
    EXPECT_EQ(telemetry.count("knackmill", "execute-action-validation-sample"), mode == Mode::Validating ? 1u : 0u);
    EXPECT_EQ(telemetry.count("knackmill", "execute-action-model-inference"), mode == Mode::Inference ? 1u : 0u);
    if (mode == Mode::Inference) {
      EXPECT_EQ(telemetry.data("knackmill", "execute-action-model-inference").at("model_type"),
                Value("TorchActionMask"));
    }
  }
}

TEST_F(KnackmillTest, InitReportsThreeStagesWithTheirKeys) {
  auto processor = make_learned(context_for(balance_agent(), "balance", Mode::Validating));
  // The capture is a fixture member and already runs during construction. The agent has no groups,
  // so no second processor mixes its own stages into the list.
  EXPECT_EQ(telemetry.subs("knackmill"), (Strings{"init-start", "init-base-complete", "init-complete"}));
  EXPECT_EQ(keys_of(telemetry.data("knackmill", "init-start")),
            (Strings{"skill_name", "skill_type", "is_remote", "is_training", "is_validating", "for_skill_group",
                     "sim_sensor_space", "action_space"}));
  Value base = telemetry.data("knackmill", "init-base-complete");
  EXPECT_EQ(keys_of(base), (Strings{"skill_name", "teacher_type", "teacher_is_remote", "perceptors_count", "perceptors",
                                    "skill_group_processors_count", "post_skill_group_processor"}));
  EXPECT_EQ(base.at("teacher_type"), Value("BalanceTeacher"));
  EXPECT_EQ(base.at("skill_group_processors_count"), Value(0));
  // The post-processor entry is present but null when the skill is first in no group, so readers
  // of the event can rely on the key.
  EXPECT_TRUE(base.at("post_skill_group_processor").is_null());
  EXPECT_EQ(keys_of(telemetry.data("knackmill", "init-complete")),
            (Strings{"skill_name", "filter_keys", "plexora_sensor_space", "filtered_plexora_sensor_space",
                     "observation_space", "action_mask_space"}));
  // BalanceTeacher keeps all four sensors; their order here is the order in which they are
  // flattened into the observation.
  EXPECT_EQ(processor->get_filter_keys(), (Strings{"x", "x_dot", "theta", "theta_dot"}));
}

// Every "knackmill" event of a learned skill, with its keys in order: a
// validating first skill of a group (its second skill learned too) through
// reset, execute and step, and inference on both policy kinds.
TEST_F(KnackmillTest, EveryEventCarriesItsKeysInOrder) {
  // The map sorts by event name, so this table fixes the order of keys inside an event but says
  // nothing about the order of the events.
  const std::map<std::string, Strings> expected = {
      {"init-start", {"skill_name", "skill_type", "is_remote", "is_training", "is_validating", "for_skill_group",
                      "sim_sensor_space", "action_space"}},
      {"init-base-complete", {"skill_name", "teacher_type", "teacher_is_remote", "perceptors_count", "perceptors",
                              "skill_group_processors_count", "post_skill_group_processor"}},
      {"init-complete", {"skill_name", "filter_keys", "plexora_sensor_space", "filtered_plexora_sensor_space",
                         "observation_space", "action_mask_space"}},
      {"process-sim-sensors-start", {"skill_name", "raw_sensors", "sim_action_mask", "previous_action"}},
      {"process-sim-sensors-complete", {"skill_name", "zorvan_sensors", "plexora_sensor_transformed",
                                        "filtered_observation", "action_mask", "filter_keys"}},
      {"process-action-start", {"skill_name", "raw_action", "unsquash_action", "for_skill_group",
                                "has_post_skill_group"}},
      {"process-action-teacher-transform", {"skill_name", "action_before_transform", "action_after_transform",
                                            "teacher_type"}},
      {"process-action-post-skill-group", {"skill_name", "post_processor_type", "action_before_post"}},
      {"process-action-post-skill-group-complete", {"skill_name", "action_after_post"}},
      {"execute-start", {"skill_name", "explore", "is_coordinated", "return_as_teacher_dict", "previous_action",
                         "action_space_type", "is_training", "is_validating"}},
      {"execute-action-validation-sample", {"skill_name", "sampled_action"}},
      {"execute-complete", {"skill_name", "raw_action", "processed_action", "teacher_reward", "teacher_success",
                            "teacher_terminated", "done", "has_coordinated_goal", "return_mode"}},
      {"step-start", {"skill_name", "sim_sensors", "sim_reward", "sim_terminated", "truncated", "action",
                      "info_keys"}},
      {"step-complete", {"skill_name", "zorvan_obs", "sensors_filtered", "teacher_reward", "teacher_success",
                         "teacher_terminated", "truncated", "teacher_type"}},
      {"reset-start", {"skill_name", "is_remote", "previous_done_state", "teacher_type", "perceptors_count"}},
      {"reset-complete", {"skill_name", "new_teacher_type"}},
  };
  // A group of two learned skills is needed to reach the two post-skill-group events, which a
  // skill on its own does not send.
  AgentPtr agent = agent_with(
      Value::list({Value::dict({{"name", "drift_left"}, {"teacher", "pilot.DriftLeftTeacher"}, {"action_space", discrete(2)}}),
                   Value::dict({{"name", "balance"}, {"teacher", "cartpole.BalanceTeacher"}, {"action_space", discrete(2)}})}),
      Value::list({Value::list({Value::dict({{"name", "drift_left"}}), Value::dict({{"name", "balance"}})})}));
  const Value sensors = cartpole(0.f, 0.f, 0.f, 0.f);
  auto first = make_learned(context_for(agent, "drift_left", Mode::Validating));
  first->reset();
  ExecuteArgs args;
  args.return_as_teacher_dict = true;
  // Validation mode yields the sampling event here; the model inference event is missing from the
  // table and is checked in the loop further down.
  first->_execute(sensors, args);
  first->step(sensors, 1.0, false, false, Value::dict(), Value(0));
  const std::set<std::string> seen = telemetry.expect_keys("knackmill", expected);
  // expect_keys compares the events that occurred and returns their names; this loop closes the
  // gap by demanding that all listed events did occur.
  for (const auto& [sub, keys] : expected) EXPECT_TRUE(seen.count(sub)) << sub;

  // The two policy classes report different keys: is_coordinated appears for TorchActionMask
  // alone, so both have to be run.
  for (const std::string module_class : {"TorchActionMask", "PPOTorchRLModule"}) {
    SCOPED_TRACE(module_class);
    AgentPtr alone = balance_agent();
    write_policy_checkpoint(alone, "balance", dir.path(), "", module_class);
    auto processor = make_learned(context_for(alone, "balance", Mode::Inference));
    telemetry.clear();
    processor->_execute(sensors);
    Value inference = telemetry.data("knackmill", "execute-action-model-inference");
    EXPECT_EQ(inference.at("model_type"), Value(module_class));
    EXPECT_EQ(keys_of(inference), module_class == "TorchActionMask"
                                      ? (Strings{"skill_name", "model_type", "explore", "is_coordinated", "raw_action"})
                                      : (Strings{"skill_name", "model_type", "explore", "raw_action"}));
  }
}

TEST_F(KnackmillTest, SensorPathFiltersFlattensAndReportsThreeEvents) {
  auto processor = make_learned(context_for(scripted_agent(), "scripted", Mode::Validating));
  telemetry.clear();
  // x_dot 1 and theta_dot -2 must vanish from the observation, which keeps x and theta in the
  // teacher's order.
  ProcessedSensors pass = processor->process_sim_sensors(cartpole(0.5f, 1.f, 0.1f, -2.f));
  EXPECT_EQ(keys_of(pass.obs), (Strings{"observation", "action_mask"}));
  // The teacher names x and theta only; the second result is its whole map.
  EXPECT_EQ(pass.obs.at("observation").as_array().to_doubles(), (std::vector<double>{0.5, 0.10000000149011612}));
  // The unfiltered map stays available beside the observation, since the teacher's verdicts may
  // need sensors the policy is not shown.
  EXPECT_EQ(keys_of(pass.zorvan_obs), (Strings{"x", "x_dot", "theta", "theta_dot"}));
  EXPECT_EQ(telemetry.names(), (Strings{"knackmill/process-sim-sensors-start", "base-skill-env/step-mask",
                                        "knackmill/process-sim-sensors-complete"}));
  EXPECT_EQ(keys_of(telemetry.data("knackmill", "process-sim-sensors-complete")),
            (Strings{"skill_name", "zorvan_sensors", "plexora_sensor_transformed", "filtered_observation",
                     "action_mask", "filter_keys"}));
  EXPECT_EQ(keys_of(telemetry.data("base-skill-env", "step-mask")),
            (Strings{"teacher_mask", "sim_action_mask", "combined_mask"}));
}

TEST_F(KnackmillTest, MasksCombineTeacherAndSimulatorUnlessTheActionSpaceIsCustom) {
  // The two masks are opposites, so each way of combining them gives a different result: both
  // together leave nothing, and either one alone shows its own 1.
  const Value sim_mask(NdArray::from_vector<float>({1.f, 0.f}));
  const Value teacher_mask(NdArray::from_vector<float>({0.f, 1.f}));
  struct Case {
    const char* name;
    Value teacher;
    bool custom_space;
    std::vector<double> combined;
  };
  // An action stays allowed when both masks allow it: {0, 1} with {1, 0} gives {0, 0}. A null mask
  // forbids nothing, so with a custom space and no teacher mask the outcome is {1, 1}.
  const Case cases[] = {
      {"teacher and simulator", teacher_mask, false, {0, 0}},
      {"simulator only", Value(), false, {1, 0}},
      {"custom action space ignores the simulator", teacher_mask, true, {0, 1}},
      {"nothing", Value(), true, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script.mask = c.teacher;
    AgentPtr agent = scripted_agent();
    if (!c.custom_space) {
      auto skill = agent->get_node_by_name("scripted");
      // Clearing the custom space and setting the same Discrete(2) as the ordinary one changes
      // nothing but the custom mark, so the difference between the rows comes from that mark.
      skill->set_custom_action_space(nullptr);
      skill->set_action_space(zorvan_core::Discrete::make(2));
    }
    auto processor = make_learned(context_for(agent, "scripted", Mode::Validating));
    telemetry.clear();
    Value combined = processor->compute_action_mask(Value::dict(), sim_mask, Value());
    // fit_mask brings the result into the action space's own layout, so all four rows can be
    // compared as plain numbers.
    EXPECT_EQ(processor->get_action_space()->fit_mask(combined).to_doubles(), c.combined);
    Value event = telemetry.data("base-skill-env", "step-mask");
    if (c.custom_space) {
      // The event shows the mask that was used in the simulator's place, not the {1, 0} that was
      // passed in.
      EXPECT_EQ(event.at("sim_action_mask"), processor->get_no_action_mask());
    }
  }
}

TEST_F(KnackmillTest, StepGivesSixItemsForEverySuccessAndTermination) {
  auto processor = make_learned(context_for(scripted_agent(), "scripted", Mode::Validating));
  struct Case {
    bool success, terminated, done;
  };
  // done is true as soon as success or termination is; the four rows are the whole truth table.
  const Case cases[] = {{true, false, true}, {false, true, true}, {false, false, false}, {true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.success) + "/" + std::to_string(c.terminated));
    script.success = c.success;
    script.terminated = c.terminated;
    script.reward_scale = 2.0;
    telemetry.clear();
    const Value info = Value::dict({{"steps", 3}, {"action_mask", NdArray::from_vector<float>({1.f, 0.f})}});
    // The simulator's termination enters no verdict.
    KnackmillStepResult r = processor->step(cartpole(0.f, 0.f, 0.f, 0.f), 1.5, true, false, info, Value(1));
    // Bound by position, so the order of the six results is part of what is tested; the first two
    // rows would expose success and terminated being swapped.
    auto& [obs, zorvan_obs, reward, success, terminated, done] = r;
    EXPECT_EQ(keys_of(obs), (Strings{"observation", "action_mask"}));
    EXPECT_EQ(keys_of(zorvan_obs), (Strings{"x", "x_dot", "theta", "theta_dot"}));
    // 1.5 from the simulator times the scale 2.0 set above, with no offset.
    EXPECT_DOUBLE_EQ(reward, 3.0);
    EXPECT_EQ(success, c.success);
    EXPECT_EQ(terminated, c.terminated);
    EXPECT_EQ(done, c.done);
    EXPECT_EQ(script.last_action, Value(1));
    EXPECT_EQ(telemetry.subs("knackmill"), (Strings{"step-start", "process-sim-sensors-start",
                                                    "process-sim-sensors-complete", "step-complete"}));
    // The event lists the keys of the information map in their order and leaves out the values.
    EXPECT_EQ(telemetry.data("knackmill", "step-start").at("info_keys"), Value::list({"steps", "action_mask"}));
    Value complete = telemetry.data("knackmill", "step-complete");
    EXPECT_EQ(keys_of(complete), (Strings{"skill_name", "zorvan_obs", "sensors_filtered", "teacher_reward",
                                          "teacher_success", "teacher_terminated", "truncated", "teacher_type"}));
    // This entry follows done: it is true in the first row although the truncated argument is
    // false in all rows.
    EXPECT_EQ(complete.at("truncated"), Value(c.done));
  }
}

TEST_F(KnackmillTest, ExecuteRunsItsStagesInOrderAndFillsTheTeacherDictionary) {
  script.terminated = true;
  auto processor = make_learned(context_for(scripted_agent(), "scripted", Mode::Validating));
  telemetry.clear();
  ExecuteArgs args;
  // The previous action is handed to the teacher during the step stage, which runs before a new
  // action is sampled. The dictionary therefore pairs the verdict on the last transition with the
  // next action.
  args.previous_action = Value(0);
  args.return_as_teacher_dict = true;
  Value teacher_dict = processor->_execute(cartpole(0.f, 0.f, 0.f, 0.f), args);
  // The sensor stage appears twice, once for execute itself and once inside step, so
  // transform_sensors runs twice per call. Teachers that count or accumulate there must allow for
  // it.
  EXPECT_EQ(telemetry.names(),
            (Strings{"knackmill/execute-start", "knackmill/process-sim-sensors-start", "base-skill-env/step-mask",
                     "knackmill/process-sim-sensors-complete", "knackmill/step-start",
                     "knackmill/process-sim-sensors-start", "base-skill-env/step-mask",
                     "knackmill/process-sim-sensors-complete", "knackmill/step-complete",
                     "knackmill/execute-action-validation-sample", "knackmill/process-action-start",
                     "knackmill/process-action-teacher-transform", "knackmill/execute-complete"}));
  EXPECT_EQ(keys_of(teacher_dict), (Strings{"state", "raw_action", "action", "reward", "success", "terminated"}));
  // A learned skill reports its reward as a double even when it is 0, unlike a controller skill,
  // whose dictionary carries the integer 0.
  EXPECT_TRUE(teacher_dict.at("reward").is_double());
  EXPECT_EQ(teacher_dict.at("terminated"), Value(true));
  // The teacher's termination is kept in the processor after the call and stays until a reset.
  EXPECT_TRUE(processor->is_done());
  // The teacher judged the transition the previous action caused.
  EXPECT_EQ(script.last_action, Value(0));
  EXPECT_EQ(keys_of(telemetry.data("knackmill", "execute-complete")),
            (Strings{"skill_name", "raw_action", "processed_action", "teacher_reward", "teacher_success",
                     "teacher_terminated", "done", "has_coordinated_goal", "return_mode"}));
  EXPECT_EQ(telemetry.data("knackmill", "execute-complete").at("return_mode"), Value("teacher_dict"));

  // A new episode: a fresh local teacher and done cleared.
  auto before = processor->get_teacher();
  // Separates the reset's events from those of the execution above.
  telemetry.clear();
  processor->reset();
  EXPECT_NE(processor->get_teacher(), before);
  EXPECT_FALSE(processor->is_done());
  // reset-start is sent before the flag is cleared and so still shows how the last episode ended.
  EXPECT_EQ(telemetry.data("knackmill", "reset-start").at("previous_done_state"), Value(true));
  EXPECT_EQ(telemetry.data("knackmill", "reset-complete").at("new_teacher_type"), Value("ScriptedTeacher"));
}

TEST_F(KnackmillTest, ACoordinatedGoalAddsTheIndividualRewardsLast) {
  // _execute has no simulator reward to pass on and uses 0, so the teacher's reward becomes 0 *
  // 1.0 + 0.25 = 0.25. The offset keeps it apart from the bare simulator reward.
  script.reward_offset = 0.25;
  AgentPtr agent = agent_with(Value::list({Value::dict({{"name", "scripted"},
                                                        {"teacher", "knackmill_test.ScriptedTeacher"},
                                                        {"action_space", discrete(2)},
                                                        {"coordinated_goal", true}})}));
  auto processor = make_learned(context_for(agent, "scripted", Mode::Validating));
  const Value sensors = cartpole(0.3f, 0.f, 0.f, 0.f);
  ExecuteArgs args;
  args.return_as_teacher_dict = true;
  Value d = processor->_execute(sensors, args);
  EXPECT_EQ(keys_of(d), (Strings{"state", "raw_action", "action", "reward", "success", "terminated",
                                 "coordinated_reward"}));
  // The individual rewards get 0.25 as their input and the scripted teacher doubles it under "me",
  // giving 0.5.
  EXPECT_EQ(d.at("coordinated_reward"), Value::dict({{"me", 0.5}}));
  // Asked with the step's teacher reward and the action handed on.
  EXPECT_EQ(script.individual_args.at(1), d.at("action"));
  EXPECT_EQ(script.individual_args.at(2), Value(0.25));
  EXPECT_EQ(script.individual_args.at(0).at("x"), sensors.at("x"));
  // Asked whether or not the dictionary is wanted.
  processor->_execute(sensors);
  // One call from each of the two executions.
  EXPECT_EQ(script.individual_calls, 2);
}

TEST_F(KnackmillTest, ValidationSamplesReachTheSimulatorUnsquashedOnce) {
  // A sample is already a member of [0, 10]; mapping it again as a policy
  // output would clip it to the bounds.
  auto processor = make_learned(context_for(
      scripted_agent(Value::dict({{"type", "Box"}, {"low", 0.0}, {"high", 10.0}, {"shape", Value::list({1})}})),
      "scripted", Mode::Validating));
  ExecuteArgs args;
  args.return_as_teacher_dict = true;
  // Samples vary, and a single one could fall where a second mapping changes nothing; several
  // draws make such a mistake much harder to miss.
  for (int i = 0; i < 8; ++i) {
    Value d = processor->_execute(cartpole(0.f, 0.f, 0.f, 0.f), args);
    // Equality of raw and processed action is the real check: for validation samples the
    // unsquashing step has to be skipped.
    EXPECT_EQ(d.at("action"), d.at("raw_action"));
    const double a = d.at("action").as_array().get(0);
    EXPECT_TRUE(a >= 0.0 && a <= 10.0) << a;
  }
}

TEST_F(KnackmillTest, PolicyActionsKeepTheirShapeAndExploreIsOffForDiscreteSpaces) {
  struct Case {
    const char* name;
    Value space;
    // The empty shape serves as the marker for Discrete, whose action is an integer and has no
    // array shape.
    zorvan_core::Shape shape;  // empty: a discrete index
  };
  // The Box of one guards against a one-element array collapsing into a bare number, which would
  // no longer be a member of its space.
  const Case cases[] = {
      {"Box of two", Value::dict({{"type", "Box"}, {"low", -1.0}, {"high", 1.0}, {"shape", Value::list({2})}}), {2}},
      {"Box of one", Value::dict({{"type", "Box"}, {"low", -1.0}, {"high", 1.0}, {"shape", Value::list({1})}}), {1}},
      {"Discrete", discrete(3), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentPtr agent = scripted_agent(c.space);
    // The policy must match the space of this row, so it is written anew for each agent, and
    // before the processor that loads it.
    write_policy_checkpoint(agent, "scripted", dir.path());
    auto processor = make_learned(context_for(agent, "scripted", Mode::Inference));
    telemetry.clear();
    ExecuteArgs args;
    args.explore = true;
    args.return_as_teacher_dict = true;
    Value d = processor->_execute(cartpole(0.1f, 0.f, 0.f, 0.f), args);
    const Value& raw = d.at("raw_action");
    if (c.shape.empty()) {
      EXPECT_TRUE(raw.is_int());
    } else {
      ASSERT_TRUE(raw.is_array());
      EXPECT_EQ(raw.as_array().shape(), c.shape);
      EXPECT_EQ(d.at("action").as_array().shape(), c.shape);
    }
    EXPECT_TRUE(processor->get_action_space()->contains(d.at("action")));
    // execute-start records what the caller asked for, while the inference event records what was
    // used. For Discrete they differ: true is requested and false is applied.
    EXPECT_EQ(telemetry.data("knackmill", "execute-start").at("explore"), Value(true));
    EXPECT_EQ(telemetry.data("knackmill", "execute-action-model-inference").at("explore"),
              Value(!c.shape.empty()));
  }
}

// The corridor walk: the teacher masks "stay", the simulator the walls.
TEST_F(KnackmillTest, LoadedPolicyNeverPicksAMaskedAction) {
  AgentPtr agent = masked_agent();
  // A precondition: with a custom action space the simulator's mask would be ignored, and the rows
  // with a wall would test nothing.
  ASSERT_FALSE(agent->get_node_by_name("walk")->has_custom_action_space());
  write_policy_checkpoint(agent, "walk", dir.path());
  auto processor = make_learned(context_for(agent, "walk", Mode::Inference));
  // Unmasked, the policy would always stay (1), then go left (0).
  steer(processor->get_model(), {5.f, 10.f, -10.f});
  // Bars index 0, the move to the left. The teacher bars index 1, so together they leave index 2
  // as the only choice.
  const Value wall_on_the_left(NdArray::from_vector<float>({0.f, 1.f, 1.f}));
  struct Case {
    const char* name;
    float position;
    Value sim_mask;
    int64_t expected;
  };
  // With stay barred, left wins with 5 over -10. With left barred as well, right is taken despite
  // its -10, so a mask overrules the scores however large their gap.
  const Case cases[] = {
      {"teacher's mask alone: stay is off", 0.f, Value(), masked::MaskedSim::kLeft},
      {"both masks: stay and the wall are off", 0.f, wall_on_the_left, masked::MaskedSim::kRight},
      {"open corridor", 3.f, Value(NdArray::from_vector<float>({1.f, 1.f, 1.f})), masked::MaskedSim::kLeft},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecuteArgs args;
    args.sim_action_mask = c.sim_mask;
    EXPECT_EQ(processor->_execute(corridor(c.position, 5.f), args), Value(c.expected));
  }

  // An episode on the example's simulator: no step is ever refused.
  masked::MaskedSim sim(Value::dict({{"length", 4}}));
  // The seed makes the start of the episode repeatable.
  zorvan_core::sim::ResetResult first = sim.reset({.seed = 1, .options = Value()});
  Value sensors = first.sensors, info = first.info;
  // The loop has an upper bound because the steered policy prefers going left and need not end the
  // episode by itself.
  for (int step = 0; step < 8; ++step) {
    ExecuteArgs args;
    // The mask comes from the same reset or step as the sensors. A mask from an earlier position
    // could allow a move into a wall, so both are updated together at the end of the loop.
    args.sim_action_mask = info.at("action_mask");
    Value action = processor->_execute(sensors, args);
    EXPECT_NE(action, Value(masked::MaskedSim::kStay));
    zorvan_core::sim::StepResult r = sim.step(action);
    EXPECT_EQ(r.info.at("invalid_action"), Value(false)) << "step " << step;
    if (r.terminated) break;
    sensors = r.sensors;
    info = r.info;
  }
}

TEST_F(KnackmillTest, ObservationsOutsideTheirSpaceAreRefused) {
  // The override is applied in transform_sensors, so the raw reading is within bounds and it is
  // the teacher's output that fails the check.
  script.x_override = 100.0;  // the cart position's space is +-4.8
  auto processor = make_learned(context_for(scripted_agent(), "scripted", Mode::Validating));
  telemetry.clear();
  try {
    processor->process_sim_sensors(cartpole(0.f, 0.f, 0.f, 0.f));
    // FAIL records the failure and returns from the test; it does not throw by default, so the
    // catch below cannot hide it.
    FAIL() << "expected the observation check to fail";
  } catch (const zorvan_core::ValueError& e) {
    // rfind with position 0 can match at the very start only, which makes it a prefix test.
    EXPECT_EQ(std::string(e.what()).rfind("Filtered sensors ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find(" not in observation space Dict("), std::string::npos) << e.what();
  }
  // The completion event precedes the check.
  EXPECT_EQ(telemetry.count("knackmill", "process-sim-sensors-complete"), 1u);
}

TEST_F(KnackmillTest, ANullSensorMapNamesTheSkill) {
  script.null_transform = true;
  auto processor = make_learned(context_for(scripted_agent(), "scripted", Mode::Validating));
  try {
    processor->process_sim_sensors(cartpole(0.f, 0.f, 0.f, 0.f));
    FAIL() << "expected an error";
  } catch (const zorvan_core::Error& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("Sensor values is 'None' (original: None, filter space: Dict(", 0), 0u) << what;
    // Takes as many characters from the end as the suffix is long, so the skill's name is checked
    // to close the message; the space between prefix and suffix is left open.
    EXPECT_EQ(what.substr(what.size() - std::string(") for skill 'scripted").size()), ") for skill 'scripted")
        << what;
  }
}

TEST_F(KnackmillTest, NameFallsBackToTheSkillName) {
  struct Case {
    std::optional<std::string> name;
    std::string expected;
  };
  // An empty name counts as given and is kept; the fallback applies only when the name is absent.
  const Case cases[] = {{std::nullopt, "scripted"}, {"scripted-2", "scripted-2"}, {"", ""}};
  AgentPtr agent = scripted_agent();
  for (const auto& c : cases) {
    KnackmillContext context = context_for(agent, "scripted", Mode::Validating);
    context.name = c.name;
    auto processor = make_learned(context);
    EXPECT_EQ(processor->get_name(), c.expected);
    // The context's name is a label: the skill name, which identifies the skill, stays the same in
    // all rows.
    EXPECT_EQ(processor->get_skill_name(), "scripted");
  }
}

TEST_F(KnackmillTest, FailingPerceptorResetIsLoggedAndTheOthersStillReset) {
  // The failing one is listed first, so the second counter can reach 1 only if the exception does
  // not end the loop.
  Value perceptors = Value::list({Value::dict({{"name", "flaky"}, {"impl", "knackmill_test.FailingPerceptor"}}),
                                  Value::dict({{"name", "counter"}, {"impl", "knackmill_test.CountingPerceptor"}})});
  auto processor = make_learned(context_for(scripted_agent(discrete(2), perceptors), "scripted", Mode::Validating));
  ASSERT_EQ(processor->get_perceptors().size(), 2u);
  // The perceptors' readings, "noise" and "count", are appended after the simulator's sensors, and
  // ScriptedTeacher passes them through unchanged.
  EXPECT_EQ(keys_of(processor->process_sim_sensors(cartpole(0, 0, 0, 0)).zorvan_obs),
            (Strings{"x", "x_dot", "theta", "theta_dot", "noise", "count"}));
  LogCapture log;
  telemetry.clear();
  processor->reset();
  EXPECT_EQ(perceptor_resets().failing, 1);
  EXPECT_EQ(perceptor_resets().counting, 1);
  // A perceptor that fails must not leave the reset half done: the flag is cleared and the
  // completion event is sent all the same.
  EXPECT_FALSE(processor->is_done());
  EXPECT_EQ(telemetry.count("knackmill", "reset-complete"), 1u);
  EXPECT_NE(log.text().find("warning"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("perceptor link down"), std::string::npos) << log.text();
}

TEST_F(KnackmillTest, ContextWithExternalPerceptorsGetsNone) {
  Value perceptors = Value::list({Value::dict({{"name", "counter"}, {"impl", "knackmill_test.CountingPerceptor"}})});
  KnackmillContext context = context_for(scripted_agent(discrete(2), perceptors), "scripted", Mode::Validating);
  // For callers that run the perceptors themselves and pass in sensors already extended; running
  // them here too would compute the same readings twice.
  context.perceptors_handled_externally = true;
  EXPECT_TRUE(make_learned(context)->get_perceptors().empty());
}

TEST_F(KnackmillTest, SkillWithoutActionSpaceCannotBeBuilt) {
  AgentPtr agent = scripted_agent();
  auto skill = agent->get_node_by_name("scripted");
  // Both the custom and the ordinary space have to go, since either one would serve as the action
  // space.
  skill->set_custom_action_space(nullptr);
  skill->set_action_space(SpacePtr());
  try {
    // Built directly and not through make_knackmill, so the error is known to come from the
    // constructor of this class.
    Knackmill processor(context_for(agent, "scripted", Mode::Inference));
    FAIL() << "expected an error";
  } catch (const zorvan_core::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Unable to make a DRL Knackmill without an action space.", 0), 0u);
  }
}

TEST_F(KnackmillTest, RemoteTeacherComesFromTheNetworkManagerItTravelsWith) {
  zorvan_core::network::NetworkMgrConfig config;
  config.remote_address = "inproc";  // the registered teacher, in this process
  auto shared = std::make_shared<zorvan_core::network::NetworkMgr>(config);
  auto handle = actor::NetworkMgrActor::create_actor(config);
  struct Case {
    const char* name;
    // std::any lets the context carry either form; the processor has to recognise both the shared
    // manager and the actor handle and get a teacher from either.
    std::any network_mgr;
  };
  const Case cases[] = {{"manager", shared}, {"actor handle", handle}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentPtr agent = balance_agent();
    agent->get_node_by_name("balance")->set_remote(true);
    KnackmillContext context = context_for(agent, "balance", Mode::Validating);
    context.network_mgr = c.network_mgr;
    auto processor = make_learned(context);
    // The skill is marked remote, so the processor must hold a client object here and not the
    // local BalanceTeacher.
    TeacherPtr remote = processor->get_skill_teacher();
    ASSERT_TRUE(remote);
    EXPECT_EQ(zorvan_core::short_type_name(typeid(*remote)), "RemoteTeacherClient");
    EXPECT_TRUE(processor->_execute(cartpole(0.f, 0.f, 0.f, 0.f)).is_int());
    // A remote teacher is told to start over, not replaced.
    processor->reset();
    // The opposite of the local case, where a reset creates a new teacher: here the same client
    // object stays in use.
    EXPECT_EQ(processor->get_teacher(), remote);
  }
  // Ends the actor once both rows are done; the remaining checks use the shared manager or none.
  handle.terminate();

  // A remote perceptor is asked for by its plug-in URL, which only a dotted
  // reference makes.
  {
    // The reference contains slashes and no dotted module path, so it is rejected while the
    // processor is built, before it could become part of a URL.
    Value perceptors = Value::list({Value::dict({{"name", "cam"}, {"impl", "cam/../../x"}, {"remote", true}})});
    KnackmillContext context = context_for(scripted_agent(discrete(2), perceptors), "scripted", Mode::Validating);
    context.network_mgr = shared;
    try {
      make_knackmill(context);
      ADD_FAILURE() << "expected an error";
    } catch (const zorvan_core::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("is no implementation reference"), std::string::npos) << e.what();
    }
  }

  AgentPtr agent = balance_agent();
  // This context carries no network manager, and a remote teacher cannot be reached without one;
  // the error comes at construction and not at the first step.
  agent->get_node_by_name("balance")->set_remote(true);
  try {
    make_knackmill(context_for(agent, "balance", Mode::Validating));
    FAIL() << "expected an error";
  } catch (const zorvan_core::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("needs a network manager"), std::string::npos) << e.what();
  }
}

// Skill groups: the second skill reads the first's action as a sensor; the
// first hands its action to the second and sends the second's on.
TEST_F(KnackmillTest, SkillGroupWithALearnedSecondSkill) {
  AgentPtr agent = agent_with(
      Value::list({Value::dict({{"name", "lean"}, {"controller", "pilot.CatchController"}, {"action_space", discrete(2)}}),
                   Value::dict({{"name", "balance"}, {"teacher", "cartpole.BalanceTeacher"}, {"action_space", discrete(2)}})}),
      Value::list({Value::list({Value::dict({{"name", "lean"}}), Value::dict({{"name", "balance"}})})}));
  // Theta is 0.1, for which the catch controller answers 1; the checks on the group action rely on
  // that number.
  const Value leaning_right = cartpole(0.f, 0.f, 0.1f, 0.f);

  auto second = make_learned(context_for(agent, "balance", Mode::Validating));
  // The second member holds a processor for the first, because it needs the first one's action to
  // complete its own sensors.
  ASSERT_EQ(second->get_skill_group_knackmills().size(), 1u);
  EXPECT_EQ(second->get_skill_group_knackmills()[0]->type_name(), "Knackhelm");
  EXPECT_TRUE(second->get_skill_group_knackmills()[0]->get_context().for_skill_group);
  // The action is filed under the skill's name, "lean", next to the ordinary sensors.
  EXPECT_EQ(second->process_sim_sensors(leaning_right).zorvan_obs.at("lean"), Value(1));

  KnackrootPtr first = make_knackmill(context_for(agent, "lean", Mode::Validating));
  ASSERT_TRUE(first->get_post_skill_group_knackmill());
  EXPECT_EQ(first->get_post_skill_group_knackmill()->type_name(), "Knackmill");
  telemetry.clear();
  Value action = first->_execute(leaning_right);
  // The controller's own choice went to the learned skill as its previous
  // action; the learned skill's action is what the group sends on.
  EXPECT_EQ(telemetry.data("controller", "compute-single-action").at("action"), Value(1));
  EXPECT_EQ(telemetry.data("knackmill", "execute-start").at("previous_action"), Value(1));
  // The controller's execute event reports the action after the hand-over, whereas
  // compute-single-action reports the choice before it.
  EXPECT_EQ(telemetry.data("controller", "execute").at("action"), action);
  EXPECT_EQ(telemetry.data("knackmill", "execute-complete").at("processed_action"), action);
}

// Groups (lean, balance), (drift_left, balance), (lean, drift_left): balance
// is second twice, lean first twice, drift_left first once and second once.
TEST_F(KnackmillTest, SkillGroupProcessorsFollowTheGroupsInOrder) {
  auto member = [](const char* name) { return Value::dict({{"name", name}}); };
  AgentPtr agent = agent_with(
      Value::list({Value::dict({{"name", "lean"}, {"controller", "pilot.CatchController"}, {"action_space", discrete(2)}}),
                   Value::dict({{"name", "drift_left"}, {"teacher", "pilot.DriftLeftTeacher"}, {"action_space", discrete(2)}}),
                   Value::dict({{"name", "balance"}, {"teacher", "cartpole.BalanceTeacher"}, {"action_space", discrete(2)}})}),
      Value::list({Value::list({member("lean"), member("balance")}),
                   Value::list({member("drift_left"), member("balance")}),
                   Value::list({member("lean"), member("drift_left")})}));
  auto context = [&](const char* skill) {
    KnackmillContext c = context_for(agent, skill, Mode::Validating);
    // Mode::Validating sets is_validating; setting is_training on top lets one context show that
    // grouped processors drop the training flag and keep the validating one.
    c.is_training = true;
    // A plain string is enough: std::any carries it unchanged, and finding the same text in the
    // grouped processors proves that the handle is passed on.
    c.network_mgr = std::string("network-manager-handle");
    return c;
  };
  auto names = [](const std::vector<KnackrootPtr>& processors) {
    Strings out;
    for (const auto& p : processors) out.push_back(p->get_skill_name());
    return out;
  };

  auto balance = make_learned(context("balance"));
  // Both groups in which balance comes second contribute a processor, in the order the groups are
  // listed.
  EXPECT_EQ(names(balance->get_skill_group_knackmills()), (Strings{"lean", "drift_left"}));
  // balance is first in no group, so there is nothing to hand its action to.
  EXPECT_FALSE(balance->get_post_skill_group_knackmill());
  for (const auto& grouped : balance->get_skill_group_knackmills()) {
    SCOPED_TRACE(grouped->get_skill_name());
    const KnackmillContext& c = grouped->get_context();
    EXPECT_FALSE(c.is_training);
    EXPECT_TRUE(c.is_validating);
    EXPECT_TRUE(c.for_skill_group);
    ASSERT_TRUE(c.network_mgr_as<std::string>());
    EXPECT_EQ(*c.network_mgr_as<std::string>(), "network-manager-handle");
    // Grouped processors build no groups of their own.
    EXPECT_TRUE(grouped->get_skill_group_knackmills().empty());
    EXPECT_FALSE(grouped->get_post_skill_group_knackmill());
  }

  KnackrootPtr lean = make_knackmill(context("lean"));
  EXPECT_TRUE(lean->get_skill_group_knackmills().empty());
  ASSERT_TRUE(lean->get_post_skill_group_knackmill());
  // lean is first in two groups, before balance and before drift_left. A processor has room for
  // one follower, and the later group determines it.
  EXPECT_EQ(lean->get_post_skill_group_knackmill()->get_skill_name(), "drift_left");

  // drift_left sits on both sides: lean acts before it in the third group and balance after it in
  // the second, and the two roles do not interfere.
  auto drift = make_learned(context("drift_left"));
  EXPECT_EQ(names(drift->get_skill_group_knackmills()), (Strings{"lean"}));
  ASSERT_TRUE(drift->get_post_skill_group_knackmill());
  EXPECT_EQ(drift->get_post_skill_group_knackmill()->get_skill_name(), "balance");
}

TEST_F(KnackmillTest, SkillGroupOfTwoLearnedSkillsPassesTheGroupAction) {
  AgentPtr agent = agent_with(
      Value::list({Value::dict({{"name", "drift_left"}, {"teacher", "pilot.DriftLeftTeacher"}, {"action_space", discrete(2)}}),
                   Value::dict({{"name", "balance"}, {"teacher", "cartpole.BalanceTeacher"}, {"action_space", discrete(2)}})}),
      Value::list({Value::list({Value::dict({{"name", "drift_left"}}), Value::dict({{"name", "balance"}})})}));
  auto first = make_learned(context_for(agent, "drift_left", Mode::Validating));
  telemetry.clear();
  ExecuteArgs args;
  args.return_as_teacher_dict = true;
  Value d = first->_execute(cartpole(0.f, 0.f, 0.f, 0.f), args);
  EXPECT_EQ(telemetry.count("knackmill", "process-action-post-skill-group"), 1u);
  Value after = telemetry.data("knackmill", "process-action-post-skill-group-complete").at("action_after_post");
  // The dictionary's action is the one that came back from the second skill, not the first skill's
  // own.
  EXPECT_EQ(d.at("action"), after);
  // The second skill ran as a group member with the first's action.
  Value second_start = telemetry.data("knackmill", "execute-start", 1);
  EXPECT_EQ(second_start.at("return_as_teacher_dict"), Value(true));
  EXPECT_EQ(second_start.at("previous_action"),
            telemetry.data("knackmill", "process-action-post-skill-group").at("action_before_post"));
}

// Two learned skills in one group train from scratch: while one trains, a
// sibling without a checkpoint acts as it does in validation instead of
// failing to load; once the sibling has a checkpoint, its policy acts.
TEST_F(KnackmillTest, AnUntrainedGroupSiblingActsAsInValidationWhileItsOwnerTrains) {
  AgentPtr agent = agent_with(
      Value::list({Value::dict({{"name", "drift_left"}, {"teacher", "pilot.DriftLeftTeacher"}, {"action_space", discrete(2)}}),
                   Value::dict({{"name", "balance"}, {"teacher", "cartpole.BalanceTeacher"}, {"action_space", discrete(2)}})}),
      Value::list({Value::list({Value::dict({{"name", "drift_left"}}), Value::dict({{"name", "balance"}})})}));
  // These folders are not created, so both skills have a checkpoint location that holds nothing
  // yet, as at the start of a first training run.
  for (const char* skill : {"drift_left", "balance"})
    agent->get_node_by_name(skill)->set_checkpoint_uri((dir.path() / "not-yet" / skill).string());

  KnackrootPtr first = make_knackmill(context_for(agent, "drift_left", Mode::Training));
  ASSERT_TRUE(first->get_post_skill_group_knackmill());
  // The owner is training, but its follower is switched to validating, which gives it a way to act
  // without a policy.
  EXPECT_TRUE(first->get_post_skill_group_knackmill()->get_context().is_validating);
  const Value sensors = cartpole(0.f, 0.f, 0.f, 0.f);
  const ProcessedSensors pass = std::dynamic_pointer_cast<Knackmill>(first)->process_sim_sensors(sensors);
  // Called directly because a training processor has no model and _execute would throw. The
  // owner's action 1 is supplied by hand; the sibling samples its answer, so only membership in
  // the space can be checked.
  const Value action = first->process_action(sensors, pass.zorvan_obs, Value(1));
  EXPECT_TRUE(zorvan_core::Discrete::make(2)->contains(action)) << zorvan_core::py_repr(action);

  KnackrootPtr second = make_knackmill(context_for(agent, "balance", Mode::Training));
  ASSERT_EQ(second->get_skill_group_knackmills().size(), 1u);
  // The fallback works in the other direction too, when the untrained sibling comes before the
  // skill being trained.
  EXPECT_TRUE(second->get_skill_group_knackmills()[0]->get_context().is_validating);

  // Inference needs the policies; a missing one is still an error there.
  EXPECT_THROW(make_knackmill(context_for(agent, "drift_left", Mode::Inference)), zorvan_core::Error);

  // Also records the new location on the agent's skill, which is how the next processor finds it.
  write_policy_checkpoint(agent, "balance", dir.path());
  // Built again, since the choice between sampling and policy is made at construction; the earlier
  // processor would go on sampling.
  first = make_knackmill(context_for(agent, "drift_left", Mode::Training));
  const KnackmillContext& trained = first->get_post_skill_group_knackmill()->get_context();
  EXPECT_FALSE(trained.is_validating);
  // With both flags off the sibling is in inference and acts through the model checked below.
  EXPECT_FALSE(trained.is_training);
  EXPECT_TRUE(std::dynamic_pointer_cast<Knackmill>(first->get_post_skill_group_knackmill())->get_model());
}

// A sibling counts as trained only when its policy loads: an empty folder,
// a folder of other files or a checkpoint that does not load leave it
// acting as in validation while its owner trains.
TEST_F(KnackmillTest, AGroupSiblingIsTrainedOnlyWhenItsCheckpointLoads) {
  AgentPtr agent = agent_with(
      Value::list({Value::dict({{"name", "drift_left"}, {"teacher", "pilot.DriftLeftTeacher"}, {"action_space", discrete(2)}}),
                   Value::dict({{"name", "balance"}, {"teacher", "cartpole.BalanceTeacher"}, {"action_space", discrete(2)}})}),
      Value::list({Value::list({Value::dict({{"name", "drift_left"}}), Value::dict({{"name", "balance"}})})}));
  write_policy_checkpoint(agent, "balance", dir.path() / "trained");
  // Saved now, because the loop overwrites the skill's location in each round and the last row
  // needs this one again.
  const std::string trained_location = agent->get_node_by_name("balance")->get_checkpoint_uri();

  struct Case {
    const char* name;
    // A function, so each folder is made when its row runs and not while the table is being built.
    std::function<std::string()> location;  // the sibling's checkpoint location
    bool trained;
    // The first two rows hold no checkpoint at all, which is normal before training and stays
    // silent. In the third, a checkpoint file exists but cannot be read, and falling back without
    // a word would hide a damaged policy.
    bool warned;  // a checkpoint that does not load is named in a warning
  };
  const Case cases[] = {
      {"empty folder",
       [&] {
         const fs::path d = dir.path() / "empty" / "balance";
         fs::create_directories(d);
         return d.string();
       },
       false, false},
      {"folder of other files",
       [&] {
         const fs::path d = dir.path() / "others";
         fs::create_directories(d / "notes");
         std::ofstream(d / "README.txt") << "not a checkpoint";
         return d.string();
       },
       false, false},
      {"checkpoint that does not load",
       [&] {
         const fs::path d = dir.path() / "broken";
         fs::create_directories(d);
         std::ofstream(d / "checkpoint.json") << "{not json";
         return d.string();
       },
       false, true},
      {"loadable checkpoint", [&] { return trained_location; }, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before building, as the location is examined during construction.
    agent->get_node_by_name("balance")->set_checkpoint_uri(c.location());
    // Opened before make_knackmill, because the warning is written while the sibling's processor
    // is being created.
    LogCapture log;
    KnackrootPtr first = make_knackmill(context_for(agent, "drift_left", Mode::Training));
    ASSERT_TRUE(first->get_post_skill_group_knackmill());
    EXPECT_EQ(first->get_post_skill_group_knackmill()->get_context().is_validating, !c.trained);
    // The model and the mode must agree: a sibling without a policy validates, and one with a
    // loaded policy does not.
    EXPECT_EQ(std::dynamic_pointer_cast<Knackmill>(first->get_post_skill_group_knackmill())->get_model() != nullptr,
              c.trained);
    EXPECT_EQ(log.text().find("does not load") != std::string::npos, c.warned) << log.text();
  }
}

TEST_F(KnackmillTest, StepRefusesAnInformationThatIsNoMap) {
  auto processor = make_learned(context_for(scripted_agent(), "scripted", Mode::Validating));
  // Null, a list and a string. The list even contains the word "action_mask", so a mere search for
  // that name would wrongly accept it.
  for (const Value& info : {Value(), Value::list({"action_mask"}), Value("info")}) {
    SCOPED_TRACE(zorvan_core::py_repr(info));
    telemetry.clear();
    EXPECT_THROW(processor->step(cartpole(0.f, 0.f, 0.f, 0.f), 0.0, false, false, info, Value()),
                 zorvan_core::TypeError);
    // "step-start" recorded the information's text before the refusal.
    EXPECT_EQ(telemetry.subs("knackmill"), (Strings{"step-start"}));
    // For a map this entry is the list of its keys; for anything else it falls back to the printed
    // value, so the event still shows what was passed.
    EXPECT_EQ(telemetry.data("knackmill", "step-start").at("info_keys"), Value(zorvan_core::py_str(info)));
  }
}

}  // namespace
}  // namespace zorvan_train::knackmills
