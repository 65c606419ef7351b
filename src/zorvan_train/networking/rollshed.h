// The legacy episode manager of the event path (`RollhouseEventBase`): it
// reads simulator observations from per-simulator streams and skill step
// results from the skill-action stream, joins both halves of every step in
// per-episode records, drives the simulators with direct reset and step
// commands, publishes every complete step, counts policy samples (in total
// or per training sample group), trains a masked PPO policy in its own
// process, writes checkpoints and ONNX files and tells the skill nodes to
// load them. In training-only mode it trains on another manager's step
// stream and drives no simulator.
//
// Threads. `start` blocks its caller for the run: it connects, creates the
// consumer groups, resets the simulators and then runs one reader thread
// per observation stream and one for the skill stream (training-only: one
// for the episode-step stream), each with a Redis connection of its own.
// Handlers run one at a time (the manager's loop lock), so every message is
// handled to completion before the next. `start` owns the threads of its
// run: once a stop is asked for it ends them, joins them and closes the
// connections before it returns. `stop` (any thread, at any moment) asks for
// that and waits until it is done; a stop that comes before `start` ends
// the next run before it starts anything. `get_episode_stats` may be called from
// any thread at any time, also while a training pass runs. The other
// operations are the manager's own steps, public so that owners and tests
// can drive them one by one from a single thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "zorvan_core/agent.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/skill.h"
#include "zorvan_core/spaces.h"
#include "zorvan_core/thread_annotations.h"
#include "zorvan_core/value.h"
#include "zorvan_rl/algorithm.h"
#include "zorvan_rl/policy.h"
#include "zorvan_rl/sample_batch.h"
#include "zorvan_train/networking/rollshed_record.h"
#include "zorvan_train/networking/rollshed_streams.h"

namespace zorvan_train::networking {

using rollshed::EventMessage;
using rollshed::StreamClient;
using rollshed::StreamClientPtr;
using rollshed::TrailbookPtr;

// The action space a selector's simulator uses when its environment
// initialisation says "space_type" "tuple": Tuple(Discrete(2), Box(0,1,(1,)),
// Tuple(Discrete(2), Box(0,1,(1,)))). None otherwise. TypeError for an
// env_init that is neither null nor a dict.
zorvan_core::SpacePtr _selector_sim_action_space_from_env_init(const zorvan_core::Value& env_init);

// A value's space, for PPO set-up from a first step: numbers, bools, arrays
// and (nested) lists become an unbounded float32 Box of their flat size; a
// dict becomes a Dict of its entries. TypeError for anything else.
zorvan_core::SpacePtr space_of_value(const zorvan_core::Value& value);

inline constexpr const char* DEFAULT_CHECKPOINT_DIR = "/tmp/zorvan_checkpoints";

struct RollshedSettings {
  std::string rollhouse_id;  // required
  zorvan_core::AgentPtr agent;
  zorvan_core::SkillPtr skill;
  std::string redis_url = "redis://127.0.0.1:6379/0";
  std::vector<std::string> sim_obs_topics{"zorvan.sim.observations"};
  std::string skill_action_topic = "zorvan.skill.actions";
  std::string sim_input_topic = "zorvan.sim.input";
  std::map<std::string, std::string> sim_input_topic_map;
  std::vector<std::string> sim_ids;
  std::vector<std::string> model_update_topics;
  std::string output_topic = "zorvan.episodes";
  std::string consumer_group = "plexora-rollhouse-group";
  int64_t batch_size = 100;
  // Stored only; no operation reads it (it bounds nothing).
  int64_t max_episodes_in_memory = 50;
  double episode_timeout = 300.0;
  // Opt-in: seconds since its last update after which an episode that
  // never completed is dropped; 0 (the default): never by age.
  double incomplete_episode_timeout = 0.0;
  int64_t ppo_training_samples = 4000;
  zorvan_core::Value ppo_config = zorvan_core::Value::dict();
  bool enable_ppo_training = true;
  zorvan_core::SpacePtr sim_sensor_space;
  zorvan_core::SpacePtr action_space;
  zorvan_core::SpacePtr sim_action_space;
  // The cycle total the cycle reports show; none or 0: the cycle number.
  // Training goes on after it (an owner may stop the run there).
  std::optional<int64_t> desired_training_cycles;
  bool training_only = false;
  std::string episode_step_topic;
  std::map<std::string, int64_t> training_sample_group_map;
  std::optional<int64_t> training_sample_group_target;
  bool enable_queue_metrics = true;
  zorvan_core::Value sim_env_init;
  // Policy checkpoints go to <checkpoint_dir>/policy_checkpoint_<seconds>;
  // empty: DEFAULT_CHECKPOINT_DIR.
  std::string checkpoint_dir;
  // Approximate MAXLEN of every stream this manager appends to; 0 (the
  // default): appends have no length limit.
  int64_t stream_maxlen = 0;
  // One stream connection; default: a RedisStreamClient on redis_url.
  std::function<StreamClientPtr(const std::string& redis_url)> stream_client_factory;
  // Called on the run's thread right after each "ppo_training_result" is
  // appended, with the number this manager has appended so far. It must
  // not call stop() itself (from a run thread stop() only asks); it may
  // hand that to a thread of its own.
  std::function<void(int64_t published)> on_training_result;
};

class RollhouseEventBase {
 public:
  // ValueError "episode_step_topic is required when training_only=True";
  // out_of_range for no observation stream. An empty rollhouse_id is kept.
  explicit RollhouseEventBase(RollshedSettings settings);
  virtual ~RollhouseEventBase();
  RollhouseEventBase(const RollhouseEventBase&) = delete;
  RollhouseEventBase& operator=(const RollhouseEventBase&) = delete;

  void init() {}
  const std::string& get_rollhouse_id() const { return rollhouse_id; }

  // --- stream I/O ---------------------------------------------------------
  void connect();
  void disconnect();
  bool connected() const;
  // Appends {"data", "timestamp"[, "correlation_id"][, "unique_id"]} to
  // `output_topic` (empty: the manager's). RuntimeError "Not connected to
  // Redis" before connect; a command the server refuses is logged and
  // rethrown. An append lost with the connection (the server went away)
  // is logged and kept: it goes out again, in order and before any later
  // append, once the server answers (resend_unsent); the id is then empty.
  // Delivery is at least once: an append whose reply was lost may be in.
  std::string publish_message(const zorvan_core::Value& data, const std::string& correlation_id = "",
                              const std::string& unique_id = "", const std::string& output_topic = "");
  // Sends the appends kept since the connection was lost, oldest first;
  // false when the server still does not take them (they stay). Any thread.
  bool resend_unsent();
  size_t unsent_count() const;
  // Entries of `topic` for the group; failures give an empty list (logged).
  // `via`: a reader's own connection instead of the shared one. `after`
  // ">": new entries; an id ("0": all): this manager's own pending entries
  // above it (delivered, never acknowledged).
  std::vector<EventMessage> read_messages_from_topic(const std::string& topic, const std::string& consumer_group,
                                                     int64_t count = 10, int64_t block = 1000,
                                                     StreamClient* via = nullptr, bool* read_failed = nullptr,
                                                     const std::string& after = ">",
                                                     std::string* last_id = nullptr);
  void acknowledge_message_from_topic(const std::string& message_id, const std::string& topic,
                                      const std::string& consumer_group);
  void _increment_topic_counter(const std::string& topic, const std::string& direction);
  std::vector<std::tuple<std::string, double, double>> _get_cycle_topic_rates(double dt);

  // --- simulator commands ------------------------------------------------
  std::string _topic_for_sim(const std::string& sim_id) const;
  std::string _sim_input_topic_for_sim(const std::string& sim_id) const;
  std::string _send_reset(const std::string& sim_id);
  void _send_step(const std::string& episode_id, int64_t step_number, const zorvan_core::Value& action, bool done);
  void _request_action_space_info(double timeout_s = 5.0);

  // --- checkpoints and model updates ---------------------------------------
  // The new checkpoint folder, or none (never throws).
  std::optional<std::string> _save_checkpoint(bool bootstrap = false);
  // Publishes to every model-update topic; returns the topics that failed.
  std::vector<std::string> _publish_model_update(const std::string& checkpoint_path);
  void _publish_initial_model_if_needed();

  // --- PPO set-up ----------------------------------------------------------
  // True when the algorithm was built; a failure is logged (never thrown).
  bool _initialize_ppo_with_spaces(const zorvan_core::SpacePtr& observation_space,
                                   const zorvan_core::SpacePtr& action_space);
  void _initialize_ppo();
  // The defaults each set-up lays ppo_config over.
  static zorvan_core::Value default_ppo_config_with_spaces();
  static zorvan_core::Value default_ppo_config_without_spaces();

  // --- learning side -------------------------------------------------------
  zorvan_core::Value _perform_ppo_training(const std::vector<TrailbookPtr>& episodes);
  std::pair<zorvan_core::Value, int64_t> _apply_ppo_updates(zorvan_rl::Policy& policy,
                                                            const zorvan_rl::SampleBatch& combined_batch,
                                                            int64_t num_sgd_iter, int64_t sgd_minibatch_size);
  static zorvan_core::NdArray _flatten_action_mask(const zorvan_core::Value& action_mask);
  bool _episode_has_policy_samples(const rollshed::Trailbook& episode) const;
  std::pair<bool, zorvan_core::Value> _extract_step_termination_and_action(const zorvan_core::Value& step_data) const;
  void _forward_or_reset_for_step(const TrailbookPtr& episode, int64_t step_number,
                                  const zorvan_core::Value& step_data);
  int64_t _flush_pending_latest_steps_after_training();
  bool _check_ppo_training_trigger();
  zorvan_core::SpacePtr _infer_obs_space_from_observation(const zorvan_core::Value& obs) const;
  zorvan_core::Value _sample_discovery_action();
  void _maybe_init_ppo_from_first_step(const zorvan_core::Value& step_data);
  std::optional<int64_t> _resolve_training_sample_group(const zorvan_core::Value& step_data,
                                                        const rollshed::Trailbook* episode) const;

  // --- intake --------------------------------------------------------------
  void create_consumer_groups();
  void process_message(const EventMessage& message);
  void _handle_skill_action_message(const EventMessage& message);
  void _handle_episode_step_message(const EventMessage& message);
  void _handle_complete_step(const TrailbookPtr& episode, int64_t step_number);

  // --- run loop ------------------------------------------------------------
  // Runs until stop(); set-up failures are thrown before anything runs.
  // Returns once every thread of the run is joined and the connections are
  // closed.
  void start();
  // Ends the run from any thread, also while start() is still setting up:
  // returns once start() has ended every thread and closed the connections
  // (from one of the run's own threads it only asks). With no run going on,
  // closes the connection and the next start() returns at once. Idempotent.
  void stop();
  // Adds an observation stream at run time (its group, and a reader when
  // readers run). Call from the loop (a handler) or before start.
  void register_sim_obs_topic(const std::string& obs_topic);
  void _cleanup_old_episodes();
  void _start_cleanup_thread();
  void _start_queue_metrics_thread();
  // topic -> {"xlen", "pel"} (-1 for a failed query) on a connection of its own.
  std::map<std::string, std::pair<int64_t, int64_t>> _fetch_redis_metrics(const std::vector<std::string>& topics);
  // The queue-metrics report table.
  static std::string format_queue_metrics(const std::vector<std::tuple<std::string, double, double>>& rows,
                                          const std::map<std::string, std::pair<int64_t, int64_t>>& metrics);
  // One queue-metrics report (the thread's iteration without the sleep);
  // empty when no topic has been counted yet.
  std::string queue_metrics_report();

  // --- statistics ------------------------------------------------------------
  zorvan_core::Value get_episode_stats();

  // --- state (named as the system names it) --------------------------------
  bool training_only;
  std::string episode_step_topic;
  std::string rollhouse_id;
  zorvan_core::AgentPtr agent;
  zorvan_core::SkillPtr skill;
  std::string redis_url;
  std::string consumer_group;
  std::string consumer_name;
  std::vector<std::string> sim_obs_topics;
  std::string skill_action_topic;
  std::string sim_input_topic;
  std::map<std::string, std::string> sim_input_topic_map;
  std::vector<std::string> _sim_ids;
  std::map<std::string, std::string> _episode_sim_id;
  // Given topics, or empty: then the observation streams receive updates.
  std::vector<std::string> model_update_topics_given;
  const std::vector<std::string>& model_update_topics() const {
    return model_update_topics_given.empty() ? sim_obs_topics : model_update_topics_given;
  }
  std::string output_topic;
  int64_t batch_size;
  int64_t max_episodes_in_memory;
  double episode_timeout;
  double incomplete_episode_timeout;
  int64_t ppo_training_samples;
  bool enable_ppo_training;
  zorvan_core::Value ppo_config;
  std::shared_ptr<zorvan_rl::Algorithm> ppo_algorithm ZORVAN_GUARDED_BY(training_lock);
  int64_t training_samples_collected ZORVAN_GUARDED_BY(training_lock) = 0;
  std::map<std::string, int64_t> training_sample_group_map;
  std::optional<int64_t> training_sample_group_target;
  std::map<int64_t, int64_t> training_samples_by_group ZORVAN_GUARDED_BY(training_lock);
  std::recursive_mutex training_lock;
  bool _training_in_progress ZORVAN_GUARDED_BY(training_lock) = false;
  bool enable_queue_metrics;
  // Insertion order is kept in `episode_order` beside the map.
  std::map<std::string, TrailbookPtr> episodes ZORVAN_GUARDED_BY(episode_lock);
  std::vector<std::string> episode_order ZORVAN_GUARDED_BY(episode_lock);
  mutable std::recursive_mutex episode_lock;
  int64_t current_batch_steps ZORVAN_GUARDED_BY(batch_lock) = 0;
  std::recursive_mutex batch_lock;
  int64_t _total_steps_collected ZORVAN_GUARDED_BY(_steps_metrics_lock) = 0;
  std::optional<double> _steps_collected_t0 ZORVAN_GUARDED_BY(_steps_metrics_lock);
  std::recursive_mutex _steps_metrics_lock;
  struct TopicCounter {
    int64_t enqueue = 0, dequeue = 0, last_enqueue = 0, last_dequeue = 0;
    double last_ts = 0.0;
  };
  std::map<std::string, TopicCounter> _topic_counters ZORVAN_GUARDED_BY(_topic_counters_lock);
  std::recursive_mutex _topic_counters_lock;
  double _queue_metrics_interval = 10.0;
  std::map<std::string, std::pair<int64_t, int64_t>> _cycle_topic_snapshot;
  zorvan_core::SpacePtr sim_sensor_space;
  zorvan_core::SpacePtr action_space;
  zorvan_core::SpacePtr sim_action_space;
  std::optional<int64_t> desired_training_cycles;
  bool _ppo_initialized = false;
  std::optional<int64_t> _action_mask_size;
  bool _initial_model_published = false;
  int64_t _ppo_updates_completed ZORVAN_GUARDED_BY(training_lock) = 0;
  std::string checkpoint_dir;
  int64_t stream_maxlen;
  double _training_started_ts;
  double _last_progress_log_ts;
  double _last_update_log_ts;
  int64_t _last_logged_sample_bucket = 0;
  bool _logged_in_progress_fallback = false;
  std::optional<std::string> _last_training_failure_reason;
  double _last_training_failure_log_ts = 0.0;
  std::map<std::string, int64_t> _last_forwarded_step_by_episode ZORVAN_GUARDED_BY(episode_lock);
  int64_t _metrics_pid;
  std::string _metrics_ip;
  std::atomic<bool> _is_running{false};
  // A read found its consumer group gone (a server restarted empty).
  std::atomic<bool> _groups_lost{false};
  // A failed PPO build is retried, no sooner than this time.
  // The request id of the action-space request awaiting its reply.
  std::optional<std::string> _pending_action_space_request_id;
  int64_t _training_results_published = 0;
  std::function<void(int64_t)> on_training_result_;
  // Attempts of a step command before the simulator is reset instead.
  int _step_send_attempts = 3;
  double _cleanup_interval_s = 30.0;

 protected:
  // Episode records in insertion order (caller holds episode_lock).
  std::vector<TrailbookPtr> episodes_in_order() const ZORVAN_REQUIRES(episode_lock);
  TrailbookPtr find_episode(const std::string& id) const;
  // Drops the record with its simulator and forwarding marks.
  void remove_episode(const std::string& id);
  // The simulator recorded for an episode (takes episode_lock).
  std::optional<std::string> sim_of_episode(const std::string& id) const;
  // The policy being trained (none before the PPO build).
  zorvan_rl::PolicyPtr trained_policy() const;
  // RuntimeError "Not connected to Redis" before connect.
  void require_connection() const;
  // One command to a simulator's command stream, tagged with its id.
  void send_to_sim(const std::string& sim_id, const zorvan_core::Value& command, const std::string& correlation_id);
  TrailbookPtr get_or_create_episode(const std::string& id);
  StreamClientPtr make_client() const;
  // Runs `f` on the shared connection; a connection lost since the last
  // command (a restarted server) is reopened and `f` tried once more.
  // RuntimeError "Not connected to Redis" before connect.
  template <typename F>
  auto with_client(F&& f) -> decltype(f(std::declval<StreamClient&>())) {
    std::lock_guard lk(client_mutex_);
    if (!client_) throw std::runtime_error("Not connected to Redis");
    try {
      return f(*client_);
    } catch (const zorvan_core::events::StreamConnectionError&) {
      return f(*client_);
    }
  }
  // One half of a step into its episode record; a step now complete goes
  // to the step handling. Halves without ids are logged and dropped.
  void store_half(const zorvan_core::Value& data, bool from_sim);
  void reader_loop(const std::string& topic, const std::string& group, int which);
  bool sleep_unless_stopped(double seconds);
  bool stopping();
  // A thread of the run (stop() from it only asks).
  std::thread run_thread(std::function<void()> body);
  // start()'s way out: joins the run's threads, closes the connections and
  // lets a waiting stop() return.
  void end_run();
  void reset_group_counters();
  bool group_mode() const;

  zorvan_core::Logger log_;
  std::function<StreamClientPtr(const std::string&)> client_factory_;
  // Appends lost with the connection, oldest first (see publish_message).
  struct Unsent {
    std::string topic;
    rollshed::StreamFields fields;
  };
  mutable std::mutex unsent_mutex_;
  std::deque<Unsent> unsent_ ZORVAN_GUARDED_BY(unsent_mutex_);
  std::atomic<bool> have_unsent_{false};
  // One append on the shared connection (stream_maxlen applied).
  std::string append(const std::string& topic, const rollshed::StreamFields& fields);
  // The shared connection (publish, ack, group creation, short reads).
  mutable std::mutex client_mutex_;
  StreamClientPtr client_ ZORVAN_GUARDED_BY(client_mutex_);
  // Handlers run one at a time under this lock (the manager's loop).
  std::recursive_mutex loop_mutex_;
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stop_requested_ ZORVAN_GUARDED_BY(stop_mutex_) = false;
  bool run_active_ ZORVAN_GUARDED_BY(stop_mutex_) = false;    // start() is between its entry and its return
  bool stop_pending_ ZORVAN_GUARDED_BY(stop_mutex_) = false;  // stopped with no run: the next start ends at once
  std::mutex readers_mutex_;
  std::map<std::string, std::thread> _obs_tasks ZORVAN_GUARDED_BY(readers_mutex_);
  bool readers_running_ ZORVAN_GUARDED_BY(readers_mutex_) = false;
  std::thread _skill_task, _episode_step_task, cleanup_thread_, metrics_thread_;
  std::mt19937_64 rng_{std::random_device{}()};
};

}  // namespace zorvan_train::networking
