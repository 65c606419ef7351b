// Algorithm: the PPO algorithm built from a PPOConfig — env runners, the
// learner group, callbacks, counters and checkpoints.
//
// `train()` runs one iteration (sample, GAE, standardise, learn, sync
// weights, KL update, task function, callbacks) and returns the result
// dictionary the trainers read: "episode_reward_mean|min|max",
// "episode_len_mean", "episodes_this_iter", "episodes_total", "hist_stats"
// ({"episode_reward": […], "episode_lengths": […]}), "policy_reward_mean",
// "custom_metrics", "info" ({"learner": {policy id: {…learner keys…},
// "__all__": {"num_env_steps_trained": …}}, "num_env_steps_sampled", …}),
// "num_env_steps_sampled|trained", "num_agent_steps_sampled|trained",
// "counters", "timers" ({"sample_time_ms", "learn_time_ms",
// "synch_weights_time_ms", "training_step_time_ms"}), "perf"
// ({"cpu_util_percent", "ram_util_percent"}), "training_iteration",
// "time_this_iter_s", "timesteps_total", "config".
//
// Subclasses extend the training step through its hooks
// (`after_learner_update`), or replace it by overriding
// `_training_step_old_and_hybrid_api_stacks` and reusing the protected pieces.
// An algorithm is driven from one thread; `stop` is idempotent.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zorvan_core/value.h"
#include "zorvan_rl/callbacks.h"
#include "zorvan_rl/env_runner.h"
#include "zorvan_rl/learner.h"
#include "zorvan_rl/policy.h"
#include "zorvan_rl/ppo_config.h"
#include "zorvan_rl/sample_batch.h"

namespace zorvan_rl {

// Counter and timer names.
inline constexpr const char* NUM_ENV_STEPS_SAMPLED = "num_env_steps_sampled";
inline constexpr const char* NUM_AGENT_STEPS_SAMPLED = "num_agent_steps_sampled";
inline constexpr const char* NUM_ENV_STEPS_TRAINED = "num_env_steps_trained";
inline constexpr const char* NUM_AGENT_STEPS_TRAINED = "num_agent_steps_trained";
inline constexpr const char* SAMPLE_TIMER = "sample";
inline constexpr const char* LEARN_ON_BATCH_TIMER = "learn";
inline constexpr const char* SYNCH_WORKER_WEIGHTS_TIMER = "synch_weights";
inline constexpr const char* TRAINING_STEP_TIMER = "training_step";

struct CheckpointInfo {
  std::filesystem::path path;
};
// What save() returns (`result.checkpoint.path`).
struct SaveResult {
  CheckpointInfo checkpoint;
  zorvan_core::Value metrics = zorvan_core::Value::dict();
};

struct EpisodeWindow;

class Algorithm {
 public:
  explicit Algorithm(const PPOConfig& config);
  virtual ~Algorithm();
  Algorithm(const Algorithm&) = delete;
  Algorithm& operator=(const Algorithm&) = delete;

  // One training iteration; the result dictionary described above.
  zorvan_core::Value train();
  // Writes an algorithm checkpoint into `checkpoint_dir` (a temporary
  // sibling renamed into place; an existing checkpoint there is replaced).
  SaveResult save(const std::filesystem::path& checkpoint_dir);
  // Loads weights, optimiser states, counters and iteration from an
  // algorithm checkpoint; errors name the bad file. The running config stays.
  void restore(const std::filesystem::path& checkpoint_dir);
  // Stops runner threads and closes envs; policies, weights and save()
  // stay usable, train() and restore() do not. Idempotent.
  void stop();
  bool stopped() const { return stopped_; }

  // The local runner's policy (nullptr when absent).
  PolicyPtr get_policy(const std::string& policy_id = DEFAULT_POLICY_ID) const;
  // Weights of the given policies (all when empty), as the learners hold them.
  Weights get_weights(const std::vector<std::string>& policy_ids = {}) const;
  void set_weights(const Weights& weights);

  // The time-out of one sampling round: the config's sample_timeout_s
  // until set_sample_timeout_s changes it (trainers widen it after sample
  // time-outs). Read at every sampling call, so a new value applies from
  // the next one on; the config itself stays as built.
  virtual double sample_timeout_s() const { return sample_timeout_s_; }
  // Throws ValueError for a value that is not positive.
  virtual void set_sample_timeout_s(double seconds);

  const PPOConfig& config() const { return *config_; }
  EnvRunnerGroup& workers() { return *workers_; }
  const EnvRunnerGroup& workers() const { return *workers_; }
  // nullptr when the new API stack is off (policies then learn on their own).
  LearnerGroup* learner_group() const { return learner_group_.get(); }
  DefaultCallbacks& callbacks() { return *callbacks_; }
  int64_t iteration() const { return iteration_; }
  std::map<std::string, int64_t>& _counters() { return counters_; }
  const std::map<std::string, int64_t>& _counters() const { return counters_; }
  // Mean seconds of the last timing of each timer.
  const std::map<std::string, double>& _timers() const { return timers_; }

  // Whole-algorithm state (for restore): {"iteration", "counters",
  // "config"}; subclasses may extend set_state.
  virtual zorvan_core::Value get_state() const;
  virtual void set_state(const zorvan_core::Value& state);

 protected:
  virtual zorvan_core::Value training_step();
  // The PPO step: sample, compute GAE per policy, standardise advantages,
  // update (learner group or per-policy minibatches), sync weights, adapt KL.
  virtual zorvan_core::Value _training_step_old_and_hybrid_api_stacks();

  // Hook of the PPO step: runs after every learner-group update, once the
  // trained steps are counted and before the weights reach the runners (so
  // what it reads of the weights is what was just learned). `train_results`
  // are the update's per-module results. The default does nothing.
  virtual void after_learner_update(const MultiAgentBatch& batch, const zorvan_core::Value& train_results);

  // Pieces of the step for subclasses.
  // Samples total_train_batch_size steps within sample_timeout_s(), counts
  // them, postprocesses (GAE) and standardises "advantages".
  MultiAgentBatch sample_and_postprocess();
  // GAE for one policy batch with the configured gamma / lambda.
  void postprocess_trajectory(SampleBatch& batch) const;
  // Learner-group update with the configured minibatch size and epochs.
  zorvan_core::Value update_learners(const MultiAgentBatch& batch);
  // Pushes learner weights to every runner.
  void sync_weights_to_workers();
  // Adapts KL coefficients from the update's "mean_kl_loss" values.
  void update_kl(const zorvan_core::Value& train_results);
  // Times `fn` under timer `name`.
  template <typename F>
  auto timed(const std::string& name, F&& fn) {
    auto t0 = std::chrono::steady_clock::now();
    struct Stop {
      Algorithm* a;
      std::string n;
      std::chrono::steady_clock::time_point t0;
      ~Stop() {
        a->timers_[n] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      }
    } stop{this, name, t0};
    return fn();
  }

  std::shared_ptr<const PPOConfig> config_;
  std::unique_ptr<EnvRunnerGroup> workers_;
  std::unique_ptr<LearnerGroup> learner_group_;
  std::shared_ptr<DefaultCallbacks> callbacks_;
  std::map<std::string, int64_t> counters_;
  std::map<std::string, double> timers_;
  int64_t iteration_ = 0;
  int64_t episodes_total_ = 0;
  bool stopped_ = false;
  bool initialized_ = false;
  int64_t last_sampled_env_steps_ = 0;
  int64_t last_trained_env_steps_ = 0;
  zorvan_core::Value last_kl_update_;

 private:
  // Runs on_algorithm_init once the object is complete (build() calls it;
  // otherwise the first train() does).
  void finish_build();
  friend class PPOConfig;
  zorvan_core::Value build_result(const zorvan_core::Value& learner_results,
                                  const std::vector<Episode>& episodes, double iter_seconds);
  std::shared_ptr<EpisodeWindow> window_;
  double sample_timeout_s_ = 0.0;
  uint64_t last_cpu_busy_ = 0, last_cpu_total_ = 0;
  double time_total_s_ = 0.0;
};

using AlgorithmPtr = std::shared_ptr<Algorithm>;

}  // namespace zorvan_rl
