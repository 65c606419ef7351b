// The trainer configuration records and the trainer base's start-up sequence.
#include "zorvan_core/trainer_config.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/test_helpers.h"
#include "zorvan_core/json.h"
#include "zorvan_core/trainer_base.h"

using namespace zorvan_core;

namespace {

using zorvan_test::error_of;

// A small agent with the id "a" and one skill, "balance". The client and trainer tests below look
// up both names, so they must change together.
const char* kAgent = R"({"id": "a", "skills": [{"name": "balance", "teacher": "cartpole.BalanceTeacher"}]})";

}  // namespace

TEST(TrainerConfig, DefaultsAndRoundTrip) {
  // An empty document must equal a default-constructed record, as the last line of this block
  // checks. A default therefore has to agree between the reader and the member initialisers.
  TrainerConfig d = TrainerConfig::from_value(Value(Dict{}));
  EXPECT_EQ(d.target.type, TrainerTargetEnum::LOCAL);
  EXPECT_EQ(d.target.protocol, "grpc");
  EXPECT_EQ(d.env.name, "plexora");
  EXPECT_TRUE(d.env.init.empty());
  EXPECT_EQ(d.target.v2.redis_url, "") << "a private redis-server by default";
  EXPECT_FALSE(d.post_processing.record);
  EXPECT_FALSE(d.post_processing.benchmark);
  EXPECT_FALSE(d.flags.seed);
  EXPECT_FALSE(d.active_working_directory.empty());
  EXPECT_EQ(d, TrainerConfig());

  // Sets values in each section that differ from the defaults, so a field lost in reading or
  // writing shows up in the comparisons below.
  const Value full = json_loads(R"({
    "target": {"type": "v2", "protocol": "inproc", "address": ["127.0.0.1:5001", "127.0.0.1:5002"],
               "v2": {"redis_url": "redis://:secret@127.0.0.1:6390/1", "sim_env_init": {"seed": 3}, "num_sims": 2}},
    "env": {"name": "plexora", "init": {"max_steps": 200}},
    "trainer": {"ray": {"address": "10.0.0.1:6379"}, "dependencies": [{"type": "pip", "url": "numpy==1.26"}]},
    "flags": {"seed": 0, "deterministic_training": true},
    "post_processing": {"record": {"avi_file_name": "run.avi", "max_frames": 50},
                        "benchmark": {"file_name": "bench.json", "num_episodes_per_scenario": 2,
                                      "num_steps_per_episode": 100}},
    "active_working_directory": "out",
    "network": {"launch": ["{self}", "sim", "--env", "balance", "--listen", "{address}"], "max_launched": 4}})");
  TrainerConfig c = TrainerConfig::from_value(full);
  EXPECT_EQ(c.target.type, TrainerTargetEnum::V2);
  EXPECT_EQ(c.target.v2.sim_env_init.at("seed"), Value(3));
  EXPECT_EQ(c.target.v2.extras.at("num_sims"), Value(2));  // the run's settings are kept for the runner
  EXPECT_EQ(c.trainer.dependencies->at(0).type, TrainerConfigDependencyType::PIP);
  // Seed 0 is a setting in its own right. The defaults above leave the seed unset, and code that
  // tested the value instead of its presence would mix up the two.
  EXPECT_EQ(c.flags.seed, 0);
  EXPECT_EQ(c.post_processing.record->avi_file_name, "run.avi");
  EXPECT_EQ(c.post_processing.benchmark->num_steps_per_episode, 100);
  EXPECT_EQ(c.network.at("max_launched"), Value(4));
  // The round trip has to keep the undeclared extras and the free-form network section as well as
  // the declared fields.
  EXPECT_EQ(TrainerConfig::from_value(c.to_value()), c);

  // Section defaults fill what a partial section leaves out.
  TrainerConfig p = TrainerConfig::from_value(json_loads(R"({"post_processing": {"record": {}, "benchmark": null}})"));
  // An empty section switches the feature on with its defaults, whereas null leaves it off.
  EXPECT_EQ(p.post_processing.record->avi_file_name, "recording.avi");
  EXPECT_FALSE(p.post_processing.benchmark);
  EXPECT_EQ(TrainerConfig::from_value(json_loads(R"({"post_processing": null})")).post_processing,
            PostProcessingConfig{});
}

TEST(TrainerConfig, TheTargetTypeComesFromTypeOrTheOneSectionGiven) {
  struct Case {
    const char* json;
    TrainerTargetEnum type;
  };
  // An explicit type wins, even beside a section for another target. Without one, a single section
  // names the type, and an empty target means LOCAL. The spelling of a type is lenient: upper
  // case, a hyphen in place of the underscore and the prefix "TrainerTargetEnum." are accepted.
  const Case cases[] = {
      {R"({"target": {"local": {"address": "127.0.0.1:1337"}}})", TrainerTargetEnum::LOCAL},
      {R"({"target": {"docker": {"address": "sim:1337", "image": "zorvan/sim"}}})", TrainerTargetEnum::DOCKER},
      {R"({"target": {"kubernetes_job": {"namespace": "train"}}})", TrainerTargetEnum::KUBERNETES_JOB},
      {R"({"target": {"kubernetes": {}}})", TrainerTargetEnum::KUBERNETES},
      {R"({"target": {"zorvan": {}}})", TrainerTargetEnum::ZORVAN},
      {R"({"target": {"v2": {}}})", TrainerTargetEnum::V2},
      {R"({"target": {"type": "KUBERNETES-JOB"}})", TrainerTargetEnum::KUBERNETES_JOB},
      {R"({"target": {"type": "TrainerTargetEnum.V2"}})", TrainerTargetEnum::V2},
      {R"({"target": {"type": "local", "v2": {"redis_url": "redis://h:1/0"}}})", TrainerTargetEnum::LOCAL},
      {R"({"target": {}})", TrainerTargetEnum::LOCAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    TrainerConfig config = TrainerConfig::from_value(json_loads(c.json));
    EXPECT_EQ(config.target.type, c.type);
    // A type that was inferred from a section has to survive being written out and read again.
    EXPECT_EQ(TrainerConfig::from_value(config.to_value()).target, config.target);
  }
  TrainerConfig k = TrainerConfig::from_value(json_loads(R"({"target": {"kubernetes_job": {"namespace": "train"}}})"));
  // The key in the document is "namespace"; the member has a trailing underscore because the plain
  // word is reserved in C++.
  EXPECT_EQ(k.target.kubernetes_job.namespace_, "train");
  EXPECT_EQ(trainer_target_from_string("local"), TrainerTargetEnum::LOCAL);
  EXPECT_EQ(to_string(TrainerTargetEnum::KUBERNETES_JOB), "kubernetes_job");
}

TEST(TrainerConfig, BadSettingsAreNamed) {
  struct Case {
    const char* json;
    // Dotted path to the faulty field, with list positions as numbers: the type of the first
    // dependency is trainer.dependencies.0.type.
    const char* location;
    const char* message;
  };
  // Two sections without a type are an error, since neither can be preferred. The v2 section is
  // checked against a list of known settings, even though those it does not declare are kept as
  // extras, so num_simz is refused where num_sims passes.
  const Case cases[] = {
      {R"({"target": {"type": "cloud"}})", "target.type", "Unknown target type='cloud'"},
      {R"({"target": {"local": {}, "v2": {}}})", "target.type", "more than one target section"},
      {R"({"target": {"v2": {"redis_url": "http://x"}}})", "target.v2.redis_url", "redis://"},
      {R"({"target": {"address": 5}})", "target.address", "address"},
      // The run's settings sit beside the declared fields; a misspelt one is named.
      {R"({"target": {"v2": {"sim_env": "balance", "num_simz": 2}}})", "target.v2.num_simz",
       "Extra inputs are not permitted"},
      {R"({"target": {"v2": {"ppo_config": {}, "learning_rate": 0.1}}})", "target.v2.learning_rate",
       "Extra inputs are not permitted"},
      {R"({"target": {"v2": {"desired_training_cycles": 0}}})", "target.v2.desired_training_cycles",
       "Input should be a whole number of at least 1"},
      {R"({"target": {"v2": {"desired_training_cycles": "ten"}}})", "target.v2.desired_training_cycles",
       "Input should be a whole number of at least 1"},
      {R"({"env": {"nam": "x"}})", "env.nam", "Extra inputs are not permitted"},
      {R"({"env": {"init": [1]}})", "env.init", "dictionary"},
      {R"({"trainer": {"dependencies": [{"type": "conda", "url": "x"}]}})", "trainer.dependencies.0.type",
       "Unknown dependency type='conda'"},
      {R"({"flags": {"seed": "seven"}})", "flags.seed", "valid integer"},
      {R"({"post_processing": {"benchmark": {"num_steps_per_episode": 0}}})",
       "post_processing.benchmark.num_steps_per_episode", "greater than or equal to 1"},
      {R"({"post_processing": {"record": {"fps": 30}}})", "post_processing.record.fps", "Extra inputs"},
      {R"({"network": {"max_launched": 0}})", "network", "max_launched"},
      {R"({"colour": "red"})", "colour", "Extra inputs are not permitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The wrapped call is expected to throw; the three searches below then look for the record's
    // name, the path and the reason in its text.
    const std::string text = error_of([&] { TrainerConfig::from_value(json_loads(c.json)); });
    EXPECT_NE(text.find("for TrainerConfig"), std::string::npos) << text;
    // The newline pins the end of the path. Without it, an error reported at a deeper field would
    // also match the path of its parent section.
    EXPECT_NE(text.find(std::string(c.location) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
  }
  EXPECT_THROW(TrainerConfig::from_value(Value::list({})), ValidationError);
}

TEST(ClientConfig, CarriesTheAgentSkillAndTrainerConfig) {
  // The agent arrives as a nested document and the skill as a mere name, which has to be resolved
  // against that same agent.
  Value v = Value::dict({{"agent", json_loads(kAgent)},
                         {"skill", "balance"},
                         {"id", "plexora"},
                         {"validate_env", true},
                         {"max_steps", 300},
                         {"historian_moniker", "none"},
                         {"historian_topic", "t"},
                         {"trainer", json_loads(R"({"target": {"protocol": "inproc"}, "env": {"init": {"seed": 1}}})")}});
  ClientConfig c = ClientConfig::model_validate(v);
  ASSERT_TRUE(c.agent);
  ASSERT_TRUE(c.skill);
  EXPECT_EQ(c.skill, c.agent->get_node_by_name("balance"));
  EXPECT_TRUE(c.validate_env);
  EXPECT_EQ(c.max_steps, 300);
  EXPECT_EQ(c.trainer.target.protocol, "inproc");
  EXPECT_EQ(c.trainer.env.init.at("seed"), Value(1));
  // A loaded config must be writable in a form from_value() can read, with the skill found again
  // in the agent.
  ClientConfig back = ClientConfig::from_value(c.to_value());
  EXPECT_EQ(back.skill->get_name(), "balance");
  EXPECT_EQ(back.trainer, c.trainer);

  v["skill"] = Value("ghost");
  EXPECT_NE(error_of([&] { ClientConfig::from_value(v); }).find("Skill 'ghost' not found"), std::string::npos);
  // Adds a misspelt key inside the agent while the skill is still "ghost". The agent's own fault
  // must be reported with its full path, not hidden behind the failed skill lookup.
  v["agent"]["skills"].as_list()[0].as_dict().set("teachr", Value("x.Y"));
  EXPECT_NE(error_of([&] { ClientConfig::from_value(v); }).find("agent.skills.0.teachr"), std::string::npos);
}

namespace {

// Records the hooks the start-up sequence runs.
class RecordingTrainer : public TrainerBase {
 public:
  using TrainerBase::TrainerBase;
  // Names of the hooks in the order they ran. A hook adds its name before doing anything else, so
  // one that throws still appears as the last entry.
  std::vector<std::string> calls;
  void init_system() override {
    calls.push_back("init_system");
    TrainerBase::init_system();
  }
  void init_agent(Agent& agent) override {
    calls.push_back("init_agent");
    TrainerBase::init_agent(agent);
  }
  // Does not pass on to the base, so the test needs no cluster. The simulator and environment
  // manager hooks below are stubbed in the same way.
  void init_cluster(const std::vector<std::string>& modules, const std::vector<std::string>& /*deps*/) override {
    calls.push_back("init_cluster");
    cluster_modules = modules;
  }
  void init_simulator() override { calls.push_back("init_simulator"); }
  void init_environment_manager() override { calls.push_back("init_environment_manager"); }
  // Passes the cycle count on to the base, which rejects 0; the failing start-up in the next test
  // depends on that.
  void init_trainer(const std::vector<std::string>& modules, int64_t cycles) override {
    calls.push_back("init_trainer");
    TrainerBase::init_trainer(modules, cycles);
  }
  std::vector<std::string> cluster_modules;
};

}  // namespace

TEST(TrainerBase, InitRunsTheStartUpHooksInTurn) {
  RecordingTrainer trainer(json_loads(R"({"target": {"local": {"address": "127.0.0.1:1337"}}})"));
  EXPECT_EQ(trainer.config.target.type, TrainerTargetEnum::LOCAL);
  AgentPtr agent = Agent::from_json_text(kAgent);
  EXPECT_FALSE(trainer.is_initialized());
  trainer.init(*agent, 3);
  // The comparison fixes the exact order as well as the set of hooks, so a hook that runs twice or
  // too early fails here.
  EXPECT_EQ(trainer.calls, (std::vector<std::string>{"init_system", "init_agent", "init_cluster", "init_simulator",
                                                      "init_environment_manager", "init_trainer"}));
  EXPECT_TRUE(agent->is_initialized());
  EXPECT_TRUE(trainer.is_initialized());
  // False tells the caller that nothing was handed over and that training goes on in this process.
  EXPECT_FALSE(trainer.handle_kubernetes(*agent, 3));

  // A failing hook stops the sequence and leaves the trainer uninitialised.
  RecordingTrainer zero;
  // Zero cycles are refused in the last hook, after the earlier ones have run. The agent was
  // already initialised by the first trainer, so a second start with it must get this far too.
  EXPECT_THROW(zero.init(*agent, 0), ValueError);
  EXPECT_EQ(zero.calls.back(), "init_trainer");
  EXPECT_FALSE(zero.is_initialized());

  // Something other than a dict is a TypeError, while a dict with a bad setting is a
  // ValidationError.
  EXPECT_THROW(TrainerBase(Value::list({})), TypeError);
  EXPECT_THROW(TrainerBase(json_loads(R"({"target": {"type": "moon"}})")), ValidationError);
  // The base supplies the start-up sequence but no training of its own; a subclass has to override
  // train().
  EXPECT_THROW(TrainerBase().train(*agent, 1), NotImplementedError);
}

TEST(TrainerBase, KubernetesTargetHandsTheJobOver) {
  AgentPtr agent = Agent::from_json_text(kAgent);
  TrainerBase trainer(json_loads(R"({"target": {"kubernetes": {"namespace": "jobs"}}})"));
  // The submitter is held outside the trainer and outlives a test, so it is cleared first. With
  // none set, handing over is an error, not a silent run in this process.
  set_kubernetes_job_submitter(nullptr);
  EXPECT_THROW(trainer.handle_kubernetes(*agent, 5), NotImplementedError);

  std::string seen_namespace, seen_agent;
  int64_t seen_cycles = 0;
  // Captures local variables by reference, so it must be replaced before they go out of scope. The
  // throwing submitter below does that.
  set_kubernetes_job_submitter([&](const TrainerConfig& c, const Agent& a, int64_t cycles) {
    seen_namespace = c.target.kubernetes.namespace_;
    seen_agent = *a.get_id();
    seen_cycles = cycles;
  });
  // True means the job was handed over and the caller should not train here.
  EXPECT_TRUE(trainer.handle_kubernetes(*agent, 5));
  EXPECT_EQ(seen_namespace, "jobs");
  EXPECT_EQ(seen_agent, "a");
  EXPECT_EQ(seen_cycles, 5);
  EXPECT_FALSE(trainer.is_initialized());  // nothing started locally

  // A submitter's failure reaches the caller.
  set_kubernetes_job_submitter([](const TrainerConfig&, const Agent&, int64_t) { throw IOError("api down"); });
  EXPECT_THROW(trainer.handle_kubernetes(*agent, 5), IOError);
  // Clears the callback again so that no later test finds the throwing one.
  set_kubernetes_job_submitter(nullptr);

  // Only the "kubernetes" target hands over; a Kubernetes job runs here.
  TrainerBase job(json_loads(R"({"target": {"kubernetes_job": {}}})"));
  EXPECT_FALSE(job.handle_kubernetes(*agent, 5));
}
