/*
 * Converts the sections of a skill's configuration between Value and typed structs, and refuses
 * settings outside their ranges. A constexpr field table for each struct pairs key names with
 * members and drives both directions, so reading and writing share one list of keys. The section
 * parsers that check ranges read through the table first, run the checks only if that succeeded,
 * and end with finish(). Failures collect on the RecordReader along the way, so one pass can note
 * several bad keys. The compact form compares a configuration with a default-constructed one and
 * keeps just the differences.
 */
#include "zorvan_core/skill_config.h"

#include <cmath>

#include "zorvan_core/record.h"

namespace zorvan_core {

namespace {

// Records a failure under `key` and returns normally, so the caller's later checks still run. With
// `strict` the bound itself is refused: a value of 0 against min 0 fails, while without it 0
// passes. Integer settings arrive cast to double, which may round beyond 2^53 but cannot change
// the outcome against bounds as small as 0 or 1.
void at_least(RecordReader& r, std::string_view key, double value, double min, bool strict = false) {
  // NaN passes no comparison, and no setting means anything at infinity.
  if (!std::isfinite(value)) {
    r.fail(key, "Input should be a finite number");
    return;
  }
  if (strict ? value <= min : value < min) {
    // std::to_string writes six decimals, so 1 becomes "1.000000", is cut to "1." and then to "1".
    // The decimal point stops the trimming, which keeps the zeros of a bound such as 10.
    std::string bound = std::to_string(min);
    bound.erase(bound.find_last_not_of('0') + 1);
    if (!bound.empty() && bound.back() == '.') bound.pop_back();
    r.fail(key, std::string("Input should be greater than ") + (strict ? "" : "or equal to ") + bound);
  }
}

// Compares as integers, so large limits stay exact.
void at_most(RecordReader& r, std::string_view key, int64_t value, int64_t max) {
  if (value > max) r.fail(key, "Input should be less than or equal to " + std::to_string(max));
}

}  // namespace

// A new member needs an entry here as well, or to_value leaves it out and, with
// ExtraPolicy::Forbid, its key is refused on input. The key strings used in the checks below have
// to match these names.
constexpr auto kResourcesConfigFields = record_fields<ResourcesConfig>(
    "ResourcesConfig", ExtraPolicy::Forbid,
    record_field("workers", &ResourcesConfig::workers),
    record_field("envs_per_worker", &ResourcesConfig::envs_per_worker),
    record_field("remote_worker_envs", &ResourcesConfig::remote_worker_envs),
    record_field("sample_timeout_s", &ResourcesConfig::sample_timeout_s),
    record_field("sample_timeout_s_max", &ResourcesConfig::sample_timeout_s_max),
    record_field("rollout_fragment_length", &ResourcesConfig::rollout_fragment_length),
    record_field("learner_workers", &ResourcesConfig::learner_workers),
    record_field("num_gpus_per_learner_worker", &ResourcesConfig::num_gpus_per_learner_worker),
    record_field("num_gpus_per_worker", &ResourcesConfig::num_gpus_per_worker),
    record_field("num_cpus_per_worker", &ResourcesConfig::num_cpus_per_worker),
    record_field("num_cpus_per_learner_worker", &ResourcesConfig::num_cpus_per_learner_worker));

ResourcesConfig ResourcesConfig::from_value(const Value& value) {
  RecordReader r = kResourcesConfigFields.reader(value);
  ResourcesConfig out;
  kResourcesConfigFields.read(r, out);
  // Ranges are checked only after a clean read, so no range message concerns a field that could
  // not be read.
  if (r.ok()) {
    at_least(r, "workers", static_cast<double>(out.workers), 0);
    at_most(r, "workers", out.workers, kMaxWorkers);
    at_least(r, "envs_per_worker", static_cast<double>(out.envs_per_worker), 1);
    at_most(r, "envs_per_worker", out.envs_per_worker, kMaxWorkers);
    at_least(r, "sample_timeout_s", out.sample_timeout_s, 0, true);
    // Equal values pass: 30 with a maximum of 30 is accepted, 30 with 20 is not. The test uses the
    // values in effect after reading, whichever of the two keys the input named.
    if (out.sample_timeout_s_max < out.sample_timeout_s)
      r.fail("sample_timeout_s_max", "Input should be greater than or equal to sample_timeout_s");
    // An unset length skips the check; an explicit 0 is accepted.
    if (out.rollout_fragment_length) at_least(r, "rollout_fragment_length", static_cast<double>(*out.rollout_fragment_length), 0);
    at_least(r, "learner_workers", static_cast<double>(out.learner_workers), 0);
    at_most(r, "learner_workers", out.learner_workers, kMaxWorkers);
  }
  r.finish();
  return out;
}

Value ResourcesConfig::to_value(bool exclude_none) const {
  return kResourcesConfigFields.to_value(*this, exclude_none);
}

constexpr auto kLearningConfigFields = record_fields<LearningConfig>(
    "LearningConfig", ExtraPolicy::Forbid,
    record_field("training_cycles", &LearningConfig::training_cycles),
    record_field("train_batch_size", &LearningConfig::train_batch_size),
    record_field("train_batch_size_per_learner", &LearningConfig::train_batch_size_per_learner),
    record_field("replay_buffer_size", &LearningConfig::replay_buffer_size),
    record_field("grad_clip", &LearningConfig::grad_clip),
    record_field("grad_clip_by", &LearningConfig::grad_clip_by),
    record_field("learning_rate", &LearningConfig::learning_rate),
    record_field("gamma", &LearningConfig::gamma));

LearningConfig LearningConfig::from_value(const Value& value) {
  RecordReader r = kLearningConfigFields.reader(value);
  LearningConfig out;
  kLearningConfigFields.read(r, out);
  if (r.ok()) {
    // As --cycles: a skill that is to be trained trains at least once.
    if (out.training_cycles) {
      at_least(r, "training_cycles", static_cast<double>(*out.training_cycles), 1);
      at_most(r, "training_cycles", *out.training_cycles, kMaxTrainingCycles);
    }
    // Unset optional settings are left unset and unchecked; a batch size that is given has a lower
    // bound but no upper one here.
    if (out.train_batch_size) at_least(r, "train_batch_size", static_cast<double>(*out.train_batch_size), 1);
    if (out.train_batch_size_per_learner)
      at_least(r, "train_batch_size_per_learner", static_cast<double>(*out.train_batch_size_per_learner), 1);
    if (out.grad_clip) at_least(r, "grad_clip", *out.grad_clip, 0, true);
    // The match is exact and case-sensitive.
    if (out.grad_clip_by && *out.grad_clip_by != "value" && *out.grad_clip_by != "norm" &&
        *out.grad_clip_by != "global_norm")
      r.fail("grad_clip_by", "Input should be 'value', 'norm' or 'global_norm'");
    if (out.learning_rate) at_least(r, "learning_rate", *out.learning_rate, 0, true);
    // Written as a negated range so that NaN, for which both comparisons are false, is refused.
    // Both ends, 0 and 1, are accepted.
    if (out.gamma && !(*out.gamma >= 0 && *out.gamma <= 1))
      r.fail("gamma", "Input should be between 0 and 1");
  }
  r.finish();
  return out;
}

Value LearningConfig::to_value(bool exclude_none) const {
  return kLearningConfigFields.to_value(*this, exclude_none);
}

constexpr auto kModelConfigFields = record_fields<ModelConfig>(
    "ModelConfig", ExtraPolicy::Forbid,
    record_field("fc_layers", &ModelConfig::fc_layers));

ModelConfig ModelConfig::from_value(const Value& value) {
  RecordReader r = kModelConfigFields.reader(value);
  ModelConfig out;
  kModelConfigFields.read(r, out);
  if (r.ok()) {
    // Each bad width is recorded under its own index: with widths 64, 0, 32 the failure lands on
    // index 1. An empty list passes.
    for (size_t i = 0; i < out.fc_layers.size(); ++i)
      if (out.fc_layers[i] < 1) {
        r.context("fc_layers").child(i).fail("Input should be greater than or equal to 1");
      } else if (out.fc_layers[i] > kMaxLayerWidth) {
        r.context("fc_layers").child(i).fail("Input should be less than or equal to " + std::to_string(kMaxLayerWidth));
      }
  }
  r.finish();
  return out;
}

Value ModelConfig::to_value(bool exclude_none) const {
  return kModelConfigFields.to_value(*this, exclude_none);
}

constexpr auto kSkillConfigFields = record_fields<SkillConfig>(
    "SkillConfig", ExtraPolicy::Forbid,
    record_field("resources", &SkillConfig::resources),
    record_field("learning", &SkillConfig::learning),
    record_field("model", &SkillConfig::model));

SkillConfig SkillConfig::from_value(const Value& value) {
  return kSkillConfigFields.from_value(value);
}

Value SkillConfig::to_value(bool exclude_none) const {
  return kSkillConfigFields.to_value(*this, exclude_none);
}

// Yields only the settings that differ from the defaults, grouped by section. If just `workers`
// was changed, the result holds "resources" with that single key; an untouched configuration gives
// an empty Dict.
Value SkillConfig::to_compact_value() const {
  // Nulls are kept on both sides so that every key has a counterpart to compare with, and so that
  // a setting cleared to null against a non-null default still counts as a change.
  const Value full = to_value(false);
  const Value defaults = SkillConfig{}.to_value(false);
  Dict out;
  for (const auto& [section, values] : full.as_dict()) {
    const Value& base = defaults.at(section);
    Dict changed;
    for (const auto& [key, v] : values.as_dict())
      if (!(v == base.at(key))) changed.set(key, v);
    // Sections without changes are dropped rather than written as empty objects.
    if (!changed.empty()) out.set(section, Value(std::move(changed)));
  }
  return Value(std::move(out));
}

}  // namespace zorvan_core
