// Shared pieces of the skill-processor tests: example agents with the
// simulator's spaces handed over, contexts per use, a scripted member teacher
// and coach for the coordinated kinds, telemetry and log captures, and
// policy checkpoints shaped for a processor's spaces.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "balance/balance_sim.h"
#include "masked/masked_sim.h"
#include "multiagent/multiagent_sim.h"
#include "support/test_helpers.h"
#include "support/test_support.h"
#include "zorvan_core/agent.h"
#include "zorvan_core/errors.h"
#include "zorvan_core/historian.h"
#include "zorvan_core/impl.h"
#include "zorvan_rl/policy.h"
#include "zorvan_train/knackmills/knackmill.h"
#include "zorvan_train/knackmills/knackmills.h"
#include "zorvan_train/model/brainform.h"

namespace zorvan_train::knackmills::testing {

using zorvan_core::AgentPtr;
using zorvan_core::Dict;
using zorvan_core::List;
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
// The corridor walk takes the simulator's action space (as its environment
// hands it over), so the simulator's mask applies beside the teacher's.
inline AgentPtr masked_agent() {
  masked::MaskedSim sim;
  AgentPtr agent = load_agent("masked/masked_agent.json", sim.sensor_space());
  agent->set_action_space(sim.action_space());
  return agent;
}

// The multi-agent examples, with the sensor space of their simulator (one
// cart per member or replica).
inline AgentPtr coordinated_set_agent() {
  multiagent::MultiAgentSim sim(Value::dict({{"agents", Value::list({"left", "right"})}}));
  return load_agent("multiagent/multiagent_set_agent.json", sim.sensor_space());
}
inline AgentPtr population_agent() {
  multiagent::MultiAgentSim sim(Value::dict({{"cart", 3}}));
  return load_agent("multiagent/multiagent_population_agent.json", sim.sensor_space());
}

// Discrete(n) in the agent-file form.
inline Value discrete(int n) { return Value::dict({{"type", "Discrete"}, {"n", n}}); }

// The nodes of an agent file that a test writes; sensors and the rest are
// the balance agent's.
struct AgentNodes {
  Value skills = Value::list();
  Value selectors = Value::list();
  Value groups = Value::list();
  Value perceptors = Value::list();
};

// The balance agent with `nodes`, initialised, with the balance simulator's
// sensor space handed over.
inline AgentPtr balance_agent_with(AgentNodes nodes) {
  Value json = balance_agent()->to_json();
  json["skills"] = std::move(nodes.skills);
  json["skill_selectors"] = std::move(nodes.selectors);
  json["skill_groups"] = std::move(nodes.groups);
  json["perceptors"] = std::move(nodes.perceptors);
  auto agent = zorvan_core::Agent::from_json(json);
  agent->init();
  agent->set_sim_sensor_space(balance::BalanceSim::make_sensor_space());
  return agent;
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

// ---------------------------------------------------------------- perceptors

// Resets the two perceptors below saw. Shared by every test of a binary;
// reset it in SetUp.
struct PerceptorResets {
  int failing = 0;
  int counting = 0;
};
inline PerceptorResets& perceptor_resets() {
  static PerceptorResets resets;
  return resets;
}

// Adds "noise"; every reset fails with "perceptor link down". Register it
// under a name per test file.
class FailingPerceptor : public zorvan_core::Perceptor {
 public:
  void reset() override {
    ++perceptor_resets().failing;
    throw zorvan_core::IOError("perceptor link down");
  }
  Value perceive(const Value&) override { return Value::dict({{"noise", reading(0.f)}}); }
  SpacePtr sensor_space(const SpacePtr&) override {
    return zorvan_core::DictSpace::make({{"noise", zorvan_core::Box::make(-1, 1, {1})}});
  }
};

// Adds "count" and counts its resets. Register it under a name per test file.
class CountingPerceptor : public zorvan_core::Perceptor {
 public:
  void reset() override { ++perceptor_resets().counting; }
  Value perceive(const Value&) override { return Value::dict({{"count", reading(1.f)}}); }
  SpacePtr sensor_space(const SpacePtr&) override {
    return zorvan_core::DictSpace::make({{"count", zorvan_core::Box::make(0, 100, {1})}});
  }
};

// ---------------------------------------------------------------- coordinated kinds

// The balance sensors in the agent-file form, each reading its own entry.
inline Value cartpole_sensors_json() {
  List sensors;
  for (const char* name : {"x", "x_dot", "theta", "theta_dot"})
    sensors.push_back(Value::dict({{"name", name}, {"lambda_str", std::string("lambda s: s['") + name + "']"}}));
  return Value(std::move(sensors));
}

// One balance reading per agent id, each cart a little further right.
inline Value cartpole_readings(const std::vector<std::string>& agents) {
  Dict d;
  float x = 0.f;
  for (const auto& a : agents) d.set(a, cartpole(x += 0.1f, 0.f, 0.01f, 0.f));
  return Value(std::move(d));
}

// What the scripted member teachers and coach saw, and what the coach
// answers. Shared by every test of a binary; reset it in SetUp.
struct CoordinatedScript {
  std::vector<Value> teacher_actions;  // the action of every teacher reward call, in order
  double coach_reward = 0.0;
  bool coach_success = false;
  bool coach_done = false;
  std::vector<std::string> coach_calls;
  Value transform_args;     // (sensors, actions) of the last transform
  Value coach_reward_args;  // (member sensors, action, member rewards) of the last reward
  int coaches_made = 0;
};
inline CoordinatedScript& coordinated_script() {
  static CoordinatedScript script;
  return script;
}

// A member's teacher: reward, success and termination from the skill's
// env_init ("reward" 1.0, "success" and "terminated" false when absent);
// records the action it is judged on. Register it under a name per test file.
class EnvInitTeacher : public zorvan_core::SkillTeacher {
 public:
  explicit EnvInitTeacher(const Value& env_init)
      : reward_(env_init.get("reward", 1.0).as_double()),
        success_(env_init.get("success", false).as_bool()),
        terminated_(env_init.get("terminated", false).as_bool()) {}
  double compute_reward(const Value&, const Value& action, double) override {
    coordinated_script().teacher_actions.push_back(action);
    return reward_;
  }
  bool compute_success_criteria(const Value&, const Value&) override { return success_; }
  bool compute_termination(const Value&, const Value&) override { return terminated_; }

 private:
  double reward_;
  bool success_, terminated_;
};

// A coach that answers from coordinated_script() and records its calls. It
// joins the actions under "joint", so the joint action is told apart from
// the per-child map. Register it under a name per test file.
class ScriptedCoach : public zorvan_core::SkillCoach {
 public:
  ScriptedCoach() { ++coordinated_script().coaches_made; }
  Value transform_action(const Value& sensors, const Value& actions) override {
    auto& script = coordinated_script();
    script.coach_calls.push_back("transform_action");
    script.transform_args = Value::tuple({sensors, actions});
    return Value::dict({{"joint", actions}});
  }
  double compute_reward(const Value& member_sensors, const Value& action, const Value& member_rewards) override {
    auto& script = coordinated_script();
    script.coach_calls.push_back("compute_reward");
    script.coach_reward_args = Value::tuple({member_sensors, action, member_rewards});
    return script.coach_reward;
  }
  bool compute_success_criteria(const Value&, const Value&) override {
    coordinated_script().coach_calls.push_back("compute_success_criteria");
    return coordinated_script().coach_success;
  }
  bool is_compute_done(const Value&, const Value&) override {
    coordinated_script().coach_calls.push_back("is_compute_done");
    return coordinated_script().coach_done;
  }
};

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
  // Checks every event of `category` against `expected` (sub-category ->
  // data keys in order); an event not listed there fails. Returns the
  // sub-categories seen.
  std::set<std::string> expect_keys(const std::string& category,
                                    const std::map<std::string, std::vector<std::string>>& expected) const {
    std::set<std::string> seen;
    for (const auto& e : sink_->events_of(category)) {
      SCOPED_TRACE(category + "/" + e.category_sub);
      seen.insert(e.category_sub);
      auto it = expected.find(e.category_sub);
      if (it == expected.end()) {
        ADD_FAILURE() << "unlisted event";
        continue;
      }
      EXPECT_EQ(e.data.as_dict().keys(), it->second);
    }
    return seen;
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
using zorvan_test::LogCapture;

// A fresh policy (a masking one unless `module_class` says otherwise) for
// `skill`, shaped like the spaces its training processor builds, written as
// a policy checkpoint under `root`; the skill is pointed at it. The policy
// id is the skill's name unless given. Returns the policy that was written.
inline zorvan_rl::PolicyPtr write_policy_checkpoint(const AgentPtr& agent, const std::string& skill,
                                                    const std::filesystem::path& root,
                                                    const std::string& policy_id = "",
                                                    const std::string& module_class = "TorchActionMask") {
  model::register_model_classes();
  KnackrootPtr trainer_side = make_knackmill(context_for(agent, skill, Mode::Training));
  zorvan_rl::SingleAgentRLModuleSpec spec;
  spec.module_class = module_class;
  spec.model_config_dict = Value::dict({{"fcnet_hiddens", Value::list({16, 16})}});
  auto policy = std::make_shared<zorvan_rl::Policy>(policy_id.empty() ? skill : policy_id,
                                                    trainer_side->get_skill_sensor_space(),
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
