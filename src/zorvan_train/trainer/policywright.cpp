/*
 * Trains a PPO policy on recorded episodes instead of sampling environments, and saves or exports
 * the result. initialize_with_spaces must succeed first: it builds the algorithm and fixes the
 * action space and mask width used to read episodes. train joins the episodes into one batch, adds
 * log-probabilities and value estimates, computes advantages from them and runs the updates. The
 * learner group and the policy hold separate weights, so these are synchronised after an update
 * and before a save or export. Failures in these steps are logged and returned as a status, false
 * or an empty result.
 */
#include "zorvan_train/trainer/policywright.h"

#include <c10/util/Exception.h>

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <typeinfo>

#include "zorvan_core/errors.h"
#include "zorvan_core/skill.h"
#include "zorvan_rl/distributions.h"
#include "zorvan_rl/env_runner.h"
#include "zorvan_rl/event_path_defaults.h"
#include "zorvan_rl/learner.h"
#include "zorvan_rl/ppo_config.h"
#include "zorvan_rl/threading.h"
#include "zorvan_train/model/brainform.h"
#include "zorvan_train/trainer/zorvanstride.h"
#include "zorvan_train/utils/graphsmith.h"
#include "zorvan_train/utils/space_utils.h"

namespace zorvan_train::trainer {

using zorvan_core::SpaceKind;
using zorvan_core::SpacePtr;
using zorvan_core::Value;
using zorvan_rl::SampleBatch;

namespace {

using zorvan_rl::training_status;

// A setting of the training pass: the fallback stands in only for an absent
// key; a present value is used as given, so a null one is an error naming it.
const Value& training_setting(const Value& config, const char* key) {
  // The key must be present, since the pointer is dereferenced at the end; setting_double and
  // setting_int look it up before calling.
  const Value* v = config.find(key);
  if (v && v->is_null())
    throw zorvan_core::TypeError(std::string("ppo_config[\"") + key + "\"] is None; a number is needed");
  return *v;
}

// An absent "gamma" gives the fallback, while a null one throws TypeError instead of quietly
// training with the default.
double setting_double(const Value& config, const char* key, double fallback) {
  return config.find(key) ? training_setting(config, key).as_double() : fallback;
}

int64_t setting_int(const Value& config, const char* key, int64_t fallback) {
  if (!config.find(key)) return fallback;
  const Value& v = training_setting(config, key);
  // A double is cut towards zero, so 128.0 gives 128 and 10.7 gives 10.
  return v.is_double() ? static_cast<int64_t>(v.as_double()) : v.as_int();
}

// The error's own text: libtorch appends a C++ backtrace of some kilobytes
// to what(), which belongs in the debug log, not in a status map.
std::string error_text(const std::exception& e) {
  if (const auto* c10 = dynamic_cast<const c10::Error*>(&e)) return c10->what_without_backtrace();
  return e.what();
}

// The trace part of an error line: the error's type and text.
std::string error_trace(const std::exception& e) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. On failure
  // the status is not 0 and the raw type name is used instead.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                              std::free);
  return std::string("Traceback: ") + (status == 0 && name ? name.get() : typeid(e).name()) + ": " + error_text(e);
}

void log_backtrace(const zorvan_core::Logger& log, const std::exception& e) {
  // Here what() is wanted in full, backtrace included. Other exceptions carry no such trace and
  // log nothing.
  if (const auto* c10 = dynamic_cast<const c10::Error*>(&e)) log->debug("libtorch backtrace: {}", c10->what());
}

}  // namespace

// ppo_config keeps the merged settings, not the caller's map; both the building of the algorithm
// and the later training passes read from it.
Policywright::Policywright(const Value& config, std::string dir)
    : ppo_config(zorvan_rl::merge_event_path_ppo_config(config)),
      checkpoint_dir(std::move(dir)),
      log_(zorvan_core::module_logger<"zorvan_train.trainer.policywright">()) {}

Policywright::~Policywright() {
  if (ppo_algorithm) ppo_algorithm->stop();
}

bool Policywright::initialize_with_spaces(const SpacePtr& observation_space, const SpacePtr& action_space) {
  if (!POLICYWRIGHT_PPO_AVAILABLE) {
    log_->warn("Ray RLlib not available. PPO training disabled.");
    return false;
  }
  try {
    // The action space and the mask width are kept as soon as they are
    // known, also when building the algorithm fails afterwards; the
    // algorithm and the initialised flag change only on success.
    SpacePtr obs = zorvan_core::convert_to_zorvan_space(observation_space);
    SpacePtr act = zorvan_core::convert_to_zorvan_space(action_space);
    _action_space = act;
    // The mask space is flattened so that one width describes the whole mask, also for composite
    // actions. Episodes are later read with this same width, so it has to match what the policy is
    // built for.
    SpacePtr mask_space = act->get_action_mask_space()->flatten();
    const int64_t mask_size = mask_space->flat_dim();
    _action_mask_size = mask_size;
    // The policy's input is the observation together with the mask under fixed keys; the masking
    // module gets both from one dictionary.
    SpacePtr policy_obs = zorvan_core::DictSpace::make({{"observation", obs}, {"action_mask", mask_space}});

    // Points into ppo_config, which must not change until the build is done. A missing key throws
    // here and ends in the handler below, so the caller sees false.
    const Value* hiddens = ppo_config.find("fcnet_hiddens");
    if (!hiddens) throw zorvan_core::KeyError("'fcnet_hiddens'");
    model::register_model_classes();
    zorvan_rl::PPOConfig config;
    config.algo_class<ZorvanStride>();
    // The caller's dictionary is applied first and the fixed settings after it, so the masking
    // module, the model and the spaces are set last.
    config.update_from_dict(ppo_config)
        .experimental({._disable_preprocessor_api = true, ._enable_new_api_stack = true})
        .training({.model = Value::dict({{"_disable_preprocessor_api", true}, {"fcnet_hiddens", *hiddens}})})
        .rl_module({.rl_module_spec = zorvan_rl::SingleAgentRLModuleSpec{
                        .module_class = "TorchActionMask",
                        .model_config_dict = Value::dict({{"fcnet_hiddens", *hiddens}})}})
        .environment({.observation_space = policy_obs, .action_space = act});
    auto algorithm = config.build();

    // The old algorithm is stopped only after the new one is built. A build that throws leaves the
    // earlier algorithm running and in place.
    if (ppo_algorithm) ppo_algorithm->stop();
    ppo_algorithm = std::move(algorithm);
    _policy_observation_space = policy_obs;
    _initialized = true;
    log_->debug("Policywright initialized (obs={}, action={}, mask_size={})", policy_obs->to_string(),
                act->to_string(), mask_size);
    return true;
  } catch (const std::exception& e) {
    log_->error("Failed to initialize PPO: {}\n{}", error_text(e), error_trace(e));
    log_backtrace(log_, e);
    return false;
  }
}

zorvan_rl::PolicyPtr Policywright::_get_policy() const {
  if (!ppo_algorithm) throw zorvan_core::NotInitialized("PPO algorithm not built");
  // Asks for the default policy by id and falls back to the algorithm's own choice. The result can
  // still be null, so callers test it.
  auto policy = ppo_algorithm->get_policy(zorvan_rl::DEFAULT_POLICY_ID);
  return policy ? policy : ppo_algorithm->get_policy();
}

void Policywright::_compute_forward_pass(const zorvan_rl::PolicyPtr& policy, SampleBatch& batch) const {
  // The outputs become plain data columns of the batch, so no gradient graph is kept for them.
  torch::NoGradGuard no_grad;
  auto& model = *policy->model();
  zorvan_rl::ForwardBatch input;
  input.obs = batch.get_struct(SampleBatch::OBS);  // tensors shared, the batch's own column untouched
  auto out = model.forward_train(input);
  torch::Tensor logits = out.action_dist_inputs;
  torch::Tensor values = out.vf_preds;
  // A model may leave the value predictions undefined in its training pass; they are then computed
  // from the same observations in a second pass.
  if (!values.defined()) {
    zorvan_rl::ForwardBatch again;
    again.obs = batch.get_struct(SampleBatch::OBS);
    values = model.compute_values(again);
  }

  torch::Tensor logp;
  if (auto dist_cls = model.get_exploration_action_dist_cls()) {
    torch::Tensor actions = batch.get(SampleBatch::ACTIONS).to(torch::kFloat32);
    const auto kind = _action_space ? _action_space->kind() : SpaceKind::Box;
    // Dict and Tuple actions are stored as flat rows and have to be split into the form the
    // distribution scores. A one-dimensional column of 64 actions first becomes 64 x 1, so that
    // rows and components are separate dimensions.
    if (_action_space && (kind == SpaceKind::Dict || kind == SpaceKind::Tuple)) {
      if (actions.dim() == 1) actions = actions.unsqueeze(1);
      actions = utils::unflatten_action_batch(*_action_space, actions).first;
    }
    logp = dist_cls->from_logits(logits)->logp(actions);
  } else {
    // Without a distribution class there is nothing to score the actions with; one zero per row
    // keeps the column present and of the right length.
    logp = torch::zeros({batch.count()}, torch::kFloat32);
  }
  batch.set(SampleBatch::ACTION_DIST_INPUTS, logits.cpu());
  batch.set(SampleBatch::ACTION_LOGP, logp.cpu());
  // Flattened to one value per row, so a model output of N x 1 and one of N give the same column.
  batch.set(SampleBatch::VF_PREDS, values.cpu().to(torch::kFloat32).reshape({-1}));

}

// Needs the value predictions written by _compute_forward_pass, so it has to run after it. With
// the fallbacks, plain GAE weighs an error one step ahead by 0.99 * 0.95 = 0.9405. Standardising
// puts the advantages on a common scale whatever the size of the rewards.
void Policywright::_compute_gae(SampleBatch& batch) const {
  zorvan_rl::GAEOptions options;
  options.gamma = setting_double(ppo_config, "gamma", 0.99);
  options.lambda = setting_double(ppo_config, "lambda", 0.95);
  options.mode = gae_mode;
  options.standardize = true;
  zorvan_rl::compute_gae(batch, options);
}

void Policywright::sync_learner_weights_to_policy(const zorvan_rl::PolicyPtr& policy) const {
  // Without a learner group the updates are made on the policy itself, so there is nothing to
  // copy.
  if (!ppo_algorithm || !ppo_algorithm->learner_group()) return;
  auto weights = ppo_algorithm->learner_group()->get_weights();
  ppo_algorithm->workers().local_worker()->set_weights(weights);
  // The local worker gets the whole weight map, and the given policy just its own entry. A policy
  // whose id is not in the map keeps its weights.
  if (auto it = weights.find(policy->policy_id()); it != weights.end()) policy->set_weights(it->second);
}

// Uses the learner group when there is one, else trains the policy directly. ppo_algorithm must be
// set, which train has checked.
std::pair<Value, int64_t> Policywright::_apply_updates(const zorvan_rl::PolicyPtr& policy, const SampleBatch& batch,
                                                       int64_t num_sgd_iter, int64_t sgd_minibatch_size) {
  if (auto* learners = ppo_algorithm->learner_group()) {
    Value results = learners->update_from_batch(batch.as_multi_agent(), sgd_minibatch_size, num_sgd_iter);
    // The forward pass, checkpoints and exports read the policy: it must
    // hold the weights just trained.
    sync_learner_weights_to_policy(policy);
    // The count here is passes over the batch, while the path below counts minibatches: 1024 rows
    // in minibatches of 128 over 10 passes give 10 here and 80 there.
    return {results, num_sgd_iter};
  }
  Value results = Value::dict();
  int64_t steps = 0;
  for (int64_t i = 0; i < num_sgd_iter; ++i)
    for (const auto& minibatch : zorvan_rl::minibatches(batch, sgd_minibatch_size)) {
      // Overwritten by each minibatch, so the returned results describe the last one and are not
      // an average.
      results = policy->learn_on_batch(minibatch);
      ++steps;
    }
  return {results, steps};
}

Value Policywright::train(const std::vector<networking::Trailbook>& episodes) {
  // The pointers borrow the caller's episodes, which outlive the call, so no episode is copied.
  std::vector<const networking::Trailbook*> pointers;
  pointers.reserve(episodes.size());
  for (const auto& e : episodes) pointers.push_back(&e);
  return train(pointers);
}

Policywright::TrainingBatch Policywright::_join_episodes(
    const std::vector<const networking::Trailbook*>& episodes) const {
  TrainingBatch out;
  std::vector<SampleBatch> batches;
  // Rows that end on success, termination or a time limit are terminal
  // (the record's done flag): nothing is bootstrapped past them.
  networking::SampleBatchOptions options{.action_space = _action_space, .mask_size = _action_mask_size};
  for (const auto* episode : episodes) {
    // Null episodes and those without rows are passed over and not counted: three episodes of 10,
    // 0 and 5 rows give 2 episodes and 15 samples.
    if (!episode) continue;
    auto batch = episode->to_sample_batch(options);
    if (!batch || batch->count() == 0) continue;
    // The count is read before the batch is moved away on the next line.
    out.samples += batch->count();
    batches.push_back(std::move(*batch));
  }
  out.episodes = static_cast<int64_t>(batches.size());
  // With no usable episode the batch stays as constructed; train tests the episode count before
  // touching it.
  if (!batches.empty()) out.batch = zorvan_rl::concat_samples(batches);
  return out;
}

// Reports problems through the status: "disabled" before a successful initialisation, "failed"
// when the episodes yield nothing to train on, "error" when there is no policy or a step throws.
Value Policywright::train(const std::vector<const networking::Trailbook*>& episodes) {
  if (!_initialized || !ppo_algorithm) return training_status("disabled", "PPO not initialized");
  try {
    auto policy = _get_policy();
    if (!policy) return training_status("error", "No policy available");
    TrainingBatch joined = _join_episodes(episodes);
    if (joined.episodes == 0) return training_status("failed", "No valid episodes for training");
    SampleBatch& combined = joined.batch;
    if (combined.count() == 0) return training_status("failed", "Failed to build training batch");
    const int64_t total_samples = joined.samples;
    {
      // Whole-batch passes: the runners are not sampling now.
      zorvan_rl::LearnerThreadScope threads;
      // The order is fixed, as the advantages are computed from the value predictions this pass
      // adds. The thread scope ends with the block, before the updates start.
      _compute_forward_pass(policy, combined);
      _compute_gae(combined);
    }
    const int64_t iters = setting_int(ppo_config, "num_sgd_iter", 10);
    const int64_t minibatch = setting_int(ppo_config, "sgd_minibatch_size", 128);
    auto [info, steps] = _apply_updates(policy, combined, iters, minibatch);
    log_->debug("PPO training completed: {} samples from {} episodes", total_samples, joined.episodes);
    return Value::dict({{"status", "success"},
                        {"episodes_trained", joined.episodes},
                        {"samples_trained", total_samples},
                        {"training_info", info}});
  } catch (const std::exception& e) {
    // The log gets the error's type as well; the status map carries the short text alone.
    log_->error("PPO training error: {}\n{}", error_text(e), error_trace(e));
    log_backtrace(log_, e);
    return training_status("error", error_text(e));
  }
}

std::optional<std::string> Policywright::save_checkpoint() {
  if (!ppo_algorithm) return std::nullopt;
  namespace fs = std::filesystem;
  try {
    // Thrown inside the try so that it ends like other save failures: logged, with an empty
    // result.
    if (checkpoint_dir.empty()) throw zorvan_core::ValueError("checkpoint_dir is empty");
    fs::create_directories(checkpoint_dir);
    // One folder per save: a second already taken moves on to the next number.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    fs::path path;
    // If policy_checkpoint_1000 exists, the save goes to policy_checkpoint_1001, so an earlier
    // checkpoint is not overwritten. The number in the name can therefore run ahead of the clock.
    for (;; ++seconds) {
      path = fs::path(checkpoint_dir) / ("policy_checkpoint_" + std::to_string(seconds));
      if (!fs::exists(path)) break;
    }
    fs::create_directories(path);
    auto policy = _get_policy();
    if (!policy) {
      log_->error("Could not find default policy to export.");
      return std::nullopt;
    }
    // The export reads the policy, not the learner, so the newest learner weights are copied over
    // first.
    sync_learner_weights_to_policy(policy);
    // The optimizer state is left out, so training resumed from this folder starts with a fresh
    // optimizer.
    policy->export_checkpoint(path, /*include_optimizer=*/false);
    // Checks the files themselves, so that a path is not returned for an incomplete checkpoint.
    if (!fs::exists(path / "checkpoint.json") || !fs::exists(path / "weights.pt"))
      throw zorvan_core::IOError("the checkpoint files were not written to " + path.string());
    log_->debug("Saved policy checkpoint: {}", path.string());
    return path.string();
  } catch (const std::exception& e) {
    log_->error("Failed to save checkpoint: {}", error_text(e));
    log_backtrace(log_, e);
    return std::nullopt;
  }
}

// Writes to the skill's present checkpoint location and leaves that location unchanged, unlike
// save_checkpoint_and_export. False covers a missing algorithm, skill or policy as well as a
// failed export.
bool Policywright::export_onnx(const zorvan_core::Skill* skill, const zorvan_core::Agent* /*agent*/) {
  if (!ppo_algorithm || !skill) return false;
  try {
    auto policy = _get_policy();
    if (!policy) return false;
    sync_learner_weights_to_policy(policy);
    auto written = utils::export_policy_to_skill_location(*policy, skill->get_checkpoint_uri(), skill->get_name());
    if (!std::filesystem::exists(written.path))
      throw zorvan_core::IOError("the ONNX file was not written to " + written.path.string());
    log_->info("Exported ONNX policy for skill '{}'", skill->get_name());
    return true;
  } catch (const std::exception& e) {
    log_->error("Failed to export ONNX for skill '{}': {}", skill->get_name(), error_text(e));
    log_backtrace(log_, e);
    return false;
  }
}

std::optional<std::string> Policywright::save_checkpoint_and_export(zorvan_core::Skill* skill,
                                                                    const zorvan_core::Agent* /*agent*/) {
  auto path = save_checkpoint();
  // After a failed save the skill keeps its earlier location. Without a skill the checkpoint alone
  // is the result.
  if (!path || !skill) return path;
  // Set before the export, which reads the location back from the skill; this puts the ONNX file
  // with the new checkpoint.
  skill->set_checkpoint_uri(*path);
  try {
    // No synchronisation is needed here, because save_checkpoint has just copied the learner's
    // weights into the policy.
    auto policy = _get_policy();
    if (policy) {
      utils::export_policy_to_skill_location(*policy, skill->get_checkpoint_uri(), skill->get_name());
      log_->info("Exported ONNX policy for skill '{}' to '{}'", skill->get_name(), *path);
    }
  } catch (const std::exception& e) {
    // A failed export is logged and the path still returned: the checkpoint itself was written,
    // and the skill already points to it.
    log_->error("Failed to export ONNX for skill '{}': {}", skill->get_name(), error_text(e));
    log_backtrace(log_, e);
  }
  return path;
}

}  // namespace zorvan_train::trainer
