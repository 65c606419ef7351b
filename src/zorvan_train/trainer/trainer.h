// Trainer: the entry through which an agent is trained, validated and
// packaged. Built from a trainer configuration (dict form, see
// zorvan_core/trainer_config.h), it
//   1. starts the cluster runtime for the configured target (init_cluster),
//      the network-manager actor with a structure check of the simulator
//      (init_simulator) and the environment manager (Worldwarden);
//   2. validates the agent: one benchmark episode per skill on a fresh
//      simulator, judged by validate_util;
//   3. trains the skills in the agent's training order, one skill trainer
//      (drillforge) at a time, stopping its algorithm and releasing every
//      simulator after each skill — or hands the agent to the event-path
//      runner (target "v2");
//   4. post-processes the trained agent (recording, benchmark file).
// `close` releases what a run leaves: the current skill trainer, the
// simulators, the network-manager actor and the cluster runtime.
//
// Targets: "local" and "docker" start the in-process runtime;
// "kubernetes_job" runs in-process too (there is no remote cluster to join;
// the configured address is not used) and reports the job's status to the
// controller service; "kubernetes" hands the run to the cluster as a Job
// (see kube_job.h) and starts nothing here; "zorvan" starts nothing; "v2"
// starts nothing here and trains on the event path.
//
// Failures: a failed validation logs the problems and `_train` returns
// null; a skill whose training was aborted or stopped ends that skill only
// (incomplete_skills names it); an error of a skill raises (a Kubernetes
// job reports no further status: STOPPED follows on close). A run ends
// early at a
// cycle boundary when the per-cycle callback throws — its exception
// (whatever its type) leaves `_train` unchanged — or when an interrupt was
// signalled (TrainingInterrupted). Telemetry never fails a run.
//
// Threading: a Trainer is driven by one thread. _handle_signal_interrupt is
// async-signal-safe (it only sets a flag) and may be installed as a signal
// handler; the flag is read at cycle boundaries and between skills.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvan_core/agent.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/trainer_base.h"
#include "zorvan_core/trainer_config.h"
#include "zorvan_core/value.h"
#include "zorvan_train/actor/netwarden.h"
#include "zorvan_train/env/worldwarden.h"
#include "zorvan_train/knackmills/knackroot.h"
#include "zorvan_train/trainer/progress_report.h"
#include "zorvan_train/zorvan_api.h"

namespace zorvan_train::trainer {

// Ends a run after an interrupt; not a std::exception, so handlers of
// ordinary errors let it through.
struct TrainingInterrupted {
  int signal = 0;
};

// Called after every completed training cycle with the number of cycles
// completed so far in the run (over all skills). Whatever it throws ends the
// run at that cycle boundary and leaves `_train` unchanged.
using CycleCallback = std::function<void(int64_t cycles_completed)>;

// The event-path runner: trains the whole agent on the event path and
// returns the trained agent (or null for "the one given").
using V2Runner = std::function<zorvan_core::AgentPtr(const zorvan_core::AgentPtr& agent, const std::string& redis_url,
                                                     const zorvan_core::TrainerTargetV2Config& config,
                                                     int64_t train_cycles)>;
// Installs the event-path runner (an empty function restores the default,
// which fails with "not available"). Process-wide; thread-safe.
void set_v2_runner(V2Runner runner);
// The installed runner, or the default.
V2Runner get_v2_runner();
// Whether set_v2_runner installed one (the default reports every cycle to
// the run's per-cycle callback; an installed one reports none).
bool has_custom_v2_runner();

// Makes the controller-service client of each status report (tests record
// the statuses). An empty function restores ControllerService.
using ControllerServiceFactory = std::function<std::unique_ptr<ControllerService>()>;
void set_controller_service_factory(ControllerServiceFactory factory);

// Answers whether one of the system's packages is part of this build
// (tests replace it). The default answers true: everything is compiled in.
using PackageProbe = std::function<bool(const std::string& package)>;
void set_package_probe(PackageProbe probe);
// The system's packages, in the order the runtime-dependency list names them.
inline constexpr const char* SYSTEM_PACKAGES[] = {"zorvan", "zorvan_core", "zorvan_train", "zorvan_cli", "zorvan_api"};

// Version of the core package as the dependency list pins it, and whether
// it is a development build (tests replace them).
struct VersionInfo {
  std::string version;  // "Not installed" when unknown
  bool is_dev = false;
};
void set_version_probe(std::function<VersionInfo()> probe);

class Trainer : public zorvan_core::TrainerBase {
 public:
  // `config` must be a dict (TypeError naming `config`); a bad setting
  // raises ValidationError("TrainerConfig", ...) naming it.
  explicit Trainer(const zorvan_core::Value& config = zorvan_core::Value(zorvan_core::Dict{}));
  explicit Trainer(zorvan_core::TrainerConfig config);
  ~Trainer() override;

  // The skill trainer of the current (or last failed) skill, or null.
  std::shared_ptr<ReportingDrillroot> trainer;
  // The network-manager actor; none on the event path and before the start.
  std::optional<actor::NetworkMgrActor::Handle> network_mgr;
  // The environment manager; null on the event path and before the start.
  std::shared_ptr<env::Worldwarden> worldwarden;
  // Called on the training thread each time the classic path has written a
  // skill's checkpoint (checkpoint_dir_of(skill) then holds it), progress
  // saves included; what it throws fails the skill's run.
  std::function<void(const zorvan_core::Skill& skill)> on_checkpoint_saved;

  // --- cluster start (base hook)
  void init_cluster(const std::vector<std::string>& trainer_custom_modules,
                    const std::vector<std::string>& trainer_custom_deps) override;
  void init_cluster_normal(const std::vector<std::string>& trainer_custom_modules = {},
                           const std::vector<std::string>& trainer_custom_deps = {});
  // Refuses any target but "kubernetes_job".
  void init_cluster_kubernetes(const std::vector<std::string>& trainer_custom_modules = {},
                               const std::vector<std::string>& trainer_custom_deps = {});
  // (requirement list, module list) of the run: configured pip
  // dependencies, the core package pin on the Kubernetes targets, the custom
  // modules and the system's packages elsewhere. Error "Unknown dependency
  // type='x'!" for a dependency of another type.
  std::pair<std::vector<std::string>, std::vector<std::string>> init_cluster_gen_deps(
      const std::vector<std::string>& trainer_custom_modules = {}) const;

  // --- simulator start and trainer preparation (base hooks)
  actor::NetworkMgrActor::Handle _init_network_mgr(const zorvan_core::TrainerConfig& config);
  std::shared_ptr<env::Worldwarden> _init_worldwarden(const actor::NetworkMgrActor::Handle& actor_network_mgr);
  // Creates the actor and checks the simulator's structure; Error
  // "Simulator is not valid, cannot train" (its simulators released first).
  void init_simulator() override;
  void init_environment_manager() override;
  void init_trainer(const std::vector<std::string>& trainer_custom_modules, int64_t train_cycles) override;

  // --- training
  // Runs _train; see there.
  zorvan_core::AgentPtr train(const zorvan_core::AgentPtr& agent, int64_t train_cycles = 100,
                              CycleCallback on_cycle_complete = {});
  // The base's entry; `agent` must outlive the call.
  void train(zorvan_core::Agent& agent, int64_t train_cycles) override;
  // The run: Kubernetes hand-over test (null when handed over), start-up,
  // validation (null when it fails), training, post-processing, status
  // reports. Returns the (trained) agent.
  zorvan_core::AgentPtr _train(const zorvan_core::AgentPtr& agent, int64_t train_cycles = 100,
                               CycleCallback on_cycle_complete = {});
  void _train_execute(const zorvan_core::AgentPtr& agent, int64_t train_cycles = 100);
  // The skills of the last run whose training was aborted or stopped before
  // its end, in training order.
  const std::vector<std::string>& incomplete_skills() const { return incomplete_skills_; }
  zorvan_core::AgentPtr _train_execute_v2(const zorvan_core::AgentPtr& agent, int64_t train_cycles = 100);
  // drillforge; virtual so that a test can put a skill trainer of its own in.
  virtual std::shared_ptr<ReportingDrillroot> _create_trainer(const zorvan_core::AgentPtr& agent,
                                                              const zorvan_core::SkillPtr& skill,
                                                              const zorvan_core::TrainerConfig& config);

  // --- validation
  // True when every skill's benchmark episode passed; the simulators are
  // released in every case.
  bool validate(const zorvan_core::AgentPtr& agent);
  bool _validate(const zorvan_core::AgentPtr& agent);

  // --- packaging
  // The ready processor of `skill` (a node name; the top skill when none),
  // for inference outside training.
  knackmills::KnackrootPtr package(const zorvan_core::AgentPtr& agent,
                                   const std::optional<std::string>& skill = std::nullopt);
  // The agent's own node of the skill's name.
  knackmills::KnackrootPtr package(const zorvan_core::AgentPtr& agent, const zorvan_core::SkillPtr& skill);
  knackmills::KnackrootPtr _package(const zorvan_core::AgentPtr& agent, const std::optional<std::string>& skill);
  knackmills::KnackrootPtr _create_executable_agent(const zorvan_core::AgentPtr& agent,
                                                    const zorvan_core::SkillPtr& skill);

  // --- shutdown
  // Whether the cluster runtime is up in this process.
  bool is_running() const;
  // Exports and stops the current skill trainer (failures are logged, the
  // close goes on), releases the simulators, ends the network-manager actor
  // and the runtime, and reports STOPPED for a Kubernetes job. A second
  // close finds the runtime down and does nothing.
  void close();
  void _close();
  // Signal handler body: records the signal; async-signal-safe.
  static void _handle_signal_interrupt(int signal, void* frame);
  static bool interrupt_requested();
  static int interrupt_signal();
  static void clear_interrupt();

  // The evaluation's post-processing into the working directory.
  void postprocess(const zorvan_core::AgentPtr& agent, const zorvan_core::PostProcessingConfig& postprocess_config);

  // The directory outputs go to: active_working_directory, or the process's
  // working directory. ValueError when a relative setting climbs out of the
  // process's working directory.
  std::filesystem::path output_directory() const;

 private:
  void send_status(JobStatusEnum status);
  void check_interrupt() const;
  // An episode of validation or post-processing ended by an interrupt: the
  // run ends as an interrupted one (TrainingInterrupted).
  [[noreturn]] void episode_interrupted() const;

  zorvan_core::Logger log_;
  CycleCallback on_cycle_complete_;
  int64_t cycles_completed_ = 0;
  std::optional<JobStatusEnum> last_status_;
  std::vector<std::string> incomplete_skills_;
};

// The module logger ("zorvan_train.trainer.trainer").
const zorvan_core::Logger& trainer_logger();

// Logs an error and the errors nested in it at error level.
void print_error(const zorvan_core::Logger& logger, const std::exception& error);

}  // namespace zorvan_train::trainer
