// Several simulators bootstrapped together on a real redis-server: stream
// simulator nodes, the real `zorvan skill` node as a process, and the
// manager's own run loop afterwards. Each simulator's messages keep the
// order of a bootstrap of that simulator alone, the phases of different
// simulators overlap, each gets its spaces, the run trains, and each gets
// its own initial policy once the run loop has set PPO up.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>

#include "support/process_run.h"
#include "support/redis_server.h"
#include "zorvan_core/agent.h"
#include "zorvan_core/events/event_message.h"
#include "zorvan_core/events/stream_client.h"
#include "zorvan_core/json.h"
#include "zorvan_train/v2/node_fixtures.h"
#include "zorvan_train/v2/rollhouse.h"

namespace zorvan_train::v2 {
namespace {

namespace ev = zorvan_core::events;
namespace fs = std::filesystem;
using zorvan_core::Value;
using namespace std::chrono_literals;

constexpr const char* SIM_INFO = "b.sim.info";
constexpr const char* SIM_INPUT = "b.sim.input";
constexpr const char* SKILL_OUT = "b.skill.actions";
constexpr const char* MODEL_UPDATE = "b.model_update";

std::string type_of(const Value& data) {
  const Value t = data.get("type");
  return t.is_string() ? t.as_string() : "";
}

TEST(RollhouseBootstrap, SimulatorsBootstrappedTogetherEachGetTheirOwnExchangeAndTheRunTrains) {
  zorvan_test::RedisServer redis;
  zorvan_test::TempDir root{"rollhouse-bootstrap"};
  const auto agent = zorvan_core::Agent::load(fs::path(zorvan_test::source_dir()) / "examples/balance/balance_agent.json");
  const std::vector<std::string> ids{"sim-0", "sim-1", "sim-2"};

  const auto sims = zorvan_test::start_balance_sims(redis.url(), ids, SIM_INPUT, SIM_INFO);
  const fs::path skill_log = root.path() / "skill.log";
  const auto skill_node = zorvan_test::start_skill_node(*agent, redis.url(), {SIM_INFO, SKILL_OUT, MODEL_UPDATE},
                                                        root.path(), skill_log);

  RollhouseOptions o;
  o.rollhouse_id = "rh-boot";
  o.agent = agent;
  o.skill = agent->find_node("balance");
  o.redis_url = redis.url();
  o.sim_info_topic = SIM_INFO;
  o.skill_action_topic = SKILL_OUT;
  o.sim_input_topic = SIM_INPUT;
  o.output_topic = "b.episodes";
  o.model_update_topic = MODEL_UPDATE;
  o.batch_size = 50;
  o.ppo_training_samples = 300;
  o.max_episodes_in_memory = 100000;
  o.desired_training_cycles = 1;
  o.checkpoint_dir = (root.path() / "checkpoints").string();
  o.ppo_config = Value::dict({{"fcnet_hiddens", Value::list({16})}});
  // Short pauses; the skill node may take a while to come up, so the step
  // wait has many attempts.
  o.bootstrap_pacing = {0.1, 0.05, 50, 100, 600, 0.1};
  RollhouseEventBase rollhouse(o);
  rollhouse.connect();
  ASSERT_NO_THROW(rollhouse.initialize_sims_and_skill(ids, Value::dict())) << zorvan_test::read_text(skill_log);
  ASSERT_TRUE(rollhouse.action_space);
  EXPECT_EQ(rollhouse.action_space->to_string(), "Discrete(2)");
  // PPO waits for the skill node's discovery, which the run loop reads.
  EXPECT_FALSE(rollhouse._ppo_initialized);

  ev::StreamClient client(ev::RedisUrl::parse(redis.url()));
  std::map<std::string, std::vector<std::string>> commands, controls;
  std::vector<std::string> command_order;
  for (const auto& e : client.range(SIM_INPUT)) {
    const Value d = ev::EventMessage::from_entry(e).data;
    const std::string sim = d.get("sim_id").is_string() ? d.get("sim_id").as_string() : "";
    commands[sim].push_back(type_of(d));
    command_order.push_back(type_of(d));
  }
  for (const auto& e : client.range(SIM_INFO)) {
    const Value d = ev::EventMessage::from_entry(e).data;
    if (type_of(d).rfind("set_", 0) == 0)
      controls[d.get("sim_id").as_string()].push_back(type_of(d) + ":" + d.get("request_id").as_string());
  }
  EXPECT_TRUE(client.range(MODEL_UPDATE).empty()) << "no initial policy before PPO is set up";
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(commands[id], (std::vector<std::string>{"make", "action_space_info", "sensor_space_info", "reset",
                                                      "reset"}))
        << "the probe and the start of training";
    EXPECT_EQ(controls[id], (std::vector<std::string>{"set_sensor_space:set-sensor-space-" + id,
                                                      "set_sensors:set-sensors-" + id,
                                                      "set_action_space:set-action-space-" + id}));
  }
  // Overlapped: every simulator is made before any is asked for its spaces,
  // and every one is asked before any probe.
  const auto index_of = [&](const std::string& t, bool last) -> std::ptrdiff_t {
    if (last) return std::find(command_order.rbegin(), command_order.rend(), t).base() - command_order.begin() - 1;
    return std::find(command_order.begin(), command_order.end(), t) - command_order.begin();
  };
  EXPECT_LT(index_of("make", true), index_of("action_space_info", false));
  EXPECT_LT(index_of("sensor_space_info", true), index_of("reset", false));

  // The run loop trains on the simulators' steps.
  auto loop = std::async(std::launch::async, [&] { rollhouse.start(); });
  if (loop.wait_for(240s) != std::future_status::ready) {
    rollhouse.request_halt();
    loop.wait();
    FAIL() << "no training cycle within 240 s\n" << zorvan_test::read_text(skill_log);
  }
  loop.get();
  RollhouseEventBase::Guard hold(rollhouse.training_lock);
  ASSERT_EQ(rollhouse.training_cycle_results.size(), 1u);
  EXPECT_EQ(rollhouse.training_cycle_results[0].get("status"), Value("success"))
      << zorvan_core::json_dumps(rollhouse.training_cycle_results[0]);
  // Once the run loop set PPO up, each simulator's skill node got its own
  // initial policy, once.
  std::map<std::string, std::vector<std::string>> initial;
  for (const auto& e : client.range(MODEL_UPDATE)) {
    const Value d = ev::EventMessage::from_entry(e).data;
    if (type_of(d) != "update_model" || !d.get("sim_id").is_string()) continue;
    EXPECT_EQ(d.get("request_id"), Value("update-model-" + d.get("sim_id").as_string()));
    initial[d.get("sim_id").as_string()].push_back(d.get("model_uri").as_string());
  }
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    ASSERT_EQ(initial[id].size(), 1u) << "its own initial policy";
    EXPECT_TRUE(fs::exists(fs::path(initial[id][0]) / "checkpoint.json"));
  }
  skill_node->stop();
  for (const auto& s : sims) s->stop();
}

}  // namespace
}  // namespace zorvan_train::v2
