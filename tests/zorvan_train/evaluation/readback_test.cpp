// Benchmark files read back, end to end: `zorvan train`, then `zorvan
// benchmark` and `zorvan record` as a user runs them; every stored step is
// coerced back into simulator sensors that give the stored state again, the
// packaged processor fed them reproduces the stored action, the video holds
// one frame per step, and the constant-policy summary tells a trained policy
// from a constant one.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <opencv2/videoio.hpp>
#include <sstream>

#include "support/test_helpers.h"
#include "support/test_support.h"
#include "zorvan_core/json.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_train/bundlewright.h"
#include "zorvan_train/evaluation/gaugefile.h"
#include "zorvan_train/trainer/training_agents.h"

namespace {

namespace fs = std::filesystem;
using zorvan_core::Value;
using namespace zorvan_train::evaluation;

struct Example {
  const char* file;
  const char* skill;
  const char* env;
};

class ReadbackTest : public ::testing::TestWithParam<Example> {
 protected:
  int run(std::vector<std::string> args) {
    args.insert(args.begin(), zorvan_test::zorvan_binary());
    zorvan_test::ChildOptions options;
    options.log_file = dir.path() / "run.log";
    options.env = {{"ZORVAN_HISTORIAN_MONIKER", "none"}};
    zorvan_test::ChildProcess child(args, options);
    const auto code = child.wait(std::chrono::seconds(300));
    return code ? *code : child.stop();
  }
  std::string log() const {
    std::ifstream in(dir.path() / "run.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The example with a tiny batch and network, its checkpoints in the
  // working directory.
  Value tiny_agent(const Example& example) const {
    Value json = h12_test::read_json(h12_test::example(example.file));
    auto& skill = json["skills"].items()[0];
    skill["skill_config"] = Value::dict({{"resources", Value::dict({{"workers", 1}})},
                                         {"learning", Value::dict({{"train_batch_size", 200}})},
                                         {"model", Value::dict({{"fc_layers", Value::list({8})}})}});
    skill["checkpoint_uri"] = (work() / "checkpoints" / example.skill).string();
    return json;
  }
  fs::path work() const { return dir.path() / "work"; }

  zorvan_test::TempDir dir{"readback"};
};

TEST_P(ReadbackTest, StepsCoercedBackGiveTheStoredStateAndActionAndTheVideoOneFramePerStep) {
  const Example example = GetParam();
  const Value json = tiny_agent(example);
  const std::string agent_file = (dir.path() / "agent.json").string();
  std::ofstream(agent_file) << zorvan_core::json_dumps(json);
  const std::vector<std::string> common = {"--agent", agent_file, "--workdir", work().string(), "--env", example.env};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), common.begin(), common.end());
    return args;
  };
  ASSERT_EQ(run(with({"train", "--cycles", "2", "--eval-episodes", "0"})), 0) << log();
  ASSERT_EQ(run(with({"benchmark", "--episodes", "1", "--steps", "40"})), 0) << log();
  ASSERT_EQ(run(with({"record", "--steps", "25"})), 0) << log();

  // The video: one frame per step taken (at most 25).
  cv::VideoCapture video((work() / "recording.avi").string());
  ASSERT_TRUE(video.isOpened());
  int frames = 0;
  for (cv::Mat frame; video.read(frame);) ++frames;
  const std::string recorded = log();
  const auto at = recorded.find("Video file: ");
  ASSERT_NE(at, std::string::npos) << recorded;
  const int steps_recorded = std::stoi(recorded.substr(recorded.find('(', at) + 1));
  EXPECT_EQ(frames, steps_recorded);
  EXPECT_GT(frames, 0);

  const Value file = h12_test::read_json(work() / "benchmark.json");
  const Value& scenarios = file.at(example.skill);
  const auto agent = zorvan_core::Agent::from_json(json);
  auto [processor, trainer] = zorvan_train::bundlewright(agent);
  const auto& packaged = processor->get_context().agent;
  const auto& sensors = packaged->sensors();
  const zorvan_core::SpacePtr space = packaged->get_sim_sensor_space();
  ASSERT_TRUE(space) << "the spaces came from the checkpoint";
  size_t checked = 0;
  for (const auto& [scenario_key, scenario] : scenarios.as_dict()) {
    SCOPED_TRACE(scenario_key);
    std::vector<zorvan_core::NdArray> obs_vectors, action_vectors;
    for (const Value& step : scenario.at("episode-0").items()) {
      const Value sim = coerce_benchmark_step_to_sim_sensors(step, space, sensors);
      ASSERT_TRUE(space->contains(sim)) << zorvan_core::py_repr(sim);
      // The sensors read from the coerced observation give the stored state.
      for (const auto& sensor : sensors) {
        SCOPED_TRACE(sensor->name());
        EXPECT_TRUE(actions_close_benchmark(sensor->compute(sim), step.at("state").at(sensor->name()), 0.0, 0.0))
            << zorvan_core::py_repr(sensor->compute(sim));
      }
      EXPECT_TRUE(actions_close_benchmark(processor->execute(sim), step.at("action"))) << "the stored action";
      obs_vectors.push_back(sim_sensors_to_flat_float_vector(sim));
      action_vectors.push_back(action_to_flat_float_vector(step.at("action")));
      ++checked;
    }
    if (obs_vectors.size() < 2) continue;
    // A policy that kept one action while its inputs changed is told apart
    // from the stored one by the summary.
    const Value stored = summarize_constant_policy_episode(obs_vectors, action_vectors);
    if (stored.get("observations_vary_across_steps") != Value(true)) continue;
    std::vector<zorvan_core::NdArray> constant(action_vectors.size(), action_vectors.front());
    const Value fixed = summarize_constant_policy_episode(obs_vectors, constant);
    EXPECT_EQ(fixed.get("same_action_despite_varying_inputs"), Value(true)) << zorvan_core::json_dumps(fixed);
    // The stored policy counts as constant exactly when its actions were.
    const bool all_same = std::all_of(action_vectors.begin(), action_vectors.end(),
                                      [&](const auto& a) { return a == action_vectors.front(); });
    EXPECT_EQ(stored.get("same_action_despite_varying_inputs"), Value(all_same)) << zorvan_core::json_dumps(stored);
  }
  EXPECT_GT(checked, 0u);
  trainer->close();
}

INSTANTIATE_TEST_SUITE_P(Examples, ReadbackTest,
                         ::testing::Values(Example{"balance/balance_agent.json", "balance", "balance"},
                                           Example{"masked/masked_agent.json", "walk", "masked"}),
                         [](const auto& info) { return std::string(info.param.env); });

}  // namespace
