/*
 * Supplies what the environment tests run against: scripted simulators, a teacher and controllers
 * to go with them, agent configurations, and captures of telemetry and log output. Simulators and
 * processors are registered by name during static initialisation; the agent JSON built here refers
 * to the teacher and controllers by those names, and the network manager fixture hands out
 * simulators at the addresses a test gives it. The script and warm-up simulators note what they
 * were asked to do in one process-wide log, which a test reads afterwards. The captures replace
 * global sinks while they live, so two captures of the same kind should not overlap.
 */
#include "zorvan_train/env/env_fixtures.h"

#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "balance/balance_sim.h"
#include "multiagent/multiagent_sim.h"
#include "support/test_helpers.h"
#include "zorvan_cluster/actor_system.h"
#include "zorvan_core/impl.h"
#include "zorvan_core/json.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/sim/simulator.h"
#include "zorvan_core/spaces.h"

namespace zorvan_train::env::testing {

using zorvan_core::Box;
using zorvan_core::DictSpace;
using zorvan_core::Discrete;
using zorvan_core::NdArray;
using zorvan_core::SpacePtr;
using zorvan_core::sim::ResetOptions;
using zorvan_core::sim::ResetResult;
using zorvan_core::sim::StepResult;

// Created on first use and shared by the whole process. The simulators only add to it, so counts
// and actions from an earlier test stay until a test clears them.
SimLog& sim_log() {
  static SimLog log;
  return log;
}

// Wraps the number in a float array with one element, the shape {1} that the Box spaces below
// declare.
Value reading(float value) { return Value(NdArray::from_vector<float>({value})); }

std::vector<std::string> keys_of(const Value& dict) { return dict.as_dict().keys(); }

namespace {

// Environments built on several threads run their simulators concurrently;
// every write to the shared log goes through here.
template <class Write>
void record(Write&& write) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  write(sim_log());
}

// Plays back a list of codes, one per step, which appear in the "code" sensor. The simulator
// itself acts on 4 (terminated), 5 ("spare" out of range), 6 (truncated), 7 (the step throws) and
// 8 ("v" out of range). Codes 1, 2 and 3 change nothing here but mean success, termination and
// both to ScriptTeacher.
class ScriptSim final : public zorvan_core::sim::Simulator {
 public:
  explicit ScriptSim(const Value& env_init) {
    // Without a script, each step runs with code 0, which is an uneventful step.
    if (const Value* script = env_init.find("script"))
      for (const auto& code : script->items()) script_.push_back(code.as_int());
    fail_close_ = env_init.get("fail_close", false).truthy();
    fail_render_ = env_init.get("fail_render", false).truthy();
    // The two ranges of -1 to 1 are what make the reading 5.0 for codes 5 and 8 fall outside; the
    // code itself always has to fit into 0 to 10.
    sensor_space_ = DictSpace::make({{"v", Box::make(-1.0, 1.0, {1})},
                                     {"code", Box::make(0.0, 10.0, {1})},
                                     {"episode", Box::make(0.0, 1e6, {1})},
                                     {"spare", Box::make(-1.0, 1.0, {1})}});
    action_space_ = Discrete::make(2);
  }
  SpacePtr sensor_space() const override { return sensor_space_; }
  SpacePtr action_space() const override { return action_space_; }
  Value spec() const override { return Value::dict({{"id", SCRIPT_SIM}}); }

  ResetResult reset(const ResetOptions&) override {
    // Counted before the sensors are built, so the first episode reads 1. The step count is left
    // alone, and the script goes on where it stopped.
    ++episode_;
    record([](SimLog& log) { ++log.resets; });
    return {sensors(0, 0.0f), Value::dict({{"steps", 0}})};
  }
  StepResult step(const Value& action) override {
    // Logged before the code is looked up, so an action whose step then throws is in the log too.
    record([&](SimLog& log) { log.actions.push_back(action); });
    ++steps_;
    // Step n takes entry n - 1, and steps past the end get code 0. With the script 0, 7 the first
    // step is uneventful, the second throws and the third runs with 0; the count has already moved
    // on when the exception leaves.
    const int64_t code = steps_ <= static_cast<int64_t>(script_.size()) ? script_[static_cast<size_t>(steps_ - 1)] : 0;
    if (code == 7) throw zorvan_core::IOError("the scripted step fails");
    StepResult r;
    r.sensors = sensors(code, code == 5 ? 5.0f : 0.0f);
    r.reward = 1.0;
    r.terminated = code == 4;
    r.truncated = code == 6;
    r.info = Value::dict({{"steps", steps_}});
    return r;
  }
  Value set_scenario(const Value& scenario) override {
    // The scenario is recorded and handed back unchanged; it has no effect on the playback.
    record([&](SimLog& log) { log.scenarios.push_back(scenario); });
    return scenario;
  }
  std::optional<NdArray> get_render() override {
    if (fail_render_) throw zorvan_core::IOError("the scripted simulator cannot render");
    // A tiny frame of 2 by 2 pixels with three channels, filled with 0 to 11 so that each byte
    // differs and a change of order would show.
    NdArray frame(zorvan_core::DType::UInt8, {2, 2, 3});
    for (int64_t i = 0; i < frame.size(); ++i) frame.set(i, static_cast<double>(i));
    return frame;
  }
  void close() override {
    // Counted before the possible throw, so a refused close still shows up in the log.
    record([](SimLog& log) { ++log.closes; });
    if (fail_close_) throw zorvan_core::IOError("the simulator refuses to close");
  }

 private:
  // `spare` is no agent sensor: only the simulator's range check sees it.
  // Code 8 puts "v", which the agent reads, out of its range.
  Value sensors(int64_t code, float spare) const {
    return Value::dict({{"v", reading(code == 8 ? 5.0f : 0.0f)},
                        {"code", reading(static_cast<float>(code))},
                        {"episode", reading(static_cast<float>(episode_))},
                        {"spare", reading(spare)}});
  }
  std::vector<int64_t> script_;
  bool fail_close_ = false;
  bool fail_render_ = false;
  // Counts over the life of the simulator and not per episode. With the script 0, 4, 1 and a reset
  // after the second step, the first step of the new episode gets code 1.
  int64_t steps_ = 0;
  int64_t episode_ = 0;
  SpacePtr sensor_space_, action_space_;
};

// Counts the steps of an episode in "open" and ends chosen episodes at once, so that warm-up
// attempts can be made to fail or succeed by episode number.
class WarmupSim final : public zorvan_core::sim::Simulator {
 public:
  explicit WarmupSim(const Value& env_init)
      : fail_episodes_(env_init.get("fail_episodes", 0).as_int()), fail_from_(env_init.get("fail_from", 0).as_int()) {
    for (const Value& at : env_init.get("truncate_at", Value::list()).items()) truncate_at_.push_back(at.as_int());
    sensor_space_ = DictSpace::make({{"open", Box::make(0.0, 1e6, {1})}, {"episode", Box::make(0.0, 1e6, {1})}});
    action_space_ = Discrete::make(2);
  }
  SpacePtr sensor_space() const override { return sensor_space_; }
  SpacePtr action_space() const override { return action_space_; }
  Value spec() const override { return Value::dict({{"id", WARMUP_SIM}}); }

  ResetResult reset(const ResetOptions&) override {
    ++episode_;
    record([](SimLog& log) { ++log.resets; });
    // The count starts again with each episode, so controller thresholds and truncation steps are
    // relative to the last reset.
    open_ = 0;
    return {sensors(), Value::dict()};
  }
  StepResult step(const Value& action) override {
    record([&](SimLog& log) { log.actions.push_back(action); });
    // Raised before the sensors are read, so the first step after a reset reports 1.
    ++open_;
    StepResult r;
    r.sensors = sensors();
    // Episodes up to fail_episodes terminate on each step, and so do those from fail_from on; a
    // fail_from of 0 turns the second rule off. With fail_episodes 2 and fail_from 5, episodes 1
    // and 2 fail, 3 and 4 run on, and 5 and later fail again.
    r.terminated = episode_ <= fail_episodes_ || (fail_from_ > 0 && episode_ >= fail_from_);
    r.truncated = std::find(truncate_at_.begin(), truncate_at_.end(), open_) != truncate_at_.end();
    r.info = Value::dict({{"open", open_}});
    return r;
  }

 private:
  Value sensors() const {
    return Value::dict({{"open", reading(static_cast<float>(open_))}, {"episode", reading(static_cast<float>(episode_))}});
  }
  int64_t fail_episodes_;
  int64_t fail_from_;
  std::vector<int64_t> truncate_at_;  // steps of an episode the simulator reports as truncated
  int64_t episode_ = 0;
  int64_t open_ = 0;
  SpacePtr sensor_space_, action_space_;
};

// Removes the key meant for the wrapper, so the wrapped simulator receives only its own settings.
// An env_init that is not a dictionary yields an empty one.
Value without_shift(const Value& env_init) {
  Dict d;
  if (env_init.is_dict())
    for (const auto& [k, v] : env_init.as_dict())
      if (k != "shift_at") d.set(k, v);
  return Value(std::move(d));
}

// The balance simulator with one change: from a given step on, the sensor "x" arrives as a plain
// number instead of an array, while the declared sensor space stays the same.
class TypeShiftSim final : public zorvan_core::sim::Simulator {
 public:
  explicit TypeShiftSim(const Value& env_init)
      : balance_(without_shift(env_init)), shift_at_(env_init.get("shift_at", 1000000).as_int()) {}
  SpacePtr sensor_space() const override { return balance_.sensor_space(); }
  SpacePtr action_space() const override { return balance_.action_space(); }
  Value spec() const override { return Value::dict({{"id", TYPESHIFT_SIM}}); }
  ResetResult reset(const ResetOptions& options) override { return balance_.reset(options); }
  StepResult step(const Value& action) override {
    auto r = balance_.step(action);
    // With shift_at 3, steps 1 and 2 keep the array and step 3 is the first with a number. The
    // count runs on across resets, so once the form has changed it stays changed for later steps,
    // though a reset still returns the array.
    if (++steps_ >= shift_at_) r.sensors.as_dict().set("x", Value(r.sensors.at("x").as_array().get(0)));
    return r;
  }

 private:
  balance::BalanceSim balance_;
  int64_t shift_at_;
  int64_t steps_ = 0;
};

// The balance simulator with an additional "debug" reading that its sensor space, passed on
// unchanged, does not declare.
class RawExtraSim final : public zorvan_core::sim::Simulator {
 public:
  explicit RawExtraSim(const Value& env_init) : balance_(env_init) {}
  SpacePtr sensor_space() const override { return balance_.sensor_space(); }
  SpacePtr action_space() const override { return balance_.action_space(); }
  Value spec() const override { return Value::dict({{"id", RAWEXTRA_SIM}}); }
  ResetResult reset(const ResetOptions& options) override {
    auto r = balance_.reset(options);
    r.sensors.as_dict().set("debug", Value(NdArray::from_vector<float>({0.f})));
    return r;
  }
  StepResult step(const Value& action) override {
    auto r = balance_.step(action);
    // The undeclared reading also changes its form: an array with one element at reset, a plain
    // number on each step.
    r.sensors.as_dict().set("debug", Value(0.5));
    return r;
  }

 private:
  balance::BalanceSim balance_;
};

// The multi-agent counterpart of TypeShiftSim, for sensors nested under agent names.
class MultiShiftSim final : public zorvan_core::sim::Simulator {
 public:
  explicit MultiShiftSim(const Value& env_init)
      : carts_(without_shift(env_init)), shift_at_(env_init.get("shift_at", 1000000).as_int()) {}
  SpacePtr sensor_space() const override { return carts_.sensor_space(); }
  SpacePtr action_space() const override { return carts_.action_space(); }
  Value spec() const override { return Value::dict({{"id", MULTISHIFT_SIM}}); }
  ResetResult reset(const ResetOptions& options) override { return carts_.reset(options); }
  StepResult step(const Value& action) override {
    auto r = carts_.step(action);
    if (++steps_ >= shift_at_) {
      // Only the first agent's "x" changes form; the other agents keep their arrays, so both forms
      // occur within one step result.
      Value& first = r.sensors.as_dict().at(carts_.agent_names().front());
      first.as_dict().set("x", Value(first.at("x").as_array().get(0)));
    }
    return r;
  }
  std::optional<NdArray> get_render() override { return carts_.get_render(); }

 private:
  multiagent::MultiAgentSim carts_;
  int64_t shift_at_;
  int64_t steps_ = 0;
};

// Judges the script simulator by its "code" sensor.
class ScriptTeacher : public zorvan_core::SkillTeacher {
 public:
  double compute_reward(const Value&, const Value&, double sim_reward) override { return sim_reward; }
  // Code 3 is both a success and a termination, code 1 a success that lets the episode go on, and
  // code 2 a termination without success.
  bool compute_success_criteria(const Value& obs, const Value&) override { return code(obs) == 1 || code(obs) == 3; }
  bool compute_termination(const Value& obs, const Value&) override { return code(obs) == 2 || code(obs) == 3; }

 private:
  static int64_t code(const Value& obs) {
    const Value* c = obs.find("code");
    // An observation without the sensor counts as code 0, which is neither success nor
    // termination.
    if (!c) return 0;
    // Accepts the reading as an array or as a plain number, whichever form the observation
    // carries.
    return static_cast<int64_t>(c->is_array() ? c->as_array().get(0) : c->as_double());
  }
};

// Pushes (action 1) until "open" reaches its threshold.
class Opener : public zorvan_core::SkillController {
 public:
  explicit Opener(const Value& env_init) : open_at_(env_init.get("open_at", 2).as_int()) {}
  Value compute_action(const Value&, const Value&) override { return Value(1); }
  bool compute_success_criteria(const Value& obs, const Value&) override {
    // A negative threshold makes an opener that never succeeds.
    if (open_at_ < 0) return false;
    const Value& open = obs.at("open");
    // With the default threshold of 2 and the warm-up simulator, the goal is met after the second
    // step of an episode, when "open" reads 2.
    return (open.is_array() ? open.as_array().get(0) : open.as_double()) >= static_cast<double>(open_at_);
  }

 private:
  int64_t open_at_;
};

// Holds still (action 0) and never judges.
class Holder : public zorvan_core::SkillController {
 public:
  explicit Holder(const Value&) {}
  Value compute_action(const Value&, const Value&) override { return Value(0); }
};

// These constants register during static initialisation, so a test can use the names without a
// set-up call. Each factory builds a new simulator, so scripts and step counts are not shared
// between instances.
const zorvan_core::sim::SimulatorRegistrar script_registrar(SCRIPT_SIM, [](const Value& env_init) {
  return std::make_unique<ScriptSim>(env_init);
});
const zorvan_core::sim::SimulatorRegistrar warmup_registrar(WARMUP_SIM, [](const Value& env_init) {
  return std::make_unique<WarmupSim>(env_init);
});
const zorvan_core::sim::SimulatorRegistrar multishift_registrar(MULTISHIFT_SIM, [](const Value& env_init) {
  return std::make_unique<MultiShiftSim>(env_init);
});
const zorvan_core::sim::SimulatorRegistrar rawextra_registrar(RAWEXTRA_SIM, [](const Value& env_init) {
  return std::make_unique<RawExtraSim>(env_init);
});
const zorvan_core::sim::SimulatorRegistrar typeshift_registrar(TYPESHIFT_SIM, [](const Value& env_init) {
  return std::make_unique<TypeShiftSim>(env_init);
});
ZORVAN_REGISTER_TEACHER("envtest.ScriptTeacher", ScriptTeacher);
ZORVAN_REGISTER_CONTROLLER("envtest.Opener", Opener);
ZORVAN_REGISTER_CONTROLLER("envtest.Holder", Holder);

}  // namespace

// Only "v" and "code" become agent sensors, so "episode" and "spare" stay with the simulator. The
// scenario lengths 1 and 2 make "scripted" change scenario after very few units.
std::string script_agent_json() {
  return R"({
    "id": "script-agent",
    "sensors": [
      {"name": "v", "lambda_str": "lambda sensors: sensors['v']"},
      {"name": "code", "lambda_str": "lambda sensors: sensors['code']"}
    ],
    "skills": [
      {"name": "scripted", "teacher": "envtest.ScriptTeacher",
       "scenarios": [{"name": "first", "length": 1}, {"name": "second", "length": 2}]},
      {"name": "left", "teacher": "envtest.ScriptTeacher"},
      {"name": "right", "teacher": "envtest.ScriptTeacher"}
    ],
    "skill_selectors": [
      {"name": "pick", "teacher": "envtest.ScriptTeacher", "config": {"config": {"children": ["left", "right"]}}}
    ]
  })";
}

// Each pair becomes a controller skill with its own threshold, followed by the learning skill
// "trainee". The pairs ("a", 2) and ("b", -1) give the selector the children a, b, trainee, where
// b never reaches its goal.
std::string warmup_agent_json(const std::vector<std::pair<std::string, int>>& openers) {
  List skills, children;
  for (const auto& [name, open_at] : openers) {
    skills.push_back(Value::dict(
        {{"name", name}, {"controller", "envtest.Opener"}, {"env_init", Value::dict({{"open_at", open_at}})}}));
    children.emplace_back(name);
  }
  // Added after the loop, here and in the children, so the skill to be trained always comes after
  // the openers that have to run before it.
  skills.push_back(Value::dict({{"name", "trainee"}, {"teacher", "envtest.ScriptTeacher"}, {"warmup", true}}));
  children.emplace_back("trainee");
  Value agent = Value::dict(
      {{"id", "warmup-agent"},
       {"sensors", Value::list({Value::dict({{"name", "open"}, {"lambda_str", "lambda sensors: sensors['open']"}}),
                                Value::dict({{"name", "episode"}, {"lambda_str", "lambda sensors: sensors['episode']"}})})},
       {"skills", Value(std::move(skills))},
       {"skill_selectors",
        Value::list({Value::dict({{"name", "pick"},
                                  {"teacher", "envtest.ScriptTeacher"},
                                  {"config", Value::dict({{"config", Value::dict({{"children", Value(std::move(children))}})}})}})})}});
  return zorvan_core::json_dumps(agent);
}

Value client_config_value(const std::string& agent_json, const std::string& skill, const Value& env_init,
                          std::optional<int64_t> max_steps, bool validate_env) {
  // A null env_init is turned into an empty dictionary, so the "init" entry is always present.
  Value trainer = Value::dict({{"target", Value::dict({{"protocol", "inproc"}})},
                               {"env", Value::dict({{"init", env_init.is_null() ? Value::dict() : env_init}})}});
  Value config = Value::dict({{"agent", zorvan_core::json_loads(agent_json)},
                              {"skill", skill},
                              {"id", "plexora"},
                              {"validate_env", validate_env},
                              {"historian_moniker", ""},
                              {"trainer", trainer}});
  // The key is set only when a limit was given; otherwise it stays out of the mapping instead of
  // being written as null.
  if (max_steps) config.as_dict().set("max_steps", *max_steps);
  return config;
}

ClientConfigPtr client_config(const std::string& agent_json, const std::string& skill, const Value& env_init,
                              std::optional<int64_t> max_steps, bool validate_env) {
  return std::make_shared<ClientConfig>(
      ClientConfig::from_value(client_config_value(agent_json, skill, env_init, max_steps, validate_env)));
}

// ---------------------------------------------------------------- NetworkMgrFixture

NetworkMgrFixture::NetworkMgrFixture(std::vector<std::string> addresses, std::string protocol) {
  // The actor runtime has to be up before the actor can be created below.
  zorvan_cluster::init();
  zorvan_core::network::NetworkMgrConfig config;
  config.run_id = "env-test";
  config.protocol = std::move(protocol);
  config.addresses = std::move(addresses);
  handle_ = actor::NetworkMgrActor::create_actor(config);
}

NetworkMgrFixture::~NetworkMgrFixture() {
  // A destructor must not let an exception out, so a failed termination is swallowed and the wait
  // below still takes place.
  try {
    handle_.call(&actor::NetworkMgrActor::terminate).get();
  } catch (...) {
  }
  // The next test creates an actor of the same name: wait until this one is gone.
  zorvan_test::eventually(
      [] { return !zorvan_cluster::ActorSystem::instance().find(actor::NetworkMgrActor::kActorName).has_value(); });
}

// Blocks until the manager has answered and returns the id of the new simulator, which the caller
// passes on to an environment or to status().
std::string NetworkMgrFixture::allocate() const {
  return handle_.call(&zorvan_core::network::NetworkMgr::create).get();
}

zorvan_core::network::SimStatus NetworkMgrFixture::status(const std::string& sim_id) const {
  return handle_.call(&zorvan_core::network::NetworkMgr::sim_status, sim_id).get();
}

std::vector<zorvan_core::network::SimInfo> NetworkMgrFixture::sims() const {
  return handle_.call(&zorvan_core::network::NetworkMgr::sims).get();
}

// ---------------------------------------------------------------- captures

std::set<std::string> expect_documented_keys(const TelemetryCapture& telemetry) {
  using Keys = std::vector<std::string>;
  // The key lists are compared as vectors, so an event must carry exactly these keys in this
  // order; an added, dropped or moved key fails the check.
  static const std::map<std::string, Keys> documented = {
      {"env-lifecycle/constructor",
       {"sim_id", "run_id", "skill_name", "skill_type", "is_selector", "is_remote", "validate_env", "agent_name",
        "agent_sensors", "agent_perceptors", "agent_skill_groups", "config_id", "max_steps"}},
      {"env-lifecycle/sim-spaces-loaded", {"sim_id", "run_id", "address", "sim_sensor_space", "sim_action_space"}},
      {"env-lifecycle/create-client-complete",
       {"sim_id", "run_id", "address", "skill_name", "skill_type", "skill_is_remote", "knackmill_type",
        "observation_space", "action_space", "max_steps", "teacher_type", "perceptors_count", "perceptors"}},
      {"env-lifecycle/reset-start",
       {"sim_id", "episode_number", "skill_name", "skill_type", "needs_warmup", "success_counter", "current_scenario"}},
      {"env-lifecycle/reset-sim-returned", {"sim_id", "episode_number", "sim_sensors", "info"}},
      {"env-lifecycle/reset-warmup-complete", {"sim_id", "episode_number", "warmup_retries", "sim_sensors_post_warmup"}},
      {"env-lifecycle/reset-complete", {"sim_id", "episode_number", "zorvan_sensors_filtered", "unfiltered_obs"}},
      {"env-step/start", {"sim_id", "episode_number", "skill_name", "skill_type", "is_selector", "raw_action_from_ray"}},
      {"env-step/selector-validation-action", {"sim_id", "action_processed"}},
      {"env-step/selector-pre-process", {"sim_id", "selector_action_from_ray", "prev_sim_sensors", "prev_zorvan_obs"}},
      {"env-step/selector-post-process", {"sim_id", "selector_action_index", "child_action_processed"}},
      {"env-step/action-processed", {"sim_id", "raw_action", "action_processed"}},
      {"env-step/action-coerced", {"sim_id", "action_before_coerce", "action_after_coerce"}},
      {"env-step/sim-step-returned",
       {"sim_id", "episode_number", "sim_sensors", "sim_reward", "sim_terminated", "sim_truncated", "sensors_in_range",
        "info"}},
      {"env-step/complete",
       {"sim_id", "episode_number", "skill_name", "teacher_reward", "teacher_success", "teacher_terminated",
        "sim_terminated", "sensors_in_range", "final_terminated", "final_truncated", "success_counter"}},
      {"env-step/episode-end", {"sim_id", "episode_number", "reason", "unfiltered_obs"}},
      {"worldwarden/create-env-sim-allocated", {"sim_id", "run_id", "env_type", "skill_name", "skill_type"}},
      {"worldwarden/create-env-complete", {"sim_id", "env_type", "status_set_to"}},
  };
  // Collects the names of the events that were checked, so the caller can tell whether the events
  // it cares about occurred at all.
  std::set<std::string> checked;
  for (const auto& e : telemetry.sink().events()) {
    if (e.category != "env-lifecycle" && e.category != "env-step" && e.category != "worldwarden") continue;
    const std::string name = e.category + "/" + e.category_sub;
    const auto it = documented.find(name);
    if (it == documented.end()) {
      // Reports and moves on, so a single run shows all the undocumented events and not just the
      // first.
      ADD_FAILURE() << "undocumented event " << name;
      continue;
    }
    if (!e.data.is_dict()) {
      ADD_FAILURE() << name << " carries no map";
      continue;
    }
    EXPECT_EQ(keys_of(e.data), it->second) << name;
    EXPECT_TRUE(e.data.at("sim_id").is_string()) << name;
    // The name is added even if the expectations above failed, because EXPECT does not leave the
    // function.
    checked.insert(name);
  }
  return checked;
}

TelemetryCapture::TelemetryCapture() : sink_(std::make_shared<zorvan_core::CapturingSink>()) {
  zorvan_core::telemetry_historian().set_sink(sink_);
}

// Turns telemetry off altogether; a sink that was set before the capture is not put back.
TelemetryCapture::~TelemetryCapture() { zorvan_core::telemetry_historian().disable(); }

std::vector<std::string> TelemetryCapture::names() const {
  std::vector<std::string> out;
  for (const auto& e : sink_->events()) {
    const std::string& c = e.category;
    // Matches categories that begin with f and a digit, such as "f1". The cast is needed because
    // isdigit is undefined for negative char values.
    const bool frame = c.size() > 1 && c[0] == 'f' && std::isdigit(static_cast<unsigned char>(c[1]));
    if (frame || c == "env-lifecycle" || c == "env-step" || c == "worldwarden" || c == "Training")
      out.push_back(c + "/" + e.category_sub);
  }
  return out;
}

// Returns copies of the matching events in the order of the sink, or an empty vector when there
// are none, so calling at(0) on the result throws if the event never came.
std::vector<zorvan_core::TelemetryEvent> TelemetryCapture::of(const std::string& category,
                                                              const std::string& category_sub) const {
  std::vector<zorvan_core::TelemetryEvent> out;
  for (const auto& e : sink_->events())
    if (e.category == category && e.category_sub == category_sub) out.push_back(e);
  return out;
}

// The sink keeps a reference to the stream, so the stream has to be declared first: members are
// built in this order and destroyed in reverse.
struct LogCapture::Impl {
  std::ostringstream stream;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream);
};

LogCapture::LogCapture() : impl_(std::make_unique<Impl>()) {
  // Each captured line is the level name, a space and the message, so a test can search for both
  // together, as in "info " followed by the text.
  impl_->sink->set_pattern("%l %v");
  zorvan_core::set_log_sink(impl_->sink);
  // Lowers the global level so that debug messages reach the sink as well.
  zorvan_core::set_log_level(spdlog::level::debug);
}

LogCapture::~LogCapture() {
  // Runs before impl_ is destroyed, so the logger lets go of the sink while the stream it writes
  // to still exists.
  zorvan_core::set_log_sink(nullptr);
  // Sets the level to info whatever it was before the capture.
  zorvan_core::set_log_level(spdlog::level::info);
}

std::string LogCapture::text() const { return impl_->stream.str(); }

// Works on single lines, so of a message that spans several lines only those containing the text
// are returned.
std::vector<std::string> LogCapture::lines_with(const std::string& needle) const {
  std::vector<std::string> out;
  std::istringstream in(text());
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

}  // namespace zorvan_train::env::testing
