// `zorvan sim` as a process: the stream simulator node and the gRPC server
// run in the light program beside `zorvan`, in the same process (same pid),
// without libtorch mapped. A `zorvan` whose light program is missing, or
// cannot run (said in its log), serves from its own process, libtorch and
// all, which also shows that the check of the mapped files sees libtorch
// where it is loaded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/process_run.h"
#include "support/redis_server.h"
#include "support/test_helpers.h"
#include "support/test_support.h"
#include "zorvan_core/events/event_message.h"
#include "zorvan_core/events/stream_client.h"
#include "zorvan_core/network/child_process.h"

namespace {

namespace ev = zorvan_core::events;
namespace fs = std::filesystem;
using zorvan_core::Value;
using zorvan_test::eventually;

// Whether the process maps a file of libtorch or of its c10 core.
bool maps_libtorch(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  EXPECT_TRUE(maps.is_open()) << "no maps of pid " << pid;
  std::string line;
  while (std::getline(maps, line))
    if (line.find("libtorch") != std::string::npos || line.find("libc10") != std::string::npos) return true;
  return false;
}

// The built `zorvan` in a folder of its own (`dir`/`folder`): a hard link
// where the file system allows it (a symbolic link would lead back to the
// build folder), a copy otherwise.
std::string zorvan_in(const zorvan_test::TempDir& dir, const std::string& folder) {
  const fs::path lone = dir.path() / folder / "zorvan";
  fs::create_directories(lone.parent_path());
  std::error_code error;
  fs::create_hard_link(zorvan_test::zorvan_binary(), lone, error);
  if (error) fs::copy_file(zorvan_test::zorvan_binary(), lone);
  return lone.string();
}

// A gRPC simulator server started from `binary`, once it accepts connections.
std::unique_ptr<zorvan_test::ChildProcess> start_grpc_sim(const std::string& binary,
                                                          const zorvan_test::TempDir& dir) {
  int port = 0;
  return zorvan_test::start_on_free_port("sim", dir, port, [&](int p) {
    return std::vector<std::string>{binary, "sim", "--env", "balance", "--listen", "127.0.0.1:" + std::to_string(p)};
  });
}

TEST(SimProcessLibraries, GrpcServerFromZorvanRunsWithoutLibtorchUnlessTheLightProgramIsMissing) {
  zorvan_test::TempDir dir;
  const std::string broken = zorvan_in(dir, "broken");
  std::ofstream(fs::path(broken).parent_path() / "zorvan-sim") << "not a program\n";  // not executable
  struct Case {
    const char* name;
    std::string binary;
    bool maps_libtorch;
    const char* log_says;
  };
  const Case cases[] = {
      {"beside the light program", zorvan_test::zorvan_binary(), false, ""},
      {"alone", zorvan_in(dir, "alone"), true, ""},
      {"beside a light program that cannot run", broken, true, "zorvan-sim (Permission denied); serving from this process"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = start_grpc_sim(c.binary, dir);
    EXPECT_EQ(maps_libtorch(sim->pid()), c.maps_libtorch);
    EXPECT_EQ(sim->stop(std::chrono::seconds(10)), 0);
    const std::string log = zorvan_test::read_text(dir.path() / "sim.log");
    EXPECT_NE(log.find(c.log_says), std::string::npos) << log;
    fs::remove(dir.path() / "sim.log");
  }
}

TEST(SimProcessLibraries, StreamNodeRunsWithoutLibtorch) {
  zorvan_test::RedisServer redis;
  ev::StreamClient client{ev::RedisUrl::parse(redis.url())};
  zorvan_test::TempDir dir;
  zorvan_test::ChildOptions options;
  options.log_file = dir.path() / "sim.log";
  zorvan_test::ChildProcess sim({zorvan_test::zorvan_binary(), "sim", "--env", "balance", "--redis-url", redis.url(),
                                 "--sim-id", "light", "--sim-input-topic", "light.input", "--sim-info-topic",
                                 "light.info"},
                                options);
  // An answer shows the node is up, past any hand-over.
  client.add("light.input", ev::make_envelope(Value::dict(
                                {{"type", "action_space_info"}, {"sim_id", "light"}, {"request_id", "space"}})));
  ASSERT_TRUE(eventually([&] { return !client.range("light.info").empty(); }))
      << zorvan_test::read_text(dir.path() / "sim.log");
  const auto answer = ev::EventMessage::from_entry(client.range("light.info").front()).data;
  EXPECT_EQ(answer.get("type"), Value("action_space_info_response"));
  EXPECT_FALSE(maps_libtorch(sim.pid()));
  EXPECT_EQ(sim.stop(std::chrono::seconds(10)), 0);
}

// A trainer starts its simulators with a parent-death signal and may be
// killed without warning: the signal must still reach the simulator after
// `zorvan` handed it to the light program. The owner is a forked copy of the
// test, killed like a trainer.
TEST(SimProcessLibraries, ParentDeathSignalOutlivesTheHandOver) {
  zorvan_test::TempDir dir;
  const std::string log = dir.file("sim.log");
  int pids[2];
  ASSERT_EQ(::pipe(pids), 0);
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    zorvan_core::network::SpawnOptions options;
    options.die_with_parent = true;
    options.death_signal = SIGTERM;
    options.log_file = log;
    zorvan_core::network::ChildProcess sim(
        {zorvan_test::zorvan_binary(), "sim", "--env", "balance", "--listen", "127.0.0.1:0"}, options);
    const pid_t pid = sim.pid();
    [[maybe_unused]] const auto n = ::write(pids[1], &pid, sizeof pid);
    ::pause();
    ::_exit(0);
  }
  ::close(pids[1]);
  pid_t sim = -1;
  ASSERT_EQ(::read(pids[0], &sim, sizeof sim), static_cast<ssize_t>(sizeof sim));
  ::close(pids[0]);
  const bool serving = eventually(
      [&] { return zorvan_test::read_text(log).find("zorvan sim: serving") != std::string::npos; });
  const bool light = serving && !maps_libtorch(sim);
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  const bool ended = eventually([&] { return zorvan_test::process_ended(sim); }, std::chrono::seconds(10));
  if (!ended) ::kill(sim, SIGKILL);
  EXPECT_TRUE(serving) << zorvan_test::read_text(log);
  EXPECT_TRUE(light);
  EXPECT_TRUE(ended);
}

}  // namespace
