/*
 * Holds experience as an ordered list of named columns with a parallel list of infos, and cuts,
 * shuffles, joins and normalises them. Setting a column or the infos checks its row count against
 * what is already there. Slicing and selecting apply the same rows to the columns and the infos,
 * so one index keeps meaning one step; shuffling and minibatches build on these two. Multi-agent
 * batches keep one such batch per policy id and carry a separate environment step count.
 */
#include "zorvan_rl/sample_batch.h"

#include <algorithm>

#include "zorvan_core/errors.h"

namespace zorvan_rl {

namespace {

// Applies f to a lone tensor or to each map entry, keeping the form and the keys, so callers need
// not treat masked observations separately.
TensorStruct map_struct(const TensorStruct& s, const std::function<torch::Tensor(const torch::Tensor&)>& f) {
  if (s.is_tensor()) return TensorStruct(f(s.tensor()));
  TensorMap m;
  for (auto& [k, t] : s.dict()) m[k] = f(t);
  return TensorStruct(std::move(m));
}

}  // namespace

// The first column with rows speaks for the batch, relying on the checks in set(). Infos count
// only when no column has rows.
int64_t SampleBatch::count() const {
  for (auto& [name, col] : columns_) {
    int64_t r = col.rows();
    if (r > 0) return r;
  }
  return static_cast<int64_t>(infos_.size());
}

bool SampleBatch::has(const std::string& column) const {
  for (auto& [name, col] : columns_)
    if (name == column) return true;
  return false;
}

std::vector<std::string> SampleBatch::columns() const {
  std::vector<std::string> out;
  for (auto& [name, col] : columns_) out.push_back(name);
  return out;
}

const TensorStruct& SampleBatch::get_struct(const std::string& column) const {
  for (auto& [name, col] : columns_)
    if (name == column) return col;
  throw zorvan_core::KeyError("SampleBatch has no column '" + column + "'");
}

TensorStruct& SampleBatch::get_struct(const std::string& column) {
  for (auto& [name, col] : columns_)
    if (name == column) return col;
  throw zorvan_core::KeyError("SampleBatch has no column '" + column + "'");
}

const torch::Tensor& SampleBatch::get(const std::string& column) const {
  const auto& s = get_struct(column);
  if (!s.is_tensor())
    throw zorvan_core::TypeError("SampleBatch column '" + column + "' is a map of tensors");
  return s.tensor();
}

// An undefined tensor stands for both a missing column and one that holds a map, so callers test
// defined() where get() would throw.
torch::Tensor SampleBatch::get_or_undefined(const std::string& column) const {
  for (auto& [name, col] : columns_)
    if (name == column && col.is_tensor()) return col.tensor();
  return {};
}

// The reference count comes from the first other column that has rows, else from the infos. With
// "rewards" at 4 rows, a 5-row "obs" is refused, and so is an undefined tensor, which counts 0. If
// nothing else has rows, any count passes.
void SampleBatch::check_rows(const std::string& column, int64_t rows) const {
  // Replacing the only column may change the row count.
  int64_t n = 0;
  for (auto& [name, col] : columns_) {
    if (name == column) continue;
    n = col.rows();
    if (n > 0) break;
  }
  if (n == 0 && !infos_.empty()) n = static_cast<int64_t>(infos_.size());
  if (n > 0 && rows != n)
    throw zorvan_core::ValueError("SampleBatch column '" + column + "' has " + std::to_string(rows) +
                                  " rows; the batch has " + std::to_string(n));
}

void SampleBatch::set(const std::string& column, TensorStruct value) {
  // Checked before anything changes and before value is moved from, so a refused column leaves the
  // batch as it was.
  check_rows(column, value.rows());
  for (auto& [name, col] : columns_) {
    if (name == column) {
      // Replacing in place keeps the column's position; new names go to the end.
      col = std::move(value);
      return;
    }
  }
  columns_.emplace_back(column, std::move(value));
}

bool SampleBatch::erase(const std::string& column) {
  auto it = std::find_if(columns_.begin(), columns_.end(), [&](auto& p) { return p.first == column; });
  if (it == columns_.end()) return false;
  columns_.erase(it);
  return true;
}

void SampleBatch::set_infos(std::vector<zorvan_core::Value> infos) {
  int64_t n = 0;
  for (auto& [name, col] : columns_) {
    n = col.rows();
    if (n > 0) break;
  }
  // An empty list passes whatever the row count and clears the infos.
  if (n > 0 && !infos.empty() && static_cast<int64_t>(infos.size()) != n)
    throw zorvan_core::ValueError("SampleBatch infos have " + std::to_string(infos.size()) +
                                  " rows; the batch has " + std::to_string(n));
  infos_ = std::move(infos);
}

SampleBatch SampleBatch::slice(int64_t start, int64_t end) const {
  SampleBatch out;
  int64_t n = count();
  // Out-of-range bounds are clamped, and a negative start means 0, not an offset from the end.
  // With 5 rows, (3, 9) gives rows 3 and 4, and (4, 2) gives an empty batch because end is raised
  // to start.
  start = std::clamp<int64_t>(start, 0, n);
  end = std::clamp<int64_t>(end, start, n);
  // Tensor slices are views, so an in-place write to a slice also changes the source batch.
  for (auto& [name, col] : columns_)
    out.columns_.emplace_back(name, map_struct(col, [&](const torch::Tensor& t) { return t.slice(0, start, end); }));
  if (!infos_.empty()) out.infos_.assign(infos_.begin() + start, infos_.begin() + end);
  return out;
}

// Unlike slice(), this copies the chosen rows. The index may repeat or reorder rows.
SampleBatch SampleBatch::select(const torch::Tensor& index) const {
  SampleBatch out;
  auto idx = index.to(torch::kLong);
  for (auto& [name, col] : columns_)
    out.columns_.emplace_back(name, map_struct(col, [&](const torch::Tensor& t) { return t.index_select(0, idx); }));
  if (!infos_.empty()) {
    // The accessor needs a one-dimensional CPU index; the conversion above settles only the dtype.
    // at() throws on a position outside the infos.
    auto acc = idx.accessor<int64_t, 1>();
    out.infos_.reserve(static_cast<size_t>(idx.size(0)));
    for (int64_t i = 0; i < idx.size(0); ++i) out.infos_.push_back(infos_.at(static_cast<size_t>(acc[i])));
  }
  return out;
}

SampleBatch SampleBatch::shuffled(torch::Generator generator) const {
  // One permutation serves the columns and the infos, so rows stay matched. The generator is a
  // handle, so drawing from it advances the caller's random state.
  auto perm = torch::randperm(count(), generator, torch::TensorOptions().dtype(torch::kLong));
  return select(perm);
}

MultiAgentBatch SampleBatch::as_multi_agent() const {
  // Each row is counted as one environment step here.
  return MultiAgentBatch({{"default_policy", *this}}, count());
}

// --- MultiAgentBatch ---------------------------------------------------------
MultiAgentBatch::MultiAgentBatch(PolicyBatches policy_batches, int64_t env_steps)
    : policy_batches_(std::move(policy_batches)), env_steps_(env_steps) {}

const SampleBatch* MultiAgentBatch::find(const std::string& policy_id) const {
  for (auto& [id, b] : policy_batches_)
    if (id == policy_id) return &b;
  return nullptr;
}

SampleBatch* MultiAgentBatch::find(const std::string& policy_id) {
  for (auto& [id, b] : policy_batches_)
    if (id == policy_id) return &b;
  return nullptr;
}

void MultiAgentBatch::set(const std::string& policy_id, SampleBatch batch) {
  if (auto* b = find(policy_id)) {
    *b = std::move(batch);
    return;
  }
  policy_batches_.emplace_back(policy_id, std::move(batch));
}

// Sums rows over policies, so policies with 4 and 6 rows give 10 whatever env_steps_ says.
int64_t MultiAgentBatch::agent_steps() const {
  int64_t n = 0;
  for (auto& [id, b] : policy_batches_) n += b.count();
  return n;
}

// --- concat ------------------------------------------------------------------
SampleBatch concat_samples(const std::vector<SampleBatch>& batches) {
  // Empty batches are dropped first, so they need not have the same columns. The pointers refer
  // into the argument, which outlives them.
  std::vector<const SampleBatch*> parts;
  for (auto& b : batches)
    if (!b.empty()) parts.push_back(&b);
  if (parts.empty()) return {};
  if (parts.size() == 1) return *parts[0];
  SampleBatch out;
  const auto columns = parts[0]->columns();
  // This pass finds columns the first part lacks; the has() check below finds columns a later part
  // lacks. Column order may differ between parts, and the result follows the first.
  for (auto* p : parts)
    for (auto& c : p->columns())
      if (std::find(columns.begin(), columns.end(), c) == columns.end())
        throw zorvan_core::ValueError("concat_samples: column '" + c + "' is not in every batch");
  for (const auto& c : columns) {
    const auto& first = parts[0]->get_struct(c);
    std::vector<const TensorStruct*> cols;
    for (auto* p : parts) {
      if (!p->has(c)) throw zorvan_core::ValueError("concat_samples: column '" + c + "' is not in every batch");
      cols.push_back(&p->get_struct(c));
    }
    if (first.is_tensor()) {
      std::vector<torch::Tensor> ts;
      for (auto* s : cols) ts.push_back(s->tensor());
      out.set(c, torch::cat(ts, 0));
    } else {
      TensorMap m;
      // The first part's map decides which keys are joined, and the other parts must hold them.
      for (auto& [k, t] : first.dict()) {
        std::vector<torch::Tensor> ts;
        for (auto* s : cols) {
          if (!s->contains(k))
            throw zorvan_core::ValueError("concat_samples: column '" + c + "' lacks '" + k + "' in a batch");
          ts.push_back(s->at(k));
        }
        m[k] = torch::cat(ts, 0);
      }
      out.set(c, TensorStruct(std::move(m)));
    }
  }
  bool any_infos = false;
  for (auto* p : parts) any_infos = any_infos || !p->infos().empty();
  if (any_infos) {
    std::vector<zorvan_core::Value> infos;
    for (auto* p : parts) {
      // Parts without infos are padded with empty dicts to keep rows aligned: 3 rows without infos
      // followed by 2 with them give 5 entries, the first three empty.
      if (p->infos().empty())
        infos.insert(infos.end(), static_cast<size_t>(p->count()), zorvan_core::Value::dict());
      else
        infos.insert(infos.end(), p->infos().begin(), p->infos().end());
    }
    out.set_infos(std::move(infos));
  }
  return out;
}

MultiAgentBatch concat_samples(const std::vector<MultiAgentBatch>& batches) {
  // The map sorts by id, so this list preserves the order in which policies first appear. A policy
  // may be absent from some of the batches.
  std::vector<std::string> order;
  std::map<std::string, std::vector<SampleBatch>> per;
  int64_t env_steps = 0;
  for (auto& mb : batches) {
    env_steps += mb.env_steps();
    for (auto& [id, b] : mb.policy_batches()) {
      if (!per.count(id)) order.push_back(id);
      per[id].push_back(b);
    }
  }
  MultiAgentBatch out;
  for (auto& id : order) out.set(id, concat_samples(per[id]));
  out.set_env_steps(env_steps);
  return out;
}

std::vector<SampleBatch> minibatches(const SampleBatch& batch, int64_t minibatch_size, bool shuffle,
                                     std::optional<torch::Generator> generator) {
  int64_t n = batch.count();
  if (n == 0) return {};
  // Shuffling once before cutting puts each row in exactly one minibatch. Without a generator,
  // torch's global CPU generator is used.
  SampleBatch source = shuffle ? batch.shuffled(generator ? *generator : at::detail::getDefaultCPUGenerator())
                               : batch;
  // A size of zero or less means no splitting; the single batch returned is still shuffled if that
  // was asked for.
  if (minibatch_size <= 0 || minibatch_size >= n) return {source};
  std::vector<SampleBatch> out;
  // The last piece keeps the remainder: 10 rows at size 4 give 4, 4 and 2.
  for (int64_t s = 0; s < n; s += minibatch_size) out.push_back(source.slice(s, std::min(n, s + minibatch_size)));
  return out;
}

void standardize_fields(SampleBatch& batch, const std::vector<std::string>& fields) {
  for (auto& f : fields) {
    if (!batch.has(f)) continue;
    // Statistics are taken in float64 over all elements of the field. Missing fields are skipped,
    // but a map column makes get() throw TypeError.
    auto x = batch.get(f).to(torch::kFloat64);
    if (x.numel() == 0) continue;
    auto mean = x.mean();
    // The population form gives 0 for a single element, where the unbiased one would divide by
    // zero. The floor then keeps the division finite, so a constant field becomes zeros; [1, 2, 3]
    // becomes about [-1.22, 0, 1.22].
    auto std = x.std(/*unbiased=*/false).clamp_min(1e-4);
    batch.set(f, ((x - mean) / std).to(torch::kFloat32));
  }
}

void standardize_fields(MultiAgentBatch& batch, const std::vector<std::string>& fields) {
  // Each policy is normalised with its own mean and deviation, not with pooled ones.
  for (auto& [id, b] : batch.policy_batches()) standardize_fields(b, fields);
}

}  // namespace zorvan_rl
