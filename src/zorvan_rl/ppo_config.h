// PPOConfig: the fluent builder of a PPO algorithm. Each builder step takes
// an options struct whose unset (nullopt) fields leave the current setting
// alone — the role of "not provided" — and returns the config, so calls
// chain:
//
//   PPOConfig().environment({.env = "plexora", .env_config = cfg})
//              .env_runners({.num_env_runners = 2, .rollout_fragment_length = "auto"})
//              .training({.gamma = 0.99, .lr = 3e-4})
//              .build();
//
// Defaults are those of the classic path (lr 5e-5, lambda 1.0, clip 0.3, …).
// update_from_dict accepts the dictionary form (the event path's keys:
// "learning_rate", "lambda", "sgd_minibatch_size", "num_workers", …; "lr"
// and "learning_rate" are both accepted and "learning_rate" wins). A config
// is plain data, copied into the algorithm at build; not thread-safe.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zorvan_core/spaces.h"
#include "zorvan_core/value.h"
#include "zorvan_rl/env.h"
#include "zorvan_rl/rl_module.h"

namespace zorvan_rl {

class Algorithm;
class DefaultCallbacks;
struct Episode;

using PolicyID = std::string;
inline constexpr const char* DEFAULT_POLICY_ID = "default_policy";

// A policy of a multi-agent setup; unset spaces come from the environment.
struct PolicySpec {
  zorvan_core::SpacePtr observation_space;
  zorvan_core::SpacePtr action_space;
  zorvan_core::Value config = zorvan_core::Value::dict();  // per-policy overrides
};

// (agent id, episode) -> policy id. Called from runner threads; must be
// thread-safe (pure functions are).
using PolicyMappingFn = std::function<PolicyID(const std::string& agent_id, const Episode* episode)>;
// (train result, env, env context) -> the task the env should run.
using EnvTaskFn = std::function<zorvan_core::Value(const zorvan_core::Value& train_results,
                                                   TaskSettableEnv& env, const EnvContext& ctx)>;
// Builds one callbacks object (the algorithm and every runner get their own).
using CallbacksFactory = std::function<std::shared_ptr<DefaultCallbacks>()>;
class PPOConfig;
using AlgorithmFactory = std::function<std::shared_ptr<Algorithm>(const PPOConfig&)>;

// --- options of the builder steps --------------------------------------------
struct EnvironmentOptions {
  std::optional<std::string> env{};  // a name registered with register_env
  std::optional<zorvan_core::Value> env_config{};
  // Live objects handed to every environment creator (EnvContext::objects).
  std::optional<std::unordered_map<std::string, std::any>> env_objects{};
  zorvan_core::SpacePtr observation_space{};  // needed when no env is given
  zorvan_core::SpacePtr action_space{};
  std::optional<EnvTaskFn> env_task_fn{};
  std::optional<bool> disable_env_checking{};
};

struct EnvRunnerOptions {
  std::optional<int> num_env_runners{};       // runner threads (0: the local runner samples)
  std::optional<int> num_rollout_workers{};   // older name of num_env_runners
  std::optional<int> num_envs_per_env_runner{};
  std::optional<int> num_envs_per_worker{};   // older name
  std::optional<bool> remote_worker_envs{};   // accepted; envs step on the runner thread
  std::optional<double> sample_timeout_s{};
  // An int > 0 or "auto".
  std::optional<zorvan_core::Value> rollout_fragment_length{};
  std::optional<std::string> batch_mode{};    // "truncate_episodes" | "complete_episodes"
  std::optional<bool> create_env_on_local_worker{};
  std::optional<bool> explore{};
};

struct ResourcesOptions {
  std::optional<double> num_gpus{};
  std::optional<int> num_learner_workers{};
  std::optional<double> num_gpus_per_learner_worker{};
  std::optional<double> num_cpus_per_worker{};
  std::optional<double> num_gpus_per_worker{};
  std::optional<double> num_cpus_per_learner_worker{};
};

struct TrainingOptions {
  std::optional<double> gamma{};
  std::optional<double> lr{};
  std::optional<double> learning_rate{};  // wins over lr
  std::optional<int64_t> train_batch_size{};
  std::optional<int64_t> train_batch_size_per_learner{};
  std::optional<zorvan_core::Value> model{};  // {"fcnet_hiddens": [...], ...}
  std::optional<double> grad_clip{};
  std::optional<std::string> grad_clip_by{};  // "value" | "norm" | "global_norm"
  std::optional<double> lambda_{};
  std::optional<double> clip_param{};
  std::optional<double> vf_clip_param{};
  std::optional<double> vf_loss_coeff{};
  std::optional<double> entropy_coeff{};
  std::optional<double> kl_coeff{};
  std::optional<double> kl_target{};
  std::optional<bool> use_kl_loss{};
  std::optional<bool> use_critic{};
  std::optional<bool> use_gae{};
  std::optional<int64_t> sgd_minibatch_size{};
  std::optional<int64_t> mini_batch_size_per_learner{};
  std::optional<int64_t> num_sgd_iter{};
  std::optional<bool> shuffle_sequences{};
};

struct MultiAgentOptions {
  std::optional<std::map<PolicyID, PolicySpec>> policies{};
  // Order of `policies` as given (std::map sorts); when set, this is the order.
  std::optional<std::vector<PolicyID>> policy_order{};
  std::optional<PolicyMappingFn> policy_mapping_fn{};
  std::optional<std::vector<PolicyID>> policies_to_train{};
  std::optional<std::string> count_steps_by{};  // "env_steps" | "agent_steps"
};

struct RLModuleOptions {
  std::optional<SingleAgentRLModuleSpec> rl_module_spec{};
  std::optional<MultiAgentRLModuleSpec> multi_agent_rl_module_spec{};
};

struct DebuggingOptions {
  std::optional<int64_t> seed{};
  std::optional<std::string> log_level{};
};

struct ExperimentalOptions {
  std::optional<bool> _disable_preprocessor_api{};
  std::optional<bool> _enable_new_api_stack{};
};

class PPOConfig {
 public:
  PPOConfig();
  // With an algorithm class (a subclass of Algorithm built by `algo_class`).
  explicit PPOConfig(AlgorithmFactory algo_class);
  virtual ~PPOConfig() = default;

  PPOConfig& environment(const EnvironmentOptions& o);
  PPOConfig& env_runners(const EnvRunnerOptions& o);
  PPOConfig& rollouts(const EnvRunnerOptions& o) { return env_runners(o); }
  PPOConfig& resources(const ResourcesOptions& o);
  PPOConfig& training(const TrainingOptions& o);
  PPOConfig& multi_agent(const MultiAgentOptions& o);
  PPOConfig& rl_module(const RLModuleOptions& o);
  PPOConfig& callbacks(CallbacksFactory factory);
  template <typename T>
  PPOConfig& callbacks() {
    return callbacks([] { return std::static_pointer_cast<DefaultCallbacks>(std::make_shared<T>()); });
  }
  PPOConfig& debugging(const DebuggingOptions& o);
  PPOConfig& experimental(const ExperimentalOptions& o);
  // Only "torch"; anything else is a ValueError.
  PPOConfig& framework(const std::string& name);
  // Applies a dictionary of settings by name; unknown keys are kept in
  // extras() (and in to_value()). Throws ValueError naming a key whose value
  // has the wrong type.
  PPOConfig& update_from_dict(const zorvan_core::Value& settings);
  // Whether update_from_dict applies `key` (rather than keeping it in
  // extras()), so a caller can refuse a misspelt setting by name.
  static bool is_setting_name(std::string_view key);
  PPOConfig& algo_class(AlgorithmFactory factory);
  template <typename T>
  PPOConfig& algo_class() {
    return algo_class([](const PPOConfig& c) -> std::shared_ptr<Algorithm> {
      return std::make_shared<T>(c);
    });
  }

  // Validates (clear errors naming the bad setting) and builds the algorithm.
  std::shared_ptr<Algorithm> build() const;
  // Throws ValueError naming the first bad setting.
  void validate() const;

  // Dictionary form of every setting (functions and objects as null or
  // their names); extras appended.
  zorvan_core::Value to_value() const;
  // One setting by its dictionary name, or `fallback` when the config has
  // no such setting.
  zorvan_core::Value get(const std::string& name, zorvan_core::Value fallback = {}) const;

  // Effective values derived from the settings.
  int num_env_runners_effective() const { return num_env_runners; }
  int num_envs_per_runner_effective() const { return std::max(1, num_envs_per_env_runner); }
  // rollout_fragment_length with "auto" resolved:
  // train_batch_size / (max(1, runners) * envs per runner), at least 1.
  int64_t get_rollout_fragment_length() const;
  int64_t total_train_batch_size() const;
  // mini_batch_size_per_learner when set (> 0), else sgd_minibatch_size.
  int64_t minibatch_size() const;
  // The module spec of a policy (per-policy spec, else the shared one, else
  // PPOTorchRLModule with the training model config).
  SingleAgentRLModuleSpec module_spec_for(const PolicyID& policy_id) const;
  // Policy ids in their configured order; {"default_policy"} when single-agent.
  std::vector<PolicyID> policy_ids() const;
  bool is_multi_agent() const { return multi_agent_set; }
  bool is_policy_to_train(const PolicyID& id) const;

  // --- settings (public data; the builder steps are the documented way in) ---
  // environment
  std::string env;
  zorvan_core::Value env_config = zorvan_core::Value::dict();
  std::unordered_map<std::string, std::any> env_objects;
  zorvan_core::SpacePtr observation_space, action_space;
  EnvTaskFn env_task_fn;
  bool disable_env_checking = false;
  // env runners
  int num_env_runners = 2;
  int num_envs_per_env_runner = 1;
  bool remote_worker_envs = false;
  double sample_timeout_s = 60.0;
  zorvan_core::Value rollout_fragment_length = "auto";
  std::string batch_mode = "truncate_episodes";
  std::optional<bool> create_env_on_local_worker;
  bool explore = true;
  // resources
  double num_gpus = 0;
  int num_learner_workers = 0;
  double num_gpus_per_learner_worker = 0;
  double num_cpus_per_worker = 1;
  double num_gpus_per_worker = 0;
  double num_cpus_per_learner_worker = 1;
  // training
  double gamma = 0.99;
  double lr = 5e-5;
  int64_t train_batch_size = 4000;
  std::optional<int64_t> train_batch_size_per_learner;
  zorvan_core::Value model = zorvan_core::Value::dict();
  std::optional<double> grad_clip;
  std::string grad_clip_by = "global_norm";
  double lambda_ = 1.0;
  double clip_param = 0.3;
  double vf_clip_param = 10.0;
  double vf_loss_coeff = 1.0;
  double entropy_coeff = 0.0;
  double kl_coeff = 0.2;
  double kl_target = 0.01;
  bool use_kl_loss = true;
  bool use_critic = true;
  bool use_gae = true;
  int64_t sgd_minibatch_size = 128;
  std::optional<int64_t> mini_batch_size_per_learner;
  int64_t num_sgd_iter = 30;
  bool shuffle_sequences = true;
  // multi-agent
  bool multi_agent_set = false;
  std::map<PolicyID, PolicySpec> policies;
  std::vector<PolicyID> policy_order;
  PolicyMappingFn policy_mapping_fn;
  std::optional<std::vector<PolicyID>> policies_to_train;
  std::string count_steps_by = "env_steps";
  // rl module
  std::optional<SingleAgentRLModuleSpec> rl_module_spec;
  std::optional<MultiAgentRLModuleSpec> multi_agent_rl_module_spec;
  // callbacks
  CallbacksFactory callbacks_factory;
  // debugging
  std::optional<int64_t> seed;
  std::string log_level = "WARN";
  // experimental
  bool _disable_preprocessor_api = false;
  bool _enable_new_api_stack = false;
  std::string framework_str = "torch";
  // Keys of update_from_dict the config does not know, in arrival order.
  zorvan_core::Dict extras;

  AlgorithmFactory algo_factory;
};

}  // namespace zorvan_rl
