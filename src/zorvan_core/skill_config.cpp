#include "zorvan_core/skill_config.h"

#include <cmath>

#include "zorvan_core/record.h"

namespace zorvan_core {

namespace {

void at_least(RecordReader& r, std::string_view key, double value, double min, bool strict = false) {
  // NaN passes no comparison, and no setting means anything at infinity.
  if (!std::isfinite(value)) {
    r.fail(key, "Input should be a finite number");
    return;
  }
  if (strict ? value <= min : value < min) {
    std::string bound = std::to_string(min);
    bound.erase(bound.find_last_not_of('0') + 1);
    if (!bound.empty() && bound.back() == '.') bound.pop_back();
    r.fail(key, std::string("Input should be greater than ") + (strict ? "" : "or equal to ") + bound);
  }
}

}  // namespace

ResourcesConfig ResourcesConfig::from_value(const Value& value) {
  RecordReader r(value, "ResourcesConfig", ExtraPolicy::Forbid);
  ResourcesConfig out;
  r.optional("workers", out.workers);
  r.optional("envs_per_worker", out.envs_per_worker);
  r.optional("remote_worker_envs", out.remote_worker_envs);
  r.optional("sample_timeout_s", out.sample_timeout_s);
  r.optional("sample_timeout_s_max", out.sample_timeout_s_max);
  r.optional("rollout_fragment_length", out.rollout_fragment_length);
  r.optional("learner_workers", out.learner_workers);
  r.optional("num_gpus_per_learner_worker", out.num_gpus_per_learner_worker);
  r.optional("num_gpus_per_worker", out.num_gpus_per_worker);
  r.optional("num_cpus_per_worker", out.num_cpus_per_worker);
  r.optional("num_cpus_per_learner_worker", out.num_cpus_per_learner_worker);
  if (r.ok()) {
    at_least(r, "workers", static_cast<double>(out.workers), 0);
    at_least(r, "envs_per_worker", static_cast<double>(out.envs_per_worker), 1);
    at_least(r, "sample_timeout_s", out.sample_timeout_s, 0, true);
    if (out.sample_timeout_s_max < out.sample_timeout_s)
      r.fail("sample_timeout_s_max", "Input should be greater than or equal to sample_timeout_s");
    if (out.rollout_fragment_length) at_least(r, "rollout_fragment_length", static_cast<double>(*out.rollout_fragment_length), 0);
    at_least(r, "learner_workers", static_cast<double>(out.learner_workers), 0);
  }
  r.finish();
  return out;
}

Value ResourcesConfig::to_value(bool exclude_none) const {
  RecordWriter w(exclude_none);
  w.field("workers", workers)
      .field("envs_per_worker", envs_per_worker)
      .field("remote_worker_envs", remote_worker_envs)
      .field("sample_timeout_s", sample_timeout_s)
      .field("sample_timeout_s_max", sample_timeout_s_max)
      .field("rollout_fragment_length", rollout_fragment_length)
      .field("learner_workers", learner_workers)
      .field("num_gpus_per_learner_worker", num_gpus_per_learner_worker)
      .field("num_gpus_per_worker", num_gpus_per_worker)
      .field("num_cpus_per_worker", num_cpus_per_worker)
      .field("num_cpus_per_learner_worker", num_cpus_per_learner_worker);
  return w.finish();
}

LearningConfig LearningConfig::from_value(const Value& value) {
  RecordReader r(value, "LearningConfig", ExtraPolicy::Forbid);
  LearningConfig out;
  r.optional("training_cycles", out.training_cycles);
  r.optional("train_batch_size", out.train_batch_size);
  r.optional("train_batch_size_per_learner", out.train_batch_size_per_learner);
  r.optional("replay_buffer_size", out.replay_buffer_size);
  r.optional("grad_clip", out.grad_clip);
  r.optional("grad_clip_by", out.grad_clip_by);
  r.optional("learning_rate", out.learning_rate);
  r.optional("gamma", out.gamma);
  if (r.ok()) {
    // As --cycles: a skill that is to be trained trains at least once.
    if (out.training_cycles) at_least(r, "training_cycles", static_cast<double>(*out.training_cycles), 1);
    if (out.train_batch_size) at_least(r, "train_batch_size", static_cast<double>(*out.train_batch_size), 1);
    if (out.train_batch_size_per_learner)
      at_least(r, "train_batch_size_per_learner", static_cast<double>(*out.train_batch_size_per_learner), 1);
    if (out.grad_clip) at_least(r, "grad_clip", *out.grad_clip, 0, true);
    if (out.grad_clip_by && *out.grad_clip_by != "value" && *out.grad_clip_by != "norm" &&
        *out.grad_clip_by != "global_norm")
      r.fail("grad_clip_by", "Input should be 'value', 'norm' or 'global_norm'");
    if (out.learning_rate) at_least(r, "learning_rate", *out.learning_rate, 0, true);
    if (out.gamma && !(*out.gamma >= 0 && *out.gamma <= 1))
      r.fail("gamma", "Input should be between 0 and 1");
  }
  r.finish();
  return out;
}

Value LearningConfig::to_value(bool exclude_none) const {
  RecordWriter w(exclude_none);
  w.field("training_cycles", training_cycles)
      .field("train_batch_size", train_batch_size)
      .field("train_batch_size_per_learner", train_batch_size_per_learner)
      .field("replay_buffer_size", replay_buffer_size)
      .field("grad_clip", grad_clip)
      .field("grad_clip_by", grad_clip_by)
      .field("learning_rate", learning_rate)
      .field("gamma", gamma);
  return w.finish();
}

ModelConfig ModelConfig::from_value(const Value& value) {
  RecordReader r(value, "ModelConfig", ExtraPolicy::Forbid);
  ModelConfig out;
  r.optional("fc_layers", out.fc_layers);
  if (r.ok()) {
    for (size_t i = 0; i < out.fc_layers.size(); ++i)
      if (out.fc_layers[i] < 1) r.context("fc_layers").child(i).fail("Input should be greater than or equal to 1");
  }
  r.finish();
  return out;
}

Value ModelConfig::to_value(bool exclude_none) const {
  RecordWriter w(exclude_none);
  w.field("fc_layers", fc_layers);
  return w.finish();
}

SkillConfig SkillConfig::from_value(const Value& value) {
  RecordReader r(value, "SkillConfig", ExtraPolicy::Forbid);
  SkillConfig out;
  r.optional("resources", out.resources);
  r.optional("learning", out.learning);
  r.optional("model", out.model);
  r.finish();
  return out;
}

Value SkillConfig::to_value(bool exclude_none) const {
  RecordWriter w(exclude_none);
  w.field("resources", resources).field("learning", learning).field("model", model);
  return w.finish();
}

Value SkillConfig::to_compact_value() const {
  const Value full = to_value(false);
  const Value defaults = SkillConfig{}.to_value(false);
  Dict out;
  for (const auto& [section, values] : full.as_dict()) {
    const Value& base = defaults.at(section);
    Dict changed;
    for (const auto& [key, v] : values.as_dict())
      if (!(v == base.at(key))) changed.set(key, v);
    if (!changed.empty()) out.set(section, Value(std::move(changed)));
  }
  return Value(std::move(out));
}

}  // namespace zorvan_core
