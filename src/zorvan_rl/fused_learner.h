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
// or more cores a helper thread (a JobHelper) takes the critic's pass
// (its lanes, their gradient sums and squares) beside this thread's
// actor, reading a copy of the critic's weights and inputs. A helper that
// has lost its CPU does not hold this thread up: once done with the actor
// and after the helper's usual time, this thread runs the critic's pass
// too, on buffers of its own, and the first copy to end stands. Clipping
// and the Adam steps run on this thread. The same numbers come out
// whatever the number of threads and whichever thread ran the critic.
#pragma once

#include <torch/torch.h>

#include <atomic>
#include <functional>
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

  // For tests: runs on the helper thread after each lane of its copy of the
  // critic's pass (e.g. to hold it there as a lost CPU would). Set while no
  // update runs.
  void set_helper_lane_hook(std::function<void()> hook) { helper_lane_hook_ = std::move(hook); }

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
  struct CriticCopy;
  struct CriticJob;
  void critic_rows(const CriticJob& job, CriticCopy& copy, int lane, int64_t lo, int64_t hi) const;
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

  // The critic's pass of one minibatch: what it reads (weights null: the
  // live tensors, for this thread's own runs without a helper).
  struct CriticJob {
    const float* obs = nullptr;
    const float* targets = nullptr;
    int64_t rows = 0;
    int lanes = 1;
    float vf_clip = 0;
    double vf_loss_coeff = 0;
    const FusedActorCritic::CriticWeights* weights = nullptr;
  };
  // A JobHelper slot: a minibatch's critic inputs and weights, copied (the
  // weights by the Adam step that made them, see adam_step).
  struct CriticSlot {
    CriticJob job;
    FusedActorCritic::CriticWeights weights;
    std::vector<float> obs, targets;
  };
  // What one thread's copy of the critic's pass writes: 0 this thread's,
  // 1 the helper's.
  struct CriticCopy {
    std::unique_ptr<FusedActorCritic::CriticRun> run;
    std::vector<float> d_values;
    double vf[FusedActorCritic::kLanes] = {}, vfu[FusedActorCritic::kLanes] = {};
    std::vector<double> squares;  // per parameter of the network (the critic's)
  };
  // The critic's lanes, their merge and its gradients' squares; false when
  // stopped early because the other copy ended first.
  bool critic_pass(const CriticJob& job, CriticCopy& copy, int copy_index);
  static bool run_critic_job(void* self, int slot, int copy);
  // The slot for the next critic job: a free one, the one that already
  // holds the current weights if it is free.
  CriticSlot& next_slot();
  void fill_slot(CriticSlot& slot, const CriticJob& job);
  void actor_squares();
  // Notes which gradients the squares belong to, and whether they still do.
  void mark_gradients(bool with_critic);
  bool squares_still_hold() const;

  std::unique_ptr<FusedActorCritic> net_;
  // The loaded train batch, and the gathered minibatch with its buffers.
  Columns full_, part_;
  Converted single_, full_store_, part_store_;
  std::vector<float> part_obs_, part_mask_, part_old_logp_, part_adv_, part_targets_, part_prev_;
  std::vector<float> d_logits_;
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
  // Per optimiser parameter: the tensor and its state key.
  struct StateKey {
    const c10::TensorImpl* impl = nullptr;
    std::string text;
    int critic_weights = -1;  // FusedActorCritic::critic_weights_index
  };
  struct AdamSlot {
    torch::Tensor* param;
    torch::optim::AdamParamState* state;  // null: created on this step under key->text
    const StateKey* key;
  };
  std::vector<AdamSlot> adam_slots_;
  std::vector<StateKey> state_keys_;

  CriticSlot slots_[JobHelper::kSlots];
  CriticCopy copies_[2];
  std::function<void()> helper_lane_hook_;
  // Last: it stops (and joins) the helper before what the helper reads goes.
  std::unique_ptr<JobHelper> helper_;
};

}  // namespace zorvan_rl
