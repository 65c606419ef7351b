// Shared pieces of the skill-processor tests: example agents with the
// simulator's spaces handed over, contexts per use, a telemetry capture and
// policy checkpoints shaped for a processor's spaces.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "balance/balance_sim.h"
#include "masked/masked_sim.h"
#include "support/test_support.h"
#include "zorvan_core/agent.h"
#include "zorvan_core/historian.h"
#include "zorvan_core/logging.h"
#include "zorvan_rl/policy.h"
#include "zorvan_train/knackmills/knackmill.h"
#include "zorvan_train/knackmills/knackmills.h"
#include "zorvan_train/model/brainform.h"

namespace zorvan_train::knackmills::testing {

using zorvan_core::AgentPtr;
using zorvan_core::NdArray;

enum class Mode { Training, Validating, Inference };

inline const char* mode_name(Mode mode) {
  switch (mode) {
    case Mode::Training: return "training";
    case Mode::Validating: return "validating";
    case Mode::Inference: return "inference";
  }
  return "?";
}

// An example agent file, initialised, with the simulator's sensor space
// handed to its nodes.
inline AgentPtr load_agent(const std::string& relative, const SpacePtr& sim_sensor_space) {
  auto agent = zorvan_core::Agent::load(std::filesystem::path(zorvan_test::source_dir()) / "examples" / relative);
  agent->init();
  agent->set_sim_sensor_space(sim_sensor_space);
  return agent;
}

inline AgentPtr balance_agent() {
  return load_agent("balance/balance_agent.json", balance::BalanceSim::make_sensor_space());
}
inline AgentPtr selector_agent() {
  return load_agent("selector/selector_agent.json", balance::BalanceSim::make_sensor_space());
}
inline AgentPtr programmed_selector_agent() {
  return load_agent("selector/programmed_selector_agent.json", balance::BalanceSim::make_sensor_space());
}
inline AgentPtr masked_agent() {
  return load_agent("masked/masked_agent.json", masked::MaskedSim().sensor_space());
}

inline KnackmillContext context_for(const AgentPtr& agent, const std::string& skill, Mode mode) {
  KnackmillContext context;
  context.agent = agent;
  context.skill = agent->get_node_by_name(skill);
  context.is_training = mode == Mode::Training;
  context.is_validating = mode == Mode::Validating;
  return context;
}

inline Value reading(float value) { return Value(NdArray::from_vector<float>({value}, {1})); }

// A balance sensor reading.
inline Value cartpole(float x, float x_dot, float theta, float theta_dot) {
  return Value::dict({{"x", reading(x)}, {"x_dot", reading(x_dot)}, {"theta", reading(theta)},
                      {"theta_dot", reading(theta_dot)}});
}

// A corridor sensor reading.
inline Value corridor(float position, float goal) {
  return Value::dict({{"position", reading(position)}, {"goal", reading(goal)}});
}

// Installs a capturing sink for the life of the object.
class TelemetryCapture {
 public:
  TelemetryCapture() : sink_(std::make_shared<zorvan_core::CapturingSink>()) {
    zorvan_core::telemetry_historian().set_sink(sink_);
  }
  ~TelemetryCapture() { zorvan_core::telemetry_historian().disable(); }
  TelemetryCapture(const TelemetryCapture&) = delete;
  TelemetryCapture& operator=(const TelemetryCapture&) = delete;

  void clear() { sink_->clear(); }
  std::vector<zorvan_core::TelemetryEvent> events() const { return sink_->events(); }
  // "category/sub" of every event, in order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : sink_->events()) out.push_back(e.category + "/" + e.category_sub);
    return out;
  }
  // Sub-categories of one category, in order.
  std::vector<std::string> subs(const std::string& category) const {
    std::vector<std::string> out;
    for (const auto& e : sink_->events_of(category)) out.push_back(e.category_sub);
    return out;
  }
  // Data of the only (or, with `nth`, the nth) event of category/sub.
  Value data(const std::string& category, const std::string& sub, size_t nth = 0) const {
    size_t seen = 0;
    for (const auto& e : sink_->events())
      if (e.category == category && e.category_sub == sub && seen++ == nth) return e.data;
    ADD_FAILURE() << "no event " << category << "/" << sub << " #" << nth;
    return Value();
  }
  size_t count(const std::string& category, const std::string& sub) const {
    size_t n = 0;
    for (const auto& e : sink_->events())
      if (e.category == category && e.category_sub == sub) ++n;
    return n;
  }

 private:
  std::shared_ptr<zorvan_core::CapturingSink> sink_;
};

inline std::vector<std::string> keys_of(const Value& dict) { return dict.as_dict().keys(); }

// Captures log lines ("<level> <message>") for the life of the object.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%l %v");
    zorvan_core::set_log_sink(sink_);
  }
  ~LogCapture() { zorvan_core::set_log_sink(nullptr); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// A fresh masking policy for `skill`, shaped like the spaces its training
// processor builds, written as a policy checkpoint under `root`; the skill
// is pointed at it. Returns the policy that was written.
inline zorvan_rl::PolicyPtr write_policy_checkpoint(const AgentPtr& agent, const std::string& skill,
                                                    const std::filesystem::path& root) {
  model::register_model_classes();
  KnackrootPtr trainer_side = make_knackmill(context_for(agent, skill, Mode::Training));
  zorvan_rl::SingleAgentRLModuleSpec spec;
  spec.module_class = "TorchActionMask";
  spec.model_config_dict = Value::dict({{"fcnet_hiddens", Value::list({16, 16})}});
  auto policy = std::make_shared<zorvan_rl::Policy>(skill, trainer_side->get_skill_sensor_space(),
                                                    trainer_side->get_action_space(), spec);
  const auto dir = root / skill;
  policy->export_checkpoint(dir, false);
  agent->get_node_by_name(skill)->set_checkpoint_uri(dir.string());
  return policy;
}

// The policy head of a loaded masking policy, for steering its choices.
inline torch::nn::Linear& policy_head(const zorvan_rl::PolicyPtr& policy) {
  auto* module = dynamic_cast<model::TorchActionMask*>(policy->model().get());
  if (!module) throw std::runtime_error("not a TorchActionMask policy");
  return module->pi_head;
}

// Makes the policy prefer actions by `bias` regardless of the observation.
inline void steer(const zorvan_rl::PolicyPtr& policy, const std::vector<float>& bias) {
  torch::NoGradGuard no_grad;
  auto& head = policy_head(policy);
  head->weight.zero_();
  head->bias.copy_(torch::tensor(bias));
}

}  // namespace zorvan_train::knackmills::testing
