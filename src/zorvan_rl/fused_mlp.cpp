/*
 * Runs and differentiates a pair of dense networks, an actor and a critic, directly on the
 * parameter tensors of a torch module, without autograd. for_module accepts or refuses the module;
 * after that, inference goes through compute_actions or compute_values. A training pass calls
 * prepare, then forward_actor and backward_actor for each lane of rows, then merge_actor_lanes.
 * The critic trains through a CriticRun, in the order begin, forward, backward, merge, adopt. The
 * forward pass leaves each layer's activations in the lane's workspace and the backward pass reads
 * them there, so both must use the same lane and rows.
 */
#include "zorvan_rl/fused_mlp.h"

#include <ATen/CPUGeneratorImpl.h>
#include <ATen/core/DistributionsHelper.h>
#include <cblas.h>
#ifdef __SSE2__
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "zorvan_core/errors.h"
#include "zorvan_rl/fused_kernels.h"

namespace zorvan_rl {

namespace {

// Stands in for log(0) when a logit is masked out. Unlike minus infinity it stays finite: adding
// an ordinary logit such as 5 to it rounds back to the same value, and its exponential is 0.
constexpr float kFloatMin = std::numeric_limits<float>::lowest();

// Shapes below which the simpler hand loops beat a blocked product.
constexpr int64_t kThinInputs = 16;   // first layers on few observations
constexpr int64_t kThinOutputs = 4;   // heads with few logits, the value head
constexpr int64_t kFewRows = 8;       // minibatches too short for a packed product
constexpr int64_t kDotRows = 2;       // a runner's single-environment inference
// Below this many rows (a runner's environments) packing never pays off,
// whatever the layer's width: the register-blocked product runs, as it does
// for layers up to the kernel set's small_product_weights.
constexpr int64_t kUnpackedRows = 32;

// dst[c, r] = src[r, c] for a [rows, cols] matrix, in tiles that stay in
// the first cache level, each as 4×4 blocks through SSE registers where it
// has them (every layer's weights are transposed after every optimiser
// step, on both threads of the update: the element loop cost as much as a
// tanh layer).
void transpose(const float* src, int64_t rows, int64_t cols, float* dst) {
  // At most 16×16 floats are read and written per tile, 1 KiB on each side. The last tile in
  // either direction is cut short by r1 and c1.
  constexpr int64_t kTile = 16;
  for (int64_t r0 = 0; r0 < rows; r0 += kTile)
    for (int64_t c0 = 0; c0 < cols; c0 += kTile) {
      const int64_t r1 = std::min(rows, r0 + kTile), c1 = std::min(cols, c0 + kTile);
      int64_t r = r0;
#ifdef __SSE2__
      for (; r + 4 <= r1; r += 4) {
        int64_t c = c0;
        // Rows start at any multiple of cols, so neither side is sure to be 16-byte aligned and
        // the unaligned loads and stores are needed. Four source rows of four become four
        // destination rows, which lie `rows` floats apart.
        for (; c + 4 <= c1; c += 4) {
          __m128 a = _mm_loadu_ps(src + r * cols + c), b = _mm_loadu_ps(src + (r + 1) * cols + c);
          __m128 e = _mm_loadu_ps(src + (r + 2) * cols + c), f = _mm_loadu_ps(src + (r + 3) * cols + c);
          _MM_TRANSPOSE4_PS(a, b, e, f);
          _mm_storeu_ps(dst + c * rows + r, a);
          _mm_storeu_ps(dst + (c + 1) * rows + r, b);
          _mm_storeu_ps(dst + (c + 2) * rows + r, e);
          _mm_storeu_ps(dst + (c + 3) * rows + r, f);
        }
        // Columns left over from the blocks of four. With 18 columns the second tile covers only
        // columns 16 and 17, no block fits, and this loop does all its work for these four rows.
        for (; c < c1; ++c)
          for (int64_t i = r; i < r + 4; ++i) dst[c * rows + i] = src[i * cols + c];
      }
#endif
      // Goes on from the row where the blocks stopped. Without SSE2, r is still r0 here and this
      // loop transposes the whole tile.
      for (; r < r1; ++r)
        for (int64_t c = c0; c < c1; ++c) dst[c * rows + r] = src[r * cols + c];
    }
}

int as_int(int64_t v) { return static_cast<int>(v); }

// How a layer's forward runs for a number of rows. Thin inputs, and a
// runner's few rows through a layer of many outputs, run along the output
// row of Wᵀ (no horizontal sums); few outputs as one dot product each.
enum class ForwardKind { Axpy, Dot, Blocked, Blas };
// The order of the tests decides. A 4→64 layer runs as Axpy for any number of rows and a 64→1 head
// as Dot. A 64→64 layer runs as Axpy for 2 rows and as Blocked for 20, and from 32 rows on its
// 4096 weights are compared with the kernel set's limit to choose between Blocked and Blas.
ForwardKind forward_kind(const FusedKernels& k, int64_t in, int64_t out, int64_t rows) {
  if (in <= kThinInputs || (rows <= kDotRows && out > kThinOutputs)) return ForwardKind::Axpy;
  if (out <= kThinOutputs || rows <= kDotRows) return ForwardKind::Dot;
  if (in * out <= k.small_product_weights || rows < kUnpackedRows) return ForwardKind::Blocked;
  return ForwardKind::Blas;
}

// Flattens an action space, depth first, into segments; `logit` and `column` are running cursors
// shared by the whole recursion. A Tuple of Discrete(3) and a two-dimensional Box gives a
// categorical segment at logit 0, column 0 and a Gaussian one at logit 3, column 1, and leaves the
// cursors at 7 logits and 3 columns.
void build_segments(const zorvan_core::Space& space, std::vector<FusedSegment>& out, int64_t& logit,
                    int64_t& column, bool& discrete_only) {
  using zorvan_core::SpaceKind;
  switch (space.kind()) {
    case SpaceKind::Discrete: {
      int64_t n = static_cast<const zorvan_core::Discrete&>(space).n();
      out.push_back({FusedSegment::Categorical, logit, n, column});
      logit += n;
      column += 1;
      return;
    }
    case SpaceKind::MultiDiscrete:
      for (auto n : static_cast<const zorvan_core::MultiDiscrete&>(space).nvec()) {
        out.push_back({FusedSegment::Categorical, logit, n, column});
        logit += n;
        column += 1;
      }
      return;
    case SpaceKind::Box: {
      int64_t d = space.flat_dim();
      // A Gaussian segment of size d takes 2·d logits, the d means followed by the d log standard
      // deviations, but only d action columns. Its `size` is d, so code that walks logits has to
      // double it.
      out.push_back({FusedSegment::Gaussian, logit, d, column});
      logit += 2 * d;
      column += d;
      discrete_only = false;
      return;
    }
    case SpaceKind::Tuple:
      for (auto& s : static_cast<const zorvan_core::TupleSpace&>(space).spaces())
        build_segments(*s, out, logit, column, discrete_only);
      return;
    case SpaceKind::Dict:
      for (auto& [k, s] : static_cast<const zorvan_core::DictSpace&>(space).spaces())
        build_segments(*s, out, logit, column, discrete_only);
      return;
    default:
      // for_module catches this and returns null, so an unsupported space refuses the fused
      // network instead of ending the program.
      throw zorvan_core::NotImplementedError("No action distribution for action space " + space.to_string());
  }
}

// `cache` when nothing but the cache holds it (no caller kept the last
// result, nor a view of it) and it has the shape and type; else a fresh
// tensor that becomes the cache. A runner's per-step outputs then cost no
// allocation.
torch::Tensor reusable(torch::Tensor& cache, c10::IntArrayRef sizes, const torch::TensorOptions& options) {
  if (cache.defined() && cache.use_count() == 1 && cache.storage().use_count() == 1 && cache.sizes() == sizes &&
      cache.scalar_type() == c10::typeMetaToScalarType(options.dtype()))
    return cache;
  cache = torch::empty(sizes, options);
  // The caller's handle shares the cached tensor, so while it is kept the use count is above one
  // and the next call allocates afresh. Results already handed out are therefore not overwritten.
  return cache;
}

// Rows of a float32 tensor as libtorch's modules read them ([B, d]).
torch::Tensor float_rows(const torch::Tensor& t) {
  // A single observation [d] becomes one row [1, d], and [B, 4, 5] becomes [B, 20]. A tensor that
  // is already two-dimensional, float32 and contiguous comes back without a copy, so pointers into
  // the result may point into the caller's own data.
  auto x = t.dim() == 1 ? t.unsqueeze(0) : t;
  if (x.dim() > 2) x = x.flatten(1);
  if (x.scalar_type() != torch::kFloat32) x = x.to(torch::kFloat32);
  return x.contiguous();
}

// Fills q with the draws `exponential_(1)` makes on a float tensor of n
// elements: the same double-precision distribution on the same generator,
// taken in element order under its lock. Going through the tensor op costs
// more than the network for a runner's one or two environments.
void draw_exponential(float* q, int64_t n, const c10::optional<at::Generator>& gen) {
  auto* generator = at::get_generator_or_default<at::CPUGeneratorImpl>(gen, at::detail::getDefaultCPUGenerator());
  std::lock_guard<std::mutex> lock(generator->mutex_);
  at::exponential_distribution<double> exponential(1.0);
  for (int64_t i = 0; i < n; ++i) q[i] = static_cast<float>(exponential(generator));
}

// log-softmax of n logits into lp; returns nothing, works in float like
// libtorch with a double sum.
inline void log_softmax(const float* z, int64_t n, float* lp) {
  // Subtracting the largest logit first makes the largest exponent 0, so exp cannot overflow and
  // the sum is at least 1 for finite logits. For z = {3, 3} the sum is 2 and both results are
  // -0.693. n must be at least 1, since z[0] is read unconditionally.
  float mx = z[0];
  for (int64_t j = 1; j < n; ++j) mx = std::max(mx, z[j]);
  double s = 0.0;
  for (int64_t j = 0; j < n; ++j) s += std::exp(static_cast<double>(z[j] - mx));
  const float lse = static_cast<float>(std::log(s));
  for (int64_t j = 0; j < n; ++j) lp[j] = (z[j] - mx) - lse;
}

}  // namespace

// Reads the environment on each call. Unset and empty both mean Fused; the match is
// case-sensitive, so "Torch" throws a ValueError.
LearnerBackend learner_backend() {
  const char* v = std::getenv("ZORVAN_LEARNER_BACKEND");
  if (!v || !*v) return LearnerBackend::Fused;
  std::string s(v);
  if (s == "fused") return LearnerBackend::Fused;
  if (s == "torch") return LearnerBackend::Torch;
  throw zorvan_core::ValueError("ZORVAN_LEARNER_BACKEND must be 'fused' or 'torch', not '" + s + "'");
}

const char* backend_name(LearnerBackend backend) { return backend == LearnerBackend::Fused ? "fused" : "torch"; }

// Builds the network only if the module has a form that the hand-written passes can reproduce, and
// returns null otherwise. The layers hold handles to the module's own tensors, not copies, so
// weights changed in place by an optimiser are seen by the next pass. A null `kernels` takes the
// default kernel set.
std::unique_ptr<FusedActorCritic> FusedActorCritic::for_module(const RLModulePtr& module,
                                                               const FusedKernels* kernels) {
  auto ppo = std::dynamic_pointer_cast<PPOTorchRLModule>(module);
  if (!ppo) return nullptr;
  auto spec = ppo->fused_forward_spec();
  if (!spec) return nullptr;
  std::unique_ptr<FusedActorCritic> f(new FusedActorCritic());
  f->module_ = module;
  f->k_ = kernels ? kernels : &fused_kernels();

  // Captured by reference and shared by both tower calls, so the actor and the critic must agree
  // on one activation. It stays empty when neither tower has an activation module; the Tanh set
  // further down is then only a placeholder.
  std::optional<Activation> act;
  auto tower = [&](torch::nn::Sequential& seq, torch::nn::Linear& head, Tower& t) -> bool {
    for (const auto& child : seq->children()) {
      if (auto* lin = child->as<torch::nn::Linear>()) {
        t.hidden.push_back({lin->weight, lin->bias, lin->options.in_features(), lin->options.out_features(), {}, -1});
        continue;
      }
      Activation a;
      if (child->as<torch::nn::Tanh>())
        a = Activation::Tanh;
      else if (child->as<torch::nn::ReLU>())
        a = Activation::Relu;
      else if (child->as<torch::nn::Identity>())
        a = Activation::Linear;
      else
        return false;
      // The passes apply the single activation_ after every hidden layer, so a module that mixes
      // Tanh and ReLU cannot be represented and is refused.
      if (act && *act != a) return false;
      act = a;
    }
    if (!head->bias.defined()) return false;
    t.head = {head->weight, head->bias, head->options.in_features(), head->options.out_features(), {}, -1};
    for (auto& d : t.hidden)
      if (!d.bias.defined()) return false;
    for (auto& ws : t.lanes) ws.acts.resize(t.hidden.size());
    // Lays out one flat gradient buffer per lane, each layer's weights followed by its biases. A
    // 4→8 layer takes 32 + 8 floats, so the next layer starts 40 further on. Lane 0 gets no
    // buffer, because lane_grad sends it straight to the gradient tensors.
    int64_t offset = 0;
    for_each_layer(t, [&](Dense& d) {
      d.grad_offset = offset;
      offset += d.in * d.out + d.out;
    });
    for (int l = 1; l < kLanes; ++l) t.lanes[l].grads.assign(static_cast<size_t>(offset), 0.0f);
    return true;
  };
  if (!tower(ppo->pi_encoder, ppo->pi_head, f->actor_) || !tower(ppo->vf_encoder, ppo->vf_head, f->critic_))
    return nullptr;
  if (f->actor_.hidden.size() != f->critic_.hidden.size()) return nullptr;
  f->activation_ = act.value_or(Activation::Tanh);
  // Without hidden layers the head reads the observation itself, so its input width is the
  // observation's. Both towers are fed the same rows and must agree on that width, and the critic
  // must give exactly one value per row.
  f->obs_dim_ = f->actor_.hidden.empty() ? f->actor_.head.in : f->actor_.hidden.front().in;
  const int64_t critic_in = f->critic_.hidden.empty() ? f->critic_.head.in : f->critic_.hidden.front().in;
  if (critic_in != f->obs_dim_ || f->critic_.head.out != 1) return nullptr;

  for (const auto& item : module->named_parameters(true)) {
    // The passes walk raw float pointers, so each parameter must be a contiguous float32 tensor on
    // the CPU. A name that begins with "vf_" marks a critic parameter. The position in params_
    // also indexes CriticRun::grads, so the two must stay in the same order.
    const auto& p = item.value();
    if (p.scalar_type() != torch::kFloat32 || !p.is_contiguous() || !p.device().is_cpu()) return nullptr;
    f->params_.push_back({p, item.key().rfind("vf_", 0) == 0});
  }

  int64_t logit = 0, column = 0;
  try {
    build_segments(*module->config().action_space, f->segments_, logit, column, f->discrete_only_);
  } catch (const zorvan_core::NotImplementedError&) {
    return nullptr;
  }
  f->logits_dim_ = logit;
  f->action_columns_ = column;
  // The segments index straight into the head's output, so their logits must add up to its width
  // exactly.
  if (logit != f->actor_.head.out) return nullptr;
  f->masked_ = spec->masked;
  f->mask_dim_ = spec->mask_dim;
  f->logit_to_mask_ = spec->logit_to_mask;
  f->masked_entries_ = spec->masked_entries;
  // apply_mask looks up one entry per logit here, and a negative entry means that logit is never
  // masked.
  if (f->masked_ && static_cast<int64_t>(f->logit_to_mask_.size()) != logit) return nullptr;
  f->noise_.resize(f->segments_.size());
  for (Tower* t : {&f->actor_, &f->critic_}) {
    // The buffer must hold the largest weight matrix that dense_backward may build in its
    // thin-input form. A 4→64 layer needs 256 floats, and layers with more than kThinInputs inputs
    // do not count.
    int64_t thin = 0;
    for (const auto& d : t->hidden)
      if (d.in <= kThinInputs) thin = std::max(thin, d.in * d.out);
    if (t->head.in <= kThinInputs) thin = std::max(thin, t->head.in * t->head.out);
    for (auto& ws : t->lanes) ws.thin.assign(static_cast<size_t>(thin), 0.0f);
  }
  return f;
}

// Buffers grow and never shrink. Growing reassigns them, which zeroes the kept activations and may
// move the memory, so it must not happen between a forward pass and its backward pass. Every lane
// gets room for all the rows, and the scratch buffers fit the widest layer, since they are passed
// from layer to layer.
void FusedActorCritic::reserve(int64_t rows) {
  if (rows <= capacity_) return;
  capacity_ = std::max<int64_t>(rows, 8);
  int64_t widest = std::max<int64_t>({obs_dim_, logits_dim_, 1});
  for (Tower* t : {&actor_, &critic_})
    for (size_t l = 0; l < t->hidden.size(); ++l) {
      for (auto& ws : t->lanes) ws.acts[l].assign(static_cast<size_t>(capacity_ * t->hidden[l].out), 0.0f);
      widest = std::max(widest, t->hidden[l].out);
    }
  logits_.assign(static_cast<size_t>(capacity_ * logits_dim_), 0.0f);
  log_probs_.assign(static_cast<size_t>(capacity_ * logits_dim_), 0.0f);
  values_.assign(static_cast<size_t>(capacity_), 0.0f);
  for (Tower* t : {&actor_, &critic_})
    for (auto& ws : t->lanes) {
      ws.scratch_a.assign(static_cast<size_t>(capacity_ * widest), 0.0f);
      ws.scratch_b.assign(static_cast<size_t>(capacity_ * widest), 0.0f);
    }
}

// Returns false for shapes the passes cannot take; `in` may be partly filled by then. The hold
// tensors keep converted data alive for the raw pointers beside them, so they must live as long as
// the pointers are used.
bool FusedActorCritic::read_inputs(const TensorStruct& obs, Inputs& in) const {
  torch::Tensor observation, mask;
  if (obs.is_dict()) {
    if (!obs.contains("observation")) return false;
    observation = obs.at("observation");
    if (masked_ && obs.contains("action_mask")) mask = obs.at("action_mask");
  } else {
    observation = obs.tensor();
  }
  if (!observation.defined() || observation.dim() == 0) return false;
  in.obs_hold = float_rows(observation);
  if (in.obs_hold.size(1) != obs_dim_) return false;
  in.rows = in.obs_hold.size(0);
  in.obs = in.obs_hold.data_ptr<float>();
  in.mask = nullptr;
  if (mask.defined()) {
    if (mask.dim() == 0) return false;
    in.mask_hold = float_rows(mask);
    in.mask_rows = in.mask_hold.size(0);
    in.mask_cols = in.mask_hold.size(1);
    // One mask row may serve the whole batch. The columns may match the logits one to one, be a
    // single entry for all of them, or have the module's own mask width, which is then mapped
    // through logit_to_mask_.
    if (in.mask_rows != in.rows && in.mask_rows != 1) return false;
    if (in.mask_cols != logits_dim_ && in.mask_cols != 1 && in.mask_cols != mask_dim_) return false;
    in.mask = in.mask_hold.data_ptr<float>();
  }
  return true;
}

// Caches Wᵀ per layer, keyed by the weight's version and its tensor identity; two different
// tensors can carry the same version number, so the version alone is not enough. Code that writes
// weights through a raw pointer has to bump the version, or the old transpose stays in use. This
// call may rewrite d.wt, so two threads must not run the same Dense.
const float* FusedActorCritic::transposed(Dense& d) {
  const int64_t version = d.weight._version();
  const c10::TensorImpl* source = d.weight.unsafeGetTensorImpl();
  if (d.wt_version != version || d.wt_source != source || d.wt.empty()) {
    d.wt.resize(static_cast<size_t>(d.in * d.out));
    transpose(d.weight.data_ptr<float>(), d.out, d.in, d.wt.data());
    d.wt_version = version;
    d.wt_source = source;
  }
  return d.wt.data();
}

// Computes y = x·Wᵀ + b for `rows` rows, then the activation if asked for. W is stored [out, in];
// the Axpy and Blocked forms read the cached transpose, the other two the weight itself.
void FusedActorCritic::dense_forward(Dense& d, const float* x, int64_t rows, float* y, bool activate) const {
  const float* w = d.weight.data_ptr<float>();
  const float* b = d.bias.data_ptr<float>();
  const FusedKernels& k = *k_;
  switch (forward_kind(k, d.in, d.out, rows)) {
    case ForwardKind::Axpy:
      k.dense_axpy(x, rows, transposed(d), b, d.in, d.out, y);
      // This kernel has already added the bias. Clearing the pointer keeps bias_act from adding it
      // a second time and lets a linear layer skip that call.
      b = nullptr;
      break;
    case ForwardKind::Dot:
      k.dense_dot(x, rows, w, b, d.in, d.out, y);
      b = nullptr;
      break;
    case ForwardKind::Blocked:
      // The two numbers after x are the steps between its rows and between its columns.
      // dense_backward swaps them to read a matrix as its transpose.
      k.small_product(rows, d.out, d.in, x, d.in, 1, transposed(d), d.out, y, d.out);
      break;
    case ForwardKind::Blas:
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, as_int(rows), as_int(d.out), as_int(d.in), 1.0f, x,
                  as_int(d.in), w, as_int(d.in), 0.0f, y, as_int(d.out));
      break;
  }
  const int act = activate ? static_cast<int>(activation_) : static_cast<int>(Activation::Linear);
  if (b || act != static_cast<int>(Activation::Linear)) k.bias_act(y, rows, d.out, b, act);
}

// Turns dy, the loss gradient at the layer's output before activation, into dW = dyᵀ·x and, if dx
// is given, the input gradient dy·W. The bias gradient is not taken here; back_tower gets it
// separately.
void FusedActorCritic::dense_backward(const Dense& d, const float* x, const float* dy, int64_t rows, float* dw,
                                      float* dx, float* thin) const {
  const FusedKernels& k = *k_;
  const float* w = d.weight.data_ptr<float>();
  if (d.out <= kThinOutputs) {
    k.weight_grad_thin_out(x, dy, rows, d.in, d.out, dw);
  } else if (d.in <= kThinInputs) {
    // The kernel builds the gradient as [in, out] in the lane's own `thin` buffer, and the
    // transpose then writes it to dw in the weight's [out, in] layout. `thin` must hold in·out
    // floats, which for_module has seen to.
    k.weight_grad_thin_in(x, dy, rows, d.in, d.out, thin);
    transpose(thin, d.in, d.out, dw);
  } else if (d.in * d.out <= k.small_product_weights) {
    // dW [out, in] = dyᵀ·x: dy read down its columns.
    k.small_product(d.out, d.in, rows, dy, 1, d.out, x, d.in, dw, d.in);
  } else {
    cblas_sgemm(CblasRowMajor, CblasTrans, CblasNoTrans, as_int(d.out), as_int(d.in), as_int(rows), 1.0f, dy,
                as_int(d.out), x, as_int(d.in), 0.0f, dw, as_int(d.in));
  }
  // The first layer passes null: nothing lies below the observation, so its input gradient would
  // be wasted work.
  if (!dx) return;
  if (rows <= kFewRows || d.out <= kThinOutputs)
    k.input_grad_axpy(dy, rows, w, d.in, d.out, dx);
  else if (d.in * d.out <= k.small_product_weights)
    k.small_product(rows, d.in, d.out, dy, d.out, 1, w, d.in, dx, d.in);
  else
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, as_int(rows), as_int(d.in), as_int(d.out), 1.0f, dy,
                as_int(d.out), w, as_int(d.in), 0.0f, dx, as_int(d.in));
}

// Each hidden layer writes to its own acts buffer, which back_tower later reads both as that
// layer's output and as the next one's input. The head runs without an activation and writes to
// `out`. The workspace must have been sized for at least `rows` rows.
void FusedActorCritic::run_tower(Tower& t, Workspace& ws, const float* x, int64_t rows, float* out) const {
  const float* cur = x;
  for (size_t l = 0; l < t.hidden.size(); ++l) {
    float* y = ws.acts[l].data();
    dense_forward(t.hidden[l], cur, rows, y, true);
    cur = y;
  }
  dense_forward(t.head, cur, rows, out, false);
}

// Adds log(mask) to the logits of rows [lo, hi) in place. Logits {2, 5, 1} under mask {1, 0, 1}
// become {2, about -3.4e38, 1}, so the second choice gets probability 0. It touches only its own
// rows, so lanes do not disturb each other.
void FusedActorCritic::apply_mask(const Inputs& in, int64_t lo, int64_t hi) {
  if (!in.mask) return;
  const int64_t L = logits_dim_, k = in.mask_cols;
  const bool direct = k == L || k == 1;
  if (!direct && masked_entries_.empty()) return;  // nothing maskable (all Box)
  for (int64_t r = lo; r < hi; ++r) {
    const float* m = in.mask + (in.mask_rows == 1 ? 0 : r) * k;
    bool any = false;
    if (direct) {
      for (int64_t j = 0; j < k && !any; ++j) any = m[j] != 0.0f;
    } else {
      // Only the entries that some logit maps to are tested. A nonzero entry elsewhere in the mask
      // must not make the row count as allowing something.
      for (auto e : masked_entries_)
        if (m[e] != 0.0f) {
          any = true;
          break;
        }
    }
    // A row that allows nothing keeps its logits.
    if (!any) continue;
    float* z = logits_.data() + r * L;
    for (int64_t j = 0; j < L; ++j) {
      float mv;
      if (direct) {
        mv = m[k == 1 ? 0 : j];
      } else {
        const int64_t e = logit_to_mask_[static_cast<size_t>(j)];
        if (e < 0) continue;  // log(1) = 0
        mv = m[e];
      }
      // Masks hold 0 and 1 nearly always: log(1) adds nothing.
      if (mv == 1.0f) continue;
      const float lm = mv == 0.0f ? kFloatMin : std::log(mv);
      // A negative mask entry has a NaN logarithm, and that NaN is passed on to the logit instead
      // of being clamped to a finite value.
      z[j] += std::isnan(lm) ? lm : std::max(lm, kFloatMin);
    }
  }
}

// Must run before any lane of the minibatch: reserve may move the buffers that the lanes write to.
// last_obs_ is a bare pointer, so the observation data must stay alive until backward_actor is
// done.
void FusedActorCritic::prepare(const Inputs& in, bool with_critic) {
  reserve(in.rows);
  rows_ = in.rows;
  last_obs_ = in.obs;
  // The gradient tensors of the towers that will learn exist before the
  // towers run apart.
  for (auto& p : params_)
    if (!p.critic || with_critic) grad_of(p.tensor);
}

// The lane's activations start at row 0 of its own workspace, while observations and logits are
// indexed by the minibatch row. A lane with rows 32 to 64 reads from obs + 32·obs_dim_ and writes
// its logits from row 32 on.
void FusedActorCritic::forward_actor(const Inputs& in, int lane, int64_t lo, int64_t hi) {
  run_tower(actor_, actor_.lanes[lane], in.obs + lo * obs_dim_, hi - lo, logits_.data() + lo * logits_dim_);
  apply_mask(in, lo, hi);
}

// Returns the data of .grad(), creating a zeroed tensor if there is none or if its layout or type
// does not fit. An existing gradient is returned as it is, not cleared.
float* FusedActorCritic::grad_of(const torch::Tensor& p) {
  auto& g = const_cast<torch::Tensor&>(p).mutable_grad();
  if (!g.defined() || !g.is_contiguous() || g.scalar_type() != torch::kFloat32) g = torch::zeros_like(p);
  return g.data_ptr<float>();
}

// Lane 0 writes to the final place: a CriticRun's own tensors when the layer has them, else the
// parameter's .grad(). Other lanes write to their flat buffer; a 4→8 layer at offset 40 has its
// weights from 40 and its biases from 72.
float* FusedActorCritic::lane_grad(Tower& t, int lane, const Dense& d, bool bias) {
  if (lane == 0) {
    const torch::Tensor& own = bias ? d.run_grad_bias : d.run_grad_weight;
    return own.defined() ? own.data_ptr<float>() : grad_of(bias ? d.bias : d.weight);
  }
  return t.lanes[lane].grads.data() + d.grad_offset + (bias ? d.in * d.out : 0);
}

// Walks from the head down to the first layer, with x and d_out pointing at the lane's first row.
// dh holds the gradient at the output of the layer being handled. With no hidden layers the head
// reads x directly and no input gradient is taken.
void FusedActorCritic::back_tower(Tower& t, int lane, const float* x, int64_t rows, const float* d_out) const {
  Workspace& ws = t.lanes[lane];
  const size_t H = t.hidden.size();
  const float* head_in = H ? ws.acts[H - 1].data() : x;
  float* dh = ws.scratch_a.data();
  k_->add_rows(d_out, rows, t.head.out, lane_grad(t, lane, t.head, true));
  dense_backward(t.head, head_in, d_out, rows, lane_grad(t, lane, t.head, false), H ? dh : nullptr,
                 ws.thin.data());
  float* other = ws.scratch_b.data();
  for (size_t l = H; l-- > 0;) {
    const Dense& d = t.hidden[l];
    // Has to come before dense_backward: it takes dh back through the activation in place and sums
    // it into the bias gradient. It needs the layer's stored outputs, hence the workspace of the
    // same lane's forward pass.
    k_->act_backward_bias(dh, ws.acts[l].data(), rows, d.out, lane_grad(t, lane, d, true),
                      static_cast<int>(activation_));
    const float* input = l ? ws.acts[l - 1].data() : x;
    dense_backward(d, input, dh, rows, lane_grad(t, lane, d, false), l ? other : nullptr, ws.thin.data());
    // The input gradient just written becomes the next layer's output gradient, so two scratch
    // buffers are enough for any depth.
    std::swap(dh, other);
  }
}

void FusedActorCritic::backward_actor(const float* d_logits, int lane, int64_t lo, int64_t hi) {
  back_tower(actor_, lane, last_obs_ + lo * obs_dim_, hi - lo, d_logits + lo * logits_dim_);
}

// Adds lanes 1 and up into lane 0, always in that order; float sums depend on the order, so a
// fixed one gives the same result however the lanes were scheduled. Call it once, after all lanes
// have ended: a second call would add them again. With one lane it does nothing.
void FusedActorCritic::merge_tower(Tower& t, int lanes) const {
  for (int lane = 1; lane < lanes; ++lane)
    for_each_layer(t, [&](const Dense& d) {
      k_->add_into(lane_grad(t, 0, d, false), lane_grad(t, lane, d, false), d.in * d.out);
      k_->add_into(lane_grad(t, 0, d, true), lane_grad(t, lane, d, true), d.out);
    });
}

void FusedActorCritic::merge_actor_lanes(int lanes) { merge_tower(actor_, lanes); }

// Allocates room for a copy of the critic's weights without filling it. Each layer puts its weight
// and then its bias, so layer l sits at 2l and 2l + 1; the copy, the version check, the index
// lookup and begin_critic_run all rely on this order.
FusedActorCritic::CriticWeights FusedActorCritic::critic_weights() const {
  CriticWeights w;
  for_each_layer(const_cast<Tower&>(critic_), [&](const Dense& d) {
    w.tensors.push_back(torch::empty_like(d.weight));
    w.tensors.push_back(torch::empty_like(d.bias));
  });
  // No live tensor has version -1, so critic_weights_current says false until the first copy is
  // made.
  w.versions.assign(w.tensors.size(), -1);
  return w;
}

void FusedActorCritic::copy_critic_weights(CriticWeights& to) const {
  size_t i = 0;
  for_each_layer(const_cast<Tower&>(critic_), [&](const Dense& d) {
    for (const torch::Tensor* from : {&d.weight, &d.bias}) {
      // The live tensor's version is what gets noted, not the copy's own, which moves separately
      // with the bump below.
      to.versions[i] = from->_version();
      torch::Tensor& t = to.tensors[i++];
      std::memcpy(t.data_ptr<float>(), from->data_ptr<float>(), sizeof(float) * static_cast<size_t>(from->numel()));
      // Runs that cached a transposed form of the copy take it again.
      t.unsafeGetTensorImpl()->bump_version();
    }
  });
}

// Compares version numbers only, so it is cheap enough to ask before each use. One tensor changed
// since the copy makes the whole copy stale.
bool FusedActorCritic::critic_weights_current(const CriticWeights& copy) const {
  size_t i = 0;
  bool current = true;
  for_each_layer(const_cast<Tower&>(critic_), [&](const Dense& d) {
    for (const torch::Tensor* live : {&d.weight, &d.bias}) current = current && live->_version() == copy.versions[i++];
  });
  return current;
}

// Finds the parameter by tensor identity, not by value, and gives its position in
// CriticWeights::tensors: 3 for the second layer's bias, -1 for a tensor that is not the critic's.
int FusedActorCritic::critic_weights_index(const torch::Tensor& p) const {
  const c10::TensorImpl* impl = p.unsafeGetTensorImpl();
  int i = 0, found = -1;
  for_each_layer(const_cast<Tower&>(critic_), [&](const Dense& d) {
    for (const torch::Tensor* live : {&d.weight, &d.bias}) {
      if (live->unsafeGetTensorImpl() == impl) found = i;
      ++i;
    }
  });
  return found;
}

// Makes an independent set of buffers for one critic pass. Copying the layers copies only the
// handles to the live weights, while activations, lane gradients and transposes are the run's own.
// The row buffers stay empty until begin_critic_run sizes them.
std::unique_ptr<FusedActorCritic::CriticRun> FusedActorCritic::critic_run() const {
  auto run = std::make_unique<CriticRun>();
  Tower& t = run->tower;
  t.hidden = critic_.hidden;
  t.head = critic_.head;
  for (int l = 0; l < kLanes; ++l) {
    t.lanes[l].acts.resize(t.hidden.size());
    t.lanes[l].thin = critic_.lanes[l].thin;
    t.lanes[l].grads = critic_.lanes[l].grads;
  }
  run->grads.resize(params_.size());
  for_each_layer(t, [&](Dense& d) {
    d.wt.clear();
    d.wt_source = nullptr;
    // Matches layers to parameters while the run still holds the live weights; after
    // begin_critic_run they may be copies with other identities. Entries of run->grads that belong
    // to the actor stay undefined.
    for (size_t i = 0; i < params_.size(); ++i) {
      const auto* impl = params_[i].tensor.unsafeGetTensorImpl();
      if (impl == d.weight.unsafeGetTensorImpl()) d.run_grad_weight = run->grads[i] = torch::zeros_like(d.weight);
      if (impl == d.bias.unsafeGetTensorImpl()) d.run_grad_bias = run->grads[i] = torch::zeros_like(d.bias);
    }
  });
  return run;
}

void FusedActorCritic::size_workspace(const Tower& t, Workspace& ws, int64_t rows) const {
  int64_t widest = std::max<int64_t>({obs_dim_, logits_dim_, 1});
  for (size_t l = 0; l < t.hidden.size(); ++l) {
    ws.acts[l].assign(static_cast<size_t>(rows * t.hidden[l].out), 0.0f);
    widest = std::max(widest, t.hidden[l].out);
  }
  ws.scratch_a.assign(static_cast<size_t>(rows * widest), 0.0f);
  ws.scratch_b.assign(static_cast<size_t>(rows * widest), 0.0f);
}

// Call before the lanes of each critic pass. It grows the buffers if needed and points the run at
// `weights`, or at the live tensors when that is null. Switching between the two changes the
// tensor identity, so transposed() rebuilds its cache by itself.
void FusedActorCritic::begin_critic_run(CriticRun& run, const CriticWeights* weights, int64_t rows) const {
  if (rows > run.capacity) {
    run.capacity = std::max<int64_t>(rows, 8);
    for (auto& ws : run.tower.lanes) size_workspace(run.tower, ws, run.capacity);
    run.values.assign(static_cast<size_t>(run.capacity), 0.0f);
  }
  size_t i = 0, layer = 0;
  for_each_layer(run.tower, [&](Dense& d) {
    const Dense& live = layer < critic_.hidden.size() ? critic_.hidden[layer] : critic_.head;
    ++layer;
    d.weight = weights ? weights->tensors[i] : live.weight;
    d.bias = weights ? weights->tensors[i + 1] : live.bias;
    i += 2;
  });
}

// Writes only to `run`, so two threads may each work on a run of their own at the same time,
// provided the weights they read are not changed meanwhile. Values land at their minibatch row,
// from `lo` on.
void FusedActorCritic::forward_critic(CriticRun& run, const float* obs, int lane, int64_t lo, int64_t hi) const {
  run_tower(run.tower, run.tower.lanes[lane], obs + lo * obs_dim_, hi - lo, run.values.data() + lo);
}

void FusedActorCritic::backward_critic(CriticRun& run, const float* obs, const float* d_values, int lane,
                                       int64_t lo, int64_t hi) const {
  back_tower(run.tower, lane, obs + lo * obs_dim_, hi - lo, d_values + lo);
}

void FusedActorCritic::merge_critic_lanes(CriticRun& run, int lanes) const { merge_tower(run.tower, lanes); }

const float* FusedActorCritic::critic_values(const CriticRun& run) { return run.values.data(); }

const torch::Tensor& FusedActorCritic::critic_gradient(const CriticRun& run, size_t i) { return run.grads[i]; }

// Makes .grad() refer to the run's tensors without copying a number. The next backward pass on the
// same run therefore writes into what .grad() shows. Merge the lanes first, since these tensors
// hold lane 0 alone until then.
void FusedActorCritic::adopt_critic_gradients(const CriticRun& run) {
  for (size_t i = 0; i < params_.size(); ++i) {
    if (!params_[i].critic) continue;
    auto& g = const_cast<torch::Tensor&>(params_[i].tensor).mutable_grad();
    if (!g.is_same(run.grads[i])) g = run.grads[i];
  }
}

// Zeroes gradients that exist and leaves undefined ones undefined, so no tensor is allocated for
// them.
void FusedActorCritic::clear_critic_gradients() {
  for (auto& p : params_)
    if (p.critic && p.tensor.grad().defined()) const_cast<torch::Tensor&>(p.tensor).mutable_grad().zero_();
}

// Checks the actions and stores them as doubles, one row of action_columns_ per sample, so indices
// and Box values share one buffer. On false, `out` may already have been resized and partly
// rewritten.
bool FusedActorCritic::read_actions(const torch::Tensor& actions, int64_t rows, std::vector<double>& out) const {
  if (!actions.defined() || actions.numel() != rows * action_columns_) return false;
  out.resize(static_cast<size_t>(rows * action_columns_));
  const auto st = actions.scalar_type();
  torch::Tensor a = actions.contiguous();
  if (st == torch::kLong) {
    const int64_t* p = a.data_ptr<int64_t>();
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<double>(p[i]);
  } else if (st == torch::kFloat32) {
    const float* p = a.data_ptr<float>();
    for (size_t i = 0; i < out.size(); ++i) out[i] = p[i];
  } else {
    a = a.to(torch::kFloat64).contiguous();
    std::memcpy(out.data(), a.data_ptr<double>(), sizeof(double) * out.size());
  }
  for (int64_t r = 0; r < rows; ++r) {
    double* row = out.data() + r * action_columns_;
    for (const auto& s : segments_) {
      if (s.kind == FusedSegment::Categorical) {
        // libtorch converts indices to int64 by truncation.
        const double idx = std::trunc(row[s.action_column]);
        // Written as a negated range test so that NaN fails as well. For size 3, index 2.7 is read
        // as 2 and accepted, while 3 and -1 are refused; the index is later used to address
        // logits.
        if (!(idx >= 0 && idx < static_cast<double>(s.size))) return false;
        row[s.action_column] = idx;
      } else {
        for (int64_t d = 0; d < s.size; ++d)
          row[s.action_column + d] = static_cast<float>(row[s.action_column + d]);
      }
    }
  }
  return true;
}

// Runs both towers in lane 0 of the member buffers and overwrites the logits and activations
// there, so it must not be called between a forward_actor and its backward_actor. False means the
// observation had an unsupported form, and nothing was computed.
bool FusedActorCritic::compute_actions(const ForwardBatch& batch, bool explore,
                                       std::optional<torch::Generator> generator, FusedActions& out) {
  Inputs in;
  if (!read_inputs(batch.obs, in)) return false;
  reserve(in.rows);
  run_tower(actor_, actor_.lanes[0], in.obs, in.rows, logits_.data());
  apply_mask(in, 0, in.rows);
  run_tower(critic_, critic_.lanes[0], in.obs, in.rows, values_.data());
  const int64_t B = in.rows, L = logits_dim_;
  const auto f32 = torch::TensorOptions().dtype(torch::kFloat32);
  out.action_dist_inputs = reusable(outputs_[0], {B, L}, f32);
  std::memcpy(out.action_dist_inputs.data_ptr<float>(), logits_.data(), sizeof(float) * B * L);
  out.vf_preds = reusable(outputs_[1], {B}, f32);
  std::memcpy(out.vf_preds.data_ptr<float>(), values_.data(), sizeof(float) * B);
  out.action_logp = reusable(outputs_[2], {B}, f32);
  float* logp = out.action_logp.data_ptr<float>();
  // Starts at zero because each segment adds its own log-probability: the parts of a composite
  // action are drawn independently, so their log-probabilities add up.
  for (int64_t r = 0; r < B; ++r) logp[r] = 0.0f;

  // The action tensor: indices for Discrete / MultiDiscrete, floats else.
  const auto& space = *module_->config().action_space;
  const bool indices = space.kind() == zorvan_core::SpaceKind::Discrete ||
                       space.kind() == zorvan_core::SpaceKind::MultiDiscrete;
  if (space.kind() == zorvan_core::SpaceKind::Discrete)
    out.actions = reusable(outputs_[3], {B}, torch::kLong);
  else
    out.actions = reusable(outputs_[3], {B, action_columns_}, indices ? torch::TensorOptions(torch::kLong) : f32);
  // Exactly one of the two pointers is set. Categorical parts inside a Tuple or Dict are written
  // as floats, because they share a row with values that may be continuous.
  int64_t* act_i = indices ? out.actions.data_ptr<int64_t>() : nullptr;
  float* act_f = indices ? nullptr : out.actions.data_ptr<float>();
  const c10::optional<at::Generator> gen = generator ? c10::optional<at::Generator>(*generator) : c10::nullopt;

  for (size_t si = 0; si < segments_.size(); ++si) {
    const auto& s = segments_[si];
    const int64_t n = s.size;
    const float* q = nullptr;
    if (explore) {
      auto& noise = noise_[si];
      // Noise is drawn for all rows of one segment before the next segment starts. Changing that
      // order would give other actions for the same generator state.
      if (!noise.defined() || noise.size(0) != B) noise = torch::empty({B, n}, f32);
      // The draws libtorch's multinomial (exponential race) and randn make.
      if (s.kind == FusedSegment::Categorical)
        draw_exponential(noise.data_ptr<float>(), B * n, gen);
      else
        noise.normal_(0.0, 1.0, gen);
      q = noise.data_ptr<float>();
    }
    for (int64_t r = 0; r < B; ++r) {
      const float* z = logits_.data() + r * L + s.logit_offset;
      if (s.kind == FusedSegment::Categorical) {
        float* lp = log_probs_.data() + r * L + s.logit_offset;
        log_softmax(z, n, lp);
        int64_t best = 0;
        if (explore) {
          // The largest p/q, with q drawn from an exponential distribution, falls on index j with
          // probability p[j]. For p = {0.2, 0.8} and q = {0.1, 1.0} the ratios are 2.0 and 0.8, so
          // index 0 wins. A masked entry has p = 0 and cannot beat a positive ratio.
          const float* qr = q + r * n;
          float best_v = std::exp(lp[0]) / qr[0];
          for (int64_t j = 1; j < n; ++j) {
            const float v = std::exp(lp[j]) / qr[j];
            if (v > best_v) best_v = v, best = j;
          }
        } else {
          // Without exploration the most likely index is taken; the strict comparison gives ties
          // to the lowest one.
          for (int64_t j = 1; j < n; ++j)
            if (lp[j] > lp[best]) best = j;
        }
        logp[r] += lp[best];
        if (act_i)
          act_i[r * (space.kind() == zorvan_core::SpaceKind::Discrete ? 1 : action_columns_) + s.action_column] = best;
        else
          act_f[r * action_columns_ + s.action_column] = static_cast<float>(best);
      } else {
        double lsum = 0.0;
        for (int64_t d = 0; d < n; ++d) {
          // Means come first and log standard deviations n places later. With mean 1, log_std 0
          // and a draw of 0.5 the action is 1.5, and zz = 0.5 adds -0.125 to the log density
          // before the other terms. Without exploration the action is the mean and zz is 0.
          const float mean = z[d], log_std = z[n + d];
          const float a = explore ? mean + std::exp(log_std) * q[r * n + d] : mean;
          const float zz = (a - mean) / std::exp(log_std);
          lsum += -0.5f * zz * zz - log_std - static_cast<float>(0.5 * 1.8378770664093453);
          act_f[r * action_columns_ + s.action_column + d] = a;
        }
        logp[r] += static_cast<float>(lsum);
      }
    }
  }
  return true;
}

// Runs only the critic, and returns an undefined tensor when the observation has an unsupported
// form, so callers must check. It uses the shared member buffers, and a larger batch regrows the
// actor's as well, so keep it out of a running actor pass.
torch::Tensor FusedActorCritic::compute_values(const ForwardBatch& batch) {
  Inputs in;
  if (!read_inputs(batch.obs, in)) return {};
  reserve(in.rows);
  run_tower(critic_, critic_.lanes[0], in.obs, in.rows, values_.data());
  // Allocated anew on each call, so the result stays valid whatever runs later.
  auto v = torch::empty({in.rows}, torch::kFloat32);
  std::memcpy(v.data_ptr<float>(), values_.data(), sizeof(float) * in.rows);
  return v;
}

}  // namespace zorvan_rl
