/*
 * Checks an executor that runs posted tasks one at a time on a thread of its own, between a set-up
 * and a tear-down callback. Each test posts probes that write to one shared log, ends the executor
 * by queued stop, cancel or destruction, and then compares the log with the exact expected order.
 * The log is read only after the executor's thread has ended, so those reads take no lock.
 */
#include "zorvan_cluster/serial_executor.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zc = zorvan_cluster;

namespace {

// A task that records its run (or the error it was failed with) and can be
// held inside run() until released.
class Probe final : public zc::SerialExecutor::Task {
 public:
  // Declared before the executor in each test, so it outlives the thread that writes to it. The
  // mutex covers events; run_thread is written without it and read after join().
  struct Log {
    std::mutex mutex;
    std::vector<std::string> events;
    std::thread::id run_thread;
    void add(std::string e) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(e));
    }
  };
  Probe(Log& log, std::string name, std::shared_future<void> hold = {}, std::promise<void>* entered = nullptr)
      : log_(log), name_(std::move(name)), hold_(std::move(hold)), entered_(entered) {}
  void run() override {
    log_.run_thread = std::this_thread::get_id();
    if (entered_) entered_->set_value();
    // A default-constructed shared_future is not valid and must not be waited on, so probes given
    // no hold run straight through.
    if (hold_.valid()) hold_.wait();
    log_.add("ran " + name_);
  }
  void fail(std::exception_ptr error) override {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      log_.add("failed " + name_ + ": " + e.what());
    }
  }

 private:
  Probe::Log& log_;
  std::string name_;
  std::shared_future<void> hold_;
  std::promise<void>* entered_;
};

std::unique_ptr<zc::SerialExecutor::Task> probe(Probe::Log& log, std::string name, std::shared_future<void> hold = {},
                                                std::promise<void>* entered = nullptr) {
  return std::make_unique<Probe>(log, std::move(name), std::move(hold), entered);
}

TEST(SerialExecutor, RunsTasksInOrderBetweenSetUpAndTearDownOnItsThread) {
  Probe::Log log;
  std::thread::id set_up_thread, tear_down_thread;
  zc::SerialExecutor ex;
  ex.start([&] { set_up_thread = std::this_thread::get_id(), log.add("set up"); },
           [&] { tear_down_thread = std::this_thread::get_id(), log.add("torn down"); });
  for (const char* n : {"a", "b", "c"}) {
    auto t = probe(log, n);
    ASSERT_TRUE(ex.post(t));
    // An accepted task is moved out of the caller's pointer, which is left null.
    EXPECT_EQ(t, nullptr);
  }
  EXPECT_TRUE(ex.stop_after_queued());
  EXPECT_FALSE(ex.stop_after_queued());
  auto late = probe(log, "late");
  EXPECT_FALSE(ex.post(late));
  EXPECT_NE(late, nullptr) << "a refused task stays with the caller";
  ex.join();
  EXPECT_TRUE(ex.finished());
  EXPECT_EQ(log.events, (std::vector<std::string>{"set up", "ran a", "ran b", "ran c", "torn down"}));
  EXPECT_NE(set_up_thread, std::this_thread::get_id());
  EXPECT_EQ(set_up_thread, log.run_thread);
  EXPECT_EQ(tear_down_thread, log.run_thread);
}

TEST(SerialExecutor, CancelFailsTheRunningAndQueuedTasks) {
  Probe::Log log;
  std::promise<void> release, entered;
  zc::SerialExecutor ex;
  ex.start({}, [&] { log.add("torn down"); });
  auto running = probe(log, "running", release.get_future().share(), &entered);
  ASSERT_TRUE(ex.post(running));
  // Without this wait, cancel() could come before the first task has started, and the log order
  // would vary.
  entered.get_future().wait();
  for (const char* n : {"q1", "q2"}) {
    auto t = probe(log, n);
    ASSERT_TRUE(ex.post(t));
  }
  EXPECT_TRUE(ex.cancel(std::make_exception_ptr(std::runtime_error("gone"))));
  EXPECT_FALSE(ex.accepting());
  // Must come before join(): the probe is still blocked in run(), and the thread cannot end until
  // it returns.
  release.set_value();
  ex.join();
  // The running task is failed at once and still finishes on its thread;
  // the queued ones never run.
  EXPECT_EQ(log.events, (std::vector<std::string>{"failed running: gone", "failed q1: gone", "failed q2: gone",
                                                  "ran running", "torn down"}));
}

TEST(SerialExecutor, DestructionLetsQueuedTasksRun) {
  Probe::Log log;
  {
    // The inner scope makes the destructor run before the log is checked.
    zc::SerialExecutor ex;
    ex.start({}, {});
    for (const char* n : {"a", "b"}) {
      auto t = probe(log, n);
      ASSERT_TRUE(ex.post(t));
    }
  }
  EXPECT_EQ(log.events, (std::vector<std::string>{"ran a", "ran b"}));
}

}  // namespace
