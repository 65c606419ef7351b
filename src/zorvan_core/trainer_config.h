// Trainer configuration: the record a trainer is built from, and the records
// it is made of (target, environment, trainer settings, flags,
// post-processing), plus the simulator client configuration an environment
// is created with (ClientConfig).
//
// Dict form (every section optional; unknown keys are refused and named,
// except in the target kinds' own maps, which keep deployment-specific keys):
//
//   {"target": {"type": "local",                   // local | docker | kubernetes_job |
//                                                  // kubernetes | zorvan | v2; when left out,
//                                                  // the one kind section given decides (else local)
//               "protocol": "grpc",                // simulator protocol: grpc | inproc
//               "address": "127.0.0.1:1337",       // text or list; or inside the kind's map:
//               "local": {"address": "..."},
//               "docker": {...}, "kubernetes_job": {"namespace": "default"},
//               "kubernetes": {"namespace": "default"}, "zorvan": {...},
//               "v2": {"redis_url": "" (a private server), "sim_env_init": {},
//                      "sim_env": "balance", …: the run's settings, kV2RunSettings}},
//    "env": {"name": "plexora", "init": {...}},   // simulator initialisation
//    "trainer": {"ray": {"address": "auto"},
//                "dependencies": [{"type": "pip", "url": "package==1.0"}]},
//    "flags": {"seed": 7, "deterministic_training": false},
//    "post_processing": {"record": {"avi_file_name": "episode.avi", "max_frames": 500},
//                        "benchmark": {"file_name": "benchmark.json",
//                                      "num_episodes_per_scenario": 1,
//                                      "num_steps_per_episode": 500}},
//    "active_working_directory": "out",           // where outputs are written
//    "network": {...}}                            // simulator pool, see network/network_mgr.h
//
// Records are plain values (copies are deep); not thread-safe for concurrent
// mutation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvan_core/agent.h"
#include "zorvan_core/value.h"

namespace zorvan_core {

enum class TrainerTargetEnum : uint8_t { LOCAL, DOCKER, KUBERNETES_JOB, KUBERNETES, ZORVAN, V2 };

// "local", "docker", "kubernetes_job", "kubernetes", "zorvan", "v2".
std::string_view to_string(TrainerTargetEnum type);
// Accepts those names in any case (and "kubernetes-job"); throws ValueError
// "Unknown target type='x'".
TrainerTargetEnum trainer_target_from_string(std::string_view name);

// A target kind's own map: an address (text or list of texts, or null) and
// whatever else the deployment needs, kept as given.
struct TrainerTargetKindConfig {
  Value address;
  Dict extras;

  static TrainerTargetKindConfig from_value(const Value& value);
  Value to_value(bool exclude_none = false) const;
  bool operator==(const TrainerTargetKindConfig&) const = default;
};

struct TrainerTargetKubernetesConfig {
  std::string namespace_ = "default";  // "namespace" in the dict form
  Value address;
  Dict extras;

  static TrainerTargetKubernetesConfig from_value(const Value& value);
  Value to_value(bool exclude_none = false) const;
  bool operator==(const TrainerTargetKubernetesConfig&) const = default;
};

// Settings of the event path. The Redis URL may carry a password: log it
// through mask_url only. Besides the declared fields, the run's own settings
// (kV2RunSettings: "sim_env", "num_sims", "ppo_config", …) are kept in
// `extras` as given, for the runner to read and check; any other key is
// refused by name, as a misspelt key of the other sections is.
struct TrainerTargetV2Config {
  // Empty: the run starts a private redis-server of its own.
  std::string redis_url;
  Dict sim_env_init;
  // Scale-up rules (zorvan_train.v2.growpulse): off unless enabled. The
  // target and the ratio keep the number as written (10 or 10.0), which the
  // rules' reasons show.
  bool enable_growpulse = false;
  Value growpulse_target_steps_per_second = Value(100.0);
  int64_t growpulse_max_replicas = 4;
  Value growpulse_min_improvement_ratio = Value(0.1);
  Dict extras;

  static TrainerTargetV2Config from_value(const Value& value);
  Value to_value(bool exclude_none = false) const;
  bool operator==(const TrainerTargetV2Config&) const = default;
  // The run's cycle budget when "desired_training_cycles" holds a whole
  // number, else none (the caller's count applies).
  std::optional<int64_t> desired_training_cycles() const;
};

// The keys of the event-path run's own settings that a "v2" section may
// hold besides the declared fields.
inline constexpr std::string_view kV2RunSettings[] = {
    "sim_env",          "num_sims",           "skill",          "checkpoint_dir",      "desired_training_cycles",
    "ppo_training_samples", "ppo_config",     "max_episodes_in_memory", "redis_unreachable_s", "keep_checkpoints",
    "node_log_max_mb",  "stream_retention_s", "stream_maxlen"};

struct TrainerTargetConfig {
  TrainerTargetEnum type = TrainerTargetEnum::LOCAL;
  std::string protocol = "grpc";
  Value address;  // text, list of texts or null
  TrainerTargetKindConfig local, docker, zorvan;
  TrainerTargetKubernetesConfig kubernetes_job, kubernetes;
  TrainerTargetV2Config v2;

  static TrainerTargetConfig from_value(const Value& value);
  // Writes "type", "protocol", "address" when set, and the kind sections
  // that differ from their defaults or match the type.
  Value to_value(bool exclude_none = false) const;
  bool operator==(const TrainerTargetConfig&) const = default;
};

struct EnvConfig {
  std::string name = "plexora";
  Dict init;

  static EnvConfig from_value(const Value& value);
  Value to_value(bool exclude_none = false) const;
  bool operator==(const EnvConfig&) const = default;
};

enum class TrainerConfigDependencyType : uint8_t { PIP };
std::string_view to_string(TrainerConfigDependencyType type);

struct TrainerConfigDependency {
  TrainerConfigDependencyType type = TrainerConfigDependencyType::PIP;
  std::string url;

  static TrainerConfigDependency from_value(const Value& value);
  Value to_value(bool exclude_none = false) const;
  bool operator==(const TrainerConfigDependency&) const = default;
};

struct RayConfig {
  std::string address = "auto";
  Dict extras;

  static RayConfig from_value(const Value& value);
  Value to_value(bool exclude_none = false) const;
  bool operator==(const RayConfig&) const = default;
};

// The "trainer" section.
struct TrainerSettings {
  RayConfig ray;
  std::optional<std::vector<TrainerConfigDependency>> dependencies;

  static TrainerSettings from_value(const Value& value);
  Value to_value(bool exclude_none = false) const;
  bool operator==(const TrainerSettings&) const = default;
};

struct FlagsConfig {
  std::optional<int64_t> seed;
  bool deterministic_training = false;

  static FlagsConfig from_value(const Value& value);
  Value to_value(bool exclude_none = false) const;
  bool operator==(const FlagsConfig&) const = default;
};

struct RecordConfig {
  // The video file's name inside the output directory; null records without
  // writing a file.
  std::optional<std::string> avi_file_name = "recording.avi";
  int64_t max_frames = 500;

  static RecordConfig from_value(const Value& value);
  Value to_value(bool exclude_none = false) const;
  bool operator==(const RecordConfig&) const = default;
};

struct BenchmarkConfig {
  std::string file_name = "benchmark.json";
  int64_t num_episodes_per_scenario = 1;
  int64_t num_steps_per_episode = 500;

  static BenchmarkConfig from_value(const Value& value);
  Value to_value(bool exclude_none = false) const;
  bool operator==(const BenchmarkConfig&) const = default;
};

struct PostProcessingConfig {
  std::optional<RecordConfig> record;
  std::optional<BenchmarkConfig> benchmark;

  static PostProcessingConfig from_value(const Value& value);
  Value to_value(bool exclude_none = false) const;
  bool operator==(const PostProcessingConfig&) const = default;
};

struct TrainerConfig {
  TrainerTargetConfig target;
  EnvConfig env;
  TrainerSettings trainer;
  FlagsConfig flags;
  PostProcessingConfig post_processing;
  // The directory outputs go to; the process's working directory when not
  // given.
  std::string active_working_directory;
  // The network manager's settings, checked when the record is read.
  Dict network;

  TrainerConfig();
  // Throws ValidationError("TrainerConfig", ...) naming every bad setting.
  static TrainerConfig from_value(const Value& value);
  Value to_value(bool exclude_none = false) const;
  bool operator==(const TrainerConfig&) const = default;
};

// The configuration of one training environment ("plexora" entry of an
// environment runner's configuration): the agent, the skill it trains, how
// telemetry leaves the process and the trainer configuration. In the dict
// form "agent" is the agent's JSON form and "skill" a node name.
struct ClientConfig {
  AgentPtr agent;
  SkillPtr skill;
  std::string id;
  bool validate_env = false;
  std::optional<int64_t> max_steps;
  std::string historian_moniker = "none";
  std::string historian_topic;
  TrainerConfig trainer;

  static ClientConfig from_value(const Value& value);
  static ClientConfig model_validate(const Value& value) { return from_value(value); }
  Value to_value(bool exclude_none = false) const;
};

}  // namespace zorvan_core
