#include "zorvan_train/actor/statkeeper.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <barrier>
#include <chrono>
#include <set>
#include <thread>

#include "zorvan_core/logging.h"

namespace za = zorvan_train::actor;
namespace zc = zorvan_cluster;
using zorvan_core::Value;
using namespace std::chrono_literals;

namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Keeps the message text of every log line.
class LineSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

class StatkeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<LineSink>();
    zorvan_core::set_log_sink(sink_);
  }
  void TearDown() override {
    zc::shutdown();
    zorvan_core::set_log_sink(nullptr);
  }
  std::vector<std::string> lines() { return sink_->lines(); }
  std::vector<std::string> take_lines() { return sink_->take(); }
  static std::string count_of(const std::string& line) {
    // "Gathering Experience: <count> / <target> | ..."
    auto start = line.find(": ") + 2, slash = line.find(" / ");
    std::string s = line.substr(start, slash - start);
    return s.substr(s.find_first_not_of(' '));
  }

  std::shared_ptr<LineSink> sink_;
};

TEST(StatkeeperLine, IsExactToTheCharacter) {
  struct Case {
    int64_t target, count;
    double t_delta, t_sigma;
    const char* line;
  };
  const Case cases[] = {
      {4000, 250, 0.5, 12.25,
       "Gathering Experience:  250 / 4000 | Δt:     0.5s | Σt:   12.25s | steps/s:   20.408"},
      // No target: the count is not padded.
      {0, 250, 0.5, 12.25, "Gathering Experience: 250 / 0 | Δt:     0.5s | Σt:   12.25s | steps/s:   20.408"},
      // Zero elapsed time gives the rate 0.0.
      {4000, 1000, 0.0, 0.0, "Gathering Experience: 1000 / 4000 | Δt:     0.0s | Σt:     0.0s | steps/s:      0.0"},
      // A count wider than the target is written whole.
      {4000, 12345, 1.125, 100.0,
       "Gathering Experience: 12345 / 4000 | Δt:   1.125s | Σt:   100.0s | steps/s:   123.45"},
      // Fields longer than their width are not cut.
      {10, 5, 123456.5, 1234567.0,
       "Gathering Experience:  5 / 10 | Δt: 123456.5s | Σt: 1234567.0s | steps/s:      0.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(za::Statkeeper::progress_line(c.target, c.count, c.t_delta, c.t_sigma), c.line);
  }
}

TEST_F(StatkeeperTest, LinesFollowTheIntervalWithoutATarget) {
  za::Statkeeper keeper(Value::dict({{"log_every_x_steps", 100}}));
  keeper.add_steps_collected(60);
  EXPECT_TRUE(lines().empty());
  keeper.add_steps_collected(2.9);  // adds 2
  EXPECT_EQ(keeper.metrics().get_metric("steps_collected"), 62);
  keeper.add_steps_collected(38);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].rfind("Gathering Experience: 100 / 0 | Δt: ", 0), 0u) << lines()[0];
  keeper.add_steps_collected(50);
  EXPECT_EQ(lines().size(), 1u);
  keeper.add_steps_collected(10000);  // never wraps without a target
  EXPECT_EQ(keeper.metrics().get_metric("steps_collected"), 10150);
  EXPECT_EQ(lines().size(), 2u);
}

// At the batch target the line for the count reached is written; the
// threshold then holds that count while the stored count starts again, so
// the lines pause until the next reset, and the time sum runs on.
TEST_F(StatkeeperTest, AtTheBatchTargetTheLinesPauseUntilTheNextReset) {
  za::Statkeeper keeper(Value::dict({{"log_every_x_steps", 100}}));
  keeper.set_steps_to_collect(300);
  keeper.add_steps_collected(150);
  keeper.add_steps_collected(100);
  keeper.add_steps_collected(100);  // 350 >= 300: wraps
  EXPECT_EQ(keeper.metrics().get_metric("steps_collected"), 0);
  EXPECT_EQ(keeper.log_previous_steps(), 350);
  const double sigma_at_wrap = keeper.metrics().get_metric("steps_collected_Σt");
  keeper.add_steps_collected(60);
  keeper.add_steps_collected(60);  // 120 in the new count: no line
  EXPECT_EQ(keeper.metrics().get_metric("steps_collected"), 120);
  EXPECT_GE(keeper.metrics().get_metric("steps_collected_Σt"), sigma_at_wrap) << "the time sum is not restarted";
  std::vector<std::string> counts;
  for (const auto& l : take_lines()) counts.push_back(count_of(l));
  EXPECT_EQ(counts, (std::vector<std::string>{"150", "250", "350"}));

  // The reset after the training result starts the lines again; exactly
  // reaching the target wraps too.
  keeper.reset("steps_collected");
  keeper.add_steps_collected(100);
  keeper.add_steps_collected(200);
  EXPECT_EQ(keeper.metrics().get_metric("steps_collected"), 0);
  counts.clear();
  for (const auto& l : take_lines()) counts.push_back(count_of(l));
  EXPECT_EQ(counts, (std::vector<std::string>{"100", "300"}));

  // A count below the interval at the wrap writes no line and leaves the
  // threshold at zero, so the next count's lines follow as usual.
  za::Statkeeper small(Value::dict({{"log_every_x_steps", 100}}));
  small.set_steps_to_collect(50);
  small.add_steps_collected(60);
  EXPECT_TRUE(take_lines().empty());
  EXPECT_EQ(small.log_previous_steps(), 0);
}

TEST_F(StatkeeperTest, ResetsClearWhatTheyNameAndRestartTheClock) {
  za::Statkeeper keeper(Value::dict({{"log_every_x_steps", 100}}));
  keeper.set_steps_to_collect(4000);
  keeper.add_steps_collected(60);
  const double stamped = keeper.metrics().get_metric("steps_collected_t");

  // Another name: cleared, threshold back to 0, no time stamp.
  keeper.reset("steps_to_collect");
  EXPECT_EQ(keeper.metrics().get_metric("steps_to_collect"), 0);
  EXPECT_EQ(keeper.metrics().get_metric("steps_collected"), 60);
  EXPECT_EQ(keeper.metrics().get_metric("steps_collected_t"), stamped);

  std::this_thread::sleep_for(5ms);
  keeper.reset("steps_collected");
  EXPECT_GT(keeper.metrics().get_metric("steps_collected_t"), stamped);
  EXPECT_EQ(keeper.metrics().get_metric("steps_collected_Δt"), 0);
  EXPECT_EQ(keeper.metrics().get_metric("steps_collected_Σt"), 0);
  EXPECT_EQ(keeper.log_previous_steps(), 0);

  // A full reset clears the target and the clock, and the first interval
  // after it is measured from the reset, not from the epoch.
  keeper.set_steps_to_collect(50);
  keeper.reset();
  EXPECT_EQ(keeper.metrics().get_metric("steps_to_collect"), 0);
  EXPECT_NEAR(keeper.metrics().get_metric("steps_collected_t"), now_seconds(), 5.0);
  keeper.add_steps_collected(100);
  EXPECT_LT(keeper.metrics().get_metric("steps_collected_Δt"), 5.0);
  EXPECT_EQ(keeper.metrics().get_metric("steps_collected"), 100);  // no target: no wrap

  EXPECT_THROW(keeper.reset(5), zorvan_core::TypeError);
}

TEST_F(StatkeeperTest, DividingTheIntervalTruncatesTowardZeroWhateverTheSign) {
  struct Case {
    int64_t interval;
    int64_t divisor;
    int64_t expected;
  };
  for (const Case& c : {Case{100, 3, 33}, Case{100, -2, -50}, Case{100, -3, -33}, Case{100, 1000, 0},
                        Case{-50, -2, 25}}) {
    SCOPED_TRACE(std::to_string(c.interval) + " / " + std::to_string(c.divisor));
    za::Statkeeper keeper(Value::dict({{"log_every_x_steps", c.interval}}));
    keeper.divide_log_frequency(c.divisor);
    EXPECT_EQ(keeper.config().log_every_x_steps, c.expected);
  }

  // An interval below 1 writes a line on every count, a count of 0 included.
  za::Statkeeper keeper(Value::dict({{"log_every_x_steps", 100}}));
  keeper.divide_log_frequency(-2);
  keeper.add_steps_collected(0);
  keeper.add_steps_collected(0);
  EXPECT_EQ(lines().size(), 2u);

  EXPECT_THROW(keeper.divide_log_frequency(0), zorvan_core::ValueError);
  try {
    keeper.divide_log_frequency("x");
    FAIL();
  } catch (const zorvan_core::TypeError& e) {
    EXPECT_NE(std::string(e.what()).find("'value'"), std::string::npos) << e.what();
  }
  EXPECT_EQ(keeper.config().log_every_x_steps, -50);
  EXPECT_THROW(keeper.set_steps_to_collect(Value("many")), zorvan_core::TypeError);
}

TEST_F(StatkeeperTest, OneSharedActorForEveryCaller) {
  constexpr int kThreads = 12;
  std::barrier start(kThreads);
  std::vector<std::string> ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Different configurations: only the creating call's counts.
      auto h = za::Statkeeper::get_or_create(Value::dict({{"log_every_x_steps", 10 + i}}));
      ids[i] = h.id();
      h.tell(&za::Statkeeper::add_steps_collected, Value(1));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);

  auto h = za::Statkeeper::get_or_create();
  EXPECT_EQ(h.name(), "Statkeeper");
  EXPECT_EQ(h.id(), ids[0]);
  EXPECT_EQ(h.run([](za::Statkeeper& k) { return k.metrics().get_metric("steps_collected"); }).get(), kThreads);
  int64_t interval = h.run([](za::Statkeeper& k) { return k.config().log_every_x_steps; }).get();
  EXPECT_GE(interval, 10);
  EXPECT_LT(interval, 10 + kThreads);

  // The callbacks' sequence, fire-and-forget, in send order.
  take_lines();
  h.tell_by_name("reset");
  h.tell(&za::Statkeeper::set_steps_to_collect, Value(4000));
  for (int i = 0; i < 5; ++i) h.tell(&za::Statkeeper::add_steps_collected, Value(interval));
  h.tell_by_name("reset", {Value("steps_collected")});
  h.call_by_name("print", {Value(4000), Value(250), Value(0.5), Value(12.25)}).get();
  auto got = take_lines();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(count_of(got[4]), std::to_string(5 * interval));
  EXPECT_EQ(got[5], "Gathering Experience:  250 / 4000 | Δt:     0.5s | Σt:   12.25s | steps/s:   20.408");
  EXPECT_EQ(h.run([](za::Statkeeper& k) { return k.metrics().get_metric("steps_to_collect"); }).get(), 4000);
}

}  // namespace
