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
  b.read_count = o.max_in_flight_messages;
  b.block = o.block;
  b.stream_maxlen = o.stream_maxlen;
  return b;
}

std::string text_or_empty(const Value& v) { return v.is_string() ? v.as_string() : std::string(); }

// The first present (non-null) entry of `keys` in `map`.
Value first_of(const Value& map, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const Value* v = map.find(key);
    if (v && !v->is_null()) return *v;
  }
  return Value();
}

}  // namespace

Value step_error_result(const Value& error_message, const Value& episode_id, Value sensors_filtered,
                        Value zorvan_obs) {
  return Value::dict({{"error_message", error_message},
                      {"episode_id", episode_id},
                      {"action", Value()},
                      {"sensors_filtered", std::move(sensors_filtered)},
                      {"zorvan_obs", std::move(zorvan_obs)},
                      {"teacher_reward", 0.0},
                      {"teacher_success", false},
                      {"teacher_terminated", false},
                      {"truncated", false}});
}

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

EventKnackmill::~EventKnackmill() { stop(); }

void EventKnackmill::init() {
  component_ = factory_(context_);
  component_->init();
  log_->info("Skill node ready for skill '{}': input={} output={} model_updates={}", component_->get_name(),
             input_topic(), output_topic(), model_update_topic_);
}

void EventKnackmill::start() {
  if (!component_) throw NotInitialized("EventKnackmill.start called before init");
  subscribe({input_topic(), consumer_group(),
             [this](const EventMessage& m) {
               handle_input(m);
               return Value();
             },
             options().max_in_flight_messages, block_, false});
  // A group of this node's own: every node sees every model update.
  subscribe({model_update_topic_, consumer_group() + "-model-update-" + consumer_name(),
             [this](const EventMessage& m) {
               handle_model_update(m);
               return Value();
             },
             options().max_in_flight_messages, std::chrono::milliseconds(10), false});
  EventBase::start();
}

void EventKnackmill::run() {
  start();
  wait();
}

SkillComponent& EventKnackmill::component_for(const std::string& sim_key) {
  if (!primary_sim_) primary_sim_ = sim_key;
  if (sim_key == *primary_sim_) return *component_;
  auto it = sim_components_.find(sim_key);
  if (it != sim_components_.end()) return *it->second;
  // A simulator of its own gets a component of its own, brought to the
  // state of the others: a teacher counts the steps of one episode.
  auto made = factory_(context_);
  made->init();
  if (schema_.sensor_space) made->set_sim_sensor_space(*schema_.sensor_space);
  if (schema_.sensors) made->set_sensors(*schema_.sensors);
  if (schema_.action_space) made->set_action_space(*schema_.action_space);
  if (schema_.model_uri) made->update_model(*schema_.model_uri);
  log_->info("Component of skill '{}' made for simulator '{}'", made->get_name(), sim_key);
  return *sim_components_.emplace(sim_key, std::move(made)).first->second;
}

template <typename F>
void EventKnackmill::for_each_component(F&& f) {
  f(*component_);
  for (auto& [sim, c] : sim_components_) f(*c);
}

void EventKnackmill::handle_model_update(const EventMessage& message) {
  if (text_or_empty(message.data.get("type")) == "update_model") apply_update(message.data);
}

void EventKnackmill::handle_input(const EventMessage& message) {
  const Value& data = message.data;
  const std::string type = text_or_empty(data.get("type"));
  try {
    if (type == "set_sensor_space") {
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
      for_each_component([](SkillComponent& c) { c.reset(); });
    } else if (type == "step" || type == "step_response" || type == "reset_response" || type.empty()) {
      handle_step(data);
    } else {
      log_->debug("Ignoring message {} of type '{}'", message.message_id, type);
    }
  } catch (const std::exception& e) {
    // Bootstrap and reset failures are the node's to report, not to die of.
    log_->error("Error handling '{}' message {}: {}", type, message.message_id, e.what());
  }
}

void EventKnackmill::apply_update(const Value& data) {
  const std::string uri = text_or_empty(data.get("model_uri"));
  if (uri.empty()) {
    log_->error("update_model message without a model_uri ignored");
    return;
  }
  const std::string stamp = py_repr(data.get("timestamp"));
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
  schema_.model_uri = uri;
  for (auto& [sim, c] : sim_components_) {
    try {
      c->update_model(uri);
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

void EventKnackmill::handle_step(const Value& data) {
  const Value& r = data.get("result").is_dict() ? data.at("result") : data;
  const Value episode_id = first_of(data, {"episode_id"}).is_null() ? r.get("episode_id") : data.at("episode_id");
  Value step_number = first_of(data, {"step_number", "episode_step"});
  if (step_number.is_null()) step_number = first_of(r, {"step_number", "episode_step"});
  const Value sim_id = first_of(data, {"sim_id"}).is_null() ? r.get("sim_id") : data.at("sim_id");

  Value result;
  try {
    const Value sensors = first_of(r, {"sim_sensors", "observation", "sensors"});
    const Value reward_v = r.get("reward");
    const double reward = reward_v.is_number() || reward_v.is_bool() ? reward_v.as_double() : 0.0;
    const bool terminated = first_of(r, {"sim_terminated", "terminated"}).truthy();
    const bool truncated = r.get("truncated").truthy();
    Value info = r.get("info").is_dict() ? r.at("info") : Value::dict();
    if (!info.contains("episode_id") && !episode_id.is_null()) info["episode_id"] = episode_id;
    const Value previous_action = first_of(r, {"previous_action", "action"});

    const std::string sim_key = sim_id.is_null() ? std::string() : py_str(sim_id);
    const std::string episode_key = episode_id.is_null() ? std::string() : py_str(episode_id);
    auto seen = episode_of_sim_.find(sim_key);
    SkillComponent& component = component_for(sim_key);
    if (!episode_key.empty() && seen != episode_of_sim_.end() && seen->second != episode_key) component.reset();
    if (!episode_key.empty()) episode_of_sim_[sim_key] = episode_key;

    result = component.compute_step(sensors, reward, terminated, truncated, info, previous_action);
  } catch (const std::exception& e) {
    const std::string text = std::string("Knackmill error: ") + e.what();
    log_->error("[compute_step] {} for episode={}", text, py_str(episode_id));
    result = step_error_result(Value(text), episode_id);
  }

  Value discovery = result.get("observation_space_discovery");
  Value out = Value::dict(
      {{"type", "step"}, {"episode_id", episode_id}, {"step_number", step_number}, {"sim_id", sim_id},
       {"result", std::move(result)}});
  const Value request_id = data.get("request_id");
  publish_message(out, request_id.is_string() ? std::optional<std::string>(request_id.as_string()) : std::nullopt);
  if (discovery.is_dict()) {
    Value message = Value::dict({{"type", "observation_space_discovery"},
                                 {"skill_id", component_->get_name()},
                                 {"observation_space_info", std::move(discovery)}});
    publish_message(message);
  }
}

}  // namespace zorvan_core::events
