/*
 * Runs a PPO training loop over a group of environment runners and, on the new API stack, a group
 * of learners. A train() call samples a batch, computes advantages, updates the policies, sends
 * the new weights to the runners and turns counters, timers and recent episodes into a result
 * dict. learner_group_ is null on the old stack, where the local worker's policies learn directly;
 * otherwise the learners own the trained weights and the local policies are copies. Checkpoints
 * carry weights, learner optimizer state, iteration and counters.
 */
#include "zorvan_rl/algorithm.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "zorvan_core/errors.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_core/redact.h"
#include "zorvan_rl/checkpoint.h"
#include "zorvan_rl/gae.h"
#include "zorvan_rl/threading.h"

namespace zorvan_rl {

namespace fs = std::filesystem;
using zorvan_core::Value;

namespace {

// Episode statistics are smoothed over the most recent episodes, as trainers
// expect of "episode_reward_mean".
constexpr size_t kEpisodeWindow = 100;

struct CpuSample {
  uint64_t busy = 0, total = 0;
};

// The columns of /proc/stat are tick totals since boot, so one sample says little about current
// load and build_result works with the difference of two. All zeros come back when the file cannot
// be read.
CpuSample read_cpu() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  CpuSample s;
  if (!(in >> cpu) || cpu != "cpu") return s;
  uint64_t v, i = 0, idle = 0;
  while (in >> v && i < 10) {
    s.total += v;
    if (i == 3 || i == 4) idle += v;  // idle, iowait
    ++i;
  }
  s.busy = s.total - idle;
  return s;
}

// The result is rounded to one decimal: 16000 total with 5000 available gives 1000 * 11000 / 16000
// = 687.5, rounded to 688, so 68.8. When no total was read it is 0.0.
double ram_util_percent() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  double total = 0, avail = 0, val;
  std::string unit;
  while (in >> key >> val >> unit) {
    if (key == "MemTotal:") total = val;
    if (key == "MemAvailable:") avail = val;
  }
  return total > 0 ? std::round(1000.0 * (total - avail) / total) / 10.0 : 0.0;
}

Value doubles(const std::vector<double>& v) {
  zorvan_core::List l;
  l.reserve(v.size());
  for (double x : v) l.emplace_back(x);
  return Value(std::move(l));
}

}  // namespace

struct EpisodeWindow {
  std::deque<Episode> episodes;
};

// The config is copied, so later changes to the caller's object have no effect here. Validation
// comes before anything is built from it, and the seed before the workers and modules, so that
// torch's random draws during their construction can follow it.
Algorithm::Algorithm(const PPOConfig& config) : config_(std::make_shared<PPOConfig>(config)) {
  configure_threads();
  config_->validate();
  sample_timeout_s_ = config_->sample_timeout_s;
  if (config_->seed) torch::manual_seed(static_cast<uint64_t>(*config_->seed));
  workers_ = std::make_unique<EnvRunnerGroup>(config_);
  auto* local = workers_->local_worker();
  if (config_->_enable_new_api_stack) {
    learner_group_ = std::make_unique<LearnerGroup>();
    for (auto& [id, policy] : local->policy_map()) {
      if (!config_->is_policy_to_train(id)) continue;
      RLModuleConfig mc{policy->observation_space(), policy->action_space(), policy->module_spec().model_config_dict};
      auto module = make_module(policy->module_spec().module_class, mc);
      // Without this the learner would start from its module's own initial weights instead of
      // those the runners are about to receive.
      set_module_weights(*module, policy->get_weights(), "initial weights of policy '" + id + "'");
      Value overrides = Value::dict();
      if (auto it = config_->policies.find(id); it != config_->policies.end()) overrides = it->second.config;
      learner_group_->add_learner(id, std::make_shared<PPOLearner>(
                                          module, PPOLearnerHyperparameters::from_config(*config_, overrides)));
    }
  }
  // Runner threads built their own random weights; everyone starts from the local ones.
  workers_->sync_weights(local->get_weights());
  callbacks_ = config_->callbacks_factory ? config_->callbacks_factory() : std::make_shared<DefaultCallbacks>();
  if (!callbacks_) callbacks_ = std::make_shared<DefaultCallbacks>();
  for (auto* k : {NUM_ENV_STEPS_SAMPLED, NUM_AGENT_STEPS_SAMPLED, NUM_ENV_STEPS_TRAINED, NUM_AGENT_STEPS_TRAINED})
    counters_[k] = 0;
  window_ = std::make_shared<EpisodeWindow>();
}

// An exception that left a destructor would end the program, so errors from stop() are dropped.
Algorithm::~Algorithm() {
  try {
    stop();
  } catch (...) {
  }
}

// The flag is raised before the callback, so a callback that calls train() does not start it
// again. Called from train(), it hands the callback a fully constructed object.
void Algorithm::finish_build() {
  if (initialized_) return;
  initialized_ = true;
  callbacks_->on_algorithm_init(*this);
}

// The flag is set first, so a second call, such as the destructor's, does nothing even when the
// first one threw.
void Algorithm::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (workers_) workers_->stop();
}

PolicyPtr Algorithm::get_policy(const std::string& id) const {
  if (!workers_ || !workers_->local_worker()) return nullptr;
  return workers_->local_worker()->get_policy(id);
}

// Learner weights replace the local ones for policies that have a learner; the rest keep the local
// worker's.
Weights Algorithm::get_weights(const std::vector<std::string>& ids) const {
  Weights w;
  if (workers_ && workers_->local_worker()) w = workers_->local_worker()->get_weights(ids);
  if (learner_group_) {
    for (auto& [id, named] : learner_group_->get_weights(ids)) w[id] = named;
  }
  return w;
}

// The learners need the weights too: otherwise the next sync_weights_to_workers would send their
// old ones out over the new.
void Algorithm::set_weights(const Weights& weights) {
  if (learner_group_) learner_group_->set_weights(weights);
  workers_->sync_weights(weights);
}

void Algorithm::set_sample_timeout_s(double seconds) {
  // The negated test refuses NaN as well, which seconds <= 0 would let through.
  if (!(seconds > 0))
    throw zorvan_core::ValueError("sample_timeout_s must be positive, got " + zorvan_core::py_repr(seconds));
  sample_timeout_s_ = seconds;
}

// The iteration count rises only after the step has returned, so a step that throws leaves it
// unchanged. The measured seconds cover the step and the metrics collection, but not the
// callbacks.
Value Algorithm::train() {
  if (stopped_) throw zorvan_core::ValueError("train() called on a stopped algorithm");
  finish_build();
  const auto t0 = std::chrono::steady_clock::now();
  Value learner_results = timed(TRAINING_STEP_TIMER, [&] { return training_step(); });
  ++iteration_;
  auto episodes = workers_->collect_metrics();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Value result = build_result(learner_results, episodes, secs);
  workers_->apply_env_task_fn(result);
  callbacks_->on_train_result(*this, result);
  return result;
}

Value Algorithm::training_step() { return _training_step_old_and_hybrid_api_stacks(); }

void Algorithm::postprocess_trajectory(SampleBatch& batch) const {
  GAEOptions o;
  o.gamma = config_->gamma;
  o.lambda = config_->lambda_;
  o.mode = GAEMode::PerTrajectory;
  o.use_gae = config_->use_gae;
  o.use_critic = config_->use_critic;
  compute_gae(batch, o);
}

// Advantages are computed policy by policy first, since the standardization at the end works on
// the finished values. The counters change only after sampling and postprocessing, so an exception
// in either adds nothing to them.
MultiAgentBatch Algorithm::sample_and_postprocess() {
  const bool agent_steps = config_->count_steps_by == "agent_steps";
  auto parts = workers_->synchronous_parallel_sample(config_->total_train_batch_size(), agent_steps,
                                                     sample_timeout_s());
  // The runners have delivered: the whole-batch passes take the learner's threads.
  LearnerThreadScope whole_batch_threads;
  auto batch = concat_samples(parts);
  for (auto& [id, b] : batch.policy_batches()) postprocess_trajectory(b);
  counters_[NUM_ENV_STEPS_SAMPLED] += batch.env_steps();
  counters_[NUM_AGENT_STEPS_SAMPLED] += batch.agent_steps();
  last_sampled_env_steps_ = batch.env_steps();
  standardize_fields(batch, {SampleBatch::ADVANTAGES});
  return batch;
}

Value Algorithm::update_learners(const MultiAgentBatch& batch) {
  return learner_group_->update_from_batch(batch, config_->minibatch_size(), config_->num_sgd_iter);
}

void Algorithm::sync_weights_to_workers() {
  if (learner_group_)
    workers_->sync_weights(learner_group_->get_weights());
  else
    workers_->sync_weights(workers_->local_worker()->get_weights());
}

// Passes the KL measured for each module to the learners and keeps their answer in last_kl_update_
// for the training step to merge. The aggregate entry and modules without a numeric KL are left
// out.
void Algorithm::update_kl(const Value& train_results) {
  if (!config_->use_kl_loss || !learner_group_ || !train_results.is_dict()) return;
  std::vector<std::string> ids;
  std::map<std::string, double> kls;
  for (auto& [id, r] : train_results.as_dict()) {
    if (id == ALL_MODULES || !r.is_dict()) continue;
    if (const Value* kl = r.find(LEARNER_RESULTS_KL_KEY); kl && kl->is_number()) {
      ids.push_back(id);
      kls[id] = kl->as_double();
    }
  }
  last_kl_update_ = learner_group_->additional_update(ids, kls, counters_[NUM_ENV_STEPS_SAMPLED]);
}

// The order matters: weights go out after the update so that the next sampling uses them, and the
// KL results are merged last so that build_result finds them in each policy's entry.
Value Algorithm::_training_step_old_and_hybrid_api_stacks() {
  MultiAgentBatch batch = timed(SAMPLE_TIMER, [&] { return sample_and_postprocess(); });
  Value train_results = Value::dict();
  if (learner_group_) {
    train_results = timed(LEARN_ON_BATCH_TIMER, [&] { return update_learners(batch); });
    counters_[NUM_ENV_STEPS_TRAINED] += batch.env_steps();
    counters_[NUM_AGENT_STEPS_TRAINED] += batch.agent_steps();
    after_learner_update(batch, train_results);
  } else {
    timed(LEARN_ON_BATCH_TIMER, [&] {
      for (auto& [id, b] : batch.policy_batches()) {
        auto policy = get_policy(id);
        if (!policy || !config_->is_policy_to_train(id)) continue;
        Value last = Value::dict();
        // Each pass cuts the batch into minibatches again. Only the result of the last minibatch
        // is kept, so the reported figures are not averages over the update.
        for (int64_t it = 0; it < config_->num_sgd_iter; ++it)
          for (auto& mb : minibatches(b, config_->minibatch_size(), config_->shuffle_sequences))
            last = policy->learn_on_batch(mb);
        train_results[id] = last;
      }
      return 0;
    });
    counters_[NUM_ENV_STEPS_TRAINED] += batch.env_steps();
    counters_[NUM_AGENT_STEPS_TRAINED] += batch.agent_steps();
  }
  last_trained_env_steps_ = batch.env_steps();
  timed(SYNCH_WORKER_WEIGHTS_TIMER, [&] {
    sync_weights_to_workers();
    return 0;
  });
  update_kl(train_results);
  // Only policies already in train_results take the KL fields; without the contains() test,
  // operator[] would add entries for others.
  if (last_kl_update_.is_dict())
    for (auto& [id, upd] : last_kl_update_.as_dict())
      if (train_results.contains(id) && upd.is_dict())
        for (auto& [k, v] : upd.as_dict()) train_results[id][k] = v;
  return train_results;
}

// Does nothing here. The learner branch calls it after the update and before the weights go out,
// so changes made to the learners at that point still reach the runners.
void Algorithm::after_learner_update(const MultiAgentBatch&, const Value&) {}

// Must run once per iteration, because it also moves state on: the episode window, the episode and
// time totals and the last CPU sample.
Value Algorithm::build_result(const Value& learner_results, const std::vector<Episode>& episodes, double secs) {
  for (const auto& e : episodes) {
    window_->episodes.push_back(e);
    // With 100 episodes held, 3 new ones push out the 3 oldest. More than 100 new ones in one
    // iteration leave just the last 100, while episodes_total_ counts them all.
    if (window_->episodes.size() > kEpisodeWindow) window_->episodes.pop_front();
  }
  episodes_total_ += static_cast<int64_t>(episodes.size());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> rewards, lengths;
  std::map<std::string, std::vector<double>> per_policy;
  std::map<std::string, std::vector<double>> custom;
  for (const auto& e : window_->episodes) {
    rewards.push_back(e.total_reward);
    lengths.push_back(static_cast<double>(e.length));
    for (auto& [agent, r] : e.agent_rewards) {
      // Without a mapping function, or outside multi-agent mode, the rewards go to the first
      // policy.
      std::string pid = config_->policy_ids().front();
      if (config_->policy_mapping_fn && config_->is_multi_agent()) pid = config_->policy_mapping_fn(agent, &e);
      per_policy[pid].push_back(r);
    }
    for (auto& [k, v] : e.custom_metrics)
      if (v.is_number()) custom[k].push_back(v.as_double());
  }
  // NaN marks an empty window, which a 0 would make look like a real mean.
  auto mean = [&](const std::vector<double>& v) {
    if (v.empty()) return nan;
    double s = 0;
    for (double x : v) s += x;
    return s / static_cast<double>(v.size());
  };
  Value r = Value::dict();
  r["episode_reward_mean"] = mean(rewards);
  r["episode_reward_min"] = rewards.empty() ? nan : *std::min_element(rewards.begin(), rewards.end());
  r["episode_reward_max"] = rewards.empty() ? nan : *std::max_element(rewards.begin(), rewards.end());
  r["episode_len_mean"] = mean(lengths);
  r["episodes_this_iter"] = static_cast<int64_t>(episodes.size());
  r["episodes_total"] = episodes_total_;
  r["hist_stats"] = Value::dict({{"episode_reward", doubles(rewards)}, {"episode_lengths", doubles(lengths)}});
  Value prm = Value::dict(), pmax = Value::dict(), pmin = Value::dict();
  // A vector exists here only after a push_back, so min_element and max_element have an element to
  // point at. Policies without rewards in the window are absent.
  for (auto& [pid, v] : per_policy) {
    prm[pid] = mean(v);
    pmin[pid] = *std::min_element(v.begin(), v.end());
    pmax[pid] = *std::max_element(v.begin(), v.end());
  }
  r["policy_reward_mean"] = prm;
  r["policy_reward_min"] = pmin;
  r["policy_reward_max"] = pmax;
  Value cm = Value::dict();
  for (auto& [k, v] : custom) {
    cm[k + "_mean"] = mean(v);
    cm[k + "_min"] = *std::min_element(v.begin(), v.end());
    cm[k + "_max"] = *std::max_element(v.begin(), v.end());
  }
  r["custom_metrics"] = cm;

  Value learner = Value::dict();
  if (learner_results.is_dict())
    for (auto& [id, v] : learner_results.as_dict())
      if (id != ALL_MODULES) learner[id] = v;
  learner["__all__"] = Value::dict({{"num_env_steps_trained", last_trained_env_steps_}});
  Value info = Value::dict();
  info["learner"] = learner;
  info["num_env_steps_sampled"] = counters_[NUM_ENV_STEPS_SAMPLED];
  info["num_env_steps_trained"] = counters_[NUM_ENV_STEPS_TRAINED];
  info["num_agent_steps_sampled"] = counters_[NUM_AGENT_STEPS_SAMPLED];
  info["num_agent_steps_trained"] = counters_[NUM_AGENT_STEPS_TRAINED];
  r["info"] = info;
  r["num_env_steps_sampled"] = counters_[NUM_ENV_STEPS_SAMPLED];
  r["num_env_steps_trained"] = counters_[NUM_ENV_STEPS_TRAINED];
  r["num_agent_steps_sampled"] = counters_[NUM_AGENT_STEPS_SAMPLED];
  r["num_agent_steps_trained"] = counters_[NUM_AGENT_STEPS_TRAINED];
  r["num_env_steps_sampled_this_iter"] = last_sampled_env_steps_;
  r["num_env_steps_trained_this_iter"] = last_trained_env_steps_;
  Value counters = Value::dict();
  for (auto& [k, v] : counters_) counters[k] = v;
  r["counters"] = counters;
  Value timers = Value::dict();
  // Seconds become milliseconds with three decimals: 0.0123456 gives 12345.6, rounded to 12346,
  // then 12.346.
  for (auto& [k, v] : timers_) timers[k + "_time_ms"] = std::round(v * 1e6) / 1e3;
  r["timers"] = timers;
  CpuSample now = read_cpu();
  double cpu = 0.0;
  // CPU load is the busy share of the ticks since the previous result: 300 busy of 800 gives 375 /
  // 10 = 37.5. If no ticks passed, or /proc/stat gave nothing, it stays 0.0 and the division is
  // skipped.
  if (now.total > last_cpu_total_)
    cpu = std::round(1000.0 * static_cast<double>(now.busy - last_cpu_busy_) /
                     static_cast<double>(now.total - last_cpu_total_)) / 10.0;
  last_cpu_busy_ = now.busy;
  last_cpu_total_ = now.total;
  r["perf"] = Value::dict({{"cpu_util_percent", cpu}, {"ram_util_percent", ram_util_percent()}});
  r["training_iteration"] = iteration_;
  r["time_this_iter_s"] = secs;
  time_total_s_ += secs;
  r["time_total_s"] = time_total_s_;
  r["timesteps_total"] = counters_[NUM_ENV_STEPS_SAMPLED];
  r["num_healthy_workers"] = workers_->num_healthy_remote_workers();
  r["done"] = false;
  r["config"] = config_->to_value();
  return r;
}

Value Algorithm::get_state() const {
  Value counters = Value::dict();
  for (auto& [k, v] : counters_) counters[k] = v;
  return Value::dict({{"iteration", iteration_}, {"counters", counters}, {"config", config_->to_value()}});
}

// Takes only entries of the expected type: missing or odd ones leave the current value, and
// counters not named in the state are kept. The state may be a whole checkpoint document, as in
// restore().
void Algorithm::set_state(const Value& state) {
  if (const Value* it = state.find("iteration"); it && it->is_int()) iteration_ = it->as_int();
  if (const Value* c = state.find("counters"); c && c->is_dict())
    for (auto& [k, v] : c->as_dict())
      if (v.is_int()) counters_[k] = v.as_int();
}

SaveResult Algorithm::save(const fs::path& checkpoint_dir) {
  // Saving stays possible after stop(): the local policies outlive the runners.
  const auto ids = config_->policy_ids();
  // The ids become directory names below, so they are checked before anything is written.
  for (auto& id : ids) check_policy_id(id);
  // The learners hold the trained weights; copying them to the local policies makes
  // export_checkpoint write those.
  if (learner_group_) workers_->local_worker()->set_weights(learner_group_->get_weights());
  write_dir_atomically(checkpoint_dir, [&](const fs::path& tmp) {
    Value meta = Value::dict();
    meta["type"] = "Algorithm";
    meta["format_version"] = CHECKPOINT_FORMAT_VERSION;
    zorvan_core::List pids;
    for (auto& id : ids) pids.emplace_back(id);
    meta["policy_ids"] = Value(std::move(pids));
    Value state = get_state();
    meta["iteration"] = state.at("iteration");
    meta["counters"] = state.at("counters");
    // The configuration copies the trainer's settings: URLs with passwords,
    // tokens and keys of simulator settings stay out of the file.
    meta["config"] = zorvan_core::redact_secrets(state.at("config"));
    write_json_file(tmp / CHECKPOINT_JSON, meta);
    for (auto& id : ids) {
      auto policy = get_policy(id);
      if (!policy) continue;
      const fs::path pdir = tmp / "policies" / id;
      // The optimizer state is left out here because the learner owns it and saves it to
      // OPTIMIZER_FILE in the next step.
      policy->export_checkpoint(pdir, /*include_optimizer=*/false);
      if (learner_group_)
        if (auto l = learner_group_->learner(id)) l->save_state_file((pdir / OPTIMIZER_FILE).string());
    }
  });
  SaveResult r;
  r.checkpoint.path = checkpoint_dir;
  return r;
}

// Works in two phases: first each policy in the checkpoint is checked for existence, spaces and
// weight shapes, and only then are weights, optimizer state and counters changed. A mismatch
// therefore throws with the algorithm as it was. The episode window and time totals are not
// restored.
void Algorithm::restore(const fs::path& checkpoint_dir) {
  if (stopped_) throw zorvan_core::ValueError("restore() called on a stopped algorithm");
  const fs::path json = checkpoint_dir / CHECKPOINT_JSON;
  Value meta = read_checkpoint_json(checkpoint_dir, "Algorithm");
  auto loaded = Policy::from_checkpoint(checkpoint_dir);
  const auto& map = std::get<PolicyMap>(loaded);
  Weights weights;
  for (const auto& [id, restored] : map) {
    auto mine = get_policy(id);
    const fs::path pjson = checkpoint_dir / "policies" / id / CHECKPOINT_JSON;
    if (!mine)
      throw zorvan_core::ValueError("Checkpoint file " + json.string() + " holds the policy '" + id +
                                    "', which this algorithm does not have");
    if (!(*restored->observation_space() == *mine->observation_space()) ||
        !(*restored->action_space() == *mine->action_space()))
      throw zorvan_core::ValueError("Checkpoint file " + pjson.string() + " has spaces " +
                                    restored->observation_space()->to_string() + " / " +
                                    restored->action_space()->to_string() + "; the algorithm has " +
                                    mine->observation_space()->to_string() + " / " +
                                    mine->action_space()->to_string());
    const fs::path wfile = checkpoint_dir / "policies" / id / WEIGHTS_FILE;
    // Shape check against this algorithm's module before anything changes.
    {
      RLModuleConfig mc{mine->observation_space(), mine->action_space(), mine->module_spec().model_config_dict};
      // A throwaway module of the same class and spaces takes the weights first, so a mismatch
      // throws here and the live policy is untouched.
      auto probe = make_module(mine->module_spec().module_class, mc);
      set_module_weights(*probe, restored->get_weights(), "Checkpoint file " + wfile.string());
    }
    weights[id] = restored->get_weights();
  }
  set_weights(weights);
  if (learner_group_) {
    for (const auto& [id, restored] : map) {
      const fs::path ofile = checkpoint_dir / "policies" / id / OPTIMIZER_FILE;
      // The file is optional: save() writes it only for policies that have a learner, so a
      // checkpoint from the old stack loads its weights alone.
      if (auto l = learner_group_->learner(id); l && fs::exists(ofile)) l->load_state_file(ofile.string());
    }
  }
  set_state(meta);
}

}  // namespace zorvan_rl
