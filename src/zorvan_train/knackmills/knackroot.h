// Knackroot: the base of every skill processor kind. A skill processor runs
// one skill node of an agent: it turns the simulator's sensors into the
// skill's observation, turns a policy's or controller's output into the
// simulator's action, and reports the teacher's view of each step.
//
// The base holds the processor's KnackmillContext and supplies the shared
// initialisation (teacher or controller, perceptors, skill-group processors),
// the blocking `execute` entry and the accessors. Processors come from
// make_knackmill (knackmills.h) already initialised.
//
// Arguments whose default depends on the running kind (`is_coordinated`,
// `skill_group_action`) travel in ExecuteArgs as std::optional fields that
// each override resolves, so a call through a Knackroot pointer gets the
// running kind's default.
//
// Thread-safety: a processor is used by one thread at a time (its owner:
// an environment, a parent processor, an evaluation run or a packaged agent).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvan_core/historian.h"
#include "zorvan_core/impl.h"
#include "zorvan_core/init_guard.h"
#include "zorvan_core/knackmill_context.h"
#include "zorvan_core/space_utils.h"
#include "zorvan_core/spaces.h"
#include "zorvan_core/value.h"

namespace zorvan_train::knackmills {

using zorvan_core::Dict;
using zorvan_core::KnackmillContext;
using zorvan_core::List;
using zorvan_core::SkillPtr;
using zorvan_core::SpacePtr;
using zorvan_core::Value;

class Knackroot;
using KnackrootPtr = std::shared_ptr<Knackroot>;
using TeacherPtr = std::shared_ptr<zorvan_core::SkillTeacher>;
// A teacher or a coach: what judges a skill's steps.
using JudgePtr = std::shared_ptr<zorvan_core::Implementation>;
using ControllerPtr = std::shared_ptr<zorvan_core::SkillController>;
using PerceptorPtr = std::shared_ptr<zorvan_core::Perceptor>;

// Arguments of `_execute` beyond the simulator's sensors. An unset optional
// takes the running kind's default.
struct ExecuteArgs {
  Value sim_action_mask;                   // the simulator's action mask, or null
  std::optional<bool> explore;             // false for every kind
  std::optional<bool> is_coordinated;      // a coordinated parent makes the call
  Value previous_action;                   // the previous step's action, or null
  std::optional<bool> return_as_teacher_dict;  // false for every kind
  // Actions of the skills that ran before this one in a skill group, keyed
  // by skill name.
  std::optional<Dict> skill_group_action;
};

// Arguments of `process_action` beyond sensors, observation and action.
struct ProcessActionArgs {
  Value sim_action_mask;        // the simulator's action mask, or null
  bool unsquash_action = false; // map the action from [-1, 1] into the action space first
};

class Knackroot : public zorvan_core::Initializable {
 public:
  explicit Knackroot(KnackmillContext context);
  ~Knackroot() override;
  Knackroot(const Knackroot&) = delete;
  Knackroot& operator=(const Knackroot&) = delete;

  // Shared initialisation: resolves the teacher or the controller (local
  // instance, or a remote one through the context's network manager), the
  // perceptors, and the skill-group processors. Each kind's `init` runs this
  // first. Runs once per processor.
  virtual void init();
  // Prepares a new episode. The base throws NotImplementedError.
  virtual void reset();
  // The kind's verdict whether the step ends the episode. The base throws
  // NotImplementedError.
  virtual Value is_compute_done(const Value& obs, const Value& action);

  // The context's name when set (also the empty text), else the skill's name.
  virtual std::string get_name() const;
  // The skill's name, whatever the context's name holds.
  virtual std::string get_skill_name() const;

  // The blocking entry for callers outside the processor tree (a packaged
  // agent): one `_execute` with the running kind's defaults for the
  // arguments not given here.
  Value execute(const Value& obs, const Value& sim_action_mask = Value(), bool explore = false,
                const Value& previous_action = Value(), bool return_as_teacher_dict = false);
  // One step of a processor that computes its own action: the action for the
  // simulator, or the kind's teacher dictionary. The base throws
  // NotImplementedError.
  virtual Value _execute(const Value& sim_sensors, const ExecuteArgs& args = {});

  void set_skill_group_knackmills(std::vector<KnackrootPtr> skill_group_knackmills);

  // The policy's observation space (null for the controller kinds).
  virtual SpacePtr get_skill_sensor_space() const;
  // The agent-level sensor space (null for the controller kinds).
  virtual SpacePtr get_plexora_sensor_space() const;
  // The teacher (null for a controller skill); the coordinated kinds answer
  // their coach.
  virtual JudgePtr get_teacher() const;
  // The learned kinds' teacher as a SkillTeacher (null for the controller
  // and coordinated kinds).
  TeacherPtr get_skill_teacher() const { return teacher; }
  virtual SkillPtr get_skill() const;
  // The skill's action space, asked anew at every call.
  virtual SpacePtr get_action_space() const;

  // Turns a policy's or controller's output into the simulator's action.
  // The base throws NotImplementedError.
  virtual Value process_action(const Value& sim_sensors, const Value& zorvan_obs, const Value& action,
                               const ProcessActionArgs& args = {});

  const KnackmillContext& get_context() const { return context; }
  ControllerPtr get_controller() const { return controller; }
  const std::vector<PerceptorPtr>& get_perceptors() const { return perceptors; }
  const std::vector<KnackrootPtr>& get_skill_group_knackmills() const { return skill_group_knackmills; }
  const KnackrootPtr& get_post_skill_group_knackmill() const { return post_skill_group_knackmill; }

  // The unqualified class name of the running kind ("Knackmill", ...), as
  // telemetry reports processor types.
  std::string type_name() const;

 protected:
  // The skill-group processors as the sensor conversion of the core library
  // takes them: each contributes its action for the current simulator
  // sensors under its skill's name, with its action space.
  zorvan_core::space_utils::SkillGroupSources skill_group_sources() const;
  // The agent's sensors (none without an agent).
  const std::vector<zorvan_core::SensorPtr>& agent_sensors() const;
  // Resets every perceptor in order. A failing reset is logged as a warning
  // naming the perceptor and the skill, and the others are still reset.
  void reset_perceptors();
  // The processors of a selector's children, in the order of `names`, each
  // made (and initialised) with this processor's agent and network manager,
  // is_training false and this processor's is_validating.
  std::vector<KnackrootPtr> make_selector_children(const std::vector<std::string>& names) const;

  KnackmillContext context;
  TeacherPtr teacher;
  ControllerPtr controller;
  SpacePtr observation_space;
  SpacePtr plexora_sensor_space;
  std::vector<PerceptorPtr> perceptors;
  std::vector<KnackrootPtr> skill_group_knackmills;
  KnackrootPtr post_skill_group_knackmill;

 private:
  void resolve_implementation();
  void resolve_perceptors();
  void build_skill_group_knackmills();
  KnackmillContext skill_group_context(const SkillPtr& skill) const;
  // True when this processor trains and `sibling`, a learned skill grouped
  // with it, has no checkpoint yet: the sibling's processor is then made as
  // a validating one instead of loading a policy that does not exist.
  bool untrained_while_training(const zorvan_core::Skill& sibling) const;
};

// The child index a selector's action names: an int, a bool, an integral
// float (2.0) or a one-element array of those. Throws ValueError naming
// `selector` for anything else (2.9 included) and IndexError for an index
// outside [0, num_children).
int64_t checked_child_index(const Value& action, size_t num_children, const std::string& selector);
// The child index a programmed selector's choice names, converted as an
// integer conversion does: a real is truncated toward zero (0.6 -> 0,
// 2.9 -> 2). Refuses, naming `selector` and the value as given, a value
// that is no number (ValueError), a negative one and one that names no
// child of `num_children` (IndexError). The check runs on the value itself,
// before anything rounds or fits it.
int64_t truncated_child_index(const Value& choice, size_t num_children, const std::string& selector);

// Telemetry helpers shared by the processor kinds. Event data is built only
// while the historian has a sink, so a processor with telemetry off pays
// nothing for it; an error while building it reaches the processor's caller
// (processors guard no telemetry of theirs).
namespace telemetry {

template <typename Build>
inline void emit(std::string_view category, std::string_view category_sub, Build&& build) {
  zorvan_core::telemetry_historian().emit(category, category_sub, std::forward<Build>(build));
}

// The unqualified class name of an object's dynamic type, or null.
template <typename T>
inline Value type_name_of(const std::shared_ptr<T>& object) {
  if (!object) return Value();
  const auto& ref = *object;
  return Value(zorvan_core::short_type_name(typeid(ref)));
}

// A space's text form, or null.
inline Value space_text(const SpacePtr& space) {
  return space ? Value(space->to_string()) : Value();
}

}  // namespace telemetry

}  // namespace zorvan_train::knackmills
