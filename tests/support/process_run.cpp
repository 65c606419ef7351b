/*
 * Builds the options for a child process, runs the binary under a time limit and reads its log
 * back as the result. A counter gives each run of one object its own log file.
 */
#include "support/process_run.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

namespace zorvan_test {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

ChildOptions ZorvanRuns::options_for(const std::string& log_name, const EnvList& env) const {
  ChildOptions options;
  options.log_file = dir_.path() / log_name;
  options.env = base_env_;
  for (const auto& kv : env) {
    // Overwrites in place, so an overridden base variable appears once in the list instead of
    // twice with conflicting values.
    auto same = std::find_if(options.env.begin(), options.env.end(), [&](const auto& e) { return e.first == kv.first; });
    if (same != options.env.end())
      same->second = kv.second;
    else
      options.env.push_back(kv);
  }
  return options;
}

RunResult ZorvanRuns::run(std::vector<std::string> args, const EnvList& env) {
  args.insert(args.begin(), zorvan_binary());
  const ChildOptions options = options_for("run-" + std::to_string(runs_++) + ".log", env);
  ChildProcess child(args, options);
  RunResult r;
  const auto code = child.wait(std::chrono::minutes(5));
  r.status = code ? *code : child.stop();
  // Read only after the child has exited or been stopped.
  r.output = read_text(*options.log_file);
  return r;
}

}  // namespace zorvan_test
