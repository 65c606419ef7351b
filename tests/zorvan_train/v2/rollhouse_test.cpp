// The episode manager: construction, PPO set-up order, the step road on a
// real redis-server (commands, stalled simulators, training cycles and their
// outcomes) and the report texts.
#include "zorvan_train/v2/rollhouse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include "support/redis_server.h"
#include "support/test_helpers.h"
#include "zorvan_core/events/event_message.h"
#include "zorvan_core/events/stream_client.h"
#include "zorvan_core/json.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_core/sim/client.h"
#include "zorvan_core/skill.h"
#include "zorvan_train/networking/batch_bits.h"
#include "zorvan_train/v2/node_fixtures.h"
#include "zorvan_train/v2/nodes/sim.h"

namespace zorvan_train::v2 {
namespace {

namespace ev = zorvan_core::events;
namespace fs = std::filesystem;
using zorvan_core::Value;
using zorvan_test::eventually;

// Wraps the data in a message that never passed through a stream, so a test can hand it straight
// to a handler. Its id is fixed at "1-0"; a test that checks which entry is named in a log has to
// set message_id itself.
ev::EventMessage msg(Value data) {
  ev::EventMessage m;
  m.message_id = "1-0";
  m.data = std::move(data);
  return m;
}

// Counts occurrences that do not overlap, since the search goes on behind the whole match: "aa" is
// found once in "aaa". The needle must not be empty, because the search would then resume at the
// same place for ever.
size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The simulator's side of a step. Its reward is fixed at 1.0 and it is not truncated, so
// sim_terminated is its one sign of an end. Tests that need a reply of another kind take this
// value and overwrite its "type".
Value sim_half(const std::string& episode, int64_t step, const std::string& sim, bool terminated = false) {
  return Value::dict({{"type", "step"},
                      {"episode_id", episode},
                      {"step_number", step},
                      {"sim_id", sim},
                      {"result", Value::dict({{"sim_sensors", Value::dict()},
                                              {"reward", 1.0},
                                              {"sim_terminated", terminated},
                                              {"truncated", false}})}});
}

// The skill node's step message around a step result.
Value skill_half(const std::string& episode, int64_t step, const std::string& sim, Value action,
                 bool terminated = false, double reward = 1.0) {
  // The observation depends on the step number, so steps can be told apart in a training batch:
  // step 3 has 0.03 in each of its four places, step 0 has zeros.
  const double x = 0.01 * static_cast<double>(step);
  // The four numbers fit the Box of shape (4,) and the two mask entries fit the Discrete(2) that
  // the tests train with. `terminated` sets teacher_terminated and truncated together, and a null
  // action makes the step a NO-OP.
  return Value::dict({{"type", "step"},
                      {"episode_id", episode},
                      {"step_number", step},
                      {"sim_id", sim},
                      {"result", Value::dict({{"action", std::move(action)},
                                              {"top_selector_action", Value()},
                                              {"sensors_filtered", Value::dict({{"observation", Value::list({x, x, x, x})},
                                                                                {"action_mask", Value::list({1.0, 1.0})}})},
                                              {"teacher_reward", reward},
                                              {"teacher_success", false},
                                              {"teacher_terminated", terminated},
                                              {"truncated", terminated},
                                              {"policy_observation", Value::list({x, x, x, x})}})}});
}

// A manager whose ONNX exporter fails, or reports a file it never wrote.
class ExportFailing : public RollhouseEventBase {
 public:
  // With `throws` the export ends in an exception; without it the export seems to succeed but
  // names a file that is not there. The two have to be told apart because the training cycle
  // reports a different failure for each.
  ExportFailing(RollhouseOptions o, bool throws) : RollhouseEventBase(std::move(o)), throws_(throws) {}
  std::filesystem::path _export_policy_onnx(const zorvan_rl::Policy&) override {
    if (throws_) throw zorvan_core::IOError("disk full");
    return "/nonexistent/balance.onnx";
  }

 private:
  bool throws_;
};

// Sixteen samples in minibatches of eight and two layers of eight units keep a training pass
// short. No spaces are given here, so a manager built from these options alone has no PPO
// algorithm until it learns both spaces.
RollhouseOptions small_options() {
  RollhouseOptions o;
  o.rollhouse_id = "rh-1";
  o.ppo_config = Value::dict({{"fcnet_hiddens", Value::list({8, 8})},
                              {"num_sgd_iter", 2},
                              {"sgd_minibatch_size", 8},
                              {"train_batch_size", 16}});
  return o;
}

TEST(RollhouseConstruction, TopicsAndDefaultsResolveAsDocumented) {
  // `set` changes options that hold nothing but an id. The strings after it are the topics the
  // constructor must arrive at, so a new alias rule needs a row here with all four results.
  struct Case {
    const char* name;
    std::function<void(RollhouseOptions&)> set;
    std::string sim_info, skill_actions, sim_input, episode;
  };
  const std::vector<Case> cases = {
      {"only an id", [](RollhouseOptions&) {}, "plexora.sim.info", "plexora.skill.actions", "plexora.sim.input",
       "plexora.sim.input"},
      {"empty observation alias", [](RollhouseOptions& o) { o.sim_observation_topic = ""; }, "plexora.sim.info",
       "plexora.skill.actions", "plexora.sim.input", "plexora.sim.input"},
      {"observation alias", [](RollhouseOptions& o) { o.sim_observation_topic = "obs"; }, "obs",
       "plexora.skill.actions", "plexora.sim.input", "plexora.sim.input"},
      {"skill action alias wins", [](RollhouseOptions& o) {
         // Both ways of naming the skill stream are given and "acts" is expected, so
         // skill_action_topic takes precedence over input_topic.
         o.input_topic = "in";
         o.skill_action_topic = "acts";
       }, "plexora.sim.info", "acts", "plexora.sim.input", "plexora.sim.input"},
      {"simulator input alias keeps the episode topic", [](RollhouseOptions& o) { o.sim_input_topic = "cmds"; },
       "plexora.sim.info", "plexora.skill.actions", "cmds", "plexora.sim.input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RollhouseOptions o;
    o.rollhouse_id = "rh";
    c.set(o);
    RollhouseEventBase r(o);
    EXPECT_EQ(r.sim_info_topic, c.sim_info);
    EXPECT_EQ(r.skill_action_topic, c.skill_actions);
    EXPECT_EQ(r.input_topic, c.skill_actions);
    EXPECT_EQ(r.sim_input_topic, c.sim_input);
    // output_topic follows the simulators' command stream, but episode_topic does not. With
    // sim_input_topic "cmds" the first is "cmds" while the second stays "plexora.sim.input", so
    // combined steps and commands then go to different streams.
    EXPECT_EQ(r.output_topic, c.sim_input);
    EXPECT_EQ(r.episode_topic, c.episode);
    // The stored options are rewritten with resolved names, and input_topic means something else
    // there than in the member of that name: in the options it is the simulators' info stream, in
    // the manager the skill action stream. The row that sets it to "in" ends up with
    // "plexora.sim.info" here.
    EXPECT_EQ(r.options().input_topic, c.sim_info);
    EXPECT_EQ(r.options().output_topic, c.sim_input);
    EXPECT_EQ(r.consumer_group(), "plexora-rollhouse-group");
    EXPECT_EQ(r.resume_topic, "plexora.episode.resume");
    EXPECT_EQ(r.model_update_topic, "plexora.skill.model_update");
    // No space is known yet, so construction leaves PPO waiting and reports no failure.
    EXPECT_FALSE(r._ppo_initialized);
    EXPECT_EQ(r.ppo_config, Value::dict());
    EXPECT_EQ(r.connection_urls, Value::dict());
    EXPECT_EQ(r.checkpoint_dir, "/tmp/plexora_checkpoints");
  }
  RollhouseOptions bad;
  bad.rollhouse_id = "rh";
  bad.ppo_config = Value::list();
  // The exception is caught by hand because its text is part of what is checked, and ADD_FAILURE
  // covers the case that nothing is thrown.
  try {
    RollhouseEventBase r(bad);
    ADD_FAILURE() << "a list ppo_config was accepted";
  } catch (const zorvan_core::TypeError& e) {
    EXPECT_STREQ(e.what(), "Argument 'ppo_config' has incorrect type (expected dict, got list)");
  }
}

// A present "episode_step" decides even when it is null: null beside a step_number of 5 gives no
// number, not 5. Numeric text is parsed, fractions are cut towards zero (2.9 gives 2, -2.9 gives
// -2) and true counts as 1. Text or a list that gives no number yields nullopt, which callers must
// handle as a missing step.
TEST(RollhouseConstruction, StepNumbersAreReadLikeIntOfTheMessage) {
  struct Case {
    Value data;
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {Value::dict({{"episode_step", 3}, {"step_number", 5}}), 3},
      {Value::dict({{"episode_step", Value()}, {"step_number", 5}}), std::nullopt},
      {Value::dict({{"step_number", "7"}}), 7},
      {Value::dict({{"step_number", 2.9}}), 2},
      {Value::dict({{"step_number", -2.9}}), -2},
      {Value::dict({{"step_number", true}}), 1},
      {Value::dict({{"step_number", "abc"}}), std::nullopt},
      {Value::dict({{"step_number", Value::list()}}), std::nullopt},
      {Value::dict(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zorvan_core::py_repr(c.data));
    EXPECT_EQ(RollhouseEventBase::_extract_step_number(c.data), c.want);
  }
  // Data that is not a dict is an error of the caller and throws, unlike a dict whose step number
  // cannot be read.
  EXPECT_THROW(RollhouseEventBase::_extract_step_number(Value(3)), zorvan_core::TypeError);
}

// What the manager publishes is written in the writer's own text, and a
// value JSON cannot carry (an array) anywhere in it is refused with the
// error of a publication, in one walk.
TEST(RollhouseConstruction, MessageTextIsTheWritersAndAnArrayAnywhereIsRefused) {
  const Value array = Value(zorvan_core::NdArray::from_vector(std::vector<float>{1.0f, 2.0f}, {2}));
  // Six hundred lists are wrapped around an empty one, which is deeper than the writer accepts.
  // The value is used at the end of the test to compare the two refusals.
  Value deep = Value::list();
  for (int i = 0; i < 600; ++i) deep = Value::list({deep});
  // These are values whose text is easy to get wrong in a second writer: keys with quotes and
  // accents, tuples, empty containers, NaN, infinity and a large double. They are compared with
  // json_dumps and not with literals, so the two writers have to change together.
  const Value plain[] = {
      Value::dict(),
      Value::list(),
      Value::dict({{"type", "step"}, {"n", 3}, {"x", -0.1}, {"ok", true}, {"none", Value()}}),
      Value::dict({{"caf\u00e9 \"q\"", Value::tuple({1, 2.5, "\u2500"})},
                   {"nested", Value::dict({{"l", Value::list({Value::dict(), Value::list({})})}})},
                   {"nan", std::nan("")},
                   {"inf", -std::numeric_limits<double>::infinity()}}),
      Value("text"),
      Value(1e16),
  };
  for (const Value& v : plain) {
    SCOPED_TRACE(zorvan_core::json_dumps(v));
    EXPECT_EQ(RollhouseEventBase::plain_json_text(v), zorvan_core::json_dumps(v));
  }
  // The array sits at the top, in a list inside a dict, and in a dict inside a tuple inside a
  // list. The error text is the same for each, so it does not depend on where the walk meets the
  // array.
  const Value refused[] = {
      array,
      Value::dict({{"obs", Value::list({1, array})}}),
      Value::list({Value::tuple({Value::dict({{"a", array}})})}),
  };
  for (const Value& v : refused) {
    // The trace shows the kind because these values cannot be written as JSON.
    SCOPED_TRACE(v.kind_name());
    EXPECT_EQ(zorvan_test::error_of([&] { RollhouseEventBase::plain_json_text(v); }),
              "Object of type ndarray is not JSON serializable");
  }
  // The expected text is taken from json_dumps itself, so the depth limit and its wording are not
  // repeated here.
  EXPECT_EQ(zorvan_test::error_of([&] { RollhouseEventBase::plain_json_text(deep); }),
            zorvan_test::error_of([&] { zorvan_core::json_dumps(deep); }))
      << "nested too deeply, as the writer says";
}

// Missing fields have defaults: a Box without bounds runs from 0 to 1, a Discrete without "n" has
// two values, a MultiDiscrete without sizes is [2 2]. A Dict keeps the order of its members, here
// b before a. One member that is no space, such as the 7 in the Tuple row, makes the whole result
// null.
TEST(RollhouseSpaces, JsonSpacesAreRebuiltOrRefusedAsAWhole) {
  RollhouseEventBase r(small_options());
  struct Case {
    Value json;
    const char* want;  // nullptr: no space
  };
  const std::vector<Case> cases = {
      {Value::dict({{"type", "Box"}, {"shape", Value::list({4})}}), "Box(0.0, 1.0, (4,), float32)"},
      {Value::dict({{"type", "Discrete"}}), "Discrete(2)"},
      {Value::dict({{"type", "Discrete"}, {"n", 5}, {"start", 1}}), "Discrete(5, start=1)"},
      {Value::dict({{"type", "MultiDiscrete"}}), "MultiDiscrete([2 2])"},
      {Value::dict({{"type", "Text"}}), "Text(1, 16, charset=0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz)"},
      {Value::dict({{"type", "Dict"},
                    {"spaces", Value::dict({{"b", Value::dict({{"type", "Discrete"}, {"n", 3}})},
                                            {"a", Value::dict({{"type", "Box"}, {"shape", Value::list({2})}})}})}}),
       "Dict('b': Discrete(3), 'a': Box(0.0, 1.0, (2,), float32))"},
      {Value::dict({{"type", "Tuple"}, {"spaces", Value::list({Value::dict({{"type", "Discrete"}}), 7})}}), nullptr},
      {Value::dict({{"type", "Dict"}, {"spaces", Value()}}), nullptr},
      {Value::dict({{"type", "MultiBinary"}, {"n", 4}}), "MultiBinary(4)"},
      {Value::dict({{"type", "Nope"}}), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zorvan_core::py_repr(c.json));
    SpacePtr space = r._reconstruct_space_from_json(c.json);
    if (!c.want) {
      EXPECT_EQ(space, nullptr);
    } else {
      ASSERT_NE(space, nullptr);
      // For a Text space the test stops at its existence; the string in that row is not compared
      // with the space's printed form.
      if (space->kind() != zorvan_core::SpaceKind::Text) { EXPECT_EQ(space->to_string(), c.want); }
    }
  }
  // A null result stands for a dict that describes no usable space, while a value that is not a
  // dict at all throws.
  EXPECT_THROW(r._reconstruct_space_from_json(Value(7)), zorvan_core::TypeError);
}

// Discovery (on either stream), the simulator's action-space response and
// set_spaces in every order: PPO is built exactly once, by a discovery that
// finds the action space known or by the action space that a discovery was
// waiting for; set_spaces only stores the action space.
TEST(RollhouseSpaces, PpoIsBuiltExactlyOnceWhateverTheOrderOfTheSpaces) {
  const Value box = Value::dict({{"type", "Box"}, {"shape", Value::list({4})}, {"low", -5}, {"high", 5}});
  // Builds the same message for either stream, because the simulator's handler and the skill
  // node's handler both have to accept a discovery.
  auto discovery = [](Value space) {
    return Value::dict({{"type", "observation_space_discovery"},
                        {"skill_id", "balance"},
                        {"observation_space_info",
                         Value::dict({{"observation_space", std::move(space)}, {"filter_keys", Value::list({"x"})}})}});
  };
  const Value action_response = Value::dict(
      {{"type", "action_space_info_response"}, {"result", Value::dict({{"type", "Discrete"}, {"n", 2}})}});
  struct Case {
    const char* name;
    std::vector<std::string> events;  // "sim-discovery", "skill-discovery", "bad-discovery", "action", "set_spaces"
    bool built;
  };
  // The row where discovery comes before set_spaces ends without PPO although both spaces are then
  // known, because storing the action space starts no set-up. With the action-space response in
  // that place the set-up does run.
  const std::vector<Case> cases = {
      {"discovery before the action space", {"skill-discovery", "action"}, true},
      {"discovery before set_spaces", {"sim-discovery", "set_spaces"}, false},
      {"set_spaces before discovery", {"set_spaces", "sim-discovery"}, true},
      {"discovery after the action space", {"action", "skill-discovery"}, true},
      {"discovery without an action space", {"skill-discovery"}, false},
      {"a second discovery", {"action", "skill-discovery", "sim-discovery"}, true},
      {"a second action space", {"skill-discovery", "action", "set_spaces", "action"}, true},
      {"malformed space JSON first", {"action", "bad-discovery", "skill-discovery"}, true},
      {"only malformed space JSON", {"action", "bad-discovery"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zorvan_test::LogCapture logs;
    RollhouseEventBase r(small_options());
    // Remembers the first algorithm built. After each event the pointer is compared again, so a
    // rebuild by a repeated discovery or action space is caught even if the flags look the same
    // afterwards.
    const zorvan_rl::Algorithm* first = nullptr;
    for (const auto& e : c.events) {
      if (e == "sim-discovery") r.process_message(msg(discovery(box)));
      if (e == "skill-discovery") r._handle_skill_action_message(msg(discovery(box)));
      // The lower bound is text, so no space can be rebuilt from this discovery. It must not count
      // as a failed set-up: the row that sends a good discovery afterwards still expects PPO to be
      // built.
      if (e == "bad-discovery") r._handle_skill_action_message(msg(discovery(Value::dict({{"type", "Box"}, {"low", "x"}}))));
      if (e == "action") r.process_message(msg(action_response));
      if (e == "set_spaces") r.set_spaces(nullptr, zorvan_core::Discrete::make(2));
      if (r.ppo_algorithm && !first) first = r.ppo_algorithm.get();
      if (first) { EXPECT_EQ(r.ppo_algorithm.get(), first); }
    }
    EXPECT_EQ(r._ppo_initialized, c.built);
    EXPECT_EQ(count_of(logs.text(), "[_initialize_ppo] SUCCESS - Initialized PPO algorithm for Rollhouse rh-1"),
              c.built ? 1u : 0u)
        << logs.text();
    // Waiting for a space, or receiving a malformed one, leaves training enabled; it is a failed
    // set-up that turns it off.
    EXPECT_TRUE(r.enable_ppo_training);
  }
}

TEST(RollhouseSpaces, AFailedSetUpTurnsPpoOffForGoodAndTriggersDoNothing) {
  RollhouseOptions o = small_options();
  // The layer sizes are text where a list belongs, so the set-up fails once both spaces are known,
  // not at construction.
  o.ppo_config = Value::dict({{"fcnet_hiddens", "wide"}});
  o.ppo_training_samples = 1;
  zorvan_test::LogCapture logs;
  RollhouseEventBase r(o);
  r.set_spaces(nullptr, zorvan_core::Discrete::make(2));
  r._update_observation_space_from_discovery(zorvan_core::Box::make(-1, 1, {4}));
  EXPECT_FALSE(r._ppo_initialized);
  EXPECT_FALSE(r.enable_ppo_training);
  EXPECT_NE(r.ppo_setup_error().find("fcnet_hiddens"), std::string::npos) << r.ppo_setup_error();
  // A later discovery, even with a good configuration, does not try again.
  r.ppo_config = Value::dict({{"fcnet_hiddens", Value::list({8})}});
  r._update_observation_space_from_discovery(zorvan_core::Box::make(-1, 1, {4}));
  EXPECT_FALSE(r._ppo_initialized);
  // Five samples are above the threshold of one, so the trigger would be due if PPO were on. It
  // returns false and records no cycle, in contrast to a manager that is still waiting for its
  // spaces, where the trigger records a "disabled" cycle.
  r.training_samples_collected = 5;
  EXPECT_FALSE(r._check_ppo_training_trigger());
  EXPECT_TRUE(r.training_cycle_results.empty());
  // The one FAILED line shows that the second discovery did not repeat the set-up.
  EXPECT_EQ(count_of(logs.text(), "error [_initialize_ppo] FAILED: "), 1u) << logs.text();
  EXPECT_NE(logs.text().find("[_update_observation_space_from_discovery] PPO training disabled"), std::string::npos);
}

// A manager on a real redis-server with both spaces given, so PPO is set
// up at construction; its commands are read back from the streams.
class RollhouseOnRedis : public ::testing::Test {
 public:  // the case tables drive the fixture through lambdas
  void SetUp() override { make(); }

  // export_failure: 0 none, 1 the exporter throws, 2 it reports a file it did not write.
  void make(std::function<void(RollhouseOptions&)> tweak = {}, int export_failure = 0) {
    // The old manager is destroyed before its successor is built on the same streams. The server
    // is not cleared, so entries from earlier calls of make() remain, and a test that calls it in
    // a loop has to count commands relative to a number taken beforehand.
    rollhouse.reset();
    RollhouseOptions o = small_options();
    o.redis_url = redis.url();
    o.sim_input_topic = "t.sim.input";
    o.output_topic = "t.episodes";
    o.model_update_topic = "t.model_update";
    // A batch of 1000 steps and a threshold of a million samples keep these short runs from
    // starting a cycle on their own. A test that wants one sets ppo_training_samples to 1 and
    // calls the trigger, or passes smaller numbers through `tweak`.
    o.batch_size = 1000;
    o.ppo_training_samples = 1000000;
    o.checkpoint_dir = (dir.path() / "checkpoints").string();
    o.observation_space = zorvan_core::Box::make(-5, 5, {4});
    o.action_space = zorvan_core::Discrete::make(2);
    o.skill = std::make_shared<zorvan_core::Skill>("balance", "cartpole.BalanceTeacher");
    // Runs after the fixture's own settings, so a test can override any of them, even clear an
    // optional topic.
    if (tweak) tweak(o);
    if (export_failure)
      rollhouse = std::make_unique<ExportFailing>(o, export_failure == 1);
    else
      rollhouse = std::make_unique<RollhouseEventBase>(o);
    rollhouse->connect();
    // A fatal failure here leaves make() but not the test body that called it. Only in the call
    // from SetUp() does GoogleTest skip the body.
    ASSERT_TRUE(rollhouse->_ppo_initialized);
  }

  // Reads the whole stream again on each call, oldest entry first, so back() is the latest message
  // and an index taken earlier still points at the same entry.
  std::vector<Value> published(const std::string& topic) {
    std::vector<Value> out;
    for (const auto& entry : client.range(topic)) out.push_back(ev::EventMessage::from_entry(entry).data);
    return out;
  }
  // Looks at "t.sim.input" and nowhere else. A test that moves the commands to another stream has
  // to read that one with published().
  std::vector<Value> commands_for(const std::string& sim, const char* type) {
    std::vector<Value> out;
    for (auto& c : published("t.sim.input"))
      if (c.get("sim_id") == Value(sim) && c.get("type") == Value(type)) out.push_back(c);
    return out;
  }
  // Calls the handler on the test's own thread. Without batching, whatever the handler publishes
  // can be read back as soon as this returns.
  void sim(const Value& half) { rollhouse->process_message(msg(half)); }
  void skill(const Value& half) { rollhouse->_handle_skill_action_message(msg(half)); }
  // One episode of `steps` steps, skill half first; the last one terminal when `ends`.
  void play(const std::string& episode, const std::string& sim_id, int steps, bool ends) {
    for (int i = 0; i < steps; ++i) {
      // The final step is marked terminal in both halves, so it makes no difference to the end of
      // the episode which half the manager looks at.
      const bool last = ends && i == steps - 1;
      // The skill half goes first, so it is the simulator half that completes a step and sets off
      // counting, batch boundaries and cycles. Actions alternate between 0 and 1.
      skill(skill_half(episode, i, sim_id, Value(i % 2), last));
      sim(sim_half(episode, i, sim_id, last));
    }
  }

  // Members are destroyed in reverse order: the manager first, then its checkpoint folder and the
  // reading client, and the server last. The client's initialiser also needs the server's address,
  // so the server has to be declared before it.
  zorvan_test::RedisServer redis;
  ev::StreamClient client{ev::RedisUrl::parse(redis.url())};
  zorvan_test::TempDir dir{"rollhouse"};
  std::unique_ptr<RollhouseEventBase> rollhouse;
};

// The manager keeps each step it publishes compactly. Fed the same messages
// as a manager that publishes at once (and so keeps every step's maps), its
// records give the same training batches bit for bit, episode rewards and
// halves, through episodes that finish and episodes in progress, NO-OP,
// discovery and error forms, a half delivered again, and a training
// cycle's carry-over of a half waiting for its partner.
TEST_F(RollhouseOnRedis, CompactRecordsGiveTheBatchesOfTheMapsTheyKeepNoLonger) {
  // Repeats the fixture's options with streams, a consumer group and a checkpoint folder of its
  // own, so the two managers share a server without reading or overwriting each other's output. A
  // setting that affects training and is changed in make() has to be changed here too.
  RollhouseOptions o = small_options();
  o.redis_url = redis.url();
  o.sim_info_topic = "p.sim.info";
  o.consumer_group = "p-group";
  o.sim_input_topic = "p.sim.input";
  o.output_topic = "p.episodes";
  o.model_update_topic = "p.model_update";
  o.batch_size = 1000;
  o.ppo_training_samples = 1000000;
  o.checkpoint_dir = (dir.path() / "plain-checkpoints").string();
  o.observation_space = zorvan_core::Box::make(-5, 5, {4});
  o.action_space = zorvan_core::Discrete::make(2);
  o.skill = std::make_shared<zorvan_core::Skill>("balance", "cartpole.BalanceTeacher");
  RollhouseEventBase plain(o);
  plain.connect();
  RollhouseEventBase& kept = *rollhouse;
  // The queued manager's output stays pending from begin_batching() on. It has to be flushed, and
  // batching ended, before its stream is compared at the end of the test.
  kept.create_consumer_groups();
  kept.open_loop_streams();
  kept.begin_batching();  // queued: the run loop's way, which keeps steps compactly
  // Gives each half to both managers in the same order, so a difference in their records can come
  // from the way they are stored and not from arrival.
  const auto feed = [&](bool sim_half_of_step, const Value& half) {
    for (RollhouseEventBase* m : {&kept, &plain}) {
      if (sim_half_of_step)
        m->process_message(msg(half));
      else
        m->_handle_skill_action_message(msg(half));
    }
  };
  const auto with = [](Value half, const std::string& key, Value v) {
    half.as_dict().set(key, std::move(v));
    return half;
  };
  // Sums the compactly stored steps over the episodes of one comparison. It guards against an
  // empty success: if the queued manager kept ordinary maps, the records would match without
  // testing anything.
  size_t compact = 0;
  const auto expect_same_records = [&] {
    // The episode lists are read directly, so both managers' locks are held for the whole
    // comparison.
    RollhouseEventBase::Guard a(kept.episode_lock), b(plain.episode_lock);
    ASSERT_EQ(kept.episodes.size(), plain.episodes.size());
    for (size_t i = 0; i < kept.episodes.size(); ++i) {
      const Trailbook& k = *kept.episodes[i].second;
      const Trailbook& p = *plain.episodes[i].second;
      SCOPED_TRACE(k.episode_id);
      ASSERT_EQ(k.episode_id, p.episode_id);
      // The batch is compared first because it is what training consumes. The checks below then
      // look at the stored halves, including those in outside() that have no partner yet.
      zorvan_test::expect_same_batch(k.to_sample_batch({.action_space = kept.action_space}),
                                     p.to_sample_batch({.action_space = plain.action_space}));
      EXPECT_EQ(k.get_step_count(), p.get_step_count());
      EXPECT_EQ(k.manager_episode_reward(), p.manager_episode_reward());
      for (const auto& [n, half] : p.sim_data.outside()) EXPECT_EQ(k.sim_data.outside().at(n), half);
      for (const auto& [n, half] : p.skill_data.outside()) EXPECT_EQ(k.skill_data.outside().at(n), half);
      // The halves of a finished step are read back from both. For the queued manager they have to
      // be rebuilt from the compact form, and they must equal the maps the other one kept.
      for (const auto& [n, step] : p.steps) {
        EXPECT_EQ(k.sim_data.at(n), p.sim_data.at(n));
        EXPECT_EQ(k.skill_data.at(n), p.skill_data.at(n));
      }
      EXPECT_EQ(p.compact_step_count(), 0u);
      compact += k.compact_step_count();
    }
  };

  // e1 finishes; its second step's skill half carries the policy's figures.
  for (int64_t n = 0; n < 3; ++n) {
    // The three steps earn 0.0, 0.5 and 1.0, so an exchanged or lost reward would change the
    // batch.
    Value skill = skill_half("e1", n, "s1", Value(n % 2), n == 2, 0.5 * static_cast<double>(n));
    if (n == 1) skill = with(with(skill, "action_logp", -0.7), "vf_pred", 0.25);
    feed(false, skill);
    feed(true, with(sim_half("e1", n, "s1", n == 2), "info", Value::dict({{"lap", n}})));
  }
  // A discovery message stores nothing; e2 opens with a NO-OP step, then a
  // step the simulator answered with an error, then a step whose result is
  // the discovery's form.
  feed(false, Value::dict({{"type", "observation_space_discovery"}, {"skill_id", "k"}}));
  // A null action is what makes this a NO-OP step.
  feed(false, skill_half("e2", 0, "s2", Value()));
  feed(true, sim_half("e2", 0, "s2"));
  feed(true, Value::dict({{"type", "step_response"}, {"episode_id", "e2"}, {"step_number", 1}, {"sim_id", "s2"},
                          {"error", "sensor read failed"}}));
  feed(false, skill_half("e2", 1, "s2", Value(1)));
  feed(false, with(skill_half("e2", 2, "s2", Value()), "result",
                   Value::dict({{"type", "observation_space_discovery"}})));
  feed(true, sim_half("e2", 2, "s2"));
  // Delivered again, the skill half of a published step rebuilds it.
  feed(false, skill_half("e2", 1, "s2", Value(0), false, 2.0));
  // e3 finishes at its second step (its simulator half first); e2 waits
  // for the skill half of step 3.
  feed(false, skill_half("e3", 0, "s3", Value(1)));
  feed(true, sim_half("e3", 0, "s3"));
  feed(true, sim_half("e3", 1, "s3", true));
  feed(false, skill_half("e3", 1, "s3", Value(0), true));
  feed(true, sim_half("e2", 3, "s2"));
  expect_same_records();
  EXPECT_GT(compact, 0u) << "the queued manager kept no step compactly";
  // The finished episodes' rewards must have entered the epoch figures equally in both managers.
  EXPECT_EQ(kept.current_epoch_rewards, plain.current_epoch_rewards);

  // A cycle trains the finished episodes and carries e2's waiting half.
  kept.ppo_training_samples = plain.ppo_training_samples = 1;
  ASSERT_TRUE(kept._check_ppo_training_trigger());
  ASSERT_TRUE(plain._check_ppo_training_trigger());
  // These are the entries that depend on the samples. The checkpoint path is left out because the
  // two managers write to different folders.
  for (const char* key : {"samples_trained", "episodes_trained", "cycle_episode_stats", "epoch_stats"})
    EXPECT_EQ(kept.training_cycle_results.at(0).at(key), plain.training_cycle_results.at(0).at(key)) << key;
  {
    RollhouseEventBase::Guard hold(kept.episode_lock);
    // e1 and e3 were finished and are gone. e2 remains for its unpaired simulator half of step 3,
    // and that half has to survive the cycle or the skill half sent next would find no partner.
    ASSERT_EQ(kept.episodes.size(), 1u);
    EXPECT_EQ(kept.episodes[0].second->sim_data.outside().count(3), 1u);
  }
  compact = 0;
  feed(false, skill_half("e2", 3, "s2", Value(1)));
  feed(true, sim_half("e2", 4, "s2", true));
  feed(false, skill_half("e2", 4, "s2", Value(0), true));
  expect_same_records();
  // Steps 3 and 4 are the two. The steps e2 had completed before the cycle are no longer in the
  // record.
  EXPECT_EQ(compact, 2u);
  // Writes out what is still queued. Without this the stream read below would lack messages the
  // other manager has already published.
  kept.flush_queued();
  kept.end_batching();
  // Both published the same combined steps.
  const auto kept_steps = published("t.episodes"), plain_steps = published("p.episodes");
  ASSERT_EQ(kept_steps.size(), plain_steps.size());
  // The timestamp is the one field of a combined step that is not compared, as the managers
  // publish at different moments.
  for (size_t i = 0; i < kept_steps.size(); ++i)
    for (const char* key : {"episode_id", "step_number", "sim_data", "skill_data", "request_id"})
      EXPECT_EQ(kept_steps[i].get(key), plain_steps[i].get(key)) << i << " " << key;
}

// Reads the statistics snapshots on a thread of its own for as long as it
// lives, as a monitoring caller would; its end waits for one full read.
class StatsReader {
 public:
  // The thread keeps a reference to the manager, which must therefore outlive the reader. A test
  // that replaces its manager in a loop has to let the reader go first.
  explicit StatsReader(const RollhouseEventBase& manager)
      : thread_([this, &manager](std::stop_token stop) {
          // The body runs before the stop flag is looked at, so there is one full read even when
          // the thread starts late.
          do {
            Value episodes = manager.get_episode_stats();
            Value training = manager.get_training_stats();
            (void)manager.get_latest_checkpoint_path();
            // test_and_set() returns false the first time only, so the promise is fulfilled once.
            // Setting it a second time would throw.
            if (episodes.is_dict() && training.is_dict() && !first_read_.test_and_set()) read_.set_value();
          } while (!stop.stop_requested());
        }) {}
  ~StatsReader() {
    // The wait has to come before the stop request. It guarantees that a read has taken place
    // however short the test was, and it would block if no read ever returned two dicts.
    read_.get_future().wait();
    thread_.request_stop();
  }

 private:
  std::atomic_flag first_read_;
  std::promise<void> read_;
  // Being declared last also means that the flag and the promise exist before the thread starts to
  // use them.
  std::jthread thread_;  // last: stopped and joined before the promise goes
};

TEST_F(RollhouseOnRedis, StepCommandsCarryTheFittedActionInTheSimulatorsOwnForm) {
  // The simulator reports the values 1 to 3, while the policy's own space stays Discrete(2). Step
  // commands are fitted to what the simulator reports.
  sim(Value::dict({{"type", "action_space_info_response"},
                   {"result", Value::dict({{"type", "Discrete"}, {"n", 3}, {"start", 1}})}}));
  rollhouse->connection_urls = Value::dict({{"sim", "grpc://a"}});
  struct Case {
    Value action;
    int64_t want;
  };
  // In the range 1 to 3, 2 passes unchanged, 0 is raised to 1, 9 is lowered to 3, and the
  // one-element list is unwrapped to a plain 3.
  const std::vector<Case> cases = {{Value(2), 2}, {Value(0), 1}, {Value(9), 3}, {Value::list({3}), 3}};
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(zorvan_core::py_repr(cases[i].action));
    // No simulator half is sent in this test, so each command follows from the skill half alone.
    skill(skill_half("e1", static_cast<int64_t>(i), "s1", cases[i].action));
    auto steps = commands_for("s1", "step");
    ASSERT_EQ(steps.size(), i + 1);
    const Value& c = steps.back();
    EXPECT_EQ(c.at("action"), Value(cases[i].want));
    EXPECT_EQ(c.at("episode_step"), Value(static_cast<int64_t>(i)));
    EXPECT_EQ(c.at("step_number"), Value(static_cast<int64_t>(i)));
    EXPECT_EQ(c.at("done"), Value(false));
    EXPECT_EQ(c.at("connection_urls"), rollhouse->connection_urls);
    EXPECT_EQ(c.at("request_id"), Value("e1-" + std::to_string(i)));
    // The key order is checked as well as the keys, since it is part of the message text.
    EXPECT_EQ(c.as_dict().keys(), (std::vector<std::string>{"type", "sim_id", "episode_id", "episode_step",
                                                            "step_number", "action", "done", "connection_urls",
                                                            "request_id"}));
  }
}

TEST_F(RollhouseOnRedis, EveryRoadThatEndsAStepLeavesTheSimulatorWithAStepOrAReset) {
  struct Case {
    const char* name;
    std::function<void(RollhouseOnRedis&)> run;
    const char* expect;  // "reset" or "step"
    size_t more = 1;     // commands of that kind the road adds
  };
  const std::vector<Case> cases = {
      {"the skill node reports an error",
       [](RollhouseOnRedis& t) {
         // The simulator has answered and waits for an action. The skill node sends an error in
         // its place, so without a reset the simulator would wait for ever.
         t.sim(sim_half("e1", 0, "s1"));
         t.skill(Value::dict({{"type", "step"},
                              {"episode_id", "e1"},
                              {"step_number", 0},
                              {"sim_id", "s1"},
                              {"result", Value::dict({{"error_message", "Knackmill error: boom"},
                                                      {"episode_id", "e1"},
                                                      {"action", Value()}})}}));
       },
       "reset"},
      {"a terminal skill half arrives before its simulator half",
       [](RollhouseOnRedis& t) {
         // The two halves disagree: the skill side ends the episode while the simulator half that
         // follows is not terminal. Either side's end is enough, so a reset is expected and not
         // another step.
         Value half = skill_half("e1", 0, "s1", Value(1), true);
         half.as_dict().set("teacher_terminated", true);
         t.skill(half);
         t.sim(sim_half("e1", 0, "s1", false));
       },
       "reset"},
      {"a terminal step completes while a cycle runs",
       [](RollhouseOnRedis& t) {
         // Sets the flag by hand to stand for a running cycle. The end of an episode must still
         // reset its simulator, because the cycle in progress does not know of it.
         t.rollhouse->_training_in_progress = true;
         t.play("e1", "s1", 1, true);
         t.rollhouse->_training_in_progress = false;
       },
       "reset"},
      {"an action arrives during a policy update",
       [](RollhouseOnRedis& t) {
         // While the flag is set an action is held back, so no step command may appear yet. The
         // acknowledgement that names this manager's id releases it, and the expected total is one
         // step command.
         t.rollhouse->is_policy_updating = true;
         t.skill(skill_half("e1", 0, "s1", Value(1)));
         EXPECT_TRUE(t.commands_for("s1", "step").empty());
         t.rollhouse->handle_resume_message(msg(Value::dict({{"node_id", "n1"}, {"rollhouse_id", "rh-1"}})));
       },
       "step"},
      {"a simulator of a trained episode after a successful cycle",
       [](RollhouseOnRedis& t) {
         t.play("done", "s1", 3, true);  // its end resets s1 once
         t.play("e1", "s1", 2, false);
         t.rollhouse->ppo_training_samples = 1;
         EXPECT_TRUE(t.rollhouse->_check_ppo_training_trigger());  // and the cycle once more
       },
       "reset", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    // The rows share one server, so commands of earlier rows are still in the stream and the check
    // is on the difference.
    const size_t before = commands_for("s1", c.expect).size();
    // Snapshots are read on another thread while the row runs, which would show a deadlock with
    // the handlers. The reader is destroyed at the end of the loop body, before the next make()
    // replaces the manager it refers to.
    StatsReader reader(*rollhouse);
    c.run(*this);
    EXPECT_EQ(commands_for("s1", c.expect).size(), before + c.more);
  }
}

// A reply the manager cannot use is a warning naming what it lacks and the
// entry, once per simulator and field; a simulator that waits on it (its
// reset not answered yet, or its episode open) is reset again, uncounted.
TEST_F(RollhouseOnRedis, AReplyWithoutAFieldTheManagerNeedsIsAWarningNamingItAndTheEntry) {
  // Removes the named keys. Each row takes a complete reply and drops the fields it is about, so
  // the rest of the message cannot be the cause of a warning.
  const auto without = [](Value half, std::initializer_list<const char*> keys) {
    for (const char* k : keys) half.as_dict().erase(k);
    return half;
  };
  const auto reset_reply = [&](const std::string& episode, std::initializer_list<const char*> keys) {
    Value half = sim_half(episode, 0, "s1");
    half.as_dict().set("type", "reset_response");
    return without(half, keys);
  };
  const auto step_reply = [&](const std::string& episode, std::initializer_list<const char*> keys) {
    Value half = sim_half(episode, 1, "s1");
    half.as_dict().set("type", "step_response");
    return without(half, keys);
  };
  struct Case {
    const char* name;
    bool open_episode;  // step 0 of the simulator's episode is in before the reply
    std::function<Value(const std::string& episode)> reply;
    bool from_skill;
    std::vector<std::string> expect;  // in the warning ("" : no warning at all)
    size_t more_resets;
  };
  // A reset follows when the reply leaves the simulator waiting: its reset was not usefully
  // answered, or the reply to its current episode has no step number. A reply from an older
  // episode, or one without its result or simulator id, brings a warning and no reset. Where the
  // simulator id is missing, the warning names "default" in its place.
  const std::vector<Case> cases = {
      {"reset reply without its episode", false, [&](const std::string& e) { return reset_reply(e, {"episode_id"}); },
       false, {"s1", "reset_response", "\"episode_id\"", "asking it for a new episode"}, 1},
      {"reset reply without its step number", false,
       [&](const std::string& e) { return reset_reply(e, {"step_number"}); }, false, {"\"step_number\""}, 1},
      {"reset reply without either", false,
       [&](const std::string& e) { return reset_reply(e, {"episode_id", "step_number"}); }, false,
       {"\"episode_id\" and \"step_number\""}, 1},
      {"failed reset", false,
       [](const std::string&) {
         // The error stands beside a null result and there is no episode or step number. The reset
         // counts as failed, and the simulator's own error text has to appear in the warning.
         return Value::dict({{"type", "reset_response"}, {"request_id", "r"}, {"sim_id", "s1"}, {"result", Value()},
                             {"error", "simulator gone"}});
       },
       false, {"failed reset_response", "simulator gone"}, 1},
      {"step reply without its step number", true, [&](const std::string& e) { return step_reply(e, {"step_number"}); },
       false, {"step_response", "\"step_number\"", "asking it for a new episode"}, 1},
      {"step reply of an older episode", true,
       [&](const std::string&) { return step_reply("older", {"step_number"}); }, false, {"\"step_number\""}, 0},
      {"step reply without its result", true, [&](const std::string& e) { return step_reply(e, {"result"}); }, false,
       {"\"result\""}, 0},
      {"step reply without its simulator", true, [&](const std::string& e) { return step_reply(e, {"sim_id"}); },
       false, {"\"sim_id\"", "\"default\""}, 0},
      {"skill result without its episode", true,
       [&](const std::string&) { return without(skill_half("x", 1, "s1", Value(1)), {"episode_id"}); }, true,
       {"Skill step result", "s1", "\"episode_id\""}, 0},
      {"skill result without its simulator", true,
       [&](const std::string& e) { return without(skill_half(e, 1, "s1", Value(1)), {"sim_id"}); }, true,
       {"Skill step result", "\"sim_id\"", "\"default\""}, 0},
      {"a control message of the skill node has no episode", false,
       [](const std::string&) {
         return Value::dict({{"type", "set_sensors"}, {"sensors", Value::list()}, {"sim_id", "s1"}});
       },
       false, {""}, 0},
      {"a make reply has no episode", false,
       [](const std::string&) {
         return Value::dict({{"type", "make_response"}, {"sim_id", "s1"}, {"result", Value::dict()}});
       },
       false, {""}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    zorvan_test::LogCapture logs;
    // The returned id is the episode the manager believes the simulator to be in. Replies are
    // built around it, because one with another id is treated as left over from an older episode.
    const std::string episode = rollhouse->send_reset_to_sim("s1");
    if (c.open_episode) {
      skill(skill_half(episode, 0, "s1", Value(1)));
      sim(sim_half(episode, 0, "s1"));
    }
    // Counted after the set-up, so the reset sent above is not taken for one caused by the reply.
    const size_t resets = commands_for("s1", "reset").size();
    const auto deliver = [&](const std::string& entry) {
      ev::EventMessage m = msg(c.reply(episode));
      // Each delivery gets its own entry id, which the warning has to quote so that the message
      // can be found in the stream.
      m.message_id = entry;
      if (c.from_skill)
        rollhouse->_handle_skill_action_message(m);
      else
        rollhouse->process_message(m);
    };
    deliver("1700-7");
    const std::string text = logs.text();
    if (c.expect.front().empty()) {
      EXPECT_EQ(text.find("warning"), std::string::npos) << text;
    } else {
      const size_t at = text.find("warning");
      ASSERT_NE(at, std::string::npos) << text;
      // Cuts out the first warning's line, so that all the expected parts have to stand in that
      // one line and not anywhere in the log.
      const std::string line = text.substr(at, text.find('\n', at) - at);
      EXPECT_NE(line.find("entry 1700-7"), std::string::npos) << line;
      for (const auto& part : c.expect) EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
    }
    EXPECT_EQ(commands_for("s1", "reset").size(), resets + c.more_resets);
    // The same fault again is no new warning (and a restart backs off).
    deliver("1700-8");
    EXPECT_EQ(count_of(logs.text(), "warning"), c.expect.front().empty() ? 0u : 1u) << logs.text();
    EXPECT_EQ(commands_for("s1", "reset").size(), resets + c.more_resets);
    // The count is 1 where step 0 was completed beforehand and 0 elsewhere, so the faulty reply
    // added no sample.
    EXPECT_EQ(rollhouse->training_samples_collected, c.open_episode ? 1 : 0);
    if (!c.open_episode) continue;
    // An episode cut short by such a reply is dropped untrained; a cycle
    // trains another simulator's ended one.
    play("other", "s2", 3, true);
    rollhouse->ppo_training_samples = 1;
    ASSERT_TRUE(rollhouse->_check_ppo_training_trigger());
    const Value& record = rollhouse->training_cycle_results.back();
    // The three samples come from the episode "other" on s2. The episode on s1 contributes none,
    // whether it was cut short or is still open.
    EXPECT_EQ(record.at("samples_trained"), Value(3));
    // Where the reply caused a reset, the single step of the abandoned episode is counted as
    // stalled: 1. Where it did not, the episode is merely in progress and the figure is 0.
    EXPECT_EQ(record.at("samples_dropped_stalled"), Value(static_cast<int64_t>(c.more_resets)));
  }
}

TEST_F(RollhouseOnRedis, MaxEpisodesInMemoryIsStoredOnly) {
  make([](RollhouseOptions& o) { o.max_episodes_in_memory = 3; });
  play("live", "s9", 2, false);
  // Five finished episodes join the live one, making six records against a limit of 3. All six are
  // still listed in order of arrival, and the completed count of 5 leaves out the live one.
  for (int e = 0; e < 5; ++e) play("e" + std::to_string(e), "s" + std::to_string(e), 2, true);
  Value stats = rollhouse->get_episode_stats();
  EXPECT_EQ(stats.at("episode_ids"), Value::list({"live", "e0", "e1", "e2", "e3", "e4"}))
      << zorvan_core::py_repr(stats);
  EXPECT_EQ(rollhouse->max_episodes_in_memory, 3);
  EXPECT_EQ(rollhouse->completed_episodes_count, 5);
}

// Construction takes any batch size and id: below 1 every complete step is a
// batch boundary, and an empty id is the one the manager's messages carry.
TEST_F(RollhouseOnRedis, AnyBatchSizeAndIdentityRunAndTrain) {
  struct Case {
    const char* name;
    std::string id;
    int64_t batch_size;
    size_t cycles_after_three;  // the third sample is a boundary only below 1
  };
  // With batches of two the boundaries fall on complete steps 2 and 4. Step 2 has too few samples
  // for the threshold of 3, so the cycle waits for the step of e2. With a size of 0 or -3 step 3
  // is itself a boundary and starts the cycle, and the step after it is again below the threshold.
  // Each row therefore ends with one cycle.
  const std::vector<Case> cases = {
      {"an empty id", "", 2, 0}, {"batch size 0", "rh-1", 0, 1}, {"a negative batch size", "rh-1", -3, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make([&](RollhouseOptions& o) {
      o.rollhouse_id = c.id;
      o.batch_size = c.batch_size;
      o.ppo_training_samples = 3;
    });
    EXPECT_EQ(rollhouse->get_rollhouse_id(), c.id);
    play("e1", "s1", 3, true);
    EXPECT_EQ(rollhouse->training_cycle_results.size(), c.cycles_after_three);
    play("e2", "s2", 1, false);  // the next boundary for a batch of 2
    ASSERT_EQ(rollhouse->training_cycle_results.size(), 1u);
    EXPECT_EQ(rollhouse->training_cycle_results[0].at("status"), Value("success"))
        << zorvan_core::py_repr(rollhouse->training_cycle_results[0]);
    EXPECT_EQ(rollhouse->current_batch_steps, 0);
    // The last message is the one to look at, because the results of earlier rows are still in the
    // stream.
    EXPECT_EQ(published("plexora.ppo.training_results").back().at("rollhouse_id"), Value(c.id));
    EXPECT_EQ(published("t.model_update").back().at("rollhouse_id"), Value(c.id));
  }
}

// With the episode topic left at the simulators' command stream (the
// constructor's default), every combined step is appended there beside the
// reset and step commands, with no "type"; a stream simulator reading that
// stream answers each command once and passes over the combined steps.
TEST_F(RollhouseOnRedis, CombinedStepsOnTheDefaultStreamLieBesideTheCommandsAndSimulatorsPassOverThem) {
  // With its own command topic cleared, the manager falls back to the default, which is also where
  // the combined steps are sent.
  make([](RollhouseOptions& o) {
    o.sim_input_topic.reset();
    o.output_topic = "plexora.sim.input";
  });
  ASSERT_EQ(rollhouse->episode_topic, "plexora.sim.input");
  ASSERT_EQ(rollhouse->sim_input_topic, "plexora.sim.input");
  // A real stream node reads the shared stream and answers on "plexora.sim.info". The manager
  // itself is still fed by hand, so the test decides when an answer reaches it.
  nodes::sim::SimStreamNode node(
      zorvan_test::balance_sim_options(redis.url(), "s1", "plexora.sim.input", "plexora.sim.info", 3));
  node.start();
  const std::string episode = rollhouse->send_reset_to_sim("s1");
  constexpr int kSteps = 3;
  // Counts the answers already handed to the manager, and so is also the index of the next one.
  // The loop waits until the stream is longer than this, which keeps the node's thread and the
  // test in step.
  size_t answered = 0;
  for (int step = 0; step < kSteps; ++step) {
    ASSERT_TRUE(eventually([&] { return published("plexora.sim.info").size() > answered; }, std::chrono::seconds(10)));
    sim(published("plexora.sim.info").at(answered++));
    // This half completes the step that the simulator's answer opened. It publishes the combined
    // step first and then the next step command, as the expected order below shows.
    skill(skill_half(episode, step, "s1", Value(step % 2)));
  }
  // The last step command's answer, and nothing after it.
  ASSERT_TRUE(eventually([&] { return published("plexora.sim.info").size() > answered; }, std::chrono::seconds(10)));
  // The node is stopped before the streams are read, so no further answer can appear between the
  // checks.
  node.stop();
  std::vector<std::string> kinds;
  for (const auto& entry : published("plexora.sim.input")) {
    // The presence of "type" is what separates a command from a combined step in this stream.
    if (entry.find("type")) {
      kinds.push_back(entry.at("type").as_string());
      continue;
    }
    kinds.push_back("combined " + entry.at("request_id").as_string());
    EXPECT_EQ(entry.as_dict().keys(), (std::vector<std::string>{"episode_id", "step_number", "timestamp", "sim_data",
                                                                "skill_data", "request_id"}));
    EXPECT_EQ(entry.at("sim_data").at("sim_id"), Value("s1"));
  }
  const std::string e = episode + "-";
  EXPECT_EQ(kinds, (std::vector<std::string>{"reset", "combined " + e + "0", "step", "combined " + e + "1", "step",
                                             "combined " + e + "2", "step"}));
  const auto answers = published("plexora.sim.info");
  // One reset and three steps make four answers. The stream holds seven entries, so a node that
  // also answered the three combined steps would give seven.
  EXPECT_EQ(answers.size(), 1u + kSteps) << "one answer per command";
  for (const auto& a : answers) EXPECT_FALSE(a.contains("error")) << zorvan_core::py_repr(a);
}

// What each kind of peer message does, and nothing more: every row sets up
// a run with one episode in flight on s1, sends its message and checks the
// outcome on the streams and in the manager.
TEST_F(RollhouseOnRedis, PeerMessagesHaveTheirDocumentedEffectAndNoOther) {
  struct Case {
    const char* name;
    std::function<void(RollhouseOnRedis&)> send;
    size_t resets;         // new reset commands
    size_t episodes_left;  // records held afterwards
    const char* log;       // a line that must appear ("" none)
  };
  const Value resume = Value::dict({{"node_id", "n1"}, {"rollhouse_id", "rh-1"}});
  const std::vector<Case> cases = {
      {"a stray acknowledgement of an unknown node",
       [](RollhouseOnRedis& t) {
         t.rollhouse->handle_resume_message(msg(Value::dict({{"node_id", "intruder"}})));
       },
       0, 1, ""},
      {"a second skill node's first acknowledgement",
       [&](RollhouseOnRedis& t) {
         // The first acknowledgement is from n1 and the second from a node not heard of before.
         // With no update pending, neither may send a command or drop an episode.
         t.rollhouse->handle_resume_message(msg(resume));
         t.rollhouse->handle_resume_message(msg(Value::dict({{"node_id", "n2"}, {"rollhouse_id", "rh-1"}})));
       },
       0, 1, ""},
      {"a refused model update",
       [](RollhouseOnRedis& t) {
         t.rollhouse->handle_resume_message(msg(Value::dict({{"type", "model_update_failed"},
                                                             {"node_id", "n1"},
                                                             {"skill_id", "balance"},
                                                             {"rollhouse_id", "rh-1"},
                                                             {"model_uri", "/ck/policy_checkpoint_1"},
                                                             {"error", "outside the root"}})));
       },
       0, 1, "warning Skill node n1 could not load the model update /ck/policy_checkpoint_1: outside the root"},
      {"a later action-space reply replaces the simulator's space",
       [](RollhouseOnRedis& t) {
         const auto reply = [](int64_t n) {
           return Value::dict({{"type", "action_space_info_response"},
                               {"result", Value::dict({{"type", "Discrete"}, {"n", n}})}});
         };
         // Two replies arrive in a row and the second has to win. The space held for the simulator
         // changes to five values, while the one the policy was built on is left alone.
         t.sim(reply(3));
         t.sim(reply(5));
         EXPECT_EQ(t.rollhouse->sim_action_space->to_string(), "Discrete(5)");
         EXPECT_EQ(t.rollhouse->action_space->to_string(), "Discrete(2)");  // the policy's stays
         // Step commands are fitted to the newest space: 4 is no longer clipped to 2.
         t.sim(sim_half("e1", 1, "s1"));
         t.skill(skill_half("e1", 1, "s1", Value(4)));
         EXPECT_EQ(t.commands_for("s1", "step").back().at("action"), Value(4));
       },
       0, 1, ""},
      {"a skill error for an episode we do not hold",
       [](RollhouseOnRedis& t) {
         // The message names s1, which has an episode in flight, but its own episode is unknown.
         // It is logged, and s1 must not be reset on the strength of it.
         t.skill(Value::dict({{"type", "step"}, {"episode_id", "ghost"}, {"sim_id", "s1"},
                              {"result", Value::dict({{"error_message", "Knackmill error: x"}})}}));
       },
       0, 1, "Error in knackmill for episode=ghost: Knackmill error: x"},
      {"a skill error without an episode",
       [](RollhouseOnRedis& t) { t.skill(Value::dict({{"error", "boom"}})); }, 0, 1,
       "Error in knackmill for episode=None: boom"},
      {"a simulator half with a numeric episode id",
       [](RollhouseOnRedis& t) { t.sim(Value::dict({{"episode_id", 7}, {"step_number", 1}})); }, 0, 1,
       "error Error processing message: "},
      {"a skill half with a numeric simulator id is stored and fails at the forward",
       [](RollhouseOnRedis& t) {
         // The half is stored before the action is forwarded, and it is the forward that needs a
         // text id. The record therefore holds the skill half of step 1 although the handler
         // reports an error.
         Value half = skill_half("e1", 1, "s1", Value(1));
         half.as_dict().set("sim_id", 3);
         t.skill(half);
         EXPECT_TRUE(t.rollhouse->find_episode("e1")->skill_data.count(1));
       },
       0, 1, "error Error processing skill action message: sim_id must be text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    // Capturing starts after make(), so lines from the set-up cannot satisfy the expected text.
    zorvan_test::LogCapture logs;
    play("e1", "s1", 1, false);
    const size_t resets = commands_for("s1", "reset").size();
    c.send(*this);
    EXPECT_EQ(commands_for("s1", "reset").size(), resets + c.resets);
    // The lock is taken before the episode list is read directly, as the handlers change it under
    // the same lock.
    RollhouseEventBase::Guard hold(rollhouse->episode_lock);
    EXPECT_EQ(rollhouse->episodes.size(), c.episodes_left);
    if (*c.log) {
      EXPECT_NE(logs.text().find(c.log), std::string::npos) << logs.text();
    }
  }
}

TEST_F(RollhouseOnRedis, ATriggerBeforePpoIsSetUpRecordsADisabledCycle) {
  make();
  RollhouseOptions o = small_options();
  o.redis_url = redis.url();
  o.sim_input_topic = "t.sim.input";
  o.output_topic = "t.episodes";
  // With a batch size of one each complete step is a boundary. The first finds one sample, which
  // is too few, and the second reaches the threshold of two.
  o.ppo_training_samples = 2;
  o.batch_size = 1;
  o.desired_training_cycles = 1;
  o.consumer_group = "g-bare";  // beside the fixture's manager: streams of its own
  RollhouseEventBase bare(o);  // no spaces: PPO not set up
  bare.connect();
  for (int i = 0; i < 2; ++i) {
    bare._handle_skill_action_message(msg(skill_half("e1", i, "s1", Value(1))));
    bare.process_message(msg(sim_half("e1", i, "s1")));
  }
  ASSERT_EQ(bare.training_cycle_results.size(), 1u);
  EXPECT_EQ(bare.training_cycle_results[0].at("status"), Value("disabled"));
  // The counter is cleared although nothing was trained, so the next attempt has to collect its
  // samples again.
  EXPECT_EQ(bare.training_samples_collected, 0);
  EXPECT_TRUE(bare._should_halt_training());  // it counts towards the desired cycles
}

TEST_F(RollhouseOnRedis, RestartsOfASimulatorWithoutActionsBackOff) {
  // The manager reads its time from this variable, so a back-off passes when the test adds to it
  // and no real waiting is needed.
  double now = 5000.0;
  make([&](RollhouseOptions& o) { o.clock = [&] { return now; }; });
  // The simulator's current episode is the one the manager reset it into.
  std::string episode = rollhouse->send_reset_to_sim("s1");
  size_t resets = commands_for("s1", "reset").size();
  // Sends a step without an action and, if that brought a reset, moves on to the new episode. A
  // later half with the old id would not belong to the episode the simulator is in.
  const auto no_action = [&](int step) {
    skill(skill_half(episode, step, "s1", Value()));
    auto all = commands_for("s1", "reset");
    if (all.size() > resets) episode = all.back().at("episode_id").as_string();
    resets = all.size();
  };
  no_action(0);
  EXPECT_EQ(resets, 2u);  // the first restart goes at once
  no_action(0);
  EXPECT_EQ(resets, 2u);  // the second waits its back-off
  EXPECT_FALSE(rollhouse->_should_halt_training());
  // At 5000.05 the restart is not due yet, and at 5000.11 it is, so the first back-off lies
  // between those two moments. It is sent by send_due_restarts(), as no further message arrives to
  // prompt it.
  now += 0.05;
  rollhouse->send_due_restarts();
  EXPECT_EQ(commands_for("s1", "reset").size(), 2u);
  now += 0.06;
  rollhouse->send_due_restarts();
  EXPECT_EQ(commands_for("s1", "reset").size(), 3u);
  // An action resets the back-off.
  episode = commands_for("s1", "reset").back().at("episode_id").as_string();
  resets = 3;
  // A real action shows that the skill node is working again and clears the back-off. The reset
  // sent by hand then brings the count from 3 to 4.
  skill(skill_half(episode, 0, "s1", Value(1)));
  episode = rollhouse->send_reset_to_sim("s1");
  resets = commands_for("s1", "reset").size();
  no_action(0);
  EXPECT_EQ(commands_for("s1", "reset").size(), resets);
  // The fifth reset went out at once on the step without an action. Had the back-off still been in
  // force, the count would have stayed at 4.
  EXPECT_EQ(resets, 5u);
}

// The outcomes of a training cycle started by the trigger.
TEST_F(RollhouseOnRedis, TrainingCycleOutcomes) {
  struct Case {
    const char* name;
    std::function<void(RollhouseOnRedis&)> prepare;
    int export_failure;
    bool succeeds;
    const char* status;
    const char* message;  // prefix
    bool model_update;
  };
  const std::vector<Case> cases = {
      {"success", [](RollhouseOnRedis&) {}, 0, true, "success", "", true},
      {"no policy steps",
       [](RollhouseOnRedis& t) {
         // Building the manager again discards the episodes played before prepare() ran, so n1 is
         // the only one held. It does finish, but a step without an action gives the policy
         // nothing to learn from.
         t.make();  // only episodes whose steps carry no action
         for (int i = 0; i < 3; ++i) {
           t.skill(skill_half("n1", i, "s1", Value()));
           t.sim(sim_half("n1", i, "s1", i == 2));
         }
       },
       0, false, "failed", "No valid episodes for training", false},
      {"the ONNX export fails", [](RollhouseOnRedis&) {}, 1, false, "failed", "Failed to export ONNX policy: disk full",
       false},
      {"the ONNX file is not there", [](RollhouseOnRedis&) {}, 2, false, "failed",
       "Failed to export ONNX policy: the ONNX file was not written", false},
      {"the checkpoint folder cannot be written",
       [](RollhouseOnRedis& t) {
         // A plain file takes the folder's place, so no checkpoint can be created beneath that
         // path.
         fs::remove_all(t.rollhouse->checkpoint_dir);
         std::ofstream(t.rollhouse->checkpoint_dir) << "a file";
       },
       0, false, "failed", "Failed to save policy checkpoint", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make({}, c.export_failure);
    // Seven samples belong to finished episodes (3 and 4) and four to episodes in progress (2 and
    // 2), which makes the totals of 11 counted, 7 trained and 4 dropped checked below. s1 has both
    // a finished and an open episode.
    play("e1", "s2", 3, true);
    play("e2", "s1", 4, true);
    play("e3", "s3", 2, false);
    play("e4", "s1", 2, false);
    c.prepare(*this);
    // Taken after prepare(), because one of the rows replaces the manager and its episodes.
    const size_t held = rollhouse->episodes.size();
    const auto before = published("t.sim.input").size();
    rollhouse->ppo_training_samples = 1;
    EXPECT_EQ(rollhouse->_check_ppo_training_trigger(), c.succeeds);
    ASSERT_EQ(rollhouse->training_cycle_results.size(), 1u);
    const Value& record = rollhouse->training_cycle_results[0];
    EXPECT_EQ(record.at("status"), Value(c.status)) << zorvan_core::py_repr(record);
    if (record.find("message")) {
      // Finding the text at position 0 makes this a test for a prefix, so a row can leave out the
      // part of the message that comes from the system.
      EXPECT_EQ(record.at("message").as_string().rfind(c.message, 0), 0u) << record.at("message").as_string();
    }
    EXPECT_EQ(record.at("cycle"), Value(1));
    // A result is published for failed cycles too, while the model update goes out only after a
    // success.
    EXPECT_EQ(published("plexora.ppo.training_results").size(), 1u);
    EXPECT_EQ(published("t.model_update").size(), c.model_update ? 1u : 0u);
    // The counter and both flags must be cleared whatever the outcome. A flag left set after a
    // failure would hold back actions or block later cycles.
    EXPECT_EQ(rollhouse->training_samples_collected, 0);
    EXPECT_FALSE(rollhouse->is_policy_updating);
    EXPECT_FALSE(rollhouse->_training_in_progress);
    auto after = published("t.sim.input");
    if (c.succeeds) {
      // The episodes in progress are gone as well. Each of their steps had both halves, so no
      // waiting half was left to carry over.
      EXPECT_TRUE(rollhouse->episodes.empty());
      EXPECT_EQ(rollhouse->current_batch_steps, 0);
      std::vector<std::string> reset_ids;
      for (size_t i = before; i < after.size(); ++i) reset_ids.push_back(after[i].at("sim_id").as_string());
      // Only the simulators of trained (complete) episodes, ascending; e3's
      // simulator goes on with its episode.
      EXPECT_EQ(reset_ids, (std::vector<std::string>{"s1", "s2"}));
      // The exported file takes its name from the skill, "balance", and the model update points at
      // the folder around it, not at the file.
      const fs::path folder = record.at("checkpoint_path").as_string();
      EXPECT_TRUE(fs::exists(folder / "balance.onnx"));
      EXPECT_EQ(folder.filename().string().rfind("policy_checkpoint_", 0), 0u);
      EXPECT_EQ(published("t.model_update")[0].at("model_uri"), Value(folder.string()));
      EXPECT_EQ(record.at("episodes_trained"), Value(2));
      EXPECT_EQ(record.at("samples_trained"), Value(7));
      // A half arriving later for a dropped episode in progress makes a
      // fresh record of the rest of it.
      sim(sim_half("e3", 2, "s3"));
      ASSERT_EQ(rollhouse->episodes.size(), 1u);
      EXPECT_EQ(rollhouse->episodes[0].first, "e3");
      // The published result holds the pass's result and the cycle's
      // sample figures: the two episodes in progress were dropped.
      const Value message = published("plexora.ppo.training_results")[0];
      EXPECT_EQ(message.as_dict().keys(),
                (std::vector<std::string>{"type", "rollhouse_id", "training_result", "timestamp"}));
      const Value& result = message.at("training_result");
      // The episode statistics stay in the manager's own record and are not part of the published
      // result.
      EXPECT_FALSE(result.contains("cycle_episode_stats"));
      EXPECT_EQ(result.at("samples_counted"), Value(11));
      EXPECT_EQ(result.at("samples_trained"), Value(7));
      EXPECT_EQ(result.at("samples_dropped_in_progress"), Value(4));
      EXPECT_EQ(result.at("samples_dropped_stalled"), Value(0));
    } else {
      // A failed cycle keeps its episodes, so their samples are not lost, and it sends no command
      // to any simulator.
      EXPECT_EQ(rollhouse->episodes.size(), held);
      EXPECT_EQ(after.size(), before);
      // A cycle that did not succeed trained no samples: its Samples cell
      // is six spaces and "?".
      EXPECT_FALSE(record.contains("samples_trained"));
      // Five lines come before the first cycle's row: a rule, the title, a rule, the column names
      // and a line of dashes.
      const std::string row = rollhouse->training_cycle_table().at(5);
      EXPECT_EQ(row.substr(row.rfind(" | ")), " |       ?") << row;
    }
    // A clean server for the next case.
    rollhouse.reset();
    // The reading client lets go of its connection before the server stops. The next case needs
    // empty streams because it checks absolute message counts and reads entry 0.
    client.disconnect();
    redis.stop();
    redis.restart();
  }
}

TEST_F(RollhouseOnRedis, ARedisServerStoppedMidRunIsLoggedAndNothingBreaks) {
  make([](RollhouseOptions& o) {
    // Three steps before the server stops and two after it make five, so the fifth complete step
    // is a batch boundary and also reaches the sample threshold.
    o.batch_size = 5;
    o.ppo_training_samples = 5;
  });
  zorvan_test::LogCapture logs;
  play("e1", "s1", 3, true);
  redis.stop();
  play("e2", "s2", 2, false);  // counted; the failed append of the fifth skips its trigger
  EXPECT_EQ(rollhouse->training_samples_collected, 5);
  EXPECT_TRUE(rollhouse->training_cycle_results.empty());
  // The next boundary's trigger: its result message cannot be appended
  // either (a handler's guard would log that).
  EXPECT_ANY_THROW(rollhouse->_check_ppo_training_trigger());
  // The cycle's record is added before its result is published, so it exists although the
  // publication threw. The flags are cleared on that way out too, and both episodes are kept as
  // after any failed cycle.
  EXPECT_EQ(rollhouse->training_cycle_results.size(), 1u);
  EXPECT_EQ(rollhouse->training_cycle_results[0].at("status"), Value("failed"));
  EXPECT_FALSE(rollhouse->is_policy_updating);
  EXPECT_FALSE(rollhouse->_training_in_progress);
  EXPECT_EQ(rollhouse->episodes.size(), 2u);
  const std::string text = logs.text();
  EXPECT_NE(text.find("Failed to publish model update: "), std::string::npos);
  EXPECT_NE(text.find("Error handling complete step: "), std::string::npos);
  EXPECT_NE(text.find("Error forwarding action to Sim: "), std::string::npos);
}

TEST_F(RollhouseOnRedis, SnapshotsReadFromAnotherThreadWhileStepsAndACycleRun) {
  // Thirty steps are played in batches of ten. The boundary at 10 is below the threshold, the one
  // at 20 starts the cycle, and the one at 30 finds only the ten samples collected since. That is
  // why one cycle is expected.
  make([](RollhouseOptions& o) { o.batch_size = 10; o.ppo_training_samples = 20; });
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    // At least one full read, however late a loaded machine runs this thread.
    while (!done || reads.load() == 0) {
      Value a = rollhouse->get_episode_stats();
      Value b = rollhouse->get_training_stats();
      (void)rollhouse->get_latest_checkpoint_path();
      if (a.at("throughput").at("steps_per_second").as_double() >= 0 && b.is_dict()) ++reads;
    }
  });
  for (int e = 0; e < 6; ++e) play("e" + std::to_string(e), "s" + std::to_string(e % 2), 5, true);
  // The reader has to be told to stop and joined before the manager's fields are read directly
  // below.
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(rollhouse->training_cycle_results.size(), 1u);
  EXPECT_EQ(rollhouse->training_cycle_results[0].at("status"), Value("success"));
}

TEST(RollhouseReports, CycleTableEpochLineAndSnapshotTexts) {
  RollhouseOptions o;
  o.rollhouse_id = "rh";
  o.enable_ppo_training = false;
  RollhouseEventBase r(o);
  EXPECT_EQ(r.training_cycle_table(), std::vector<std::string>{"Training Cycle Summary: no cycles recorded"});
  // The second record takes its figures from epoch_stats because its cycle statistics are empty.
  // In the third the cycle statistics are present, so their 0 is shown and not the epoch's 9.
  // Missing cycle numbers and sample counts become "?", while missing means become zero.
  r.training_cycle_results = {
      Value::dict({{"cycle", 1},
                   {"cycle_episode_stats",
                    Value::dict({{"episodes_in_cycle", 12}, {"mean_reward", 3.14159}, {"mean_episode_length", 57.3}})},
                   {"samples_trained", 4000}}),
      Value::dict({{"cycle", 2}, {"epoch_stats", Value::dict({{"episodes_completed", 3}, {"mean_reward", -12.5}})},
                   {"cycle_episode_stats", Value::dict()}}),
      Value::dict({{"cycle_episode_stats", Value::dict({{"episodes_in_cycle", 0}, {"mean_reward", 0.0}})},
                   {"epoch_stats", Value::dict({{"episodes_completed", 9}})}}),
      Value::dict({{"cycle", 123456}, {"cycle_episode_stats", Value::dict({{"episodes_in_cycle", 1}})}}),
  };
  const std::string eq(100, '=');
  const std::vector<std::string> want = {
      eq,
      "Training Cycle Summary",
      eq,
      "Cycle | Episodes | Mean Rew | Mean Len | Samples",
      std::string(100, '-'),
      "    1 |       12 |     3.14 |     57.3 |    4000",
      "    2 |        3 |   -12.50 |      0.0 |       ?",
      "    ? |        0 |     0.00 |      0.0 |       ?",
      "123456 |        1 |     0.00 |      0.0 |       ?",
      eq,
  };
  EXPECT_EQ(r.training_cycle_table(), want);

  zorvan_test::LogCapture logs;
  // Fills the running figures of an epoch by hand. Rewards 1 and 3 give a mean of 2.00, and
  // lengths 10 and 20 give 15.0.
  r.current_epoch_rewards = {1.0, 3.0};
  r.current_epoch_lengths = {10, 20};
  r.log_epoch_stats(7);
  // The first call has emptied the running figures, so this one finds no episode and adds no
  // entry.
  r.log_epoch_stats(8);
  EXPECT_NE(logs.text().find("info [Epoch 7] Episodes: 2 | Reward: mean=2.00, min=1.00, max=3.00 | Length: mean=15.0"),
            std::string::npos)
      << logs.text();
  ASSERT_EQ(r.epoch_stats.size(), 1u);
  // The deviation divides by the number of episodes: both rewards lie 1 from the mean, which gives
  // 1.0. Dividing by one less would give about 1.41.
  EXPECT_EQ(r.epoch_stats[0].at("std_reward"), Value(1.0));
  Value snapshot = r.get_episode_stats();
  EXPECT_EQ(snapshot.as_dict().keys(), (std::vector<std::string>{"total_episodes", "episode_ids", "episode_details",
                                                                 "batch_stats", "throughput", "ppo_training_stats"}));
  EXPECT_EQ(snapshot.at("ppo_training_stats"),
            Value::dict({{"enabled", false}, {"reason", "PPO training disabled or Ray RLlib not available"}}));
  Value training = r.get_training_stats();
  EXPECT_EQ(training.at("epochs_completed"), Value(1));
  EXPECT_EQ(training.at("current_epoch"), Value::dict());

  Trailbook one("a");
  one.add_sim_data(0, Value::dict({{"x", 1}}));
  one.add_skill_data(0, Value::dict({{"result", Value::dict({{"teacher_reward", 0.1}})}}));
  Value cycle = RollhouseEventBase::_compute_episode_stats_for_episodes({&one});
  // The reward 0.1 has passed through single precision, and this is the nearest float written as a
  // double. Comparing with 0.1 would fail.
  EXPECT_EQ(cycle.at("mean_reward"), Value(0.10000000149011612));
  EXPECT_EQ(cycle.at("min_episode_length"), Value(1));
}

TEST(RollhouseBenchmark, PlaysThePolicyAgainstASimulatorAndSummarises) {
  auto client = zorvan_core::sim::make_inproc_client({"run", "sim-0", "bench", "inproc://balance", "inproc"},
                                                     Value::dict({{"seed", 3}}));
  // These options carry no spaces, so no algorithm exists and benchmark() has to refuse before it
  // plays a step.
  RollhouseEventBase without(small_options());
  try {
    without.benchmark(*client);
    ADD_FAILURE() << "benchmarked without a policy";
  } catch (const zorvan_core::Error& e) {
    EXPECT_STREQ(e.what(), "PPO algorithm not initialized. Call initialize and train first.");
  }
  // With both spaces given, the algorithm is built at construction. Neither a connection nor a
  // training cycle is needed to play its policy.
  RollhouseOptions o = small_options();
  o.observation_space = zorvan_core::Box::make(-5, 5, {4});
  o.action_space = zorvan_core::Discrete::make(2);
  RollhouseEventBase r(o);
  struct Case {
    int64_t episodes, max_steps;
  };
  // The first case plays one episode with a generous limit and the second plays three that are cut
  // off after 7 steps at the latest.
  for (const Case c : {Case{1, 1000}, Case{3, 7}}) {
    SCOPED_TRACE(c.max_steps);
    Value result = r.benchmark(*client, c.episodes, c.max_steps);
    EXPECT_EQ(result.as_dict().keys(),
              (std::vector<std::string>{"episode_rewards", "episode_lengths", "episode_details", "stats"}));
    ASSERT_EQ(result.at("episode_lengths").items().size(), static_cast<size_t>(c.episodes));
    for (const auto& d : result.at("episode_details").items()) {
      const int64_t length = d.at("length").as_int();
      EXPECT_LE(length, c.max_steps);
      const auto& steps = d.at("steps").items();
      // The details hold ten steps at most, and the last of them is the episode's final step. An
      // episode of 23 steps has ten entries ending with step 23, one of 7 steps has seven.
      ASSERT_EQ(steps.size(), static_cast<size_t>(std::min<int64_t>(length, 10)));
      EXPECT_EQ(steps.back().at("step"), Value(length));
      EXPECT_TRUE(steps.back().at("action").is_int());
      EXPECT_EQ(d.at("total_reward"), Value(static_cast<double>(length)));  // 1.0 per step
      // An episode shorter than the limit must have ended by itself. At the limit the last step
      // may or may not be done, so nothing is asked of it.
      if (length < c.max_steps) { EXPECT_EQ(steps.back().at("done"), Value(true)); }
    }
    const Value& stats = result.at("stats");
    EXPECT_EQ(stats.as_dict().keys(), (std::vector<std::string>{"mean_reward", "min_reward", "max_reward", "std_reward",
                                                                "mean_length", "min_length", "max_length"}));
    // A single episode has no spread, and the figure has to be 0.0 and not NaN.
    if (c.episodes == 1) { EXPECT_EQ(stats.at("std_reward"), Value(0.0)); }
  }
}

}  // namespace
}  // namespace zorvan_train::v2
