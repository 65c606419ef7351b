// Command-line parsing shared by `zorvan` and `zorvan-sim`, so that both
// answer a bad command line, and a command that fails outside its own error
// handling, in the same words.
#pragma once

#include <signal.h>

#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <string>

namespace zorvan_app {

// A peer that goes away (a Redis server that dies, a client that hangs up)
// must cost a write its error, not the process: writes to a closed socket
// or pipe then fail with EPIPE, which the caller reports. Called first in
// main, before any thread starts; the setting survives exec, so a program
// this one hands over to starts with it too.
inline void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

// "zorvan" and the command that was given ("zorvan sim").
inline std::string command_name(const CLI::App& app) {
  std::string name = "zorvan";
  for (const CLI::App* command = &app; !command->get_subcommands().empty();) {
    command = command->get_subcommands().front();
    name += " " + command->get_name();
  }
  return name;
}

// Parses argv into `app`, which runs the command given. nullopt when that
// went through; otherwise the status to exit with: --help and --help-all
// print and succeed, a usage error prints the message and the usage line of
// the command that was given and ends with status 2, as command-line tools
// report them, and anything a command let escape ends with a message and
// status 1 rather than an abort.
inline std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    std::cerr << command_name(app) << ": error: out of memory\n";
    return 1;
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    const CLI::App* command = &app;
    while (!command->get_subcommands().empty()) command = command->get_subcommands().front();
    const std::string name = command_name(app);
    std::cerr << name << ": error: " << e.what() << "\n";
    if (const auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(command->get_formatter()))
      std::cerr << formatter->make_usage(command, name);
    std::cerr << "Run with --help for more information.\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << command_name(app) << ": error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace zorvan_app
