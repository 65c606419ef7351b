// `zorvan benchmark` and `zorvan record`: evaluate a trained agent's top skill
// on fresh simulators, as post-processing does after training, and write the
// benchmark file (JSON on one line) or the video file (MJPG, 24 fps) into the
// working directory. Settings come from the configuration's post_processing
// section, then the command line. Where the file is goes to stdout.
#include <iostream>

#include "cmd_train.h"
#include "cli_checks.h"
#include "commands.h"
#include "zorvan_core/errors.h"
#include "zorvan_rl/threading.h"
#include "zorvan_train/evaluation/evaluate.h"
#include "zorvan_train/trainer/trainer.h"

namespace zorvan_app {
namespace {

using zorvan_core::Value;
using zorvan_train::trainer::Trainer;

struct EvaluateOptions {
  RunOptions run;
  std::string file_name;
  int64_t episodes = -1;   // per scenario
  int64_t steps = -1;      // per episode (benchmark) or frames (record)
};

// Bounds a user would find sound: every step of a benchmark and every frame
// of a recording is kept in memory until the file is written.
constexpr int64_t kMaxEpisodes = 100'000;
constexpr int64_t kMaxBenchmarkSteps = 1'000'000;
constexpr int64_t kMaxFrames = 100'000;

// Runs `body` with a trainer whose network manager is up, and closes it.
template <typename Body>
int with_network(const char* command, const EvaluateOptions& options, Body body) {
  check_settings_and_threads();
  std::unique_ptr<Trainer> trainer;
  int status = 0;
  try {
    // The recording sets up the simulator's rendering itself, as it does
    // after training.
    RunSetup setup = prepare_run(options.run);
    trainer = std::make_unique<Trainer>(setup.config);
    setup.agent->init();
    trainer->init_cluster({}, {});
    trainer->network_mgr = trainer->_init_network_mgr(trainer->config);
    body(*trainer, setup.agent);
  } catch (const std::exception& e) {
    print_command_error(command, e);
    status = 1;
  }
  if (trainer) {
    try {
      trainer->close();
    } catch (const std::exception& e) {
      print_command_error(command, e);
      if (status == 0) status = 1;
    }
  }
  return status;
}

int run_benchmark(const EvaluateOptions& options) {
  return with_network("benchmark", options, [&](Trainer& trainer, const zorvan_core::AgentPtr& agent) {
    zorvan_core::BenchmarkConfig settings = trainer.config.post_processing.benchmark.value_or(zorvan_core::BenchmarkConfig{});
    if (!options.file_name.empty()) settings.file_name = options.file_name;
    if (options.episodes >= 0) settings.num_episodes_per_scenario = options.episodes;
    if (options.steps >= 0) settings.num_steps_per_episode = options.steps;
    const auto dir = trainer.output_directory();
    const auto path = zorvan_train::evaluation::output_file_path(dir, settings.file_name, "--file-name");
    const Value result = zorvan_train::evaluation::benchmark(agent, *trainer.network_mgr, settings,
                                                             &trainer.config.target);
    std::filesystem::create_directories(dir);
    zorvan_train::evaluation::write_benchmark_file(path, result);
    std::cout << "Benchmark file: " << path.string() << "\n";
  });
}

int run_record(const EvaluateOptions& options) {
  return with_network("record", options, [&](Trainer& trainer, const zorvan_core::AgentPtr& agent) {
    zorvan_core::RecordConfig settings = trainer.config.post_processing.record.value_or(zorvan_core::RecordConfig{});
    if (!options.file_name.empty()) settings.avi_file_name = options.file_name;
    if (!settings.avi_file_name) settings.avi_file_name = zorvan_core::RecordConfig{}.avi_file_name;
    if (options.steps >= 0) settings.max_frames = options.steps;
    const auto dir = trainer.output_directory();
    const auto path = zorvan_train::evaluation::output_file_path(dir, *settings.avi_file_name, "--file-name");
    const auto frames = zorvan_train::evaluation::record(agent, *trainer.network_mgr, settings, std::nullopt,
                                                         &trainer.config.target);
    if (!frames) throw zorvan_core::ValueError("the simulator's renders are not images; nothing was recorded");
    std::filesystem::create_directories(dir);
    zorvan_train::evaluation::write_video_file(path, *frames);
    std::cout << "Video file: " << path.string() << " (" << frames->size() << " frames)\n";
  });
}

const CommandRegistrar kBenchmarkCommand([](CLI::App& app, int& exit_code) {
  auto options = std::make_shared<EvaluateOptions>();
  CLI::App* cmd = app.add_subcommand("benchmark", "Benchmark a trained agent's top skill and write the benchmark file");
  add_run_options(*cmd, options->run);
  cmd->add_option("--file-name", options->file_name, "The benchmark file's name in the working directory");
  cmd->add_option("--episodes", options->episodes, "Episodes per scenario (0 to 100000)")
      ->check(whole_number_from_to(0, kMaxEpisodes));
  cmd->add_option("--steps", options->steps, "Steps per episode at most (0 to 1000000)")
      ->check(whole_number_from_to(0, kMaxBenchmarkSteps));
  cmd->callback([options, &exit_code] { exit_code = run_benchmark(*options); });
});

const CommandRegistrar kRecordCommand([](CLI::App& app, int& exit_code) {
  auto options = std::make_shared<EvaluateOptions>();
  CLI::App* cmd = app.add_subcommand("record", "Record one episode of a trained agent's top skill to a video file");
  add_run_options(*cmd, options->run);
  cmd->add_option("--file-name", options->file_name, "The video file's name in the working directory");
  cmd->add_option("--steps", options->steps, "Frames (steps) at most (0 to 100000)")
      ->check(whole_number_from_to(0, kMaxFrames));
  cmd->callback([options, &exit_code] { exit_code = run_record(*options); });
});

}  // namespace
}  // namespace zorvan_app
