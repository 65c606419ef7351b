#include "zorvan_core/events/event_knackmill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "support/redis_server.h"
#include "support/test_helpers.h"
#include "zorvan_core/errors.h"
#include "zorvan_core/pyfmt.h"

namespace zorvan_core::events {
namespace {

using zorvan_test::eventually;

// Records what the runner hands it; fails where told to.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<std::string> tagged;  // "c<component>:<call>"
  int made = 0;
  void add(std::string c, int component = 0) {
    std::lock_guard l(mutex);
    tagged.push_back("c" + std::to_string(component) + ":" + c);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> tagged_snapshot() {
    std::lock_guard l(mutex);
    return tagged;
  }
  std::vector<std::string> snapshot() {
    std::lock_guard l(mutex);
    return calls;
  }
};

class FakeComponent final : public SkillComponent {
 public:
  explicit FakeComponent(Recorder& r) : r_(r), id_(r.made++) {}
  void init() override { r_.add("init", id_); }
  void set_sim_sensor_space(const Value&) override { r_.add("sensor_space", id_); }
  void set_sensors(const Value&) override { r_.add("sensors", id_); }
  void set_action_space(const Value& space) override {
    if (!space.is_dict()) throw ValueError("bad action space");
    r_.add("action_space", id_);
  }
  void update_model(const std::string& uri) override {
    if (uri == "bad") throw IOError("no such checkpoint");
    r_.add("update " + uri, id_);
  }
  Value compute_step(const Value& sensors, double, bool, bool, const Value& info, const Value&) override {
    if (sensors.is_null()) throw Error("no sensors");
    r_.add("step " + info.at("episode_id").as_string(), id_);
    Value result = Value::dict({{"action", 1}});
    if (!discovered_) {
      result["observation_space_discovery"] = Value::dict({{"filter_keys", Value::list({"x"})}});
      discovered_ = true;
    }
    return result;
  }
  void reset() override { r_.add("reset", id_); }
  std::string get_name() const override { return "fake"; }
  std::vector<StepOutcome> compute_steps(const std::vector<SkillComponent*>& components,
                                         const std::vector<StepInput>& inputs) override {
    r_.add("batch of " + std::to_string(components.size()), id_);
    return SkillComponent::compute_steps(components, inputs);
  }

 private:
  Recorder& r_;
  int id_;
  bool discovered_ = false;
};

// A runner on `redis` with fake components recorded by `recorder`: it
// reads "in" and "updates" and writes `output` and "resume".
EventKnackmillOptions fake_options(const zorvan_test::RedisServer& redis, Recorder& recorder,
                                   const std::string& output = "out") {
  EventKnackmillOptions options;
  options.redis_url = redis.url();
  options.input_topic = "in";
  options.output_topic = output;
  options.model_update_topic = "updates";
  options.resume_topic = "resume";
  options.knackcell_cls = [r = &recorder](const KnackmillContext&) { return std::make_unique<FakeComponent>(*r); };
  return options;
}

TEST(EventKnackmill, FeedsTheComponentPublishesResultsAndNeverDiesOfABadStep) {
  zorvan_test::RedisServer redis;
  zorvan_test::LogCapture logs;
  Recorder recorder;
  EventKnackmillOptions options = fake_options(redis, recorder);
  options.max_in_flight_messages = 4;
  EventKnackmill node(std::move(options));
  node.init();
  node.start();

  StreamClient client(RedisUrl::parse(redis.url()));
  auto send = [&](const std::string& topic, const Value& data) { client.add(topic, make_envelope(data)); };
  send("in", Value::dict({{"type", "set_sensor_space"}, {"sensor_space", Value::dict()}}));
  send("in", Value::dict({{"type", "set_action_space"}, {"action_space", "not a space"}}));
  send("in", Value::dict({{"type", "update_model"}, {"model_uri", "ckpt-1"}, {"timestamp", 5}}));
  send("updates", Value::dict({{"type", "update_model"}, {"model_uri", "ckpt-1"}, {"timestamp", 5}}));
  send("updates", Value::dict({{"type", "update_model"}, {"model_uri", "bad"}, {"rollhouse_id", "rh-1"}}));
  send("in", Value::dict({{"type", "step"}, {"episode_id", "e1"}, {"step_number", 0}, {"sim_id", "s"},
                          {"request_id", "e1-0"}, {"result", Value::dict({{"sim_sensors", Value::dict()}})}}));
  send("in", Value::dict({{"type", "step"}, {"episode_id", "e2"}, {"step_number", 0}, {"sim_id", "s"},
                          {"result", Value::dict({{"sim_sensors", Value::dict()}})}}));
  send("in", Value::dict({{"type", "step"}, {"episode_id", "e2"}, {"step_number", 1}, {"sim_id", "s"}}));

  auto out = [&] {
    std::vector<Value> v;
    for (const auto& e : client.range("out")) v.push_back(EventMessage::from_entry(e).data);
    return v;
  };
  ASSERT_TRUE(eventually([&] { return out().size() >= 4; }));
  auto messages = out();
  EXPECT_EQ(messages[0].at("type"), Value("step"));
  EXPECT_EQ(messages[0].at("request_id"), Value("e1-0"));
  EXPECT_EQ(messages[0].at("result").at("action"), Value(1));
  EXPECT_EQ(messages[1], Value::dict({{"type", "observation_space_discovery"},
                                      {"skill_id", "fake"},
                                      {"observation_space_info", Value::dict({{"filter_keys", Value::list({"x"})}})}}));
  EXPECT_EQ(messages[2].at("episode_id"), Value("e2"));
  // The step without sensors became an error result in the same envelope.
  EXPECT_EQ(messages[3].at("step_number"), Value(1));
  EXPECT_EQ(messages[3].at("result").at("error_message"), Value("Knackmill error: no sensors"));
  EXPECT_TRUE(messages[3].at("result").at("action").is_null());

  // The update seen on both streams is applied once and acknowledged; the
  // failed one changes nothing and the node answers on.
  ASSERT_TRUE(eventually([&] {
    return logs.text().find("Model update from bad failed; the previous policy stays in use: no such checkpoint") !=
           std::string::npos;
  }));
  const auto calls = recorder.snapshot();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "update ckpt-1"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "reset"), 1);  // e1 -> e2
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "action_space"), 0);
  // The resume topic carries the acknowledgement and, for the failed one,
  // the report the waiting manager needs.
  ASSERT_TRUE(eventually([&] { return client.range("resume").size() >= 2; }));
  auto acks = client.range("resume");
  ASSERT_EQ(acks.size(), 2u);
  const Value ack = EventMessage::from_entry(acks[0]).data;
  EXPECT_EQ(ack.at("type"), Value("model_updated"));
  EXPECT_EQ(ack.at("model_uri"), Value("ckpt-1"));
  const Value failed = EventMessage::from_entry(acks[1]).data;
  EXPECT_EQ(failed.as_dict().keys(),
            (std::vector<std::string>{"type", "node_id", "skill_id", "rollhouse_id", "model_uri", "error"}));
  EXPECT_EQ(failed.at("type"), Value("model_update_failed"));
  EXPECT_EQ(failed.at("node_id"), ack.at("node_id"));
  EXPECT_EQ(failed.at("skill_id"), Value("fake"));
  EXPECT_EQ(failed.at("rollhouse_id"), Value("rh-1"));
  EXPECT_EQ(failed.at("model_uri"), Value("bad"));
  EXPECT_EQ(failed.at("error"), Value("no such checkpoint"));
  EXPECT_TRUE(eventually([&] { return client.pending_count("in", node.consumer_group()) == 0; }));
  node.stop();
}

// One teacher judges one episode: every simulator gets a component of its
// own, brought up to the schema and model the first one has, and a new
// episode resets only its own simulator's component. The results stream is
// trimmed as it grows.
TEST(EventKnackmill, GivesEachSimulatorAComponentOfItsOwnAndTrimsItsOutput) {
  zorvan_test::RedisServer redis;
  Recorder recorder;
  EventKnackmillOptions options = fake_options(redis, recorder);
  options.stream_maxlen = 10;
  EventKnackmill node(std::move(options));
  node.init();
  node.start();

  StreamClient client(RedisUrl::parse(redis.url()));
  auto send = [&](const Value& data) { client.add("in", make_envelope(data)); };
  auto step = [&](const char* sim, const char* episode, int64_t n) {
    send(Value::dict({{"type", "step"}, {"episode_id", episode}, {"step_number", n}, {"sim_id", sim},
                      {"result", Value::dict({{"sim_sensors", Value::dict()}})}}));
  };
  send(Value::dict({{"type", "set_sensor_space"}, {"sensor_space", Value::dict()}}));
  send(Value::dict({{"type", "update_model"}, {"model_uri", "ckpt-1"}}));
  step("a", "a1", 0);
  step("b", "b1", 0);
  step("a", "a1", 1);
  step("b", "b2", 0);
  send(Value::dict({{"type", "update_model"}, {"model_uri", "ckpt-2"}}));
  step("a", "a1", 2);
  ASSERT_TRUE(eventually([&] {
    const auto t = recorder.tagged_snapshot();
    return std::count(t.begin(), t.end(), "c0:step a1") == 3;
  }));
  const auto t = recorder.tagged_snapshot();
  const std::vector<std::string> second(
      {"c1:init", "c1:sensor_space", "c1:update ckpt-1", "c1:step b1", "c1:reset", "c1:step b2", "c1:update ckpt-2"});
  std::vector<std::string> got;
  // Which component leads a batched pass depends on how the entries fall
  // into reads: only the calls each component gets count here.
  std::copy_if(t.begin(), t.end(), std::back_inserter(got), [](const std::string& c) {
    return c.rfind("c1:", 0) == 0 && c.find("batch of") == std::string::npos;
  });
  EXPECT_EQ(got, second);
  EXPECT_EQ(std::count(t.begin(), t.end(), "c0:reset"), 0) << "a's episode goes on";
  EXPECT_EQ(std::count(t.begin(), t.end(), "c0:update ckpt-2"), 1);
  EXPECT_EQ(recorder.made, 2);

  for (int64_t n = 3; n < 403; ++n) step("a", "a1", n);
  ASSERT_TRUE(eventually([&] { return client.pending_count("in", node.consumer_group()) == 0; }, std::chrono::seconds(30)));
  EXPECT_LT(client.length("out"), 300) << "about 10 entries kept (whole stream nodes are trimmed)";
  node.stop();
}

// The steps of one read are answered in one call, one step per simulator;
// a second step of the same simulator, or a bootstrap message, starts the
// next call, and the results keep the order of the steps.
TEST(EventKnackmill, AnswersTheStepsOfOneReadTogetherAndKeepsTheirOrder) {
  zorvan_test::RedisServer redis;
  Recorder recorder;
  EventKnackmill node(fake_options(redis, recorder));
  node.init();
  StreamClient client(RedisUrl::parse(redis.url()));
  client.create_group("in", node.consumer_group());
  auto step = [&](const char* sim, const char* episode, int64_t n) {
    client.add("in", make_envelope(Value::dict({{"type", "step"}, {"episode_id", episode}, {"step_number", n},
                                                {"sim_id", sim}, {"result", Value::dict({{"sim_sensors", Value::dict()}})}})));
  };
  // Written before the node reads: one read takes them all.
  step("a", "a1", 0);
  step("b", "b1", 0);
  step("c", "c1", 0);
  step("a", "a1", 1);  // a again: its step waits for the first one
  client.add("in", make_envelope(Value::dict({{"type", "set_sensors"}, {"sensors", Value::list()}})));
  step("b", "b2", 0);  // a new episode of b: b is reset first
  step("c", "c1", 1);
  node.start();
  auto out = [&] {
    std::vector<Value> v;
    for (const auto& e : client.range("out")) v.push_back(EventMessage::from_entry(e).data);
    return v;
  };
  ASSERT_TRUE(eventually([&] { return out().size() >= 9; }));  // 6 steps and one discovery per component
  EXPECT_TRUE(eventually([&] { return client.pending_count("in", node.consumer_group()) == 0; }));
  node.stop();

  std::vector<std::string> order;
  for (const auto& m : out())
    if (m.at("type") == Value("step"))
      order.push_back(m.at("sim_id").as_string() + ":" + zorvan_core::py_str(m.at("step_number")));
  EXPECT_EQ(order, (std::vector<std::string>{"a:0", "b:0", "c:0", "a:1", "b:0", "c:1"}));
  std::vector<std::string> calls;
  for (const auto& c : recorder.tagged_snapshot())
    if (c.find("batch of") != std::string::npos || c.find("reset") != std::string::npos ||
        c.find("sensors") != std::string::npos)
      calls.push_back(c);
  EXPECT_EQ(calls, (std::vector<std::string>{"c0:batch of 3", "c0:batch of 1", "c0:sensors", "c1:sensors",
                                             "c2:sensors", "c1:reset", "c1:batch of 2"}));
}

// The text of every step result, for the forms a step half comes in, read
// one after another (each batch after the last was answered): what the
// node publishes is the envelope of that step alone, never a field of a
// step before it.
TEST(EventKnackmill, PublishesEachStepFormAsItsOwnText) {
  zorvan_test::RedisServer redis;
  Recorder recorder;
  EventKnackmill node(fake_options(redis, recorder));
  node.init();
  StreamClient client(RedisUrl::parse(redis.url()));
  client.create_group("in", node.consumer_group());
  node.start();
  struct Case {
    const char* name;
    Value half;
    const char* text;  // the published "data"
  };
  const Value sensors = Value::dict({{"sim_sensors", Value::dict({{"x", 0.5}})}});
  // The fake component's first result of each simulator carries its discovery.
  const Case cases[] = {
      {"a nested result with its request id",
       Value::dict({{"type", "step_response"}, {"request_id", "e1-0"}, {"sim_id", "a"}, {"episode_id", "e1"},
                    {"step_number", 1}, {"result", sensors}}),
       R"({"type": "step", "episode_id": "e1", "step_number": 1, "sim_id": "a", "result": {"action": 1, )"
       R"("observation_space_discovery": {"filter_keys": ["x"]}}, "request_id": "e1-0"})"},
      {"fields at the top, episode_step for the step number",
       Value::dict({{"type", "step"}, {"episode_id", "e1"}, {"episode_step", 2}, {"sim_id", "a"},
                    {"sim_sensors", Value::dict({{"x", 1.5}})}}),
       R"({"type": "step", "episode_id": "e1", "step_number": 2, "sim_id": "a", "result": {"action": 1}})"},
      {"an empty request id is not echoed",
       Value::dict({{"type", "reset_response"}, {"request_id", ""}, {"sim_id", "a"}, {"episode_id", "e2"},
                    {"step_number", 0}, {"result", sensors}}),
       R"({"type": "step", "episode_id": "e2", "step_number": 0, "sim_id": "a", "result": {"action": 1}})"},
      {"a step that fails in the component",
       Value::dict({{"type", "step_response"}, {"request_id", "e2-0"}, {"sim_id", "a"}, {"episode_id", "e2"},
                    {"step_number", 1}, {"result", Value::dict({{"reward", 1.0}})}}),
       R"({"type": "step", "episode_id": "e2", "step_number": 1, "sim_id": "a", "result": {"error_message": )"
       R"("Knackmill error: no sensors", "episode_id": "e2", "action": null, "sensors_filtered": {}, "zorvan_obs": )"
       R"({}, "teacher_reward": 0.0, "teacher_success": false, "teacher_terminated": false, "truncated": false}, )"
       R"("request_id": "e2-0"})"},
      {"a simulator id that is a number",
       Value::dict({{"type", "step_response"}, {"request_id", "e3-4"}, {"sim_id", 7}, {"episode_id", "e3"},
                    {"step_number", 5}, {"result", sensors}}),
       R"({"type": "step", "episode_id": "e3", "step_number": 5, "sim_id": 7, "result": {"action": 1, )"
       R"("observation_space_discovery": {"filter_keys": ["x"]}}, "request_id": "e3-4"})"},
      {"the first simulator again",
       Value::dict({{"type", "step_response"}, {"sim_id", "a"}, {"episode_id", "e2"}, {"step_number", 2},
                    {"result", sensors}}),
       R"({"type": "step", "episode_id": "e2", "step_number": 2, "sim_id": "a", "result": {"action": 1}})"},
  };
  const auto step_texts = [&] {
    std::vector<std::string> texts;
    for (const auto& e : client.range("out"))
      if (EventMessage::from_entry(e).data.get("type") == Value("step")) texts.push_back(e.fields.at(0).second);
    return texts;
  };
  size_t published = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client.add("in", make_envelope(c.half));
    ASSERT_TRUE(eventually([&] { return step_texts().size() > published; }));
    const auto texts = step_texts();
    ASSERT_EQ(texts.size(), published + 1);
    EXPECT_EQ(texts.back(), c.text);
    ++published;
  }
  node.stop();
}

// A step result the server refuses to append (the output key holds no
// stream) leaves exactly its step pending, also when it went out ahead of a
// bootstrap message; the bootstrap message is acknowledged.
TEST(EventKnackmill, AStepWhoseResultCannotBeAppendedStaysPending) {
  zorvan_test::RedisServer redis;
  zorvan_test::LogCapture logs;
  Recorder recorder;
  EventKnackmill node(fake_options(redis, recorder, "plain"));
  node.init();
  StreamClient client(RedisUrl::parse(redis.url()));
  ASSERT_FALSE(client.round_trip({{"SET", "plain", "x"}}).at(0).is_error());
  client.create_group("in", node.consumer_group());
  const Value step = Value::dict({{"type", "step"}, {"episode_id", "e"}, {"step_number", 0}, {"sim_id", "s"},
                                  {"result", Value::dict({{"sim_sensors", Value::dict()}})}});
  // Written before the node reads: one read takes them all.
  const std::string first = client.add("in", make_envelope(step));
  client.add("in", make_envelope(Value::dict({{"type", "set_sensors"}, {"sensors", Value::list()}})));
  const std::string last = client.add("in", make_envelope(step));
  node.start();
  ASSERT_TRUE(eventually([&] { return logs.text().find("refused the result of message " + last) != std::string::npos; }));
  node.stop();
  EXPECT_EQ(client.pending_count("in", node.consumer_group()), 2);
  EXPECT_EQ(client.oldest_pending("in", node.consumer_group()), first);
  EXPECT_NE(logs.text().find("Stream plain refused the result of message " + first), std::string::npos) << logs.text();
}

}  // namespace
}  // namespace zorvan_core::events
