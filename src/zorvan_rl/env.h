// Gymnasium-style environment interfaces the PPO engine samples from.
//
// An Env is driven by exactly one environment-runner thread at a time; it
// need not be thread-safe. Observations are Values: a Box sample (NdArray) or
// a Dict {"observation": NdArray, "action_mask": NdArray} for masking envs.
// Actions arrive in the action space's sample form (Discrete: int,
// MultiDiscrete / Box: NdArray, Dict / Tuple: per part).
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "zorvan_core/spaces.h"
#include "zorvan_core/value.h"

namespace zorvan_rl {

using zorvan_core::SpacePtr;
using zorvan_core::Value;

// What an environment creator receives: the configuration dictionary the
// algorithm was given plus live objects (agents, skills, clients) that a
// Value cannot carry, and where the environment sits among the runners.
struct EnvContext {
  Value config = Value::dict();
  std::unordered_map<std::string, std::any> objects;
  int worker_index = 0;  // 0 = local runner, 1.. = runner threads
  int vector_index = 0;  // index of the env inside its runner
  int num_workers = 0;   // runner threads of the group

  // A live object stored under `key`, or nullptr when absent or of another type.
  template <typename T>
  const T* object(const std::string& key) const {
    auto it = objects.find(key);
    if (it == objects.end()) return nullptr;
    return std::any_cast<T>(&it->second);
  }
};

struct ResetResult {
  Value obs;
  Value info = Value::dict();
};

struct StepResult {
  Value obs;
  double reward = 0.0;
  bool terminated = false;
  bool truncated = false;
  Value info = Value::dict();
};

class Env {
 public:
  virtual ~Env() = default;
  virtual ResetResult reset(std::optional<int64_t> seed = std::nullopt,
                            const Value& options = Value()) = 0;
  virtual StepResult step(const Value& action) = 0;
  virtual SpacePtr observation_space() const = 0;
  virtual SpacePtr action_space() const = 0;
  virtual void close() {}
};

// An environment whose task (a curriculum scenario, as a Value) can be read
// and replaced between training iterations.
class TaskSettableEnv : public Env {
 public:
  virtual Value get_task() const = 0;
  virtual void set_task(const Value& task) = 0;
};

// Multi-agent form: dict-keyed by agent id. Step dicts carry "__all__" in
// terminateds / truncateds; an agent present in obs acts in the next step.
struct MultiAgentResetResult {
  zorvan_core::Dict obs;
  zorvan_core::Dict infos;
};

struct MultiAgentStepResult {
  zorvan_core::Dict obs;
  zorvan_core::Dict rewards;      // agent id -> double
  zorvan_core::Dict terminateds;  // agent id -> bool, plus "__all__"
  zorvan_core::Dict truncateds;   // agent id -> bool, plus "__all__"
  zorvan_core::Dict infos;
};

class MultiAgentEnv : public TaskSettableEnv {
 public:
  virtual MultiAgentResetResult reset_multi(std::optional<int64_t> seed = std::nullopt,
                                            const Value& options = Value()) = 0;
  // `actions`: agent id -> action.
  virtual MultiAgentStepResult step_multi(const zorvan_core::Dict& actions) = 0;
  // Per-agent spaces; the defaults return the shared spaces.
  virtual SpacePtr observation_space_of(const std::string& /*agent_id*/) const {
    return observation_space();
  }
  virtual SpacePtr action_space_of(const std::string& /*agent_id*/) const { return action_space(); }

  // The single-agent entry points do not apply to a multi-agent env.
  ResetResult reset(std::optional<int64_t> seed = std::nullopt,
                    const Value& options = Value()) override;
  StepResult step(const Value& action) override;
  // Multi-agent envs without curricula need not override the task pair.
  Value get_task() const override { return Value(); }
  void set_task(const Value&) override {}
};

}  // namespace zorvan_rl
