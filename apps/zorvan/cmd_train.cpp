// `zorvan train`: trains an agent's learned skills on the classic path and
// leaves each skill's checkpoint and ONNX file under the checkpoint
// directory. Per-cycle progress goes to the log (stderr); where the files
// are goes to stdout at the end.
#include "cmd_train.h"

#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <iostream>
#include <new>
#include <sstream>

#include "cli_checks.h"
#include "commands.h"
#include "zorvan_core/errors.h"
#include "zorvan_core/json.h"
#include "zorvan_core/network/network_mgr.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_core/settings.h"
#include "zorvan_core/spaces.h"
#include "zorvan_core/sim/simulator.h"
#include "zorvan_core/skill.h"
#include "zorvan_core/skill_config.h"
#include "zorvan_rl/checkpoint.h"
#include "zorvan_rl/threading.h"
#include "zorvan_train/trainer/drillroot.h"
#include "zorvan_train/trainer/trainer.h"

namespace zorvan_app {

namespace fs = std::filesystem;
using zorvan_core::Dict;
using zorvan_core::Value;
using zorvan_train::trainer::Trainer;

// CLI11 keeps references to the fields of options and writes them during parsing, so options must
// outlive the parse. Only --agent is required; each other field stays empty when its option is
// absent, and prepare_run reads empty as "not given".
void add_run_options(CLI::App& cmd, RunOptions& options) {
  cmd.add_option("--agent", options.agent_path, "The agent file (JSON)")->required();
  cmd.add_option("--config", options.config_path, "The trainer configuration: a JSON file, or the JSON object itself; defaults fill what it leaves out");
  cmd.add_option("--env", options.env, "The built-in simulator to use (default: the agent's id)");
  cmd.add_option("--sim-address", options.sim_address, "HOST:PORT of an external gRPC simulator (zorvan sim)")
      ->check(host_port_check());
  cmd.add_option("--workdir", options.workdir, "Where outputs are written (default: the configuration's, else .)");
  cmd.add_option("--checkpoint-dir", options.checkpoint_dir,
                 "Where skills without a checkpoint location keep theirs (default: <workdir>/checkpoints)");
}

namespace {

// A file name, or the configuration itself when the text opens with "{".
Value read_config_file(const std::string& path) {
  // No --config is the same as an empty object: prepare_run then fills in the target and the
  // directories.
  if (path.empty()) return Value(Dict{});
  // Leading blanks are skipped, so ' {"target": {}}' counts as inline JSON. A file whose own name
  // starts with "{" has to be given with a folder in front, as "./{x}.json".
  if (const auto first = path.find_first_not_of(" \t\r\n"); first != std::string::npos && path[first] == '{') {
    Value config;
    try {
      config = zorvan_core::json_loads(path);
    } catch (const std::exception& e) {
      throw zorvan_core::ValueError(std::string("the trainer configuration given inline is not valid JSON: ") +
                                    e.what());
    }
    if (!config.is_dict()) throw zorvan_core::TypeError("the trainer configuration must be a JSON object");
    return config;
  }
  // The size is checked before the file is opened, because the whole content is then read into
  // memory.
  zorvan_core::settings::check_input_file_size(path, "trainer configuration");
  std::ifstream in(path);
  if (!in) throw zorvan_core::IOError("cannot read the trainer configuration '" + path + "'");
  std::stringstream text;
  text << in.rdbuf();
  Value config;
  try {
    config = zorvan_core::json_loads(text.str());
  } catch (const std::exception& e) {
    throw zorvan_core::ValueError("the trainer configuration '" + path + "' is not valid JSON: " + e.what());
  }
  // Valid JSON need not be an object: a file holding [1] parses but is refused here, before
  // prepare_run looks up keys in it.
  if (!config.is_dict())
    throw zorvan_core::TypeError("the trainer configuration '" + path + "' must be a JSON object, got " +
                                 std::string(config.kind_name()));
  return config;
}

// Returns a reference into dict, so what the caller writes through it changes the configuration
// itself. A missing or null key becomes an empty object first; any other kind, such as "target":
// 5, throws. Finish with the reference before adding further keys to dict, as prepare_run does.
Value& section(Value& dict, const char* key) {
  Value& v = dict[key];
  if (v.is_null()) v = Value(Dict{});
  if (!v.is_dict()) throw zorvan_core::ValidationError("TrainerConfig", {std::string(key) + "  must be an object"});
  return v;
}

// Tells whether the configuration already says where its simulator is; prepare_run then leaves the
// target alone and does not look at --env. A null address counts as absent, an empty string as
// present.
bool has_address(const Value& config) {
  const Value* target = config.find("target");
  if (target && target->is_dict()) {
    if (const Value* a = target->find("address"); a && !a->is_null()) return true;
    // The address may also sit one level down, under the kind of target: {"target": {"docker":
    // {"address": "h:1"}}} gives true.
    for (const char* kind : {"local", "docker", "kubernetes_job", "kubernetes", "zorvan"}) {
      const Value* k = target->find(kind);
      if (k && k->is_dict())
        if (const Value* a = k->find("address"); a && !a->is_null()) return true;
    }
  }
  // Under network only a list with entries counts: "addresses": [] still lets prepare_run choose a
  // built-in simulator.
  if (const Value* network = config.find("network"); network && network->is_dict()) {
    for (const char* key : {"addresses", "launch"})
      if (const Value* v = network->find(key); v && v->is_sequence() && !v->items().empty()) return true;
  }
  return false;
}

std::string registered_simulators() {
  std::string names;
  for (const auto& n : zorvan_core::sim::simulator_names()) names += (names.empty() ? "" : ", ") + n;
  return names.empty() ? "none" : names;
}

// Pointer casts give null on a mismatch instead of throwing, so any skill can be passed.
bool is_coordinated(const zorvan_core::Skill& skill) {
  return dynamic_cast<const zorvan_core::SkillCoordinatedSet*>(&skill) ||
         dynamic_cast<const zorvan_core::SkillCoordinatedPopulation*>(&skill);
}

// Replaces only the default location, so a location set in the agent file is kept. It also makes
// the first assignment win: once a skill has been given a folder here, a later call with another
// one changes nothing.
void set_default_location(zorvan_core::Skill& skill, const fs::path& location) {
  if (skill.get_checkpoint_uri() == zorvan_core::DEFAULT_CHECKPOINT_URI) skill.set_checkpoint_uri(location.string());
}

// Coordinated skills first: their members keep their policies in the
// coordinated skill's checkpoint.
void assign_checkpoint_locations(zorvan_core::Agent& agent, const fs::path& root) {
  // With root /w/checkpoints and a coordinated set "team" of "a" and "b", this loop gives all
  // three /w/checkpoints/team. The second loop meets "a" again but finds its location no longer
  // the default. In the opposite order "a" would get /w/checkpoints/a and lose its tie to the set.
  for (const auto& node : agent.get_all_skills()) {
    if (!is_coordinated(*node)) continue;
    const fs::path location = root / node->get_name();
    set_default_location(*node, location);
    if (auto* set = dynamic_cast<zorvan_core::SkillCoordinatedSet*>(node.get()))
      for (const auto& member : set->get_skills()) set_default_location(*member, location);
    // An entry of a population may carry no skill, hence the test before the dereference.
    if (auto* population = dynamic_cast<zorvan_core::SkillCoordinatedPopulation*>(node.get()))
      for (const auto& entry : population->get_skills())
        if (entry.get_skill()) set_default_location(*entry.get_skill(), location);
  }
  // Controllers are passed over and keep the location they have.
  for (const auto& node : agent.get_all_skills())
    if (!is_coordinated(*node) && !node->is_controller()) set_default_location(*node, root / node->get_name());
}

// Runs in signal context. On the second signal _exit is used rather than exit, since it may be
// called from a handler; it runs no destructors or exit handlers, so run_train's trainer->close()
// does not happen. SIGTERM ends with the same status 130 as SIGINT.
void on_interrupt(int signal) {
  // A second signal does not wait for the cycle boundary.
  if (Trainer::interrupt_requested()) _exit(kInterruptedExit);
  Trainer::_handle_signal_interrupt(signal, nullptr);
}

}  // namespace

// The agent is loaded before the configuration is completed, because its id is the fallback name
// of the simulator. Every failure leaves as an exception and nothing is printed here; the caller
// reports it.
RunSetup prepare_run(const RunOptions& options) {
  RunSetup setup;
  setup.agent = zorvan_core::Agent::load(options.agent_path);
  if (setup.agent->get_all_skills().empty())
    throw zorvan_core::ValueError("the agent file '" + options.agent_path +
                                  "' has no skills: an agent needs at least one skill to train, validate or package");
  setup.agent->init();
  Value config = read_config_file(options.config_path);

  Value& target = section(config, "target");
  // Only protocol and address are overwritten; other keys of the target stay as the configuration
  // has them.
  if (!options.sim_address.empty()) {
    target["protocol"] = "grpc";
    target["address"] = options.sim_address;
  } else if (!has_address(config)) {
    const Value* protocol = target.find("protocol");
    // A built-in simulator is chosen only if the protocol is missing, null or "inproc". With any
    // other protocol and no address the target is left as it stands.
    if (!protocol || protocol->is_null() || *protocol == Value("inproc")) {
      std::string env = options.env;
      if (env.empty() && setup.agent->get_id()) env = *setup.agent->get_id();
      if (env.empty() || !zorvan_core::sim::has_simulator(env))
        throw zorvan_core::ValueError("no built-in simulator named '" + env + "' (built in: " +
                                      registered_simulators() +
                                      "); pass --env NAME, or --sim-address HOST:PORT for an external one");
      target["protocol"] = "inproc";
      target["address"] = "inproc://" + env;
    }
  }

  // A run handed to a Kubernetes cluster writes nothing here: the pod
  // applies the working-directory and checkpoint defaults of its own.
  if (zorvan_core::TrainerConfig::from_value(config).target.type == zorvan_core::TrainerTargetEnum::KUBERNETES) {
    if (!options.workdir.empty()) config["active_working_directory"] = fs::absolute(options.workdir).string();
    setup.config = std::move(config);
    return setup;
  }

  // --workdir is made absolute, while the configuration's own value is taken as written and may be
  // relative. An empty string there counts as not given.
  fs::path workdir;
  if (!options.workdir.empty()) {
    workdir = fs::absolute(options.workdir);
  } else if (const Value* w = config.find("active_working_directory"); w && w->is_string() && !w->as_string().empty()) {
    workdir = w->as_string();
  } else {
    workdir = fs::current_path();
  }
  config["active_working_directory"] = workdir.string();
  // A relative --checkpoint-dir is resolved against the current directory, not against workdir. A
  // relative workdir is resolved the same way: "runs/a", started in /home, gives
  // /home/runs/a/checkpoints.
  setup.checkpoint_root =
      fs::absolute(options.checkpoint_dir.empty() ? workdir / "checkpoints" : fs::path(options.checkpoint_dir));
  assign_checkpoint_locations(*setup.agent, setup.checkpoint_root);
  setup.config = std::move(config);
  return setup;
}

// SA_RESTART lets interrupted system calls resume where the system supports it, instead of failing
// with EINTR. A first signal therefore does not break a blocking read; long loops have to ask
// Trainer::interrupt_requested() themselves, as evaluate_trained does.
void install_interrupt_handlers() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void print_command_error(const std::string& command, const std::exception& error) {
  // The bare "std::bad_alloc" says nothing to a user.
  const bool out_of_memory = dynamic_cast<const std::bad_alloc*>(&error) != nullptr;
  std::cerr << "zorvan " << command << ": error: " << (out_of_memory ? "out of memory" : error.what()) << "\n";
  try {
    // Does nothing if the error carries no nested one. Otherwise the function calls itself for the
    // inner error, so each level prints its full prefix: "zorvan train: error: A", then "  caused
    // by: zorvan train: error: B". A nested object that is not a std::exception ends the chain
    // silently.
    std::rethrow_if_nested(error);
  } catch (const std::exception& inner) {
    std::cerr << "  caused by: ";
    print_command_error(command, inner);
  } catch (...) {
  }
}

namespace {

struct TrainOptions {
  RunOptions run;
  int64_t cycles = 100;
  int64_t eval_episodes = 5;
  bool restart_from_scratch = false;
};

// The most cycles one skill may be asked to train for: a typo of a few
// digits should not start a run of years (as a skill's training_cycles).
constexpr int64_t kMaxCycles = zorvan_core::kMaxTrainingCycles;
// The most evaluation episodes after training, each up to 100,000 steps.
constexpr int64_t kMaxEvalEpisodes = 100'000;

// Moves every trained skill's existing checkpoint to a sibling folder
// "<name>.set-aside-<UTC time>", so a run from scratch destroys nothing.
// Folders that are not checkpoints are left for the run to refuse.
void set_checkpoints_aside(const zorvan_core::Agent& agent) {
  // The stamp is taken once, so all folders moved by one run share it. Its form yyyymmddThhmmssZ
  // needs 16 characters and the terminator, well within the buffer.
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", std::gmtime(&now));
  for (const auto& batch : agent.get_training_order())
    for (const auto& name : batch) {
      const auto skill = agent.get_node_by_name(name);
      const fs::path dir = zorvan_train::trainer::checkpoint_dir_of(*skill);
      // This also handles skills that share a folder: the first one moves it, and the next finds
      // no checkpoint.json there and goes on.
      if (!fs::exists(dir / "checkpoint.json")) continue;
      fs::path aside = dir;
      aside += std::string(".set-aside-") + stamp;
      // If the name is taken, "-2", "-3" and so on are appended until a free one is found.
      // Operator += extends the last path component, which keeps the result beside the old folder;
      // operator / would place it inside.
      for (int n = 2; fs::exists(aside); ++n) {
        aside = dir;
        aside += std::string(".set-aside-") + stamp + "-" + std::to_string(n);
      }
      // The error_code form keeps rename from throwing, so the message can name both folders. A
      // failure stops the run, but folders moved before it stay moved.
      std::error_code ec;
      fs::rename(dir, aside, ec);
      if (ec)
        throw zorvan_core::IOError("cannot move the checkpoint " + dir.string() + " aside to " + aside.string() +
                                   ": " + ec.message());
      std::cerr << "Moved the checkpoint of '" << name << "' aside to " << aside.string() << "\n";
    }
}

// The working directory must take the run's outputs before any training.
void check_workdir(const Value& config) {
  // The key can be absent for a cluster run without --workdir; there is then no folder to check.
  const Value* w = config.find("active_working_directory");
  if (!w || !w->is_string()) return;
  zorvan_rl::check_writable_dir(w->as_string());
}

// A checkpoint location outside the working directory is allowed, but worth
// a word: the user may not expect files to appear there.
void warn_outside_workdir(const zorvan_core::Agent& agent, const Value& config) {
  const Value* w = config.find("active_working_directory");
  if (!w || !w->is_string()) return;
  // weakly_canonical resolves links and dots but accepts a path whose end does not exist yet, as
  // is usual for a checkpoint folder before its first training.
  const fs::path workdir = fs::weakly_canonical(w->as_string());
  for (const auto& batch : agent.get_training_order())
    for (const auto& name : batch) {
      const fs::path dir = fs::weakly_canonical(zorvan_train::trainer::checkpoint_dir_of(*agent.get_node_by_name(name)));
      // With workdir /w, the folder /w/checkpoints/a becomes "checkpoints/a" and passes silently,
      // while /x/a becomes "../x/a" and is warned about. Whole components are compared, so a
      // folder called "..a" inside workdir is not mistaken for a way out.
      const auto rel = dir.lexically_relative(workdir);
      if (rel.empty() || *rel.begin() == "..")
        std::cerr << "zorvan train: warning: the checkpoint of '" << name << "' goes to " << dir.string()
                  << ", outside the working directory " << workdir.string() << "\n";
    }
}

// Plays the trained top skill (its packaged processor, no exploration) for a
// few episodes on a fresh simulator and reports the mean episode reward. The
// simulator is made as the skill's training made it (the configuration's
// env_init with the skill's own settings, such as a population's sizes), and
// the processor gets the simulator's action mask at every step.
void evaluate_trained(Trainer& trainer, const zorvan_core::AgentPtr& agent, int64_t episodes) {
  if (episodes <= 0 || !trainer.network_mgr) return;
  const auto processor = trainer.package(agent);
  zorvan_core::Dict env_init = trainer.config.env.init;
  // The skill's settings are written over the configuration's: {"size": 1} there and {"size": 2}
  // in the skill give 2.
  for (const auto& [key, value] : processor->get_skill()->get_env_init()) env_init.set(key, value);
  auto sim = trainer.network_mgr
                 ->call(&zorvan_core::network::NetworkMgr::create_with_client, std::string(), Value(std::move(env_init)))
                 .get();
  // Stops the simulator on every way out of the function, including the TrainingInterrupted thrown
  // below. Errors of the stop are swallowed because an exception leaving a destructor would
  // terminate the process.
  struct Release {
    Trainer& trainer;
    ~Release() {
      try {
        trainer.network_mgr->call(&zorvan_core::network::NetworkMgr::stop_all).get();
      } catch (const std::exception&) {
      }
    }
  } release{trainer};
  const auto action_space = zorvan_core::convert_to_zorvan_space(sim.client->action_space_info());
  std::cerr << "Evaluating '" << processor->get_skill_name() << "' over " << episodes
            << " episodes without exploration (Ctrl-C stops)" << std::endl;
  double total_reward = 0.0;
  int64_t total_steps = 0;
  // An episode that neither terminates nor is truncated is cut here and still counts, with the
  // reward it has gathered.
  constexpr int64_t kMaxSteps = 100000;
  for (int64_t e = 0; e < episodes; ++e) {
    processor->reset();
    auto first = sim.client->reset();
    Value obs = std::move(first.sensors);
    Value sim_mask = first.info.get("action_mask");
    for (int64_t t = 0; t < kMaxSteps; ++t) {
      // A simulator in this process is not cancelled by an interrupt.
      if (Trainer::interrupt_requested()) throw zorvan_train::trainer::TrainingInterrupted{Trainer::interrupt_signal()};
      auto step = sim.client->step(action_space->coerce_sample(processor->execute(obs, sim_mask)));
      total_reward += step.reward;
      ++total_steps;
      // Observation and mask are replaced together, so each action is chosen under the mask of the
      // very state it is taken in. The end of the episode is tested afterwards, when the last
      // step's reward is already counted.
      obs = std::move(step.sensors);
      sim_mask = step.info.get("action_mask");
      if (step.terminated || step.truncated) break;
    }
  }
  // A double, so the mean length keeps its fraction: 43 steps over 5 episodes give 8.6, not 8.
  const double n = static_cast<double>(episodes);
  std::cout << "Evaluation of '" << processor->get_skill_name() << "' over " << episodes
            << " episodes without exploration: mean episode reward "
            << zorvan_core::py_repr(zorvan_core::py_round(total_reward / n, 3)) << ", mean length "
            << zorvan_core::py_repr(zorvan_core::py_round(static_cast<double>(total_steps) / n, 3)) << "\n";
}

// Where each trained skill's files ended up.
void print_outputs(const zorvan_core::Agent& agent) {
  // Goes by what is on disk, so a checkpoint left by an earlier run is listed too.
  for (const auto& batch : agent.get_training_order()) {
    for (const auto& name : batch) {
      const auto skill = agent.get_node_by_name(name);
      // Where training saves the skill, also when this run saved nothing.
      const fs::path location = zorvan_train::trainer::checkpoint_dir_of(*skill);
      if (!fs::exists(location / "checkpoint.json")) {
        std::cout << "Skill '" << name << "': no checkpoint written\n";
        continue;
      }
      std::cout << "Checkpoint of '" << name << "': " << location.string() << "\n";
      const fs::path onnx = location / (name + ".onnx");
      if (fs::exists(onnx)) std::cout << "ONNX file of '" << name << "': " << onnx.string() << "\n";
      const fs::path policies = location / "policies";
      // The members of a coordinated skill have their files at policies/<name>/<name>.onnx.
      // Entries without such a file are skipped.
      if (is_coordinated(*skill) && fs::exists(policies))
        for (const auto& entry : fs::directory_iterator(policies)) {
          const fs::path file = entry.path() / (entry.path().filename().string() + ".onnx");
          if (fs::exists(file))
            std::cout << "ONNX file of '" << entry.path().filename().string() << "': " << file.string() << "\n";
        }
    }
  }
}

// Returns 0 on success, 130 after an interrupt and 1 for the failures it handles, which it reports
// itself.
int run_train(const TrainOptions& options) {
  check_settings_and_threads();
  RunSetup setup;
  try {
    // Moving checkpoints aside comes last, so a bad configuration or an unwritable working
    // directory is reported while the old checkpoints are still in place.
    setup = prepare_run(options.run);
    check_workdir(setup.config);
    warn_outside_workdir(*setup.agent, setup.config);
    if (options.restart_from_scratch) set_checkpoints_aside(*setup.agent);
  } catch (const std::exception& e) {
    print_command_error("train", e);
    return 1;
  }
  // Until here a signal has its default effect and simply ends the process; from here on the first
  // one only asks the trainer to stop.
  install_interrupt_handlers();
  // Declared outside the try block so that close() below also runs after a failed or interrupted
  // training. It stays null if the constructor throws.
  std::unique_ptr<Trainer> trainer;
  int status = 0;
  try {
    trainer = std::make_unique<Trainer>(setup.config);
    // A false result has two meanings, told apart by the target's type: a run handed over to
    // Kubernetes, which is a success, or an agent that failed validation.
    if (trainer->train(setup.agent, options.cycles)) {
      print_outputs(*setup.agent);
      // The outputs are printed even if some skills did not finish, but evaluation is then skipped
      // and the status is 1.
      if (!trainer->incomplete_skills().empty()) {
        std::string names;
        for (const auto& n : trainer->incomplete_skills()) names += (names.empty() ? "'" : ", '") + n + "'";
        std::cerr << "zorvan train: error: the training of " << names
                  << " did not finish (see the log)\n";
        status = 1;
      } else {
        evaluate_trained(*trainer, setup.agent, options.eval_episodes);
      }
    } else if (trainer->config.target.type == zorvan_core::TrainerTargetEnum::KUBERNETES) {
      std::cout << "The training run was submitted to the Kubernetes cluster as a Job\n";
    } else {
      std::cerr << "zorvan train: error: the agent did not pass validation (see the log)\n";
      status = 1;
    }
  } catch (const zorvan_train::trainer::TrainingInterrupted&) {
    status = kInterruptedExit;
  } catch (const std::exception& e) {
    // An interrupt wins over the error it caused (a simulator call it cancelled).
    status = Trainer::interrupt_requested() ? kInterruptedExit : 1;
    if (status == 1) print_command_error("train", e);
  }
  if (trainer) {
    try {
      trainer->close();
    } catch (const std::exception& e) {
      print_command_error("train", e);
      // A failing close() turns success into 1 but does not hide an earlier 1 or 130.
      if (status == 0) status = 1;
    }
  }
  return status;
}

const CommandRegistrar kTrainCommand([](CLI::App& app, int& exit_code) {
  // Shared ownership is needed because this function returns before the command line is parsed;
  // the copy held by the callback below keeps the fields alive for CLI11 to fill.
  auto options = std::make_shared<TrainOptions>();
  CLI::App* cmd = app.add_subcommand("train", "Train an agent's skills (checkpoints and ONNX files)");
  add_run_options(*cmd, options->run);
  cmd->add_option("--cycles", options->cycles, "Training cycles per skill (a skill's training_cycles wins)")
      ->check(whole_number_from_to(1, kMaxCycles))
      ->capture_default_str();
  cmd->add_flag("--restart-from-scratch", options->restart_from_scratch,
                "Train from scratch: existing checkpoints are moved aside to <folder>.set-aside-<time>, not deleted");
  cmd->add_option("--eval-episodes", options->eval_episodes,
                  "Episodes the trained top skill plays without exploration afterwards (0: none)")
      ->check(whole_number_from_to(0, kMaxEvalEpisodes))
      ->capture_default_str();
  cmd->footer(
      "Environment variables that change a run:\n"
      "  ZORVAN_LOG_LEVEL                  trace, debug, info, warning or error (default info)\n"
      "  ZORVAN_CHECKPOINT_FREQUENCY       write checkpoints every N cycles, 0: at the end only (default 1)\n"
      "  ZORVAN_CHECKPOINT_MIN_INTERVAL_S  and at most every S seconds (default 10)\n"
      "  ZORVAN_HISTORIAN_MONIKER          telemetry sink, file:PATH or mqtt://HOST[:PORT] (default none)\n"
      "  ZORVAN_HISTORIAN_TOPIC            MQTT topic of the telemetry (default zorvan/telemetry)\n"
      "  RUN_ID                            the run's id in telemetry (default: one per process)\n"
      "  ZORVAN_MAX_INPUT_FILE_BYTES       largest agent or configuration file read (default 64 MiB)\n"
      "  ZORVAN_SIM_DEADLINE_S             deadline of a gRPC simulator call (default 30)\n"
      "  ZORVAN_SIM_STEP_DEADLINE_S        deadline of a gRPC simulator step (default 10)\n"
      "  ZORVAN_SIM_MAX_REPLY_BYTES        largest gRPC simulator reply (default 32 MiB)\n"
      "  ZORVAN_SIM_RETRY_BACKOFF_S        first pause before a failed simulator is retried (default 0: none)\n"
      "  ZORVAN_REMOTE_DEADLINE_S          deadline of a call to a remote skill (default 10)\n"
      "  ZORVAN_TORCH_THREADS              libtorch's threads (default 1)\n"
      "  ZORVAN_BLAS_THREADS               OpenBLAS's threads (default 1)\n"
      "  ZORVAN_LEARNER_THREADS            PPO learner threads (default: the cores, at most 4)\n"
      "  ZORVAN_LEARNER_BACKEND            fused or torch (default fused)\n"
      "  ZORVAN_BINARY                     V2 target: the zorvan binary its nodes run (default this one)\n"
      "  KUBECONFIG                        kubernetes target outside a pod: the cluster (default ~/.kube/config)");
  // exit_code is captured by reference and written only when the command runs, so the caller's
  // variable must still exist then.
  cmd->callback([options, &exit_code] { exit_code = run_train(*options); });
});

}  // namespace
}  // namespace zorvan_app
