// RollhouseEventBase: stream transport, run loop and halt test, the
// simulator and skill-node bootstrap, and the stale-episode cleanup thread.
#include <signal.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "zorvan_core/agent.h"
#include "zorvan_core/errors.h"
#include "zorvan_core/events/event_message.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_core/sensor.h"
#include "zorvan_core/skill.h"
#include "zorvan_train/utils/space_utils.h"
#include "zorvan_train/v2/fleetsizer.h"
#include "zorvan_train/v2/rollhouse.h"
#include "zorvan_train/v2/rollhouse_checks.h"

namespace zorvan_train::v2 {
namespace {

namespace ev = zorvan_core::events;
using std::chrono::milliseconds;

constexpr milliseconds kReadBackoffInitial{100};
constexpr milliseconds kReadBackoffMax{5000};

// The claim of a manager's streams: its time to live and how often it is
// renewed (several renewals per life, so one slow round trip loses nothing).
constexpr milliseconds kClaimLife{5000};
constexpr milliseconds kClaimRenewal{1000};
// Renews the claim when it is ours, takes it again when it lapsed (a
// partition longer than its life); 0 when another manager holds it.
constexpr const char* kRenewClaim =
    "local v = redis.call('GET', KEYS[1]) "
    "if v == ARGV[1] then return redis.call('PEXPIRE', KEYS[1], ARGV[2]) end "
    "if not v then redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2]) return 1 end "
    "return 0";
// Takes the claim from the holder named when it still holds it.
constexpr const char* kTakeClaim =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then redis.call('SET', KEYS[1], ARGV[2], 'PX', ARGV[3]) return 1 end "
    "return 0";
constexpr const char* kDropClaim =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end return 0";

std::string random_uuid4() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

bool contains_text(const std::string& haystack, const char* needle) { return haystack.find(needle) != std::string::npos; }

// A claim "<id> (pid <pid> on <host>, <claim id>)" made on `host` by a
// process that no longer exists.
bool holder_is_gone_here(const std::string& claim, const std::string& host) {
  const size_t pid_at = claim.rfind(" (pid ");
  if (pid_at == std::string::npos) return false;
  const size_t on = claim.find(" on ", pid_at);
  const size_t comma = claim.rfind(", ");
  if (on == std::string::npos || comma == std::string::npos || comma < on) return false;
  if (claim.substr(on + 4, comma - on - 4) != host) return false;
  const std::string pid_text = claim.substr(pid_at + 6, on - pid_at - 6);
  if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos || pid_text.size() > 9)
    return false;
  const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
  return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// "sim_id" absent, null or ours.
bool for_sim(const Value& data, const std::string& sim_id) {
  const Value* v = data.find("sim_id");
  return !v || v->is_null() || (v->is_string() && v->as_string() == sim_id);
}

bool text_is(const Value& data, const char* key, const std::string& expected) {
  const Value* v = data.find(key);
  return v && v->is_string() && v->as_string() == expected;
}

void pause_for(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The observation the policy sees, as one flat float array.
zorvan_core::NdArray flat_observation(const Value& observation) {
  using zorvan_core::NdArray;
  if (observation.is_array() || observation.is_dict() || observation.is_tuple()) {
    return utils::flatten_object_numpy(observation).astype(zorvan_core::DType::Float32).flatten();
  }
  if (observation.is_list()) {
    const auto& items = observation.items();
    const bool nested = std::any_of(items.begin(), items.end(), [](const Value& v) {
      return v.is_sequence() || v.is_dict() || v.is_array();
    });
    if (nested || !items.empty())
      return utils::flatten_object_numpy(observation).astype(zorvan_core::DType::Float32).flatten();
    return NdArray(zorvan_core::DType::Float32, {0});
  }
  NdArray one(zorvan_core::DType::Float32, {1});
  one.data<float>()[0] = static_cast<float>(observation.as_double());
  return one;
}

}  // namespace

// --- transport ---------------------------------------------------------------

void RollhouseEventBase::create_consumer_groups() {
  struct Step {
    const std::string& topic;
    std::string group;
    const char* name;
  };
  const Step steps[] = {{sim_info_topic, consumer_group(), "sim_info"},
                        {skill_action_topic, consumer_group() + "-skill", "skill_action"},
                        {resume_topic, consumer_group() + "-resume", "resume"}};
  for (const Step& step : steps) {
    try {
      if (!connected()) throw zorvan_core::Error("Not connected to Redis");
      if (create_consumer_group(step.topic, step.group))
        rlog_->debug("Created consumer group for {}: {}", step.name, step.topic);
    } catch (const std::exception& e) {
      if (contains_text(e.what(), "BUSYGROUP")) continue;
      rlog_->error("Error creating consumer group for {}: {}", step.name, e.what());
      throw;
    }
  }
  groups_lost_ = false;
}

std::vector<ev::EventMessage> RollhouseEventBase::read_messages_from_topic(const std::string& topic,
                                                                          const std::string& group, int count,
                                                                          int block_ms) {
  if (!connected()) throw zorvan_core::Error("Not connected to Redis");
  try {
    return read_messages(topic, group, count, milliseconds(block_ms));
  } catch (const std::exception& e) {
    read_failed(topic, e);
    return {};
  }
}

void RollhouseEventBase::read_failed(const std::string& topic, const std::exception& e) {
  ++failed_reads_in_pass_;
  // The groups go with the server's data (a restarted server without
  // persistence): make them again before the next pass reads.
  if (contains_text(e.what(), "NOGROUP")) groups_lost_ = true;
  // While the server is away every read fails: one line per back-off step,
  // not one per read.
  if (read_backoff_.count() == 0 || read_backoff_ >= kReadBackoffMax || contains_text(e.what(), "NOGROUP"))
    rlog_->error("Error reading messages from topic {}: {}", topic, e.what());
}

void RollhouseEventBase::acknowledge_message_from_topic(const std::string& message_id, const std::string& topic,
                                                        const std::string& group) {
  if (!connected()) throw zorvan_core::Error("Not connected to Redis");
  acknowledge(topic, group, message_id);
}

// --- run loop ------------------------------------------------------------------

namespace {

struct BatchingScope {
  explicit BatchingScope(RollhouseEventBase& r) : rollhouse(r) { rollhouse.begin_batching(); }
  ~BatchingScope() { rollhouse.end_batching(); }
  BatchingScope(const BatchingScope&) = delete;
  BatchingScope& operator=(const BatchingScope&) = delete;
  RollhouseEventBase& rollhouse;
};

}  // namespace

bool RollhouseEventBase::pause_while_running(milliseconds period) {
  const auto until = std::chrono::steady_clock::now() + period;
  while (_is_running.load()) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, milliseconds(50)));
  }
  return false;
}

// One stream's batch read and dispatched on its own (the run loop reads
// all three together, `run_pass`). The read does not block: the server ends
// a blocked read only on its clock tick (every 1000/hz ms, 10 to 100 ms),
// not after the 1 ms asked. The entries of a batch are acknowledged
// together once it has been handled (one round trip instead of one per
// entry).
template <typename Handler>
void RollhouseEventBase::poll_stream(const std::string& topic, const std::string& group, int count,
                                     Handler&& handler, const char* dispatch_error, const char* read_error) {
  std::vector<std::string> handled;
  try {
    const auto messages = read_messages_from_topic(topic, group, count, 0);
    messages_in_pass_ += static_cast<int64_t>(messages.size());
    handled.reserve(messages.size());
    for (const auto& message : messages) {
      try {
        dispatch_message(
            message, [&](const ev::EventMessage& m) { return handler(m); },
            [&] { handled.push_back(message.message_id); }, false);
      } catch (const std::exception& e) {
        rlog_->error("{}{}: {}", dispatch_error, message.message_id, e.what());
        handled.push_back(message.message_id);
      }
    }
  } catch (const std::exception& e) {
    rlog_->error("{}{}", read_error, e.what());
  }
  if (!handled.empty() && connected()) acknowledge(topic, group, handled);
}

void RollhouseEventBase::_process_sim_observation_messages() {
  poll_stream(
      sim_info_topic, consumer_group(), 10, [this](const ev::EventMessage& m) { return process_message(m); },
      "Error dispatching sim observation message ", "Error reading sim observation messages: ");
}

void RollhouseEventBase::_process_skill_action_messages() {
  poll_stream(
      skill_action_topic, consumer_group() + "-skill", 10,
      [this](const ev::EventMessage& m) {
        _handle_skill_action_message(m);
        return Value();
      },
      "Error dispatching skill action message ", "Error reading skill action messages: ");
}

void RollhouseEventBase::_process_resume_messages() {
  poll_stream(
      resume_topic, consumer_group() + "-resume", 5,
      [this](const ev::EventMessage& m) {
        handle_resume_message(m);
        return Value();
      },
      "Error dispatching resume message ", "Error reading resume messages: ");
}

void RollhouseEventBase::_note_sim_command(const std::string& episode_id) {
  std::lock_guard hold(outstanding_mutex);
  outstanding_sim_commands[episode_id] = now();
}

void RollhouseEventBase::_note_sim_answer(const std::string& episode_id) {
  std::lock_guard hold(outstanding_mutex);
  outstanding_sim_commands.erase(episode_id);
}

bool RollhouseEventBase::_sim_commands_outstanding() {
  std::lock_guard hold(outstanding_mutex);
  // A simulator that has not answered within the episode time-out is gone:
  // its command no longer holds the run open.
  const double t = now();
  std::erase_if(outstanding_sim_commands, [&](const auto& entry) { return t - entry.second > episode_timeout; });
  return !outstanding_sim_commands.empty();
}

bool RollhouseEventBase::_should_halt_training() { return halt_holds(true); }

bool RollhouseEventBase::halt_holds(bool log) {
  if (desired_training_cycles) {
    const auto completed = static_cast<int64_t>(training_cycle_results.size());
    if (completed >= *desired_training_cycles) {
      if (log)
        rlog_->info("[_should_halt_training] Desired training cycles ({}) reached. Completed: {}",
                    *desired_training_cycles, completed);
      return true;
    }
  }
  // A simulator whose restart waits out its back-off is not done.
  if (!restarts_due_.empty()) return false;
  Guard hold(episode_lock);
  if (_sim_commands_outstanding()) return false;
  if (episodes.empty()) {
    if (_ppo_initialized) {
      if (log) rlog_->warn("[_should_halt_training] PPO initialized but no episodes created - training stalled");
      return true;
    }
    return false;
  }
  for (const auto& [id, episode] : episodes)
    if (!episode->is_complete) return false;
  if (!log) return true;
  int64_t total_steps = 0;
  for (const auto& [id, episode] : episodes) total_steps += episode->get_step_count();
  rlog_->info("[_should_halt_training] All {} episodes complete. Total steps: {}", episodes.size(), total_steps);
  return true;
}

void RollhouseEventBase::start() {
  connect();
  create_consumer_groups();
  open_loop_streams();
  _is_running.store(true);
  rlog_->info("Started rollhouse {}", rollhouse_id);
  _start_cleanup_thread();

  read_backoff_ = milliseconds(0);
  // The watchdog counts from the loop's start (the bootstrap waits are no silence).
  for (auto& [sim_id, w] : sim_watch_) w.since = w.sent = now();
  while (_is_running.load()) {
    try {
      failed_reads_in_pass_ = 0;
      messages_in_pass_ = 0;
      // What the pass publishes on this thread (its handlers, restarts and
      // resets) is queued and goes with its next round trip; between passes
      // this thread publishes at once.
      BatchingScope batching(*this);
      if (groups_lost_) {
        create_consumer_groups();
        open_loop_streams();
        // The server lost its data (restarted empty): every command and
        // step half in flight went with it, so each simulator would wait
        // for ever on a step. Start each one on a new episode.
        rlog_->warn("The Redis server lost its streams; consumer groups made again, restarting {} simulator(s)",
                    current_episode_of_sim_.size());
        std::vector<std::string> sims;
        for (const auto& [sim_id, episode_id] : current_episode_of_sim_) sims.push_back(sim_id);
        for (const auto& sim_id : sims) send_reset_to_sim(sim_id);
      }
      send_due_restarts();
      const double pass_began = now();
      // A run whose halt test holds already (no cycles wanted, say) reads
      // and handles once without waiting on the server, then ends.
      halt_pending_ = halt_holds(false);
      run_pass();
      check_stalled_sims();
      if (_should_halt_training()) {
        rlog_->info("[start] All episodes complete/stopped. Halting training.");
        _is_running.store(false);
        break;
      }
      if (failed_reads_in_pass_ > 0) {
        // Reads that fail at once would spin the loop: back off, doubling.
        read_backoff_ = std::min(kReadBackoffMax, std::max(kReadBackoffInitial, read_backoff_ * 2));
        pause_while_running(read_backoff_);
        // While the manager cannot read, no simulator's silence is seen.
        unwatched_ += now() - pass_began;
      } else {
        if (read_backoff_.count() > 0) rlog_->info("Reading streams again after a lost connection");
        read_backoff_ = milliseconds(0);
        // No pause: an idle pass has waited on the server already.
      }
    } catch (const std::exception& e) {
      rlog_->error("Error in rollhouse event loop: {}", e.what());
      pause_while_running(milliseconds(1000));
    }
  }
  // Handlers run to completion on this thread: nothing is in flight here
  // but the last pass's appends and acknowledgements.
  try {
    flush_queued();
  } catch (const std::exception& e) {
    rlog_->error("Error publishing message: {}", e.what());
  }
  stop_cleanup_thread();
  if (pipe_) pipe_->disconnect();
  release_streams();
  disconnect();
}

// --- one manager per set of streams ------------------------------------------

std::string RollhouseEventBase::streams_claim_key() const { return sim_info_topic + ":" + consumer_group() + ":manager"; }

void RollhouseEventBase::claim_streams() {
  if (claim_thread_.joinable()) return;
  char host[256] = {0};
  if (::gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
  claim_value_ = rollhouse_id + " (pid " + std::to_string(::getpid()) + " on " + (host[0] ? host : "?") + ", " +
                 random_uuid4() + ")";
  const std::string key = streams_claim_key();
  const std::string life = std::to_string(kClaimLife.count());
  auto client = std::make_shared<ev::StreamClient>(ev::RedisUrl::parse(options().redis_url), options().client);
  auto replies = client->round_trip({{"SET", key, claim_value_, "NX", "PX", life}, {"GET", key}});
  if (replies[0].is_error()) throw zorvan_core::Error("Cannot claim the manager's streams: " + replies[0].text());
  // A holder on this host whose process is gone (killed, say) holds
  // nothing: its claim is taken at once, not after its lapse. A holder on
  // another host cannot be looked at; its claim lapses by itself.
  bool taken_over = false;
  if (replies[0].is_nil() && !replies[1].is_nil() && holder_is_gone_here(replies[1].text(), host[0] ? host : "?")) {
    const std::string gone = replies[1].text();
    auto taken = client->round_trip({{"EVAL", kTakeClaim, "1", key, gone, claim_value_, life}});
    taken_over = !taken[0].is_error() && taken[0].integer() == 1;
    if (taken_over)
      rlog_->info("Took over the streams of consumer group {} from {}: its process is gone", consumer_group(), gone);
    else
      replies = client->round_trip({{"SET", key, claim_value_, "NX", "PX", life}, {"GET", key}});
  }
  if (!taken_over && replies[0].is_nil()) {
    std::string holder = replies[1].text();
    // The holder's value ends with its claim's own id, of no use to a reader.
    if (const auto cut = holder.rfind(", "); cut != std::string::npos && holder.back() == ')')
      holder = holder.substr(0, cut) + ")";
    claim_value_.clear();
    throw zorvan_core::Error("Another episode manager, " + holder + ", is running on consumer group " +
                             consumer_group() + " of stream " + sim_info_topic + "; refusing to start rollhouse " +
                             rollhouse_id + " beside it");
  }
  rlog_->debug("Claimed the streams of consumer group {} ({})", consumer_group(), key);
  claim_thread_ = std::jthread([this, client, key, life](std::stop_token stop) {
    bool lost = false;
    while (!stop.stop_requested()) {
      {
        std::unique_lock lock(claim_mutex_);
        claim_wake_.wait_for(lock, stop, kClaimRenewal, [] { return false; });
      }
      if (stop.stop_requested()) break;
      try {
        auto r = client->round_trip({{"EVAL", kRenewClaim, "1", key, claim_value_, life}});
        // A server that is loading its data again (restarted) answers with
        // an error: nothing was decided about the claim.
        if (r[0].is_error()) throw zorvan_core::Error(r[0].text());
        const bool ours = r[0].integer() == 1;
        if (!ours && !lost) rlog_->error("Another episode manager holds the streams of consumer group {} now", consumer_group());
        lost = !ours;
      } catch (const std::exception& e) {
        rlog_->debug("Could not renew the claim of the manager's streams: {}", e.what());
      }
    }
    try {
      client->round_trip({{"EVAL", kDropClaim, "1", key, claim_value_}});
    } catch (const std::exception& e) {
      rlog_->debug("Could not drop the claim of the manager's streams (it lapses by itself): {}", e.what());
    }
  });
}

void RollhouseEventBase::release_streams() {
  if (!claim_thread_.joinable()) return;
  claim_thread_.request_stop();
  claim_thread_.join();
  claim_thread_ = std::jthread();
}

// --- cleanup -------------------------------------------------------------------

void RollhouseEventBase::_cleanup_old_episodes() {
  const double t = now();
  Guard hold(episode_lock);
  std::vector<std::string> stale;
  for (const auto& [id, episode] : episodes) {
    // Age from the last message, not from creation: an episode that still
    // receives halves is alive, however long it runs.
    if (!episode->is_complete && t - episode->last_updated > episode_timeout) stale.push_back(id);
  }
  for (const auto& id : stale) {
    std::erase_if(episodes, [&](const auto& entry) { return entry.first == id; });
    rlog_->debug("Cleaned up stale incomplete episode: {}", id);
  }
}

void RollhouseEventBase::_start_cleanup_thread() {
  stop_cleanup_thread();
  cleanup_thread_ = std::jthread([this](std::stop_token stop) {
    const auto period = std::chrono::duration<double>(cleanup_interval);
    while (!stop.stop_requested() && _is_running.load()) {
      try {
        _cleanup_old_episodes();
      } catch (const std::exception& e) {
        rlog_->error("Error in cleanup thread: {}", e.what());
      }
      std::unique_lock lock(cleanup_mutex_);
      cleanup_wake_.wait_for(lock, stop, period, [] { return false; });
    }
  });
}

void RollhouseEventBase::stop_cleanup_thread() {
  if (!cleanup_thread_.joinable()) return;
  cleanup_thread_.request_stop();
  cleanup_wake_.notify_all();
  cleanup_thread_.join();
}

// --- bootstrap -----------------------------------------------------------------

void RollhouseEventBase::initialize_sim_and_skill(const std::string& sim_id, const Value& env_init,
                                                  const std::optional<std::string>& skill_input,
                                                  const std::optional<std::string>& update_topic,
                                                  const std::optional<std::string>& skill_checkpoint_uri) {
  initialize_sims_and_skill({sim_id}, env_init, skill_input, update_topic, skill_checkpoint_uri);
}

namespace {

// One simulator's progress through the bootstrap.
struct SimBootstrap {
  std::string id;
  std::string action_request, sensor_request;
  Value action_value, sensor_value;
  std::string action_entry, sensor_entry;
  SpacePtr policy_space;
  std::optional<Value> payload;
};

}  // namespace

// Every phase runs for each simulator, in the order given, before the next
// phase starts: a simulator's messages, their order and its waits are those
// of a bootstrap of that simulator alone, while the waits of different
// simulators overlap (one pause after all "make" commands, one read per
// attempt for all pending replies, one pause after all model updates).
void RollhouseEventBase::initialize_sims_and_skill(const std::vector<std::string>& sim_ids, const Value& env_init,
                                                   const std::optional<std::string>& skill_input,
                                                   const std::optional<std::string>& update_topic,
                                                   const std::optional<std::string>& /*skill_checkpoint_uri*/) {
  if (!env_init.is_null() && !env_init.is_dict()) throw zorvan_core::TypeError("env_init must be a map or None");
  if (sim_ids.empty()) return;
  skill_input_topic = skill_input && !skill_input->empty() ? *skill_input : sim_info_topic;
  if (update_topic && !update_topic->empty()) model_update_topic = *update_topic;
  const std::string session = random_uuid4();
  set_correlation_id(session);
  rlog_->debug("Session correlation_id: {}", session);

  std::vector<SimBootstrap> sims;
  sims.reserve(sim_ids.size());
  for (const auto& id : sim_ids) sims.push_back({id, "action-space-" + id, "sensor-space-" + id, {}, {}, {}, {}, {}, {}});

  const BootstrapPacing& pace = bootstrap_pacing;
  try {
    if (cluster_container_mode && !connection_urls.truthy()) {
      if (!environment_name || environment_name->empty())
        throw zorvan_core::ValueError("cluster_container_mode is enabled but environment_name is missing");
      Fleetsizer sizer(*environment_name, environment_namespace);
      sizer.scale_groups(1);
      connection_urls = sizer.discover_connection_urls();
      std::vector<std::string> keys;
      if (connection_urls.is_dict())
        for (const auto& [k, v] : connection_urls.as_dict()) keys.push_back(k);
      std::sort(keys.begin(), keys.end());
      rlog_->info("[Rollhouse] discovered connection_urls keys={}",
                  zorvan_core::py_repr(Value(zorvan_core::List(keys.begin(), keys.end()))));
    }

    Value make_init = env_init.is_dict() ? env_init : Value::dict();
    if (connection_urls.truthy()) {
      auto& init = make_init.as_dict();
      init.set("connection_urls", connection_urls);
      const Value sim_endpoint = connection_urls.get("sim");
      if (sim_endpoint.truthy() && !init.contains("sim_address")) {
        init.set("sim_address", sim_endpoint);
        init.erase("sim_image");
      }
    }
    for (const SimBootstrap& sim : sims) {
      rlog_->debug("Spawning sim {}...", sim.id);
      Value make = Value::dict({{"type", "make"},
                                {"sim_id", sim.id},
                                {"run_id", sim.id},
                                {"env_id", sim.id},
                                {"env_init", make_init}});
      publish_message(make, "init-" + sim.id, sim_input_topic);
    }
    pause_for(pace.after_make);

    // Replies come on plain reads from a cursor (no group is involved).
    ev::StreamClient replies(ev::RedisUrl::parse(options().redis_url), options().client);
    const auto tail_of = [&](const std::string& topic) -> std::string {
      try {
        return replies.last_id(topic).value_or("0-0");
      } catch (const std::exception& e) {
        rlog_->debug("Failed to fetch stream tail for topic {}: {}", topic, e.what());
        return "0-0";
      }
    };
    std::string cursor = tail_of(sim_info_topic);

    for (const SimBootstrap& sim : sims) {
      rlog_->debug("Getting action space from sim {}...", sim.id);
      Value action_query = Value::dict({{"type", "action_space_info"}, {"sim_id", sim.id}});
      publish_message(action_query, sim.action_request, sim_input_topic);
      rlog_->debug("Getting observation space from sim {}...", sim.id);
      Value sensor_query = Value::dict({{"type", "sensor_space_info"}, {"sim_id", sim.id}});
      publish_message(sensor_query, sim.sensor_request, sim_input_topic);
    }

    const auto spaces_known = [](const SimBootstrap& sim) {
      return !sim.action_value.is_null() && !sim.sensor_value.is_null();
    };
    // A reply without its space leaves the wait going (a later one may
    // bring it), but it is seen: else the bootstrap only fails at its end.
    const auto note_no_space = [&](const Value& data, const std::string& entry_id, const std::string& sim_id) {
      const Value error = data.get("error");
      rlog_->warn("Simulator {}: {} without \"result\" (entry {}){}", sim_id, data.get("type").as_string(),
                  entry_id, error.truthy() ? ": " + zorvan_core::py_str(error) : std::string());
    };
    for (int64_t attempt = 0; attempt < pace.space_attempts; ++attempt) {
      pause_for(pace.per_attempt);
      try {
        for (const auto& entry :
             replies.read_after(sim_info_topic, cursor, 200, milliseconds(pace.read_block_ms))) {
          cursor = entry.id;
          try {
            const Value data = ev::EventMessage::from_entry(entry).data;
            for (SimBootstrap& sim : sims) {
              if (!for_sim(data, sim.id)) continue;
              if (sim.action_value.is_null() && text_is(data, "type", "action_space_info_response") &&
                  text_is(data, "request_id", sim.action_request)) {
                rlog_->debug("Received action_space_info_response for sim {}", sim.id);
                sim.action_value = data.get("result");
                sim.action_entry = entry.id;
                if (sim.action_value.is_null()) note_no_space(data, entry.id, sim.id);
                break;
              }
              if (sim.sensor_value.is_null() && text_is(data, "type", "sensor_space_info_response") &&
                  text_is(data, "request_id", sim.sensor_request)) {
                rlog_->debug("Received sensor_space_info_response for sim {}", sim.id);
                sim.sensor_value = data.get("result");
                sim.sensor_entry = entry.id;
                if (sim.sensor_value.is_null()) note_no_space(data, entry.id, sim.id);
                break;
              }
            }
          } catch (const std::exception& e) {
            rlog_->debug("Error parsing message: {}", e.what());
          }
        }
      } catch (const std::exception& e) {
        rlog_->debug("Error reading from stream: {}", e.what());
      }
      if (std::all_of(sims.begin(), sims.end(), spaces_known)) break;
    }
    for (const SimBootstrap& sim : sims) {
      if (sim.action_value.is_null())
        throw zorvan_core::Error("Failed to get action space from sim " + sim.id + " after " +
                                 std::to_string(pace.space_attempts) + " retries");
      if (sim.sensor_value.is_null())
        throw zorvan_core::Error("Failed to get observation space from sim " + sim.id + " after " +
                                 std::to_string(pace.space_attempts) + " retries");
      rlog_->debug("Got action space and observation space from sim {}", sim.id);
    }
    // A simulator whose space cannot be used is set aside before its space
    // reaches the skill node, which all simulators share.
    {
      std::vector<SimBootstrap> usable;
      std::string first_refusal;
      for (SimBootstrap& sim : sims) {
        const char* reply = "action_space_info_response";
        const std::string* entry = &sim.action_entry;
        std::optional<ReplyProblem> problem = space_reply_problem(sim.action_value, "result");
        if (!problem) {
          reply = "sensor_space_info_response";
          entry = &sim.sensor_entry;
          problem = space_reply_problem(sim.sensor_value, "result");
        }
        if (!problem) {
          sensor_space_of_sim_[sim.id] = zorvan_core::space_from_value(sim.sensor_value);
          usable.push_back(std::move(sim));
          continue;
        }
        const std::string text = fmt::format("Simulator {} is refused as misbehaving: its {} (entry {}) has field "
                                             "'{}': {}; it is set aside",
                                             sim.id, reply, *entry, problem->field, problem->what);
        flog_->warn("{}", text);
        set_aside_sims_.insert(sim.id);
        if (first_refusal.empty()) first_refusal = text;
      }
      if (usable.empty()) throw zorvan_core::Error(first_refusal + ", and no simulator is left to train");
      sims = std::move(usable);
    }

    for (SimBootstrap& sim : sims) {
      const SpacePtr sim_space = zorvan_core::convert_to_zorvan_space(sim.action_value);
      sim.policy_space = sim_space;
      if (skill && skill->type_name() == "SkillSelector") sim.policy_space = skill->get_action_space();
      action_space = sim.policy_space;
      sim_action_space = sim_space;

      const std::string& skill_topic = *skill_input_topic;
      rlog_->debug("Sending sensor space to skill node via {}...", skill_topic);
      Value set_sensor_space =
          Value::dict({{"type", "set_sensor_space"}, {"sensor_space", sim.sensor_value}, {"sim_id", sim.id}});
      publish_message(set_sensor_space, "set-sensor-space-" + sim.id, skill_topic);
      rlog_->debug("Sent sensor space to skill node for sim {}", sim.id);

      rlog_->debug("Sending sensors to skill node via {}...", skill_topic);
      zorvan_core::List sensors;
      if (agent)
        for (const auto& sensor : agent->sensors()) sensors.push_back(sensor->to_json());
      Value set_sensors =
          Value::dict({{"type", "set_sensors"}, {"sensors", Value(std::move(sensors))}, {"sim_id", sim.id}});
      publish_message(set_sensors, "set-sensors-" + sim.id, skill_topic);
      rlog_->debug("Sent sensors to skill node for sim {}", sim.id);

      rlog_->debug("Sending action space to skill node via {}...", skill_topic);
      Value set_action_space = Value::dict({{"type", "set_action_space"},
                                            {"action_space", sim.policy_space ? sim.policy_space->to_value() : Value()},
                                            {"sim_id", sim.id}});
      publish_message(set_action_space, "set-action-space-" + sim.id, skill_topic);
      rlog_->debug("Sent action space to skill node for sim {}", sim.id);

      skill_schema_ = {{set_sensor_space, "set-sensor-space-" + sim.id},
                       {set_sensors, "set-sensors-" + sim.id},
                       {set_action_space, "set-action-space-" + sim.id}};
    }

    std::string skill_cursor = tail_of(skill_action_topic);
    const double probe_sent = now();
    for (const SimBootstrap& sim : sims) {
      rlog_->debug("Sending probe reset to sim {} to discover observation space...", sim.id);
      send_reset_to_sim(sim.id);
    }

    // A simulator's first step result ends its wait; nothing else read here
    // is acted on. A skill node without a policy publishes its
    // observation-space discovery beside that result: the run loop's
    // handler reads it (its group starts at the stream's beginning) and sets
    // PPO up then. A result that names no simulator goes to the first one
    // still waiting.
    const auto has_payload = [](const SimBootstrap& sim) { return sim.payload.has_value(); };
    for (int64_t attempt = 0; attempt < pace.step_attempts && !std::all_of(sims.begin(), sims.end(), has_payload);
         ++attempt) {
      pause_for(pace.per_attempt);
      try {
        for (const auto& entry :
             replies.read_after(skill_action_topic, skill_cursor, 200, milliseconds(pace.read_block_ms))) {
          skill_cursor = entry.id;
          try {
            const Value data = ev::EventMessage::from_entry(entry).data;
            if (!text_is(data, "type", "step")) continue;
            for (SimBootstrap& sim : sims) {
              if (sim.payload || !for_sim(data, sim.id)) continue;
              const Value result = data.get("result");
              sim.payload = result.truthy() ? result : data;
              // The probe's round trip (the simulator's reset and the
              // skill node's answer): the watchdog's first measure of both.
              note_probe_time(sim.id, now() - probe_sent);
              break;
            }
          } catch (const std::exception& e) {
            rlog_->debug("Error parsing step message: {}", e.what());
          }
        }
      } catch (const std::exception& e) {
        rlog_->debug("Error reading step payload from stream: {}", e.what());
      }
    }
    if (!std::any_of(sims.begin(), sims.end(), has_payload))
      throw zorvan_core::Error("Failed to receive first step payload from skill node after " +
                               std::to_string(pace.step_attempts) + " retries");
    // One simulator whose probe got no step result (its answer unusable to
    // the skill node, say) does not hold the others back.
    for (const SimBootstrap& sim : sims)
      if (!sim.payload) {
        flog_->warn("Simulator {} is refused as misbehaving: the skill node sent no step result for its probe "
                    "reset after {} retries; it is set aside",
                    sim.id, pace.step_attempts);
        set_aside_sims_.insert(sim.id);
      }
    std::erase_if(sims, [](const SimBootstrap& sim) { return !sim.payload; });

    for (const SimBootstrap& sim : sims) {
      const Value& payload = *sim.payload;
      rlog_->debug("Received first step payload — deriving post-perceptor observation space");
      Value observation;
      if (const Value* po = payload.find("policy_observation"); po && !po->is_null()) {
        observation = *po;
      } else if (const Value sf = payload.get("sensors_filtered"); sf.is_dict() && !sf.get("observation").is_null()) {
        observation = sf.get("observation");
      } else {
        observation = Value::dict();
        for (const char* key : {"zorvan_obs", "plexora_obs", "state"}) {
          const Value v = payload.get(key);
          if (v.truthy()) {
            observation = v;
            break;
          }
        }
      }
      const zorvan_core::NdArray flat = flat_observation(observation);
      const double inf = std::numeric_limits<double>::infinity();
      const SpacePtr derived = zorvan_core::Box::make(-inf, inf, {flat.size()});
      rlog_->debug("Derived observation space: {} (shape={})", derived->to_string(),
                   zorvan_core::py_shape_repr({flat.size()}));
      set_spaces(derived, sim.policy_space);

      // A skill node that answers with an action holds a policy already (it
      // served an earlier manager) and sends no discovery: the observation
      // of its first step is the policy's observation.
      const Value* first_action = payload.find("action");
      if (enable_ppo_training && !_ppo_initialized && !observation_space && first_action && !first_action->is_null()) {
        rlog_->info("The skill node answered with an action and sent no observation-space discovery; setting PPO "
                    "up with the observation of its first step: {}",
                    derived->to_string());
        observation_space = derived;
        _initialize_ppo();
      }
    }

    bool any_policy = false;
    for (const SimBootstrap& sim : sims) any_policy = publish_initial_policy(sim.id) || any_policy;
    if (any_policy) pause_for(pace.after_model_update);

    for (const SimBootstrap& sim : sims) {
      rlog_->debug("Sending reset command to sim {} to start training...", sim.id);
      const std::string first_episode = send_reset_to_sim(sim.id);
      rlog_->info("Training started — first episode: {}", first_episode);
    }
  } catch (const std::exception& e) {
    rlog_->error("Error initializing sim and skill: {}", e.what());
    throw;
  }
}

std::string RollhouseEventBase::initial_policy_blocker() const {
  if (!enable_ppo_training)
    return ppo_setup_error_.empty() ? "PPO training is disabled" : "the PPO set-up failed: " + ppo_setup_error_;
  if (_ppo_initialized) return "";
  if (!action_space) return "PPO is not set up yet: the action space is unknown";
  if (!observation_space)
    return "PPO is not set up yet: no observation-space discovery has come from the skill node";
  return "PPO is not set up yet";
}

bool RollhouseEventBase::publish_initial_policy(const std::string& sim_id) {
  // Without a first policy the skill node answers no step, for ever: a
  // set-up that failed (it fails the same way again; a checkpoint folder
  // that cannot be made is one cause) or a checkpoint that cannot be
  // written ends the run, with its cause.
  const auto end_run = [this](const std::string& text) {
    {
      Guard hold(training_lock);
      initial_checkpoint_error_ = text;
    }
    request_halt();
  };
  const std::string blocker = initial_policy_blocker();
  if (!blocker.empty()) {
    rlog_->error("Failed to produce an initial policy checkpoint: {}", blocker);
    if (!ppo_setup_error_.empty()) {
      end_run("Failed to produce an initial policy checkpoint: " + blocker);
      return false;
    }
    // A discovery that comes later sets PPO up; the simulator's skill node
    // gets its initial policy then.
    if (enable_ppo_training &&
        std::find(awaiting_initial_policy_.begin(), awaiting_initial_policy_.end(), sim_id) ==
            awaiting_initial_policy_.end())
      awaiting_initial_policy_.push_back(sim_id);
    return false;
  }
  rlog_->debug("Saving initial PPO policy as checkpoint");
  const std::optional<std::string> initial = _save_checkpoint();
  if (!initial) {
    const std::string text = "Failed to produce an initial policy checkpoint: it could not be written under '" +
                             checkpoint_dir + "' (the error is logged above)";
    rlog_->error("{}", text);
    end_run(text);
    return false;
  }
  rlog_->debug("Publishing policy checkpoint to skill node: {}", *initial);
  Value update = Value::dict({{"type", "update_model"}, {"model_uri", *initial}, {"sim_id", sim_id}});
  post_message(update, "update-model-" + sim_id, model_update_topic);
  rlog_->debug("Sent policy checkpoint to skill node for sim {}", sim_id);
  return true;
}

void RollhouseEventBase::publish_awaited_initial_policies() {
  if (awaiting_initial_policy_.empty() || !_ppo_initialized || !connected()) return;
  const auto sims = std::move(awaiting_initial_policy_);
  awaiting_initial_policy_.clear();
  for (const auto& sim_id : sims) {
    rlog_->info("PPO is set up: sending the initial policy for sim {}", sim_id);
    try {
      publish_initial_policy(sim_id);
    } catch (const std::exception& e) {
      rlog_->error("Failed to publish the initial policy for sim {}: {}", sim_id, e.what());
    }
  }
}

}  // namespace zorvan_train::v2
