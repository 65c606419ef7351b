/*
 * Turns commands read from a shared stream into calls on one simulator session and writes the
 * answers to a second stream. A batch passes a text filter into handle_batch, where answer()
 * recovers a step number given only in the correlation id, answer_into() runs the command and
 * answer_items() lays out the outcome for the outbox. The session, the running episode's id, the
 * step expected next and the episode's end are left by one command for the next, so commands have
 * to be handled one at a time, in stream order. A step runs only after a reset, and a standard
 * exception from the simulator becomes an error answer.
 */
#include "zorvan_train/v2/nodes/sim.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "zorvan_core/errors.h"
#include "zorvan_core/settings.h"
#include "zorvan_core/sim/simulator.h"

namespace zorvan_train::v2::nodes::sim {
namespace {

namespace ev = zorvan_core::events;

// Evaluated as the argument of the EventBase constructor, so an option refused here throws before
// the base, and with it the node, begins to exist.
ev::EventBaseOptions base_options(const SimNodeOptions& o) {
  if (o.sim_id.empty()) throw zorvan_core::ValueError("sim_id is required");
  if (o.sim_address.empty()) throw zorvan_core::ValueError("a simulator (--env or --sim-address) is required");
  ev::EventBaseOptions b;
  b.redis_url = o.redis_url;
  b.input_topic = o.sim_input_topic;
  b.output_topic = o.sim_info_topic;
  // The default depends on the id alone: id "arm" gives "zorvan-sim-arm" at every start, which
  // lets a restarted node join the group of the one before it and take over its entries.
  b.consumer_group = o.consumer_group.empty() ? "zorvan-sim-" + o.sim_id : o.consumer_group;
  b.block = o.block;
  b.stream_maxlen = o.stream_maxlen;
  if (o.read_count < 1) throw zorvan_core::ValueError("read_count must be at least 1");
  // The limit is only ever raised, so that it is never below one full read: 100 with a read_count
  // of 256 becomes 256, while 1000 stays 1000.
  b.max_in_flight_messages = std::max(b.max_in_flight_messages, o.read_count);
  b.read_count = o.read_count;
  return b;
}

// Answers hold pointers to their values, so the null they point to when a command lacks a field
// must outlive the call; a local would dangle.
const Value& null_value() {
  static const Value null;
  return null;
}

// The text at `key` of a map, without a copy; empty when absent or no text.
const std::string& text_at(const Value& map, std::string_view key) {
  // Static because a reference is returned. A found text is a reference into `map` itself, so the
  // result is good only while that map lives unchanged.
  static const std::string empty;
  const Value* v = map.find(key);
  return v && v->is_string() ? v->as_string() : empty;
}

// A null "step_number" counts as absent and lets "episode_step" speak: {null, 4} gives 4. One that
// is present but no number gives nothing, even beside a usable "episode_step". A fractional step
// is cut toward zero, 3.9 to 3.
std::optional<int64_t> step_of(const Value& command) {
  const Value* v = command.find("step_number");
  if (!v || v->is_null()) v = command.find("episode_step");
  if (!v || !v->is_number()) return std::nullopt;
  return v->is_int() ? v->as_int() : static_cast<int64_t>(v->as_double());
}

// The older episode manager's step command names its step only in the
// correlation id, "<episode_id>-<step>": the command with that step added.
std::optional<Value> with_step_from_correlation(const Value& command, const std::optional<std::string>& correlation) {
  if (!command.is_dict() || text_at(command, "type") != "step" || step_of(command) || !correlation) return std::nullopt;
  // Matching the whole known id, not splitting at a dash, allows dashes within it: episode "ep-1"
  // with correlation "ep-1-12" leaves "12". A prefix shorter than 2 is the bare "-" of an empty
  // episode id.
  const std::string prefix = text_at(command, "episode_id") + "-";
  if (prefix.size() < 2 || correlation->size() <= prefix.size() || correlation->compare(0, prefix.size(), prefix) != 0)
    return std::nullopt;
  const std::string digits = correlation->substr(prefix.size());
  // Eighteen digits at most always fit an int64_t, so stoll below cannot overflow. Signs and
  // blanks are refused, and the length check above has already ruled out an empty rest.
  if (digits.size() > 18 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  Value out = command;
  out["step_number"] = static_cast<int64_t>(std::stoll(digits));
  return out;
}

// Whether an entry of the shared command stream may be a command for
// simulator `sim_id`, seen from its text without decoding it: every command
// names its simulator ("sim_id"), and a JSON writer writes an id of letters,
// digits and "-_.:" as it is. An id with other characters, or an entry
// without "data", is always decoded; so is a "data" that is no JSON object
// at all, which no simulator could take, so that it is reported as
// undecodable rather than passed over.
ev::EventBase::AcceptFn may_be_for(const std::string& sim_id) {
  const bool plain = !sim_id.empty() && std::all_of(sim_id.begin(), sim_id.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == ':';
  });
  // An empty function stands for no filter. An id with a quote in it, say, may be escaped in the
  // JSON text, and the plain search below would miss it.
  if (!plain) return {};
  // The quotes keep "sim1" from matching "sim10". The id may still match as the value of another
  // field; that costs only a decode, since answer_into compares "sim_id" itself. The string is
  // captured by value because the filter outlives this call.
  return [quoted = "\"" + sim_id + "\""](const ev::StreamEntryView& entry) {
    const auto data = entry.field("data");
    if (!data) return true;
    const size_t first = data->find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || (*data)[first] != '{') return true;
    return data->find(quoted, first) != std::string_view::npos;
  };
}

}  // namespace

// The base is initialised before the members, so base_options reads `options` before it is moved
// from.
SimStreamNode::SimStreamNode(SimNodeOptions options) : EventBase(base_options(options)), options_(std::move(options)) {
  log_ = zorvan_core::module_logger<"zorvan_train.v2.nodes.sim">();
  subscribe_batches({options_.sim_input_topic, consumer_group(),
                     [this](const std::vector<ev::EventMessage>& messages, Outbox& outbox) {
                       handle_batch(messages, outbox);
                     },
                     EventBase::options().read_count, EventBase::options().block, may_be_for(options_.sim_id),
                     // The group is this simulator id's: another consumer of it
                     // is a node of this id that ran before.
                     true,
                     [this](const std::vector<ev::EventMessage>& messages, Outbox& outbox) {
                       handle_taken_over(messages, outbox);
                     }});
}

SimStreamNode::~SimStreamNode() {
  // The handlers run on the loop thread and use client_ and the episode state, so the loop has to
  // end here, while these members still exist; the base destructor would be too late.
  stop();
  if (client_) {
    try {
      client_->close();
    } catch (const std::exception& e) {
      // An exception leaving a destructor would end the process, so a failed close is only logged.
      log_->warn("Closing simulator {} failed: {}", options_.sim_id, e.what());
    }
  }
}

// The old session is dropped before the new one is made. When making it throws, client_ stays
// empty: steps are then ignored, and the next reset or space request tries to open a session
// again.
void SimStreamNode::open_session(const Value& env_init) {
  if (client_) client_->close();
  client_.reset();
  // Counted before the attempt, so a failed one uses up its number and a client id such as "arm-2"
  // is not given twice by this node.
  ++sessions_opened_;
  const std::string client_id = fmt::format("{}-{}", options_.sim_id, sessions_opened_);
  client_ = zorvan_core::sim::make(options_.sim_id, options_.sim_id, client_id, options_.sim_address, env_init,
                                   options_.protocol);
  // A fresh session runs no episode; until a reset clears this flag, every step is ignored.
  episode_over_ = true;
  episode_id_.clear();
  step_number_ = 0;
  log_->info("Simulator {} made at {}", options_.sim_id, options_.sim_address);
}

zorvan_core::sim::SimClient& SimStreamNode::session() {
  if (!client_) open_session(options_.env_init);
  return *client_;
}

Value SimStreamNode::step_result(Value sensors, double reward, bool terminated, bool truncated, Value info) const {
  // Laid out at once, the simulator's sensors and info moved in.
  Value result = Value::dict({{"sim_sensors", Value()},
                              {"reward", reward},
                              {"sim_terminated", terminated},
                              {"truncated", truncated},
                              {"info", Value()}});
  result.as_dict().at("sim_sensors") = std::move(sensors);
  // Info that is no map, null for instance, becomes an empty map, so a reader can look up keys
  // without a check.
  result.as_dict().at("info") = info.is_dict() ? std::move(info) : Value::dict();
  return result;
}

// `out` may still hold the answer before, so its parts are cleared first. legacy_step is left
// alone because `command` may be that very value. request_id ends up pointing into `command`,
// which must therefore outlive the use of `out`.
void SimStreamNode::answer_into(const Value& command, Answer& out) {
  out.given = false;
  out.step_half = false;
  out.error.reset();
  out.result = Value();
  if (!command.is_dict()) return;
  // Commands name their simulator; one without a name is not ours to take.
  const Value* sim_id = command.find("sim_id");
  if (!sim_id || !sim_id->is_string() || sim_id->as_string() != options_.sim_id) return;
  const std::string& type = text_at(command, "type");
  const Value* request_found = command.find("request_id");
  out.request_id = request_found ? request_found : &null_value();
  // Type and request id are set before the try block, so an error answer carries them too.
  out.type.assign(type).append("_response");
  try {
    if (type == "make") {
      Value env_init = command.get("env_init");
      // A missing, empty or non-map "env_init" falls back to the node's own. A make always
      // replaces the session, even in the middle of an episode.
      if (!env_init.is_dict() || env_init.as_dict().empty()) env_init = options_.env_init;
      open_session(env_init);
      out.result = client_->spec();
      out.given = true;
      return;
    }
    if (type == "action_space_info" || type == "sensor_space_info") {
      auto& client = session();
      const auto space = type == "action_space_info" ? client.action_space_info() : client.sensor_space_info();
      out.result = space->to_value();
      out.given = true;
      return;
    }
    if (type == "reset") {
      const std::string& episode_id = text_at(command, "episode_id");
      // Checked before the simulator is touched, so a reset without an id is answered with an
      // error while the running episode goes on.
      if (episode_id.empty()) throw zorvan_core::ValueError("reset without an episode_id");
      auto result = session().reset();
      // The episode state changes only once reset() has returned; a reset that throws does not
      // name an episode that never began.
      episode_id_ = episode_id;
      step_number_ = 0;
      episode_over_ = false;
      out.result = step_result(std::move(result.sensors), 0.0, false, false, std::move(result.info));
      out.step_half = out.given = true;
      return;
    }
    if (type == "step") {
      const std::string& episode_id = text_at(command, "episode_id");
      const auto step = step_of(command);
      // Only the exact next step runs. After a reset that is step 0; once it has run, 1 is
      // expected, so a second delivery of step 0 does not advance the simulator twice. An absent
      // step number compares unequal to any number and is ignored as well.
      if (!client_ || episode_over_ || episode_id != episode_id_ || step != step_number_) {
        log_->debug("Ignoring step for episode_id={} step={} (running {} at step {}{})", episode_id,
                    step ? std::to_string(*step) : "None", episode_id_.empty() ? "nothing" : episode_id_,
                    step_number_, episode_over_ ? ", ended" : "");
        return;
      }
      const Value* action = command.find("action");
      auto result = client_->step(action ? *action : null_value());
      // Raised before the answer is laid out, so step 4 is answered with step_number 5. When
      // step() throws, the count stays and the same step is still the expected one.
      ++step_number_;
      episode_over_ = result.terminated || result.truncated;
      out.result = step_result(std::move(result.sensors), result.reward, result.terminated, result.truncated,
                               std::move(result.info));
      out.step_half = out.given = true;
      return;
    }
    log_->debug("Ignoring command of type '{}' for sim {}", type, options_.sim_id);
  } catch (const std::exception& e) {
    log_->error("Simulator {}: '{}' failed: {}", options_.sim_id, type, e.what());
    // Clears what a command may have set before it threw. With step_half false the answer leaves
    // out the episode fields.
    out.result = Value();
    out.step_half = false;
    out.error = Value(std::string(e.what()));
    out.given = true;
  }
}

// The items point into `a` and `fields`, and the episode fields are read from the node's current
// state, so this has to be called before the next command is handled and the span used before
// either argument changes. The array's 7 places cover 3 common fields, 2 of a step half, the
// result and an error; another field needs a larger array.
std::span<const ev::MessageItem> SimStreamNode::answer_items(const Answer& a, AnswerFields& fields) const {
  fields.type = a.type;
  fields.sim_id = options_.sim_id;
  size_t n = 0;
  auto& items = fields.items;
  items[n++] = {"type", &fields.type};
  items[n++] = {"request_id", a.request_id};
  items[n++] = {"sim_id", &fields.sim_id};
  if (a.step_half) {
    fields.episode_id = episode_id_;
    fields.step_number = step_number_;
    items[n++] = {"episode_id", &fields.episode_id};
    items[n++] = {"step_number", &fields.step_number};
  }
  items[n++] = {"result", &a.result};
  if (a.error) items[n++] = {"error", &*a.error};
  return std::span(items.data(), n);
}

Value SimStreamNode::answer_value(const Answer& a) const {
  if (!a.given) return Value();
  AnswerFields fields;
  zorvan_core::Dict map;
  const auto items = answer_items(a, fields);
  map.reserve(items.size());
  // The values are copied into the map, so the reply no longer depends on the command or on
  // `fields`.
  for (const auto& [name, value] : items) map.set(std::string(name), *value);
  return Value(std::move(map));
}

// Takes the command as it is: there is no correlation id here, so a step without a number is
// ignored.
Value SimStreamNode::handle_command(const Value& command) {
  Answer a;
  answer_into(command, a);
  return answer_value(a);
}

void SimStreamNode::answer(const ev::EventMessage& message, Answer& out) {
  // The command the answer's parts point into lives with the answer.
  out.legacy_step = with_step_from_correlation(message.data, message.correlation_id);
  // Without a completed copy the answer points into message.data, so the message must stay alive
  // until the answer has been written.
  answer_into(out.legacy_step ? *out.legacy_step : message.data, out);
}

Value SimStreamNode::process_message(const ev::EventMessage& message) {
  Answer a;
  answer(message, a);
  Value reply = answer_value(a);
  if (!reply.is_null()) publish_to(options_.sim_info_topic, reply, {message.correlation_id, message.unique_id});
  return Value();
}

void SimStreamNode::handle_batch(const std::vector<ev::EventMessage>& messages, Outbox& outbox) {
  // One answer's parts, reused; the answer is written from them.
  Answer a;
  AnswerFields fields;
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& message = messages[i];
    answer(message, a);
    if (!a.given) continue;
    // The index ties the answer to the entry it belongs to. `a` and `fields` are overwritten by
    // the next message, so the outbox must be done with the items when add() returns.
    outbox.add(options_.sim_info_topic, answer_items(a, fields), {message.correlation_id, message.unique_id}, i);
  }
}

void SimStreamNode::handle_taken_over(const std::vector<ev::EventMessage>& messages, Outbox& outbox) {
  // Gives the type of a command naming this simulator, or null for any other entry. An own command
  // without a type gives a pointer to an empty text, not null.
  const auto own = [&](const ev::EventMessage& m) -> const std::string* {
    if (!m.data.is_dict()) return nullptr;
    const Value* sim_id = m.data.find("sim_id");
    if (!sim_id || !sim_id->is_string() || sim_id->as_string() != options_.sim_id) return nullptr;
    return &text_at(m.data, "type");
  };
  // The manager sends a simulator's next reset or step only once the last
  // one was answered (or given up on): of the episode commands only the
  // newest may still wait for its answer.
  std::optional<size_t> newest;
  // A pass of its own, since the newest must be known before anything is answered. With reset,
  // step, step, make the newest is index 2: entries 0 and 1 are skipped, 2 is answered as failed
  // and 3 is handled as usual.
  for (size_t i = 0; i < messages.size(); ++i)
    if (const std::string* type = own(messages[i]); type && (*type == "reset" || *type == "step")) newest = i;
  Answer a;
  AnswerFields fields;
  size_t answered = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& message = messages[i];
    const std::string* type = own(message);
    if (!type) continue;
    const bool episode_command = *type == "reset" || *type == "step";
    if (episode_command && i != newest) continue;
    if (*type == "step") {
      // Its episode ran in the node that is gone: the failed answer makes
      // the manager start this simulator again with a reset.
      const Value* request = message.data.find("request_id");
      // Filled in by hand because answer_into would drop this step without an answer: no episode
      // runs here yet. Each part is set anew, as `a` may hold an earlier entry's answer.
      a.given = true;
      a.type = "step_response";
      a.request_id = request ? request : &null_value();
      a.step_half = false;
      a.result = Value();
      a.error = Value(fmt::format("simulator {} was started again: episode {} ran in the node before it and is gone",
                                  options_.sim_id, text_at(message.data, "episode_id")));
    } else {
      // Space requests and resets are answered as if read now.
      answer(message, a);
      if (!a.given) continue;
    }
    outbox.add(options_.sim_info_topic, answer_items(a, fields), {message.correlation_id, message.unique_id}, i);
    ++answered;
  }
  log_->info("Simulator {} took over {} command stream entr{} of the node of its id before it; {} answered",
             options_.sim_id, messages.size(), messages.size() == 1 ? "y" : "ies", answered);
}

SimNodeOptions sim_node_options(const std::string& env, const std::string& sim_address, const std::string& redis_url,
                                const std::string& sim_id, const std::string& sim_input_topic,
                                const std::string& sim_info_topic) {
  namespace settings = zorvan_core::settings;
  if (sim_id.empty()) throw zorvan_core::ValueError("--sim-id is required with --redis-url");
  // The two are equal when both are empty or both are given, so one comparison refuses either
  // case.
  if (env.empty() == sim_address.empty())
    throw zorvan_core::ValueError("give exactly one of --env NAME (in process) and --sim-address HOST:PORT (gRPC)");
  SimNodeOptions o;
  o.sim_id = sim_id;
  if (!env.empty()) {
    // Checking the name now makes a misspelt --env fail at start, not as an error answer to the
    // first command that opens a session.
    const auto names = zorvan_core::sim::simulator_names();
    if (std::find(names.begin(), names.end(), env) == names.end())
      throw zorvan_core::ValueError(fmt::format("--env: no simulator named '{}' is registered", env));
    o.sim_address = zorvan_core::sim::kInprocScheme + env;
    o.protocol = "inproc";
  } else {
    o.sim_address = sim_address;
    o.protocol = "grpc";
  }
  // For the address and both topics a given argument wins, then the setting, then the default.
  o.redis_url = redis_url.empty() ? settings::get_string("REDIS_URL", "redis://localhost:6379") : redis_url;
  o.sim_input_topic =
      sim_input_topic.empty() ? settings::get_string("ZORVAN_SIM_INPUT_TOPIC", DEFAULT_SIM_INPUT_TOPIC) : sim_input_topic;
  o.sim_info_topic =
      sim_info_topic.empty() ? settings::get_string("ZORVAN_SIM_INFO_TOPIC", DEFAULT_SIM_INFO_TOPIC) : sim_info_topic;
  return o;
}

}  // namespace zorvan_train::v2::nodes::sim
