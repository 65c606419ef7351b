// Scripted event-path peers for the legacy episode manager's end-to-end
// tests on a real redis-server: a balance simulator node behind the
// simulator topics (reset, step, action_space_info) and a skill peer that
// answers every observation with an action of the newest policy it was told
// to load ("update_model"), or a random one before that. Each runs on its
// own thread with its own connections until stopped. Both ride out a server
// that goes away and comes back with its data: after a failed command they
// read their own pending entries first, an append is tried until it is in,
// and the simulator takes each command once (a step only for the step it
// is at, a reset only for a new episode).
#pragma once

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "balance/balance_sim.h"
#include "zorvan_core/events/event_message.h"
#include "zorvan_core/events/stream_client.h"
#include "zorvan_rl/policy.h"

namespace zorvan_test {

// One read of a peer's group: its own pending entries above `after`, or new
// ones when `after` is empty; `after` follows what was read. A failed read
// throws with `after` back at "0".
inline std::vector<zorvan_core::events::StreamEntry> peer_read(zorvan_core::events::StreamClient& c,
                                                               const std::string& stream, const std::string& group,
                                                               const std::string& consumer, int count,
                                                               std::string& after) {
  try {
    if (after.empty()) return c.read_group(stream, group, consumer, count, std::chrono::milliseconds(100));
    auto entries = c.read_group(stream, group, consumer, count, std::chrono::milliseconds(0), after);
    after = entries.empty() ? "" : entries.back().id;
    return entries;
  } catch (...) {
    after = "0";
    throw;
  }
}

// Appends until the server takes the entry or `stop` is set.
inline void peer_add(zorvan_core::events::StreamClient& c, const std::string& stream,
                     const zorvan_core::events::EnvelopeFields& fields, const std::atomic<bool>& stop) {
  while (!stop) {
    try {
      c.add(stream, fields);
      return;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

class ScriptedBalanceSim {
 public:
  // `dict_sensors`: readings as the balance simulator names them (what a
  // skill node reads) instead of one flat list.
  ScriptedBalanceSim(std::string url, std::string input_topic, std::string obs_topic, std::string sim_id = "sim-0",
                     bool answer_action_space = true, int64_t max_steps = 200, bool dict_sensors = false)
      : url_(std::move(url)), input_(std::move(input_topic)), obs_(std::move(obs_topic)), sim_id_(std::move(sim_id)),
        answer_(answer_action_space), dict_sensors_(dict_sensors),
        sim_(zorvan_core::Value::dict({{"seed", 3}, {"max_steps", max_steps}})) {
    zorvan_core::events::StreamClient c(zorvan_core::events::RedisUrl::parse(url_));
    c.create_group(input_, "scripted-sim");
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedBalanceSim() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Lengths of the episodes finished so far, in order.
  std::vector<int64_t> lengths() {
    std::lock_guard lk(mu_);
    return lengths_;
  }
  int64_t commands() const { return commands_.load(); }

 private:
  void publish_step(zorvan_core::events::StreamClient& c, bool terminated, bool truncated) {
    const auto& p = sim_.physics();
    zorvan_core::Value data = zorvan_core::Value::dict(
        {{"type", "step"},
         {"sim_id", sim_id_},
         {"episode_id", episode_},
         {"step_number", step_},
         {"result", zorvan_core::Value::dict({{"sim_sensors", dict_sensors_ ? balance::BalanceSim::sensors_of(p)
                                                                            : zorvan_core::Value::list({p.x, p.x_dot, p.theta, p.theta_dot})},
                                              {"sim_terminated", terminated},
                                              {"sim_truncated", truncated}})}});
    peer_add(c, obs_,
             zorvan_core::events::make_envelope(data, {.correlation_id = episode_ + "-" + std::to_string(step_),
                                                       .unique_id = sim_id_}),
             stop_);
  }
  void run() {
    zorvan_core::events::StreamClient c(zorvan_core::events::RedisUrl::parse(url_));
    std::string after = "0";
    while (!stop_) {
      try {
        for (const auto& e : peer_read(c, input_, "scripted-sim", "sim", 10, after)) {
          auto m = zorvan_core::events::EventMessage::from_entry(e);
          c.ack(input_, "scripted-sim", e.id);
          handle(c, m);
        }
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  void handle(zorvan_core::events::StreamClient& c, const zorvan_core::events::EventMessage& m) {
    ++commands_;
    const std::string type = m.data.get("type").is_string() ? m.data.at("type").as_string() : "";
    if (type == "action_space_info" && answer_) {
      peer_add(c, obs_,
               zorvan_core::events::make_envelope(zorvan_core::Value::dict({{"type", "action_space_info_response"},
                                                                            {"request_id", m.data.get("request_id")},
                                                                            {"result", sim_.action_space()->to_value()}})),
               stop_);
    } else if (type == "reset" && m.data.get("episode_id") != zorvan_core::Value(episode_)) {
      episode_ = m.data.at("episode_id").as_string();
      sim_.reset({});
      step_ = 0;
      publish_step(c, false, false);
    } else if (type == "step" && m.data.get("episode_id") == zorvan_core::Value(episode_) &&
               m.correlation_id == episode_ + "-" + std::to_string(step_)) {
      auto r = sim_.step(m.data.at("action"));
      ++step_;
      if (r.terminated || r.truncated) {
        std::lock_guard lk(mu_);
        lengths_.push_back(step_);
      }
      publish_step(c, r.terminated, r.truncated);
    }
  }
  std::string url_, input_, obs_, sim_id_;
  bool answer_;
  bool dict_sensors_;
  balance::BalanceSim sim_;
  std::string episode_;
  int64_t step_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> commands_{0};
  std::mutex mu_;
  std::vector<int64_t> lengths_;
  std::thread thread_;
};

class ScriptedSkill {
 public:
  ScriptedSkill(std::string url, std::string obs_topic, std::string skill_topic)
      : url_(std::move(url)), obs_(std::move(obs_topic)), skill_(std::move(skill_topic)) {
    zorvan_core::events::StreamClient c(zorvan_core::events::RedisUrl::parse(url_));
    c.create_group(obs_, "scripted-skill");
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedSkill() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int64_t models_loaded() const { return models_.load(); }

 private:
  void run() {
    zorvan_core::events::StreamClient c(zorvan_core::events::RedisUrl::parse(url_));
    std::mt19937_64 rng(7);
    std::shared_ptr<zorvan_rl::Policy> policy;
    std::string after = "0";
    while (!stop_) {
      std::vector<zorvan_core::events::StreamEntry> entries;
      try {
        entries = peer_read(c, obs_, "scripted-skill", "skill", 50, after);
        for (const auto& e : entries) c.ack(obs_, "scripted-skill", e.id);
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      for (const auto& e : entries) {
        auto m = zorvan_core::events::EventMessage::from_entry(e);
        const zorvan_core::Value type = m.data.get("type");
        if (type == zorvan_core::Value("update_model")) {
          auto loaded = zorvan_rl::Policy::from_checkpoint(m.data.at("model_uri").as_string());
          policy = std::get<std::shared_ptr<zorvan_rl::Policy>>(loaded);
          ++models_;
          continue;
        }
        if (type != zorvan_core::Value("step")) continue;
        const auto& sensors = m.data.at("result").at("sim_sensors");
        zorvan_core::Value action;
        if (policy) {
          std::vector<float> obs;
          for (const auto& v : sensors.items()) obs.push_back(static_cast<float>(v.as_double()));
          zorvan_core::Value input = zorvan_core::Value::dict(
              {{"observation", zorvan_core::NdArray::from_vector(obs, {4})},
               {"action_mask", zorvan_core::NdArray::from_vector(std::vector<int8_t>{1, 1}, {2})}});
          action = policy->compute_single_action(input, true).action;
        } else {
          action = static_cast<int64_t>(rng() % 2);
        }
        zorvan_core::Value data = zorvan_core::Value::dict(
            {{"type", "step"},
             {"sim_id", m.data.at("sim_id")},
             {"episode_id", m.data.at("episode_id")},
             {"step_number", m.data.at("step_number")},
             {"result", zorvan_core::Value::dict({{"action", action},
                                                  {"teacher_reward", 1.0},
                                                  {"policy_observation", sensors},
                                                  {"sensors_filtered", zorvan_core::Value::dict({{"action_mask", zorvan_core::Value::list({1, 1})}})}})}});
        peer_add(c, skill_, zorvan_core::events::make_envelope(data), stop_);
      }
    }
  }
  std::string url_, obs_, skill_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> models_{0};
  std::thread thread_;
};

}  // namespace zorvan_test
