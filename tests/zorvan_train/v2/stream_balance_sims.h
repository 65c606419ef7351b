// A test peer for the episode manager: balance simulators behind the
// simulator streams. One thread reads the command stream (its own consumer
// group), applies "reset" and "step" commands to the simulator their
// "sim_id" names, and writes each resulting step half
//   {"type": "step", "episode_id", "step_number", "sim_id",
//    "result": {"sim_sensors", "reward", "sim_terminated", "truncated", "info"}}
// to every stream in `half_topics` (the manager's simulator-information
// stream and the skill node's input stream). Commands for an episode the
// simulator is not running are counted and ignored.
//
// As an outside simulator of the protocol (`protocol_replies`), it also
// answers "make", "action_space_info" and "sensor_space_info", writes its
// step halves as "reset_response" / "step_response" with the command's
// "request_id", may take `answer_delay_s` for every reset and step, and
// hands each reply to `tamper` (a test's misbehaving simulator) before it
// goes out.
//
// Threads: the owner constructs and destroys it; the reader thread is
// joined by the destructor. The counters are atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "balance/balance_sim.h"
#include "zorvan_core/events/event_message.h"
#include "zorvan_core/events/stream_client.h"
#include "zorvan_core/value.h"

namespace zorvan_test {

class StreamBalanceSims {
 public:
  struct Options {
    std::string redis_url;
    std::string command_topic;
    std::vector<std::string> half_topics;
    std::vector<std::string> sim_ids;
    int64_t max_steps = 200;
    std::string group = "test-sims";
    bool protocol_replies = false;
    double answer_delay_s = 0.0;
    // (sim id, command type, reply): changes the reply before it is written.
    std::function<void(const std::string&, const std::string&, zorvan_core::Value&)> tamper = {};
  };

  explicit StreamBalanceSims(Options options) : options_(std::move(options)) {
    namespace ev = zorvan_core::events;
    reader_ = std::make_unique<ev::StreamClient>(ev::RedisUrl::parse(options_.redis_url));
    writer_ = std::make_unique<ev::StreamClient>(ev::RedisUrl::parse(options_.redis_url));
    reader_->create_group(options_.command_topic, options_.group);
    int64_t seed = 1;
    for (const auto& id : options_.sim_ids)
      sims_[id].sim = std::make_unique<balance::BalanceSim>(
          zorvan_core::Value::dict({{"seed", seed++}, {"max_steps", options_.max_steps}}));
    thread_ = std::thread([this] { run(); });
  }
  ~StreamBalanceSims() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  StreamBalanceSims(const StreamBalanceSims&) = delete;
  StreamBalanceSims& operator=(const StreamBalanceSims&) = delete;

  int64_t resets() const { return resets_.load(); }
  int64_t steps() const { return steps_.load(); }
  int64_t ignored() const { return ignored_.load(); }
  int64_t errors() const { return errors_.load(); }

 private:
  struct Running {
    std::unique_ptr<balance::BalanceSim> sim;
    std::string episode_id;
    int64_t step = 0;
    zorvan_core::Value request_id;
  };

  void run() {
    namespace ev = zorvan_core::events;
    while (!stop_) {
      try {
        for (const auto& entry :
             reader_->read_group(options_.command_topic, options_.group, "sims", 50, std::chrono::milliseconds(20))) {
          handle(ev::EventMessage::from_entry(entry).data);
          reader_->ack(options_.command_topic, options_.group, entry.id);
        }
      } catch (const std::exception&) {
        ++errors_;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }

  void handle(const zorvan_core::Value& command) {
    using zorvan_core::Value;
    const Value type = command.get("type");
    const Value sim_id = command.get("sim_id");
    if (!sim_id.is_string() || !sims_.count(sim_id.as_string())) {
      ++ignored_;
      return;
    }
    Running& r = sims_[sim_id.as_string()];
    const Value request_id = command.get("request_id");
    if (options_.protocol_replies && type.is_string() &&
        (type == Value("make") || type == Value("action_space_info") || type == Value("sensor_space_info"))) {
      Value result = type == Value("make")                ? Value::dict({{"name", "balance"}})
                     : type == Value("action_space_info") ? r.sim->action_space()->to_value()
                                                          : r.sim->sensor_space()->to_value();
      Value reply = Value::dict({{"type", type.as_string() + "_response"},
                                 {"request_id", request_id},
                                 {"sim_id", sim_id},
                                 {"result", std::move(result)}});
      write(sim_id.as_string(), type.as_string(), reply);
      return;
    }
    // Honestly slow: the command is worked on, and nothing else meanwhile.
    const auto work = [&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(options_.answer_delay_s);
      while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    r.request_id = request_id;
    if (type == Value("reset")) {
      work();
      ++resets_;
      r.episode_id = command.at("episode_id").as_string();
      r.step = 0;
      auto reset = r.sim->reset({});
      publish_half(sim_id.as_string(), r, reset.sensors, 0.0, false, false, "reset");
    } else if (type == Value("step")) {
      if (command.get("episode_id") != Value(r.episode_id) || command.get("step_number") != Value(r.step)) {
        ++ignored_;
        return;
      }
      work();
      ++steps_;
      Value action = command.at("action");
      if (action.is_sequence()) action = action.items().at(0);
      auto result = r.sim->step(Value(action.as_int()));
      ++r.step;
      publish_half(sim_id.as_string(), r, result.sensors, result.reward, result.terminated, result.truncated, "step");
    } else {
      ++ignored_;
    }
  }

  void publish_half(const std::string& sim_id, const Running& r, const zorvan_core::Value& sensors, double reward,
                    bool terminated, bool truncated, const std::string& command) {
    using zorvan_core::Value;
    Value half = Value::dict({{"type", options_.protocol_replies ? command + "_response" : std::string("step")},
                              {"episode_id", r.episode_id},
                              {"step_number", r.step},
                              {"sim_id", sim_id},
                              {"result", Value::dict({{"sim_sensors", sensors},
                                                      {"reward", reward},
                                                      {"sim_terminated", terminated},
                                                      {"truncated", truncated},
                                                      {"info", Value::dict()}})}});
    if (options_.protocol_replies) half["request_id"] = r.request_id;
    write(sim_id, command, half);
  }

  void write(const std::string& sim_id, const std::string& command, zorvan_core::Value& reply) {
    if (options_.tamper) options_.tamper(sim_id, command, reply);
    for (const auto& topic : options_.half_topics) writer_->add(topic, zorvan_core::events::make_envelope(reply));
  }

  Options options_;
  std::unique_ptr<zorvan_core::events::StreamClient> reader_;  // reader thread
  std::unique_ptr<zorvan_core::events::StreamClient> writer_;  // reader thread
  std::map<std::string, Running> sims_;                         // reader thread after construction
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> resets_{0}, steps_{0}, ignored_{0}, errors_{0};
  std::thread thread_;
};

}  // namespace zorvan_test
