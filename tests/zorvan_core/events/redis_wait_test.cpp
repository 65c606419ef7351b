// A node's start-up wait for Redis against a real redis-server on loopback:
// a server that comes up late is waited for (and every wait logged), one
// that never comes ends the wait with the cause, a refused password ends
// it at once, and a stop request ends it early.
#include "zorvan_core/events/redis_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>

#include "support/redis_server.h"
#include "support/test_helpers.h"
#include "zorvan_core/errors.h"
#include "zorvan_core/events/stream_client.h"

using namespace std::chrono_literals;
using namespace zorvan_core::events;
using zorvan_test::error_of;
using zorvan_test::eventually;
using zorvan_test::LogCapture;
using zorvan_test::RedisServer;

namespace {

RedisWaitOptions quick(std::chrono::milliseconds limit) {
  return {.limit = limit, .first_pause = 20ms, .longest_pause = 100ms};
}

}  // namespace

TEST(RedisWait, WaitsForAServerThatComesUpLate) {
  RedisServer redis({.password = "hunter2"});
  redis.stop();
  LogCapture log;
  auto waited = std::async(std::launch::async, [&] { wait_for_redis(redis.url(), quick(30s)); });
  ASSERT_TRUE(eventually(
      [&] { return log.text().find("Waiting for Redis: Cannot connect to Redis at") != std::string::npos; }));
  redis.restart();
  ASSERT_EQ(waited.wait_for(20s), std::future_status::ready);
  EXPECT_NO_THROW(waited.get());
  EXPECT_NE(log.text().find("is reachable after"), std::string::npos);
  EXPECT_EQ(log.text().find("hunter2"), std::string::npos) << log.text();
}

TEST(RedisWait, EndsWithTheCauseWhenTheServerNeverComesOrRefusesThePassword) {
  RedisServer redis({.password = "hunter2"});
  const std::string wrong = "redis://:not-it@127.0.0.1:" + std::to_string(redis.port());
  // A long limit: a refused password must not be waited on.
  const auto started = std::chrono::steady_clock::now();
  const std::string refused = error_of([&] { wait_for_redis(wrong, quick(60s)); });
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_NE(refused.find("WRONGPASS"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("not-it"), std::string::npos) << refused;

  redis.stop();
  LogCapture log;
  const std::string gone = error_of([&] { wait_for_redis(redis.url(), quick(300ms)); });
  EXPECT_NE(gone.find("Cannot connect to Redis at redis://:***@127.0.0.1:" + std::to_string(redis.port())),
            std::string::npos)
      << gone;
  EXPECT_NE(gone.find("ZORVAN_REDIS_WAIT_TIMEOUT"), std::string::npos) << gone;
  EXPECT_NE(log.text().find("attempt 1 failed"), std::string::npos) << log.text();
  // No limit: one attempt, no wait.
  EXPECT_THROW(wait_for_redis(redis.url(), quick(0ms)), StreamConnectionError);
}

TEST(RedisWait, AStopRequestEndsTheWait) {
  RedisServer redis;
  redis.stop();
  std::atomic<bool> stop{false};
  LogCapture log;
  auto waited =
      std::async(std::launch::async, [&] { wait_for_redis(redis.url(), quick(60s), [&] { return stop.load(); }); });
  ASSERT_TRUE(eventually([&] { return log.text().find("attempt 2 failed") != std::string::npos; }));
  stop = true;
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_NO_THROW(waited.get());
}

TEST(RedisWait, TakesItsLimitFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    std::chrono::milliseconds limit;
  } cases[] = {{nullptr, 300s}, {"12", 12s}, {"0.5", 500ms}, {"0", 0ms}, {"-3", 0ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value)
      ::setenv("ZORVAN_REDIS_WAIT_TIMEOUT", c.value, 1);
    else
      ::unsetenv("ZORVAN_REDIS_WAIT_TIMEOUT");
    EXPECT_EQ(redis_wait_from_environment().limit, c.limit);
  }
  ::setenv("ZORVAN_REDIS_WAIT_TIMEOUT", "soon", 1);
  EXPECT_NE(error_of([] { redis_wait_from_environment(); }).find("ZORVAN_REDIS_WAIT_TIMEOUT"), std::string::npos);
  ::unsetenv("ZORVAN_REDIS_WAIT_TIMEOUT");
}
