#include "zorvan_train/bundlewright.h"

#include <cstdlib>
#include <filesystem>

#include "zorvan_core/errors.h"
#include "zorvan_core/logging.h"
#include "zorvan_train/trainer/drillroot.h"

namespace zorvan_train {

using zorvan_core::AgentPtr;
using zorvan_core::Dict;
using zorvan_core::Value;

namespace {

const zorvan_core::Logger& logger() { return zorvan_core::module_logger<"zorvan_train.bundlewright">(); }

Value default_config() {
  const char* address = std::getenv(SIM_ADDRESS_VARIABLE);
  const std::string sim_address = address ? address : DEFAULT_SIM_ADDRESS;
  return Value(Dict{{"target", Value(Dict{{"local", Value(Dict{{"address", sim_address}})}})},
                    {"env", Value(Dict{{"name", "plexora"}})}});
}

// The agent's simulator spaces, when it has none, from the checkpoint of the
// packaged skill (or of any other skill that recorded them).
// Returns whether it set them.
bool adopt_recorded_spaces(zorvan_core::Agent& agent, const std::optional<std::string>& skill) {
  if (agent.get_sim_sensor_space() && agent.get_action_space()) return false;
  const zorvan_core::SkillPtr node = skill ? agent.get_node_by_name(*skill) : agent.get_top_skill();
  std::vector<zorvan_core::SkillPtr> candidates{node};
  for (const auto& other : agent.get_all_skills())
    if (other != node) candidates.push_back(other);
  for (const auto& candidate : candidates) {
    std::optional<Value> spaces;
    try {
      spaces = trainer::read_sim_spaces(trainer::checkpoint_dir_of(*candidate));
    } catch (const zorvan_core::ValueError&) {
      if (candidate == node) throw;
    }
    if (!spaces) continue;
    agent.set_sim_sensor_space(spaces->at("sim_sensor_space"));
    agent.set_action_space(spaces->at("action_space"));
    return true;
  }
  throw zorvan_core::ValueError("bundlewright needs the simulator's spaces: the agent has none and no checkpoint of '" +
                                node->get_name() + "' (at '" + trainer::checkpoint_dir_of(*node).string() +
                                "') records them; train the skill first or set the spaces on the agent");
}

// Training saves a skill's policy in checkpoint_dir_of(skill), the skill's
// location joined with its name: a skill whose location is that parent
// folder (or the built-in default) is pointed at the folder that holds its
// checkpoint, where its spaces are read from as well. Returns whether it
// pointed any.
bool point_skills_at_saved_checkpoints(zorvan_core::Agent& agent) {
  namespace fs = std::filesystem;
  bool pointed = false;
  for (const auto& skill : agent.get_all_skills()) {
    const std::string& uri = skill->get_checkpoint_uri();
    std::error_code ec;
    if (!uri.empty() && fs::exists(fs::path(uri) / "checkpoint.json", ec)) continue;
    fs::path saved;
    try {
      saved = trainer::checkpoint_dir_of(*skill);
    } catch (const std::exception&) {
      continue;
    }
    if (fs::exists(saved / "checkpoint.json", ec)) {
      skill->set_checkpoint_uri(saved.string());
      pointed = true;
    }
  }
  return pointed;
}

// The agent to package: the caller's own when it names its checkpoints and
// spaces, else a copy completed from what training saved, so that the
// caller's agent is never changed by packaging.
AgentPtr agent_to_package(const AgentPtr& agent, const std::optional<std::string>& skill) {
  AgentPtr completed = agent->clone();
  const bool pointed = point_skills_at_saved_checkpoints(*completed);
  const bool adopted = adopt_recorded_spaces(*completed, skill);
  return pointed || adopted ? completed : agent;
}

}  // namespace

bool _agent_requires_network_mgr(const zorvan_core::Agent& agent) {
  for (const auto* nodes : {&agent.skills(), &agent.skill_selectors(), &agent.skills_coordinated()})
    for (const auto& node : *nodes)
      if (node->is_remote()) return true;
  for (const auto& perceptor : agent.perceptors())
    if (perceptor->is_remote()) return true;
  for (const auto& group : agent.skill_groups())
    for (const auto& skill : group.get_skills())
      if (skill && skill->is_remote()) return true;
  return false;
}

void _bootstrap_network_for_packaging(trainer::Trainer& trainer, const AgentPtr& agent) {
  if (trainer.config.target.type == zorvan_core::TrainerTargetEnum::V2) return;
  if (trainer.network_mgr) return;
  if (!_agent_requires_network_mgr(*agent)) return;
  trainer.init_system();
  trainer.init_agent(*agent);
  trainer.init_cluster(agent->get_remote_loaded_modules(), agent->get_remote_dependencies());
  trainer.network_mgr = trainer._init_network_mgr(trainer.config);
  logger()->info("bundlewright: NetworkMgr started for inference packaging (no simulator create/validate)");
}

Bundle bundlewright(const AgentPtr& agent, const std::optional<Value>& trainer_config,
                    const std::optional<std::string>& skill) {
  if (trainer_config && !trainer_config->is_dict())
    throw zorvan_core::TypeError("trainer_config must be a dict keyed by text, got " +
                                 std::string(trainer_config->kind_name()));
  if (!agent) throw zorvan_core::ValueError("bundlewright needs an agent");
  const Value config = trainer_config ? *trainer_config : default_config();
  auto built = std::make_shared<trainer::Trainer>(config);
  _bootstrap_network_for_packaging(*built, agent);
  auto processor = built->package(agent_to_package(agent, skill), skill);
  return {std::move(processor), std::move(built)};
}

Bundle bundlewright(const AgentPtr& agent, const std::optional<Value>& trainer_config,
                    const zorvan_core::SkillPtr& skill) {
  return bundlewright(agent, trainer_config, skill ? std::optional<std::string>(skill->get_name()) : std::nullopt);
}

}  // namespace zorvan_train
