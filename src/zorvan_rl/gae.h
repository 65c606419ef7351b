// Generalised advantage estimation over a SampleBatch, and advantage
// standardisation. Pure functions over the batch's tensors (float64
// accumulation, float32 columns); thread-safe for distinct batches.
#pragma once

#include "zorvan_rl/sample_batch.h"

namespace zorvan_rl {

enum class GAEMode {
  // Trajectories are cut at trajectory boundaries ("unroll_id" changes, or
  // "eps_id" when there is no unroll id), termination, truncation and the
  // end of the batch. A terminated trajectory ends
  // with value 0; a truncated or unfinished one bootstraps from V(new_obs),
  // read from "values_bootstrapped" (0 when the column is absent).
  PerTrajectory,
  // The event path's sweep: the batch is one sequence cut only at rows whose
  // "terminateds" flag is set (which that path sets for truncation too) and
  // at its last row, where next value and running advantage are 0; a row that
  // ends an episode without the flag takes the next row's value.
  EventPath,
};

struct GAEOptions {
  double gamma = 0.99;
  double lambda = 1.0;
  GAEMode mode = GAEMode::PerTrajectory;
  bool use_gae = true;       // false: advantages = discounted returns - values
  bool use_critic = true;    // false: values taken as 0
  // After the estimate, standardise "advantages" with
  // (x - mean) / (population std + epsilon); value targets keep the raw estimate.
  bool standardize = false;
  double epsilon = 1e-8;
};

// Reads "rewards", "vf_preds", "terminateds" (+ "truncateds", "eps_id",
// "values_bootstrapped" in per-trajectory mode) and writes "advantages" and
// "value_targets" (float32 [N]). Throws KeyError naming a missing column.
void compute_gae(SampleBatch& batch, const GAEOptions& options);

// (x - mean) / (population std + epsilon) of a 1-D tensor.
torch::Tensor standardize(const torch::Tensor& x, double epsilon = 1e-8);

}  // namespace zorvan_rl
