// Knackswarm: the processor of a coordinated population
// (SkillCoordinatedPopulation): every population entry names a skill and a
// number of copies of an agent that runs it. Each copy (a replica) gets a
// child processor of its own, named "<population>-<n>" with n counted from
// 1 per population (drone x3 -> drone-1, drone-2, drone-3), and the whole
// population acts as one multi-agent processor keyed by replica name. The
// coach joins the replicas' actions into the simulator's action and computes
// the shared reward, success and termination.
//
// Differs from Knackchoir (knackchoir.h) in: one child per replica; replica
// contexts carry the replica's name and is_coordinated_population; the
// action space is a Dict over the replicas' action spaces; the only
// telemetry is one "base-skill-env"/"step" event per step.
//
// Thread-safety: one thread at a time; replicas are called one after another
// in map order. Replicas of one population share one skill node.
#pragma once

#include <string>

#include "zorvan_train/knackmills/knackchoir.h"

namespace zorvan_train::knackmills {

class Knackswarm : public CoordinatedKnackroot {
 public:
  // Throws Error("Knackswarm must be used with a SkillCoordinatedPopulation,
  // <name>, <kind>") for any other kind of skill, and the registry's error
  // when the coach cannot be made.
  explicit Knackswarm(KnackmillContext context);

  // Builds every replica, populations in order and replicas numbered from 1,
  // each with this processor's agent, is_training, is_validating and network
  // manager, its replica name and is_coordinated_population true. Throws
  // ValueError naming a replica name that comes twice (two populations of
  // one name), before anything is built.
  void init() override;
  // A fresh coach, then every replica reset.
  void reset() override;
  // The coach's joint action for (`zorvan_obs`, `action`); no replica takes
  // part, so nothing is unsquashed or masked here.
  Value process_action(const Value& sim_sensors, const Value& zorvan_obs, const Value& action,
                       const ProcessActionArgs& args = {}) override;
  // Every replica's action (each called with is_coordinated true, its entry
  // of `sim_sensors` and of `previous_action`), joined by the coach; with
  // return_as_teacher_dict the coordinated teacher dictionary (as
  // Knackchoir's). Defaults: explore false, is_coordinated true,
  // return_as_teacher_dict false.
  Value _execute(const Value& sim_sensors, const ExecuteArgs& args = {}) override;
  // Dict of every replica's action space, made at every call.
  SpacePtr get_action_space() const override;
  CoordinatedSensors process_sim_sensors(const Value& sensors, const Value& sim_action_mask = Value(),
                                         const Value& previous_action = Value()) override;
  // Also emits "base-skill-env"/"step" with the maps (no truncation map).
  CoordinatedStepResult step(const Value& sim_sensors, double sim_reward, bool sim_terminated, bool truncated,
                             const Value& info, const Value& action) override;

 protected:
  std::string describe() const override;
};

}  // namespace zorvan_train::knackmills
