// RollhouseEventBase: message handling (simulator information, skill
// actions, step completion, step and reset commands, resume
// acknowledgements), episode and epoch statistics, reports and snapshots.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include <fmt/format.h>

#include "zorvan_core/errors.h"
#include "zorvan_core/impl.h"
#include "zorvan_core/json.h"
#include "zorvan_core/no_destructor.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_core/sim/client.h"
#include "zorvan_train/v2/rollhouse.h"
#include "zorvan_train/v2/rollhouse_checks.h"

namespace zorvan_train::v2 {

using zorvan_core::events::EventMessage;

namespace {

// The first of `keys` in `half` when the half has the key (whatever it
// holds), else in `result`, else false.
bool flag_of(const Value& half, const Value& result, const char* key) {
  // A key that is present in the half decides, even when it holds false or null: a half with
  // "truncated": false hides a result with "truncated": true. The result counts when the half
  // lacks the key altogether.
  if (const Value* v = half.find(key)) return v->truthy();
  if (const Value* v = result.find(key)) return v->truthy();
  return false;
}

// Takes the pointer that find() returns, so call sites need no null test; an absent key and a null
// value both read "None". The text goes into logs and also into the keys of _warn_reply_once.
std::string text_of(const Value* v) {
  if (!v || v->is_null()) return "None";
  return zorvan_core::py_str(*v);
}

// The entry under `key` (null when absent), without copying it.
const Value& entry_of(const Value& map, std::string_view key) {
  // One shared null stands for an absent key, so the function can return a reference either way.
  // The reference otherwise points into `map`: it must not be read after that map has moved, which
  // take_half can do to a message's map.
  static const zorvan_core::NoDestructor<Value> none;
  const Value* v = map.find(key);
  return v ? *v : *none;
}

// The kind is tested first, so a number or null under the key compares unequal and does not reach
// as_string().
bool text_equals(const Value& v, std::string_view text) { return v.is_string() && v.as_string() == text; }

// A simulator's answer to a reset or a step: a step half.
bool is_sim_reply(const Value& data) {
  // True implies that "type" holds text. The callers rely on this when they call as_string() on it
  // without another test.
  const Value* type = data.find("type");
  return type && (text_equals(*type, "reset_response") || text_equals(*type, "step_response"));
}

// Arrays in the plain JSON form of the wire: a 0-d array as its number;
// tuples and lists element-wise; maps value-wise. Nested arrays are written
// as nested lists by the JSON writer itself.
Value plain_json(const Value& v) {
  // Bool has its own branch so that a 0-d flag goes out as true or false rather than as 1 or 0. An
  // array with dimensions, even one holding a single element, is returned as it is for the JSON
  // writer.
  if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.ndim() == 0 && a.size() == 1) {
      if (zorvan_core::dtype_is_float(a.dtype())) return Value(a.get(0));
      if (a.dtype() == zorvan_core::DType::Bool) return Value(a.get_int(0) != 0);
      return Value(a.get_int(0));
    }
    return v;
  }
  // A tuple comes out as a list. Members go through plain_json again, so a 0-d array deep inside a
  // map or list is unwrapped too; the input is left untouched because new containers are built.
  if (v.is_sequence()) {
    Value out = Value::list();
    for (const auto& item : v.items()) out.as_list().push_back(plain_json(item));
    return out;
  }
  if (v.is_dict()) {
    Value out = Value::dict();
    for (const auto& [k, item] : v.as_dict()) out.as_dict().set(k, plain_json(item));
    return out;
  }
  return v;
}

// The fitted action in the simulator's own form: the record's fitting gives
// Discrete choices as 0-based indices, the simulator counts from `start`.
Value to_sim_action(const Value& fitted, const zorvan_core::Space& space) {
  using zorvan_core::SpaceKind;
  // Walks the value and the space side by side, so a Discrete member nested in a tuple or map gets
  // its own offset. Where the value's form does not match the space, that part is returned
  // unchanged instead of throwing.
  switch (space.kind()) {
    case SpaceKind::Discrete: {
      const auto& d = static_cast<const zorvan_core::Discrete&>(space);
      // With start 1 and a fitted index of 0 the simulator is sent 1; with start 0 nothing
      // changes. This is not repeatable: a value that has been through here once would be shifted
      // again, so callers must start from the raw action.
      if (fitted.is_int()) return Value(fitted.as_int() + d.start());
      return fitted;
    }
    case SpaceKind::Tuple: {
      const auto& t = static_cast<const zorvan_core::TupleSpace&>(space);
      if (!fitted.is_sequence()) return fitted;
      Value out = Value::list();
      const auto& items = fitted.items();
      // Items beyond the tuple's member spaces are copied as they are, so the list keeps its
      // length and positions.
      for (size_t i = 0; i < items.size(); ++i)
        out.as_list().push_back(i < t.spaces().size() ? to_sim_action(items[i], *t.spaces()[i]) : items[i]);
      return out;
    }
    case SpaceKind::Dict: {
      const auto& d = static_cast<const zorvan_core::DictSpace&>(space);
      if (!fitted.is_dict()) return fitted;
      Value out = Value::dict();
      // The output follows the action's keys, not the space's: a key the space does not know is
      // kept unchanged, and a key the action lacks is not added.
      for (const auto& [k, v] : fitted.as_dict()) {
        const zorvan_core::SpacePtr* member = nullptr;
        for (const auto& [name, sub] : d.spaces())
          if (name == k) member = &sub;
        out.as_dict().set(k, member ? to_sim_action(v, **member) : v);
      }
      return out;
    }
    default:
      return fitted;
  }
}

// The generator is seeded once per thread and kept there, so concurrent callers need no lock. The
// ids name episodes and tell late answers from current ones, which is why a reset draws a fresh
// one.
std::string new_uuid4() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t hi = rng(), lo = rng();
  // Bits 12 to 15 of `hi` are cleared and set to 4, so the third group of the text starts with 4.
  // The top two bits of `lo` become binary 10, so the fourth group starts with 8, 9, a or b.
  hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
  lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  // 32 hex digits, 4 hyphens and the terminating zero make 37.
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xffff), static_cast<unsigned>(hi & 0xffff),
                static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xffffffffffffULL));
  return buf;
}

// Gives log text with a set number of decimals: fixed(3.14159, 2) is "3.14". The result is text,
// so it fits the table's right() as well as a "{}" placeholder.
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Pads on the left and does not cut: right("7", 5) is four blanks and a 7, while text already as
// wide as the column or wider comes back whole and pushes the rest of the row out.
std::string right(const std::string& s, size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

// Stands in for a half the step does not have, so _handle_complete_step can bind a reference and
// look keys up without testing for null. A lookup in it finds nothing.
const Value kEmptyMap = Value::dict();

}  // namespace

// Finds or creates. The record sits behind a unique_ptr, so the reference stays good when
// `episodes` grows, until the record itself is dropped. Callers such as process_message hold
// episode_lock already, so the lock has to let the same thread in twice.
Trailbook& RollhouseEventBase::episode_for(const std::string& episode_id) {
  Guard hold(episode_lock);
  if (Trailbook* found = find_episode(episode_id)) return *found;
  episodes.emplace_back(episode_id, std::make_unique<Trailbook>(episode_id));
  return *episodes.back().second;
}

// Sorts a message by "type" first, since space replies and discoveries carry no episode, then
// checks the episode and step keys, then the content of a simulator reply, and stores what is left
// as the simulator half of its step. Errors are logged here and a null value is returned, so the
// dispatcher sees a handled message and one bad entry does not stop the ones behind it.
Value RollhouseEventBase::process_message(const EventMessage& message) {
  try {
    const Value& data = message.data;
    const Value& msg_type = entry_of(data, "type");
    if (text_equals(msg_type, "action_space_info_response")) {
      _handle_action_space_response(data);
      return Value();
    }
    // Nothing is taken from this reply. Without the early return it would reach the episode test
    // below and be logged as lacking its keys.
    if (text_equals(msg_type, "sensor_space_info_response")) return Value();
    if (text_equals(msg_type, "observation_space_discovery")) {
      rlog_->info("[process_message] Received discovery message: skill_id={}", text_of(data.find("skill_id")));
      Value info = data.get("observation_space_info", Value::dict());
      // An empty map counts as no information, the same as a missing key. The keys that did come
      // are listed in the warning so that a renamed field can be spotted.
      if (!info.truthy()) {
        Value keys = Value::list();
        for (const auto& k : data.as_dict().keys()) keys.as_list().push_back(Value(k));
        rlog_->warn("[process_message] No observation_space_info in discovery message. Available keys: {}",
                    zorvan_core::py_repr(keys));
        return Value();
      }
      const Value space_json = info.get("observation_space");
      rlog_->info("[process_message] Extracted discovery: filter_keys={}, obs_space type={}",
                  text_of(info.find("filter_keys")), space_json.kind_name());
      if (!space_json.truthy()) {
        rlog_->error("[process_message] No observation_space in discovery_info");
        return Value();
      }
      // A null pointer, not an exception, reports a description that could not be rebuilt; it must
      // be tested before the to_string() call below.
      SpacePtr space = _reconstruct_space_from_json(space_json);
      if (!space) {
        rlog_->error("[process_message] Failed to reconstruct space from JSON");
        return Value();
      }
      rlog_->info("[process_message] Reconstructed space: {}", space->to_string());
      _update_observation_space_from_discovery(space);
      return Value();
    }

    // A reference into the message, as is `id` further down. Both are read before take_half, which
    // may move the map away.
    const Value& episode_id = entry_of(data, "episode_id");
    const std::optional<int64_t> step_number = _extract_step_number(data);
    // The step is tested for presence, not for value: step 0 is a usable step and would be lost by
    // a truth test.
    if (!episode_id.truthy() || !step_number) {
      rlog_->debug("Missing episode_id or step_number in sim_info message: {}", zorvan_core::py_repr(data));
      _note_unusable_sim_reply(message, episode_id.truthy(), step_number.has_value());
      return Value();
    }
    if (!episode_id.is_string())
      throw zorvan_core::TypeError("episode_id must be text, got " + std::string(episode_id.kind_name()));
    const std::string& id = episode_id.as_string();
    if (is_sim_reply(data)) {
      // Stored all the same: a reply without its simulator ends its episode
      // with a reset of simulator "default", one without its result never
      // ends the episode from the simulator's side.
      const Value& sim_entry = entry_of(data, "sim_id");
      if (!sim_entry.is_string() && !current_episode_of_sim_.count("default"))
        _warn_reply_once("sim\n\nsim_id",
                         fmt::format("Simulator reply {} of episode {} (entry {}) has no \"sim_id\"; the end of its "
                                     "episode resets simulator \"default\"",
                                     msg_type.as_string(), id, message.message_id));
      // The sensor space is looked up by simulator. When none is known for this one, the end
      // iterator turns into a null pointer in the call below, and the reply is checked without it.
      const auto space = sim_entry.is_string() ? sensor_space_of_sim_.find(sim_entry.as_string())
                                               : sensor_space_of_sim_.end();
      if (const auto problem =
              step_half_problem(data, space == sensor_space_of_sim_.end() ? nullptr : space->second.get())) {
        // The answer is noted before the refusal because this path returns early and does not
        // reach the note made for usable replies below.
        _note_sim_answer(id);  // answered, if unusably
        _refuse_sim_reply(message, problem->field, problem->what);
        return Value();
      }
      // A reply with an "error" is left out of this warning, because the missing result is then
      // explained by the error. Neither case returns: the half goes on to be stored.
      if (!entry_of(data, "result").is_dict() && !entry_of(data, "error").truthy())
        _warn_reply_once("sim\n" + text_of(&sim_entry) + "\nresult",
                         fmt::format("Simulator {} sent a {} without \"result\" (entry {}); its sensors, reward and "
                                     "end flags are missing",
                                     text_of(&sim_entry), msg_type.as_string(), message.message_id));
    }
    // Held from the lookup to the end of step completion, so another thread that takes the same
    // lock cannot drop or close the record between finding it and adding to it.
    Guard hold(episode_lock);
    _note_sim_answer(id);
    // The watchdog is told before the completeness test. An episode it gave up on has been marked
    // complete, so its late answer would leave through the return below without having been timed,
    // and the bound would not learn how slow the simulator is.
    if (const Value* sim_entry = data.find("sim_id"); sim_entry && sim_entry->is_string())
      watch_answer(sim_entry->as_string(), id);
    Trailbook& episode = episode_for(id);
    if (episode.is_complete) {
      rlog_->debug("Ignoring sim message for completed episode_id={} step={}", id, *step_number);
      return Value();
    }
    // The half that makes add_sim_data return true runs step completion right here, under the
    // lock; the skill handler does the same from its side. After take_half neither `data` nor `id`
    // may be read, as their map may have moved into the record.
    if (episode.add_sim_data(*step_number, take_half(message))) _handle_complete_step(episode, *step_number);
  } catch (const std::exception& e) {
    rlog_->error("Error processing message: {}", e.what());
  }
  return Value();
}

void RollhouseEventBase::_refuse_sim_reply(const EventMessage& message, const std::string& field,
                                           const std::string& what) {
  // The reason travels through a member for the length of one call. _note_unusable_sim_reply takes
  // its presence as the sign of a refusal, so it has to be cleared afterwards, or the next reply
  // that merely lacks a key would be reported as refused for this field.
  refused_reply_ = {field, what};
  _note_unusable_sim_reply(message, true, true);
  refused_reply_.reset();
}

// Handles a reply that cannot be stored. It works out whether the simulator is left waiting,
// closes the record of that episode if there is one, logs the reason once per kind, and asks for a
// restart last, when episode_lock is released again.
void RollhouseEventBase::_note_unusable_sim_reply(const EventMessage& message, bool has_episode, bool has_step) {
  const Value& data = message.data;
  // The stream carries other replies and the skill node's control messages
  // as well, which have no episode: only the answers to resets and steps
  // are the manager's to use.
  if (!is_sim_reply(data)) return;
  const std::string& type = entry_of(data, "type").as_string();
  const bool is_reset = type == "reset_response";
  const Value& sim_entry = entry_of(data, "sim_id");
  // A missing or non-text id becomes an empty name, which the warning words as 'without a
  // "sim_id"'.
  const std::string sim = sim_entry.is_string() ? sim_entry.as_string() : std::string();
  const Value& episode_id = entry_of(data, "episode_id");
  const Value& error = entry_of(data, "error");

  // Whether the simulator waits on this reply: it answers its current
  // episode (a reset not answered yet, or one still open), and nothing
  // else will send it a command.
  std::optional<std::string> waiting;
  // A reply that names an older episode is no reason for a restart: the simulator has since been
  // given another one. A reply without a usable episode id is taken to answer the current episode.
  if (const auto current = current_episode_of_sim_.find(sim);
      current != current_episode_of_sim_.end() && !(episode_id.is_string() && episode_id.as_string() != current->second)) {
    Guard hold(episode_lock);
    Trailbook* episode = find_episode(current->second);
    // A refused reply of its current episode leaves it waiting whether or
    // not a record of that episode was begun.
    const bool open = refused_reply_ ? episode == nullptr || !episode->is_complete
                      : is_reset     ? episode == nullptr
                                     : episode != nullptr && !episode->is_complete;
    // A refused reply counts when the record is absent or still open. Another unusable reset reply
    // counts when no record exists, and an unusable step reply when a record exists and is open.
    if (open) {
      // Cut short, not ended: closed like a stalled simulator's episode,
      // never trained.
      if (episode) {
        // Marked complete without _track_episode_completion, so the epoch's rewards and lengths do
        // not include it. Halves that still arrive for it are ignored by both handlers.
        episode->mark_complete();
        stalled_episodes_.insert(current->second);
      }
      waiting = current->second;
    }
  }

  const std::string who = sim.empty() ? std::string("without a \"sim_id\"") : sim;
  const std::string then = waiting ? "; asking it for a new episode" : "";
  if (refused_reply_) {
    _warn_reply_once("sim\n" + sim + "\n" + refused_reply_->first,
                     fmt::format("Simulator {} is refused as misbehaving: its {} (entry {}) has field '{}': {}{}", who,
                                 type, message.message_id, refused_reply_->first, refused_reply_->second, then));
  } else if (error.truthy()) {
    _warn_reply_once("sim\n" + sim + "\n" + type + " error",
                     fmt::format("Simulator {} answered with a failed {} (entry {}): {}{}", who, type,
                                 message.message_id, text_of(&error), then));
  } else {
    // The quotes look unbalanced because the format string below puts one on either side of the
    // field: with both keys missing the text reads "episode_id" and "step_number".
    const char* field = !has_episode && !has_step ? "episode_id\" and \"step_number"
                        : !has_episode             ? "episode_id"
                                                   : "step_number";
    _warn_reply_once("sim\n" + sim + "\n" + field,
                     fmt::format("Simulator {} sent a {} without \"{}\" (entry {}); the manager cannot tie it to a "
                                 "step{}",
                                 who, type, field, message.message_id, then));
  }
  // The step number serves the debug log of schedule_restart alone. A reset reply without one is
  // shown as step 0, a step reply as -1 for unknown.
  if (waiting) schedule_restart(sim, *waiting, _extract_step_number(data).value_or(is_reset ? 0 : -1));
}

void RollhouseEventBase::_warn_reply_once(const std::string& key, const std::string& text) {
  // insert() reports whether the key is new, so the first occurrence warns and repeats drop to
  // debug level. Keys join their parts with line breaks, such as "sim\nA\nresult", to keep
  // simulator "a" with field "bc" apart from "ab" with "c".
  if (warned_replies_.insert(key).second)
    flog_->warn("{} (repeats are logged at debug level)", text);
  else
    flog_->debug("{}", text);
}

void RollhouseEventBase::_handle_action_space_response(const Value& data) {
  try {
    const Value result = data.get("result");
    // An empty result leaves both spaces as they were.
    if (!result.truthy()) return;
    // The newest reply is the simulator's space (step commands are fitted
    // to it); the policy's action space keeps the first one.
    SpacePtr space = zorvan_core::space_from_value(result);
    // Assigned after the parse has succeeded, so a reply that cannot be read leaves the space of
    // an earlier reply in use.
    sim_action_space = space;
    if (!action_space) action_space = space;
    rlog_->debug("Cached sim action space from response: {}", space->to_string());
  } catch (const std::exception& e) {
    rlog_->error("Failed to parse action_space_info_response: {}", e.what());
    // Leaves before the start of PPO below: a failed reply brings nothing new to start it with.
    return;
  }
  // A discovery that came first left PPO waiting for the action space.
  if (enable_ppo_training && !_ppo_initialized && observation_space && action_space) _initialize_ppo();
}

// Checks run from the outside in: error reports, discoveries, missing keys, an unusable
// observation. What passes is stored as the skill half, which may complete the step and reset the
// simulator. Then the action goes to the simulator, is held during a policy update, or, when there
// is none, the episode is started again. Each of these leaves the simulator waiting if dropped, so
// an early return needs a reason why no command is due.
void RollhouseEventBase::_handle_skill_action_message(const EventMessage& message) {
  try {
    const Value& data = message.data;
    if (!data.is_dict()) throw zorvan_core::TypeError("skill action message data must be a map, got " +
                                                      std::string(data.kind_name()));
    const Value& msg_type = entry_of(data, "type");
    const Value& result_field = entry_of(data, "result");
    // A message without a filled "result" is its own result. In that case both names refer to the
    // same map, and both point into the message, so they are not to be read after take_half.
    const Value& skill_result = result_field.truthy() ? result_field : data;
    if (!skill_result.is_dict()) throw zorvan_core::TypeError("\"result\" must be a map");

    // Error form: the skill node reports it at the top level or inside its
    // step result.
    const Value* error_source = nullptr;
    // The top level is searched before the result, and the first map with either key supplies the
    // error text. When the message is its own result it is looked at twice, with the same outcome.
    for (const Value* m : {&data, &skill_result})
      if (entry_of(*m, "error").truthy() || entry_of(*m, "error_message").truthy()) {
        error_source = m;
        break;
      }
    if (error_source) {
      // The episode id comes from the top level if set there, otherwise from the map in which the
      // error was found.
      const Value episode_id = data.get("episode_id").truthy() ? data.get("episode_id") : error_source->get("episode_id");
      const Value error_msg = error_source->get("error_message").truthy() ? error_source->get("error_message")
                                                                           : error_source->get("error");
      rlog_->error("[_handle_skill_action_message] Error in knackmill for episode={}: {}",
                   text_of(&episode_id), text_of(&error_msg));
      // An episode we hold ends, and its simulator, which waits for a
      // command on the failed step, gets a reset. A report for an episode
      // we do not hold (or without one) is only logged.
      Guard hold(episode_lock);
      Trailbook* episode = episode_id.is_string() ? find_episode(episode_id.as_string()) : nullptr;
      // A closed episode has its reset on the way already. A second one would make the simulator
      // abandon the episode it has just begun.
      if (!episode || episode->is_complete) return;
      rlog_->info("[_handle_skill_action_message] Marked episode {} as complete due to error", episode_id.as_string());
      // An absent "sim_id" means "default". One that is present but not text names no simulator,
      // so the episode is closed and no reset is sent.
      const Value sim_id = data.get("sim_id", Value("default"));
      if (!sim_id.is_string()) {
        episode->mark_complete();
        return;
      }
      // A failed episode is closed without counting towards the statistics;
      // a node that fails every step gets its restarts backed off.
      episode->mark_complete();
      schedule_restart(sim_id.as_string(), episode_id.as_string(), _extract_step_number(data).value_or(-1));
      return;
    }

    // Discoveries can come on this stream as well as on the simulator one, and are handled in the
    // same way. They carry no step, so this has to precede the test for missing keys.
    if (text_equals(msg_type, "observation_space_discovery")) {
      rlog_->info("[_handle_skill_action_message] Received discovery message");
      Value info = data.get("observation_space_info", Value::dict());
      if (!info.truthy()) {
        Value keys = Value::list();
        for (const auto& k : data.as_dict().keys()) keys.as_list().push_back(Value(k));
        rlog_->warn("[_handle_skill_action_message] No observation_space_info in discovery message. Available keys: {}",
                    zorvan_core::py_repr(keys));
        return;
      }
      const Value space_json = info.get("observation_space");
      rlog_->info("[_handle_skill_action_message] Extracted discovery: filter_keys={}, obs_space type={}",
                  text_of(info.find("filter_keys")), space_json.kind_name());
      if (!space_json.truthy()) {
        rlog_->error("[_handle_skill_action_message] No observation_space in discovery_info");
        return;
      }
      SpacePtr space = _reconstruct_space_from_json(space_json);
      if (!space) {
        rlog_->error("[_handle_skill_action_message] Failed to reconstruct space from JSON");
        return;
      }
      rlog_->info("[_handle_skill_action_message] Reconstructed space: {}", space->to_string());
      _update_observation_space_from_discovery(space);
      return;
    }

    const Value& episode_id = entry_of(data, "episode_id");
    const std::optional<int64_t> step_number = _extract_step_number(data);
    static const zorvan_core::NoDestructor<Value> default_sim(Value("default"));
    const Value* sim_entry = data.find("sim_id");
    // "default" replaces an absent key alone. A key holding null stays null, fails the text test
    // below and makes sim_text() throw once a command needs a name.
    const Value& sim_id = sim_entry ? *sim_entry : *default_sim;
    // The level is tested first because the arguments build strings, and this runs for each skill
    // message.
    if (rlog_->should_log(spdlog::level::debug))
      rlog_->debug("[_handle_skill_action_message] SARSA received: episode={}, step={}, sim={}", text_of(&episode_id),
                   step_number ? std::to_string(*step_number) : "None", text_of(&sim_id));
    if (!episode_id.truthy() || !step_number) {
      rlog_->debug("Missing episode_id or step_number in skill action: {}", zorvan_core::py_repr(data));
      // A message with another "type" may rightly have no step, so it gets the debug line and
      // nothing more. One without a type, or of type "step", was meant as a step result and is
      // worth a warning.
      if (msg_type.is_null() || text_equals(msg_type, "step")) {
        const char* field = !episode_id.truthy() && !step_number ? "episode_id\" and \"step_number"
                            : !episode_id.truthy()              ? "episode_id"
                                                                : "step_number";
        _warn_reply_once("skill\n" + text_of(&sim_id) + "\n" + field,
                         fmt::format("Skill step result for simulator {} without \"{}\" (entry {}); the manager "
                                     "cannot tie it to a step",
                                     text_of(&sim_id), field, message.message_id));
      }
      return;
    }
    if (!sim_entry && !current_episode_of_sim_.count("default"))
      _warn_reply_once("skill\n\nsim_id",
                       fmt::format("Skill step result of episode {} (entry {}) has no \"sim_id\"; its action goes to "
                                   "simulator \"default\"",
                                   text_of(&episode_id), message.message_id));
    if (!episode_id.is_string()) throw zorvan_core::TypeError("episode_id must be text, got " +
                                                              std::string(episode_id.kind_name()));
    if (rlog_->should_log(spdlog::level::debug))
      rlog_->debug("Processing SARSA: episode={}, step={}, sim={}", episode_id.as_string(), *step_number,
                   text_of(&sim_id));
    // What the handling reads of the message is taken before its map moves
    // into the record (the run loop's own messages are not copied there).
    const std::string id = episode_id.as_string();
    // The half is stored whatever the simulator id; one that is no text
    // fails where a command must name its simulator.
    const bool sim_is_text = sim_id.is_string();
    // For an id that is not text this holds the name of its kind, such as the word for a number.
    // It then serves log and error texts, not commands; sim_text() is the way to get a name that
    // can be sent to.
    const std::string sim_name = sim_is_text ? sim_id.as_string() : std::string(sim_id.kind_name());
    // Throws at the moment of use, not here, so that a half with an unusable simulator id can
    // still be stored and complete its step.
    const auto sim_text = [&]() -> const std::string& {
      if (!sim_is_text) throw zorvan_core::TypeError("sim_id must be text, got " + sim_name);
      return sim_name;
    };
    // These two flags are read at the top level of the message and decide whether the episode is
    // closed in this method. `is_terminated` also looks inside the result and decides whether an
    // action is sent.
    const bool teacher_success = entry_of(data, "teacher_success").truthy();
    const bool teacher_terminated = entry_of(data, "teacher_terminated").truthy();
    const bool is_terminated = flag_of(data, skill_result, "teacher_terminated") ||
                               flag_of(data, skill_result, "sim_terminated") ||
                               flag_of(data, skill_result, "truncated");
    Value action;
    // On a terminal step the action stays null even when the message carries one: the simulator is
    // to get a reset, not another step.
    if (!is_terminated) {
      // The result's action is preferred; a missing or null one falls back to the top level of the
      // message. If both are missing `action` stays null, which leads to the restart at the end.
      const Value* action_entry = skill_result.find("action");
      if (!action_entry || action_entry->is_null()) action_entry = data.find("action");
      if (action_entry) action = *action_entry;
    }

    // An observation that would poison the training batch of every
    // simulator (NaN, text, a number beyond a float) costs only its own.
    const Value* observation = skill_result.find("policy_observation");
    if (!observation || observation->is_null())
      if (const Value* filtered = skill_result.find("sensors_filtered"); filtered && filtered->is_dict())
        observation = filtered->find("observation");
    if (observation) {
      // Together with the prefix added below this gives the path shown in the warning, for example
      // "result.policy_observation" for a nested result. The path is also part of the warning's
      // key, so another field warns separately.
      const std::string field = skill_result.find("policy_observation") ? "policy_observation"
                                                                        : "sensors_filtered.observation";
      if (const auto problem = observation_problem(*observation, 0, (result_field.truthy() ? "result." : "") + field)) {
        _warn_reply_once("skill\n" + sim_name + "\n" + problem->field,
                         fmt::format("Simulator {} is refused as misbehaving: the skill node's step result of its "
                                     "episode {} (entry {}) has field '{}': {}; asking it for a new episode",
                                     sim_name, id, message.message_id, problem->field, problem->what));
        // The half has not been handed to the record at this point and is dropped by the return
        // below, so its observation does not get into the stored steps.
        Guard hold(episode_lock);
        if (Trailbook* episode = find_episode(id); episode && !episode->is_complete) {
          episode->mark_complete();
          stalled_episodes_.insert(id);
        }
        // The restart is asked for if this episode is still the one the simulator is on. A late
        // message about an older episode closes that record and leaves the running one alone.
        const auto current = current_episode_of_sim_.find(sim_name);
        if (sim_is_text && current != current_episode_of_sim_.end() && current->second == id)
          schedule_restart(sim_name, id, *step_number);
        return;
      }
    }

    bool closed = false;
    {
      // One hold covers the lookup, the storing, step completion and the teacher's ending, so
      // `episode` and `closed` describe the same moment. It ends before the action is forwarded.
      Guard hold(episode_lock);
      // Either half may arrive first, so the skill side creates the record as the simulator side
      // does.
      if (!find_episode(id)) {
        episode_for(id);
        rlog_->debug("[_handle_skill_action_message] Created new episode: {}", id);
      }
      Trailbook* episode = find_episode(id);
      if (episode->is_complete) {
        rlog_->debug("Ignoring skill message for completed episode_id={} step={}", id, *step_number);
        return;
      }
      // For the run loop's own messages this empties the message's map. From here on only the
      // copies made above are used: id, sim_name, action and the flags; data, skill_result and
      // episode_id are not to be touched.
      if (episode->add_skill_data(*step_number, take_half(message))) _handle_complete_step(*episode, *step_number);
      // A training cycle inside step completion may have dropped the record
      // and reset its simulator. A record dropped in progress leaves its
      // simulator waiting on this step: the action still goes to it (the
      // halves that come later make a fresh record), or the reset when the
      // teacher ended the episode here.
      episode = find_episode(id);
      if (!episode) {
        const auto current = current_episode_of_sim_.find(sim_text());
        if (current != current_episode_of_sim_.end() && current->second != id) return;  // reset since
        if (teacher_success || teacher_terminated) {
          // No record is left to close or to count, so the reset is sent directly rather than
          // through close_and_reset.
          send_reset_to_sim(sim_text());
          return;
        }
      } else if (teacher_success || teacher_terminated) {
        // Step completion may have ended and reset this episode a few lines up; closing it again
        // would count it twice and send a second reset.
        if (!episode->is_complete) {
          // The teacher ended the episode here, not step completion: close
          // it and reset its simulator now, since a half arriving later for
          // a complete episode is ignored and would never do it.
          rlog_->debug("[_handle_skill_action_message] Marked episode {} complete: teacher_success={}, "
                       "teacher_terminated={}",
                       id, teacher_success ? "True" : "False", teacher_terminated ? "True" : "False");
          close_and_reset(episode, sim_text(), true);
        }
      }
      // A dropped record leaves this false, so the action of an episode dropped in progress still
      // goes out below.
      closed = episode && episode->is_complete;
    }

    // A terminal step's simulator is reset by step completion; a closed
    // episode's simulator was reset already.
    if (is_terminated || closed) return;
    {
      // Kept while the action is sent, so a policy update that takes the same lock to set its flag
      // cannot begin between the test and the send.
      Guard hold(policy_update_lock);
      if (is_policy_updating) {
        rlog_->debug("Policy update in progress, holding action forwarding for episode {}", id);
        // forward_held_actions sends these once the update has been acknowledged. The episode and
        // step are kept along with the action, because the episode may have been closed or
        // replaced by then.
        if (!action.is_null()) held_actions_.push_back({sim_text(), id, *step_number, action});
        return;
      }
      if (!action.is_null()) {
        // A real action ends the simulator's back-off: the entry is gone, so the next failure
        // restarts it at once again rather than after the last grown delay.
        restart_delay_.erase(sim_text());
        _forward_action_to_sim(sim_text(), id, *step_number, action, false);
        return;
      }
    }
    rlog_->warn("Action is None for episode={}, step={}", id, *step_number);
    // A skill node without its model or schema yet (one just started, or
    // one that refused an update) answers without an action, and the
    // simulator would wait for ever on this step: its current episode starts
    // again, uncounted, after a back-off that grows while no action comes.
    const auto current = current_episode_of_sim_.find(sim_text());
    // An episode the simulator has already left needs no restart, and the warning above is then
    // all that happens.
    if (current != current_episode_of_sim_.end() && current->second == id) {
      Guard hold(episode_lock);
      if (Trailbook* episode = find_episode(id); episode && !episode->is_complete) {
        episode->mark_complete();
        schedule_restart(sim_text(), id, *step_number);
      }
    }
  } catch (const std::exception& e) {
    rlog_->error("Error processing skill action message: {}", e.what());
  }
}

// Sends what the skill handler put aside during a policy update. handle_resume_message calls it
// after the pause flag is cleared; called while an update is still running it leaves the list as
// it is.
void RollhouseEventBase::forward_held_actions() {
  std::vector<HeldAction> held;
  {
    Guard hold(policy_update_lock);
    if (is_policy_updating || held_actions_.empty()) return;
    // The list is swapped out under the lock and worked through without it, so the sends do not
    // hold up a skill message that arrives meanwhile.
    held.swap(held_actions_);
  }
  for (auto& h : held) {
    {
      // Taken anew for each action and released before the send, so it is not held while a command
      // is written.
      Guard hold(episode_lock);
      Trailbook* episode = find_episode(h.episode_id);
      // A closed episode's simulator has a reset instead; so has a dropped
      // one's unless it was dropped in progress (its simulator still waits).
      if (episode ? episode->is_complete : is_stale_half(h.episode_id)) continue;
      if (!episode) {
        // With no record to ask, the simulator's current episode decides: if it has moved on, the
        // held action belongs to an episode it no longer plays.
        const auto current = current_episode_of_sim_.find(h.sim_id);
        if (current != current_episode_of_sim_.end() && current->second != h.episode_id) continue;
      }
    }
    _forward_action_to_sim(h.sim_id, h.episode_id, h.step_number, h.action, false);
  }
}

// Both the epoch statistics and the per-cycle statistics take an episode's reward from here, so
// the two agree on what is summed.
double RollhouseEventBase::episode_reward(const Trailbook& episode) { return episode.manager_episode_reward(); }

// Runs when both halves of a step are in, called from either handler with episode_lock held. It
// counts the step, ends the episode if a half says so, publishes the combined step and, at a batch
// boundary, looks whether to train. That last part may drop the record, so `episode` must not be
// used after it, and callers look theirs up again.
void RollhouseEventBase::_handle_complete_step(Trailbook& episode, int64_t step_number) {
  try {
    const auto it = episode.steps.find(step_number);
    // The exception is caught at the bottom of this method, so a missing step is logged and the
    // handler goes on.
    if (it == episode.steps.end()) throw zorvan_core::KeyError(std::to_string(step_number));
    Value& step = it->second;
    const Value* skill_p = step.find("skill_data");
    const Value* sim_p = step.find("sim_data");
    const Value& skill_half = skill_p ? *skill_p : kEmptyMap;
    const Value& sim_half = sim_p ? *sim_p : kEmptyMap;
    const Value& skill_result = Trailbook::_skill_result(skill_half);
    const Value& sim_result = Trailbook::_sim_result(sim_half);
    // Worked out before the training test below, because an ended episode needs its reset whether
    // or not the step is counted.
    const bool ends = Trailbook::manager_step_ends(sim_half, skill_half);
    // Shared by the two places that end an episode. The simulator's name is sought in the skill
    // half, the skill result and the simulator half, then in the simulator result, and is
    // "default" if none holds it.
    auto end_episode = [&] {
      std::string sim_id = "default";
      bool found = false;
      for (const Value* m : {&skill_half, &skill_result, &sim_half}) {
        const Value v = m->get("sim_id");
        if (v.truthy() && v.is_string()) {
          sim_id = v.as_string();
          found = true;
          break;
        }
      }
      if (!found)
        if (const Value* v = sim_result.find("sim_id"); v && v->is_string()) sim_id = v->as_string();
      const std::string next = close_and_reset(&episode, sim_id, true);
      rlog_->debug("Episode {} terminated, sent reset to Sim (new episode: {})", episode.episode_id, next);
    };

    {
      Guard hold(training_lock);
      if (_training_in_progress) {
        // Neither the counters nor the published stream receive this step.
        rlog_->debug("[Rollhouse] Training in progress; skipping complete step for episode_id={} step={}",
                     episode.episode_id, step_number);
        // The step is not counted, but an episode that ended here still
        // gets its reset: nothing else would start its simulator again.
        if (ends) end_episode();
        return;
      }
    }
    // Stays 0 when PPO training is off, which also keeps the progress line below from being
    // logged. Otherwise it holds the count as read under the lock, so the log does not need the
    // lock again.
    int64_t sample_snapshot = 0;
    if (enable_ppo_training) {
      Guard hold(training_lock);
      ++training_samples_collected;
      ++total_steps_collected;
      sample_snapshot = training_samples_collected;
    }
    // The reset is posted ahead of the combined step and of the training check at the end, so the
    // simulator's next command stands before both.
    if (ends) end_episode();

    bool boundary = false;
    {
      Guard hold(batch_lock);
      // The counter runs from 1 to batch_size and returns to 0: with a batch size of 256, the
      // 256th step sets `boundary` and the next one counts as 1. The episode that filled the batch
      // is noted as paused until a skill node's resume message clears the set.
      ++current_batch_steps;
      if (current_batch_steps >= batch_size) {
        boundary = true;
        paused_episodes.insert(episode.episode_id);
        current_batch_steps = 0;
      }
    }
    // Also on the simulators' command stream (the default episode topic):
    // a combined step has no "type" and names no simulator at its top, so
    // simulators pass over it.
    post_message(step, episode.episode_id + "-" + std::to_string(step_number), episode_topic);
    // Queued, the step's text is at hand: the record keeps that, and what
    // its readers take of the step, instead of the step's maps.
    if (queues_appends()) episode.compact_step(step_number, last_queued_text());
    rlog_->debug("Published complete step {} for episode {}", step_number, episode.episode_id);
    // Whole-number division puts a progress line at each 500 samples: 499 gives 0, 500 gives 1,
    // 999 still 1. Comparing with the last logged bucket keeps the samples between from logging
    // again.
    const int64_t bucket = sample_snapshot > 0 ? sample_snapshot / 500 : 0;
    if (bucket > _last_logged_sample_bucket) {
      const double t = now();
      const double delta = t - _last_progress_log_ts;
      const double total = t - _training_started_ts;
      _last_progress_log_ts = t;
      // Takes 500 samples over the time since the previous line: 2.5 s gives 200 steps per second.
      // A gap too short to measure gives 0 instead of a division by almost nothing.
      const double rate = delta > 1e-6 ? 500.0 / delta : 0.0;
      _last_logged_sample_bucket = bucket;
      rlog_->info("[Rollhouse] samples_collected={}/{} steps/s={} (delta={}s total={}s)", sample_snapshot,
                  ppo_training_samples, fixed(rate, 3), fixed(delta, 3), fixed(total, 3));
    }
    // Comes last because a training cycle can drop the record that `episode`, `step` and the
    // halves refer to.
    if (boundary) _check_ppo_training_trigger();
  } catch (const std::exception& e) {
    rlog_->error("Error handling complete step: {}", e.what());
  }
}

// Fits the action to the simulator's space, sends the step command, then starts the watchdog's
// clock for it. It serves fresh actions, held ones and the watchdog's repeats alike.
void RollhouseEventBase::_forward_action_to_sim(const std::string& sim_id, const std::string& episode_id,
                                                int64_t step_number, const Value& action, bool done) {
  try {
    Value fitted = action;
    // Until a simulator has described its action space there is nothing to fit to, and the action
    // goes out as the skill node gave it.
    if (sim_action_space) {
      try {
        fitted = to_sim_action(Trailbook::_coerce_action_to_space(action, sim_action_space), *sim_action_space);
      } catch (const std::exception& e) {
        rlog_->debug("Could not coerce action to sim_action_space ({}); forwarding raw action. action_space={}",
                     e.what(), sim_action_space->to_string());
        // An action that cannot be fitted is still sent, so the simulator has a command to answer
        // instead of waiting on this step.
        fitted = action;
      }
    }
    std::string request_id = episode_id + "-" + std::to_string(step_number);
    // True on the run loop's thread alone, whose appends go out together with its next round trip.
    // A call from another thread takes the branch below and publishes by itself.
    if (queues_appends()) {
      // The run loop sends the command's JSON text, written here in the
      // writer's own form straight into the queue: no map is built per step
      // only to be thrown away.
      std::string& text = begin_queued_text();
      // Key names, their order and the spacing are written by hand and have to match the map in
      // the other branch; a field added to one belongs in the other too. The slot counts as queued
      // when end_queued_text is reached: if something throws before that, the next append clears
      // the text and uses the slot again.
      text += "{\"type\": \"step\", \"sim_id\": ";
      zorvan_core::json_dump_string_to(text, sim_id, true);
      text += ", \"episode_id\": ";
      zorvan_core::json_dump_string_to(text, episode_id, true);
      text += ", \"episode_step\": ";
      text += std::to_string(step_number);
      text += ", \"step_number\": ";
      text += std::to_string(step_number);
      text += ", \"action\": ";
      // plain_json first, so a 0-d array is written as a number and a tuple as a list.
      zorvan_core::json_dump_to(text, plain_json(fitted));
      text += done ? ", \"done\": true" : ", \"done\": false";
      if (connection_urls.truthy()) {
        text += ", \"connection_urls\": ";
        zorvan_core::json_dump_to(text, connection_urls);
      }
      text += ", \"request_id\": ";
      zorvan_core::json_dump_string_to(text, request_id, true);
      text += '}';
      end_queued_text(sim_input_topic);
    } else {
      Value command = Value::dict({{"type", "step"},
                                   {"sim_id", sim_id},
                                   {"episode_id", episode_id},
                                   {"episode_step", step_number},
                                   {"step_number", step_number},
                                   {"action", plain_json(fitted)},
                                   {"done", done}});
      if (connection_urls.truthy()) command.as_dict().set("connection_urls", connection_urls);
      publish_message(command, request_id, sim_input_topic);
    }
    // Reached when the command was queued or published without an exception. After a failure the
    // watchdog keeps its earlier entry and goes on timing that.
    _note_sim_command(episode_id);
    // The watch is given the raw action, not the fitted one, because a repeat passes through this
    // method again. With a start of 1, raw action 0 is sent as 1 both times; repeating the fitted
    // 1 would send 2.
    watch_command(sim_id, episode_id, "step " + std::to_string(step_number), step_number, &action);
    rlog_->debug("Forwarded action to Sim: sim_id={}, episode_id={}, step_number={}", sim_id, episode_id,
                 step_number);
  } catch (const std::exception& e) {
    rlog_->error("Error forwarding action to Sim: {}", e.what());
  }
}

// The one path for ending an episode that counts. The record is marked complete first, so halves
// that come later are ignored, then counted if asked, then the simulator gets its reset. A null
// record skips to the reset. episode_lock may be held by the caller.
std::string RollhouseEventBase::close_and_reset(Trailbook* episode, const std::string& sim_id, bool counts) {
  if (episode) {
    episode->mark_complete();
    if (counts) _track_episode_completion(*episode);
  }
  return send_reset_to_sim(sim_id);
}

// Gives the simulator a new episode and makes it the current one. The id also serves as the
// request id. It is returned even when sending failed, in which case the error is logged and the
// current episode stays as it was if the post itself threw.
std::string RollhouseEventBase::send_reset_to_sim(const std::string& sim_id) {
  const std::string new_episode_id = new_uuid4();
  try {
    Value command = Value::dict({{"type", "reset"}, {"sim_id", sim_id}, {"episode_id", new_episode_id}});
    if (connection_urls.truthy()) command.as_dict().set("connection_urls", connection_urls);
    post_message(command, new_episode_id, sim_input_topic);
    _note_sim_command(new_episode_id);
    // Creates an empty entry for a simulator seen for the first time; the test for empty below
    // then skips the note about a previous episode.
    std::string& current = current_episode_of_sim_[sim_id];
    {
      Guard hold(episode_lock);
      const double t = now();
      // Entries older than episode_timeout are removed on each reset, which keeps the map from
      // growing without end.
      std::erase_if(replaced_resets_, [&](const auto& entry) { return t - entry.second > episode_timeout; });
      // A previous episode without a record gave no half that was stored, so its reset went
      // unanswered. It is remembered for is_stale_half, so that a half which still turns up can be
      // told from one of an episode dropped in progress.
      if (!current.empty() && !find_episode(current)) replaced_resets_[current] = t;
    }
    // Overwritten after the old id has been noted above; the other way round, the new episode
    // would be recorded as replaced.
    current = new_episode_id;
    watch_command(sim_id, new_episode_id, "reset");
    rlog_->debug("Sent reset to Sim: sim_id={}, episode_id={}", sim_id, new_episode_id);
  } catch (const std::exception& e) {
    rlog_->error("Error sending reset to Sim: {}", e.what());
  }
  return new_episode_id;
}

// Takes a skill node's acknowledgement of a policy update: ends the pause, greets a node not seen
// before, then sends the actions held back. The order matters, as forward_held_actions sends
// nothing while the pause flag is set.
void RollhouseEventBase::handle_resume_message(const EventMessage& message) {
  try {
    const Value& data = message.data;
    if (!data.is_dict()) throw zorvan_core::TypeError("resume message data must be a map");
    const Value node_id = data.get("node_id");
    const Value target = data.get("rollhouse_id");
    // A message without a target, or with an empty one, is meant for whichever manager reads it.
    if (target.truthy() && target != Value(rollhouse_id)) {
      rlog_->debug("Ignoring resume message for different rollhouse: {}", zorvan_core::py_str(target));
      return;
    }
    if (!node_id.truthy()) return;
    const std::string node = zorvan_core::py_str(node_id);
    // A node's acknowledgement of a model it could not load still ends the
    // pause (every message here does), but the refusal must be seen.
    if (data.get("type") == Value("model_update_failed"))
      rlog_->warn("Skill node {} could not load the model update {}: {}", node, text_of(data.find("model_uri")),
                  text_of(data.find("error")));
    bool first_of_node = false;
    {
      // batch_lock is taken first and policy_update_lock inside it. Code that needs both has to
      // keep this order, or two threads could wait on each other.
      Guard batch(batch_lock);
      first_of_node = known_skill_nodes_.insert(node).second;
      acknowledged_inference_nodes.insert(node);
      rlog_->debug("Received resume acknowledgment from node: {}", node);
      {
        Guard update(policy_update_lock);
        // One acknowledgement is enough to end the pause, whichever node it comes from. The set of
        // acknowledged nodes is emptied a few lines down, so nodes are not counted across
        // messages.
        if (is_policy_updating) {
          is_policy_updating = false;
          rlog_->debug("All nodes acknowledged, resuming action forwarding");
        }
      }
      paused_episodes.clear();
      acknowledged_inference_nodes.clear();
    }
    // Both locks are free again here: the schema messages and held actions are posted without
    // keeping other threads from the batch and pause state, and forward_held_actions takes
    // policy_update_lock itself.
    if (first_of_node) _welcome_skill_node(node);
    forward_held_actions();
  } catch (const std::exception& e) {
    rlog_->error("Error handling resume message: {}", e.what());
  }
}

void RollhouseEventBase::_welcome_skill_node(const std::string& node) {
  // A node seen for the first time is recorded; one that starts after the
  // bootstrap (a restarted node) has not seen its control messages, so they
  // go out again: the same schema, harmless to a node that has it. Episodes
  // in flight are left alone: a step lost with a dead node is recovered by
  // the episode time-out, not by a new id.
  if (skill_schema_.empty() || !skill_input_topic) return;
  rlog_->info("Skill node {} acknowledged for the first time; sending it the skill schema again", node);
  for (const auto& [message, request_id] : skill_schema_) {
    // Posting takes the message as changeable and may add the request id to it, as queue_append
    // does. The copy keeps the stored schema as it was for the next node.
    Value copy = message;
    try {
      post_message(copy, request_id, *skill_input_topic);
    } catch (const std::exception& e) {
      rlog_->warn("Could not send the skill schema to node {}: {}", node, e.what());
      // Stops at the first failure; the remaining schema messages are not tried for this node.
      return;
    }
  }
}

// Asks for a reset of a simulator whose episode cannot go on, spaced out when it keeps happening.
// The caller closes the record; this method looks only at the simulator. The handler clears the
// delay when a real action arrives.
void RollhouseEventBase::schedule_restart(const std::string& sim_id, const std::string& episode_id,
                                          int64_t step_number) {
  using std::chrono::milliseconds;
  constexpr milliseconds kFirst{100}, kMost{5000};
  // The first restart goes at once, the next ones after 0.1 s, 0.2 s, …
  // up to 5 s, until an action comes for the simulator again.
  milliseconds& delay = restart_delay_[sim_id];
  // Uses the delay from the call before, then grows it. A new entry starts at zero, so successive
  // calls wait 0, 100, 200, 400, 800, 1600, 3200 and then 5000 ms.
  const double due = now() + std::chrono::duration<double>(delay).count();
  delay = delay.count() == 0 ? kFirst : std::min(kMost, delay * 2);
  rlog_->debug("Restarting episode {} of sim {}: its step {} cannot go on", episode_id, sim_id, step_number);
  // One due time per simulator: a second failure before the reset went out replaces the time and
  // does not lead to two resets.
  restarts_due_[sim_id] = due;
  // With a delay of zero the entry is due already and goes out here. Otherwise it stays in the
  // map, from which idle_wait shortens the loop's wait so that it is sent on time.
  send_due_restarts();
}

// Sends the resets whose time has come. The names are collected first because the loop that sends
// also erases from the map, which would upset an iteration over it.
void RollhouseEventBase::send_due_restarts() {
  if (restarts_due_.empty()) return;
  const double t = now();
  std::vector<std::string> due;
  for (const auto& [sim_id, at] : restarts_due_)
    if (at <= t) due.push_back(sim_id);
  for (const auto& sim_id : due) {
    // Erased before the send, so a reset that fails is not tried again from this map.
    restarts_due_.erase(sim_id);
    send_reset_to_sim(sim_id);
  }
}

// True for a half of an episode whose reset was replaced before it was answered. An episode
// dropped in progress had a record when it was replaced or is still current, so it is not listed.
// Takes no lock itself; the caller holds episode_lock.
bool RollhouseEventBase::is_stale_half(const std::string& episode_id) const {
  return replaced_resets_.count(episode_id) > 0 && !find_episode(episode_id);
}

namespace {

// A sliding window: one slow answer keeps the bound high for the next seven measurements and is
// pushed out by the eighth.
constexpr size_t kTimesKept = 8;
// The bound is this many times a simulator's longest recent answer.
constexpr double kBoundFactor = 3.0;
// A simulator that answers no reset is tried again at most this many floors apart.
constexpr double kSilentBackoffMost = 8.0;

}  // namespace

// Time the loop was not watching is subtracted from the measured spans, which can leave a value
// slightly below zero; it is stored as 0.
void RollhouseEventBase::AnswerTimes::add(double seconds) {
  times.push_back(std::max(0.0, seconds));
  if (times.size() > kTimesKept) times.pop_front();
}

// An empty window gives 0, which adds nothing to a maximum. max_element on it would return the
// end, which must not be read.
double RollhouseEventBase::AnswerTimes::longest() const {
  return times.empty() ? 0.0 : *std::max_element(times.begin(), times.end());
}

// The starting bound for a simulator, kept from exceeding the episode's own time-out.
double RollhouseEventBase::floor_bound() const { return std::min(sim_command_timeout, episode_timeout); }

// Picks the measurements that fit what is awaited: after an answer the skill node's turn,
// otherwise a reset (a negative step) or a step. Null says that this kind has not been measured
// yet, which check_stalled_sims treats differently from a long wait.
const RollhouseEventBase::AnswerTimes* RollhouseEventBase::times_waited_on(const SimWatch& w) const {
  const AnswerTimes& times = w.answered ? w.turn_times : w.step < 0 ? w.reset_times : w.step_times;
  return times.times.empty() ? nullptr : &times;
}

// The larger of the stored bound and three times the longest recent time, capped by the episode
// time-out. With a stored bound of 10 s and a longest step of 6 s it is 18 s; with a longest step
// of 2 s it stays 10 s.
double RollhouseEventBase::bound_of(const SimWatch& w) const {
  double bound = w.bound > 0.0 ? w.bound : floor_bound();
  if (const AnswerTimes* times = times_waited_on(w)) bound = std::max(bound, kBoundFactor * times->longest());
  return std::min(bound, episode_timeout);
}

// Returns 0 for a simulator that has no watch entry, without creating one.
double RollhouseEventBase::sim_command_bound(const std::string& sim_id) const {
  const auto it = sim_watch_.find(sim_id);
  return it == sim_watch_.end() ? 0.0 : bound_of(it->second);
}

// Seeds the reset and turn times from a probe. Step times stay empty, so the first slow step is
// still given more time instead of a reset. The entry made here has no episode yet, and
// check_stalled_sims passes over it.
void RollhouseEventBase::note_probe_time(const std::string& sim_id, double seconds) {
  SimWatch& w = sim_watch_[sim_id];
  w.reset_times.add(seconds);
  w.turn_times.add(seconds);
}

// Starts the clock for a command just sent. If the simulator had answered the one before, the span
// since that answer is stored as turn time first, since the fields it is computed from are
// overwritten next.
void RollhouseEventBase::watch_command(const std::string& sim_id, const std::string& episode_id,
                                       std::string command, int64_t step, const Value* action) {
  SimWatch& w = sim_watch_[sim_id];
  const double t = now();
  // The answer's wait for this command: the skill node's (and the
  // manager's) time.
  if (w.answered) w.turn_times.add(t - w.since - (unwatched_ - w.unwatched_at));
  w.episode_id = episode_id;
  w.command = std::move(command);
  w.step = step;
  // Kept so that check_stalled_sims can send the step again; a reset has none and clears what an
  // earlier step left.
  w.action = action ? *action : Value();
  w.since = w.sent = t;
  // `unwatched_` is a running total, so a copy taken now lets later spans leave out what was added
  // since. With 30 s on the clock and a total that rose from 4 to 24, the simulator is charged
  // with 10 s.
  w.unwatched_at = unwatched_;
  w.answered = false;
  // A bound that is set already is kept. This is how the doubling for a silent simulator survives
  // the resets sent to it.
  if (w.bound <= 0.0) w.bound = floor_bound();
}

// Turns an answer into a measurement and switches the watch from waiting on the simulator to
// waiting on the next command. A simulator no command was sent to has no entry and is passed over.
void RollhouseEventBase::watch_answer(const std::string& sim_id, const std::string& episode_id) {
  const auto it = sim_watch_.find(sim_id);
  if (it == sim_watch_.end()) return;
  SimWatch& w = it->second;
  const double t = now();
  // Checked before the current episode, because the reset sent after giving up has already put a
  // new episode into the watch. Storing the true time raises the bound, so the same slowness is
  // less likely to cause another reset.
  if (!w.given_up_episode.empty() && w.given_up_episode == episode_id) {
    // The command the watchdog gave up on was slow, not lost.
    (w.given_up_reset ? w.reset_times : w.step_times).add(t - w.given_up_sent - (unwatched_ - w.given_up_unwatched_at));
    w.given_up_episode.clear();
  }
  // An answer about an older episode leaves the present wait running.
  if (w.episode_id != episode_id) return;
  // The first answer to a command is measured. A repeated one finds `answered` set and adds no
  // time, though it does restart the wait below.
  if (!w.answered) (w.step < 0 ? w.reset_times : w.step_times).add(t - w.sent - (unwatched_ - w.unwatched_at));
  // Non-zero from the first restart of a silent simulator until it answers, so the log gives the
  // whole outage rather than the last attempt.
  if (w.stalled_since > 0.0) {
    flog_->info("Simulator {} answers again, {} s after the watchdog first started it again", sim_id,
                fixed(t - w.stalled_since, 1));
    w.stalled_since = 0.0;
  }
  w.answered = true;
  // From here the wait is the skill node's, so the clock starts again; `sent` keeps the moment of
  // the command.
  w.since = t;
  w.unwatched_at = unwatched_;
  w.bound = floor_bound();  // it answers again: back to the first bound
}

// Looks for simulators that have waited past their bound and gives them more time, the same step
// again or a fresh reset. They are collected first and handled after, because sending a command
// writes to the watch entries being read here.
void RollhouseEventBase::check_stalled_sims() {
  const double t = now();
  const auto waited = [&](const SimWatch& w) { return t - w.since - (unwatched_ - w.unwatched_at); };
  std::vector<std::string> stalled;
  for (const auto& [sim_id, w] : sim_watch_) {
    if (restarts_due_.count(sim_id)) continue;  // a restart backing off is on its way
    // An entry without an episode was made by a probe and has no command to wait for.
    if (!w.episode_id.empty() && waited(w) > bound_of(w)) stalled.push_back(sim_id);
  }
  for (const auto& sim_id : stalled) {
    SimWatch& w = sim_watch_[sim_id];
    const double waited_s = waited(w);
    const double bound = bound_of(w);
    // Its speed is not known yet: more time, not a reset. A step command is
    // sent again on the way (a simulator past that step passes over it).
    if (!times_waited_on(w) && (w.answered || w.step >= 0) && bound < episode_timeout) {
      // Starting from 10 s, successive looks allow 20, 40, 80 s and so on, up to the episode
      // time-out.
      w.bound = std::min(bound * 2.0, episode_timeout);
      const std::string what = w.answered ? "no next command after its answer to" : "no answer to";
      _warn_reply_once("watch\n" + sim_id + "\n" + (w.answered ? "turn" : "step"),
                       fmt::format("Simulator {} has had {} its command '{}' of episode {} for {} s; its answer "
                                   "times are not known yet, waiting up to {} s{}",
                                   sim_id, what, w.command, w.episode_id, fixed(waited_s, 1), fixed(w.bound, 1),
                                   w.answered ? "" : " and sending the command again"));
      if (!w.answered) {
        // A copy, because the call below writes to this very entry through watch_command while its
        // arguments would still refer into it.
        const SimWatch kept = w;
        ++resent_sim_commands_;
        _forward_action_to_sim(sim_id, kept.episode_id, kept.step, kept.action);
        SimWatch& again = sim_watch_[sim_id];
        // The repeat must not restart the wait: with the old times put back, the silence is
        // counted from the first sending, and the answer is measured from there too. The bound is
        // put back along with them.
        again.since = kept.since;
        again.sent = kept.sent;
        again.unwatched_at = kept.unwatched_at;
        again.bound = kept.bound;
      }
      continue;
    }
    if (w.answered)
      flog_->warn("Simulator {} answered its command '{}' of episode {} but has had no next command for {} s (the "
                  "skill node sent no step result for it; bound {} s); starting it again with a fresh reset",
                  sim_id, w.command, w.episode_id, fixed(waited_s, 1), fixed(bound, 1));
    else
      flog_->warn("Simulator {} has had no answer to its command '{}' of episode {} for {} s (bound {} s); starting "
                  "it again with a fresh reset",
                  sim_id, w.command, w.episode_id, fixed(waited_s, 1), fixed(bound, 1));
    // Set at the first restart alone; further restarts leave it, so the length of the silence is
    // not cut short.
    if (!w.answered && w.stalled_since <= 0.0) w.stalled_since = t;
    ++stalled_sim_restarts_;
    {
      Guard hold(episode_lock);
      // Closed without being counted. The set of stalled episodes keeps it apart from those that
      // ended by themselves.
      if (Trailbook* episode = find_episode(w.episode_id); episode && !episode->is_complete) {
        episode->mark_complete();
        stalled_episodes_.insert(w.episode_id);
      }
    }
    // One that does not answer the reset either (a node gone) is tried
    // again less and less often; its next answer brings the bound back.
    const double next_bound =
        w.answered ? floor_bound() : std::min(w.bound * 2.0, std::min(floor_bound() * kSilentBackoffMost, episode_timeout));
    // Remembered before the reset replaces the watch's episode and times. watch_answer uses them
    // to time an answer that comes after all; a reset and a step are kept apart because their
    // times go into different windows.
    if (!w.answered) {
      w.given_up_episode = w.episode_id;
      w.given_up_reset = w.step < 0;
      w.given_up_sent = w.sent;
      w.given_up_unwatched_at = w.unwatched_at;
    }
    w.answered = false;  // the reset is no next command of the skill node's
    send_reset_to_sim(sim_id);
    // With a floor of 10 s a silent simulator's stored bound goes 10, 20, 40, 80 s and stays at
    // eight floors, or at episode_timeout if that is lower. If the skill node was the silent one,
    // the bound returns to the floor.
    sim_watch_[sim_id].bound = next_bound;
  }
}

// Statistics.

void RollhouseEventBase::_track_episode_completion(const Trailbook& episode) {
  // Reward and length are read from the record before training_lock is taken, which keeps the
  // locked part short.
  const double reward = episode_reward(episode);
  const int64_t length = episode.get_step_count();
  // end_episode can arrive here with training_lock already held by _handle_complete_step, so this
  // lock too has to let the same thread in twice.
  Guard hold(training_lock);
  // Reward and length are added together under one lock, so both lists have the same number of
  // entries, and summarize can rely on neither being empty when the other is not.
  current_epoch_rewards.push_back(reward);
  current_epoch_lengths.push_back(length);
  ++completed_episodes_count;
  rlog_->debug("Episode completed: length={}, reward={}", length, fixed(reward, 2));
}

namespace {

struct Summary {
  double mean = 0, min = 0, max = 0, std = 0, mean_len = 0;
  int64_t min_len = 0, max_len = 0;
};

// Neither list may be empty: the minimum of nothing must not be read, and the means would divide
// by zero. The callers test for this, or, in benchmark, demand at least one episode.
Summary summarize(const std::vector<double>& rewards, const std::vector<int64_t>& lengths) {
  Summary s;
  const double n = static_cast<double>(rewards.size());
  s.min = *std::min_element(rewards.begin(), rewards.end());
  s.max = *std::max_element(rewards.begin(), rewards.end());
  for (double r : rewards) s.mean += r;
  s.mean /= n;
  // The spread divides by n, not n - 1: rewards 1 and 3 have mean 2 and deviation 1. A single
  // reward leaves it at 0.
  if (rewards.size() >= 2) {
    double var = 0;
    for (double r : rewards) var += (r - s.mean) * (r - s.mean);
    s.std = std::sqrt(var / n);
  }
  for (int64_t l : lengths) s.mean_len += static_cast<double>(l);
  s.mean_len /= static_cast<double>(lengths.size());
  s.min_len = *std::min_element(lengths.begin(), lengths.end());
  s.max_len = *std::max_element(lengths.begin(), lengths.end());
  return s;
}

}  // namespace

// Closes the epoch: it summarizes what was gathered, adds the record to the history and empties
// the lists. A second call straight after returns zeros and adds nothing, so use
// get_training_stats to look without closing.
Value RollhouseEventBase::compute_epoch_stats() {
  Guard hold(training_lock);
  if (current_epoch_rewards.empty())
    return Value::dict({{"episodes_completed", 0},
                        {"mean_reward", 0.0},
                        {"min_reward", 0.0},
                        {"max_reward", 0.0},
                        {"std_reward", 0.0},
                        {"mean_episode_length", 0.0},
                        {"min_episode_length", 0},
                        {"max_episode_length", 0}});
  const Summary s = summarize(current_epoch_rewards, current_epoch_lengths);
  Value record = Value::dict({{"episodes_completed", static_cast<int64_t>(current_epoch_rewards.size())},
                              {"mean_reward", s.mean},
                              {"min_reward", s.min},
                              {"max_reward", s.max},
                              {"std_reward", s.std},
                              {"mean_episode_length", s.mean_len},
                              {"min_episode_length", s.min_len},
                              {"max_episode_length", s.max_len}});
  epoch_stats.push_back(record);
  // Cleared under the same lock that covered the summary, so an episode ending on another thread
  // falls into this epoch or the next and is not lost between them.
  current_epoch_rewards.clear();
  current_epoch_lengths.clear();
  return record;
}

// Summarizes the given records without touching the epoch lists or taking a lock itself. The
// caller keeps the pointers valid while it runs.
Value RollhouseEventBase::_compute_episode_stats_for_episodes(const std::vector<Trailbook*>& list) {
  if (list.empty())
    return Value::dict({{"episodes_in_cycle", 0},
                        {"mean_reward", 0.0},
                        {"min_reward", 0.0},
                        {"max_reward", 0.0},
                        {"mean_episode_length", 0.0},
                        {"min_episode_length", 0},
                        {"max_episode_length", 0}});
  // Rewards as 32-bit floats, as the record format keeps them.
  std::vector<float> rewards;
  std::vector<int32_t> lengths;
  for (const Trailbook* e : list) {
    rewards.push_back(static_cast<float>(episode_reward(*e)));
    lengths.push_back(static_cast<int32_t>(e->get_step_count()));
  }
  // The reward sum is kept in 32 bits as well, so the mean is rounded as the stored rewards are.
  // Lengths are summed in 64 bits, and their mean is computed in double.
  float sum = 0.0f;
  for (float r : rewards) sum += r;
  int64_t len_sum = 0;
  for (int32_t l : lengths) len_sum += l;
  const float mean = sum / static_cast<float>(rewards.size());
  return Value::dict({{"episodes_in_cycle", static_cast<int64_t>(list.size())},
                      {"mean_reward", static_cast<double>(mean)},
                      {"min_reward", static_cast<double>(*std::min_element(rewards.begin(), rewards.end()))},
                      {"max_reward", static_cast<double>(*std::max_element(rewards.begin(), rewards.end()))},
                      {"mean_episode_length", static_cast<double>(len_sum) / static_cast<double>(lengths.size())},
                      {"min_episode_length", static_cast<int64_t>(*std::min_element(lengths.begin(), lengths.end()))},
                      {"max_episode_length", static_cast<int64_t>(*std::max_element(lengths.begin(), lengths.end()))}});
}

// A reading that changes nothing: the running epoch is summarized in place and stays open. An
// epoch without finished episodes yields an empty map.
Value RollhouseEventBase::get_training_stats() const {
  Guard hold(training_lock);
  Value current = Value::dict();
  if (!current_epoch_rewards.empty()) {
    const Summary s = summarize(current_epoch_rewards, current_epoch_lengths);
    current = Value::dict({{"episodes_in_epoch", static_cast<int64_t>(current_epoch_rewards.size())},
                           {"mean_reward", s.mean},
                           {"min_reward", s.min},
                           {"max_reward", s.max},
                           {"mean_episode_length", s.mean_len}});
  }
  Value history = Value::list();
  // The newest ten epochs: with 13 recorded, `first` is 3 and entries 3 to 12 are returned.
  // "epochs_completed" still gives the full count, and the training cycles are not shortened.
  const size_t first = epoch_stats.size() > 10 ? epoch_stats.size() - 10 : 0;
  for (size_t i = first; i < epoch_stats.size(); ++i) history.as_list().push_back(epoch_stats[i]);
  Value cycles = Value::list();
  for (const auto& c : training_cycle_results) cycles.as_list().push_back(c);
  return Value::dict({{"total_completed_episodes", completed_episodes_count},
                      {"training_samples_collected", training_samples_collected},
                      {"total_steps_collected", total_steps_collected},
                      {"epochs_completed", static_cast<int64_t>(epoch_stats.size())},
                      {"training_cycles_completed", static_cast<int64_t>(training_cycle_results.size())},
                      {"current_epoch", current},
                      {"epoch_history", history},
                      {"training_cycle_results", cycles}});
}

// Builds the lines without logging them, so they can be printed or used elsewhere. A record that
// is not a map throws instead of giving a broken row.
std::vector<std::string> RollhouseEventBase::training_cycle_table() const {
  Guard hold(training_lock);
  std::vector<std::string> lines;
  if (training_cycle_results.empty()) {
    lines.emplace_back("Training Cycle Summary: no cycles recorded");
    return lines;
  }
  const std::string eq(100, '='), dash(100, '-');
  lines.push_back(eq);
  lines.emplace_back("Training Cycle Summary");
  lines.push_back(eq);
  // The widths 5, 8, 8, 8 and 7 are repeated in the row code below; a change here needs the same
  // change there to keep the columns aligned.
  lines.push_back(right("Cycle", 5) + " | " + right("Episodes", 8) + " | " + right("Mean Rew", 8) + " | " +
                  right("Mean Len", 8) + " | " + right("Samples", 7));
  lines.push_back(dash);
  for (const auto& record : training_cycle_results) {
    if (!record.is_dict()) throw zorvan_core::TypeError("a training cycle record must be a map");
    const Value* cycle_stats = record.find("cycle_episode_stats");
    // Without statistics of its own, or with an empty map, a cycle is shown with those of its
    // epoch. Those name the episode count "episodes_completed" instead of "episodes_in_cycle",
    // hence the second lookup.
    Value stats = cycle_stats && cycle_stats->truthy() ? *cycle_stats : record.get("epoch_stats", Value::dict());
    if (!stats.is_dict()) throw zorvan_core::TypeError("training cycle statistics must be a map");
    const Value* episodes_v = stats.find("episodes_in_cycle");
    if (!episodes_v) episodes_v = stats.find("episodes_completed");
    const Value* cycle = record.find("cycle");
    const Value* samples = record.find("samples_trained");
    lines.push_back(right(cycle ? zorvan_core::py_str(*cycle) : "?", 5) + " | " +
                    right(episodes_v ? zorvan_core::py_str(*episodes_v) : "0", 8) + " | " +
                    right(fixed(stats.get("mean_reward", Value(0.0)).as_double(), 2), 8) + " | " +
                    right(fixed(stats.get("mean_episode_length", Value(0.0)).as_double(), 1), 8) + " | " +
                    right(samples ? zorvan_core::py_str(*samples) : "?", 7));
  }
  lines.push_back(eq);
  return lines;
}

void RollhouseEventBase::print_training_cycle_results() const {
  // The table is complete before the first line is logged, so training_lock is not held while
  // logging.
  for (const auto& line : training_cycle_table()) rlog_->info("{}", line);
}

void RollhouseEventBase::log_epoch_stats(int64_t epoch_num) {
  // Logging an epoch also ends it, because compute_epoch_stats empties the lists. Call it once per
  // epoch.
  const Value stats = compute_epoch_stats();
  if (stats.at("episodes_completed").as_int() > 0) {
    rlog_->info("[Epoch {}] Episodes: {} | Reward: mean={}, min={}, max={} | Length: mean={}", epoch_num,
                stats.at("episodes_completed").as_int(), fixed(stats.at("mean_reward").as_double(), 2),
                fixed(stats.at("min_reward").as_double(), 2), fixed(stats.at("max_reward").as_double(), 2),
                fixed(stats.at("mean_episode_length").as_double(), 1));
  } else {
    rlog_->debug("[Epoch {}] No completed episodes", epoch_num);
  }
}

// A snapshot for reports. episode_lock is held throughout; batch_lock and training_lock are each
// taken inside it and released again, not nested in one another. Step completion takes them under
// episode_lock in the same way.
Value RollhouseEventBase::get_episode_stats() const {
  Guard episodes_hold(episode_lock);
  // Kept above zero so that the rate below can divide by it even in the first instant.
  const double elapsed = std::max(1e-6, now() - _training_started_ts);
  Value ids = Value::list();
  Value details = Value::dict();
  for (const auto& [id, e] : episodes) {
    ids.as_list().push_back(Value(id));
    details.as_dict().set(id, Value::dict({{"step_count", e->get_step_count()},
                                           {"created_at", e->created_at},
                                           {"last_updated", e->last_updated},
                                           {"is_complete", e->is_complete}}));
  }
  Value batch;
  {
    Guard batch_hold(batch_lock);
    Value paused = Value::list();
    for (const auto& p : paused_episodes) paused.as_list().push_back(Value(p));
    Value acked = Value::list();
    for (const auto& n : acknowledged_inference_nodes) acked.as_list().push_back(Value(n));
    batch = Value::dict({{"current_batch_steps", current_batch_steps},
                         {"batch_size", batch_size},
                         {"paused_episodes", paused},
                         {"acknowledged_nodes", acked}});
  }
  Value throughput, ppo;
  if (enable_ppo_training) {
    Guard training_hold(training_lock);
    throughput = Value::dict({{"total_steps", total_steps_collected},
                              {"steps_per_second", static_cast<double>(total_steps_collected) / elapsed}});
    ppo = Value::dict({{"enabled", true},
                       {"training_samples_collected", training_samples_collected},
                       {"ppo_training_samples", ppo_training_samples},
                       {"samples_remaining", std::max<int64_t>(0, ppo_training_samples - training_samples_collected)},
                       {"algorithm_initialized", ppo_algorithm != nullptr},
                       {"ppo_updates_completed", static_cast<int64_t>(training_cycle_results.size())},
                       {"latest_checkpoint_path",
                        _latest_checkpoint_path ? Value(*_latest_checkpoint_path) : Value()}});
  } else {
    Guard training_hold(training_lock);
    throughput = Value::dict({{"total_steps", total_steps_collected},
                              {"steps_per_second", static_cast<double>(total_steps_collected) / elapsed}});
    ppo = Value::dict({{"enabled", false}, {"reason", "PPO training disabled or Ray RLlib not available"}});
  }
  return Value::dict({{"total_episodes", static_cast<int64_t>(episodes.size())},
                      {"episode_ids", ids},
                      {"episode_details", details},
                      {"batch_stats", batch},
                      {"throughput", throughput},
                      {"ppo_training_stats", ppo}});
}

}  // namespace zorvan_train::v2

namespace zorvan_train::v2 {

namespace {

// A map's values (each as an array of at least one dimension) concatenated,
// a list as it is, anything else as an array: float32, one dimension.
zorvan_core::NdArray observation_vector(const Value& obs) {
  // Values are appended in the map's iteration order, and that order decides which input of the
  // policy they reach: "a": 1 followed by "b": [2, 3] gives 1, 2, 3 with shape {3}.
  std::vector<float> out;
  auto append = [&](const Value& v) {
    for (double d : zorvan_core::array_from_value(v, zorvan_core::DType::Float64).to_doubles())
      out.push_back(static_cast<float>(d));
  };
  if (obs.is_dict())
    for (const auto& [k, v] : obs.as_dict()) append(v);
  else
    append(obs);
  return zorvan_core::NdArray::from_vector(out, {static_cast<int64_t>(out.size())});
}

Value action_record(const Value& action) {
  // A bool is recorded as a number, and an array of one element as a plain integer, so that
  // discrete actions look the same in the report whichever form the policy returned.
  if (action.is_int() || action.is_bool()) return Value(action.as_int());
  if (action.is_array() && action.as_array().size() == 1) return Value(action.as_array().get_int(0));
  return action;
}

}  // namespace

Value RollhouseEventBase::benchmark(zorvan_core::sim::SimClient& sim_client, int64_t num_episodes,
                                    int64_t max_steps_per_episode, bool explore,
                                    const std::optional<std::vector<std::string>>& sensor_names,
                                    zorvan_core::SkillTeacher* teacher) {
  // The pointer is copied under the lock and used without it. The copy keeps the algorithm alive
  // for the whole run, and training_lock is not held while simulator episodes are played.
  zorvan_rl::AlgorithmPtr algorithm;
  {
    Guard hold(training_lock);
    algorithm = ppo_algorithm;
  }
  if (!algorithm) throw zorvan_core::Error("PPO algorithm not initialized. Call initialize and train first.");
  // Zero episodes would leave the lists empty, which summarize cannot take.
  if (num_episodes < 1) throw zorvan_core::ValueError("num_episodes must be at least 1, got " + std::to_string(num_episodes));
  zorvan_rl::PolicyPtr policy = algorithm->get_policy();
  Value rewards = Value::list(), lengths = Value::list(), details = Value::list();
  std::vector<double> totals;
  std::vector<int64_t> counts;
  for (int64_t episode = 0; episode < num_episodes; ++episode) {
    Value obs = sim_client.reset().sensors;
    double total = 0.0;
    int64_t steps = 0;
    std::vector<Value> records;
    bool done = false;
    // Ends on termination, on truncation or at the step limit. A limit of 0 or less plays no step
    // and records an episode of length 0 with reward 0.
    while (!done && steps < max_steps_per_episode) {
      Value action = policy->compute_single_action(Value(observation_vector(obs)), explore).action;
      auto result = sim_client.step(action);
      obs = result.sensors;
      double reward;
      // The teacher needs names to find its sensors by, so without both the simulator's own reward
      // is used.
      if (teacher && sensor_names) {
        Value sensors = Value::dict();
        // The observation as the list its iteration yields: a map's values,
        // a sequence as it is, an array's elements.
        const Value items = [&] {
          Value l = Value::list();
          if (obs.is_dict()) {
            for (const auto& [k, v] : obs.as_dict()) l.as_list().push_back(v);
          } else if (obs.is_sequence()) {
            return obs;
          } else if (obs.is_array()) {
            const auto& a = obs.as_array();
            for (int64_t i = 0; i < a.size(); ++i) l.as_list().push_back(Value(a.get(i)));
          } else {
            return Value();
          }
          return l;
        }();
        // Names and values are paired by position up to the shorter of the two: three names and
        // two values give two sensors. An observation of another kind gives null items and so an
        // empty map.
        const size_t n = std::min(sensor_names->size(), items.is_null() ? size_t(0) : items.items().size());
        for (size_t i = 0; i < n; ++i) sensors.as_dict().set((*sensor_names)[i], items.items()[i]);
        // The teacher sees the sensors from after the step, since `obs` was replaced above,
        // together with the action that led to them and the simulator's reward.
        reward = teacher->compute_reward(sensors, action, result.reward);
      } else {
        reward = Trailbook::_reward_to_float(Value(result.reward));
      }
      total += reward;
      ++steps;
      // `steps` has been increased already, so the records count from 1. "done" tells of
      // termination alone: an episode cut off by truncation or by the limit ends with a record
      // that says false.
      records.push_back(Value::dict(
          {{"step", steps}, {"action", action_record(action)}, {"reward", reward}, {"done", result.terminated}}));
      done = result.terminated || result.truncated;
    }
    totals.push_back(total);
    counts.push_back(steps);
    rewards.as_list().push_back(Value(total));
    lengths.as_list().push_back(Value(steps));
    Value last = Value::list();
    // The report keeps the last ten steps: of 25 records it takes those at index 15 to 24, and a
    // shorter episode is kept whole. The totals cover the full episode either way.
    for (size_t i = records.size() > 10 ? records.size() - 10 : 0; i < records.size(); ++i)
      last.as_list().push_back(records[i]);
    details.as_list().push_back(
        Value::dict({{"episode", episode}, {"total_reward", total}, {"length", steps}, {"steps", last}}));
    rlog_->debug("[Benchmark] Episode {}/{}: reward={}, length={}", episode + 1, num_episodes, fixed(total, 2), steps);
  }
  const Summary s = summarize(totals, counts);
  Value result = Value::dict({{"episode_rewards", rewards}, {"episode_lengths", lengths}, {"episode_details", details}});
  result.as_dict().set("stats", Value::dict({{"mean_reward", s.mean},
                                             {"min_reward", s.min},
                                             {"max_reward", s.max},
                                             {"std_reward", s.std},
                                             {"mean_length", s.mean_len},
                                             {"min_length", s.min_len},
                                             {"max_length", s.max_len}}));
  rlog_->info("[Benchmark Complete] Episodes: {} | Mean Reward: {} | Mean Length: {}", num_episodes, fixed(s.mean, 2),
              fixed(s.mean_len, 1));
  return result;
}

}  // namespace zorvan_train::v2
