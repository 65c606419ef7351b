// Training settings of one skill (`skill_config` of a skill node): the
// resources of its training run, its learning settings and its model. Plain
// records with from_value / to_value; unknown keys are refused so that a typo
// in an agent file is reported with its location.
//
// Optional fields left null keep the training engine's own defaults.
//
// Value types; not thread-safe for concurrent mutation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zorvan_core/value.h"

namespace zorvan_core {

// Upper bounds that keep a typo of a few digits from starting millions of
// threads, a run of years or a network larger than memory: runner threads,
// environments per runner and learner workers each at most kMaxWorkers,
// training_cycles at most kMaxTrainingCycles (as `zorvan train --cycles`),
// each hidden layer at most kMaxLayerWidth units.
inline constexpr int64_t kMaxWorkers = 1024;
inline constexpr int64_t kMaxTrainingCycles = 10'000'000;
inline constexpr int64_t kMaxLayerWidth = 16384;

struct ResourcesConfig {
  int64_t workers = 1;           // environment runner threads
  int64_t envs_per_worker = 1;   // environments per runner
  bool remote_worker_envs = false;
  double sample_timeout_s = 60.0;       // time-out of one sampling call
  double sample_timeout_s_max = 600.0;  // bound for the widened time-out
  std::optional<int64_t> rollout_fragment_length;  // null or 0: "auto"
  int64_t learner_workers = 0;
  double num_gpus_per_learner_worker = 0.0;
  double num_gpus_per_worker = 0.0;
  double num_cpus_per_worker = 1.0;
  double num_cpus_per_learner_worker = 1.0;

  static ResourcesConfig from_value(const Value& value);
  Value to_value(bool exclude_none = false) const;
  bool operator==(const ResourcesConfig&) const = default;
};

struct LearningConfig {
  std::optional<int64_t> training_cycles;  // wins over the trainer's cycle count when set
  std::optional<int64_t> train_batch_size;
  std::optional<int64_t> train_batch_size_per_learner;
  std::optional<int64_t> replay_buffer_size;
  std::optional<double> grad_clip;
  std::optional<std::string> grad_clip_by;  // "value", "norm" or "global_norm"
  std::optional<double> learning_rate;
  std::optional<double> gamma;

  static LearningConfig from_value(const Value& value);
  Value to_value(bool exclude_none = false) const;
  bool operator==(const LearningConfig&) const = default;
};

struct ModelConfig {
  std::vector<int64_t> fc_layers = {256, 256};  // hidden layer sizes of policy and value networks

  static ModelConfig from_value(const Value& value);
  Value to_value(bool exclude_none = false) const;
  bool operator==(const ModelConfig&) const = default;
};

struct SkillConfig {
  ResourcesConfig resources;
  LearningConfig learning;
  ModelConfig model;

  static SkillConfig from_value(const Value& value);
  Value to_value(bool exclude_none = false) const;
  // Only the settings that differ from the defaults, section by section
  // (empty sections left out): the form agent files are written in.
  Value to_compact_value() const;
  bool operator==(const SkillConfig&) const = default;
};

}  // namespace zorvan_core
