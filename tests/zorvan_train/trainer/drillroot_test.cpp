/*
 * Exercises the base trainer from single helpers up to a full run over the balance simulator. Most
 * tests build a small agent, put a scripted algorithm behind the trainer, run one cycle or the
 * whole loop, then compare the skill, the checkpoint folder, the captured log and the captured
 * telemetry events. The loop calls init, then the cycles, then the summary, the export and the
 * teardown event, and the tests pin that order. Skill settings are shared state: a cycle may widen
 * the sample time-out in them, and a save moves the checkpoint location.
 */
#include "zorvan_train/trainer/drillroot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "support/test_support.h"
#include "trainer_fixtures.h"
#include "zorvan_core/errors.h"
#include "zorvan_core/scenario.h"
#include "zorvan_core/network/network_mgr.h"
#include "zorvan_train/actor/netwarden.h"
#include "zorvan_train/env/worldwarden.h"
#include "zorvan_train/model/brainform.h"
#include "zorvan_train/trainer/algorithm_config.h"
#include "zorvan_train/trainer/cyclehooks.h"
#include "zorvan_train/trainer/zorvanstride.h"

namespace zt = zorvan_train::trainer;
namespace zr = zorvan_rl;
namespace fs = std::filesystem;
using h11_test::CaptureTest;
using h11_test::CountingEnv;
using h11_test::tiny_config;
using zorvan_core::AgentPtr;
using zorvan_core::NdArray;
using zorvan_core::Scenario;
using zorvan_core::SensorPtr;
using zorvan_core::SkillPtr;
using zorvan_core::Value;

namespace {

using Objects = std::unordered_map<std::string, std::any>;

// ZorvanStride whose training step can be made to fail (or do something
// first) per call.
class ScriptedAlgo : public zt::ZorvanStride {
 public:
  using ZorvanStride::ZorvanStride;
  // May stay empty, in which case the step runs untouched. It receives the zero-based number of
  // the call, and whatever it throws leaves training_step before the real step has begun.
  std::function<void(int call)> before_step;
  int calls = 0;

 protected:
  Value training_step() override {
    // The counter moves before the hook runs, so an attempt that throws is counted too. The tests
    // rely on this: three failed attempts read as calls == 3.
    const int call = calls++;
    if (before_step) before_step(call);
    return ZorvanStride::training_step();
  }
};

// A trainer whose init builds what the test prepared and whose export saves
// the checkpoint, counting calls.
class TestTrainer : public zt::Drillroot {
 public:
  using Drillroot::Drillroot;
  // Has to be set before init runs, since calling an empty std::function throws
  // std::bad_function_call. It receives the trainer being initialised, so one function can serve
  // several trainers.
  std::function<zr::AlgorithmPtr(TestTrainer&)> make;
  int exports = 0;

  zr::AlgorithmPtr init() override {
    // The telemetry is sent here because init is where the algorithm comes into being; the tests
    // expect "algo-initialized" ahead of "training-start".
    auto a = make(*this);
    _emit_algo_init_telemetry(*a);
    return a;
  }
  // Only calls through export_ are counted. A test that calls export_algo directly, as a later
  // close would, leaves the number unchanged.
  void export_() override {
    ++exports;
    export_algo();
  }
  void export_to_onnx() override {}
};

// Installs a factory in the configuration, so that build() creates a ScriptedAlgo from the same
// settings, and casts the result back so that tests can reach before_step and calls. The
// configuration is taken by value, which leaves the caller's copy without the factory.
std::shared_ptr<ScriptedAlgo> scripted(zr::PPOConfig config) {
  config.algo_class([](const zr::PPOConfig& c) -> zr::AlgorithmPtr { return std::make_shared<ScriptedAlgo>(c); });
  return std::dynamic_pointer_cast<ScriptedAlgo>(config.build());
}

// The smallest graph a trainer accepts here: one agent holding one skill named "pick". That name
// reappears in log prefixes, event fields and checkpoint folders throughout the tests. Both
// members are created before the constructor body links them.
struct Graph {
  AgentPtr agent = std::make_shared<zorvan_core::Agent>();
  SkillPtr skill = std::make_shared<zorvan_core::Skill>("pick", "cartpole.BalanceTeacher");
  Graph() { agent->add_skill(skill); }
};

// Returns the whole file as text. A file that cannot be opened yields an empty string, so
// comparing against non-empty expected text also fails when the file is gone.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes a sensor whose running statistics are written straight in rather than gathered from
// observations, which lets a test choose exact means, variances and counts. A count of 0 is fine
// for fingerprints; the averaging tests pass a count because it is the weight of the sensor.
SensorPtr running_sensor(const std::string& name, Value mean, Value var, double epsilon, double count = 0) {
  auto s = std::make_shared<zorvan_core::Sensor>(name);
  s->set_normalizer(zorvan_core::Normalizer::running());
  auto* rms = s->normalizer()->obs_rms();
  rms->mean = std::move(mean);
  rms->var = std::move(var);
  rms->epsilon = epsilon;
  rms->count = count;
  return s;
}

// The length is taken from the vector itself, so the shape is one-dimensional and fits the data by
// construction.
Value f64(std::vector<double> v) {
  const auto n = static_cast<int64_t>(v.size());
  return Value(NdArray::from_vector(v, {n}));
}

// A plain environment that is no training environment.
class PlainEnv : public zr::Env {
 public:
  zr::ResetResult reset(std::optional<int64_t>, const Value&) override { return {obs(), Value::dict()}; }
  zr::StepResult step(const Value&) override { return {obs(), 1.0, false, true, Value::dict()}; }
  zorvan_core::SpacePtr observation_space() const override { return zorvan_core::Box::make(-1, 1, {4}); }
  zorvan_core::SpacePtr action_space() const override { return zorvan_core::Discrete::make(2); }

 private:
  // Four zeros match the declared box of shape {4} and lie within its bounds of -1 and 1.
  static Value obs() { return Value(NdArray::from_vector(std::vector<float>(4, 0.0f), {4})); }
};

}  // namespace

// --- configuration cleaning, restore rule, checkpoint location --------------------

TEST(RestoreRule, OnlyALocationOtherThanTheDefaultIsRestored) {
  // Trailing slashes are ignored, but the rest of the text has to match in full: "/tmp/zorvans"
  // shares the default as a prefix and still counts as another place, and so does the upper-case
  // spelling. An unset and an empty location both mean that nothing is restored.
  const struct {
    std::optional<std::string> uri;
    bool restore;
  } cases[] = {
      {std::nullopt, false},         {"", false},         {"/tmp/zorvan", false},     {"/tmp/zorvan/", false},
      {"/tmp/zorvan///", false},     {"/tmp/zorvan/pick", true}, {"/tmp/zorvans", true}, {"/TMP/ZORVAN", true},
      {"/", true},  // becomes the empty text, which is not the default
  };
  for (const auto& c : cases) EXPECT_EQ(zt::_should_restore_from_checkpoint(c.uri), c.restore) << c.uri.value_or("None");
}

// The folder is the location plus the skill name, unless the last component already is that name.
// So "/tmp/zorvan/pick/" with "pick" stays "/tmp/zorvan/pick", while "/ckpt/picker" becomes
// "/ckpt/picker/pick". Applying the rule to its own result therefore changes nothing, which
// repeated saves depend on.
TEST(CheckpointDir, LastPathComponentDecides) {
  const struct {
    const char* location;
    const char* name;
    const char* dir;
  } cases[] = {
      {"/tmp/zorvan", "pick", "/tmp/zorvan/pick"},
      {"/tmp/zorvan/", "pick", "/tmp/zorvan/pick"},          // no doubled separator
      {"/tmp/zorvan/pick", "pick", "/tmp/zorvan/pick"},       // already there
      {"/tmp/zorvan/pick/", "pick", "/tmp/zorvan/pick"},
      {"/tmp/zorvan", "tmp", "/tmp/zorvan/tmp"},             // a name inside the path is no match
      {"/ckpt/picker", "pick", "/ckpt/picker/pick"},          // nor is a longer component
      // A name inside a component is no match either: were it one, a skill
      // named "a" would save into the shared "/data/runs" itself, over the
      // folders of the skills beside it.
      {"/data/balance_runs", "balance", "/data/balance_runs/balance"},
      {"/data/runs", "a", "/data/runs/a"},
  };
  for (const auto& c : cases) {
    zorvan_core::Skill skill(c.name, "t.T");
    skill.set_checkpoint_uri(c.location);
    EXPECT_EQ(zt::checkpoint_dir_of(skill).string(), c.dir) << c.location << " / " << c.name;
  }
}

// Coordinated kinds share the default root with everything else; each must
// get its own folder or one skill's save replaces another's.
TEST(CheckpointDir, CoordinatedSkillsAtTheDefaultLocationGetFoldersOfTheirOwn) {
  zorvan_core::SkillCoordinatedSet pair("pair", "c.C", {"left", "right"});
  zorvan_core::SkillCoordinatedSet trio("trio", "c.C", {"a", "b", "c"});
  zorvan_core::SkillCoordinatedPopulation swarm("swarm", "c.C", {zorvan_core::PopulationEntry("bee", "bee", 2)});
  for (zorvan_core::Skill* s : std::initializer_list<zorvan_core::Skill*>{&pair, &trio, &swarm})
    s->set_checkpoint_uri(zorvan_core::DEFAULT_CHECKPOINT_URI);
  const fs::path root(zorvan_core::DEFAULT_CHECKPOINT_URI);
  EXPECT_EQ(zt::checkpoint_dir_of(pair), root / "pair");
  EXPECT_EQ(zt::checkpoint_dir_of(trio), root / "trio");
  EXPECT_EQ(zt::checkpoint_dir_of(swarm), root / "swarm");

  // After a save the location is the folder itself, and the next run reads
  // exactly that folder back.
  pair.set_checkpoint_uri(zt::checkpoint_dir_of(pair).string());
  EXPECT_EQ(zt::checkpoint_dir_of(pair), root / "pair");
}

TEST(NotProvided, NullLearningValuesLeaveTheEngineDefaults) {
  // Mixes the three situations that need telling apart: null entries, an ordinary number, and a
  // zero that must not be mistaken for an absent value.
  Value cfg = Value::dict({{"train_batch_size", Value()},
                           {"replay_buffer_size", Value()},
                           {"grad_clip", 0.5},
                           {"train_batch_size_per_learner", Value()},
                           {"gamma", 0}});
  // Copied before the first call because cleaning changes its argument in place; the method below
  // needs the same uncleaned input.
  Value method_form = cfg;
  EXPECT_EQ(&zt::process_not_provided_values(cfg), &cfg) << "changed in place";
  EXPECT_TRUE(zt::is_not_provided(cfg, "train_batch_size"));
  EXPECT_TRUE(zt::is_not_provided(cfg, "replay_buffer_size"));
  EXPECT_TRUE(zt::is_not_provided(cfg, "train_batch_size_per_learner"));
  EXPECT_EQ(cfg.at("grad_clip"), Value(0.5));
  EXPECT_EQ(cfg.at("gamma"), Value(0)) << "a zero is a value";

  // The static method and the free function of the same name differ in one entry: the function
  // also marks "train_batch_size_per_learner", whereas the method leaves it null. Swapping one for
  // the other changes what a builder receives.
  zt::Drillroot::process_not_provided_values(method_form);
  EXPECT_TRUE(zt::is_not_provided(method_form, "train_batch_size"));
  EXPECT_TRUE(method_form.at("train_batch_size_per_learner").is_null()) << "the method leaves this one";

  // A record without some fields is accepted, and the cleaned form goes
  // straight into the builder, whose defaults stay for what was left out.
  Value learning = zorvan_core::LearningConfig{}.to_value();
  // These keys are erased rather than set to null, so cleaning has to cope with an entry that does
  // not exist at all.
  learning.as_dict().erase("replay_buffer_size");
  learning.as_dict().erase("training_cycles");
  zt::process_not_provided_values(learning);
  zr::PPOConfig ppo;
  ppo.update_from_dict(learning);
  EXPECT_DOUBLE_EQ(ppo.gamma, 0.99);
  EXPECT_EQ(ppo.train_batch_size, 4000);
}

// --- construction ----------------------------------------------------------------

TEST(DrillrootConstruction, EverySkillMergesItsSettingsIntoItsOwnCopy) {
  // The skill's own environment settings win over the shared ones. For "pick", {seed 7, mode fast}
  // merged with {gravity 3.0, seed 1} gives {seed 1, mode fast, gravity 3.0}; "place" sets no seed
  // and keeps 7.
  Graph s;
  auto other = std::make_shared<zorvan_core::Skill>("place", "cartpole.BalanceTeacher");
  s.agent->add_skill(other);
  s.skill->set_env_init(zorvan_core::Dict{{"gravity", 3.0}, {"seed", 1}});
  other->set_env_init(zorvan_core::Dict{{"length", 2}});
  zorvan_core::TrainerConfig shared;
  shared.env.init.set("seed", 7);
  shared.env.init.set("mode", "fast");

  // Both trainers start from the same configuration object. If the constructor merged into it
  // instead of into a copy, the second trainer would inherit gravity and seed 1 from the first.
  TestTrainer first(s.agent, s.skill, shared), second(s.agent, other, shared);
  EXPECT_EQ(first.trainer_config.env.init,
            (zorvan_core::Dict{{"seed", 1}, {"mode", "fast"}, {"gravity", 3.0}}));
  EXPECT_EQ(second.trainer_config.env.init, (zorvan_core::Dict{{"seed", 7}, {"mode", "fast"}, {"length", 2}}))
      << "the first skill's settings do not reach the next one";
  EXPECT_EQ(shared.env.init, (zorvan_core::Dict{{"seed", 7}, {"mode", "fast"}}));

  // Without a configuration there is nothing to merge with, so just the skill's settings remain.
  TestTrainer defaulted(s.agent, s.skill, std::nullopt);
  EXPECT_EQ(defaulted.trainer_config.env.init, (zorvan_core::Dict{{"gravity", 3.0}, {"seed", 1}}));
  EXPECT_EQ(defaulted.config, s.skill->skill_config());
  EXPECT_FALSE(defaulted.algo);
  // A new trainer is idle: the three flags are down and no algorithm exists until training builds
  // one.
  EXPECT_FALSE(defaulted.is_running || defaulted.train_step_running || defaulted.stop_signal);
}

// --- one cycle ---------------------------------------------------------------------

class TrainStepTest : public CaptureTest {
 protected:
  // Must stay declared before the trainer. Members are initialised in declaration order, and the
  // trainer's initialiser reads the agent and the skill from here.
  Graph s;
  TestTrainer trainer{s.agent, s.skill, std::nullopt};
};

TEST_F(TrainStepTest, ASuccessfulCycleReturnsTheCleanedResult) {
  auto algo = scripted(tiny_config());
  // The last argument makes this cycle 0, which is why a first-cycle event is expected further
  // down. The events are compared in the order they were sent: step diagnostics, first-cycle
  // diagnostics, health.
  const auto result = trainer.train_step(*algo, "Skill", "pick", 3, 0);
  ASSERT_TRUE(result);
  for (const char* key : {"env_config", "env_task_fn", "torch_compile_learner_what_to_compile", "sample_collector",
                          "policy_mapping_fn", "callbacks"})
    EXPECT_TRUE(result->at("config").at(key).is_null()) << key;
  EXPECT_EQ(result->at("env_success_rates"), Value::list()) << "no runner threads";
  EXPECT_FALSE(trainer.train_step_running);
  EXPECT_EQ(algo->calls, 1);
  EXPECT_FALSE(log->contains("An error occured"));
  // The cycle's mean reward is recorded (for the trend and the health rules).
  ASSERT_EQ(trainer.episode_reward_means.size(), 1u);
  EXPECT_DOUBLE_EQ(trainer.episode_reward_means[0], result->at("episode_reward_mean").as_double());
  EXPECT_EQ(subs("knackdrill"), (std::vector<std::string>{"training-step-diagnostics", "first-cycle-diagnostics",
                                                          "training-health"}));
}

// Each sample time-out raises the setting by a tenth and uses up one attempt: 30 becomes 33, then
// 36.3, then 39.93. All of these stay below the maximum of 60, so the cycle ends because its three
// attempts are spent and not because of the limit.
TEST_F(TrainStepTest, SampleTimeoutsWidenTheTimeoutUntilTheCycleGivesUp) {
  // A reference into the skill's live settings, so the checks below see what the trainer wrote
  // there.
  auto& res = s.skill->skill_config().resources;
  res.sample_timeout_s = 30;
  res.sample_timeout_s_max = 60;
  auto algo = scripted(tiny_config());
  algo->before_step = [](int) { throw zorvan_core::TimeoutError(zr::NO_SAMPLES_ERROR); };

  // Giving up is reported as an empty optional, not as an exception.
  EXPECT_FALSE(trainer.train_step(*algo, "Skill", "pick", 3, 0));
  EXPECT_EQ(algo->calls, 3);
  EXPECT_DOUBLE_EQ(res.sample_timeout_s, 39.93);
  // The running algorithm samples with the widened time-out.
  EXPECT_DOUBLE_EQ(algo->sample_timeout_s(), 39.93);
  EXPECT_TRUE(log->contains("[Skill][pick] An error occured while training: No samples returned from remote workers "
                            "- retry counter 0 / 3"));
  EXPECT_TRUE(log->contains("[Skill][pick] Cannot get sim samples quickly enough (rollout_fragment_length=None, "
                            "sample_timeout_s=30.0). Increasing the `trainer.sample_timeout_s`: 30.0 -> 33.0"));
  EXPECT_TRUE(log->contains("33.0 -> 36.3"));
  EXPECT_TRUE(log->contains("36.3 -> 39.93"));
  EXPECT_TRUE(log->contains("[Skill][pick] Could not train after 3 retries"));
  EXPECT_TRUE(trainer.train_step_running) << "stays set on the give-up path";
  // With no result there are no figures to judge, so no health event is sent for a cycle that gave
  // up.
  EXPECT_TRUE(of("knackdrill", "training-health").empty());
}

TEST_F(TrainStepTest, TheWidenedTimeoutReachesAnyRunningAlgorithm) {
  // The engine's own class, not a ZorvanStride: its first step times out.
  struct OnceTimedOut : zr::Algorithm {
    using Algorithm::Algorithm;
    int calls = 0;

   protected:
    Value training_step() override {
      // The counter is read and raised in one go, so the first call throws and the second attempt
      // runs the engine's own step.
      if (calls++ == 0) throw zorvan_core::TimeoutError(zr::NO_SAMPLES_ERROR);
      return Algorithm::training_step();
    }
  };
  auto& res = s.skill->skill_config().resources;
  res.sample_timeout_s = 30;
  res.sample_timeout_s_max = 60;
  // Built with three times the skill's setting, as a coordinated trainer of
  // three members builds it.
  auto config = tiny_config();
  // The algorithm starts at 90 while the skill says 30. Both grow by a tenth, to 99 and 33.
  // Copying the skill's new value into the algorithm would have cut its time-out from 90 to 33.
  config.env_runners({.sample_timeout_s = 90.0});
  config.algo_class([](const zr::PPOConfig& c) -> zr::AlgorithmPtr { return std::make_shared<OnceTimedOut>(c); });
  auto algo = config.build();
  EXPECT_TRUE(trainer.train_step(*algo, "Skill", "pick", 3, 0));
  EXPECT_DOUBLE_EQ(res.sample_timeout_s, 33.0);
  EXPECT_DOUBLE_EQ(algo->sample_timeout_s(), 99.0) << "widened from its own value, never narrowed";
}

// Raising 50 by a tenth gives 55, which is above the maximum of 54, so the first failure already
// ends the cycle with an error instead of another attempt. The widened 55 stays in the skill's
// settings, and the message quotes it.
TEST_F(TrainStepTest, PassingTheMaximumEndsTheCycleAtOnce) {
  auto& res = s.skill->skill_config().resources;
  res.sample_timeout_s = 50;
  res.sample_timeout_s_max = 54;
  res.rollout_fragment_length = 200;
  auto algo = scripted(tiny_config());
  // The exception is an IOError, yet the words "No state found" make it count as a sample
  // time-out. The match minds the case, as the lower-case text in a later test shows.
  algo->before_step = [](int) { throw zorvan_core::IOError("worker 1: No state found in the runner"); };
  // Caught by hand because both the outer message and the error nested inside it have to be
  // inspected.
  try {
    trainer.train_step(*algo, "Skill", "pick", 3, 0);
    FAIL() << "expected the time-out limit error";
  } catch (const zorvan_core::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "[Skill][pick] Cannot get sim samples quickly enough (rollout_fragment_length=200, sample_timeout_s=55.0). "
              "Current sample timeout exceeds maximum specified value, either increase it through "
              "`trainer.sample_timeout_s` and `trainer.sample_timeout_s_max` or reduce the samples gathered through "
              "`trainer.rollout_fragment_length` and retry");
    // The failed attempt's error travels with it.
    try {
      // std::rethrow_if_nested does nothing when the exception carries no nested one, so reaching
      // the next line means the original error was lost.
      std::rethrow_if_nested(e);
      FAIL() << "no nested error";
    } catch (const zorvan_core::IOError& inner) {
      EXPECT_STREQ(inner.what(), "worker 1: No state found in the runner");
    }
  }
  EXPECT_EQ(algo->calls, 1);
  EXPECT_DOUBLE_EQ(res.sample_timeout_s, 55.0);
}

// The limit is inclusive: 100 raised by a tenth gives 110, which equals the maximum, and the cycle
// goes on. In doubles a plain 100 * 1.1 comes out slightly above 110, so a strict comparison on
// the unrounded product would refuse this case.
TEST_F(TrainStepTest, ReachingTheMaximumExactlyIsStillAllowed) {
  auto& res = s.skill->skill_config().resources;
  res.sample_timeout_s = 100;
  res.sample_timeout_s_max = 110;
  auto algo = scripted(tiny_config());
  algo->before_step = [](int call) {
    if (call == 0) throw zorvan_core::TimeoutError(zr::NO_SAMPLES_ERROR);
  };
  EXPECT_TRUE(trainer.train_step(*algo, "Skill", "pick", 3, 0));
  EXPECT_EQ(algo->calls, 2);
  EXPECT_DOUBLE_EQ(res.sample_timeout_s, 110.0);
}

TEST_F(TrainStepTest, EveryOrdinaryErrorIsRetriedWithItsRetryCounter) {
  auto algo = scripted(tiny_config());
  // Lower-case marker words are no sample time-out: retried, nothing widened.
  algo->before_step = [](int) { throw zorvan_core::IOError("simulator went away: no state found in reply"); };
  EXPECT_FALSE(trainer.train_step(*algo, "Skill", "pick", 3, 0));
  EXPECT_EQ(algo->calls, 3);
  // The retry counter in the log starts at 0, so three attempts print 0, 1 and 2.
  for (int k = 0; k < 3; ++k)
    EXPECT_TRUE(log->contains("in reply - retry counter " + std::to_string(k) + " / 3"));
  // The setting keeps its value of 60, which shows that this error did not pass through the
  // widening branch.
  EXPECT_DOUBLE_EQ(s.skill->skill_config().resources.sample_timeout_s, 60.0);

  // The library's own errors and a plain std::logic_error get the same treatment: logged, retried,
  // and answered with an empty optional after the third failure.
  struct Case {
    const char* text;
    std::function<void()> thrower;
  } cases[] = {{"bad setting", [] { throw zorvan_core::ValueError("bad setting"); }},
               {"policy 'x'", [] { throw zorvan_core::KeyError("policy 'x'"); }},
               {"broken invariant", [] { throw std::logic_error("broken invariant"); }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto broken = scripted(tiny_config());
    // Captures the table row by reference. The algorithm lives no longer than this loop pass, so
    // the row outlives each use of it.
    broken->before_step = [&c](int) { c.thrower(); };
    EXPECT_FALSE(trainer.train_step(*broken, "Skill", "pick", 3, 0)) << "three failed attempts give none";
    EXPECT_EQ(broken->calls, 3);
    EXPECT_TRUE(log->contains(std::string(c.text) + " - retry counter 2 / 3"));
  }
  // An error that succeeds on its second attempt yields the cycle's result.
  auto once = scripted(tiny_config());
  // Throws on call 0 only; the second attempt completes, and the earlier failure leaves no mark on
  // the returned result.
  once->before_step = [](int call) {
    if (call == 0) throw zorvan_core::ValueError("transient");
  };
  EXPECT_TRUE(trainer.train_step(*once, "Skill", "pick", 3, 0));
  EXPECT_EQ(once->calls, 2);
}

// A simulator that went away is tried again at once; only a configured
// pause is waited for, and only then is it announced.
TEST_F(TrainStepTest, AFailedSimulatorIsRetriedWithoutAPauseUnlessOneIsSet) {
  // The three rows cover an unset variable, an explicit zero and a real pause. The first two must
  // behave alike, with the retry following at once and no announcement in the log.
  struct Case {
    const char* what;
    const char* backoff;  // ZORVAN_SIM_RETRY_BACKOFF_S, null: unset
    bool announced;
  } cases[] = {{"by default", nullptr, false}, {"set to 0", "0", false}, {"set to 0.2 s", "0.2", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.backoff)
      ::setenv("ZORVAN_SIM_RETRY_BACKOFF_S", c.backoff, 1);
    else
      ::unsetenv("ZORVAN_SIM_RETRY_BACKOFF_S");
    // The log keeps growing across the loop passes, so both counts are taken beforehand and the
    // checks compare differences.
    const size_t retries = log->count("is unreachable - retry counter 0 / 3");
    const size_t announced = log->count("[Skill][pick] Retrying in ");
    auto algo = scripted(tiny_config());
    // One failure followed by a success keeps the test short: at most a single pause of 0.2 s is
    // waited for.
    algo->before_step = [](int call) {
      if (call == 0) throw zorvan_core::IOError("Simulator at 127.0.0.1:9 is unreachable");
    };
    EXPECT_TRUE(trainer.train_step(*algo, "Skill", "pick", 3, 0));
    EXPECT_EQ(algo->calls, 2);
    EXPECT_EQ(log->count("is unreachable - retry counter 0 / 3"), retries + 1);
    EXPECT_EQ(log->count("[Skill][pick] Retrying in "), announced + (c.announced ? 1 : 0));
  }
  ::unsetenv("ZORVAN_SIM_RETRY_BACKOFF_S");
}

// A stop request made before the cycle gives an empty dictionary, which is a value and therefore
// different from the empty optional of a cycle that gave up. The loop can tell a stop from a
// failure by this. The algorithm is not touched at all.
TEST_F(TrainStepTest, AStopRequestSkipsTheCycle) {
  auto algo = scripted(tiny_config());
  trainer.stop();
  const auto result = trainer.train_step(*algo, "Skill", "pick", 3, 0);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->as_dict().empty());
  EXPECT_EQ(algo->calls, 0);
  EXPECT_FALSE(trainer.train_step_running);
}

// _print_reward rounds the time and hands it to the overridable hook, so 12.34567 arrives as
// 12.346. The hook's variable starts at -1, which would show if the hook were never called.
TEST_F(TrainStepTest, PrintHookGetsTheTimeRoundedToMilliseconds) {
  struct Printer : TestTrainer {
    using TestTrainer::TestTrainer;
    double seen = -1;
    void _print_reward_skill(const Value&, const std::string&, const std::string&, int64_t, int64_t,
                             double t) override {
      seen = t;
    }
  } printer(s.agent, s.skill, std::nullopt);
  printer._print_reward(Value::dict(), "Skill", "pick", 3, 0, 12.34567);
  EXPECT_DOUBLE_EQ(printer.seen, 12.346);
}

// --- curriculum and environment queries -----------------------------------------

class CurriculumTest : public CaptureTest {
 protected:
  // The same skill object goes into the context of the environment, so a scenario change made
  // through the environment can be read from s.skill directly.
  void SetUp() override {
    CaptureTest::SetUp();
    s.skill->set_scenarios({Scenario("first"), Scenario("second")});
    ctx.objects["skill"] = s.skill;
  }
  Graph s;
  TestTrainer trainer{s.agent, s.skill, std::nullopt};
  zr::EnvContext ctx;
};

// The threshold is strict: 100 successes stay on the first scenario and keep their count, while
// 101 move on to the second and reset the count to 0, so the next scenario has to be earned from
// the start.
TEST_F(CurriculumTest, AdvancesOnlyPastOneHundredSuccesses) {
  CountingEnv env(ctx);
  env.success_ = 100;
  EXPECT_EQ(trainer.curriculum_fn_callback(Value::dict(), env, ctx), Scenario("first").to_json());
  EXPECT_EQ(env.success_, 100);
  EXPECT_EQ(s.skill->get_scenarios_current_idx(), 0);

  env.success_ = 101;
  EXPECT_EQ(trainer.curriculum_fn_callback(Value::dict(), env, ctx), Scenario("second").to_json());
  EXPECT_EQ(env.success_, 0);
  EXPECT_EQ(s.skill->get_scenarios_current_idx(), 1);

  // Too few successes to move on; this call is made for the log line, which reports the count as
  // it stood at the check.
  env.success_ = 7;
  trainer.curriculum_fn_callback(Value::dict(), env, ctx);
  EXPECT_TRUE(log->contains("Checking if we move to the next scenario? (success rate: 7)"));
  // The default mapping hands the name back unchanged.
  EXPECT_EQ(trainer.policy_map_fn("defender"), "defender");
}

// Covers how the trainer reads success counts, the skill and the sensors through the algorithm's
// workers, and what it answers when a worker has no environment or one of another kind.
TEST_F(CurriculumTest, QueriesReachTheRunnersEnvironments) {
  // Two runner threads, so the order of the answers can be checked as well as their values.
  auto algo = scripted(tiny_config(2).environment({.env_objects = ctx.objects}));
  // Every runner thread counts on its own environment.
  algo->workers().foreach_worker(
      [](zr::EnvRunner& r) {
        // Gives worker 1 a count of 3 and worker 2 a count of 0, so the expected list {3, 0}
        // follows the worker numbers. The false argument leaves the local runner out; it has no
        // environment in this set-up, and the pointer is dereferenced here.
        dynamic_cast<CountingEnv*>(r.env())->success_ = r.worker_index() == 1 ? 3 : 0;
        return 0;
      },
      false);
  EXPECT_EQ(trainer.get_success_rate_from_algo(*algo), Value::list({3, 0}));
  // The local runner has no environment; the first runner thread's skill is found.
  EXPECT_EQ(algo->workers().local_worker()->env(), nullptr);
  EXPECT_EQ(trainer.get_skill_from_workers(*algo), s.skill);
  EXPECT_TRUE(trainer.get_sensors_from_workers(*algo).empty()) << "the local runner's list, even when empty";
  // A runner without an environment answers 0.0, and the check insists on a double rather than on
  // equality alone.
  const Value no_env = zt::Drillroot::get_success_rate_from_worker(*algo->workers().local_worker());
  EXPECT_TRUE(no_env.is_double() && no_env.as_double() == 0.0) << no_env;

  // With no runner threads the answer is an empty list, even though the local runner then has an
  // environment of its own.
  auto local = scripted(tiny_config(0));
  EXPECT_EQ(trainer.get_success_rate_from_algo(*local), Value::list());

  // The same environment is asked in two ways. Asking it directly for its skill throws a
  // TypeError, whereas asking through a worker turns the mismatch into 0.0 for the success rate
  // and null for the skill.
  PlainEnv plain;
  EXPECT_THROW(zt::Drillroot::get_skill_from_env(plain), zorvan_core::TypeError);
  zr::register_env("h11-plain", [](const zr::EnvContext&) { return std::make_shared<PlainEnv>(); });
  auto plain_algo = scripted(tiny_config(0).environment({.env = "h11-plain"}));
  EXPECT_EQ(zt::Drillroot::get_success_rate_from_worker(*plain_algo->workers().local_worker()), Value(0.0));
  EXPECT_EQ(zt::Drillroot::get_skill_from_worker(*plain_algo->workers().local_worker()), nullptr);
}

// --- the training loop -------------------------------------------------------------

class TrainLoopTest : public CaptureTest {
 protected:
  // Declared ahead of the trainer for the same reason as in the other fixtures: the trainer's
  // initialiser reads it.
  Graph s;
  TestTrainer trainer{s.agent, s.skill, std::nullopt};
  zorvan_test::TempDir dir{"h11-ckpt"};
  // The algorithm built most recently through make. It stays null until init has run, which the
  // refusal tests use to prove that nothing was built.
  std::shared_ptr<ScriptedAlgo> last;

  void SetUp() override {
    CaptureTest::SetUp();
    s.skill->set_checkpoint_uri(dir.path().string());
    // The function reads script and success_per_step when init calls it, not when it is stored
    // here. A test may therefore set both after SetUp, but a change made once the algorithm exists
    // has no effect on that algorithm.
    trainer.make = [this](TestTrainer& t) {
      auto config = tiny_config(0, Value::dict({{"success_per_step", success_per_step}}));
      // The environment gets a clone of the skill, so its scenario index is separate from the
      // trainer's. The trainer has to carry progress over to its own skill, as it has to with
      // environments that run elsewhere.
      config.environment({.env_objects = Objects{{"skill", s.skill->clone()}, {"agent", s.agent}},
                          .env_task_fn = [&t](const Value& r, zr::TaskSettableEnv& env, const zr::EnvContext& c) {
                            return t.curriculum_fn_callback(r, env, c);
                          }});
      last = scripted(config);
      if (script) last->before_step = script;
      return last;
    };
  }
  // Becomes the algorithm's before_step. The call numbers it receives restart at 0 with each
  // algorithm that is built.
  std::function<void(int)> script;
  int64_t success_per_step = 0;
  // The folder that the checkpoint rule gives for the temporary location and the skill name
  // "pick".
  fs::path ckpt() const { return dir.path() / "pick"; }
};

TEST_F(TrainLoopTest, TheSkillMastersItsScenariosAsTheEnvironmentsAdvanceThem) {
  s.skill->set_scenarios({Scenario("first"), Scenario("second")});
  // Two successes per step pass the threshold of 100 within a single cycle, so the two scenarios
  // are finished after two of the ten permitted cycles and the loop ends early.
  success_per_step = 2;
  trainer.train(10);
  // Each cycle's 64 steps count 128 successes: the environment's skill
  // advances every cycle, and the trainer's skill follows it every cycle.
  EXPECT_TRUE(s.skill->is_done_training());
  EXPECT_EQ(last->calls, 2);
  EXPECT_TRUE(log->contains("[Skill][pick] has trained for 2 cycles and has mastered every scenario!"));
  EXPECT_FALSE(log->contains("has not mastered"));
  EXPECT_EQ(trainer.last_outcome, zt::TrainingOutcome::Mastered);
  EXPECT_EQ(trainer.exports, 1);
  EXPECT_TRUE(fs::exists(ckpt() / "checkpoint.json"));
  // The save moves the skill's location to the folder itself, so later saves and restores start
  // from there.
  EXPECT_EQ(s.skill->get_checkpoint_uri(), ckpt().string());

  const auto cycles = of("agent", "skill-training-cycle");
  ASSERT_EQ(cycles.size(), 2u);
  EXPECT_EQ(cycles[0].data.at("is_done"), Value(false));
  // The index is already 1 in the first event, so the event describes the state after the cycle's
  // advance and not before it.
  EXPECT_EQ(cycles[0].data.at("scenario_idx"), Value(1));
  EXPECT_EQ(cycles[1].data.at("is_done"), Value(true));
  const auto summary = of("knackdrill", "training-summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].data.at("mastered_all_scenarios"), Value(true));
  EXPECT_EQ(summary[0].data.at("cycles_completed"), Value(2));
}

TEST_F(TrainLoopTest, ASkillsOwnCycleCountWins) {
  // The count stored in the skill beats the argument: 3 cycles run although train is asked for
  // 1000.
  s.skill->skill_config().learning.training_cycles = 3;
  trainer.train(1000);
  EXPECT_EQ(last->calls, 3);
  const auto start = of("knackdrill", "training-start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].data, Value::dict({{"skill_name", "pick"}, {"skill_type", "Skill"}, {"training_cycles", 3},
                                        {"scenario_count", 0}}))
      << "no scenario index without scenarios";
  for (const auto& e : of("agent", "skill-training-cycle")) {
    EXPECT_EQ(e.data.at("cycle_total"), Value(3));
    EXPECT_FALSE(e.data.contains("scenario_idx"));
  }
  // Budget used up without mastery: marked done, exported.
  EXPECT_TRUE(log->contains("[Skill][pick][WARNING] has trained for 3 cycles but has not mastered every scenario!"));
  // Done here means that training has ended. Mastery is a separate matter, told apart by the
  // warning in the log and by the outcome.
  EXPECT_TRUE(s.skill->done_training());
  EXPECT_EQ(trainer.last_outcome, zt::TrainingOutcome::Completed);
  EXPECT_EQ(trainer.exports, 1);
  EXPECT_TRUE(log->contains("Saving skill 'pick' checkpoint to '" + ckpt().string() + "'"));
  // A second export (the orchestration's close) saves into the same place.
  trainer.export_();
  EXPECT_EQ(s.skill->get_checkpoint_uri(), ckpt().string());
}

// Zero is a valid count and not the same as none: the algorithm is still built, the summary
// reports 0 cycles, and the skill is marked and exported like after any run that used up its
// budget.
TEST_F(TrainLoopTest, ZeroCyclesStillSummariseMarkAndExport) {
  trainer.train(0);
  EXPECT_EQ(last->calls, 0);
  const auto summary = of("knackdrill", "training-summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].data.at("cycles_completed"), Value(0));
  EXPECT_TRUE(log->contains("has trained for 0 cycles but has not mastered every scenario!"));
  EXPECT_TRUE(s.skill->done_training());
  EXPECT_EQ(trainer.exports, 1);
}

// The check comes before init, so a refused run leaves no algorithm behind, sends no events and
// may not export.
TEST_F(TrainLoopTest, ANoneCycleCountIsRefusedBeforeAnythingIsBuilt) {
  EXPECT_THROW(trainer.train(std::nullopt), zorvan_core::ValidationError);
  EXPECT_FALSE(last) << "no algorithm, runner or simulator was started";
  EXPECT_TRUE(events->events().empty());
  EXPECT_FALSE(trainer.may_export());
}

// An old checkpoint already lies in the folder when the run fails in its first cycle. Exporting
// now would replace it with weights that completed no cycle, so the file must survive both the end
// of the run and a later export_algo.
TEST_F(TrainLoopTest, AnAbortedRunMarksTheSkillDoneAndLeavesItsCheckpoint) {
  auto& res = s.skill->skill_config().resources;
  res.sample_timeout_s = 30;
  res.sample_timeout_s_max = 60;
  fs::create_directories(ckpt());
  // The text is recognisable and compared whole later on. The stream that writes it lives in its
  // own braces, so the file is closed before training starts.
  const std::string kept = "{\"type\": \"Algorithm\", \"good\": true}";
  { std::ofstream(ckpt() / "checkpoint.json") << kept; }
  script = [](int) { throw zorvan_core::TimeoutError(zr::NO_SAMPLES_ERROR); };

  // All three attempts of the first cycle time out. The run returns normally and reports the
  // failure through its outcome.
  trainer.train(5);
  EXPECT_DOUBLE_EQ(res.sample_timeout_s, 39.93);
  EXPECT_DOUBLE_EQ(last->sample_timeout_s(), 39.93);
  EXPECT_TRUE(log->contains("Training cycle could not be completed, aborting training..."));
  EXPECT_TRUE(s.skill->done_training()) << "its training has ended, though not mastered";
  EXPECT_EQ(trainer.last_outcome, zt::TrainingOutcome::Aborted);
  EXPECT_EQ(trainer.exports, 0);
  EXPECT_TRUE(log->contains("[Skill][pick] training did not finish; the checkpoint at '" + ckpt().string() +
                            "' holds its last saved cycle"));
  trainer.export_algo();  // as a later close would
  EXPECT_EQ(read_text(ckpt() / "checkpoint.json"), kept);
  EXPECT_TRUE(log->contains("[Skill][pick] every completed cycle is saved; the checkpoint at '" + ckpt().string() +
                            "' stays as it is"));

  const auto cycles = of("agent", "skill-training-cycle");
  // The failed cycle still sends its cycle event, but without a "result" entry; that is how a
  // reader of the events recognises it.
  ASSERT_EQ(cycles.size(), 1u);
  EXPECT_FALSE(cycles[0].data.contains("result"));
  EXPECT_EQ(of("knackdrill", "training-summary")[0].data.at("cycles_completed"), Value(0))
      << "the failed cycle is not counted as completed";
  // An abort is not a stop: "stopped_early" is kept for runs that were asked to end.
  EXPECT_EQ(of("knackdrill", "training-summary")[0].data.at("stopped_early"), Value(false));
  EXPECT_EQ(of("knackdrill", "algo-teardown").size(), 1u);
}

// The stop is requested before train, so the algorithm is built but performs no step. With no
// completed cycle there is nothing worth saving, and not even the folder is created.
TEST_F(TrainLoopTest, AStoppedRunKeepsTheCheckpoint) {
  trainer.stop();
  trainer.train(5);
  ASSERT_TRUE(last) << "the algorithm is built";
  EXPECT_EQ(last->calls, 0);
  EXPECT_EQ(of("knackdrill", "training-summary")[0].data.at("stopped_early"), Value(true));
  EXPECT_TRUE(log->contains("[Skill][pick] training for 'pick' was stopped"));
  EXPECT_TRUE(log->contains("[Skill][pick][WARNING] has trained for 0 cycles but has not mastered every scenario!"));
  EXPECT_TRUE(s.skill->done_training());
  EXPECT_EQ(trainer.exports, 0);
  EXPECT_FALSE(fs::exists(ckpt()));
  // Nothing was saved, and the log says so.
  EXPECT_TRUE(log->contains("[Skill][pick] training did not finish; no checkpoint was written to '" +
                            ckpt().string() + "'"));
  EXPECT_FALSE(log->contains("holds its last saved cycle"));
  trainer.export_algo();  // as a later close would
  EXPECT_TRUE(log->contains("[Skill][pick] no cycle completed; no checkpoint is written to '" + ckpt().string() + "'"));
  EXPECT_FALSE(log->contains("stays as it is"));
}

// Call 2 belongs to the third and last cycle. That cycle still completes, so the outcome is
// Completed, although the summary reports the stop as well. The two fields answer different
// questions and can differ.
TEST_F(TrainLoopTest, AStopSeenOnlyAfterTheLastCycleCutsNothingShort) {
  script = [this](int call) {
    if (call == 2) trainer.stop();  // during the last of three cycles
  };
  trainer.train(3);
  EXPECT_EQ(last->calls, 3);
  EXPECT_TRUE(log->contains("[Skill][pick] training for 'pick' was stopped"));
  EXPECT_EQ(of("knackdrill", "training-summary")[0].data.at("stopped_early"), Value(true));
  EXPECT_EQ(trainer.last_outcome, zt::TrainingOutcome::Completed);
  EXPECT_TRUE(s.skill->done_training());
  EXPECT_EQ(trainer.exports, 1);
  EXPECT_TRUE(fs::exists(ckpt() / "checkpoint.json"));

  // A stop during an earlier cycle ends the run there: kept as it was.
  TestTrainer second(s.agent, s.skill, std::nullopt);
  // The copied function still belongs to the fixture, so it reads the fixture's script, which is
  // replaced on the next line before the second run builds its algorithm.
  second.make = trainer.make;
  script = [&second](int call) {
    if (call == 0) second.stop();
  };
  // The first run marked the skill as done. Resetting the flag makes the later check prove that
  // the second run sets it again.
  s.skill->set_done_training(false);
  second.train(3);
  // The stop arrives during cycle 0. That cycle is allowed to finish, and the loop ends before the
  // next one of the three begins.
  EXPECT_EQ(last->calls, 1);
  EXPECT_EQ(second.last_outcome, zt::TrainingOutcome::Stopped);
  EXPECT_TRUE(s.skill->done_training());
  EXPECT_EQ(second.exports, 1) << "the cycle it completed is saved";
  second.export_algo();  // as a later close would: nothing new to write
  // The only completed cycle has been saved, so there is nothing new and a further export is not
  // permitted.
  EXPECT_FALSE(second.may_export());
}

// An ordinary error that exhausts the attempts is absorbed by train, and callers learn of it from
// the outcome. The text of the last error is kept in abort_reason, so the cause is not found in
// the log alone.
TEST_F(TrainLoopTest, ACycleThatFailsEveryAttemptAbortsTheRunWithoutRaising) {
  script = [](int) { throw zorvan_core::ValueError("observation does not fit"); };
  trainer.train(5);
  EXPECT_EQ(last->calls, 3);
  EXPECT_FALSE(trainer.may_export());
  EXPECT_EQ(trainer.last_outcome, zt::TrainingOutcome::Aborted);
  EXPECT_NE(trainer.abort_reason().find("observation does not fit"), std::string::npos) << trainer.abort_reason();
  // Telemetry shows the failure as it shows any aborted run.
  const auto cycles = of("agent", "skill-training-cycle");
  ASSERT_EQ(cycles.size(), 1u);
  EXPECT_FALSE(cycles[0].data.contains("result"));
  const auto summary = of("knackdrill", "training-summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].data.at("cycles_completed"), Value(0));
  EXPECT_EQ(of("knackdrill", "algo-teardown").size(), 1u);
  EXPECT_TRUE(log->contains("[Skill][pick] Could not train after 3 retries"));
  EXPECT_TRUE(log->contains("Training cycle could not be completed, aborting training..."));
  EXPECT_TRUE(s.skill->done_training()) << "its training has ended, though not mastered";
}

// Progress is saved while training runs, as often as the settings allow.
TEST_F(TrainLoopTest, CheckpointsAreWrittenDuringTheRun) {
  // Frequency 2 over five cycles saves after cycles 2 and 4 and once more at the end, which makes
  // 3. Frequency 1 over four cycles gives 4 and not 5, because the last cycle is saved once. A
  // frequency of 0 turns the saves during the run off, and a floor of 3600 s holds them back; in
  // both cases the save at the end still happens.
  struct Case {
    const char* what;
    const char* frequency;
    const char* min_interval;
    int cycles;
    int exports;  // in-run saves plus the one at the end
  } cases[] = {
      {"every cycle", "1", "0", 4, 4},
      {"every second cycle", "2", "0", 5, 3},
      {"only at the end", "0", "0", 4, 1},
      {"the time floor holds saves back", "1", "3600", 4, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::setenv("ZORVAN_CHECKPOINT_FREQUENCY", c.frequency, 1);
    ::setenv("ZORVAN_CHECKPOINT_MIN_INTERVAL_S", c.min_interval, 1);
    // A new trainer for each row, so its export counter starts at 0.
    TestTrainer run(s.agent, s.skill, std::nullopt);
    run.make = trainer.make;
    // Filled at the start of each step with whether a checkpoint exists by then, which shows when
    // saves happen and not only how many there are.
    std::vector<bool> saved_before_cycle;
    script = [&](int) { saved_before_cycle.push_back(fs::exists(ckpt() / "checkpoint.json")); };
    run.train(c.cycles);
    EXPECT_EQ(run.exports, c.exports);
    EXPECT_EQ(run.last_outcome, zt::TrainingOutcome::Completed);
    if (std::string(c.what) == "every cycle") {
      // From the second cycle on, the one before it is on disk.
      EXPECT_EQ(saved_before_cycle, (std::vector<bool>{false, true, true, true}));
    }
    // Clears the folder so that the next row starts without a checkpoint from this one.
    fs::remove_all(ckpt());
  }
  ::unsetenv("ZORVAN_CHECKPOINT_FREQUENCY");
  ::unsetenv("ZORVAN_CHECKPOINT_MIN_INTERVAL_S");
}

// An aborted run keeps the cycles it completed: the ones since the last
// in-run save are saved as the run ends, the failed one is not.
TEST_F(TrainLoopTest, AnAbortedRunSavesTheCyclesItCompleted) {
  ::setenv("ZORVAN_CHECKPOINT_MIN_INTERVAL_S", "3600", 1);
  // The third cycle fails all its attempts.
  script = [](int call) {
    // Calls 0 and 1 complete two cycles. Calls 2, 3 and 4 are the three attempts of the third
    // cycle, after which the run aborts with two cycles to its credit.
    if (call >= 2) throw zorvan_core::ValueError("the simulator sent a bad reply");
  };
  trainer.train(5);
  ::unsetenv("ZORVAN_CHECKPOINT_MIN_INTERVAL_S");
  EXPECT_EQ(trainer.last_outcome, zt::TrainingOutcome::Aborted);
  // The long minimum interval suppresses saves during the run, so this one export is the save made
  // as the run ends.
  EXPECT_EQ(trainer.exports, 1);
  EXPECT_TRUE(fs::exists(ckpt() / "checkpoint.json"));
  EXPECT_EQ(of("knackdrill", "training-summary")[0].data.at("cycles_completed"), Value(2));
  EXPECT_TRUE(s.skill->done_training());
  trainer.export_algo();  // as a later close would: nothing new
  EXPECT_EQ(trainer.exports, 1);
}

// A location that cannot hold checkpoints stops the run before the
// algorithm is built, and the files there stay untouched.
TEST_F(TrainLoopTest, ALocationHoldingOtherFilesIsRefusedBeforeTraining) {
  // The folder has the right name but holds a file that is not a checkpoint. The error leaves
  // train, unlike the failure of a cycle, because no training has begun yet.
  fs::create_directories(ckpt());
  { std::ofstream(ckpt() / "notes.txt") << "my notes"; }
  EXPECT_THROW(trainer.train(3), zorvan_core::IOError);
  EXPECT_FALSE(last) << "no algorithm was built";
  EXPECT_EQ(read_text(ckpt() / "notes.txt"), "my notes");
  // Exactly one entry remains, so the check of the location left no file of its own behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(ckpt()), fs::directory_iterator()), 1);
}

TEST_F(TrainLoopTest, EventsOfOneRunInOrder) {
  trainer.train(2);
  // Step diagnostics are filtered out to keep the list to the events of the run itself. Within a
  // cycle the health event precedes the cycle event, and the first-cycle event precedes both and
  // appears once.
  std::vector<std::string> seen;
  for (const auto& e : events->events())
    if (e.category == "agent" || (e.category == "knackdrill" && e.category_sub != "training-step-diagnostics"))
      seen.push_back(e.category_sub);
  // The start event follows the built algorithm.
  EXPECT_EQ(seen, (std::vector<std::string>{"algo-initialized", "training-start", "first-cycle-diagnostics",
                                            "training-health", "skill-training-cycle", "training-health",
                                            "skill-training-cycle", "training-summary", "algo-teardown"}));
}

// --- reward trend and summary -------------------------------------------------------

class RewardTest : public CaptureTest {
 protected:
  Graph s;
  TestTrainer trainer{s.agent, s.skill, std::nullopt};
  // These texts have to match the log messages exactly, since the tests count and search for them.
  static constexpr const char* kFlat = "Mean reward is not improving, consider a different reward function";
  static constexpr const char* kNegative = "Mean reward is very negative, consider a different reward function";
};

// Feeds means one at a time, as training does, and counts the warnings about a reward that stands
// still.
TEST_F(RewardTest, PlateauTestOfTheLastTenMeans) {
  std::vector<double> rising, noisy, constant, short_noisy;
  for (int i = 1; i <= 25; ++i) rising.push_back(i);
  // Swings around 10 without a trend. Repeating it gives a series that varies, unlike the constant
  // one, but does not rise.
  const double wobble[] = {10, 11, 9, 10.5, 9.5, 10, 11, 9};
  for (int i = 0; i < 21; ++i) noisy.push_back(wobble[i % 8]);
  constant.assign(21, 5.0);
  // The same series cut off one value short of the 21 that trigger the test, so the length is the
  // only difference between the two rows.
  short_noisy.assign(noisy.begin(), noisy.begin() + 20);
  const struct {
    const char* what;
    std::vector<double> means;
    size_t flat_warnings;
  } cases[] = {
      {"rising", rising, 0},
      {"noisy plateau: tested from the 21st mean on", noisy, 1},
      {"constant: the test has no answer", constant, 0},
      {"twenty means are not tested", short_noisy, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Means pile up inside a trainer, so each row gets its own. The log is shared, hence the
    // difference of two counts.
    TestTrainer t(s.agent, s.skill, std::nullopt);
    const size_t before = log->count(kFlat);
    for (double m : c.means) t.process_reward_mean(m);
    EXPECT_EQ(log->count(kFlat) - before, c.flat_warnings);
    EXPECT_EQ(t.episode_reward_means, c.means);
  }
  // The bound for very negative means is inclusive: -999.9 passes in silence and -1000 draws the
  // warning.
  trainer.process_reward_mean(-999.9);
  EXPECT_FALSE(log->contains(kNegative));
  trainer.process_reward_mean(-1000);
  EXPECT_TRUE(log->contains(kNegative));
}

TEST_F(RewardTest, SummaryReportsTheTrend) {
  // For 1 to 8 a quarter holds two values: the means are 1.5 and 7.5, the trend is 6.0, and 6.0 /
  // 1.5 gives 400 percent. A quarter holds at least one value, so {2, 1, 1} compares 2 with 1.
  // From -10 to -5 the change is +50 percent, so the divisor is the absolute value. A start of
  // 0.00049 is reported as 0.0 and no percentage is given. Fewer than two means give no reward
  // fields at all.
  const struct {
    std::vector<double> means;
    Value expected;  // the reward keys, in order
  } cases[] = {
      {{}, Value::dict()},
      {{4.0}, Value::dict()},
      {{1, 2, 3, 4, 5, 6, 7, 8},
       Value::dict({{"reward_first", 1.0}, {"reward_last", 8.0}, {"reward_best", 8.0}, {"reward_worst", 1.0},
                    {"reward_first_quarter_mean", 1.5}, {"reward_last_quarter_mean", 7.5}, {"reward_trend", 6.0},
                    {"reward_improved", true}, {"reward_change_pct", 400.0}})},
      {{-10, -5},
       Value::dict({{"reward_first", -10.0}, {"reward_last", -5.0}, {"reward_best", -5.0}, {"reward_worst", -10.0},
                    {"reward_first_quarter_mean", -10.0}, {"reward_last_quarter_mean", -5.0}, {"reward_trend", 5.0},
                    {"reward_improved", true}, {"reward_change_pct", 50.0}})},
      {{0.00049, 1.0},
       Value::dict({{"reward_first", 0.0}, {"reward_last", 1.0}, {"reward_best", 1.0}, {"reward_worst", 0.0},
                    {"reward_first_quarter_mean", 0.0}, {"reward_last_quarter_mean", 1.0}, {"reward_trend", 1.0},
                    {"reward_improved", true}})},
      {{2, 1, 1},
       Value::dict({{"reward_first", 2.0}, {"reward_last", 1.0}, {"reward_best", 2.0}, {"reward_worst", 1.0},
                    {"reward_first_quarter_mean", 2.0}, {"reward_last_quarter_mean", 1.0}, {"reward_trend", -1.0},
                    {"reward_improved", false}, {"reward_change_pct", -50.0}})},
      {{3, 3, 3},
       Value::dict({{"reward_first", 3.0}, {"reward_last", 3.0}, {"reward_best", 3.0}, {"reward_worst", 3.0},
                    {"reward_first_quarter_mean", 3.0}, {"reward_last_quarter_mean", 3.0}, {"reward_trend", 0.0},
                    {"reward_improved", false}, {"reward_change_pct", 0.0}})},
  };
  for (const auto& c : cases) {
    events->clear();
    // The means are set directly and the summary is called on its own, so no training is needed.
    // Clearing the events first keeps each row to a single summary.
    trainer.episode_reward_means = c.means;
    trainer._emit_training_summary("pick", "Skill", 4, 9, 12.3456);
    const auto sent = of("knackdrill", "training-summary");
    ASSERT_EQ(sent.size(), 1u);
    // The time of 12.3456 s is expected as 12.35, two decimals, whereas the health event keeps
    // three.
    Value expected = Value::dict({{"skill_name", "pick"}, {"skill_type", "Skill"}, {"cycles_completed", 4},
                                  {"cycles_total", 9}, {"total_time_s", 12.35}, {"stopped_early", false},
                                  {"mastered_all_scenarios", false}});
    for (const auto& [k, v] : c.expected.as_dict()) expected[k] = v;
    EXPECT_EQ(sent[0].data, expected) << sent[0].data;
  }
  // With an algorithm the final fingerprint comes after the declared fields.
  trainer.algo = scripted(tiny_config());
  trainer.episode_reward_means = {1, 2};
  events->clear();
  trainer._emit_training_summary("pick", "Skill", 1, 1, 1.0);
  const Value data = of("knackdrill", "training-summary")[0].data;
  EXPECT_EQ(keys(data).back(), "final_weight_fingerprint");
  EXPECT_EQ(data.at("final_weight_fingerprint"), zt::compute_weight_fingerprint(*trainer.algo));
}

// --- training health and first-cycle diagnostics -----------------------------------

class HealthTest : public CaptureTest {
 protected:
  Graph s;
  TestTrainer trainer{s.agent, s.skill, std::nullopt};

  // Wraps the learner figures in the nesting the health rules read, under the policy name
  // "default_policy". Entries of extra are added at the top level and replace one of the same
  // name.
  static Value with_learner(Value learner, Value extra = Value::dict()) {
    Value r = Value::dict({{"info", Value::dict({{"learner", Value::dict({{"default_policy", learner}})}})}});
    for (const auto& [k, v] : extra.as_dict()) r[k] = v;
    return r;
  }
  // Sends one health event and returns its list of issues, which is null when no rule fired. A
  // text is returned if no event was sent, so that this cannot be mistaken for a healthy cycle.
  // The default cycle 3 keeps the first-cycle event out of the way.
  Value issues(const Value& result, int64_t cycle = 3) {
    events->clear();
    trainer._emit_training_health(result, "pick", "Skill", cycle, 9, 1.23456);
    const auto sent = of("knackdrill", "training-health");
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? Value("no event") : sent[0].data.at("issues_detected");
  }
};

TEST_F(HealthTest, AnEmptyResultIsAHealthyCycleWithoutFigures) {
  // An empty result still gives an event with its full set of keys, so consumers can count on the
  // layout; figures that are not known are null.
  trainer._emit_training_health(Value::dict(), "pick", "Skill", 3, 9, 1.23456);
  const auto sent = of("knackdrill", "training-health");
  ASSERT_EQ(sent.size(), 1u);
  const Value& d = sent[0].data;
  EXPECT_EQ(keys(d), (std::vector<std::string>{
                         "skill_name", "skill_type", "cycle", "cycle_total", "time_taken_s", "steps_sampled",
                         "steps_trained", "learner_steps_trained", "total_loss", "policy_loss", "vf_loss",
                         "vf_loss_unclipped", "vf_clip_ratio", "kl_loss", "entropy_coeff", "kl_coeff", "reward_mean",
                         "reward_min", "reward_max", "episode_len_mean", "episodes_this_iter", "cpu_util_percent",
                         "ram_util_percent", "sample_time_ms", "training_step_time_ms", "issues_detected"}));
  // Rounded to three decimals: 1.23456 becomes 1.235.
  EXPECT_DOUBLE_EQ(d.at("time_taken_s").as_double(), 1.235);
  for (const auto& [k, v] : d.as_dict())
    if (k != "skill_name" && k != "skill_type" && k != "cycle" && k != "cycle_total" && k != "time_taken_s") {
      EXPECT_TRUE(v.is_null()) << k;
    }
  EXPECT_FALSE(log->contains("Training health issues"));
}

TEST_F(HealthTest, RulesFireOnTheirThresholdsOnly) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto counters = [](Value sampled, Value trained) {
    return Value::dict({{"counters", Value::dict({{"num_env_steps_sampled", sampled}, {"num_env_steps_trained", trained}})}});
  };
  const struct {
    const char* what;
    Value result;
    Value issues;
  } cases[] = {
      {"sampled but not trained", counters(128, 0), Value::list({"steps_trained_zero"})},
      {"nothing sampled", counters(0, 0), Value()},
      {"counters win over the result's own count",
       Value::dict({{"counters", Value::dict({{"num_env_steps_sampled", 128}, {"num_env_steps_trained", 5}})},
                    {"num_env_steps_trained", 0}}),
       Value()},
      {"the result's count when counters lack it",
       Value::dict({{"num_env_steps_sampled", 128}, {"num_env_steps_trained", 0}}), Value::list({"steps_trained_zero"})},
      {"value loss 0", with_learner(Value::dict({{"vf_loss", 0.0}, {"vf_loss_unclipped", 50.0}})), Value()},
      {"ratio exactly 10", with_learner(Value::dict({{"vf_loss", 1.0}, {"vf_loss_unclipped", 10.0}})), Value()},
      {"ratio 10.5", with_learner(Value::dict({{"vf_loss", 1.0}, {"vf_loss_unclipped", 10.5}})),
       Value::list({"vf_severely_clipped"})},
      {"policy loss 0.0001", with_learner(Value::dict({{"policy_loss", 0.0001}})), Value()},
      {"policy loss 0", with_learner(Value::dict({{"policy_loss", 0.0}})), Value::list({"policy_loss_near_zero"})},
      {"policy loss -0.00005", with_learner(Value::dict({{"policy_loss", -0.00005}})),
       Value::list({"policy_loss_near_zero"})},
      {"policy loss 0.00009", with_learner(Value::dict({{"policy_loss", 0.00009}})),
       Value::list({"policy_loss_near_zero"})},
      {"KL none", with_learner(Value::dict({{"mean_kl_loss", Value()}})), Value()},
      {"KL NaN", with_learner(Value::dict({{"mean_kl_loss", nan}})), Value::list({"kl_nan"})},
      {"several, in rule order",
       with_learner(Value::dict({{"mean_kl_loss", nan}}),
                    Value::dict({{"counters", Value::dict({{"num_env_steps_sampled", 64}, {"num_env_steps_trained", 0}})}})),
       Value::list({"steps_trained_zero", "kl_nan"})},
  };
  for (const auto& c : cases) EXPECT_EQ(issues(c.result), c.issues) << c.what;
  // Only the last row has two issues, so this line also shows that the log lists them in the order
  // of the rules.
  EXPECT_TRUE(log->contains("[Skill][pick] Training health issues at cycle 3/9: steps_trained_zero, kl_nan"));
}

// These cases fit a look at the last five means that asks whether any exceeds the first of them.
// In {3, 2, 3, 1, 0} none exceeds 3, despite the small rise, so it counts as declining. In {3, 4,
// 1, 1, 1} the 4 does, so it does not. The mean before those five only serves to reach the
// required six.
TEST_F(HealthTest, DecliningRewardsNeedSixMeansAndAResultMean) {
  const Value with_mean = Value::dict({{"episode_reward_mean", 1.0}});
  trainer.episode_reward_means = {9, 3, 2, 3, 1};
  EXPECT_TRUE(issues(with_mean).is_null()) << "five means are never tested";
  trainer.episode_reward_means = {9, 3, 2, 3, 1, 0};
  EXPECT_EQ(issues(with_mean), Value::list({"reward_declining"}));
  // The history still declines here, but the current result carries no mean, so the rule stays
  // silent.
  EXPECT_TRUE(issues(Value::dict()).is_null()) << "no mean in the result";
  trainer.episode_reward_means = {9, 3, 4, 1, 1, 1};
  EXPECT_TRUE(issues(with_mean).is_null());
  trainer.episode_reward_means = {0, 5, 5, 5, 5, 5};
  EXPECT_EQ(issues(with_mean), Value::list({"reward_declining"})) << "five equal means count as declining";
}

TEST_F(HealthTest, TheFirstCycleAlsoReportsRewardSpreadAndNormalizers) {
  // The rewards 1.0 and 3.0 have a mean of 2.0 and a deviation of 1.0 when divided by the number
  // of episodes; dividing by one less would give about 1.41.
  const Value result = Value::dict({{"episode_reward_mean", 2.0},
                                    {"hist_stats", Value::dict({{"episode_reward", Value::list({1.0, 3.0})}})}});
  trainer._emit_training_health(result, "pick", "Skill", 0, 9, 1.0);
  EXPECT_EQ(subs("knackdrill"), (std::vector<std::string>{"first-cycle-diagnostics", "training-health"}));
  const Value first = of("knackdrill", "first-cycle-diagnostics")[0].data;
  EXPECT_EQ(first, Value::dict({{"skill_name", "pick"}, {"skill_type", "Skill"}, {"reward_mean", 2.0},
                                {"reward_min", Value()}, {"reward_max", Value()}, {"reward_std", 1.0},
                                {"episodes_this_iter", Value()}, {"episode_len_mean", Value()},
                                {"normalizer_fingerprint", Value()}}));

  // Same kind of result in cycle 1, so the cycle number alone decides that the first-cycle event
  // is left out.
  events->clear();
  trainer._emit_training_health(Value::dict({{"hist_stats", Value::dict({{"episode_reward", Value::list({4.0})}})}}),
                                "pick", "Skill", 1, 9, 1.0);
  EXPECT_EQ(subs("knackdrill"), std::vector<std::string>{"training-health"}) << "only cycle 0 has the first-cycle event";

  // A "perf" entry that is no dictionary costs the health event, not the first-cycle one.
  events->clear();
  trainer._emit_training_health(Value::dict({{"perf", Value()}}), "pick", "Skill", 0, 9, 1.0);
  EXPECT_EQ(subs("knackdrill"), std::vector<std::string>{"first-cycle-diagnostics"});
  EXPECT_TRUE(log->contains("Failed to emit training health telemetry: "));

  // A "hist_stats" entry that is no dictionary costs only the first-cycle event.
  events->clear();
  trainer._emit_training_health(Value::dict({{"hist_stats", "x"}}), "pick", "Skill", 0, 9, 1.0);
  EXPECT_EQ(subs("knackdrill"), std::vector<std::string>{"training-health"});
  EXPECT_TRUE(log->contains("Failed to emit first-cycle diagnostics: 'hist_stats' is a "));
}

// The sensor reaches the emitter through the environment of the local runner and not from the
// trainer's agent directly, which is why an algorithm is built with the agent among its
// environment objects.
TEST_F(HealthTest, FirstCycleFingerprintsTheLocalRunnersSensors) {
  auto sensor = running_sensor("theta", Value(0.5), f64({1.5, 2.5}), 1e-8);
  s.agent->set_sensors({sensor});
  trainer.algo = scripted(tiny_config().environment({.env_objects = Objects{{"agent", s.agent}}}));
  trainer._emit_first_cycle_diagnostics(Value::dict(), "pick", "Skill");
  const Value first = of("knackdrill", "first-cycle-diagnostics")[0].data;
  EXPECT_EQ(first.at("normalizer_fingerprint"), zt::_compute_normalizer_fingerprint({sensor}));
  EXPECT_EQ(first.at("normalizer_fingerprint").at("sensor_count"), Value(1));
}

// --- algorithm life-cycle telemetry ---------------------------------------------------

class LifecycleTelemetryTest : public CaptureTest {
 protected:
  Graph s;
  TestTrainer trainer{s.agent, s.skill, std::nullopt};
};

// Without an algorithm the event shrinks to three fields, so readers should check "algo_alive"
// before they look for worker or learner details.
TEST_F(LifecycleTelemetryTest, TeardownWithoutAlgorithm) {
  trainer._emit_algo_teardown_telemetry();
  EXPECT_EQ(of("knackdrill", "algo-teardown")[0].data,
            Value::dict({{"skill_name", "pick"}, {"skill_type", "Skill"}, {"algo_alive", false}}));
}

TEST_F(LifecycleTelemetryTest, InitAndTeardownDescribeWorkersAndLearners) {
  // One runner thread, so that the worker lists have an entry to describe.
  auto algo = scripted(tiny_config(1));
  trainer._emit_algo_init_telemetry(*algo);
  const Value init = of("knackdrill", "algo-initialized")[0].data;
  EXPECT_EQ(keys(init), (std::vector<std::string>{"skill_name", "skill_type", "algo_info", "initial_weight_fingerprint",
                                                  "worker_info", "learner_info"}));
  EXPECT_EQ(keys(init.at("algo_info")),
            (std::vector<std::string>{"algo_object_id", "algo_class", "new_api_stack", "num_learner_workers",
                                      "num_gpus_per_learner_worker", "train_batch_size", "sgd_minibatch_size",
                                      "num_sgd_iter"}));
  EXPECT_EQ(init.at("algo_info").at("algo_class"), Value("ScriptedAlgo"));
  EXPECT_EQ(init.at("algo_info").at("new_api_stack"), Value(true));
  EXPECT_EQ(init.at("algo_info").at("train_batch_size"), Value(64));
  EXPECT_EQ(init.at("initial_weight_fingerprint"), zt::compute_weight_fingerprint(*algo));
  const Value& workers = init.at("worker_info");
  EXPECT_EQ(workers.at("num_remote_workers"), Value(1));
  ASSERT_EQ(workers.at("remote_worker_pids").size(), 1u);
  // Identifiers change from run to run, so the names of the fields are compared and not their
  // values.
  EXPECT_EQ(workers.at("remote_worker_pids").at(0).as_dict().keys(), (std::vector<std::string>{"pid", "obj_id"}));
  EXPECT_EQ(init.at("learner_info").at("has_learner_group"), Value(true));
  EXPECT_EQ(keys(init.at("learner_info")), (std::vector<std::string>{"learner_group_id", "has_learner_group"}));
  EXPECT_TRUE(log->contains("[ZorvanStride probe] algo-initialized | skill=pick | algo=ScriptedAlgo | weight_fp={'"
                            "param_count': "));
  EXPECT_TRUE(log->contains("| remote_workers=1 | learner_group=True"));

  // Teardown reads the trainer's own algo member, whereas the init event above was given the
  // algorithm as an argument.
  trainer.algo = algo;
  trainer._emit_algo_teardown_telemetry();
  const Value live = of("knackdrill", "algo-teardown")[0].data;
  EXPECT_EQ(keys(live), (std::vector<std::string>{"skill_name", "skill_type", "algo_alive", "final_weight_fingerprint",
                                                  "algo_object_id", "final_counters", "workers_still_alive",
                                                  "num_remote_workers", "remote_worker_pids", "local_worker_pid",
                                                  "learner_group_alive", "learner_group_id"}));
  EXPECT_EQ(live.at("workers_still_alive"), Value(true));
  EXPECT_EQ(live.at("remote_worker_pids").size(), 1u);
  // No step was taken between the two events, so the counters stand at zero.
  EXPECT_EQ(live.at("final_counters").at("num_env_steps_sampled"), Value(0));

  // A stopped algorithm has no runner threads left to ask.
  algo->stop();
  events->clear();
  trainer._emit_algo_teardown_telemetry();
  const Value stopped = of("knackdrill", "algo-teardown")[0].data;
  EXPECT_EQ(stopped.at("num_remote_workers"), Value(0));
  EXPECT_EQ(stopped.at("remote_worker_pids"), Value::list());
  // Stopping ends the runner threads but leaves the weights readable, so the fingerprint matches
  // the one taken before the stop.
  EXPECT_EQ(stopped.at("final_weight_fingerprint"), live.at("final_weight_fingerprint"));
}

// Telemetry must not bring training down: an exception inside an emitter ends as a log line, and
// no half-filled event is sent.
TEST_F(LifecycleTelemetryTest, AFailingEmissionIsOneDebugLineAndNoEvent) {
  // A skill whose kind cannot be named makes both emitters fail inside
  // their guards, after the fingerprint and worker queries.
  struct UnnamedKind : zorvan_core::Skill {
    using Skill::Skill;
    std::string type_name() const override { throw zorvan_core::ValueError("no kind"); }
  };
  TestTrainer odd(s.agent, std::make_shared<UnnamedKind>("odd", "t.T"), std::nullopt);
  auto algo = scripted(tiny_config());
  odd._emit_algo_init_telemetry(*algo);
  odd.algo = algo;
  odd._emit_algo_teardown_telemetry();
  EXPECT_TRUE(events->events().empty());
  EXPECT_EQ(log->count("Failed to emit algo init telemetry: no kind"), 1u);
  EXPECT_EQ(log->count("Failed to emit algo teardown telemetry: no kind"), 1u);
}

// The optional last argument is the hash of the file. When it is not given, the field stays in the
// event with a null value.
TEST_F(LifecycleTelemetryTest, OnnxExportEvent) {
  trainer._emit_onnx_export_telemetry("pick", "/ckpt/pick.onnx", std::nullopt);
  EXPECT_EQ(of("knackdrill", "onnx-export")[0].data,
            Value::dict({{"skill_name", "pick"}, {"onnx_path", "/ckpt/pick.onnx"}, {"onnx_file_hash", Value()}}));
}

// --- normalizers ----------------------------------------------------------------------

TEST(NormalizerFingerprint, HashesTheHeadOfEveryStatistic) {
  // No sensors give null rather than the hash of an empty list, so "nothing to fingerprint" is
  // recognisable.
  EXPECT_TRUE(zt::_compute_normalizer_fingerprint({}).is_null());
  // Fixed texts: [{"name": "a", "normalizer": null}] and
  // [{"epsilon": 1e-08, "mean_sample": 0.5, "name": "s", "var_sample": "[1.5 2.5]"}].
  EXPECT_EQ(zt::_compute_normalizer_fingerprint({std::make_shared<zorvan_core::Sensor>("a")}),
            Value::dict({{"hash", "4c88c826fcc7"}, {"sensor_count", 1}}));
  // The expected hash is a literal, so a change in the order of the keys or in the way numbers are
  // written fails here even though the statistics are the same.
  EXPECT_EQ(zt::_compute_normalizer_fingerprint({running_sensor("s", Value(0.5), f64({1.5, 2.5}), 1e-8)})
                .at("hash"),
            Value("0b6206e7a342"));

  // Long enough to have elements beyond the part that is sampled. The checks below alter one thing
  // at a time against the reference.
  std::vector<double> base(25, 0.25);
  auto hash = [](const std::vector<SensorPtr>& s) { return zt::_compute_normalizer_fingerprint(s).at("hash"); };
  auto with_mean = [&](std::vector<double> mean, const std::string& name = "a", double eps = 1e-8) {
    return running_sensor(name, f64(std::move(mean)), f64(std::vector<double>(25, 1.0)), eps);
  };
  const Value reference = hash({with_mean(base)});
  auto changed = base;
  // Index 10 lies just past the first ten elements that enter the hash, so two normalizers that
  // differ only there share a fingerprint.
  changed[10] = 9.0;
  EXPECT_EQ(hash({with_mean(changed)}), reference) << "the 11th element is not sampled";
  // Back to the common values first, so that the next difference is due to element 0 alone.
  changed = base;
  changed[0] = 9.0;
  EXPECT_NE(hash({with_mean(changed)}), reference);
  EXPECT_NE(hash({with_mean(base, "b")}), reference);
  EXPECT_NE(hash({with_mean(base, "a", 2e-8)}), reference);

  // A sensor without a normalizer still takes part: it is included in the count of 3.
  auto plain = std::make_shared<zorvan_core::Sensor>("c");
  const Value three = zt::_compute_normalizer_fingerprint({with_mean(base), with_mean(base, "b"), plain});
  EXPECT_EQ(three.at("sensor_count"), Value(3));
  EXPECT_NE(hash({with_mean(base, "b"), with_mean(base), plain}), three.at("hash")) << "order counts";
}

TEST(NormalizationAveraging, WeightsWorkersByCountAndKeepsTheSpread) {
  // Equal counts: the mean of the means, and the variance around the merged
  // mean (each worker's variance plus its mean's squared distance).
  auto a = running_sensor("x", f64({0, 2}), f64({1, 1}), 1e-8, 10);
  // With equal counts the means {0, 2} and {2, 4} merge to {1, 3}. Each mean lies 1 from the
  // merged one, so the variances are (1 + 1 + 3 + 1) / 2 = 3 and (1 + 1 + 5 + 1) / 2 = 4. The
  // epsilons 1e-8 and 3e-8 average to 2e-8, and the counts add up to 20.
  auto b = running_sensor("x", f64({2, 4}), f64({3, 5}), 3e-8, 10);
  EXPECT_EQ(zt::average_normalization({a, b}), a);
  const auto* rms = a->normalizer()->obs_rms();
  EXPECT_EQ(rms->mean.as_array().to_doubles(), (std::vector<double>{1, 3}));
  EXPECT_EQ(rms->var.as_array().to_doubles(), (std::vector<double>{3, 4}));
  EXPECT_DOUBLE_EQ(rms->epsilon, 2e-8);
  EXPECT_DOUBLE_EQ(rms->count, 20);
  // The merge is written into the first sensor, which is also the one returned; the others keep
  // their statistics.
  EXPECT_EQ(b->normalizer()->obs_rms()->mean.as_array().to_doubles(), (std::vector<double>{2, 4}));

  // A worker that saw three times as much counts three times as much;
  // merging per-worker statistics gives what one worker seeing all would.
  auto heavy = running_sensor("y", Value(1.0), Value(0.0), 1e-8, 30);
  // The mean is (30 * 1 + 10 * 5) / 40 = 2. Neither worker saw any variance of its own, so the 3
  // comes from the distances alone: (30 * 1 + 10 * 9) / 40. A plain average of the means would
  // have given 3 instead of 2.
  auto light = running_sensor("y", Value(5.0), Value(0.0), 1e-8, 10);
  zt::average_normalization({heavy, light});
  EXPECT_DOUBLE_EQ(heavy->normalizer()->obs_rms()->mean.as_double(), 2.0);
  EXPECT_DOUBLE_EQ(heavy->normalizer()->obs_rms()->var.as_double(), 3.0);

  // The good sensor comes first and the bare one second, so an implementation that wrote while it
  // walked the list would already have changed the first before failing.
  auto first = running_sensor("z", Value(1.0), Value(1.0), 1e-8, 4);
  auto bare = std::make_shared<zorvan_core::Sensor>("z");
  try {
    zt::average_normalization({first, bare});
    FAIL();
  } catch (const zorvan_core::ValueError& e) {
    EXPECT_STREQ(e.what(), "Sensor 'z' does not have a normalizer set.");
  }
  EXPECT_DOUBLE_EQ(first->normalizer()->obs_rms()->count, 4) << "nothing written";
  // An empty list has no first sensor to merge into or to return.
  EXPECT_THROW(zt::average_normalization({}), zorvan_core::IndexError);
}

// The input is nested lists of sensors, and equal names are merged across both levels: "b" appears
// in the first and in the second outer entry, and (0 + 2) / 2 gives its mean of 1.0.
TEST(NormalizationAveraging, GroupsSensorsByNameInFirstSeenOrder) {
  auto a = running_sensor("a", Value(1.0), Value(1.0), 1e-8, 1);
  auto b1 = running_sensor("b", Value(0.0), Value(1.0), 1e-8, 1);
  auto b2 = running_sensor("b", Value(2.0), Value(1.0), 1e-8, 1);
  // The first "c" has no normalizer and the second has one. The group is then passed through
  // unmerged, whereas average_normalization throws when a later sensor is the bare one.
  auto c = std::make_shared<zorvan_core::Sensor>("c");
  auto c2 = running_sensor("c", Value(5.0), Value(1.0), 1e-8, 1);
  const auto out = zt::average_sensor_normalization({{{a, b1}}, {{b2, c}, {c2}}});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], a);
  EXPECT_EQ(out[1], b1);
  EXPECT_DOUBLE_EQ(b1->normalizer()->obs_rms()->mean.as_double(), 1.0);
  EXPECT_EQ(out[2], c) << "a group whose first sensor does not normalize stays as it is";
  EXPECT_DOUBLE_EQ(c2->normalizer()->obs_rms()->mean.as_double(), 5.0);
}

// --- the whole stack: environments over the balance simulator ---------------------

namespace {

// Builds the algorithm the way the single-skill trainer does: cleaned
// learning settings, the masking module, the "plexora" environment with the
// curriculum as task function, the training callbacks.
class BalanceDrill : public zt::Drillroot {
 public:
  using Drillroot::Drillroot;
  // Counts export_ calls, as the other test trainer does, to show that a run used up its budget
  // and saved once.
  int exports = 0;

  zr::AlgorithmPtr init() override {
    // Resources and learning settings are read from the skill when init runs, so changes made
    // since construction take effect. The layer sizes come from the trainer's own config.
    const auto& res = skill->skill_config().resources;
    config.resources = res;
    config.learning = skill->skill_config().learning;
    Value learning = config.learning.to_value();
    // Null learning settings become "not provided" here, so the builder keeps its own defaults for
    // them instead of receiving nulls.
    zt::Drillroot::process_not_provided_values(learning);
    Value hiddens = Value::list();
    for (auto n : config.model.fc_layers) hiddens.as_list().emplace_back(n);

    // Bundles what the environment needs to reach its simulator: the agent, the skill and the
    // merged trainer settings. It travels as an object, while "env_config" carries only the
    // skill's name.
    zorvan_core::ClientConfig client;
    client.agent = agent;
    client.skill = skill;
    client.id = trainer_config.env.name;
    client.trainer = trainer_config;

    // The task function captures this, so the drill has to outlive the use of the algorithm it
    // builds.
    zt::ZorvanStrideConfig c;
    // A fragment length that is unset or 0 turns into "auto", and a positive one such as 200 is
    // passed on as it is. The hidden layers are given twice, to the model and to the module
    // specification. The fixed seed makes the starting point repeatable.
    c.experimental({._disable_preprocessor_api = true, ._enable_new_api_stack = true})
        .rollouts({.num_rollout_workers = static_cast<int>(res.workers),
                   .num_envs_per_worker = static_cast<int>(res.envs_per_worker),
                   .remote_worker_envs = res.remote_worker_envs,
                   .sample_timeout_s = res.sample_timeout_s,
                   .rollout_fragment_length = res.rollout_fragment_length.value_or(0) > 0
                                                  ? Value(*res.rollout_fragment_length)
                                                  : Value("auto")})
        .resources({.num_learner_workers = static_cast<int>(res.learner_workers)})
        .training({.model = Value::dict({{"_disable_preprocessor_api", true}, {"fcnet_hiddens", hiddens}}),
                   .num_sgd_iter = 5})
        .update_from_dict(Value::dict({{"gamma", learning.get("gamma", 0.99)},
                                       {"train_batch_size", learning.get("train_batch_size", 4000)}}))
        .rl_module({.rl_module_spec = zr::SingleAgentRLModuleSpec{
                        .module_class = "TorchActionMask",
                        .model_config_dict = Value::dict({{"fcnet_hiddens", hiddens}})}})
        .environment({.env = "plexora",
                      .env_config = Value::dict({{"plexora", Value::dict({{"skill", skill->get_name()}})}}),
                      .env_objects = Objects{{"plexora", client}},
                      .env_task_fn = [this](const Value& r, zr::TaskSettableEnv& env, const zr::EnvContext& ctx) {
                        return curriculum_fn_callback(r, env, ctx);
                      }})
        .framework("torch")
        .callbacks<zt::ZorvanCallbacks>()
        .debugging({.seed = 11});
    auto built = c.build();
    // Sent before any restore, so the initial fingerprint in this event describes the fresh
    // weights and not the restored ones.
    _emit_algo_init_telemetry(*built);
    // The restore rule, read from where export_algo saves.
    const fs::path saved = zt::checkpoint_dir_of(*skill);
    // Both conditions are needed. On the first run the location already differs from the default,
    // but its folder does not exist yet, so training starts from fresh weights. On the second run
    // the folder is there and gets loaded.
    if (zt::_should_restore_from_checkpoint(skill->get_checkpoint_uri()) && fs::exists(saved)) {
      built->restore(saved);
      restored_from = saved;
      restored_fingerprint = zt::compute_weight_fingerprint(*built);
    }
    return built;
  }
  void export_() override {
    ++exports;
    export_algo();
  }
  void export_to_onnx() override {}

  // Empty when init started from fresh weights; otherwise the folder that was loaded.
  std::optional<fs::path> restored_from;
  // Taken directly after the restore, before further training can change the weights, so it can be
  // compared with the end of the earlier run.
  Value restored_fingerprint;
};

}  // namespace

class FullStackTest : public CaptureTest {};

TEST_F(FullStackTest, TrainsTheBalanceSkillForThreeCycles) {
  // Set-up goes from the ground up: model classes first, then the cluster, then the network actor,
  // and last the warden, which is handed that actor. The warden is not mentioned again but stays
  // alive until the test ends.
  zorvan_train::model::register_model_classes();
  zorvan_cluster::init();
  zorvan_core::network::NetworkMgrConfig net;
  net.run_id = "h11-full-stack";
  net.protocol = "inproc";
  net.addresses = {"inproc://balance"};
  auto network = zorvan_train::actor::NetworkMgrActor::create_actor(net);
  zorvan_train::env::Worldwarden warden("h11-full-stack", network);

  auto agent = zorvan_core::Agent::load(zorvan_test::source_dir() + "/examples/balance/balance_agent.json");
  agent->init();
  // The settings below are changed on the skill itself, ahead of the drill's construction, since
  // the trainer takes its configuration from the skill.
  auto skill = agent->get_node_by_name("balance");
  skill->skill_config().learning.train_batch_size = 200;
  skill->skill_config().resources.workers = 1;
  // One small layer keeps three real training cycles quick.
  skill->skill_config().model.fc_layers = {16};
  zorvan_test::TempDir dir("h11-full-stack");
  skill->set_checkpoint_uri(dir.path().string());

  zorvan_core::TrainerConfig trainer_config;
  // The protocol has to agree with the one the network was set up with above.
  trainer_config.target.protocol = "inproc";
  BalanceDrill drill(agent, skill, trainer_config);
  drill.train(3);

  std::vector<std::string> seen;
  for (const auto& e : events->events())
    if (e.category == "agent" || (e.category == "knackdrill" && e.category_sub != "training-step-diagnostics"))
      seen.push_back(e.category_sub);
  // Same order as in the scripted run, now with three cycles and real environments behind the
  // algorithm.
  EXPECT_EQ(seen, (std::vector<std::string>{"algo-initialized", "training-start", "first-cycle-diagnostics",
                                            "training-health", "skill-training-cycle", "training-health",
                                            "skill-training-cycle", "training-health", "skill-training-cycle",
                                            "training-summary", "algo-teardown"}));
  EXPECT_EQ(of("knackdrill", "training-step-diagnostics").size(), 3u);
  EXPECT_EQ(of("training_result", "training_result").size(), 3u);

  const auto cycles = of("agent", "skill-training-cycle");
  ASSERT_EQ(cycles.size(), 3u);
  const Value& result = cycles[2].data.at("result");
  EXPECT_EQ(result.at("env_success_rates").size(), 1u) << "one runner thread";
  // Three cycles with a batch of 200 steps make at least 600; a batch may overshoot, hence no
  // exact comparison.
  EXPECT_GE(result.at("num_env_steps_trained").as_int(), 600);
  EXPECT_TRUE(result.at("config").at("env_config").is_null());
  const auto summary = of("knackdrill", "training-summary");
  EXPECT_EQ(summary[0].data.at("cycles_completed"), Value(3));
  EXPECT_EQ(drill.episode_reward_means.size(), 3u);
  const auto teardown = of("knackdrill", "algo-teardown");
  // The runner is still alive when the teardown event is sent: train reports on the algorithm but
  // does not stop it.
  EXPECT_EQ(teardown[0].data.at("workers_still_alive"), Value(true));
  EXPECT_EQ(teardown[0].data.at("num_remote_workers"), Value(1));

  // Budget used up: exported once, into <location>/<skill name>, and the
  // skill now points there.
  EXPECT_EQ(drill.exports, 1);
  const fs::path saved = dir.path() / "balance";
  EXPECT_TRUE(fs::exists(saved / "checkpoint.json"));
  EXPECT_EQ(skill->get_checkpoint_uri(), saved.string());
  EXPECT_TRUE(skill->done_training());
  EXPECT_FALSE(drill.restored_from) << "nothing was saved before the first run";
  // The weights as they stood when the first run ended, kept for comparison with what the second
  // run loads.
  const Value trained = teardown[0].data.at("final_weight_fingerprint");
  // Stopped by hand because train leaves the algorithm running, and the second run is about to
  // start its own runner.
  drill.algo->stop();

  // A second run restores what the first one saved, from the same place,
  // and saves there again.
  events->clear();
  // A new trainer on the same skill. The link between the two runs is the location that the first
  // save stored in the skill.
  BalanceDrill again(agent, skill, trainer_config);
  again.train(1);
  ASSERT_TRUE(again.restored_from);
  EXPECT_EQ(*again.restored_from, saved);
  // Equal fingerprints show that the checkpoint holds the final weights of the first run and that
  // restoring brings them back unchanged.
  EXPECT_EQ(again.restored_fingerprint, trained);
  EXPECT_EQ(again.exports, 1);
  EXPECT_EQ(skill->get_checkpoint_uri(), saved.string());
  // The location already ends in "balance" by now, so the name must not be appended a second time.
  EXPECT_FALSE(fs::exists(saved / "balance")) << "no nested checkpoint folder";
  again.algo->stop();

  // Terminating ends the actor that is answering the call, so the error is the expected reply.
  // This comes last because both runs work over this network.
  EXPECT_THROW(network.call(&zorvan_train::actor::NetworkMgrActor::terminate).get(), zorvan_cluster::ActorDiedError);
}
