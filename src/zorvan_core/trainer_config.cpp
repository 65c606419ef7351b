/*
 * Turns configuration dicts into typed records and back, checking settings while it reads them.
 * Compile-time field tables drive both directions, so one entry covers reading and writing a
 * field; the dependency record and the client's agent and skill are handled by hand instead. Where
 * a rule needs more than one field's own check, from_value opens a RecordReader, reads the table
 * through it, adds its checks with fail and calls finish last. Problems are collected on the
 * reader this way, and the filled record is returned only after finish.
 */
#include "zorvan_core/trainer_config.h"

#include <algorithm>
#include <filesystem>

#include "zorvan_core/network/network_mgr.h"
#include "zorvan_core/record.h"

namespace zorvan_core {

namespace {

// This table serves both directions of the name conversion, and TrainerTargetConfig::from_value
// also uses its names as section keys. A new target therefore needs a row here whose name equals
// its section key in kTrainerTargetConfigFields.
constexpr std::pair<TrainerTargetEnum, const char*> kTargets[] = {
    {TrainerTargetEnum::LOCAL, "local"},          {TrainerTargetEnum::DOCKER, "docker"},
    {TrainerTargetEnum::KUBERNETES_JOB, "kubernetes_job"}, {TrainerTargetEnum::KUBERNETES, "kubernetes"},
    {TrainerTargetEnum::ZORVAN, "zorvan"},        {TrainerTargetEnum::V2, "v2"}};

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, so a char above 127 has to pass
  // through unsigned char first.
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
    // Stops at the first item that is not a text and reports it under its index, with `out` left
    // untouched: ["a", 5] fails at item 1. An empty list has nothing to refuse and is accepted.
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

// The address field: written only when one is set.
struct AddressCodec {
  static bool read(const Value& v, Value& out, const FieldContext& ctx) { return read_address(v, out, ctx); }
  static Value write(const Value& v, bool) { return v; }
};

// Works for a record type with a Value member named `address`; the kind, Kubernetes and target
// records share it, so a null address is left out of the output of all three.
template <typename R>
constexpr auto address_field() {
  return record_field<AddressCodec>("address", &R::address, {.omit = [](const R& r) { return r.address.is_null(); }});
}

// Target type as its lower-case name.
struct TargetTypeCodec {
  static bool read(const Value& v, TrainerTargetEnum& out, const FieldContext& ctx) {
    if (!v.is_string()) {
      ctx.fail("Input should be one of 'local', 'docker', 'kubernetes_job', 'kubernetes', 'zorvan', 'v2'");
      return false;
    }
    // The lookup's ValueError is turned into a problem of this field, so the reader can go on with
    // the rest of the record instead of being cut short by an exception.
    try {
      out = trainer_target_from_string(v.as_string());
      return true;
    } catch (const ValueError& e) {
      ctx.fail(std::string(e.what()) + "; expected one of 'local', 'docker', 'kubernetes_job', 'kubernetes', "
                                        "'zorvan', 'v2'");
      return false;
    }
  }
  static Value write(TrainerTargetEnum v, bool) { return Value(std::string(to_string(v))); }
};

// Skipped when the key was not given or the reader already holds a problem, because `value` may
// then be just the default and not what the user wrote.
void require_text(RecordReader& r, std::string_view key, const std::string& value, const char* problem) {
  if (r.has(key) && r.ok() && value.empty()) r.fail(key, problem);
}

}  // namespace

// The returned view points at a string literal in kTargets, so it stays valid for the life of the
// process. A value without a row gives "?".
std::string_view to_string(TrainerTargetEnum type) {
  for (const auto& [t, name] : kTargets)
    if (t == type) return name;
  return "?";
}

TrainerTargetEnum trainer_target_from_string(std::string_view name) {
  // Normalises before comparing: "TrainerTargetEnum.KUBERNETES-JOB" becomes
  // "trainertargetenum.kubernetes_job", and dropping the 18 characters of the prefix leaves
  // "kubernetes_job". The error below quotes the name as it was given, not this form.
  std::string n = lower(name);
  std::replace(n.begin(), n.end(), '-', '_');
  if (n.rfind("trainertargetenum.", 0) == 0) n = n.substr(18);
  for (const auto& [t, text] : kTargets)
    if (n == text) return t;
  throw ValueError("Unknown target type='" + std::string(name) + "'");
}

std::string_view to_string(TrainerConfigDependencyType type) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a type is added.
  switch (type) {
    case TrainerConfigDependencyType::PIP: return "pip";
  }
  return "?";
}

// ---------------------------------------------------------------- target records

constexpr auto kTrainerTargetKindConfigFields = record_fields<TrainerTargetKindConfig>(
    "TrainerTargetKindConfig", ExtraPolicy::Allow, address_field<TrainerTargetKindConfig>());

TrainerTargetKindConfig TrainerTargetKindConfig::from_value(const Value& value) {
  return kTrainerTargetKindConfigFields.from_value(value);
}

Value TrainerTargetKindConfig::to_value(bool exclude_none) const {
  return kTrainerTargetKindConfigFields.to_value(*this, exclude_none);
}

constexpr auto kTrainerTargetKubernetesConfigFields = record_fields<TrainerTargetKubernetesConfig>(
    "TrainerTargetKubernetesConfig", ExtraPolicy::Allow,
    record_field("namespace", &TrainerTargetKubernetesConfig::namespace_,
                 {.check = [](RecordReader& r, std::string_view key, const std::string& v) {
                   require_text(r, key, v, "a namespace cannot be empty");
                 }}),
    address_field<TrainerTargetKubernetesConfig>());

TrainerTargetKubernetesConfig TrainerTargetKubernetesConfig::from_value(const Value& value) {
  return kTrainerTargetKubernetesConfigFields.from_value(value);
}

Value TrainerTargetKubernetesConfig::to_value(bool exclude_none) const {
  return kTrainerTargetKubernetesConfigFields.to_value(*this, exclude_none);
}

// A number kept as written (10 stays an int, 10.0 a float).
static void require_number(RecordReader& r, std::string_view key, const Value& v) {
  // The member is a Value, which can hold other kinds too, so its type alone does not keep a text
  // or a list out. The test needs no check for a given key, since the defaults 100.0 and 0.1 are
  // numbers themselves.
  if (!v.is_number()) r.fail(key, "Input should be a valid number");
}

constexpr auto kTrainerTargetV2ConfigFields = record_fields<TrainerTargetV2Config>(
    "TrainerTargetV2Config", ExtraPolicy::Forbid,
    record_field("redis_url", &TrainerTargetV2Config::redis_url,
                 {.check = [](RecordReader& r, std::string_view key, const std::string& url) {
                   // Empty: the run starts a private redis-server of its own.
                   if (r.ok() && !url.empty() && url.rfind("redis://", 0) != 0 && url.rfind("rediss://", 0) != 0 &&
                       url.rfind("unix://", 0) != 0)
                     r.fail(key, "Input should be a redis://, rediss:// or unix:// URL");
                 }}),
    record_field("sim_env_init", &TrainerTargetV2Config::sim_env_init),
    record_field("enable_growpulse", &TrainerTargetV2Config::enable_growpulse),
    record_field("growpulse_target_steps_per_second", &TrainerTargetV2Config::growpulse_target_steps_per_second,
                 {.check = require_number}),
    record_field("growpulse_max_replicas", &TrainerTargetV2Config::growpulse_max_replicas),
    record_field("growpulse_min_improvement_ratio", &TrainerTargetV2Config::growpulse_min_improvement_ratio,
                 {.check = require_number}));

TrainerTargetV2Config TrainerTargetV2Config::from_value(const Value& value) {
  // The run's settings are the runner's to check; any other key is refused.
  RecordReader r(value, "TrainerTargetV2Config", ExtraPolicy::Forbid);
  TrainerTargetV2Config out;
  kTrainerTargetV2ConfigFields.read(r, out);
  // The run settings are not in the field table, so they have to be taken from the reader by name
  // before finish, which would otherwise refuse them as unknown keys. They are copied as given; of
  // these, only the cycle budget is checked here.
  for (std::string_view key : kV2RunSettings) {
    if (const Value* given = r.take(key)) out.extras.set(std::string(key), *given);
  }
  // The run's budget is named before anything starts: 0 would end the run
  // before its first cycle, while the lines before it say it trains.
  if (auto it = out.extras.find("desired_training_cycles");
      it != out.extras.end() && !it->second.is_null() && (!it->second.is_int() || it->second.as_int() < 1))
    r.fail("desired_training_cycles",
           "Input should be a whole number of at least 1 (0 would end the run before its first cycle)");
  r.finish();
  return out;
}

// A missing key and null both answer none, which from_value accepts: null gives none, 5 gives 5,
// while 0 was already refused on reading. A record whose extras were filled in directly has not
// passed that check, so the number is returned as it stands.
std::optional<int64_t> TrainerTargetV2Config::desired_training_cycles() const {
  auto it = extras.find("desired_training_cycles");
  if (it == extras.end() || !it->second.is_int()) return std::nullopt;
  return it->second.as_int();
}

Value TrainerTargetV2Config::to_value(bool exclude_none) const {
  return kTrainerTargetV2ConfigFields.to_value(*this, exclude_none);
}

namespace {

// A kind section is written when it is the chosen kind or differs from its
// defaults.
template <TrainerTargetEnum Kind, auto Member>
constexpr auto target_section(std::string_view key) {
  return record_field(key, Member, {.omit = [](const TrainerTargetConfig& c) {
                        using Section = std::remove_cvref_t<decltype(c.*Member)>;
                        // With type LOCAL, an untouched docker section is omitted, a docker
                        // section holding an address is written, and the local section is written
                        // even with nothing but defaults. Section has to be the bare type, because
                        // decltype of the member access is a const reference, from which no
                        // default value can be made.
                        return c.type != Kind && c.*Member == Section{};
                      }});
}

}  // namespace

constexpr auto kTrainerTargetConfigFields = record_fields<TrainerTargetConfig>(
    "TrainerTargetConfig", ExtraPolicy::Forbid,
    record_field<TargetTypeCodec>("type", &TrainerTargetConfig::type),
    record_field("protocol", &TrainerTargetConfig::protocol,
                 {.check = [](RecordReader& r, std::string_view key, const std::string& v) {
                   // The default is "grpc", so this concerns an empty text the user gave
                   // explicitly.
                   if (r.has(key) && v.empty()) r.fail(key, "a protocol such as 'grpc' or 'inproc' is required");
                 }}),
    address_field<TrainerTargetConfig>(),
    target_section<TrainerTargetEnum::LOCAL, &TrainerTargetConfig::local>("local"),
    target_section<TrainerTargetEnum::DOCKER, &TrainerTargetConfig::docker>("docker"),
    target_section<TrainerTargetEnum::KUBERNETES_JOB, &TrainerTargetConfig::kubernetes_job>("kubernetes_job"),
    target_section<TrainerTargetEnum::KUBERNETES, &TrainerTargetConfig::kubernetes>("kubernetes"),
    target_section<TrainerTargetEnum::ZORVAN, &TrainerTargetConfig::zorvan>("zorvan"),
    target_section<TrainerTargetEnum::V2, &TrainerTargetConfig::v2>("v2"));

TrainerTargetConfig TrainerTargetConfig::from_value(const Value& value) {
  RecordReader r = kTrainerTargetConfigFields.reader(value);
  TrainerTargetConfig out;
  kTrainerTargetConfigFields.read(r, out);
  if (!r.has("type") && value.is_dict()) {
    // The one kind section given names the target.
    std::vector<TrainerTargetEnum> given;
    // The presence of the key alone counts here, whatever the section holds.
    for (const auto& [t, name] : kTargets)
      if (value.contains(name)) given.push_back(t);
    // Without "type", {"v2": {...}} selects V2, and a dict with both "local" and "docker" is
    // refused as ambiguous. With no section at all the type keeps its default, LOCAL. A given
    // "type" skips this block, so several sections may then stand side by side.
    if (given.size() == 1) out.type = given[0];
    else if (given.size() > 1) r.fail("type", "Field required when more than one target section is given");
  }
  r.finish();
  return out;
}

Value TrainerTargetConfig::to_value(bool exclude_none) const {
  return kTrainerTargetConfigFields.to_value(*this, exclude_none);
}

// ---------------------------------------------------------------- other sections

constexpr auto kEnvConfigFields = record_fields<EnvConfig>(
    "EnvConfig", ExtraPolicy::Forbid,
    record_field("name", &EnvConfig::name),
    record_field("init", &EnvConfig::init));

EnvConfig EnvConfig::from_value(const Value& value) {
  RecordReader r = kEnvConfigFields.reader(value);
  EnvConfig out;
  kEnvConfigFields.read(r, out);
  // The has test leaves the default name alone, and the ok test avoids a second message about a
  // name that could not be read in the first place.
  if (r.has("name") && r.ok() && out.name.empty()) r.fail("name", "an environment name is required");
  r.finish();
  return out;
}

Value EnvConfig::to_value(bool exclude_none) const {
  return kEnvConfigFields.to_value(*this, exclude_none);
}

// The type is read as plain text first, so "PIP" and "TrainerConfigDependencyType.PIP" are
// accepted like "pip", and an unknown one is reported in the user's own spelling. As the text
// starts out as "pip", {"url": "package==1.0"} is a complete dependency; "url" itself has no
// usable default and is required.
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
  // Whatever spelling was read, the type goes out in its canonical lower-case form.
  w.raw("type", Value(std::string(to_string(type)))).field("url", url);
  return w.finish();
}

constexpr auto kRayConfigFields = record_fields<RayConfig>(
    "RayConfig", ExtraPolicy::Allow,
    record_field("address", &RayConfig::address));

RayConfig RayConfig::from_value(const Value& value) {
  return kRayConfigFields.from_value(value);
}

Value RayConfig::to_value(bool exclude_none) const {
  return kRayConfigFields.to_value(*this, exclude_none);
}

// `dependencies` is an optional vector, so the record can tell a list that was never given from an
// empty one. Code that reads it must test for a value first.
constexpr auto kTrainerSettingsFields = record_fields<TrainerSettings>(
    "TrainerSettings", ExtraPolicy::Forbid,
    record_field("ray", &TrainerSettings::ray),
    record_field("dependencies", &TrainerSettings::dependencies));

TrainerSettings TrainerSettings::from_value(const Value& value) {
  return kTrainerSettingsFields.from_value(value);
}

Value TrainerSettings::to_value(bool exclude_none) const {
  return kTrainerSettingsFields.to_value(*this, exclude_none);
}

constexpr auto kFlagsConfigFields = record_fields<FlagsConfig>(
    "FlagsConfig", ExtraPolicy::Forbid,
    record_field("seed", &FlagsConfig::seed),
    record_field("deterministic_training", &FlagsConfig::deterministic_training));

FlagsConfig FlagsConfig::from_value(const Value& value) {
  return kFlagsConfigFields.from_value(value);
}

Value FlagsConfig::to_value(bool exclude_none) const {
  return kFlagsConfigFields.to_value(*this, exclude_none);
}

constexpr auto kRecordConfigFields = record_fields<RecordConfig>(
    "RecordConfig", ExtraPolicy::Forbid,
    record_field("avi_file_name", &RecordConfig::avi_file_name),
    record_field("max_frames", &RecordConfig::max_frames));

RecordConfig RecordConfig::from_value(const Value& value) {
  RecordReader r = kRecordConfigFields.reader(value);
  RecordConfig out;
  kRecordConfigFields.read(r, out);
  // The limits apply only after the fields were read without a problem. The smallest accepted
  // max_frames is 1, and the default of 500 passes, so no test for a given key is needed.
  if (r.ok() && out.max_frames < 1) r.fail("max_frames", "Input should be greater than or equal to 1");
  // A null file name is a valid choice, so the optional is tested before it is dereferenced; only
  // a text that is present and empty is refused.
  if (r.ok() && out.avi_file_name && out.avi_file_name->empty())
    r.fail("avi_file_name", "a file name cannot be empty (use null to write no video)");
  r.finish();
  return out;
}

Value RecordConfig::to_value(bool exclude_none) const {
  return kRecordConfigFields.to_value(*this, exclude_none);
}

constexpr auto kBenchmarkConfigFields = record_fields<BenchmarkConfig>(
    "BenchmarkConfig", ExtraPolicy::Forbid,
    record_field("file_name", &BenchmarkConfig::file_name),
    record_field("num_episodes_per_scenario", &BenchmarkConfig::num_episodes_per_scenario),
    record_field("num_steps_per_episode", &BenchmarkConfig::num_steps_per_episode));

BenchmarkConfig BenchmarkConfig::from_value(const Value& value) {
  RecordReader r = kBenchmarkConfigFields.reader(value);
  BenchmarkConfig out;
  kBenchmarkConfigFields.read(r, out);
  // One ok test guards all three checks, so they do not silence each other: {"file_name": "",
  // "num_steps_per_episode": 0} gives two problems in one report. The defaults satisfy the limits,
  // so keys left out cause none.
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
  return kBenchmarkConfigFields.to_value(*this, exclude_none);
}

// Both members are optionals without a value by default, which keeps a section left out distinct
// from one that holds default settings.
constexpr auto kPostProcessingConfigFields = record_fields<PostProcessingConfig>(
    "PostProcessingConfig", ExtraPolicy::Forbid,
    record_field("record", &PostProcessingConfig::record),
    record_field("benchmark", &PostProcessingConfig::benchmark));

PostProcessingConfig PostProcessingConfig::from_value(const Value& value) {
  return kPostProcessingConfigFields.from_value(value);
}

Value PostProcessingConfig::to_value(bool exclude_none) const {
  return kPostProcessingConfigFields.to_value(*this, exclude_none);
}

// ---------------------------------------------------------------- TrainerConfig

namespace {
std::string working_directory() {
  // The error_code overload does not throw for a failed lookup, for example when the current
  // directory has been removed. Falling back to "." keeps the construction of a TrainerConfig from
  // failing over it.
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string(".") : cwd.string();
}
}  // namespace

// The path is taken once, at construction, so a later change of the process's directory does not
// alter an existing record. It also takes part in operator==: two otherwise equal default records
// built under different directories compare unequal.
TrainerConfig::TrainerConfig() : active_working_directory(working_directory()) {}

// For `network`, null, an empty dict and a key left out all end as an empty Dict, which the omit
// rule then drops from the output.
constexpr auto kTrainerConfigFields = record_fields<TrainerConfig>(
    "TrainerConfig", ExtraPolicy::Forbid,
    record_field("target", &TrainerConfig::target),
    record_field("env", &TrainerConfig::env),
    record_field("trainer", &TrainerConfig::trainer),
    record_field("flags", &TrainerConfig::flags),
    // Null means "nothing to post-process", like an empty section.
    record_field<NullKeepsDefault<PostProcessingConfig>>("post_processing", &TrainerConfig::post_processing),
    record_field("active_working_directory", &TrainerConfig::active_working_directory,
                 {.check = [](RecordReader& r, std::string_view key, const std::string& v) {
                   require_text(r, key, v, "a directory is required");
                 }}),
    record_field<NullKeepsDefault<Dict>>("network", &TrainerConfig::network,
                                         {.omit = [](const TrainerConfig& c) { return c.network.empty(); }}));

TrainerConfig TrainerConfig::from_value(const Value& value) {
  RecordReader r = kTrainerConfigFields.reader(value);
  TrainerConfig out;
  kTrainerConfigFields.read(r, out);
  // The network manager gets the whole dict, not just the "network" section, and its result is
  // thrown away: the call is made for its ValueError, which becomes a problem of "network" here.
  // It waits for a read without problems, so that it does not repeat complaints about a dict
  // already found faulty.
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
  return kTrainerConfigFields.to_value(*this, exclude_none);
}

// ---------------------------------------------------------------- ClientConfig

// The fields after "agent" and "skill", which are read and written by hand:
// the skill is looked up in the agent.
constexpr auto kClientConfigFields = record_fields<ClientConfig>(
    "ClientConfig", ExtraPolicy::Forbid,
    record_field("id", &ClientConfig::id),
    record_field("validate_env", &ClientConfig::validate_env),
    record_field("max_steps", &ClientConfig::max_steps),
    record_field("historian_moniker", &ClientConfig::historian_moniker),
    record_field("historian_topic", &ClientConfig::historian_topic),
    record_field("trainer", &ClientConfig::trainer));

ClientConfig ClientConfig::from_value(const Value& value) {
  RecordReader r = kClientConfigFields.reader(value);
  ClientConfig out;
  // A null agent is accepted and leaves `agent` empty. The problems of a bad agent are absorbed
  // into this record's report instead of ending the read; an exception that is not a
  // ValidationError passes through to the caller.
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
  // Only the name is kept for now, since the agent may have failed to load. Like "agent", this key
  // is missing from the field table, so it has to be read from the reader by hand before finish,
  // or the Forbid policy would refuse it.
  r.optional("skill", skill_name);
  kClientConfigFields.read(r, out);
  // The ok test keeps a failed agent from also causing the message that the skill has no agent.
  // Past it, {"skill": "balance"} without an agent is refused, and so is a name that find_node
  // does not know; the condition below both stores the node and tests it for null.
  if (skill_name && r.ok()) {
    if (!out.agent) r.fail("skill", "a skill needs the agent it belongs to");
    else if (!(out.skill = out.agent->find_node(*skill_name)))
      r.fail("skill", "Skill '" + *skill_name + "' not found in the agent");
  }
  r.finish();
  return out;
}

Value ClientConfig::to_value(bool exclude_none) const {
  // The skill goes out as its name alone, which from_value looks up in the agent written beside
  // it. A record with a skill but no agent therefore writes a dict that from_value refuses. An
  // absent agent or skill is handed to the writer as null.
  RecordWriter w(exclude_none);
  w.raw("agent", agent ? agent->to_json() : Value())
      .raw("skill", skill ? Value(skill->get_name()) : Value());
  kClientConfigFields.write(w, *this);
  return w.finish();
}

}  // namespace zorvan_core
