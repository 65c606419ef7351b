// ZorvanEnv over scripted in-process simulators: construction and its
// failures, the termination and success-counter rule, the step limit, the
// end frame, the keys of every event, selectors, warm-up with retries,
// tasks and scenarios, and close.
#include "zorvan_train/env/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zorvan_core/errors.h"
#include "zorvan_core/json.h"
#include "zorvan_train/env/env_fixtures.h"

namespace zorvan_train::env {
namespace {

using namespace zorvan_train::env::testing;  // NOLINT: the environment fixtures
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using zorvan_core::network::SimStatus;

// Runs the callable and returns the message of an exception of type E, copied out before the
// exception object goes. An exception of another type isn't caught and fails the test by itself.
// When nothing is thrown, the fixed text makes the comparison at the call fail with a readable
// message.
template <typename E, typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

// Gives each test a telemetry capture, a network manager over the script simulator, and a way to
// build an environment from a script of codes. Environments are locals of the tests, so they are
// destroyed while the capture and the network manager still exist.
class ZorvanEnvTest : public ::testing::Test {
 protected:
  // The simulator log is one object shared by all simulator instances and outlives a test, so the
  // exact counts below hold only if it starts empty.
  void SetUp() override { sim_log() = SimLog{}; }

  // Allocates a simulator on each call and hands its id to the new environment. With no env_init
  // there is no script, so each step gets code 0 and no episode ends by itself.
  std::unique_ptr<ZorvanEnv> make_env(const Value& env_init = Value(), std::optional<int64_t> max_steps = {},
                                      const std::string& skill = "scripted", bool validate_env = false) {
    return std::make_unique<ZorvanEnv>("run-1", net.handle(), net.allocate(),
                                       client_config(script_agent_json(), skill, env_init, max_steps, validate_env));
  }
  // Builds the env_init for a list of step codes: script({0, 2}) makes the first simulator step
  // uneventful and has the teacher terminate on the second.
  static Value script(std::initializer_list<int> codes) {
    List l;
    for (int c : codes) l.emplace_back(c);
    return Value::dict({{"script", Value(std::move(l))}});
  }

  // Declared before the network manager, so the sink is installed first and removed last, and
  // events sent while the manager goes down still find it.
  TelemetryCapture telemetry;
  NetworkMgrFixture net{{"inproc://envtest.script"}};
};

// Each case leaves out one required value and keeps the others valid, so the message can only come
// from that value. The empty telemetry list shows that these checks run before the "constructor"
// event is sent.
TEST_F(ZorvanEnvTest, EachRequiredConstructorValueIsNamedAndNothingIsReported) {
  const auto config = client_config(script_agent_json(), "scripted");
  const std::string sim_id = net.allocate();
  struct Case {
    const char* message;
    // The construction is wrapped in a function so that it runs inside error_of. Thrown while the
    // table is being filled, the exception would end the test before a single case was compared.
    std::function<void()> build;
  } cases[] = {
      {"network_mgr_actor is required", [&] { ZorvanEnv("r", NetworkMgrHandle{}, sim_id, config); }},
      {"sim_id is required", [&] { ZorvanEnv("r", net.handle(), std::nullopt, config); }},
      {"worldspec_zorvan is required", [&] { ZorvanEnv("r", net.handle(), sim_id, nullptr); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of<zorvan_core::Error>(c.build), c.message);
  }
  EXPECT_TRUE(telemetry.names().empty());
}

TEST_F(ZorvanEnvTest, ConstructionConnectsBuildsTheProcessorAndSendsTheCurrentScenario) {
  // Must exist before the environment is made, because the lines checked are written by the
  // constructor.
  LogCapture logs;
  auto env = make_env();
  const std::string log = logs.text();
  for (const std::string& line :
       {std::string("debug Initializing the Client Interface on address 'inproc://envtest.script'"),
        "debug Creating a 'inproc' Client Interface on address 'inproc://envtest.script' (run_id: run-1, sim_id: " +
            env->sim_id() + ", client_id: plexora)",
        std::string("debug Setting initial scenario"), std::string("debug Scenario set")})
    EXPECT_THAT(log, HasSubstr(line + "\n"));
  EXPECT_EQ(env->sim_address(), "inproc://envtest.script");
  EXPECT_EQ(env->action_space()->to_string(), "Discrete(2)");
  ASSERT_TRUE(zorvan_core::space_as<zorvan_core::DictSpace>(env->observation_space()));
  EXPECT_THAT(zorvan_core::space_as<zorvan_core::DictSpace>(env->observation_space())->keys(),
              ElementsAre("observation", "action_mask"));
  // Construction selects the first of the two scenarios and sends it, so the simulator has already
  // seen one scenario before any reset, and the same value comes back from get_task().
  ASSERT_TRUE(env->current_scenario());
  EXPECT_EQ(env->current_scenario()->get_name(), "first");
  ASSERT_EQ(sim_log().scenarios.size(), 1u);
  EXPECT_EQ(sim_log().scenarios[0], env->get_task());
  EXPECT_EQ(env->scenarios_trained().size(), 1u);
  EXPECT_EQ(env->get_success_rate(), 0);
  EXPECT_EQ(net.status(env->sim_id()), SimStatus::SIM_ALLOCATED);
  // This environment kind has no agent ids to give; the call is expected to throw, not to return
  // an empty list.
  EXPECT_THROW(env->get_agent_ids(), zorvan_core::NotImplementedError);

  // ElementsAre fixes the order and admits nothing else, so a new lifecycle event in the
  // constructor has to be added here and to the documented keys.
  EXPECT_THAT(telemetry.names(), ElementsAre("env-lifecycle/constructor", "env-lifecycle/sim-spaces-loaded",
                                             "env-lifecycle/create-client-complete"));
  const Value ctor = telemetry.of("env-lifecycle", "constructor").at(0).data;
  EXPECT_THAT(keys_of(ctor), ElementsAre("sim_id", "run_id", "skill_name", "skill_type", "is_selector", "is_remote",
                                         "validate_env", "agent_name", "agent_sensors", "agent_perceptors",
                                         "agent_skill_groups", "config_id", "max_steps"));
  EXPECT_EQ(ctor.at("agent_sensors"), Value::list({"v", "code"}));
  const Value done = telemetry.of("env-lifecycle", "create-client-complete").at(0).data;
  EXPECT_EQ(done.at("knackmill_type"), Value("Knackmill"));
  EXPECT_EQ(done.at("teacher_type"), Value("ScriptTeacher"));
  EXPECT_EQ(done.at("perceptors_count"), Value(0));
}

// The two cases fail at different points of the constructor: the missing id is noticed before a
// client exists, the unknown teacher after. In both, the simulator must end up disconnected, since
// no environment object is left that could release it.
TEST_F(ZorvanEnvTest, AFailedConstructionClosesTheClientAndHandsTheSimulatorBack) {
  struct Case {
    const char* name;
    std::function<Value()> config;
    std::string message;  // exact, or a part of it
  } cases[] = {
      {"no client id",
       [] {
         Value v = client_config_value(script_agent_json(), "scripted");
         v.as_dict().set("id", "");
         return v;
       },
       "worldspec_zorvan.id is required: {'agent': "},
      {"processor fails",
       [] {
         std::string agent = script_agent_json();
         // Replaces the first mention of the teacher; 21 is the length of "envtest.ScriptTeacher".
         // The name still has the form of a registered one, so the failure comes when the
         // processor is built.
         agent.replace(agent.find("envtest.ScriptTeacher"), 21, "envtest.NoSuchTeacher");
         return client_config_value(agent, "scripted");
       },
       "NoSuchTeacher"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so the close count read after the loop belongs to the last case
    // alone.
    sim_log() = SimLog{};
    const std::string sim_id = net.allocate();
    // Built outside error_of, so an error in reading the configuration can't pass for the
    // constructor failure under test.
    auto config = std::make_shared<ClientConfig>(ClientConfig::from_value(c.config()));
    // Caught as std::exception because the two failures need not share a type; the message tells
    // them apart.
    const std::string error = error_of<std::exception>([&] { ZorvanEnv("r", net.handle(), sim_id, config); });
    EXPECT_THAT(error, HasSubstr(c.message));
    EXPECT_EQ(net.status(sim_id), SimStatus::SIM_CLIENT_DISCONNECTED);
  }
  // The processor failure came after the client was made: it was closed.
  EXPECT_EQ(sim_log().closes, 1);
}

// The record goes whole into the message, with its secrets masked.
TEST_F(ZorvanEnvTest, AMissingClientIdNamesTheWholeRecordWithoutItsSecrets) {
  // The token is put in the simulator's env_init, which sits inside the record, so the masking has
  // to reach nested entries and not just the top level.
  Value v = client_config_value(script_agent_json(), "scripted", Value::dict({{"api_token", "s3cret-value"}}));
  v.as_dict().set("id", "");
  auto config = std::make_shared<ClientConfig>(ClientConfig::from_value(v));
  const std::string error = error_of<zorvan_core::Error>([&] { ZorvanEnv("r", net.handle(), net.allocate(), config); });
  EXPECT_THAT(error, HasSubstr("worldspec_zorvan.id is required: {"));
  EXPECT_THAT(error, HasSubstr("'skill': "));
  EXPECT_THAT(error, HasSubstr("'trainer': "));
  EXPECT_THAT(error, HasSubstr("'api_token': '***'"));
  // Checked apart from the masked entry, because the record could hold env_init in a second place
  // where the value would still show.
  EXPECT_THAT(error, Not(HasSubstr("s3cret-value")));
}

// A step before the first reset runs like any other, on what construction
// left: no sensors and no observation reach the processor.
TEST_F(ZorvanEnvTest, AStepBeforeResetIsNotRefused) {
  // The script counts simulator steps, not resets, so code 1 applies to this very first step: the
  // teacher reports success, the episode ends and the counter goes from 0 to 1.
  auto env = make_env(script({1}));
  auto r = env->step(Value(0));
  EXPECT_TRUE(r.terminated);
  EXPECT_EQ(env->get_success_rate(), 1);
  const auto processed = telemetry.of("env-step", "action-processed");
  ASSERT_EQ(processed.size(), 1u);
  EXPECT_EQ(processed[0].data.at("raw_action"), Value(0));
}

// The termination rule and the one success-counter rule, step by step. A
// step that ends the episode is followed by a reset.
TEST_F(ZorvanEnvTest, TerminationTruncationAndSuccessCounter) {
  // One expected step: the code fed to the simulator, the two end flags, and the success counter
  // after the step.
  struct Step {
    int code;  // what the scripted simulator and teacher report (env_fixtures.h)
    bool terminated, truncated;
    int64_t counter;
  };
  struct Case {
    const char* name;
    std::optional<int64_t> max_steps;
    std::vector<Step> steps;
    const char* reason;  // the "episode-end" reason that must be true at the last ended episode; null: none is
  };
  // The counter rule looks at teacher termination first: it takes one off, stopping at 0, even
  // when success is reported too. Success alone adds one, and anything else leaves the counter.
  // With code 3 a counter of 2 therefore goes to 1, then 0, then stays at 0. Each case's last step
  // ends an episode, which the checks after the loop rely on.
  const Case cases[] = {
      {"teacher success counts up", {}, {{1, true, false, 1}, {1, true, false, 2}}, "teacher_success"},
      {"teacher termination counts down to no less than 0",
       {},
       {{1, true, false, 1}, {2, true, false, 0}, {2, true, false, 0}},
       "teacher_terminated"},
      {"success with termination counts once, as a termination",
       {},
       {{1, true, false, 1}, {1, true, false, 2}, {3, true, false, 1}, {3, true, false, 0}, {3, true, false, 0}},
       "teacher_success"},
      {"simulator termination leaves the counter", {}, {{1, true, false, 1}, {4, true, false, 1}}, "sim_terminated"},
      {"sensors out of range end the episode and leave the counter", {}, {{5, true, false, 0}}, "sensors_out_of_range"},
      // The skill's observation leaves its space with the reading: the
      // reading still ends the episode, before the observation check stops it.
      {"a read sensor out of range ends the episode too",
       {},
       {{1, true, false, 1}, {8, true, false, 1}},
       "sensors_out_of_range"},
      // The simulator's own step limit ends the episode as truncated, not terminated.
      {"simulator truncation ends the episode as truncated", {}, {{6, false, true, 0}}, nullptr},
      // The configured max_steps is reported, not enforced.
      {"max_steps ends no episode",
       2,
       {{0, false, false, 0}, {0, false, false, 0}, {0, false, false, 0}, {2, true, false, 0}},
       "teacher_terminated"},
      {"simulator truncation within max_steps", 5, {{0, false, false, 0}, {6, false, true, 0}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    List codes;
    // One flat list serves several episodes, because the script position runs on across resets.
    // Step i of the case gets code i whether or not an episode ended in between.
    for (const auto& s : c.steps) codes.emplace_back(s.code);
    auto env = make_env(Value::dict({{"script", Value(codes)}}), c.max_steps);
    // Drops the events of construction and of earlier cases; otherwise the number of "episode-end"
    // events could not be compared with the ends seen in this case.
    telemetry.sink().clear();
    env->reset();
    int ended = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i + 1));
      const auto& s = c.steps[i];
      auto r = env->step(Value(0));
      EXPECT_EQ(r.terminated, s.terminated);
      EXPECT_EQ(r.truncated, s.truncated);
      EXPECT_EQ(env->get_success_rate(), s.counter);
      EXPECT_DOUBLE_EQ(r.reward, 1.0);
      // The order is read before the reset below, which adds events of its own and moves on to the
      // next episode, so that neither the last two names nor the "f<n>" number would match any
      // more.
      if (r.terminated || r.truncated) {
        ++ended;
        // The last frame goes out before the episode's end.
        const auto names = telemetry.names();
        ASSERT_GE(names.size(), 2u);
        EXPECT_EQ(names[names.size() - 2], "f" + std::to_string(env->episode_number()) + "/end_frame");
        EXPECT_EQ(names.back(), "env-step/episode-end");
        env->reset();
      }
    }
    const auto ends = telemetry.of("env-step", "episode-end");
    // An assertion, because ends.back() below needs at least one event. Each case ends at least
    // one episode, so equal counts guarantee that.
    ASSERT_EQ(static_cast<int>(ends.size()), ended);
    // Every end carries the four reasons and no other key; an end by the
    // simulator's truncation has none of them true, and its "complete"
    // event says it was truncated.
    const Value& reason = ends.back().data.at("reason");
    EXPECT_THAT(keys_of(reason),
                ElementsAre("teacher_terminated", "teacher_success", "sim_terminated", "sensors_out_of_range"));
    if (c.reason) {
      EXPECT_EQ(reason.at(c.reason), Value(true));
    } else {
      // A truncated end is none of the four reasons, so each must be false. The last "complete"
      // event belongs to the last step, which is the truncated one in both cases of this kind.
      for (const auto& [key, value] : reason.as_dict()) EXPECT_EQ(value, Value(false)) << key;
      EXPECT_EQ(telemetry.of("env-step", "complete").back().data.at("final_truncated"), Value(true));
    }
  }
}

// The two functions differ only when success and termination come together. The single-agent rule
// lets termination win, so 3 becomes 2 and 0 stays 0; the other lets success win, so 3 becomes 4
// and 0 becomes 1. Swapping one for the other would go unnoticed in the remaining rows, where both
// give the same count.
TEST(SuccessCounterRule, EachEnvironmentKindCountsByItsOwnRule) {
  struct Case {
    int64_t counter;
    bool success, terminated;
    int64_t single, multi;  // next_env_success_count, next_success_count
  } cases[] = {{0, true, false, 1, 1}, {3, true, true, 2, 4}, {0, true, true, 0, 1}, {3, false, true, 2, 2},
               {1, false, true, 0, 0}, {0, false, true, 0, 0}, {5, false, false, 5, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.counter) + " " + std::to_string(c.success) + " " + std::to_string(c.terminated));
    EXPECT_EQ(next_env_success_count(c.counter, c.success, c.terminated), c.single);
    EXPECT_EQ(next_success_count(c.counter, c.success, c.terminated), c.multi);
  }
}

TEST_F(ZorvanEnvTest, AStepReportsEveryPhaseAndKeepsThePreviousAction) {
  auto env = make_env();
  env->reset();
  EXPECT_EQ(env->episode_number(), 1);
  // Construction and reset have already sent events; without this the exact list below would have
  // to include them.
  telemetry.sink().clear();
  auto r = env->step(Value(1));
  EXPECT_FALSE(r.terminated);
  EXPECT_EQ(r.info.at("steps"), Value(1));
  // No script is set, so the step ends nothing and the list has neither a frame nor an
  // "episode-end" event.
  EXPECT_THAT(telemetry.names(), ElementsAre("env-step/start", "env-step/action-processed", "env-step/action-coerced",
                                             "env-step/sim-step-returned", "env-step/complete"));
  EXPECT_EQ(env->prev_action(), Value(1));
  EXPECT_EQ(sim_log().actions.back(), Value(1));
  ASSERT_TRUE(r.obs.is_dict());
  EXPECT_THAT(keys_of(r.obs), ElementsAre("observation", "action_mask"));
  EXPECT_THAT(keys_of(telemetry.of("env-step", "complete").at(0).data),
              ElementsAre("sim_id", "episode_number", "skill_name", "teacher_reward", "teacher_success",
                          "teacher_terminated", "sim_terminated", "sensors_in_range", "final_terminated",
                          "final_truncated", "success_counter"));
}

// Two environments are needed to see these events: a learned skill whose second step ends its
// episode, and a selector under validation, which alone sends "selector-validation-action". Both
// report to the same capture, and the inner blocks end the first environment before the second is
// made.
TEST_F(ZorvanEnvTest, EveryEventCarriesItsDocumentedKeysInOrder) {
  {
    auto env = make_env(script({0, 2}));
    env->reset();
    env->step(Value(0));
    env->step(Value(1));
  }
  {
    auto selector = make_env(Value(), {}, "pick", true);
    selector->reset();
    selector->step(Value(0));
  }
  // The helper checks keys and their order for each captured event and returns the names it saw.
  // The superset check is there because a phase that sent no event at all would otherwise pass
  // unchecked.
  EXPECT_THAT(expect_documented_keys(telemetry),
              ::testing::IsSupersetOf({"env-lifecycle/constructor", "env-lifecycle/sim-spaces-loaded",
                                       "env-lifecycle/create-client-complete", "env-lifecycle/reset-start",
                                       "env-lifecycle/reset-sim-returned", "env-lifecycle/reset-complete",
                                       "env-step/start", "env-step/action-processed", "env-step/action-coerced",
                                       "env-step/sim-step-returned", "env-step/complete", "env-step/episode-end",
                                       "env-step/selector-validation-action"}));
}

TEST_F(ZorvanEnvTest, AFailingTelemetrySinkNeverEndsAnEpisode) {
  // Set before the environment is made, so construction, reset and both steps all meet the failing
  // sink.
  telemetry.sink().set_failing(true);
  auto env = make_env(script({0, 2}));
  env->reset();
  EXPECT_FALSE(env->step(Value(0)).terminated);
  EXPECT_TRUE(env->step(Value(0)).terminated);
  // The simulator's own log is the evidence here, since the telemetry can't be relied on: both
  // actions arrived.
  EXPECT_EQ(sim_log().actions.size(), 2u);
}

// The script simulator's frame is a 2 x 2 x 3 ramp, so its twelve values run from 0 to 11 and the
// expected text shows the order of the axes, the padding and the blank line between rows of the
// frame.
TEST_F(ZorvanEnvTest, TheEndFrameIsSentWhole) {
  auto env = make_env(script({2}));
  env->reset();
  env->step(Value(0));
  const auto frames = telemetry.of("f1", "end_frame");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, Value("[[[ 0, 1, 2],\n  [ 3, 4, 5]],\n\n [[ 6, 7, 8],\n  [ 9,10,11]]]"));
  // Large frames are never summarised.
  zorvan_core::NdArray big(zorvan_core::DType::UInt8, {40, 40, 3});
  // The array holds 40 * 40 * 3 = 4800 zeros. Finding one '0' for each shows that no element was
  // dropped, which the search for dots alone would not prove.
  const std::string text = array_text(big);
  EXPECT_EQ(text.find("..."), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '0'), 40 * 40 * 3);
}

TEST_F(ZorvanEnvTest, AFrameThatCannotBeFetchedCostsTheFrameOnly) {
  // Code 2 ends the episode on the first step, which is when the frame is fetched and get_render
  // throws.
  auto env = make_env(Value::dict({{"script", Value::list({2})}, {"fail_render", true}}));
  env->reset();
  telemetry.sink().clear();
  EXPECT_TRUE(env->step(Value(0)).terminated);
  EXPECT_TRUE(telemetry.of("f1", "end_frame").empty());
  // The failed frame is left out of the events, and the end of the episode is still reported as
  // the last one.
  EXPECT_EQ(telemetry.names().back(), "env-step/episode-end");
}

// The action passed in is replaced by a random one, so the test compares what the environment kept
// with what the simulator received and expects no fixed value. The missing "selector-pre-process"
// event shows that the usual selector path is not taken.
TEST_F(ZorvanEnvTest, ASelectorUnderValidationSendsARandomActionAndKeepsIt) {
  auto env = make_env(Value(), {}, "pick", true);
  env->reset();
  telemetry.sink().clear();
  env->step(Value(1));
  ASSERT_EQ(sim_log().actions.size(), 1u);
  EXPECT_EQ(env->prev_action(), sim_log().actions[0]);
  EXPECT_THAT(telemetry.names(), Contains("env-step/selector-validation-action"));
  EXPECT_THAT(telemetry.names(), Not(Contains("env-step/selector-pre-process")));
}

TEST_F(ZorvanEnvTest, TasksAndScenarios) {
  LogCapture logs;
  auto env = make_env();
  const Value first = env->get_task();
  // A copy of the scenario after the one construction sent. It is used as a task first and as a
  // scenario later, which shows the difference: both reach the simulator, but only scenarios are
  // listed as trained.
  const auto second = env->get_skill()->get_scenarios().at(1);

  EXPECT_FALSE(first.is_null());
  // No task: the absent task goes to the simulator as it is, and the
  // environment then has none.
  env->set_task(Value());
  ASSERT_EQ(sim_log().scenarios.size(), 2u);
  EXPECT_TRUE(sim_log().scenarios[1].is_null());
  EXPECT_TRUE(env->get_task().is_null());
  EXPECT_FALSE(env->get_scenario().has_value());

  env->set_task(second.to_json());
  ASSERT_EQ(sim_log().scenarios.size(), 3u);
  EXPECT_EQ(sim_log().scenarios[2], second.to_json());
  EXPECT_EQ(env->get_task(), second.to_json());
  EXPECT_EQ(env->get_scenario(), second);
  EXPECT_EQ(env->scenarios_trained().size(), 1u);  // tasks are not listed

  // The same scenario twice: listed once, sent twice; none: not sent.
  env->set_scenario(second);
  env->set_scenario(second);
  env->set_scenario(std::nullopt);
  // Five sends in all: one by construction, two by set_task and two by set_scenario. The absent
  // scenario adds none, unlike the absent task above, which was sent as null.
  EXPECT_EQ(sim_log().scenarios.size(), 5u);
  EXPECT_EQ(env->scenarios_trained().size(), 2u);
  // The second scenario was sent three times, once as a task and twice as a scenario, and each
  // send logs its line. The position counts from zero, so '1' / '2' is the second of two.
  EXPECT_EQ(logs.lines_with("Setting scenario to '1' / '2' | fields: ").size(), 3u);
  EXPECT_EQ(logs.lines_with("We wanted to set a scenario but it was None").size(), 1u);
}

TEST_F(ZorvanEnvTest, EveryCloseClosesTheClientAndHandsTheSimulatorBack) {
  LogCapture logs;
  auto env = make_env(Value::dict({{"fail_close", true}}));
  const std::string sim_id = env->sim_id();
  // The simulator throws from its close and the error reaches the caller, yet the status checked
  // next shows that the simulator was released all the same. Keep the release independent of the
  // client's close succeeding.
  EXPECT_THROW(env->close(), zorvan_core::IOError);
  EXPECT_EQ(net.status(sim_id), SimStatus::SIM_CLIENT_DISCONNECTED);
  EXPECT_EQ(logs.lines_with("debug Closing the Client Interface").size(), 1u);
  EXPECT_EQ(logs.lines_with("debug Detaching the Simulator and make it available again in the pool").size(), 1u);
  // A second close does both again (the client, closed already, has
  // nothing more to tell its simulator).
  EXPECT_NO_THROW(env->close());
  EXPECT_EQ(logs.lines_with("debug Closing the Client Interface").size(), 2u);
  EXPECT_EQ(logs.lines_with("debug Detaching the Simulator and make it available again in the pool").size(), 2u);
  EXPECT_EQ(sim_log().closes, 1);
  // Dropping a closed environment closes nothing more: the simulator may be
  // another environment's by then.
  const std::string next = net.allocate();
  // The fixture has one address, so the simulator just handed back is the one allocated again.
  // That sets up the danger tested next: the closed environment still remembers an id that is in
  // use by someone else.
  EXPECT_EQ(next, sim_id);
  // This is the smart pointer's reset, which destroys the environment; it doesn't start an
  // episode. If the destructor released the simulator again, the status below would no longer be
  // SIM_ALLOCATED.
  env.reset();
  EXPECT_EQ(sim_log().closes, 1);
  EXPECT_EQ(net.status(next), SimStatus::SIM_ALLOCATED);

  // An environment dropped without close hands its simulator back.
  auto other = make_env();
  const std::string other_id = other->sim_id();
  other.reset();
  EXPECT_EQ(net.status(other_id), SimStatus::SIM_CLIENT_DISCONNECTED);
}

// Covers three kinds of entry: an array of shape (1, 2) takes the space's shape (2,), a plain
// double stays a double although its space is a Box, and a key the space doesn't know is passed
// through.
TEST(ReshapeToSpace, ReshapesArraysAndKeepsOtherKindsAsSent) {
  auto space = zorvan_core::DictSpace::make({{"a", zorvan_core::Box::make(0.0, 1.0, {2})},
                                             {"b", zorvan_core::Box::make(0.0, 1.0, {1})}});
  Value in = Value::dict({{"a", Value(zorvan_core::NdArray::from_vector<float>({0.1f, 0.2f}, {1, 2}))},
                          {"b", Value(0.5)},
                          {"extra", Value("kept")}});
  Value out = reshape_to_space(space, in);
  EXPECT_EQ(out.at("a").as_array().shape(), (zorvan_core::Shape{2}));
  EXPECT_TRUE(out.at("b").is_double());
  EXPECT_EQ(out.at("extra"), Value("kept"));
}

TEST(WarmUpScenarioFlowCheck, OlderSiblingsStillOnTheFlowFailIt) {
  auto scenario = [](std::vector<std::string> flows) { return Scenario("s", {}, std::move(flows)); };
  // Builds an older sibling with one scenario per list of flows, moves it on `current` times from
  // the first scenario, and marks it as trained or not.
  auto prior = [&](std::vector<std::vector<std::string>> scenario_flows, int current, bool done) {
    auto skill = std::make_shared<zorvan_core::Skill>("prior", "envtest.ScriptTeacher");
    std::vector<Scenario> scenarios;
    for (auto& f : scenario_flows) scenarios.push_back(scenario(f));
    skill->set_scenarios(scenarios);
    for (int i = 0; i < current; ++i) skill->move_to_next_scenario();
    skill->set_done_training(done);
    return skill;
  };
  // The scenario passes unless a sibling still in training has the same flow at its current index.
  // With flows at indices 0 to 3 and the current index at 2, "reach" at index 3 passes and "reach"
  // at index 2 fails. A scenario without flows passes whatever its siblings are doing.
  struct Case {
    const char* name;
    std::optional<Scenario> scenario;
    std::vector<SkillPtr> priors;
    bool passes;
  } cases[] = {
      {"no older siblings", scenario({"reach"}), {}, true},
      {"a scenario without flows", scenario({}), {prior({{"reach"}}, 0, false)}, true},
      {"a sibling done training", scenario({"reach"}), {prior({{"reach"}}, 0, true)}, true},
      {"a sibling without scenarios", scenario({"reach"}), {prior({}, 0, false)}, true},
      {"the flow only after the current index", scenario({"reach"}), {prior({{}, {}, {}, {"reach"}}, 2, false)}, true},
      {"the flow at the current index", scenario({"reach"}), {prior({{}, {}, {"reach"}, {}}, 2, false)}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(warm_up_scenario_flow_check(c.scenario, c.priors), c.passes) << c.name;
}

// Warm-up: the older siblings play before the episode; a failed attempt is
// retried from a fresh simulator episode, ten attempts in all.
class WarmupTest : public ::testing::Test {
 protected:
  void SetUp() override { sim_log() = SimLog{}; }
  // Takes the openers in the order in which they play, each with its threshold for "open". The
  // simulator ends its first `fail_episodes` episodes at their first step, and each of those costs
  // one warm-up attempt.
  std::unique_ptr<ZorvanEnv> make_env(const std::vector<std::pair<std::string, int>>& openers, int fail_episodes,
                                      std::optional<int64_t> max_steps = {}) {
    return std::make_unique<ZorvanEnv>(
        "run-1", net.handle(), net.allocate(),
        client_config(warmup_agent_json(openers), "trainee", Value::dict({{"fail_episodes", fail_episodes}}),
                      max_steps));
  }
  // Readings are one-element arrays, so the value is element 0; a plain number in its place would
  // not do here.
  static float sensor(const Value& sensors, const char* name) {
    return static_cast<float>(sensors.at(name).as_array().get(0));
  }

  TelemetryCapture telemetry;
  NetworkMgrFixture net{{"inproc://envtest.warmup"}};
};

// The counts 0, 2 and 10 cover no retry, some retries, and all ten attempts used up. Each failed
// attempt costs one simulator reset, so 2 failures mean 3 resets, while 10 failures stop at 10
// resets with an error.
TEST_F(WarmupTest, FailedAttemptsAreRetriedFromAFreshEpisode) {
  struct Case {
    int failures;
    bool succeeds;
  } cases[] = {{0, true}, {2, true}, {10, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.failures) + " failures");
    sim_log() = SimLog{};
    telemetry.sink().clear();
    LogCapture logs;
    auto env = make_env({{"opener", 2}}, c.failures);
    ASSERT_TRUE(env->skill_needs_warmup());
    // A function and not a stored list, so that the lines are read after reset() has written them.
    const auto warnings = [&] { return logs.lines_with("Failed to warmup the skill: "); };
    // Every failed attempt prints its trace to standard output.
    const auto traces = [](const std::string& out) {
      // Counts the traces by searching on from one character past each match until nothing more is
      // found.
      size_t n = 0;
      for (size_t at = out.find("Traceback (most recent call last):"); at != std::string::npos;
           at = out.find("Traceback (most recent call last):", at + 1))
        ++n;
      return n;
    };
    if (!c.succeeds) {
      ::testing::internal::CaptureStdout();
      EXPECT_EQ(error_of<zorvan_core::Error>([&] { env->reset(); }), "Failed to warmup the skill after 10 retries");
      const std::string out = ::testing::internal::GetCapturedStdout();
      EXPECT_EQ(traces(out), 10u) << out;
      EXPECT_THAT(out, HasSubstr("Error: Knackmill terminated before the skill was warmed up\n"));
      EXPECT_EQ(warnings().size(), 10u);
      // Retries are numbered from 0, so the tenth and last failure reads "9 / 10".
      EXPECT_THAT(warnings().back(), HasSubstr("Knackmill terminated before the skill was warmed up, retrying... 9 / 10"));
      EXPECT_EQ(sim_log().resets, 10);
      // The reset was left by an exception, so its completion must not be reported.
      EXPECT_TRUE(telemetry.of("env-lifecycle", "reset-complete").empty());
      continue;
    }
    ::testing::internal::CaptureStdout();
    auto r = env->reset();
    EXPECT_EQ(traces(::testing::internal::GetCapturedStdout()), static_cast<size_t>(c.failures));
    ASSERT_EQ(warnings().size(), static_cast<size_t>(c.failures));
    for (int i = 0; i < c.failures; ++i) EXPECT_THAT(warnings()[i], HasSubstr(std::to_string(i) + " / 10"));
    EXPECT_EQ(sim_log().resets, c.failures + 1);
    // The episode starts where the opener left a fresh simulator episode:
    // it pushed until "open" reached 2 and took one more action.
    EXPECT_EQ(sensor(env->prev_sim_sensors(), "episode"), static_cast<float>(c.failures + 1));
    EXPECT_EQ(sensor(env->prev_sim_sensors(), "open"), 3.0f);
    const auto done = telemetry.of("env-lifecycle", "reset-warmup-complete");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].data.at("warmup_retries"), Value(c.failures));
    // The same list holds for 0 and for 2 failures: retries reset the simulator without repeating
    // "reset-start" or "reset-sim-returned". Their number is found only in "warmup_retries".
    EXPECT_THAT(telemetry.names(),
                ElementsAre("env-lifecycle/constructor", "env-lifecycle/sim-spaces-loaded",
                            "env-lifecycle/create-client-complete", "env-lifecycle/reset-start",
                            "env-lifecycle/reset-sim-returned", "env-lifecycle/reset-warmup-complete",
                            "env-lifecycle/reset-complete"));
    expect_documented_keys(telemetry);
  }
}

TEST_F(WarmupTest, AStepAfterAFailedResetRunsOnWhatThePreviousEpisodeLeft) {
  // Episode 1 warms up; from episode 2 on every warm-up fails.
  ZorvanEnv env("run-1", net.handle(), net.allocate(),
                client_config(warmup_agent_json({{"opener", 2}}), "trainee", Value::dict({{"fail_from", 2}})));
  env.reset();
  env.step(Value(0));
  EXPECT_THROW(env.reset(), zorvan_core::Error);
  // Counted after the failed reset, because its warm-up attempts sent actions too. The difference
  // of one below is then the step's own action.
  const size_t actions = sim_log().actions.size();
  EXPECT_NO_THROW(env.step(Value(0)));
  EXPECT_EQ(sim_log().actions.size(), actions + 1);
}

// A selector over two controllers acts outside validation without trained
// policies: "pusher" pushes (action 1), "holder" holds (action 0).
TEST_F(WarmupTest, ASelectorOutsideValidationKeepsItsOwnChoiceAsThePreviousAction) {
  // Edits the generated agent: the trainee, last in the list, makes way for a controller that
  // holds, and the selector's children are renamed to match. The children's order matters, since
  // the selector's action is an index into it.
  Value agent = zorvan_core::json_loads(warmup_agent_json({{"pusher", 2}}));
  auto& skills = agent.as_dict().at("skills").as_list();
  skills.pop_back();  // the trainee
  skills.push_back(Value::dict({{"name", "holder"}, {"controller", "envtest.Holder"}}));
  agent.as_dict().at("skill_selectors").as_list().at(0).as_dict().at("config").as_dict().at("config").as_dict().set(
      "children", Value::list({"pusher", "holder"}));
  ZorvanEnv env("run-1", net.handle(), net.allocate(), client_config(zorvan_core::json_dumps(agent), "pick"));
  env.reset();
  telemetry.sink().clear();
  // The choice and the resulting action are opposites by design: choosing 0 makes the simulator
  // receive 1, and choosing 1 below makes it receive 0. Storing the child's action as the previous
  // one would therefore show at once.
  env.step(Value(0));
  // The pusher (child 0) pushed; the selector's choice is kept.
  EXPECT_EQ(sim_log().actions.back(), Value(1));
  EXPECT_EQ(env.prev_action(), Value(0));
  env.step(Value(1));
  EXPECT_EQ(sim_log().actions.back(), Value(0));
  EXPECT_EQ(env.prev_action(), Value(1));
  // The selector's pre-process and post-process events stand where a plain skill sends
  // "action-processed"; the other phases are the same.
  EXPECT_THAT(telemetry.names(),
              ElementsAre("env-step/start", "env-step/selector-pre-process", "env-step/selector-post-process",
                          "env-step/action-coerced", "env-step/sim-step-returned", "env-step/complete",
                          "env-step/start", "env-step/selector-pre-process", "env-step/selector-post-process",
                          "env-step/action-coerced", "env-step/sim-step-returned", "env-step/complete"));
  const Value post = telemetry.of("env-step", "selector-post-process").at(0).data;
  EXPECT_EQ(post.at("selector_action_index"), Value(0));
  EXPECT_EQ(post.at("child_action_processed"), Value(1));
  expect_documented_keys(telemetry);
}

// The thresholds differ so that each sibling needs its own verdict. If the second stopped on the
// success of the first, "open" would end below 6.
TEST_F(WarmupTest, EveryOlderSiblingPlaysOnItsOwnVerdict) {
  auto env = make_env({{"first", 2}, {"second", 5}}, 0);
  env->reset();
  // "first" stops after open reached 2 (at 3); "second" still plays on to 5
  // and one more action.
  EXPECT_EQ(sensor(env->prev_sim_sensors(), "open"), 6.0f);
}

// Only a termination fails a warm-up attempt: a simulator that reports its
// episode truncated lets the sibling play on to its success.
TEST_F(WarmupTest, ASimulatorTruncationDoesNotFailTheAttempt) {
  // The warm-up takes three steps, two to bring "open" to 2 and one more action, so the cases
  // truncate the first, each, and the last of them.
  struct Case {
    const char* what;
    List truncate_at;  // steps the simulator reports as truncated
  } cases[] = {{"once on the way", List{Value(1)}}, {"on every step", List{Value(1), Value(2), Value(3)}},
               {"on the last step", List{Value(3)}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim_log() = SimLog{};
    LogCapture logs;
    ZorvanEnv env("run-1", net.handle(), net.allocate(),
                  client_config(warmup_agent_json({{"opener", 2}}), "trainee",
                                Value::dict({{"truncate_at", Value(c.truncate_at)}})));
    env.reset();
    EXPECT_TRUE(logs.lines_with("Failed to warmup the skill: ").empty());
    // A single reset shows that no attempt was repeated, and "open" at 3 that the sibling took all
    // its steps in that one episode.
    EXPECT_EQ(sim_log().resets, 1);
    EXPECT_EQ(sensor(env.prev_sim_sensors(), "open"), 3.0f);
  }
}

// During warm-up max_steps does stop a sibling, unlike in the episode itself, where it ends
// nothing. Without that bound a sibling that doesn't succeed would play on with nothing to end the
// attempt.
TEST_F(WarmupTest, ASiblingThatNeverSucceedsStopsAtTheStepLimit) {
  LogCapture logs;
  auto env = make_env({{"stuck", -1}}, 0, 4);
  EXPECT_EQ(error_of<zorvan_core::Error>([&] { env->reset(); }), "Failed to warmup the skill after 10 retries");
  EXPECT_THAT(logs.lines_with("Failed to warmup the skill: ").at(0),
              HasSubstr("Skill 'stuck' did not finish its warm-up within 4 steps"));
  // Ten attempts of 4 steps each make 40 actions, so each attempt used its whole limit and none
  // went beyond it.
  EXPECT_EQ(sim_log().actions.size(), 40u);
}

}  // namespace
}  // namespace zorvan_train::env
