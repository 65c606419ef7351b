// ZorvanCallbacks: the training callbacks every skill trainer installs. They
// keep the "Statkeeper" metrics actor informed of how many agent steps one
// training iteration needs and how many have been collected (so it can log
// the progress of experience gathering), and hand every training and
// evaluation result to the telemetry historian (category "training_result").
//
// The engine builds one instance for the algorithm and one per environment
// runner; each hook runs on its owner's thread. All instances share the one
// named actor and only send it fire-and-forget requests, so no hook waits on
// the actor.
//
// Where the trained skill is found: the algorithm's environment settings
// carry it under "plexora" — as a live zorvan_core::ClientConfig (or a
// shared_ptr to one) in env_objects["plexora"], or a SkillPtr in
// env_objects["skill"], or in the dictionary form env_config["plexora"]
// ({"agent": agent JSON, "skill": node name}).
#pragma once

#include "zorvan_cluster/actor_system.h"
#include "zorvan_core/skill.h"
#include "zorvan_core/value.h"
#include "zorvan_rl/algorithm.h"
#include "zorvan_rl/callbacks.h"
#include "zorvan_rl/ppo_config.h"
#include "zorvan_train/actor/statkeeper.h"

namespace zorvan_train::trainer {

class ZorvanCallbacks : public zorvan_rl::DefaultCallbacks {
 public:
  // Takes the handle of the "Statkeeper" actor, creating it with its
  // default configuration when it does not exist yet.
  ZorvanCallbacks();

  // Full reset of the actor, then the batch target: the configuration's
  // total_train_batch_size times the number of models trained together
  // (the member count of a coordinated set or population, else 1).
  void on_algorithm_init(zorvan_rl::Algorithm& algorithm) override;
  // Adds the episode's agent steps (every agent of the episode).
  void on_episode_end(zorvan_rl::EpisodeEndArgs& args) override;
  // Nothing.
  void on_sample_end(zorvan_rl::SampleEndArgs& args) override;
  // One event ("training_result" / "evaluation_metrics", {"result": …}).
  // Throws TypeError when the metrics are not a dictionary.
  void on_evaluate_end(zorvan_rl::Algorithm& algorithm, zorvan_core::Value& evaluation_metrics) override;
  // One event ("training_result" / "training_result", {"result": the
  // result, its secrets masked}), then a reset of the collected-steps count. Throws
  // TypeError (sending nothing) when the result is not a dictionary.
  void on_train_result(zorvan_rl::Algorithm& algorithm, zorvan_core::Value& result) override;

  zorvan_cluster::ActorHandle<actor::Statkeeper> statkeeper;
};

// A copy of a training result fit to be stored and sent: in its "config"
// the environment configuration (which holds the agent and the whole
// trainer configuration) and the function-valued settings ("env_config",
// "env_task_fn", "torch_compile_learner_what_to_compile",
// "sample_collector", "policy_mapping_fn", "callbacks") are set to null.
zorvan_core::Value clean_training_result(const zorvan_core::Value& result);

// The skill the algorithm's environments train (see above), or null when
// the settings name none.
zorvan_core::SkillPtr skill_of_config(const zorvan_rl::PPOConfig& config);

// How many models a skill trains together: the names of a coordinated set's
// or population's get_skill_names, else 1 (also for no skill).
int64_t number_of_models(const zorvan_core::Skill* skill);

}  // namespace zorvan_train::trainer
