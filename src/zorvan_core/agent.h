// The agent model: an agent is a graph of skill nodes (skill.h) with
// sensors, perceptors (sensor.h) and skill groups.
//
// JSON form (to_json writes it in this key order; from_json refuses unknown
// keys and names every bad one, e.g. "skills.0.teachr  Extra inputs are not
// permitted"). Keys marked * are written only when set.
//
//   {"id": "balance-agent",                 // null allowed
//    "description": "...",                  // *
//    "top_skill": "pick",                   // * the node packaged and benchmarked
//    "sensors": [<sensor>, ...],            // sensor.h
//    "perceptors": [<perceptor>, ...],      // sensor.h
//    "skills": [                            // learned and programmed skills
//      {"name": "balance",
//       "teacher": "cartpole.BalanceTeacher",      // or "controller": "module.Class"
//       "remote": true,                            // * runs behind the network manager
//       "description": "...",                      // *
//       "action_space": {"type": "Discrete", "n": 2},  // * custom action space
//       "sensor_space": {...},                     // * custom simulator sensor space
//       "checkpoint_uri": "/data/ckpt",            // * default "/tmp/zorvan"
//       "coordinated_goal": true,                  // * teacher gives per-member rewards
//       "warmup": true,                            // * older siblings play before each episode
//       "env_init": {...},                         // * simulator settings; also the
//                                                  //   implementation's constructor argument
//       "scenarios": [<scenario>, ...],            // * curriculum, scenario.h
//       "skill_config": {"resources": {...},       // * only non-default settings,
//                        "learning": {...},        //   skill_config.h
//                        "model": {...}}}],
//    "skill_selectors": [                   // the keys of a skill, plus its children:
//      {"name": "pick", "teacher": "...",   // or "controller" for a programmed selector
//       "config": {"config": {"children": ["left", "right"]}}, ...}],
//    "skills_coordinated": [
//      {"name": "team", "type": "set", "coach": "relay.TeamCoach",
//       "skills": ["runner_a", "runner_b"], ...},
//      {"name": "swarm", "type": "population", "coach": "relay.SwarmCoach",
//       "populations": [{"name": "runner", "skill": "runner", "amount": 3}], ...}],
//    "skill_groups": [[{"name": "balance"}, {"name": "limit"}]],  // [first, second]
//    "dependencies": ["..."]}               // * requirements of remote parts
//
// Node names are unique across the three node sections. A selector's
// children, a set's members, a population's skill and the members of a skill
// group name nodes of the agent. The graph (build_graph) has an edge from a
// selector to each child and from a coordinated node to its members.
//
// Training order (get_training_order): batches of names; every node that
// learns (neither a controller nor a member of a coordinated node) comes after
// the nodes it needs trained: a selector after its children, the second skill
// of a group after the first, a skill with warm-up after its older siblings.
// Within a batch, the agent's order.
//
// Top skill: "top_skill" when given, else the last node (in the agent's
// order) that is no other node's child or member. A "top_skill" that names no
// node is refused (ValidationError naming it).
//
// Every key and text of an agent's JSON must be valid UTF-8 (ValueError
// naming the place otherwise), whichever way the agent is read.
//
// An Agent is a plain object owned through AgentPtr; it is not thread-safe.
// clone() makes an independent deep copy for each environment runner.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvan_core/sensor.h"
#include "zorvan_core/skill.h"
#include "zorvan_core/value.h"

namespace zorvan_core {

class Agent;
using AgentPtr = std::shared_ptr<Agent>;

// Pairs a first and a second skill: the second skill's processor reads the
// first's output, the first's processor hands its action to the second.
class SkillGroup {
 public:
  SkillGroup(SkillPtr first, SkillPtr second);
  const SkillPtr& get_first_skill() const { return first_; }
  const SkillPtr& get_second_skill() const { return second_; }
  // [first, second].
  std::vector<SkillPtr> get_skills() const { return {first_, second_}; }

 private:
  SkillPtr first_, second_;
};

// Child and member edges between node names.
class SkillGraph {
 public:
  // Node names in the agent's order.
  const std::vector<std::string>& nodes() const { return nodes_; }
  // Throws KeyError for a name that is no node.
  const std::vector<std::string>& successors(const std::string& name) const;
  const std::vector<std::string>& predecessors(const std::string& name) const;

 private:
  friend class Agent;
  std::vector<std::string> nodes_;
  std::vector<std::vector<std::string>> successors_, predecessors_;
  size_t index_of(const std::string& name) const;
};

class Agent {
 public:
  Agent() = default;
  explicit Agent(std::optional<std::string> id);

  // Throws ValidationError("Agent", ...) naming every bad key or reference.
  static AgentPtr from_json(const Value& value);
  // JSON text; ValueError on malformed text.
  static AgentPtr from_json_text(std::string_view text);
  // An agent file; IOError naming the path when it cannot be read.
  static AgentPtr load(const std::filesystem::path& path);
  Value to_json() const;
  std::string to_json_text(int indent = 2) const;
  // An independent deep copy (nodes, sensors with their statistics, groups).
  AgentPtr clone() const;

  const std::optional<std::string>& get_id() const { return id_; }
  const std::string& description() const { return description_; }
  void set_description(std::string d) { description_ = std::move(d); }

  // Builds the graph, checks that every local implementation is registered
  // with the kind its node needs and that a training order exists. Idempotent.
  void init();
  bool is_initialized() const { return initialized_; }

  // --- nodes
  // Throws KeyError "Skill 'x' not found in agent ...".
  SkillPtr get_node_by_name(const std::string& name) const;
  SkillPtr find_node(const std::string& name) const;  // null when absent
  bool has_node(const std::string& name) const { return find_node(name) != nullptr; }
  // Throws ValueError for an agent without nodes.
  SkillPtr get_top_skill() const;
  void set_top_skill(std::optional<std::string> name);
  // Throws ValueError naming the skills of a dependency cycle.
  std::vector<std::vector<std::string>> get_training_order() const;
  // Every node of every kind, in the agent's order (skills, selectors,
  // coordinated nodes).
  std::vector<SkillPtr> get_all_skills() const;
  std::vector<std::string> get_all_skills_names() const;
  const std::vector<SkillPtr>& skills() const { return skills_; }
  const std::vector<SkillPtr>& skill_selectors() const { return selectors_; }
  const std::vector<SkillPtr>& skills_coordinated() const { return coordinated_; }
  // Adds a node to the section of its kind. Throws ValueError on a taken
  // name or a reference to a node that does not exist.
  void add_skill(SkillPtr skill);

  // --- groups and graph
  const std::vector<SkillGroup>& skill_groups() const { return groups_; }
  void add_skill_group(const std::string& first, const std::string& second);
  void build_graph();
  // Throws NotInitialized before build_graph (or init).
  const SkillGraph& graph() const;

  // --- sensors and perceptors
  const std::vector<SensorPtr>& sensors() const { return sensors_; }
  const std::vector<SensorPtr>& get_sensors() const { return sensors_; }
  // Replaces / extends the sensor list; throws ValueError on duplicate names.
  void set_sensors(std::vector<SensorPtr> sensors);
  void add_sensors(const std::vector<SensorPtr>& sensors);
  SensorPtr find_sensor(const std::string& name) const;
  const std::vector<PerceptorNodePtr>& perceptors() const { return perceptors_; }
  void add_perceptor(PerceptorNodePtr perceptor);

  // --- spaces reported by the simulator
  // Stores the space and hands it to every node without a custom sensor
  // space; members of a coordinated node get their own entry when the space
  // is a Dict keyed by member (or replica) name.
  void set_sim_sensor_space(const SpacePtr& space);
  void set_sim_sensor_space(const Value& space_json);
  const SpacePtr& get_sim_sensor_space() const { return sim_sensor_space_; }
  // Stores the simulator's action space and hands it, the same way, to every
  // node that acts on the simulator and has no custom action space
  // (selectors keep their space over their children).
  void set_action_space(const SpacePtr& space);
  void set_action_space(const Value& space_json);
  const SpacePtr& get_action_space() const { return action_space_; }

  // --- warm-up
  // The children listed before `skill` in the first selector that has it as
  // a child (empty when none does).
  std::vector<SkillPtr> get_older_sibling_skills(const Skill& skill) const;
  // True when the skill asks for a warm-up and has older siblings.
  bool skill_needs_warmup(const Skill& skill) const;

  // --- remote parts
  bool has_remote_parts() const;
  // Distinct module parts of the remote implementations' references.
  std::vector<std::string> get_remote_loaded_modules() const;
  const std::vector<std::string>& get_remote_dependencies() const { return dependencies_; }

 private:
  void check_new_name(const std::string& name) const;
  void link_node(const SkillPtr& node);
  // The coordinated node that has `name` as a member (and the population
  // entry when it is a population's skill), or null.
  const Skill* coordinator_of(const std::string& name, const PopulationEntry** entry) const;
  SpacePtr space_for_node(const Skill& node, const SpacePtr& space) const;

  std::optional<std::string> id_;
  std::string description_;
  std::optional<std::string> top_skill_;
  std::vector<SensorPtr> sensors_;
  std::vector<PerceptorNodePtr> perceptors_;
  std::vector<SkillPtr> skills_, selectors_, coordinated_;
  std::vector<SkillGroup> groups_;
  std::vector<std::string> dependencies_;
  SpacePtr sim_sensor_space_, action_space_;
  std::optional<SkillGraph> graph_;
  bool initialized_ = false;
};

}  // namespace zorvan_core
