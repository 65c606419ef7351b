// The event path as its users run it, with the built binary in child
// processes on the balance example:
//  - `zorvan train` with the example V2 configuration and no Redis
//    configured (a private redis-server): one progress line per cycle, the
//    reward bar, a checkpoint and an ONNX file that ONNX Runtime runs, and
//    no node or server left behind, also after Ctrl-C mid-run;
//  - the nodes started by hand as separate commands against one server;
//  - a skill node killed mid-run and started again.
// These runs take a minute or two each; run them alone with
// --gtest_filter='V2Run*'.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "zorvan_train/v2/node_processes.h"
#include "support/redis_server.h"
#include "support/test_helpers.h"
#include "support/test_support.h"
#include "zorvan_core/agent.h"
#include "zorvan_core/events/event_message.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_core/events/stream_client.h"
#include "zorvan_core/json.h"
#include "zorvan_rl/policy.h"
#include "zorvan_train/model/brainform.h"
#include "zorvan_train/v2/reward_window.h"

namespace {

namespace ev = zorvan_core::events;
namespace fs = std::filesystem;
using zorvan_core::Value;
using namespace std::chrono_literals;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

fs::path source(const std::string& relative) { return fs::path(zorvan_test::source_dir()) / relative; }

// Every "(pid N)" the runner logged for a process it started.
std::set<pid_t> started_pids(const std::string& output) {
  std::set<pid_t> pids;
  static const std::regex started(R"(Started [^\n]* \(pid (\d+)\))");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), started); it != std::sregex_iterator(); ++it)
    pids.insert(static_cast<pid_t>(std::stoi((*it)[1].str())));
  return pids;
}

struct Progress {
  int64_t cycle, total;
  std::string status;
  double mean_reward;  // -1 when the line says "n/a"
  double window_mean;  // the 100-episode mean; -1 when absent or "n/a"
};

std::vector<Progress> progress_lines(const std::string& output) {
  std::vector<Progress> lines;
  static const std::regex line(
      R"(V2 training cycle (\d+)/(\d+): status=(\w+) \| Reward Mean: ([0-9.]+|n/a)(?:[^\n]*?100-Episode Reward Mean: ([0-9.]+))?)");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    lines.push_back({std::stoll(m[1].str()), std::stoll(m[2].str()), m[3].str(),
                     m[4].str() == "n/a" ? -1.0 : std::stod(m[4].str()),
                     m[5].matched ? std::stod(m[5].str()) : -1.0});
  }
  return lines;
}

// ONNX Runtime, as an outside consumer, gives the logits the checkpoint's
// policy gives. Skips when node or onnxruntime-node is missing.
void expect_onnx_runs_like_checkpoint(const fs::path& onnx, const fs::path& checkpoint, const fs::path& scratch) {
  std::optional<std::string> node;
  for (const char* d : {"/usr/bin", "/usr/local/bin", "/bin"})
    if (::access((fs::path(d) / "node").c_str(), X_OK) == 0) node = (fs::path(d) / "node").string();
  const fs::path check_dir = source("tests/onnx_check");
  if (!node || !fs::exists(check_dir / "node_modules" / "onnxruntime-node")) {
    GTEST_SKIP() << "node or onnxruntime-node is not installed";
  }
  const auto policy = zorvan_train::model::select_policy(zorvan_rl::Policy::from_checkpoint(checkpoint), "balance",
                                                         checkpoint.string(), false);
  const std::vector<double> obs{0.01, -0.2, 0.03, 0.4};
  zorvan_rl::ForwardBatch batch;
  batch.obs = zorvan_rl::TensorMap{{"observation", torch::tensor(obs, torch::kFloat32).reshape({1, 4})}};
  torch::NoGradGuard no_grad;
  const torch::Tensor logits = policy->model()->forward_inference(batch).action_dist_inputs;

  Value data = Value::list();
  for (double x : obs) data.as_list().push_back(x);
  const Value feeds = Value::list({Value::dict(
      {{"observation", Value::dict({{"type", "float32"}, {"dims", Value::list({1, 4})}, {"data", data}})},
       {"action_mask",
        Value::dict({{"type", "float64"}, {"dims", Value::list({1, 2})}, {"data", Value::list({1.0, 1.0})}})}})});
  const fs::path feeds_file = scratch / "feeds.json", out = scratch / "out.json";
  std::ofstream(feeds_file) << zorvan_core::json_dumps(feeds);
  zorvan_test::ChildOptions options;
  options.log_file = scratch / "node.log";
  zorvan_test::ChildProcess child({*node, (check_dir / "run_model.js").string(), onnx.string(), feeds_file.string(),
                                   out.string()},
                                  options);
  ASSERT_EQ(child.wait(120s), 0) << read_text(scratch / "node.log");
  const Value got = zorvan_core::json_loads(read_text(out)).at("results").at(0).at("action_dist_inputs").at("data");
  ASSERT_EQ(got.size(), 2u);
  for (int64_t i = 0; i < 2; ++i) EXPECT_NEAR(got.at(i).as_double(), logits[0][i].item<double>(), 1e-4);
}

class V2RunTrain : public ::testing::Test {
 protected:
  // `zorvan train` as a new user types it, in a fresh working directory.
  std::unique_ptr<zorvan_test::ChildProcess> start_train() {
    zorvan_test::ChildOptions options;
    options.cwd = dir.path();
    options.log_file = log;
    options.env = {{"ZORVAN_HISTORIAN_MONIKER", "none"}};
    options.unset_env = {"REDIS_URL", "ZORVAN_BINARY", "AGENT_JSON", "SKILL_TO_TRAIN"};
    return std::make_unique<zorvan_test::ChildProcess>(
        std::vector<std::string>{zorvan_test::zorvan_binary(), "train", "--agent",
                                 source("examples/balance/balance_agent.json").string(), "--config",
                                 source("examples/balance/v2_trainer.json").string()},
        options);
  }
  void expect_all_gone(const std::string& output) {
    const auto pids = started_pids(output);
    // redis-server, the simulators, the skill node and the episode manager.
    EXPECT_GE(pids.size(), 4u) << output;
    for (pid_t pid : pids) EXPECT_TRUE(zorvan_test::process_gone(pid)) << "pid " << pid << " outlived the run";
  }

  zorvan_test::TempDir dir{"v2-run"};
  fs::path log = dir.path() / "train.log";
};

TEST_F(V2RunTrain, ReachesTheRewardBarAndLeavesACheckpointAnOnnxFileAndNoProcess) {
  const Value config = zorvan_core::json_loads(read_text(source("examples/balance/v2_trainer.json")));
  const int64_t budget = config.at("target").at("v2").at("desired_training_cycles").as_int();
  auto train = start_train();
  const auto code = train->wait(600s);
  const std::string output = read_text(log);
  ASSERT_EQ(code, std::optional<int>(0)) << output;

  // The run names the cycles it runs: the configuration's, not --cycles'.
  EXPECT_NE(output.find(std::to_string(budget) + " training cycle(s)"), std::string::npos) << output;
  const auto lines = progress_lines(output);
  ASSERT_EQ(static_cast<int64_t>(lines.size()), budget) << "one progress line per cycle\n" << output;
  double best = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].cycle, static_cast<int64_t>(i) + 1);
    EXPECT_EQ(lines[i].total, budget);
    EXPECT_EQ(lines[i].status, "success");
    // The cycle's own mean when the line has one, else the mean of the
    // newest 100 episodes.
    best = std::max({best, lines[i].mean_reward, lines[i].window_mean});
  }
  EXPECT_GE(best, 475.0) << output;

  const fs::path location = dir.path() / "checkpoints" / "balance";
  EXPECT_NE(output.find("Checkpoint of 'balance': " + location.string()), std::string::npos) << output;
  ASSERT_TRUE(fs::exists(location / "checkpoint.json"));
  ASSERT_TRUE(fs::exists(location / "balance.onnx"));
  expect_all_gone(output);
  expect_onnx_runs_like_checkpoint(location / "balance.onnx", location, dir.path());
}

TEST_F(V2RunTrain, CtrlCMidRunStopsEveryNodeByPidAndExits130) {
  auto train = start_train();
  ASSERT_TRUE(zorvan_test::eventually([&] { return !progress_lines(read_text(log)).empty() || !train->running(); },
                                      300s))
      << read_text(log);
  ASSERT_TRUE(train->running()) << read_text(log);
  train->signal(SIGINT);
  const auto code = train->wait(60s);
  const std::string output = read_text(log);
  EXPECT_EQ(code, std::optional<int>(130)) << output;
  expect_all_gone(output);
}

// The nodes as separate commands against one server, as they would run on
// separate machines; the commands are the README's.
class V2RunByHand : public zorvan_test::NodeProcesses {
 protected:
  static constexpr const char* RESULTS = "plexora.ppo.training_results";
  static constexpr const char* RESUME_TOPIC = "plexora.episode.resume";
  static constexpr const char* EPISODES = "plexora.episodes";  // the command's default episode stream

  V2RunByHand() : NodeProcesses("v2-by-hand") { ppo_config = R"({"fcnet_hiddens": [64, 64], "learning_rate": 0.001})"; }

  std::unique_ptr<zorvan_test::ChildProcess> rollhouse(int64_t cycles, const std::string& name = "rollhouse") {
    return NodeProcesses::rollhouse({"sim-0", "sim-1"}, cycles, name);
  }
  // The training results on the stream, in order.
  std::vector<Value> results() {
    std::vector<Value> out;
    for (const auto& e : client.range(RESULTS)) out.push_back(ev::EventMessage::from_entry(e).data.get("training_result"));
    return out;
  }
  // Per training result, the mean return of the episodes that ended since
  // the result before (-1 when none did), as the runner reckons it from the
  // combined steps on the manager's episode stream.
  std::vector<double> cycle_means() {
    zorvan_train::v2::EpisodeStreamRewards steps(client, EPISODES, "0-0");
    std::vector<double> means;
    for (const auto& e : client.range(RESULTS)) {
      steps.take_before(e.id);
      means.push_back(steps.take_cycle().mean().value_or(-1.0));
    }
    return means;
  }

  fs::path checkpoints = dir.path() / "checkpoints";
};

TEST_F(V2RunByHand, NodesStartedAsSeparateCommandsTrainAgainstOneServer) {
  auto sim0 = sim("sim-0"), sim1 = sim("sim-1");
  auto skill_node = skill("skill");
  // Twelve short cycles: enough that an unlucky run still doubles its reward.
  auto manager = rollhouse(12);
  // Strays during the run: an acknowledgement of a node nobody knows and an
  // action-space reply nobody asked for change nothing.
  ASSERT_TRUE(zorvan_test::eventually([&] { return !results().empty() || !manager->running(); }, 300s));
  client.add(RESUME_TOPIC, ev::make_envelope(Value::dict({{"node_id", "intruder"}})));
  client.add(SIM_INFO, ev::make_envelope(Value::dict({{"type", "action_space_info_response"},
                                                      {"sim_id", "sim-0"},
                                                      {"result", Value::dict({{"type", "Discrete"}, {"n", 41}})}})));
  const std::string stray_from = client.last_id(SIM_INPUT).value_or("0-0");
  ASSERT_EQ(manager->wait(600s), std::optional<int>(0)) << read_text(dir.path() / "rollhouse.log");
  const auto cycles = results();
  ASSERT_EQ(cycles.size(), 12u);
  const auto means = cycle_means();
  const double first = means.front(), best = *std::max_element(means.begin(), means.end());
  for (const auto& r : cycles) {
    EXPECT_EQ(r.get("status"), Value("success"));
    // Each cycle trains every sample it counted but those of the episodes
    // still running at its trigger, which it drops: at most one per
    // simulator, of at most 500 steps.
    EXPECT_GE(r.get("samples_trained").as_int(), 2000 - 2 * 500) << zorvan_core::py_repr(r);
    EXPECT_LE(r.get("samples_trained").as_int() + r.get("samples_dropped_in_progress").as_int() +
                  r.get("samples_dropped_stalled").as_int(),
              r.get("samples_counted").as_int())
        << zorvan_core::py_repr(r);
  }
  for (const auto& e : client.range(SIM_INPUT, stray_from, "+")) {
    const Value command = ev::EventMessage::from_entry(e).data;
    if (command.get("type") == Value("step")) {
      EXPECT_TRUE(command.get("action") == Value(0) || command.get("action") == Value(1)) << zorvan_core::py_repr(command);
    }
  }
  // Every model update was loaded and acknowledged by the skill node.
  size_t loaded = 0;
  for (const auto& e : client.range(RESUME_TOPIC))
    loaded += ev::EventMessage::from_entry(e).data.get("type") == Value("model_updated");
  EXPECT_EQ(loaded, client.range(UPDATES).size());
  EXPECT_GE(best, std::max(150.0, 2 * first)) << "training improves the policy";
  // One initial policy per simulator's bootstrap, then one per cycle.
  EXPECT_EQ(client.range(UPDATES).size(), cycles.size() + 2);
  EXPECT_NE(read_text(dir.path() / "rollhouse.log").find("Latest checkpoint: " + checkpoints.string()),
            std::string::npos);
  EXPECT_TRUE(skill_node->running() && sim0->running() && sim1->running()) << "the nodes outlive one manager";

  // A new manager beside the running nodes (the skill node holds a policy
  // and sends no discovery) bootstraps them again and trains.
  auto next = rollhouse(2, "rollhouse-2");
  ASSERT_EQ(next->wait(300s), std::optional<int>(0)) << read_text(dir.path() / "rollhouse-2.log");
  const auto more = results();
  ASSERT_EQ(more.size(), 14u) << read_text(dir.path() / "rollhouse-2.log");
  for (size_t i = 12; i < more.size(); ++i) EXPECT_EQ(more[i].get("status"), Value("success"));
}

TEST_F(V2RunByHand, ASkillNodeKilledAndStartedAgainLetsTrainingGoOn) {
  auto sim0 = sim("sim-0"), sim1 = sim("sim-1");
  auto first_node = skill("skill-1");
  auto manager = rollhouse(4);
  ASSERT_TRUE(zorvan_test::eventually([&] { return !results().empty() || !manager->running(); }, 300s))
      << read_text(dir.path() / "rollhouse.log");
  ASSERT_TRUE(manager->running()) << read_text(dir.path() / "rollhouse.log");
  first_node->signal(SIGKILL);
  ASSERT_TRUE(first_node->wait(10s).has_value());
  const size_t before = results().size();
  auto second_node = skill("skill-2");

  ASSERT_EQ(manager->wait(600s), std::optional<int>(0)) << read_text(dir.path() / "rollhouse.log");
  const auto cycles = results();
  ASSERT_EQ(cycles.size(), 4u);
  EXPECT_LT(before, cycles.size()) << "cycles after the restart";
  for (const auto& r : cycles) {
    EXPECT_EQ(r.get("status"), Value("success"));
    EXPECT_GT(r.get("samples_trained").as_int(), 0);
  }
  const std::string log = read_text(dir.path() / "rollhouse.log");
  EXPECT_NE(log.find("acknowledged for the first time; sending it the skill schema again"), std::string::npos) << log;
  EXPECT_EQ(log.find("Error in rollhouse event loop"), std::string::npos);
  EXPECT_NE(read_text(dir.path() / "skill-2.log").find("Received new set of weights"), std::string::npos);
}

}  // namespace
