// The episode manager end to end on a real redis-server: balance simulators
// behind the simulator streams (a test peer), the real `zorvan skill` node
// as a process, and the manager's handlers driven by a plain poll over its
// three streams. Training must improve the policy, every successful cycle
// must leave its checkpoint, ONNX file, one model update and one training
// result, and the wire must carry the documented envelope.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "balance/balance_sim.h"
#include "support/process_run.h"
#include "support/redis_server.h"
#include "support/test_helpers.h"
#include "zorvan_core/agent.h"
#include "zorvan_core/events/event_message.h"
#include "zorvan_core/events/stream_client.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_train/v2/node_fixtures.h"
#include "zorvan_train/v2/rollhouse.h"
#include "zorvan_train/v2/stream_balance_sims.h"

namespace zorvan_train::v2 {
namespace {

namespace ev = zorvan_core::events;
namespace fs = std::filesystem;
using zorvan_core::Value;
using zorvan_test::eventually;

constexpr const char* SKILL_IN = "e2e.skill.in";
constexpr const char* SKILL_OUT = "e2e.skill.out";
constexpr const char* SIM_INFO = "e2e.sim.info";
constexpr const char* SIM_INPUT = "e2e.sim.input";
constexpr const char* EPISODES = "e2e.episodes";
constexpr const char* MODEL_UPDATE = "e2e.model_update";
constexpr const char* GROUP = "e2e-rollhouse";

class RollhouseEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Blocking reads end on the server's clock tick (10 Hz by default), so a
    // 1 ms poll would wait up to 100 ms on an idle stream.
    zorvan_test::ChildProcess cli({"redis-cli", "-p", std::to_string(redis.port()), "CONFIG", "SET", "hz", "100"});
    ASSERT_EQ(cli.wait(std::chrono::seconds(10)), 0);
    agent = zorvan_core::Agent::load(fs::path(zorvan_test::source_dir()) / "examples/balance/balance_agent.json");
    node = zorvan_test::start_skill_node(*agent, redis.url(), {SKILL_IN, SKILL_OUT, MODEL_UPDATE}, root.path(),
                                         node_log);

    RollhouseOptions o;
    o.rollhouse_id = "rh-e2e";
    o.agent = agent;
    o.skill = agent->find_node("balance");
    o.redis_url = redis.url();
    o.sim_info_topic = SIM_INFO;
    o.skill_action_topic = SKILL_OUT;
    o.sim_input_topic = SIM_INPUT;
    o.output_topic = EPISODES;
    o.model_update_topic = MODEL_UPDATE;
    o.consumer_group = GROUP;
    o.batch_size = 100;
    o.ppo_training_samples = 1000;
    o.max_episodes_in_memory = 100000;
    o.checkpoint_dir = (root.path() / "checkpoints").string();
    o.ppo_config = Value::dict({{"fcnet_hiddens", Value::list({64, 64})}, {"learning_rate", 0.001}});
    rollhouse = std::make_unique<RollhouseEventBase>(o);
    rollhouse->connect();
    rollhouse->set_correlation_id("session-1");
    rollhouse->create_consumer_group(SIM_INFO, GROUP);
    rollhouse->create_consumer_group(SKILL_OUT, std::string(GROUP) + "-skill");
    rollhouse->create_consumer_group(RESUME_TOPIC, std::string(GROUP) + "-resume");
  }

  // One round over the three streams, each message handled to completion.
  void poll_once() {
    using Handler = std::function<void(const ev::EventMessage&)>;
    const std::vector<std::tuple<std::string, std::string, Handler, int>> streams = {
        {SIM_INFO, GROUP, [this](const ev::EventMessage& m) { rollhouse->process_message(m); }, 10},
        {SKILL_OUT, std::string(GROUP) + "-skill",
         [this](const ev::EventMessage& m) { rollhouse->_handle_skill_action_message(m); }, 10},
        {RESUME_TOPIC, std::string(GROUP) + "-resume",
         [this](const ev::EventMessage& m) { rollhouse->handle_resume_message(m); }, 5},
    };
    for (const auto& [topic, group, handler, count] : streams)
      for (const auto& m : rollhouse->read_messages(topic, group, count, std::chrono::milliseconds(1)))
        rollhouse->dispatch_message(
            m, [&](const ev::EventMessage& x) { handler(x); return Value(); },
            [&] { rollhouse->acknowledge(topic, group, m.message_id); }, false);
  }
  bool poll_until(const std::function<bool()>& done, std::chrono::seconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      poll_once();
      if (done()) return true;
    }
    return done();
  }

  std::vector<ev::StreamEntry> entries(const std::string& topic) { return client.range(topic); }
  std::vector<Value> published(const std::string& topic) {
    std::vector<Value> out;
    for (const auto& e : entries(topic)) out.push_back(ev::EventMessage::from_entry(e).data);
    return out;
  }

  zorvan_test::RedisServer redis;
  ev::StreamClient client{ev::RedisUrl::parse(redis.url())};
  zorvan_test::TempDir root{"rollhouse-e2e"};
  zorvan_test::TempDir logs{"rollhouse-e2e-log"};
  fs::path node_log = logs.path() / "skill.log";
  zorvan_core::AgentPtr agent;
  std::unique_ptr<zorvan_test::ChildProcess> node;
  std::unique_ptr<RollhouseEventBase> rollhouse;
};

TEST_F(RollhouseEndToEnd, TrainingOverTheStreamsImprovesThePolicyAndLeavesACleanWire) {
  std::vector<std::string> sim_ids;
  for (int i = 0; i < 8; ++i) sim_ids.push_back("sim-" + std::to_string(i));
  zorvan_test::StreamBalanceSims sims({.redis_url = redis.url(),
                                       .command_topic = SIM_INPUT,
                                       .half_topics = {SIM_INFO, SKILL_IN},
                                       .sim_ids = sim_ids,
                                       .max_steps = 200});

  // Bootstrap as the run loop does it: the simulator's spaces, a probe
  // episode for the skill node's discovery, the initial policy.
  Value sensors_json = Value::list();
  for (const auto& s : agent->sensors()) sensors_json.as_list().push_back(s->to_json());
  auto to_skill = [&](Value data) { client.add(SKILL_IN, ev::make_envelope(data)); };
  to_skill(Value::dict({{"type", "set_sensor_space"},
                        {"sensor_space", balance::BalanceSim::make_sensor_space()->to_value()}}));
  to_skill(Value::dict({{"type", "set_sensors"}, {"sensors", sensors_json}}));
  to_skill(Value::dict({{"type", "set_action_space"}, {"action_space", Value::dict({{"type", "Discrete"}, {"n", 2}})}}));
  rollhouse->set_spaces(balance::BalanceSim::make_sensor_space(), zorvan_core::Discrete::make(2));
  rollhouse->send_reset_to_sim("sim-0");
  ASSERT_TRUE(poll_until([&] { return rollhouse->_ppo_initialized; }, std::chrono::seconds(60))) << zorvan_test::read_text(node_log);
  auto initial = rollhouse->_save_checkpoint();
  ASSERT_TRUE(initial);
  ASSERT_TRUE(rollhouse->_publish_model_update(*initial));
  ASSERT_TRUE(poll_until([&] { return !published(RESUME_TOPIC).empty(); }, std::chrono::seconds(60)))
      << zorvan_test::read_text(node_log);
  for (const auto& id : sim_ids) rollhouse->send_reset_to_sim(id);

  constexpr size_t kCycles = 4;
  ASSERT_TRUE(poll_until([&] { return rollhouse->training_cycle_results.size() >= kCycles; }, std::chrono::seconds(240)))
      << "cycles: " << rollhouse->training_cycle_results.size() << " steps: " << sims.steps()
      << "\n" << zorvan_test::read_text(node_log).substr(0, 4000);
  // Let the last model update's acknowledgement arrive and be handled (a
  // further cycle may run meanwhile: every count below is per cycle run).
  poll_until([&] { return false; }, std::chrono::seconds(2));
  const size_t cycles = rollhouse->training_cycle_results.size();

  // Every cycle succeeded with its own checkpoint, ONNX file and messages.
  std::vector<double> means;
  std::set<std::string> folders;
  for (const auto& record : rollhouse->training_cycle_results) {
    SCOPED_TRACE(zorvan_core::py_repr(record.get("cycle")));
    ASSERT_EQ(record.at("status"), Value("success")) << zorvan_core::py_repr(record.get("message"));
    const fs::path folder = record.at("checkpoint_path").as_string();
    EXPECT_TRUE(std::regex_match(folder.filename().string(), std::regex("policy_checkpoint_[0-9]+")));
    EXPECT_TRUE(fs::exists(folder / "balance.onnx"));
    EXPECT_TRUE(folders.insert(folder.string()).second);
    means.push_back(record.at("cycle_episode_stats").at("mean_reward").as_double());
  }
  EXPECT_GT(means.back(), means.front() * 1.2) << zorvan_core::py_repr(Value::list({means[0], means.back()}));

  const auto updates = published(MODEL_UPDATE);
  ASSERT_EQ(updates.size(), cycles + 1);  // the initial policy and one per cycle
  for (size_t i = 1; i < updates.size(); ++i)
    EXPECT_EQ(updates[i].at("model_uri"), rollhouse->training_cycle_results[i - 1].at("checkpoint_path"));
  const auto results = published(TRAINING_RESULTS_TOPIC);
  ASSERT_EQ(results.size(), cycles);
  for (const auto& r : results) {
    EXPECT_EQ(r.as_dict().keys(), (std::vector<std::string>{"type", "rollhouse_id", "training_result", "timestamp"}));
    const Value& result = r.at("training_result");
    EXPECT_FALSE(result.contains("cycle_episode_stats"));
    // What the cycle trained and dropped is at most what it counted (a step
    // without a policy action is counted and cannot be trained).
    EXPECT_LE(result.at("samples_trained").as_int() + result.at("samples_dropped_in_progress").as_int() +
                  result.at("samples_dropped_stalled").as_int(),
              result.at("samples_counted").as_int());
    EXPECT_GT(result.at("samples_trained").as_int(), 0);
    EXPECT_EQ(r.at("type"), Value("ppo_training_result"));
  }
  // The skill node loaded every policy (into the component of every
  // simulator it serves): each update's weights are new.
  const std::string text = zorvan_test::read_text(node_log);
  std::regex weights("Received new set of weights: skill=balance policy=[^ ]+ source=[^ ]+ hash=([0-9a-f]+)");
  std::set<std::string> hashes;
  size_t lines = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), weights); it != std::sregex_iterator(); ++it, ++lines)
    hashes.insert((*it)[1].str());
  EXPECT_GE(lines, kCycles);
  EXPECT_EQ(hashes.size(), updates.size());

  // Wire audit: envelope fields and order, request-id forms, groups drained.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const char* topic : {SIM_INPUT, EPISODES, MODEL_UPDATE, TRAINING_RESULTS_TOPIC}) {
    SCOPED_TRACE(topic);
    auto all = entries(topic);
    ASSERT_FALSE(all.empty());
    for (const auto& e : all) {
      std::vector<std::string> names;
      for (const auto& [k, v] : e.fields) names.push_back(k);
      ASSERT_EQ(names, (std::vector<std::string>{"data", "timestamp", "correlation_id", "unique_id"}));
      EXPECT_EQ(*e.field("correlation_id"), "session-1");
      EXPECT_EQ(*e.field("unique_id"), "session-1");
      const Value data = ev::EventMessage::from_entry(e).data;
      EXPECT_EQ(data.find("type") == nullptr, std::string(topic) == EPISODES);
      if (std::string(topic) == TRAINING_RESULTS_TOPIC) {
        EXPECT_FALSE(data.contains("request_id"));
        continue;
      }
      const std::string request_id = data.at("request_id").as_string();
      if (data.get("type") == Value("reset")) {
        EXPECT_TRUE(std::regex_match(request_id, uuid)) << request_id;
        EXPECT_EQ(data.at("episode_id"), Value(request_id));
      } else if (data.get("type") == Value("update_model")) {
        EXPECT_TRUE(std::regex_match(request_id, std::regex("model-update-[0-9]+"))) << request_id;
      } else {
        EXPECT_EQ(request_id, data.at("episode_id").as_string() + "-" +
                                  std::to_string(data.at("step_number").as_int()));
      }
    }
  }
  EXPECT_EQ(client.pending_count(SIM_INFO, GROUP), 0);
  EXPECT_EQ(client.pending_count(SKILL_OUT, std::string(GROUP) + "-skill"), 0);
  EXPECT_EQ(client.pending_count(RESUME_TOPIC, std::string(GROUP) + "-resume"), 0);
  EXPECT_EQ(sims.errors(), 0);
  EXPECT_EQ(node->stop(), 0) << zorvan_test::read_text(node_log).substr(0, 4000);
}

}  // namespace
}  // namespace zorvan_train::v2
