// Metrics store and its configuration record.
#include "zorvan_core/metrics.h"

#include <gtest/gtest.h>

#include <thread>

using namespace zorvan_core;

TEST(Metrics, CountsIntervalsAndResets) {
  Metrics m;
  EXPECT_EQ(m.get_metric("steps_collected", 0), 0.0);  // never set reads as 0
  EXPECT_EQ(m.add_value("steps_collected", 2), 2.0);
  EXPECT_EQ(m.add_value("steps_collected", 3), 5.0);
  m.set_value("steps_to_collect", 4000);

  // The first interval has no start point and is 0, then successive intervals.
  EXPECT_EQ(m.diff_value("steps_collected_t", 100.0, 0), 0.0);
  EXPECT_EQ(m.diff_value("steps_collected_t", 100.5, 0), 0.5);
  EXPECT_EQ(m.diff_value("steps_collected_t", 102.0, 0), 1.5);

  m.reset("steps_collected");
  EXPECT_EQ(m.get_metric("steps_collected"), 0.0);
  EXPECT_EQ(m.add_value("steps_collected", 1), 1.0);  // starts again from zero
  EXPECT_EQ(m.get_metric("steps_to_collect"), 4000.0);

  m.reset();
  EXPECT_EQ(m.get_metric("steps_to_collect"), 0.0);
  EXPECT_EQ(m.diff_value("steps_collected_t", 200.0), 0.0);  // cleared: no start point again
}

TEST(Metrics, IndicesAreSeparateAndIdxAllSums) {
  Metrics m;
  m.add_value("episodes", 1, 0);
  m.add_value("episodes", 2, 1);
  EXPECT_EQ(m.get_metric("episodes", 1), 2.0);
  EXPECT_EQ(m.get_metric("episodes", IDX_ALL), 3.0);
  EXPECT_THROW(m.add_value("episodes", 1, IDX_ALL), ValueError);
  Value snap = m.snapshot();
  EXPECT_EQ(snap.at("episodes"), Value::dict({{"0", 1.0}, {"1", 2.0}}));
}

TEST(Metrics, ConcurrentAddsAreNotLost) {
  Metrics m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) m.add_value("n", 1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.get_metric("n"), 40000.0);
}

TEST(MetricsConfig, CreateAcceptsNullMapOrRecord) {
  EXPECT_EQ(MetricsConfig::create(Value()).log_every_x_steps, MetricsConfig().log_every_x_steps);
  EXPECT_EQ(MetricsConfig::create(Value::dict({{"log_every_x_steps", 50}, {"other", 1}})).log_every_x_steps, 50);
  MetricsConfig c;
  c.log_every_x_steps = 7;
  EXPECT_EQ(MetricsConfig::create(c).log_every_x_steps, 7);
  EXPECT_THROW(MetricsConfig::create(Value::dict({{"log_every_x_steps", "often"}})), ValidationError);
  EXPECT_THROW(MetricsConfig::create(Value(3)), ValidationError);
}
