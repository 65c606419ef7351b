// The fused PPO minibatch update: the loss of learner.h (clipped surrogate,
// value loss clipped at vf_clip_param, entropy bonus, KL term), its
// gradients, gradient clipping and the Adam step, on the fused network of
// fused_mlp.h with buffers allocated once. It computes what PPOLearner's
// libtorch path computes, on the same weights and optimiser state: the
// gradients land in the parameters' .grad() tensors and the Adam moments in
// the torch optimiser's own state, so optimizer.pt is the same file
// whichever path trained.
//
// Owned by one PPOLearner and used from its (training) thread only.
#pragma once

#include <torch/torch.h>

#include <memory>
#include <string>
#include <vector>

#include "zorvan_rl/fused_mlp.h"
#include "zorvan_rl/learner.h"
#include "zorvan_rl/sample_batch.h"

namespace zorvan_rl {

struct FusedLossTerms {
  double total_loss = 0, policy_loss = 0, vf_loss = 0, vf_loss_unclipped = 0, vf_explained_var = 0;
  double entropy = 0, mean_kl_loss = 0;
};

class FusedPPOUpdate {
 public:
  explicit FusedPPOUpdate(std::unique_ptr<FusedActorCritic> net);

  // The loss of one minibatch and the gradient of every parameter that
  // takes part (written to .grad()). False, with nothing changed, when the
  // minibatch has a form left to libtorch.
  bool compute_loss_and_gradients(const SampleBatch& minibatch, const PPOLearnerHyperparameters& hp,
                                  double kl_coeff, FusedLossTerms& out);
  // The global gradient norm before clipping; then clips as `hp` says.
  double clip_gradients(const PPOLearnerHyperparameters& hp);
  // One Adam step of `optimizer` (its options and state). False, with
  // nothing changed, for options the fused step does not implement
  // (weight decay, AMSGrad, several parameter groups).
  bool adam_step(torch::optim::Adam& optimizer);

  FusedActorCritic& net() { return *net_; }

 private:
  std::unique_ptr<FusedActorCritic> net_;
  std::vector<float> d_logits_, d_values_, log_probs_, prev_log_probs_;
  // One row's probabilities, and per categorical segment its entropy and
  // the previous distribution's total mass, from the loss pass for the
  // gradient pass.
  std::vector<float> probs_, prev_probs_, seg_entropy_, seg_prev_mass_;
  std::vector<double> actions_, norms_;
  struct AdamSlot {
    torch::Tensor* param;
    torch::optim::AdamParamState* state;  // null: created on this step under *key
    const std::string* key;
  };
  std::vector<AdamSlot> adam_slots_;
  // Per optimiser parameter: the tensor and its state key.
  std::vector<std::pair<const c10::TensorImpl*, std::string>> state_keys_;
};

}  // namespace zorvan_rl
