// The fused PPO minibatch update: the loss of learner.h (clipped surrogate,
// value loss clipped at vf_clip_param, entropy bonus, KL term), its
// gradients, gradient clipping and the Adam step, on the fused network of
// fused_mlp.h with buffers allocated once. It computes what PPOLearner's
// libtorch path computes, on the same weights and optimiser state: the
// gradients land in the parameters' .grad() tensors and the Adam moments in
// the torch optimiser's own state, so optimizer.pt is the same file
// whichever path trained.
//
// Owned by one PPOLearner and used from its (training) thread only. A
// minibatch's rows run in lanes (see FusedActorCritic::prepare). With two
// or more cores a helper thread (a TaskTeam) takes the critic's tower
// beside this thread's actor: each tower's lanes, their gradient sums, its
// share of the clipping and its Adam step run on one thread, so a tower's
// weights and optimiser moments stay in one core's cache from minibatch to
// minibatch; only the squared gradient norms meet on this thread. This
// thread takes a tower no helper has started. The same numbers come out
// whatever the number of threads and whichever thread ran a tower.
#pragma once

#include <torch/torch.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "zorvan_rl/fused_mlp.h"
#include "zorvan_rl/learner.h"
#include "zorvan_rl/sample_batch.h"
#include "zorvan_rl/threading.h"

namespace zorvan_rl {

struct FusedLossTerms {
  double total_loss = 0, policy_loss = 0, vf_loss = 0, vf_loss_unclipped = 0, vf_explained_var = 0;
  double entropy = 0, mean_kl_loss = 0;
};

class FusedPPOUpdate {
 public:
  // `threads`: the threads of a minibatch update, the caller's included
  // (0: ThreadBudget::fused_learner_threads). The results are the same
  // for any number.
  explicit FusedPPOUpdate(std::unique_ptr<FusedActorCritic> net, int threads = 0);
  ~FusedPPOUpdate();

  // The loss of one minibatch and the gradient of every parameter that
  // takes part (written to .grad()). False, with nothing changed, when the
  // minibatch has a form left to libtorch.
  bool compute_loss_and_gradients(const SampleBatch& minibatch, const PPOLearnerHyperparameters& hp,
                                  double kl_coeff, FusedLossTerms& out);

  // --- whole train batches ---------------------------------------------------
  // Reads the loss's columns of a whole train batch once, in the fused
  // path's row form, for minibatches drawn by row index. False, with
  // nothing kept, when the batch has a form left to libtorch.
  bool load_batch(const SampleBatch& batch, const PPOLearnerHyperparameters& hp);
  int64_t batch_rows() const { return full_.rows; }
  // The loss and gradients of the minibatch made of rows `index[0..count)`
  // of the loaded batch, gathered into buffers kept from call to call (the
  // arithmetic of compute_loss_and_gradients on the same rows).
  void minibatch_loss_and_gradients(const int64_t* index, int64_t count, const PPOLearnerHyperparameters& hp,
                                    double kl_coeff, FusedLossTerms& out);
  // Drops the loaded batch (its tensors stay alive until then).
  void release_batch();
  // The global gradient norm before clipping; then clips as `hp` says.
  double clip_gradients(const PPOLearnerHyperparameters& hp);
  // One Adam step of `optimizer` (its options and state). False, with
  // nothing changed, for options the fused step does not implement
  // (weight decay, AMSGrad, several parameter groups).
  bool adam_step(torch::optim::Adam& optimizer);

  FusedActorCritic& net() { return *net_; }

 private:
  // The loss's columns as row-major buffers: obs [rows, obs_dim], mask
  // [mask_rows, mask_cols] (null: unmasked), actions [rows, action_columns],
  // old log-likelihoods, advantages, value targets (null without critic)
  // [rows], previous logits [rows, logits] (null without KL term).
  // With the KL term, the previous distribution's log-probabilities and
  // probabilities [rows, logits] (at its categorical entries) as well: they
  // stay the same from epoch to epoch.
  struct Columns {
    FusedActorCritic::Inputs in;
    const double* actions = nullptr;
    const float *old_logp = nullptr, *adv = nullptr, *targets = nullptr, *prev = nullptr;
    const float *prev_lp = nullptr, *prev_p = nullptr;
    int64_t rows = 0;
    bool use_kl = false;
    torch::Tensor old_logp_hold, adv_hold, targets_hold, prev_hold;
  };
  // What Columns point into besides the batch's own tensors.
  struct Converted {
    std::vector<double> actions;
    std::vector<float> prev_lp, prev_p;
  };
  bool read_columns(const SampleBatch& batch, const PPOLearnerHyperparameters& hp, Converted& store,
                    Columns& out) const;
  void loss_and_gradients(const Columns& c, const PPOLearnerHyperparameters& hp, double kl_coeff,
                          FusedLossTerms& out);
  // One lane of a minibatch: rows [lo, hi) through the actor (forward,
  // the policy loss's terms and dL/dlogits, backward) or the critic
  // (forward, value loss, backward).
  void actor_rows(const Columns& c, const PPOLearnerHyperparameters& hp, double kl_coeff, int lane, int64_t lo,
                  int64_t hi);
  void critic_rows(const Columns& c, const PPOLearnerHyperparameters& hp, int lane, int64_t lo, int64_t hi);
  static double explained_variance(const float* values, const float* targets, int64_t rows);

  // Minibatches of at least this many rows run in FusedActorCritic::kLanes lanes.
  static constexpr int64_t kMinSplitRows = 64;
  // One thread per tower at most.
  static constexpr int kMaxUpdateThreads = 2;
  struct LaneSums {
    double total = 0, surr = 0, ent = 0, kl = 0, vf = 0, vfu = 0;
  };
  // One lane's row buffers (a row's probabilities, and per categorical
  // segment its entropy and the previous distribution's total mass, from
  // the loss pass for the gradient pass) and its partial sums.
  struct LaneWork {
    std::vector<float> log_probs, probs, seg_entropy, seg_prev_mass;
    LaneSums sums;
  };
  LaneWork lane_work_[FusedActorCritic::kLanes];
  // The TaskTeam batches of a minibatch, task 0 the actor's tower and
  // task 1 the critic's.
  struct Pass {
    FusedPPOUpdate* self;
    const Columns* columns;
    const PPOLearnerHyperparameters* hp;
    double kl_coeff;
    int lanes;
    int64_t rows;
    // The tower's lanes, their merge and its gradients' squares.
    static void run_tower(void* pass, int index);
  };
  struct ClipPass {
    FusedPPOUpdate* self;
    bool by_value, by_tensor;
    double clip, total;
    static void run_tower(void* pass, int index);
  };
  struct AdamPass {
    FusedPPOUpdate* self;
    const torch::optim::AdamOptions* options;
    static void run_tower(void* pass, int index);
  };
  void tower_squares(bool critic);
  // Notes which gradients the squares belong to, and whether they still do.
  void mark_gradients(bool with_critic);
  bool squares_still_hold() const;
  TaskTeam team_;

  std::unique_ptr<FusedActorCritic> net_;
  // The loaded train batch, and the gathered minibatch with its buffers.
  Columns full_, part_;
  Converted single_, full_store_, part_store_;
  std::vector<float> part_obs_, part_mask_, part_old_logp_, part_adv_, part_targets_, part_prev_;
  std::vector<float> d_logits_, d_values_;
  std::vector<double> norms_;
  // Per parameter of the network: the sum of its gradient's squares from
  // the last pass, and the gradient tensor and version they were taken of
  // (valid while squares_known_).
  struct GradientMark {
    const c10::TensorImpl* grad = nullptr;
    int64_t version = -1;
  };
  std::vector<double> squares_;
  std::vector<GradientMark> marks_;
  bool squares_known_ = false;
  // Per optimiser parameter: the tensor, its state key and its tower.
  struct StateKey {
    const c10::TensorImpl* impl = nullptr;
    std::string text;
    bool critic = false;
  };
  struct AdamSlot {
    torch::Tensor* param;
    torch::optim::AdamParamState* state;  // null: created on this step under key->text
    const StateKey* key;
  };
  std::vector<AdamSlot> adam_slots_;
  std::vector<StateKey> state_keys_;
};

}  // namespace zorvan_rl
