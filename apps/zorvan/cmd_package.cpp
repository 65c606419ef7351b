// `zorvan package`: builds the executable skill processor of a trained agent
// (its top skill, or --skill) for inference, and proves it on the simulator:
// the processor turns the simulator's observations into actions for
// --steps steps (one episode at most), each printed with its action.
#include <iostream>

#include "cmd_train.h"
#include "cli_checks.h"
#include "commands.h"
#include "zorvan_core/network/network_mgr.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_core/spaces.h"
#include "zorvan_rl/threading.h"
#include "zorvan_train/trainer/trainer.h"

namespace zorvan_app {
namespace {

struct PackageOptions {
  RunOptions run;
  std::string skill;
  int64_t steps = 1;
};

int run_package(const PackageOptions& options) {
  check_settings_and_threads();
  std::unique_ptr<zorvan_train::trainer::Trainer> trainer;
  int status = 0;
  try {
    RunSetup setup = prepare_run(options.run);
    trainer = std::make_unique<zorvan_train::trainer::Trainer>(setup.config);
    // The processor is built for the simulator's spaces.
    zorvan_core::network::NetworkMgr sims(trainer->config);
    auto sim = sims.create_with_client();
    const auto sensor_space = zorvan_core::convert_to_zorvan_space(sim.client->sensor_space_info());
    const auto action_space = zorvan_core::convert_to_zorvan_space(sim.client->action_space_info());
    setup.agent->set_sim_sensor_space(sensor_space);
    setup.agent->set_action_space(action_space);
    // Remote teachers, controllers and perceptors are reached through the
    // network-manager actor.
    if (setup.agent->has_remote_parts()) trainer->network_mgr = trainer->_init_network_mgr(trainer->config);

    const auto processor = options.skill.empty() ? trainer->package(setup.agent)
                                                 : trainer->package(setup.agent, std::optional(options.skill));
    std::cout << "Packaged skill '" << processor->get_skill_name() << "' (" << processor->get_skill()->type_name()
              << ")\n";
    auto first = sim.client->reset();
    zorvan_core::Value obs = std::move(first.sensors);
    // The simulator's own mask travels in its info map; the processor combines
    // it with the teacher's.
    zorvan_core::Value sim_mask = first.info.get("action_mask");
    double total = 0.0;
    int64_t taken = 0;
    for (; taken < options.steps; ++taken) {
      const zorvan_core::Value action = action_space->coerce_sample(processor->execute(obs, sim_mask));
      std::cout << "step " << taken << ": action " << zorvan_core::py_repr(action) << "\n";
      auto step = sim.client->step(action);
      total += step.reward;
      obs = std::move(step.sensors);
      sim_mask = step.info.get("action_mask");
      if (step.terminated || step.truncated) {
        ++taken;
        break;
      }
    }
    std::cout << "Total reward over " << taken << " steps: " << zorvan_core::py_repr(total) << "\n";
    sims.stop_all();
  } catch (const std::exception& e) {
    print_command_error("package", e);
    status = 1;
  }
  if (trainer) {
    try {
      trainer->close();
    } catch (const std::exception& e) {
      print_command_error("package", e);
      if (status == 0) status = 1;
    }
  }
  return status;
}

const CommandRegistrar kPackageCommand([](CLI::App& app, int& exit_code) {
  auto options = std::make_shared<PackageOptions>();
  CLI::App* cmd = app.add_subcommand("package", "Build a trained agent's skill processor and run it on the simulator");
  add_run_options(*cmd, options->run);
  cmd->add_option("--skill", options->skill, "The skill to package (default: the agent's top skill)");
  cmd->add_option("--steps", options->steps,
                  "Steps to run the packaged skill for (one episode at most; 0 to 10000000)")
      ->check(whole_number_from_to(0, 10'000'000))
      ->capture_default_str();
  cmd->callback([options, &exit_code] { exit_code = run_package(*options); });
});

}  // namespace
}  // namespace zorvan_app
