/*
 * Runs one skill as a stream node: it takes messages from an input topic, has a component compute
 * the steps and publishes the results. A step passes through prepare_step, which reads its fields
 * and picks the component of its simulator, and finish_steps, which computes the gathered steps
 * together and writes their replies. Other message types cut a batch in two, so they take effect
 * between the steps read before and after them. Model updates arrive on a topic of their own or on
 * the input topic and meet in apply_update. What was received about spaces, sensors and model is
 * kept in schema_, from which components made later are set up. init must run before start.
 */
#include "zorvan_core/events/event_knackmill.h"

#include "zorvan_core/errors.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_core/settings.h"

namespace zorvan_core::events {

namespace {

EventBaseOptions base_options(const EventKnackmillOptions& o) {
  EventBaseOptions b;
  b.redis_url = o.redis_url;
  b.input_topic = o.input_topic;
  b.output_topic = o.output_topic;
  b.consumer_group = o.consumer_group;
  b.max_in_flight_messages = o.max_in_flight_messages;
  // One read asks for as many messages as may be in flight, so a single read can fill the batch
  // that is computed together.
  b.read_count = o.max_in_flight_messages;
  b.block = o.block;
  b.stream_maxlen = o.stream_maxlen;
  return b;
}

std::string text_or_empty(const Value& v) { return v.is_string() ? v.as_string() : std::string(); }

const Value& null_value() {
  static const Value null;
  return null;
}

// The first present (non-null) entry of `keys` in `map`, else null; no copy.
const Value& first_of(const Value& map, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const Value* v = map.find(key);
    // A key that is present but null counts as absent: {"sim_sensors": null, "observation": x}
    // gives x when both keys are asked for in that order.
    if (v && !v->is_null()) return *v;
  }
  return null_value();
}

// The text at `key` of a map, without a copy; empty when absent or no text.
const std::string& text_at(const Value& map, std::string_view key) {
  // Static, because a reference to it is returned and must outlive the call.
  static const std::string empty;
  const Value* v = map.find(key);
  return v && v->is_string() ? v->as_string() : empty;
}

// The text a simulator or episode id is known by: a string as it is (no
// copy), anything else in its printed form (kept in `scratch`).
const std::string& key_text(const Value& id, std::string& scratch) {
  if (id.is_string()) return id.as_string();
  scratch = id.is_null() ? std::string() : py_str(id);
  return scratch;
}

// An empty type counts as a step too. Since text_at gives empty for a missing or non-text type, a
// message without a usable type is computed rather than ignored.
bool is_step_type(const std::string& type) {
  return type == "step" || type == "step_response" || type == "reset_response" || type.empty();
}

}  // namespace

// Plain fallback that computes one component after another; finish_steps calls it on the first
// component of the batch with the whole batch as argument. Outcome i belongs to components[i], and
// `inputs` must have at least as many entries as `components`. An exception is stored in its own
// outcome, so the remaining steps are still computed.
std::vector<SkillComponent::StepOutcome> SkillComponent::compute_steps(const std::vector<SkillComponent*>& components,
                                                                      const std::vector<StepInput>& inputs) {
  std::vector<StepOutcome> out(components.size());
  for (size_t i = 0; i < components.size(); ++i) {
    const StepInput& in = inputs[i];
    try {
      out[i].result = components[i]->compute_step(*in.sim_sensors, in.sim_reward, in.sim_terminated, in.truncated,
                                                  *in.info, *in.previous_action);
    } catch (...) {
      out[i].error = std::current_exception();
    }
  }
  return out;
}

// False means that nothing was shared, which makes load_model_into load the model from its URI
// instead.
bool SkillComponent::adopt_model_from(SkillComponent&) { return false; }

// Builds a result for a step that could not be computed, with a null action, zero reward and all
// end flags false, so that a failed step is still answered.
Value step_error_result(const Value& error_message, const Value& episode_id, Value sensors_filtered,
                        Value zorvan_obs) {
  Value out = Value::dict({{"error_message", error_message},
                           {"episode_id", episode_id},
                           {"action", Value()},
                           {"sensors_filtered", Value()},
                           {"zorvan_obs", Value()},
                           {"teacher_reward", 0.0},
                           {"teacher_success", false},
                           {"teacher_terminated", false},
                           {"truncated", false}});
  // Put in afterwards because the entries of an initializer list are const and could only be
  // copied, not moved.
  out.as_dict().at("sensors_filtered") = std::move(sensors_filtered);
  out.as_dict().at("zorvan_obs") = std::move(zorvan_obs);
  return out;
}

// The base is built first, so base_options copies its fields before the context and factory are
// moved out of `options`. A topic given in the options wins over the one from the settings.
EventKnackmill::EventKnackmill(EventKnackmillOptions options)
    : EventBase(base_options(options)),
      context_(std::move(options.context)),
      factory_(std::move(options.knackcell_cls)),
      model_update_topic_(!options.model_update_topic.empty()
                              ? options.model_update_topic
                              : settings::get_string("ZORVAN_MODEL_UPDATE_TOPIC", "plexora.skill.model_update")),
      resume_topic_(!options.resume_topic.empty() ? options.resume_topic
                                                  : settings::get_string("ZORVAN_RESUME_TOPIC", "plexora.episode.resume")),
      block_(options.block) {
  if (!factory_) throw ValueError("EventKnackmill needs a component factory (knackcell_cls)");
}

// Stopping can't be left to the base destructor: the subscribed callbacks capture `this` and use
// members that are already destroyed by the time the base destructor runs.
EventKnackmill::~EventKnackmill() { stop(); }

void EventKnackmill::init() {
  component_ = factory_(context_);
  component_->init();
  log_->info("Skill node ready for skill '{}': input={} output={} model_updates={}", component_->get_name(),
             input_topic(), output_topic(), model_update_topic_);
}

void EventKnackmill::start() {
  // The handlers dereference component_ without a check, so no message may be taken before init
  // has made it.
  if (!component_) throw NotInitialized("EventKnackmill.start called before init");
  subscribe_batches({input_topic(), consumer_group(),
                     [this](const std::vector<EventMessage>& messages, Outbox& outbox) {
                       handle_input_batch(messages, outbox);
                     },
                     options().max_in_flight_messages, block_, {}});
  // A group of this node's own: every node sees every model update.
  subscribe({model_update_topic_, consumer_group() + "-model-update-" + consumer_name(),
             [this](const EventMessage& m) {
               handle_model_update(m);
               return Value();
             },
             options().max_in_flight_messages, block_, false});
  EventBase::start();
}

void EventKnackmill::run() {
  start();
  wait();
}

// The first simulator seen takes over the component made by init; later ones get an entry in
// sim_components_. With keys "a", "b", "a", the first and third calls return component_ and the
// second makes a new one. An empty key is a key like any other, so steps without a simulator id
// share one component.
SkillComponent& EventKnackmill::component_for(const std::string& sim_key) {
  if (!primary_sim_) primary_sim_ = sim_key;
  if (sim_key == *primary_sim_) return *component_;
  auto it = sim_components_.find(sim_key);
  if (it != sim_components_.end()) return *it->second;
  // A simulator of its own gets a component of its own, brought to the
  // state of the others: a teacher counts the steps of one episode.
  auto made = factory_(context_);
  made->init();
  // Only what has been received so far is replayed. The model comes last, after the spaces and
  // sensors are set.
  if (schema_.sensor_space) made->set_sim_sensor_space(*schema_.sensor_space);
  if (schema_.sensors) made->set_sensors(*schema_.sensors);
  if (schema_.action_space) made->set_action_space(*schema_.action_space);
  if (schema_.model_uri) load_model_into(*made, *schema_.model_uri);
  log_->info("Component of skill '{}' made for simulator '{}'", made->get_name(), sim_key);
  // Stored only once fully set up: if init or the model load throws, the map stays unchanged and
  // the simulator's next step tries again.
  return *sim_components_.emplace(sim_key, std::move(made)).first->second;
}

void EventKnackmill::load_model_into(SkillComponent& component, const std::string& uri) {
  // Every component serves the same model: one that shares it answers the
  // steps of all simulators in one batched pass, and loads nothing again.
  if (&component != component_.get() && component.adopt_model_from(*component_)) return;
  component.update_model(uri);
}

// Reaches the components that exist now, the primary one first. An exception from `f` ends the
// walk and goes to the caller, leaving the remaining components untouched.
template <typename F>
void EventKnackmill::for_each_component(F&& f) {
  f(*component_);
  for (auto& [sim, c] : sim_components_) f(*c);
}

void EventKnackmill::handle_model_update(const EventMessage& message) {
  if (text_or_empty(message.data.get("type")) == "update_model") apply_update(message.data);
}

// Gathers steps for as long as they can be computed together. For the messages step A, step B,
// reset, step A, the first two are computed and sent, the reset is applied, and the last step is
// computed on its own. The gathered steps point into `messages`, which must therefore stay
// unchanged until finish_steps has run.
void EventKnackmill::handle_input_batch(const std::vector<EventMessage>& messages, Outbox& outbox) {
  // Kept from batch to batch for its room; emptied by each finish_steps.
  std::vector<PendingStep>& steps = batch_steps_;
  steps.clear();
  for (size_t i = 0; i < messages.size(); ++i) {
    const Value& data = messages[i].data;
    if (!is_step_type(text_at(data, "type"))) {
      // Handled in its place: the steps read before it go out first.
      finish_steps(steps, &outbox);
      // A failed send is logged and the message at `i` is still handled.
      if (outbox.size() > 0) {
        try {
          outbox.send(i);
        } catch (const std::exception& e) {
          log_->error("Could not publish the step results read before message {}: {}", messages[i].message_id,
                      e.what());
        }
      }
      handle_input(messages[i]);
      continue;
    }
    PendingStep step;
    // The position ties the replies in the outbox to the message that asked for them.
    step.message = i;
    prepare_step(data, step);
    // A step whose preparation failed has no component and can't conflict with a pending one. It
    // is still queued, so its error result goes out in order with the others.
    if (step.component) {
      // A simulator's component takes one step at a time (and a new
      // episode's reset waits until its pending step was computed).
      for (const auto& pending : steps)
        if (pending.component == step.component) {
          finish_steps(steps, &outbox);
          // The loop must end here, because finish_steps has just emptied the vector it walks.
          break;
        }
    }
    steps.push_back(std::move(step));
  }
  finish_steps(steps, &outbox);
}

void EventKnackmill::handle_input(const EventMessage& message) {
  const Value& data = message.data;
  const std::string& type = text_at(data, "type");
  try {
    if (type == "set_sensor_space") {
      // Stored before it is handed out, so a component made later gets the new value even if one
      // of the present components rejects it. The sensors and the action space below follow the
      // same order.
      schema_.sensor_space = data.get("sensor_space");
      for_each_component([&](SkillComponent& c) { c.set_sim_sensor_space(*schema_.sensor_space); });
      log_->info("Received simulator sensor space for skill '{}'", component_->get_name());
    } else if (type == "set_sensors") {
      schema_.sensors = data.get("sensors");
      for_each_component([&](SkillComponent& c) { c.set_sensors(*schema_.sensors); });
    } else if (type == "set_action_space") {
      schema_.action_space = data.get("action_space");
      for_each_component([&](SkillComponent& c) { c.set_action_space(*schema_.action_space); });
    } else if (type == "update_model") {
      apply_update(data);
    } else if (type == "reset") {
      // The episodes remembered per simulator are left as they are: a following step of the same
      // episode causes no second reset, one of a new episode does.
      for_each_component([](SkillComponent& c) { c.reset(); });
    } else if (is_step_type(type)) {
      handle_step(data);
    } else {
      log_->debug("Ignoring message {} of type '{}'", message.message_id, type);
    }
  } catch (const std::exception& e) {
    // Bootstrap and reset failures are the node's to report, not to die of.
    log_->error("Error handling '{}' message {}: {}", type, message.message_id, e.what());
  }
}

// The primary component loads first and decides the outcome. If it fails, schema_.model_uri and
// last_update_ keep their old values, so the same message sent again is tried again, and a failure
// notice goes out in place of the acknowledgement.
void EventKnackmill::apply_update(const Value& data) {
  const std::string uri = text_or_empty(data.get("model_uri"));
  if (uri.empty()) {
    log_->error("update_model message without a model_uri ignored");
    return;
  }
  const std::string stamp = py_repr(data.get("timestamp"));
  // The same update can come in on both topics. URI and timestamp together identify it, so the
  // same URI under a new timestamp is loaded again.
  if (last_update_ && last_update_->first == uri && last_update_->second == stamp) return;
  try {
    component_->update_model(uri);
  } catch (const std::exception& e) {
    // The manager that sent it hears of it: it is waiting for this node.
    log_->error("Model update from {} failed; the previous policy stays in use: {}", mask_url(uri), e.what());
    Value failed = Value::dict({{"type", "model_update_failed"},
                                {"node_id", consumer_name()},
                                {"skill_id", component_->get_name()},
                                {"rollhouse_id", data.get("rollhouse_id")},
                                {"model_uri", uri},
                                {"error", std::string(e.what())}});
    try {
      publish_message(failed, std::nullopt, resume_topic_);
    } catch (const std::exception& pe) {
      log_->error("Could not report the failed model update on {}: {}", resume_topic_, pe.what());
    }
    return;
  }
  // Set only after a successful load, since component_for hands this URI to the components it
  // makes later.
  schema_.model_uri = uri;
  for (auto& [sim, c] : sim_components_) {
    // Caught per simulator, so one failing component doesn't keep the others from the new model.
    // The acknowledgement below speaks for the primary component.
    try {
      load_model_into(*c, uri);
    } catch (const std::exception& e) {
      log_->error("Model update from {} failed for simulator {}: {}", mask_url(uri), sim, e.what());
    }
  }
  last_update_ = {uri, stamp};
  Value ack = Value::dict({{"type", "model_updated"},
                           {"node_id", consumer_name()},
                           {"skill_id", component_->get_name()},
                           {"rollhouse_id", data.get("rollhouse_id")},
                           {"model_uri", uri}});
  try {
    publish_message(ack, std::nullopt, resume_topic_);
  } catch (const std::exception& e) {
    log_->error("Could not acknowledge the model update on {}: {}", resume_topic_, e.what());
  }
}

// A batch of one on a local vector; the null outbox makes finish_steps publish the reply directly.
void EventKnackmill::handle_step(const Value& data) {
  std::vector<PendingStep> steps(1);
  prepare_step(data, steps.front());
  finish_steps(steps, nullptr);
}

// Fills `step` mostly with pointers into `data` instead of copies, so `data` must outlive the
// step. Failures don't leave this method as std::exception: they become an error result on the
// step.
void EventKnackmill::prepare_step(const Value& data, PendingStep& step) {
  step.data = &data;
  const Value* nested = data.find("result");
  // Identity fields are looked up in the message first and in the nested result second, while
  // sensors, reward and flags are read from `r` alone. With sim_id "s1" outside and "s2" inside
  // the result, the step belongs to "s1".
  const Value& r = nested && nested->is_dict() ? *nested : data;
  const Value& own_episode = first_of(data, {"episode_id"});
  step.episode_id = own_episode.is_null() ? r.find("episode_id") : &own_episode;
  const Value& own_step = first_of(data, {"step_number", "episode_step"});
  step.step_number = own_step.is_null() ? &first_of(r, {"step_number", "episode_step"}) : &own_step;
  const Value& own_sim = first_of(data, {"sim_id"});
  step.sim_id = own_sim.is_null() ? r.find("sim_id") : &own_sim;
  // find gives a null pointer for a missing key. The shared null value takes its place, because
  // these pointers are later dereferenced unchecked, also for steps that failed.
  if (!step.episode_id) step.episode_id = &null_value();
  if (!step.sim_id) step.sim_id = &null_value();
  const Value& episode_id = *step.episode_id;
  try {
    step.input.sim_sensors = &first_of(r, {"sim_sensors", "observation", "sensors"});
    const Value* reward_v = r.find("reward");
    // A reward that is missing or is neither a number nor a bool counts as 0.0.
    step.input.sim_reward = reward_v && (reward_v->is_number() || reward_v->is_bool()) ? reward_v->as_double() : 0.0;
    step.input.sim_terminated = first_of(r, {"sim_terminated", "terminated"}).truthy();
    const Value* truncated = r.find("truncated");
    step.input.truncated = truncated && truncated->truthy();
    // The component sees the step's info with its episode id; the half's own
    // map is used as it is when it names one already.
    const Value* info = r.find("info");
    const bool info_is_map = info && info->is_dict();
    if (info_is_map && (episode_id.is_null() || info->contains("episode_id"))) {
      step.input.info = info;
    } else {
      // A copy is made only when the id has to be added: info {"a": 1} in episode "e7" becomes
      // {"a": 1, "episode_id": "e7"}. Info that is not a map is replaced by an empty one.
      step.info = info_is_map ? *info : Value::dict();
      if (!episode_id.is_null() && !step.info.contains("episode_id")) step.info["episode_id"] = episode_id;
      // Only marked here: the step may still be moved into the batch, which would leave a pointer
      // to its own `info` dangling. finish_steps sets the pointer.
      step.own_info = true;
    }
    step.input.previous_action = &first_of(r, {"previous_action", "action"});

    std::string sim_scratch, episode_scratch;
    const std::string& sim_key = key_text(*step.sim_id, sim_scratch);
    const std::string& episode_key = key_text(episode_id, episode_scratch);
    SkillComponent& component = component_for(sim_key);
    step.component = &component;
    // A simulator's first episode is merely recorded; a change of episode asks for a reset.
    // Episodes e1, e1, e2 lead to one reset, ahead of the third step. A step without an episode id
    // neither resets nor changes the record.
    if (!episode_key.empty()) {
      auto seen = episode_of_sim_.find(sim_key);
      if (seen == episode_of_sim_.end()) {
        episode_of_sim_.emplace(sim_key, episode_key);
      } else if (seen->second != episode_key) {
        // The reset itself waits for finish_steps, since an earlier step of this component may
        // still be pending.
        step.reset_first = true;
        seen->second = episode_key;
      }
    }
  } catch (const std::exception& e) {
    // A null component tells finish_steps to skip the computation and publish the result already
    // set here.
    step.component = nullptr;
    const std::string text = std::string("Knackmill error: ") + e.what();
    log_->error("[compute_step] {} for episode={}", text, py_str(episode_id));
    step.result = step_error_result(Value(text), episode_id);
  }
}

// Works in three passes: collect the steps that can be computed, compute them in one call, then
// write a reply for each step in reading order, failed ones included. With an outbox the replies
// are only added to it; without one they are published at once.
void EventKnackmill::finish_steps(std::vector<PendingStep>& steps, Outbox* outbox) {
  if (steps.empty()) return;
  // Their room is kept for the next steps; filled and used only here.
  std::vector<SkillComponent*>& components = step_components_;
  std::vector<SkillComponent::StepInput>& inputs = step_inputs_;
  // Leads from a place in the compacted batch back to its step. If the second of three steps
  // failed to prepare, rows is {0, 2} and outcome 1 belongs to step 2.
  std::vector<size_t>& rows = step_rows_;
  components.clear();
  inputs.clear();
  rows.clear();
  for (size_t i = 0; i < steps.size(); ++i) {
    PendingStep& step = steps[i];
    if (!step.component) continue;
    if (step.reset_first) {
      try {
        step.component->reset();
      } catch (const std::exception& e) {
        const std::string text = std::string("Knackmill error: ") + e.what();
        log_->error("[compute_step] {} for episode={}", text, py_str(*step.episode_id));
        step.result = step_error_result(Value(text), *step.episode_id);
        // Takes only this step out of the computation; its error result is still published below.
        step.component = nullptr;
        continue;
      }
    }
    // The steps no longer move from here on, so the address of the step's own map holds until the
    // computation is done.
    if (step.own_info) step.input.info = &step.info;
    components.push_back(step.component);
    inputs.push_back(step.input);
    rows.push_back(i);
  }
  if (!components.empty()) {
    std::vector<SkillComponent::StepOutcome> outcomes;
    try {
      outcomes = components.front()->compute_steps(components, inputs);
    } catch (...) {
      // If the call as a whole throws, its steps all get that same error, and each is still
      // answered.
      outcomes.assign(components.size(), SkillComponent::StepOutcome{Value(), std::current_exception()});
    }
    for (size_t k = 0; k < rows.size(); ++k) {
      PendingStep& step = steps[rows[k]];
      // The size check covers an override that returns fewer outcomes than steps; the steps left
      // over are answered with "unknown error".
      if (k < outcomes.size() && !outcomes[k].error) {
        step.result = std::move(outcomes[k].result);
        continue;
      }
      std::string what = "unknown error";
      try {
        // Rethrown only to get at the message text. An exception not derived from std::exception
        // keeps "unknown error".
        if (k < outcomes.size()) std::rethrow_exception(outcomes[k].error);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      const std::string text = "Knackmill error: " + what;
      log_->error("[compute_step] {} for episode={}", text, py_str(*step.episode_id));
      step.result = step_error_result(Value(text), *step.episode_id);
    }
  }

  const auto session = correlation_id();
  const EnvelopeIds ids{session, session};
  static const Value step_type("step");
  for (PendingStep& step : steps) {
    const Value* found = step.result.find("observation_space_discovery");
    // Copied now, because the direct path below moves the result away before the discovery message
    // is built.
    Value discovery = found && found->is_dict() ? *found : Value();
    const Value* request_id = step.data->find("request_id");
    const bool has_request = request_id && request_id->is_string();
    const bool echo_request = outbox && has_request && !request_id->as_string().empty();
    if (outbox) {
      // Written straight from its parts: no map is built to be thrown away.
      const MessageItem items[] = {{"type", &step_type},
                                   {"episode_id", step.episode_id},
                                   {"step_number", step.step_number},
                                   {"sim_id", step.sim_id},
                                   {"result", &step.result},
                                   {"request_id", request_id}};
      // request_id stands last in the array so that a span of five leaves it out. That is needed
      // when the key is missing, as its pointer is then null.
      outbox->add(output_topic(), std::span(items, echo_request ? 6 : 5), ids, step.message);
    } else {
      Value out = Value::dict({{"type", "step"},
                               {"episode_id", *step.episode_id},
                               {"step_number", *step.step_number},
                               {"sim_id", *step.sim_id},
                               {"result", Value()}});
      out.as_dict().at("result") = std::move(step.result);
      // Here the request id travels as a separate argument instead of as a field of the message.
      publish_message(out, has_request ? std::optional<std::string>(request_id->as_string()) : std::nullopt);
    }
    // Sent as a message of its own right after the step result that carried it, and in the outbox
    // under the same message position.
    if (discovery.is_dict()) {
      Value message = Value::dict({{"type", "observation_space_discovery"},
                                   {"skill_id", component_->get_name()},
                                   {"observation_space_info", Value()}});
      message.as_dict().at("observation_space_info") = std::move(discovery);
      if (outbox)
        outbox->add(output_topic(), message, ids, step.message);
      else
        publish_message(message);
    }
  }
  // Emptied so that a later call on the same vector returns at once instead of answering these
  // steps twice.
  steps.clear();
}

}  // namespace zorvan_core::events
