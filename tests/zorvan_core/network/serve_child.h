// Test helper: the test binary doubles as a simulator process. A network
// manager started with serve_child_argv() runs this binary with a filter
// that selects only SimServerChild.Serve, which then serves the named
// simulator on the address the manager chose, until it is stopped (or its
// parent goes away).
#pragma once

#include <string>
#include <vector>

namespace zorvan_core::network::testing {

inline std::vector<std::string> serve_child_argv(const std::string& simulator) {
  return {"{self}", "--gtest_filter=SimServerChild.Serve", "--serve-sim=" + simulator,
          "--serve-address={address}"};
}

}  // namespace zorvan_core::network::testing
