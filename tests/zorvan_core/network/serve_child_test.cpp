// Not a test on its own: the body of the simulator child processes that the
// network manager tests start (see serve_child.h). Skipped in normal runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "zorvan_core/sim/server.h"

namespace {

std::string flag_value(const std::string& name) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string prefix = "--" + name + "=";
  size_t start = 0;
  while (start < all.size()) {
    const size_t end = all.find('\0', start);
    std::string arg = all.substr(start, end - start);
    if (arg.rfind(prefix, 0) == 0) return arg.substr(prefix.size());
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

TEST(SimServerChild, Serve) {
  const std::string simulator = flag_value("serve-sim");
  const std::string address = flag_value("serve-address");
  if (simulator.empty() || address.empty()) GTEST_SKIP() << "only runs as a simulator child";
  zorvan_core::sim::GrpcServer server(address);
  server.add_service(zorvan_core::sim::make_sim_service(simulator));
  server.start();
  const pid_t parent = getppid();
  std::atomic<bool> done{false};
  std::thread orphan_check([&] {
    while (!done) {
      if (getppid() != parent) {
        server.shutdown(0.0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  server.wait();
  done = true;
  orphan_check.join();
}

}  // namespace
