// `zorvan skill` as a process against a real redis-server: the test plays
// the episode manager (bootstrap messages, simulator step halves, model
// updates) and reads what the node publishes.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <random>

#include "balance/balance_sim.h"
#include "support/http_servers.h"
#include "support/redis_server.h"
#include "support/test_helpers.h"
#include "zorvan_core/events/event_message.h"
#include "zorvan_core/events/stream_client.h"
#include "zorvan_core/json.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_train/knackmills/processor_fixtures.h"

namespace zorvan_train::v2::nodes::skill {
namespace {

namespace ev = zorvan_core::events;
using zorvan_core::Value;
using zorvan_test::eventually;

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SkillProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    agent = knackmills::testing::balance_agent();
    knackmills::testing::write_policy_checkpoint(agent, "balance", root.path());
    start({{"ZORVAN_CHECKPOINT_ROOT", root.path().string()}});
  }

  // The node with the test's streams, `extra` settings and working folder.
  void start(std::vector<std::pair<std::string, std::string>> extra,
             std::optional<std::filesystem::path> cwd = std::nullopt) {
    zorvan_test::ChildOptions options;
    options.log_file = log_file;
    options.cwd = cwd;
    options.env = {{"REDIS_URL", redis.url()},
                   {"ZORVAN_SKILL_INPUT_TOPIC", "test.skill.in"},
                   {"ZORVAN_SKILL_ACTIONS_TOPIC", "test.skill.out"},
                   {"ZORVAN_MODEL_UPDATE_TOPIC", "test.model_update"},
                   {"ZORVAN_LOG_LEVEL", "info"}};
    options.env.insert(options.env.end(), extra.begin(), extra.end());
    options.unset_env = {"AGENT_JSON", "SKILL_TO_TRAIN", "ZORVAN_SCALE_VIA_CLUSTER", "KUBECONFIG",
                         "ZORVAN_CHECKPOINT_ROOT"};
    const std::string agent_json = zorvan_core::Agent::load(std::filesystem::path(zorvan_test::source_dir()) /
                                                            "examples/balance/balance_agent.json")
                                       ->to_json_text(0);
    node = std::make_unique<zorvan_test::ChildProcess>(
        std::vector<std::string>{zorvan_test::zorvan_binary(), "skill", "--agent-json", agent_json,
                                 "--skill-to-train", "balance"},
        options);
  }

  void publish(const std::string& topic, const Value& data) { client.add(topic, ev::make_envelope(data)); }

  std::vector<Value> published(const std::string& topic) {
    std::vector<Value> out;
    for (const auto& entry : client.range(topic)) out.push_back(ev::EventMessage::from_entry(entry).data);
    return out;
  }

  std::vector<Value> steps_out() {
    std::vector<Value> out;
    for (auto& m : published("test.skill.out"))
      if (m.at("type") == Value("step")) out.push_back(m);
    return out;
  }

  Value step_half(const std::string& episode, int64_t step, const Value& sensors) {
    return Value::dict({{"type", "step"},
                        {"episode_id", episode},
                        {"step_number", step},
                        {"sim_id", "sim-0"},
                        {"result", Value::dict({{"sim_sensors", sensors},
                                                {"reward", 1.0},
                                                {"sim_terminated", false},
                                                {"truncated", false},
                                                {"info", Value::dict()}})}});
  }

  zorvan_test::RedisServer redis;
  ev::StreamClient client{ev::RedisUrl::parse(redis.url())};
  zorvan_test::TempDir root{"skill-node-root"};
  zorvan_test::TempDir logs{"skill-node-log"};
  std::filesystem::path log_file = logs.path() / "node.log";
  zorvan_core::AgentPtr agent;
  std::unique_ptr<zorvan_test::ChildProcess> node;
};

TEST_F(SkillProcess, BootstrapDiscoveryThenAPolicyAnswersEveryStep) {
  Value sensors_json = Value::list();
  for (const auto& s : agent->sensors()) sensors_json.as_list().push_back(s->to_json());
  publish("test.skill.in",
          Value::dict({{"type", "set_sensor_space"}, {"sensor_space", balance::BalanceSim::make_sensor_space()->to_value()}}));
  publish("test.skill.in", Value::dict({{"type", "set_sensors"}, {"sensors", sensors_json}}));
  publish("test.skill.in",
          Value::dict({{"type", "set_action_space"}, {"action_space", Value::dict({{"type", "Discrete"}, {"n", 2}})}}));
  publish("test.skill.in", step_half("probe", 0, knackmills::testing::cartpole(0.0f, 0.0f, 0.01f, 0.0f)));

  ASSERT_TRUE(eventually([&] { return published("test.skill.out").size() >= 2; }, std::chrono::seconds(30)))
      << read_text(log_file);
  auto out = published("test.skill.out");
  EXPECT_EQ(out[0].at("type"), Value("step"));
  EXPECT_EQ(out[0].at("episode_id"), Value("probe"));
  EXPECT_TRUE(out[0].at("result").at("action").is_null());
  EXPECT_EQ(out[0].at("result").at("type"), Value("observation_space_discovery"));
  EXPECT_EQ(out[1].at("type"), Value("observation_space_discovery"));
  EXPECT_EQ(out[1].at("skill_id"), Value("balance"));
  EXPECT_EQ(out[1].at("observation_space_info").at("observation_space").at("shape"), Value::list({4}));

  // A checkpoint outside the root is refused; the node goes on without one.
  zorvan_test::TempDir elsewhere("elsewhere");
  knackmills::testing::write_policy_checkpoint(agent, "balance", elsewhere.path());
  publish("test.model_update", Value::dict({{"type", "update_model"},
                                            {"model_uri", (elsewhere.path() / "balance").string()},
                                            {"timestamp", 1.0}}));
  publish("test.model_update", Value::dict({{"type", "update_model"},
                                            {"model_uri", (root.path() / "balance").string()},
                                            {"rollhouse_id", "rh-1"},
                                            {"timestamp", 2.0}}));
  ASSERT_TRUE(eventually([&] { return published("plexora.episode.resume").size() >= 2; }, std::chrono::seconds(30)))
      << read_text(log_file);
  // The refused update is reported to the manager, the good one acknowledged.
  Value refused = published("plexora.episode.resume")[0];
  EXPECT_EQ(refused.at("type"), Value("model_update_failed"));
  EXPECT_EQ(refused.at("skill_id"), Value("balance"));
  EXPECT_NE(refused.at("error").as_string().find("outside the checkpoint root"), std::string::npos);
  Value ack = published("plexora.episode.resume")[1];
  EXPECT_EQ(ack.at("type"), Value("model_updated"));
  EXPECT_EQ(ack.at("rollhouse_id"), Value("rh-1"));
  EXPECT_EQ(ack.at("node_id"), refused.at("node_id"));
  EXPECT_NE(read_text(log_file).find("outside the checkpoint root"), std::string::npos);

  std::mt19937_64 rng(3);
  std::uniform_real_distribution<float> u(-0.05f, 0.05f);
  std::vector<std::vector<float>> sent;
  for (int i = 0; i < 30; ++i) {
    std::vector<float> s = {u(rng), u(rng), u(rng), u(rng)};
    sent.push_back(s);
    publish("test.skill.in", step_half("ep-1", i + 1, knackmills::testing::cartpole(s[0], s[1], s[2], s[3])));
  }
  ASSERT_TRUE(eventually([&] { return steps_out().size() >= 31; }, std::chrono::seconds(30))) << read_text(log_file);
  auto steps = steps_out();
  for (int i = 0; i < 30; ++i) {
    const Value& m = steps[static_cast<size_t>(i) + 1];
    SCOPED_TRACE(zorvan_core::py_repr(m));
    EXPECT_EQ(m.at("step_number"), Value(i + 1));
    EXPECT_EQ(m.at("sim_id"), Value("sim-0"));
    const Value& action = m.at("result").at("action");
    ASSERT_TRUE(action.is_int());
    EXPECT_TRUE(action.as_int() == 0 || action.as_int() == 1);
    Value expected = Value::list();
    for (float x : sent[static_cast<size_t>(i)]) expected.as_list().emplace_back(double(x));
    EXPECT_EQ(m.at("result").at("policy_observation"), expected);
  }

  // A step the component cannot process comes back as an error result.
  publish("test.skill.in", step_half("ep-1", 99, Value::dict({{"x", 1.0}})));
  ASSERT_TRUE(eventually([&] { return steps_out().size() >= 32; }, std::chrono::seconds(30)));
  Value failed = steps_out().back().at("result");
  EXPECT_EQ(failed.at("error_message").as_string().rfind("Knackmill error: ", 0), 0u) << zorvan_core::py_repr(failed);
  EXPECT_TRUE(failed.at("action").is_null());

  // Nothing is left unacknowledged, and SIGTERM ends the node cleanly.
  EXPECT_TRUE(eventually([&] { return client.pending_count("test.skill.in", "zorvan-training-group-skill") == 0; }));
  EXPECT_EQ(node->stop(), 0) << read_text(log_file);
}

// With its defaults (no ZORVAN_CHECKPOINT_ROOT), started from a user's
// folder outside the temporary folder, the node loads the checkpoints a
// manager names there, and ones served over http with a query.
TEST_F(SkillProcess, WithItsDefaultsTheNodeLoadsLocalAndHttpCheckpoints) {
  node.reset();
  std::random_device rd;
  const std::filesystem::path work = std::filesystem::current_path() / ("skill-node-work-" + std::to_string(rd()));
  std::filesystem::create_directories(work);
  struct Cleanup {
    std::filesystem::path p;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  } cleanup{work};
  knackmills::testing::write_policy_checkpoint(agent, "balance", work / "checkpoints");
  start({}, work);

  zorvan_test::FileServer files(root.path());
  const std::vector<std::string> uris = {(work / "checkpoints" / "balance").string(), "checkpoints/balance",
                                         files.url("/balance?rev=7")};
  for (size_t i = 0; i < uris.size(); ++i)
    publish("test.model_update", Value::dict({{"type", "update_model"},
                                              {"model_uri", uris[i]},
                                              {"timestamp", static_cast<double>(i)}}));
  ASSERT_TRUE(eventually([&] { return published("plexora.episode.resume").size() >= uris.size(); },
                         std::chrono::seconds(30)))
      << read_text(log_file);
  auto resume = published("plexora.episode.resume");
  for (size_t i = 0; i < uris.size(); ++i) {
    SCOPED_TRACE(uris[i]);
    EXPECT_EQ(resume[i].at("type"), Value("model_updated")) << zorvan_core::py_repr(resume[i]);
    EXPECT_EQ(resume[i].at("model_uri"), Value(uris[i]));
  }
  const std::string text = read_text(log_file);
  EXPECT_NE(text.find("Received new set of weights: skill=balance policy=single_policy_checkpoint source=" + uris[0]),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("source=" + uris[2]), std::string::npos) << text;
  const auto requests = files.requests();
  EXPECT_NE(std::find(requests.begin(), requests.end(), "/balance/weights.pt?rev=7"), requests.end());
  EXPECT_EQ(node->stop(), 0);
}

TEST(SkillCommandLine, UsageErrorsAndSettingErrorsHaveTheirExitStatusAndText) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    int status;
    const char* text;
  };
  const std::string balance_json =
      zorvan_core::Agent::load(std::filesystem::path(zorvan_test::source_dir()) / "examples/balance/balance_agent.json")
          ->to_json_text(0);
  const std::vector<Case> cases = {
      {"unknown option", {"--bogus"}, {}, 2, "The following argument was not expected: --bogus"},
      {"timeout not a number", {"--connection-discovery-timeout", "soon"}, {}, 2,
       "--connection-discovery-timeout: must be a number of seconds, got 'soon'"},
      {"help", {"--help"}, {}, 0, "Run V2 skill node"},
      // The variable is the option's default: converted before the command
      // line is parsed, so also when help is asked for; a bad environment
      // value ends the node with status 1, as every other one does.
      {"help with a bad timeout variable", {"--help"}, {{"ZORVAN_CONNECTION_DISCOVERY_TIMEOUT", "soon"}}, 1,
       "ZORVAN_CONNECTION_DISCOVERY_TIMEOUT must be a number of seconds, got 'soon'"},
      {"bad timeout variable", {}, {{"ZORVAN_CONNECTION_DISCOVERY_TIMEOUT", "soon"}}, 1,
       "ZORVAN_CONNECTION_DISCOVERY_TIMEOUT must be a number of seconds, got 'soon'"},
      // Any number is a time-out: start-up goes on to the agent.
      {"timeout variable without end", {}, {{"ZORVAN_CONNECTION_DISCOVERY_TIMEOUT", "inf"}}, 1,
       "AGENT_JSON is required and must contain a serialized agent JSON object"},
      {"negative timeout", {"--connection-discovery-timeout", "-5"}, {}, 1,
       "AGENT_JSON is required and must contain a serialized agent JSON object"},
      {"timeout past a day", {"--connection-discovery-timeout", "1e9"}, {}, 1,
       "AGENT_JSON is required and must contain a serialized agent JSON object"},
      {"bad in-flight variable", {}, {{"ZORVAN_MAX_IN_FLIGHT_MESSAGES", "many"}}, 1,
       "ZORVAN_MAX_IN_FLIGHT_MESSAGES must be an integer, got 'many'"},
      {"in-flight count the runner refuses", {"--agent-json", balance_json}, {{"ZORVAN_MAX_IN_FLIGHT_MESSAGES", "0"}},
       1, "max_in_flight_messages must be at least 1, got 0"},
      {"no agent", {}, {}, 1, "AGENT_JSON is required and must contain a serialized agent JSON object"},
      {"agent not an object", {"--agent-json", "[1]"}, {}, 1, "AGENT_JSON must be a JSON object"},
      {"unknown skill", {"--agent-json", R"({"skills": [], "sensors": []})", "--skill-to-train", "fly"}, {}, 1,
       "Skill 'fly' not found in agent"},
      {"cluster without environment", {"--agent-json", balance_json, "--scale-via-cluster"}, {}, 1,
       "scale_via_cluster=True requires ENVIRONMENT_NAME"},
  };
  zorvan_test::TempDir dir("skill-cli");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zorvan_test::ChildOptions options;
    options.log_file = dir.path() / (std::string(c.name) + ".log");
    options.env = c.env;
    options.env.emplace_back("REDIS_URL", "redis://127.0.0.1:1");
    options.unset_env = {"AGENT_JSON", "SKILL_TO_TRAIN", "ENVIRONMENT_NAME", "ZORVAN_SCALE_VIA_CLUSTER"};
    std::vector<std::string> argv = {zorvan_test::zorvan_binary(), "skill"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    zorvan_test::ChildProcess child(argv, options);
    auto code = child.wait(std::chrono::seconds(30));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, c.status);
    EXPECT_NE(read_text(*options.log_file).find(c.text), std::string::npos) << read_text(*options.log_file);
  }
}

}  // namespace
}  // namespace zorvan_train::v2::nodes::skill
