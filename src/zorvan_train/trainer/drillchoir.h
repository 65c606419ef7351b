// Drillchoir: the skill trainer of a coordinated set. All member skills train
// together as one multi-agent PPO algorithm with one policy per member name
// (the multi-agent environment names its agents after the members, so the
// identity mapping finds each member's policy). Every policy is trained and
// shares the set's network layout.
//
// Export writes the algorithm checkpoint into the set's checkpoint location;
// the members then point at that checkpoint, so a packaged set loads its
// members' policies from it. A run writes no ONNX file: export_to_onnx,
// when a caller asks for it, writes one per policy beside that policy's
// checkpoint, <location>/policies/<member>/<member>.onnx, each reported
// ("knackdrill" / "onnx-export", no file hash).
//
// The coordinated helpers below are shared with Drillswarm.
//
// Threading: as Drillroot.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zorvan_core/agent.h"
#include "zorvan_core/skill.h"
#include "zorvan_core/trainer_config.h"
#include "zorvan_rl/ppo_config.h"
#include "zorvan_train/trainer/progress_report.h"

namespace zorvan_train::trainer {

// What a coordinated trainer hands the shared builder.
struct CoordinatedPlan {
  std::vector<std::string> policies_to_train;  // distinct policy ids, first appearance
  int64_t num_learners = 1;                     // divides the training batch per learner
  double sample_timeout_factor = 1;             // multiplies the configured sample time-out
  zorvan_rl::PolicyMappingFn policy_mapping_fn;
};

// Builds the multi-agent algorithm of a coordinated trainer (its config
// records refreshed from the skill first) and restores the checkpoint at the
// skill's location when one may be restored. Builder and build errors pass
// to the caller; a failed restore is a warning.
zorvan_rl::AlgorithmPtr build_coordinated_algorithm(Drillroot& trainer, const CoordinatedPlan& plan,
                                                    const zorvan_core::Logger& logger);
// Writes one ONNX file per policy id into <checkpoint location>/policies/<id>/
// and reports each; NotInitialized without an algorithm.
void export_coordinated_onnx(Drillroot& trainer, const std::vector<std::string>& policy_ids,
                             const zorvan_core::Logger& logger);

class Drillchoir : public ReportingDrillroot {
 public:
  Drillchoir(zorvan_core::AgentPtr agent, zorvan_core::SkillPtr skill,
             std::optional<zorvan_core::TrainerConfig> config);

  // The learner count is `learner_workers` when it is above 0, else
  // `workers`, and 1 when both are 0; the sample time-out is multiplied by
  // the number of policies.
  zorvan_rl::AlgorithmPtr init() override;
  void export_() override;
  void export_to_onnx() override;

  // Set by init: the member names, once each, in the set's order.
  std::vector<std::string> policies_to_train;

 protected:
  std::vector<std::string> progress_lines(const zorvan_core::Value& train_results, const std::string& skill_type,
                                          const std::string& skill_name, int64_t cycle_total, int64_t cycle_curr,
                                          double time_taken) override;
  const zorvan_core::Logger& report_logger() const override;
};

// The module logger ("zorvan_train.trainer.drillchoir").
const zorvan_core::Logger& drillchoir_logger();

}  // namespace zorvan_train::trainer
