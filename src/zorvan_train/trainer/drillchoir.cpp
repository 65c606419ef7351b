/*
 * Trains the members of a coordinated set as one PPO algorithm and exports it. init turns the
 * members into a plan of policies, learners and time-out; build_coordinated_algorithm probes an
 * environment for each policy's spaces, configures and builds the algorithm, then restores a
 * checkpoint. export_ saves that algorithm and points the members at the saved folder, while
 * export_to_onnx writes one model per policy from it. init has to come before either export,
 * because it fills policies_to_train and returns the algorithm they read.
 */
#include "zorvan_train/trainer/drillchoir.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "zorvan_core/errors.h"
#include "zorvan_core/spaces.h"
#include "zorvan_rl/env_registry.h"
#include "zorvan_train/model/brainform.h"
#include "zorvan_train/trainer/algorithm_config.h"
#include "zorvan_train/trainer/cyclehooks.h"
#include "zorvan_train/trainer/knackdrill.h"
#include "zorvan_train/utils/graphsmith.h"

namespace zorvan_train::trainer {

namespace fs = std::filesystem;
using zorvan_core::Dict;
using zorvan_core::Value;

const zorvan_core::Logger& drillchoir_logger() { return zorvan_core::module_logger<"zorvan_train.trainer.drillchoir">(); }

namespace {

std::string prefix_of(const zorvan_core::Skill& skill) {
  return "[" + skill.type_name() + "][" + skill.get_name() + "]";
}

// Fills in each policy's spaces from one probe environment: the agent's own
// entry of the multi-agent observation and action spaces, for an agent the
// mapping sends to the policy. The engine's runners would otherwise hand
// every policy the environment's whole (per-agent keyed) space.
void take_policy_spaces(std::map<zorvan_rl::PolicyID, zorvan_rl::PolicySpec>& policies,
                        const zorvan_rl::EnvironmentOptions& environment,
                        const zorvan_rl::PolicyMappingFn& mapping) {
  zorvan_rl::EnvContext ctx;
  if (environment.env_config) ctx.config = *environment.env_config;
  if (environment.env_objects) ctx.objects = *environment.env_objects;
  const std::shared_ptr<zorvan_rl::Env> env = zorvan_rl::make_env(*environment.env, ctx);
  // Closes the probe on every way out, an exception included. An error from close is swallowed,
  // since one that left a destructor would end the program.
  struct Closer {
    zorvan_rl::Env& env;
    ~Closer() {
      try {
        env.close();
      } catch (const std::exception&) {
      }
    }
  } closer{*env};
  const auto* multi = dynamic_cast<const zorvan_rl::MultiAgentEnv*>(env.get());
  const auto* spaces = zorvan_core::space_as<zorvan_core::DictSpace>(env->observation_space());
  // Without a multi-agent environment or a dictionary space there is nothing to split, and the
  // policies keep the specs they came with.
  if (!multi || !spaces) return;
  for (const std::string& agent_id : spaces->keys()) {
    // No episode exists yet, so the mapping is called with a null one and has to accept that.
    // Without a mapping the agent id is taken as the policy id.
    auto it = policies.find(mapping ? mapping(agent_id, nullptr) : agent_id);
    // When several agents share a policy, the first one listed supplies its spaces and the later
    // ones are skipped.
    if (it == policies.end() || it->second.observation_space) continue;
    it->second.observation_space = multi->observation_space_of(agent_id);
    it->second.action_space = multi->action_space_of(agent_id);
  }
}

}  // namespace

zorvan_rl::AlgorithmPtr build_coordinated_algorithm(Drillroot& trainer, const CoordinatedPlan& plan,
                                                    const zorvan_core::Logger& logger) {
  model::register_model_classes();
  // Copied afresh at each build: a time-out that train_step widened lives in the skill's own
  // settings and would otherwise be missing here.
  trainer.config.resources = trainer.skill->skill_config().resources;
  trainer.config.learning = trainer.skill->skill_config().learning;
  const auto& resources = trainer.config.resources;
  const auto& learning = trainer.config.learning;
  const auto seed = training_seed(trainer.trainer_config.flags);

  std::map<zorvan_rl::PolicyID, zorvan_rl::PolicySpec> policies;
  for (const auto& id : plan.policies_to_train) policies.emplace(id, zorvan_rl::PolicySpec{});

  ZorvanStrideConfig ppo;
  ppo.rollouts(rollout_options(resources, resources.sample_timeout_s * plan.sample_timeout_factor))
      .experimental({._disable_preprocessor_api = true, ._enable_new_api_stack = true})
      .resources(resources_options(resources));
  // The batch is divided among the learners and the fraction dropped: 4000 over 3 learners gives
  // 1333 each.
  zorvan_rl::TrainingOptions training;
  // An unset batch keeps the engine's own per-learner default.
  if (learning.train_batch_size)
    training.train_batch_size_per_learner =
        static_cast<int64_t>(static_cast<double>(*learning.train_batch_size) / static_cast<double>(plan.num_learners));
  training.gamma = learning.gamma;
  training.grad_clip = learning.grad_clip;
  training.grad_clip_by = learning.grad_clip_by;
  training.learning_rate = learning.learning_rate;
  training.model = training_model(trainer.config.model);
  ppo.training(training);
  const zorvan_rl::EnvironmentOptions environment = training_environment(trainer);
  // Has to run before multi_agent, which is handed the policies with their spaces filled in.
  take_policy_spaces(policies, environment, plan.policy_mapping_fn);
  ppo.multi_agent({.policies = policies,
                   .policy_order = plan.policies_to_train,
                   .policy_mapping_fn = plan.policy_mapping_fn,
                   .policies_to_train = plan.policies_to_train});
  zorvan_rl::SingleAgentRLModuleSpec spec;
  spec.module_class = "TorchActionMask";
  spec.model_config_dict = Value(Dict{{"fcnet_hiddens", training_model(trainer.config.model).at("fcnet_hiddens")},
                                      {"_disable_preprocessor_api", true}});
  zorvan_rl::MultiAgentRLModuleSpec multi;
  multi.module_spec = spec;
  ppo.rl_module({.multi_agent_rl_module_spec = multi})
      .environment(environment)
      .framework("torch")
      .callbacks<ZorvanCallbacks>();
  if (seed) ppo.debugging({.seed = *seed});
  zorvan_rl::AlgorithmPtr built = ppo.build();
  // Sent before the restore, so the weight fingerprint in it is that of the newly built algorithm.
  trainer._emit_algo_init_telemetry(*built);

  // A checkpoint that is present but cannot be loaded throws here, and the built algorithm is
  // dropped with it.
  restore_skill_checkpoint(trainer, *built, logger);
  return built;
}

void export_coordinated_onnx(Drillroot& trainer, const std::vector<std::string>& policy_ids,
                             const zorvan_core::Logger& logger) {
  // A missing algorithm is an error, whereas a run with nothing left to export returns quietly on
  // the next line.
  if (!trainer.algo) throw zorvan_core::NotInitialized(prefix_of(*trainer.skill) + " has no trained algorithm to export");
  if (!trainer.may_export()) return;
  const fs::path root = checkpoint_dir_of(*trainer.skill);
  for (const std::string& id : policy_ids) {
    const zorvan_rl::PolicyPtr policy = trainer.algo->get_policy(id);
    // An unknown id ends the loop with an error; the models of the ids before it are already
    // written.
    if (!policy) throw zorvan_core::KeyError("the algorithm has no policy '" + id + "'");
    // Beside the policy's own checkpoint folder; the id is one path component.
    const fs::path policy_dir = root / "policies" / id;
    const utils::OnnxExportResult written = utils::export_policy_to_skill_location(*policy, policy_dir.string(), id);
    trainer._emit_onnx_export_telemetry(id, written.path.string(), std::nullopt);
    logger->debug("Exported ONNX model to {}", written.path.string());
  }
}

Drillchoir::Drillchoir(zorvan_core::AgentPtr agent, zorvan_core::SkillPtr skill,
                       std::optional<zorvan_core::TrainerConfig> config)
    : ReportingDrillroot(std::move(agent), std::move(skill), std::move(config)) {
  // The parameter of the same name has been moved from by now, so the check has to read the
  // member.
  if (!dynamic_cast<const zorvan_core::SkillCoordinatedSet*>(this->skill.get()))
    throw zorvan_core::TypeError("Drillchoir trains a SkillCoordinatedSet, got " +
                                 (this->skill ? this->skill->type_name() : std::string("None")));
}

zorvan_rl::AlgorithmPtr Drillchoir::init() {
  const auto& set = dynamic_cast<const zorvan_core::SkillCoordinatedSet&>(*skill);
  // Emptied first so that names from an earlier init do not linger. Policies are keyed by name, so
  // two members with one name share one policy.
  policies_to_train.clear();
  for (const auto& member : set.get_skills()) {
    const std::string& name = member->get_name();
    if (std::find(policies_to_train.begin(), policies_to_train.end(), name) == policies_to_train.end())
      policies_to_train.push_back(name);
  }
  const auto& resources = skill->skill_config().resources;
  CoordinatedPlan plan;
  plan.policies_to_train = policies_to_train;
  // With learner_workers 0 and workers 4 there are 4 learners; with 2 and 4 there are 2.
  plan.num_learners = resources.learner_workers > 0 ? resources.learner_workers : resources.workers;
  // No learner workers and no runner threads: the one local learner.
  if (plan.num_learners <= 0) plan.num_learners = 1;
  // Three policies with a configured time-out of 60 s wait up to 180 s.
  plan.sample_timeout_factor = static_cast<double>(policies_to_train.size());
  // The function keeps a pointer to this trainer, so the trainer has to outlive the algorithm
  // built from the plan.
  plan.policy_mapping_fn = [this](const std::string& agent_id, const zorvan_rl::Episode* episode) {
    return policy_map_fn(agent_id, episode);
  };
  return build_coordinated_algorithm(*this, plan, drillchoir_logger());
}

void Drillchoir::export_() {
  // Runs first because it sets the checkpoint location of the set, which the members copy below.
  export_algo();
  // A coordinated run ends with its checkpoint only; export_to_onnx writes
  // the members' ONNX files when a caller asks for them.
  if (!algo || !may_export()) return;
  // Members load their policies from the set's checkpoint when packaged.
  const std::string location = skill->get_checkpoint_uri();
  for (const auto& member : dynamic_cast<const zorvan_core::SkillCoordinatedSet&>(*skill).get_skills())
    member->set_checkpoint_uri(location);
}

void Drillchoir::export_to_onnx() { export_coordinated_onnx(*this, policies_to_train, drillchoir_logger()); }

std::vector<std::string> Drillchoir::progress_lines(const Value& train_results, const std::string& skill_type,
                                                    const std::string& /*skill_name*/, int64_t cycle_total,
                                                    int64_t cycle_curr, double time_taken) {
  const auto& set = dynamic_cast<const zorvan_core::SkillCoordinatedSet&>(*skill);
  std::vector<std::string> ids;
  for (const auto& name : set.get_skill_names())
    if (std::find(ids.begin(), ids.end(), name) == ids.end()) ids.push_back(name);
  // ids holds each name once, while the count passed beside it includes repeated names.
  return coordinated_progress_lines(train_results, skill_type, ids, set.get_skill_names().size(), cycle_total,
                                    cycle_curr, time_taken);
}

const zorvan_core::Logger& Drillchoir::report_logger() const { return drillchoir_logger(); }

}  // namespace zorvan_train::trainer
