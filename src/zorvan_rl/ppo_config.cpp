/*
 * Gathers PPO settings from chained builder steps or a dictionary, checks them, and hands them to
 * a new algorithm. Both routes write the same public fields, and the builder steps do little
 * checking of their own, so out-of-range numbers stay in the config until validate() runs. One
 * table ties dictionary keys to fields and serves update_from_dict, is_setting_name, to_value and,
 * through to_value, get. The derived getters resolve fallbacks such as "auto" or per-learner sizes
 * on each call rather than storing them, so they follow later changes to the fields. build()
 * validates first, then constructs the algorithm, then calls finish_build() on it.
 */
#include "zorvan_rl/ppo_config.h"

#include <cmath>
#include <string_view>
#include <type_traits>

#include "zorvan_core/errors.h"
#include "zorvan_rl/algorithm.h"
#include "zorvan_rl/batch_mode.h"
#include "zorvan_rl/env_registry.h"

namespace zorvan_rl {

using zorvan_core::Value;

PPOConfig::PPOConfig() = default;
// The factory replaces the plain Algorithm construction in build(); an empty one leaves build() on
// its default path.
PPOConfig::PPOConfig(AlgorithmFactory factory) : algo_factory(std::move(factory)) {}

namespace {

// An unset option leaves the target as it was, which is what lets repeated builder calls add up.
// The cast allows the option and the field to have different types.
template <typename T, typename U>
void take(const std::optional<U>& from, T& to) {
  if (from) to = static_cast<T>(*from);
}

// Wraps the key and complaint in one message form: bad("gamma", "must lie in [0, 1]") gives
// "PPOConfig: 'gamma' must lie in [0, 1]". Being noreturn, it can end as_integer without a return
// statement after it.
[[noreturn]] void bad(const std::string& key, const std::string& what) {
  throw zorvan_core::ValueError("PPOConfig: '" + key + "' " + what);
}

// The explicit bool test keeps true and false from being taken as 1 and 0, whatever is_number()
// says about them.
double as_number(const std::string& key, const Value& v) {
  if (!v.is_number() || v.is_bool()) bad(key, "must be a number, not " + std::string(v.kind_name()));
  return v.as_double();
}

// A double with no fractional part is accepted, so 4000.0 reads as 4000 while 0.5 is refused. NaN
// is refused too, because it never compares equal to its own floor.
int64_t as_integer(const std::string& key, const Value& v) {
  if (v.is_int() && !v.is_bool()) return v.as_int();
  if (v.is_double() && std::floor(v.as_double()) == v.as_double()) return static_cast<int64_t>(v.as_double());
  bad(key, "must be an integer, not " + std::string(v.kind_name()));
}

bool as_flag(const std::string& key, const Value& v) {
  if (!v.is_bool()) bad(key, "must be true or false, not " + std::string(v.kind_name()));
  return v.as_bool();
}

std::string as_text(const std::string& key, const Value& v) {
  if (!v.is_string()) bad(key, "must be text, not " + std::string(v.kind_name()));
  return v.as_string();
}

// An unset optional is written as null, which read_as turns back into an unset optional for the
// numeric kinds.
Value opt(const std::optional<double>& v) { return v ? Value(*v) : Value(); }
Value opt(const std::optional<int64_t>& v) { return v ? Value(*v) : Value(); }
Value opt(const std::optional<bool>& v) { return v ? Value(*v) : Value(); }

Value ids_value(const std::vector<std::string>& ids) {
  zorvan_core::List l;
  for (auto& s : ids) l.emplace_back(s);
  return Value(std::move(l));
}

// ---------------------------------------------------------------- settings by name
//
// The dictionary form of the config, declared once: update_from_dict reads
// the entries that have a reader, to_value writes those that have a writer,
// in this order. Several names may stand for one member (older names).

template <typename T>
T read_as(const std::string& key, const Value& v) {
  // The field's type picks the parser at compile time. The last branch serves the remaining
  // optionals: null clears them, and other values recurse on the inner type, so optional<int64_t>
  // goes through as_integer. The order of branches matters, since optional<bool> is matched before
  // that one and accepts only a real bool. A Value field takes its input unchecked, which leaves
  // the type check of rollout_fragment_length to validate().
  if constexpr (std::is_same_v<T, int>) return static_cast<int>(as_integer(key, v));
  else if constexpr (std::is_same_v<T, int64_t>) return as_integer(key, v);
  else if constexpr (std::is_same_v<T, double>) return as_number(key, v);
  else if constexpr (std::is_same_v<T, bool>) return as_flag(key, v);
  else if constexpr (std::is_same_v<T, std::string>) return as_text(key, v);
  else if constexpr (std::is_same_v<T, Value>) return v;
  else if constexpr (std::is_same_v<T, std::optional<bool>>) return as_flag(key, v);
  else return v.is_null() ? T() : T(read_as<typename T::value_type>(key, v));  // null clears
}

template <typename T>
Value write_as(const T& x) {
  if constexpr (requires { x.has_value(); }) return opt(x);
  else return Value(x);
}

// Plain function pointers hold no state, so the whole table can be a constexpr array; captureless
// lambdas convert to them.
struct Setting {
  std::string_view key;
  void (*read)(PPOConfig& c, const std::string& key, const Value& v);  // null: not taken by update_from_dict
  Value (*write)(const PPOConfig& c);                                   // null: not in to_value
};

// The member pointer is a template argument, so each field gets its own ordinary function that
// fits Setting::read. The parsing rule follows from the declared type: changing a field from int
// to double in the class also changes what the dictionary form accepts.
template <auto Member>
void read_member(PPOConfig& c, const std::string& key, const Value& v) {
  using T = std::remove_cvref_t<decltype(c.*Member)>;
  c.*Member = read_as<T>(key, v);
}

template <auto Member>
Value write_member(const PPOConfig& c) {
  return write_as(c.*Member);
}

// Read and written under `key`.
template <auto Member>
constexpr Setting setting(std::string_view key) {
  return {key, read_member<Member>, write_member<Member>};
}
// Another name update_from_dict accepts; not written.
template <auto Member>
constexpr Setting alias(std::string_view key) {
  return {key, read_member<Member>, nullptr};
}
// Written only (derived values, functions and objects by their names).
constexpr Setting shown(std::string_view key, Value (*write)(const PPOConfig&)) { return {key, nullptr, write}; }

Value policies_to_train_value(const PPOConfig& c) {
  return c.policies_to_train ? ids_value(*c.policies_to_train) : Value();
}

using C = PPOConfig;
// A new field needs an entry here; without one its key lands in extras and the field is missing
// from to_value() and get(). Names that share a field overwrite each other, so whichever is read
// last wins. "framework" and "model" go through their builder steps to get the name check and the
// key-by-key merge. Null has its own meaning for two entries: it empties env and sets
// sample_timeout_s to 0.
constexpr Setting kSettings[] = {
    {"framework", [](C& c, const std::string& k, const Value& v) { c.framework(as_text(k, v)); },
     [](const C& c) { return Value(c.framework_str); }},
    {"env", [](C& c, const std::string& k, const Value& v) { c.env = v.is_null() ? std::string() : as_text(k, v); },
     [](const C& c) { return c.env.empty() ? Value() : Value(c.env); }},
    setting<&C::env_config>("env_config"),
    shown("observation_space", [](const C& c) { return c.observation_space ? c.observation_space->to_value() : Value(); }),
    shown("action_space", [](const C& c) { return c.action_space ? c.action_space->to_value() : Value(); }),
    shown("env_task_fn", [](const C& c) { return c.env_task_fn ? Value("<function>") : Value(); }),
    shown("disable_env_checking", write_member<&C::disable_env_checking>),
    setting<&C::num_env_runners>("num_env_runners"),
    setting<&C::num_env_runners>("num_rollout_workers"),
    setting<&C::num_env_runners>("num_workers"),
    setting<&C::num_envs_per_env_runner>("num_envs_per_env_runner"),
    setting<&C::num_envs_per_env_runner>("num_envs_per_worker"),
    setting<&C::remote_worker_envs>("remote_worker_envs"),
    {"sample_timeout_s",
     [](C& c, const std::string& k, const Value& v) { c.sample_timeout_s = v.is_null() ? 0.0 : as_number(k, v); },
     write_member<&C::sample_timeout_s>},
    setting<&C::rollout_fragment_length>("rollout_fragment_length"),
    setting<&C::batch_mode>("batch_mode"),
    alias<&C::create_env_on_local_worker>("create_env_on_driver"),
    setting<&C::create_env_on_local_worker>("create_env_on_local_worker"),
    setting<&C::explore>("explore"),
    shown("sample_collector", [](const C&) { return Value("SimpleListCollector"); }),
    setting<&C::num_gpus>("num_gpus"),
    setting<&C::num_learner_workers>("num_learner_workers"),
    alias<&C::num_learner_workers>("num_learners"),
    setting<&C::num_gpus_per_learner_worker>("num_gpus_per_learner_worker"),
    setting<&C::num_cpus_per_worker>("num_cpus_per_worker"),
    setting<&C::num_gpus_per_worker>("num_gpus_per_worker"),
    setting<&C::num_cpus_per_learner_worker>("num_cpus_per_learner_worker"),
    setting<&C::gamma>("gamma"),
    setting<&C::lr>("lr"),
    // Read by update_from_dict after every other key.
    shown("learning_rate", write_member<&C::lr>),
    setting<&C::train_batch_size>("train_batch_size"),
    setting<&C::train_batch_size_per_learner>("train_batch_size_per_learner"),
    shown("total_train_batch_size", [](const C& c) { return Value(c.total_train_batch_size()); }),
    {"model", [](C& c, const std::string&, const Value& v) { c.training({.model = v}); }, write_member<&C::model>},
    setting<&C::grad_clip>("grad_clip"),
    setting<&C::grad_clip_by>("grad_clip_by"),
    setting<&C::lambda_>("lambda"),
    alias<&C::lambda_>("lambda_"),
    setting<&C::clip_param>("clip_param"),
    setting<&C::vf_clip_param>("vf_clip_param"),
    setting<&C::vf_loss_coeff>("vf_loss_coeff"),
    setting<&C::entropy_coeff>("entropy_coeff"),
    setting<&C::kl_coeff>("kl_coeff"),
    setting<&C::kl_target>("kl_target"),
    setting<&C::use_kl_loss>("use_kl_loss"),
    setting<&C::use_critic>("use_critic"),
    setting<&C::use_gae>("use_gae"),
    setting<&C::sgd_minibatch_size>("sgd_minibatch_size"),
    alias<&C::sgd_minibatch_size>("minibatch_size"),
    setting<&C::mini_batch_size_per_learner>("mini_batch_size_per_learner"),
    setting<&C::num_sgd_iter>("num_sgd_iter"),
    alias<&C::num_sgd_iter>("num_epochs"),
    setting<&C::shuffle_sequences>("shuffle_sequences"),
    shown("multiagent",
          [](const C& c) {
            // Taken from policy_ids(), so a single-agent config shows "default_policy" here rather
            // than an empty list.
            Value ma = Value::dict();
            ma["policies"] = ids_value(c.policy_ids());
            ma["policies_to_train"] = policies_to_train_value(c);
            ma["count_steps_by"] = c.count_steps_by;
            return ma;
          }),
    shown("policy_mapping_fn", [](const C& c) { return c.policy_mapping_fn ? Value("<function>") : Value(); }),
    shown("policies_to_train", policies_to_train_value),
    setting<&C::count_steps_by>("count_steps_by"),
    shown("callbacks", [](const C& c) { return c.callbacks_factory ? Value("<callbacks>") : Value("DefaultCallbacks"); }),
    setting<&C::seed>("seed"),
    setting<&C::log_level>("log_level"),
    setting<&C::_enable_new_api_stack>("_enable_new_api_stack"),
    setting<&C::_disable_preprocessor_api>("_disable_preprocessor_api"),
    shown("torch_compile_learner_what_to_compile", [](const C&) { return Value(); }),
};

// Entries without a reader are skipped, so write-only names such as "observation_space" count as
// unknown to the callers. The returned pointer refers into the static table and stays valid.
const Setting* find_setting(std::string_view key) {
  for (const Setting& s : kSettings)
    if (s.read && s.key == key) return &s;
  return nullptr;
}

}  // namespace

// The spaces are pointers, so null stands for "not given" and a later call cannot clear a space
// this way. env_config and env_objects are replaced whole, unlike the model dictionary in
// training().
PPOConfig& PPOConfig::environment(const EnvironmentOptions& o) {
  take(o.env, env);
  take(o.env_config, env_config);
  if (o.env_objects) env_objects = *o.env_objects;
  if (o.observation_space) observation_space = o.observation_space;
  if (o.action_space) action_space = o.action_space;
  if (o.env_task_fn) env_task_fn = *o.env_task_fn;
  take(o.disable_env_checking, disable_env_checking);
  return *this;
}

PPOConfig& PPOConfig::env_runners(const EnvRunnerOptions& o) {
  // Older names are applied first so that the newer ones win when both are given:
  // num_rollout_workers = 4 with num_env_runners = 2 leaves 2.
  take(o.num_rollout_workers, num_env_runners);
  take(o.num_env_runners, num_env_runners);
  take(o.num_envs_per_worker, num_envs_per_env_runner);
  take(o.num_envs_per_env_runner, num_envs_per_env_runner);
  take(o.remote_worker_envs, remote_worker_envs);
  take(o.sample_timeout_s, sample_timeout_s);
  take(o.rollout_fragment_length, rollout_fragment_length);
  take(o.batch_mode, batch_mode);
  if (o.create_env_on_local_worker) create_env_on_local_worker = *o.create_env_on_local_worker;
  take(o.explore, explore);
  return *this;
}

PPOConfig& PPOConfig::resources(const ResourcesOptions& o) {
  take(o.num_gpus, num_gpus);
  take(o.num_learner_workers, num_learner_workers);
  take(o.num_gpus_per_learner_worker, num_gpus_per_learner_worker);
  take(o.num_cpus_per_worker, num_cpus_per_worker);
  take(o.num_gpus_per_worker, num_gpus_per_worker);
  take(o.num_cpus_per_learner_worker, num_cpus_per_learner_worker);
  return *this;
}

// Fields are assigned in order, so when a bad model throws, gamma, lr and the batch sizes from the
// same call have already taken effect.
PPOConfig& PPOConfig::training(const TrainingOptions& o) {
  take(o.gamma, gamma);
  take(o.lr, lr);
  take(o.learning_rate, lr);  // the newer name wins
  take(o.train_batch_size, train_batch_size);
  if (o.train_batch_size_per_learner) train_batch_size_per_learner = *o.train_batch_size_per_learner;
  if (o.model) {
    // Merged key by key, like the model dictionaries of the trainers.
    if (!o.model->is_dict() && !o.model->is_null()) bad("model", "must be a dictionary");
    // A null model passes the check above but changes nothing, so it does not clear keys merged by
    // earlier calls.
    if (o.model->is_dict())
      for (auto& [k, v] : o.model->as_dict()) model[k] = v;
  }
  if (o.grad_clip) grad_clip = *o.grad_clip;
  take(o.grad_clip_by, grad_clip_by);
  take(o.lambda_, lambda_);
  take(o.clip_param, clip_param);
  take(o.vf_clip_param, vf_clip_param);
  take(o.vf_loss_coeff, vf_loss_coeff);
  take(o.entropy_coeff, entropy_coeff);
  take(o.kl_coeff, kl_coeff);
  take(o.kl_target, kl_target);
  take(o.use_kl_loss, use_kl_loss);
  take(o.use_critic, use_critic);
  take(o.use_gae, use_gae);
  take(o.sgd_minibatch_size, sgd_minibatch_size);
  if (o.mini_batch_size_per_learner) mini_batch_size_per_learner = *o.mini_batch_size_per_learner;
  take(o.num_sgd_iter, num_sgd_iter);
  take(o.shuffle_sequences, shuffle_sequences);
  return *this;
}

// Giving either policies or a mapping function switches the config to multi-agent, and nothing
// here switches it back.
PPOConfig& PPOConfig::multi_agent(const MultiAgentOptions& o) {
  if (o.policies) {
    multi_agent_set = true;
    // A new policy map also discards the old order, which could name policies that are gone. The
    // order restarts from the map's sorted keys, so policies given as "b", "a" are listed as "a",
    // "b" unless policy_order is supplied.
    policies = *o.policies;
    policy_order.clear();
    for (auto& [id, spec] : policies) policy_order.push_back(id);
  }
  if (o.policy_order) {
    // Runs after the map above is replaced, so the names are checked against this call's policies,
    // or against those of an earlier call when only the order is given.
    for (auto& id : *o.policy_order)
      if (!policies.count(id)) bad("policy_order", "names the unknown policy '" + id + "'");
    policy_order = *o.policy_order;
  }
  if (o.policy_mapping_fn) {
    multi_agent_set = true;
    policy_mapping_fn = *o.policy_mapping_fn;
  }
  if (o.policies_to_train) policies_to_train = *o.policies_to_train;
  take(o.count_steps_by, count_steps_by);
  return *this;
}

// Both descriptions may be set at once; module_spec_for() decides which one applies to a policy.
PPOConfig& PPOConfig::rl_module(const RLModuleOptions& o) {
  if (o.rl_module_spec) rl_module_spec = *o.rl_module_spec;
  if (o.multi_agent_rl_module_spec) multi_agent_rl_module_spec = *o.multi_agent_rl_module_spec;
  return *this;
}

PPOConfig& PPOConfig::callbacks(CallbacksFactory factory) {
  callbacks_factory = std::move(factory);
  return *this;
}

PPOConfig& PPOConfig::debugging(const DebuggingOptions& o) {
  if (o.seed) seed = *o.seed;
  take(o.log_level, log_level);
  return *this;
}

PPOConfig& PPOConfig::experimental(const ExperimentalOptions& o) {
  take(o._disable_preprocessor_api, _disable_preprocessor_api);
  take(o._enable_new_api_stack, _enable_new_api_stack);
  return *this;
}

PPOConfig& PPOConfig::framework(const std::string& name) {
  // Checked before the assignment, so a refused name leaves the current setting in place.
  if (name != "torch") bad("framework", "must be 'torch', not '" + name + "'");
  framework_str = name;
  return *this;
}

PPOConfig& PPOConfig::algo_class(AlgorithmFactory factory) {
  algo_factory = std::move(factory);
  return *this;
}

// Null is accepted as "no settings". Entries are applied one by one, so an exception over one key
// leaves the keys before it already applied.
PPOConfig& PPOConfig::update_from_dict(const Value& settings) {
  if (settings.is_null()) return *this;
  if (!settings.is_dict()) throw zorvan_core::ValueError("PPOConfig.update_from_dict needs a dictionary");
  for (auto& [key, v] : settings.as_dict()) {
    if (key == "learning_rate") continue;  // applied last: it wins over "lr"
    // The full key is passed on because readers are shared between names, and an error must name
    // the key the caller wrote, such as "num_workers".
    if (const Setting* s = find_setting(key)) s->read(*this, key, v);
    else extras.set(key, v);
  }
  // Done outside the loop so the result does not depend on dictionary order: "learning_rate" 3e-4
  // and "lr" 1e-3 give 3e-4 whichever comes first.
  if (const Value* learning_rate = settings.find("learning_rate")) lr = as_number("learning_rate", *learning_rate);
  return *this;
}

// "learning_rate" is tested separately because its table entry has no reader, so find_setting()
// does not report it.
bool PPOConfig::is_setting_name(std::string_view key) { return key == "learning_rate" || find_setting(key); }

// A per-learner size of 512 gives 2048 with 4 learners and 512 with none, since the learner count
// is raised to at least 1. An unset, zero or negative per-learner size falls back to
// train_batch_size.
int64_t PPOConfig::total_train_batch_size() const {
  if (train_batch_size_per_learner && *train_batch_size_per_learner > 0)
    return *train_batch_size_per_learner * std::max(1, num_learner_workers);
  return train_batch_size;
}

// An integer is used directly, raised to at least 1; anything else is treated as "auto". The
// division rounds up so that one round covers the batch: 4000 steps over 3 runners with one env
// each gives (4000 + 2) / 3 = 1334, and 3 * 1334 = 4002. Rounding down would leave the round one
// step short.
int64_t PPOConfig::get_rollout_fragment_length() const {
  if (rollout_fragment_length.is_int()) return std::max<int64_t>(1, rollout_fragment_length.as_int());
  // Zero runners count as one, which also keeps the divisor from being zero. The cast comes before
  // the product so the multiplication is done in 64 bits.
  const int64_t per_round = static_cast<int64_t>(std::max(1, num_env_runners)) * num_envs_per_runner_effective();
  const int64_t total = total_train_batch_size();
  return std::max<int64_t>(1, (total + per_round - 1) / per_round);
}

int64_t PPOConfig::minibatch_size() const {
  if (mini_batch_size_per_learner && *mini_batch_size_per_learner > 0) return *mini_batch_size_per_learner;
  return sgd_minibatch_size;
}

// A non-empty policy_order is returned as it stands. The sorted map keys are used when the order
// is empty, as happens when the public policies field is filled directly instead of through
// multi_agent().
std::vector<PolicyID> PPOConfig::policy_ids() const {
  if (!multi_agent_set || policies.empty()) return {DEFAULT_POLICY_ID};
  return policy_order.empty() ? [&] {
    std::vector<PolicyID> v;
    for (auto& [id, s] : policies) v.push_back(id);
    return v;
  }()
                              : policy_order;
}

// Unset means every policy trains, whereas a list that is set but empty trains none.
bool PPOConfig::is_policy_to_train(const PolicyID& id) const {
  if (!policies_to_train) return true;
  return std::find(policies_to_train->begin(), policies_to_train->end(), id) != policies_to_train->end();
}

// Works on a copy, so resolving a custom model name and filling in model settings never alter the
// stored descriptions. Those two steps apply to whichever description was chosen.
SingleAgentRLModuleSpec PPOConfig::module_spec_for(const PolicyID& id) const {
  SingleAgentRLModuleSpec spec;
  bool found = false;
  if (multi_agent_rl_module_spec) {
    auto it = multi_agent_rl_module_spec->module_specs.find(id);
    if (it != multi_agent_rl_module_spec->module_specs.end()) {
      spec = it->second;
      found = true;
    } else if (multi_agent_rl_module_spec->module_spec) {
      spec = *multi_agent_rl_module_spec->module_spec;
      found = true;
    }
  }
  // The general rl_module_spec is consulted only when the multi-agent description has neither an
  // entry for this policy nor a shared module_spec.
  if (!found && rl_module_spec) {
    spec = *rl_module_spec;
    found = true;
  }
  if (!found) {
    spec.module_class = "PPOTorchRLModule";
    spec.model_config_dict = model;
  }
  // A custom model name resolves to its module class.
  if (!has_module_class(spec.module_class) && ModelCatalog::has_custom_model(spec.module_class))
    spec.module_class = ModelCatalog::get_custom_model(spec.module_class);
  // Model settings the module description leaves out come from the training model dict.
  if (model.is_dict()) {
    // A description without a usable dictionary starts from an empty one, so the loop below can
    // fill it. Keys already present are kept: with "fcnet_hiddens" [64] in the description and
    // [256] in the training model, [64] stays.
    if (!spec.model_config_dict.is_dict()) spec.model_config_dict = Value::dict();
    for (auto& [k, v] : model.as_dict())
      if (!spec.model_config_dict.contains(k)) spec.model_config_dict[k] = v;
  }
  return spec;
}

void PPOConfig::validate() const {
  if (framework_str != "torch") bad("framework", "must be 'torch'");
  // These range checks are written as negated comparisons so that NaN fails as well: NaN >= 0 is
  // false, and its negation triggers the error, while lr < 0 would let NaN through.
  if (!(lr >= 0)) bad("lr", "must be >= 0");
  if (!(gamma >= 0 && gamma <= 1)) bad("gamma", "must lie in [0, 1]");
  if (!(lambda_ >= 0 && lambda_ <= 1)) bad("lambda", "must lie in [0, 1]");
  if (!(clip_param > 0)) bad("clip_param", "must be > 0");
  if (!(vf_clip_param > 0)) bad("vf_clip_param", "must be > 0");
  if (!(entropy_coeff >= 0)) bad("entropy_coeff", "must be >= 0");
  // A positive per-learner size takes precedence over train_batch_size, so this normally fails
  // only when train_batch_size itself is in use, which is the key the message names.
  if (total_train_batch_size() <= 0) bad("train_batch_size", "must be > 0");
  if (minibatch_size() <= 0) bad("sgd_minibatch_size", "must be > 0");
  if (num_sgd_iter < 0) bad("num_sgd_iter", "must be >= 0");
  if (num_env_runners < 0) bad("num_env_runners", "must be >= 0");
  if (num_envs_per_env_runner < 1) bad("num_envs_per_env_runner", "must be >= 1");
  if (num_learner_workers < 0) {
    // Negative counts mean "no separate learners", as zero does.
  }
  // The kind is tested before as_int() or as_string() is called. Only a true integer passes here,
  // so 200.0 is refused even though other integer settings accept whole doubles.
  if (!(rollout_fragment_length.is_int() && rollout_fragment_length.as_int() > 0) &&
      !(rollout_fragment_length.is_string() && rollout_fragment_length.as_string() == "auto"))
    bad("rollout_fragment_length", "must be a positive integer or \"auto\"");
  parse_batch_mode(batch_mode);
  if (grad_clip_by != "value" && grad_clip_by != "norm" && grad_clip_by != "global_norm")
    bad("grad_clip_by", "must be 'value', 'norm' or 'global_norm', not '" + grad_clip_by + "'");
  if (grad_clip && !(*grad_clip > 0)) bad("grad_clip", "must be > 0");
  if (count_steps_by != "env_steps" && count_steps_by != "agent_steps")
    bad("count_steps_by", "must be \"env_steps\" or \"agent_steps\"");
  // The lookup happens now, so the environment must be registered before validate() or build() is
  // called.
  if (!env.empty() && !has_env(env)) bad("env", "names no registered environment: '" + env + "'");
  // A multi-agent config passes without top-level spaces, since each PolicySpec has spaces of its
  // own.
  if (env.empty() && (!observation_space || !action_space) && !multi_agent_set)
    bad("env", "is not set; give an environment or both observation_space and action_space");
  if (policies_to_train && multi_agent_set)
    for (auto& id : *policies_to_train)
      if (!policies.count(id)) bad("policies_to_train", "names the unknown policy '" + id + "'");
  // Catches a mapping function given without policies, a case in which policy_ids() would fall
  // back to "default_policy".
  if (multi_agent_set && policies.empty()) bad("policies", "must name at least one policy");
  for (auto& id : policy_ids()) {
    // Checks the resolved description, so a custom model name is accepted once it maps to a known
    // module class.
    auto spec = module_spec_for(id);
    if (!has_module_class(spec.module_class))
      bad("rl_module_spec", "names the unknown module class '" + spec.module_class + "'");
    // The parsed settings are discarded; parsing here makes any error in the model dictionary
    // surface before an algorithm is constructed.
    MLPSettings::from_model_config(spec.model_config_dict);
  }
}

std::shared_ptr<Algorithm> PPOConfig::build() const {
  validate();
  std::shared_ptr<Algorithm> algo = algo_factory ? algo_factory(*this) : std::make_shared<Algorithm>(*this);
  // A custom factory may return null, which has to be caught before the call below dereferences
  // it.
  if (!algo) throw zorvan_core::ValueError("PPOConfig: the algorithm class built nothing");
  // Runs only once the object is fully constructed, including the parts added by a subclass.
  algo->finish_build();
  return algo;
}

Value PPOConfig::to_value() const {
  Value v = Value::dict();
  for (const Setting& s : kSettings)
    if (s.write) v[s.key] = s.write(*this);
  for (auto& [k, x] : extras) v[k] = x;
  return v;
}

// Builds the complete dictionary for each lookup, so repeated calls in a hot loop are costly;
// reading the field is cheaper. The fallback covers absent names only: a known setting that is
// unset is present as null, so get("seed", 7) without a seed returns null, not 7. Names that are
// only read, such as "num_epochs", are not found here.
Value PPOConfig::get(const std::string& name, Value fallback) const {
  auto v = to_value();
  if (const Value* x = v.find(name)) return *x;
  return fallback;
}

}  // namespace zorvan_rl
