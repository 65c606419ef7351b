/*
 * Computes the PPO loss of a minibatch and its gradients by hand over a fused actor-critic, then
 * clips the gradients and takes the Adam step. Rows come either straight from a batch or, by
 * index, from one that load_batch converted beforehand; both ways meet in loss_and_gradients.
 * There the actor runs on the calling thread while the critic may run on a helper, which works
 * from a slot holding its own copy of inputs and weights. The passes leave the gradients' sums of
 * squares for clip_gradients, so the order per minibatch is loss, clip, step.
 */
#include "zorvan_rl/fused_learner.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "zorvan_rl/fused_kernels.h"
#include "zorvan_rl/threading.h"

namespace zorvan_rl {

namespace {

constexpr float kHalfLog2Pi = static_cast<float>(0.5 * 1.8378770664093453);

// A [rows] or [rows, cols] float32 column, contiguous; undefined when the
// element count differs.
torch::Tensor float_column(const torch::Tensor& t, int64_t count) {
  // A contiguous float32 column comes back without a copy and shares the caller's memory, which is
  // why Columns keeps the tensor beside the raw pointer taken from it.
  if (!t.defined() || t.numel() != count) return {};
  auto c = t.scalar_type() == torch::kFloat32 ? t : t.to(torch::kFloat32);
  return c.contiguous();
}

// log-softmax of n logits into lp and the probabilities into p, in float
// as libtorch's kernel computes it.
inline void log_softmax(const float* z, int64_t n, float* lp, float* p) {
  // Taking the maximum off first makes the largest exponent 0, so exp cannot overflow and the sum
  // is at least 1: logits 1000 and 1000 give s = 2 and log-probabilities of about -0.693. There
  // must be at least one logit.
  float mx = z[0];
  for (int64_t j = 1; j < n; ++j) mx = std::max(mx, z[j]);
  float s = 0.0f;
  for (int64_t j = 0; j < n; ++j) {
    const float e = std::exp(z[j] - mx);
    p[j] = e;
    s += e;
  }
  const float lse = std::log(s);
  const float inv = 1.0f / s;
  for (int64_t j = 0; j < n; ++j) {
    lp[j] = (z[j] - mx) - lse;
    p[j] *= inv;
  }
}

}  // namespace

// The initialisers of squares_ and marks_ read net_, so net_ has to be declared before them in the
// class. Each thread gets its own critic run and squares in copies_. The helper is made last,
// because its callback uses the slots and copies filled above it.
FusedPPOUpdate::FusedPPOUpdate(std::unique_ptr<FusedActorCritic> net, int threads)
    : net_(std::move(net)), squares_(net_->params().size(), 0.0), marks_(net_->params().size()) {
  // A thread count of 0 or less takes the configured one. When the result is 1 there is no helper,
  // and the critic runs on the calling thread after the actor.
  const int n = std::clamp(threads > 0 ? threads : configure_threads().fused_learner_threads, 1, kMaxUpdateThreads);
  for (int i = 0; i < n; ++i) {
    copies_[i].run = net_->critic_run();
    copies_[i].squares.assign(net_->params().size(), 0.0);
  }
  if (n > 1) {
    for (auto& slot : slots_) slot.weights = net_->critic_weights();
    helper_ = std::make_unique<JobHelper>(&FusedPPOUpdate::run_critic_job, this);
  }
}

FusedPPOUpdate::~FusedPPOUpdate() = default;

// Returns false at the first column that is absent or does not fit, which can leave c part-filled;
// load_batch therefore drops its columns on failure. On success the pointers in c lead into the
// held tensors and into store, so both must outlive their use and store must not be refilled
// meanwhile.
bool FusedPPOUpdate::read_columns(const SampleBatch& mb, const PPOLearnerHyperparameters& hp, Converted& store,
                                  Columns& c) const {
  auto& actions = store.actions;
  auto& in = c.in;
  if (!mb.has(SampleBatch::OBS) || !net_->read_inputs(mb.get_struct(SampleBatch::OBS), in)) return false;
  const int64_t B = in.rows, L = net_->logits_dim();
  if (B == 0) return false;
  if (!mb.has(SampleBatch::ACTIONS) || !mb.has(SampleBatch::ACTION_LOGP) || !mb.has(SampleBatch::ADVANTAGES))
    return false;
  if (!net_->read_actions(mb.get(SampleBatch::ACTIONS), B, actions)) return false;
  c.old_logp_hold = float_column(mb.get(SampleBatch::ACTION_LOGP), B);
  c.adv_hold = float_column(mb.get(SampleBatch::ADVANTAGES), B);
  if (!c.old_logp_hold.defined() || !c.adv_hold.defined()) return false;
  // c may still hold an earlier batch, so the optional columns are cleared before the settings
  // decide whether they are read.
  c.targets_hold = torch::Tensor();
  c.prev_hold = torch::Tensor();
  if (hp.use_critic) {
    if (!mb.has(SampleBatch::VALUE_TARGETS)) return false;
    c.targets_hold = float_column(mb.get(SampleBatch::VALUE_TARGETS), B);
    if (!c.targets_hold.defined()) return false;
  }
  // Without the old distribution inputs the KL term is switched off for this batch, whereas a
  // column that is there with the wrong element count makes the read fail.
  c.use_kl = hp.use_kl_loss && mb.has(SampleBatch::ACTION_DIST_INPUTS);
  if (c.use_kl) {
    c.prev_hold = float_column(mb.get(SampleBatch::ACTION_DIST_INPUTS), B * L);
    if (!c.prev_hold.defined()) return false;
  }
  c.rows = B;
  c.actions = actions.data();
  c.old_logp = c.old_logp_hold.data_ptr<float>();
  c.adv = c.adv_hold.data_ptr<float>();
  c.targets = hp.use_critic ? c.targets_hold.data_ptr<float>() : nullptr;
  c.prev = c.use_kl ? c.prev_hold.data_ptr<float>() : nullptr;
  c.prev_lp = c.prev_p = nullptr;
  // The old policy's log-probabilities do not change during an update, so they are worked out once
  // here and later gathered by row. Only the categorical segments' entries are filled; the other
  // entries are gathered along but not read.
  if (c.use_kl) {
    store.prev_lp.resize(static_cast<size_t>(B * L));
    store.prev_p.resize(static_cast<size_t>(B * L));
    for (int64_t r = 0; r < B; ++r)
      for (const auto& s : net_->segments())
        if (s.kind == FusedSegment::Categorical) {
          const int64_t at = r * L + s.logit_offset;
          log_softmax(c.prev + at, s.size, store.prev_lp.data() + at, store.prev_p.data() + at);
        }
    c.prev_lp = store.prev_lp.data();
    c.prev_p = store.prev_p.data();
  }
  return true;
}

bool FusedPPOUpdate::compute_loss_and_gradients(const SampleBatch& mb, const PPOLearnerHyperparameters& hp,
                                                double kl_coeff, FusedLossTerms& out) {
  Columns c;
  if (!read_columns(mb, hp, single_, c)) return false;
  loss_and_gradients(c, hp, kl_coeff, out);
  return true;
}

// The loaded batch has its own store, apart from the one compute_loss_and_gradients fills, so a
// direct call in between does not overwrite it.
bool FusedPPOUpdate::load_batch(const SampleBatch& batch, const PPOLearnerHyperparameters& hp) {
  if (read_columns(batch, hp, full_store_, full_)) return true;
  release_batch();
  return false;
}

// Drops the held tensors and the pointers but leaves full_store_ its memory for the next load.
// Another load_batch has to succeed before minibatch_loss_and_gradients is called again.
void FusedPPOUpdate::release_batch() { full_ = Columns{}; }

namespace {

// dst row i = src row index[i], rows of `width` elements. Rows are a few
// elements wide: plain loops, not a memcpy call per row.
template <typename T>
void gather_rows(const T* src, int64_t width, const int64_t* index, int64_t count, T* dst) {
  if (width == 1) {
    for (int64_t i = 0; i < count; ++i) dst[i] = src[index[i]];
    return;
  }
  // With width 3 and index {4, 1}, elements 12 to 14 of src land in dst 0 to 2 and elements 3 to 5
  // in dst 3 to 5. Indices are not range-checked, and repeated ones simply copy the row again.
  for (int64_t i = 0; i < count; ++i) {
    const T* row = src + index[i] * width;
    T* out = dst + i * width;
    for (int64_t j = 0; j < width; ++j) out[j] = row[j];
  }
}

template <typename T>
T* sized(std::vector<T>& v, int64_t n) {
  // Grows but never shrinks, so the vector can be longer than n with old values past it: callers
  // go by their own row count, not by size(). The pointer holds until the next growth.
  if (static_cast<int64_t>(v.size()) < n) v.resize(static_cast<size_t>(n));
  return v.data();
}

}  // namespace

// Packs the chosen rows of the loaded batch into the part_ buffers, so that the loss code sees
// contiguous rows just as in a direct call. The loss is a mean over count rows, so count must be
// above zero. The buffers are reused by the next call.
void FusedPPOUpdate::minibatch_loss_and_gradients(const int64_t* index, int64_t count,
                                                  const PPOLearnerHyperparameters& hp, double kl_coeff,
                                                  FusedLossTerms& out) {
  const Columns& f = full_;
  Columns& c = part_;
  const int64_t d = net_->obs_dim(), L = net_->logits_dim(), A = net_->action_columns();
  c.rows = count;
  c.use_kl = f.use_kl;
  c.in.rows = count;
  float* obs = sized(part_obs_, count * d);
  gather_rows(f.in.obs, d, index, count, obs);
  c.in.obs = obs;
  c.in.mask = nullptr;
  if (f.in.mask) {
    c.in.mask_cols = f.in.mask_cols;
    if (f.in.mask_rows == 1) {
      // One mask row for every row: shared, not gathered.
      c.in.mask_rows = 1;
      c.in.mask = f.in.mask;
    } else {
      c.in.mask_rows = count;
      float* mask = sized(part_mask_, count * f.in.mask_cols);
      gather_rows(f.in.mask, f.in.mask_cols, index, count, mask);
      c.in.mask = mask;
    }
  }
  double* actions = sized(part_store_.actions, count * A);
  gather_rows(f.actions, A, index, count, actions);
  c.actions = actions;
  float* old_logp = sized(part_old_logp_, count);
  float* adv = sized(part_adv_, count);
  gather_rows(f.old_logp, 1, index, count, old_logp);
  gather_rows(f.adv, 1, index, count, adv);
  c.old_logp = old_logp;
  c.adv = adv;
  c.targets = nullptr;
  if (f.targets) {
    float* targets = sized(part_targets_, count);
    gather_rows(f.targets, 1, index, count, targets);
    c.targets = targets;
  }
  // The old distribution's three arrays go together: they are all set when the batch was loaded
  // with the KL term and all null otherwise.
  c.prev = c.prev_lp = c.prev_p = nullptr;
  if (f.prev) {
    float* prev = sized(part_prev_, count * L);
    float* prev_lp = sized(part_store_.prev_lp, count * L);
    float* prev_p = sized(part_store_.prev_p, count * L);
    gather_rows(f.prev, L, index, count, prev);
    gather_rows(f.prev_lp, L, index, count, prev_lp);
    gather_rows(f.prev_p, L, index, count, prev_p);
    c.prev = prev;
    c.prev_lp = prev_lp;
    c.prev_p = prev_p;
  }
  loss_and_gradients(c, hp, kl_coeff, out);
}

void FusedPPOUpdate::loss_and_gradients(const Columns& c, const PPOLearnerHyperparameters& hp, double kl_coeff,
                                        FusedLossTerms& out) {
  const auto& in = c.in;
  const int64_t B = c.rows, L = net_->logits_dim();
  const bool use_kl = c.use_kl;
  // Both are needed: a batch loaded while use_critic was off carries no targets, and the critic is
  // then left out whatever the settings say now.
  const bool with_critic = hp.use_critic && c.targets;
  net_->prepare(in, with_critic);
  if (static_cast<int64_t>(d_logits_.size()) < B * L) d_logits_.resize(static_cast<size_t>(B * L));

  // The rows split into lanes by the row count alone; each tower runs its
  // lanes one after another on one thread (the actor's on this one), the
  // critic's beside it on the helper: every lane computes the same numbers
  // on any thread.
  const int lanes = B >= kMinSplitRows ? FusedActorCritic::kLanes : 1;
  // The job carries everything the critic pass needs by value or pointer, so a helper does not
  // read hp. Its weights stay null on the direct path; fill_slot points them at the slot's copy.
  CriticJob job{in.obs, c.targets, B, lanes, static_cast<float>(hp.vf_clip_param), hp.vf_loss_coeff, nullptr};
  if (with_critic && helper_) {
    CriticSlot& slot = next_slot();
    fill_slot(slot, job);
    helper_->offer(static_cast<int>(&slot - slots_));
  }
  // Integer division gives adjoining ranges that cover every row once: 130 rows in 4 lanes split
  // at 0, 32, 65, 97 and 130.
  for (int lane = 0; lane < lanes; ++lane)
    actor_rows(c, hp, kl_coeff, lane, B * lane / lanes, B * (lane + 1) / lanes);
  // Lane order: the same sums on any thread.
  net_->merge_actor_lanes(lanes);
  // Runs after the merge, since a square of a sum is not the sum of the lanes' squares.
  actor_squares();
  const CriticCopy* critic = nullptr;
  if (with_critic) {
    if (helper_) {
      // finish names the copy whose result counts. Gradients, squares, lane sums and values must
      // all come from that one, as the other may have stopped between lanes.
      critic = &copies_[helper_->finish()];
    } else {
      critic_pass(job, copies_[0], 0);
      critic = &copies_[0];
    }
    net_->adopt_critic_gradients(*critic->run);
    const auto& params = net_->params();
    for (size_t i = 0; i < params.size(); ++i)
      if (params[i].critic) squares_[i] = critic->squares[i];
    for (int l = 0; l < lanes; ++l) {
      lane_work_[l].sums.vf = critic->vf[l];
      lane_work_[l].sums.vfu = critic->vfu[l];
    }
  } else {
    net_->clear_critic_gradients();
  }
  // Comes after the last write to any gradient, or the recorded versions would be out of date at
  // once and clip_gradients would have to sum the squares anew.
  mark_gradients(with_critic);

  const double inv_b = 1.0 / static_cast<double>(B);
  LaneSums sum;
  for (int l = 0; l < lanes; ++l) {
    const LaneSums& s = lane_work_[l].sums;
    sum.total += s.total;
    sum.surr += s.surr;
    sum.ent += s.ent;
    sum.kl += s.kl;
    sum.vf += s.vf;
    sum.vfu += s.vfu;
  }
  out = FusedLossTerms{};
  // sum.total already holds the surrogate and entropy parts; the value and KL parts join here.
  // With 2 rows, sum.total -1, a value sum of 4 at coefficient 0.5 and a KL sum of 1 at 0.2, the
  // loss is (-1 + 2) / 2 + 0.1 = 0.6.
  out.total_loss = (sum.total + hp.vf_loss_coeff * sum.vf) * inv_b + (use_kl ? kl_coeff * sum.kl * inv_b : 0.0);
  out.policy_loss = -sum.surr * inv_b;
  out.entropy = sum.ent * inv_b;
  out.mean_kl_loss = use_kl ? sum.kl * inv_b : 0.0;
  if (with_critic) {
    out.vf_loss = sum.vf * inv_b;
    out.vf_loss_unclipped = sum.vfu * inv_b;
    out.vf_explained_var = explained_variance(FusedActorCritic::critic_values(*critic->run), c.targets, B);
  }
}

// Looks for a slot whose critic weights are already up to date, to spare fill_slot a copy. The
// free slot is tried first, because adam_step writes the new weights there; failing any match it
// is returned anyway and fill_slot refreshes it.
FusedPPOUpdate::CriticSlot& FusedPPOUpdate::next_slot() {
  const int free = helper_->free_slot();
  if (net_->critic_weights_current(slots_[free].weights)) return slots_[free];
  for (int s = 0; s < JobHelper::kSlots; ++s)
    if (s != free && !helper_->slot_in_use(s) && net_->critic_weights_current(slots_[s].weights)) return slots_[s];
  return slots_[free];
}

// Inputs are copied because a helper that has been overtaken notices it just between lanes, and
// may still be reading while the caller moves on to the next minibatch and refills its buffers.
void FusedPPOUpdate::fill_slot(CriticSlot& slot, const CriticJob& job) {
  const int64_t B = job.rows, d = net_->obs_dim();
  slot.obs.resize(static_cast<size_t>(B * d));
  slot.targets.resize(static_cast<size_t>(B));
  std::copy(job.obs, job.obs + B * d, slot.obs.begin());
  std::copy(job.targets, job.targets + B, slot.targets.begin());
  if (!net_->critic_weights_current(slot.weights)) net_->copy_critic_weights(slot.weights);
  slot.job = job;
  // The assignment above brought in the caller's pointers, so these redirections to the slot's own
  // storage must follow it.
  slot.job.obs = slot.obs.data();
  slot.job.targets = slot.targets.data();
  slot.job.weights = &slot.weights;
}

bool FusedPPOUpdate::run_critic_job(void* arg, int slot, int copy) {
  auto* self = static_cast<FusedPPOUpdate*>(arg);
  return self->critic_pass(self->slots_[slot].job, self->copies_[copy], copy);
}

// Results go into copy, so two threads can work on the same job with different copies. False means
// the pass was abandoned and the copy holds a partial result that must not be used.
bool FusedPPOUpdate::critic_pass(const CriticJob& job, CriticCopy& copy, int copy_index) {
  FusedActorCritic::CriticRun& run = *copy.run;
  net_->begin_critic_run(run, job.weights, job.rows);
  if (static_cast<int64_t>(copy.d_values.size()) < job.rows) copy.d_values.resize(static_cast<size_t>(job.rows));
  for (int lane = 0; lane < job.lanes; ++lane) {
    critic_rows(job, copy, lane, job.rows * lane / job.lanes, job.rows * (lane + 1) / job.lanes);
    if (copy_index == 1 && helper_lane_hook_) helper_lane_hook_();
    // Checked after each lane, so a pass that has lost the race ends within one lane's work. The
    // merge and the squares below are then skipped.
    if (helper_ && helper_->overtaken(copy_index)) return false;
  }
  net_->merge_critic_lanes(run, job.lanes);
  const auto& params = net_->params();
  for (size_t i = 0; i < params.size(); ++i) {
    if (!params[i].critic) continue;
    const auto& g = FusedActorCritic::critic_gradient(run, i);
    copy.squares[i] = net_->kernels().sum_of_squares(g.data_ptr<float>(), g.numel());
  }
  return true;
}

void FusedPPOUpdate::actor_squares() {
  const auto& params = net_->params();
  for (size_t i = 0; i < params.size(); ++i) {
    if (params[i].critic) continue;
    const auto& g = params[i].tensor.grad();
    squares_[i] = net_->kernels().sum_of_squares(g.data_ptr<float>(), g.numel());
  }
}

// Handles rows lo to hi of one lane from forward to backward pass. Each row is walked twice,
// because the probability ratio depends on the log-likelihood summed over all segments, and no
// segment's gradient can be formed before it is known.
void FusedPPOUpdate::actor_rows(const Columns& c, const PPOLearnerHyperparameters& hp, double kl_coeff, int lane,
                                int64_t lo, int64_t hi) {
  net_->forward_actor(c.in, lane, lo, hi);
  const int64_t B = c.rows, L = net_->logits_dim();
  const bool use_kl = c.use_kl;
  const float* logits = net_->logits();
  const float* old_logp = c.old_logp;
  const float* adv = c.adv;
  const float* prev = c.prev;
  const int64_t A = net_->action_columns();
  const auto& segments = net_->segments();
  LaneWork& w = lane_work_[lane];
  w.log_probs.resize(static_cast<size_t>(L));
  w.probs.resize(static_cast<size_t>(L));
  w.seg_entropy.resize(segments.size());
  w.seg_prev_mass.resize(segments.size());
  float* const log_probs = w.log_probs.data();
  float* const probs = w.probs.data();
  // The second pass adds into these rows and the buffer is reused between minibatches, so old
  // gradients must go first. A lane clears its own rows and leaves the others alone.
  std::fill(d_logits_.begin() + lo * L, d_logits_.begin() + hi * L, 0.0f);

  const float clip_lo = static_cast<float>(1.0 - hp.clip_param), clip_hi = static_cast<float>(1.0 + hp.clip_param);
  const bool with_entropy = hp.entropy_coeff != 0.0;
  const double inv_b = 1.0 / static_cast<double>(B);
  // dL/d(per-row term): the mean's 1/B times each term's coefficient.
  const float g_ent = with_entropy ? static_cast<float>(-hp.entropy_coeff * inv_b) : 0.0f;
  const float g_kl = use_kl ? static_cast<float>(kl_coeff * inv_b) : 0.0f;

  double s_total = 0, s_surr = 0, s_ent = 0, s_kl = 0;
  for (int64_t r = lo; r < hi; ++r) {
    const float* z = logits + r * L;
    const float* zp = prev ? prev + r * L : nullptr;
    const double* a = c.actions + r * A;
    float* dz = d_logits_.data() + r * L;
    float logp = 0.0f, ent = 0.0f, kl = 0.0f;
    // Pass 1: log-likelihood, entropy and KL of the row.
    for (size_t si = 0; si < segments.size(); ++si) {
      const auto& s = segments[si];
      const int64_t n = s.size, o = s.logit_offset;
      if (s.kind == FusedSegment::Categorical) {
        float* lp = log_probs + o;
        float* p = probs + o;
        log_softmax(z + o, n, lp, p);
        // The stored action is a double used as an index, so it must lie in 0 to n - 1.
        logp += lp[static_cast<int64_t>(a[s.action_column])];
        float h = 0.0f;
        for (int64_t j = 0; j < n; ++j) h -= p[j] * lp[j];
        ent += h;
        w.seg_entropy[si] = h;
        if (zp) {
          const float* lpp = c.prev_lp + r * L + o;
          const float* pp = c.prev_p + r * L + o;
          float k = 0.0f, mass = 0.0f;
          for (int64_t j = 0; j < n; ++j) {
            // KL from the old distribution to the current one, weighted by the old probabilities.
            // Their float sum, close to 1, is kept because the second pass needs it as a factor of
            // the gradient.
            k += pp[j] * (lpp[j] - lp[j]);
            mass += pp[j];
          }
          kl += k;
          w.seg_prev_mass[si] = mass;
        }
      } else {
        float lsum = 0.0f, hsum = 0.0f, ksum = 0.0f;
        for (int64_t d = 0; d < n; ++d) {
          // A Gaussian segment spans 2n logits, the means first and then the log standard
          // deviations: with n = 2 at offset 3, means are at 3 and 4 and log deviations at 5 and
          // 6.
          const float mean = z[o + d], ls = z[o + n + d];
          const float zz = (static_cast<float>(a[s.action_column + d]) - mean) / std::exp(ls);
          lsum += -0.5f * zz * zz - ls - kHalfLog2Pi;
          hsum += ls + static_cast<float>(0.5 * (1.8378770664093453 + 1.0));
          if (zp) {
            const float pm = zp[o + d], pls = zp[o + n + d];
            const float var = std::exp(2 * pls), cvar = std::exp(2 * ls), dm = pm - mean;
            // Closed-form KL between two Gaussians, old to current. Equal parameters give 0 + 1/2
            // - 1/2 = 0.
            ksum += ls - pls + (var + dm * dm) / (2 * cvar) - 0.5f;
          }
        }
        logp += lsum;
        ent += hsum;
        kl += ksum;
      }
    }
    const float ratio = std::exp(logp - old_logp[r]);
    const float s1 = adv[r] * ratio;
    const float clamped = std::min(std::max(ratio, clip_lo), clip_hi);
    const float s2 = adv[r] * clamped;
    const float surr = std::min(s1, s2);
    // The gradient libtorch's minimum and clamp pass back: a tie splits it,
    // the clamp passes it only inside its bounds (bounds included).
    const bool inside = ratio >= clip_lo && ratio <= clip_hi;
    // With ratio 1.5, clip 0.2 and advantage 2, s1 = 3 exceeds s2 = 2.4 and the ratio is out of
    // bounds, so the gradient is 0. With advantage -2, s1 = -3 is the smaller and the full -2
    // passes. Inside the bounds s1 equals s2 and the two halves add up to the advantage.
    float g_ratio;
    if (s1 == s2)
      g_ratio = 0.5f * adv[r] + (inside ? 0.5f * adv[r] : 0.0f);
    else if (s1 < s2)
      g_ratio = adv[r];
    else
      g_ratio = inside ? adv[r] : 0.0f;
    // The derivative of the ratio by the log-likelihood is the ratio itself; the minus sign turns
    // the surrogate, which is to grow, into a loss.
    const float g_logp = static_cast<float>(-inv_b) * g_ratio * ratio;

    double total = -static_cast<double>(surr);
    if (with_entropy) total -= hp.entropy_coeff * ent;
    s_total += total;
    s_surr += surr;
    s_ent += ent;
    s_kl += kl;

    // Pass 2: dL/dlogits of the row.
    for (size_t si = 0; si < segments.size(); ++si) {
      const auto& s = segments[si];
      const int64_t n = s.size, o = s.logit_offset;
      if (s.kind == FusedSegment::Categorical) {
        const float* lp = log_probs + o;
        const float* p = probs + o;
        const float* pp = zp ? c.prev_p + r * L + o : nullptr;
        const int64_t act = static_cast<int64_t>(a[s.action_column]);
        const float h = w.seg_entropy[si], prev_mass = zp ? w.seg_prev_mass[si] : 0.0f;
        for (int64_t j = 0; j < n; ++j) {
          // The taken action's logit gets 1 - p and the others -p: probabilities 0.7 and 0.3 with
          // action 1 give -0.7 and 0.7, times g_logp. The entropy and KL derivatives below are by
          // the same logit.
          float g = g_logp * ((j == act ? 1.0f : 0.0f) - p[j]);
          if (with_entropy) g += g_ent * (-p[j] * (lp[j] + h));
          if (zp) g += g_kl * (p[j] * prev_mass - pp[j]);
          dz[o + j] += g;
        }
      } else {
        for (int64_t d = 0; d < n; ++d) {
          const float mean = z[o + d], ls = z[o + n + d];
          const float sd = std::exp(ls);
          const float zz = (static_cast<float>(a[s.action_column + d]) - mean) / sd;
          float gm = g_logp * (zz / sd);
          // The log-likelihood's derivative by the log deviation is zz² - 1. Entropy grows one for
          // one with the log deviation and does not depend on the mean, so g_ent is added here
          // alone and needs no factor.
          float gls = g_logp * (zz * zz - 1.0f) + g_ent;
          if (zp) {
            const float pm = zp[o + d], pls = zp[o + n + d];
            const float var = std::exp(2 * pls), cvar = std::exp(2 * ls), dm = pm - mean;
            gm += g_kl * (-dm / cvar);
            gls += g_kl * (1.0f - (var + dm * dm) / cvar);
          }
          dz[o + d] += gm;
          dz[o + n + d] += gls;
        }
      }
    }
  }
  w.sums.total = s_total;
  w.sums.surr = s_surr;
  w.sums.ent = s_ent;
  w.sums.kl = s_kl;
  net_->backward_actor(d_logits_.data(), lane, lo, hi);
}

void FusedPPOUpdate::critic_rows(const CriticJob& job, CriticCopy& copy, int lane, int64_t lo, int64_t hi) const {
  FusedActorCritic::CriticRun& run = *copy.run;
  net_->forward_critic(run, job.obs, lane, lo, hi);
  const int64_t B = job.rows;
  const float* values = FusedActorCritic::critic_values(run);
  const float* targets = job.targets;
  const float vf_clip = job.vf_clip;
  const double inv_b = 1.0 / static_cast<double>(B);
  double s_vf = 0, s_vfu = 0;
  for (int64_t r = lo; r < hi; ++r) {
    const float e = values[r] - targets[r];
    const float sq = e * e;
    const float sq_clipped = std::min(std::max(sq, 0.0f), vf_clip);
    s_vf += sq_clipped;
    s_vfu += sq;
    // The squared error itself is capped, and a capped row teaches nothing: with a cap of 10, an
    // error of 4 counts as 10 with gradient 0, while an error of 3 counts as 9 and passes 6 times
    // the coefficient over B.
    const bool vf_inside = sq >= 0.0f && sq <= vf_clip;
    copy.d_values[static_cast<size_t>(r)] =
        vf_inside ? static_cast<float>(job.vf_loss_coeff * inv_b) * (2.0f * e) : 0.0f;
  }
  copy.vf[lane] = s_vf;
  copy.vfu[lane] = s_vfu;
  net_->backward_critic(run, job.obs, copy.d_values.data(), lane, lo, hi);
}

// One minus the variance of the errors over that of the targets, floored at -1. Targets 1 and 3
// with values 1 and 2 give 1 - 0.5 / 2 = 0.75. Constant targets make the division non-finite,
// which is reported as -1 too.
double FusedPPOUpdate::explained_variance(const float* values, const float* targets, int64_t B) {
  const double inv_b = 1.0 / static_cast<double>(B);
  double mt = 0, md = 0;
  for (int64_t r = 0; r < B; ++r) {
    mt += targets[r];
    md += static_cast<double>(targets[r]) - values[r];
  }
  mt *= inv_b;
  md *= inv_b;
  double vt = 0, vd = 0;
  for (int64_t r = 0; r < B; ++r) {
    const double tt = targets[r] - mt, d = (static_cast<double>(targets[r]) - values[r]) - md;
    vt += tt * tt;
    vd += d * d;
  }
  const double ev = 1.0 - (vd * inv_b) / (vt * inv_b);
  return std::isfinite(ev) ? std::max(-1.0, ev) : -1.0;
}

void FusedPPOUpdate::mark_gradients(bool with_critic) {
  const auto& params = net_->params();
  for (size_t i = 0; i < params.size(); ++i) {
    const auto& g = params[i].tensor.grad();
    // A critic that did not learn holds zeros (or no gradient at all).
    if (params[i].critic && !with_critic) squares_[i] = 0.0;
    // The tensor's identity reveals a gradient that was replaced, its version one that was changed
    // in place through torch operations.
    marks_[i] = g.defined() ? GradientMark{g.unsafeGetTensorImpl(), g._version()} : GradientMark{};
  }
  squares_known_ = true;
}

bool FusedPPOUpdate::squares_still_hold() const {
  if (!squares_known_) return false;
  const auto& params = net_->params();
  for (size_t i = 0; i < params.size(); ++i) {
    const auto& g = params[i].tensor.grad();
    const GradientMark now = g.defined() ? GradientMark{g.unsafeGetTensorImpl(), g._version()} : GradientMark{};
    if (now.grad != marks_[i].grad || now.version != marks_[i].version) return false;
  }
  return true;
}

// Returns the norm over all gradients as it was before clipping, whichever mode applies. Besides
// "value" and "norm", any other mode scales all gradients by one common factor.
double FusedPPOUpdate::clip_gradients(const PPOLearnerHyperparameters& hp) {
  // The passes summed the gradients' squares as they ended, unless
  // something changed a gradient since.
  const bool known = squares_still_hold();
  // The kernels below write through raw pointers, which leaves the versions as they are, so the
  // marks could not reveal the clipping. The squares are therefore good for one call.
  squares_known_ = false;
  auto& norms = norms_;
  norms.clear();
  double total_sq = 0.0;
  const auto& params = net_->params();
  for (size_t i = 0; i < params.size(); ++i) {
    const auto& g = params[i].tensor.grad();
    if (!g.defined()) {
      // A placeholder that keeps norms in step with the parameter indices; the clipping loop skips
      // these entries.
      norms.push_back(-1.0);
      continue;
    }
    const double s = known ? squares_[i] : net_->kernels().sum_of_squares(g.data_ptr<float>(), g.numel());
    norms.push_back(std::sqrt(s));
    total_sq += s;
  }
  const double total = std::sqrt(total_sq);
  if (!hp.grad_clip) return total;
  const bool by_value = hp.grad_clip_by == "value", by_tensor = hp.grad_clip_by == "norm";
  const double clip = *hp.grad_clip;
  if (!by_value && !by_tensor && static_cast<float>(clip) / (static_cast<float>(total) + 1e-6f) >= 1.0f) return total;
  const FusedKernels& k = net_->kernels();
  for (size_t i = 0; i < params.size(); ++i) {
    const auto& g = params[i].tensor.grad();
    if (!g.defined()) continue;
    if (by_value) {
      k.clamp(g.data_ptr<float>(), g.numel(), static_cast<float>(clip));
    } else {
      const double norm = by_tensor ? norms[i] : total;
      // The small addend avoids a division by zero. A clip of 0.5 against a norm of 2 gives about
      // 0.25; factors of 1 or more are not applied, so small gradients are not enlarged.
      const float coef = static_cast<float>(clip) / (static_cast<float>(norm) + 1e-6f);
      if (coef < 1.0f) k.scale(g.data_ptr<float>(), g.numel(), coef);
    }
  }
  return total;
}

// Returns false, with weights and optimizer state untouched, when the optimizer has several
// groups, weight decay, amsgrad or tensors the kernel cannot walk as flat float32 arrays.
bool FusedPPOUpdate::adam_step(torch::optim::Adam& optimizer) {
  if (optimizer.param_groups().size() != 1) return false;
  auto& group = optimizer.param_groups()[0];
  auto& opts = static_cast<torch::optim::AdamOptions&>(group.options());
  if (opts.weight_decay() != 0.0 || opts.amsgrad()) return false;
  auto& state = optimizer.state();
  // One look-up per parameter; the state is keyed by the tensor's address
  // as text, formatted once per tensor. Nothing changes until every
  // parameter is known to fit.
  auto& slots = adam_slots_;
  slots.clear();
  auto& params = group.params();
  if (state_keys_.size() != params.size()) state_keys_.assign(params.size(), StateKey{});
  for (size_t i = 0; i < params.size(); ++i) {
    auto& p = params[i];
    // A parameter without a gradient is passed over whole: its weight, moments and step count stay
    // as they are.
    if (!p.grad().defined()) continue;
    if (!p.is_contiguous() || p.scalar_type() != torch::kFloat32) return false;
    auto& key = state_keys_[i];
    // The cached text and critic index belong to one tensor object, so they are renewed when
    // another tensor has taken its place in the group.
    if (key.impl != p.unsafeGetTensorImpl()) {
      key.impl = p.unsafeGetTensorImpl();
      key.text = c10::guts::to_string(key.impl);
      key.critic_weights = net_->critic_weights_index(p);
    }
    auto it = state.find(key.text);
    torch::optim::AdamParamState* s = nullptr;
    if (it != state.end()) {
      s = static_cast<torch::optim::AdamParamState*>(it->second.get());
      if (!s->exp_avg().is_contiguous() || !s->exp_avg_sq().is_contiguous() ||
          s->exp_avg().scalar_type() != torch::kFloat32 || s->exp_avg_sq().scalar_type() != torch::kFloat32)
        return false;
    }
    slots.push_back({&p, s, &key});
  }
  // Then the missing states are made, and every parameter steps.
  for (auto& slot : slots) {
    if (slot.state) continue;
    auto& p = *slot.param;
    auto fresh = std::make_unique<torch::optim::AdamParamState>();
    fresh->step(0);
    fresh->exp_avg(torch::zeros_like(p, torch::MemoryFormat::Preserve));
    fresh->exp_avg_sq(torch::zeros_like(p, torch::MemoryFormat::Preserve));
    // The raw pointer is taken before ownership moves into the optimizer's map, which keeps the
    // state alive from then on.
    slot.state = fresh.get();
    state.emplace(slot.key->text, std::move(fresh));
  }
  const double beta1 = std::get<0>(opts.betas()), beta2 = std::get<1>(opts.betas());
  const float b1 = static_cast<float>(beta1), b2 = static_cast<float>(beta2);
  const float one_b1 = static_cast<float>(1 - beta1), one_b2 = static_cast<float>(1 - beta2);
  const float eps = static_cast<float>(opts.eps());
  const FusedKernels& k = net_->kernels();
  // With a helper, the critic's new weights are written into the slot of
  // the next critic job as they are made (a slot no copy reads now): the
  // loop is bound by its divisions, so the job then finds its copy made
  // for next to nothing.
  FusedActorCritic::CriticWeights* publish = helper_ ? &slots_[helper_->free_slot()].weights : nullptr;
  for (auto& slot : adam_slots_) {
    auto& param = *slot.param;
    auto& s = *slot.state;
    // Counted up before the bias corrections: at step 1 with beta1 0.9, bc1 is 0.1 and the step is
    // 10 times the learning rate, whereas step 0 would make bc1 zero and the division below fail.
    s.step(s.step() + 1);
    const double bc1 = 1 - std::pow(beta1, static_cast<double>(s.step()));
    const double bc2 = 1 - std::pow(beta2, static_cast<double>(s.step()));
    const float sqrt_bc2 = static_cast<float>(std::sqrt(bc2));
    const float neg_step = static_cast<float>(-(opts.lr() / bc1));
    const int copy_at = publish ? slot.key->critic_weights : -1;
    float* copy = copy_at >= 0 ? publish->tensors[static_cast<size_t>(copy_at)].data_ptr<float>() : nullptr;
    k.adam_update(param.data_ptr<float>(), s.exp_avg().data_ptr<float>(), s.exp_avg_sq().data_ptr<float>(),
                  param.grad().data_ptr<float>(), param.numel(), {b1, b2, one_b1, one_b2, eps, sqrt_bc2, neg_step},
                  copy);
    // As libtorch's in-place step does: readers that cache a form of the
    // weight (the fused network's transposed layers) see the change.
    param.unsafeGetTensorImpl()->bump_version();
    if (copy) {
      // Read after the bump above; taken earlier, the slot's copy would be recorded as one version
      // behind the weight it equals.
      publish->versions[static_cast<size_t>(copy_at)] = param._version();
      publish->tensors[static_cast<size_t>(copy_at)].unsafeGetTensorImpl()->bump_version();
    }
  }
  return true;
}

}  // namespace zorvan_rl
