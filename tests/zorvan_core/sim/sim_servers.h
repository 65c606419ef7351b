// Test helper: gRPC servers hosting registered simulators on free loopback
// ports inside the test process, one per simulator name, kept for the
// whole test binary.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "zorvan_core/sim/server.h"

namespace zorvan_core::sim::testing {

inline std::string hosted_address(const std::string& simulator) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<GrpcServer>> servers;
  std::lock_guard lock(mutex);
  auto& server = servers[simulator];
  if (!server) {
    server = std::make_unique<GrpcServer>("127.0.0.1:0");
    server->add_service(make_sim_service(simulator));
    server->start();
  }
  return server->address();
}

}  // namespace zorvan_core::sim::testing
