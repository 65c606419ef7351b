// `zorvan-sim`: the `sim` command of `zorvan` as a program of its own,
// linked with zorvan_core, the stream simulator node and the example
// simulators only, so that a simulator node or server does not load
// libtorch. `zorvan sim …` execs it with its own argv, so it reads the same
// command line ("zorvan sim --env …") and answers it in the same words.
#include <iostream>

#include "cli_main.h"
#include "commands.h"

namespace zorvan_app {
std::vector<CommandInstaller>& command_installers() {
  static std::vector<CommandInstaller> installers;
  return installers;
}
}  // namespace zorvan_app

int main(int argc, char** argv) {
  zorvan_app::ignore_broken_pipes();
  CLI::App app{"zorvan sim: serve a registered simulator"};
  app.require_subcommand(0, 1);
  int exit_code = 0;
  for (auto& install : zorvan_app::command_installers()) install(app, exit_code);
  if (const auto status = zorvan_app::parse_command_line(app, argc, argv)) return *status;
  if (app.get_subcommands().empty()) {
    std::cout << app.help();
    return 0;
  }
  return exit_code;
}
