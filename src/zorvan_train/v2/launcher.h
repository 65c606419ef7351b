// The event-path runner behind the trainer's "v2" target: it stands up the
// nodes of one run as child processes of the `zorvan` binary — a stream
// simulator per simulator id (`zorvan sim --redis-url`), one skill node
// (`zorvan skill`) and the episode manager (`zorvan rollhouse`) — with their
// topics wired explicitly so every node's streams meet, prints one progress
// line per training cycle (read from "plexora.ppo.training_results"), and
// stops every child by pid at the end, also when something fails on the way
// (a node that cannot start never leaves the ones before it running).
//
// Redis: the configured URL when one is given (so the same nodes can run on
// other machines), else a private `redis-server` on a free loopback port
// (events::RedisProcess), nothing persisted, stopped with the run.
//
// Interrupts: `run_v2` asks `interrupted` between progress reads; once it
// says yes, every child is stopped by pid (the episode manager first) and
// `run_v2` returns, leaving the caller to report the interrupt.
//
// At the end the newest checkpoint becomes the skill's own (its checkpoint
// location then holds checkpoint.json, weights and "<skill>.onnx"), as
// after a run of the classic path.
//
// Children start from an argv (posix_spawn, no shell). Settings of the
// target ("v2" section; extras): "sim_env" (registered simulator, required),
// "num_sims" (1), "skill" (first of the training order), "checkpoint_dir"
// ("zorvan_v2_checkpoints"), "ppo_training_samples" (4000), "ppo_config"
// ({}), "stream_maxlen" (100000), "max_episodes_in_memory" (1000),
// "desired_training_cycles" (wins over the caller's cycles).
//
// Threads: run on the caller's thread; NodeProcess is owned by one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <functional>

#include "zorvan_core/agent.h"
#include "zorvan_core/events/redis_process.h"
#include "zorvan_core/network/child_process.h"
#include "zorvan_core/trainer_config.h"

namespace zorvan_train::v2 {

struct NodeCommand {
  std::string name;  // for log lines and errors
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> env;  // added to the parent's
  std::string log_file;  // stdout and stderr go here (appended) when set
};

// One child process; the destructor stops it (SIGTERM, then SIGKILL).
class NodeProcess {
 public:
  // Throws IOError naming the node when it cannot be spawned.
  explicit NodeProcess(const NodeCommand& command);
  ~NodeProcess();
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  pid_t pid() const { return child_.pid(); }
  const std::string& name() const { return name_; }
  bool running() { return child_.poll(); }
  std::optional<int> exit_code() const { return child_.exit_code(); }
  // Waits at most `timeout` for the child to end on its own.
  bool wait_for(std::chrono::milliseconds timeout);
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

 private:
  std::string name_;
  zorvan_core::network::ChildProcess child_;
};

struct V2Plan {
  std::optional<zorvan_core::events::RedisProcessOptions> redis;  // set when a private server is needed
  std::string redis_url;
  std::vector<NodeCommand> sims;
  NodeCommand skill;
  NodeCommand rollhouse;
  std::string checkpoint_dir;
  std::string skill_name;  // the skill the run trains
  int64_t cycles = 1;      // training cycles the manager runs
};

// After a run: the newest policy checkpoint under `checkpoint_dir` (its
// weights and ONNX file) becomes the skill's checkpoint — copied into the
// skill's checkpoint location (written beside it, then renamed into place),
// or, when the skill has none (or the built-in default), named as its
// location. Returns the folder
// it came from, nullopt when the run saved none.
std::optional<std::string> adopt_latest_checkpoint(zorvan_core::Agent& agent, const std::string& skill,
                                                   const std::string& checkpoint_dir);

// The commands of one run. `redis_url` empty: a private server on
// `private_port`. ValueError naming the setting that is missing or wrong.
V2Plan plan_v2_run(const zorvan_core::Agent& agent, const std::string& redis_url,
                   const zorvan_core::TrainerTargetV2Config& config, int64_t train_cycles,
                   const std::string& zorvan_binary, int private_port);

// Runs the plan to its end: the trainer's V2 runner. Returns the agent.
// `on_cycle`, when given, is called on the caller's thread after each
// training cycle's progress line, with the cycle's number (from 1) and the
// manager's "training_result"; what it throws ends the run (the nodes are
// stopped) and leaves run_v2 unchanged.
zorvan_core::AgentPtr run_v2(const zorvan_core::AgentPtr& agent, const std::string& redis_url,
                             const zorvan_core::TrainerTargetV2Config& config, int64_t train_cycles,
                             const std::function<bool()>& interrupted = {},
                             const std::function<void(int64_t cycle, const zorvan_core::Value& training_result)>&
                                 on_cycle = {});

}  // namespace zorvan_train::v2
