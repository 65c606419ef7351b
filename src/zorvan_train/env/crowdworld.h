// ZorvanCrowdworld: the training environment of a coordinated skill (a
// coordinated set, processor Knackchoir, or a coordinated population,
// processor Knackswarm). The engine sees a multi-agent environment with one
// agent per child of the coordinated skill (per replica for a population):
// observations, rewards, terminations and truncations are maps keyed by
// agent id, and "__all__" stands for the whole set.
//
// It is ZorvanEnv (construction, simulator connection, spaces, warm-up,
// scenarios and tasks, rendering, the end frame, close) with its own reset
// (one empty info map per agent plus "__all__") and step (the coordinated
// processor's maps, its termination and truncation maps as they are;
// success counter and episode end on the "__all__" entries). The
// single-agent entries reset/step refuse, as for every multi-agent
// environment.
//
// Telemetry: "Training" / "episode_end" with the agents' unfiltered sensor
// maps when an episode ends (after the end frame), besides what ZorvanEnv
// sends for construction and reset.
//
// Thread-safety: one thread at a time, like ZorvanEnv.
#pragma once

#include <string>
#include <vector>

#include "zorvan_rl/env.h"
#include "zorvan_train/env/env.h"

namespace zorvan_train::env {

class ZorvanCrowdworld : public ZorvanEnv, public zorvan_rl::MultiAgentEnv {
 public:
  // As ZorvanEnv; `sim_mgr` is the network-manager actor. The skill must be
  // a coordinated set or population (Error naming it otherwise).
  ZorvanCrowdworld(std::string run_id, NetworkMgrHandle sim_mgr, std::optional<std::string> sim_id,
                   ClientConfigPtr worldspec_zorvan);

  // The agent ids: the coordinated skill's get_skill_names, each once, in
  // order. Empty only when the skill has no children.
  static std::vector<std::string> agent_ids_of(const zorvan_core::Skill& skill);

  // --- multi-agent contract
  zorvan_rl::MultiAgentResetResult reset_multi(std::optional<int64_t> seed = std::nullopt,
                                               const Value& options = Value()) override;
  zorvan_rl::MultiAgentStepResult step_multi(const Dict& actions) override;
  // The agent's entry of the observation (action) space.
  SpacePtr observation_space_of(const std::string& agent_id) const override;
  SpacePtr action_space_of(const std::string& agent_id) const override;

  // Entries both bases declare, taken from ZorvanEnv (reset and step from
  // the multi-agent base, which refuses them).
  zorvan_rl::ResetResult reset(std::optional<int64_t> seed = std::nullopt, const Value& options = Value()) override;
  zorvan_rl::StepResult step(const Value& action) override;
  SpacePtr observation_space() const override { return ZorvanEnv::observation_space(); }
  SpacePtr action_space() const override { return ZorvanEnv::action_space(); }
  Value get_task() const override { return ZorvanEnv::get_task(); }
  void set_task(const Value& task) override { ZorvanEnv::set_task(task); }
  void close() override { ZorvanEnv::close(); }

  const SkillPtr& get_skill() const { return ZorvanEnv::get_skill(); }
  // The coordinated skill's judge, as get_teacher answers it, typed.
  knackmills::CoachPtr get_coach() const;

  // ZorvanEnv's reset, with the info replaced by one empty map per agent id
  // and "__all__".
  zorvan_rl::ResetResult _reset(std::optional<int64_t> seed = std::nullopt, const Value& options = Value()) override;
  // Refused: a coordinated step takes per-agent actions (_step_multi).
  zorvan_rl::StepResult _step(const Value& action) override;
  zorvan_rl::MultiAgentStepResult _step_multi(const Dict& actions);
};

}  // namespace zorvan_train::env
