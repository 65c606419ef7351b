// The legacy episode manager's learning side on in-memory streams:
// construction, topic routing, masks, sample groups, step termination and
// forwarding, PPO set-up, the training pass and the training cycle with its
// checkpoint and model-update publication.
#include <gtest/gtest.h>

#include <filesystem>

#include "rollshed_fixtures.h"
#include "support/test_helpers.h"
#include "zorvan_core/errors.h"
#include "zorvan_core/skill.h"
#include "zorvan_train/networking/rollshed.h"

namespace {

using zorvan_core::Value;
using zorvan_train::networking::RollhouseEventBase;
using zorvan_train::networking::RollshedSettings;
using zorvan_train::networking::rollshed::Trailbook;

// What the merge of a "num_sgd_iter" of "many" says.
const std::string kBadSgdIter = "PPOConfig: 'num_sgd_iter' must be an integer, not str";

// Counts overlapping hits, because each search restarts one character after the last hit: "aa" in
// "aaa" gives 2. The tests use it where a log line must occur an exact number of times, which a
// plain find cannot show.
size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// Each test gets a new fixture object, so the streams and the temporary folder start empty.
// Managers made within one test share the same streams, so entries written by one stay visible
// when another is checked.
class RollshedLearning : public ::testing::Test {
 protected:
  // Builds a connected manager. The tweak runs on the settings before construction, so its changes
  // reach whatever the constructor derives from them, such as the action space or the group
  // counters. Changes a test makes to the manager afterwards bypass that step.
  std::unique_ptr<RollhouseEventBase> make(std::function<void(RollshedSettings&)> tweak = {}) {
    auto s = zorvan_test::small_settings(streams, dir.file("ckpt"));
    if (tweak) tweak(s);
    auto m = std::make_unique<RollhouseEventBase>(std::move(s));
    m->connect();
    return m;
  }
  // Stores both halves of a step in the manager's record of the episode.
  zorvan_train::networking::TrailbookPtr add_step(RollhouseEventBase& m, const std::string& eid, int64_t n,
                                                  Value action, double reward, double x, bool term = false,
                                                  bool trunc = false) {
    // The lock covers the look-up, the registration and both half writes, so another user of the
    // lock cannot see a step with only one half stored.
    std::lock_guard lk(m.episode_lock);
    // A new id is entered in three places: the record map, the order list and the id-to-simulator
    // map. They have to agree, since sending a step for an episode the manager knows no simulator
    // for throws a KeyError. Later calls with the same id add to the existing record.
    if (!m.episodes.count(eid)) {
      m.episodes[eid] = std::make_shared<Trailbook>(eid);
      m.episode_order.push_back(eid);
      m._episode_sim_id[eid] = "sim-0";
    }
    auto ep = m.episodes[eid];
    // Both halves get the same step number, which is what joins them into one step. The action is
    // moved into the second call, so it must not be used after that.
    ep->add_sim_data(n, zorvan_test::sim_half(eid, n, x, term, trunc));
    ep->add_skill_data(n, zorvan_test::skill_half(eid, n, std::move(action), reward, x));
    return ep;
  }
  // Shared between the fixture and the managers it makes, so a test can read what a manager
  // published, or make a stream fail, while the manager is in use.
  std::shared_ptr<zorvan_test::FakeStreams> streams = std::make_shared<zorvan_test::FakeStreams>();
  zorvan_test::TempDir dir{"rollshed"};
};

TEST_F(RollshedLearning, ConstructionDefaultsAndRefusals) {
  RollshedSettings s;
  s.rollhouse_id = "only-id";
  RollhouseEventBase m(s);
  EXPECT_EQ(m.sim_obs_topics, (std::vector<std::string>{"zorvan.sim.observations"}));
  EXPECT_EQ(m._sim_ids, (std::vector<std::string>{"sim-0"}));
  // With no update topics given, the method answers with the observation topics. It looks them up
  // on each call instead of keeping a copy from construction, which is why the topic added further
  // down shows up too.
  EXPECT_EQ(m.model_update_topics(), m.sim_obs_topics);
  EXPECT_EQ(m.episode_step_topic, "zorvan.episodes");
  EXPECT_EQ(m.consumer_group, "plexora-rollhouse-group");
  EXPECT_EQ(m.batch_size, 100);
  EXPECT_EQ(m.ppo_training_samples, 4000);
  EXPECT_FALSE(m.sim_action_space);
  // Two separate clock readings could differ, so exact equality expects both fields to start from
  // one and the same value.
  EXPECT_EQ(m._training_started_ts, m._last_update_log_ts);
  // The checkpoint folder is the fixed one its skill nodes load from by default.
  EXPECT_EQ(m.checkpoint_dir, "/tmp/zorvan_checkpoints");
  EXPECT_EQ(m.max_episodes_in_memory, 50);
  EXPECT_EQ(m.incomplete_episode_timeout, 0.0);
  // A topic registered later also receives model updates when they were defaulted.
  m.sim_obs_topics.push_back("obs.sim-9");
  EXPECT_EQ(m.model_update_topics().back(), "obs.sim-9");

  RollshedSettings t;
  t.rollhouse_id = "t";
  t.training_only = true;
  // The refusal comes from the constructor itself, so no half-configured manager ever exists. Once
  // the step topic is set, the same settings are accepted below.
  EXPECT_EQ(zorvan_test::error_of([&] { RollhouseEventBase bad(t); }),
            "episode_step_topic is required when training_only=True");
  t.episode_step_topic = "steps";
  RollhouseEventBase to(t);
  // In training-only mode the step topic takes the place of the observation topics, and the
  // default simulator id is not filled in, so this manager has no simulator of its own to drive.
  EXPECT_EQ(to.sim_obs_topics, (std::vector<std::string>{"steps"}));
  EXPECT_TRUE(to._sim_ids.empty());

  RollshedSettings e;
  e.rollhouse_id = "e";
  e.sim_obs_topics = {};
  // A list emptied on purpose is not replaced by the default topic. Construction fails with
  // out_of_range, so at least one observation topic is a precondition.
  EXPECT_THROW(RollhouseEventBase bad(e), std::out_of_range);

  RollshedSettings empty_id;  // stored as given
  EXPECT_EQ(RollhouseEventBase(empty_id).rollhouse_id, "");

  RollshedSettings g;
  g.rollhouse_id = "g";
  g.training_sample_group_map = {{"a", 1}, {"b", 1}, {"c", 2}};
  RollhouseEventBase gm(g);
  // Counters are kept for each group, not for each simulator: a and b share group 1 and c has
  // group 2, so three map entries give two counters. They exist at zero from the start, so a group
  // without samples is still listed.
  EXPECT_EQ(gm.training_samples_by_group, (std::map<int64_t, int64_t>{{1, 0}, {2, 0}}));
}

TEST_F(RollshedLearning, SelectorSimActionSpaceComesFromEnvInit) {
  auto sel = std::make_shared<zorvan_core::SkillSelector>("pick", "t.Teacher", std::vector<std::string>{"a", "b"}, false);
  RollshedSettings s;
  s.rollhouse_id = "sel";
  s.skill = sel;
  // Three actions match nothing in the expected result, so this space would show at once if the
  // manager used it in place of the one described by the environment settings.
  s.action_space = zorvan_core::Discrete::make(3);
  s.sim_env_init = Value::dict({{"space_type", "tuple"}});
  // The manager is never connected, so the space has to come from the settings during
  // construction, with no request to a simulator.
  RollhouseEventBase m(s);
  ASSERT_TRUE(m.sim_action_space);
  EXPECT_EQ(m.sim_action_space->to_string(),
            "Tuple(Discrete(2), Box(0.0, 1.0, (1,), float32), Tuple(Discrete(2), Box(0.0, 1.0, (1,), float32)))");
  s.sim_env_init = Value::dict({{"space_type", "dict"}});
  RollhouseEventBase other(s);
  EXPECT_FALSE(other.sim_action_space);  // the selector rule does not fall back to action_space
}

TEST_F(RollshedLearning, TopicRouting) {
  auto m = make([](RollshedSettings& s) {
    // The topic for sim-1 stands first on purpose. The fallback for an unknown simulator is the
    // first topic in the list, and this order keeps it apart from the topic of sim-0.
    s.sim_obs_topics = {"obs.sim-1", "obs.sim-0"};
    s.sim_ids = {"sim-0", "sim-1", "1"};
    // An empty topic name counts as no entry, so sim-0 gets the default input topic although the
    // map has a key for it.
    s.sim_input_topic_map = {{"sim-1", "in.sim-1"}, {"sim-0", ""}};
  });
  struct Case {
    std::string sim, obs, input;
  };
  for (const auto& c : std::vector<Case>{{"sim-1", "obs.sim-1", "in.sim-1"},
                                         {"sim-0", "obs.sim-0", "zorvan.sim.input"},
                                         {"1", "obs.sim-1", "zorvan.sim.input"},  // "1" needs the dot: falls to first
                                         {"unknown", "obs.sim-1", "zorvan.sim.input"}}) {
    SCOPED_TRACE(c.sim);
    // The two look-ups work differently: observation topics are matched by the simulator id at
    // their end, while input topics come from the explicit map, with a default when it has no
    // usable entry.
    EXPECT_EQ(m->_topic_for_sim(c.sim), c.obs);
    EXPECT_EQ(m->_sim_input_topic_for_sim(c.sim), c.input);
  }
}

TEST_F(RollshedLearning, DirectCommandsAndTheirEnvelopes) {
  auto m = make();
  // The reset creates the episode id and returns it. Its 36 characters are the length of a UUID in
  // text form, 32 hex digits and 4 hyphens. A second reset of the same simulator must give a new
  // id, as it starts another episode.
  const std::string eid = m->_send_reset("sim-0");
  EXPECT_EQ(eid.size(), 36u);
  EXPECT_NE(m->_send_reset("sim-0"), eid);
  // One reset is written to both the input and the observation topic, so two resets leave two
  // entries on each. Anything that reads the observation topic must therefore expect commands
  // there as well as observations.
  for (const char* topic : {"zorvan.sim.input", "zorvan.sim.observations"}) {
    SCOPED_TRACE(topic);
    auto entries = streams->entries_of(topic);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(*entries[0].field("correlation_id"), eid);
    EXPECT_EQ(*entries[0].field("unique_id"), "sim-0");
    EXPECT_EQ(entries[0].fields[0].first, "data");
    EXPECT_EQ(entries[0].fields[1].first, "timestamp");
  }
  m->_send_step(eid, 7, Value(1), false);
  // The step number travels only in the correlation id, here the episode id followed by "-7". The
  // payload compared below has no step field, so a reader that needs the number must take it from
  // the envelope.
  auto input = streams->entries_of("zorvan.sim.input");
  EXPECT_EQ(*input.back().field("correlation_id"), eid + "-7");
  EXPECT_EQ(streams->data_of("zorvan.sim.input").back(),
            Value::dict({{"type", "step"}, {"sim_id", "sim-0"}, {"episode_id", eid}, {"action", 1}, {"done", false}}));
  EXPECT_THROW(m->_send_step("never-reset", 1, Value(0), false), zorvan_core::KeyError);
  // Two resets and one step make three entries. The step for the unknown episode threw before
  // anything was written.
  EXPECT_EQ(streams->length("zorvan.sim.input"), 3);

  // Built directly rather than through make, so connect is never called. Having working streams in
  // the settings is not enough to send.
  RollhouseEventBase offline(zorvan_test::small_settings(streams, dir.file("x")));
  EXPECT_EQ(zorvan_test::error_of([&] { offline._send_reset("sim-0"); }), "Not connected to Redis");
}

TEST_F(RollshedLearning, TheWaitTakesAnyReplyAndAStrayOneNeverReplacesAKnownSpace) {
  auto m = make([](RollshedSettings& s) { s.sim_ids = {"sim-0", "sim-1"}; });
  // The group is created before the simulator thread can publish its reply, and the check for
  // pending entries further down looks at this same group.
  streams->create_group("zorvan.sim.observations", m->consumer_group);
  // A reply that does not echo our request id still answers the wait.
  std::thread sim([&] {
    // The reply is held back until the request is on the input stream, so it arrives while the
    // manager is waiting and not before it has asked.
    zorvan_test::eventually([&] { return streams->length("zorvan.sim.input") > 0; });
    streams->publish("zorvan.sim.observations",
                     Value::dict({{"type", "action_space_info_response"}, {"request_id", "other"},
                                  {"result", zorvan_core::Discrete::make(2)->to_value()}}));
  });
  zorvan_test::LogCapture logs;
  m->_request_action_space_info(3.0);
  // The thread is joined before the first assertion that can leave the test. Destroying a thread
  // that is still joinable would end the whole test program through std::terminate.
  sim.join();
  ASSERT_TRUE(m->sim_action_space);
  EXPECT_EQ(m->sim_action_space->to_string(), "Discrete(2)");
  EXPECT_EQ(m->action_space->to_string(), "Discrete(2)");
  EXPECT_NE(logs.text().find("serves all 2 simulators"), std::string::npos);
  // Nothing pending means the reply was acknowledged after it was read. Otherwise it would stay on
  // the group's list of delivered but unfinished entries.
  EXPECT_EQ(streams->pending("zorvan.sim.observations", m->consumer_group), 0);
  // Known now: no second request, and a stray reply changes nothing.
  m->_request_action_space_info(0.1);
  EXPECT_EQ(streams->length("zorvan.sim.input"), 1);
  zorvan_core::events::EventMessage stray;
  // The size 41 differs from the known 2, so an overwrite by this reply would be seen in the
  // checks below.
  stray.data = Value::dict({{"type", "action_space_info_response"},
                            {"result", zorvan_core::Discrete::make(41)->to_value()}});
  m->process_message(stray);
  EXPECT_EQ(m->sim_action_space->to_string(), "Discrete(2)");
  // Nor one given on the command line.
  auto given = make([](RollshedSettings& s) {
    s.rollhouse_id = "given";
    s.sim_action_space = zorvan_core::Discrete::make(2);
  });
  given->process_message(stray);
  EXPECT_EQ(given->sim_action_space->to_string(), "Discrete(2)");
}

TEST_F(RollshedLearning, ActionMaskFlattening) {
  struct Case {
    const char* name;
    Value mask;
    std::vector<float> expected;
  };
  auto arr = zorvan_core::NdArray::from_vector(std::vector<int64_t>{1, 0, 0, 1}, {2, 2});
  // The order of the flattened entries is a rule, because each position stands for an action. The
  // first case proves insertion order: b gives 1, 0 and then a gives 1, while sorted keys would
  // give 1, 1, 0. Arrays are read row by row, and empty containers add nothing at any depth.
  const std::vector<Case> cases = {
      {"dict in insertion order", Value::dict({{"b", Value::list({1, 0})}, {"a", 1}}), {1, 0, 1}},
      {"nested list", Value::list({1, Value::list({0, 1})}), {1, 0, 1}},
      {"list of lists", Value::list({Value::list({1, 0}), Value::list({1, 1})}), {1, 0, 1, 1}},
      {"tuple", Value::tuple({1, 0}), {1, 0}},
      {"2x2 array", Value(arr), {1, 0, 0, 1}},
      {"empty dict", Value::dict(), {}},
      {"dict of empty dict", Value::dict({{"x", Value::dict()}}), {}},
      {"list of empty lists", Value::list({Value::list(), Value::list()}), {}},
      {"scalar", Value(1), {1}},
      {"false", Value(false), {0}},
      {"bools", Value::list({true, false, true}), {1, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = RollhouseEventBase::_flatten_action_mask(c.mask);
    EXPECT_EQ(out.dtype(), zorvan_core::DType::Float32);
    // Must stop the case on a mismatch, since the loop below reads as many floats as are expected
    // and would run past the end of a shorter result.
    ASSERT_EQ(out.size(), static_cast<int64_t>(c.expected.size()));
    for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(out.data<float>()[i], c.expected[i]);
  }
}

TEST_F(RollshedLearning, SampleGroupResolution) {
  // Group 0 is included because it is a real group. It must come back as 0 and not as the empty
  // result that stands for no group found, so callers cannot test the value itself for truth.
  auto m = make([](RollshedSettings& s) { s.training_sample_group_map = {{"A", 1}, {"B", 2}, {"F", 0}}; });
  Trailbook ep("e1");
  m->_episode_sim_id["e1"] = "A";
  struct Case {
    const char* name;
    Value step;
    const Trailbook* episode;
    std::optional<int64_t> expected;
  };
  // Builds a step whose two halves are both present, leaving out the simulator id where a null
  // pointer is passed. That separates an id missing from a half from a missing half.
  auto halves = [](const char* sim, const char* skill) {
    Value v = Value::dict({{"sim_data", Value::dict()}, {"skill_data", Value::dict()}});
    if (sim) v["sim_data"]["sim_id"] = sim;
    if (skill) v["skill_data"]["sim_id"] = skill;
    return v;
  };
  Value tagged = halves("B", nullptr);
  // Group 3 appears nowhere in the map, so getting it back proves that a group stored in the step
  // is used as it is. Without one, the episode's simulator decides: e1 belongs to A and gives 1,
  // although the step itself says B, which would give 2.
  tagged["training_sample_group"] = 3;
  Value tagged_null = halves("B", nullptr);
  tagged_null["training_sample_group"] = Value();
  const std::vector<Case> cases = {
      {"stored group wins", tagged, &ep, 3},
      {"null stored group is absent", tagged_null, nullptr, 2},
      {"episode's simulator wins", halves("B", nullptr), &ep, 1},
      {"skill half's sim id", halves(nullptr, "B"), nullptr, 2},
      {"unknown simulator", halves("Z", nullptr), nullptr, std::nullopt},
      {"empty step", Value::dict(), nullptr, std::nullopt},
      {"group zero", halves("F", nullptr), nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m->_resolve_training_sample_group(c.step, c.episode), c.expected);
  }
  Value text_group = Value::dict({{"training_sample_group", "A"}});
  // The stored group must be a number. The text "A" is refused even though it is a simulator in
  // the map, because the stored value is never treated as a simulator name. A step that is not a
  // dict is refused in the same way.
  EXPECT_THROW(m->_resolve_training_sample_group(text_group, nullptr), zorvan_core::TypeError);
  EXPECT_THROW(m->_resolve_training_sample_group(Value(1), nullptr), zorvan_core::TypeError);
}

TEST_F(RollshedLearning, StepTermination) {
  auto m = make();
  struct Case {
    const char* name;
    Value sim, skill;
    bool terminated;
    Value action;
  };
  // Action and termination flags are read from a half's result when it has content, otherwise from
  // the half itself. The plain done flag is the exception and counts only at the top of the skill
  // half: in the third case the action 2 is taken from the result, yet the done beside it does not
  // end the episode.
  const std::vector<Case> cases = {
      {"sim truncation ends", Value::dict({{"result", Value::dict({{"sim_truncated", true}})}}), Value::dict({{"action", 1}}), true, Value(1)},
      {"skill done at top", Value::dict(), Value::dict({{"done", true}, {"action", 0}}), true, Value(0)},
      {"done inside result does not", Value::dict(), Value::dict({{"result", Value::dict({{"done", true}, {"action", 2}})}}), false, Value(2)},
      {"teacher_success alone does not", Value::dict(), Value::dict({{"result", Value::dict({{"teacher_success", true}})}}), false, Value()},
      {"empty result reads the half", Value::dict({{"result", Value::dict()}, {"sim_terminated", true}}), Value::dict({{"action", 0}}), true, Value(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The action comes back as a null value when the skill gave none, as in the teacher_success
    // case, so callers have to tell null apart from the valid action 0.
    auto [t, a] = m->_extract_step_termination_and_action(Value::dict({{"sim_data", c.sim}, {"skill_data", c.skill}}));
    EXPECT_EQ(t, c.terminated);
    EXPECT_EQ(a, c.action);
  }
  EXPECT_THROW(m->_extract_step_termination_and_action(Value(1)), zorvan_core::TypeError);
}

TEST_F(RollshedLearning, ForwardingAndThePostTrainingFlush) {
  auto m = make();
  const std::string eid = m->_send_reset("sim-0");
  auto ep = add_step(*m, eid, 3, Value(1), 1.0, 0.1);
  add_step(*m, eid, 4, Value(0), 1.0, 0.2);
  add_step(*m, eid, 5, Value(1), 1.0, 0.3);
  // Pretends that step 3 was the last one sent, which leaves 4 and 5 waiting. The flush sends 5
  // and passes over 4, so its result counts forwarded steps and not the backlog it cleared.
  m->_last_forwarded_step_by_episode[eid] = 3;
  EXPECT_EQ(m->_flush_pending_latest_steps_after_training(), 1);  // only the newest step
  EXPECT_EQ(m->_last_forwarded_step_by_episode[eid], 5);
  EXPECT_EQ(*streams->entries_of("zorvan.sim.input").back().field("correlation_id"), eid + "-5");
  // The newest step now equals the last forwarded one, so a repeated flush sends nothing and no
  // simulator receives the same action twice.
  EXPECT_EQ(m->_flush_pending_latest_steps_after_training(), 0);

  // A NO-OP without an action space: warning, nothing sent, record unchanged.
  zorvan_test::LogCapture logs;
  Value noop = zorvan_test::combined(eid, 6, zorvan_test::sim_half(eid, 6, 0.0), Value::dict({{"result", Value::dict({{"note", 1}})}}));
  const auto before = streams->length("zorvan.sim.input");
  // The step is handed over directly and is not in the episode's record. Its skill result holds
  // neither an action nor a done flag, which is what makes it a NO-OP.
  m->_forward_or_reset_for_step(ep, 6, noop);
  EXPECT_EQ(streams->length("zorvan.sim.input"), before);
  EXPECT_EQ(m->_last_forwarded_step_by_episode[eid], 5);
  EXPECT_NE(logs.text().find("Skill returned NO-OP but no action space is available"), std::string::npos);
  // With an action space the NO-OP is answered by a sampled action.
  m->sim_action_space = zorvan_core::Discrete::make(2);
  // The same step can be handed over again because the refused attempt left the last forwarded
  // step at 5. Only a step that was dealt with moves that number on.
  m->_forward_or_reset_for_step(ep, 6, noop);
  EXPECT_EQ(m->_last_forwarded_step_by_episode[eid], 6);
  EXPECT_TRUE(streams->data_of("zorvan.sim.input").back().at("action").is_int());

  // A terminal step completes the episode and resets its simulator.
  Value last = zorvan_test::combined(eid, 7, zorvan_test::sim_half(eid, 7, 0.0, true), zorvan_test::skill_half(eid, 7, 1, 0.0, 0.0));
  // The simulator half marks step 7 as terminal, so its action 1 is not sent. The newest message
  // on the input stream is a reset in its place.
  m->_forward_or_reset_for_step(ep, 7, last);
  EXPECT_TRUE(ep->is_complete);
  EXPECT_EQ(streams->data_of("zorvan.sim.input").back().at("type"), Value("reset"));
}

TEST_F(RollshedLearning, AFailedStepPublishRetriesThenResetsItsSimulator) {
  // Steps and resets for sim-0 go to the same input stream, so breaking this one stream can hit
  // both kinds of message.
  auto m = make([](RollshedSettings& s) { s.sim_input_topic_map = {{"sim-0", "in.broken"}}; });
  m->_step_send_attempts = 2;
  const std::string eid = "e-broken";
  auto ep = add_step(*m, eid, 1, Value(1), 0.0, 0.0);
  streams->failing = {"in.broken"};
  zorvan_test::LogCapture logs;
  // Both step attempts fail; the reset that follows fails on the same
  // stream, and that error reaches the caller.
  EXPECT_THROW(m->_forward_or_reset_for_step(ep, 1, ep->steps.at(1)), zorvan_core::Error);
  EXPECT_NE(logs.text().find("failed 2 times"), std::string::npos);
  // The episode is marked complete even though the reset threw, so a caller that catches the error
  // finds it closed and not open with a lost step.
  EXPECT_TRUE(ep->is_complete);
  // When only the step writes fail, the reset reaches the simulator, which
  // starts a new episode instead of waiting for ever.
  streams->failing = {};
  auto ep2 = add_step(*m, "e-2", 1, Value(1), 0.0, 0.0);
  // Two failures match the two allowed attempts exactly: both step writes fail and the third
  // write, the reset, gets through. One failure fewer would let the retry deliver the step.
  streams->fail_times["in.broken"] = 2;
  m->_forward_or_reset_for_step(ep2, 1, ep2->steps.at(1));
  EXPECT_TRUE(ep2->is_complete);
  auto sent = streams->data_of("in.broken");
  // Failed writes leave no entry behind, so the reset is the only message on the stream.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("type"), Value("reset"));
  // Step 1 counts as dealt with although it was never delivered. The flush after training compares
  // against this number, so it does not send the old step to a simulator that has already been
  // reset.
  EXPECT_EQ(m->_last_forwarded_step_by_episode.at("e-2"), 1);
}

TEST_F(RollshedLearning, PpoSetUpSizesTheMaskFromTheSpaceAndRetriesAFailedBuild) {
  auto m = make();
  auto obs = zorvan_core::Box::make(-1.0, 1.0, {2});
  ASSERT_TRUE(m->_initialize_ppo_with_spaces(obs, zorvan_core::Discrete::make(5)));
  EXPECT_EQ(m->_action_mask_size, 5);
  auto policy = m->ppo_algorithm->get_policy();
  ASSERT_TRUE(policy);
  // The policy does not see the bare observation space. It gets a dict that adds a mask with one
  // entry for each action, so the five actions give a mask of width 5.
  EXPECT_EQ(policy->observation_space()->to_string(),
            "Dict('observation': Box(-1.0, 1.0, (2,), float32), 'action_mask': Box(0, 1, (5,), int8))");
  EXPECT_EQ(m->ppo_algorithm->config().get("num_sgd_iter"), Value(2));  // the user's value over the default 10
  EXPECT_EQ(m->ppo_algorithm->config().model.get("fcnet_hiddens"), Value::list({8}));

  // A space without `n` has a mask of one entry.
  auto md = make([](RollshedSettings& s) { s.rollhouse_id = "md"; });
  ASSERT_TRUE(md->_initialize_ppo_with_spaces(obs, zorvan_core::MultiDiscrete::make({2, 3})));
  EXPECT_EQ(md->_action_mask_size, 1);

  // A failed set-up switches training off for the life of the manager.
  auto bad = make([](RollshedSettings& s) { s.ppo_config = Value::dict({{"num_sgd_iter", "many"}}); });
  zorvan_test::LogCapture logs;
  // A failed set-up is reported through the return value and the log, not by an exception, so a
  // caller that ignores the result would carry on without an algorithm.
  EXPECT_FALSE(bad->_initialize_ppo_with_spaces(obs, zorvan_core::Discrete::make(2)));
  // The error's text, then for its traceback the error's readable type and text.
  EXPECT_NE(logs.text().find("Failed to initialize PPO algorithm with spaces: " + kBadSgdIter + "\n" +
                             "zorvan_core::ValueError: " + kBadSgdIter),
            std::string::npos)
      << logs.text();
  EXPECT_FALSE(bad->enable_ppo_training);
  EXPECT_FALSE(bad->ppo_algorithm);
  Value step = zorvan_test::combined("e", 0, zorvan_test::sim_half("e", 0, 0.1), zorvan_test::skill_half("e", 0, 1, 0.0, 0.1));
  bad->action_space = zorvan_core::Discrete::make(2);
  // The bad entry is replaced and an action space is supplied, so a second attempt would no longer
  // meet the old error. The set-up still stays off, because the first failure cleared
  // enable_ppo_training, and the single log line shows that nothing was tried again.
  bad->ppo_config = Value::dict({{"fcnet_hiddens", Value::list({8})}});
  bad->_maybe_init_ppo_from_first_step(step);
  EXPECT_FALSE(bad->_ppo_initialized);
  EXPECT_EQ(count_of(logs.text(), "Failed to initialize PPO algorithm"), 1u) << logs.text();

  auto plain = make([](RollshedSettings& s) {
    s.rollhouse_id = "plain";
    s.ppo_config = Value::dict({{"num_sgd_iter", "many"}});
  });
  plain->_initialize_ppo();  // the set-up without spaces
  // The capture still holds the earlier failure. The colon straight after "algorithm" tells this
  // message from that one, which continues with "with spaces".
  EXPECT_NE(logs.text().find("Failed to initialize PPO algorithm: "), std::string::npos);
  EXPECT_FALSE(plain->enable_ppo_training);
}

TEST_F(RollshedLearning, AFailingStreamStopsTheInitialModelUpdate) {
  auto m = make([](RollshedSettings& s) { s.model_update_topics = {"mu.a", "mu.broken", "mu.c"}; });
  ASSERT_TRUE(m->_initialize_ppo_with_spaces(zorvan_core::Box::make(-1.0, 1.0, {2}), zorvan_core::Discrete::make(2)));
  m->_ppo_initialized = true;
  streams->failing = {"mu.broken"};
  EXPECT_THROW(m->_publish_initial_model_if_needed(), std::exception);
  // The flag is set only when the whole round has succeeded. The topic before the broken one has
  // its update by then, and nothing takes it back.
  EXPECT_FALSE(m->_initial_model_published);
  EXPECT_EQ(streams->entries_of("mu.a").size(), 1u);
  EXPECT_TRUE(streams->entries_of("mu.c").empty());  // stopped at the failing stream
}

TEST_F(RollshedLearning, CheckpointsGetTheirOwnFoldersAndNoEmptyOnes) {
  auto m = make();
  EXPECT_FALSE(m->_save_checkpoint());  // no algorithm: nothing created
  EXPECT_FALSE(std::filesystem::exists(m->checkpoint_dir));
  m->_initialize_ppo_with_spaces(zorvan_core::Box::make(-1.0, 1.0, {2}), zorvan_core::Discrete::make(2));
  // The checkpoint message is looked for at debug level. The level is put back before the first
  // assertion that could leave the test, so a failure here does not change the logging of later
  // tests.
  zorvan_core::set_log_level(spdlog::level::debug);
  zorvan_test::LogCapture logs;
  auto a = m->_save_checkpoint(true);
  auto b = m->_save_checkpoint();
  zorvan_core::set_log_level(spdlog::level::info);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // two saves within one second do not share a folder
  // Every save logs as the bootstrap one.
  EXPECT_NE(logs.text().find("Saved bootstrap policy checkpoint: " + *a), std::string::npos) << logs.text();
  EXPECT_NE(logs.text().find("Saved bootstrap policy checkpoint: " + *b), std::string::npos) << logs.text();
  EXPECT_EQ(std::filesystem::path(*a).parent_path(), std::filesystem::path(m->checkpoint_dir));
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // that the folder name begins with this prefix.
  EXPECT_EQ(std::filesystem::path(*a).filename().string().rfind("policy_checkpoint_", 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(*b) / "checkpoint.json"));
}

TEST_F(RollshedLearning, ModelUpdateGoesToEveryTopicInOrderAndStopsAtAFailingOne) {
  auto m = make([](RollshedSettings& s) { s.model_update_topics = {"mu.a", "mu.c"}; });
  m->_publish_model_update("/ck/1");
  for (const char* t : {"mu.a", "mu.c"}) {
    SCOPED_TRACE(t);
    auto e = streams->entries_of(t);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(*e[0].field("correlation_id"), "update-model-/ck/1");
    // An update is meant for whoever reads the topic, so unlike a reset it carries no simulator id
    // in its envelope.
    EXPECT_FALSE(e[0].field("unique_id"));
    EXPECT_EQ(streams->data_of(t)[0], Value::dict({{"type", "update_model"}, {"model_uri", "/ck/1"}}));
  }
  auto f = make([](RollshedSettings& s) {
    // Both managers write to the same fake streams, so this one uses topic names of its own to
    // keep its entry counts apart from those above.
    s.rollhouse_id = "f";
    s.model_update_topics = {"mf.a", "mf.broken", "mf.c"};
  });
  streams->failing = {"mf.broken"};
  zorvan_test::LogCapture logs;
  EXPECT_THROW(f->_publish_model_update("/ck/2"), std::exception);
  EXPECT_EQ(streams->entries_of("mf.a").size(), 1u);
  EXPECT_TRUE(streams->entries_of("mf.c").empty());
  EXPECT_NE(logs.text().find("Error publishing message: "), std::string::npos);
}

TEST_F(RollshedLearning, TrainingPassOutcomes) {
  auto m = make();
  // Training is asked for before the set-up, so the status is "disabled". After the set-up the
  // same empty list gives a message about missing episodes, which lets a caller tell the two
  // situations apart.
  EXPECT_EQ(m->_perform_ppo_training({}).at("status"), Value("disabled"));
  m->_initialize_ppo_with_spaces(zorvan_core::Box::make(-1.0, 1.0, {2}), zorvan_core::Discrete::make(2));
  EXPECT_EQ(m->_perform_ppo_training({}).at("message"), Value("No valid episodes for training"));
  // Two episodes, the first truncated; a row without action still supplies
  // the next observation of the row before it.
  auto e1 = add_step(*m, "ep-a", 0, Value(1), 1.0, 0.1);
  add_step(*m, "ep-a", 1, Value(0), 1.0, 0.2, false, true);
  auto e2 = add_step(*m, "ep-b", 0, Value(1), 0.5, -0.1);
  add_step(*m, "ep-b", 1, Value(1), 0.5, -0.2, true);
  e2->add_skill_data(2, Value::dict({{"result", Value::dict({{"policy_observation", Value::list({0.9, 0.9})}})}}));
  e2->add_sim_data(2, zorvan_test::sim_half("ep-b", 2, 0.9));
  m->training_samples_collected = 4;
  // Both counters start away from zero so that their reset by a successful pass can be seen.
  m->_last_logged_sample_bucket = 3;
  Value r = m->_perform_ppo_training({e1, e2});
  ASSERT_EQ(r.at("status"), Value("success")) << r;
  EXPECT_EQ(r.at("episodes_trained"), Value(2));
  // Each episode gives two samples. The third row of ep-b has an observation but no action, so it
  // is not counted.
  EXPECT_EQ(r.at("samples_trained"), Value(4));
  EXPECT_FALSE(r.contains("message"));
  EXPECT_TRUE(r.at("training_info").is_dict());
  EXPECT_EQ(m->training_samples_collected, 0);
  EXPECT_EQ(m->_last_logged_sample_bucket, 0);

  // Observations of different widths within one episode leave that episode out.
  auto ragged = add_step(*m, "ep-r", 0, Value(1), 0.0, 0.0);
  // The second observation has three values, unlike the first, so the rows cannot be put together
  // into one array.
  ragged->add_sim_data(1, zorvan_test::sim_half("ep-r", 1, 0.0));
  ragged->add_skill_data(1, Value::dict({{"result", Value::dict({{"action", 0}, {"policy_observation", Value::list({1, 2, 3})}})}}));
  zorvan_test::LogCapture logs;
  Value r2 = m->_perform_ppo_training({ragged, e1});
  EXPECT_EQ(r2.at("status"), Value("success"));
  // The one episode trained is e1, which had already been through the pass above. The pass itself
  // does not leave out steps used before; that happens in the training cycle around it.
  EXPECT_EQ(r2.at("episodes_trained"), Value(1));
  EXPECT_NE(logs.text().find("[PPO training] obs/mask array failed: "), std::string::npos);

  // Observations the policy cannot take fail the pass inside libtorch: the
  // result carries the error's message, not libtorch's C++ backtrace.
  auto wide = std::make_shared<Trailbook>("ep-w");
  // Both observations have three values, so they fit together and get past the check that dropped
  // the ragged episode. The mismatch with the policy's width of 2 shows only when the network
  // runs.
  for (int64_t n = 0; n < 2; ++n) {
    wide->add_sim_data(n, zorvan_test::sim_half("ep-w", n, 0.0));
    wide->add_skill_data(n, Value::dict({{"result", Value::dict({{"action", 0},
                                                                 {"policy_observation", Value::list({1, 2, 3})}})}}));
  }
  Value r3 = m->_perform_ppo_training({wide});
  ASSERT_EQ(r3.at("status"), Value("error")) << r3;
  const std::string message = r3.at("message").as_string();
  EXPECT_FALSE(message.empty());
  for (const char* backtrace : {"Exception raised from", "frame #"}) {
    SCOPED_TRACE(backtrace);
    EXPECT_EQ(message.find(backtrace), std::string::npos) << message;
  }
  EXPECT_NE(logs.text().find("Error during PPO training: " + message + "\nc10::"), std::string::npos) << logs.text();
}

TEST_F(RollshedLearning, TrainingCycleSavesPublishesAndRestartsCollection) {
  auto skill = std::make_shared<zorvan_core::Skill>("balance", "t.Teacher");
  // Declared before the manager, so it outlives the hook that refers to it.
  std::vector<int64_t> published;  // what the training-result hook was told
  auto m = make([&](RollshedSettings& s) {
    s.ppo_training_samples = 3;
    s.skill = skill;
    s.sim_ids = {"sim-0", "sim-1"};
    s.desired_training_cycles = 2;
    s.on_training_result = [&](int64_t n) {
      published.push_back(n);
      // When the hook is told n, n results must already be on the stream. The result is therefore
      // published first, and a hook may rely on finding it there.
      EXPECT_EQ(streams->data_of("zorvan.ppo.training_results").size(), static_cast<size_t>(n));
    };
  });
  m->_initialize_ppo_with_spaces(zorvan_core::Box::make(-1.0, 1.0, {2}), zorvan_core::Discrete::make(2));
  m->_ppo_initialized = true;
  EXPECT_FALSE(m->_check_ppo_training_trigger());  // below the threshold
  auto done = add_step(*m, "ep-1", 0, Value(1), 1.0, 0.1);
  add_step(*m, "ep-1", 1, Value(0), 1.0, 0.2, true);
  done->mark_complete();
  auto open = add_step(*m, "ep-2", 0, Value(1), 1.0, 0.3);
  // Set by hand because add_step writes straight into the episode record and passes by the
  // manager's counting. The value equals the threshold of 3, which is enough to start a cycle.
  m->training_samples_collected = 3;
  zorvan_test::LogCapture logs;
  ASSERT_TRUE(m->_check_ppo_training_trigger()) << logs.text();
  auto results = streams->data_of("zorvan.ppo.training_results");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].as_dict().keys(), (std::vector<std::string>{"type", "rollhouse_id", "training_result", "timestamp"}));
  const Value& tr = results[0].at("training_result");
  EXPECT_EQ(tr.at("status"), Value("success"));
  const std::string path = tr.at("checkpoint_path").as_string();
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(path) / "balance.onnx")) << logs.text();
  // The manager shares this skill object with the test, so the new checkpoint path can be read
  // here. The same path goes out in the result and in the model update.
  EXPECT_EQ(skill->get_checkpoint_uri(), path);
  EXPECT_EQ(streams->data_of("zorvan.sim.observations").back(), Value::dict({{"type", "update_model"}, {"model_uri", path}}));
  EXPECT_FALSE(m->episodes.count("ep-1"));  // trained and complete: gone
  EXPECT_TRUE(m->episodes.count("ep-2"));   // still in progress: kept
  EXPECT_EQ(m->_ppo_updates_completed, 1);
  EXPECT_FALSE(m->_training_in_progress);
  EXPECT_NE(logs.text().find("Training (1/2)"), std::string::npos);
  // The open episode's newest step was forwarded, so no simulator was reset.
  EXPECT_EQ(m->_last_forwarded_step_by_episode["ep-2"], 0);

  // desired_training_cycles only labels the reports: the third cycle trains too.
  m->episodes["ep-2"]->mark_complete();
  // The first cycle trained the complete ep-1 and left out the open ep-2, whose one step is
  // therefore still unused. Without an unused step this cycle would have nothing to train on.
  m->training_samples_collected = 3;
  EXPECT_TRUE(m->_check_ppo_training_trigger());
  EXPECT_EQ(m->_ppo_updates_completed, 2);
  add_step(*m, "ep-4", 0, Value(1), 1.0, 0.1);
  // Well above the threshold of 3, yet it starts a single cycle: the count of completed updates
  // goes from 2 to 3.
  m->training_samples_collected = 10;
  EXPECT_TRUE(m->_check_ppo_training_trigger()) << logs.text();
  EXPECT_EQ(m->_ppo_updates_completed, 3);
  EXPECT_NE(logs.text().find("Training (3/2)"), std::string::npos) << logs.text();
  EXPECT_EQ(logs.text().find("Desired training cycles"), std::string::npos) << logs.text();
  EXPECT_EQ(published, (std::vector<int64_t>{1, 2, 3}));
}

// With no complete episode a cycle trains the ones in progress and keeps
// them; a later cycle trains only the steps they got since.
TEST_F(RollshedLearning, AnEpisodeTrainedInProgressIsNotTrainedAgain) {
  auto m = make([](RollshedSettings& s) { s.ppo_training_samples = 2; });
  m->_initialize_ppo_with_spaces(zorvan_core::Box::make(-1.0, 1.0, {2}), zorvan_core::Discrete::make(2));
  m->_ppo_initialized = true;
  auto ep = add_step(*m, "ep-1", 0, Value(1), 1.0, 0.1);
  add_step(*m, "ep-1", 1, Value(0), 1.0, 0.2);
  // Reads the newest published result on each call, so the same check can follow each cycle.
  const auto trained = [&] { return streams->data_of("zorvan.ppo.training_results").back().at("training_result"); };
  m->training_samples_collected = 2;
  ASSERT_TRUE(m->_check_ppo_training_trigger());
  EXPECT_EQ(trained().at("samples_trained"), Value(2));
  EXPECT_TRUE(m->episodes.count("ep-1"));  // still in progress: kept
  // Its two trained steps give nothing more: only the new ones train.
  add_step(*m, "ep-1", 2, Value(1), 1.0, 0.3);
  // A half delivered again rebuilds its step; the step stays trained.
  ep->add_skill_data(1, zorvan_test::skill_half("ep-1", 1, Value(0), 1.0, 0.2));
  add_step(*m, "ep-1", 3, Value(0), 1.0, 0.4, true);
  ep->mark_complete();
  m->training_samples_collected = 2;
  ASSERT_TRUE(m->_check_ppo_training_trigger());
  // Only steps 2 and 3 count. Had the repeated half made step 1 fresh again, the result would be
  // 3, and 4 if step 0 had come back too.
  EXPECT_EQ(trained().at("samples_trained"), Value(2));
  EXPECT_EQ(trained().at("episodes_trained"), Value(1));
  EXPECT_FALSE(m->episodes.count("ep-1"));
  // An episode whose every sample is trained is no candidate for a cycle.
  auto done = add_step(*m, "ep-2", 0, Value(1), 1.0, 0.1);
  zorvan_train::networking::rollshed::mark_trained(*done);
  // With no unused sample left the answer is no, even though the record still holds its step with
  // an action and an observation.
  EXPECT_FALSE(m->_episode_has_policy_samples(*done));
}

TEST_F(RollshedLearning, FailedCycleDropsItsTrainedEpisodesAndThrottlesItsWarning) {
  auto m = make([](RollshedSettings& s) { s.ppo_training_samples = 1; });
  m->_initialize_ppo_with_spaces(zorvan_core::Box::make(-1.0, 1.0, {2}), zorvan_core::Discrete::make(2));
  // Every step lacks an observation: the pass fails with "No valid episodes".
  auto ep = std::make_shared<Trailbook>("ep-x");
  // The halves are written by hand because add_step would supply an observation. The episode must
  // then also be entered in the manager's three tables, as add_step does for a new id.
  ep->add_sim_data(0, Value::dict({{"sim_id", "sim-0"}, {"note", 1}}));
  ep->add_skill_data(0, Value::dict({{"action", 1}}));
  ep->mark_complete();
  m->episodes["ep-x"] = ep;
  m->episode_order.push_back("ep-x");
  m->_episode_sim_id["ep-x"] = "sim-0";
  zorvan_test::LogCapture logs;
  m->training_samples_collected = 1;
  EXPECT_FALSE(m->_check_ppo_training_trigger());
  // The failed pass's complete episode goes: it would fail every later cycle.
  EXPECT_FALSE(m->episodes.count("ep-x"));
  // A failed cycle also sets the count back to zero, so the next one has to wait for new samples
  // instead of starting again at once.
  EXPECT_EQ(m->training_samples_collected, 0);
  // A second failing cycle in the same 5 s does not log the same reason again.
  auto again = std::make_shared<Trailbook>("ep-y");
  again->add_sim_data(0, Value::dict({{"sim_id", "sim-0"}, {"note", 1}}));
  again->add_skill_data(0, Value::dict({{"action", 1}}));
  again->mark_complete();
  m->episodes["ep-y"] = again;
  m->episode_order.push_back("ep-y");
  m->_episode_sim_id["ep-y"] = "sim-0";
  m->training_samples_collected = 1;
  EXPECT_FALSE(m->_check_ppo_training_trigger());
  const std::string text = logs.text();
  const std::string line = "PPO training trigger failed: status=failed message=No valid episodes for training";
  // If the first and the last hit are at the same place, the line does not occur twice.
  EXPECT_EQ(text.find(line), text.rfind(line));  // logged once within 5 seconds
  // Only the log line is held back. Both failed cycles publish their result, so a reader of the
  // results topic learns of each one.
  EXPECT_EQ(streams->data_of("zorvan.ppo.training_results").size(), 2u);
}

TEST_F(RollshedLearning, HoldingManyEpisodesDoesNotTrainBeforeTheSampleTarget) {
  auto m = make([](RollshedSettings& s) {
    s.ppo_training_samples = 1000;
    s.max_episodes_in_memory = 2;
  });
  m->_initialize_ppo_with_spaces(zorvan_core::Box::make(-1.0, 1.0, {2}), zorvan_core::Discrete::make(2));
  for (const char* id : {"a", "b", "c"}) add_step(*m, id, 0, Value(1), 1.0, 0.1)->mark_complete();
  m->training_samples_collected = 3;
  // Three complete episodes exceed the limit of 2, but the 3 samples are far below 1000, and only
  // the sample count decides.
  EXPECT_FALSE(m->_check_ppo_training_trigger());
  EXPECT_EQ(m->episodes.size(), 3u);  // stored only: it bounds nothing
}

TEST_F(RollshedLearning, TriggerDecisionTable) {
  struct Case {
    const char* name;
    int64_t total;
    std::map<int64_t, int64_t> groups;
    std::optional<int64_t> target;
    bool ready;
  };
  // Without group counters the total decides, and 4000 itself is enough while 3999 is not. With
  // counters and a target, each group has to reach the target: 50 and 49 against 50 is not ready,
  // and the total of 0 does not matter. The last row has a target but no counters, so the total
  // decides again.
  const std::vector<Case> cases = {
      {"total below", 3999, {}, std::nullopt, false},
      {"total at", 4000, {}, std::nullopt, true},
      {"groups one short", 0, {{1, 50}, {2, 49}}, 50, false},
      {"groups at target", 0, {{1, 50}, {2, 50}}, 50, true},
      {"empty group table: total decides", 4000, {}, 50, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = make([&](RollshedSettings& s) {
      s.training_sample_group_map = {{"sim-0", 1}, {"sim-1", 2}};
      s.training_sample_group_target = c.target;
      s.max_episodes_in_memory = 0;
    });
    m->_initialize_ppo_with_spaces(zorvan_core::Box::make(-1.0, 1.0, {2}), zorvan_core::Discrete::make(2));
    m->training_samples_collected = c.total;
    // Replaces the zeroed counters that the constructor made from the map, so a row with an empty
    // table really runs without groups.
    m->training_samples_by_group = c.groups;
    zorvan_test::LogCapture logs;
    // The return value would not help here: the manager holds no episodes, so a cycle that starts
    // cannot train either. The log line checked below tells a started cycle from one that was not
    // due.
    m->_check_ppo_training_trigger();
    // A cycle that starts without trainable episodes says so.
    EXPECT_EQ(logs.text().find("no trainable episodes") != std::string::npos, c.ready);
    // The flag must be down again even when a cycle started and found nothing to train, otherwise
    // it would still report training in progress.
    EXPECT_FALSE(m->_training_in_progress);
  }
}

}  // namespace
