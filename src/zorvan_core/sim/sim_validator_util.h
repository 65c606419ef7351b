// Structure check of a simulator before training: does it answer with
// spaces that parse, readings that fit them, and step results of the right
// kinds? The trainer runs it once through a fresh client and refuses to
// train on a simulator with issues.
//
// Thread-safe as far as the client is: the check drives the client it is
// given from the calling thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "zorvan_core/sim/client.h"

namespace zorvan_core::sim {

struct SimValidationOptions {
  int episodes = 2;           // episodes played with sampled actions
  int max_steps_per_episode = 50;
};

// (valid, issues): valid exactly when no issue was found. Each issue is one
// line naming what was wrong ("reset: sensors do not fit the sensor space
// ..."). Failing calls become issues; nothing is thrown for the simulator's
// faults.
std::pair<bool, std::vector<std::string>> _validate_by_client(SimClient& client,
                                                              const SimValidationOptions& options = {});

// Logs the issues at error level, one line each, after a header line.
void print_issues(const std::vector<std::string>& issues);

}  // namespace zorvan_core::sim
