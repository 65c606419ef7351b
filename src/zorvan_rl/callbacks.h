// Training callbacks: hooks the engine calls at fixed points. The algorithm
// owns one callbacks object and every env runner owns its own (built from the
// same factory), so a hook runs on the thread of its owner: algorithm hooks
// on the training thread, episode and sample hooks on that runner's thread.
// The default hooks do nothing.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "zorvan_core/value.h"

namespace zorvan_rl {

class Algorithm;
class EnvRunner;
class Env;
class SampleBatch;
class RLModule;

// A finished (or cut) episode as the hooks see it.
struct Episode {
  int64_t episode_id = 0;
  int64_t length = 0;             // env steps
  double total_reward = 0.0;      // sum over agents
  int64_t total_agent_steps = 0;  // steps of all agents
  std::map<std::string, double> agent_rewards;  // agent id -> reward sum
  zorvan_core::Value last_info = zorvan_core::Value::dict();
  bool terminated = false;
  bool truncated = false;
  int env_index = 0;
  zorvan_core::Dict custom_metrics;  // hooks may add numbers; averaged into results
};

struct EpisodeEndArgs {
  Episode& episode;
  EnvRunner* worker = nullptr;  // the runner (also passed as env_runner)
  Env* env = nullptr;
  RLModule* rl_module = nullptr;
  int env_index = 0;
};

struct SampleEndArgs {
  EnvRunner* worker = nullptr;
  const SampleBatch& samples;
};

class DefaultCallbacks {
 public:
  virtual ~DefaultCallbacks() = default;
  virtual void on_algorithm_init(Algorithm& /*algorithm*/) {}
  virtual void on_episode_end(EpisodeEndArgs& /*args*/) {}
  virtual void on_sample_end(SampleEndArgs& /*args*/) {}
  virtual void on_evaluate_end(Algorithm& /*algorithm*/, zorvan_core::Value& /*evaluation_metrics*/) {}
  // `result` is the iteration's result dictionary; hooks may add keys.
  virtual void on_train_result(Algorithm& /*algorithm*/, zorvan_core::Value& /*result*/) {}
};

}  // namespace zorvan_rl
