// Knackchoir: the processor of a coordinated set (SkillCoordinatedSet), whose
// member skills each act as one agent of a multi-agent task while the set's
// coach joins their actions into one simulator action and judges their joint
// outcome.
//
// The processor owns one child processor per member skill, keyed by the
// member's name (the agent id of the multi-agent environment), in the set's
// order, and one coach, renewed at every reset. Inputs keyed by agent id
// (simulator sensors, the joint action, a previous joint action) hand each
// child its own entry; everything it returns per child is a map keyed the
// same way. Flag maps of a step also hold "__all__" (the whole set) as their
// first key.
//
// This header also declares what both coordinated kinds share
// (CoordinatedKnackroot): the multi-agent results, the ordered children and
// the coach. Knackswarm (knackswarm.h) is the population kind.
//
// Telemetry: category "coordinated-set-processor", one event at the start
// and one at the end of every operation, and one per child where the
// operation walks the children. The class writes no log lines.
//
// Thread-safety: one thread at a time (the owning environment or
// evaluation); children are called one after another in map order.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zorvan_core/impl.h"
#include "zorvan_train/knackmills/knackmill.h"
#include "zorvan_train/knackmills/knackroot.h"

namespace zorvan_train::knackmills {

using CoachPtr = std::shared_ptr<zorvan_core::SkillCoach>;

// The two maps of a coordinated sensor pass, keyed by agent id: each child's
// observation dictionary, and each child's agent-level sensor map.
struct CoordinatedSensors {
  Dict sensors_dict;
  Dict unfiltered_sensors_dict;
};

// The six maps of a coordinated step, keyed by agent id. The three flag maps
// hold "__all__" first: success and termination of the whole set; a child's
// own flags are false unless the whole set terminates.
struct CoordinatedStepResult {
  Dict multi_sensors;             // each child's observation dictionary
  Dict multi_unfiltered_sensors;  // each child's agent-level sensor map
  Dict multi_reward;              // teacher reward + the coach's shared reward
  Dict multi_success;
  Dict multi_terminated;
  Dict multi_truncated;           // always false
};

// What the coordinated kinds share: an ordered map of child processors keyed
// by agent id, and the coach that joins them. Children that the sensor pass
// and `step` reach must be learned kinds (Knackmill, Knackpicker); a
// controller child supports `_execute` only.
class CoordinatedKnackroot : public Knackroot {
 public:
  struct Child {
    std::string name;            // the agent id
    KnackrootPtr processor;
    Knackmill* learned = nullptr;  // the processor as a learned kind, or null
  };

  // Hands each child its entry of `sensors`; `sim_action_mask` goes whole to
  // every child, a previous joint action by entry.
  virtual CoordinatedSensors process_sim_sensors(const Value& sensors, const Value& sim_action_mask = Value(),
                                                 const Value& previous_action = Value()) = 0;
  // Steps every child on its entry of `sim_sensors` and `action` (the joint
  // action the simulator received); reward, flags and info go whole to
  // every child. Adds the coach's reward to every child's and decides the
  // "__all__" flags.
  virtual CoordinatedStepResult step(const Value& sim_sensors, double sim_reward, bool sim_terminated,
                                     bool truncated, const Value& info, const Value& action) = 0;

  // The blocking entry: `_execute` with the kind's defaults (explore false,
  // is_coordinated true, no previous action, the joint action as result).
  Value execute(const Value& obs, const Value& sim_action_mask = Value());
  // The coordinated skill's own name.
  std::string get_skill_name() const override;
  // Dict of every child's sensor space, made at every call; empty before
  // init. ValueError naming a child that has none (a controller).
  SpacePtr get_skill_sensor_space() const override;
  SkillPtr get_skill() const override;

  // The coach; the coordinated kinds' judge, which get_teacher answers too.
  const CoachPtr& get_coach() const { return coach; }
  JudgePtr get_teacher() const override { return coach; }
  const std::vector<Child>& get_knackmills() const { return knackmills; }
  // The agent ids, in map order.
  std::vector<std::string> get_child_names() const;
  // The child under `name`; KeyError naming it when there is none.
  const KnackrootPtr& get_knackmill(const std::string& name) const;

 protected:
  explicit CoordinatedKnackroot(KnackmillContext context);

  // "coordinated set 'pair'", for messages.
  virtual std::string describe() const = 0;
  // Stores the built children in order, keyed by `names`. Throws ValueError
  // naming a name that comes twice; the map is then left empty.
  void adopt_children(const std::vector<std::string>& names, std::vector<KnackrootPtr> built);
  // A child context with the parent's agent, flags and network manager.
  KnackmillContext child_context(const SkillPtr& skill) const;
  // The child's entry of an input keyed by agent id. KeyError naming the
  // child when the map lacks it; TypeError when the input is no map.
  const Value& share(const Value& input, const std::string& child, const char* what) const;
  // The child's share of a previous joint action: null for none, else its
  // entry (as `share`).
  Value previous_share(const Value& previous_action, const std::string& child) const;
  // The child as a learned kind; NotImplementedError naming the child and
  // `operation` for a kind without a sensor pass and step.
  Knackmill& learned(const Child& child, const char* operation) const;
  // Runs every child's sensor pass, in order.
  CoordinatedSensors children_sensor_pass(const Value& sensors, const Value& sim_action_mask,
                                          const Value& previous_action);
  // Every child's `_execute` (is_coordinated true; its entries of
  // `sim_sensors` and of the previous joint action), in order: the
  // per-child action map. With `teacher_dict` its per-child "state",
  // "reward", "terminated" and "success" maps are filled as well.
  // `on_start` (child, its sensors) and `on_done` (child, its result) run
  // around each child when set.
  using ChildStartHook = std::function<void(const Child&, const Value&)>;
  using ChildDoneHook = std::function<void(const Child&, const Value&)>;
  Dict execute_children(const Value& sim_sensors, const ExecuteArgs& args, Dict* teacher_dict,
                        const ChildStartHook& on_start = {}, const ChildDoneHook& on_done = {});
  // Every child's `step`, in order, filling the per-child entries of
  // `result` ("__all__" must already lead the flag maps). `on_child` runs
  // after each child when set.
  using ChildStepHook = std::function<void(const Child&, const KnackmillStepResult&)>;
  void step_children(CoordinatedStepResult& result, const Value& sim_sensors, double sim_reward,
                     bool sim_terminated, bool truncated, const Value& info, const Value& action,
                     const ChildStepHook& on_child = {});
  // Asks the coach for the shared reward (added to every child's), success
  // and done, and settles the "__all__" flags; returns the coach reward.
  double judge_step(CoordinatedStepResult& result, const Value& sim_sensors, bool sim_terminated,
                    const Value& action);
  // A Dict space of what `space_of` gives for every child, in order;
  // ValueError naming a child that gives none.
  SpacePtr children_space(SpacePtr (Knackroot::*space_of)() const, const char* what) const;
  // Empty flag maps led by "__all__".
  static CoordinatedStepResult start_step_result();

  CoachPtr coach;
  std::vector<Child> knackmills;
};

class Knackchoir : public CoordinatedKnackroot {
 public:
  // Throws Error("SkillCoordinatedProcessor must be used with a
  // SkillCoordinated, <name>, <kind>") for any other kind of skill, and the
  // registry's error when the coach cannot be made.
  explicit Knackchoir(KnackmillContext context);

  // Builds one child per member skill, in the set's order, each with this
  // processor's agent, is_training, is_validating and network manager.
  // Throws ValueError naming a member listed twice, before anything is built.
  void init() override;
  // A fresh coach, then every child reset.
  void reset() override;
  // The coach's joint action for the agent-level sensor maps `zorvan_obs`
  // and the per-child `action`. The mask and the unsquash flag are not used:
  // the children's actions are not unsquashed here.
  Value process_action(const Value& sim_sensors, const Value& zorvan_obs, const Value& action,
                       const ProcessActionArgs& args = {}) override;
  // Every child's action (each called with is_coordinated true, its entry of
  // `sim_sensors` and of `previous_action`), joined by the coach. With
  // return_as_teacher_dict: {"state", "action" (the joint action), "reward",
  // "terminated", "success"}, all but "action" keyed by child. Defaults:
  // explore false, is_coordinated true, return_as_teacher_dict false.
  Value _execute(const Value& sim_sensors, const ExecuteArgs& args = {}) override;
  // The set's own action space (not made from the children's).
  SpacePtr get_action_space() const override;
  CoordinatedSensors process_sim_sensors(const Value& sensors, const Value& sim_action_mask = Value(),
                                         const Value& previous_action = Value()) override;
  CoordinatedStepResult step(const Value& sim_sensors, double sim_reward, bool sim_terminated, bool truncated,
                             const Value& info, const Value& action) override;

 protected:
  std::string describe() const override;
};

}  // namespace zorvan_train::knackmills
