// Runs of the built `zorvan` binary as a user makes them, for the tests that
// meet the command line from outside: each run is a child process with its
// output in a log file of the test's folder, waited for and, should it
// hang, stopped by its pid.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace zorvan_test {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The bytes of a file; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// How a run ended: its exit code (128 + signal when stopped) and
// everything it wrote to stdout and stderr.
struct RunResult {
  int status = -1;
  std::string output;
};

// Starts `zorvan` runs whose logs go to one folder, each with the same base
// environment.
class ZorvanRuns {
 public:
  ZorvanRuns(const TempDir& dir, EnvList base_env) : dir_(dir), base_env_(std::move(base_env)) {}

  // Options of a child whose output goes to <dir>/<log_name>, with the base
  // environment and then `env` (a name given again takes the later value).
  ChildOptions options_for(const std::string& log_name, const EnvList& env = {}) const;

  // `zorvan` with `args`, to its end (stopped after five minutes), logged in
  // <dir>/run-N.log.
  RunResult run(std::vector<std::string> args, const EnvList& env = {});

 private:
  const TempDir& dir_;
  EnvList base_env_;
  int runs_ = 0;
};

}  // namespace zorvan_test
