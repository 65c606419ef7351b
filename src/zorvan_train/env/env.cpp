/*
 * Runs a single-agent training episode: it turns the trainer's action into a simulator step, and
 * the simulator's reading into an observation, a reward and end flags. Construction gets the
 * simulator's address from the network manager, opens a client, takes over its spaces, builds the
 * skill's processor and sets the first scenario. A reset readies the simulator, lets older sibling
 * skills play first if the skill needs it, and stores the reading that the next step starts from.
 * A failed connection is remembered and repaired at the following reset. Closing hands the
 * simulator back to the pool.
 */
#include "zorvan_train/env/env.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <iostream>
#include <typeinfo>
#include <tuple>

#include "zorvan_core/errors.h"
#include "zorvan_core/historian.h"
#include "zorvan_core/init_guard.h"
#include "zorvan_core/json.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_core/redact.h"
#include "zorvan_core/space_utils.h"
#include "zorvan_train/knackmills/knackhelm.h"
#include "zorvan_train/knackmills/knackmills.h"

namespace zorvan_train::env {

using zorvan_core::Error;
using zorvan_core::List;
using zorvan_core::NdArray;
using zorvan_core::network::NetworkMgr;
using zorvan_core::network::SimStatus;
using knackmills::Knackhelm;
using knackmills::Knackmill;
using knackmills::Knackroot;

const zorvan_core::Logger& env_logger() { return zorvan_core::module_logger<"zorvan_train.env.env">(); }

namespace {

const zorvan_core::Logger& log() { return env_logger(); }

// Event data is built only while the historian has a sink. Building it may
// touch user values; a failure there costs the event, never the operation.
template <typename Build>
void emit(std::string_view category, std::string_view category_sub, Build&& build) noexcept {
  // The builder is forwarded uncalled, so the calls below can copy whole readings into their
  // events without that cost when nobody listens.
  zorvan_core::emit_telemetry(category, category_sub, std::forward<Build>(build), zorvan_core::TelemetryGuard(log()));
}

const std::string LIFECYCLE = "env-lifecycle";
const std::string STEP = "env-step";

Value text_or_null(const SpacePtr& space) { return space ? Value(space->to_string()) : Value(); }

Value skill_name_of(const SkillPtr& skill) { return skill ? Value(skill->get_name()) : Value(); }
Value skill_type_of(const SkillPtr& skill) { return skill ? Value(skill->type_name()) : Value(); }

// Null without a scenario, its JSON text normally, and its bare name when the JSON cannot be made,
// so the reset event still tells which scenario was set.
Value scenario_text(const std::optional<Scenario>& scenario) {
  if (!scenario) return Value();
  try {
    return Value(zorvan_core::json_dumps(scenario->to_json()));
  } catch (const std::exception&) {
    return Value(scenario->get_name());
  }
}

// The configuration record as text, secrets masked (they stay out of error
// texts and logs).
std::string record_text(const ClientConfig& record) {
  try {
    return zorvan_core::py_repr(zorvan_core::redact_secrets(record.to_value()));
  } catch (const std::exception& e) {
    // This text is built while another error is being composed, so a failure here becomes part of
    // the text instead of replacing that error.
    return std::string("<ClientConfig: ") + e.what() + ">";
  }
}

// The trace of a failed warm-up attempt, on standard output as the
// warm-up's own report beside the warning line.
void print_warmup_trace(const std::exception& e, const std::string& skill, int attempt) {
  std::cout << "Traceback (most recent call last):\n  warm-up attempt " << attempt << " of skill '" << skill
            << "'\n" << zorvan_core::short_type_name(typeid(e)) << ": " << e.what() << std::endl;
}

// The text of a value, or "None".
std::string value_text(const Value& v) { return v.is_null() ? std::string("None") : zorvan_core::py_str(v); }

// A null skill gives false, because dynamic_cast of a null pointer is null; the constructor event
// relies on that, as it runs before the skill is checked.
bool is_selector(const SkillPtr& skill) {
  return dynamic_cast<const zorvan_core::SkillSelector*>(skill.get()) != nullptr;
}

// The success and termination verdicts of an older sibling on a reading:
// a learned kind's own step, or a controller's verdicts on the agent-level
// sensors.
std::pair<bool, bool> warmup_verdicts(Knackroot& prior, const AgentPtr& agent, const Value& reading,
                                      bool sim_terminated, bool sim_truncated, const Value& info,
                                      const Value& previous_action) {
  // A learned kind judges through its full step. The reward handed in is 0.0 because only the two
  // verdicts are read from the result.
  if (auto* learned = dynamic_cast<Knackmill*>(&prior)) {
    auto r = learned->step(reading, 0.0, sim_terminated, sim_truncated, info, previous_action);
    return {r.teacher_success, r.teacher_terminated};
  }
  if (auto* helm = dynamic_cast<Knackhelm*>(&prior)) {
    Value success = helm->compute_success_criteria(reading, previous_action);
    Value terminated = helm->compute_termination(reading, previous_action);
    // The processor's own verdicts come first. Each one that is null is filled from the controller
    // on its own, so a processor that judges only success keeps that answer and takes just the
    // termination from the controller.
    if (success.is_null() || terminated.is_null()) {
      const auto& controller = helm->get_controller();
      if (!controller)
        throw Error("skill '" + prior.get_skill_name() + "' has no controller to judge its warm-up");
      // The controller judges agent-level sensors, so the raw reading is converted with the
      // sibling's own sensor space and perceptors first.
      Value zorvan_obs(zorvan_core::space_utils::convert_sim_sensors_to_zorvan_sensors(
          reading, helm->get_sim_sensor_space(), agent->sensors(), helm->get_perceptors()));
      if (success.is_null()) success = Value(controller->compute_success_criteria(zorvan_obs, previous_action));
      if (terminated.is_null()) terminated = Value(controller->compute_termination(zorvan_obs, previous_action));
    }
    return {success.truthy(), terminated.truthy()};
  }
  throw zorvan_core::NotImplementedError("skill '" + prior.get_skill_name() + "' (" + prior.type_name() +
                                         ") cannot play in a warm-up");
}

// Formats one element the way NumPy prints it inside an array.
std::string element_text(const NdArray& a, int64_t i) {
  switch (a.dtype()) {
    case zorvan_core::DType::Bool:
      return a.get(i) != 0.0 ? "True" : "False";
    case zorvan_core::DType::Float32:
    case zorvan_core::DType::Float64: {
      // The element is printed as an array of one and the brackets are cut off: "[1.5]" becomes
      // "1.5". That leaves the float formatting to numpy_str.
      NdArray one = NdArray::full(a.dtype(), {1}, a.get(i));
      std::string s = zorvan_core::numpy_str(one);
      return s.size() >= 2 ? s.substr(1, s.size() - 2) : s;
    }
    default:
      return std::to_string(a.get_int(i));
  }
}

// Writes one axis of the array and calls itself for the next. `next` is the running index into the
// flat item list, shared by all levels, so the items must be in row-major order. Shape {2,2} with
// 1, 2, 3, 10 has width 2 and gives "[[ 1, 2]," and, on the next line, " [ 3,10]]".
void append_block(std::string& out, const std::vector<std::string>& items, size_t width, const zorvan_core::Shape& shape,
                  size_t axis, int64_t& next) {
  out += '[';
  const int64_t n = shape[axis];
  const bool innermost = axis + 1 == shape.size();
  for (int64_t k = 0; k < n; ++k) {
    if (k > 0) {
      out += ',';
      if (!innermost) {
        // Blocks are set apart by one line break for each axis below this one and indented to the
        // depth of their opening bracket. For shape {2,2,2} the outer blocks are two breaks and
        // one space apart, the rows inside them one break and two spaces.
        out.append(shape.size() - 1 - axis, '\n');
        out.append(axis + 1, ' ');
      }
    }
    if (innermost) {
      const std::string& item = items[static_cast<size_t>(next++)];
      // The padding cannot go below zero, since width is the longest item's length as array_text
      // measured it.
      out.append(width - item.size(), ' ');
      out += item;
    } else {
      append_block(out, items, width, shape, axis + 1, next);
    }
  }
  out += ']';
}

}  // namespace

// ---------------------------------------------------------------- free functions

int64_t next_success_count(int64_t counter, bool success, bool terminated) {
  // Success wins over termination here: a counter of 3 with both flags set becomes 4.
  // next_env_success_count decides that case the other way.
  if (success) return counter + 1;
  if (terminated) return counter > 1 ? counter - 1 : 0;
  return counter;
}

// Termination wins here: 3 becomes 4 on a plain success, but 2 when the same step also terminates.
// The count stops at zero, so 1 and 0 both give 0 on a termination.
int64_t next_env_success_count(int64_t counter, bool success, bool terminated) {
  if (success && !terminated) ++counter;
  if (terminated) counter = counter > 1 ? counter - 1 : 0;
  return counter;
}

// Tells whether the older siblings are past the flows this scenario uses. It is false as soon as a
// sibling still in training has one of the flow ids in a scenario up to and including its current
// one. With current index 1, a flow id in scenario 0 or 1 fails the check. Without a scenario or
// flow ids there is nothing to compare and it is true.
bool warm_up_scenario_flow_check(const std::optional<Scenario>& scenario, const std::vector<SkillPtr>& prior_skills) {
  if (!scenario || scenario->get_flow_ids().empty()) return true;
  for (const auto& flow_id : scenario->flow_ids) {
    for (const auto& prior : prior_skills) {
      // Siblings that finished training, and below those without a current scenario, cannot fail
      // the check.
      if (!prior || prior->done_training()) continue;
      const auto current = prior->get_scenarios_current_idx();
      if (!current) continue;
      const auto& scenarios = prior->get_scenarios();
      for (size_t pos = 0; pos < scenarios.size() && static_cast<int64_t>(pos) <= *current; ++pos) {
        const auto& ids = scenarios[pos].get_flow_ids();
        if (std::find(ids.begin(), ids.end(), flow_id) != ids.end()) return false;
      }
    }
  }
  return true;
}

// Gives array readings the shape their space declares, going down through dict and tuple spaces.
// Values are never altered or dropped: whatever does not fit comes back as it was, so that a later
// containment check can judge it.
Value reshape_to_space(const SpacePtr& space, Value reading) {
  if (!space) return reading;
  switch (space->kind()) {
    case zorvan_core::SpaceKind::Box: {
      if (!reading.is_array()) return reading;
      const auto& box = static_cast<const zorvan_core::Box&>(*space);
      const NdArray& a = reading.as_array();
      // Only the shape may differ, not the number of elements: a flat reading of 4 fits a {2,2}
      // box and is reshaped, while a reading of 5 is left alone.
      if (a.shape() == box.shape() || a.size() != box.low().size()) return reading;
      return Value(a.reshape(box.shape()));
    }
    case zorvan_core::SpaceKind::Dict: {
      if (!reading.is_dict()) return reading;
      const auto& dict = static_cast<const zorvan_core::DictSpace&>(*space);
      // Keys the space does not know stay in the reading untouched, and keys missing from the
      // reading are not added.
      for (auto& [key, value] : reading.as_dict())
        if (auto part = dict.get(key)) value = reshape_to_space(part, std::move(value));
      return reading;
    }
    case zorvan_core::SpaceKind::Tuple: {
      if (!reading.is_sequence()) return reading;
      const auto& parts = static_cast<const zorvan_core::TupleSpace&>(*space).spaces();
      auto& items = reading.items();
      // Entries beyond the shorter of the two lists are left as they are.
      for (size_t i = 0; i < items.size() && i < parts.size(); ++i)
        items[i] = reshape_to_space(parts[i], std::move(items[i]));
      return reading;
    }
    default:
      return reading;
  }
}

// Gives the array as comma-separated nested lists with every item padded to one common width. All
// items are formatted before any is written, because the width is known only after the longest has
// been seen.
std::string array_text(const NdArray& array) {
  const int64_t n = array.size();
  // An array without axes has no brackets to write, and append_block needs at least one axis to
  // read its length from.
  if (array.ndim() == 0) return n == 1 ? element_text(array, 0) : "[]";
  std::vector<std::string> items;
  items.reserve(static_cast<size_t>(n));
  size_t width = 0;
  for (int64_t i = 0; i < n; ++i) {
    items.push_back(element_text(array, i));
    width = std::max(width, items.back().size());
  }
  std::string out;
  out.reserve(static_cast<size_t>(n) * (width + 1) + 16);
  int64_t next = 0;
  append_block(out, items, width, array.shape(), 0, next);
  return out;
}

// ---------------------------------------------------------------- construction

ZorvanEnv::ZorvanEnv(std::string run_id, NetworkMgrHandle network_mgr_actor, std::optional<std::string> sim_id,
                     ClientConfigPtr worldspec_zorvan) {
  // These checks come before anything is taken over, so a refusal here leaves no simulator or
  // client to release.
  if (!network_mgr_actor.valid()) throw Error("network_mgr_actor is required");
  if (!sim_id) throw Error("sim_id is required");
  if (!worldspec_zorvan) throw Error("worldspec_zorvan is required");

  // The handle and the simulator id must be stored before the try block:
  // release_after_failed_construction uses both to hand the simulator back.
  network_mgr_actor_ = std::move(network_mgr_actor);
  sim_id_ = std::move(*sim_id);
  run_id_ = std::move(run_id);

  try {
    // Environments run inside the trainer's process here, so a configuration
    // that names no sink leaves the historian as the process set it up
    // instead of switching a running sink off.
    const std::string& moniker = worldspec_zorvan->historian_moniker;
    if (!moniker.empty() && moniker != "none")
      zorvan_core::telemetry_historian().enable(
          zorvan_core::HistorianConfig{run_id_, moniker, worldspec_zorvan->historian_topic, TELEMETRY_SOURCE});

    // The parameter is empty from here on; later code must go through the member.
    worldspec_zorvan_ = std::move(worldspec_zorvan);
    agent_ = worldspec_zorvan_->agent;
    skill_ = worldspec_zorvan_->skill;
    validate_env_ = worldspec_zorvan_->validate_env;

    emit(LIFECYCLE, "constructor", [&] {
      List sensors, perceptors, groups;
      // Agent and skill may still be absent at this point, since _create_client refuses them only
      // later. The event then carries empty lists and nulls.
      if (agent_) {
        for (const auto& s : agent_->sensors()) sensors.emplace_back(s->name());
        for (const auto& p : agent_->perceptors()) perceptors.emplace_back(p->get_name());
        for (const auto& g : agent_->skill_groups())
          groups.emplace_back("[" + g.get_first_skill()->get_name() + ", " + g.get_second_skill()->get_name() + "]");
      }
      const auto& ws = *worldspec_zorvan_;
      return Value::dict({{"sim_id", sim_id_},
                          {"run_id", run_id_},
                          {"skill_name", skill_name_of(skill_)},
                          {"skill_type", skill_type_of(skill_)},
                          {"is_selector", is_selector(skill_)},
                          {"is_remote", skill_ ? Value(skill_->is_remote()) : Value()},
                          {"validate_env", validate_env_},
                          {"agent_name", agent_ && agent_->get_id() ? Value(*agent_->get_id()) : Value()},
                          {"agent_sensors", Value(std::move(sensors))},
                          {"agent_perceptors", Value(std::move(perceptors))},
                          {"agent_skill_groups", Value(std::move(groups))},
                          {"config_id", ws.id},
                          {"max_steps", ws.max_steps ? Value(*ws.max_steps) : Value()}});
    });

    init();
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so the simulator has to
    // be given back here before the error goes on.
    release_after_failed_construction();
    throw;
  }
}

ZorvanEnv::~ZorvanEnv() {
  // Only an environment its owner never closed: handing the simulator back
  // a second time could free it under the environment it went to next.
  if (closed_) return;
  try {
    // The call names the class because a destructor no longer reaches overrides in derived
    // classes. Failures are only logged: an exception leaving a destructor would end the process.
    ZorvanEnv::close();
  } catch (const std::exception& e) {
    try {
      log()->debug("Closing environment of simulator '{}' failed: {}", sim_id_, e.what());
    } catch (...) {
    }
  }
}

// Needs the handle, simulator id and record already stored. It waits for the manager's answer,
// then connects, then sets the scenario; the scenario goes through client_, so it cannot come
// earlier.
void ZorvanEnv::init() {
  Value address = network_mgr_actor_
                      .call(&NetworkMgr::call_sim_mgr, std::string("sim_get_address"), List{Value(sim_id_)}, Dict{})
                      .get()
                      .value;
  // An answer that is not text is shown in the error, so a null reads as "None"; an empty string
  // adds nothing to the message.
  if (!address.is_string() || address.as_string().empty())
    throw Error("sim_address is required: " + (address.is_string() ? std::string() : value_text(address)));
  sim_address_ = address.as_string();

  log()->debug("Initializing the Client Interface on address '{}'", zorvan_core::mask_url(sim_address_));
  client_ = _create_client(run_id_, sim_id_, sim_address_);

  log()->debug("Setting initial scenario");
  // The skill can be used without a check here because _create_client has already thrown if it was
  // missing.
  _set_scenario_async(skill_->get_current_scenario());
  log()->debug("Scenario set");
}

// Opens the client and rebuilds all that depends on it: the simulator's spaces, the spaces of
// skill and agent, the processor and the environment's own spaces. Both construction and
// reconnect_simulator use it, so it must also work on an environment that already holds older
// versions of these.
std::shared_ptr<zorvan_core::sim::SimClient> ZorvanEnv::_create_client(const std::string& run_id,
                                                                       const std::string& sim_id,
                                                                       const std::string& address) {
  const ClientConfig& ws = *worldspec_zorvan_;
  log()->debug("Creating a '{}' Client Interface on address '{}' (run_id: {}, sim_id: {}, client_id: {})",
               ws.trainer.target.protocol, zorvan_core::mask_url(address), run_id, sim_id,
               ws.id.empty() ? std::string("None") : ws.id);
  // The record's text goes with the message, its secrets masked.
  if (ws.id.empty()) throw Error("worldspec_zorvan.id is required: " + record_text(ws));
  if (!agent_) throw Error("worldspec_zorvan.agent is required");
  if (!skill_) throw Error("worldspec_zorvan.skill is required");

  auto client = zorvan_core::sim::make(run_id, sim_id, ws.id, address, Value(ws.trainer.env.init),
                                       ws.trainer.target.protocol);
  // Kept at once so that a failure below closes it.
  client_ = client;
  address_ = address;

  sim_sensor_space_ = zorvan_core::convert_to_zorvan_space(client->sensor_space_info());
  sim_action_space_ = zorvan_core::convert_to_zorvan_space(client->action_space_info());
  // Telemetry is stored in clear: an address carries no password there.
  emit(LIFECYCLE, "sim-spaces-loaded", [&] {
    return Value::dict({{"sim_id", sim_id},
                        {"run_id", run_id},
                        {"address", zorvan_core::mask_url(address)},
                        {"sim_sensor_space", text_or_null(sim_sensor_space_)},
                        {"sim_action_space", text_or_null(sim_action_space_)}});
  });

  // The skill and agent get the simulator's spaces before the processor is built from them; the
  // other way round it would be built on spaces not yet set.
  set_skill_sensor_space(sim_sensor_space_);
  set_action_space(sim_action_space_);

  zorvan_core::KnackmillContext context;
  context.agent = agent_;
  context.skill = skill_;
  context.network_mgr = network_mgr_actor_;
  context.is_training = true;
  context.is_validating = validate_env_;
  knackmill_ = knackmills::make_knackmill(context);
  // Both are plain views of the object knackmill_ owns and must be taken anew whenever it is
  // replaced. At most the matching one is set for a given kind, and a cast that fails leaves null,
  // which is how _reset and _step choose their path.
  learned_ = dynamic_cast<Knackmill*>(knackmill_.get());
  coordinated_ = dynamic_cast<knackmills::CoordinatedKnackroot*>(knackmill_.get());

  // The trainer sees the processor's spaces, not the simulator's. This also replaces the action
  // space that set_action_space stored a moment ago.
  observation_space_ = knackmill_->get_skill_sensor_space();
  action_space_ = knackmill_->get_action_space();
  spec_ = client->spec();
  max_steps_ = ws.max_steps;

  emit(LIFECYCLE, "create-client-complete", [&] {
    List perceptor_types;
    for (const auto& p : knackmill_->get_perceptors())
      perceptor_types.push_back(knackmills::telemetry::type_name_of(p));
    // Counted before the list is moved into the event.
    const size_t perceptors_count = perceptor_types.size();
    return Value::dict({{"sim_id", sim_id},
                        {"run_id", run_id},
                        {"address", zorvan_core::mask_url(address)},
                        {"skill_name", skill_name_of(skill_)},
                        {"skill_type", skill_type_of(skill_)},
                        {"skill_is_remote", Value(skill_->is_remote())},
                        {"knackmill_type", knackmill_->type_name()},
                        {"observation_space", text_or_null(observation_space_)},
                        {"action_space", text_or_null(action_space_)},
                        {"max_steps", max_steps_ ? Value(*max_steps_) : Value()},
                        {"teacher_type", knackmills::telemetry::type_name_of(knackmill_->get_teacher())},
                        {"perceptors_count", static_cast<int64_t>(perceptors_count)},
                        {"perceptors", Value(std::move(perceptor_types))}});
  });
  return client;
}

// Undoes a construction that stopped at any point, so both members may still be unset or unusable.
// Closing the client and returning the simulator are guarded apart: a failure of the first must
// not keep the simulator out of the pool. Nothing is thrown, as the original error is about to be
// rethrown.
void ZorvanEnv::release_after_failed_construction() noexcept {
  closed_ = true;
  try {
    if (client_) client_->close();
  } catch (const std::exception& e) {
    try {
      log()->debug("Closing the client of simulator '{}' after a failed construction failed: {}", sim_id_, e.what());
    } catch (...) {
    }
  }
  try {
    if (network_mgr_actor_.valid())
      network_mgr_actor_.tell(&NetworkMgr::sim_set_status, sim_id_, SimStatus::SIM_CLIENT_DISCONNECTED);
  } catch (...) {
  }
}

// ---------------------------------------------------------------- accessors

const std::vector<std::string>& ZorvanEnv::get_agent_ids() const {
  // Asking without agent ids is an error rather than an empty list, so a caller cannot mistake
  // this for a coordinated environment with no agents.
  if (!agent_ids_)
    throw zorvan_core::NotImplementedError("'ZorvanEnv' has no agent ids: it is a single-agent environment");
  return *agent_ids_;
}

// Null as long as no processor has been built.
knackmills::JudgePtr ZorvanEnv::get_teacher() const { return knackmill_ ? knackmill_->get_teacher() : nullptr; }

bool ZorvanEnv::skill_needs_warmup() const { return agent_ && skill_ && agent_->skill_needs_warmup(*skill_); }

// Compares with the simulator's own space, not the observation space, and so needs a reading in
// simulator form. The space exists only once _create_client has run.
bool ZorvanEnv::check_sim_sensors(const Value& sim_sensors) const { return sim_sensor_space_->contains(sim_sensors); }

bool ZorvanEnv::check_action(const Value& action) const { return sim_action_space_->contains(action); }

// ---------------------------------------------------------------- spaces

void ZorvanEnv::set_skill_sensor_space(const SpacePtr& sensor_space) {
  // A skill that brings its own sensor space keeps it, and then the agent is left alone as well.
  // Readings are still checked against sim_sensor_space_, which does not depend on this.
  if (skill_->has_custom_sensor_space()) return;
  const SkillPtr& skill = worldspec_zorvan_->skill;
  const AgentPtr& agent = worldspec_zorvan_->agent;
  skill->set_sim_sensor_space(sensor_space);
  agent->set_sim_sensor_space(sensor_space);
  // The agent's node of that name is set too, because other code, such as the warm-up, takes
  // skills from the agent by name. The result is used unchecked, so the agent must know the skill.
  agent->get_node_by_name(skill->get_name())->set_sim_sensor_space(sensor_space);
  agent->set_sim_sensor_space(sensor_space);
}

void ZorvanEnv::set_action_space(const SpacePtr& action_space) {
  // Same rule as for the sensors: a custom action space is left in place. Actions are still
  // coerced to the simulator's space in _step before they are sent.
  if (skill_->has_custom_action_space()) return;
  const SkillPtr& skill = worldspec_zorvan_->skill;
  const AgentPtr& agent = worldspec_zorvan_->agent;
  skill->set_action_space(action_space);
  agent->set_action_space(action_space);
  agent->get_node_by_name(skill->get_name())->set_action_space(action_space);
  action_space_ = action_space;
}

// ---------------------------------------------------------------- scenarios, rendering, close

Value ZorvanEnv::_set_scenario_async(const std::optional<Scenario>& scenario) {
  if (!scenario) {
    log()->warn("We wanted to set a scenario but it was None. Sending empty Scenario.");
    return Value();
  }
  // Keeps each distinct scenario once, in the order first set. Setting one again, as a reconnect
  // does, adds nothing.
  if (std::find(scenarios_trained_.begin(), scenarios_trained_.end(), *scenario) == scenarios_trained_.end())
    scenarios_trained_.push_back(*scenario);
  current_scenario_ = scenario;
  std::string fields;
  try {
    fields = zorvan_core::json_dumps(scenario->to_json());
  } catch (const std::exception&) {
    fields = "N/A";
  }
  const SkillPtr& skill = worldspec_zorvan_->skill;
  // The index counts from zero and the log from one: index 2 of 5 reads "3 / 5", and no current
  // scenario reads "0 / 5".
  log()->info("Setting scenario to '{}' / '{}' | fields: {}", skill->get_scenarios_current_idx().value_or(-1) + 1,
              skill->get_scenarios().size(), fields);
  return client_->set_scenario(scenario->to_json());
}

Value ZorvanEnv::_set_task_async(const std::optional<Scenario>& scenario) {
  // The task goes to the simulator as it is, an absent one included.
  current_scenario_ = scenario;
  return client_->set_scenario(scenario ? scenario->to_json() : Value());
}

// Gives the scenario set last, by either setter, in JSON form; null when there is none.
Value ZorvanEnv::get_task() const { return current_scenario_ ? current_scenario_->to_json() : Value(); }

void ZorvanEnv::set_task(const Value& task) {
  if (task.is_null()) {
    _set_task_async(std::nullopt);
    return;
  }
  _set_task_async(Scenario::from_json(task));
}

void ZorvanEnv::_set_render_mode_async(const std::string& render_mode) {
  render_mode_ = render_mode;
  client_->set_render_mode(render_mode);
}

std::optional<NdArray> ZorvanEnv::_render_async() { return client_->get_render(); }

void ZorvanEnv::close() {
  // Every close closes the client and hands the simulator back, a second
  // one included.
  closed_ = true;
  _close_async();
}

// Closes the client first and then returns the simulator, so the pool does not offer a simulator
// whose old client is still being closed. A missing client is skipped.
void ZorvanEnv::_close_async() {
  log()->debug("Closing the Client Interface");
  // The client's error is held back until the simulator has been returned and rethrown at the very
  // end. A failed hand-back is only logged and does not hide it.
  std::exception_ptr close_error;
  if (client_) {
    try {
      client_->close();
    } catch (...) {
      close_error = std::current_exception();
    }
  }
  // The simulator goes back to the pool whatever happened to the client.
  log()->debug("Detaching the Simulator and make it available again in the pool");
  try {
    network_mgr_actor_.tell(&NetworkMgr::sim_set_status, sim_id_, SimStatus::SIM_CLIENT_DISCONNECTED);
  } catch (const std::exception& e) {
    log()->debug("Handing simulator '{}' back failed: {}", sim_id_, e.what());
  }
  if (close_error) std::rethrow_exception(close_error);
}

// ---------------------------------------------------------------- warm-up

int64_t ZorvanEnv::warmup_step_limit() const {
  // The first positive limit counts: the configured max_steps, then the simulator's own, then the
  // default. With max_steps 0 and max_episode_steps 200 the result is 200.
  if (max_steps_ && *max_steps_ > 0) return *max_steps_;
  if (const Value* limit = spec_.find("max_episode_steps"); limit && limit->is_int() && limit->as_int() > 0)
    return limit->as_int();
  return DEFAULT_WARMUP_STEP_LIMIT;
}

// Lets each older sibling play, in order, until it is judged successful, then gives back the last
// reading and info for the skill itself to start from. Without older siblings both come back
// unchanged. It throws if a sibling terminates, the simulator's episode ends or the step limit is
// reached; the simulator is then left mid-episode, and the caller has to reset it.
std::pair<Value, Value> ZorvanEnv::warmup(Value sim_sensors, Value info) {
  const std::vector<SkillPtr> prior_skills = agent_->get_older_sibling_skills(*skill_);
  // This only warns; the warm-up goes on whatever the answer.
  if (!warm_up_scenario_flow_check(skill_->get_current_scenario(), prior_skills))
    log()->warn("The prior skills have not mastered the scenario flow, continueing anyways");

  // These live across siblings: the first verdict on the next one sees the flags and the action of
  // the step before it. The very first verdict gets a null action.
  bool sim_terminated = false, sim_truncated = false;
  Value previous_action;
  const int64_t limit = warmup_step_limit();
  for (const auto& prior : prior_skills) {
    zorvan_core::KnackmillContext context;
    context.agent = agent_;
    // The skill is taken from the agent by name, and the context marks neither training nor
    // validation, as the siblings only play here.
    context.skill = agent_->get_node_by_name(prior->get_name());
    context.network_mgr = network_mgr_actor_;
    context.is_training = false;
    context.is_validating = false;
    context.for_skill_group = false;
    auto processor = knackmills::make_knackmill(context);

    // Every sibling is judged on its own: a success of the one before does
    // not count for this one.
    bool success = false, terminated = false;
    int64_t steps = 0;
    while (!success && !terminated) {
      // The limit holds for each sibling separately: with a limit of 200, two siblings may take up
      // to 400 steps together.
      if (steps >= limit)
        throw Error("Skill '" + prior->get_name() + "' did not finish its warm-up within " + std::to_string(limit) +
                    " steps");
      // The reading is judged before the sibling acts, so one whose goal is already met takes no
      // step at all.
      std::tie(success, terminated) =
          warmup_verdicts(*processor, agent_, sim_sensors, sim_terminated, sim_truncated, info, previous_action);
      previous_action = processor->_execute(sim_sensors);
      auto r = sim_call([&] { return client_->step(previous_action); });
      sim_sensors = reshape_to_space(sim_sensor_space_, std::move(r.sensors));
      sim_terminated = r.terminated;
      sim_truncated = r.truncated;
      info = std::move(r.info);
      ++steps;
      // The simulator's episode is over: nothing is left to warm up in. A
      // truncation is no end here: the sibling plays on, and the next
      // verdict sees the flag.
      if (sim_terminated) break;
    }
    // A verdict of success and termination together counts as a failure. So does a step on which
    // the simulator ends its episode, since the loop is left before that reading is judged.
    if (terminated || sim_terminated) throw Error("Knackmill terminated before the skill was warmed up");
  }
  return {std::move(sim_sensors), std::move(info)};
}

// ---------------------------------------------------------------- reset

void ZorvanEnv::note_sim_failure(const zorvan_core::Error& e) {
  // Only these three kinds of error count as a lost simulator; others leave the connection as it
  // is. Nothing is repaired here: the flag is read by reset_simulator at the next reset, so a
  // running step fails without reconnecting.
  const bool gone = dynamic_cast<const zorvan_core::IOError*>(&e) || dynamic_cast<const zorvan_core::TimeoutError*>(&e) ||
                    dynamic_cast<const zorvan_core::KeyError*>(&e);
  // The first reason is kept, as later failures are often just a consequence of it.
  if (!gone || sim_lost_) return;
  sim_lost_ = true;
  sim_lost_reason_ = e.what();
}

void ZorvanEnv::reconnect_simulator() {
  log()->warn("Simulator '{}' at '{}' was lost ({}); connecting again", sim_id_, zorvan_core::mask_url(sim_address_),
              sim_lost_reason_);
  if (client_) {
    try {
      client_->close();
    } catch (const std::exception&) {
      // What is left of the old session may be gone with its simulator.
    }
  }
  // A simulator the network manager started and that has exited is started
  // again, on an address of its own.
  Value address = network_mgr_actor_
                      .call(&NetworkMgr::call_sim_mgr, std::string("sim_restart"), List{Value(sim_id_)}, Dict{})
                      .get()
                      .value;
  // An answer that is empty or not text keeps the known address, and the connection is tried there
  // again.
  if (address.is_string() && !address.as_string().empty()) sim_address_ = address.as_string();
  // This replaces the processor as well, so pointers and state taken from the old one are gone.
  // The reset that follows in _reset works on the new one.
  client_ = _create_client(run_id_, sim_id_, sim_address_);
  // The new client knows nothing of the scenario, so the current one is sent again before the
  // episode starts.
  if (current_scenario_) _set_scenario_async(current_scenario_);
  // Cleared only after everything above has worked. If any of it throws, the flag stays set and
  // the next reset tries again.
  sim_lost_ = false;
  sim_lost_reason_.clear();
  log()->info("Simulator '{}' at '{}' reached again", sim_id_, zorvan_core::mask_url(sim_address_));
}

// The one way to a fresh simulator episode, for the first try and for warm-up retries alike, so a
// simulator lost during a warm-up is reconnected before the next attempt. The reading comes back
// in the shape of the simulator's space.
std::pair<Value, Value> ZorvanEnv::reset_simulator() {
  if (sim_lost_) reconnect_simulator();
  auto r = sim_call([&] { return client_->reset(); });
  return {reshape_to_space(sim_sensor_space_, std::move(r.sensors)), std::move(r.info)};
}

zorvan_rl::ResetResult ZorvanEnv::reset(std::optional<int64_t> seed, const Value& options) {
  return _reset(seed, options);
}

// Starts an episode in a fixed order: simulator reset, warm-up if needed, processor reset, then
// the first observation. What it stores in prev_sim_sensors_ and prev_zorvan_obs_ is the input of
// the first _step.
zorvan_rl::ResetResult ZorvanEnv::_reset(std::optional<int64_t>, const Value&) {
  // Counted before anything can fail, so a failed reset uses up a number too. The number also
  // names the end frame.
  ++episode_number_;
  const bool needs_warmup = skill_needs_warmup();
  emit(LIFECYCLE, "reset-start", [&] {
    return Value::dict({{"sim_id", sim_id_},
                        {"episode_number", episode_number_},
                        {"skill_name", skill_name_of(skill_)},
                        {"skill_type", skill_type_of(skill_)},
                        {"needs_warmup", needs_warmup},
                        {"success_counter", success_counter_},
                        {"current_scenario", scenario_text(current_scenario_)}});
  });

  Value sensors, info;
  std::tie(sensors, info) = reset_simulator();
  emit(LIFECYCLE, "reset-sim-returned", [&] {
    return Value::dict(
        {{"sim_id", sim_id_}, {"episode_number", episode_number_}, {"sim_sensors", sensors}, {"info", info}});
  });

  if (needs_warmup) {
    int failures = 0;
    while (true) {
      try {
        // The reading and info are moved into the attempt, so after a failure these variables hold
        // nothing usable until reset_simulator fills them again.
        std::tie(sensors, info) = warmup(std::move(sensors), std::move(info));
        break;
      } catch (const std::exception& e) {
        log()->warn("Failed to warmup the skill: {}, retrying... {} / {}", e.what(), failures, WARMUP_ATTEMPTS);
        ++failures;
        print_warmup_trace(e, skill_->get_name(), failures);
        // The limit counts attempts in all, the first included. The last failure throws at once,
        // without another simulator reset.
        if (failures >= WARMUP_ATTEMPTS)
          throw Error("Failed to warmup the skill after " + std::to_string(WARMUP_ATTEMPTS) + " retries");
        // The failed attempt moved the simulator on: start the next one from
        // a fresh episode, not from the reading the first attempt began with.
        std::tie(sensors, info) = reset_simulator();
      }
    }
    emit(LIFECYCLE, "reset-warmup-complete", [&] {
      return Value::dict({{"sim_id", sim_id_},
                          {"episode_number", episode_number_},
                          {"warmup_retries", failures},
                          {"sim_sensors_post_warmup", sensors}});
    });
  }

  // Comes after the warm-up, so the processor starts its episode at the reading the skill really
  // begins with.
  knackmill_->reset();
  // Points into info, so info must stay in place until the sensors have been processed; it is
  // moved out only in the return.
  const Value* mask = info.find("action_mask");
  const Value no_mask;
  Value obs, zorvan_obs;
  // A learned skill gives one observation, a coordinated one a map with an entry per agent. An
  // environment on any other processor can be constructed, but its first reset ends in the error
  // below.
  if (learned_) {
    auto pass = learned_->process_sim_sensors(sensors, mask ? *mask : no_mask, Value());
    obs = std::move(pass.obs);
    zorvan_obs = std::move(pass.zorvan_obs);
  } else if (coordinated_) {
    auto pass = coordinated_->process_sim_sensors(sensors, mask ? *mask : no_mask, Value());
    obs = Value(std::move(pass.sensors_dict));
    zorvan_obs = Value(std::move(pass.unfiltered_sensors_dict));
  } else {
    throw zorvan_core::NotImplementedError("skill '" + skill_->get_name() + "' runs on a " + knackmill_->type_name() +
                                           ", which has no sensor path to train on");
  }
  // Kept for the next _step, which turns the trainer's action into a simulator action on the basis
  // of this reading.
  prev_zorvan_obs_ = std::move(zorvan_obs);
  prev_sim_sensors_ = std::move(sensors);
  episode_steps_ = 0;

  emit(LIFECYCLE, "reset-complete", [&] {
    return Value::dict({{"sim_id", sim_id_},
                        {"episode_number", episode_number_},
                        {"zorvan_sensors_filtered", obs},
                        {"unfiltered_obs", prev_zorvan_obs_}});
  });
  return {std::move(obs), std::move(info)};
}

// ---------------------------------------------------------------- step

zorvan_rl::StepResult ZorvanEnv::step(const Value& action) { return _step(action); }

// Carries an action through one step: processor, coercion to the simulator's space, simulator,
// judge. It uses the reading stored by the last reset or step and stores the new one for the next.
// Only learned skills can take this path.
zorvan_rl::StepResult ZorvanEnv::_step(const Value& action) {
  // A step before the first reset is not refused: it hands the processor
  // what construction left (no sensors, no observation).
  if (!learned_)
    throw zorvan_core::NotImplementedError(
        coordinated_ ? "skill '" + skill_->get_name() + "' is coordinated: it trains in ZorvanCrowdworld"
                     : "skill '" + skill_->get_name() + "' runs on a " + knackmill_->type_name() +
                           ", which has no step to train on");
  const bool selector = is_selector(skill_);
  emit(STEP, "start", [&] {
    return Value::dict({{"sim_id", sim_id_},
                        {"episode_number", episode_number_},
                        {"skill_name", skill_name_of(skill_)},
                        {"skill_type", skill_type_of(skill_)},
                        {"is_selector", selector},
                        {"raw_action_from_ray", action}});
  });

  Value processed;
  if (selector && validate_env_) {
    // When a selector is being validated, the trainer's action is put aside and a sample from the
    // simulator's action space is sent instead, without going through the processor.
    processed = client_->action_space_sample();
    prev_action_ = processed;
    emit(STEP, "selector-validation-action",
           [&] { return Value::dict({{"sim_id", sim_id_}, {"action_processed", processed}}); });
  } else if (selector) {
    emit(STEP, "selector-pre-process", [&] {
      return Value::dict({{"sim_id", sim_id_},
                          {"selector_action_from_ray", action},
                          {"prev_sim_sensors", prev_sim_sensors_},
                          {"prev_zorvan_obs", prev_zorvan_obs_}});
    });
    Value pair = knackmill_->process_action(prev_sim_sensors_, prev_zorvan_obs_, action);
    if (!pair.is_sequence() || pair.size() != 2)
      throw zorvan_core::ValueError("the selector processor of skill '" + skill_->get_name() +
                                    "' must give (child action, selector action), got " +
                                    std::string(pair.kind_name()));
    // The two halves part here: the child's action goes to the simulator, while the selector's own
    // choice becomes prev_action_, which the judge is given below.
    processed = std::move(pair.items()[0]);
    prev_action_ = std::move(pair.items()[1]);
    emit(STEP, "selector-post-process", [&] {
      return Value::dict(
          {{"sim_id", sim_id_}, {"selector_action_index", prev_action_}, {"child_action_processed", processed}});
    });
  } else {
    knackmills::ProcessActionArgs args;
    args.unsquash_action = false;
    processed = knackmill_->process_action(prev_sim_sensors_, prev_zorvan_obs_, action, args);
    prev_action_ = processed;
    emit(STEP, "action-processed", [&] {
      return Value::dict({{"sim_id", sim_id_}, {"raw_action", action}, {"action_processed", processed}});
    });
  }

  // Only the simulator gets the coerced action. prev_action_ keeps the form it had before, and
  // that is what learned_->step receives.
  Value coerced = sim_action_space_->coerce_sample(processed);
  emit(STEP, "action-coerced", [&] {
    return Value::dict({{"sim_id", sim_id_}, {"action_before_coerce", processed}, {"action_after_coerce", coerced}});
  });

  auto r = sim_call([&] { return client_->step(coerced); });
  Value sensors = reshape_to_space(sim_sensor_space_, std::move(r.sensors));
  // Checked after the reshaping, so a reading that differed only in shape still counts as in
  // range.
  const bool sensors_in_range = check_sim_sensors(sensors);
  emit(STEP, "sim-step-returned", [&] {
    return Value::dict({{"sim_id", sim_id_},
                        {"episode_number", episode_number_},
                        {"sim_sensors", sensors},
                        {"sim_reward", r.reward},
                        {"sim_terminated", r.terminated},
                        {"sim_truncated", r.truncated},
                        {"sensors_in_range", sensors_in_range},
                        {"info", r.info}});
  });

  // A reading outside the simulator's space ends the episode below; the
  // processor's own observation check would stop the step before that.
  learned_->set_observation_check(sensors_in_range);
  // Turns the check on again however the block is left, also when the step below throws; otherwise
  // one bad reading would leave it off for later episodes.
  struct CheckBack {
    Knackmill* processor;
    ~CheckBack() { processor->set_observation_check(true); }
  } check_back{learned_};
  auto result = learned_->step(sensors, r.reward, r.terminated, r.truncated, r.info, prev_action_);
  ++episode_steps_;
  // Any one of four reasons ends the episode, the judge's success among them.
  const bool terminated = result.teacher_terminated || result.teacher_success || r.terminated || !sensors_in_range;
  // The simulator's own truncation ends the episode as truncated: a
  // simulator whose episodes end only so would otherwise never end one. The
  // configured max_steps is reported, not enforced.
  const bool truncated = !terminated && r.truncated;
  // Only the judge's verdicts move the counter. An end by the simulator or by a reading out of
  // range leaves it as it was, unless the judge also spoke.
  success_counter_ = next_env_success_count(success_counter_, result.teacher_success, result.teacher_terminated);
  // From here the result's copy is moved away, so the events below must read prev_zorvan_obs_
  // instead.
  prev_zorvan_obs_ = std::move(result.zorvan_obs);
  prev_sim_sensors_ = std::move(sensors);

  emit(STEP, "complete", [&] {
    return Value::dict({{"sim_id", sim_id_},
                        {"episode_number", episode_number_},
                        {"skill_name", skill_name_of(skill_)},
                        {"teacher_reward", result.teacher_reward},
                        {"teacher_success", result.teacher_success},
                        {"teacher_terminated", result.teacher_terminated},
                        {"sim_terminated", r.terminated},
                        {"sensors_in_range", sensors_in_range},
                        {"final_terminated", terminated},
                        {"final_truncated", truncated},
                        {"success_counter", success_counter_}});
  });

  if (terminated || truncated) {
    // Taken before returning, while the simulator still shows the last state; the caller's next
    // reset would replace it.
    get_and_send_frame_to_historian();
    emit(STEP, "episode-end", [&] {
      // The four reasons only; an end by the simulator's truncation shows as
      // "final_truncated" in the "complete" event just before.
      Value reason = Value::dict({{"teacher_terminated", result.teacher_terminated},
                                  {"teacher_success", result.teacher_success},
                                  {"sim_terminated", r.terminated},
                                  {"sensors_out_of_range", !sensors_in_range}});
      return Value::dict({{"sim_id", sim_id_},
                          {"episode_number", episode_number_},
                          {"reason", std::move(reason)},
                          {"unfiltered_obs", prev_zorvan_obs_}});
    });
  }
  // The reward given to the trainer is the judge's; the simulator's own went into the judge's step
  // and the telemetry only.
  return {std::move(result.obs), result.teacher_reward, terminated, truncated, std::move(r.info)};
}

// Sends a picture of the episode's last state. Without a sink it returns before rendering, and a
// render that fails or gives nothing costs only the frame, not the step that is ending.
void ZorvanEnv::get_and_send_frame_to_historian() {
  if (!zorvan_core::telemetry_historian().enabled()) return;
  std::optional<NdArray> frame;
  try {
    frame = client_->get_render();
  } catch (const std::exception&) {
    return;
  }
  if (!frame) return;
  // The episode number goes into the category, so episode 12 is filed under "f12".
  emit("f" + std::to_string(episode_number_), "end_frame", [&] { return Value(array_text(*frame)); });
}

}  // namespace zorvan_train::env
