// The trailing 100-episode reward mean that the event-path runner prints,
// rebuilt from combined steps: episodes of known returns, spread over
// simulators, with the irregularities the episode stream carries (a step
// sent again, an episode its simulator left unfinished, a late step), and
// the stream reader's stop at a training result written between steps.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "support/redis_server.h"
#include "zorvan_core/events/event_message.h"
#include "zorvan_core/events/stream_client.h"
#include "zorvan_core/json.h"
#include "zorvan_train/v2/reward_window.h"

namespace zorvan_train::v2 {
namespace {

namespace ev = zorvan_core::events;
using zorvan_core::Value;

// A combined step as the episode manager publishes it; the reward sits on
// the skill half's result, the end on the simulator half (or where `where`
// says).
Value step(const std::string& episode, int64_t n, const std::string& sim, double reward, bool ends = false,
           const char* end_key = "sim_terminated") {
  Value sim_result = Value::dict({{"reward", 0.0}, {"sim_terminated", false}, {"truncated", false}});
  Value skill_result = Value::dict({{"teacher_reward", reward}, {"teacher_terminated", false}, {"truncated", false}});
  if (ends) (std::string(end_key) == "teacher_terminated" ? skill_result : sim_result).as_dict().set(end_key, true);
  return Value::dict({{"episode_id", episode},
                      {"step_number", n},
                      {"timestamp", 1.0},
                      {"sim_data", Value::dict({{"sim_id", sim}, {"result", sim_result}})},
                      {"skill_data", Value::dict({{"sim_id", sim}, {"result", skill_result}})}});
}

// Episode `id` of `sim` with `length` steps of reward 1 except the last,
// which carries `last` (so the return is length - 1 + last).
std::vector<Value> episode(const std::string& id, const std::string& sim, int64_t length, double last = 1.0,
                           const char* end_key = "sim_terminated") {
  std::vector<Value> steps;
  for (int64_t n = 0; n < length; ++n)
    steps.push_back(step(id, n, sim, n + 1 == length ? last : 1.0, n + 1 == length, end_key));
  return steps;
}

TEST(RewardWindow, MeanOfTheNewestFinishedEpisodesAcrossSimulators) {
  RewardWindow w;
  EXPECT_FALSE(w.mean().has_value());
  // 120 episodes with returns 1..120, two simulators interleaving their
  // steps: the window holds the newest 100 (returns 21..120).
  std::vector<Value> a, b;
  for (int i = 1; i <= 120; ++i) {
    auto steps = episode("e" + std::to_string(i), i % 2 ? "sim-0" : "sim-1", i);
    (i % 2 ? a : b).insert((i % 2 ? a : b).end(), steps.begin(), steps.end());
  }
  // Finishing order is what counts: feed sim-0's and sim-1's episodes in
  // pairs, each pair's steps interleaved.
  size_t ia = 0, ib = 0;
  for (int pair = 0; pair < 60; ++pair) {
    const size_t la = static_cast<size_t>(2 * pair + 1), lb = static_cast<size_t>(2 * pair + 2);
    for (size_t k = 0; k < lb; ++k) {
      if (k < la) {
        ASSERT_TRUE(w.add_step(a[ia++]));
      }
      ASSERT_TRUE(w.add_step(b[ib++]));
    }
  }
  EXPECT_EQ(w.finished_total(), 120);
  EXPECT_EQ(w.episodes(), 100u);
  ASSERT_TRUE(w.mean().has_value());
  EXPECT_DOUBLE_EQ(*w.mean(), 70.5);
  EXPECT_EQ(w.open_episodes(), 0u);
}

TEST(RewardWindow, IrregularStepsOfTheEpisodeStream) {
  struct Case {
    const char* name;
    std::vector<Value> steps;
    std::optional<double> mean;
    int64_t finished;
  };
  auto join = [](std::initializer_list<std::vector<Value>> parts) {
    std::vector<Value> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const Case cases[] = {
      {"a step sent again replaces the one held",
       join({{step("e1", 0, "s", 1.0), step("e1", 1, "s", 1.0), step("e1", 1, "s", 1.0)}, {step("e1", 2, "s", 5.0, true)}}),
       7.0, 1},
      {"an episode its simulator leaves unfinished never counts, also when a late step of it comes",
       join({{step("cut", 0, "s", 1.0), step("cut", 1, "s", 1.0)}, episode("e2", "s", 3), {step("cut", 2, "s", 1.0)},
             episode("e3", "s", 2)}),
       2.5, 2},
      {"a late step of an ended episode is not a new one", join({episode("e1", "s", 4), {step("e1", 4, "s", 9.0)}}),
       4.0, 1},
      {"the skill's termination and a truncation end an episode too",
       join({episode("t1", "s", 2, 3.0, "teacher_terminated"), episode("t2", "s", 4, 1.0, "truncated")}), 4.0, 2},
      {"an episode still running is not counted", {step("e1", 0, "s", 1.0)}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RewardWindow w;
    for (const Value& s : c.steps) w.add_step(s);
    EXPECT_EQ(w.finished_total(), c.finished);
    EXPECT_EQ(w.mean(), c.mean);
  }
}

TEST(RewardWindow, RewardsAreReadWhereTheManagerReadsThem) {
  struct Case {
    const char* name;
    Value skill_half;
    double reward;
  };
  const Case cases[] = {
      {"teacher reward on the half wins", Value::dict({{"teacher_reward", 2.0}, {"result", Value::dict({{"teacher_reward", 5.0}})}}), 2.0},
      {"teacher reward of the result", Value::dict({{"result", Value::dict({{"teacher_reward", 5.0}, {"reward", 7.0}})}}), 5.0},
      {"plain reward when there is no teacher reward", Value::dict({{"result", Value::dict({{"reward", 7.0}})}}), 7.0},
      {"a list of rewards is summed", Value::dict({{"result", Value::dict({{"teacher_reward", Value::list({1.0, 2.0})}})}}), 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RewardWindow w;
    Value s = Value::dict({{"episode_id", "e"},
                           {"step_number", 0},
                           {"sim_data", Value::dict({{"sim_id", "s"}, {"result", Value::dict({{"sim_terminated", true}})}})},
                           {"skill_data", c.skill_half}});
    ASSERT_TRUE(w.add_step(s));
    ASSERT_TRUE(w.mean().has_value());
    EXPECT_DOUBLE_EQ(*w.mean(), c.reward);
  }
  RewardWindow w;
  EXPECT_FALSE(w.add_step(Value::dict({{"type", "reset"}})));
  EXPECT_FALSE(w.add_step(Value("text")));
}

// The stream reader reads only the parts of a step that count it; each text
// must count as the whole parsed step does, whatever the parts it skips hold.
TEST(RewardWindow, ACombinedStepsCountedPartsReadAsTheWholeStep) {
  const std::string big_half =
      R"("observation": [0.1, -2e-3, NaN, Infinity, -Infinity], "zorvan_obs": {"x": [[1, 2], [3]], "note": "a } ] { [ \" \\"},)"
      R"( "action": 1, "sensors_filtered": {"observation": [1, 2, 3, 4]})";
  const struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"a step as the manager writes it",
       R"({"episode_id": "e", "step_number": 3, "timestamp": 1.5, "sim_data": {)" + big_half +
           R"(, "sim_id": "s", "result": {"sim_terminated": true, "reward": 0.0}}, "skill_data": {"sim_id": "s", )" +
           big_half + R"(, "result": {"teacher_reward": [1, {"a": 2.5}], "truncated": false}}, "request_id": "e-3"})"},
      {"compact, the reward on the half itself",
       R"({"skill_data":{"teacher_reward":4,"result":{"teacher_reward":9}},"sim_data":{"sim_id":"s","truncated":1},)"
       R"("step_number":0,"episode_id":"e"})"},
      {"escaped keys and text", R"({"episode_\u0069d": "e\"1", "step_number": 1, "sim_data": {"sim\u005fid": "s",)"
                                R"( "result": {"sim_terminated": true}}, "skill_data": {"reward": "2.5"}})"},
      {"a result that is no map stands for nothing",
       R"({"episode_id": "e", "step_number": 1, "sim_data": {"result": "done", "sim_terminated": true},)"
       R"( "skill_data": {"result": [1], "reward": 3}})"},
      {"a half that is no map", R"({"episode_id": "e", "step_number": 1, "sim_data": [1, {"x": 2}], "skill_data": null})"},
      {"no step number", R"({"episode_id": "e", "sim_data": {}, "skill_data": {}})"},
      {"no map at all", R"([{"episode_id": "e", "step_number": 1}])"},
      {"text", R"("episode_id")"},
      {"an empty map", " { } "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RewardWindow whole, counted;
    const bool whole_took = whole.add_step(zorvan_core::json_loads(c.text));
    EXPECT_EQ(counted.add_step(counted_step(c.text)), whole_took);
    EXPECT_EQ(counted.finished_total(), whole.finished_total());
    EXPECT_EQ(counted.open_episodes(), whole.open_episodes());
    EXPECT_EQ(counted.mean(), whole.mean());
    EXPECT_EQ(counted.steps_of("s"), whole.steps_of("s"));
  }
  // Broken text is refused: in the parts read, and brackets or strings left
  // open or closed wrongly in the parts skipped.
  for (const char* bad : {R"({"episode_id": "e", )", R"({"episode_id": "e" "step_number": 1})", R"({"episode_id": e})",
                          R"({"sim_data": {"observation": [1, 2}, "episode_id": "e"})", R"({"a": "unterminated})", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(zorvan_core::json_loads(bad), zorvan_core::ValueError);
    EXPECT_THROW(counted_step(bad), zorvan_core::ValueError);
  }
}

// Steps and training results interleaved on a real server: a result counts
// exactly the episodes whose ending step came before it.
TEST(EpisodeStreamRewards, AResultCountsTheEpisodesThatEndedBeforeIt) {
  zorvan_test::RedisServer redis;
  ev::StreamClient writer(ev::RedisUrl::parse(redis.url()));
  ev::StreamClient reader(ev::RedisUrl::parse(redis.url()));
  writer.add("t.episodes", ev::make_envelope(Value::dict({{"note", "before the runner started"}})));
  EpisodeStreamRewards rewards(reader, "t.episodes", reader.last_id("t.episodes").value_or("0-0"));

  // Returns 10, 20 (then result 1), 30 and half of a fourth (then result 2);
  // an entry that is no step in between.
  // Ids of different streams compare by the server's millisecond: each
  // result gets a millisecond of its own.
  std::vector<std::string> results;
  auto result = [&](int cycle) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    results.push_back(writer.add("t.results", ev::make_envelope(Value::dict({{"cycle", cycle}}))));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  auto put = [&](const std::vector<Value>& steps) {
    for (const Value& s : steps) writer.add("t.episodes", ev::make_envelope(s));
  };
  put(episode("e1", "sim-0", 10));
  writer.add("t.episodes", {{"data", "{not json"}});
  put(episode("e2", "sim-1", 20));
  result(1);
  put(episode("e3", "sim-0", 30));
  auto half = episode("e4", "sim-1", 8);
  half.resize(4);
  put(half);
  // More than one read's worth, so the stop falls inside a read.
  for (int i = 0; i < 3; ++i) put(episode("x" + std::to_string(i), "sim-2", EpisodeStreamRewards::kReadCount));
  result(2);

  rewards.take_before(results[0]);
  EXPECT_EQ(rewards.window().finished_total(), 2);
  EXPECT_DOUBLE_EQ(rewards.window().mean().value_or(NAN), 15.0);
  // A cycle's own episodes are those that ended since the cycle before.
  const CycleEpisodes first = rewards.take_cycle();
  EXPECT_EQ(first.episodes, 2);
  EXPECT_DOUBLE_EQ(first.mean().value_or(NAN), 15.0);
  rewards.take_before(results[0]);  // nothing more before the same result
  EXPECT_EQ(rewards.window().finished_total(), 2);
  rewards.take_before(results[1]);
  EXPECT_EQ(rewards.window().finished_total(), 6);
  const double long_return = EpisodeStreamRewards::kReadCount;
  EXPECT_DOUBLE_EQ(rewards.window().mean().value_or(NAN), (10.0 + 20 + 30 + 3 * long_return) / 6);
  EXPECT_EQ(rewards.window().open_episodes(), 1u);
  const CycleEpisodes second = rewards.take_cycle();
  EXPECT_EQ(second.episodes, 4);
  EXPECT_DOUBLE_EQ(second.mean().value_or(NAN), (30.0 + 3 * long_return) / 4);
  EXPECT_FALSE(rewards.take_cycle().mean().has_value()) << "a cycle without an ended episode has no mean";
  put(episode("e5", "sim-0", 5));
  rewards.take_all();
  EXPECT_EQ(rewards.window().finished_total(), 7);
  // Every step counts for its simulator, the unfinished episode's too.
  EXPECT_EQ(rewards.window().steps_of("sim-0"), 10 + 30 + 5);
  EXPECT_EQ(rewards.window().steps_of("sim-1"), 20 + 4);
  EXPECT_EQ(rewards.window().steps_of("sim-2"), 3 * EpisodeStreamRewards::kReadCount);
  EXPECT_EQ(rewards.window().steps_of("sim-9"), 0);
}

}  // namespace
}  // namespace zorvan_train::v2
