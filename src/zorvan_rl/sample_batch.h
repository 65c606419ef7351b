// Sample batches: column-wise experience, one row per step, columns as torch
// tensors (the learner never goes through Values). The "obs" and "new_obs"
// columns may be maps {"observation", "action_mask"}; "infos" is kept as
// Values beside the tensors. MultiAgentBatch groups one SampleBatch per
// policy id with the number of environment steps they came from.
//
// Value semantics over shared tensor storage: copying a batch copies the
// column table, not the data. Not thread-safe for concurrent mutation.
#pragma once

#include <torch/torch.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvan_core/value.h"
#include "zorvan_rl/rl_module.h"

namespace zorvan_rl {

class MultiAgentBatch;

class SampleBatch {
 public:
  // Column names.
  static constexpr const char* OBS = "obs";
  static constexpr const char* ACTIONS = "actions";
  static constexpr const char* REWARDS = "rewards";
  static constexpr const char* TERMINATEDS = "terminateds";
  static constexpr const char* TRUNCATEDS = "truncateds";
  static constexpr const char* NEXT_OBS = "new_obs";
  static constexpr const char* EPS_ID = "eps_id";
  static constexpr const char* T = "t";
  static constexpr const char* INFOS = "infos";
  static constexpr const char* ACTION_DIST_INPUTS = "action_dist_inputs";
  static constexpr const char* ACTION_LOGP = "action_logp";
  static constexpr const char* VF_PREDS = "vf_preds";
  static constexpr const char* ADVANTAGES = "advantages";
  static constexpr const char* VALUE_TARGETS = "value_targets";
  // V(new_obs) of rows that end a trajectory without termination (truncation
  // or the end of a rollout fragment); 0 elsewhere.
  static constexpr const char* VALUES_BOOTSTRAPPED = "values_bootstrapped";
  static constexpr const char* AGENT_INDEX = "agent_index";
  // One id per agent trajectory piece (multi-agent batches, where agents of
  // one episode share "eps_id").
  static constexpr const char* UNROLL_ID = "unroll_id";

  SampleBatch() = default;

  int64_t count() const;  // rows; 0 for an empty batch
  bool empty() const { return count() == 0; }
  bool has(const std::string& column) const;
  std::vector<std::string> columns() const;

  // Tensor column; throws KeyError naming the column (TypeError for a map column).
  const torch::Tensor& get(const std::string& column) const;
  // Tensor column or an undefined tensor when absent.
  torch::Tensor get_or_undefined(const std::string& column) const;
  // Tensor or map column; throws KeyError naming the column.
  const TensorStruct& get_struct(const std::string& column) const;
  TensorStruct& get_struct(const std::string& column);
  // Adds or replaces a column (keeps its position when replacing). The first
  // dimension must equal count() unless the batch is empty; ValueError otherwise.
  void set(const std::string& column, TensorStruct value);
  bool erase(const std::string& column);

  const std::vector<zorvan_core::Value>& infos() const { return infos_; }
  void set_infos(std::vector<zorvan_core::Value> infos);

  // Rows [start, end) as views.
  SampleBatch slice(int64_t start, int64_t end) const;
  // Rows in the order of `index` (int64 [N]); infos follow.
  SampleBatch select(const torch::Tensor& index) const;
  // Rows reordered by a permutation drawn from `generator`.
  SampleBatch shuffled(torch::Generator generator) const;

  // Wraps this batch under "default_policy".
  MultiAgentBatch as_multi_agent() const;

 private:
  void check_rows(const std::string& column, int64_t rows) const;
  std::vector<std::pair<std::string, TensorStruct>> columns_;
  std::vector<zorvan_core::Value> infos_;
};

class MultiAgentBatch {
 public:
  using PolicyBatches = std::vector<std::pair<std::string, SampleBatch>>;
  MultiAgentBatch() = default;
  MultiAgentBatch(PolicyBatches policy_batches, int64_t env_steps);

  const PolicyBatches& policy_batches() const { return policy_batches_; }
  PolicyBatches& policy_batches() { return policy_batches_; }
  // nullptr when absent.
  const SampleBatch* find(const std::string& policy_id) const;
  SampleBatch* find(const std::string& policy_id);
  // Adds or replaces the batch of a policy (keeps its position).
  void set(const std::string& policy_id, SampleBatch batch);

  int64_t env_steps() const { return env_steps_; }
  void set_env_steps(int64_t n) { env_steps_ = n; }
  int64_t agent_steps() const;  // sum of the policy batches' rows

 private:
  PolicyBatches policy_batches_;
  int64_t env_steps_ = 0;
};

// Rows of all batches in order. Columns must agree (a column missing from
// one non-empty batch is a ValueError naming it); empty batches are skipped.
SampleBatch concat_samples(const std::vector<SampleBatch>& batches);
// Per policy id (order of first appearance); env steps add up.
MultiAgentBatch concat_samples(const std::vector<MultiAgentBatch>& batches);

// Contiguous slices of `minibatch_size` rows (the last one shorter), after a
// shuffle drawn from `generator` when `shuffle` is set. A size <= 0 or
// larger than the batch gives the whole batch.
std::vector<SampleBatch> minibatches(const SampleBatch& batch, int64_t minibatch_size,
                                     bool shuffle = true,
                                     std::optional<torch::Generator> generator = std::nullopt);

// Standardises tensor columns in place: (x - mean) / max(std, 1e-4) per
// policy batch (population std), as PPO does for "advantages".
void standardize_fields(MultiAgentBatch& batch, const std::vector<std::string>& fields);
void standardize_fields(SampleBatch& batch, const std::vector<std::string>& fields);

}  // namespace zorvan_rl
