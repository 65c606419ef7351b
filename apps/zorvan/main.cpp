#include <iostream>
#include <new>
#include <string>

#include "commands.h"
#include "zorvan_core/version.h"
#include "zorvan_rl/threading.h"

namespace zorvan_app {
std::vector<CommandInstaller>& command_installers() {
  static std::vector<CommandInstaller> installers;
  return installers;
}
}  // namespace zorvan_app

int main(int argc, char** argv) {
  CLI::App app{"zorvan: train agents made of skills with PPO"};
  app.require_subcommand(0, 1);
  bool show_version = false;
  app.add_flag("--version", show_version, "Print the version and the BLAS library in use");
  int exit_code = 0;
  for (auto& install : zorvan_app::command_installers()) install(app, exit_code);
  // The command that was given, for the last-resort messages below.
  const auto command_name = [&app] {
    std::string name = "zorvan";
    for (const CLI::App* command = &app; !command->get_subcommands().empty();) {
      command = command->get_subcommands().front();
      name += " " + command->get_name();
    }
    return name;
  };
  try {
    app.parse(argc, argv);
  } catch (const std::bad_alloc&) {
    // Commands report their own errors; an allocation that fails outside
    // them still ends with a message rather than an abort.
    std::cerr << command_name() << ": error: out of memory\n";
    return 1;
  } catch (const CLI::ParseError& e) {
    // --help and --help-all print and succeed.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    // A usage error: the message, the usage line of the command that was
    // given, and status 2, as command-line tools report them.
    const CLI::App* command = &app;
    std::string name = "zorvan";
    while (!command->get_subcommands().empty()) {
      command = command->get_subcommands().front();
      name += " " + command->get_name();
    }
    std::cerr << name << ": error: " << e.what() << "\n";
    if (const auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(command->get_formatter()))
      std::cerr << formatter->make_usage(command, name);
    std::cerr << "Run with --help for more information.\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << command_name() << ": error: " << e.what() << "\n";
    return 1;
  }
  if (show_version) {
    zorvan_rl::ThreadBudget budget;
    try {
      budget = zorvan_rl::configure_threads();
    } catch (const std::exception& e) {
      std::cerr << "zorvan: error: " << e.what() << "\n";
      return 1;
    }
    std::cout << "zorvan " << ZORVAN_VERSION << "\n"
              << "BLAS: " << zorvan_rl::loaded_blas_library() << "\n"
              << "threads: cores=" << budget.cores << " torch_intra_op=" << budget.torch_threads
              << " blas=" << budget.blas_threads << "\n";
    return 0;
  }
  if (app.get_subcommands().empty()) {
    std::cout << app.help();
    return 0;
  }
  return exit_code;
}
