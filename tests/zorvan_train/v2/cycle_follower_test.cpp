// The runner's reading of its manager's training results: each result of
// its own manager once, in order, naming a policy folder the run wrote; a
// replay or a forgery is ignored with its reason and never takes a real
// cycle's place; the cycle lines carry the samples counted, trained and
// dropped. Entries go through a real server, as the runner reads them.
#include "zorvan_train/v2/cycle_follower.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "support/redis_server.h"
#include "support/test_helpers.h"
#include "support/test_support.h"
#include "zorvan_core/events/event_message.h"

namespace zorvan_train::v2 {
namespace {

namespace ev = zorvan_core::events;
namespace fs = std::filesystem;
using zorvan_core::Value;

constexpr const char* RESULTS = "t.training_results";

class CycleFollowerTest : public ::testing::Test {
 protected:
  CycleFollowerTest() {
    plan.rollhouse_id = "rollhouse-own";
    plan.checkpoint_dir = (dir.path() / "run").string();
    plan.skill_name = "balance";
    plan.cycles = 3;
    fs::create_directories(folder("policy_checkpoint_100"));  // from an earlier run
  }
  std::string folder(const std::string& name) { return plan.checkpoint_dir + "/" + name; }
  // A manager's message: its id, the training result and the time stamp,
  // in seconds from the test's start (none when negative).
  void publish(const std::string& rollhouse, Value result, double timestamp) {
    Value message = Value::dict({{"type", "ppo_training_result"}, {"rollhouse_id", rollhouse}, {"training_result", result}});
    if (timestamp >= 0) message.as_dict().set("timestamp", start + timestamp);
    client.add(RESULTS, ev::make_envelope(message));
  }
  static Value success(const std::string& path, int64_t trained = 100) {
    return Value::dict({{"status", "success"}, {"samples_trained", trained}, {"checkpoint_path", path}});
  }

  zorvan_test::TempDir dir{"cycle-follower"};
  zorvan_test::RedisServer redis;
  ev::StreamClient client{ev::RedisUrl::parse(redis.url())};
  V2Plan plan;
  const double start =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - 30;
};

TEST_F(CycleFollowerTest, OnlyItsOwnManagersResultsEachOnceInOrder) {
  CycleFollower follower(plan, std::nullopt, 0);
  for (const char* name : {"policy_checkpoint_201", "policy_checkpoint_202"}) fs::create_directories(folder(name));
  const Value first = success(folder("policy_checkpoint_201"));
  struct Row {
    std::string rollhouse;
    Value result;
    double timestamp;
    std::string outcome;  // "cycle N", the reason it is ignored, or "" for a quiet skip
  };
  const Row rows[] = {
      {"rollhouse-own", first, 10, "cycle 1"},
      {"rollhouse-own", first, 10, "it is no newer than the result of cycle 1"},
      {"rollhouse-own", first, 11, "its policy folder " + folder("policy_checkpoint_201") + " is that of cycle 1 already"},
      {"rollhouse-own", success(folder("policy_checkpoint_100")), 12, "was there before this run started"},
      {"rollhouse-own", success(folder("policy_checkpoint_999")), 13, "its checkpoint is not a policy folder"},
      {"rollhouse-own", success("/etc"), 13.5, "its checkpoint is not a policy folder"},
      {"rollhouse-other", success(folder("policy_checkpoint_202")), 14, ""},
      {"rollhouse-own", Value::dict({{"status", "failed"}, {"message", "no"}}), 15, "cycle 2"},
      {"rollhouse-own", Value::dict({{"status", "failed"}}), 9, "it is no newer than the result of cycle 2"},
      {"rollhouse-own", success(folder("policy_checkpoint_202"), -5), 16, "its \"samples_trained\" is no whole number"},
      {"rollhouse-own", success(folder("policy_checkpoint_202")), -1, "it has no time stamp"},
      {"rollhouse-own", Value::dict({{"message", "x"}}), 17, "it has no status"},
      {"rollhouse-own", success(folder("policy_checkpoint_202")), 1e6, "its time stamp is more than 5 s ahead"},
      {"rollhouse-own", success(folder("policy_checkpoint_202")), 18, "cycle 3"},
      {"rollhouse-own", Value::dict({{"status", "failed"}}), 19, "the run has had all its 3 cycle(s)"},
  };
  for (const Row& row : rows) publish(row.rollhouse, row.result, row.timestamp);
  client.add(RESULTS, {{"data", "{not json"}, {"timestamp", "1"}});

  EpisodeStreamRewards trailing(client, "t.episodes", "0-0");
  std::vector<int64_t> cycles;
  zorvan_test::LogCapture capture;
  const auto entries = client.range(RESULTS);
  ASSERT_EQ(entries.size(), std::size(rows) + 1);
  follower.take(entries, [&](int64_t cycle, const Value&) { cycles.push_back(cycle); }, trailing);
  const std::string log = capture.text();

  EXPECT_EQ(cycles, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(follower.cycles(), 3);
  EXPECT_EQ(follower.newest(), folder("policy_checkpoint_202"));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const std::string& outcome = rows[i].outcome;
    SCOPED_TRACE(outcome);
    const std::string ignored = "Ignored training result " + entries[i].id + ": ";
    if (outcome.rfind("cycle ", 0) == 0 || outcome.empty()) {
      EXPECT_EQ(log.find(ignored), std::string::npos) << log;
    } else {
      const size_t at = log.find(ignored);
      ASSERT_NE(at, std::string::npos) << log;
      EXPECT_NE(log.substr(at, log.find('\n', at) - at).find(outcome), std::string::npos) << log;
    }
  }
  EXPECT_NE(log.find("Ignored training result " + entries.back().id + ": it is no message"), std::string::npos);
  const std::regex line("V2 training cycle (\\d+)/3: status=(\\w+)");
  std::vector<std::string> lines;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
    lines.push_back((*it)[1].str() + " " + (*it)[2].str());
  EXPECT_EQ(lines, (std::vector<std::string>{"1 success", "2 failed", "3 success"})) << log;
}

// The manager names a folder after the next free second: once the runner
// has removed an old cycle's folder, a later cycle may get its name again.
TEST_F(CycleFollowerTest, AFolderNameTheRunnerFreedMayComeAgain) {
  plan.keep_checkpoints = 1;
  CycleFollower follower(plan, std::nullopt, 0);
  EpisodeStreamRewards trailing(client, "t.episodes", "0-0");
  const std::string a = folder("policy_checkpoint_301"), b = folder("policy_checkpoint_302");
  int64_t cycles = 0;
  const auto cycle = [&](const std::string& path, double timestamp) {
    fs::create_directories(path);
    publish("rollhouse-own", success(path), timestamp);
    follower.take({client.range(RESULTS).back()}, [&](int64_t n, const Value&) { cycles = n; }, trailing);
  };
  cycle(a, 1);
  cycle(b, 2);
  EXPECT_FALSE(fs::exists(a)) << "only the newest folder is kept";
  cycle(a, 3);
  EXPECT_EQ(cycles, 3);
  EXPECT_EQ(follower.newest(), a);
}

// The samples of a cycle: what it trained of what it counted, and what it
// dropped and why, when the manager says; a cycle that drops more than half
// is warned about; an older manager's result shows its trained samples only.
TEST_F(CycleFollowerTest, CycleLinesSayWhatWasCountedTrainedAndDropped) {
  struct Row {
    const char* what;
    Value counts;
    const char* samples;  // in the line, after "Samples: "
    bool warned;
  };
  const Row rows[] = {
      {"an older manager", Value::dict({{"samples_trained", 1900}}), "1900 | ", false},
      {"a few dropped",
       Value::dict({{"samples_trained", 1834}, {"samples_counted", 2000}, {"samples_dropped_in_progress", 120},
                    {"samples_dropped_stalled", 46}}),
       "1834 of 2000 counted, 166 dropped (120 of episodes in progress at the trigger, 46 of stalled simulators) | ",
       false},
      {"more than half dropped",
       Value::dict({{"samples_trained", 900}, {"samples_counted", 2000}, {"samples_dropped_in_progress", 300},
                    {"samples_dropped_stalled", 800}}),
       "900 of 2000 counted, 1100 dropped (300 of episodes in progress at the trigger, 800 of stalled simulators) | ",
       true},
      {"a cycle that trained nothing",
       Value::dict({{"samples_counted", 40}, {"samples_dropped_in_progress", 0}, {"samples_dropped_stalled", 0}}),
       "? of 40 counted, 0 dropped (0 of episodes in progress at the trigger, 0 of stalled simulators) | ", false},
  };
  plan.cycles = static_cast<int64_t>(std::size(rows));
  CycleFollower follower(plan, std::nullopt, 0);
  EpisodeStreamRewards trailing(client, "t.episodes", "0-0");
  double timestamp = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Value result = row.counts;
    result.as_dict().set("status", "failed");
    publish("rollhouse-own", result, ++timestamp);
    zorvan_test::LogCapture capture;
    follower.take({client.range(RESULTS).back()}, {}, trailing);
    const std::string log = capture.text();
    EXPECT_NE(log.find(std::string("Samples: ") + row.samples), std::string::npos) << log;
    EXPECT_EQ(log.find("warning Training cycle") != std::string::npos, row.warned) << log;
  }
}

}  // namespace
}  // namespace zorvan_train::v2
