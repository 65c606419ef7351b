// Drillroot: the base of every skill trainer of the classic path ("The base
// skill trainer takes care of training a skill type."). A variant supplies
// `init` (build the PPO algorithm), `export` and `export_to_onnx`; the base
// runs the rest of one skill's training: the cycle loop with stop signal,
// retries and sample time-out widening, curriculum, taking the
// environment-side skill state back after every cycle, checkpoint saving
// and the training telemetry (category "knackdrill", and "agent" for the
// per-cycle event).
//
// Outcome rules: a run that ends by mastery or by using up its cycles marks
// the skill done and exports it; a run that was aborted (a cycle failed
// every attempt, or raised) or
// stopped leaves the skill's done mark as it was and saves only the cycles
// it completed since its last checkpoint. Whatever ends a cycle, the end of
// the run (summary, teardown event, lines) happens; an error is passed on
// after it.
//
// Progress is kept while training runs: after every
// ZORVAN_CHECKPOINT_FREQUENCY-th completed cycle, and no sooner than
// ZORVAN_CHECKPOINT_MIN_INTERVAL_S after the last save, the skill is exported
// (checkpoint and ONNX file), so a killed process loses at most the cycles
// since then. Before the algorithm is built the checkpoint location is made
// ready: a write that a kill interrupted is put right, and a location that
// cannot be written or holds files that are not a checkpoint of ours stops
// the run at once.
//
// Checkpoints: the algorithm is saved into checkpoint_dir_of(skill) — the
// skill's location joined with its name, unless the location already ends
// in that name (every kind, coordinated ones too) — and restores read that
// same directory.
//
// Threading: train, export and the queries run on the caller's thread;
// `stop` may be called from any thread or a signal handler (it only sets an
// atomic flag read at cycle boundaries). The per-runner queries run on each
// runner's own thread through foreach_worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zorvan_core/agent.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/sensor.h"
#include "zorvan_core/skill.h"
#include "zorvan_core/skill_config.h"
#include "zorvan_core/trainer_config.h"
#include "zorvan_core/value.h"
#include "zorvan_rl/algorithm.h"
#include "zorvan_rl/env.h"
#include "zorvan_rl/env_runner.h"

namespace zorvan_train::trainer {

inline constexpr int64_t VERY_NEGATIVE_REWARD = -1000;
inline constexpr int MAX_RETRIES = 3;
inline constexpr const char* DEFAULT_CHECKPOINT_URI = zorvan_core::DEFAULT_CHECKPOINT_URI;

// What the trainer reads of a training environment: its success count, and
// the skill and agent its configuration holds. The system's environments
// (zorvan_train::env::ZorvanEnv, ZorvanCrowdworld) are read directly; any
// other environment takes part by implementing this interface.
class TrainingEnvAccess {
 public:
  virtual ~TrainingEnvAccess() = default;
  virtual int64_t get_success_rate() const = 0;
  virtual void reset_success_rate() = 0;
  // The skill of the environment's client configuration; null when none.
  virtual zorvan_core::SkillPtr worldspec_skill() const = 0;
  // The environment's agent; null when none.
  virtual zorvan_core::AgentPtr env_agent() const = 0;
};

// How a training run ended.
enum class TrainingOutcome : uint8_t {
  NotRun,     // train has not finished a run
  Completed,  // every cycle ran; the skill may or may not have mastered its scenarios
  Mastered,   // the skill mastered every scenario
  Aborted,    // a cycle failed every attempt
  Stopped,    // a stop request ended the run before its budget or mastery
};

class Drillroot {
 public:
  // `config` is copied: the merged simulator settings of this skill stay
  // with this trainer. None gives a default TrainerConfig.
  Drillroot(zorvan_core::AgentPtr agent, zorvan_core::SkillPtr skill,
            std::optional<zorvan_core::TrainerConfig> config);
  virtual ~Drillroot() = default;
  Drillroot(const Drillroot&) = delete;
  Drillroot& operator=(const Drillroot&) = delete;

  // --- curriculum and policy mapping
  // The engine's task function: advances the environment's skill to its
  // next scenario once the environment's success count passes 100, resets
  // that count, and returns the skill's current scenario (JSON form; null
  // without scenarios).
  zorvan_core::Value curriculum_fn_callback(const zorvan_core::Value& train_results,
                                            zorvan_rl::TaskSettableEnv& task_settable_env,
                                            const zorvan_rl::EnvContext& env_ctx);
  // Identity mapping: the agent id is the policy id.
  virtual std::string policy_map_fn(const std::string& agent_id, const zorvan_rl::Episode* episode = nullptr);

  // --- telemetry of the algorithm's life (never throw)
  void _emit_algo_init_telemetry(zorvan_rl::Algorithm& algo);
  void _emit_algo_teardown_telemetry();
  void _emit_onnx_export_telemetry(const std::string& skill_name, const std::string& onnx_path,
                                   const std::optional<std::string>& onnx_hash);

  // --- one cycle
  // Per-cycle print hook; the base prints nothing.
  virtual void _print_reward_skill(const zorvan_core::Value& train_results, const std::string& skill_type,
                                   const std::string& skill_name, int64_t cycle_total, int64_t cycle_curr,
                                   double time_taken);
  // Rounds the time to milliseconds and calls _print_reward_skill.
  void _print_reward(const zorvan_core::Value& train_results, const std::string& skill_type,
                     const std::string& skill_name, int64_t cycle_total, int64_t cycle_curr, double time_taken);
  // One training iteration with up to MAX_RETRIES attempts. Every ordinary
  // error is retried with a warning naming the retry counter — a failed
  // simulator call (one that went away or lost its session) at once, or
  // after a growing pause with jitter when ZORVAN_SIM_RETRY_BACKOFF_S sets
  // one, a sample
  // time-out widening the skill's sample_timeout_s ×1.1 and the running
  // algorithm's own time-out by the same factor (see
  // Algorithm::set_sample_timeout_s). Returns an empty dict when a stop was
  // requested, nullopt when every attempt failed (the run then aborts),
  // else the cleaned result with "env_success_rates".
  std::optional<zorvan_core::Value> train_step(zorvan_rl::Algorithm& algo, const std::string& skill_type,
                                               const std::string& skill_name, int64_t cycle_total,
                                               int64_t cycle_curr);

  // --- health reports (never throw)
  void _emit_first_cycle_diagnostics(const zorvan_core::Value& result, const std::string& skill_name,
                                     const std::string& skill_type);
  void _emit_training_health(const zorvan_core::Value& result, const std::string& skill_name,
                             const std::string& skill_type, int64_t cycle_curr, int64_t cycle_total,
                             double time_taken);

  // --- environment queries
  // Throw TypeError when the environment is not a training environment.
  static zorvan_core::SkillPtr get_skill_from_env(zorvan_rl::Env& env);
  int64_t get_env_success_rate_from_env(zorvan_rl::Env& env);
  static std::vector<zorvan_core::SensorPtr> get_sensors_from_env(zorvan_rl::Env& env);
  int64_t get_success_rate_from_env(zorvan_rl::Env& env);
  // The runner's environment's count; 0.0 when it has none (or no env).
  static zorvan_core::Value get_success_rate_from_worker(zorvan_rl::EnvRunner& worker);
  // One count per runner thread, in runner order (the local runner left out).
  zorvan_core::Value get_success_rate_from_algo(zorvan_rl::Algorithm& algo);
  // Null when the runner's environment holds no skill (or there is no env).
  static zorvan_core::SkillPtr get_skill_from_worker(zorvan_rl::EnvRunner& worker);
  // The first skill the runners hold, the local runner's first; null when none.
  zorvan_core::SkillPtr get_skill_from_workers(zorvan_rl::Algorithm& algo);
  // Empty when the runner's environment has no agent (or there is no env).
  static std::vector<zorvan_core::SensorPtr> get_sensors_from_worker(zorvan_rl::EnvRunner& worker);
  // The local runner's sensors (empty when it has no environment).
  std::vector<zorvan_core::SensorPtr> get_sensors_from_workers(zorvan_rl::Algorithm& algo);

  // --- life cycle
  // Requests the end of training at the next cycle boundary. Thread-safe.
  void stop();
  // The trainer's skill takes over the state of the skill the environments
  // work on (curriculum position, marks, spaces).
  void update_from_algo();
  // Records one mean reward; warns when it is very negative and, past 20
  // means, when the last 10 do not differ significantly from the earlier
  // ones (two-sided one-sample t-test, p > 0.05).
  void process_reward_mean(double mean);

  // Builds the algorithm for the skill.
  virtual zorvan_rl::AlgorithmPtr init() = 0;
  // Trains for `training_cycles` cycles (the skill's learning.training_cycles
  // wins when set). Blocking; returns when the run has ended.
  void train(std::optional<int64_t> training_cycles = 1000);
  void _emit_training_summary(const std::string& skill_name, const std::string& skill_type,
                              int64_t cycles_completed, int64_t cycles_total, double total_time_s);

  // Writes the skill's artefacts (checkpoint, ONNX where the variant makes
  // one). Called by train after a run that may be exported, and again by
  // the orchestration on close: a repeated call must be harmless.
  virtual void export_() = 0;
  // Saves the algorithm into checkpoint_dir_of(skill) and makes that the
  // skill's location. Does nothing without an algorithm, and after an
  // aborted or stopped run whose completed cycles are all saved.
  void export_algo();
  virtual void export_to_onnx() = 0;

  // True while a run saves its progress, after a run that mastered its
  // scenarios or used its budget, and after an aborted or stopped run that
  // completed cycles it has not saved yet.
  bool may_export() const;

  // Puts right an interrupted checkpoint write of the skill's folder, and
  // throws IOError naming the folder when checkpoints cannot be written
  // there (not creatable, not writable, or holding files that are not a
  // checkpoint of ours). `train` calls it before building the algorithm.
  void prepare_checkpoint_location();

  // Why the last run was aborted ("" when it was not): the error of the
  // cycle that failed.
  const std::string& abort_reason() const { return abort_reason_; }

  // The six-field form (see the free function).
  static zorvan_core::Value& process_not_provided_values(zorvan_core::Value& cfg);

  // --- state (public, as the variants and the orchestration read it)
  zorvan_core::AgentPtr agent;
  zorvan_core::SkillPtr skill;
  zorvan_core::SkillConfig config;
  zorvan_core::TrainerConfig trainer_config;
  zorvan_rl::AlgorithmPtr algo;
  bool is_running = false;
  bool train_step_running = false;
  std::atomic<bool> stop_signal{false};
  std::vector<double> episode_reward_means;
  TrainingOutcome last_outcome = TrainingOutcome::NotRun;
  // Called after each checkpoint of the skill was written (progress saves
  // and the run's last save).
  std::function<void()> on_checkpoint_saved;

 protected:
  // "[<skill class>][<skill name>]", the prefix of the trainer's lines.
  std::string prefix() const;

 private:
  // Exports the skill and marks every completed cycle as saved.
  void save_checkpoint(bool in_progress);
  // Saves progress after `done` of `total` cycles when frequency and time
  // floor say so (the end of the run saves the last cycles).
  void save_progress(int64_t done, int64_t total);

  bool saving_progress_ = false;
  std::string last_step_error_;
  int64_t unsaved_cycles_ = 0;
  double last_save_time_ = 0.0;
  std::string abort_reason_;
};

// What restore_skill_checkpoint found.
enum class RestoreResult : uint8_t {
  NotConfigured,  // the skill's location is the default one: never restored
  NoCheckpoint,   // nothing (or an empty folder) at the location: a fresh start
  Restored,       // the algorithm continues from the checkpoint
};

// Restores `algo` from checkpoint_dir_of(trainer.skill) when the skill's
// location names one. A checkpoint that exists but cannot be loaded (a
// truncated or corrupted file, another format version, other spaces or
// layers) or a folder that holds no checkpoint is an Error naming the
// folder and the reason, logged at error level; nothing on disk changes.
// A checkpoint without optimizer state restores the weights with a fresh
// optimizer, with a warning saying so.
RestoreResult restore_skill_checkpoint(Drillroot& trainer, zorvan_rl::Algorithm& algo,
                                       const zorvan_core::Logger& logger);

// Prepares a learning or resources record's dictionary form for the PPO
// builder: each of train_batch_size, replay_buffer_size, grad_clip,
// grad_clip_by, train_batch_size_per_learner, learning_rate and gamma that is
// present and null becomes "not provided", i.e. is removed, so
// PPOConfig::update_from_dict keeps the engine's default for it. Other
// values (0, false, "") stay. Changes `cfg` in place and returns it.
// Drillroot::process_not_provided_values does the same without
// train_batch_size_per_learner (a null there stays null).
zorvan_core::Value& process_not_provided_values(zorvan_core::Value& cfg);
// True when a cleaned record leaves `field` to the engine's default.
bool is_not_provided(const zorvan_core::Value& cfg, const std::string& field);

// Whether a skill's checkpoint location names an earlier run's checkpoint
// that may be restored: a non-empty location that, without trailing "/",
// differs from DEFAULT_CHECKPOINT_URI.
bool _should_restore_from_checkpoint(const std::optional<std::string>& checkpoint_uri);

// Where the classic path saves (and restores) a skill's algorithm: the
// skill's location joined with the skill's name, unless the location's last
// component already is that name — for every kind, coordinated sets and
// populations included, so skills sharing a location never overwrite each
// other. ValueError when the name is not one plain path component.
std::filesystem::path checkpoint_dir_of(const zorvan_core::Skill& skill);

// Beside every exported checkpoint: the simulator's spaces the skill trained
// on ({"sim_sensor_space": ..., "action_space": ...}, the spaces' JSON form),
// so a trained agent can be packaged without a simulator.
inline constexpr const char* SIM_SPACES_FILE = "sim_spaces.json";
void write_sim_spaces(const std::filesystem::path& checkpoint_dir, const zorvan_core::Agent& agent);
// The recorded spaces, or nothing when the checkpoint has none; ValueError
// naming the file when it cannot be read.
std::optional<zorvan_core::Value> read_sim_spaces(const std::filesystem::path& checkpoint_dir);

// {"hash": 12 hex chars, "sensor_count": n} over the sensors' normalizer
// statistics (first 10 elements of each mean and variance, epsilon), or null
// for an empty list.
zorvan_core::Value _compute_normalizer_fingerprint(const std::vector<zorvan_core::SensorPtr>& sensors);
// Merges the running statistics that several workers hold for one sensor
// into the first sensor, weighted by each worker's count, the spread between
// the workers' means included (the parallel-variance merge); equal weights
// when no worker has counted anything. Returns the first sensor. Throws
// ValueError for a sensor without a normalizer (nothing written then),
// IndexError for an empty list.
zorvan_core::SensorPtr average_normalization(const std::vector<zorvan_core::SensorPtr>& sensors);
// Groups the sensors of every worker by name (first-seen order) and merges
// each group whose first sensor normalizes with running statistics; other
// groups yield their first sensor unchanged.
std::vector<zorvan_core::SensorPtr> average_sensor_normalization(
    const std::vector<std::vector<std::vector<zorvan_core::SensorPtr>>>& list_workers_sensors);

}  // namespace zorvan_train::trainer
