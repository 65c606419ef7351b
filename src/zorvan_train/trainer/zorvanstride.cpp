/*
 * Reduces one learner update to a telemetry event and a debug line: statistics of the batch,
 * selected learner results and a fingerprint of the current weights. The engine calls
 * after_learner_update, which builds the three parts in _emit_training_diagnostics under a
 * telemetry guard, so a failure there does not reach training. The fingerprint overloads for an
 * algorithm, a weights map and a dynamic value all feed WeightTotals, and fingerprint_of turns its
 * totals into the result dictionary. They return an error dictionary instead of throwing, so an
 * unreadable weight costs the event only its fingerprint.
 */
#include "zorvan_train/trainer/zorvanstride.h"

#include <openssl/evp.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <memory>

#include "zorvan_core/errors.h"
#include "zorvan_core/historian.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/pyfmt.h"

namespace zorvan_train::trainer {

namespace zr = zorvan_rl;
using zorvan_core::Value;

namespace {

const zorvan_core::Logger& logger() { return zorvan_core::module_logger<"zorvan_train.trainer.zorvanstride">(); }

// Running totals of one fingerprint pass.
struct WeightTotals {
  // These totals are all the fingerprint rests on, so swapping two weights leaves it unchanged
  // apart from rounding.
  int64_t count = 0;
  double sum = 0.0;
  double sum_sq = 0.0;

  // Sums the block from zero and then adds it to the totals. Floating-point rounding therefore
  // depends on how elements are grouped into blocks, and passes to be compared should group them
  // alike.
  void add(const double* data, int64_t n) {
    double s = 0.0, sq = 0.0;
    for (int64_t i = 0; i < n; ++i) {
      s += data[i];
      sq += data[i] * data[i];
    }
    count += n;
    sum += s;
    sum_sq += sq;
  }
  void add(double x) { add(&x, 1); }

  // The pointer walk in add reads consecutive doubles from host memory, hence the conversion to
  // CPU, float64 and a contiguous layout first.
  void add_tensor(const torch::Tensor& t) {
    if (!t.defined()) throw zorvan_core::TypeError("a weight is an undefined tensor");
    const torch::Tensor d = t.detach().to(torch::kCPU, torch::kFloat64).contiguous();
    add(d.data_ptr<double>(), d.numel());
  }

  // Nested sequences are walked recursively, each number being a block of its own, while an array
  // is summed as one block. An empty sequence adds nothing.
  void add_value(const Value& v) {
    if (v.is_number() || v.is_bool()) {
      add(v.as_double());
    } else if (v.is_array()) {
      const auto values = v.as_array().to_doubles();
      add(values.data(), static_cast<int64_t>(values.size()));
    } else if (v.is_sequence()) {
      for (const auto& x : v.items()) add_value(x);
    } else {
      throw zorvan_core::TypeError("a weight of kind " + std::string(v.kind_name()) +
                                   " cannot be read as 64-bit floats");
    }
  }
};

// Non-finite values are spelled out because printf may give a NaN a sign, which would change the
// hash. The largest double needs 309 digits before the point, so the buffer holds any finite value
// with its ten decimals.
std::string fixed10(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.10f", x);
  return buf;
}

double round6(double x) { return std::isfinite(x) ? zorvan_core::py_round(x, 6) : x; }

// Weights 3 and 4 give count 2, sum 7 and norm sqrt(25) = 5, so the hashed text is
// "2:7.0000000000:5.0000000000". The hash sees ten decimals and the reported figures six, so it
// can change while those figures look the same.
Value fingerprint_of(const WeightTotals& t) {
  const double norm = std::sqrt(t.sum_sq);
  const std::string text = std::to_string(t.count) + ":" + fixed10(t.sum) + ":" + fixed10(norm);
  Value fp = Value::dict();
  fp["param_count"] = t.count;
  fp["weight_sum"] = round6(t.sum);
  fp["weight_norm"] = round6(norm);
  fp["heftprint"] = md5_hex(text).substr(0, 12);
  return fp;
}

Value error_form(const std::exception& e) { return Value::dict({{"error", std::string(e.what())}}); }

// Mean, population std, min and max of every element of a column.
struct ColumnStats {
  double mean, std, min, max, abs_mean;
};

// Dividing by n rather than n - 1 gives a single-element column a deviation of 0 instead of NaN.
// An empty column throws, which drops the whole event, not just this column.
ColumnStats column_stats(const torch::Tensor& column) {
  const torch::Tensor d = column.detach().to(torch::kCPU, torch::kFloat64).flatten();
  if (d.numel() == 0) throw zorvan_core::ValueError("a batch column has no elements");
  return {d.mean().item<double>(), d.std(/*unbiased=*/false).item<double>(), d.min().item<double>(),
          d.max().item<double>(), d.abs().mean().item<double>()};
}

// A column missing from the batch leaves its keys out of the record; it is not an error.
Value batch_diagnostics(const zr::SampleBatch& b) {
  Value rec = Value::dict();
  const torch::Tensor rewards = b.get_or_undefined(zr::SampleBatch::REWARDS);
  const torch::Tensor advantages = b.get_or_undefined(zr::SampleBatch::ADVANTAGES);
  const torch::Tensor vf_preds = b.get_or_undefined(zr::SampleBatch::VF_PREDS);
  std::optional<ColumnStats> r;
  if (rewards.defined()) {
    r = column_stats(rewards);
    rec["reward_mean"] = r->mean;
    rec["reward_std"] = r->std;
    rec["reward_min"] = r->min;
    rec["reward_max"] = r->max;
  }
  if (advantages.defined()) {
    auto a = column_stats(advantages);
    rec["advantage_mean"] = a.mean;
    rec["advantage_std"] = a.std;
  }
  if (vf_preds.defined()) {
    auto v = column_stats(vf_preds);
    rec["vf_pred_mean"] = v.mean;
    rec["vf_pred_std"] = v.std;
    // Mean absolute prediction over mean absolute reward: 2.0 against 0.5 gives about 4. The small
    // constant keeps the division finite when every reward is 0.
    if (r) rec["vf_reward_ratio"] = v.abs_mean / (r->abs_mean + 1e-8);
  }
  return rec;
}

Value learner_diagnostics(const Value& module_results) {
  static const char* const kKeys[] = {"total_loss",
                                      "policy_loss",
                                      "vf_loss",
                                      LEARNER_RESULTS_VF_LOSS_UNCLIPPED_KEY,
                                      LEARNER_RESULTS_KL_KEY,
                                      LEARNER_RESULTS_CURR_KL_COEFF_KEY,
                                      LEARNER_RESULTS_CURR_ENTROPY_COEFF_KEY};
  Value rec = Value::dict();
  for (const char* key : kKeys) {
    const Value* v = module_results.find(key);
    if (!v) continue;
    const double x = v->as_double();
    // A NaN becomes a null entry, which the number test for the ratio below then passes over.
    rec[key] = std::isnan(x) ? Value() : Value(x);
  }
  const Value* vf = rec.find("vf_loss");
  const Value* unclipped = rec.find(LEARNER_RESULTS_VF_LOSS_UNCLIPPED_KEY);
  // The ratio needs a positive divisor, so a zero vf_loss gives no entry. An unclipped loss of 3
  // over a vf_loss of 2 gives 1.5.
  if (vf && unclipped && vf->is_number() && unclipped->is_number() && vf->as_double() > 0)
    rec["vf_clip_ratio"] = unclipped->as_double() / vf->as_double();
  return rec;
}

}  // namespace

std::string md5_hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  // The buffer has room for the longest digest OpenSSL produces; len comes back as 16 for MD5, and
  // only those bytes are written out.
  if (EVP_Digest(text.data(), text.size(), md.data(), &len, EVP_md5(), nullptr) != 1)
    throw zorvan_core::ValueError("MD5 digest failed");
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // High half of the byte first: 0x3f becomes "3f".
    out += hex[md[i] >> 4];
    out += hex[md[i] & 0xF];
  }
  return out;
}

Value compute_weight_fingerprint(const zr::Weights& weights) {
  try {
    WeightTotals t;
    for (const auto& [policy_id, params] : weights)
      for (const auto& [name, tensor] : params) t.add_tensor(tensor);
    return fingerprint_of(t);
  } catch (const std::exception& e) {
    return error_form(e);
  }
}

Value compute_weight_fingerprint(const Value& weights) {
  try {
    WeightTotals t;
    for (const auto& [policy_id, params] : weights.as_dict())
      for (const auto& [name, value] : params.as_dict()) t.add_value(value);
    return fingerprint_of(t);
  } catch (const std::exception& e) {
    return error_form(e);
  }
}

// Fetching the weights can throw before the overload for maps is entered, so this needs a handler
// of its own.
Value compute_weight_fingerprint(const zr::Algorithm& algo) {
  try {
    return compute_weight_fingerprint(algo.get_weights());
  } catch (const std::exception& e) {
    return error_form(e);
  }
}

ZorvanStride::ZorvanStride(const zr::PPOConfig& config) : zr::Algorithm(config) {}

void ZorvanStride::after_learner_update(const zr::MultiAgentBatch& batch, const Value& train_results) {
  _emit_training_diagnostics(batch, train_results);
}

void ZorvanStride::_emit_training_diagnostics(const zr::MultiAgentBatch& train_batch, const Value& train_results) {
  // Built with telemetry off too: the probe line reports the same figures.
  const zorvan_core::TelemetryGuard guard(logger(), "Failed to emit training diagnostics: ");
  guard.run([&] {
    const int64_t env_steps = train_batch.env_steps();
    const int64_t agent_steps = train_batch.agent_steps();

    Value batch_stats = Value::dict();
    for (const auto& [policy_id, b] : train_batch.policy_batches()) batch_stats[policy_id] = batch_diagnostics(b);

    Value learner_stats = Value::dict();
    for (const auto& [module_id, results] : train_results.as_dict()) {
      // The entry for all modules together is not the result of one module, so it gets no record.
      if (module_id == zr::ALL_MODULES) continue;
      learner_stats[module_id] = learner_diagnostics(results);
    }

    Value fingerprint = compute_weight_fingerprint(*this);

    Value data = Value::dict();
    data["env_steps_in_batch"] = env_steps;
    data["agent_steps_in_batch"] = agent_steps;
    data["num_env_steps_sampled_total"] = counters_.at(zr::NUM_ENV_STEPS_SAMPLED);
    data["num_env_steps_trained_total"] = counters_.at(zr::NUM_ENV_STEPS_TRAINED);
    data["batch_diagnostics"] = std::move(batch_stats);
    data["learner_diagnostics"] = std::move(learner_stats);
    // Copied rather than moved, because the debug line below still prints the fingerprint.
    data["weight_fingerprint"] = fingerprint;
    // The callback moves data out, so nothing after this call may read it.
    zorvan_core::emit_telemetry(
        "knackdrill", "training-step-diagnostics", [&] { return std::move(data); }, guard);

    logger()->debug("[ZorvanStride probe] training-step | env_steps={} agent_steps={} | sampled_total={} "
                    "trained_total={} | weight_fp={}",
                    env_steps, agent_steps, counters_.at(zr::NUM_ENV_STEPS_SAMPLED),
                    counters_.at(zr::NUM_ENV_STEPS_TRAINED), zorvan_core::py_str(fingerprint));
  });
}

}  // namespace zorvan_train::trainer
