// Subcommands of the `zorvan` binary register themselves here, one file each,
// so that main stays small and commands stay independent.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <vector>

namespace zorvan_app {

// Adds a subcommand to `app`. The callback sets `exit_code` for main to return.
using CommandInstaller = std::function<void(CLI::App& app, int& exit_code)>;

std::vector<CommandInstaller>& command_installers();

struct CommandRegistrar {
  explicit CommandRegistrar(CommandInstaller installer) {
    command_installers().push_back(std::move(installer));
  }
};

}  // namespace zorvan_app
