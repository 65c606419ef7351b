#include "zorvan_train/trainer/knackdrill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "training_agents.h"
#include "zorvan_core/errors.h"
#include "zorvan_core/network/network_mgr.h"
#include "zorvan_core/trainer_config.h"
#include "zorvan_train/actor/netwarden.h"
#include "zorvan_train/env/worldwarden.h"
#include "zorvan_train/trainer/zorvanstride.h"

namespace {

namespace fs = std::filesystem;
namespace zt = zorvan_train::trainer;
using h12_test::inproc_config;
using h12_test::tiny_agent;
using zorvan_core::Dict;
using zorvan_core::Value;

TEST(KnackdrillSettings, SeedRule) {
  struct Case {
    std::optional<int64_t> seed;
    bool deterministic;
    std::optional<int64_t> expected;
  } cases[] = {{std::nullopt, false, std::nullopt}, {std::nullopt, true, 1706}, {0, true, 0}, {0, false, 0}, {7, false, 7}};
  for (const auto& c : cases) {
    zorvan_core::FlagsConfig flags;
    flags.seed = c.seed;
    flags.deterministic_training = c.deterministic;
    EXPECT_EQ(zt::training_seed(flags), c.expected);
  }
}

TEST(KnackdrillSettings, FragmentLengthAutoWhenUnsetOrZero) {
  struct Case {
    std::optional<int64_t> length;
    Value expected;
  } cases[] = {{std::nullopt, "auto"}, {0, "auto"}, {200, 200}};
  for (const auto& c : cases) {
    zorvan_core::ResourcesConfig r;
    r.workers = 3;
    r.envs_per_worker = 2;
    r.rollout_fragment_length = c.length;
    const auto o = zt::rollout_options(r, 45.0);
    EXPECT_EQ(*o.rollout_fragment_length, c.expected);
    EXPECT_EQ(*o.num_rollout_workers, 3);
    EXPECT_EQ(*o.num_envs_per_worker, 2);
    EXPECT_EQ(*o.sample_timeout_s, 45.0);
  }
}

TEST(KnackdrillReport, LineForms) {
  const std::string skill = "balance", type = "Skill";
  auto rewards = [](std::initializer_list<Value> r) { return Value::dict({{"episode_reward", Value::list(r)}}); };
  struct Case {
    const char* what;
    Value results;
    double time;
    std::string expected;
  } cases[] = {
      {"no hist_stats", Value::dict(), 1.0,
       "[Skill][balance] No episode results for (1/1000). No episodes terminated in this training cycle"},
      {"one reward", Value::dict({{"hist_stats", rewards({5.0})}}), 1.0,
       "[Skill][balance] No episode results for (1/1000). No episodes terminated in this training cycle"},
      {"two rewards and nothing else", Value::dict({{"hist_stats", rewards({5.0, 6.0})}}), 12.346,
       "[balance][Skill] Training (1/1000): \xCE\x94t: 12.35s | Reward Mean: 0.000 | Max: 0.000 | Min: 0.000 | "
       "Episode Count: 0 | Length Mean: 0.00 | Success Rate: "},
      {"full result",
       Value::dict({{"hist_stats", rewards({5.0, 6.0})},
                    {"episode_reward_mean", 21.23456},
                    {"episode_reward_max", 40},
                    {"episode_reward_min", 2.0005},
                    {"episodes_this_iter", 12},
                    {"episode_len_mean", 21.2349},
                    {"env_success_rates", Value::list({0.5, 0.33333, 1})}}),
       0.5,
       "[balance][Skill] Training (1/1000): \xCE\x94t: 0.50s | Reward Mean: 21.235 | Max: 40.000 | Min: 2.001 | "
       "Episode Count: 12 | Length Mean: 21.23 | Success Rate: 0.5 0.333 1"},
      {"a real episode count and a mean that is not a number",
       Value::dict({{"hist_stats", rewards({5.0, 6.0})},
                    {"episode_reward_mean", std::nan("")},
                    {"episodes_this_iter", 12.0}}),
       0.0,
       "[balance][Skill] Training (1/1000): \xCE\x94t: 0.00s | Reward Mean: nan | Max: 0.000 | Min: 0.000 | "
       "Episode Count: 12.0 | Length Mean: 0.00 | Success Rate: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(zt::knackdrill_progress_line(c.results, type, skill, 1000, 0, c.time), c.expected);
  }
}

// Builds and trains Knackdrill on the built-in balance simulator through the
// network-manager actor and the environment manager, as the Trainer does.
class KnackdrillTest : public h11_test::CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    config = zorvan_core::TrainerConfig::from_value(inproc_config("balance"));
    handle = zorvan_train::actor::NetworkMgrActor::create_actor(config);
    warden = std::make_shared<zorvan_train::env::Worldwarden>("knackdrill-test", handle);
  }
  void TearDown() override {
    handle.call(&zorvan_core::network::NetworkMgr::stop_all).get();
    warden.reset();
    CaptureTest::TearDown();
  }
  // The "knackdrill" checkpoint events of the last init, in order.
  std::vector<zorvan_core::TelemetryEvent> checkpoint_events() const {
    std::vector<zorvan_core::TelemetryEvent> out;
    for (const auto& e : events->events_of("knackdrill"))
      if (e.category_sub.rfind("checkpoint-", 0) == 0) out.push_back(e);
    return out;
  }

  zorvan_core::TrainerConfig config;
  zorvan_train::actor::NetworkMgrActor::Handle handle;
  std::shared_ptr<zorvan_train::env::Worldwarden> warden;
  zorvan_test::TempDir dir{"knackdrill"};
};

TEST_F(KnackdrillTest, BuildsOneMaskedPolicyOverPlexora) {
  auto agent = tiny_agent("balance/balance_agent.json");
  auto skill = agent->get_node_by_name("balance");
  config.flags.deterministic_training = true;
  zt::Knackdrill trainer(agent, skill, config);
  auto algo = trainer.init();
  ASSERT_NE(dynamic_cast<zt::ZorvanStride*>(algo.get()), nullptr);
  const auto& c = algo->config();
  EXPECT_EQ(c.env, "plexora");
  EXPECT_EQ(c.env_config.at("plexora").as_dict().keys(),
            (std::vector<std::string>{"skill", "id", "agent", "historian_moniker", "historian_topic", "trainer"}));
  EXPECT_EQ(c.env_config.at("plexora").at("skill"), Value("balance"));
  const auto* live = std::any_cast<zorvan_core::ClientConfig>(&c.env_objects.at("plexora"));
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->agent, agent) << "environments copy the trainer's own agent";
  EXPECT_EQ(live->skill, skill);
  EXPECT_EQ(c.rollout_fragment_length, Value("auto"));
  EXPECT_EQ(c.seed, 1706) << "deterministic training without a seed";
  EXPECT_EQ(c.train_batch_size, 64);
  EXPECT_EQ(c.lr, zorvan_rl::PPOConfig().lr) << "no learning rate configured: the engine's";
  ASSERT_TRUE(c.rl_module_spec.has_value());
  EXPECT_EQ(c.rl_module_spec->module_class, "TorchActionMask");
  EXPECT_EQ(c.rl_module_spec->model_config_dict, Value::dict({{"fcnet_hiddens", Value::list({8})}}));
  EXPECT_EQ(c.model, Value::dict({{"_disable_preprocessor_api", true}, {"fcnet_hiddens", Value::list({8})}}));
  EXPECT_TRUE(c._enable_new_api_stack);
  EXPECT_EQ(subs("knackdrill"), (std::vector<std::string>{"algo-initialized", "checkpoint-check", "checkpoint-none"}));
  algo->stop();
}

TEST_F(KnackdrillTest, AConfiguredLearningRateIsUsed) {
  auto agent = tiny_agent("balance/balance_agent.json");
  auto skill = agent->get_node_by_name("balance");
  skill->skill_config().learning.learning_rate = 0.0007;
  zt::Knackdrill trainer(agent, skill, config);
  auto algo = trainer.init();
  EXPECT_DOUBLE_EQ(algo->config().lr, 0.0007);
  EXPECT_FALSE(algo->config().seed.has_value());
  algo->stop();
}

TEST_F(KnackdrillTest, CheckpointRestoreDecision) {
  const fs::path broken = dir.path() / "broken";
  fs::create_directories(broken / "balance");
  std::ofstream(broken / "balance" / "checkpoint.json") << "not a checkpoint";
  const fs::path plain_file = dir.path() / "file.txt";
  std::ofstream(plain_file) << "x";
  const std::string missing = (dir.path() / "nothing").string();
  struct Case {
    const char* what;
    std::string location;
    std::vector<std::string> subs;  // checkpoint events after the check
    Value dir_exists;
    Value contents;
    std::string log_line;  // expected among the log lines, or empty
    bool refused;          // init throws instead of starting from scratch
  } cases[] = {
      {"no location", "", {"checkpoint-none"}, Value(""), Value(), "", false},
      {"missing location", missing, {"checkpoint-dir-missing"}, Value(false), Value(),
       "[Skill][balance] No checkpoint at '" + missing + "/balance' yet, training from scratch", false},
      {"broken checkpoint", broken.string(), {"checkpoint-restore-failed"}, Value(true), Value::list({"balance"}),
       "[Skill][balance] Cannot continue from the checkpoint at '" + (broken / "balance").string() +
           "': Checkpoint file " + (broken / "balance" / "checkpoint.json").string() + " is corrupted",
       true},
      {"a plain file", plain_file.string(), {"checkpoint-dir-missing"}, Value(true), Value("error listing"), "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events->clear();
    auto agent = tiny_agent("balance/balance_agent.json");
    auto skill = agent->get_node_by_name("balance");
    skill->set_checkpoint_uri(c.location);
    zt::Knackdrill trainer(agent, skill, config);
    zorvan_rl::AlgorithmPtr algo;
    if (c.refused) {
      EXPECT_THROW(algo = trainer.init(), zorvan_core::Error) << "a checkpoint that fails to load stops the run";
      std::ifstream in(broken / "balance" / "checkpoint.json");
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a checkpoint") << "left as it was";
    } else {
      algo = trainer.init();
      ASSERT_NE(algo, nullptr);
    }
    const auto got = checkpoint_events();
    ASSERT_EQ(got.size(), 1 + c.subs.size());
    const Value& check = got[0].data;
    EXPECT_EQ(got[0].category_sub, "checkpoint-check");
    EXPECT_EQ(keys(check), (std::vector<std::string>{"skill_name", "skill_type", "checkpoint_uri",
                                                     "checkpoint_uri_truthy", "checkpoint_dir_exists",
                                                     "checkpoint_contents"}));
    EXPECT_EQ(check.at("checkpoint_uri"), Value(c.location));
    EXPECT_EQ(check.at("checkpoint_uri_truthy"), Value(!c.location.empty()));
    EXPECT_EQ(check.at("checkpoint_dir_exists"), c.dir_exists);
    EXPECT_EQ(check.at("checkpoint_contents"), c.contents);
    for (size_t i = 0; i < c.subs.size(); ++i) EXPECT_EQ(got[i + 1].category_sub, c.subs[i]);
    if (c.subs[0] == "checkpoint-restore-failed") {
      EXPECT_FALSE(got[1].data.at("error").as_string().empty()) << "the error's text";
    }
    if (!c.log_line.empty()) {
      EXPECT_TRUE(log->contains(c.log_line)) << c.log_line;
    }
    EXPECT_FALSE(log->contains("Skill checkpoint exists, but directory does not exist"));
    if (algo) algo->stop();
  }
}

TEST_F(KnackdrillTest, TrainingExportsCheckpointAndOnnxThenRestores) {
  const fs::path root = dir.path() / "ckpt";
  // The report line needs two ended episodes in the cycle. An untrained
  // cart-pole episode lasts a few dozen steps, so 64 steps often end only
  // one; 400 steps end several, and the seed makes the run repeat.
  config.flags.seed = 11;
  auto agent = tiny_agent("balance/balance_agent.json", {.batch = 400, .checkpoint_root = root.string()});
  auto skill = agent->get_node_by_name("balance");
  zt::Knackdrill trainer(agent, skill, config);
  std::vector<std::string> cycles;
  trainer.on_cycle_complete = [&] { cycles.push_back("cycle"); };
  trainer.train(1);
  EXPECT_EQ(cycles.size(), 1u) << "the observer hears of every completed cycle";

  const fs::path location = root / "balance";
  const fs::path onnx = location / "balance.onnx";
  EXPECT_TRUE(fs::exists(location / "checkpoint.json"));
  ASSERT_TRUE(fs::exists(onnx)) << "the ONNX file sits in the checkpoint location, joined with a separator";
  auto exports = of("knackdrill", "onnx-export");
  ASSERT_EQ(exports.size(), 1u);
  EXPECT_EQ(keys(exports[0].data), (std::vector<std::string>{"skill_name", "onnx_path", "onnx_file_hash"}));
  EXPECT_EQ(exports[0].data.at("onnx_path"), Value(onnx.string()));
  EXPECT_TRUE(exports[0].data.at("onnx_file_hash").is_null()) << "the exporter gives no hash";
  EXPECT_TRUE(log->contains("[balance][Skill] Training (1/1): \xCE\x94t: "))
      << "the per-cycle report line"
      << (log->contains("No episode results") ? " (fewer than two episodes ended in the cycle)" : "");

  // A second export writes to the same places.
  trainer.export_();
  exports = of("knackdrill", "onnx-export");
  ASSERT_EQ(exports.size(), 2u);
  EXPECT_EQ(exports[1].data.at("onnx_path"), Value(onnx.string()));
  EXPECT_EQ(skill->get_checkpoint_uri(), location.string());
  trainer.algo->stop();

  // A new run of the same skill continues from that checkpoint.
  events->clear();
  auto again = tiny_agent("balance/balance_agent.json", {.batch = 400, .checkpoint_root = root.string()});
  zt::Knackdrill next(again, again->get_node_by_name("balance"), config);
  auto algo = next.init();
  const auto got = checkpoint_events();
  ASSERT_EQ(got.size(), 2u);
  std::vector<std::string> listed;
  for (const auto& name : got[0].data.at("checkpoint_contents").items()) listed.push_back(name.as_string());
  std::sort(listed.begin(), listed.end());
  EXPECT_TRUE(std::binary_search(listed.begin(), listed.end(), "checkpoint.json"));
  EXPECT_TRUE(std::binary_search(listed.begin(), listed.end(), "balance.onnx"));
  EXPECT_EQ(got[1].category_sub, "checkpoint-restored");
  EXPECT_EQ(got[1].data, Value::dict({{"skill_name", "balance"}, {"checkpoint_uri", location.string()}, {"restored", true}}));
  EXPECT_TRUE(log->contains("Checkpoint exists " + location.string()));
  EXPECT_TRUE(log->contains("[Skill][balance] Found checkpoint, continuing training..."));
  EXPECT_EQ(algo->iteration(), 1) << "the restored algorithm carries the first run's state";
  algo->stop();
}

TEST_F(KnackdrillTest, ExportWithoutAlgorithmWritesNothing) {
  auto agent = tiny_agent("balance/balance_agent.json", {.checkpoint_root = (dir.path() / "none").string()});
  zt::Knackdrill trainer(agent, agent->get_node_by_name("balance"), config);
  EXPECT_THROW(trainer.export_(), zorvan_core::NotInitialized);
  EXPECT_FALSE(fs::exists(dir.path() / "none"));
  EXPECT_TRUE(of("knackdrill", "onnx-export").empty());
}

TEST_F(KnackdrillTest, AReportFailureEndsTheCycleAndAStopRequestEndsTheRunAtItsBoundary) {
  auto agent = tiny_agent("balance/balance_agent.json");
  zt::Knackdrill trainer(agent, agent->get_node_by_name("balance"), config);
  const Value bad = Value::dict({{"hist_stats", Value::dict({{"episode_reward", Value::list({1.0, 2.0})}})},
                                 {"episode_reward_mean", "high"}});
  EXPECT_THROW(trainer._print_reward_skill(bad, "Skill", "balance", 10, 0, 1.0), zorvan_core::TypeError);
  EXPECT_FALSE(trainer.stop_signal.load());

  struct StopRequest {};
  int calls = 0;
  trainer.on_cycle_complete = [&] {
    ++calls;
    throw StopRequest{};
  };
  EXPECT_NO_THROW(trainer._print_reward_skill(Value::dict(), "Skill", "balance", 10, 1, 1.0));
  EXPECT_TRUE(trainer.stop_signal.load()) << "training ends at this cycle boundary";
  EXPECT_NO_THROW(trainer._print_reward_skill(Value::dict(), "Skill", "balance", 10, 2, 1.0));
  EXPECT_EQ(calls, 1) << "the observer is not asked again once it has stopped the run";
  EXPECT_THROW(trainer.rethrow_cycle_exception(), StopRequest);
  EXPECT_NO_THROW(trainer.rethrow_cycle_exception()) << "rethrown once";
}

}  // namespace
