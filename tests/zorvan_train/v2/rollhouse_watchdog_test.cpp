// The episode manager keeps every simulator going, on a real redis-server
// with a clock of the test's own: the step whose completion starts a
// training cycle still gets its command, a simulator whose command goes
// unanswered (or whose answer no command follows) is warned about and
// reset, its episode's samples are reported as dropped, an honestly slow
// one is waited for (the bound follows its own answer times), a reply one
// simulator gets wrong costs only that simulator, and a second manager on
// the same consumer group is refused naming the first.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>

#include "support/redis_server.h"
#include "support/test_helpers.h"
#include "zorvan_core/events/event_message.h"
#include "zorvan_core/events/stream_client.h"
#include "zorvan_core/skill.h"
#include "zorvan_core/spaces.h"
#include "zorvan_train/v2/rollhouse.h"

namespace zorvan_train::v2 {
namespace {

namespace ev = zorvan_core::events;
using zorvan_core::Value;

Value sim_half(const std::string& episode, int64_t step, const std::string& sim) {
  return Value::dict({{"type", "step_response"},
                      {"episode_id", episode},
                      {"step_number", step},
                      {"sim_id", sim},
                      {"result", Value::dict({{"sim_sensors", Value::dict()},
                                              {"reward", 1.0},
                                              {"sim_terminated", false},
                                              {"truncated", false}})}});
}

Value skill_half(const std::string& episode, int64_t step, const std::string& sim, bool ends = false) {
  const double x = 0.01 * static_cast<double>(step);
  return Value::dict({{"type", "step"},
                      {"episode_id", episode},
                      {"step_number", step},
                      {"sim_id", sim},
                      {"result", Value::dict({{"action", step % 2},
                                              {"sensors_filtered", Value::dict({{"observation", Value::list({x, x, x, x})},
                                                                                {"action_mask", Value::list({1.0, 1.0})}})},
                                              {"teacher_reward", 1.0},
                                              {"teacher_success", false},
                                              {"teacher_terminated", ends},
                                              {"truncated", ends},
                                              {"policy_observation", Value::list({x, x, x, x})}})}});
}

ev::EventMessage msg(const Value& data) {
  ev::EventMessage m;
  m.message_id = "1-0";
  m.data = data;
  return m;
}

class RollhouseWatchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    RollhouseOptions o;
    o.rollhouse_id = "rh-1";
    o.redis_url = redis.url();
    o.sim_input_topic = "t.sim.input";
    o.output_topic = "t.episodes";
    o.model_update_topic = "t.model_update";
    o.ppo_config = Value::dict({{"fcnet_hiddens", Value::list({8, 8})},
                                {"num_sgd_iter", 2},
                                {"sgd_minibatch_size", 8},
                                {"train_batch_size", 16}});
    o.batch_size = 1;
    o.ppo_training_samples = 1000000;
    o.checkpoint_dir = (dir.path() / "checkpoints").string();
    o.observation_space = zorvan_core::Box::make(-5, 5, {4});
    o.action_space = zorvan_core::Discrete::make(2);
    o.skill = std::make_shared<zorvan_core::Skill>("balance", "cartpole.BalanceTeacher");
    o.sim_command_timeout = 2.0;
    o.clock = [this] { return t; };
    rollhouse = std::make_unique<RollhouseEventBase>(o);
    rollhouse->connect();
    ASSERT_TRUE(rollhouse->_ppo_initialized);
  }

  std::vector<Value> commands_for(const std::string& sim) {
    std::vector<Value> out;
    for (const auto& e : client.range("t.sim.input")) {
      Value c = ev::EventMessage::from_entry(e).data;
      if (c.get("sim_id") == Value(sim)) out.push_back(c);
    }
    return out;
  }
  int64_t resets_of(const std::string& sim) {
    int64_t n = 0;
    for (const auto& c : commands_for(sim)) n += c.at("type") == Value("reset");
    return n;
  }
  // The episode the simulator's last command is for.
  std::string current_episode(const std::string& sim) { return commands_for(sim).back().at("episode_id").as_string(); }
  void sim(const Value& half) { rollhouse->process_message(msg(half)); }
  void skill(const Value& half) { rollhouse->_handle_skill_action_message(msg(half)); }

  zorvan_test::RedisServer redis;
  ev::StreamClient client{ev::RedisUrl::parse(redis.url())};
  zorvan_test::TempDir dir{"rollhouse-watchdog"};
  double t = 1000.0;
  std::unique_ptr<RollhouseEventBase> rollhouse;
};

// The training cycle that a step's completion starts drops the episodes in
// progress; the simulator of the step that started it still waits on that
// step and gets its command, the simulator of a trained episode gets a
// reset, and a step half by half across the cycle still completes (when it
// ends its episode, that is what resets the simulator).
TEST_F(RollhouseWatchdog, TheStepThatStartsATrainingCycleStillGetsItsCommand) {
  rollhouse->send_reset_to_sim("s1");
  rollhouse->send_reset_to_sim("s2");
  rollhouse->send_reset_to_sim("s3");
  const std::string done = current_episode("s2"), going = current_episode("s1"), ending = current_episode("s3");
  // s3's last step: its simulator half is in before the cycle, the skill
  // half that ends the episode comes after it.
  sim(sim_half(ending, 0, "s3"));
  skill(skill_half(ending, 0, "s3"));
  sim(sim_half(ending, 1, "s3"));
  for (int64_t i = 0; i < 3; ++i) {
    skill(skill_half(done, i, "s2", i == 2));
    sim(sim_half(done, i, "s2"));
  }
  sim(sim_half(going, 0, "s1"));
  skill(skill_half(going, 0, "s1"));
  sim(sim_half(going, 1, "s1"));
  rollhouse->ppo_training_samples = 6;  // the next completion starts the cycle
  skill(skill_half(going, 1, "s1"));    // the step's last half
  ASSERT_EQ(rollhouse->training_cycle_results.size(), 1u);
  ASSERT_EQ(rollhouse->training_cycle_results[0].at("status"), Value("success"));

  const Value last = commands_for("s1").back();
  EXPECT_EQ(last.at("type"), Value("step"));
  EXPECT_EQ(last.at("episode_id"), Value(going));
  EXPECT_EQ(last.at("step_number"), Value(1));
  EXPECT_EQ(commands_for("s2").back().at("type"), Value("reset"));
  EXPECT_EQ(commands_for("s3").back().at("type"), Value("step"));
  // The step that ends s3's episode completes with the half kept over the
  // cycle, and s3 gets its reset.
  skill(skill_half(ending, 1, "s3", true));
  EXPECT_EQ(commands_for("s3").back().at("type"), Value("reset"));
  // The rest of s1's episode makes a fresh record.
  sim(sim_half(going, 2, "s1"));
  RollhouseEventBase::Guard hold(rollhouse->episode_lock);
  EXPECT_NE(rollhouse->find_episode(going), nullptr);
}

// A simulator whose reset goes unanswered is warned about and reset again,
// less and less often; once it answers, a missing next command is seen as
// well; the samples of the episode it stalled in are dropped and reported.
TEST_F(RollhouseWatchdog, ASilentSimulatorIsWarnedAboutResetAndItsSamplesReportedDropped) {
  zorvan_test::LogCapture logs;
  rollhouse->send_reset_to_sim("s1");
  const std::string first = current_episode("s1");
  t += 1.5;
  rollhouse->check_stalled_sims();
  EXPECT_EQ(rollhouse->stalled_sim_restarts(), 0);

  t += 1.0;  // 2.5 s without an answer
  rollhouse->check_stalled_sims();
  EXPECT_EQ(rollhouse->stalled_sim_restarts(), 1);
  EXPECT_NE(logs.text().find("Simulator s1 has had no answer to its command 'reset' of episode " + first), std::string::npos)
      << logs.text();
  ASSERT_EQ(commands_for("s1").size(), 2u);
  EXPECT_EQ(commands_for("s1").back().at("type"), Value("reset"));

  // Still silent: the bound doubled.
  t += 3.0;
  rollhouse->check_stalled_sims();
  EXPECT_EQ(rollhouse->stalled_sim_restarts(), 1);
  t += 1.5;
  rollhouse->check_stalled_sims();
  EXPECT_EQ(rollhouse->stalled_sim_restarts(), 2);

  // It answers the newest reset; a late answer to an older one makes a
  // record as every simulator half does.
  const std::string newest = current_episode("s1");
  sim(sim_half(first, 0, "s1"));
  sim(sim_half(newest, 0, "s1"));
  skill(skill_half(newest, 0, "s1"));
  {
    RollhouseEventBase::Guard hold(rollhouse->episode_lock);
    ASSERT_NE(rollhouse->find_episode(first), nullptr);
    EXPECT_EQ(rollhouse->find_episode(first)->sim_data.count(0), 1u);
    ASSERT_NE(rollhouse->find_episode(newest), nullptr);
  }
  EXPECT_EQ(commands_for("s1").back().at("type"), Value("step"));
  t += 1.9;
  rollhouse->check_stalled_sims();
  EXPECT_EQ(rollhouse->stalled_sim_restarts(), 2) << "back to the first bound once it answered";

  // The step is answered, but the skill node's half never comes.
  sim(sim_half(newest, 1, "s1"));
  t += 2.5;
  rollhouse->check_stalled_sims();
  EXPECT_EQ(rollhouse->stalled_sim_restarts(), 3);
  EXPECT_NE(logs.text().find("Simulator s1 answered its command 'step 0' of episode " + newest +
                             " but has had no next command"),
            std::string::npos)
      << logs.text();
  {
    RollhouseEventBase::Guard hold(rollhouse->episode_lock);
    ASSERT_NE(rollhouse->find_episode(newest), nullptr);
    EXPECT_TRUE(rollhouse->find_episode(newest)->is_complete);
  }

  // A cycle trains a complete episode of another simulator, not the stalled one.
  rollhouse->send_reset_to_sim("s2");
  const std::string other = current_episode("s2");
  for (int64_t i = 0; i < 3; ++i) {
    skill(skill_half(other, i, "s2", i == 2));
    sim(sim_half(other, i, "s2"));
  }
  rollhouse->ppo_training_samples = 1;
  ASSERT_TRUE(rollhouse->_check_ppo_training_trigger());
  const Value& record = rollhouse->training_cycle_results.back();
  EXPECT_EQ(record.at("samples_counted"), Value(4));
  EXPECT_EQ(record.at("samples_trained"), Value(3));
  EXPECT_EQ(record.at("samples_dropped_in_progress"), Value(0));
  EXPECT_EQ(record.at("samples_dropped_stalled"), Value(1));
  EXPECT_NE(logs.text().find("samples: counted=4 trained=3 dropped=1 (episodes in progress at the trigger=0, "
                             "simulators stalled=1)"),
            std::string::npos)
      << logs.text();
}

// A simulator whose steps get no action is restarted with a back-off of
// its own; while that restart is due the watchdog leaves it alone.
TEST_F(RollhouseWatchdog, ARestartBackingOffIsNoStall) {
  rollhouse->send_reset_to_sim("s1");
  for (int round = 0; round < 2; ++round) {
    const std::string episode = current_episode("s1");
    sim(sim_half(episode, 0, "s1"));
    Value no_action = skill_half(episode, 0, "s1");
    no_action["result"]["action"] = Value();
    skill(no_action);  // the first restart goes at once, the second after a back-off
  }
  const size_t sent = commands_for("s1").size();
  t += 2.5;
  rollhouse->check_stalled_sims();
  EXPECT_EQ(commands_for("s1").size(), sent);
  EXPECT_EQ(rollhouse->stalled_sim_restarts(), 0);
  rollhouse->send_due_restarts();
  EXPECT_EQ(commands_for("s1").size(), sent + 1);
}

// Honestly slow peers: a simulator or skill node that takes many times the
// floor for every answer trains with no reset, its first step included
// (whose speed nothing has measured yet), and every step it answers is
// completed. The bootstrap's probe measured its reset and next-command times.
TEST_F(RollhouseWatchdog, HonestlySlowSimulatorsAndSkillNodesAreNeverReset) {
  struct Case {
    const char* name;
    double sim_s, skill_s;
  };
  // The floor is 2 s here: 6, 20 and 60 s against a 10-s floor, scaled.
  const Case cases[] = {{"sim 3x the floor", 6.0, 0.1},
                        {"sim 10x the floor", 20.0, 0.1},
                        {"sim 30x the floor", 60.0, 0.1},
                        {"skill node 10x the floor", 0.1, 20.0},
                        {"both 30x the floor", 60.0, 60.0}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sim_id = "slow-" + std::to_string(n++);
    const auto wait = [&](double seconds) {  // the run loop's passes meanwhile
      for (double left = seconds; left > 0; left -= 0.5) {
        t += std::min(0.5, left);
        rollhouse->check_stalled_sims();
      }
    };
    rollhouse->note_probe_time(sim_id, c.sim_s + c.skill_s);
    rollhouse->send_reset_to_sim(sim_id);
    const std::string episode = current_episode(sim_id);
    for (int64_t step = 0; step < 4; ++step) {
      wait(c.sim_s);
      sim(sim_half(episode, step, sim_id));
      wait(c.skill_s);
      skill(skill_half(episode, step, sim_id));
      ASSERT_EQ(resets_of(sim_id), 1) << "step " << step;
      EXPECT_EQ(current_episode(sim_id), episode);
    }
    RollhouseEventBase::Guard hold(rollhouse->episode_lock);
    ASSERT_NE(rollhouse->find_episode(episode), nullptr);
    EXPECT_EQ(rollhouse->find_episode(episode)->get_step_count(), 4);
    EXPECT_FALSE(rollhouse->find_episode(episode)->is_complete);
  }
}

// The bound follows each simulator's own answers: 3 times its longest
// recent one, never below the floor, never above the episode time-out; a
// lost command is recovered within it (not before).
TEST_F(RollhouseWatchdog, ALostCommandIsRecoveredWithinItsSimulatorsOwnBound) {
  struct Case {
    const char* name;
    double answer_s, bound_s;
  };
  const Case cases[] = {{"fast: the floor", 0.1, 2.0}, {"slow: 3x its answers", 6.0, 18.0},
                        {"slower than the episode time-out allows", 150.0, 300.0}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sim_id = "s-" + std::to_string(n++);
    rollhouse->note_probe_time(sim_id, 0.1);
    rollhouse->send_reset_to_sim(sim_id);
    const std::string episode = current_episode(sim_id);
    sim(sim_half(episode, 0, sim_id));
    for (int64_t step = 0; step < 3; ++step) {
      skill(skill_half(episode, step, sim_id));
      t += c.answer_s;
      rollhouse->check_stalled_sims();
      sim(sim_half(episode, step + 1, sim_id));
    }
    skill(skill_half(episode, 3, sim_id));  // step 3's command is lost
    EXPECT_DOUBLE_EQ(rollhouse->sim_command_bound(sim_id), c.bound_s);
    t += c.bound_s - 0.5;
    rollhouse->check_stalled_sims();
    EXPECT_EQ(resets_of(sim_id), 1);
    t += 1.0;
    rollhouse->check_stalled_sims();
    EXPECT_EQ(resets_of(sim_id), 2);
    EXPECT_EQ(commands_for(sim_id).back().at("type"), Value("reset"));
  }
}

// A first step that gets no answer is sent again, not reset: a simulator
// that lost it answers the copy and its episode goes on.
TEST_F(RollhouseWatchdog, AFirstStepWithoutAnswerIsSentAgainAndItsEpisodeGoesOn) {
  rollhouse->note_probe_time("s1", 0.1);
  rollhouse->send_reset_to_sim("s1");
  const std::string episode = current_episode("s1");
  sim(sim_half(episode, 0, "s1"));
  skill(skill_half(episode, 0, "s1"));
  t += 2.5;
  rollhouse->check_stalled_sims();
  EXPECT_EQ(rollhouse->stalled_sim_restarts(), 0);
  EXPECT_EQ(rollhouse->resent_sim_commands(), 1);
  const auto sent = commands_for("s1");
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent.back(), sent[sent.size() - 2]) << "the same step command again";
  sim(sim_half(episode, 1, "s1"));
  skill(skill_half(episode, 1, "s1"));
  EXPECT_EQ(commands_for("s1").back().at("step_number"), Value(1));
}

// A reply one simulator gets wrong is refused naming the simulator, the
// field and the entry; its episode closes untrained and it is asked for a
// new one, while a healthy simulator beside it goes on being stepped.
TEST_F(RollhouseWatchdog, AMalformedReplyCostsOnlyItsOwnSimulator) {
  struct Case {
    const char* name;
    bool skill_half;  // the skill node's step result for it, else the simulator's half
    std::function<void(Value&)> spoil;
    const char* field;
  };
  const auto result_of = [](Value& half) -> Value& { return half["result"]; };
  const Case cases[] = {
      {"reward as text", false, [&](Value& h) { result_of(h)["reward"] = Value("1.0"); }, "result.reward"},
      {"NaN reward", false, [&](Value& h) { result_of(h)["reward"] = Value(std::nan("")); }, "result.reward"},
      {"huge reward", false, [&](Value& h) { result_of(h)["reward"] = Value(1e300); }, "result.reward"},
      {"end flag as text", false, [&](Value& h) { result_of(h)["sim_terminated"] = Value("false"); },
       "result.sim_terminated"},
      {"result a list", false, [](Value& h) { h["result"] = Value::list({1, 2}); }, "result"},
      {"sensors a number", false, [&](Value& h) { result_of(h)["sim_sensors"] = Value(3); }, "result.sim_sensors"},
      {"NaN observation", true,
       [&](Value& h) { result_of(h)["policy_observation"] = Value::list({0.0, std::nan(""), 0.0, 0.0}); },
       "result.policy_observation"},
      {"text in the observation", true,
       [&](Value& h) { result_of(h)["policy_observation"] = Value::list({"0.1", 0.0, 0.0, 0.0}); },
       "result.policy_observation"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zorvan_test::LogCapture logs;
    const std::string bad = "bad-" + std::to_string(n), good = "good-" + std::to_string(n++);
    rollhouse->send_reset_to_sim(bad);
    rollhouse->send_reset_to_sim(good);
    const std::string bad_episode = current_episode(bad), good_episode = current_episode(good);
    Value spoiled = c.skill_half ? skill_half(bad_episode, 0, bad) : sim_half(bad_episode, 0, bad);
    c.spoil(spoiled);
    ev::EventMessage entry = msg(spoiled);
    entry.message_id = "77-" + std::to_string(n);
    if (c.skill_half) {
      sim(sim_half(bad_episode, 0, bad));
      rollhouse->_handle_skill_action_message(entry);
    } else {
      rollhouse->process_message(entry);
      skill(skill_half(bad_episode, 0, bad));
    }
    const std::string text = logs.text();
    EXPECT_NE(text.find("Simulator " + bad + " is refused as misbehaving"), std::string::npos) << text;
    EXPECT_NE(text.find("field '" + std::string(c.field) + "'"), std::string::npos) << text;
    EXPECT_NE(text.find("entry " + entry.message_id), std::string::npos) << text;
    // Asked for a new episode; the spoiled one trains nothing. A half that
    // comes after the reset still makes a record of the old episode (as any
    // replaced half does), but one with no step to train.
    Value last_reset;
    for (const Value& command : commands_for(bad))
      if (command.at("type") == Value("reset")) last_reset = command;
    EXPECT_EQ(resets_of(bad), 2);
    EXPECT_NE(last_reset.at("episode_id").as_string(), bad_episode);
    {
      RollhouseEventBase::Guard hold(rollhouse->episode_lock);
      Trailbook* spoiled_record = rollhouse->find_episode(bad_episode);
      EXPECT_TRUE(!spoiled_record || spoiled_record->is_complete || spoiled_record->get_complete_steps().empty());
    }
    // The healthy one beside it is stepped as before.
    for (int64_t step = 0; step < 3; ++step) {
      sim(sim_half(good_episode, step, good));
      skill(skill_half(good_episode, step, good));
      EXPECT_EQ(commands_for(good).back().at("step_number"), Value(step));
    }
  }
  EXPECT_EQ(rollhouse->stalled_sim_restarts(), 0);
}

TEST(RollhouseWatchdogSetting, TheFloorIsTheRemoteDeadlineUnlessTheSettingNamesOne) {
  struct Case {
    const char* timeout;
    const char* remote_deadline;
    double floor;
  };
  const Case cases[] = {{nullptr, nullptr, 10.0}, {nullptr, "4", 4.0}, {"1.5", "4", 1.5}, {"30", nullptr, 30.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.timeout ? c.timeout : "-") + " / " + (c.remote_deadline ? c.remote_deadline : "-"));
    const auto put = [](const char* name, const char* value) {
      if (value)
        setenv(name, value, 1);
      else
        unsetenv(name);
    };
    put("ZORVAN_SIM_COMMAND_TIMEOUT_S", c.timeout);
    put("ZORVAN_REMOTE_DEADLINE_S", c.remote_deadline);
    RollhouseOptions o;
    o.rollhouse_id = "rh";
    RollhouseEventBase r(o);
    EXPECT_DOUBLE_EQ(r.sim_command_timeout, c.floor);
  }
  unsetenv("ZORVAN_SIM_COMMAND_TIMEOUT_S");
  unsetenv("ZORVAN_REMOTE_DEADLINE_S");
}

TEST(RollhouseWatchdogSetting, RefusesABoundThatIsNoPositiveNumber) {
  for (double bound : {0.0, -1.0, std::nan("")}) {
    RollhouseOptions o;
    o.rollhouse_id = "rh";
    o.sim_command_timeout = bound;
    EXPECT_THROW(RollhouseEventBase{o}, zorvan_core::ValueError) << bound;
  }
}

// One manager per consumer group: a second one is refused naming the first,
// and the first keeps its claim; once the first has gone (or its claim has
// lapsed, as after a crash) another starts.
TEST(RollhouseClaim, ASecondManagerOnTheSameGroupIsRefusedNamingTheFirst) {
  zorvan_test::RedisServer redis;
  ev::StreamClient client{ev::RedisUrl::parse(redis.url())};
  const auto options = [&](const std::string& id, const std::string& group) {
    RollhouseOptions o;
    o.rollhouse_id = id;
    o.redis_url = redis.url();
    o.consumer_group = group;
    o.enable_ppo_training = false;
    return o;
  };
  auto first = std::make_unique<RollhouseEventBase>(options("rollhouse-first", "g"));
  first->connect();
  const std::string key = first->streams_claim_key();
  EXPECT_EQ(key, "plexora.sim.info:g:manager");

  RollhouseEventBase second(options("rollhouse-second", "g"));
  const std::string error = zorvan_test::error_of([&] { second.connect(); });
  EXPECT_NE(error.find("Another episode manager, rollhouse-first (pid "), std::string::npos) << error;
  EXPECT_NE(error.find("is running on consumer group g of stream plexora.sim.info"), std::string::npos) << error;
  EXPECT_NE(client.round_trip({{"GET", key}}).at(0).text().find("rollhouse-first"), std::string::npos);

  // Another group is another set of streams.
  RollhouseEventBase elsewhere(options("rollhouse-other", "g2"));
  EXPECT_NO_THROW(elsewhere.connect());

  // The claim outlives its first time to live while the manager runs.
  ASSERT_TRUE(zorvan_test::eventually([&] {
    const auto ttl = client.round_trip({{"PTTL", key}});
    return ttl.at(0).get()->integer > 4000;
  }));
  first.reset();
  EXPECT_EQ(client.round_trip({{"EXISTS", key}}).at(0).get()->integer, 0);
  RollhouseEventBase third(options("rollhouse-third", "g"));
  EXPECT_NO_THROW(third.connect());
  third.release_streams();

  // A crashed manager's claim: refused while it lives, free once it lapsed.
  client.round_trip({{"SET", key, "rollhouse-gone (pid 1 on h, x)", "PX", "300"}});
  RollhouseEventBase fourth(options("rollhouse-fourth", "g"));
  EXPECT_NE(zorvan_test::error_of([&] { fourth.connect(); }).find("rollhouse-gone (pid 1 on h)"), std::string::npos);
  ASSERT_TRUE(zorvan_test::eventually([&] { return client.round_trip({{"EXISTS", key}}).at(0).get()->integer == 0; }));
  EXPECT_NO_THROW(fourth.connect());
}

}  // namespace
}  // namespace zorvan_train::v2

namespace zorvan_train::v2 {
namespace {

// A claim whose holder was a process on this host that is gone (killed
// with -9, say) is taken at once; one from another host still refuses
// until it lapses. A restarted server leaves the manager its own claim,
// with no word of another manager.
TEST(RollhouseClaim, AClaimOfAProcessGoneFromThisHostIsTakenAtOnce) {
  zorvan_test::RedisServer redis;
  ev::StreamClient client{ev::RedisUrl::parse(redis.url())};
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);  // its pid names no process now
  char host[256] = {0};
  ASSERT_EQ(::gethostname(host, sizeof(host) - 1), 0);
  const auto options = [&](const std::string& id) {
    RollhouseOptions o;
    o.rollhouse_id = id;
    o.redis_url = redis.url();
    o.enable_ppo_training = false;
    return o;
  };
  struct Case {
    const char* holder_host;
    bool taken;
  };
  for (const Case& c : {Case{host, true}, Case{"another-host", false}}) {
    SCOPED_TRACE(c.holder_host);
    RollhouseEventBase manager(options("rollhouse-new"));
    const std::string key = manager.streams_claim_key();
    const std::string gone = "rollhouse-dead (pid " + std::to_string(child) + " on " + c.holder_host + ", x)";
    client.round_trip({{"SET", key, gone, "PX", "60000"}});
    if (c.taken) {
      EXPECT_NO_THROW(manager.connect());
      EXPECT_EQ(client.round_trip({{"GET", key}}).at(0).text().rfind("rollhouse-new (pid ", 0), 0u);
      manager.release_streams();
    } else {
      EXPECT_NE(zorvan_test::error_of([&] { manager.connect(); }).find("rollhouse-dead (pid "), std::string::npos);
      client.round_trip({{"DEL", key}});
    }
  }

  zorvan_test::LogCapture logs;
  RollhouseEventBase survivor(options("rollhouse-survivor"));
  survivor.connect();
  redis.stop();
  redis.restart();
  const std::string key = survivor.streams_claim_key();
  EXPECT_TRUE(zorvan_test::eventually([&] {
    try {
      ev::StreamClient fresh{ev::RedisUrl::parse(redis.url())};
      return fresh.round_trip({{"GET", key}}).at(0).text().rfind("rollhouse-survivor (pid ", 0) == 0;
    } catch (const std::exception&) {
      return false;
    }
  }));
  EXPECT_EQ(logs.text().find("Another episode manager"), std::string::npos) << logs.text();
}

}  // namespace
}  // namespace zorvan_train::v2
