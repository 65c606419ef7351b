// The legacy episode manager's intake on in-memory streams: simulator and
// skill halves, whole steps in training-only mode, the complete-step
// handling with its counters, topic counters and rates, the stale-episode
// cleanup and the statistics.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "rollshed_fixtures.h"
#include "support/test_helpers.h"
#include "zorvan_train/networking/rollshed.h"

namespace {

using zorvan_core::Value;
using zorvan_train::networking::EventMessage;
using zorvan_train::networking::RollhouseEventBase;
using zorvan_train::networking::RollshedSettings;

// The tests hand messages straight to a manager's handlers, then check its counters, its episode
// maps, its log and what reached the in-memory streams. Builders from the fixtures supply the
// message bodies, and `msg` wraps them all under one fixed message id, so a repeated step is
// recognisable only by its episode and step number. The fixture creates connected managers with
// training off unless a test turns it on. Later tests bypass the handlers and fill the episode
// maps themselves, to control ages or to have enough data for a training pass.
EventMessage msg(Value data) {
  EventMessage m;
  m.message_id = "1-0";
  m.data = std::move(data);
  return m;
}

class RollshedIntake : public ::testing::Test {
 protected:
  // Debug level lets the log checks see debug lines as well; teardown sets the level to info.
  void SetUp() override { zorvan_core::set_log_level(spdlog::level::debug); }
  void TearDown() override { zorvan_core::set_log_level(spdlog::level::info); }
  std::unique_ptr<RollhouseEventBase> make(std::function<void(RollshedSettings&)> tweak = {}) {
    auto s = zorvan_test::small_settings(streams, dir.file("ckpt"));
    s.enable_ppo_training = false;
    // Runs after the defaults, so a test can turn training back on, and before construction,
    // because the manager takes the settings over.
    if (tweak) tweak(s);
    auto m = std::make_unique<RollhouseEventBase>(std::move(s));
    m->connect();
    return m;
  }
  // Shared by all managers a test makes. As a fixture member it outlives the managers, which are
  // locals of the test body.
  std::shared_ptr<zorvan_test::FakeStreams> streams = std::make_shared<zorvan_test::FakeStreams>();
  zorvan_test::TempDir dir{"rollshed"};
};

TEST_F(RollshedIntake, HalvesPairPublishAndForwardOnce) {
  auto m = make();
  const std::string eid = m->_send_reset("sim-0");
  m->process_message(msg(zorvan_test::sim_half(eid, 0, 0.1)));
  // One half alone is not a step; the count moves only when the skill half arrives.
  EXPECT_EQ(m->_total_steps_collected, 0);
  m->_handle_skill_action_message(msg(zorvan_test::skill_half(eid, 0, 1, 1.0, 0.1)));
  EXPECT_EQ(m->_total_steps_collected, 1);
  auto published = streams->data_of("zorvan.episodes");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].at("_processed"), Value(true));
  // The correlation id is the episode id, a dash and the step number, here step 0.
  EXPECT_EQ(*streams->entries_of("zorvan.episodes")[0].field("correlation_id"), eid + "-0");
  // Only the newest input is checked, since the reset sent above may precede the forwarded action.
  EXPECT_EQ(streams->data_of("zorvan.sim.input").back().at("action"), Value(1));
  // A repeated half pairs again but is handled once.
  zorvan_test::LogCapture logs;
  m->process_message(msg(zorvan_test::sim_half(eid, 0, 0.1)));
  EXPECT_EQ(m->_total_steps_collected, 1);
  EXPECT_NE(logs.text().find("Skipping already-processed step"), std::string::npos);
  // The batch count must also stay at 1, or a redelivery would bring the end of a batch nearer
  // without new data.
  EXPECT_EQ(m->current_batch_steps, 1);
}

TEST_F(RollshedIntake, MessagesThatAreNotStepsOrLackIdsStoreNothing) {
  auto m = make();
  zorvan_test::LogCapture logs;
  struct Case {
    const char* name;
    Value data;
    const char* log;
  };
  // The cases follow the order of the checks: a wrong type is ignored before the ids are looked
  // at, an empty id is reported as missing, and a numeric id ends in the error path. The handler
  // must survive each of them, as the same manager takes the next case.
  const std::vector<Case> sim_cases = {
      {"reset copy", Value::dict({{"type", "reset"}, {"episode_id", "e"}}), "Ignoring non-step sim message"},
      {"update_model", Value::dict({{"type", "update_model"}, {"model_uri", "/x"}}), "Ignoring non-step sim message"},
      {"empty id", Value::dict({{"type", "step"}, {"episode_id", ""}, {"step_number", 1}}), "Missing episode_id or step_number in sim observation"},
      {"numeric id", Value::dict({{"type", "step"}, {"episode_id", 5}, {"step_number", 1}}), "Error processing sim observation message: "},
      {"empty reply", Value::dict({{"type", "action_space_info_response"}, {"result", Value::dict()}}), "action_space_info_response missing result payload."},
  };
  for (const auto& c : sim_cases) {
    SCOPED_TRACE(c.name);
    m->process_message(msg(c.data));
    EXPECT_NE(logs.text().find(c.log), std::string::npos);
  }
  // With no "type" at all, the skill handler treats the message as a non-step even though both ids
  // are present.
  m->_handle_skill_action_message(msg(Value::dict({{"episode_id", "e"}, {"step_number", 1}})));
  EXPECT_NE(logs.text().find("Ignoring non-step skill message"), std::string::npos);
  // A skill half from a simulator this manager does not drive.
  m->_handle_skill_action_message(msg(zorvan_test::skill_half("e9", 1, 1, 0.0, 0.0, "sim-7")));
  EXPECT_TRUE(m->episodes.empty());
  // The reply without a payload must not leave a half-set action space behind.
  EXPECT_FALSE(m->sim_action_space);
}

TEST_F(RollshedIntake, TrainingOnlyCountsARedeliveredStepOnceAndSendsNothing) {
  auto m = make([](RollshedSettings& s) {
    s.training_only = true;
    s.episode_step_topic = "zorvan.episodes";
    s.enable_ppo_training = true;
    // Far above the single step sent here, so no training pass starts and resets the counts.
    s.ppo_training_samples = 1000;
  });
  Value step = zorvan_test::combined("e1", 4, zorvan_test::sim_half("e1", 4, 0.1), zorvan_test::skill_half("e1", 4, 1, 1.0, 0.1));
  step["_processed"] = true;  // as published by the first manager
  // The step comes first nested under "episode_step" and then bare. Both forms must resolve to
  // episode e1, step 4, or the second would count as a new step. The processed mark set above must
  // not make this manager skip the first one.
  m->_handle_episode_step_message(msg(Value::dict({{"episode_step", step}})));
  m->_handle_episode_step_message(msg(step));  // the same step again
  EXPECT_EQ(m->_total_steps_collected, 1);
  EXPECT_EQ(m->training_samples_collected, 1);
  // No reset was sent from here, so the simulator can only be learned from the step itself.
  EXPECT_EQ(m->_episode_sim_id.at("e1"), "sim-0");
  EXPECT_EQ(streams->length("zorvan.sim.input"), 0);
  EXPECT_EQ(streams->length("zorvan.sim.observations"), 0);
  // The step stream carries only the initial model (its default update topic).
  for (const auto& d : streams->data_of("zorvan.episodes")) EXPECT_EQ(d.at("type"), Value("update_model"));
}

TEST_F(RollshedIntake, GroupSamplingCapsEachGroup) {
  auto m = make([](RollshedSettings& s) {
    s.enable_ppo_training = true;
    s.ppo_training_samples = 1000000;
    s.sim_ids = {"sim-0", "sim-1", "sim-2"};
    // sim-2 is left out on purpose, to cover a simulator without a group.
    s.training_sample_group_map = {{"sim-0", 3}, {"sim-1", 4}};
    s.training_sample_group_target = 2;
  });
  for (int i = 0; i < 3; ++i) {
    // A new episode for each round keeps step 0 from being dropped as a repeat, so only the group
    // cap can hold back the third sample.
    const std::string e = "g" + std::to_string(i);
    m->process_message(msg(zorvan_test::sim_half(e, 0, 0.1, false, false, "sim-0")));
    m->_handle_skill_action_message(msg(zorvan_test::skill_half(e, 0, 1, 1.0, 0.1, "sim-0")));
  }
  m->process_message(msg(zorvan_test::sim_half("h", 0, 0.1, false, false, "sim-2")));
  m->_handle_skill_action_message(msg(zorvan_test::skill_half("h", 0, 1, 1.0, 0.1, "sim-2")));
  EXPECT_EQ(m->training_samples_by_group.at(3), 2);  // the third sample of group 3 counts nowhere
  // Grouped samples are kept out of this total: three steps from sim-0 add nothing, and the one
  // from sim-2 makes it 1.
  EXPECT_EQ(m->training_samples_collected, 1);       // a step without a group counts in total
  // The group and its target travel with the published step, so a reader of the stream can see
  // them without the map.
  EXPECT_EQ(streams->data_of("zorvan.episodes").front().at("training_sample_group"), Value(3));
  EXPECT_EQ(streams->data_of("zorvan.episodes").front().at("training_sample_group_target"), Value(2));
}

TEST_F(RollshedIntake, TopicCountersAndCycleRates) {
  auto m = make();
  m->publish_message(Value::dict({{"a", 1}}), "", "", "t.b");
  m->publish_message(Value::dict({{"a", 1}}), "", "", "t.a");
  m->publish_message(Value::dict({{"a", 1}}), "", "", "t.a");
  auto rows = m->_get_cycle_topic_rates(0.0);  // below 1 ms counts as 1 ms
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(std::get<0>(rows[0]), "t.a");
  // Two messages over the 1 ms floor give 2 / 0.001 = 2000 per second.
  EXPECT_DOUBLE_EQ(std::get<1>(rows[0]), 2000.0);
  auto again = m->_get_cycle_topic_rates(2.0);
  // Each call measures from the one before it. Nothing was published in between, so the rate is 0
  // / 2.0 = 0, but the topic keeps its row.
  EXPECT_DOUBLE_EQ(std::get<1>(again[0]), 0.0);
  auto off = make([](RollshedSettings& s) { s.enable_queue_metrics = false; });
  off->publish_message(Value::dict(), "", "", "t.a");
  EXPECT_TRUE(off->_topic_counters.empty());
  EXPECT_TRUE(off->_get_cycle_topic_rates(1.0).empty());
}

TEST_F(RollshedIntake, CleanupDropsOldCompleteEpisodesAndOpenOnesOnlyWhenAskedAndIdle) {
  struct Case {
    const char* id;
    double age;   // since creation
    double idle;  // since the last update
    bool complete;
    bool kept_by_default;
    bool kept_with_limit;  // incomplete_episode_timeout 100
  };
  const std::vector<Case> cases = {{"old-complete", 20, 20, true, false, false},
                                   {"long-live-open", 200, 1, false, true, true},
                                   {"ancient-idle-open", 200, 200, false, true, false},
                                   {"fresh-complete", 1, 1, true, true, true}};
  // A limit of 0 turns off the removal of open episodes; 100 removes those idle for longer than
  // that. Complete episodes follow the 10 second timeout in both rounds.
  for (double limit : {0.0, 100.0}) {
    SCOPED_TRACE(limit);
    auto m = make([&](RollshedSettings& s) {
      s.episode_timeout = 10.0;
      s.incomplete_episode_timeout = limit;
    });
    const double now = zorvan_train::networking::rollshed::now_seconds();
    for (const auto& c : cases) {
      auto ep = std::make_shared<zorvan_train::networking::rollshed::Trailbook>(c.id);
      ep->created_at = now - c.age;
      // Idle time is set apart from age because it decides for open episodes: one created 200
      // seconds ago but updated 1 second ago stays, while one idle for 200 goes.
      ep->last_updated = now - c.idle;
      ep->is_complete = c.complete;
      // The manager tracks an episode in three places. They are filled by hand here, so they must
      // agree before the cleanup runs.
      m->episodes[c.id] = ep;
      m->episode_order.push_back(c.id);
      m->_episode_sim_id[c.id] = "sim-0";
    }
    m->_cleanup_old_episodes();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.id);
      const bool kept = limit > 0 ? c.kept_with_limit : c.kept_by_default;
      EXPECT_EQ(m->episodes.count(c.id) == 1, kept);
      // The simulator entry must go with its episode, or the map would keep growing with ids that
      // no longer exist.
      EXPECT_EQ(m->_episode_sim_id.count(c.id) == 1, kept);
    }
  }
}

TEST_F(RollshedIntake, EpisodeStatistics) {
  auto m = make([](RollshedSettings& s) {
    s.enable_ppo_training = true;
    s.ppo_training_samples = 2;
    s.desired_training_cycles = 0;
  });
  Value st = m->get_episode_stats();
  // Keys are compared as a list, so their order is part of what is checked, not just their
  // presence.
  EXPECT_EQ(st.as_dict().keys(), (std::vector<std::string>{"total_episodes", "total_steps_collected", "episode_ids",
                                                            "episode_details", "batch_stats", "desired_training_cycles",
                                                            "ppo_training_stats", "throughput"}));
  // Before the first step all figures are plain zeros, with no division by an elapsed time of
  // zero.
  EXPECT_EQ(st.at("throughput"), Value::dict({{"steps_per_second", 0.0}, {"total_steps", 0}, {"elapsed_seconds", 0.0}}));
  m->training_samples_collected = 5;
  st = m->get_episode_stats();
  // Five samples against a target of 2 would leave -3; the remainder is held at 0.
  EXPECT_EQ(st.at("ppo_training_stats").at("samples_remaining"), Value(0));
  EXPECT_EQ(st.at("desired_training_cycles"), Value(0));
  auto off = make();
  EXPECT_EQ(off->get_episode_stats().at("ppo_training_stats"),
            Value::dict({{"enabled", false}, {"reason", "PPO training disabled or Ray RLlib not available"}}));
}

TEST_F(RollshedIntake, StatisticsAnswerWhileATrainingCycleRuns) {
  auto m = make([](RollshedSettings& s) {
    s.enable_ppo_training = true;
    s.ppo_training_samples = 1;
    // Replaces the small network so that the pass lasts long enough to be observed: two layers of
    // 256 units and 20 passes over 10 x 100 = 1000 steps.
    s.ppo_config = Value::dict({{"fcnet_hiddens", Value::list({256, 256})}, {"num_sgd_iter", 20}, {"sgd_minibatch_size", 64}});
  });
  // The spaces are given directly, as no simulator answers here. They must fit the data below: two
  // observation values, and actions n % 2, which are 0 or 1.
  m->_initialize_ppo_with_spaces(zorvan_core::Box::make(-1.0, 1.0, {2}), zorvan_core::Discrete::make(2));
  for (int e = 0; e < 10; ++e) {
    auto ep = std::make_shared<zorvan_train::networking::rollshed::Trailbook>("ep" + std::to_string(e));
    for (int n = 0; n < 100; ++n) {
      ep->add_sim_data(n, zorvan_test::sim_half(ep->episode_id, n, 0.01 * n));
      ep->add_skill_data(n, zorvan_test::skill_half(ep->episode_id, n, n % 2, 1.0, 0.01 * n));
    }
    ep->mark_complete();
    m->episodes[ep->episode_id] = ep;
    m->episode_order.push_back(ep->episode_id);
    m->_episode_sim_id[ep->episode_id] = "sim-0";
  }
  // Reaches the threshold of 1 by hand, because the episodes were added without passing through
  // the counting handlers.
  m->training_samples_collected = 1;
  // The async policy forces a separate thread; a deferred call would not start until `get`. If the
  // wait below fails, the future's destructor still waits for the pass before the manager is
  // destroyed.
  auto cycle = std::async(std::launch::async, [&] { return m->_check_ppo_training_trigger(); });
  ASSERT_TRUE(zorvan_test::eventually([&] {
    // The flag is read under the manager's own lock, which is released before the statistics are
    // requested.
    std::lock_guard lk(m->training_lock);
    return m->_training_in_progress;
  }));
  const auto t0 = std::chrono::steady_clock::now();
  Value st = m->get_episode_stats();
  const auto took = std::chrono::steady_clock::now() - t0;
  // Polls without waiting, and has to come before `get`, which blocks until the pass has ended.
  const bool still_training = cycle.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  EXPECT_TRUE(cycle.get());
  EXPECT_TRUE(still_training);  // the answer came while the pass ran
  EXPECT_LT(took, std::chrono::milliseconds(200));
  EXPECT_EQ(st.at("total_episodes"), Value(10));
}

}  // namespace
