// `zorvan validate`: starts the run as training would (cluster, simulator
// structure check), plays one benchmark episode per skill and reports
// whether the agent can be trained. Exit status 0 when it can, 1 otherwise.
#include <iostream>

#include "cli_checks.h"
#include "cmd_train.h"
#include "commands.h"
#include "zorvan_rl/threading.h"
#include "zorvan_train/trainer/trainer.h"

namespace zorvan_app {
namespace {

int run_validate(const RunOptions& options) {
  check_settings_and_threads();
  std::unique_ptr<zorvan_train::trainer::Trainer> trainer;
  int status = 0;
  try {
    RunSetup setup = prepare_run(options);
    install_interrupt_handlers();
    trainer = std::make_unique<zorvan_train::trainer::Trainer>(setup.config);
    trainer->init(*setup.agent, 1);
    const bool valid = trainer->validate(setup.agent);
    std::cout << "Agent '" << setup.agent->get_id().value_or("") << "' "
              << (valid ? "is valid and can be trained" : "is not valid (see the errors above)") << "\n";
    status = valid ? 0 : 1;
  } catch (const zorvan_train::trainer::TrainingInterrupted&) {
    status = kInterruptedExit;
  } catch (const std::exception& e) {
    // An interrupt wins over the error it caused (a simulator call it cancelled).
    status = zorvan_train::trainer::Trainer::interrupt_requested() ? kInterruptedExit : 1;
    if (status == 1) print_command_error("validate", e);
  }
  if (trainer) {
    try {
      trainer->close();
    } catch (const std::exception& e) {
      print_command_error("validate", e);
      if (status == 0) status = 1;
    }
  }
  return status;
}

const CommandRegistrar kValidateCommand([](CLI::App& app, int& exit_code) {
  auto options = std::make_shared<RunOptions>();
  CLI::App* cmd = app.add_subcommand("validate", "Check that an agent can be trained against its simulator");
  add_run_options(*cmd, *options);
  cmd->callback([options, &exit_code] { exit_code = run_validate(*options); });
});

}  // namespace
}  // namespace zorvan_app
