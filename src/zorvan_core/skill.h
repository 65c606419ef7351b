// Skill nodes of an agent graph.
//
//   Skill                       a learned skill (its teacher judges the policy), or a
//                               programmed one (a controller computes the action:
//                               is_controller() is true and type_name() is
//                               "SkillController")
//   SkillSelector               chooses one of its children (skill names) per step;
//                               learned (teacher) or programmed (controller)
//   SkillCoordinatedSet         member skills acting together as agents of one
//                               multi-agent task, joined by a coach
//   SkillCoordinatedPopulation  populations of identical agents (a skill and a
//                               number of replicas each), joined by a coach
//
// All kinds derive from Skill, so an instance test (dynamic_cast) tells them
// apart and every node offers the common operations: name, implementation
// reference, spaces, checkpoint location, skill_config, env_init and the
// curriculum (scenarios, current index, done marks, success count).
//
// Spaces: a node may declare its own action space and simulator sensor
// space in the agent file ("custom" spaces); those win over what the
// simulator reports through set_action_space / set_sim_sensor_space.
//
// The JSON form of each kind is documented in agent.h. Nodes are mutable
// (spaces, curriculum, checkpoint location) and not thread-safe: every
// environment runner works on its own copy of the agent (Agent::clone).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zorvan_core/impl.h"
#include "zorvan_core/scenario.h"
#include "zorvan_core/skill_config.h"
#include "zorvan_core/spaces.h"
#include "zorvan_core/value.h"

namespace zorvan_core {

class Skill;
using SkillPtr = std::shared_ptr<Skill>;
class RecordReader;

// The default checkpoint location of a skill; a skill whose location is this
// one is never restored from it.
inline constexpr const char* DEFAULT_CHECKPOINT_URI = "/tmp/zorvan";

class Skill {
 public:
  // A learned skill judged by the teacher `teacher_ref`.
  Skill(std::string name, std::string teacher_ref);
  // A programmed skill run by the controller `controller_ref`.
  static SkillPtr make_controller(std::string name, std::string controller_ref);
  virtual ~Skill() = default;

  // The kind's class name: "Skill", "SkillController", "SkillSelector",
  // "SkillCoordinatedSet", "SkillCoordinatedPopulation".
  virtual std::string type_name() const;
  // A deep copy (members of coordinated kinds still point at the original
  // agent's nodes until the owning agent relinks them).
  virtual SkillPtr clone() const;

  const std::string& get_name() const { return name_; }
  const std::string& description() const { return description_; }
  void set_description(std::string d) { description_ = std::move(d); }

  // --- implementation
  bool is_remote() const { return remote_; }
  void set_remote(bool remote) { remote_ = remote; }
  // True for programmed skills and selectors.
  bool is_controller() const { return role_ == ImplKind::Controller; }
  // The implementation's kind: Teacher, Controller or (coordinated kinds) Coach.
  ImplKind impl_kind() const { return role_; }
  // The implementation reference ("cartpole.BalanceTeacher").
  const std::string& get_impl_cls() const { return impl_; }
  // A new local instance of the implementation, made with get_env_init().
  std::shared_ptr<Implementation> get_impl_cls_instance() const;
  // The same, typed; throws TypeError when the node's implementation is of
  // another kind.
  std::shared_ptr<SkillTeacher> make_teacher() const;
  std::shared_ptr<SkillController> make_controller() const;
  std::shared_ptr<SkillCoach> make_coach() const;

  // --- spaces
  // The custom sensor space when declared, else the one set last, else null.
  SpacePtr get_sim_sensor_space() const;
  void set_sim_sensor_space(SpacePtr space);
  // Accepts the JSON form of a space (or null to clear).
  void set_sim_sensor_space(const Value& space_json);
  bool has_custom_sensor_space() const { return custom_sensor_space_ != nullptr; }
  void set_custom_sensor_space(SpacePtr space) { custom_sensor_space_ = std::move(space); }

  // The custom action space when declared, else the one set last, else the
  // kind's default (a selector's Discrete over its children), else null.
  virtual SpacePtr get_action_space() const;
  void set_action_space(SpacePtr space);
  void set_action_space(const Value& space_json);
  bool has_custom_action_space() const { return custom_action_space_ != nullptr; }
  void set_custom_action_space(SpacePtr space) { custom_action_space_ = std::move(space); }

  // --- training
  bool has_coordinated_goal() const { return coordinated_goal_; }
  void set_coordinated_goal(bool value) { coordinated_goal_ = value; }
  // A skill whose episodes start after its older siblings have played
  // (Agent::skill_needs_warmup).
  bool warmup() const { return warmup_; }
  void set_warmup(bool value) { warmup_ = value; }
  // The skill's checkpoint location, a directory path.
  const std::string& get_checkpoint_uri() const { return checkpoint_uri_; }
  void set_checkpoint_uri(std::string uri) { checkpoint_uri_ = std::move(uri); }
  SkillConfig& skill_config() { return skill_config_; }
  const SkillConfig& skill_config() const { return skill_config_; }
  // Simulator initialisation settings of this skill; also handed to the
  // implementation's constructor.
  const Dict& get_env_init() const { return env_init_; }
  void set_env_init(Dict env_init) { env_init_ = std::move(env_init); }

  // --- curriculum
  const std::vector<Scenario>& get_scenarios() const { return scenarios_; }
  // Replaces the scenarios and starts the curriculum over.
  void set_scenarios(std::vector<Scenario> scenarios);
  // The position of the scenario being trained; null without scenarios.
  std::optional<int64_t> get_scenarios_current_idx() const;
  // The scenario being trained; null without scenarios.
  std::optional<Scenario> get_current_scenario() const;
  // Advances to the next scenario; past the last one (or without any
  // scenario) the skill has mastered its curriculum.
  void move_to_next_scenario();
  // True once the skill has mastered every scenario.
  bool is_done_training() const { return mastered_; }
  // True once the skill's training has ended, mastered or not.
  bool done_training() const { return done_training_; }
  void set_done_training(bool done) { done_training_ = done; }
  // Counted successes on the current scenario.
  int64_t success_count() const { return success_count_; }
  void add_success() { ++success_count_; }
  void reset_success_count() { success_count_ = 0; }

  // Takes over the training state of another copy of this skill (the copy
  // an environment worked on): curriculum position, marks, success count and
  // the spaces the simulator reported. Throws ValueError when the names differ.
  void update(const Skill& other);

  // The node's entry in the agent file, and its parser (an entry of
  // "skills"); the parser throws ValidationError("Skill", ...) naming every
  // bad key.
  virtual Value to_json() const;
  static SkillPtr from_json(const Value& entry);
  // Reads the keys every kind shares (all but name, implementation and the
  // kind's own) into this node; used by the parsers.
  void read_common(RecordReader& r);

 protected:
  Skill(std::string name, std::string impl, ImplKind role);
  // The common keys, in the canonical order, around the kind's own keys.
  void write_head(Dict& d, const char* impl_key) const;
  void write_tail(Dict& d) const;

 private:
  std::string name_, description_, impl_;
  ImplKind role_ = ImplKind::Teacher;
  bool remote_ = false;
  SpacePtr custom_sensor_space_, custom_action_space_;
  SpacePtr sim_sensor_space_, action_space_;
  bool coordinated_goal_ = false;
  bool warmup_ = false;
  std::string checkpoint_uri_ = DEFAULT_CHECKPOINT_URI;
  SkillConfig skill_config_;
  Dict env_init_;
  std::vector<Scenario> scenarios_;
  int64_t scenario_idx_ = 0;
  bool mastered_ = false;
  bool done_training_ = false;
  int64_t success_count_ = 0;
};

class SkillSelector : public Skill {
 public:
  // A learned selector (teacher) or, with `programmed`, one whose
  // controller answers the index of the chosen child.
  SkillSelector(std::string name, std::string impl_ref, std::vector<std::string> children, bool programmed = false);

  std::string type_name() const override { return "SkillSelector"; }
  SkillPtr clone() const override;
  // The child skill names, in the order the selector's action indexes them.
  const std::vector<std::string>& get_children() const { return children_; }
  // Discrete(number of children) unless another space was declared or set.
  SpacePtr get_action_space() const override;
  Value to_json() const override;
  // An entry of "skill_selectors".
  static std::shared_ptr<SkillSelector> from_json(const Value& entry);

 private:
  std::vector<std::string> children_;
};

class SkillCoordinatedSet : public Skill {
 public:
  SkillCoordinatedSet(std::string name, std::string coach_ref, std::vector<std::string> member_names);

  std::string type_name() const override { return "SkillCoordinatedSet"; }
  SkillPtr clone() const override;
  // The member skill nodes, in the set's order (linked by the agent).
  const std::vector<SkillPtr>& get_skills() const { return members_; }
  // The member names; also the agent ids of the set's multi-agent task.
  const std::vector<std::string>& get_skill_names() const { return member_names_; }
  // Points the set at the agent's nodes; throws ValueError when the list
  // does not match the member names.
  void link_members(std::vector<SkillPtr> members);
  Value to_json() const override;
  // An entry of "skills_coordinated" of either coordinated kind ("type":
  // "set" or "population").
  static SkillPtr coordinated_from_json(const Value& entry);

 private:
  std::vector<std::string> member_names_;
  std::vector<SkillPtr> members_;
};

// One population of a coordinated population: `amount` replicas of one skill.
class PopulationEntry {
 public:
  PopulationEntry(std::string name, std::string skill_name, int64_t amount);
  // The population's name: its policy id and the stem of its replica names.
  const std::string& get_name() const { return name_; }
  const std::string& get_skill_name() const { return skill_name_; }
  int64_t get_amount() const { return amount_; }
  // The skill node every replica runs (linked by the agent; null before).
  const SkillPtr& get_skill() const { return skill_; }
  void link(SkillPtr skill) { skill_ = std::move(skill); }
  // "name-1" ... "name-amount".
  std::vector<std::string> replica_names() const;

 private:
  std::string name_, skill_name_;
  int64_t amount_;
  SkillPtr skill_;
};

class SkillCoordinatedPopulation : public Skill {
 public:
  SkillCoordinatedPopulation(std::string name, std::string coach_ref, std::vector<PopulationEntry> populations);

  std::string type_name() const override { return "SkillCoordinatedPopulation"; }
  SkillPtr clone() const override;
  // The population entries, in order.
  const std::vector<PopulationEntry>& get_skills() const { return populations_; }
  std::vector<PopulationEntry>& populations() { return populations_; }
  // The replica names of every population, in order: the agent ids.
  std::vector<std::string> get_skill_names() const;
  Value to_json() const override;

 private:
  std::vector<PopulationEntry> populations_;
};

}  // namespace zorvan_core
