/*
 * Turns a batch's rewards and value predictions into advantage and value-target columns.
 * compute_gae copies the columns it needs into double vectors, walks the rows from last to first
 * so that each row can use the result of the row after it, and writes float32 columns back into
 * the same batch. The two modes differ in where the backward sum is cut and what value follows a
 * cut. Rows must therefore be in time order within each trajectory, with trajectories lying one
 * after another.
 */
#include "zorvan_rl/gae.h"

#include <vector>

#include "zorvan_core/errors.h"

namespace zorvan_rl {

namespace {

std::vector<double> column_doubles(const SampleBatch& batch, const char* name, int64_t n) {
  auto t = batch.get(name).to(torch::kFloat64).contiguous().reshape({-1});
  // The length check must come before the raw pointer copy, which reads exactly n values from p.
  // The returned vector owns its data, so it outlives the temporary tensor.
  if (t.numel() != n)
    throw zorvan_core::ValueError(std::string("column '") + name + "' has " + std::to_string(t.numel()) +
                                  " values; the batch has " + std::to_string(n) + " rows");
  const double* p = t.data_ptr<double>();
  return std::vector<double>(p, p + n);
}

std::vector<int64_t> column_ints(const SampleBatch& batch, const char* name, int64_t n) {
  auto t = batch.get(name).to(torch::kLong).contiguous().reshape({-1});
  const int64_t* p = t.data_ptr<int64_t>();
  return std::vector<int64_t>(p, p + n);
}

torch::Tensor to_f32(const std::vector<double>& v) {
  auto t = torch::empty({static_cast<int64_t>(v.size())}, torch::kFloat32);
  float* p = t.data_ptr<float>();
  for (size_t i = 0; i < v.size(); ++i) p[i] = static_cast<float>(v[i]);
  return t;
}

}  // namespace

torch::Tensor standardize(const torch::Tensor& x, double epsilon) {
  auto d = x.to(torch::kFloat64);
  // The mean of no values is NaN, so an empty tensor is returned as it is.
  if (d.numel() == 0) return x;
  auto out = (d - d.mean()) / (d.std(/*unbiased=*/false) + epsilon);
  return out.to(x.scalar_type());
}

void compute_gae(SampleBatch& batch, const GAEOptions& o) {
  const int64_t n = batch.count();
  if (n == 0) {
    batch.set(SampleBatch::ADVANTAGES, torch::zeros({0}, torch::kFloat32));
    batch.set(SampleBatch::VALUE_TARGETS, torch::zeros({0}, torch::kFloat32));
    return;
  }
  const auto rewards = column_doubles(batch, SampleBatch::REWARDS, n);
  std::vector<double> values(static_cast<size_t>(n), 0.0);
  if (o.use_critic) values = column_doubles(batch, SampleBatch::VF_PREDS, n);
  const auto terminated = column_doubles(batch, SampleBatch::TERMINATEDS, n);

  std::vector<double> adv(static_cast<size_t>(n)), targets(static_cast<size_t>(n));

  if (o.mode == GAEMode::EventPath) {
    // One sweep; the only cuts are flagged rows and the last row.
    double last_gae = 0.0;
    for (int64_t t = n - 1; t >= 0; --t) {
      // Any non-zero flag counts as done, so the factor (1.0 - done) is exactly 0 or 1.
      const double done = terminated[t] != 0.0 ? 1.0 : 0.0;
      double next_value = 0.0;
      if (t == n - 1 || done != 0.0)
        last_gae = 0.0;
      else
        next_value = values[t + 1];
      // With gamma 0.9, lambda 1, rewards 1, 1 and values 0.5, 0.5, the last row gives 1 - 0.5 =
      // 0.5. The row before gives delta 1 + 0.45 - 0.5 = 0.95 and advantage 0.95 + 0.9 * 0.5 =
      // 1.4, so its target is 1.9.
      const double delta = rewards[t] + (o.gamma * next_value) * (1.0 - done) - values[t];
      last_gae = delta + ((o.gamma * o.lambda) * (1.0 - done)) * last_gae;
      adv[t] = last_gae;
      targets[t] = adv[t] + values[t];
    }
  } else {
    std::vector<double> truncated(static_cast<size_t>(n), 0.0);
    if (batch.has(SampleBatch::TRUNCATEDS)) truncated = column_doubles(batch, SampleBatch::TRUNCATEDS, n);
    std::vector<int64_t> eps;
    if (batch.has(SampleBatch::UNROLL_ID))
      eps = column_ints(batch, SampleBatch::UNROLL_ID, n);
    else if (batch.has(SampleBatch::EPS_ID))
      eps = column_ints(batch, SampleBatch::EPS_ID, n);
    std::vector<double> boot(static_cast<size_t>(n), 0.0);
    if (batch.has(SampleBatch::VALUES_BOOTSTRAPPED))
      boot = column_doubles(batch, SampleBatch::VALUES_BOOTSTRAPPED, n);
    // Without a critic the bootstrap values must be zero like the values, or cut trajectories
    // would still carry predictions into their returns.
    if (!o.use_critic) std::fill(boot.begin(), boot.end(), 0.0);

    double last_gae = 0.0, ret = 0.0;
    for (int64_t t = n - 1; t >= 0; --t) {
      const bool term = terminated[t] != 0.0;
      // The last-row test comes first so that eps[t + 1] is not read past the end.
      const bool ends = t == n - 1 || term || truncated[t] != 0.0 ||
                        (!eps.empty() && eps[t + 1] != eps[t]);
      double next_value;
      if (ends) {
        // A terminated trajectory is worth nothing afterwards; a truncated or
        // cut one continues, so it bootstraps from the value of its next state.
        next_value = term ? 0.0 : boot[t];
        last_gae = 0.0;
        ret = next_value;
      } else {
        next_value = values[t + 1];
      }
      if (o.use_gae) {
        const double delta = rewards[t] + o.gamma * next_value - values[t];
        last_gae = delta + o.gamma * o.lambda * last_gae;
        adv[t] = last_gae;
        targets[t] = adv[t] + values[t];
      } else {
        // At a cut ret was just reset to the bootstrap value, so this one line serves both the end
        // of a trajectory and its inner rows.
        ret = rewards[t] + o.gamma * ret;
        adv[t] = ret - values[t];
        targets[t] = ret;
      }
    }
  }

  auto adv_t = to_f32(adv);
  if (o.standardize) {
    // Works on a copy after the targets were computed, so they keep the raw scale. Equal
    // advantages give sd 0, and epsilon then makes them 0 instead of NaN.
    std::vector<double> a = adv;
    double mean = 0;
    for (double x : a) mean += x;
    mean /= static_cast<double>(n);
    double var = 0;
    for (double x : a) var += (x - mean) * (x - mean);
    const double sd = std::sqrt(var / static_cast<double>(n));
    for (auto& x : a) x = (x - mean) / (sd + o.epsilon);
    adv_t = to_f32(a);
  }
  batch.set(SampleBatch::ADVANTAGES, adv_t);
  batch.set(SampleBatch::VALUE_TARGETS, to_f32(targets));
}

}  // namespace zorvan_rl
