// EventKnackmill: the stream-driven skill runner of a skill node. It hosts
// one per-skill component (a Knackcell, made by the factory it is given),
// feeds it what arrives on the node's streams and publishes its step
// results.
//
// Streams
// - input_topic (group `consumer_group`): the bootstrap messages and the
//   simulator's step halves, in order:
//     {"type": "set_sensor_space", "sensor_space": <space JSON>}
//     {"type": "set_sensors", "sensors": [<sensor JSON>, ...]}
//     {"type": "set_action_space", "action_space": <space JSON>}
//     {"type": "update_model", "model_uri": "...", "rollhouse_id"?, ...}
//     {"type": "reset"}                                  (component reset)
//     {"type": "step", "episode_id", "step_number", "sim_id",
//      "result": {"sim_sensors" | "observation", "reward",
//                 "sim_terminated" | "terminated", "truncated", "info",
//                 "previous_action" | "action"}}
//   The stream simulator node's answers "reset_response" and
//   "step_response" are step halves of the same form.
//   The step fields may also stand at the top level of the message (no
//   "result" map); "episode_step" stands in for "step_number".
//   Each simulator (by "sim_id") has a component of its own, so that a
//   teacher judges one episode at a time; setters and model updates go to
//   every component. A step of an episode id not seen before for its
//   simulator resets that simulator's component first.
// - model_update_topic (setting ZORVAN_MODEL_UPDATE_TOPIC, default
//   "plexora.skill.model_update"; a group of this node's own, so every node
//   sees every update): "update_model" messages as above. An update seen on
//   both streams (same model_uri and timestamp) is applied once.
// - output_topic: for every step half
//     {"type": "step", "episode_id", "step_number", "sim_id",
//      "result": <the component's step result>}
//   (arrays travel as nested lists; "request_id" of the step half is echoed),
//   and, when the result carries the observation schema, a separate
//     {"type": "observation_space_discovery", "skill_id",
//      "observation_space_info": {"observation_space", "filter_keys",
//                                 "filtered_plexora_sensor_space"}}.
//   An exception escaping a step becomes an error result
//     {"error_message": "Knackmill error: ...", "episode_id", "action": null,
//      "sensors_filtered": {}, "zorvan_obs": {}, "teacher_reward": 0.0,
//      "teacher_success": false, "teacher_terminated": false,
//      "truncated": false}
//   in the same envelope: the node never dies of a bad step.
// - resume_topic (setting ZORVAN_RESUME_TOPIC, default
//   "plexora.episode.resume"): after each successful model update
//     {"type": "model_updated", "node_id", "skill_id", "rollhouse_id",
//      "model_uri"}
//   so an episode manager waiting on its policy update may resume, and
//   after one that failed (the previous policy stays in use)
//     {"type": "model_update_failed", "node_id", "skill_id", "rollhouse_id",
//      "model_uri", "error"}.
//
// Every append trims its stream to about `stream_maxlen` entries, as the
// episode manager does with its own streams.
//
// A failed model update is logged and reported on the resume topic; the
// previous policy keeps answering.
// At most `max_in_flight_messages` entries are taken per read of the input
// stream. The step halves of one read are answered together: one step per
// simulator component in one call (`compute_steps`, where a component can
// answer them with one batched pass of its policy), and every result of the
// read goes out in one round trip (which also acknowledges the entries
// handled before; an entry is acknowledged once its results are in). The
// event loop waits on the input stream itself; a model update wakes it. A
// bootstrap message or model update among them is handled in its place: the
// steps before it are computed and published first.
//
// Threads: the owner thread calls init, connect, start / run, stop; every
// handler (and so every component call) runs on the event loop thread, one
// at a time. `request_stop` is async-signal-safe.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zorvan_core/events/event_base.h"
#include "zorvan_core/knackmill_context.h"
#include "zorvan_core/value.h"

namespace zorvan_core::events {

// What the runner needs of its per-skill component.
class SkillComponent {
 public:
  // One step half as `compute_step` takes it (the values belong to the caller).
  struct StepInput {
    const Value* sim_sensors = nullptr;
    double sim_reward = 0.0;
    bool sim_terminated = false;
    bool truncated = false;
    const Value* info = nullptr;
    const Value* previous_action = nullptr;
  };
  // A step result, or the error that escaped computing it.
  struct StepOutcome {
    Value result;
    std::exception_ptr error;
  };

  virtual ~SkillComponent() = default;
  virtual void init() = 0;
  virtual void set_sim_sensor_space(const Value& sensor_space) = 0;
  virtual void set_sensors(const Value& sensors) = 0;
  virtual void set_action_space(const Value& action_space) = 0;
  // Throws on a refused location or a failed load (the old policy stays).
  virtual void update_model(const std::string& model_uri) = 0;
  virtual Value compute_step(const Value& sim_sensors, double sim_reward, bool sim_terminated, bool truncated,
                             const Value& info, const Value& previous_action) = 0;
  virtual void reset() = 0;
  virtual std::string get_name() const = 0;

  // Steps of several components made by the same factory as this one, at
  // once: `components[i]` takes `inputs[i]`, and no component comes twice;
  // `this` is components[0]. Each outcome is what `compute_step` would have
  // returned or thrown for that component. This default steps them one by
  // one.
  virtual std::vector<StepOutcome> compute_steps(const std::vector<SkillComponent*>& components,
                                                 const std::vector<StepInput>& inputs);
  // Takes the model that `loaded` (a component of the same factory, given
  // the same spaces and sensors) loaded last, as `update_model` would have
  // loaded it, without loading it again. False when this kind of component
  // cannot share models; the caller loads it then. Throws as `update_model`.
  virtual bool adopt_model_from(SkillComponent& loaded);
};

// The error form of a step result: no action, zero reward, no end flags,
// and the failure's text in "error_message". Shared by the runner (a step
// that raised) and the components (a perceptor or policy failure).
Value step_error_result(const Value& error_message, const Value& episode_id,
                        Value sensors_filtered = Value::dict(), Value zorvan_obs = Value::dict());

using SkillComponentFactory = std::function<std::unique_ptr<SkillComponent>(const KnackmillContext&)>;

struct EventKnackmillOptions {
  KnackmillContext context;
  SkillComponentFactory knackcell_cls;
  std::string redis_url = "redis://localhost:6379";
  std::string input_topic = "zorvan.perceptor.output";
  std::string output_topic = "zorvan.skill.actions";
  std::string consumer_group = "zorvan-training-group-skill";
  int max_in_flight_messages = 256;
  // Empty: the settings named in the header comment.
  std::string model_update_topic;
  std::string resume_topic;
  // Longest wait of one read of either stream on the server (an entry ends
  // it at once).
  std::chrono::milliseconds block{200};
  // Approximate MAXLEN of every stream the node appends to (its step
  // results, discovery and resume messages); nullopt: not trimmed.
  std::optional<int64_t> stream_maxlen;
};

class EventKnackmill : public EventBase {
 public:
  explicit EventKnackmill(EventKnackmillOptions options);
  ~EventKnackmill() override;

  // Builds the component from the context and runs its `init`.
  void init();
  // Subscribes both streams and starts the loop (returns at once).
  void start();
  // start, then blocks until `request_stop` / `stop` ends the loop.
  void run();

  SkillComponent* component() { return component_.get(); }
  const std::string& model_update_topic() const { return model_update_topic_; }
  const std::string& resume_topic() const { return resume_topic_; }

  // The handlers, public so a host can feed messages without streams.
  void handle_input(const EventMessage& message);
  void handle_model_update(const EventMessage& message);
  // One read of the input stream: its step results go into `outbox`.
  void handle_input_batch(const std::vector<EventMessage>& messages, Outbox& outbox);

 private:
  // A step half of the batch being handled, with what it answers to.
  struct PendingStep {
    const Value* data = nullptr;  // the message's map
    size_t message = 0;           // its place in the batch
    const Value* episode_id = nullptr;
    const Value* step_number = nullptr;
    const Value* sim_id = nullptr;
    SkillComponent* component = nullptr;  // null: `result` is already known
    bool reset_first = false;             // a new episode: reset the component before its step
    SkillComponent::StepInput input;
    Value info;             // the step's info with its episode id, when the half's own map lacked it
    bool own_info = false;  // `input.info` is to point at `info`
    Value result;
  };
  void apply_update(const Value& data);
  void handle_step(const Value& data);
  // Reads the step half; sets `step.component` (and `reset_first` when a
  // new episode began), or `step.result` to the error form when that fails.
  void prepare_step(const Value& data, PendingStep& step);
  // Computes the pending steps and puts their results into `outbox`, or
  // publishes them at once when `outbox` is null.
  void finish_steps(std::vector<PendingStep>& steps, Outbox* outbox);
  void load_model_into(SkillComponent& component, const std::string& uri);
  // The component that serves simulator `sim_key`: the first simulator
  // seen gets the one made by init, every other one a component of its own
  // (made on its first step and given the schema and model the others have).
  SkillComponent& component_for(const std::string& sim_key);
  template <typename F>
  void for_each_component(F&& f);

  KnackmillContext context_;
  SkillComponentFactory factory_;
  std::unique_ptr<SkillComponent> component_;
  std::optional<std::string> primary_sim_;                              // loop thread only
  std::map<std::string, std::unique_ptr<SkillComponent>> sim_components_;  // loop thread only
  // What the components were given, for one made later (loop thread only).
  struct Schema {
    std::optional<Value> sensor_space, sensors, action_space;
    std::optional<std::string> model_uri;
  } schema_;
  std::string model_update_topic_;
  std::string resume_topic_;
  std::chrono::milliseconds block_;
  std::map<std::string, std::string> episode_of_sim_;  // loop thread only
  std::optional<std::pair<std::string, std::string>> last_update_;  // loop thread only
  // The step halves of the batch being handled, and the components and
  // inputs of the steps being computed (loop thread only; kept for their
  // room from batch to batch).
  std::vector<PendingStep> batch_steps_;
  std::vector<SkillComponent*> step_components_;
  std::vector<SkillComponent::StepInput> step_inputs_;
  std::vector<size_t> step_rows_;
};

}  // namespace zorvan_core::events
