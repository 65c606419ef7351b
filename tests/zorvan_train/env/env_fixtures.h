// Shared pieces of the environment tests: small scripted simulators and the
// teacher and controller that judge them (registered under "envtest.*"), a
// network-manager actor over in-process simulators, client configurations
// and a telemetry capture.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zorvan_core/historian.h"
#include "zorvan_core/network/network_mgr.h"
#include "zorvan_core/trainer_config.h"
#include "zorvan_core/value.h"
#include "zorvan_train/actor/netwarden.h"
#include "zorvan_train/env/env.h"

namespace zorvan_train::env::testing {

using zorvan_core::Dict;
using zorvan_core::List;
using zorvan_core::Value;

// "envtest.script": sensors {"v": Box(-1, 1, (1,)), "code": Box(0, 10, (1,)),
// "episode": Box(0, 1e6, (1,)), "spare": Box(-1, 1, (1,))}, action
// Discrete(2). env_init "script" lists one code per simulator step, counted
// across episodes from 1 (steps past the list get 0):
//   0 nothing  1 teacher success  2 teacher termination  3 both
//   4 simulator terminates  5 reading out of range ("spare" = 5, a sensor no
//   agent sensor reads)  6 simulator truncates  7 the step throws
//   8 reading out of range in "v", which the agent reads (so the skill's
//   observation leaves its space too)
// "fail_close": true makes close throw, "fail_render": true get_render.
// Frames: a 2 x 2 x 3 uint8 ramp.
inline constexpr const char* SCRIPT_SIM = "envtest.script";
// "envtest.warmup": sensors {"open": Box(0, 1e6, (1,)), "episode": ...}; "open"
// counts the steps of the episode. Episodes 1 .. env_init "fail_episodes",
// and every episode from env_init "fail_from" on, terminate at their first
// step. Never ends an episode otherwise.
inline constexpr const char* WARMUP_SIM = "envtest.warmup";
// "envtest.typeshift": the balance simulator whose "x" turns from a (1,)
// array into a plain float from simulator step env_init "shift_at" on.
inline constexpr const char* TYPESHIFT_SIM = "envtest.typeshift";
// "envtest.multishift": the multi-agent example simulator whose first
// agent's "x" turns into a plain float from simulator step env_init
// "shift_at" on.
inline constexpr const char* MULTISHIFT_SIM = "envtest.multishift";
// "envtest.rawextra": the balance simulator whose readings also carry a
// "debug" entry that no agent sensor maps: an array after a reset, a plain
// float after a step.
inline constexpr const char* RAWEXTRA_SIM = "envtest.rawextra";

// What the scripted simulators saw, across instances; cleared per test.
// The simulators write it under a lock; tests read it once their threads are done.
struct SimLog {
  int resets = 0;
  int closes = 0;
  std::vector<Value> scenarios;
  std::vector<Value> actions;
};
SimLog& sim_log();

// An agent over the script simulator: sensors v and code, one learned skill
// "scripted" (teacher "envtest.ScriptTeacher") with two scenarios, a learned
// selector "pick" over two learned skills "left" and "right".
std::string script_agent_json();
// An agent over the warm-up simulator: controllers named in `openers`
// (controller "envtest.Opener", succeeding once "open" reaches the
// threshold given for each; a negative threshold never succeeds), then the
// learned skill "trainee" with warm-up, all children of the selector "pick".
// Controller "envtest.Holder" always answers action 0.
std::string warmup_agent_json(const std::vector<std::pair<std::string, int>>& openers);

// A client configuration in its dict form, validated: the agent's JSON, the
// skill's name, protocol "inproc", the simulator's env_init, and a historian
// moniker that leaves the test's capturing sink in place.
ClientConfigPtr client_config(const std::string& agent_json, const std::string& skill, const Value& env_init = Value(),
                              std::optional<int64_t> max_steps = std::nullopt, bool validate_env = false);
Value client_config_value(const std::string& agent_json, const std::string& skill, const Value& env_init = Value(),
                          std::optional<int64_t> max_steps = std::nullopt, bool validate_env = false);

// A network-manager actor over fixed simulator addresses, ended when the
// object goes.
class NetworkMgrFixture {
 public:
  explicit NetworkMgrFixture(std::vector<std::string> addresses, std::string protocol = "inproc");
  ~NetworkMgrFixture();
  NetworkMgrFixture(const NetworkMgrFixture&) = delete;
  NetworkMgrFixture& operator=(const NetworkMgrFixture&) = delete;

  const NetworkMgrHandle& handle() const { return handle_; }
  std::string allocate() const;
  zorvan_core::network::SimStatus status(const std::string& sim_id) const;
  std::vector<zorvan_core::network::SimInfo> sims() const;

 private:
  NetworkMgrHandle handle_;
};

// Installs a capturing sink for the test's life and removes it after.
class TelemetryCapture {
 public:
  TelemetryCapture();
  ~TelemetryCapture();
  zorvan_core::CapturingSink& sink() { return *sink_; }
  const zorvan_core::CapturingSink& sink() const { return *sink_; }
  // "category/category_sub" of every environment event (categories
  // "env-lifecycle", "env-step", "f<n>", "worldwarden", "Training"), in order;
  // the processors' own events are left out.
  std::vector<std::string> names() const;
  // The events of one category and sub-category, in order.
  std::vector<zorvan_core::TelemetryEvent> of(const std::string& category, const std::string& category_sub) const;

 private:
  std::shared_ptr<zorvan_core::CapturingSink> sink_;
};

// Captures log lines of every logger at debug level for the test's life.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string text() const;
  // Lines that contain `needle`.
  std::vector<std::string> lines_with(const std::string& needle) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Checks the data keys of every captured "env-lifecycle", "env-step" and
// "worldwarden" event against the documented list and order of its
// sub-category (an unknown sub-category fails), and that "sim_id" is text.
// Returns the "category/category_sub" names that were checked.
std::set<std::string> expect_documented_keys(const TelemetryCapture& telemetry);

// The keys of a dict value, in order.
std::vector<std::string> keys_of(const Value& dict);

// A one-element float32 array.
Value reading(float value);

}  // namespace zorvan_train::env::testing
