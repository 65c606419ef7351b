/*
 * Maps an action space to a policy distribution and converts actions between environment values
 * and tensor rows. action_dist_for picks a distribution class, recursing through Tuple and Dict;
 * that class states its logit width and turns logits into a distribution object. Sampling,
 * log-probabilities and both value conversions share one column layout: sub-spaces in container
 * order, a Discrete part taking one column. The recursive helpers walk it with a position cursor
 * passed by pointer, so a part must advance the cursor by exactly its own width. Masks are
 * rearranged here to logit order but not applied.
 */
#include "zorvan_rl/distributions.h"

#include <cmath>

#include "zorvan_core/errors.h"

namespace zorvan_rl {

using zorvan_core::NdArray;
using zorvan_core::Space;
using zorvan_core::SpaceKind;
using zorvan_core::Value;

namespace {

constexpr double kLog2Pi = 1.8378770664093453;  // log(2π)

// Columns one action part occupies inside a composite action row.
int64_t part_width(const ActionDistClass& c) { return std::max<int64_t>(1, c.action_columns()); }

// Casts the other operand of a kl to the caller's own kind, because the formulas read that kind's
// private tensors. The result refers to `other` itself and lives no longer than it.
template <typename D>
const D& same_kind(const ActionDistribution& other, const char* name) {
  // The pointer form yields null on a mismatch, where the reference form would throw
  // std::bad_cast, so the error can name the expected distribution.
  auto* d = dynamic_cast<const D*>(&other);
  if (!d) throw zorvan_core::TypeError(std::string("kl needs two ") + name + " distributions");
  return *d;
}

class CategoricalClass final : public ActionDistClass {
 public:
  explicit CategoricalClass(int64_t n) : n_(n) {}
  std::unique_ptr<ActionDistribution> from_logits(const torch::Tensor& l) const override {
    return std::make_unique<Categorical>(l);
  }
  int64_t required_logits_dim() const override { return n_; }
  // Zero means that a batch of actions has no action axis: shape [B], not [B, 1]. Inside a
  // composite row part_width turns this 0 into one real column.
  int64_t action_columns() const override { return 0; }
  std::string name() const override { return "Categorical"; }

 private:
  int64_t n_;
};

// Logits of the sub-choices lie end to end, while an action holds one index per sub-choice: nvec
// {3, 2} needs 5 logits but 2 action columns.
class MultiCategoricalClass final : public ActionDistClass {
 public:
  explicit MultiCategoricalClass(std::vector<int64_t> nvec) : nvec_(std::move(nvec)) {}
  std::unique_ptr<ActionDistribution> from_logits(const torch::Tensor& l) const override {
    return std::make_unique<MultiCategorical>(l, nvec_);
  }
  int64_t required_logits_dim() const override {
    int64_t s = 0;
    for (auto n : nvec_) s += n;
    return s;
  }
  int64_t action_columns() const override { return static_cast<int64_t>(nvec_.size()); }
  std::string name() const override { return "MultiCategorical"; }

 private:
  std::vector<int64_t> nvec_;
};

class DiagGaussianClass final : public ActionDistClass {
 public:
  explicit DiagGaussianClass(int64_t d) : d_(d) {}
  std::unique_ptr<ActionDistribution> from_logits(const torch::Tensor& l) const override {
    return std::make_unique<DiagGaussian>(l);
  }
  // A mean and a log standard deviation per dimension, so 3 dimensions take 6 logits and still 3
  // action columns.
  int64_t required_logits_dim() const override { return 2 * d_; }
  int64_t action_columns() const override { return d_; }
  std::string name() const override { return "DiagGaussian"; }

 private:
  int64_t d_;
};

// Joins the parts of a Tuple or Dict space. A Discrete(4) next to a Box of 2 values needs 4 + 4 =
// 8 logits and 1 + 2 = 3 action columns.
class CompositeClass final : public ActionDistClass {
 public:
  explicit CompositeClass(std::vector<ActionDistClassPtr> parts) : parts_(std::move(parts)) {}
  std::unique_ptr<ActionDistribution> from_logits(const torch::Tensor& l) const override {
    return std::make_unique<CompositeDistribution>(l, parts_);
  }
  int64_t required_logits_dim() const override {
    int64_t s = 0;
    for (auto& p : parts_) s += p->required_logits_dim();
    return s;
  }
  int64_t action_columns() const override {
    int64_t s = 0;
    // Summing action_columns() directly would count a Discrete part as 0 and leave no room for its
    // index.
    for (auto& p : parts_) s += part_width(*p);
    return s;
  }
  std::string name() const override { return "Composite"; }

 private:
  std::vector<ActionDistClassPtr> parts_;
};

// Children in the container's own iteration order, Dict keys dropped; other kinds give an empty
// list. Logits, mask columns and action rows must agree on this order, so changing it in one place
// misaligns the others.
std::vector<zorvan_core::SpacePtr> sub_spaces(const Space& space) {
  std::vector<zorvan_core::SpacePtr> out;
  if (auto* t = dynamic_cast<const zorvan_core::TupleSpace*>(&space)) {
    out = t->spaces();
  } else if (auto* d = dynamic_cast<const zorvan_core::DictSpace*>(&space)) {
    for (auto& [k, s] : d->spaces()) out.push_back(s);
  }
  return out;
}

}  // namespace

// --- Categorical -------------------------------------------------------------
Categorical::Categorical(torch::Tensor logits)
    : logits_(std::move(logits)), log_probs_(torch::log_softmax(logits_, -1)) {}

torch::Tensor Categorical::sample(std::optional<torch::Generator> gen) const {
  auto probs = log_probs_.exp();
  // multinomial takes one or two dimensions, so logits are [N] or [B, N]. It returns a trailing
  // axis of size 1, which squeeze removes to give a scalar or [B].
  return torch::multinomial(probs, 1, false, gen ? c10::optional<at::Generator>(*gen) : c10::nullopt)
      .squeeze(-1);
}

torch::Tensor Categorical::deterministic_sample() const { return log_probs_.argmax(-1); }

torch::Tensor Categorical::logp(const torch::Tensor& actions) const {
  // gather needs int64 indices, and indices cut from a composite row arrive as float32.
  auto idx = actions.to(torch::kLong);
  // Equal dimension counts mean that the actions carry a trailing column: with log-probabilities
  // [32, 4], actions of [32, 1] become [32] here, the same as a plain batch.
  if (idx.dim() == log_probs_.dim()) idx = idx.squeeze(-1);
  return log_probs_.gather(-1, idx.unsqueeze(-1)).squeeze(-1);
}

torch::Tensor Categorical::entropy() const {
  // Masked logits are finite (FLOAT_MIN), so p * log p is 0, not NaN, there.
  return -(log_probs_.exp() * log_probs_).sum(-1);
}

// KL(this || other), weighted by this distribution's probabilities, so swapping the operands
// changes the result. For (0.5, 0.5) against (0.25, 0.75) it is 0.5·ln 2 + 0.5·ln(2/3) ≈ 0.144.
torch::Tensor Categorical::kl(const ActionDistribution& other) const {
  const auto& o = same_kind<Categorical>(other, "Categorical");
  return (log_probs_.exp() * (log_probs_ - o.log_probs_)).sum(-1);
}

// --- MultiCategorical --------------------------------------------------------
MultiCategorical::MultiCategorical(torch::Tensor logits, std::vector<int64_t> nvec)
    : logits_(std::move(logits)), nvec_(std::move(nvec)) {
  // Uses the members because the parameters have been moved from. The sizes must add up to the
  // width of the last axis, or torch throws.
  auto chunks = logits_.split_with_sizes(nvec_, -1);
  parts_.reserve(chunks.size());
  for (auto& c : chunks) parts_.emplace_back(c);
}

torch::Tensor MultiCategorical::sample(std::optional<torch::Generator> gen) const {
  std::vector<torch::Tensor> s;
  // The parts draw one after another from the same generator state, so their order decides what a
  // given seed produces.
  for (auto& p : parts_) s.push_back(p.sample(gen));
  return torch::stack(s, -1);
}

torch::Tensor MultiCategorical::deterministic_sample() const {
  std::vector<torch::Tensor> s;
  for (auto& p : parts_) s.push_back(p.deterministic_sample());
  return torch::stack(s, -1);
}

// The sub-choices are independent, so the joint log-probability is the sum over the parts. `total`
// starts undefined and takes its shape, type and device from the first term.
torch::Tensor MultiCategorical::logp(const torch::Tensor& actions) const {
  torch::Tensor total;
  for (size_t i = 0; i < parts_.size(); ++i) {
    auto lp = parts_[i].logp(actions.select(-1, static_cast<int64_t>(i)));
    total = total.defined() ? total + lp : lp;
  }
  return total;
}

torch::Tensor MultiCategorical::entropy() const {
  torch::Tensor total;
  for (auto& p : parts_) total = total.defined() ? total + p.entropy() : p.entropy();
  return total;
}

torch::Tensor MultiCategorical::kl(const ActionDistribution& other) const {
  const auto& o = same_kind<MultiCategorical>(other, "MultiCategorical");
  torch::Tensor total;
  for (size_t i = 0; i < parts_.size(); ++i) {
    // at() throws std::out_of_range when the other distribution has fewer parts.
    auto k = parts_[i].kl(o.parts_.at(i));
    total = total.defined() ? total + k : k;
  }
  return total;
}

// --- DiagGaussian ------------------------------------------------------------
DiagGaussian::DiagGaussian(torch::Tensor logits) : logits_(std::move(logits)) {
  // The first half is the mean, the second the log standard deviation: of 6 columns, 0 to 2 are
  // means and 3 to 5 log deviations.
  auto halves = logits_.chunk(2, -1);
  mean_ = halves[0];
  log_std_ = halves[1];
}

torch::Tensor DiagGaussian::sample(std::optional<torch::Generator> gen) const {
  // randn_like takes no generator here, so the seeded path spells out the size and options to get
  // noise of the same type and device as the mean.
  auto noise = gen ? torch::randn(mean_.sizes(), *gen, mean_.options()) : torch::randn_like(mean_);
  // Scaling outside noise keeps the sample differentiable with respect to mean and deviation when
  // autograd is on. exp makes the deviation positive even for negative logits.
  return mean_ + log_std_.exp() * noise;
}

torch::Tensor DiagGaussian::deterministic_sample() const { return mean_; }

torch::Tensor DiagGaussian::logp(const torch::Tensor& actions) const {
  // Lets a [B] batch match a [B, 1] mean. Without the reshape, broadcasting would pair each action
  // with each mean and give [B, B].
  auto a = actions.to(mean_.scalar_type()).reshape(mean_.sizes());
  auto z = (a - mean_) / log_std_.exp();
  // Log density summed over independent dimensions. At the mean with log deviation 0, a dimension
  // contributes -0.5 · 1.8379 ≈ -0.919.
  return (-0.5 * z * z - log_std_ - 0.5 * kLog2Pi).sum(-1);
}

// Independent of the mean. A dimension with log deviation 0 gives 0.5 · 2.8379 ≈ 1.419; narrow
// deviations make the result negative.
torch::Tensor DiagGaussian::entropy() const { return (log_std_ + 0.5 * (kLog2Pi + 1.0)).sum(-1); }

torch::Tensor DiagGaussian::kl(const ActionDistribution& other) const {
  const auto& o = same_kind<DiagGaussian>(other, "DiagGaussian");
  auto var = (2 * log_std_).exp();
  auto ovar = (2 * o.log_std_).exp();
  auto d = mean_ - o.mean_;
  // Closed form of KL(this || other) per dimension. With both deviations 1 and means 1 apart: 0 +
  // (1 + 1) / 2 - 0.5 = 0.5.
  return (o.log_std_ - log_std_ + (var + d * d) / (2 * ovar) - 0.5).sum(-1);
}

// --- Composite ---------------------------------------------------------------
CompositeDistribution::CompositeDistribution(torch::Tensor logits,
                                             std::vector<ActionDistClassPtr> parts)
    : logits_(std::move(logits)), classes_(std::move(parts)) {
  std::vector<int64_t> sizes;
  for (auto& c : classes_) sizes.push_back(c->required_logits_dim());
  auto chunks = logits_.split_with_sizes(sizes, -1);
  // Slice i goes to class i, so the logits must follow the order of the parts. A nested composite
  // splits its own slice again.
  for (size_t i = 0; i < classes_.size(); ++i) parts_.push_back(classes_[i]->from_logits(chunks[i]));
}

torch::Tensor CompositeDistribution::join(const std::vector<torch::Tensor>& part_actions) const {
  std::vector<torch::Tensor> cols;
  for (size_t i = 0; i < part_actions.size(); ++i) {
    // cat needs a common type for indices and real values. float32 holds whole numbers exactly up
    // to 2^24, which bounds the indices that survive the trip.
    auto a = part_actions[i].to(torch::kFloat32);
    // A Discrete part samples as [B] and needs a column axis: [32] becomes [32, 1] and joins a
    // [32, 2] Box part as [32, 3].
    if (classes_[i]->action_columns() == 0) a = a.unsqueeze(-1);
    cols.push_back(a);
  }
  return torch::cat(cols, -1);
}

torch::Tensor CompositeDistribution::sample(std::optional<torch::Generator> gen) const {
  std::vector<torch::Tensor> s;
  for (auto& p : parts_) s.push_back(p->sample(gen));
  return join(s);
}

torch::Tensor CompositeDistribution::deterministic_sample() const {
  std::vector<torch::Tensor> s;
  for (auto& p : parts_) s.push_back(p->deterministic_sample());
  return join(s);
}

torch::Tensor CompositeDistribution::logp(const torch::Tensor& actions) const {
  // A 1-D tensor is read as a batch of one-column actions, not as a single wide row.
  auto a = actions.dim() == 1 ? actions.unsqueeze(-1) : actions;
  std::vector<int64_t> widths;
  for (auto& c : classes_) widths.push_back(part_width(*c));
  auto cols = a.split_with_sizes(widths, -1);
  torch::Tensor total;
  for (size_t i = 0; i < parts_.size(); ++i) {
    // Undoes the unsqueeze of join, so a Discrete part gets [B] again while wider parts keep their
    // columns.
    auto pa = classes_[i]->action_columns() == 0 ? cols[i].squeeze(-1) : cols[i];
    auto lp = parts_[i]->logp(pa);
    total = total.defined() ? total + lp : lp;
  }
  return total;
}

torch::Tensor CompositeDistribution::entropy() const {
  torch::Tensor total;
  for (auto& p : parts_) total = total.defined() ? total + p->entropy() : p->entropy();
  return total;
}

torch::Tensor CompositeDistribution::kl(const ActionDistribution& other) const {
  const auto& o = same_kind<CompositeDistribution>(other, "Composite");
  // Must precede the loop, which indexes the other's parts unchecked. Whether the kinds match part
  // by part is left to each part's own kl.
  if (o.parts_.size() != parts_.size()) throw zorvan_core::ValueError("kl: composite layouts differ");
  torch::Tensor total;
  for (size_t i = 0; i < parts_.size(); ++i) {
    auto k = parts_[i]->kl(*o.parts_[i]);
    total = total.defined() ? total + k : k;
  }
  return total;
}

// --- classes per space -------------------------------------------------------
ActionDistClassPtr action_dist_for(const Space& space) {
  // The static_casts below rely on kind() naming the concrete class; a new kind needs its own case
  // here and in the conversion switches further down.
  switch (space.kind()) {
    case SpaceKind::Discrete:
      return std::make_shared<CategoricalClass>(static_cast<const zorvan_core::Discrete&>(space).n());
    case SpaceKind::MultiDiscrete:
      return std::make_shared<MultiCategoricalClass>(
          static_cast<const zorvan_core::MultiDiscrete&>(space).nvec());
    case SpaceKind::Box:
      return std::make_shared<DiagGaussianClass>(space.flat_dim());
    case SpaceKind::Tuple:
    case SpaceKind::Dict: {
      std::vector<ActionDistClassPtr> parts;
      for (auto& s : sub_spaces(space)) parts.push_back(action_dist_for(*s));
      return std::make_shared<CompositeClass>(std::move(parts));
    }
    default:
      throw zorvan_core::NotImplementedError("No action distribution for action space " +
                                             space.to_string());
  }
}

int64_t required_logits_dim(const Space& space) { return action_dist_for(space)->required_logits_dim(); }

namespace {

// Appends per-logit mask columns for `space` from the flat mask columns
// starting at `*flat_pos`.
void mask_columns(const Space& space, const torch::Tensor& mask, int64_t* flat_pos,
                  std::vector<torch::Tensor>& out) {
  switch (space.kind()) {
    case SpaceKind::Box: {
      int64_t d = space.flat_dim();
      // A Box has d flat mask entries but 2 · d logits. Its entries are skipped and ones written
      // instead, leaving means and log deviations unmasked.
      out.push_back(torch::ones({mask.size(0), 2 * d}, mask.options()));
      *flat_pos += d;
      return;
    }
    case SpaceKind::Tuple:
    case SpaceKind::Dict:
      for (auto& s : sub_spaces(space)) mask_columns(*s, mask, flat_pos, out);
      return;
    default: {
      int64_t d = space.flat_dim();
      // Discrete kinds have one flat entry per logit, so their columns pass through unchanged.
      out.push_back(mask.narrow(1, *flat_pos, d));
      *flat_pos += d;
    }
  }
}

}  // namespace

torch::Tensor mask_to_logit_layout(const Space& space, const torch::Tensor& mask) {
  int64_t logits = required_logits_dim(space);
  auto m = mask.dim() == 1 ? mask.unsqueeze(0) : mask;
  // Already in logit order, so the caller's tensor is returned as it came, 1-D or batched.
  if (m.size(-1) == logits) return mask;
  if (m.size(-1) != space.flat_dim())
    throw zorvan_core::ValueError("action mask has " + std::to_string(m.size(-1)) +
                                  " entries; the action space " + space.to_string() + " needs " +
                                  std::to_string(space.flat_dim()));
  std::vector<torch::Tensor> cols;
  int64_t pos = 0;
  // For a Tuple of Discrete(4) and a Box of 2 values, a 6-entry mask becomes 8: four entries
  // copied, two skipped, four ones added.
  mask_columns(space, m, &pos, cols);
  auto out = torch::cat(cols, 1);
  return mask.dim() == 1 ? out.squeeze(0) : out;
}

// --- action conversions ------------------------------------------------------
namespace {

int64_t int_of(const Value& v) {
  if (v.is_array()) return v.as_array().get_int(0);
  // The cast drops the fraction, so 2.9 gives 2, unlike the rounding in part_from_row.
  if (v.is_double()) return static_cast<int64_t>(v.as_double());
  return v.as_int();
}

// Reads one action part from `row` (float64 values of the composite layout)
// starting at `*pos`.
Value part_from_row(const Space& space, const double* row, int64_t* pos) {
  switch (space.kind()) {
    case SpaceKind::Discrete: {
      auto& d = static_cast<const zorvan_core::Discrete&>(space);
      // Rows hold zero-based indices and the space's start is added back: with start 5, a stored
      // 2.0 becomes 7. Rounding absorbs float error in the column.
      return Value(d.start() + static_cast<int64_t>(std::llround(row[(*pos)++])));
    }
    case SpaceKind::MultiDiscrete: {
      auto& md = static_cast<const zorvan_core::MultiDiscrete&>(space);
      NdArray a(md.dtype(), {static_cast<int64_t>(md.nvec().size())});
      for (size_t i = 0; i < md.nvec().size(); ++i) a.set(i, std::llround(row[(*pos)++]));
      return Value(std::move(a));
    }
    case SpaceKind::Box: {
      auto& b = static_cast<const zorvan_core::Box&>(space);
      NdArray a(b.dtype(), b.shape());
      for (int64_t i = 0; i < a.size(); ++i) {
        double x = row[(*pos)++];
        // Bounds apply per element, and an infinite one is skipped: with low 0 and high infinity,
        // -0.3 becomes 0 and 7.2 stays.
        double lo = b.low().get(i), hi = b.high().get(i);
        // Envs get actions inside their bounds; the unclipped sample stays in the batch.
        if (std::isfinite(lo) && x < lo) x = lo;
        if (std::isfinite(hi) && x > hi) x = hi;
        a.set(i, x);
      }
      return Value(std::move(a));
    }
    case SpaceKind::Tuple: {
      zorvan_core::Tuple t;
      for (auto& s : sub_spaces(space)) t.items.push_back(part_from_row(*s, row, pos));
      return Value(std::move(t));
    }
    case SpaceKind::Dict: {
      zorvan_core::Dict d;
      for (auto& [k, s] : static_cast<const zorvan_core::DictSpace&>(space).spaces())
        d.set(k, part_from_row(*s, row, pos));
      return Value(std::move(d));
    }
    default:
      throw zorvan_core::NotImplementedError("No action layout for " + space.to_string());
  }
}

// Inverse of part_from_row, writing the same columns in the same order. Box values go in
// unclipped, so an out-of-bounds action is stored as given.
void part_to_row(const Space& space, const Value& v, double* row, int64_t* pos) {
  switch (space.kind()) {
    case SpaceKind::Discrete:
      row[(*pos)++] = static_cast<double>(int_of(v) - static_cast<const zorvan_core::Discrete&>(space).start());
      return;
    case SpaceKind::MultiDiscrete:
    case SpaceKind::Box: {
      int64_t n = space.kind() == SpaceKind::Box
                      ? space.flat_dim()
                      : static_cast<int64_t>(static_cast<const zorvan_core::MultiDiscrete&>(space).nvec().size());
      if (v.is_array()) {
        const auto& a = v.as_array();
        // Compares the element count, not the shape; the values are then copied in flat order.
        if (a.size() != n)
          throw zorvan_core::ValueError("action " + std::to_string(a.size()) + " values; " +
                                        space.to_string() + " needs " + std::to_string(n));
        for (int64_t i = 0; i < n; ++i) row[(*pos)++] = a.get(i);
      } else if (v.is_sequence()) {
        const auto& items = v.items();
        if (static_cast<int64_t>(items.size()) != n)
          throw zorvan_core::ValueError("action has the wrong length for " + space.to_string());
        for (auto& x : items) row[(*pos)++] = x.as_double();
      } else if (n == 1 && v.is_number()) {
        row[(*pos)++] = v.as_double();
      } else {
        throw zorvan_core::TypeError("action of kind " + std::string(v.kind_name()) + " for " +
                                     space.to_string());
      }
      return;
    }
    case SpaceKind::Tuple: {
      auto subs = sub_spaces(space);
      const auto& items = v.items();
      // Checked before the loop, which indexes the items by sub-space position.
      if (items.size() != subs.size()) throw zorvan_core::ValueError("tuple action has the wrong length");
      for (size_t i = 0; i < subs.size(); ++i) part_to_row(*subs[i], items[i], row, pos);
      return;
    }
    case SpaceKind::Dict:
      // Walks the space's keys, not the action's, so columns land in the right place whatever
      // order the action lists its keys in.
      for (auto& [k, s] : static_cast<const zorvan_core::DictSpace&>(space).spaces())
        part_to_row(*s, v.at(k), row, pos);
      return;
    default:
      throw zorvan_core::NotImplementedError("No action layout for " + space.to_string());
  }
}

}  // namespace

Value action_to_value(const Space& space, const torch::Tensor& actions, int64_t row) {
  // A 0-dim tensor is a single Discrete-style action and cannot be indexed, so `row` is ignored
  // for it.
  auto r = actions.dim() == 0 ? actions : actions[row];
  // The raw pointer below needs packed float64 values in CPU memory. This step converts type and
  // layout but not device, and `flat` must outlive the reads through `p`.
  auto flat = r.to(torch::kFloat64).contiguous().reshape({-1});
  const double* p = flat.data_ptr<double>();
  int64_t pos = 0;
  return part_from_row(space, p, &pos);
}

void write_action(const Space& space, const Value& action, torch::Tensor& actions, int64_t row) {
  auto cls = action_dist_for(space);
  int64_t width = part_width(*cls);
  std::vector<double> buf(static_cast<size_t>(width));
  int64_t pos = 0;
  // The buffer is filled completely before `actions` is touched, so a malformed action throws and
  // leaves the row as it was.
  part_to_row(space, action, buf.data(), &pos);
  // from_blob borrows `buf` without owning it, so the values must be copied into `actions` before
  // this function returns.
  auto src = torch::from_blob(buf.data(), {width}, torch::kFloat64).to(actions.scalar_type());
  if (actions.dim() == 1)
    actions[row] = src[0];
  else
    actions[row].copy_(src);
}

torch::Tensor actions_to_tensor(const Space& space, const std::vector<Value>& actions) {
  auto cls = action_dist_for(space);
  auto n = static_cast<int64_t>(actions.size());
  torch::Tensor out;
  // Shapes and types follow what logp accepts: [n] for Discrete, [n, columns] otherwise, int64 for
  // pure indices and float32 where real values may occur. An empty list gives a tensor with zero
  // rows.
  if (space.kind() == SpaceKind::Discrete)
    out = torch::zeros({n}, torch::kLong);
  else if (space.kind() == SpaceKind::MultiDiscrete)
    out = torch::zeros({n, cls->action_columns()}, torch::kLong);
  else
    out = torch::zeros({n, cls->action_columns()}, torch::kFloat32);
  for (int64_t i = 0; i < n; ++i) write_action(space, actions[static_cast<size_t>(i)], out, i);
  return out;
}

}  // namespace zorvan_rl
