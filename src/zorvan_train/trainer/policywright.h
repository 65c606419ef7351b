// Policywright: the event path's PPO lifecycle over collected episodes. It
// builds the action-masking PPO algorithm (ZorvanStride with TorchActionMask
// on the learner stack) for a pair of spaces, trains it on a list of
// Trailbook records (forward pass, advantage estimation, minibatch updates),
// and writes policy checkpoints ("policy_checkpoint_<seconds>" under
// `checkpoint_dir`, our checkpoint format) and the skill's ONNX file.
//
// The algorithm never steps an environment: no environment is named, only
// the spaces; training batches come from the episodes.
//
// Defaults: zorvan_rl::event_path_ppo_defaults(), merged key by key with the
// given `ppo_config`.
//
// Threads: a Policywright is used by one thread at a time (no lock of its
// own); every operation runs to completion on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvan_core/logging.h"
#include "zorvan_core/spaces.h"
#include "zorvan_core/value.h"
#include "zorvan_rl/algorithm.h"
#include "zorvan_rl/gae.h"
#include "zorvan_rl/policy.h"
#include "zorvan_rl/sample_batch.h"
#include "zorvan_train/networking/trailbook.h"

namespace zorvan_core {
class Skill;
class Agent;
}  // namespace zorvan_core

namespace zorvan_train::trainer {

inline constexpr bool POLICYWRIGHT_PPO_AVAILABLE = true;

class Policywright {
 public:
  // `ppo_config`: null or a dict (TypeError naming "ppo_config" otherwise).
  explicit Policywright(const zorvan_core::Value& ppo_config = zorvan_core::Value(),
                        std::string checkpoint_dir = "/tmp/zorvan_checkpoints");
  ~Policywright();
  // One owner per algorithm: moving hands it over, copying is refused.
  Policywright(const Policywright&) = delete;
  Policywright& operator=(const Policywright&) = delete;
  Policywright(Policywright&&) noexcept = default;
  Policywright& operator=(Policywright&&) noexcept = default;

  // Builds the algorithm for the spaces; false (with the error logged as
  // "Failed to initialize PPO: …") when that fails. The action space and the
  // mask width are stored as soon as they are known, also on a failure
  // after that; the algorithm and `initialized` change only on success.
  bool initialize_with_spaces(const zorvan_core::SpacePtr& observation_space,
                              const zorvan_core::SpacePtr& action_space);
  bool initialized() const { return _initialized; }
  std::optional<int64_t> action_mask_size() const { return _action_mask_size; }
  const zorvan_core::SpacePtr& action_space() const { return _action_space; }
  // {"observation": the observation space, "action_mask": the flat mask space}.
  const zorvan_core::SpacePtr& policy_observation_space() const { return _policy_observation_space; }

  // One training cycle; a status map, never an exception (settings read
  // here: "gamma", "lambda", "num_sgd_iter", "sgd_minibatch_size"; the
  // default applies only to an absent key, a null one is an error):
  //   {"status": "success", "episodes_trained", "samples_trained", "training_info"}
  //   {"status": "disabled" | "error" | "failed", "message": …}
  zorvan_core::Value train(const std::vector<const networking::Trailbook*>& episodes);
  zorvan_core::Value train(const std::vector<networking::Trailbook>& episodes);

  // The episodes' rows joined in list order (episodes without rows left
  // out), before the forward pass.
  struct TrainingBatch {
    zorvan_rl::SampleBatch batch;
    int64_t episodes = 0;
    int64_t samples = 0;
  };
  TrainingBatch _join_episodes(const std::vector<const networking::Trailbook*>& episodes) const;

  // The algorithm's "default_policy" (or its default policy); nullptr when
  // there is none. Error when no algorithm was built.
  zorvan_rl::PolicyPtr _get_policy() const;
  // Writes "action_dist_inputs", "action_logp" and "vf_preds" into the
  // batch in one no-gradient pass.
  void _compute_forward_pass(const zorvan_rl::PolicyPtr& policy, zorvan_rl::SampleBatch& combined_batch) const;
  // "advantages" (standardised) and "value_targets" (raw advantage + value).
  // A row whose step ended (success, termination, time limit) is terminal:
  // its value target is its reward plus nothing after it.
  void _compute_gae(zorvan_rl::SampleBatch& batch) const;
  // Learner-group updates (weights then copied to the policy) or per-policy
  // minibatch steps; (last training info, gradient steps or passes).
  std::pair<zorvan_core::Value, int64_t> _apply_updates(const zorvan_rl::PolicyPtr& policy,
                                                        const zorvan_rl::SampleBatch& combined_batch,
                                                        int64_t num_sgd_iter, int64_t sgd_minibatch_size);

  // Writes the policy (with the learner's current weights) to a new folder
  // "policy_checkpoint_<seconds>" under checkpoint_dir (a taken second moves
  // on to the next free number) and returns its path; nullopt on failure
  // (logged).
  std::optional<std::string> save_checkpoint();
  // Writes <skill checkpoint location>/<skill name>.onnx synchronously;
  // true only when the file was written and validated.
  bool export_onnx(const zorvan_core::Skill* skill, const zorvan_core::Agent* agent = nullptr);
  // save_checkpoint, then points the skill at the new folder and exports the
  // ONNX file into it. Returns the checkpoint path (also after a failed
  // export), nullopt when the save failed.
  std::optional<std::string> save_checkpoint_and_export(zorvan_core::Skill* skill = nullptr,
                                                        const zorvan_core::Agent* agent = nullptr);

  zorvan_core::Value ppo_config;
  std::string checkpoint_dir;
  zorvan_rl::AlgorithmPtr ppo_algorithm;
  // Estimate mode: per trajectory (each episode's rows on their own; an
  // episode collected while still running ends with value 0, never
  // bootstrapped from its own last observation) or the plain event-path
  // sweep over the joined batch (a running episode's last row takes the
  // next episode's first value).
  zorvan_rl::GAEMode gae_mode = zorvan_rl::GAEMode::PerTrajectory;

 private:
  void sync_learner_weights_to_policy(const zorvan_rl::PolicyPtr& policy) const;

  zorvan_core::Logger log_;
  std::optional<int64_t> _action_mask_size;
  zorvan_core::SpacePtr _action_space;
  zorvan_core::SpacePtr _policy_observation_space;
  bool _initialized = false;
};

}  // namespace zorvan_train::trainer
