// Action distributions over policy logits, one per kind of action space:
// Categorical (Discrete), MultiCategorical (MultiDiscrete), DiagGaussian
// (Box: mean and log-std halves) and Composite (Dict / Tuple: the parts'
// logits laid out one after the other in the space's flatten order).
//
// Action tensors, batched along dim 0:
//   Categorical       int64 [B]          (the index)
//   MultiCategorical  int64 [B, K]       (one index per part)
//   DiagGaussian      float32 [B, D]     (the Box elements)
//   Composite         float32 [B, A]     parts side by side: Discrete 1 column,
//                                        MultiDiscrete K columns, Box D columns
// logp() accepts actions of any numeric dtype (floats holding indices work).
// Logit widths: Discrete n, MultiDiscrete sum(nvec), Box 2*D; a composite sums
// its parts. The action mask is a 0/1 vector over the one-hot flattened
// action space, which matches the logit layout of the discrete parts; a
// masking module masks only discrete logits (Box parts are never masked).
//
// Distribution objects are immutable after construction; one object must not
// be shared between threads that sample from it at once (the torch generator
// is the caller's).
#pragma once

#include <torch/torch.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zorvan_core/spaces.h"

namespace zorvan_rl {

class ActionDistribution {
 public:
  virtual ~ActionDistribution() = default;
  // Draws from `generator` when given (runners keep their own, so sampling
  // stays reproducible whatever the thread interleaving), else from torch's
  // default generator.
  virtual torch::Tensor sample(std::optional<torch::Generator> generator = std::nullopt) const = 0;
  virtual torch::Tensor deterministic_sample() const = 0;
  // Log-likelihood per row [B].
  virtual torch::Tensor logp(const torch::Tensor& actions) const = 0;
  // Entropy per row [B].
  virtual torch::Tensor entropy() const = 0;
  // KL(this || other) per row [B]; `other` must be of the same kind and layout.
  virtual torch::Tensor kl(const ActionDistribution& other) const = 0;
  virtual const torch::Tensor& logits() const = 0;
  virtual std::string name() const = 0;
};

// A distribution "class": builds distributions from logits for one action
// space. Shared and thread-safe (immutable).
class ActionDistClass {
 public:
  virtual ~ActionDistClass() = default;
  virtual std::unique_ptr<ActionDistribution> from_logits(const torch::Tensor& logits) const = 0;
  virtual int64_t required_logits_dim() const = 0;
  // Columns of one action row in the tensor layout above (0 for Categorical,
  // which is one-dimensional).
  virtual int64_t action_columns() const = 0;
  virtual std::string name() const = 0;
};
using ActionDistClassPtr = std::shared_ptr<const ActionDistClass>;

class Categorical final : public ActionDistribution {
 public:
  explicit Categorical(torch::Tensor logits);
  torch::Tensor sample(std::optional<torch::Generator> generator = std::nullopt) const override;
  torch::Tensor deterministic_sample() const override;
  torch::Tensor logp(const torch::Tensor& actions) const override;
  torch::Tensor entropy() const override;
  torch::Tensor kl(const ActionDistribution& other) const override;
  const torch::Tensor& logits() const override { return logits_; }
  std::string name() const override { return "Categorical"; }
  const torch::Tensor& log_probs() const { return log_probs_; }

 private:
  torch::Tensor logits_, log_probs_;
};

class MultiCategorical final : public ActionDistribution {
 public:
  MultiCategorical(torch::Tensor logits, std::vector<int64_t> nvec);
  torch::Tensor sample(std::optional<torch::Generator> generator = std::nullopt) const override;
  torch::Tensor deterministic_sample() const override;
  torch::Tensor logp(const torch::Tensor& actions) const override;
  torch::Tensor entropy() const override;
  torch::Tensor kl(const ActionDistribution& other) const override;
  const torch::Tensor& logits() const override { return logits_; }
  std::string name() const override { return "MultiCategorical"; }

 private:
  torch::Tensor logits_;
  std::vector<int64_t> nvec_;
  std::vector<Categorical> parts_;
};

class DiagGaussian final : public ActionDistribution {
 public:
  // logits [B, 2D]: means then log standard deviations.
  explicit DiagGaussian(torch::Tensor logits);
  torch::Tensor sample(std::optional<torch::Generator> generator = std::nullopt) const override;
  torch::Tensor deterministic_sample() const override;
  torch::Tensor logp(const torch::Tensor& actions) const override;
  torch::Tensor entropy() const override;
  torch::Tensor kl(const ActionDistribution& other) const override;
  const torch::Tensor& logits() const override { return logits_; }
  std::string name() const override { return "DiagGaussian"; }
  const torch::Tensor& mean() const { return mean_; }
  const torch::Tensor& log_std() const { return log_std_; }

 private:
  torch::Tensor logits_, mean_, log_std_;
};

class CompositeDistribution final : public ActionDistribution {
 public:
  CompositeDistribution(torch::Tensor logits, std::vector<ActionDistClassPtr> parts);
  torch::Tensor sample(std::optional<torch::Generator> generator = std::nullopt) const override;
  torch::Tensor deterministic_sample() const override;
  torch::Tensor logp(const torch::Tensor& actions) const override;
  torch::Tensor entropy() const override;
  torch::Tensor kl(const ActionDistribution& other) const override;
  const torch::Tensor& logits() const override { return logits_; }
  std::string name() const override { return "Composite"; }

 private:
  torch::Tensor join(const std::vector<torch::Tensor>& part_actions) const;
  torch::Tensor logits_;
  std::vector<ActionDistClassPtr> classes_;
  std::vector<std::unique_ptr<ActionDistribution>> parts_;
};

// The distribution class for an action space. Throws NotImplementedError for
// spaces without a distribution (Text, MultiBinary).
ActionDistClassPtr action_dist_for(const zorvan_core::Space& action_space);
// Logits the policy head must produce for `action_space`.
int64_t required_logits_dim(const zorvan_core::Space& action_space);

// A mask over the flattened action space ([B, flat_dim]) laid out like the
// logits ([B, required_logits_dim]): discrete parts keep their entries, each
// Box part gets ones for its 2*D logits (Box actions are never masked). A
// mask that already has the logits' width is returned as is.
torch::Tensor mask_to_logit_layout(const zorvan_core::Space& action_space, const torch::Tensor& mask);

// Conversions between Values in the action space's sample form and the
// action tensor layout above.
// One action Value from row `row` of an action tensor.
zorvan_core::Value action_to_value(const zorvan_core::Space& action_space,
                                   const torch::Tensor& actions, int64_t row);
// A batched action tensor [B, ...] from action Values.
torch::Tensor actions_to_tensor(const zorvan_core::Space& action_space,
                                const std::vector<zorvan_core::Value>& actions);
// Writes one action into row `row` of a preallocated action tensor.
void write_action(const zorvan_core::Space& action_space, const zorvan_core::Value& action,
                  torch::Tensor& actions, int64_t row);

}  // namespace zorvan_rl
