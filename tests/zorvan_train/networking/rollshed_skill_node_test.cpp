// The legacy episode manager with the real skill node (`zorvan skill` as a
// process) and a scripted balance simulator on a real redis-server: the
// node discovers its observation schema, the manager builds PPO from it,
// every model update reaches the node and collection goes on after each cycle.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "rollshed_peers.h"
#include "support/redis_server.h"
#include "support/test_helpers.h"
#include "support/test_support.h"
#include "zorvan_core/agent.h"
#include "zorvan_core/events/event_message.h"
#include "zorvan_core/events/stream_client.h"
#include "zorvan_train/networking/rollshed.h"

namespace {

using zorvan_core::Value;
namespace ev = zorvan_core::events;

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RollshedSkillNode, TrainsTheBalanceSkillWithTheRealSkillNode) {
  zorvan_test::RedisServer redis;
  zorvan_test::TempDir dir("rollshed-node");
  const auto agent_path = std::filesystem::path(zorvan_test::source_dir()) / "examples/balance/balance_agent.json";
  auto agent = zorvan_core::Agent::load(agent_path);
  ev::StreamClient client(ev::RedisUrl::parse(redis.url()));

  // The simulator's bootstrap for the skill node, on the observation stream.
  const std::string obs = "zorvan.sim.observations";
  Value sensors_json = Value::list();
  for (const auto& s : agent->sensors()) sensors_json.as_list().push_back(s->to_json());
  client.add(obs, ev::make_envelope(Value::dict({{"type", "set_sensor_space"},
                                                 {"sensor_space", balance::BalanceSim::make_sensor_space()->to_value()}})));
  client.add(obs, ev::make_envelope(Value::dict({{"type", "set_sensors"}, {"sensors", sensors_json}})));
  client.add(obs, ev::make_envelope(Value::dict({{"type", "set_action_space"},
                                                 {"action_space", Value::dict({{"type", "Discrete"}, {"n", 2}})}})));

  zorvan_test::ChildOptions options;
  options.log_file = dir.path() / "node.log";
  options.env = {{"REDIS_URL", redis.url()},
                 {"ZORVAN_SKILL_INPUT_TOPIC", obs},
                 {"ZORVAN_SKILL_ACTIONS_TOPIC", "zorvan.skill.actions"},
                 {"ZORVAN_CHECKPOINT_ROOT", dir.path().string()},
                 {"ZORVAN_LOG_LEVEL", "info"}};
  options.unset_env = {"AGENT_JSON", "SKILL_TO_TRAIN", "ZORVAN_SCALE_VIA_CLUSTER", "KUBECONFIG"};
  zorvan_test::ChildProcess node({zorvan_test::zorvan_binary(), "skill", "--agent-json", agent->to_json_text(0),
                                  "--skill-to-train", "balance"},
                                 options);

  zorvan_train::networking::RollshedSettings s;
  s.rollhouse_id = "rh-node";
  s.redis_url = redis.url();
  s.agent = agent;
  s.skill = agent->get_node_by_name("balance");
  s.checkpoint_dir = (dir.path() / "checkpoints").string();
  // Small cycles keep the test short.
  s.ppo_training_samples = 100;
  s.max_episodes_in_memory = 0;
  s.ppo_config = Value::dict({{"fcnet_hiddens", Value::list({32, 32})},
                              {"learning_rate", 0.002},
                              {"num_sgd_iter", 8}});
  zorvan_train::networking::RollhouseEventBase manager(s);
  zorvan_test::ScriptedBalanceSim sim(redis.url(), "zorvan.sim.input", obs, "sim-0", true, 200, /*dict_sensors=*/true);
  std::thread run([&] { manager.start(); });

  client.create_group("zorvan.ppo.training_results", "test");
  std::vector<Value> results;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (results.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : client.read_group("zorvan.ppo.training_results", "test", "t", 10, std::chrono::milliseconds(200)))
      results.push_back(ev::EventMessage::from_entry(e).data);
  }
  // The node loads the last cycle's model shortly after it was published.
  zorvan_test::eventually(
      [&] { return count_of(read_text(dir.path() / "node.log"), "Received new set of weights: skill=balance") >= 3; },
      std::chrono::seconds(20));
  manager.stop();
  run.join();
  sim.stop();
  const std::string node_log = read_text(dir.path() / "node.log");
  node.stop();  // its exit status is the node's own business here

  ASSERT_GE(results.size(), 2u) << node_log;
  for (const auto& r : results) {
    ASSERT_EQ(r.at("training_result").at("status"), Value("success")) << r;
    const std::filesystem::path path = r.at("training_result").at("checkpoint_path").as_string();
    EXPECT_TRUE(std::filesystem::exists(path / "checkpoint.json"));
    EXPECT_TRUE(std::filesystem::exists(path / "balance.onnx"));  // validated on export
  }
  // The initial model and every cycle's model reached the node, which loaded them.
  EXPECT_GE(count_of(node_log, "Received new set of weights: skill=balance"), 3u) << node_log;
  // Collection went on after the cycles: the simulator kept stepping.
  EXPECT_GT(sim.commands(), 2 * s.ppo_training_samples);
}

}  // namespace
