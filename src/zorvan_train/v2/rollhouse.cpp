// RollhouseEventBase: construction, connection, spaces, publishing and the
// PPO set-up with observation-space discovery. The learning side lives in
// rollhouse_learning.cpp, the message handling in rollhouse_messages.cpp.
#include "zorvan_train/v2/rollhouse.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <iostream>

#include "zorvan_core/errors.h"
#include "zorvan_core/events/event_message.h"
#include "zorvan_core/json.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_core/settings.h"
#include "zorvan_rl/event_path_defaults.h"
#include "zorvan_rl/ppo_config.h"
#include "zorvan_train/model/brainform.h"
#include "zorvan_train/trainer/zorvanstride.h"

namespace zorvan_train::v2 {

using zorvan_core::SpaceKind;
using zorvan_core::TypeError;
using zorvan_core::events::EventBaseOptions;

namespace {

// Builds the text of a TypeError in Python's wording, such as "Argument 'ppo_config' has incorrect
// type (expected dict, got …)". Each inserted part is cut to 200 characters, which bounds the
// message however long a name is.
std::string type_error(const std::string& argument, const std::string& expected, const Value& given) {
  return "Argument '" + argument.substr(0, 200) + "' has incorrect type (expected " + expected.substr(0, 200) +
         ", got " + std::string(given.kind_name()).substr(0, 200) + ")";
}

// A dict argument: a copy of the map, or a new empty map for null / empty.
Value dict_argument(const Value& given, const char* name) {
  // Null becomes an empty map, so ppo_config and connection_urls are maps from construction on and
  // their readers need no null test.
  if (given.is_null()) return Value::dict();
  if (!given.is_dict()) throw TypeError(type_error(name, "dict", given));
  return given.as_dict().empty() ? Value::dict() : given;
}

// Picks an alias over its older name: an unset or empty alias yields the fallback. The result
// refers to one of the two arguments and owns nothing, so both must outlive its use; the callers
// here copy it at once.
const std::string& resolve(const std::optional<std::string>& alias, const std::string& fallback) {
  return alias && !alias->empty() ? *alias : fallback;
}

// Maps the manager's options onto those of the event base, whose single input is the
// simulator-information stream. It resolves the same aliases as the constructor's member list, so
// the base and the members name the same topics; a change to one has to be made to the other.
EventBaseOptions base_options(const RollhouseOptions& o) {
  EventBaseOptions base;
  base.redis_url = o.redis_url;
  base.input_topic = resolve(o.sim_observation_topic, o.sim_info_topic);
  base.output_topic = resolve(o.sim_input_topic, o.output_topic);
  base.consumer_group = o.consumer_group;
  base.max_in_flight_messages = static_cast<int>(o.max_in_flight_messages);
  base.stream_maxlen = o.stream_maxlen;
  return base;
}

// A missing space is written as "None", so the log lines can take a null pointer.
std::string space_text(const SpacePtr& space) { return space ? space->to_string() : "None"; }

// A space that is present and not empty (a Dict or Tuple without entries is empty).
bool space_set(const SpacePtr& space) { return space && space->flat_dim() > 0; }

}  // namespace

// The options come by value, so agent and skill are moved out of them while the rest is copied.
// Members are initialised in the header's order: skill_action_topic must stay declared before
// input_topic, and sim_input_topic before output_topic, because the second copies the first. With
// output_topic "a" and the alias sim_input_topic "b", commands go to "b" while episode_topic stays
// "a".
RollhouseEventBase::RollhouseEventBase(RollhouseOptions o)
    : EventBase(base_options(o)),
      rollhouse_id(o.rollhouse_id),
      agent(std::move(o.agent)),
      skill(std::move(o.skill)),
      desired_training_cycles(o.desired_training_cycles),
      batch_size(o.batch_size),
      max_episodes_in_memory(o.max_episodes_in_memory),
      episode_timeout(o.episode_timeout),
      ppo_training_samples(o.ppo_training_samples),
      enable_ppo_training(o.enable_ppo_training && PPO_AVAILABLE),
      ppo_config(dict_argument(o.ppo_config, "ppo_config")),
      checkpoint_dir(o.checkpoint_dir),
      cluster_container_mode(o.cluster_container_mode),
      environment_name(o.environment_name),
      environment_namespace(o.environment_namespace),
      connection_urls(dict_argument(o.connection_urls, "connection_urls")),
      sim_info_topic(resolve(o.sim_observation_topic, o.sim_info_topic)),
      skill_action_topic(resolve(o.skill_action_topic, o.input_topic)),
      input_topic(skill_action_topic),
      sim_input_topic(resolve(o.sim_input_topic, o.output_topic)),
      output_topic(sim_input_topic),
      episode_topic(o.output_topic),
      model_update_topic(o.model_update_topic),
      observation_space(o.observation_space),
      action_space(o.action_space),
      sim_sensor_space(o.sim_sensor_space),
      rlog_(zorvan_core::module_logger<"zorvan_train.v2.rollhouse">()),
      flog_(zorvan_core::module_logger<"zorvan_train.v2.fleet">()),
      clock_(o.clock ? o.clock : [] { return zorvan_core::events::wall_clock_seconds(); }) {
  bootstrap_pacing = o.bootstrap_pacing;
  cleanup_interval = o.cleanup_interval;
  {
    // The floor of the watchdog's bound: the remote skill's own deadline,
    // so a skill that answers within it never looks stalled.
    constexpr const char* kSetting = "ZORVAN_SIM_COMMAND_TIMEOUT_S";
    constexpr const char* kRemoteDeadline = "ZORVAN_REMOTE_DEADLINE_S";
    // The option wins, then the manager's own setting, then the remote deadline, then 10 seconds.
    // With the first two unset and a remote deadline of 25, the bound is 25 and an error would
    // name the remote setting, the one the user has to correct.
    const bool own = o.sim_command_timeout || !zorvan_core::settings::get_string(kSetting).empty();
    const char* setting = own ? kSetting : kRemoteDeadline;
    const double bound = o.sim_command_timeout ? *o.sim_command_timeout : zorvan_core::settings::get_double(setting, 10.0);
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // together with zero and negative numbers; isfinite then refuses infinity.
    if (!(bound > 0.0) || !std::isfinite(bound))
      throw zorvan_core::ValueError(std::string("sim_command_timeout (") + setting +
                                    ") must be a positive number of seconds, got " +
                                    (o.sim_command_timeout ? std::to_string(bound) : zorvan_core::settings::get_string(setting)));
    sim_command_timeout = bound;
  }
  // A retention given in the event base's options takes precedence; the environment is read only
  // without one.
  loop_retention_ = options().stream_retention ? zorvan_core::events::StreamRetention(*options().stream_retention)
                                               : zorvan_core::events::StreamRetention::from_env();
  // Both times come from one clock reading, so the first progress interval starts exactly when the
  // manager does.
  _training_started_ts = now();
  _last_progress_log_ts = _training_started_ts;
  // Runs last because the set-up reads members assigned above it. Without both spaces nothing
  // happens here, and the set-up waits for _update_observation_space_from_discovery.
  if (enable_ppo_training && space_set(observation_space) && space_set(action_space)) _initialize_ppo();
}

// The claim on the streams is given up before the event base stops. The algorithm is null when PPO
// was never set up, hence the test.
RollhouseEventBase::~RollhouseEventBase() {
  release_streams();
  stop();
  if (ppo_algorithm) ppo_algorithm->stop();
}

// The claim is a key on the server, so it needs the connection first. It stands outside the try
// block so that a refusal by another live manager is not logged as a failed connection.
void RollhouseEventBase::connect() {
  try {
    EventBase::connect();
    rlog_->debug("Connected to Redis for rollhouse {}", rollhouse_id);
  } catch (const std::exception& e) {
    rlog_->error("Failed to connect to Redis for rollhouse: {}", e.what());
    throw;
  }
  claim_streams();
}

std::optional<int64_t> RollhouseEventBase::_extract_step_number(const Value& message_data) {
  if (!message_data.is_dict()) throw TypeError(type_error("message_data", "dict", message_data));
  // Presence decides, not the value: {"episode_step": null, "step_number": 4} gives no step number
  // rather than 4.
  const Value* raw = message_data.find("episode_step");
  if (!raw) raw = message_data.find("step_number");
  if (!raw || raw->is_null()) return std::nullopt;
  if (raw->is_int() || raw->is_bool()) return raw->as_int();
  if (raw->is_double()) {
    const double d = raw->as_double();
    // Beyond the 64-bit range the conversion is undefined: no step number.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
    // The cast drops the fraction towards zero: 3.9 gives 3 and -2.7 gives -2. The range test
    // above uses >= because 2^63 itself does not fit, while -2^63 does and passes.
    return static_cast<int64_t>(d);
  }
  if (raw->is_string()) {
    // Python's int(): surrounding blanks and a sign are accepted.
    std::string text = raw->as_string();
    // from_chars accepts neither leading blanks nor a plus sign, so both are removed first: " +12
    // " becomes "12". Text of blanks alone has no number.
    const auto first = text.find_first_not_of(" \t\n\r");
    if (first == std::string::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(" \t\n\r") - first + 1);
    if (!text.empty() && text[0] == '+') text.erase(0, 1);
    int64_t out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The whole text must be consumed: "12.5" stops at the point and gives nothing, as does a
    // number beyond 64 bits, which from_chars reports as an error.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// The simulator's own observation space is ignored on purpose, as it is not the filtered one PPO
// trains on. This call only stores and does not start PPO, so it has to come before the discovery
// message that does.
void RollhouseEventBase::set_spaces(const SpacePtr& /*observation_space*/, const SpacePtr& new_action_space) {
  if (!new_action_space) throw TypeError("set_spaces needs an action space");
  rlog_->info(
      "[set_spaces] Received sim observation_space (not filtered). Storing action_space. Waiting for discovery "
      "message with filtered observation_space. action_space type={}",
      new_action_space->type_name());
  // Derived before either member is assigned: if it throws, the stored action space and mask space
  // still belong together.
  SpacePtr mask_space = new_action_space->get_action_mask_space();
  action_space = new_action_space;
  sim_action_mask_space = mask_space;
}

std::string RollhouseEventBase::publish_message(Value& data, const std::optional<std::string>& correlation_id,
                                                const std::string& topic) {
  // Thrown ahead of the try block, so a missing connection reaches the caller without an error
  // line from here.
  if (!connected()) throw zorvan_core::Error("Not connected to Redis");
  const std::string& target = topic.empty() ? output_topic : topic;
  try {
    // On the loop thread what the pass queued goes first: entries keep the
    // order they were published in.
    if (queues_appends() && queued_ > 0) flush_queued();
    // The id is written into the caller's own map, which is why the data is taken by non-const
    // reference and must be a map when an id is given.
    if (correlation_id && !correlation_id->empty()) {
      if (!data.is_dict()) throw TypeError("A message with a request id must be a map");
      data.as_dict().set("request_id", *correlation_id);
    }
    // Checked before the append, so a map with an array deep inside it is refused with nothing of
    // it sent.
    require_plain_json(data);
    // The request id is already in the map, so the base is given none.
    std::string id = EventBase::publish_message(data, std::nullopt, target);
    rlog_->debug("Published message {} to topic '{}'", id, target);
    return id;
  } catch (const std::exception& e) {
    rlog_->error("Error publishing message: {}", e.what());
    throw;
  }
}

void RollhouseEventBase::post_message(Value& data, const std::optional<std::string>& correlation_id,
                                      const std::string& topic) {
  // Off the loop thread, or with no loop running, the message goes out at once. That call logs its
  // own failures, so it stays outside the try block below; inside it, each failure would be logged
  // twice.
  if (!queues_appends()) {
    publish_message(data, correlation_id, topic);
    return;
  }
  if (!connected()) throw zorvan_core::Error("Not connected to Redis");
  try {
    // Only queued here: a failure caught at this point is one of preparing the entry, not of the
    // server taking it.
    queue_append(data, correlation_id, topic.empty() ? output_topic : topic);
  } catch (const std::exception& e) {
    rlog_->error("Error publishing message: {}", e.what());
    throw;
  }
}

std::string RollhouseEventBase::plain_json_text(const Value& value) {
  std::string out;
  plain_json_to(out, value);
  return out;
}

void RollhouseEventBase::plain_json_to(std::string& out, const Value& value) {
  zorvan_core::JsonOptions options;
  // Makes the writer itself refuse arrays while it writes, which spares the separate walk of
  // require_plain_json.
  options.refuse_arrays = true;
  zorvan_core::json_dump_to(out, value, options);
}

// Walks lists, tuples and map values to any depth and throws at the first array, so {"a": [1,
// array]} is refused. Other kinds pass, and map keys are not looked at.
void RollhouseEventBase::require_plain_json(const Value& value) {
  switch (value.kind()) {
    case zorvan_core::ValueKind::Array:
      throw TypeError("Object of type ndarray is not JSON serializable");
    case zorvan_core::ValueKind::List:
    case zorvan_core::ValueKind::Tuple:
      for (const Value& item : value.items()) require_plain_json(item);
      return;
    case zorvan_core::ValueKind::Dict:
      for (const auto& [key, item] : value.as_dict()) require_plain_json(item);
      return;
    default:
      return;
  }
}

// Reached from the constructor when both spaces are given, or from the discovery message. The
// guards make repeated calls harmless: one that finds PPO disabled, already set up or short of a
// space returns without changing anything.
void RollhouseEventBase::_initialize_ppo() {
  rlog_->info("[_initialize_ppo] CALLED - about to initialize PPO algorithm");
  if (!enable_ppo_training) {
    rlog_->info("[_initialize_ppo] PPO training disabled, returning");
    return;
  }
  if (_ppo_initialized) {
    rlog_->info("[_initialize_ppo] PPO already initialized, skipping");
    return;
  }
  if (!observation_space || !action_space) {
    rlog_->error("[_initialize_ppo] CANNOT INITIALIZE: observation_space={}, action_space={}",
                 observation_space ? "True" : "False", action_space ? "True" : "False");
    return;
  }
  rlog_->info("[_initialize_ppo] Starting initialization with: observation_space={}, action_space={}",
              space_text(observation_space), space_text(action_space));
  try {
    // Done early so that a checkpoint folder that cannot be created fails the set-up with its
    // cause, before an algorithm is built.
    std::filesystem::create_directories(checkpoint_dir);
    const Value merged = zorvan_rl::merge_event_path_ppo_config(ppo_config);
    // Points into merged, which therefore has to stay alive and unchanged until the configuration
    // below has been filled.
    const Value* hiddens = merged.find("fcnet_hiddens");
    if (!hiddens) throw zorvan_core::KeyError("'fcnet_hiddens'");
    model::register_model_classes();
    zorvan_rl::PPOConfig config;
    config.algo_class<trainer::ZorvanStride>();
    // The user's merged settings go in first and the manager's fixed choices after them. The layer
    // sizes are handed over twice, to the model settings and to the module specification, and the
    // two must agree.
    config.update_from_dict(merged)
        .experimental({._disable_preprocessor_api = true, ._enable_new_api_stack = true})
        .training({.model = Value::dict({{"_disable_preprocessor_api", true}, {"fcnet_hiddens", *hiddens}})})
        .rl_module({.rl_module_spec = zorvan_rl::SingleAgentRLModuleSpec{
                        .module_class = "TorchActionMask",
                        .model_config_dict = Value::dict({{"fcnet_hiddens", *hiddens}})}})
        .environment({.observation_space = observation_space, .action_space = action_space});
    // The algorithm stays in a local until the checkpoint is restored. If the restore throws,
    // ppo_algorithm remains null and no other thread sees a half-prepared algorithm.
    auto built = config.build();
    if (!initial_checkpoint_.empty()) _restore_initial_checkpoint(*built);
    {
      // Held only for the hand-over, not for the slow build, so snapshot readers wait briefly and
      // see the pointer and its flag change together.
      Guard hold(training_lock);  // snapshot readers on other threads
      ppo_algorithm = std::move(built);
      _ppo_initialized = true;
    }
    rlog_->info("[_initialize_ppo] SUCCESS - Initialized PPO algorithm for Rollhouse {}", rollhouse_id);
    rlog_->info("[_initialize_ppo]   Observation space: {}", space_text(observation_space));
    rlog_->info("[_initialize_ppo]   Action space: {}", space_text(action_space));
    // Comes after the flag is set and the lock released: it serves the simulators that were
    // bootstrapped while no policy could be produced.
    publish_awaited_initial_policies();
  } catch (const std::exception& e) {
    // A set-up that failed once fails the same way again: PPO is switched
    // off for the life of the manager, and the cause is named once.
    rlog_->error("[_initialize_ppo] FAILED: {}", e.what());
    std::cerr << "[_initialize_ppo] FAILED: " << e.what() << std::endl;
    ppo_setup_error_ = e.what();
    // From now on the first guard of this method returns, so a later discovery message does not
    // try again.
    enable_ppo_training = false;
  }
}

void RollhouseEventBase::_update_observation_space_from_discovery(const SpacePtr& obs_space) {
  try {
    rlog_->info("[_update_observation_space_from_discovery] Received filtered observation_space from discovery: {}",
                space_text(obs_space));
    // Stored before the tests below, so the filtered space is kept even when this call cannot go
    // on to the set-up.
    observation_space = obs_space;
    if (!enable_ppo_training) {
      rlog_->info("[_update_observation_space_from_discovery] PPO training disabled");
      return;
    }
    if (!action_space) {
      rlog_->warn("[_update_observation_space_from_discovery] action_space not yet available, cannot initialize PPO");
      return;
    }
    if (_ppo_initialized) {
      rlog_->warn("[_update_observation_space_from_discovery] PPO already initialized, skipping");
      return;
    }
    rlog_->info(
        "[_update_observation_space_from_discovery] All spaces ready, initializing PPO with filtered "
        "observation_space");
    _initialize_ppo();
  } catch (const std::exception& e) {
    rlog_->error("[_update_observation_space_from_discovery] Error: {}", e.what());
    std::cerr << "[_update_observation_space_from_discovery] Error: " << e.what() << std::endl;
  }
}

namespace {

// The fallback stands in only for a missing key; a key that is present with null returns that
// null.
Value entry_or(const Value& map, const char* key, Value fallback) {
  const Value* v = map.find(key);
  return v ? *v : std::move(fallback);
}

std::string keys_text(const Value& map) {
  Value keys = Value::list();
  for (const auto& k : map.as_dict().keys()) keys.as_list().push_back(Value(k));
  return zorvan_core::py_repr(keys);
}

}  // namespace

SpacePtr RollhouseEventBase::_reconstruct_space_from_json(const Value& space_dict) const {
  // Checked outside the try block, so a caller passing something other than a map gets the
  // TypeError. For a nested member the parent's try block catches it, and the parent comes back as
  // nullptr.
  if (!space_dict.is_dict()) throw TypeError(type_error("space_dict", "dict", space_dict));
  try {
    const Value* type = space_dict.find("type");
    rlog_->info("[_reconstruct_space_from_json] Input: type={}, keys={}",
                type ? zorvan_core::py_str(*type) : std::string("None"), keys_text(space_dict));
    if (type) {
      // A "type" that is not a string leaves kind empty, matches no branch and ends at the generic
      // reader, like an unknown name.
      const std::string kind = type->is_string() ? type->as_string() : std::string();
      if (kind == "Box") {
        // Only these five keys are passed on, with defaults for the missing ones: {"type": "Box"}
        // alone becomes a float32 scalar between 0 and 1.
        Value box = Value::dict({{"type", "Box"},
                                 {"low", entry_or(space_dict, "low", Value(0))},
                                 {"high", entry_or(space_dict, "high", Value(1))},
                                 {"shape", entry_or(space_dict, "shape", Value::list())},
                                 {"dtype", entry_or(space_dict, "dtype", Value("float32"))}});
        SpacePtr space = zorvan_core::space_from_value(box);
        rlog_->info("[_reconstruct_space_from_json] Reconstructed Box: shape={}",
                    zorvan_core::py_repr(entry_or(space->to_value(), "shape", Value::list())));
        return space;
      }
      if (kind == "Discrete") {
        // n counts the values and start is the first of them: n 4 with start 1 covers 1 to 4.
        // Missing keys give n 2 and start 0.
        const int64_t n = entry_or(space_dict, "n", Value(2)).as_int();
        SpacePtr space = zorvan_core::Discrete::make(n, entry_or(space_dict, "start", Value(0)).as_int());
        rlog_->info("[_reconstruct_space_from_json] Reconstructed Discrete: n={}", n);
        return space;
      }
      if (kind == "MultiDiscrete") {
        const Value nvec = entry_or(space_dict, "nvec", Value::list({2, 2}));
        std::vector<int64_t> sizes;
        for (const auto& v : nvec.items()) sizes.push_back(v.as_int());
        SpacePtr space = zorvan_core::MultiDiscrete::make(
            sizes, zorvan_core::dtype_from_name(entry_or(space_dict, "dtype", Value("int64")).as_string()));
        rlog_->info("[_reconstruct_space_from_json] Reconstructed MultiDiscrete: nvec={}", zorvan_core::py_repr(nvec));
        return space;
      }
      if (kind == "Tuple") {
        const Value members = entry_or(space_dict, "spaces", Value::list());
        std::vector<SpacePtr> spaces;
        for (const auto& m : members.items()) {
          SpacePtr member = _reconstruct_space_from_json(m);
          // One member that cannot be rebuilt fails the whole tuple. Skipping it would shift the
          // positions of the members after it.
          if (!member) throw zorvan_core::ValueError("a member space could not be rebuilt");
          spaces.push_back(std::move(member));
        }
        SpacePtr space = zorvan_core::TupleSpace::make(std::move(spaces));
        rlog_->info("[_reconstruct_space_from_json] Reconstructed Tuple with {} spaces", members.items().size());
        return space;
      }
      if (kind == "Dict") {
        const Value members = entry_or(space_dict, "spaces", Value::dict());
        zorvan_core::DictSpace::Entries entries;
        Value names = Value::list();
        for (const auto& [name, m] : members.as_dict()) {
          SpacePtr member = _reconstruct_space_from_json(m);
          // As with a tuple, one bad member fails the whole space, and at every level above it
          // too. The name in the error tells which entry was at fault.
          if (!member) throw zorvan_core::ValueError("member space '" + name + "' could not be rebuilt");
          entries.emplace_back(name, std::move(member));
          names.as_list().push_back(Value(name));
        }
        SpacePtr space = zorvan_core::DictSpace::make(std::move(entries));
        rlog_->info("[_reconstruct_space_from_json] Reconstructed Dict with keys: {}", zorvan_core::py_repr(names));
        return space;
      }
      if (kind == "Text") {
        const int64_t max_length = entry_or(space_dict, "max_length", Value(16)).as_int();
        SpacePtr space = zorvan_core::Text::make(max_length);
        rlog_->info("[_reconstruct_space_from_json] Reconstructed Text: max_length={}", max_length);
        return space;
      }
      // Logged but not final: control falls through to the generic reader, which may still know
      // the type.
      rlog_->error("[_reconstruct_space_from_json] Unknown space type: {}", zorvan_core::py_str(*type));
    }
    // The space library reads every JSON form it knows (MultiBinary too).
    rlog_->info("[_reconstruct_space_from_json] Trying gym.spaces.from_json fallback");
    return zorvan_core::space_from_value(space_dict);
  } catch (const std::exception& e) {
    // Any failure inside the try block ends here as a warning and a null result, so callers have
    // to test the pointer.
    rlog_->warn("[_reconstruct_space_from_json] Could not reconstruct space from JSON: {}", e.what());
    return nullptr;
  }
}

// Returns a pointer that the episodes list still owns; it is valid only until that record is
// dropped, so the caller keeps episode_lock for as long as it uses it. The lock is re-entrant,
// which lets this method take it again.
Trailbook* RollhouseEventBase::find_episode(const std::string& episode_id) const {
  Guard hold(episode_lock);
  // Newest first: the episodes still running are the last ones opened, and
  // the records of finished ones pile up until a training cycle.
  for (auto it = episodes.rbegin(); it != episodes.rend(); ++it)
    if (it->first == episode_id) return it->second.get();
  return nullptr;
}

}  // namespace zorvan_train::v2
