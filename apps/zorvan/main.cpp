#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "cli_main.h"
#include "commands.h"
#include "zorvan_core/version.h"
#include "zorvan_rl/threading.h"

namespace zorvan_app {
std::vector<CommandInstaller>& command_installers() {
  static std::vector<CommandInstaller> installers;
  return installers;
}

namespace {

// `zorvan sim …` runs in `zorvan-sim`, the same command built without
// libtorch, when it stands beside this binary: a simulator node then holds
// tens of MiB instead of the whole learning stack. execv keeps the pid (whoever
// started the node stops it by that pid), the environment and the
// parent-death signal a trainer set. Returns only when the light program
// cannot run; the command then runs here.
void hand_sim_over(char** argv) {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return;
  const auto light = self.parent_path() / "zorvan-sim";
  execv(light.c_str(), argv);
  if (errno != ENOENT)
    std::cerr << "zorvan sim: cannot run " << light.string() << " (" << std::strerror(errno)
              << "); serving from this process\n";
}

}  // namespace
}  // namespace zorvan_app

int main(int argc, char** argv) {
  zorvan_app::ignore_broken_pipes();
  if (argc > 1 && std::string_view(argv[1]) == "sim") zorvan_app::hand_sim_over(argv);

  CLI::App app{"zorvan: train agents made of skills with PPO"};
  app.require_subcommand(0, 1);
  bool show_version = false;
  app.add_flag("--version", show_version, "Print the version and the BLAS library in use");
  int exit_code = 0;
  for (auto& install : zorvan_app::command_installers()) install(app, exit_code);
  if (const auto status = zorvan_app::parse_command_line(app, argc, argv)) return *status;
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
