// Small helpers for the trainer tests: a cheap training environment that
// reports a settable success count and the skill / agent handed to it, a
// tiny PPO configuration over it, and capture of log lines and telemetry.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zorvan_cluster/actor_system.h"
#include "zorvan_core/historian.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/spaces.h"
#include "zorvan_rl/env.h"
#include "zorvan_rl/env_registry.h"
#include "zorvan_rl/ppo_config.h"
#include "zorvan_train/trainer/drillroot.h"

namespace h11_test {

using zorvan_core::Value;

// Box(4) observations, Discrete(2) actions, reward 1 per step, truncated
// after `episode_length` steps. Settings from the env config: "step_sleep_ms"
// (slow sampling), "success_per_step" (successes counted per step). The
// skill / agent come from the env context objects "skill" / "agent".
class CountingEnv : public zorvan_rl::TaskSettableEnv, public zorvan_train::trainer::TrainingEnvAccess {
 public:
  explicit CountingEnv(const zorvan_rl::EnvContext& ctx) {
    if (auto* s = ctx.object<zorvan_core::SkillPtr>("skill")) skill_ = *s;
    if (auto* a = ctx.object<zorvan_core::AgentPtr>("agent")) agent_ = *a;
    episode_length_ = ctx.config.get("episode_length", Value(10)).as_int();
    step_sleep_ms_ = ctx.config.get("step_sleep_ms", Value(0)).as_int();
    success_per_step_ = ctx.config.get("success_per_step", Value(0)).as_int();
    obs_space_ = zorvan_core::Box::make(-1.0, 1.0, {4});
    act_space_ = zorvan_core::Discrete::make(2);
  }
  zorvan_rl::ResetResult reset(std::optional<int64_t>, const Value&) override {
    t_ = 0;
    return {obs(), Value::dict()};
  }
  zorvan_rl::StepResult step(const Value& action) override {
    if (step_sleep_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(step_sleep_ms_));
    ++t_;
    success_ += success_per_step_;
    zorvan_rl::StepResult r;
    r.obs = obs();
    r.reward = action.as_int() == 1 ? 1.0 : 0.5;
    r.truncated = t_ >= episode_length_;
    return r;
  }
  zorvan_core::SpacePtr observation_space() const override { return obs_space_; }
  zorvan_core::SpacePtr action_space() const override { return act_space_; }
  Value get_task() const override { return task_; }
  void set_task(const Value& task) override { task_ = task; }

  int64_t get_success_rate() const override { return success_; }
  void reset_success_rate() override { success_ = 0; }
  zorvan_core::SkillPtr worldspec_skill() const override { return skill_; }
  zorvan_core::AgentPtr env_agent() const override { return agent_; }

  int64_t success_ = 0;

 private:
  Value obs() const {
    const float x = static_cast<float>(t_) / static_cast<float>(episode_length_);
    return zorvan_core::NdArray::from_vector(std::vector<float>{x, -x, 0.5f * x, 0.0f}, {4});
  }
  zorvan_core::SkillPtr skill_;
  zorvan_core::AgentPtr agent_;
  int64_t episode_length_ = 10, step_sleep_ms_ = 0, success_per_step_ = 0, t_ = 0;
  Value task_;
  zorvan_core::SpacePtr obs_space_, act_space_;
};

inline constexpr const char* kCountingEnv = "h11-counting";

inline void register_counting_env() {
  zorvan_rl::register_env(kCountingEnv, [](const zorvan_rl::EnvContext& ctx) -> std::shared_ptr<zorvan_rl::Env> {
    return std::make_shared<CountingEnv>(ctx);
  });
}

// A PPO configuration that trains in milliseconds: 64-step batches, one
// hidden layer of 8 units, the new API stack (learner group) on.
template <class Config = zorvan_rl::PPOConfig>
Config tiny_config(int runners = 0, Value env_config = Value::dict()) {
  register_counting_env();
  Config c;
  c.environment({.env = kCountingEnv, .env_config = env_config})
      .env_runners({.num_env_runners = runners, .num_envs_per_env_runner = 1, .sample_timeout_s = 30.0})
      .training({.train_batch_size = 64,
                 .model = Value::dict({{"fcnet_hiddens", Value::list({8})}}),
                 .sgd_minibatch_size = 32,
                 .num_sgd_iter = 2})
      .experimental({._enable_new_api_stack = true})
      .debugging({.seed = 3});
  return c;
}

// The message text of every log line, in order.
class LineSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& text) {
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  size_t count(const std::string& text) {
    size_t n = 0;
    for (const auto& l : lines()) n += l.find(text) != std::string::npos;
    return n;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// Captures log lines (debug and up) and telemetry for one test.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log = std::make_shared<LineSink>();
    zorvan_core::set_log_sink(log);
    zorvan_core::set_log_level(spdlog::level::debug);
    events = std::make_shared<zorvan_core::CapturingSink>();
    zorvan_core::telemetry_historian().set_sink(events);
  }
  void TearDown() override {
    zorvan_core::telemetry_historian().disable();
    zorvan_core::set_log_level(spdlog::level::info);
    zorvan_core::set_log_sink(nullptr);
    zorvan_cluster::ActorSystem::instance().shutdown();
  }
  // Sub-categories of one category, in order.
  std::vector<std::string> subs(const std::string& category) const {
    std::vector<std::string> out;
    for (const auto& e : events->events_of(category)) out.push_back(e.category_sub);
    return out;
  }
  std::vector<zorvan_core::TelemetryEvent> of(const std::string& category, const std::string& sub) const {
    std::vector<zorvan_core::TelemetryEvent> out;
    for (const auto& e : events->events_of(category))
      if (e.category_sub == sub) out.push_back(e);
    return out;
  }
  static std::vector<std::string> keys(const Value& d) { return d.as_dict().keys(); }

  std::shared_ptr<LineSink> log;
  std::shared_ptr<zorvan_core::CapturingSink> events;
};

}  // namespace h11_test
