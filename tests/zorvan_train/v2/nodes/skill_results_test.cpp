// What the skill node of the balance example publishes, as text: the exact
// "data" of every entry it appends for a read of bootstrap messages, a model
// update and step halves in each form a peer sends. The episode managers
// parse these texts; keys, their order and every value are pinned.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "balance/balance_sim.h"
#include "support/redis_server.h"
#include "support/test_helpers.h"
#include "zorvan_core/events/event_message.h"
#include "zorvan_core/events/stream_client.h"
#include "zorvan_train/knackmills/processor_fixtures.h"
#include "zorvan_train/v2/nodes/skill.h"

namespace zorvan_train::v2::nodes::skill {
namespace {

namespace ev = zorvan_core::events;
using zorvan_core::Value;
using zorvan_test::eventually;

// A checkpoint as the episode manager writes it (a flat Box observation, the
// masking module), steered so that sampling always picks action 1.
std::string steered_checkpoint(const std::filesystem::path& root) {
  // The spec below names its module class only as a string, so the model classes are registered
  // before the policy is built from it.
  model::register_model_classes();
  zorvan_rl::SingleAgentRLModuleSpec spec;
  spec.module_class = "TorchActionMask";
  spec.model_config_dict = Value::dict({{"fcnet_hiddens", Value::list({16, 16})}});
  // Four unbounded values: the expected discovery texts print the same space as low -Infinity,
  // high Infinity, shape [4].
  const double inf = std::numeric_limits<double>::infinity();
  auto policy = std::make_shared<zorvan_rl::Policy>("balance", zorvan_core::Box::make(-inf, inf, {4}),
                                                    zorvan_core::Discrete::make(2), spec);
  // Steering comes before the export, so the checkpoint carries it. It is what lets the expected
  // texts pin "action": 1 for each readable step after the model update.
  knackmills::testing::steer(policy, {-60.0f, 60.0f});
  const auto dir = root / "balance";
  policy->export_checkpoint(dir, false);
  return dir.string();
}

// Builds one simulator half with its step fields nested under "result". The request id joins only
// simulator and step, not the episode, so step 0 of ep-b and step 0 of ep-c both carry "sim-1-0";
// the expected texts tell them apart by episode_id. The reward is 1.0 in each half, and `info`
// stays an empty map unless a caller passes one.
Value half(const char* sim, const char* episode, int64_t step, Value sensors, Value info = Value::dict()) {
  return Value::dict({{"type", "step_response"},
                      {"request_id", std::string(sim) + "-" + std::to_string(step)},
                      {"sim_id", sim},
                      {"episode_id", episode},
                      {"step_number", step},
                      {"result", Value::dict({{"sim_sensors", std::move(sensors)},
                                              {"reward", 1.0},
                                              {"sim_terminated", false},
                                              {"truncated", false},
                                              {"info", std::move(info)}})}});
}

// Queues the whole input on a real Redis stream, starts the node only then, and compares the full
// output stream with the expected list by position. Eleven messages go in and eight entries come
// out: the three bootstrap messages and the model update have no entry of their own, while the
// first half brings two, its step result and then the discovery message.
TEST(SkillNodeResults, EveryPublishedTextIsPinned) {
  zorvan_test::RedisServer redis;
  zorvan_test::TempDir root("skill-results-root");
  // The checkpoint sent later as model_uri lies under this root. The variable belongs to the whole
  // process, so it is set before the node is made and taken away again after the node has stopped.
  setenv("ZORVAN_CHECKPOINT_ROOT", root.path().c_str(), 1);
  const std::string checkpoint = steered_checkpoint(root.path());

  auto agent = knackmills::testing::balance_agent();
  SkillNodeArgs args;
  // The node receives the agent as JSON text, not as the object built here.
  args.agent_json = agent->to_json_text(0);
  args.skill_to_train = "balance";
  SkillNodeStreams streams;
  streams.redis_url = redis.url();
  streams.input_topic = "results.in";
  streams.output_topic = "results.out";
  streams.consumer_group = "results-skill";
  auto node = make_skill_node(args, streams);
  node->init();

  ev::StreamClient client(ev::RedisUrl::parse(redis.url()));
  // The group exists before the first message is added. Its name is asked from the node, because
  // the pending count at the end must look at the group the node reads with.
  client.create_group("results.in", node->consumer_group());
  auto publish = [&](const Value& data) { client.add("results.in", ev::make_envelope(data)); };
  using knackmills::testing::cartpole;
  // Sensor space, sensors and action space go in ahead of any step, since the first half already
  // expects filtered sensors and a described observation space in its answer.
  publish(Value::dict({{"type", "set_sensor_space"},
                       {"sensor_space", balance::BalanceSim::make_sensor_space()->to_value()}}));
  publish(Value::dict({{"type", "set_sensors"}, {"sensors", knackmills::testing::cartpole_sensors_json()}}));
  publish(Value::dict({{"type", "set_action_space"}, {"action_space", Value::dict({{"type", "Discrete"}, {"n", 2}})}}));
  // Before a policy: the discovery form, and the discovery message once.
  publish(half("sim-0", "ep-a", 0, cartpole(0.5f, 0.0f, 0.0f, 0.0f)));
  // The position of this message in the stream matters: the half before it is answered with
  // "action": null and the discovery type, the halves after it with a sampled action.
  publish(Value::dict({{"type", "update_model"}, {"model_uri", checkpoint}, {"timestamp", 1.0}}));
  // Two simulators in one read; the second sends an info map of its own
  // with the episode id, and then a new episode.
  publish(half("sim-0", "ep-a", 1, cartpole(0.01f, -0.25f, 0.03125f, 1.5f)));
  // None of the extra info shows up in the expected text for this half: "lives" is absent, and
  // episode_id appears once, at the top level.
  publish(half("sim-1", "ep-b", 0, cartpole(-0.125f, 0.0f, -0.01f, 0.0f),
               Value::dict({{"episode_id", "ep-b"}, {"lives", 3}})));
  // Sensor values are 32-bit floats printed as doubles, so 0.02f is pinned as
  // 0.019999999552965164, while 0.0625, a power of two, stays exact.
  publish(half("sim-0", "ep-a", 2, cartpole(0.02f, -0.5f, 0.0625f, 2.0f)));
  // Starts ep-c on sim-1 with no message that closes ep-b; the step number goes back to 0 and the
  // request id repeats that of ep-b.
  publish(half("sim-1", "ep-c", 0, cartpole(0.0f, 0.0f, 0.0f, 0.0f)));
  // The step fields at the top level, "episode_step" for the step, no request id.
  publish(Value::dict({{"type", "step"},
                       {"sim_id", "sim-1"},
                       {"episode_id", "ep-c"},
                       {"episode_step", 1},
                       {"observation", cartpole(0.25f, 0.0f, 0.0f, 0.0f)},
                       {"reward", 0.5},
                       {"terminated", true}}));
  // Sensors the component cannot read: the error form.
  publish(half("sim-0", "ep-a", 3, Value::dict({{"x", 1.0}})));

  // Starting only now means the entire input is already waiting, so the node can take messages of
  // both simulators in one read.
  node->start();
  // Reads the output stream from its beginning on each call without consuming anything, so it can
  // serve both for polling and for the final comparison. Only the "data" field is kept from each
  // entry.
  auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& entry : client.range("results.out"))
      for (const auto& [name, text] : entry.fields)
        if (name == "data") out.push_back(text);
    return out;
  };
  // clang-format off
  const std::vector<std::string> expected = {
      R"j({"type": "step", "episode_id": "ep-a", "step_number": 0, "sim_id": "sim-0", "result": {"type": "observation_space_discovery", "action": null, "sensors_filtered": {"observation": [0.5, 0.0, 0.0, 0.0]}, "zorvan_obs": {"x": [0.5], "x_dot": [0.0], "theta": [0.0], "theta_dot": [0.0]}, "teacher_reward": 0.0, "teacher_success": false, "teacher_terminated": false, "truncated": false, "policy_observation": [0.5, 0.0, 0.0, 0.0], "observation_space_discovery": {"observation_space": {"type": "Box", "low": -Infinity, "high": Infinity, "shape": [4], "dtype": "float32"}, "filter_keys": ["x", "x_dot", "theta", "theta_dot"], "filtered_plexora_sensor_space": "Dict('x': Box(-4.8, 4.8, (1,), float32), 'x_dot': Box(-inf, inf, (1,), float32), 'theta': Box(-0.41887903, 0.41887903, (1,), float32), 'theta_dot': Box(-inf, inf, (1,), float32))"}}, "request_id": "sim-0-0"})j",
      R"j({"type": "observation_space_discovery", "skill_id": "balance", "observation_space_info": {"observation_space": {"type": "Box", "low": -Infinity, "high": Infinity, "shape": [4], "dtype": "float32"}, "filter_keys": ["x", "x_dot", "theta", "theta_dot"], "filtered_plexora_sensor_space": "Dict('x': Box(-4.8, 4.8, (1,), float32), 'x_dot': Box(-inf, inf, (1,), float32), 'theta': Box(-0.41887903, 0.41887903, (1,), float32), 'theta_dot': Box(-inf, inf, (1,), float32))"}})j",
      R"j({"type": "step", "episode_id": "ep-a", "step_number": 1, "sim_id": "sim-0", "result": {"action": 1, "top_selector_action": null, "sensors_filtered": {"observation": [0.009999999776482582, -0.25, 0.03125, 1.5]}, "zorvan_obs": {"x": [0.009999999776482582], "x_dot": [-0.25], "theta": [0.03125], "theta_dot": [1.5]}, "teacher_reward": 1.0, "teacher_success": false, "teacher_terminated": false, "truncated": false, "policy_observation": [0.009999999776482582, -0.25, 0.03125, 1.5]}, "request_id": "sim-0-1"})j",
      R"j({"type": "step", "episode_id": "ep-b", "step_number": 0, "sim_id": "sim-1", "result": {"action": 1, "top_selector_action": null, "sensors_filtered": {"observation": [-0.125, 0.0, -0.009999999776482582, 0.0]}, "zorvan_obs": {"x": [-0.125], "x_dot": [0.0], "theta": [-0.009999999776482582], "theta_dot": [0.0]}, "teacher_reward": 1.0, "teacher_success": false, "teacher_terminated": false, "truncated": false, "policy_observation": [-0.125, 0.0, -0.009999999776482582, 0.0]}, "request_id": "sim-1-0"})j",
      R"j({"type": "step", "episode_id": "ep-a", "step_number": 2, "sim_id": "sim-0", "result": {"action": 1, "top_selector_action": null, "sensors_filtered": {"observation": [0.019999999552965164, -0.5, 0.0625, 2.0]}, "zorvan_obs": {"x": [0.019999999552965164], "x_dot": [-0.5], "theta": [0.0625], "theta_dot": [2.0]}, "teacher_reward": 1.0, "teacher_success": false, "teacher_terminated": false, "truncated": false, "policy_observation": [0.019999999552965164, -0.5, 0.0625, 2.0]}, "request_id": "sim-0-2"})j",
      R"j({"type": "step", "episode_id": "ep-c", "step_number": 0, "sim_id": "sim-1", "result": {"action": 1, "top_selector_action": null, "sensors_filtered": {"observation": [0.0, 0.0, 0.0, 0.0]}, "zorvan_obs": {"x": [0.0], "x_dot": [0.0], "theta": [0.0], "theta_dot": [0.0]}, "teacher_reward": 1.0, "teacher_success": false, "teacher_terminated": false, "truncated": false, "policy_observation": [0.0, 0.0, 0.0, 0.0]}, "request_id": "sim-1-0"})j",
      R"j({"type": "step", "episode_id": "ep-c", "step_number": 1, "sim_id": "sim-1", "result": {"action": 1, "top_selector_action": null, "sensors_filtered": {"observation": [0.25, 0.0, 0.0, 0.0]}, "zorvan_obs": {"x": [0.25], "x_dot": [0.0], "theta": [0.0], "theta_dot": [0.0]}, "teacher_reward": 1.0, "teacher_success": false, "teacher_terminated": false, "truncated": false, "policy_observation": [0.25, 0.0, 0.0, 0.0]}})j",
      R"j({"type": "step", "episode_id": "ep-a", "step_number": 3, "sim_id": "sim-0", "result": {"error_message": "Knackmill error: Sensor 'x_dot' (lambda s: s['x_dot']): 'x_dot' (keys: 'x')", "episode_id": "ep-a", "action": null, "sensors_filtered": {}, "zorvan_obs": {}, "teacher_reward": 0.0, "teacher_success": false, "teacher_terminated": false, "truncated": false}, "request_id": "sim-0-3"})j",
  };
  // clang-format on
  // The error result answers the last half; an entry is acknowledged once
  // its results are in.
  ASSERT_TRUE(eventually([&] {
    // Looks at the last entry alone: the half with unreadable sensors was published last, so its
    // error text marks the end of the output.
    const auto now = texts();
    return !now.empty() && now.back().find("Knackmill error") != std::string::npos;
  }, std::chrono::seconds(30)));
  // Redis counts as pending only what was delivered and not yet acknowledged, so zero would also
  // be true before the node had read anything. The wait for the last result above gives this check
  // its meaning.
  EXPECT_TRUE(eventually([&] { return client.pending_count("results.in", node->consumer_group()) == 0; }));
  node->stop();
  unsetenv("ZORVAN_CHECKPOINT_ROOT");
  // Taken afresh after the stop, so an entry appended after the error result would be counted as
  // well.
  const auto got = texts();
  std::string all;
  for (const auto& text : got) all += text + "\n";
  // Ends the test on a wrong count, because the loop below indexes `got` by the length of
  // `expected`. The joined texts are printed to show which entry is extra or absent.
  ASSERT_EQ(got.size(), expected.size()) << all;
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "entry " << i;
}

}  // namespace
}  // namespace zorvan_train::v2::nodes::skill
