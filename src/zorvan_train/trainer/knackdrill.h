// Knackdrill: the skill trainer of one learned skill or learned selector. It
// builds the PPO algorithm of one action-masking policy over the "plexora"
// training environment, restores the skill's earlier checkpoint when one is
// configured, reports each cycle, and exports the algorithm checkpoint and
// the policy's ONNX file.
//
// The configuration steps are shared with the coordinated trainers
// (drillchoir.h, drillswarm.h), which differ in the policies and a few
// settings; the helpers below are those shared steps.
//
// Files: the checkpoint goes to checkpoint_dir_of(skill) (the skill's
// location joined with its name), the ONNX file beside its content as
// <checkpoint dir>/<skill name>.onnx, reported (without a file hash) in the
// "knackdrill" / "onnx-export" event.
//
// Threading: as Drillroot (one training thread; stop from anywhere).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "zorvan_core/agent.h"
#include "zorvan_core/skill.h"
#include "zorvan_core/skill_config.h"
#include "zorvan_core/trainer_config.h"
#include "zorvan_rl/ppo_config.h"
#include "zorvan_train/trainer/progress_report.h"

namespace zorvan_train::trainer {

// The seed of a run: the configured one (0 included); 1706 when training is
// to be deterministic and none is configured; else none.
inline constexpr int64_t DETERMINISTIC_SEED = 1706;
std::optional<int64_t> training_seed(const zorvan_core::FlagsConfig& flags);

// The rollouts step: runner threads, environments per runner, the sample
// time-out and the fragment length ("auto" when unset or 0).
zorvan_rl::EnvRunnerOptions rollout_options(const zorvan_core::ResourcesConfig& resources,
                                            double sample_timeout_s);
// The resources step: learner workers and the per-worker CPU / GPU shares.
zorvan_rl::ResourcesOptions resources_options(const zorvan_core::ResourcesConfig& resources);
// The network model setting: {"_disable_preprocessor_api": true, "fcnet_hiddens": [...]}.
zorvan_core::Value training_model(const zorvan_core::ModelConfig& model);
// The environment step: "plexora", its configuration ({"plexora": {"skill",
// "id", "agent", "historian_moniker", "historian_topic", "trainer"}} in the
// dictionary form, and the live ClientConfig the environments copy), and the
// trainer's curriculum as the task function.
zorvan_rl::EnvironmentOptions training_environment(Drillroot& trainer);

// Outcome of a checkpoint directory look-up, as "checkpoint-check" reports it.
struct CheckpointProbe {
  zorvan_core::Value exists;    // bool; the location itself when it is empty
  zorvan_core::Value contents;  // entry names, "error listing", or null
};
CheckpointProbe probe_checkpoint(const std::string& location);

class Knackdrill : public ReportingDrillroot {
 public:
  Knackdrill(zorvan_core::AgentPtr agent, zorvan_core::SkillPtr skill,
             std::optional<zorvan_core::TrainerConfig> config);

  // Builds the algorithm (ZorvanStride, TorchActionMask, ZorvanCallbacks) and
  // restores the skill's checkpoint when its location names one; sends
  // "checkpoint-check" and one of "checkpoint-restored",
  // "checkpoint-restore-failed", "checkpoint-dir-missing", "checkpoint-none".
  // Builder and build errors pass to the caller, and so does a checkpoint
  // that cannot be restored (see restore_skill_checkpoint): a run never
  // silently starts from scratch over it.
  zorvan_rl::AlgorithmPtr init() override;

  // The checkpoint, then the ONNX file. Nothing after an unfinished run.
  void export_() override;
  // Writes <checkpoint location>/<skill name>.onnx from the default policy
  // and reports it. NotInitialized when there is no algorithm.
  void export_to_onnx() override;

 protected:
  std::vector<std::string> progress_lines(const zorvan_core::Value& train_results, const std::string& skill_type,
                                          const std::string& skill_name, int64_t cycle_total, int64_t cycle_curr,
                                          double time_taken) override;
  const zorvan_core::Logger& report_logger() const override;
};

// The module logger ("zorvan_train.trainer.knackdrill").
const zorvan_core::Logger& knackdrill_logger();

}  // namespace zorvan_train::trainer
