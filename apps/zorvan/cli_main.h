// Command-line parsing shared by `zorvan` and `zorvan-sim`, so that both
// answer a bad command line in the same words.
#pragma once

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

namespace zorvan_app {

// Parses argv into `app`. nullopt when the command line is good; otherwise
// the status to exit with: --help and --help-all print and succeed, a usage
// error prints the message and the usage line of the command that was given
// and ends with status 2, as command-line tools report them.
inline std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
    return std::nullopt;
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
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
  }
}

}  // namespace zorvan_app
