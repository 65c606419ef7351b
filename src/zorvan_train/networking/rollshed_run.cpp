// The stream side of the legacy episode manager: consumer groups, message
// intake, complete-step handling, the run loop with its readers, the
// cleanup and queue-metrics threads and the statistics.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "zorvan_core/errors.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_train/networking/rollshed.h"

namespace zorvan_train::networking {

using rollshed::half_of;
using rollshed::now_seconds;
using rollshed::result_view;
using zorvan_core::SpacePtr;
using zorvan_core::Value;

namespace {
// The step halves a simulator sends: "step", and the answers of the stream
// simulator node to a reset or step command, which carry the same keys.
bool is_sim_step_half(const Value& type) {
  return type == Value("step") || type == Value("reset_response") || type == Value("step_response");
}

// A missing or non-string id reads as empty, which the callers take as "no simulator named".
std::string sim_id_text(const Value& v) { return v.is_string() ? v.as_string() : std::string(); }
}  // namespace

// --- consumer groups and observation intake ------------------------------------------

void RollhouseEventBase::create_consumer_groups() {
  // An existing group is not an error; any other failure is logged and
  // ends the set-up. `what` names the stream's role, `failure` prefixes the
  // error line.
  auto ensure = [&](const std::string& stream, const std::string& group, const char* what,
                    const std::string& failure) {
    try {
      // The call answers true only for a group made anew, so an existing one passes silently.
      // Start id "0" lets a new group read the stream from its first entry, including messages
      // appended before the group existed.
      if (with_client([&](StreamClient& c) { return c.create_group(stream, group, "0"); }))
        log_->debug("Created consumer group for {}: {}", what, stream);
    } catch (const std::exception& e) {
      log_->error("{}: {}", failure, e.what());
      throw;
    }
  };
  // In training-only mode whole steps arrive on one stream, so the simulator and skill streams get
  // no group here and start() opens no reader for them.
  if (training_only) {
    ensure(episode_step_topic, consumer_group, "episode steps",
           "Error creating consumer group for episode steps (" + episode_step_topic + ")");
    return;
  }
  for (const auto& topic : sim_obs_topics)
    ensure(topic, consumer_group, "sim observations", "Error creating consumer group for sim observations (" + topic + ")");
  // The "-skill" suffix must match the group name start() gives the skill reader; a reader asking
  // for a group that was never created would fail on each read.
  ensure(skill_action_topic, consumer_group + "-skill", "skill actions", "Error creating consumer group for skill actions");
}

void RollhouseEventBase::process_message(const EventMessage& message) {
  try {
    const Value& data = message.data;
    const Value type = data.get("type");
    if (type == Value("action_space_info_response")) {
      // While a request waits, any reply answers it. A reply that comes
      // when nothing waits (a stray one) never replaces a known space: the
      // discovery actions are sampled from it.
      if (!_pending_action_space_request_id && sim_action_space) {
        log_->debug("[Rollhouse] Ignoring action_space_info_response: no request is waiting and the action space "
                    "is known ({}).",
                    sim_action_space->to_string());
        return;
      }
      try {
        const Value result = data.get("result");
        if (result.truthy()) {
          // Parsing comes before either assignment, so a payload that cannot be parsed leaves both
          // spaces as they were.
          SpacePtr space = zorvan_core::space_from_value(result);
          sim_action_space = space;
          // An action space that is already set is kept; the simulator's space only fills the gap.
          if (!action_space) action_space = space;
          log_->debug("[Rollhouse] Cached sim action space from action_space_info_response.");
        } else {
          log_->warn("[Rollhouse] action_space_info_response missing result payload.");
        }
      } catch (const std::exception& e) {
        log_->error("[Rollhouse] Failed to parse action_space_info_response: {}", e.what());
      }
      return;
    }
    if (!is_sim_step_half(type)) {
      log_->debug("[Rollhouse] Ignoring non-step sim message: {}", zorvan_core::py_repr(data));
      return;
    }
    store_half(data, /*from_sim=*/true);
  } catch (const std::exception& e) {
    // The exception ends here, so the reader sees a normal return and acknowledges the message. A
    // message that cannot be handled is thus logged once and not read again as pending.
    log_->error("Error processing sim observation message: {}", e.what());
  }
}

// Shared by both intake paths: checks the ids, stores the half under the episode lock, and hands
// the step on once its other half is there too. A half sent again also reports a complete step;
// the "_processed" mark is what keeps that from being handled twice.
void RollhouseEventBase::store_half(const Value& data, bool from_sim) {
  const char* what = from_sim ? "sim observation" : "skill action";
  auto [eid, step] = rollshed::_extract_episode_tickcard(data);
  // The step number is tested for presence, not for value, so step 0 is accepted while an empty
  // episode id is not.
  if (!eid || eid->empty() || !step) {
    log_->warn("Missing episode_id or step_number in {}: {}", what, zorvan_core::py_repr(data));
    return;
  }
  log_->debug("[Rollhouse] Received {}: episode_id={}, step={}", what, *eid, *step);
  const std::string sim_id = sim_id_text(data.get("sim_id"));
  // Skill results for simulators this manager does not drive are another manager's.
  if (!from_sim && !_sim_ids.empty() && std::find(_sim_ids.begin(), _sim_ids.end(), sim_id) == _sim_ids.end()) return;
  TrailbookPtr record;
  bool complete = false;
  {
    std::lock_guard lk(episode_lock);
    // The first simulator id seen for an episode stays; later messages naming another one do not
    // change it.
    if (!sim_id.empty() && !_episode_sim_id.count(*eid)) _episode_sim_id[*eid] = sim_id;
    record = get_or_create_episode(*eid);
    complete = from_sim ? record->add_sim_data(*step, data) : record->add_skill_data(*step, data);
  }
  // The episode lock is not held across the handling (which may train):
  // statistics and the cleanup thread stay responsive meanwhile.
  if (complete) _handle_complete_step(record, *step);
}

void RollhouseEventBase::_handle_skill_action_message(const EventMessage& message) {
  try {
    const Value& data = message.data;
    if (data.get("type") != Value("step")) {
      log_->debug("[Rollhouse] Ignoring non-step skill message: {}", zorvan_core::py_repr(data));
      return;
    }
    store_half(data, /*from_sim=*/false);
  } catch (const std::exception& e) {
    log_->error("Error processing skill action message: {}", e.what());
  }
}

void RollhouseEventBase::_handle_episode_step_message(const EventMessage& message) {
  try {
    Value data = message.data.truthy() ? message.data : Value::dict();
    // The step may come wrapped under "episode_step" or be the message itself; from here on both
    // forms are read the same way.
    Value step_map = data.get("episode_step").is_dict() ? data.get("episode_step") : data;
    auto [eid, step] = rollshed::_extract_episode_tickcard(step_map);
    if (!eid || eid->empty() || !step) {
      log_->warn("Missing episode_id or step_number in episode step: {}", zorvan_core::py_repr(step_map));
      return;
    }
    const Value& sim = half_of(step_map, "sim_data");
    const Value& skill_h = half_of(step_map, "skill_data");
    std::string sim_id = sim_id_text(step_map.get("sim_id"));
    // The id is looked for on the step first, then on the simulator half, then on the skill half;
    // the first non-empty string wins.
    if (sim_id.empty()) sim_id = sim_id_text(sim.get("sim_id"));
    if (sim_id.empty()) sim_id = sim_id_text(skill_h.get("sim_id"));
    TrailbookPtr record;
    {
      std::lock_guard lk(episode_lock);
      if (!sim_id.empty() && !_episode_sim_id.count(*eid)) _episode_sim_id[*eid] = sim_id;
      record = get_or_create_episode(*eid);
      // A step delivered again (a redelivery, a replayed stream) counts once.
      if (auto it = record->steps.find(*step); it != record->steps.end() && it->second.get("_processed").truthy()) {
        log_->debug("[Rollhouse] Skipping redelivered episode step: episode_id={} step={}", *eid, *step);
        return;
      }
      Value copy = step_map;
      // Reset on the stored copy whatever the sender put there: a "_processed" of true arriving
      // with the message would otherwise make the handler below skip a step this manager has never
      // counted.
      copy["_processed"] = false;
      record->steps[*step] = std::move(copy);
      record->last_updated = now_seconds();
    }
    _handle_complete_step(record, *step);
  } catch (const std::exception& e) {
    log_->error("Error processing episode step message: {}", e.what());
  }
}

// --- complete-step handling ---------------------------------------------------------

void RollhouseEventBase::_handle_complete_step(const TrailbookPtr& episode, int64_t step_number) {
  try {
    const std::string& eid = episode->episode_id;
    {
      std::lock_guard lk(training_lock);
      // A step that arrives during training is left stored with its mark unset, so it is neither
      // counted nor forwarded now, but a later delivery of it can still be handled.
      if (_training_in_progress) {
        log_->debug("[Rollhouse] Training in progress; skipping step handling for episode_id={} step={}", eid,
                    step_number);
        return;
      }
    }
    Value step_copy;
    {
      std::lock_guard lk(episode_lock);
      auto it = episode->steps.find(step_number);
      if (it == episode->steps.end() || !it->second.truthy()) return;
      if (it->second.get("_processed").truthy()) {
        log_->debug("[Rollhouse] Skipping already-processed step: episode_id={} step={}", eid, step_number);
        return;
      }
      // Testing the mark, setting it and copying the step happen under one hold of the lock, so a
      // step is claimed once even if it is delivered twice. The copy lets the work below read the
      // step without the lock.
      it->second["_processed"] = true;
      step_copy = it->second;
    }
    if (!_ppo_initialized) _maybe_init_ppo_from_first_step(step_copy);
    if (!training_sample_group_map.empty()) {
      // The group is worked out on the copy, then written to the stored step, and the copy is
      // refreshed so that both carry the same tag.
      if (auto g = _resolve_training_sample_group(step_copy, episode.get())) {
        std::lock_guard lk(episode_lock);
        Value& s = episode->steps[step_number];
        s["training_sample_group"] = *g;
        if (training_sample_group_target) s["training_sample_group_target"] = *training_sample_group_target;
        step_copy = s;
      }
    }
    {
      std::lock_guard lk(_steps_metrics_lock);
      ++_total_steps_collected;
      // Set once, at the first counted step; get_episode_stats measures the throughput from this
      // moment.
      if (!_steps_collected_t0) _steps_collected_t0 = now_seconds();
      if (_total_steps_collected % 100 == 0)
        log_->debug("[Rollhouse] SARSA samples collected: {}", _total_steps_collected);
    }
    int64_t snapshot = 0;
    if (enable_ppo_training) {
      std::lock_guard lk(training_lock);
      // A step without a policy action is no training sample: it raises the collected-steps
      // counter above but none of the sample counters.
      if (rollshed::policy_action_of(step_copy)) {
        if (group_mode()) {
          auto g = _resolve_training_sample_group(step_copy, episode.get());
          if (!g) {
            ++training_samples_collected;
          } else {
            int64_t& c = training_samples_by_group[*g];
            // Each group stops counting at its target, so a plentiful group cannot stand in for a
            // scarce one. With a target of 100, the 101st sample of a group leaves its count at
            // 100.
            if (c < *training_sample_group_target) ++c;
          }
        } else {
          ++training_samples_collected;
        }
      }
      // The progress figure adds ungrouped and grouped samples: 3 without a group plus groups at
      // 10 and 7 give 20.
      snapshot = training_samples_collected;
      if (group_mode())
        for (const auto& [g, c] : training_samples_by_group) snapshot += c;
    }
    {
      std::lock_guard lk(batch_lock);
      // Wraps to 0 when the batch fills: with a batch size of 32 the counter runs from 0 to 31 and
      // the 32nd step sets it back.
      if (++current_batch_steps >= batch_size) current_batch_steps = 0;
    }
    if (training_only && _extract_step_termination_and_action(step_copy).first) {
      // Nothing is forwarded here, but a finished episode is complete before
      // the cycle its last step may start: trained, it leaves memory like any
      // other instead of being trained again as one in progress.
      std::lock_guard lk(episode_lock);
      episode->mark_complete();
    }
    if (_check_ppo_training_trigger()) {
      // Starts below any valid step, so step 0 of an episode with nothing forwarded yet still
      // passes the comparison below.
      int64_t last = -1;
      {
        std::lock_guard lk(episode_lock);
        auto it = _last_forwarded_step_by_episode.find(eid);
        if (it != _last_forwarded_step_by_episode.end()) last = it->second;
      }
      // The step may have been forwarded already by the time the trigger returns; comparing it
      // with the last forwarded one keeps the simulator from getting a second command for the same
      // step.
      if (step_number > last && !training_only) {
        Value again;
        {
          std::lock_guard lk(episode_lock);
          // Looked up afresh and allowed to be missing, because a finished and trained episode may
          // have lost its steps by now. A null result means there is nothing to forward.
          if (auto s = episode->steps.find(step_number); s != episode->steps.end()) again = s->second;
        }
        if (!again.is_null()) _forward_or_reset_for_step(episode, step_number, again);
      }
      // When the trigger fires, both the publishing of the step and the progress line below are
      // skipped.
      return;
    }
    if (!training_only) {
      Value again;
      {
        std::lock_guard lk(episode_lock);
        // Read again instead of using step_copy, so what goes out is the step as stored now, with
        // any marks added since the copy was taken.
        again = episode->steps.at(step_number);
      }
      publish_message(again, eid + "-" + std::to_string(step_number));
      log_->debug("[Rollhouse] Complete step: episode_id={}, step={}", eid, step_number);
      _forward_or_reset_for_step(episode, step_number, again);
    }
    // One progress line per 500 samples: 499 falls in bucket 0 and logs nothing, 500 opens bucket
    // 1, and 999 is still in it.
    const int64_t bucket = snapshot > 0 ? snapshot / 500 : 0;
    if (bucket > _last_logged_sample_bucket) {
      const double now = now_seconds();
      const double dt = now - _last_progress_log_ts;
      const double total = now - _training_started_ts;
      _last_progress_log_ts = now;
      // The rate takes a line to stand for 500 samples, so 20 s since the last line reads as 25
      // per second. A gap of a microsecond or less gives 0 instead of a huge number.
      const double rate = dt > 1e-06 ? 500.0 / dt : 0.0;
      _last_logged_sample_bucket = bucket;
      log_->info("[training] (Statkeeper pid={}, ip={}) Gathering Experience: {:4d} / {} | Δt: {:7.3f}s | Σt: {:7.3f}s | "
                 "steps/s: {:8.3f}",
                 _metrics_pid, _metrics_ip, snapshot, ppo_training_samples, dt, total, rate);
    }
  } catch (const std::exception& e) {
    log_->error("Error handling complete step: {}", e.what());
  }
}

// --- run loop -----------------------------------------------------------------------

namespace {
// The manager whose run the current thread belongs to, if any.
thread_local const RollhouseEventBase* t_run_of = nullptr;
}  // namespace

// Answers true after the full wait and false as soon as a stop is requested, at once if it already
// was. The predicate also keeps a spurious wake-up from cutting the wait short.
bool RollhouseEventBase::sleep_unless_stopped(double seconds) {
  std::unique_lock lk(stop_mutex_);
  return !stop_cv_.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return stop_requested_; });
}

bool RollhouseEventBase::stopping() {
  std::lock_guard lk(stop_mutex_);
  return stop_requested_;
}

// The manager's threads have to start through here: the mark tells stop() that it is being called
// from inside the run. On an unmarked thread stop() would wait for the run to end while the run
// waits to join that very thread.
std::thread RollhouseEventBase::run_thread(std::function<void()> body) {
  return std::thread([this, body = std::move(body)] {
    t_run_of = this;
    body();
  });
}

// One reader: `which` 0 observations, 1 skill actions, 2 episode steps.
void RollhouseEventBase::reader_loop(const std::string& topic, const std::string& group, int which) {
  // Created inside the loop, not here, so a server that is down at start is handled by the same
  // back-off as one lost later.
  StreamClientPtr own;
  double backoff = 0.0;
  // Reads block in the server; the bound only lets stop() end a reader promptly.
  constexpr int64_t kBlockMs = 500;
  constexpr int64_t kPendingPage = 100;
  // Its own pending entries first, at start and after every lost read:
  // what a broken connection was delivered and never handed over (its reply
  // lost) is read again, not left pending for ever. Empty: new entries.
  std::string pending_after = "0";
  while (_is_running.load() && !stopping()) {
    // Appends kept while the server was away go out as soon as it answers.
    if (have_unsent_.load()) resend_unsent();
    bool failed = false;
    std::vector<EventMessage> batch;
    const bool reading_pending = !pending_after.empty();
    std::string last_read;
    try {
      if (!own) own = make_client();
      // A pending read does not block and takes up to 100 entries after the given id; a read for
      // new entries waits up to kBlockMs. Once no pending entries are left, last_read stays empty
      // and the next pass turns to new ones.
      batch = reading_pending ? read_messages_from_topic(topic, group, kPendingPage, 0, own.get(), &failed,
                                                         pending_after, &last_read)
                              : read_messages_from_topic(topic, group, 0, kBlockMs, own.get(), &failed);
    } catch (const std::exception& e) {
      failed = true;
      log_->error("Error reading messages from topic {}: {}", topic, e.what());
    }
    if (!failed && reading_pending) {
      // Pending entries come oldest first; the next read asks for those after.
      pending_after = last_read;
      if (!batch.empty())
        log_->info("[Rollhouse] Reading {} message(s) of topic {} delivered before and never acknowledged",
                   batch.size(), topic);
    }
    if (failed) {
      // After a failure the pending entries are walked again from the beginning, since the lost
      // reply may have assigned some to this reader.
      pending_after = "0";
      // A dead server must not make the reader spin: back off up to 5 s.
      backoff = backoff == 0.0 ? 0.1 : std::min(backoff * 2.0, 5.0);
      if (!sleep_unless_stopped(backoff)) break;
      // A restarted server has lost its streams and groups: recreate ours.
      try {
        // Made anew (not found): the server lost its data.
        if (own && own->create_group(topic, group, "0")) _groups_lost.store(true);
      } catch (const std::exception&) {
      }
      // The commands and step halves in flight went with the server's data:
      // every simulator would wait for ever on its step. Start each anew.
      if (!training_only && _groups_lost.exchange(false)) {
        // Resets are sent under the same mutex as message handling, so no handler works on a
        // simulator's step while that simulator is being restarted.
        std::lock_guard loop(loop_mutex_);
        log_->warn("[Rollhouse] The Redis server lost its streams; restarting {} simulator(s)", _sim_ids.size());
        for (const auto& sim : _sim_ids) {
          try {
            _send_reset(sim);
          } catch (const std::exception& e) {
            log_->error("[Rollhouse] Could not restart sim {}: {}", sim, e.what());
          }
        }
      }
      continue;
    }
    backoff = 0.0;
    for (const auto& m : batch) {
      // Taken per message, not per batch: handlers of different readers never overlap, yet another
      // stream can get its turn between two messages of a long batch.
      std::lock_guard loop(loop_mutex_);
      try {
        if (which == 0) process_message(m);
        else if (which == 1) _handle_skill_action_message(m);
        else _handle_episode_step_message(m);
        // Acknowledged only after the handler returns. If the process dies midway the entry stays
        // pending and is read again at the next start, and the "_processed" mark covers repeats
        // within one run.
        acknowledge_message_from_topic(m.message_id, topic, group);
      } catch (const std::exception& e) {
        const char* what = which == 0 ? "sim observation" : which == 1 ? "skill action" : "episode step";
        log_->error("Error processing {} message {}: {}", what, m.message_id, e.what());
      }
    }
  }
}

void RollhouseEventBase::start() {
  {
    std::lock_guard lk(stop_mutex_);
    // A stop that came before the run is used up here: this start returns at once and the next one
    // runs normally.
    if (stop_pending_) {  // stopped before it began
      stop_pending_ = false;
      return;
    }
    if (run_active_) throw std::logic_error("start: the manager is running already");
    run_active_ = true;
    // Cleared together with setting run_active_ under one lock, so a stop is either recorded as
    // pending before this point or seen as a request for this run.
    stop_requested_ = false;
  }
  // However start leaves (stopped, or a set-up failure thrown), the threads
  // it started are joined on this thread, so none can be missed. A stop from
  // a handler that runs here during set-up only asks.
  struct EndRun {
    RollhouseEventBase& m;
    // The caller's own mark is put back at the end, so a thread that was already inside a run is
    // not left unmarked.
    const RollhouseEventBase* outer = t_run_of;
    ~EndRun() {
      m.end_run();
      t_run_of = outer;
    }
  } end_run{*this};
  // Marks the calling thread too: a handler running on it during set-up may call stop(), which
  // must then return instead of waiting for this function.
  t_run_of = this;
  {
    // This scope closes before end_run is destroyed, even on the early return below. That order
    // matters: readers need loop_mutex_ to finish and end_run() takes readers_mutex_, so joining
    // with either one held would hang.
    std::lock_guard loop(loop_mutex_);
    connect();
    // The groups must exist before any reader starts, since a group read on a stream without its
    // group is an error in Redis.
    create_consumer_groups();
    _is_running = true;
    log_->debug("Started rollhouse {}", rollhouse_id);
    if (!training_only && !stopping()) {
      _request_action_space_info();
      for (const auto& sim : _sim_ids)
        if (!stopping()) _send_reset(sim);
    }
    // A stop from here on finds the threads in place or none started.
    std::lock_guard rl(readers_mutex_);
    if (stopping()) return;
    _start_cleanup_thread();
    _start_queue_metrics_thread();
    if (training_only) {
      _episode_step_task = run_thread([this] { reader_loop(episode_step_topic, consumer_group, 2); });
    } else {
      // Set under readers_mutex_ along with starting the readers; from here on
      // register_sim_obs_topic starts a reader itself instead of leaving it to this loop.
      readers_running_ = true;
      _skill_task = run_thread([this] { reader_loop(skill_action_topic, consumer_group + "-skill", 1); });
      for (const auto& topic : sim_obs_topics)
        _obs_tasks.emplace(topic, run_thread([this, topic] { reader_loop(topic, consumer_group, 0); }));
    }
  }
  std::unique_lock lk(stop_mutex_);
  // Blocks the caller for the whole run; the work goes on in the other threads until a stop is
  // requested.
  stop_cv_.wait(lk, [&] { return stop_requested_; });
}

void RollhouseEventBase::end_run() {
  _is_running = false;
  // The threads are moved out under the mutex but joined without it, because a handler that is
  // still finishing may need readers_mutex_ to register a topic.
  std::vector<std::thread> threads;
  {
    std::lock_guard rl(readers_mutex_);
    for (auto& [t, th] : _obs_tasks) threads.push_back(std::move(th));
    _obs_tasks.clear();
    readers_running_ = false;
    threads.push_back(std::move(_skill_task));
    threads.push_back(std::move(_episode_step_task));
    threads.push_back(std::move(cleanup_thread_));
    threads.push_back(std::move(metrics_thread_));
  }
  for (auto& th : threads)
    if (th.joinable()) th.join();
  // Only after the joins, so no thread of this run is in the middle of a call when the connection
  // closes.
  disconnect();
  {
    std::lock_guard lk(stop_mutex_);
    // Cleared last: stop() callers wait for this flag, so when they return the threads are joined
    // and the connection is closed.
    run_active_ = false;
  }
  stop_cv_.notify_all();
}

void RollhouseEventBase::stop() {
  std::unique_lock lk(stop_mutex_);
  if (!run_active_) {
    // Without a run there is nothing to wait for; the request is remembered so that a start()
    // following closely ends at once.
    stop_pending_ = true;
    lk.unlock();
    disconnect();
    return;
  }
  stop_requested_ = true;
  stop_cv_.notify_all();
  if (t_run_of == this) return;  // start() joins this thread on its way out
  // Any other thread waits until end_run() is through, so the run is over when stop() returns to
  // it.
  stop_cv_.wait(lk, [&] { return !run_active_; });
}

void RollhouseEventBase::register_sim_obs_topic(const std::string& obs_topic) {
  if (std::find(sim_obs_topics.begin(), sim_obs_topics.end(), obs_topic) != sim_obs_topics.end()) {
    log_->warn("[Rollhouse] Topic already registered: {}", obs_topic);
    return;
  }
  sim_obs_topics.push_back(obs_topic);
  // An existing group is fine.
  with_client([&](StreamClient& c) { return c.create_group(obs_topic, consumer_group, "0"); });
  std::lock_guard rl(readers_mutex_);
  // Before the readers run, the list entry alone is enough, as start() opens a reader for each
  // listed topic.
  if (readers_running_) {
    _obs_tasks.emplace(obs_topic, run_thread([this, obs_topic] { reader_loop(obs_topic, consumer_group, 0); }));
    log_->info("[Rollhouse] Started reader for new sim topic: {}", obs_topic);
  }
}

// --- cleanup ---------------------------------------------------------------------------

void RollhouseEventBase::_cleanup_old_episodes() {
  const double now = now_seconds();
  std::lock_guard lk(episode_lock);
  std::vector<std::string> ids;
  for (const auto& ep : episodes_in_order()) {
    const double age = now - ep->created_at;
    // Complete episodes after episode_timeout. An episode in progress is
    // never removed by age, unless the opt-in incomplete_episode_timeout
    // says so, counted from its last update (a live episode is never cut).
    const bool idle_too_long = incomplete_episode_timeout > 0 && now - ep->last_updated > incomplete_episode_timeout;
    // A finished episode is aged from its creation, not its last update: with a timeout of 300 s,
    // one created 301 s ago goes even if it was updated a moment ago. With
    // incomplete_episode_timeout at 0, an unfinished one stays however old it is.
    if ((age > episode_timeout && ep->is_complete) || (!ep->is_complete && idle_too_long))
      ids.push_back(ep->episode_id);
  }
  for (const auto& id : ids) {
    remove_episode(id);
    log_->debug("Cleaned up old episode: {}", id);
  }
}

void RollhouseEventBase::_start_cleanup_thread() {
  cleanup_thread_ = run_thread([this] {
    pthread_setname_np(pthread_self(), "cleanup");
    while (_is_running.load()) {
      try {
        // The first pass runs at once and the wait follows. A failing pass is logged inside the
        // loop, so the thread lives on to the next one.
        _cleanup_old_episodes();
      } catch (const std::exception& e) {
        log_->error("Error in cleanup thread: {}", e.what());
      }
      if (!sleep_unless_stopped(_cleanup_interval_s)) break;
    }
  });
}

// --- queue metrics --------------------------------------------------------------------

std::map<std::string, std::pair<int64_t, int64_t>> RollhouseEventBase::_fetch_redis_metrics(
    const std::vector<std::string>& topics) {
  std::map<std::string, std::pair<int64_t, int64_t>> out;
  try {
    StreamClientPtr c = make_client();
    for (const auto& t : topics) {
      // -1 stands for "not known" and is shown as n/a. The two figures are fetched in separate try
      // blocks, so failing to get one does not lose the other.
      int64_t xlen = -1, pel = -1;
      try {
        xlen = c->length(t);
      } catch (const std::exception&) {
      }
      try {
        pel = c->pending_count(t, consumer_group);
      } catch (const std::exception&) {
      }
      out[t] = {xlen, pel};
    }
  } catch (const std::exception& e) {
    // Without a client the map stays empty; the report still shows its rates, with n/a for depth
    // and pending.
    log_->debug("[QueueMetrics] Redis fetch error: {}", e.what());
  }
  return out;
}

std::string RollhouseEventBase::format_queue_metrics(const std::vector<std::tuple<std::string, double, double>>& rows_in,
                                                     const std::map<std::string, std::pair<int64_t, int64_t>>& metrics) {
  auto rule = [](int n) {
    std::string s;
    // The line character takes several bytes in UTF-8, so it is appended as a string; filling with
    // a single char would not work.
    for (int i = 0; i < n; ++i) s += "─";
    return s;
  };
  auto rows = rows_in;
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
  std::vector<std::string> lines;
  lines.push_back("[QueueMetrics] ── Per-topic message rates " + rule(42));
  lines.push_back(fmt::format("  {:<38}  {:>7}  {:>7}  {:>7}  {:>6}", "Topic", "Enq/s", "Deq/s", "Depth", "PEL"));
  lines.push_back("  " + rule(38) + "  " + rule(7) + "  " + rule(7) + "  " + rule(7) + "  " + rule(6));
  for (const auto& [topic, enq, deq] : rows) {
    // Long names keep their end, cut to the column width: a topic of 50 bytes loses its first 12,
    // while one of 38 fits unchanged.
    std::string name = topic.size() >= 39 ? topic.substr(topic.size() - 38) : topic;
    std::string depth = "n/a", pel = "n/a";
    if (auto it = metrics.find(topic); it != metrics.end()) {
      if (it->second.first >= 0) depth = std::to_string(it->second.first);
      if (it->second.second >= 0) pel = std::to_string(it->second.second);
    }
    lines.push_back(fmt::format("  {:<38}  {:>7.1f}  {:>7.1f}  {:>7}  {:>6}", name, enq, deq, depth, pel));
  }
  lines.push_back("  " + rule(72));
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

std::string RollhouseEventBase::queue_metrics_report() {
  const double now = now_seconds();
  std::map<std::string, TopicCounter> snap;
  {
    std::lock_guard lk(_topic_counters_lock);
    // Copied under the lock so that all rates come from one moment. Messages counted after this
    // copy fall into the next report.
    snap = _topic_counters;
  }
  if (snap.empty()) return "";
  std::vector<std::tuple<std::string, double, double>> rows;
  std::vector<std::string> topics;
  {
    std::lock_guard lk(_topic_counters_lock);
    for (const auto& [topic, s] : snap) {
      TopicCounter& entry = _topic_counters[topic];
      // A topic without an earlier report has no timestamp, so one full interval is assumed: 600
      // messages at an interval of 60 s show as 10.0 per second.
      double dt = entry.last_ts != 0.0 ? now - entry.last_ts : _queue_metrics_interval;
      // Guards the divisions below: two reports in quick succession, or a wall clock set back,
      // would otherwise give a zero or negative span.
      dt = std::max(dt, 0.001);
      rows.emplace_back(topic, static_cast<double>(s.enqueue - entry.last_enqueue) / dt,
                        static_cast<double>(s.dequeue - entry.last_dequeue) / dt);
      // Stores the copied totals, not the live ones, so messages that came in between the two
      // locks are not dropped from the next difference.
      entry.last_enqueue = s.enqueue;
      entry.last_dequeue = s.dequeue;
      entry.last_ts = now;
      topics.push_back(topic);
    }
  }
  // The server is asked after the counter lock is released, so a slow reply does not hold up the
  // threads that count messages.
  return format_queue_metrics(rows, _fetch_redis_metrics(topics));
}

void RollhouseEventBase::_start_queue_metrics_thread() {
  if (!enable_queue_metrics) return;
  metrics_thread_ = run_thread([this] {
    // Linux limits a thread name to 15 characters plus the terminator; a longer one is refused and
    // the thread would keep its old name.
    pthread_setname_np(pthread_self(), "queue-metrics");
    while (_is_running.load()) {
      // Waits before the first report, so the first rates cover an interval of traffic. A stop
      // during the wait ends the thread without a last report.
      if (!sleep_unless_stopped(_queue_metrics_interval) || !_is_running.load()) break;
      try {
        std::string report = queue_metrics_report();
        if (!report.empty()) log_->info("{}", report);
      } catch (const std::exception& e) {
        log_->debug("[QueueMetrics] Error in metrics loop: {}", e.what());
      }
    }
  });
}

// --- statistics -----------------------------------------------------------------------

Value RollhouseEventBase::get_episode_stats() {
  // The metrics, batch and training locks are taken while this one is held. Code that holds one of
  // those must therefore not wait for episode_lock, or the two could block each other.
  std::lock_guard lk(episode_lock);
  Value out = Value::dict();
  const auto eps = episodes_in_order();
  out["total_episodes"] = static_cast<int64_t>(eps.size());
  {
    std::lock_guard ml(_steps_metrics_lock);
    out["total_steps_collected"] = _total_steps_collected;
  }
  Value ids = Value::list();
  Value details = Value::dict();
  for (const auto& ep : eps) {
    ids.as_list().push_back(ep->episode_id);
    details[ep->episode_id] = Value::dict({{"step_count", ep->get_step_count()},
                                           {"created_at", ep->created_at},
                                           {"last_updated", ep->last_updated},
                                           {"is_complete", ep->is_complete}});
  }
  out["episode_ids"] = ids;
  out["episode_details"] = details;
  {
    std::lock_guard bl(batch_lock);
    out["batch_stats"] = Value::dict({{"current_batch_steps", current_batch_steps}, {"batch_size", batch_size}});
  }
  if (skill) out["skill_name"] = skill->get_name();
  if (desired_training_cycles) out["desired_training_cycles"] = *desired_training_cycles;
  if (enable_ppo_training) {
    std::lock_guard tl(training_lock);
    // The same sum as the progress figure in _handle_complete_step: ungrouped samples plus, in
    // group mode, each group's count.
    int64_t effective = training_samples_collected;
    if (group_mode())
      for (const auto& [g, c] : training_samples_by_group) effective += c;
    Value st = Value::dict({{"enabled", true},
                            {"training_samples_collected", effective},
                            {"ppo_training_samples", ppo_training_samples},
                            {"samples_remaining", std::max<int64_t>(0, ppo_training_samples - effective)},
                            {"algorithm_initialized", ppo_algorithm != nullptr},
                            {"ppo_updates_completed", _ppo_updates_completed}});
    if (group_mode()) {
      st["training_sample_group_target"] = *training_sample_group_target;
      Value by = Value::dict();
      // The group numbers become text, as the other keys of the statistics are.
      for (const auto& [g, c] : training_samples_by_group) by[std::to_string(g)] = c;
      st["training_samples_by_group"] = by;
    }
    out["ppo_training_stats"] = st;
  } else {
    out["ppo_training_stats"] =
        Value::dict({{"enabled", false}, {"reason", "PPO training disabled or Ray RLlib not available"}});
  }
  {
    std::lock_guard ml(_steps_metrics_lock);
    const double elapsed = (_steps_collected_t0 && *_steps_collected_t0 != 0.0) ? now_seconds() - *_steps_collected_t0 : 0.0;
    // In the first hundredth of a second the rate stays 0.0, since dividing by so short a time
    // would give a meaningless peak. Later, 300 steps in 7 s give 42.857.
    const double sps = elapsed > 0.01 ? zorvan_core::py_round(static_cast<double>(_total_steps_collected) / elapsed, 3) : 0.0;
    out["throughput"] = Value::dict({{"steps_per_second", sps},
                                     {"total_steps", _total_steps_collected},
                                     {"elapsed_seconds", zorvan_core::py_round(elapsed, 2)}});
  }
  return out;
}

}  // namespace zorvan_train::networking
