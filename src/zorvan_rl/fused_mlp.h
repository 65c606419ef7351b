// The fused CPU path of the MLP actor-critic modules (PPOTorchRLModule and
// the masking modules built on it): forward passes, action sampling and the
// gradients of the policy inputs, written as register-blocked products
// (fused_kernels.h; BLAS for wide layers) with buffers allocated once, instead of one libtorch dispatch per operation. Small
// policy networks are arithmetic, not dispatch.
//
// The libtorch module stays the owner of the weights: a FusedActorCritic
// reads and updates the module's own parameter tensors (and their .grad()
// tensors) in place, so checkpoints, ONNX export and weight transfers see
// one set of weights whichever path ran. libtorch is the reference
// implementation; tests hold the two equal.
//
// The fused path covers modules whose fused_forward_spec() is set, with
// every action distribution (Categorical, MultiCategorical, DiagGaussian,
// composites of them). Inputs it does not recognise (odd mask shapes,
// actions out of range) make a call return false so that the caller runs
// the libtorch path, which reports the fault as it always did.
//
// A FusedActorCritic belongs to the thread that owns its module (a runner
// or the learner); it is not thread-safe, but for the critic runs of the
// training pass (CriticRun below). learner_backend() may be called from any
// thread.
#pragma once

#include <torch/torch.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zorvan_rl/rl_module.h"

namespace zorvan_rl {

struct FusedKernels;

enum class LearnerBackend { Fused, Torch };

// ZORVAN_LEARNER_BACKEND: "fused" (the default, where it applies) or
// "torch". Any other value is a ValueError naming the setting.
LearnerBackend learner_backend();
const char* backend_name(LearnerBackend backend);

// One part of the action distribution inside the logit row and the action row.
struct FusedSegment {
  enum Kind { Categorical, Gaussian } kind = Categorical;
  int64_t logit_offset = 0;
  int64_t size = 0;  // categories, or Box elements (2*size logits)
  int64_t action_column = 0;
};

// Policy inputs and values of one forward pass in plain row-major buffers.
struct FusedActions {
  torch::Tensor actions;             // the action tensor layout of distributions.h
  torch::Tensor action_dist_inputs;  // [B, logits], masked
  torch::Tensor action_logp;         // [B]
  torch::Tensor vf_preds;            // [B]
};

class FusedActorCritic {
 public:
  // nullptr when the fused path does not cover `module`. `kernels`: the
  // vector kernel set (null: the process's, fused_kernels()).
  static std::unique_ptr<FusedActorCritic> for_module(const RLModulePtr& module,
                                                      const FusedKernels* kernels = nullptr);

  // Actor and critic forward with sampled (explore) or most likely actions,
  // drawing from `generator` the way the libtorch distributions do. False
  // when the batch has a form the fused path leaves to libtorch.
  bool compute_actions(const ForwardBatch& batch, bool explore, std::optional<torch::Generator> generator,
                       FusedActions& out);
  // Critic only: values [B]; an undefined tensor when left to libtorch.
  torch::Tensor compute_values(const ForwardBatch& batch);

  // --- training passes (used by the fused learner) ---------------------------
  struct Inputs {
    const float* obs = nullptr;   // [rows, obs_dim]
    const float* mask = nullptr;  // null: unmasked
    int64_t mask_rows = 0;        // rows or 1 (broadcast)
    int64_t mask_cols = 0;
    int64_t rows = 0;
    // Keeps converted inputs alive.
    torch::Tensor obs_hold, mask_hold;
  };
  // Reads "obs" of a batch (tensor or {"observation", "action_mask"} map)
  // into `in`; false when the form is one the fused path does not handle.
  bool read_inputs(const TensorStruct& obs, Inputs& in) const;

  // A minibatch's rows run in up to kLanes row ranges (lanes) with buffers
  // of their own. Lane 0 writes its weight gradients to the .grad() tensors
  // (the actor's) or to the run's own gradient tensors (the critic's),
  // every other lane to a buffer of its own that the merge adds in lane
  // order: the gradients do not depend on which thread ran which lane.
  static constexpr int kLanes = 2;
  // Sizes the buffers for in.rows rows and creates the gradient tensors of
  // the towers that will learn; call first, on the module's thread. Then
  // the actor's lanes and merge_actor_lanes() run one after another on
  // that thread while critic runs (below) go on beside them.
  void prepare(const Inputs& in, bool with_critic);
  // Rows [lo, hi) of the prepared batch through the actor in `lane`,
  // keeping the activations for the same lane's backward pass. logits()
  // holds those rows afterwards.
  void forward_actor(const Inputs& in, int lane, int64_t lo, int64_t hi);
  // dL/dlogits [rows, L] of the whole batch; the lane reads its rows.
  // Gradients are overwritten, not accumulated.
  void backward_actor(const float* d_logits, int lane, int64_t lo, int64_t hi);
  // Adds the gradients of lanes 1..lanes-1 of the actor into .grad().
  void merge_actor_lanes(int lanes);
  // A critic without gradient keeps what libtorch's zero_grad leaves.
  void clear_critic_gradients();
  const float* logits() const { return logits_.data(); }

  // --- the critic's training pass, on any thread -------------------------
  // The critic's pass of a minibatch may run on two threads at once (the
  // module's thread runs again a pass that another thread has not ended in
  // time; the first to end stands). Each run writes only a CriticRun of its
  // own and reads weights nothing changes while it runs: a CriticWeights
  // copy, or the live tensors when it runs on the module's thread. The
  // calls below that take a CriticRun may be made from any thread, one
  // thread per run, beside any call on the module's thread.
  struct CriticWeights {
    std::vector<torch::Tensor> tensors;  // per critic layer: weight, then bias
    // Per tensor: the version of the live tensor the copy holds (-1: none).
    std::vector<int64_t> versions;
  };
  struct CriticRun;
  // Tensors of the critic's shapes; copy_critic_weights fills them.
  CriticWeights critic_weights() const;
  void copy_critic_weights(CriticWeights& to) const;
  // Whether `copy` holds the live weights as they are now (every tensor
  // at the version it was taken of).
  bool critic_weights_current(const CriticWeights& copy) const;
  // Where parameter `p` lies in a CriticWeights (-1: not the critic's).
  int critic_weights_index(const torch::Tensor& p) const;
  std::unique_ptr<CriticRun> critic_run() const;
  // Binds the run to `weights` (null: the live tensors, on the module's
  // thread only) and sizes its buffers for `rows` rows.
  void begin_critic_run(CriticRun& run, const CriticWeights* weights, int64_t rows) const;
  // Rows [lo, hi) of obs [rows, obs_dim] through the critic in `lane`;
  // critic_values(run) holds those rows afterwards.
  void forward_critic(CriticRun& run, const float* obs, int lane, int64_t lo, int64_t hi) const;
  // dL/dvalues [rows] of the whole batch; the lane reads its rows.
  void backward_critic(CriticRun& run, const float* obs, const float* d_values, int lane, int64_t lo,
                       int64_t hi) const;
  // Adds lanes 1..lanes-1 into the run's gradient tensors.
  void merge_critic_lanes(CriticRun& run, int lanes) const;
  static const float* critic_values(const CriticRun& run);
  // The run's gradient of params()[i] (undefined for the actor's).
  static const torch::Tensor& critic_gradient(const CriticRun& run, size_t i);
  // The run's gradient tensors become the critic's .grad() tensors (on the
  // module's thread, once no other thread writes them).
  void adopt_critic_gradients(const CriticRun& run);

  // The parameters in the module's registration order with their tower.
  struct Param {
    torch::Tensor tensor;
    bool critic = false;
  };
  const std::vector<Param>& params() const { return params_; }
  const std::vector<FusedSegment>& segments() const { return segments_; }
  int64_t logits_dim() const { return logits_dim_; }
  int64_t obs_dim() const { return obs_dim_; }
  int64_t action_columns() const { return action_columns_; }
  bool discrete_only() const { return discrete_only_; }
  // The module adds the action mask to its logits.
  bool masks() const { return masked_; }
  const RLModulePtr& module() const { return module_; }
  const FusedKernels& kernels() const { return *k_; }

  // Action rows in float64 [rows, action_columns] (categorical indices
  // truncated the way libtorch converts them); false when an index lies
  // outside its category count or the tensor does not fit.
  bool read_actions(const torch::Tensor& actions, int64_t rows, std::vector<double>& out) const;

 private:
  struct Dense {
    torch::Tensor weight, bias;  // [out, in], [out]
    int64_t in = 0, out = 0;
    // Wᵀ [in, out] for the hand loops, and the weight's version it holds:
    // every in-place change of the weight (weight transfers, optimiser
    // steps, checkpoint loads) bumps that version.
    std::vector<float> wt;
    int64_t wt_version = -1;
    // Where this layer's weight gradient (then its bias gradient) lies in
    // a lane's gradient buffer.
    int64_t grad_offset = 0;
    // The weight tensor wt was taken of (a critic run's weights change
    // tensor from run to run).
    const c10::TensorImpl* wt_source = nullptr;
    // A critic run's lane-0 gradients (undefined: the .grad() tensors).
    torch::Tensor run_grad_weight = {}, run_grad_bias = {};
  };
  // One lane's buffers of a tower.
  struct Workspace {
    // Per hidden layer the activated outputs [rows, width] of the last forward.
    std::vector<std::vector<float>> acts;
    // Backward's layer gradients, and a thin layer's transposed gradient.
    std::vector<float> scratch_a, scratch_b, thin;
    // Lanes after the first: the tower's gradients.
    std::vector<float> grads;
  };
  struct Tower {
    std::vector<Dense> hidden;
    Dense head;
    Workspace lanes[kLanes];
  };

 public:
  struct CriticRun {
    Tower tower;
    std::vector<float> values;
    // Per entry of params(): the run's gradient (the critic's only).
    std::vector<torch::Tensor> grads;
    int64_t capacity = 0;
  };

 private:
  template <typename F>
  static void for_each_layer(Tower& t, F&& f) {
    for (auto& d : t.hidden) f(d);
    f(t.head);
  }
  // The kernels take the activation as this index.
  enum class Activation { Tanh = 0, Relu = 1, Linear = 2 };

  FusedActorCritic() = default;
  void reserve(int64_t rows);
  void size_workspace(const Tower& tower, Workspace& ws, int64_t rows) const;
  void run_tower(Tower& tower, Workspace& ws, const float* x, int64_t rows, float* out) const;
  // One layer: y = act(x·Wᵀ + b) (identity unless `activate`), and its
  // gradients from dL/d(pre-activation) dy: dW, and dx when not null. Thin
  // shapes run on hand loops, the rest on a register-blocked product or,
  // for wide layers, cblas_sgemm.
  void dense_forward(Dense& d, const float* x, int64_t rows, float* y, bool activate) const;
  static const float* transposed(Dense& d);
  void dense_backward(const Dense& d, const float* x, const float* dy, int64_t rows, float* dw, float* dx,
                      float* thin) const;
  void back_tower(Tower& tower, int lane, const float* x, int64_t rows, const float* d_out) const;
  void merge_tower(Tower& tower, int lanes) const;
  void apply_mask(const Inputs& in, int64_t lo, int64_t hi);
  static float* grad_of(const torch::Tensor& p);
  // Where `lane` writes the gradient of d's weight (or bias).
  static float* lane_grad(Tower& tower, int lane, const Dense& d, bool bias);

  RLModulePtr module_;
  const FusedKernels* k_ = nullptr;
  Activation activation_ = Activation::Tanh;
  Tower actor_, critic_;
  std::vector<Param> params_;
  std::vector<FusedSegment> segments_;
  int64_t obs_dim_ = 0, logits_dim_ = 0, action_columns_ = 0;
  bool discrete_only_ = true;
  // Masking: off for modules that never mask.
  bool masked_ = false;
  int64_t mask_dim_ = 0;
  std::vector<int64_t> logit_to_mask_, masked_entries_;

  int64_t capacity_ = 0, rows_ = 0;
  const float* last_obs_ = nullptr;
  std::vector<float> logits_, values_;
  std::vector<float> log_probs_;
  std::vector<torch::Tensor> noise_;  // per segment: exponential / normal draws
  // compute_actions' outputs (logits, values, log-likelihoods, actions),
  // reused once their caller has let go of them.
  torch::Tensor outputs_[4];
};

}  // namespace zorvan_rl
