/*
 * Trains one skill with PPO: turns its settings into an algorithm, restores an earlier checkpoint
 * and exports the result. The free functions translate settings records into engine options and
 * hold no state, so other trainers can call them too. init chains them into one PPOConfig, builds
 * it, then probes and restores the checkpoint and reports the outcome as telemetry. Resources and
 * learning settings are read afresh from the skill, while the seed and environment come from
 * trainer_config. The export methods read the base's algo, so they need a run that has set it.
 */
#include "zorvan_train/trainer/knackdrill.h"

#include <filesystem>
#include <system_error>

#include "zorvan_core/errors.h"
#include "zorvan_core/historian.h"
#include "zorvan_core/settings.h"
#include "zorvan_train/model/brainform.h"
#include "zorvan_train/trainer/cyclehooks.h"
#include "zorvan_train/trainer/zorvanstride.h"
#include "zorvan_train/utils/graphsmith.h"

namespace zorvan_train::trainer {

namespace fs = std::filesystem;
using zorvan_core::Dict;
using zorvan_core::List;
using zorvan_core::Value;

const zorvan_core::Logger& knackdrill_logger() { return zorvan_core::module_logger<"zorvan_train.trainer.knackdrill">(); }

// A configured seed wins over the deterministic flag: seed 0 with deterministic_training on gives
// 0, not 1706. With neither, the caller gets no value and leaves the engine's seeding alone.
std::optional<int64_t> training_seed(const zorvan_core::FlagsConfig& flags) {
  if (flags.seed) return flags.seed;
  if (flags.deterministic_training) return DETERMINISTIC_SEED;
  return std::nullopt;
}

// The time-out is a parameter, not read from resources here, so that a trainer of several agents
// can pass a longer one.
zorvan_rl::EnvRunnerOptions rollout_options(const zorvan_core::ResourcesConfig& resources, double sample_timeout_s) {
  zorvan_rl::EnvRunnerOptions o;
  o.num_rollout_workers = static_cast<int>(resources.workers);
  o.num_envs_per_worker = static_cast<int>(resources.envs_per_worker);
  o.remote_worker_envs = resources.remote_worker_envs;
  o.sample_timeout_s = sample_timeout_s;
  const auto& fragment = resources.rollout_fragment_length;
  // The optional is tested before it is read. Unset and 0 both become the text "auto", while 200
  // is passed on as the number 200.
  o.rollout_fragment_length = fragment && *fragment != 0 ? Value(*fragment) : Value("auto");
  return o;
}

// Passes learner_workers on unchanged, 0 included; a trainer that needs at least one learner has
// to raise the count itself before or after this call.
zorvan_rl::ResourcesOptions resources_options(const zorvan_core::ResourcesConfig& resources) {
  zorvan_rl::ResourcesOptions o;
  o.num_learner_workers = static_cast<int>(resources.learner_workers);
  o.num_gpus_per_learner_worker = resources.num_gpus_per_learner_worker;
  o.num_gpus_per_worker = resources.num_gpus_per_worker;
  o.num_cpus_per_worker = resources.num_cpus_per_worker;
  o.num_cpus_per_learner_worker = resources.num_cpus_per_learner_worker;
  return o;
}

Value training_model(const zorvan_core::ModelConfig& model) {
  // Copies the layer sizes in order, so [256, 128] stays a list of two; an empty fc_layers gives
  // an empty list rather than a missing key.
  List hiddens(model.fc_layers.begin(), model.fc_layers.end());
  return Value(Dict{{"_disable_preprocessor_api", true}, {"fcnet_hiddens", Value(std::move(hiddens))}});
}

// Needs a trainer whose agent and skill are set, since both are dereferenced here. The two
// historian settings are read once, so the live record and the dictionary form carry the same
// values.
zorvan_rl::EnvironmentOptions training_environment(Drillroot& trainer) {
  const std::string moniker = zorvan_core::settings::ZORVAN_HISTORIAN_MONIKER();
  const std::string topic = zorvan_core::settings::ZORVAN_HISTORIAN_TOPIC();

  zorvan_core::ClientConfig client;
  client.agent = trainer.agent;
  client.skill = trainer.skill;
  client.id = trainer.trainer_config.env.name;
  client.historian_moniker = moniker;
  client.historian_topic = topic;
  client.trainer = trainer.trainer_config;

  // The dictionary form says the same as the live record (which the
  // environments copy); it is what results and logs show of the setting.
  Dict plexora{{"skill", trainer.skill->get_name()},
               {"id", trainer.trainer_config.env.name},
               {"agent", trainer.agent->to_json()},
               {"historian_moniker", moniker},
               {"historian_topic", topic},
               {"trainer", trainer.trainer_config.to_value()}};

  zorvan_rl::EnvironmentOptions o;
  o.env = "plexora";
  o.env_config = Value(Dict{{"plexora", Value(std::move(plexora))}});
  // The record travels as std::any, so a reader must cast to exactly zorvan_core::ClientConfig. It
  // is moved from here and must not be used below.
  o.env_objects = std::unordered_map<std::string, std::any>{{"plexora", std::move(client)}};
  // The task function keeps a plain pointer to the trainer: the trainer has to stay alive, at the
  // same address, for as long as an environment may call it.
  Drillroot* self = &trainer;
  o.env_task_fn = [self](const Value& results, zorvan_rl::TaskSettableEnv& env, const zorvan_rl::EnvContext& ctx) {
    return self->curriculum_fn_callback(results, env, ctx);
  };
  return o;
}

CheckpointProbe probe_checkpoint(const std::string& location) {
  if (location.empty()) return {Value(location), Value()};
  // The error_code form keeps a failed look-up from throwing; such a location is reported as not
  // existing.
  std::error_code ec;
  const bool exists = fs::exists(location, ec);
  if (!exists) return {Value(false), Value()};
  // The iterator throws for a location that is a plain file or an unreadable directory. The
  // location does exist then, so exists stays true and the contents hold a text in place of the
  // list.
  try {
    List names;
    for (const auto& entry : fs::directory_iterator(location)) names.emplace_back(entry.path().filename().string());
    return {Value(true), Value(std::move(names))};
  } catch (const std::exception&) {
    return {Value(true), Value("error listing")};
  }
}

Knackdrill::Knackdrill(zorvan_core::AgentPtr agent, zorvan_core::SkillPtr skill,
                       std::optional<zorvan_core::TrainerConfig> config)
    : ReportingDrillroot(std::move(agent), std::move(skill), std::move(config)) {}

zorvan_rl::AlgorithmPtr Knackdrill::init() {
  // Registration comes before the build because the module class is given further down by its name
  // alone.
  model::register_model_classes();
  // Fresh copies of the skill's own records: changes made to the trainer's
  // copy before init do not carry into the run.
  config.resources = skill->skill_config().resources;
  config.learning = skill->skill_config().learning;
  const auto& resources = config.resources;
  const auto& learning = config.learning;
  // The seed flags come from trainer_config, unlike the resources and learning settings copied
  // from the skill above.
  const auto seed = training_seed(trainer_config.flags);

  zorvan_rl::PPOConfig ppo;
  ppo.algo_class<ZorvanStride>();
  ppo.experimental({._disable_preprocessor_api = true, ._enable_new_api_stack = true})
      .rollouts(rollout_options(resources, resources.sample_timeout_s))
      .resources(resources_options(resources));
  zorvan_rl::TrainingOptions training;
  training.gamma = learning.gamma;
  training.train_batch_size = learning.train_batch_size;
  training.grad_clip = learning.grad_clip;
  training.grad_clip_by = learning.grad_clip_by;
  // A configured learning rate is honoured; unset keeps the engine's.
  training.learning_rate = learning.learning_rate;
  // The model section is not refreshed from the skill, so a change made to config.model before
  // init does reach the run.
  training.model = training_model(config.model);
  ppo.training(training);
  zorvan_rl::SingleAgentRLModuleSpec spec;
  spec.module_class = "TorchActionMask";
  // The layer sizes are taken out of training_model's own result, which keeps the module's network
  // and the training model setting on the same list.
  spec.model_config_dict = Value(Dict{{"fcnet_hiddens", training_model(config.model).at("fcnet_hiddens")}});
  ppo.rl_module({.rl_module_spec = spec})
      .environment(training_environment(*this))
      .framework("torch")
      .callbacks<ZorvanCallbacks>();
  // Without a seed the debugging step is left out altogether, so the engine's own default stands.
  if (seed) ppo.debugging({.seed = *seed});
  zorvan_rl::AlgorithmPtr built = ppo.build();
  _emit_algo_init_telemetry(*built);

  // Checkpoint restore.
  const std::string name = skill->get_name();
  const std::string location = skill->get_checkpoint_uri();
  // The probe runs before the restore and feeds the "checkpoint-check" event alone; what is done
  // with the checkpoint is decided by restore_skill_checkpoint.
  const CheckpointProbe probe = probe_checkpoint(location);
  auto& historian = zorvan_core::telemetry_historian();
  historian.emit("knackdrill", "checkpoint-check", [&] {
    return Value(Dict{{"skill_name", name},
                      {"skill_type", skill->type_name()},
                      {"checkpoint_uri", location},
                      {"checkpoint_uri_truthy", !location.empty()},
                      {"checkpoint_dir_exists", probe.exists},
                      {"checkpoint_contents", probe.contents}});
  });
  RestoreResult restored = RestoreResult::NotConfigured;
  try {
    restored = restore_skill_checkpoint(*this, *built, knackdrill_logger());
  } catch (const std::exception& e) {
    // The failure is reported first and then rethrown, so the event is sent although init returns
    // no algorithm.
    historian.emit("knackdrill", "checkpoint-restore-failed", [&] {
      return Value(Dict{{"skill_name", name}, {"checkpoint_uri", location}, {"error", e.what()}});
    });
    throw;
  }
  // Reached when the restore did not throw; each outcome sends its own event, and the built
  // algorithm is returned in all three cases.
  switch (restored) {
    case RestoreResult::Restored:
      historian.emit("knackdrill", "checkpoint-restored", [&] {
        return Value(Dict{{"skill_name", name}, {"checkpoint_uri", location}, {"restored", true}});
      });
      break;
    case RestoreResult::NoCheckpoint:
      historian.emit("knackdrill", "checkpoint-dir-missing", [&] {
        return Value(Dict{{"skill_name", name}, {"checkpoint_uri", location}});
      });
      break;
    case RestoreResult::NotConfigured:
      historian.emit("knackdrill", "checkpoint-none", [&] {
        return Value(Dict{{"skill_name", name}, {"starting_from_scratch", true}});
      });
      break;
  }
  return built;
}

void Knackdrill::export_() {
  export_algo();
  export_to_onnx();
}

void Knackdrill::export_to_onnx() {
  // Tested before may_export, so a missing algorithm is an error even when the run would not be
  // exported anyway.
  if (!algo) throw zorvan_core::NotInitialized(prefix() + " has no trained algorithm to export");
  if (!may_export()) return;
  const zorvan_rl::PolicyPtr policy = algo->get_policy();
  // Guards the dereference in the export call below.
  if (!policy) throw zorvan_core::ValueError(prefix() + " the algorithm has no default policy");
  const std::string location = skill->get_checkpoint_uri();
  const utils::OnnxExportResult written = utils::export_policy_and_skill_to_onnx(*policy, *skill, agent);
  // The exporter gives no hash of the file: the event carries none.
  _emit_onnx_export_telemetry(skill->get_name(), written.path.string(), std::nullopt);
  knackdrill_logger()->debug("Exported ONNX model to {}", location);
}

// Gives a list of one line, since this trainer has a single policy to report on.
std::vector<std::string> Knackdrill::progress_lines(const Value& train_results, const std::string& skill_type,
                                                    const std::string& skill_name, int64_t cycle_total,
                                                    int64_t cycle_curr, double time_taken) {
  return {knackdrill_progress_line(train_results, skill_type, skill_name, cycle_total, cycle_curr, time_taken)};
}

const zorvan_core::Logger& Knackdrill::report_logger() const { return knackdrill_logger(); }

}  // namespace zorvan_train::trainer
