// RollhouseEventBase: the training trigger and cycle, the PPO training pass
// (forward pass, advantages, updates), checkpoints and model updates.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>

#include "zorvan_core/errors.h"
#include "zorvan_core/events/event_message.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_core/skill.h"
#include "zorvan_rl/checkpoint.h"
#include "zorvan_rl/event_path_defaults.h"
#include "zorvan_rl/gae.h"
#include "zorvan_rl/learner.h"
#include "zorvan_rl/policy.h"
#include "zorvan_train/utils/graphsmith.h"
#include "zorvan_train/utils/space_utils.h"
#include "zorvan_train/v2/rollhouse.h"

namespace zorvan_train::v2 {

namespace fs = std::filesystem;
using zorvan_core::SpaceKind;
using zorvan_rl::SampleBatch;

namespace {

// The shared event-path helpers under this file's short names.
constexpr auto status = &zorvan_rl::training_status;
// A function pointer carries no default arguments, so every call spells out its fallback value.
constexpr auto config_int = &zorvan_rl::ppo_setting_int;
constexpr auto config_double = &zorvan_rl::ppo_setting_double;

std::string shape_text(const torch::Tensor& t) {
  zorvan_core::Shape shape(t.sizes().begin(), t.sizes().end());
  return zorvan_core::py_shape_repr(shape);
}

// Drops the fraction, so 1712.9 becomes 1712; used for folder names and message ids.
int64_t whole_seconds(double t) { return static_cast<int64_t>(t); }

// An error's message as a reader wants it: libtorch's without the C++
// backtrace it carries.
std::string error_text(const std::exception& e) {
  if (const auto* c10 = dynamic_cast<const c10::Error*>(&e)) return c10->what_without_backtrace();
  return e.what();
}

// Clears a flag (and runs a tail) however the enclosing scope ends.
template <typename F>
struct Finally {
  // Runs from a destructor, which is noexcept by default: an exception leaving `f` ends the
  // process. A copied object would run it twice.
  F f;
  ~Finally() { f(); }
};
// Lets `Finally name{lambda}` deduce the closure type, which cannot be written out by hand.
template <typename F>
Finally(F) -> Finally<F>;

}  // namespace

// Runs a whole cycle on the calling thread: claim the training flag, pick episodes, train, record
// and post the result, then clear the records and reset simulators. True means that the cycle
// succeeded; false covers both no cycle and a failed one.
bool RollhouseEventBase::_check_ppo_training_trigger() {
  if (!enable_ppo_training) return false;
  bool reached = false;
  {
    Guard hold(training_lock);
    if (_training_in_progress) return false;
    reached = training_samples_collected >= ppo_training_samples;
  }
  if (!reached) return false;
  {
    // The lock was released since the first look, so another thread may have claimed the cycle
    // meanwhile. Testing and setting the flag under one hold lets a single caller through.
    Guard hold(training_lock);
    if (_training_in_progress) return false;
    _training_in_progress = true;
  }
  // Declared before `watch`, so it is destroyed after it: the pause is added to `unwatched_`
  // first, then the flag drops and the held actions go out. The inner block releases the lock
  // before forwarding. This happens on every return below and also on an exception.
  Finally done{[this] {
    {
      Guard hold(training_lock);
      _training_in_progress = false;
    }
    forward_held_actions();
  }};

  // The training cycle's pause is no simulator's silence.
  Finally watch{[this, began = now()] { unwatched_ += now() - began; }};

  // These pointers borrow from the records that `episodes` owns. They are valid only until that
  // list is replaced near the end of the cycle.
  std::vector<Trailbook*> train_episodes;
  int64_t samples_counted = 0, dropped_in_progress = 0, dropped_stalled = 0;
  {
    // Copied now because the training pass sets the counter back to 0, and the report needs the
    // value at the trigger.
    Guard hold(training_lock);
    samples_counted = training_samples_collected;
  }
  {
    Guard hold(episode_lock);
    // Episodes the watchdog closed when their simulator stalled are never
    // trained.
    const auto stalled = [this](const std::string& id) { return stalled_episodes_.count(id) > 0; };
    for (auto& [id, record] : episodes)
      if (record->is_complete && !stalled(id) && record->get_step_count() > 0) train_episodes.push_back(record.get());
    if (!train_episodes.empty()) {
      _logged_in_progress_fallback = false;
    } else {
      // Reached only when no completed episode with steps could be used, so what this loop picks
      // up is still in progress.
      for (auto& [id, record] : episodes)
        if (!stalled(id) && record->get_step_count() > 0) train_episodes.push_back(record.get());
      if (train_episodes.empty()) {
        rlog_->warn("[Rollhouse] Sample threshold reached but no trainable episodes are available.");
        // The sample counter is left alone, so the next call tries again.
        return false;
      }
      // Warns once for a run of such cycles; the flag is cleared when completed episodes are found
      // again.
      if (!_logged_in_progress_fallback) {
        rlog_->warn("[Rollhouse] Sample threshold reached with no completed episodes; training on in-progress episodes.");
        _logged_in_progress_fallback = true;
      }
    }
    // Sorts the steps of the records not picked into two counters; the conditional chooses which
    // one is added to. After the fallback the in-progress figure is 0, since every such record
    // with steps is being trained.
    for (auto& [id, record] : episodes) {
      if (std::find(train_episodes.begin(), train_episodes.end(), record.get()) != train_episodes.end()) continue;
      (stalled(id) ? dropped_stalled : dropped_in_progress) += record->get_step_count();
    }
  }

  // Failed cycles are recorded too, so they use up a number as well.
  const int64_t cycle_num = static_cast<int64_t>(training_cycle_results.size()) + 1;
  rlog_->info("Triggering PPO training cycle {} at {}/{} samples with {} episode(s)", cycle_num,
              training_samples_collected, ppo_training_samples, train_episodes.size());
  // Both statistics are taken before training, while the episode records still exist.
  Value epoch = compute_epoch_stats();
  Value cycle_episode_stats = _compute_episode_stats_for_episodes(train_episodes);
  Value result = _perform_ppo_training(train_episodes);
  // Only a pass that trained reports its samples: a failed cycle's record
  // and result have no "samples_trained".
  const Value* trained_v = result.find("samples_trained");
  const int64_t samples_trained = trained_v && trained_v->is_int() ? trained_v->as_int() : 0;
  // Added to the result itself, so the stored record and the posted message carry the same
  // figures.
  result.as_dict().set("samples_counted", samples_counted);
  result.as_dict().set("samples_dropped_in_progress", dropped_in_progress);
  result.as_dict().set("samples_dropped_stalled", dropped_stalled);

  Value record = Value::dict({{"cycle", cycle_num},
                              {"timestamp", now()},
                              {"epoch_stats", epoch},
                              {"cycle_episode_stats", cycle_episode_stats}});
  for (const auto& [k, v] : result.as_dict()) record.as_dict().set(k, v);
  {
    Guard hold(training_lock);
    training_cycle_results.push_back(record);
  }
  // A target of 0 is shown as "?", the same as no target.
  const std::string desired = desired_training_cycles && *desired_training_cycles != 0
                                  ? std::to_string(*desired_training_cycles)
                                  : std::string("?");
  rlog_->info("[_handle_complete_step] PPO training cycle {} completed. Total cycles now: {}/{}", cycle_num,
              training_cycle_results.size(), desired);
  rlog_->info("[Rollhouse] Training cycle {} samples: counted={} trained={} dropped={} (episodes in progress at the "
              "trigger={}, simulators stalled={})",
              cycle_num, samples_counted, samples_trained, dropped_in_progress + dropped_stalled, dropped_in_progress,
              dropped_stalled);
  // More than half, written without division: of 1000 counted samples, 500 dropped stay quiet and
  // 501 warn.
  if (2 * (dropped_in_progress + dropped_stalled) > samples_counted)
    rlog_->warn("[Rollhouse] Training cycle {} dropped {} of its {} counted samples ({} of episodes in progress at "
                "the trigger, {} of simulators that stalled)",
                cycle_num, dropped_in_progress + dropped_stalled, samples_counted, dropped_in_progress,
                dropped_stalled);
  print_training_cycle_results();
  // The cycle's sample figures travel inside the training result.
  Value message = Value::dict({{"type", "ppo_training_result"},
                               {"rollhouse_id", rollhouse_id},
                               {"training_result", result},
                               {"timestamp", now()}});
  // Posted before the status is examined, so listeners hear of failed cycles as well.
  post_message(message, std::nullopt, TRAINING_RESULTS_TOPIC);

  // On failure the episodes, the stalled set and the batch state all stay, and no simulator is
  // reset. With the counter at 0, the next attempt waits for a full `ppo_training_samples` of new
  // samples.
  const Value* st = result.find("status");
  if (!st || *st != Value("success")) {
    const Value* msg = result.find("message");
    rlog_->warn(
        "[Rollhouse] PPO training cycle {} did not succeed (status={}): {}. Resetting training_samples_collected to "
        "avoid a tight PPO retry loop.",
        cycle_num, st ? zorvan_core::py_str(*st) : std::string("None"), msg ? zorvan_core::py_str(*msg) : "");
    Guard hold(training_lock);
    training_samples_collected = 0;
    _last_logged_sample_bucket = 0;
    return false;
  }

  // The simulators of the trained episodes start anew. Episodes still in
  // progress are dropped without a reset: their simulators go on, and the
  // halves that come later make a fresh record of the rest of the episode.
  std::set<std::string> active_sim_ids;
  {
    Guard hold(episode_lock);
    // Has to come before the list is replaced, because it reads the borrowed records. The set
    // makes a simulator that served several episodes be reset once.
    for (const Trailbook* episode : train_episodes) episode->manager_step_sims(active_sim_ids);
    // An episode in progress keeps only the half of a step whose other half
    // has not come yet: when that step ends the episode, its completion is
    // what resets the simulator, which would otherwise wait for ever.
    std::vector<std::pair<std::string, std::unique_ptr<Trailbook>>> carried;
    // Moves each unmatched half into a fresh record under the same id. If steps 0 to 6 are whole
    // and only the simulator's half of step 7 has come, the new record holds just that half.
    // Moving out of the old record is fine because it is destroyed right after the loop.
    for (auto& [id, record] : episodes) {
      if (record->is_complete) continue;
      auto rest = std::make_unique<Trailbook>(id);
      for (auto& [n, half] : record->sim_data.outside())
        if (!record->has_step(n)) rest->add_sim_data(n, std::move(half));
      for (auto& [n, half] : record->skill_data.outside())
        if (!record->has_step(n)) rest->add_skill_data(n, std::move(half));
      // An episode with nothing pending gets no record here.
      if (!rest->sim_data.empty() || !rest->skill_data.empty()) carried.emplace_back(id, std::move(rest));
    }
    // Destroys the old records, so the pointers in `train_episodes` dangle from here on.
    episodes = std::move(carried);
    // The ids are cleared together with the records they marked, under the same hold of the lock.
    stalled_episodes_.clear();
  }
  {
    Guard hold(batch_lock);
    current_batch_steps = 0;
    paused_episodes.clear();
    acknowledged_inference_nodes.clear();
  }
  _last_progress_log_ts = now();
  if (active_sim_ids.empty())
    rlog_->warn("[Rollhouse] PPO update completed but no active sim ids were captured for reset.");
  // Sent after the locks are released and the old state is gone, so a quick answer meets the new
  // records rather than the old.
  for (const auto& sim_id : active_sim_ids) send_reset_to_sim(sim_id);
  return true;
}

// Reports its failures as a map with a "status" instead of throwing, and the caller treats
// anything but "success" as a failed cycle. The steps build on each other: join the episodes, fill
// in the columns PPO needs, compute advantages, update the weights, then save, export and announce
// the policy.
Value RollhouseEventBase::_perform_ppo_training(const std::vector<Trailbook*>& train_episodes) {
  if (!enable_ppo_training || !ppo_algorithm) return status("disabled", "PPO training not enabled");
  {
    Guard hold(policy_update_lock);
    is_policy_updating = true;
  }
  // Sits outside the try block, so `training_lock` is already released when the flag is cleared.
  // It also runs after a failure or an early return.
  Finally resume{[this] {
    {
      Guard hold(policy_update_lock);
      is_policy_updating = false;
    }
    rlog_->debug("PPO training completed, resuming action forwarding");
  }};
  try {
    // Held to the end of the try block, across the gradient steps and the file writing, so any
    // other user of this lock waits for the whole pass.
    Guard hold(training_lock);
    rlog_->debug("Starting PPO training with {} episodes", train_episodes.size());
    std::vector<SampleBatch> batches;
    int64_t total_samples = 0;
    networking::SampleBatchOptions options{.action_space = action_space};
    for (const auto* episode : train_episodes) {
      if (!episode) continue;
      auto batch = episode->to_sample_batch(options);
      // Episodes that yield no samples are left out, so `total_samples` covers only what is joined
      // below.
      if (!batch || batch->count() == 0) continue;
      total_samples += batch->count();
      batches.push_back(std::move(*batch));
    }
    if (batches.empty()) {
      rlog_->warn("No valid sample batches for training");
      return status("failed", "No valid episodes for training");
    }
    SampleBatch combined = zorvan_rl::concat_samples(batches);
    if (combined.count() == 0) {
      rlog_->warn("concat_samples returned None");
      return status("failed", "Failed to concatenate batches");
    }
    rlog_->debug("Combined batch size: {} samples", combined.count());

    // For dict observations the shape test looks at the "observation" entry alone. A shape such as
    // [256, 12] passes; [256] and [256, 0] are refused, as they give the network no feature
    // column.
    const zorvan_rl::TensorStruct& obs = combined.get_struct(SampleBatch::OBS);
    const torch::Tensor& obs_values = obs.is_dict() ? obs.at("observation") : obs.tensor();
    if (obs_values.dim() < 2 || obs_values.size(-1) == 0) {
      rlog_->error("Combined PPO batch has invalid observation shape: {}", shape_text(obs_values));
      return status("failed", "Invalid observation batch shape for PPO training: " + shape_text(obs_values));
    }
    zorvan_rl::PolicyPtr policy = ppo_algorithm->get_policy(zorvan_rl::DEFAULT_POLICY_ID);
    if (!policy) {
      rlog_->error("Could not get policy from algorithm");
      return status("error", "No policy available");
    }

    {
      // The old log-probabilities and values are fixed references for the updates, so no autograd
      // graph is recorded for them.
      torch::NoGradGuard no_grad;
      const bool has_logp = combined.has(SampleBatch::ACTION_LOGP);
      const bool has_vf = combined.has(SampleBatch::VF_PREDS);
      torch::Tensor logits, vf_preds, logp;
      // Both columns must have been collected; if either is missing, both are computed again so
      // that they come from the same weights. The logits come from a forward pass in either case.
      if (has_logp && has_vf) {
        rlog_->debug("Using collected action_logp and vf_preds from behavior policy");
        logp = combined.get(SampleBatch::ACTION_LOGP);
        vf_preds = combined.get(SampleBatch::VF_PREDS);
        logits = _forward_policy_model(policy, obs).first;
      } else {
        rlog_->debug("Computing action_logp and vf_preds via forward pass");
        std::tie(logits, vf_preds) = _forward_policy_model(policy, obs);
        auto& model = *policy->model();
        // The training pass may leave the values undefined, in which case they are asked for
        // separately.
        if (!vf_preds.defined()) {
          zorvan_rl::ForwardBatch again;
          again.obs = obs;
          vf_preds = model.compute_values(again);
        }
        // Prefers the exploration distribution and falls back to the inference one; with neither,
        // the actions cannot be scored.
        auto dist_cls = model.get_exploration_action_dist_cls();
        if (!dist_cls) dist_cls = model.get_inference_action_dist_cls();
        if (!dist_cls)
          throw zorvan_core::TypeError("Unable to construct action distribution for policy model type " +
                                       model.module_class());
        torch::Tensor actions = combined.get(SampleBatch::ACTIONS).to(torch::kFloat32);
        // Composite actions arrive as flat rows and have to be split by member before they can be
        // scored. A batch of shape [N] first becomes [N, 1], so that there is a column to split.
        if (action_space && (action_space->kind() == SpaceKind::Dict || action_space->kind() == SpaceKind::Tuple)) {
          if (actions.dim() == 1) actions = actions.unsqueeze(1);
          actions = utils::unflatten_action_batch(*action_space, actions).first;
        }
        logp = dist_cls->from_logits(logits)->logp(actions).cpu();
      }
      // Flattening to [N] matters: combining [256, 1] with [256] would broadcast to [256, 256]
      // without an error. All three columns are put on the CPU, whichever device the policy used.
      combined.set(SampleBatch::ACTION_DIST_INPUTS, logits.cpu());
      combined.set(SampleBatch::ACTION_LOGP, logp.to(torch::kFloat32).reshape({-1}));
      combined.set(SampleBatch::VF_PREDS, vf_preds.cpu().to(torch::kFloat32).reshape({-1}));
    }

    // Follows the block above because advantages are computed from the value predictions stored
    // there. Standardizing runs over the joined batch, not over each episode or minibatch.
    zorvan_rl::GAEOptions gae;
    gae.gamma = config_double(ppo_config, "gamma", 0.99);
    gae.lambda = config_double(ppo_config, "lambda", 0.95);
    gae.mode = zorvan_rl::GAEMode::EventPath;
    gae.standardize = true;
    zorvan_rl::compute_gae(combined, gae);
    rlog_->debug("Computed action logits, value predictions, and GAE for {} samples", combined.count());

    // The update counts come from the merged settings, while gamma and lambda above are read from
    // `ppo_config` directly.
    const Value merged = zorvan_rl::merge_event_path_ppo_config(ppo_config);
    const int64_t num_sgd_iter = config_int(merged, "num_sgd_iter", 10);
    const int64_t sgd_minibatch_size = config_int(merged, "sgd_minibatch_size", 128);
    auto [training_result, total_grad_steps] = _run_ppo_updates(policy, combined, num_sgd_iter, sgd_minibatch_size);
    // The minibatch figure is derived: 80 steps over 10 epochs show as 8. With a learner group the
    // step count equals the epochs, so it shows 1. The inner maximum avoids dividing by 0 epochs.
    rlog_->debug("PPO training completed: {} samples, {} episodes, {} epochs × {} minibatches = {} gradient steps",
                 total_samples, train_episodes.size(), num_sgd_iter,
                 std::max<int64_t>(1, total_grad_steps / std::max<int64_t>(1, num_sgd_iter)), total_grad_steps);
    // Cleared as soon as the updates are done, so a save or export that fails below also starts a
    // new count.
    training_samples_collected = 0;
    _last_logged_sample_bucket = 0;

    // A policy that was trained but not handed out is no success: the skill
    // nodes would go on with the old one while the episodes are dropped.
    std::optional<std::string> checkpoint_path = _save_checkpoint();
    if (!checkpoint_path) return status("failed", "Failed to save policy checkpoint");
    // Remembered before the export and the announcement, so it stays set if either of those fails.
    _latest_checkpoint_path = *checkpoint_path;
    if (skill) {
      const std::string name = skill->get_name();
      try {
        // The skill is given its new URI before the exporter receives that skill.
        skill->set_checkpoint_uri(*checkpoint_path);
        const fs::path written = _export_policy_onnx(*policy);
        // Guards against an exporter that returns a path without having written the file.
        if (!fs::exists(written)) throw zorvan_core::IOError("the ONNX file was not written to " + written.string());
        rlog_->info("Exported ONNX policy for skill '{}' to '{}'", name, *checkpoint_path);
      } catch (const std::exception& e) {
        rlog_->error("Failed to export ONNX policy for skill '{}': {}", name, e.what());
        return status("failed", std::string("Failed to export ONNX policy: ") + e.what());
      }
    }
    // Comes last so that skill nodes hear of the checkpoint only after its files and the ONNX
    // export are in place.
    if (!_publish_model_update(*checkpoint_path))
      return status("failed", "Failed to publish model update for " + *checkpoint_path);
    return Value::dict({{"status", "success"},
                        {"episodes_trained", static_cast<int64_t>(train_episodes.size())},
                        {"samples_trained", total_samples},
                        {"training_info", training_result},
                        {"checkpoint_path", *checkpoint_path}});
  } catch (const std::exception& e) {
    // The log and the returned status get the short message; stderr gets the full one, with the
    // backtrace if there is one.
    rlog_->error("Error during PPO training: {}", error_text(e));
    std::cerr << "Error during PPO training: " << e.what() << std::endl;
    return status("error", error_text(e));
  }
}

// Converts the observations to float32 on the policy's device and returns the logits and values
// from there, so callers move them to the CPU themselves. The values may be undefined.
std::pair<torch::Tensor, torch::Tensor> RollhouseEventBase::_forward_policy_model(
    const zorvan_rl::PolicyPtr& policy, const zorvan_rl::TensorStruct& obs_batch) const {
  zorvan_rl::ForwardBatch input;
  if (obs_batch.is_dict()) {
    zorvan_rl::TensorMap converted;
    // Each entry is converted, not just "observation". The batch's own tensors are left unchanged,
    // since `to` returns a new tensor or the same one.
    for (const auto& [k, t] : obs_batch.dict()) converted[k] = t.to(policy->device(), torch::kFloat32);
    input.obs = std::move(converted);
  } else {
    input.obs = obs_batch.tensor().to(policy->device(), torch::kFloat32);
  }
  auto out = policy->model()->forward_train(input);
  return {out.action_dist_inputs, out.vf_preds};
}

// Trains through the learner group when the new stack is enabled and a group exists, otherwise on
// the policy directly. The returned count differs accordingly: epochs in the first case, single
// minibatch steps in the second.
std::pair<Value, int64_t> RollhouseEventBase::_run_ppo_updates(const zorvan_rl::PolicyPtr& policy,
                                                               const SampleBatch& combined_batch,
                                                               int64_t num_sgd_iter, int64_t sgd_minibatch_size) {
  auto* learners = ppo_algorithm->learner_group();
  if (ppo_algorithm->config()._enable_new_api_stack && learners) {
    Value results = learners->update_from_batch(combined_batch.as_multi_agent(), sgd_minibatch_size, num_sgd_iter);
    // Rollouts, checkpoints and exports read the policy: it must hold the
    // weights just trained.
    auto weights = learners->get_weights();
    if (auto* local = ppo_algorithm->workers().local_worker()) local->set_weights(weights);
    // Looked up by id, so a policy the learners do not hold keeps its present weights.
    if (auto it = weights.find(policy->policy_id()); it != weights.end()) policy->set_weights(it->second);
    return {results, num_sgd_iter};
  }
  Value results = Value::dict();
  int64_t steps = 0;
  for (int64_t i = 0; i < num_sgd_iter; ++i)
    for (const auto& minibatch : zorvan_rl::minibatches(combined_batch, sgd_minibatch_size)) {
      // Each minibatch overwrites `results`, so the caller sees the figures of the last one only.
      // With 0 epochs it gets an empty map and 0 steps.
      results = policy->learn_on_batch(minibatch);
      ++steps;
    }
  return {results, steps};
}

// Writes the policy and, where there is a learner, its optimizer state into a new folder. Returns
// the folder's path, or nullopt on failure, which the training pass reports as a failed cycle.
std::optional<std::string> RollhouseEventBase::_save_checkpoint() {
  rlog_->debug("[_save_checkpoint] Starting checkpoint save...");
  if (!ppo_algorithm) {
    rlog_->warn("[_save_checkpoint] No ppo_algorithm available");
    return std::nullopt;
  }
  try {
    // An empty directory would otherwise yield a relative path and put the checkpoint in the
    // working directory.
    if (checkpoint_dir.empty()) throw zorvan_core::ValueError("checkpoint_dir is empty");
    // One folder per save: a second already taken moves on to the next free
    // number, so a folder a skill node may be loading is never rewritten.
    int64_t seconds = whole_seconds(now());
    fs::path path;
    // If the folders for 1700 and 1701 exist, the save goes to 1702, whatever the clock says.
    for (;; ++seconds) {
      path = fs::path(checkpoint_dir) / ("policy_checkpoint_" + std::to_string(seconds));
      if (!fs::exists(path)) break;
    }
    fs::create_directories(path);
    rlog_->debug("[_save_checkpoint] Created directory: {}", path.string());
    zorvan_rl::PolicyPtr policy = ppo_algorithm->get_policy(zorvan_rl::DEFAULT_POLICY_ID);
    rlog_->debug("[_save_checkpoint] Got policy: {}", policy ? policy->policy_id() : "None");
    if (!policy) {
      rlog_->error("[_save_checkpoint] No default_policy found in algorithm");
      return std::nullopt;
    }
    // The learners train their own copy of the weights, so it is brought into the policy before
    // the export reads it.
    if (auto* learners = ppo_algorithm->learner_group()) {
      auto weights = learners->get_weights();
      if (auto it = weights.find(policy->policy_id()); it != weights.end()) policy->set_weights(it->second);
    }
    rlog_->debug("[_save_checkpoint] Calling export_checkpoint to: {}", path.string());
    policy->export_checkpoint(path, /*include_optimizer=*/false);
    // Tests for the file itself, so an export that returns without writing is still caught.
    if (!fs::exists(path / "checkpoint.json"))
      throw zorvan_core::IOError("the checkpoint files were not written to " + path.string());
    // The optimizer state beside the weights, so a later run continues the
    // training rather than only the policy (renamed in whole: a reader never
    // sees half a file).
    if (auto* learners = ppo_algorithm->learner_group())
      if (auto learner = learners->learner(policy->policy_id())) {
        // The temporary file lies in the same folder as the final one, which keeps the rename
        // within one filesystem.
        const fs::path partial = path / (std::string(".") + zorvan_rl::OPTIMIZER_FILE + ".partial");
        learner->save_state_file(partial.string());
        fs::rename(partial, path / zorvan_rl::OPTIMIZER_FILE);
      }
    Value files = Value::list();
    // Listed after the rename, so the log shows the final file names.
    for (const auto& entry : fs::directory_iterator(path)) files.as_list().emplace_back(entry.path().filename().string());
    rlog_->debug("[_save_checkpoint] Checkpoint files: {}", zorvan_core::py_repr(files));
    rlog_->debug("Saved policy checkpoint to: {}", path.string());
    return path.string();
  } catch (const std::exception& e) {
    rlog_->error("[_save_checkpoint] Failed to save checkpoint: {}", e.what());
    std::cerr << "[_save_checkpoint] Failed to save checkpoint: " << e.what() << std::endl;
    return std::nullopt;
  }
}

// The message carries only the path, so the folder has to be complete before this is called. An
// exception becomes false, which the training pass turns into a failed status.
bool RollhouseEventBase::_publish_model_update(const std::string& checkpoint_path) {
  try {
    Value update = Value::dict({{"type", "update_model"},
                                {"model_uri", checkpoint_path},
                                {"rollhouse_id", rollhouse_id},
                                {"timestamp", now()}});
    post_message(update, "model-update-" + std::to_string(whole_seconds(now())), model_update_topic);
    rlog_->debug("Published model update to skill nodes: {}", checkpoint_path);
    return true;
  } catch (const std::exception& e) {
    rlog_->error("Failed to publish model update: {}", e.what());
    return false;
  }
}

fs::path RollhouseEventBase::_export_policy_onnx(const zorvan_rl::Policy& policy) {
  return utils::export_policy_and_skill_to_onnx(policy, skill, agent).path;
}

// Returns a copy made under the lock, because the restore below writes the text under the same
// lock.
std::string RollhouseEventBase::initial_checkpoint_error() const {
  Guard hold(training_lock);
  return initial_checkpoint_error_;
}

// Loads either a whole algorithm or a single policy with its optimizer file. Any failure is final:
// the reason is stored, a halt is requested and the exception goes on to the caller, so training
// does not begin from fresh weights unnoticed.
void RollhouseEventBase::_restore_initial_checkpoint(zorvan_rl::Algorithm& algorithm) {
  const fs::path dir(initial_checkpoint_);
  const std::string name = skill ? skill->get_name() : std::string("?");
  try {
    if (zorvan_rl::checkpoint_type(dir) == "Algorithm") {
      algorithm.restore(dir);
    } else {
      auto loaded = zorvan_rl::Policy::from_checkpoint(dir);
      // `get_if` gives null when the checkpoint held something other than one policy; that, an
      // empty pointer and a missing policy of our own share one error.
      const auto* restored = std::get_if<zorvan_rl::PolicyPtr>(&loaded);
      zorvan_rl::PolicyPtr mine = algorithm.get_policy(zorvan_rl::DEFAULT_POLICY_ID);
      if (!restored || !*restored || !mine) throw zorvan_core::IOError("it holds no single policy");
      // Compared before any weight is copied, so a mismatch leaves the algorithm as it was.
      if (!(*(*restored)->observation_space() == *mine->observation_space()) ||
          !(*(*restored)->action_space() == *mine->action_space()))
        throw zorvan_core::ValueError("its policy has the spaces " + (*restored)->observation_space()->to_string() +
                                      " / " + (*restored)->action_space()->to_string() + ", the skill trains on " +
                                      mine->observation_space()->to_string() + " / " +
                                      mine->action_space()->to_string());
      // Stored under our own policy's id, which need not be the id saved in the checkpoint.
      algorithm.set_weights({{mine->policy_id(), (*restored)->get_weights()}});
      const fs::path optimizer = dir / zorvan_rl::OPTIMIZER_FILE;
      auto* learners = algorithm.learner_group();
      auto learner = learners ? learners->learner(mine->policy_id()) : nullptr;
      // Loaded after the weights, and only when both a learner and the file exist; otherwise the
      // optimizer begins anew and a warning says so.
      if (learner && fs::exists(optimizer))
        learner->load_state_file(optimizer.string());
      else
        rlog_->warn("The checkpoint at '{}' holds no optimizer state; its weights continue with a fresh optimizer",
                    dir.string());
    }
    rlog_->info("Continuing skill '{}' from the checkpoint at '{}'", name, dir.string());
  } catch (const std::exception& e) {
    const std::string text = "Cannot continue skill '" + name + "' from the checkpoint at '" + dir.string() +
                             "': " + e.what() + ". Nothing was written";
    {
      // Stored before the halt is requested, so whoever reacts to the halt can already read the
      // reason.
      Guard hold(training_lock);
      initial_checkpoint_error_ = text;
    }
    rlog_->error("{}", text);
    request_halt();
    throw zorvan_core::Error(text);
  }
}

// Returns a copy under `training_lock`; during a training pass the call waits until that pass
// ends.
std::optional<std::string> RollhouseEventBase::get_latest_checkpoint_path() const {
  Guard hold(training_lock);
  return _latest_checkpoint_path;
}

}  // namespace zorvan_train::v2
