// Set-up shared by `zorvan train`, `zorvan validate` and `zorvan package`:
// the agent file, the trainer configuration with the command line's
// defaults, the checkpoint locations and the interrupt handling.
//
// Defaults (each only where the configuration file says nothing):
//   simulator     the built-in one named by --env (default: the agent's id),
//                 protocol "inproc"; --sim-address HOST:PORT picks an
//                 external gRPC simulator instead (and wins over the file)
//   working dir   --workdir, else the file's active_working_directory, else "."
//   checkpoints   --checkpoint-dir, else <working dir>/checkpoints; every skill
//                 whose location is the default gets <checkpoints>/<name>
//                 (members of a coordinated skill the coordinated skill's)
//
// Used from the main thread only.
#pragma once

#include <CLI/CLI.hpp>
#include <filesystem>
#include <optional>
#include <string>

#include "zorvan_core/agent.h"
#include "zorvan_core/value.h"

namespace zorvan_app {

struct RunOptions {
  std::string agent_path;
  std::string config_path;
  std::string env;
  std::string sim_address;
  std::string workdir;
  std::string checkpoint_dir;
};

// Adds --agent, --config, --env, --sim-address, --workdir, --checkpoint-dir.
void add_run_options(CLI::App& cmd, RunOptions& options);

struct RunSetup {
  zorvan_core::AgentPtr agent;
  zorvan_core::Value config;  // the trainer configuration's dict form, defaults applied
  std::filesystem::path checkpoint_root;
};

// Loads the agent and the configuration and applies the defaults. Errors
// name the file, the key or the simulator at fault (zorvan_core errors).
RunSetup prepare_run(const RunOptions& options);

// SIGINT / SIGTERM ask the trainer to stop at the next cycle boundary; a
// second signal ends the process at once (status 130).
void install_interrupt_handlers();

// Prints "zorvan <command>: error: ..." with the errors nested in it.
void print_command_error(const std::string& command, const std::exception& error);

// The exit status of an interrupted command.
inline constexpr int kInterruptedExit = 130;

}  // namespace zorvan_app
