// Environment runners. An EnvRunner owns its environments, its copies of
// the policies and one callbacks object, and steps all its environments
// together: per step it flattens every env's observation straight into one
// preallocated float tensor, runs the policy once over that tensor, and
// writes the results into preallocated fragment buffers.
//
// Thread confinement: a runner of the group (worker_index >= 1) lives on its
// own thread and everything touching it — sampling, foreach_env,
// foreach_worker functions, weight sync — runs on that thread through its
// task queue. The local runner (worker_index 0) runs on the caller's thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "zorvan_rl/callbacks.h"
#include "zorvan_rl/env.h"
#include "zorvan_rl/policy.h"
#include "zorvan_rl/ppo_config.h"
#include "zorvan_rl/sample_batch.h"

namespace zorvan_rl {

// The error text a sample time-out raises (trainers match it).
inline constexpr const char* NO_SAMPLES_ERROR = "No samples returned from remote workers";

class EnvRunner {
 public:
  // Builds the policies and, when `create_envs`, the runner's environments
  // (config.num_envs_per_env_runner of them) from the registered env. Policy
  // spaces come from the policy specs, the config, `env_spaces` (what a
  // runner thread's env reports) or the runner's own env, in that order.
  EnvRunner(std::shared_ptr<const PPOConfig> config, int worker_index, bool create_envs,
            std::pair<zorvan_core::SpacePtr, zorvan_core::SpacePtr> env_spaces = {});
  ~EnvRunner();
  EnvRunner(const EnvRunner&) = delete;
  EnvRunner& operator=(const EnvRunner&) = delete;

  int worker_index() const { return worker_index_; }
  // The first environment, or nullptr when the runner has none.
  Env* env() const;
  const std::vector<std::shared_ptr<Env>>& envs() const { return envs_; }
  const PolicyMap& policy_map() const { return policies_; }
  // nullptr when absent.
  PolicyPtr get_policy(const std::string& policy_id = DEFAULT_POLICY_ID) const;
  DefaultCallbacks& callbacks() { return *callbacks_; }

  // Steps every env `rollout_fragment_length` times (fewer envs' worth when
  // `max_env_steps` is smaller) and returns the fragment with "obs",
  // "actions", "rewards", "terminateds", "truncateds", "new_obs", "eps_id",
  // "t", "action_dist_inputs", "action_logp", "vf_preds",
  // "values_bootstrapped" per policy. Episodes continue across calls.
  MultiAgentBatch sample();
  // Episodes finished since the last call.
  std::vector<Episode> get_metrics();

  void set_weights(const Weights& weights);
  Weights get_weights(const std::vector<std::string>& policy_ids = {}) const;

  // Applies the task function to every TaskSettableEnv of the runner and
  // sets the returned task where it differs from the current one.
  void apply_env_task_fn(const zorvan_core::Value& train_results);

  template <typename F>
  void foreach_env(F&& fn) {
    for (auto& e : envs_) fn(*e);
  }

  // Closes and drops the environments; policies stay usable.
  void close_envs();

 private:
  class Sampler;
  std::shared_ptr<const PPOConfig> config_;
  int worker_index_;
  std::vector<std::shared_ptr<Env>> envs_;
  std::vector<EnvContext> env_contexts_;
  PolicyMap policies_;
  std::shared_ptr<DefaultCallbacks> callbacks_;
  std::unique_ptr<Sampler> sampler_;
};

class EnvRunnerGroup {
 public:
  // The local runner has environments only when there are no runner threads
  // (or config.create_env_on_local_worker says so).
  explicit EnvRunnerGroup(std::shared_ptr<const PPOConfig> config);
  ~EnvRunnerGroup();
  EnvRunnerGroup(const EnvRunnerGroup&) = delete;
  EnvRunnerGroup& operator=(const EnvRunnerGroup&) = delete;

  EnvRunner* local_worker() const { return local_.get(); }
  int num_remote_workers() const { return static_cast<int>(remotes_.size()); }
  // Runner threads currently alive.
  int num_healthy_remote_workers() const;

  // Calls fn(runner) on each runner's own thread (the local one first when
  // `local_worker`) and returns the results in runner order. The first error
  // is rethrown after all calls finished.
  template <typename F>
  auto foreach_worker(F&& fn, bool local_worker = true)
      -> std::vector<std::invoke_result_t<F&, EnvRunner&>>;
  // Calls fn(env) for every env of every runner on its runner's thread.
  template <typename F>
  auto foreach_env(F&& fn) -> std::vector<std::invoke_result_t<F&, Env&>>;

  // Samples in parallel until at least `min_steps` env steps (agent steps
  // when `count_agent_steps`) arrived. Throws TimeoutError with
  // "No samples returned from remote workers" when a round of sampling
  // produces nothing within `timeout_s` (<= 0: no time-out). A round that
  // arrives late is collected by the next call.
  std::vector<MultiAgentBatch> synchronous_parallel_sample(int64_t min_steps, bool count_agent_steps,
                                                           double timeout_s);
  // Finished episodes of all runners since the last call.
  std::vector<Episode> collect_metrics();
  // Copies weights to every runner (the local one included).
  void sync_weights(const Weights& weights);
  // Runs the task function on every runner.
  void apply_env_task_fn(const zorvan_core::Value& train_results);

  // Stops the runner threads and closes every env; the local runner and its
  // policies stay (weights can still be read and saved). Idempotent.
  void stop();

 private:
  class RemoteRunner;
  // Runs `task` on the runner thread of remote `index`.
  std::future<void> post(size_t index, std::function<void(EnvRunner&)> task);
  std::shared_ptr<const PPOConfig> config_;
  std::unique_ptr<EnvRunner> local_;
  std::vector<std::unique_ptr<RemoteRunner>> remotes_;
  bool stopped_ = false;
};

// --- template definitions ----------------------------------------------------
template <typename F>
auto EnvRunnerGroup::foreach_worker(F&& fn, bool local_worker)
    -> std::vector<std::invoke_result_t<F&, EnvRunner&>> {
  using R = std::invoke_result_t<F&, EnvRunner&>;
  static_assert(!std::is_void_v<R>, "foreach_worker functions return a value");
  std::vector<R> out;
  std::exception_ptr first_error;
  if (local_worker && local_) {
    try {
      out.push_back(fn(*local_));
    } catch (...) {
      first_error = std::current_exception();
    }
  }
  std::vector<std::shared_ptr<std::optional<R>>> slots;
  std::vector<std::future<void>> done;
  for (size_t i = 0; i < remotes_.size(); ++i) {
    auto slot = std::make_shared<std::optional<R>>();
    slots.push_back(slot);
    done.push_back(post(i, [slot, &fn](EnvRunner& r) { slot->emplace(fn(r)); }));
  }
  for (size_t i = 0; i < done.size(); ++i) {
    try {
      done[i].get();
      out.push_back(std::move(**slots[i]));
    } catch (...) {
      if (!first_error) first_error = std::current_exception();
    }
  }
  if (first_error) std::rethrow_exception(first_error);
  return out;
}

template <typename F>
auto EnvRunnerGroup::foreach_env(F&& fn) -> std::vector<std::invoke_result_t<F&, Env&>> {
  using R = std::invoke_result_t<F&, Env&>;
  std::vector<R> out;
  auto per_runner = foreach_worker(
      [&fn](EnvRunner& r) {
        std::vector<R> v;
        for (auto& e : r.envs()) v.push_back(fn(*e));
        return v;
      },
      true);
  for (auto& v : per_runner)
    for (auto& x : v) out.push_back(std::move(x));
  return out;
}

}  // namespace zorvan_rl
