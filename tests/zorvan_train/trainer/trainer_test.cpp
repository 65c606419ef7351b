#include "zorvan_train/trainer/trainer.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <spdlog/sinks/base_sink.h>

#include <cmath>
#include <mutex>

#include "training_agents.h"
#include "zorvan_cluster/actor_system.h"
#include "zorvan_core/errors.h"
#include "zorvan_core/network/network_mgr.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_core/sim/simulator.h"
#include "zorvan_core/spaces.h"
#include "zorvan_train/trainer/zorvanstride.h"

namespace {

namespace fs = std::filesystem;
namespace zt = zorvan_train::trainer;
using h12_test::inproc_config;
using h12_test::tiny_agent;
using zorvan_core::Dict;
using zorvan_core::Value;
using zorvan_core::network::NetworkMgr;
using zorvan_core::network::SimStatus;

// --- test-only implementations -------------------------------------------------------

// Reports sensors that do not fit its own sensor space.
class MisfitSim : public zorvan_core::sim::Simulator {
 public:
  zorvan_core::SpacePtr sensor_space() const override { return zorvan_core::Box::make(-1.0, 1.0, {2}); }
  zorvan_core::SpacePtr action_space() const override { return zorvan_core::Discrete::make(2); }
  Value spec() const override { return Value::dict({{"id", "h12-misfit"}}); }
  zorvan_core::sim::ResetResult reset(const zorvan_core::sim::ResetOptions&) override {
    return {zorvan_core::NdArray::from_vector(std::vector<float>{5, 5, 5}, {3}), Value::dict()};
  }
  zorvan_core::sim::StepResult step(const Value&) override {
    return {zorvan_core::NdArray::from_vector(std::vector<float>{5, 5, 5}, {3}), 0.0, true, false, Value::dict()};
  }
};
const zorvan_core::sim::SimulatorRegistrar kMisfit("h12-misfit", [](const Value&) {
  return std::make_unique<MisfitSim>();
});

// A balance teacher whose rewards are not numbers.
class NanRewardTeacher : public zorvan_core::SkillTeacher {
 public:
  double compute_reward(const Value&, const Value&, double) override { return std::nan(""); }
};
ZORVAN_REGISTER_TEACHER("h12.NanRewardTeacher", NanRewardTeacher);

// A skill trainer whose training the test decides.
class ScriptedDrill : public zt::ReportingDrillroot {
 public:
  using ReportingDrillroot::ReportingDrillroot;
  std::function<zorvan_rl::AlgorithmPtr()> build;  // unset: init fails
  int exports = 0;
  zorvan_rl::AlgorithmPtr init() override {
    if (build) return build();
    throw zorvan_core::ValueError("scripted init failed");
  }
  void export_() override { ++exports; }
  void export_to_onnx() override {}

 protected:
  std::vector<std::string> progress_lines(const Value&, const std::string&, const std::string&, int64_t, int64_t,
                                          double) override {
    return {};
  }
  const zorvan_core::Logger& report_logger() const override { return zt::trainer_logger(); }
};

// A Trainer whose skill trainers come from the test.
class ScriptedTrainer : public zt::Trainer {
 public:
  using Trainer::Trainer;
  std::function<std::shared_ptr<zt::ReportingDrillroot>(const zorvan_core::AgentPtr&, const zorvan_core::SkillPtr&,
                                                        const zorvan_core::TrainerConfig&)>
      make;
  std::shared_ptr<zt::ReportingDrillroot> _create_trainer(const zorvan_core::AgentPtr& agent,
                                                          const zorvan_core::SkillPtr& skill,
                                                          const zorvan_core::TrainerConfig& config) override {
    return make ? make(agent, skill, config) : Trainer::_create_trainer(agent, skill, config);
  }
};

// Records the statuses reported to the controller service.
std::vector<std::string>& reported() {
  static std::vector<std::string> statuses;
  return statuses;
}
class RecordingControllerService : public zorvan_train::ControllerService {
 public:
  void send_status(zorvan_train::JobStatusEnum status) override {
    reported().emplace_back(zorvan_train::job_status_name(status));
  }
};

// Log lines with the name of the logger that wrote them.
class NamedSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines(const std::string& logger) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, text] : lines_)
      if (name == logger) out.push_back(text);
    return out;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(std::string(msg.logger_name.data(), msg.logger_name.size()),
                        std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::pair<std::string, std::string>> lines_;
};

class TrainerTest : public h11_test::CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    reported().clear();
    zt::set_controller_service_factory([] { return std::make_unique<RecordingControllerService>(); });
    zt::Trainer::clear_interrupt();
  }
  void TearDown() override {
    zt::set_controller_service_factory({});
    zt::set_v2_runner({});
    zt::set_package_probe({});
    zt::set_version_probe({});
    zt::Trainer::clear_interrupt();
    CaptureTest::TearDown();
  }
  // The lines the trainer's own logger writes while `fn` runs (every level);
  // `fn`'s error passes on, the lines stay in `out`.
  template <typename F>
  std::vector<std::string> lines_of(F&& fn, std::vector<std::string>* out = nullptr) {
    auto sink = std::make_shared<NamedSink>();
    zorvan_core::set_log_sink(sink);
    struct Restore {
      TrainerTest* self;
      std::shared_ptr<NamedSink> sink;
      std::vector<std::string>* out;
      ~Restore() {
        zorvan_core::set_log_sink(self->log);
        if (out) *out = sink->lines("zorvan_train.trainer.trainer");
      }
    } restore{this, sink, out};
    fn();
    return sink->lines("zorvan_train.trainer.trainer");
  }
  static bool all_released(const zt::Trainer& trainer) {
    for (const auto& s : trainer.network_mgr->call(&NetworkMgr::sims).get())
      if (s.status == SimStatus::SIM_ALLOCATED || s.status == SimStatus::SIM_CLIENT_CONNECTED) return false;
    return true;
  }
  static std::string resources_line() {
    const Value r = zorvan_cluster::cluster_resources();
    const double gib =
        static_cast<double>(static_cast<int64_t>(r.at("memory").as_double() / 1024 / 1024 / 1024 * 100)) / 100;
    return "- Resources: (CPU: " + zorvan_core::py_repr(r.at("CPU")) +
           ", GPU: " + zorvan_core::py_repr(r.get("GPU", Value(0))) + ", Memory: " + zorvan_core::py_repr(gib) +
           ", Nodes: 1)";
  }
  zorvan_test::TempDir dir{"trainer"};
};

// --- cluster start -------------------------------------------------------------------------

TEST_F(TrainerTest, ClusterStartByTargetType) {
  const std::string modules = "['zorvan', 'zorvan_core', 'zorvan_train', 'zorvan_cli', 'zorvan_api']";
  const std::vector<std::string> heading = {"Cluster: Initializing..."};
  struct Case {
    const char* type;
    Value target;
    bool runtime_up;
    std::vector<std::string> lines;  // after "Cluster: Initializing..."; "<resources>" stands for that line
  } cases[] = {
      {"local", Value::dict({{"type", "local"}}), true,
       {"- Target Type: local", "- trainer_custom_modules: None", "- trainer_custom_deps: None", "- Target: 'local'",
        "- Loading Modules: " + modules, "- Loading Dependencies: '[]'", "<resources>", "Cluster: Initialized"}},
      {"docker", Value::dict({{"type", "docker"}}), true,
       {"- Target Type: docker", "- trainer_custom_modules: None", "- trainer_custom_deps: None", "- Target: 'docker'",
        "- Loading Modules: " + modules, "- Loading Dependencies: '[]'", "<resources>", "Cluster: Initialized"}},
      {"kubernetes_job",
       Value::dict({{"type", "kubernetes_job"}, {"kubernetes_job", Value::dict({{"namespace", "jobs"}})}}), true,
       {"- Target Type: kubernetes_job", "- trainer_custom_modules: None", "- trainer_custom_deps: None",
        "    - Target: 'kubernetes_job'", "    - Loading Modules: []", "    - Loading Dependencies: '['zorvan==0.1.0']'",
        "    - Cluster address 'ray://user:***@10.0.0.1:10001' is not joined: the cluster runtime runs in this process "
        "(namespace 'jobs')",
        "<resources>", "Cluster: Initialized"}},
      {"kubernetes", Value::dict({{"type", "kubernetes"}}), false,
       {"- Target Type: kubernetes", "- trainer_custom_modules: None", "- trainer_custom_deps: None"}},
      {"zorvan", Value::dict({{"type", "zorvan"}}), false,
       {"- Target Type: zorvan", "- trainer_custom_modules: None", "- trainer_custom_deps: None"}},
      {"v2", Value::dict({{"type", "v2"}, {"v2", Value::dict({{"redis_url", "redis://user:s3cret@127.0.0.1:6379/0"}})}}),
       false,
       {"- Target Type: v2", "- trainer_custom_modules: None", "- trainer_custom_deps: None",
        "- Target: 'v2' (Event-based architecture)", "- Protocol: 'redis-stream'",
        "- Redis URL: redis://user:***@127.0.0.1:6379/0", "Cluster: Initialized (V2 Event-based)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    zorvan_cluster::shutdown();
    zt::Trainer trainer(Value::dict(
        {{"target", c.target}, {"trainer", Value::dict({{"ray", Value::dict({{"address", "ray://user:pw@10.0.0.1:10001"}})}})}}));
    const auto got = lines_of([&] { trainer.init_cluster({}, {}); });
    std::vector<std::string> expected = heading;
    for (const auto& l : c.lines) expected.push_back(l == "<resources>" ? resources_line() : l);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(trainer.is_running(), c.runtime_up);
    for (const auto& l : got) EXPECT_EQ(l.find("s3cret"), std::string::npos) << "a password in the log";
  }
}

TEST_F(TrainerTest, CustomModulesAndDependenciesAreListedMasked) {
  zt::Trainer trainer(Value::dict({{"target", Value::dict({{"type", "local"}})},
                                   {"trainer", Value::dict({{"dependencies", Value::list({Value::dict(
                                                                {{"type", "pip"}, {"url", "base==1.0"}})})}})}}));
  const auto got = lines_of([&] { trainer.init_cluster({"relay"}, {"https://user:tok3n@pkgs.local/x.whl"}); });
  ASSERT_GE(got.size(), 8u);
  EXPECT_EQ(got[2], "- trainer_custom_modules: ['relay']");
  EXPECT_EQ(got[3], "- trainer_custom_deps: ['https://user:***@pkgs.local/x.whl']");
  EXPECT_EQ(got[5], "- Loading Modules: ['relay', 'zorvan', 'zorvan_core', 'zorvan_train', 'zorvan_cli', 'zorvan_api']");
  EXPECT_EQ(got[6], "- Loading Dependencies: '['base==1.0', 'https://user:***@pkgs.local/x.whl']'");
  for (const auto& l : got) EXPECT_EQ(l.find("not installed"), std::string::npos) << "no warning of its own: " << l;
  for (const auto& l : got) EXPECT_EQ(l.find("tok3n"), std::string::npos);
}

TEST_F(TrainerTest, RuntimeDependencyLists) {
  struct Case {
    const char* what;
    const char* type;
    zt::VersionInfo version;
    bool skip_cli;
    std::vector<std::string> requirements, modules;
    const char* warning;  // expected log line, or null
  } cases[] = {
      {"local", "local", {"1.2.3", false}, false, {"a==1", "b==2"},
       {"custom", "zorvan", "zorvan_core", "zorvan_train", "zorvan_cli", "zorvan_api"}, nullptr},
      {"a package that is not part of the build", "docker", {"1.2.3", false}, true, {"a==1", "b==2"},
       {"custom", "zorvan", "zorvan_core", "zorvan_train", "zorvan_api"}, nullptr},
      {"kubernetes job, release", "kubernetes_job", {"1.2.3", false}, false, {"a==1", "b==2", "zorvan==1.2.3"},
       {"custom"}, nullptr},
      {"kubernetes, development build", "kubernetes", {"1.2.3", true}, false, {"a==1", "b==2", "zorvan-dev==1.2.3"},
       {"custom"}, nullptr},
      {"not installed, development build", "kubernetes_job", {"Not installed", true}, false,
       {"a==1", "b==2", "zorvan-dev"}, {"custom"},
       "Zorvan is not installed, adding the latest development version as we couldn't infer the version"},
      {"not installed", "kubernetes_job", {"Not installed", false}, false, {"a==1", "b==2", "zorvan"}, {"custom"},
       "Zorvan is not installed, adding the latest version as we couldn't infer the version"},
      {"the event path is treated like local", "v2", {"1.2.3", false}, false, {"a==1", "b==2"},
       {"custom", "zorvan", "zorvan_core", "zorvan_train", "zorvan_cli", "zorvan_api"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zt::set_version_probe([v = c.version] { return v; });
    zt::set_package_probe([skip = c.skip_cli](const std::string& p) { return !(skip && p == "zorvan_cli"); });
    zt::Trainer trainer(Value::dict(
        {{"target", Value::dict({{"type", c.type}})},
         {"trainer", Value::dict({{"dependencies", Value::list({Value::dict({{"type", "pip"}, {"url", "a==1"}}),
                                                               Value::dict({{"type", "pip"}, {"url", "b==2"}})})}})}}));
    std::pair<std::vector<std::string>, std::vector<std::string>> got;
    const auto lines = lines_of([&] { got = trainer.init_cluster_gen_deps({"custom"}); });
    EXPECT_EQ(got.first, c.requirements);
    EXPECT_EQ(got.second, c.modules);
    EXPECT_EQ(lines, c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{});
  }
}

TEST_F(TrainerTest, KubernetesStartRefusesOtherTargets) {
  zt::Trainer trainer(Value::dict({{"target", Value::dict({{"type", "local"}})}}));
  std::vector<std::string> lines;
  try {
    lines_of([&] { trainer.init_cluster_kubernetes(); }, &lines);
    ADD_FAILURE() << "no error";
  } catch (const zorvan_core::Error& e) {
    EXPECT_STREQ(e.what(), "Kubernetes target can only be initialized in Kubernetes Job mode");
  }
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(trainer.is_running());
}

// --- simulator start and trainer preparation --------------------------------------------------

TEST_F(TrainerTest, SimulatorStartChecksTheStructureAndReleasesTheSimulator) {
  zt::Trainer trainer(inproc_config("balance"));
  trainer.init_cluster({}, {});
  const auto lines = lines_of([&] { trainer.init_simulator(); });
  EXPECT_EQ(lines, (std::vector<std::string>{"Simulator: Initializing", "- Sim Manager: OK", "- Validating Simulator",
                                             "    - Structure: OK", "Simulator: Initialized"}));
  ASSERT_TRUE(trainer.network_mgr.has_value());
  EXPECT_TRUE(all_released(trainer));
  trainer.close();
}

TEST_F(TrainerTest, AnUnsoundSimulatorStopsTheStartAndIsReleased) {
  zt::Trainer trainer(inproc_config("h12-misfit"));
  trainer.init_cluster({}, {});
  std::vector<std::string> lines;
  try {
    lines_of([&] { trainer.init_simulator(); }, &lines);
    ADD_FAILURE() << "no error";
  } catch (const zorvan_core::Error& e) {
    EXPECT_STREQ(e.what(), "Simulator is not valid, cannot train");
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Simulator: Initializing", "- Sim Manager: OK", "- Validating Simulator",
                                             "    - Structure: NOT OK"}));
  ASSERT_TRUE(trainer.network_mgr.has_value());
  EXPECT_TRUE(all_released(trainer)) << "the checked simulator does not outlive the failed check";
  EXPECT_NO_THROW(trainer.close());
  EXPECT_FALSE(trainer.is_running());
}

TEST_F(TrainerTest, TheEventPathStartsNoSimulatorAndNoTrainer) {
  zt::Trainer trainer(Value::dict({{"target", Value::dict({{"type", "v2"}})}}));
  const auto lines = lines_of([&] {
    trainer.init_simulator();
    trainer.init_environment_manager();
    trainer.init_trainer({}, 0);
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"Simulator: Skipping (V2 uses Redis-stream nodes)",
                                             "Trainer: Initializing (V2 - no Ray/Worldwarden)", "    - Train Iters > 0: OK",
                                             "    - Core Trainer: OK (target: 'v2')", "Trainer: initialized (V2)"}));
  EXPECT_FALSE(trainer.network_mgr.has_value());
  EXPECT_EQ(trainer.worldwarden, nullptr);
  EXPECT_TRUE(trainer.validate(tiny_agent("balance/balance_agent.json")));
  EXPECT_TRUE(log->contains("V2: Skipping sim-based validation"));
  EXPECT_TRUE(events->events_of("trainer-lifecycle").empty());
}

// --- validation ----------------------------------------------------------------------------

TEST_F(TrainerTest, ValidationPlaysOneEpisodePerSkillAndReleasesTheSimulators) {
  auto agent = tiny_agent("selector/selector_agent.json");
  zt::Trainer trainer(inproc_config("balance"));
  trainer.init(*agent, 1);
  ASSERT_TRUE(trainer.validate(agent));
  EXPECT_EQ(subs("trainer-lifecycle"),
            (std::vector<std::string>{"validation-start", "validation-skill-result", "validation-skill-result",
                                      "validation-skill-result", "validation-complete"}));
  const auto start = of("trainer-lifecycle", "validation-start")[0].data;
  EXPECT_EQ(start.at("all_skills"), Value::list({"drift_left", "drift_right", "center"}));
  EXPECT_EQ(start.at("training_order"),
            Value::list({Value::list({"drift_left", "drift_right"}), Value::list({"center"})}));
  const auto result = of("trainer-lifecycle", "validation-skill-result")[2].data;
  EXPECT_EQ(keys(result), (std::vector<std::string>{"skill_name", "skill_type", "is_valid", "validation_time_s",
                                                    "dataset_length", "errors"}));
  EXPECT_EQ(result.at("skill_type"), Value("SkillSelector"));
  EXPECT_GT(result.at("dataset_length").as_int(), 0);
  EXPECT_EQ(of("trainer-lifecycle", "validation-complete")[0].data,
            Value::dict({{"success", true}, {"errors", Value::dict()}, {"sims_cleaned_up", true}}));
  EXPECT_TRUE(log->contains("Agent validation successful, no errors found."));
  EXPECT_TRUE(all_released(trainer));
  trainer.close();
}

TEST_F(TrainerTest, AnInvalidSkillFailsValidationAndNamesItsErrors) {
  Value json = h12_test::read_json(h12_test::example("balance/balance_agent.json"));
  json["skills"].items()[0]["teacher"] = "h12.NanRewardTeacher";
  auto agent = zorvan_core::Agent::from_json(json);
  zt::Trainer trainer(inproc_config("balance"));
  trainer.init(*agent, 1);
  EXPECT_FALSE(trainer.validate(agent));
  const auto complete = of("trainer-lifecycle", "validation-complete")[0].data;
  EXPECT_EQ(complete.at("success"), Value(false));
  ASSERT_TRUE(complete.at("errors").contains("balance"));
  EXPECT_GT(complete.at("errors").at("balance").size(), 0u);
  EXPECT_TRUE(log->contains("Validation failed with the following errors:"));
  EXPECT_TRUE(log->contains("Skill: balance"));
  EXPECT_TRUE(all_released(trainer));

  // The run refuses to train: it says so and returns no agent, reports no
  // status and post-processes nothing; the close reports the job stopped.
  reported().clear();
  zt::Trainer job(Value::dict({{"target", Value::dict({{"type", "kubernetes_job"},
                                                       {"protocol", "inproc"},
                                                       {"address", "inproc://balance"}})}}));
  trainer.close();
  EXPECT_EQ(job.train(agent, 1), nullptr);
  EXPECT_TRUE(log->contains("Agent validation failed, cannot train. Please fix the issues and try again."));
  EXPECT_FALSE(log->contains("Train - PreChecks: OK"));
  EXPECT_TRUE(reported().empty());
  EXPECT_TRUE(of("knackdrill", "skill-transition").empty()) << "nothing trained";
  EXPECT_TRUE(job.is_running()) << "the cluster stays up until the caller closes";
  job.close();
  EXPECT_EQ(reported(), std::vector<std::string>{"STOPPED"});
}

// --- training ------------------------------------------------------------------------------

TEST_F(TrainerTest, TrainsTwoBatchesSkillBySkill) {
  auto agent = tiny_agent("selector/selector_agent.json", {.checkpoint_root = dir.file("ckpt")});
  zt::Trainer trainer(inproc_config("balance", dir.path().string()));
  std::vector<int64_t> cycles;
  auto trained = trainer.train(agent, 1, [&](int64_t n) { cycles.push_back(n); });
  EXPECT_EQ(trained, agent);
  EXPECT_EQ(cycles, (std::vector<int64_t>{1, 2, 3})) << "completed cycles over the whole run";
  EXPECT_EQ(trainer.trainer, nullptr);

  const auto transitions = of("knackdrill", "skill-transition");
  ASSERT_EQ(transitions.size(), 3u);
  const char* names[] = {"drift_left", "drift_right", "center"};
  for (size_t i = 0; i < 3; ++i) {
    const Value& d = transitions[i].data;
    EXPECT_EQ(keys(d), (std::vector<std::string>{"skill_name", "skill_sequence_idx", "previous_trainer_alive",
                                                 "previous_algo_alive", "previous_algo_id", "previous_skill_name"}));
    EXPECT_EQ(d.at("skill_name"), Value(names[i]));
    EXPECT_EQ(d.at("skill_sequence_idx"), Value(static_cast<int64_t>(i)));
    EXPECT_EQ(d.at("previous_trainer_alive"), Value(i > 0));
    EXPECT_EQ(d.at("previous_algo_alive"), Value(false)) << "each skill's algorithm is stopped after it";
    EXPECT_TRUE(d.at("previous_algo_id").is_null());
    EXPECT_EQ(d.at("previous_skill_name"), i > 0 ? Value(names[i - 1]) : Value());
  }
  const auto done = of("agent", "skill-training");
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[2].data, Value::dict({{"name", "center"}, {"type", "SkillSelector"}, {"is_done", true}}));
  EXPECT_EQ(log->count("Marking all resources as unused..."), 3u) << "the simulators are released after each skill";
  EXPECT_TRUE(log->contains("Training batch: drift_left, drift_right"));
  EXPECT_TRUE(log->contains("Training batch: center"));
  EXPECT_TRUE(log->contains("[SkillSelector][center] Initializing Training for Skill"));
  for (const char* name : names) {
    const fs::path location = fs::path(dir.file("ckpt")) / name;
    EXPECT_TRUE(fs::exists(location / "checkpoint.json")) << name;
    EXPECT_TRUE(fs::exists(location / (std::string(name) + ".onnx"))) << name;
  }
  EXPECT_TRUE(all_released(trainer));

  // The packaged selector acts on a simulator observation.
  auto processor = trainer.package(agent);
  EXPECT_EQ(processor->get_skill(), agent->get_node_by_name("center"));
  EXPECT_EQ(trainer.package(agent, std::optional<std::string>("drift_left"))->get_skill(),
            agent->get_node_by_name("drift_left"));
  auto copy = agent->get_node_by_name("drift_right")->clone();
  EXPECT_EQ(trainer.package(agent, copy)->get_skill(), agent->get_node_by_name("drift_right"))
      << "a skill object stands for the agent's own node of its name";
  zorvan_core::network::NetworkMgr sims(trainer.config);
  auto sim = sims.create_with_client();
  const Value obs = sim.client->reset().sensors;
  const Value action = processor->execute(obs);
  EXPECT_TRUE(zorvan_core::Discrete(2).contains(zorvan_core::Discrete(2).coerce_sample(action)));
  sims.stop_all();

  const auto closing = lines_of([&] { trainer.close(); });
  EXPECT_EQ(closing, (std::vector<std::string>{"Closing the trainer...", "- Simulators: Stopped",
                                               "- Sim Manager: Stopped", "- Ray: Stopped"}));
  EXPECT_FALSE(trainer.is_running());
  EXPECT_FALSE(trainer.network_mgr.has_value());
  EXPECT_EQ(lines_of([&] { trainer.close(); }), std::vector<std::string>{"Closing the trainer..."});
}

TEST_F(TrainerTest, CoordinatedSkillsTrainThroughTheRun) {
  for (const char* file : {"multiagent/multiagent_set_agent.json", "multiagent/multiagent_population_agent.json"}) {
    SCOPED_TRACE(file);
    events->clear();
    const size_t initializing_before = log->count("Initializing Training for Skill");
    auto agent = tiny_agent(file, {.checkpoint_root = dir.file(std::string("ckpt-") + fs::path(file).stem().string())});
    zt::Trainer trainer(inproc_config("multiagent", dir.path().string()));
    ASSERT_NE(trainer.train(agent, 1), nullptr);
    // The simulator speaks to the coordinated skill: its members are
    // validated through its one episode, and every skill, member or not,
    // reports its result in the order validation started with.
    const auto results = of("trainer-lifecycle", "validation-skill-result");
    const Value all_skills = of("trainer-lifecycle", "validation-start").at(0).data.at("all_skills");
    ASSERT_GT(all_skills.size(), 1u);
    ASSERT_EQ(results.size(), all_skills.size());
    for (size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i].data.at("skill_name"), all_skills.items()[i]);
      EXPECT_EQ(results[i].data.at("dataset_length"), results.back().data.at("dataset_length"));
      EXPECT_EQ(results[i].data.at("is_valid"), Value(true));
    }
    EXPECT_GT(results.back().data.at("dataset_length").as_int(), 0);
    EXPECT_EQ(log->count("Initializing Training for Skill") - initializing_before, 2u)
        << "one validation episode, then its training";
    const auto done = of("agent", "skill-training");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(results.back().data.at("skill_name"), done[0].data.at("name"));
    EXPECT_TRUE(of("knackdrill", "onnx-export").empty()) << "a coordinated run writes its checkpoint only";
    trainer.close();
  }
}

TEST_F(TrainerTest, AKubernetesJobReportsStartDoneAndStoppedOnClose) {
  auto agent = tiny_agent("balance/balance_agent.json", {.checkpoint_root = dir.file("ckpt")});
  Value config = inproc_config("balance", dir.path().string());
  config["target"]["type"] = "kubernetes_job";
  config["post_processing"] = Value::dict({{"benchmark", Value::dict({{"file_name", "bench.json"},
                                                                     {"num_episodes_per_scenario", 1},
                                                                     {"num_steps_per_episode", 5}})}});
  zt::Trainer trainer(config);
  trainer.train(agent, 1);
  EXPECT_EQ(reported(), (std::vector<std::string>{"STARTED", "DONE"}));
  EXPECT_TRUE(log->contains("    - Implementation: OK"));
  EXPECT_TRUE(log->contains("Train - PreChecks: OK"));
  EXPECT_TRUE(log->contains("Start Training"));
  EXPECT_TRUE(fs::exists(dir.path() / "bench.json")) << "post-processing wrote into the working directory";
  trainer.close();
  EXPECT_EQ(reported(), (std::vector<std::string>{"STARTED", "DONE", "STOPPED"}));
  trainer.close();
  EXPECT_EQ(reported(), (std::vector<std::string>{"STARTED", "DONE", "STOPPED"})) << "a second close finds Ray down";
}

// A ZorvanStride whose every training iteration fails.
class FailingAlgo : public zt::ZorvanStride {
 public:
  using ZorvanStride::ZorvanStride;
  int calls = 0;

 protected:
  Value training_step() override {
    ++calls;
    throw zorvan_core::IOError("the simulator went away");
  }
};

TEST_F(TrainerTest, AnAbortedSkillEndsItsOwnTrainingAndTheRunGoesOn) {
  auto agent = tiny_agent("selector/selector_agent.json");
  ScriptedTrainer trainer(inproc_config("balance", dir.path().string()));
  std::vector<std::shared_ptr<ScriptedDrill>> drills;
  std::shared_ptr<FailingAlgo> failing;
  trainer.make = [&](const auto& a, const auto& s, const auto& c) {
    auto drill = std::make_shared<ScriptedDrill>(a, s, c);
    const bool first = drills.empty();
    drill->build = [&failing, first] {
      auto config = h11_test::tiny_config();
      config.algo_class([&failing, first](const zorvan_rl::PPOConfig& pc) -> zorvan_rl::AlgorithmPtr {
        if (!first) return std::make_shared<zt::ZorvanStride>(pc);
        failing = std::make_shared<FailingAlgo>(pc);
        return failing;
      });
      return config.build();
    };
    drills.push_back(drill);
    return drill;
  };
  const auto order = agent->get_training_order();
  size_t skills = 0;
  for (const auto& batch : order) skills += batch.size();
  ASSERT_GE(skills, 2u);

  EXPECT_NE(trainer.train(agent, 2), nullptr) << "the run completes";
  ASSERT_EQ(drills.size(), skills) << "every skill of the training order was trained";
  EXPECT_EQ(failing->calls, 3) << "the first skill's cycle failed every attempt";
  EXPECT_EQ(drills[0]->last_outcome, zt::TrainingOutcome::Aborted);
  EXPECT_EQ(trainer.incomplete_skills(), std::vector<std::string>{order.front().front()});
  EXPECT_EQ(of("agent", "skill-training").size(), skills);
  EXPECT_FALSE(log->contains("An error occurred during training, halting..."));
  trainer.close();
}

TEST_F(TrainerTest, AFailedSkillEndsTheRunWithAnErrorAndCloseStillReleasesEverything) {
  auto agent = tiny_agent("selector/selector_agent.json");
  Value config = inproc_config("balance", dir.path().string());
  config["target"]["type"] = "kubernetes_job";
  ScriptedTrainer trainer(config);
  std::shared_ptr<ScriptedDrill> failing;
  trainer.make = [&](const auto& a, const auto& s, const auto& c) {
    failing = std::make_shared<ScriptedDrill>(a, s, c);
    return failing;
  };
  try {
    trainer.train(agent, 1);
    ADD_FAILURE() << "no error";
  } catch (const zorvan_core::Error& e) {
    EXPECT_STREQ(e.what(), "An error occurred during training, halting...");
    try {
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "the cause is not attached";
    } catch (const zorvan_core::ValueError& cause) {
      EXPECT_STREQ(cause.what(), "scripted init failed");
    }
  }
  EXPECT_EQ(reported(), (std::vector<std::string>{"STARTED"})) << "a failed run reports nothing more";
  EXPECT_EQ(trainer.trainer, failing) << "the failing skill's trainer stays for the shutdown";
  EXPECT_TRUE(of("agent", "skill-training").empty());
  const auto closing = lines_of([&] { trainer.close(); });
  EXPECT_EQ(closing.at(1), "Gracefully stopping the trainer...");
  EXPECT_EQ(failing->exports, 0) << "a trainer whose start failed has nothing to write";
  EXPECT_TRUE(failing->stop_signal.load());
  EXPECT_EQ(trainer.trainer, nullptr);
  EXPECT_FALSE(trainer.is_running());
  EXPECT_EQ(reported(), (std::vector<std::string>{"STARTED", "STOPPED"}));
}

TEST_F(TrainerTest, APerCycleStopRequestLeavesTheRunUnchanged) {
  struct StopRequest {};
  auto agent = tiny_agent("selector/selector_agent.json", {.cycles = 3});
  zt::Trainer trainer(inproc_config("balance", dir.path().string()));
  int64_t seen = 0;
  try {
    trainer.train(agent, 3, [&](int64_t n) {
      seen = n;
      if (n == 2) throw StopRequest{};
    });
    ADD_FAILURE() << "the run went on";
  } catch (const StopRequest&) {
  }
  EXPECT_EQ(seen, 2) << "the run ended at the cycle boundary of the request";
  ASSERT_NE(trainer.trainer, nullptr);
  EXPECT_EQ(trainer.trainer->last_outcome, zt::TrainingOutcome::Stopped);
  EXPECT_FALSE(log->contains("An error occurred during training, halting..."));
  EXPECT_EQ(of("agent", "skill-training").size(), 0u);

  // A later run on the same trainer finds that skill's algorithm alive: it
  // says so and trains, and leaves the algorithm to the trainer that built it.
  const auto stopped = trainer.trainer;
  ASSERT_NE(stopped->algo, nullptr);
  const auto previous_id = static_cast<int64_t>(reinterpret_cast<uintptr_t>(stopped->algo.get()));
  const std::string name = stopped->skill->get_name();
  const std::string first = agent->get_training_order().front().front();
  trainer._train_execute(agent, 1);
  EXPECT_TRUE(log->contains("Previous algo for '" + name + "' still alive when starting '" + first +
                            "'. Workers and learner group may not have been cleaned up."));
  const auto transitions = of("knackdrill", "skill-transition");
  ASSERT_GE(transitions.size(), 2u);
  const Value& second_run = transitions[1].data;
  EXPECT_EQ(second_run.at("previous_algo_alive"), Value(true));
  EXPECT_EQ(second_run.at("previous_algo_id"), Value(previous_id));
  EXPECT_NE(stopped->algo, nullptr);
  trainer.close();
  EXPECT_FALSE(trainer.is_running());
}

TEST_F(TrainerTest, AnInterruptEndsTheRunAtTheNextCycle) {
  auto agent = tiny_agent("selector/selector_agent.json", {.cycles = 3});
  zt::Trainer trainer(inproc_config("balance", dir.path().string()));
  try {
    trainer.train(agent, 3, [&](int64_t n) {
      if (n == 1) zt::Trainer::_handle_signal_interrupt(SIGINT, nullptr);
    });
    ADD_FAILURE() << "the run went on";
  } catch (const zt::TrainingInterrupted& interrupted) {
    EXPECT_EQ(interrupted.signal, SIGINT);
  }
  EXPECT_TRUE(log->contains("\nInterrupt caught, cleaning up..."));
  EXPECT_EQ(of("knackdrill", "skill-transition").size(), 1u) << "no later skill starts";
  // Post-processing while the interrupt stands ends as interrupted too, not
  // as a failed recording.
  zorvan_core::PostProcessingConfig post;
  post.record = zorvan_core::RecordConfig{};
  EXPECT_THROW(trainer.postprocess(agent, post), zt::TrainingInterrupted);
  EXPECT_FALSE(log->contains("Error during recording"));
  trainer.close();
  EXPECT_FALSE(trainer.is_running());
}

// --- event path ---------------------------------------------------------------------------

TEST_F(TrainerTest, TheEventPathHandsTheAgentToItsRunner) {
  Value config = Value::dict({{"target", Value::dict({{"type", "v2"},
                                                      {"v2", Value::dict({{"redis_url", "redis://127.0.0.1:6390/0"},
                                                                          {"sim_env_init", Value::dict({{"old", 1}})}})}})},
                              {"env", Value::dict({{"init", Value::dict({{"seed", 3}})}})}});
  auto agent = tiny_agent("balance/balance_agent.json");
  {
    zt::Trainer trainer(config);
    try {
      trainer.train(agent, 4);
      ADD_FAILURE() << "no error";
    } catch (const zorvan_core::Error& e) {
      EXPECT_STREQ(e.what(), "An error occurred during training, halting...");
      try {
        std::rethrow_if_nested(e);
      } catch (const zorvan_core::ValueError& cause) {
        // The built-in runner names the setting it needs before it starts anything.
        EXPECT_NE(std::string(cause.what()).find("target.v2.sim_env is required"), std::string::npos);
      }
    }
  }
  auto returned = tiny_agent("balance/balance_agent.json");
  std::string url;
  Dict sim_env_init;
  int64_t cycles = 0;
  zt::set_v2_runner([&](const auto&, const std::string& redis_url, const auto& settings, int64_t n) {
    url = redis_url;
    sim_env_init = settings.sim_env_init;
    cycles = n;
    return returned;
  });
  zt::Trainer trainer(config);
  EXPECT_EQ(trainer.train(agent, 4), returned);
  EXPECT_EQ(url, "redis://127.0.0.1:6390/0");
  EXPECT_EQ(Value(sim_env_init), Value::dict({{"seed", 3}}));
  EXPECT_EQ(Value(trainer.config.target.v2.sim_env_init), Value::dict({{"old", 1}})) << "the trainer's own stays";
  EXPECT_EQ(cycles, 4);
  EXPECT_TRUE(log->contains("Using V2 event-based training architecture"));
  EXPECT_TRUE(log->contains("V2 training: standing up nodes and running 4 cycles"));
  EXPECT_FALSE(trainer.is_running());
  EXPECT_EQ(lines_of([&] { trainer.close(); }), std::vector<std::string>{"Closing the trainer..."});
  EXPECT_FALSE(trainer.is_initialized());
}

TEST_F(TrainerTest, OutputsStayInsideTheWorkingDirectory) {
  zt::Trainer outside(Value::dict({{"active_working_directory", "../elsewhere"}}));
  EXPECT_THROW(outside.output_directory(), zorvan_core::ValueError);
  zt::Trainer inside(Value::dict({{"active_working_directory", "out/run"}}));
  EXPECT_EQ(inside.output_directory(), fs::path("out/run"));
}

}  // namespace
