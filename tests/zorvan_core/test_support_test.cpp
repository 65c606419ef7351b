// The shared test helpers: servers come up on loopback and go away by pid.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "support/test_support.h"

using namespace zorvan_test;

TEST(TestSupport, ChildProcessExitCodeAndStop) {
  ChildProcess quick({"sh", "-c", "exit 3"});
  EXPECT_EQ(quick.wait(std::chrono::seconds(5)), 3);

  ChildProcess sleeper({"sleep", "30"});
  EXPECT_TRUE(sleeper.running());
  // Death by signal is reported as a shell does it, 128 plus the signal number.
  EXPECT_EQ(sleeper.stop(), 128 + SIGTERM);
  EXPECT_FALSE(sleeper.running());
  // Signal 0 delivers nothing and merely asks whether the pid exists. A child that had ended but
  // was not yet waited for would still answer.
  EXPECT_EQ(::kill(sleeper.pid(), 0), -1);  // reaped, pid gone
}

TEST(TestSupport, ChildProcessTakesLogFileAndEnvironment) {
  TempDir dir;
  ChildOptions options;
  options.log_file = dir.path() / "out.log";
  options.env = {{"ZORVAN_TEST_VALUE", "a b;c"}};
  ChildProcess child({"printenv", "ZORVAN_TEST_VALUE"}, options);
  ASSERT_EQ(child.wait(std::chrono::seconds(5)), 0);
  // Read after wait() has returned, when the child has finished writing. The space and semicolon
  // would be mangled if the value passed through a shell unquoted.
  std::ifstream in(*options.log_file);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "a b;c");
}

TEST(TestSupport, UnknownProgramFailsClearly) {
  // The failure comes from the constructor, not as an exit code from wait().
  EXPECT_THROW(ChildProcess({"zorvan-no-such-program-xyz"}), std::runtime_error);
}

TEST(TestSupport, TempDirIsRemoved) {
  std::filesystem::path p;
  {
    TempDir dir;
    p = dir.path();
    // The temporary stream closes at the end of the statement. The file also makes the directory
    // non-empty, so removal has to be recursive.
    std::ofstream(dir.file("x")) << "1";
    EXPECT_TRUE(std::filesystem::exists(p / "x"));
  }
  EXPECT_FALSE(std::filesystem::exists(p));
}

TEST(TestSupport, ServersListenOnLoopbackAndStop) {
  RedisServer redis;
  MosquittoBroker broker;
  EXPECT_TRUE(wait_for_port(redis.port(), std::chrono::seconds(1)));
  EXPECT_TRUE(wait_for_port(broker.port(), std::chrono::seconds(1)));
  EXPECT_NE(redis.port(), broker.port());
  redis.stop();
  broker.stop();
  EXPECT_FALSE(wait_for_port(redis.port(), std::chrono::milliseconds(100)));
  EXPECT_FALSE(wait_for_port(broker.port(), std::chrono::milliseconds(100)));
}
