#include "zorvan_core/trainer_config.h"

#include <algorithm>
#include <filesystem>

#include "zorvan_core/network/network_mgr.h"
#include "zorvan_core/record.h"

namespace zorvan_core {

namespace {

constexpr std::pair<TrainerTargetEnum, const char*> kTargets[] = {
    {TrainerTargetEnum::LOCAL, "local"},          {TrainerTargetEnum::DOCKER, "docker"},
    {TrainerTargetEnum::KUBERNETES_JOB, "kubernetes_job"}, {TrainerTargetEnum::KUBERNETES, "kubernetes"},
    {TrainerTargetEnum::ZORVAN, "zorvan"},        {TrainerTargetEnum::V2, "v2"}};

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An address: null, a text, or a list of texts.
bool read_address(const Value& v, Value& out, const FieldContext& ctx) {
  if (v.is_null() || v.is_string()) {
    out = v;
    return true;
  }
  if (v.is_sequence()) {
    for (size_t i = 0; i < v.items().size(); ++i)
      if (!v.items()[i].is_string()) {
        ctx.child(i).fail("Input should be a valid string");
        return false;
      }
    out = Value(List(v.items()));
    return true;
  }
  ctx.fail("Input should be an address text or a list of address texts");
  return false;
}

}  // namespace

std::string_view to_string(TrainerTargetEnum type) {
  for (const auto& [t, name] : kTargets)
    if (t == type) return name;
  return "?";
}

TrainerTargetEnum trainer_target_from_string(std::string_view name) {
  std::string n = lower(name);
  std::replace(n.begin(), n.end(), '-', '_');
  if (n.rfind("trainertargetenum.", 0) == 0) n = n.substr(18);
  for (const auto& [t, text] : kTargets)
    if (n == text) return t;
  throw ValueError("Unknown target type='" + std::string(name) + "'");
}

std::string_view to_string(TrainerConfigDependencyType type) {
  switch (type) {
    case TrainerConfigDependencyType::PIP: return "pip";
  }
  return "?";
}

// ---------------------------------------------------------------- target records

TrainerTargetKindConfig TrainerTargetKindConfig::from_value(const Value& value) {
  RecordReader r(value, "TrainerTargetKindConfig", ExtraPolicy::Allow);
  TrainerTargetKindConfig out;
  r.custom("address", [&](const Value& v, const FieldContext& ctx) { return read_address(v, out.address, ctx); });
  out.extras = r.finish();
  return out;
}

Value TrainerTargetKindConfig::to_value(bool exclude_none) const {
  RecordWriter w(exclude_none);
  if (!address.is_null()) w.raw("address", address);
  return w.extras(extras).finish();
}

TrainerTargetKubernetesConfig TrainerTargetKubernetesConfig::from_value(const Value& value) {
  RecordReader r(value, "TrainerTargetKubernetesConfig", ExtraPolicy::Allow);
  TrainerTargetKubernetesConfig out;
  r.optional("namespace", out.namespace_);
  if (r.has("namespace") && r.ok() && out.namespace_.empty()) r.fail("namespace", "a namespace cannot be empty");
  r.custom("address", [&](const Value& v, const FieldContext& ctx) { return read_address(v, out.address, ctx); });
  out.extras = r.finish();
  return out;
}

Value TrainerTargetKubernetesConfig::to_value(bool exclude_none) const {
  RecordWriter w(exclude_none);
  w.field("namespace", namespace_);
  if (!address.is_null()) w.raw("address", address);
  return w.extras(extras).finish();
}

TrainerTargetV2Config TrainerTargetV2Config::from_value(const Value& value) {
  RecordReader r(value, "TrainerTargetV2Config", ExtraPolicy::Allow);
  TrainerTargetV2Config out;
  r.optional("redis_url", out.redis_url);
  if (r.ok() && !out.redis_url.empty() && out.redis_url.rfind("redis://", 0) != 0 && out.redis_url.rfind("rediss://", 0) != 0 &&
      out.redis_url.rfind("unix://", 0) != 0)
    r.fail("redis_url", "Input should be a redis://, rediss:// or unix:// URL");
  r.optional("sim_env_init", out.sim_env_init);
  r.optional("enable_growpulse", out.enable_growpulse);
  const auto number = [&](const char* key, Value& field) {
    r.custom(key, [&](const Value& v, const FieldContext& ctx) {
      if (!v.is_number()) {
        ctx.fail("Input should be a valid number");
        return false;
      }
      field = v;
      return true;
    });
  };
  number("growpulse_target_steps_per_second", out.growpulse_target_steps_per_second);
  r.optional("growpulse_max_replicas", out.growpulse_max_replicas);
  number("growpulse_min_improvement_ratio", out.growpulse_min_improvement_ratio);
  out.extras = r.finish();
  return out;
}

Value TrainerTargetV2Config::to_value(bool exclude_none) const {
  RecordWriter w(exclude_none);
  w.field("redis_url", redis_url)
      .field("sim_env_init", sim_env_init)
      .field("enable_growpulse", enable_growpulse)
      .field("growpulse_target_steps_per_second", growpulse_target_steps_per_second)
      .field("growpulse_max_replicas", growpulse_max_replicas)
      .field("growpulse_min_improvement_ratio", growpulse_min_improvement_ratio);
  return w.extras(extras).finish();
}

TrainerTargetConfig TrainerTargetConfig::from_value(const Value& value) {
  RecordReader r(value, "TrainerTargetConfig", ExtraPolicy::Forbid);
  TrainerTargetConfig out;
  r.custom("type", [&](const Value& v, const FieldContext& ctx) {
    if (!v.is_string()) {
      ctx.fail("Input should be one of 'local', 'docker', 'kubernetes_job', 'kubernetes', 'zorvan', 'v2'");
      return false;
    }
    try {
      out.type = trainer_target_from_string(v.as_string());
      return true;
    } catch (const ValueError& e) {
      ctx.fail(std::string(e.what()) + "; expected one of 'local', 'docker', 'kubernetes_job', 'kubernetes', "
                                        "'zorvan', 'v2'");
      return false;
    }
  });
  r.optional("protocol", out.protocol);
  if (r.has("protocol") && out.protocol.empty()) r.fail("protocol", "a protocol such as 'grpc' or 'inproc' is required");
  r.custom("address", [&](const Value& v, const FieldContext& ctx) { return read_address(v, out.address, ctx); });
  r.optional("local", out.local);
  r.optional("docker", out.docker);
  r.optional("kubernetes_job", out.kubernetes_job);
  r.optional("kubernetes", out.kubernetes);
  r.optional("zorvan", out.zorvan);
  r.optional("v2", out.v2);
  if (!r.has("type") && value.is_dict()) {
    // The one kind section given names the target.
    std::vector<TrainerTargetEnum> given;
    for (const auto& [t, name] : kTargets)
      if (value.contains(name)) given.push_back(t);
    if (given.size() == 1) out.type = given[0];
    else if (given.size() > 1) r.fail("type", "Field required when more than one target section is given");
  }
  r.finish();
  return out;
}

Value TrainerTargetConfig::to_value(bool exclude_none) const {
  RecordWriter w(exclude_none);
  w.raw("type", Value(std::string(to_string(type)))).field("protocol", protocol);
  if (!address.is_null()) w.raw("address", address);
  auto section = [&](TrainerTargetEnum t, const char* key, const auto& record, const auto& defaults) {
    if (type == t || !(record == defaults)) w.field(key, record);
  };
  section(TrainerTargetEnum::LOCAL, "local", local, TrainerTargetKindConfig{});
  section(TrainerTargetEnum::DOCKER, "docker", docker, TrainerTargetKindConfig{});
  section(TrainerTargetEnum::KUBERNETES_JOB, "kubernetes_job", kubernetes_job, TrainerTargetKubernetesConfig{});
  section(TrainerTargetEnum::KUBERNETES, "kubernetes", kubernetes, TrainerTargetKubernetesConfig{});
  section(TrainerTargetEnum::ZORVAN, "zorvan", zorvan, TrainerTargetKindConfig{});
  section(TrainerTargetEnum::V2, "v2", v2, TrainerTargetV2Config{});
  return w.finish();
}

// ---------------------------------------------------------------- other sections

EnvConfig EnvConfig::from_value(const Value& value) {
  RecordReader r(value, "EnvConfig", ExtraPolicy::Forbid);
  EnvConfig out;
  r.optional("name", out.name);
  r.optional("init", out.init);
  if (r.has("name") && r.ok() && out.name.empty()) r.fail("name", "an environment name is required");
  r.finish();
  return out;
}

Value EnvConfig::to_value(bool exclude_none) const {
  RecordWriter w(exclude_none);
  w.field("name", name).field("init", init);
  return w.finish();
}

TrainerConfigDependency TrainerConfigDependency::from_value(const Value& value) {
  RecordReader r(value, "TrainerConfigDependency", ExtraPolicy::Forbid);
  TrainerConfigDependency out;
  std::string type = "pip";
  r.optional("type", type);
  r.required("url", out.url);
  std::string t = lower(type);
  if (t == "pip" || t == "trainerconfigdependencytype.pip") out.type = TrainerConfigDependencyType::PIP;
  else r.fail("type", "Unknown dependency type='" + type + "'; the only type is 'pip'");
  if (r.has("url") && r.ok() && out.url.empty()) r.fail("url", "a requirement text is required");
  r.finish();
  return out;
}

Value TrainerConfigDependency::to_value(bool exclude_none) const {
  RecordWriter w(exclude_none);
  w.raw("type", Value(std::string(to_string(type)))).field("url", url);
  return w.finish();
}

RayConfig RayConfig::from_value(const Value& value) {
  RecordReader r(value, "RayConfig", ExtraPolicy::Allow);
  RayConfig out;
  r.optional("address", out.address);
  out.extras = r.finish();
  return out;
}

Value RayConfig::to_value(bool exclude_none) const {
  RecordWriter w(exclude_none);
  w.field("address", address);
  return w.extras(extras).finish();
}

TrainerSettings TrainerSettings::from_value(const Value& value) {
  RecordReader r(value, "TrainerSettings", ExtraPolicy::Forbid);
  TrainerSettings out;
  r.optional("ray", out.ray);
  r.optional("dependencies", out.dependencies);
  r.finish();
  return out;
}

Value TrainerSettings::to_value(bool exclude_none) const {
  RecordWriter w(exclude_none);
  w.field("ray", ray).field("dependencies", dependencies);
  return w.finish();
}

FlagsConfig FlagsConfig::from_value(const Value& value) {
  RecordReader r(value, "FlagsConfig", ExtraPolicy::Forbid);
  FlagsConfig out;
  r.optional("seed", out.seed);
  r.optional("deterministic_training", out.deterministic_training);
  r.finish();
  return out;
}

Value FlagsConfig::to_value(bool exclude_none) const {
  RecordWriter w(exclude_none);
  w.field("seed", seed).field("deterministic_training", deterministic_training);
  return w.finish();
}

RecordConfig RecordConfig::from_value(const Value& value) {
  RecordReader r(value, "RecordConfig", ExtraPolicy::Forbid);
  RecordConfig out;
  r.optional("avi_file_name", out.avi_file_name);
  r.optional("max_frames", out.max_frames);
  if (r.ok() && out.max_frames < 1) r.fail("max_frames", "Input should be greater than or equal to 1");
  if (r.ok() && out.avi_file_name && out.avi_file_name->empty())
    r.fail("avi_file_name", "a file name cannot be empty (use null to write no video)");
  r.finish();
  return out;
}

Value RecordConfig::to_value(bool exclude_none) const {
  RecordWriter w(exclude_none);
  w.field("avi_file_name", avi_file_name).field("max_frames", max_frames);
  return w.finish();
}

BenchmarkConfig BenchmarkConfig::from_value(const Value& value) {
  RecordReader r(value, "BenchmarkConfig", ExtraPolicy::Forbid);
  BenchmarkConfig out;
  r.optional("file_name", out.file_name);
  r.optional("num_episodes_per_scenario", out.num_episodes_per_scenario);
  r.optional("num_steps_per_episode", out.num_steps_per_episode);
  if (r.ok()) {
    if (out.file_name.empty()) r.fail("file_name", "a file name is required");
    if (out.num_episodes_per_scenario < 1)
      r.fail("num_episodes_per_scenario", "Input should be greater than or equal to 1");
    if (out.num_steps_per_episode < 1) r.fail("num_steps_per_episode", "Input should be greater than or equal to 1");
  }
  r.finish();
  return out;
}

Value BenchmarkConfig::to_value(bool exclude_none) const {
  RecordWriter w(exclude_none);
  w.field("file_name", file_name)
      .field("num_episodes_per_scenario", num_episodes_per_scenario)
      .field("num_steps_per_episode", num_steps_per_episode);
  return w.finish();
}

PostProcessingConfig PostProcessingConfig::from_value(const Value& value) {
  RecordReader r(value, "PostProcessingConfig", ExtraPolicy::Forbid);
  PostProcessingConfig out;
  r.optional("record", out.record);
  r.optional("benchmark", out.benchmark);
  r.finish();
  return out;
}

Value PostProcessingConfig::to_value(bool exclude_none) const {
  RecordWriter w(exclude_none);
  w.field("record", record).field("benchmark", benchmark);
  return w.finish();
}

// ---------------------------------------------------------------- TrainerConfig

namespace {
std::string working_directory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string(".") : cwd.string();
}
}  // namespace

TrainerConfig::TrainerConfig() : active_working_directory(working_directory()) {}

TrainerConfig TrainerConfig::from_value(const Value& value) {
  RecordReader r(value, "TrainerConfig", ExtraPolicy::Forbid);
  TrainerConfig out;
  r.optional("target", out.target);
  r.optional("env", out.env);
  r.optional("trainer", out.trainer);
  r.optional("flags", out.flags);
  r.custom("post_processing", [&](const Value& v, const FieldContext& ctx) {
    // Null means "nothing to post-process", like an empty section.
    if (v.is_null()) return true;
    return FieldCodec<PostProcessingConfig>::read(v, out.post_processing, ctx);
  });
  r.optional("active_working_directory", out.active_working_directory);
  if (r.has("active_working_directory") && r.ok() && out.active_working_directory.empty())
    r.fail("active_working_directory", "a directory is required");
  r.custom("network", [&](const Value& v, const FieldContext& ctx) {
    if (v.is_null()) return true;
    if (!v.is_dict()) {
      ctx.fail("Input should be a valid dictionary");
      return false;
    }
    out.network = v.as_dict();
    return true;
  });
  if (r.ok() && value.is_dict()) {
    // The network manager reads its own keys; check them now rather than
    // when the first simulator is needed.
    try {
      (void)network::NetworkMgrConfig::from_trainer_config(value);
    } catch (const ValueError& e) {
      r.fail("network", e.what());
    }
  }
  r.finish();
  return out;
}

Value TrainerConfig::to_value(bool exclude_none) const {
  RecordWriter w(exclude_none);
  w.field("target", target)
      .field("env", env)
      .field("trainer", trainer)
      .field("flags", flags)
      .field("post_processing", post_processing)
      .field("active_working_directory", active_working_directory);
  if (!network.empty()) w.field("network", network);
  return w.finish();
}

// ---------------------------------------------------------------- ClientConfig

ClientConfig ClientConfig::from_value(const Value& value) {
  RecordReader r(value, "ClientConfig", ExtraPolicy::Forbid);
  ClientConfig out;
  r.custom("agent", [&](const Value& v, const FieldContext& ctx) {
    if (v.is_null()) return true;
    try {
      out.agent = Agent::from_json(v);
      return true;
    } catch (const ValidationError& e) {
      ctx.absorb(e);
      return false;
    }
  });
  std::optional<std::string> skill_name;
  r.optional("skill", skill_name);
  r.optional("id", out.id);
  r.optional("validate_env", out.validate_env);
  r.optional("max_steps", out.max_steps);
  r.optional("historian_moniker", out.historian_moniker);
  r.optional("historian_topic", out.historian_topic);
  r.optional("trainer", out.trainer);
  if (skill_name && r.ok()) {
    if (!out.agent) r.fail("skill", "a skill needs the agent it belongs to");
    else if (!(out.skill = out.agent->find_node(*skill_name)))
      r.fail("skill", "Skill '" + *skill_name + "' not found in the agent");
  }
  r.finish();
  return out;
}

Value ClientConfig::to_value(bool exclude_none) const {
  RecordWriter w(exclude_none);
  w.raw("agent", agent ? agent->to_json() : Value())
      .raw("skill", skill ? Value(skill->get_name()) : Value())
      .field("id", id)
      .field("validate_env", validate_env)
      .field("max_steps", max_steps)
      .field("historian_moniker", historian_moniker)
      .field("historian_topic", historian_topic)
      .field("trainer", trainer);
  return w.finish();
}

}  // namespace zorvan_core
