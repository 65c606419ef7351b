// The episode manager's module of the event path.
//
// `Trailbook`: the per-episode record of networking/trailbook.h in its
// episode-manager variant —
//  - a half arriving again for a combined step replaces the stored one and
//    rebuilds the step (true only on the call that first combines it);
//  - combined steps carry no "sim_id" and no "_processed";
//  - every skill half is logged ("[Trailbook.add_skill_data] episode=…");
//  - a step without a mask is an error unless the action space gives one;
//  - rewards fall back from "teacher_reward" to "reward", end flags are the
//    manager's own keys, "truncateds" is all false, "action_logp" and
//    "vf_preds" columns come from the halves when every row has them;
//  - an episode without policy steps still converts (empty lists);
//  - a step the run loop publishes is kept compactly from then on (its
//    published text and what the manager's readers take of it, see
//    `CompactStep`), which its readers see as the maps it was made of.
//
// `RollhouseEventBase`: the episode manager. It joins the simulator half
// (simulator-information stream) and the skill half (skill-action stream)
// of every step into Trailbook records, forwards each chosen action to its
// simulator as a step command, resets simulators whose episode ended, and
// trains PPO in process once enough complete steps are in: one pass over the
// collected episodes, a policy checkpoint "policy_checkpoint_<secs>" under
// `checkpoint_dir`, the skill's ONNX file, an "update_model" message to the
// skill nodes and a "ppo_training_result" message.
//
// Entry points: `process_message` (simulator information),
// `_handle_skill_action_message` (skill actions) and `handle_resume_message`
// (resume acknowledgements) take one stream message each; the run loop (or a
// test's poll loop) reads the three streams and hands every message to
// `dispatch_message` with one of them. Every handler logs and swallows its
// own failures.
//
// Threads
// - One loop thread runs each handler to completion, one message at a time;
//   a training cycle runs on that thread inside the step-completion handler,
//   and the messages that arrive meanwhile wait in Redis (nothing is read
//   while it runs). While the run loop runs, what the handlers publish on
//   that thread is queued and sent with the pass's round trip, in the order
//   it was published, before the acknowledgements of the entries handled. Handlers, the training operations and the command
//   operations are called from the loop thread only (or the owner thread
//   while no loop runs).
// - The four re-entrant locks (`training_lock`, `episode_lock`,
//   `batch_lock`, `policy_update_lock`) keep out other threads: the
//   stale-episode cleanup thread and callers of the snapshot operations
//   (`get_episode_stats`, `get_training_stats`, `get_latest_checkpoint_path`),
//   which may run on any thread and wait while a cycle runs. Lock orders:
//   episode before training, batch and policy update; batch before policy
//   update.
// - After a successful cycle every episode is dropped and the simulators of
//   the trained episodes are reset, in ascending order. An episode still in
//   progress is dropped without a reset: its later halves make a fresh
//   record of the rest of it, which keeps the one half of a step whose other
//   half had not come (its completion may be what resets the simulator). `max_episodes_in_memory` is stored only.
// - A training trigger that comes before PPO is set up records a "disabled"
//   cycle (it counts towards `desired_training_cycles`); a failed set-up
//   turns PPO off for good.
// - Actions of step results that arrive while a policy update is flagged are
//   held, not dropped, and forwarded once the flag is lowered (unless their
//   episode was dropped meanwhile).
// - A step result without an action for a simulator's current episode (a
//   skill node that has no model or schema yet) restarts that episode,
//   uncounted: its simulator would otherwise wait for ever on the step.
//   Restarts of one simulator back off (0.1 s doubling to 5 s) until an
//   action comes for it again.
// - The first acknowledgement of a skill node records it and sends it the
//   bootstrap's schema again; nothing else changes. An acknowledgement of
//   "type" "model_update_failed" is logged as a warning naming the node, the
//   checkpoint and the error.
// - An initial policy that cannot be produced at the bootstrap (PPO waits
//   for the skill node's discovery, which the run loop reads) is logged with
//   its cause; once PPO is set up, each such simulator's skill node gets its
//   initial policy, once: without one it would never send an action. A
//   skill node that answers the probe with an action (it already holds a
//   policy) sends no discovery: PPO is then set up from the observation of
//   that step.
//
// Logger "zorvan_train.v2.rollhouse".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <thread>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zorvan_core/events/event_base.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/spaces.h"
#include "zorvan_core/thread_annotations.h"
#include "zorvan_core/value.h"
#include "zorvan_rl/algorithm.h"
#include "zorvan_rl/policy.h"
#include "zorvan_train/networking/trailbook.h"
#include "zorvan_core/events/stream_pipe.h"

namespace zorvan_core {
class Skill;
class Agent;
class SkillTeacher;
namespace sim {
class SimClient;
}
}  // namespace zorvan_core

namespace zorvan_train::v2 {

using zorvan_core::SpacePtr;
using zorvan_core::Value;
using zorvan_core::events::StreamPipe;

class Trailbook : public networking::Trailbook {
 public:
  explicit Trailbook(std::string episode_id)
      : networking::Trailbook(std::move(episode_id), networking::TrailbookVariant::rollhouse()) {}
};

// The module loads its PPO engine unconditionally.
inline constexpr bool PPO_AVAILABLE = true;

inline constexpr const char* TRAINING_RESULTS_TOPIC = "plexora.ppo.training_results";
inline constexpr const char* RESUME_TOPIC = "plexora.episode.resume";

// The waits of `initialize_sim_and_skill` (seconds, and the attempts of
// its reply reads); tests shorten them. A bootstrap of several simulators
// waits each of them once for all.
struct BootstrapPacing {
  double after_make = 2.0;
  double per_attempt = 0.5;
  int64_t read_block_ms = 500;
  int64_t space_attempts = 10;
  int64_t step_attempts = 30;
  double after_model_update = 2.0;
};

// Constructor arguments; every field but `rollhouse_id` has its default.
struct RollhouseOptions {
  std::string rollhouse_id;
  std::shared_ptr<const zorvan_core::Agent> agent;
  std::shared_ptr<zorvan_core::Skill> skill;
  std::string redis_url = "redis://localhost:6379";
  std::string sim_info_topic = "plexora.sim.info";
  std::optional<std::string> sim_observation_topic;  // alias of sim_info_topic when non-empty
  std::string input_topic = "plexora.skill.actions";
  std::optional<std::string> skill_action_topic;     // alias of input_topic when non-empty
  std::string output_topic = "plexora.sim.input";
  std::optional<std::string> sim_input_topic;        // alias of output_topic (commands only)
  std::string model_update_topic = "plexora.skill.model_update";
  std::string consumer_group = "plexora-rollhouse-group";
  int64_t batch_size = 100;
  int64_t max_episodes_in_memory = 50;
  double episode_timeout = 300.0;
  int64_t ppo_training_samples = 4000;
  Value ppo_config;  // null or a dict (TypeError otherwise)
  bool enable_ppo_training = true;
  SpacePtr observation_space;
  SpacePtr sim_sensor_space;
  SpacePtr action_space;
  std::optional<int64_t> desired_training_cycles;
  std::string checkpoint_dir = "/tmp/plexora_checkpoints";
  int64_t max_in_flight_messages = 256;
  bool cluster_container_mode = false;
  std::optional<std::string> environment_name;
  std::optional<std::string> environment_namespace;
  Value connection_urls;  // null or a dict (TypeError otherwise)
  // Wall clock in seconds since the epoch (tests inject one).
  std::function<double()> clock;
  // Approximate MAXLEN of every stream the manager appends to; nullopt (the
  // default): appends have no length limit. Bounded memory comes from the
  // opt-in retention of the event base (ZORVAN_STREAM_RETENTION_S).
  std::optional<int64_t> stream_maxlen;
  // Seconds between two stale-episode passes of the cleanup thread.
  double cleanup_interval = 30.0;
  // The watchdog's floor: the fewest seconds a simulator may go without
  // answering its command, or without a next command after its answer,
  // before the run loop starts it again with a fresh reset. The bound itself
  // follows each simulator's own answer times (`check_stalled_sims`).
  // Unset: $ZORVAN_SIM_COMMAND_TIMEOUT_S, else the remote skill's deadline
  // ($ZORVAN_REMOTE_DEADLINE_S, 10 s). ValueError naming the setting unless
  // it is a positive number.
  std::optional<double> sim_command_timeout;
  BootstrapPacing bootstrap_pacing;
};

class RollhouseEventBase : public zorvan_core::events::EventBase {
 public:
  using Lock = std::recursive_mutex;
  using Guard = std::lock_guard<std::recursive_mutex>;

  // TypeError for a `ppo_config` or `connection_urls` that is neither null
  // nor a dict, ValueError for a bad URL. A `batch_size` below 1 makes
  // every complete step a batch boundary. Sets PPO up when it is enabled
  // and both spaces are given (a failed set-up is logged).
  explicit RollhouseEventBase(RollhouseOptions options);
  ~RollhouseEventBase() override;

  // Connects the event base and logs "Connected to Redis for rollhouse <id>"
  // (debug); on failure logs "Failed to connect to Redis for rollhouse: …"
  // and rethrows. Then claims the manager's streams (`claim_streams`).
  void connect();
  // One manager per consumer group of the simulator-information stream: a
  // key "<sim info topic>:<consumer group>:manager" naming this manager,
  // with a time to live that a thread of its own renews (every second, 5 s
  // to live), so a manager that died frees it within seconds. Throws an
  // Error naming the live manager that holds it, before anything is read
  // or sent. `release_streams` (the end of `start`, destruction) deletes
  // the key when it is still this manager's.
  void claim_streams();
  void release_streams();
  std::string streams_claim_key() const;

  const std::string& get_rollhouse_id() const { return rollhouse_id; }
  // "episode_step" when present (even null), else "step_number"; ints as
  // they are, doubles truncated, bools 0/1, decimal text parsed; nullopt for
  // null or anything unconvertible. TypeError when `message_data` is no map.
  static std::optional<int64_t> _extract_step_number(const Value& message_data);
  // Stores the action space and its mask space; the observation space (and
  // with it the PPO set-up) comes from the skill node's discovery.
  void set_spaces(const SpacePtr& observation_space, const SpacePtr& action_space);

  // Appends `data` to `output_topic` (empty: the simulator input topic) now
  // and returns the new entry's id; a non-empty `correlation_id` becomes
  // the map's "request_id" (kept when the append fails). Throws "Not
  // connected to Redis" before anything is sent; other failures (a value
  // JSON cannot carry, such as an array: TypeError "Object of type ndarray
  // is not JSON serializable") are logged ("Error publishing message: …")
  // and rethrown. On the loop thread of a running loop what the pass has
  // queued is sent first.
  std::string publish_message(Value& data, const std::optional<std::string>& correlation_id = std::nullopt,
                              const std::string& output_topic = "");
  // What the manager's own handlers send: as `publish_message`, but on the
  // loop thread of a running loop the entry is queued for the pass's round
  // trip (a failed append is logged when it is sent).
  void post_message(Value& data, const std::optional<std::string>& correlation_id = std::nullopt,
                    const std::string& output_topic = "");
  // TypeError for a value JSON cannot carry (an array) anywhere in `value`.
  static void require_plain_json(const Value& value);
  // The JSON text of `value` as the writer gives it (its default form),
  // written in one walk that refuses a value JSON cannot carry (an array)
  // anywhere in it with the TypeError of `require_plain_json`.
  static std::string plain_json_text(const Value& value);
  // The same appended to `out`.
  static void plain_json_to(std::string& out, const Value& value);

  // PPO set-up (at most one success per manager). A failure is logged once
  // with its cause and turns `enable_ppo_training` off for good; later
  // triggers do nothing and the training pass answers "disabled".
  void _initialize_ppo();
  // The error of a failed set-up (empty: none failed).
  const std::string& ppo_setup_error() const { return ppo_setup_error_; }
  void _update_observation_space_from_discovery(const SpacePtr& obs_space);
  // The JSON form of a space rebuilt (Box, Discrete, MultiDiscrete, Tuple,
  // Dict, Text; other kinds through the generic reader); nullptr when it
  // cannot be. TypeError when `space_dict` is no map.
  SpacePtr _reconstruct_space_from_json(const Value& space_dict) const;

  // Learning side.
  bool _check_ppo_training_trigger();
  Value _perform_ppo_training(const std::vector<Trailbook*>& episodes);
  // (action-distribution inputs, value predictions or undefined) of one
  // no-gradient forward pass over the observation column.
  std::pair<torch::Tensor, torch::Tensor> _forward_policy_model(const zorvan_rl::PolicyPtr& policy,
                                                                const zorvan_rl::TensorStruct& obs_batch) const;
  std::pair<Value, int64_t> _run_ppo_updates(const zorvan_rl::PolicyPtr& policy,
                                             const zorvan_rl::SampleBatch& combined_batch, int64_t num_sgd_iter,
                                             int64_t sgd_minibatch_size);
  // A new folder "policy_checkpoint_<secs>" (a taken second moves on to the
  // next free number, so a folder a node may be reading is never
  // overwritten); nullopt on failure (logged).
  std::optional<std::string> _save_checkpoint();
  // True when the "update_model" message was appended; failures are logged.
  bool _publish_model_update(const std::string& checkpoint_path);
  std::optional<std::string> get_latest_checkpoint_path() const;
  // Training continues from this checkpoint (a policy folder or an
  // algorithm folder of the classic path): its weights and, when it holds
  // them, its optimizer state go into the algorithm as soon as it is built,
  // before the initial policy is handed out. Set before connecting.
  void continue_from_checkpoint(const std::string& dir) { initial_checkpoint_ = dir; }
  // Why the checkpoint could not be taken over (the manager then halts and
  // trains nothing); empty while nothing failed.
  std::string initial_checkpoint_error() const;
  // Called by the PPO set-up with the freshly built algorithm; throws an
  // Error naming the checkpoint (and halts the manager) when it cannot be
  // taken over.
  void _restore_initial_checkpoint(zorvan_rl::Algorithm& algorithm);
  // Writes the skill's ONNX file into its checkpoint location and returns
  // the path written; throws on failure. A hook so a subclass can replace
  // the exporter.
  virtual std::filesystem::path _export_policy_onnx(const zorvan_rl::Policy& policy);

  // Message handling. `process_message` is the simulator-information
  // handler (and the event base's default subscription); it returns null.
  Value process_message(const zorvan_core::events::EventMessage& message) override;
  void _handle_action_space_response(const Value& data);
  void _handle_skill_action_message(const zorvan_core::events::EventMessage& message);
  // A simulator's reply to a reset or step that lacks what the manager
  // needs ("episode_id", "step_number"), or reports the command failed: a
  // warning naming the simulator, the field (or the error) and the entry.
  // A simulator left waiting on it (its current episode not yet answered,
  // or open) is started again through the restart back-off; an open
  // episode is closed untrained, as a stalled simulator's.
  void _note_unusable_sim_reply(const zorvan_core::events::EventMessage& message, bool has_episode, bool has_step);
  // A reply whose field is wrong (a type, a number, a shape: the problem
  // names it) is refused the same way: not stored, a warning naming the
  // simulator, the field and the entry, and the simulator asked for a new
  // episode; every other simulator goes on.
  void _refuse_sim_reply(const zorvan_core::events::EventMessage& message, const std::string& field,
                         const std::string& what);
  // Simulators the bootstrap set aside (a space it could not use, or no
  // step result for its probe).
  const std::set<std::string>& set_aside_sims() const { return set_aside_sims_; }
  // Logs `text` as a warning the first time `key` is seen, at debug level
  // after that, so a peer that always leaves a field out does not flood.
  void _warn_reply_once(const std::string& key, const std::string& text);
  void _handle_complete_step(Trailbook& episode, int64_t step_number);
  void _forward_action_to_sim(const std::string& sim_id, const std::string& episode_id, int64_t step_number,
                              const Value& action, bool done = false);
  // Returns the new episode id, also when the command could not be sent.
  std::string send_reset_to_sim(const std::string& sim_id);
  void handle_resume_message(const zorvan_core::events::EventMessage& message);
  // A skill node acknowledging for the first time: recorded, and the
  // bootstrap's schema goes out again (nothing else changes).
  void _welcome_skill_node(const std::string& node_id);
  // Restarts `sim_id` (its episode's step got no action) now or, while no
  // action comes for it, after a back-off of 0.1 s doubling to 5 s.
  void schedule_restart(const std::string& sim_id, const std::string& episode_id, int64_t step_number);
  // Sends the restarts whose back-off is over (the run loop, every pass).
  void send_due_restarts();
  // The run loop's watchdog, every pass. Each simulator has three measured
  // times, the longest of its last 8 of each kept: how long it takes to
  // answer a reset, to answer a step, and how long its answer waits for the
  // next command (the skill node's time). The bound of what it waits on is
  // 3 times the longest of that kind, never below `sim_command_timeout` and
  // never above `episode_timeout`. Past its bound a simulator is logged as a
  // warning naming it and the command, its episode is closed untrained and
  // it gets a fresh reset; one that does not answer that reset either has
  // its bound doubled (up to 8 times the floor) until it answers.
  // While a kind has no measured time yet the simulator's speed is unknown,
  // and its bound only doubles (up to `episode_timeout`): an unanswered
  // step command is sent again (a simulator past that step passes over it,
  // one that lost it gets it), an answer without a next command waits. The
  // bootstrap's probe (a reset and the skill node's first answer) gives
  // each simulator its first reset and next-command times. A late answer to
  // a command the watchdog gave up on is measured too. Time the loop spends
  // in training cycles or failed passes is not counted.
  void check_stalled_sims();
  // Simulators the watchdog started again since construction.
  int64_t stalled_sim_restarts() const { return stalled_sim_restarts_; }
  // Step commands the watchdog sent again since construction.
  int64_t resent_sim_commands() const { return resent_sim_commands_; }
  // The bound `sim_id` is watched with now, in seconds (0 when unwatched).
  double sim_command_bound(const std::string& sim_id) const;
  // A measured answer time of the bootstrap: seeds the reset and
  // next-command times of `sim_id`.
  void note_probe_time(const std::string& sim_id, double seconds);

  // --- Streams, bootstrap and run loop (rollhouse_streams.cpp) ---------
  //
  // `start` runs the run loop on the calling thread (the manager's loop
  // thread): it connects, creates the three consumer groups, starts the
  // cleanup thread and runs passes (`run_pass`) over the
  // simulator-information, skill-action and resume streams, dispatching
  // each entry to its handler and acknowledging it once what it produced is
  // appended, until the halt test ends the run or `request_halt` is called
  // (from any thread, also a signal handler; an idle loop sees it within
  // its wait on the server). A dead server makes
  // the loop back off (doubling up to 5 s) instead of spinning; groups lost
  // with the server's data are created again.
  //
  // The halt test never ends a run while a reset or step command is
  // outstanding (sent, and no step half of its episode has come within
  // `episode_timeout`): a training cycle empties the episodes and resets the
  // simulators, and a terminal step leaves every record complete until the
  // next episode's first half comes; neither is the end of the run.
  void init() {}
  // XGROUP CREATE … MKSTREAM from "0" for the three groups (an existing
  // group is kept silently); another failure is logged and rethrown.
  void create_consumer_groups();
  // "Not connected to Redis" without a connection; read failures are logged
  // and give an empty list; undecodable entries are logged and acknowledged.
  std::vector<zorvan_core::events::EventMessage> read_messages_from_topic(const std::string& topic,
                                                                          const std::string& consumer_group,
                                                                          int count = 10, int block_ms = 1000);
  void acknowledge_message_from_topic(const std::string& message_id, const std::string& topic,
                                      const std::string& consumer_group);
  void start();
  void request_halt() noexcept { _is_running.store(false); }
  // The run loop's batched traffic (rollhouse_loop.cpp), for the loop
  // thread (public for tests). `open_loop_streams` (connected, groups
  // made) prepares the streams' reads; while `begin_batching` holds for the
  // calling thread, `post_message` queues. `run_pass` sends what is queued,
  // then the acknowledgements of what was handled, then the group read of
  // the skill-action stream, which waits on the server (up to 100 ms) until
  // that stream has an entry and ends at once when it has one, then the
  // group read of the simulator-information stream (and of the resume
  // stream, at least every 100 ms): one round trip. The
  // simulator-information stream is read in every pass but does not end
  // the wait: the skill half that follows a simulator half brings both in
  // one pass, and what comes there alone (a reply no skill node answers)
  // is read within the wait's 100 ms. What is read is handled in
  // the order simulator information, skill actions, resume. A lost
  // connection keeps the queue and the acknowledgements for the next pass.
  // `flush_queued` sends the queue and acknowledgements now.
  void open_loop_streams();
  void begin_batching() { queueing_thread_ = std::this_thread::get_id(); }
  void end_batching() { queueing_thread_ = std::thread::id(); }
  void run_pass();
  void flush_queued();
  size_t queued_appends() const { return queued_; }
  // Redis commands and round trips the run loop has sent (any thread).
  int64_t loop_commands() const { return loop_commands_.load(); }
  int64_t loop_round_trips() const { return loop_round_trips_.load(); }
  void _process_sim_observation_messages();
  void _process_skill_action_messages();
  void _process_resume_messages();
  bool _should_halt_training();
  // Brings one simulator up and hands its spaces and the agent's sensors to
  // the skill node, then resets it to start training. Needs `connect`.
  // Failures after the preparation are logged ("Error initializing sim and
  // skill: …") and rethrown.
  void initialize_sim_and_skill(const std::string& sim_id, const Value& env_init = Value(),
                                const std::optional<std::string>& skill_input_topic = std::nullopt,
                                const std::optional<std::string>& model_update_topic = std::nullopt,
                                const std::optional<std::string>& skill_checkpoint_uri = std::nullopt);
  // The same bootstrap for several simulators at once: each step runs for
  // every simulator (in the order given) before the next step, so their
  // pauses and reply waits overlap instead of adding up. Each simulator's
  // messages, their order and its own initial policy ("update_model") are
  // those of its bootstrap alone; the call makes one session correlation id.
  // The first simulator that fails (time-outs name it) fails the call.
  void initialize_sims_and_skill(const std::vector<std::string>& sim_ids, const Value& env_init = Value(),
                                 const std::optional<std::string>& skill_input_topic = std::nullopt,
                                 const std::optional<std::string>& model_update_topic = std::nullopt,
                                 const std::optional<std::string>& skill_checkpoint_uri = std::nullopt);
  // One pass: drops incomplete episodes whose last message is older than
  // `episode_timeout` (complete ones wait for the next training cycle).
  void _cleanup_old_episodes();
  // Starts the cleanup thread (stopped and joined by `stop_cleanup_thread`,
  // the end of `start`, or destruction; a sleeping thread wakes at once).
  void _start_cleanup_thread();
  void stop_cleanup_thread();
  // The ledger of commands sent to simulators and not yet answered.
  void _note_sim_command(const std::string& episode_id);
  void _note_sim_answer(const std::string& episode_id);
  bool _sim_commands_outstanding();

  std::atomic<bool> _is_running{false};
  std::optional<std::string> skill_input_topic;
  BootstrapPacing bootstrap_pacing;
  double cleanup_interval;
  double sim_command_timeout;
  // Episode id -> time sent; guarded by its own leaf mutex (never held while
  // another lock is taken), since commands are sent under any of the locks.
  std::map<std::string, double> outstanding_sim_commands ZORVAN_GUARDED_BY(outstanding_mutex);
  mutable std::mutex outstanding_mutex;

  // Statistics and reports.
  void _track_episode_completion(const Trailbook& episode);
  Value compute_epoch_stats();
  static Value _compute_episode_stats_for_episodes(const std::vector<Trailbook*>& episodes);
  Value get_training_stats() const;
  void print_training_cycle_results() const;
  void log_epoch_stats(int64_t epoch_num);
  Value get_episode_stats() const;
  // The summary table's lines (what print_training_cycle_results logs).
  std::vector<std::string> training_cycle_table() const;

  // Plays `num_episodes` against `sim_client` with the current policy (the
  // teacher, with `sensor_names`, rescoring each step) and returns
  // {"episode_rewards", "episode_lengths", "episode_details", "stats"};
  // changes nothing of the manager. Runtime error "PPO algorithm not
  // initialized. Call initialize and train first." before PPO is set up;
  // ValueError for fewer than one episode. Caller's thread; no lock.
  Value benchmark(zorvan_core::sim::SimClient& sim_client, int64_t num_episodes = 10,
                  int64_t max_steps_per_episode = 1000, bool explore = false,
                  const std::optional<std::vector<std::string>>& sensor_names = std::nullopt,
                  zorvan_core::SkillTeacher* teacher = nullptr);

  // Identity, collaborators and settings.
  std::string rollhouse_id;
  std::shared_ptr<const zorvan_core::Agent> agent;
  std::shared_ptr<zorvan_core::Skill> skill;
  std::optional<int64_t> desired_training_cycles;
  int64_t batch_size;
  int64_t max_episodes_in_memory;
  double episode_timeout;
  int64_t ppo_training_samples;
  bool enable_ppo_training;
  Value ppo_config;
  std::string checkpoint_dir;
  bool cluster_container_mode;
  std::optional<std::string> environment_name;
  std::optional<std::string> environment_namespace;
  Value connection_urls;

  // Topics.
  std::string sim_info_topic;
  std::string skill_action_topic;
  std::string input_topic;
  std::string sim_input_topic;
  std::string output_topic;
  std::string episode_topic;
  std::string model_update_topic;
  std::string resume_topic = RESUME_TOPIC;

  // PPO and training state (guarded by training_lock where other threads read it).
  zorvan_rl::AlgorithmPtr ppo_algorithm ZORVAN_GUARDED_BY(training_lock);
  bool _ppo_initialized = false;
  int64_t training_samples_collected ZORVAN_GUARDED_BY(training_lock) = 0;
  int64_t total_steps_collected ZORVAN_GUARDED_BY(training_lock) = 0;
  bool _training_in_progress ZORVAN_GUARDED_BY(training_lock) = false;
  bool _logged_in_progress_fallback = false;
  std::optional<std::string> _latest_checkpoint_path ZORVAN_GUARDED_BY(training_lock);
  bool is_policy_updating ZORVAN_GUARDED_BY(policy_update_lock) = false;

  // Episodes (episode_lock), batches and pauses (batch_lock).
  std::vector<std::pair<std::string, std::unique_ptr<Trailbook>>> episodes ZORVAN_GUARDED_BY(episode_lock);  // insertion order
  int64_t current_batch_steps ZORVAN_GUARDED_BY(batch_lock) = 0;
  std::set<std::string> paused_episodes ZORVAN_GUARDED_BY(batch_lock);
  std::set<std::string> acknowledged_inference_nodes ZORVAN_GUARDED_BY(batch_lock);

  // Statistics.
  std::vector<Value> epoch_stats ZORVAN_GUARDED_BY(training_lock);
  std::vector<double> current_epoch_rewards ZORVAN_GUARDED_BY(training_lock);
  std::vector<int64_t> current_epoch_lengths ZORVAN_GUARDED_BY(training_lock);
  int64_t completed_episodes_count ZORVAN_GUARDED_BY(training_lock) = 0;
  std::vector<Value> training_cycle_results ZORVAN_GUARDED_BY(training_lock);
  double _training_started_ts;
  double _last_progress_log_ts;
  int64_t _last_logged_sample_bucket = 0;

  // Spaces.
  SpacePtr observation_space;
  SpacePtr action_space;
  SpacePtr sim_sensor_space;
  SpacePtr sim_action_space;
  SpacePtr sim_action_mask_space;

  mutable Lock training_lock;
  mutable Lock episode_lock;
  mutable Lock batch_lock;
  mutable Lock policy_update_lock;

  // The record of an episode id, or nullptr (caller holds episode_lock).
  Trailbook* find_episode(const std::string& episode_id) const ZORVAN_REQUIRES(episode_lock);

 private:
  struct HeldAction {
    std::string sim_id, episode_id;
    int64_t step_number;
    Value action;
  };

  double now() const { return clock_(); }
  Trailbook& episode_for(const std::string& episode_id);
  // Ends an episode and starts its simulator's next one: marks the record
  // (when there is one) complete, counts it in the statistics when
  // `counts`, and sends the reset; returns the new episode id.
  std::string close_and_reset(Trailbook* episode, const std::string& sim_id, bool counts);
  void forward_held_actions();
  // Why no initial policy can be saved now (empty when one can).
  std::string initial_policy_blocker() const;
  // Saves and publishes the initial policy for `sim_id`; false (logged with
  // its cause) when none could be produced.
  bool publish_initial_policy(const std::string& sim_id);
  // After PPO was set up: the initial policy for every simulator whose
  // bootstrap could not send one.
  void publish_awaited_initial_policies();
  static double episode_reward(const Trailbook& episode);

  zorvan_core::Logger rlog_;
  // What the manager sees of its peers (watchdog resets, a simulator
  // answering again, a reply refused): logger "zorvan_train.v2.fleet",
  // which the V2 runner shows on its terminal.
  zorvan_core::Logger flog_;
  std::function<double()> clock_;
  std::string ppo_setup_error_;
  std::vector<HeldAction> held_actions_ ZORVAN_GUARDED_BY(policy_update_lock);
  // Restarts of simulators whose step got no action (loop thread only):
  // the next delay per simulator, and the time each pending restart is due.
  std::map<std::string, std::chrono::milliseconds> restart_delay_;
  std::map<std::string, double> restarts_due_;
  // The watchdog's view of each simulator (loop thread only): its last
  // command, when it was sent or answered, and its bound.
  // Measured seconds of one kind, the newest last (at most kTimesKept).
  struct AnswerTimes {
    std::deque<double> times;
    void add(double seconds);
    double longest() const;
  };
  struct SimWatch {
    std::string episode_id;
    std::string command;  // "reset", "step 12"
    int64_t step = -1;    // the step command's number; -1 for a reset
    Value action;         // the step command's action (sent again while the speed is unknown)
    double since = 0.0;
    double sent = 0.0;    // when the command went (`since` moves on with the answer)
    bool answered = false;
    double bound = 0.0;   // the floor, or its doubling while unanswered
    double unwatched_at = 0.0;  // `unwatched_` when `since` was set
    AnswerTimes reset_times, step_times, turn_times;
    // The command the watchdog last gave up on: a late answer is measured.
    std::string given_up_episode;
    bool given_up_reset = false;
    double given_up_sent = 0.0, given_up_unwatched_at = 0.0;
    // When the watchdog first reset it since its last answer (0: not reset).
    double stalled_since = 0.0;
  };
  std::map<std::string, SimWatch> sim_watch_;
  void watch_command(const std::string& sim_id, const std::string& episode_id, std::string command,
                     int64_t step = -1, const Value* action = nullptr);
  void watch_answer(const std::string& sim_id, const std::string& episode_id);
  // The measured times the simulator's state waits on (nullptr: unknown yet).
  const AnswerTimes* times_waited_on(const SimWatch& w) const;
  double bound_of(const SimWatch& w) const;
  double floor_bound() const;
  // A half of an episode the manager reset a simulator into and replaced
  // by another reset before any half of it came (the answer to a reset the
  // simulator read late, say after it was started again): its halves make
  // a record as any other's, but its simulator runs the newer episode, so
  // an action held for it is not sent.
  bool is_stale_half(const std::string& episode_id) const ZORVAN_REQUIRES(episode_lock);
  // Such episodes, with the time they were replaced (kept for
  // `episode_timeout`).
  std::map<std::string, double> replaced_resets_;
  // Seconds the run loop could not see answers (training cycles, failed
  // passes): the watchdog does not count them.
  double unwatched_ = 0.0;
  int64_t stalled_sim_restarts_ = 0;
  int64_t resent_sim_commands_ = 0;
  // Episodes the watchdog closed: never trained, their samples dropped.
  std::set<std::string> stalled_episodes_ ZORVAN_GUARDED_BY(episode_lock);

  // Batched run loop (rollhouse_loop.cpp; loop thread only).
  struct LoopStream {
    std::string topic;
    std::string group;
    int count;
    ProcessFn handler;
    const char* dispatch_error;
    const char* read_error;
    bool every_pass;  // read in every pass (the two step streams)
    // The pass's read of this stream waits on the server until it has an
    // entry (the skill-action stream); the reads behind it run when it
    // ends. Not the simulator-information stream: a step's simulator half
    // is in before the skill node reads it, so the skill half that ends the
    // wait finds it there, and one pass takes both.
    bool waits = false;
    // The last read failed or came back full: entries may be waiting, so
    // the next pass reads the stream and its wait does not hold them.
    bool more = false;
    // A stream not read in every pass (the resume stream) is read once the
    // longest idle wait has passed since its last read (the first pass
    // reads it), and when `more`.
    std::chrono::steady_clock::time_point read_at = {};
    std::vector<std::string> acks = {};  // handled, acknowledged after the queued appends
    // Non-empty while the group read takes this consumer's own pending
    // entries above this id (after a lost connection), before new ones.
    std::string pending_after = {};
  };
  // Acknowledges what the consumer of a manager gone from this host held in
  // the stream's group, and removes that consumer.
  void drop_gone_managers(zorvan_core::events::StreamClient& client, const LoopStream& s);
  struct QueuedAppend {
    std::string stream;
    zorvan_core::events::EnvelopeFields fields;
  };
  bool queues_appends() const;
  void queue_append(Value& data, const std::optional<std::string>& correlation_id, const std::string& topic);
  // An entry whose "data" is JSON text (what publish_message would write
  // for the map) is written straight into the next slot of the queue: its
  // text, emptied, from `begin_queued_text`, then queued for `topic` by
  // `end_queued_text` ("Not connected to Redis" without a connection). A
  // text begun and not ended (its writing threw) queues nothing.
  std::string& begin_queued_text();
  void end_queued_text(const std::string& topic);
  // The text of the entry queued last.
  const std::string& last_queued_text() const { return queued_appends_[queued_ - 1].fields[0].second; }
  // Adds the queued appends, then one XACK per stream with handled entries;
  // `acked` gets those streams. Returns the number of commands added.
  size_t add_queued(StreamPipe::Batch& batch, std::vector<size_t>& acked);
  void settle_queued(const std::vector<StreamPipe::Reply>& replies, const std::vector<size_t>& acked);
  void handle_batch(LoopStream& stream, std::span<const zorvan_core::events::StreamEntryView> entries);
  std::chrono::milliseconds idle_wait() const;
  // The halt test, its lines written only when `log`.
  bool halt_holds(bool log);
  // The halt test held before this pass: its wait does not block.
  bool halt_pending_ = false;
  // The message's map for its record: moved out of the run loop's own
  // message being handled, copied from any other.
  Value take_half(const zorvan_core::events::EventMessage& message);
  zorvan_core::events::EventMessage* movable_message_ = nullptr;
  // The pipe's round trip, counted.
  void send(const StreamPipe::Batch& batch, std::vector<StreamPipe::Reply>& replies);
  // What run_pass builds and reads, kept from pass to pass.
  struct PassBuffers {
    StreamPipe::Batch batch;
    std::vector<StreamPipe::Reply> replies;
    std::vector<size_t> acked, reading;
    // The entries read, seen in place in `replies`, which live until they
    // are handled.
    std::vector<std::vector<zorvan_core::events::StreamEntryView>> got;
    std::vector<zorvan_core::events::EventMessage> messages;
  };
  PassBuffers pass_;
  std::atomic<int64_t> loop_commands_{0};
  std::atomic<int64_t> loop_round_trips_{0};
  std::unique_ptr<StreamPipe> pipe_;
  std::vector<LoopStream> loop_streams_;
  // The queue is the first `queued_` slots; the slots after them keep their
  // strings' storage, so a busy loop allocates nothing for its envelopes.
  std::vector<QueuedAppend> queued_appends_;
  size_t queued_ = 0;
  std::string session_text_;  // the session id of the envelopes being queued
  std::thread::id queueing_thread_;
  zorvan_core::events::StreamRetention loop_retention_;
  std::unique_ptr<zorvan_core::events::StreamClient> retention_client_;

  // Streams and run loop.
  bool pause_while_running(std::chrono::milliseconds period);
  void read_failed(const std::string& topic, const std::exception& e);
  template <typename Handler>
  void poll_stream(const std::string& topic, const std::string& group, int count, Handler&& handler,
                   const char* dispatch_error, const char* read_error);
  int64_t failed_reads_in_pass_ = 0;
  // The episode each simulator was last reset into (loop thread only).
  std::map<std::string, std::string> current_episode_of_sim_;
  // Skill nodes that have acknowledged a model update (batch_lock).
  std::set<std::string> known_skill_nodes_;
  // The kinds of unusable reply already warned about, per peer (loop thread only).
  std::set<std::string> warned_replies_;
  // Each bootstrapped simulator's sensor space, its step halves checked
  // against it; simulators the bootstrap refused (loop thread only).
  std::map<std::string, SpacePtr> sensor_space_of_sim_;
  std::set<std::string> set_aside_sims_;
  // The field and problem of the reply `_refuse_sim_reply` is refusing.
  std::optional<std::pair<std::string, std::string>> refused_reply_;
  // The bootstrap's control messages for the skill node, with their request
  // ids, sent again to a node that joins later (loop thread only).
  std::vector<std::pair<Value, std::string>> skill_schema_;
  std::string initial_checkpoint_;
  std::string initial_checkpoint_error_ ZORVAN_GUARDED_BY(training_lock);
  // Simulators bootstrapped while no initial policy could be produced
  // (PPO not set up yet); they get theirs once PPO is set up.
  std::vector<std::string> awaiting_initial_policy_;
  int64_t messages_in_pass_ = 0;
  std::chrono::milliseconds read_backoff_{0};
  bool groups_lost_ = false;

  // The claim of the streams (claim_streams); its thread renews it and,
  // once stopped, deletes it.
  std::string claim_value_;
  std::mutex claim_mutex_;
  std::condition_variable_any claim_wake_;
  std::jthread claim_thread_;

  // Last member: destroyed (stopped and joined) first.
  std::mutex cleanup_mutex_;
  std::condition_variable_any cleanup_wake_;
  std::jthread cleanup_thread_;
};

}  // namespace zorvan_train::v2
