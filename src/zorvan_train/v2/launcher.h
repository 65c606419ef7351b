// The event-path runner behind the trainer's "v2" target: it stands up the
// nodes of one run as child processes of the `zorvan` binary — a stream
// simulator per simulator id (`zorvan sim`), one skill node (`zorvan skill`)
// and the episode manager (`zorvan rollhouse`) — with their topics wired
// explicitly so every node's streams meet, prints one progress line per
// training cycle of its own manager (read from
// "plexora.ppo.training_results", each result once and in order, see
// cycle_follower.h; the episode figures are rebuilt from the combined steps
// on "plexora.episodes"), and stops every child by pid at the end.
//
// The configuration is checked before anything starts: the settings below,
// "sim_env" registered, and "ppo_config" by name, kind and range
// (ppo_settings.h); a bad one is a ValueError naming it.
//
// Redis: the configured URL when one is given (so the same nodes can run on
// other machines), else a private `redis-server` on a free loopback port
// (events::RedisProcess) with a random password, nothing persisted, stopped
// with the run. Lost connections are retried with a growing pause; Redis
// unreachable for longer than "redis_unreachable_s" ends the run.
//
// Secrets stay off every command line: the Redis URL (with its password),
// the agent and the simulator settings (env.init) reach the children through
// their environment.
//
// The skill's checkpoint: a run whose skill already has one continues from
// it (weights and optimizer state); a location that holds something else is
// refused before anything starts. Every training cycle's policy checkpoint
// becomes the skill's checkpoint (classic path's atomic swap, with
// "<skill>.onnx" and "v2_progress.json" saying which training cycle it holds)
// as soon as its result arrives, and once more on the way out however the
// run ends (finished, interrupted, a node or Redis lost). Of the manager's
// "policy_checkpoint_*" folders the newest "keep_checkpoints" this run wrote
// are kept; folders the run did not write are never touched.
//
// Children: started from an argv (fork/exec, no shell), each in a group of
// its own, and ending with the runner however it ends (kill -9 included:
// the kernel's parent-death signal). A simulator that ends is reported at
// once with its exit status and log file; the report is withdrawn when its
// id steps again (a simulator started again with the same id), and the run
// fails when none is left and none steps again within a grace of 15 s, or
// when the skill node or the manager fails. A node that fails shows the
// last error lines of its log with its end; one ended by a signal names
// the signal and shows only an abort's last words. A node's stdout and stderr
// reach its log through a pipe the runner drains (node_log.h); a log that
// reaches "node_log_max_mb" moves to "<log>.1" and starts again, with no
// line lost or doubled.
//
// Interrupts: `run_v2` asks `interrupted` between progress reads; once it
// says yes, every child is stopped by pid (the episode manager first), the
// newest policy becomes the skill's checkpoint and `run_v2` returns, leaving
// the caller to report the interrupt.
//
// Settings of the target ("v2" section; extras): "sim_env" (registered
// simulator, required), "num_sims" (1), "skill" (first of the training
// order), "checkpoint_dir" ("zorvan_v2_checkpoints"), "ppo_training_samples"
// (4000), "ppo_config" ({}), "max_episodes_in_memory" (1000),
// "desired_training_cycles" (wins over the caller's cycles),
// "stream_retention_s" (seconds an entry every reader has passed stays for
// plain readers: 10 with the private server, 0 = unbounded with a
// configured one), "redis_unreachable_s" (60), "keep_checkpoints" (5),
// "node_log_max_mb" (64).
//
// Threads: run on the caller's thread, which owns the children (their
// parent-death signal follows it); NodeProcess is owned by one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvan_core/agent.h"
#include "zorvan_core/events/redis_process.h"
#include "zorvan_core/network/child_process.h"
#include "zorvan_core/trainer_config.h"
#include "zorvan_train/v2/node_log.h"

namespace zorvan_train::v2 {

// The episode manager's logger of what it sees of the simulators and the
// skill node (rollhouse.h): the runner shows its records on the terminal.
inline constexpr const char* FLEET_LOGGER = "zorvan_train.v2.fleet";

struct NodeCommand {
  std::string name;  // for log lines and errors
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> env;  // added to the parent's
  std::string log_file;  // stdout and stderr go here (appended) when set
  int64_t log_max_bytes = 0;  // log_file rotates at this size; 0: never
  // The records of this logger in the node's log are shown on the runner's
  // terminal too, after `echo_prefix` (LineEcho); empty: none.
  std::string echo_logger = {};
  std::string echo_prefix = {};
};

// One child process in a group of its own that ends with its owner; the
// destructor stops it (SIGTERM, then SIGKILL).
class NodeProcess {
 public:
  // Throws IOError naming the node when it cannot be started.
  explicit NodeProcess(const NodeCommand& command);
  ~NodeProcess();
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  pid_t pid() const { return child_.pid(); }
  const std::string& name() const { return name_; }
  const std::string& log_file() const { return log_file_; }
  bool running() { return child_.poll(); }
  std::optional<int> exit_code() const { return child_.exit_code(); }
  // Waits at most `timeout` for the child to end on its own.
  bool wait_for(std::chrono::milliseconds timeout);
  // Stops the child when it still runs; its log then holds all it wrote.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

 private:
  std::string name_;
  std::string log_file_;
  std::unique_ptr<NodeLog> log_;  // made before the child, which writes into it
  zorvan_core::network::ChildProcess child_;
};

struct V2Plan {
  std::optional<zorvan_core::events::RedisProcessOptions> redis;  // set when a private server is needed
  std::string redis_url;  // holds the password: never logged unmasked
  std::vector<NodeCommand> sims;
  std::vector<std::string> sim_ids;  // of `sims`, in the same order
  NodeCommand skill;
  NodeCommand rollhouse;
  std::string rollhouse_id;  // this run's manager: only its results count
  std::string checkpoint_dir;
  std::string skill_name;  // the skill the run trains
  int64_t cycles = 1;      // training cycles the manager runs
  std::chrono::seconds redis_unreachable{60};
  int64_t keep_checkpoints = 5;
  int64_t node_log_max_bytes = 64ll << 20;
};

// The commands of one run. `redis_url` empty: a private server on
// `private_port` with a random password. `continue_from` (non-empty): the
// manager starts from that checkpoint. ValueError naming the setting that is
// missing or wrong.
// The settings of a `V2` target that can be checked without its agent
// (simulator, counts, `ppo_config`): throws ValueError naming the key. The
// plan runs them first; the job server runs them before accepting a job.
void check_v2_settings(const zorvan_core::TrainerTargetV2Config& config);

V2Plan plan_v2_run(const zorvan_core::Agent& agent, const std::string& redis_url,
                   const zorvan_core::TrainerTargetV2Config& config, int64_t train_cycles,
                   const std::string& zorvan_binary, int private_port, const std::string& continue_from = "");

// The skill a V2 run trains: the "skill" setting, else the first of the
// agent's training order.
std::string v2_skill_name(const zorvan_core::Agent& agent, const zorvan_core::TrainerTargetV2Config& config);

// The skill's own checkpoint folder for a V2 run (the classic path's
// location), nullopt when the skill has none or only the built-in default.
std::optional<std::string> skill_checkpoint_location(const zorvan_core::Agent& agent, const std::string& skill);

// What the skill's checkpoint folder holds before a run: nothing (nullopt)
// or a checkpoint to continue from, with the training cycle it holds (0 when
// it does not say). A folder that holds anything else, or a checkpoint that
// cannot be loaded, is an Error naming the folder or file; nothing on disk
// changes (apart from putting right a swap that a kill interrupted).
struct ExistingCheckpoint {
  std::string dir;
  int64_t cycle = 0;
};
std::optional<ExistingCheckpoint> inspect_skill_checkpoint(const std::string& location);

// Makes the policy checkpoint folder `source` (checkpoint.json, weights,
// optimizer state, "<skill>.onnx") the skill's checkpoint at `location`
// through the classic path's atomic swap, recording `cycle` in
// "v2_progress.json". IOError naming the folder when `location` holds
// something that is not a checkpoint of ours (left as it is), or `source`
// is incomplete.
void adopt_checkpoint(const std::string& source, const std::string& location, const std::string& skill,
                      int64_t cycle);

// Runs the plan to its end: the trainer's V2 runner. Returns the agent.
// `on_cycle`, when given, is called on the caller's thread after each
// training cycle's progress line, with the cycle's number (from 1) and the
// manager's "training_result", once the cycle's policy (when it wrote one)
// is the skill's checkpoint; what it throws ends the run (the nodes are
// stopped) and leaves run_v2 unchanged.
zorvan_core::AgentPtr run_v2(const zorvan_core::AgentPtr& agent, const std::string& redis_url,
                             const zorvan_core::TrainerTargetV2Config& config, int64_t train_cycles,
                             const std::function<bool()>& interrupted = {},
                             const std::function<void(int64_t cycle, const zorvan_core::Value& training_result)>&
                                 on_cycle = {});

}  // namespace zorvan_train::v2
