/*
 * Collects simulator steps as episodes over Redis streams, trains a PPO policy once enough samples
 * are held, and announces the new checkpoint to the skill nodes. Steps are read from the
 * observation streams and answered with a step or reset command; the first usable step also
 * supplies the spaces for PPO. A training cycle chooses episodes, updates the policy, exports and
 * publishes it, clears memory and then gets the simulators moving again. The episode maps are
 * guarded by episode_lock, the sample counters and the in-progress flag by training_lock, and
 * messages kept during an outage by unsent_mutex_. connect has to succeed before messages are
 * published.
 */
#include "zorvan_train/networking/rollshed.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>
#include <uuid/uuid.h>
#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

#include "zorvan_core/errors.h"
#include "zorvan_core/json.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_rl/event_path_defaults.h"
#include "zorvan_rl/gae.h"
#include "zorvan_rl/threading.h"
#include "zorvan_train/model/brainform.h"
#include "zorvan_train/trainer/zorvanstride.h"
#include "zorvan_train/utils/graphsmith.h"
#include "zorvan_train/utils/space_utils.h"

namespace zorvan_train::networking {

using rollshed::first_non_null;
using rollshed::half_of;
using rollshed::now_seconds;
using rollshed::policy_action_of;
using rollshed::result_view;
using rollshed::skill_action_of;
using rollshed::step_reward;
using zorvan_core::Dict;
using zorvan_core::List;
using zorvan_core::NdArray;
using zorvan_core::SpacePtr;
using zorvan_core::Value;
using zorvan_rl::SampleBatch;

namespace {

std::string new_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  // The text form of a UUID has 36 characters; the 37th place holds the terminating zero.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// Resolves the machine's own host name to the first IPv4 address found. A failed lookup gives
// "unknown" instead of an error, so the constructor, which calls this, does not fail on a host
// without name resolution.
std::string host_ipv4() {
  char name[256] = {0};
  if (gethostname(name, sizeof(name) - 1) != 0) return "unknown";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return "unknown";
  char buf[INET_ADDRSTRLEN] = {0};
  auto* sin = reinterpret_cast<sockaddr_in*>(res->ai_addr);
  std::string out = inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof(buf)) ? buf : "unknown";
  freeaddrinfo(res);
  return out;
}

// The observation candidate of a step for the training rows.
const Value* observation_of(const Value& step) {
  const Value& sim = half_of(step, "sim_data");
  const Value& skill_r = result_view(half_of(step, "skill_data"));
  // The candidates stand in order of preference: the skill's policy_observation, the simulator
  // half's observation, then sim_sensors in its result. When this yields null, the training pass
  // makes no row of the step.
  return first_non_null({skill_r.find("policy_observation"), sim.find("observation"),
                         result_view(sim).find("sim_sensors")});
}

// Looks for the mask under sensors_filtered in the skill's result. Null comes back when that entry
// is missing, is not a dict, or holds a null mask; the training pass then uses a mask of ones.
const Value* mask_of(const Value& step) {
  const Value& skill_r = result_view(half_of(step, "skill_data"));
  const Value* filtered = skill_r.find("sensors_filtered");
  if (!filtered || !filtered->is_dict()) return nullptr;
  const Value* m = filtered->find("action_mask");
  return (m && !m->is_null()) ? m : nullptr;
}

// Episode-id hash for EPS_ID: FNV-1a of the text, in [0, 2^31).
int64_t eps_hash(const std::string& text) {
  uint64_t h = 1469598103934665603ull;
  // Reading the bytes as unsigned char keeps values above 127 from being sign-extended before the
  // xor, so the hash does not depend on whether plain char is signed.
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return static_cast<int64_t>(h % (1ull << 31));
}

// An error's message as a reader wants it: libtorch's without the C++
// backtrace it carries.
std::string error_text(const std::exception& e) {
  if (const auto* c10 = dynamic_cast<const c10::Error*>(&e)) return c10->what_without_backtrace();
  return e.what();
}

std::string error_with_trace(const std::exception& e) {
  // C++ exceptions carry no traceback; its last line, the error's type and
  // message, stands in for it.
  int status = 0;
  // __cxa_demangle hands over a buffer from malloc, hence std::free as the deleter. If it fails,
  // the raw typeid name is used below.
  std::unique_ptr<char, void (*)(void*)> type(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                              std::free);
  const std::string text = error_text(e);
  // A std::runtime_error saying "no data" gives "no data", a line break, then "std::runtime_error:
  // no data".
  return text + "\n" + (status == 0 && type ? type.get() : typeid(e).name()) + ": " + text;
}

// Copies the rows into one float32 tensor of shape {rows, width}, with the width taken from row 0.
// Three rows of 4 values give {3, 4}, and row 2 starts at p + 8. No rows give shape {0, 0}.
torch::Tensor stack_rows(const std::vector<NdArray>& rows) {
  const int64_t width = rows.empty() ? 0 : rows[0].size();
  auto out = torch::empty({static_cast<int64_t>(rows.size()), width}, torch::kFloat32);
  float* p = out.data_ptr<float>();
  for (size_t i = 0; i < rows.size(); ++i) {
    // Tested before the copy, because a shorter row would be read past its end.
    // _perform_ppo_training catches the error and leaves that one episode out.
    if (rows[i].size() != width)
      throw zorvan_core::ValueError("setting an array element with a sequence: row " + std::to_string(i) + " has " +
                                    std::to_string(rows[i].size()) + " values, row 0 has " + std::to_string(width));
    const float* src = rows[i].data<float>();
    std::copy(src, src + width, p + i * width);
  }
  return out;
}

}  // namespace

// --- module functions --------------------------------------------------------

SpacePtr _selector_sim_action_space_from_env_init(const Value& env_init) {
  // None, an empty dict and a space_type other than "tuple" mean there is no space to derive. The
  // manager's sim_action_space then stays unset, and _request_action_space_info can ask a
  // simulator for it.
  if (env_init.is_null()) return nullptr;
  if (!env_init.is_dict())
    throw zorvan_core::TypeError("env_init must be a dict or None, got " + std::string(env_init.kind_name()));
  if (env_init.as_dict().empty()) return nullptr;
  const Value st = env_init.get("space_type");
  if (!st.is_string() || st.as_string() != "tuple") return nullptr;
  auto box = [] { return zorvan_core::Box::make(0.0, 1.0, {1}, zorvan_core::DType::Float32); };
  // The space is a choice of two with one value in [0, 1], followed by a nested tuple of the same
  // two parts: (Discrete(2), Box(1), (Discrete(2), Box(1))).
  return std::make_shared<zorvan_core::TupleSpace>(std::vector<SpacePtr>{
      zorvan_core::Discrete::make(2), box(),
      std::make_shared<zorvan_core::TupleSpace>(std::vector<SpacePtr>{zorvan_core::Discrete::make(2), box()})});
}

// Builds an unbounded space around one sample value. A scalar gives a Box of shape {1}, [[1, 2],
// [3, 4]] a flat Box of shape {4}, and a dict a DictSpace made by recursion. The size comes from
// this sample, so later values must flatten to the same length. Null and text throw TypeError.
SpacePtr space_of_value(const Value& value) {
  const double inf = std::numeric_limits<double>::infinity();
  switch (value.kind()) {
    case zorvan_core::ValueKind::Bool:
    case zorvan_core::ValueKind::Int:
    case zorvan_core::ValueKind::Double:
      return zorvan_core::Box::make(-inf, inf, {1}, zorvan_core::DType::Float32);
    case zorvan_core::ValueKind::Array:
    case zorvan_core::ValueKind::List:
    case zorvan_core::ValueKind::Tuple: {
      NdArray flat = utils::flatten_object_numpy(value);
      return zorvan_core::Box::make(-inf, inf, {flat.size()}, zorvan_core::DType::Float32);
    }
    case zorvan_core::ValueKind::Dict: {
      std::vector<std::pair<std::string, SpacePtr>> parts;
      for (const auto& [k, v] : value.as_dict()) parts.emplace_back(k, space_of_value(v));
      return std::make_shared<zorvan_core::DictSpace>(parts);
    }
    default:
      throw zorvan_core::TypeError("cannot describe a value of kind " + std::string(value.kind_name()) +
                                   " as a space");
  }
}

// --- construction ----------------------------------------------------------

RollhouseEventBase::RollhouseEventBase(RollshedSettings s)
    : training_only(s.training_only),
      episode_step_topic(s.episode_step_topic.empty() ? s.output_topic : s.episode_step_topic),
      log_(zorvan_core::module_logger<"zorvan_train.networking.rollshed">()) {
  // Tests the setting as it was given: the member has already fallen back to output_topic and
  // would hide a missing topic.
  if (training_only && s.episode_step_topic.empty())
    throw zorvan_core::ValueError("episode_step_topic is required when training_only=True");
  // In training-only mode the episode step stream replaces whatever observation topics were set,
  // so the emptiness test below passes.
  if (training_only) s.sim_obs_topics = {s.episode_step_topic};
  // _topic_for_sim uses front() as its last resort, so an empty list has to be refused here.
  if (s.sim_obs_topics.empty()) throw std::out_of_range("sim_obs_topics is empty: there is no input topic");
  redis_url = s.redis_url;
  consumer_group = s.consumer_group;
  rollhouse_id = s.rollhouse_id;
  consumer_name = "rollhouse-" + rollhouse_id;
  agent = s.agent;
  skill = s.skill;
  sim_obs_topics = s.sim_obs_topics;
  skill_action_topic = s.skill_action_topic;
  sim_input_topic = s.sim_input_topic;
  sim_input_topic_map = s.sim_input_topic_map;
  // Without ids, a training-only manager keeps an empty list, while the others assume one
  // simulator, "sim-0". _request_action_space_info relies on a first entry being there.
  if (!s.sim_ids.empty()) _sim_ids = s.sim_ids;
  else if (!training_only) _sim_ids = {"sim-0"};
  model_update_topics_given = s.model_update_topics;
  output_topic = s.output_topic;
  batch_size = s.batch_size;
  max_episodes_in_memory = s.max_episodes_in_memory;
  episode_timeout = s.episode_timeout;
  incomplete_episode_timeout = s.incomplete_episode_timeout;
  ppo_training_samples = s.ppo_training_samples;
  enable_ppo_training = s.enable_ppo_training && PPO_AVAILABLE;
  if (!s.ppo_config.is_null() && !s.ppo_config.is_dict())
    throw zorvan_core::TypeError("ppo_config must be a dict or None, got " + std::string(s.ppo_config.kind_name()));
  // An empty dict in place of None lets later code iterate and look up keys without testing for
  // null.
  ppo_config = s.ppo_config.is_dict() ? s.ppo_config : Value::dict();
  training_sample_group_map = s.training_sample_group_map;
  training_sample_group_target = s.training_sample_group_target;
  // The mapped groups need an entry at zero from the start: the trigger tests the groups it finds
  // in this map, so a group absent from it would not hold training back.
  for (const auto& [sim, group] : training_sample_group_map) training_samples_by_group[group] = 0;
  enable_queue_metrics = s.enable_queue_metrics;
  sim_sensor_space = s.sim_sensor_space;
  action_space = s.action_space;
  // An explicit simulator action space wins. For a SkillSelector the space comes from sim_env_init
  // and may end up null; that case does not fall back to action_space.
  if (s.sim_action_space) sim_action_space = s.sim_action_space;
  else if (skill && dynamic_cast<const zorvan_core::SkillSelector*>(skill.get()))
    sim_action_space = _selector_sim_action_space_from_env_init(s.sim_env_init);
  else sim_action_space = s.action_space;
  desired_training_cycles = s.desired_training_cycles;
  checkpoint_dir = s.checkpoint_dir.empty() ? std::string(DEFAULT_CHECKPOINT_DIR) : s.checkpoint_dir;
  stream_maxlen = s.stream_maxlen;
  on_training_result_ = s.on_training_result;
  _training_started_ts = now_seconds();
  _last_progress_log_ts = _training_started_ts;
  // Starting this clock at construction gives the first training cycle a real interval for its
  // logged Δt and queue rates.
  _last_update_log_ts = _training_started_ts;
  _metrics_pid = static_cast<int64_t>(::getpid());
  _metrics_ip = host_ipv4();
  // A factory given in the settings decides which client type is used for the manager; the default
  // makes a RedisStreamClient, the type that connect() then connects.
  client_factory_ = s.stream_client_factory ? s.stream_client_factory : [](const std::string& url) -> StreamClientPtr {
    return std::make_shared<rollshed::RedisStreamClient>(url);
  };
}

// By now the derived parts of the object are destroyed, so virtual calls made under stop() reach
// this class's versions. A derived class whose threads use its own members has to stop them in its
// own destructor.
RollhouseEventBase::~RollhouseEventBase() { stop(); }

StreamClientPtr RollhouseEventBase::make_client() const { return client_factory_(redis_url); }

// Lists the held episodes in order of creation. It takes no lock, and its callers here hold
// episode_lock. The result shares ownership, so an episode in it outlives its removal from the
// map.
std::vector<TrailbookPtr> RollhouseEventBase::episodes_in_order() const {
  std::vector<TrailbookPtr> out;
  out.reserve(episode_order.size());
  for (const auto& id : episode_order)
    if (auto it = episodes.find(id); it != episodes.end()) out.push_back(it->second);
  return out;
}

TrailbookPtr RollhouseEventBase::find_episode(const std::string& id) const {
  auto it = episodes.find(id);
  return it == episodes.end() ? nullptr : it->second;
}

// Removes the episode from the map, the order list and the two side maps, which have to agree. The
// caller holds episode_lock. The id may refer to the episode's own text and is read after the
// erase, so the caller must also keep a TrailbookPtr until this returns, as the clean-up after
// training does.
void RollhouseEventBase::remove_episode(const std::string& id) {
  if (episodes.erase(id)) episode_order.erase(std::remove(episode_order.begin(), episode_order.end(), id), episode_order.end());
  // Done even if no episode was held: _send_reset records the simulator before a Trailbook exists
  // for the new id.
  _episode_sim_id.erase(id);
  _last_forwarded_step_by_episode.erase(id);
}

// Returns a copy made under the lock, which stays valid if another thread removes the episode. It
// takes episode_lock itself, so callers here call it outside their own locked blocks.
std::optional<std::string> RollhouseEventBase::sim_of_episode(const std::string& id) const {
  std::lock_guard lk(episode_lock);
  auto it = _episode_sim_id.find(id);
  return it == _episode_sim_id.end() ? std::nullopt : std::optional<std::string>(it->second);
}

zorvan_rl::PolicyPtr RollhouseEventBase::trained_policy() const {
  return ppo_algorithm ? ppo_algorithm->get_policy() : nullptr;
}

// An early test: the lock is released on return, so another thread may still disconnect before the
// caller's next step.
void RollhouseEventBase::require_connection() const {
  std::lock_guard lk(client_mutex_);
  if (!client_) throw std::runtime_error("Not connected to Redis");
}

void RollhouseEventBase::send_to_sim(const std::string& sim_id, const Value& command, const std::string& correlation_id) {
  publish_message(command, correlation_id, sim_id, _sim_input_topic_for_sim(sim_id));
}

// The map entry and the place in episode_order are added together; episodes_in_order finds an
// episode through that list, so one without the other would go unseen.
TrailbookPtr RollhouseEventBase::get_or_create_episode(const std::string& id) {
  if (auto e = find_episode(id)) return e;
  auto e = std::make_shared<rollshed::Trailbook>(id);
  episodes[id] = e;
  episode_order.push_back(id);
  return e;
}

// --- stream I/O ----------------------------------------------------------------

void RollhouseEventBase::connect() {
  try {
    // The client is made and connected before client_mutex_ is taken, and stored after that
    // succeeded. A failed attempt so leaves an earlier client in place, and slow connecting does
    // not block its users.
    auto c = make_client();
    if (auto* redis = dynamic_cast<rollshed::RedisStreamClient*>(c.get())) redis->connect();
    std::lock_guard lk(client_mutex_);
    client_ = std::move(c);
  } catch (const std::exception& e) {
    log_->error("Failed to connect to Redis for rollhouse: {}", e.what());
    throw;
  }
  log_->debug("Connected to Redis for rollhouse {}", rollhouse_id);
}

// Messages waiting in unsent_ survive a disconnect; the first publish after a new connect sends
// them ahead of its own.
void RollhouseEventBase::disconnect() {
  std::lock_guard lk(client_mutex_);
  client_.reset();
}

bool RollhouseEventBase::connected() const {
  std::lock_guard lk(client_mutex_);
  return client_ != nullptr;
}

std::string RollhouseEventBase::append(const std::string& topic, const rollshed::StreamFields& fields) {
  // A stream_maxlen of zero or less means no limit, and the entry is added without a length.
  const auto maxlen = stream_maxlen > 0 ? std::optional<int64_t>(stream_maxlen) : std::nullopt;
  return with_client([&](StreamClient& c) { return c.add(topic, fields, maxlen); });
}

// Wraps the data in an envelope and appends it to topic_arg, or to output_topic when that is
// empty. It returns the stream id, or an empty string when Redis could not be reached and the
// message was kept for later. An empty id is therefore a delay and not a failure; other errors are
// thrown on.
std::string RollhouseEventBase::publish_message(const Value& data, const std::string& correlation_id,
                                                const std::string& unique_id, const std::string& topic_arg) {
  const std::string topic = topic_arg.empty() ? output_topic : topic_arg;
  std::string id;
  require_connection();
  // This manager's envelope: ids per message, each only when non-empty.
  auto fields = zorvan_core::events::make_envelope(data, {.correlation_id = correlation_id, .unique_id = unique_id});
  // What a lost connection kept goes first, so a stream's order holds.
  if (have_unsent_.load() && !resend_unsent()) {
    // resend_unsent has released this mutex again, so it can be taken here. The new message joins
    // at the back, behind those still waiting.
    std::lock_guard lk(unsent_mutex_);
    unsent_.push_back({topic, std::move(fields)});
    have_unsent_.store(true);
    log_->warn("Redis is unreachable: a message to topic '{}' waits ({} in all); it is sent once Redis answers", topic,
               unsent_.size());
    return id;
  }
  try {
    id = append(topic, fields);
  } catch (const zorvan_core::events::StreamConnectionError& e) {
    // A simulator whose command is lost waits for ever: the append is kept
    // and sent again once the server answers.
    log_->error("Error publishing message: {}; it is sent again once Redis answers", e.what());
    std::lock_guard lk(unsent_mutex_);
    // append took the fields by const reference, so they are still whole after the failed send and
    // can be moved. The flag below is set under the same mutex as the push, to keep it in step
    // with the queue.
    unsent_.push_back({topic, std::move(fields)});
    have_unsent_.store(true);
    return id;
  } catch (const std::exception& e) {
    log_->error("Error publishing message: {}", e.what());
    throw;
  }
  // Counted after the append succeeded. A kept message is counted by resend_unsent instead, so it
  // enters the rates once.
  _increment_topic_counter(topic, "enqueue");
  log_->debug("Published message {} to topic '{}'", id, topic);
  return id;
}

// Sends the kept messages from the front while holding unsent_mutex_, so two threads cannot send
// the same entry or swap the order. True means the queue is empty; false means Redis is still
// unreachable, and the front entry and those behind it stay.
bool RollhouseEventBase::resend_unsent() {
  std::lock_guard lk(unsent_mutex_);
  size_t sent = 0;
  while (!unsent_.empty()) {
    const Unsent& next = unsent_.front();
    try {
      const std::string id = append(next.topic, next.fields);
      _increment_topic_counter(next.topic, "enqueue");
      log_->debug("Published message {} to topic '{}'", id, next.topic);
      ++sent;
    } catch (const zorvan_core::events::StreamConnectionError&) {
      return false;  // still unreachable: kept for the next try
    } catch (const std::exception& e) {
      // Refused by the server (not lost): it would be refused every time.
      log_->error("Error publishing message: {} (a message to topic '{}' kept while Redis was unreachable is dropped)",
                  e.what(), next.topic);
    }
    // Reached after a send and after a refusal alike, so one refused message cannot block those
    // behind it.
    unsent_.pop_front();
  }
  have_unsent_.store(false);
  if (sent > 0) log_->info("[Rollhouse] Redis answers again: sent the {} message(s) kept meanwhile", sent);
  return true;
}

size_t RollhouseEventBase::unsent_count() const {
  std::lock_guard lk(unsent_mutex_);
  return unsent_.size();
}

// Reads up to count entries for this consumer and returns those that decode. Without via it uses
// the shared client and holds client_mutex_ for the whole read, blocking time included, which
// makes publishers wait too; a reader with a long block should bring its own client. A failed read
// gives an empty list, and read_failed tells it from an idle stream.
std::vector<EventMessage> RollhouseEventBase::read_messages_from_topic(const std::string& topic,
                                                                       const std::string& group, int64_t count,
                                                                       int64_t block, StreamClient* via,
                                                                       bool* read_failed, const std::string& after,
                                                                       std::string* last_id) {
  if (read_failed) *read_failed = false;
  if (last_id) last_id->clear();
  std::unique_lock lk(client_mutex_, std::defer_lock);
  if (!via) {
    lk.lock();
    if (!client_) throw std::runtime_error("Not connected to Redis");
    via = client_.get();
  }
  std::vector<rollshed::StreamEntry> entries;
  try {
    entries = via->read_group(topic, group, consumer_name, count, block, after);
  } catch (const std::exception& e) {
    log_->error("Error reading messages from topic {}: {}", topic, e.what());
    if (read_failed) *read_failed = true;
    // A server restarted without its data has lost the group: make it
    // again (MKSTREAM), so the next read goes on.
    if (std::string_view(e.what()).find("NOGROUP") != std::string_view::npos) {
      _groups_lost.store(true);
      try {
        // Position "0" starts the new group at the beginning of the stream, so entries added
        // before the group was made again are delivered too.
        via->create_group(topic, group, "0");
        log_->warn("Consumer group {} of stream {} was missing; created it again", group, topic);
      } catch (const std::exception& again) {
        log_->error("Error creating consumer group {} for {}: {}", group, topic, again.what());
      }
    }
    return {};
  }
  // Taken from the raw entries, before decoding, so a caller reading on from last_id also gets
  // past entries that cannot be decoded.
  if (last_id && !entries.empty()) *last_id = entries.back().id;
  std::vector<std::string> undecodable;
  auto messages = zorvan_core::events::decode_entries(entries, log_, &undecodable);
  // An entry that cannot be decoded would fail on every delivery: it is
  // acknowledged, never left pending.
  for (const auto& id : undecodable) {
    try {
      // This goes straight to the client, so an undecodable entry does not add to the dequeue
      // counter.
      via->ack(topic, group, id);
    } catch (const std::exception& e) {
      log_->error("Error acknowledging message {} from topic {}: {}", id, topic, e.what());
    }
  }
  return messages;
}

// Counts a dequeue once the acknowledgement went through. An error there is logged and not thrown,
// so the caller's loop goes on while the message stays pending in the group. Having no connection
// at all does throw.
void RollhouseEventBase::acknowledge_message_from_topic(const std::string& message_id, const std::string& topic,
                                                        const std::string& group) {
  require_connection();
  try {
    with_client([&](StreamClient& c) { return c.ack(topic, group, message_id); });
  } catch (const std::exception& e) {
    log_->error("Error acknowledging message {} from topic {}: {}", message_id, topic, e.what());
    return;
  }
  _increment_topic_counter(topic, "dequeue");
}

void RollhouseEventBase::_increment_topic_counter(const std::string& topic, const std::string& direction) {
  if (!enable_queue_metrics) return;
  std::lock_guard lk(_topic_counters_lock);
  auto it = _topic_counters.find(topic);
  if (it == _topic_counters.end()) {
    TopicCounter c;
    c.last_ts = now_seconds();
    it = _topic_counters.emplace(topic, c).first;
  }
  if (direction == "enqueue") ++it->second.enqueue;
  else if (direction == "dequeue") ++it->second.dequeue;
  else throw zorvan_core::ValueError("direction must be 'enqueue' or 'dequeue', got '" + direction + "'");
}

// Gives entries per second in and out of the topics since the previous call, then moves the
// snapshot forward, so it should run once per cycle. With 120 enqueued now, 20 in the snapshot and
// a dt of 10, the rate is 10.0.
std::vector<std::tuple<std::string, double, double>> RollhouseEventBase::_get_cycle_topic_rates(double dt) {
  std::vector<std::tuple<std::string, double, double>> rows;
  if (!enable_queue_metrics) return rows;
  std::lock_guard lk(_topic_counters_lock);
  // Keeps the division finite when two cycles fall close together or the clock has stepped back.
  const double divisor = std::max(dt, 0.001);
  for (const auto& [topic, rec] : _topic_counters) {  // std::map: ascending topic text
    auto base = _cycle_topic_snapshot.count(topic) ? _cycle_topic_snapshot[topic] : std::pair<int64_t, int64_t>{0, 0};
    rows.emplace_back(topic, static_cast<double>(rec.enqueue - base.first) / divisor,
                      static_cast<double>(rec.dequeue - base.second) / divisor);
    _cycle_topic_snapshot[topic] = {rec.enqueue, rec.dequeue};
  }
  return rows;
}

// --- simulator commands ----------------------------------------------------------

std::string RollhouseEventBase::_topic_for_sim(const std::string& sim_id) const {
  // The dot is part of the match: for "sim-1", "obs.sim-1" fits, while "obs.sim-11" and
  // "obs.xsim-1" do not.
  const std::string suffix = "." + sim_id;
  for (const auto& t : sim_obs_topics)
    if (t.size() >= suffix.size() && t.compare(t.size() - suffix.size(), suffix.size(), suffix) == 0) return t;
  // With no topic named after the simulator, the two lists are paired by position. Given sim-0,
  // sim-1 and sim-2 but two topics, sim-2 falls through to the first topic, as does an unknown id.
  auto pos = std::find(_sim_ids.begin(), _sim_ids.end(), sim_id);
  if (pos != _sim_ids.end()) {
    auto index = static_cast<size_t>(pos - _sim_ids.begin());
    if (index < sim_obs_topics.size()) return sim_obs_topics[index];
  }
  return sim_obs_topics.front();
}

std::string RollhouseEventBase::_sim_input_topic_for_sim(const std::string& sim_id) const {
  auto it = sim_input_topic_map.find(sim_id);
  return (it != sim_input_topic_map.end() && !it->second.empty()) ? it->second : sim_input_topic;
}

// Starts the simulator on a new episode under a fresh id and returns that id. The previous episode
// stays in memory for training and is not touched here.
std::string RollhouseEventBase::_send_reset(const std::string& sim_id) {
  const std::string episode_id = new_uuid();
  {
    std::lock_guard lk(episode_lock);
    // Recorded before the command goes out, so a quick answer handled on another thread already
    // finds its simulator; _send_step throws without this entry.
    _episode_sim_id[episode_id] = sim_id;
  }
  const Value cmd = Value::dict({{"type", "reset"}, {"sim_id", sim_id}, {"episode_id", episode_id}});
  send_to_sim(sim_id, cmd, episode_id);
  // The copy on the observation stream tells the skill side an episode begins.
  publish_message(cmd, episode_id, sim_id, _topic_for_sim(sim_id));
  log_->debug("[Rollhouse] reset → sim_id={} episode_id={}", sim_id, episode_id);
  return episode_id;
}

void RollhouseEventBase::_send_step(const std::string& episode_id, int64_t step_number, const Value& action,
                                    bool done) {
  const auto known = sim_of_episode(episode_id);
  if (!known) throw zorvan_core::KeyError("'" + episode_id + "'");
  const std::string& sim_id = *known;
  // The correlation id joins episode and step: step 7 of episode "abc" is sent as "abc-7", which
  // sets it apart from the reset, sent under the bare episode id.
  send_to_sim(sim_id,
              Value::dict({{"type", "step"}, {"sim_id", sim_id}, {"episode_id", episode_id}, {"action", action}, {"done", done}}),
              episode_id + "-" + std::to_string(step_number));
}

// Asks the first simulator for its action space and handles incoming messages itself until the
// space is set, time runs out or the manager stops. It reads the normal observation stream in the
// normal group, so whatever else arrives must go through process_message too, or it would be lost
// once acknowledged.
void RollhouseEventBase::_request_action_space_info(double timeout_s) {
  if (sim_action_space) return;
  const std::string sim_id = _sim_ids.at(0);
  const std::string request_id = new_uuid();
  // Stored before the request is sent, so the id is in place when the answer comes in.
  _pending_action_space_request_id = request_id;
  send_to_sim(sim_id, Value::dict({{"type", "action_space_info"}, {"sim_id", sim_id}, {"request_id", request_id}}),
              request_id);
  log_->debug("[Rollhouse] Requested action space from sim (sim_id={}, request_id={})", sim_id, request_id);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  const std::string topic = _topic_for_sim(sim_id);
  // The deadline is tested between reads, so the wait can run over by one blocking read and the
  // handling of its messages.
  while (!sim_action_space && std::chrono::steady_clock::now() < deadline && !stopping()) {
    for (const auto& m : read_messages_from_topic(topic, consumer_group, 10, 250)) {
      process_message(m);
      acknowledge_message_from_topic(m.message_id, topic, consumer_group);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  _pending_action_space_request_id.reset();
  if (!sim_action_space && !stopping()) {
    log_->warn("[Rollhouse] Timed out waiting for action_space_info_response from sim.");
  } else if (_sim_ids.size() > 1) {
    // One action space serves every simulator of this manager: say so.
    log_->info("[Rollhouse] Action space of sim {} serves all {} simulators.", sim_id, _sim_ids.size());
  }
}

// --- checkpoints and model updates ---------------------------------------------

std::optional<std::string> RollhouseEventBase::_save_checkpoint(bool bootstrap) {
  // Failure comes back as nullopt and not as an exception, be it a missing algorithm, a missing
  // policy or an error while writing. Both callers then skip the publication.
  if (!ppo_algorithm) return std::nullopt;
  try {
    auto policy = trained_policy();
    if (!policy) {
      log_->error("[Rollhouse] Could not find default policy to export.");
      return std::nullopt;
    }
    std::filesystem::create_directories(checkpoint_dir);
    const auto secs = static_cast<int64_t>(std::floor(now_seconds()));
    const std::string base = "policy_checkpoint_" + std::to_string(secs);
    // If policy_checkpoint_100 exists already, the loop below tries policy_checkpoint_100_1, then
    // policy_checkpoint_100_2, until a name is free.
    std::filesystem::path path = std::filesystem::path(checkpoint_dir) / base;
    // Two saves within one second get folders of their own.
    for (int n = 1; std::filesystem::exists(path); ++n)
      path = std::filesystem::path(checkpoint_dir) / (base + "_" + std::to_string(n));
    std::filesystem::create_directories(path);
    policy->export_checkpoint(path);
    (void)bootstrap;  // every save logs as "bootstrap", after training too
    log_->debug("[Rollhouse] Saved bootstrap policy checkpoint: {}", path.string());
    return path.string();
  } catch (const std::exception& e) {
    log_->error("[Rollhouse] Failed to save bootstrap checkpoint: {}", e.what());
    return std::nullopt;
  }
}

// The message carries the checkpoint's path and not its weights, so the skill nodes must be able
// to read the same folder. The returned list is always empty. A lost connection is no error here,
// as publish_message keeps the message and sends it later.
std::vector<std::string> RollhouseEventBase::_publish_model_update(const std::string& checkpoint_path) {
  const std::vector<std::string> topics = model_update_topics();
  std::string listing;
  for (const auto& t : topics) listing += (listing.empty() ? "'" : ", '") + t + "'";
  log_->debug("[Rollhouse] Publishing updated policy to skill nodes: topics=[{}] checkpoint={}", listing,
              checkpoint_path);
  // A failing stream stops the publication: its error (logged by
  // publish_message) goes to the caller, later streams get nothing.
  for (const auto& topic : topics)
    publish_message(Value::dict({{"type", "update_model"}, {"model_uri", checkpoint_path}}),
                    "update-model-" + checkpoint_path, "", topic);
  log_->debug("[Rollhouse] update_model published successfully to {} topic(s)", topics.size());
  return {};
}

void RollhouseEventBase::_publish_initial_model_if_needed() {
  // The published flag is set as the last step, so after a failed save or publication another call
  // starts again with a new checkpoint.
  if (_initial_model_published || !_ppo_initialized) return;
  auto path = _save_checkpoint(/*bootstrap=*/true);
  if (!path || path->empty()) return;
  _publish_model_update(*path);  // a failure propagates; the flag stays false
  _initial_model_published = true;
}

// --- PPO set-up ------------------------------------------------------------------

Value RollhouseEventBase::default_ppo_config_without_spaces() {
  // The shared event-path defaults with 30 passes and no layer sizes.
  Value v = zorvan_rl::event_path_ppo_defaults();
  v.as_dict().set("num_sgd_iter", 30);
  v.as_dict().erase("fcnet_hiddens");
  return v;
}

Value RollhouseEventBase::default_ppo_config_with_spaces() { return zorvan_rl::event_path_ppo_defaults(); }

// Builds the algorithm around a dict space of "observation" and "action_mask", the same two
// entries that _perform_ppo_training puts into its batches. The mask size found here also sets the
// width of the mask used for steps that bring none.
bool RollhouseEventBase::_initialize_ppo_with_spaces(const SpacePtr& observation_space, const SpacePtr& act) {
  if (!enable_ppo_training) return false;
  try {
    SpacePtr obs_space = zorvan_core::convert_to_zorvan_space(observation_space);
    SpacePtr act_space = zorvan_core::convert_to_zorvan_space(act);
    // One mask entry per choice of a space that has `n` choices; 1 else.
    if (const auto* d = dynamic_cast<const zorvan_core::Discrete*>(act_space.get()))
      _action_mask_size = d->n();
    else if (const auto* b = dynamic_cast<const zorvan_core::MultiBinary*>(act_space.get()))
      _action_mask_size = b->n();
    else
      _action_mask_size = 1;
    // Discrete(5) gives a mask of shape {5}; a Box or a Tuple action space gives {1}.
    SpacePtr mask_box = zorvan_core::Box::make(0.0, 1.0, {*_action_mask_size}, zorvan_core::DType::Int8);
    SpacePtr dict_obs = std::make_shared<zorvan_core::DictSpace>(
        std::vector<std::pair<std::string, SpacePtr>>{{"observation", obs_space}, {"action_mask", mask_box}});
    // Has to come before the build, which needs the class behind the name "TorchActionMask" given
    // in the spec below.
    model::register_model_classes();
    Value config = zorvan_rl::merge_event_path_ppo_config(ppo_config);
    const Value hiddens = config.get("fcnet_hiddens");
    zorvan_rl::PPOConfig ppo;
    ppo.algo_class<trainer::ZorvanStride>();
    ppo.update_from_dict(config);
    // The new-stack flag set here is what later sends _apply_ppo_updates to the learner group
    // instead of the minibatch loop.
    ppo.experimental({._disable_preprocessor_api = true, ._enable_new_api_stack = true});
    ppo.training({.model = Value::dict({{"_disable_preprocessor_api", true}, {"fcnet_hiddens", hiddens}})});
    zorvan_rl::SingleAgentRLModuleSpec spec;
    spec.module_class = "TorchActionMask";
    spec.model_config_dict = Value::dict({{"fcnet_hiddens", hiddens}});
    ppo.rl_module({.rl_module_spec = spec});
    ppo.environment({.observation_space = dict_obs, .action_space = act_space});
    // Built without the lock, since building a network can take long; training_lock is then held
    // just for the swap.
    auto built = ppo.build();
    {
      std::lock_guard lk(training_lock);  // get_episode_stats reads it from other threads
      ppo_algorithm = std::move(built);
    }
    log_->debug("Initialized PPO algorithm for episode manager {} (obs={}, action={}, action_mask_size={})",
                rollhouse_id, dict_obs->to_string(), act_space->to_string(), *_action_mask_size);
    return true;
  } catch (const std::exception& e) {
    // A set-up that failed once fails the same way again: training is off
    // for the life of the manager; collection goes on.
    log_->error("Failed to initialize PPO algorithm with spaces: {}", error_with_trace(e));
    enable_ppo_training = false;
    return false;
  }
}

// Builds PPO from the configuration alone, the user's entries replacing defaults key by key. It
// does not set _action_mask_size, so unless that is set elsewhere the training pass looks for the
// mask width in the policy's observation space.
void RollhouseEventBase::_initialize_ppo() {
  if (!enable_ppo_training) return;
  try {
    Value config = default_ppo_config_without_spaces();
    for (const auto& [k, v] : ppo_config.as_dict()) config[k] = v;
    zorvan_rl::PPOConfig ppo;
    ppo.update_from_dict(config);
    ppo_algorithm = ppo.build();
    log_->debug("Initialized PPO algorithm for episode manager {}", rollhouse_id);
  } catch (const std::exception& e) {
    log_->error("Failed to initialize PPO algorithm: {}", error_text(e));
    enable_ppo_training = false;
  }
}

// --- action masks ----------------------------------------------------------------

NdArray RollhouseEventBase::_flatten_action_mask(const Value& x) {
  // Joins the parts in the order they are visited. {"a": [1, 0], "b": true} becomes [1, 0, 1] when
  // "a" is visited first, and an empty container has length 0. Order matters because a mask entry
  // belongs to a choice by its position.
  auto concat = [](const std::vector<NdArray>& parts) {
    int64_t n = 0;
    for (const auto& p : parts) n += p.size();
    NdArray out(zorvan_core::DType::Float32, {n});
    float* dst = out.data<float>();
    for (const auto& p : parts) {
      const float* src = p.data<float>();
      dst = std::copy(src, src + p.size(), dst);
    }
    return out;
  };
  switch (x.kind()) {
    case zorvan_core::ValueKind::Dict: {
      std::vector<NdArray> parts;
      for (const auto& [k, v] : x.as_dict()) parts.push_back(_flatten_action_mask(v));
      return concat(parts);
    }
    case zorvan_core::ValueKind::List:
    case zorvan_core::ValueKind::Tuple: {
      const auto& items = x.items();
      std::vector<NdArray> parts;
      parts.reserve(items.size());
      for (const auto& v : items) parts.push_back(_flatten_action_mask(v));
      return concat(parts);
    }
    case zorvan_core::ValueKind::Array:
      return x.as_array().astype(zorvan_core::DType::Float32).flatten();
    case zorvan_core::ValueKind::Bool:
    case zorvan_core::ValueKind::Int:
    case zorvan_core::ValueKind::Double:
      return NdArray::from_vector(std::vector<float>{static_cast<float>(x.as_double())}, {1});
    default:
      throw zorvan_core::TypeError("an action mask holds numbers and booleans, not " + std::string(x.kind_name()));
  }
}

// --- PPO training pass -------------------------------------------------------------

Value RollhouseEventBase::_perform_ppo_training(const std::vector<TrailbookPtr>& episodes_in) {
  // The outcome is reported as a status: "disabled", "failed", "error" or "success". Standard
  // exceptions from the pass become "error", so the trigger can go on to clean up and resume the
  // simulators.
  auto status = [](const char* s, const std::string& message) {
    return Value::dict({{"status", s}, {"message", message}});
  };
  if (!enable_ppo_training || !ppo_algorithm) return status("disabled", "PPO training not enabled");
  try {
    log_->debug("Starting PPO training with {} episodes", episodes_in.size());
    auto policy = trained_policy();
    if (!policy) return status("error", "No policy available for training");
    // Width of the ones mask given to steps without a mask of their own: the size found at set-up,
    // else that of the policy's action_mask box, else 2. It has to equal the width of real masks,
    // or stacking the episode's rows fails.
    int64_t mask_width = 2;
    if (_action_mask_size) {
      mask_width = *_action_mask_size;
    } else if (auto* d = zorvan_core::space_as<zorvan_core::DictSpace>(policy->observation_space())) {
      for (const auto& [k, sp] : d->spaces())
        if (k == "action_mask") {
          if (auto* b = zorvan_core::space_as<zorvan_core::Box>(sp); b && !b->shape().empty()) mask_width = b->shape()[0];
        }
    }
    const NdArray ones = NdArray::full(zorvan_core::DType::Float32, {mask_width}, 1.0);
    auto flat_obs = [](const Value& v) { return utils::flatten_object_numpy(v); };

    std::vector<SampleBatch> batches;
    int64_t total_rows = 0;
    for (const auto& ep : episodes_in) {
      if (!ep || ep->steps.empty()) continue;
      // steps is ordered by step number, so the rows come out in time order, as the advantage
      // computation needs them.
      std::vector<int64_t> keys;
      for (const auto& [n, s] : ep->steps) keys.push_back(n);
      std::vector<NdArray> obs, masks, next_obs, next_masks;
      List actions;
      std::vector<float> rewards;
      // Bytes and not bool, because std::vector<bool> packs its bits and has no plain array behind
      // it.
      std::vector<uint8_t> terms, truncs;
      std::vector<int32_t> ts;
      std::set<std::string> action_types;
      for (size_t i = 0; i < keys.size(); ++i) {
        const Value& step = ep->steps.at(keys[i]);
        if (rollshed::was_trained(step)) continue;  // an earlier cycle's sample
        const Value* action = policy_action_of(step);
        // A step without a policy action gives no row, yet its observation can still serve as the
        // next observation of an earlier row in the loop below.
        if (!action) continue;
        const Value* o = observation_of(step);
        if (!o) continue;
        const Value* m = mask_of(step);
        NdArray row_obs = flat_obs(*o);
        NdArray row_mask = m ? _flatten_action_mask(*m) : ones;
        const Value& sim_r = result_view(half_of(step, "sim_data"));
        const Value& skill_r = result_view(half_of(step, "skill_data"));
        // Termination and truncation are kept apart because they differ in the advantages: after
        // termination nothing more is to come, while a truncated episode is still worth the value
        // of its next observation.
        const bool terminated = sim_r.get("sim_terminated").truthy() || skill_r.get("teacher_terminated").truthy();
        const bool truncated = sim_r.get("sim_truncated").truthy() || sim_r.get("truncated").truthy() ||
                               skill_r.get("truncated").truthy();
        // The next observation is that of the nearest later step that has one. With steps 3, 4 and
        // 7 and none in 4, row 3 takes it from 7. The last row keeps its own observation, and a
        // later step without a mask leaves this row's mask in place.
        NdArray n_obs = row_obs, n_mask = row_mask;
        for (size_t j = i + 1; j < keys.size(); ++j) {
          const Value& later = ep->steps.at(keys[j]);
          const Value* lo = observation_of(later);
          if (!lo) continue;
          n_obs = flat_obs(*lo);
          if (const Value* lm = mask_of(later)) n_mask = _flatten_action_mask(*lm);
          break;
        }
        obs.push_back(std::move(row_obs));
        masks.push_back(std::move(row_mask));
        next_obs.push_back(std::move(n_obs));
        next_masks.push_back(std::move(n_mask));
        actions.push_back(*action);
        action_types.insert(std::string(action->kind_name()));
        rewards.push_back(static_cast<float>(step_reward(step)));
        terms.push_back(terminated);
        truncs.push_back(truncated);
        ts.push_back(static_cast<int32_t>(keys[i]));
      }
      if (obs.empty()) continue;
      std::string types;
      for (const auto& t : action_types) types += (types.empty() ? "'" : ", '") + t + "'";
      log_->debug("[PPO training] Building batch: episode={} steps={} obs_shape=({},) action_types=[{}]",
                 ep->episode_id.substr(0, 8), obs.size(), obs[0].size(), types);
      torch::Tensor obs_t, mask_t, nobs_t, nmask_t, act_t;
      // A part that cannot be built (ragged rows, odd actions) leaves this
      // episode out of the batch, logged; the others still train.
      auto built = [&](const char* part, auto&& build) {
        try {
          build();
          return true;
        } catch (const std::exception& e) {
          log_->error("[PPO training] {} failed: {}", part, e.what());
          return false;
        }
      };
      if (!built("obs/mask array", [&] { obs_t = stack_rows(obs); mask_t = stack_rows(masks); }) ||
          !built("next_obs/mask array", [&] { nobs_t = stack_rows(next_obs); nmask_t = stack_rows(next_masks); }) ||
          !built("actions_array", [&] { act_t = utils::make_tensor(Value(actions)); }))
        continue;
      const auto rows = static_cast<int64_t>(obs.size());
      SampleBatch b;
      b.set(SampleBatch::OBS, zorvan_rl::TensorMap{{"observation", obs_t}, {"action_mask", mask_t}});
      b.set(SampleBatch::ACTIONS, act_t);
      b.set(SampleBatch::REWARDS, torch::tensor(rewards, torch::kFloat32));
      b.set(SampleBatch::TERMINATEDS, torch::tensor(std::vector<int64_t>(terms.begin(), terms.end())).to(torch::kBool));
      b.set(SampleBatch::TRUNCATEDS, torch::tensor(std::vector<int64_t>(truncs.begin(), truncs.end())).to(torch::kBool));
      b.set(SampleBatch::NEXT_OBS, zorvan_rl::TensorMap{{"observation", nobs_t}, {"action_mask", nmask_t}});
      // The rows of an episode share one id, which still marks them as belonging together after
      // the batches are joined.
      b.set(SampleBatch::EPS_ID, torch::full({rows}, eps_hash(ep->episode_id), torch::kInt64));
      b.set(SampleBatch::T, torch::tensor(ts, torch::kInt32));
      b.set_infos(std::vector<Value>(static_cast<size_t>(rows), Value::dict()));
      batches.push_back(std::move(b));
      total_rows += rows;
    }
    if (batches.empty()) return status("failed", "No valid episodes for training");
    SampleBatch combined = zorvan_rl::concat_samples(batches);
    if (combined.empty()) return status("failed", "Failed to build training batch");
    const int64_t episodes_trained = static_cast<int64_t>(batches.size());
    // Both values come from the built algorithm's configuration; 10 and 128 apply when a key is
    // absent there.
    const int64_t num_sgd_iter = ppo_algorithm->config().get("num_sgd_iter", 10).as_int();
    const int64_t minibatch = ppo_algorithm->config().get("sgd_minibatch_size", 128).as_int();

    {
      // Whole-batch passes with the learner's thread budget.
      zorvan_rl::LearnerThreadScope whole_batch_threads;
      // The outputs below are fixed inputs to the update, so no gradients are needed, and
      // recording them for the whole batch would cost memory.
      torch::NoGradGuard no_grad;
      auto& model = *policy->model();
      zorvan_rl::ForwardBatch fb;
      fb.obs = combined.get_struct(SampleBatch::OBS);
      zorvan_rl::ForwardOutput out = model.forward_train(fb);
      // The separate value pass is a fallback and has to follow forward_train: a module's
      // compute_values may replace the batch's obs with the bare observation, as
      // TorchActionMaskCoordinated does, and the mask would then be gone.
      torch::Tensor vf = out.vf_preds.defined() ? out.vf_preds : model.compute_values(fb);
      auto dist = model.get_train_action_dist_cls()->from_logits(out.action_dist_inputs);
      torch::Tensor logp = dist->logp(combined.get(SampleBatch::ACTIONS));
      // V(next observation): what a truncated or unfinished episode is still worth.
      zorvan_rl::ForwardBatch next_fb;
      next_fb.obs = combined.get_struct(SampleBatch::NEXT_OBS);
      torch::Tensor boot = model.compute_values(next_fb);
      combined.set(SampleBatch::ACTION_DIST_INPUTS, out.action_dist_inputs.detach().cpu());
      // PPO weighs new action probabilities against old ones, so these must be stored before the
      // update below changes the weights.
      combined.set(SampleBatch::ACTION_LOGP, logp.detach().cpu().to(torch::kFloat32));
      combined.set(SampleBatch::VF_PREDS, vf.detach().cpu().to(torch::kFloat32).reshape({-1}));
      combined.set(SampleBatch::VALUES_BOOTSTRAPPED, boot.detach().cpu().to(torch::kFloat32).reshape({-1}));
    }
    // Advantages per episode: cut at episode ends, bootstrapped on truncation
    // (never joined across episodes), then standardised over the batch.
    zorvan_rl::GAEOptions gae;
    // gamma and lambda are read from the manager's ppo_config setting; a key left out there gives
    // 0.99 or 0.95.
    gae.gamma = ppo_config.get("gamma", 0.99).as_double();
    gae.lambda = ppo_config.get("lambda", 0.95).as_double();
    gae.mode = zorvan_rl::GAEMode::PerTrajectory;
    gae.standardize = true;
    gae.epsilon = 1e-08;
    zorvan_rl::compute_gae(combined, gae);

    auto [info, steps] = _apply_ppo_updates(*policy, combined, num_sgd_iter, minibatch);
    (void)steps;
    {
      std::lock_guard lk(training_lock);
      // A successful pass has used up the collected samples, so counting towards the next cycle
      // starts at zero. The lock is needed because the trigger compares these counters on
      // whichever thread calls it.
      training_samples_collected = 0;
      if (training_sample_group_target && !training_sample_group_map.empty()) reset_group_counters();
      _last_logged_sample_bucket = 0;
    }
    log_->debug("PPO training completed. Processed {} samples from {} episodes", total_rows, episodes_trained);
    return Value::dict({{"status", "success"},
                        {"episodes_trained", episodes_trained},
                        {"samples_trained", total_rows},
                        {"training_info", info}});
  } catch (const std::exception& e) {
    log_->error("Error during PPO training: {}", error_with_trace(e));
    return status("error", error_text(e));
  }
}

// Replaces the whole map, which also drops counts of groups that no simulator is mapped to. Both
// callers hold training_lock.
void RollhouseEventBase::reset_group_counters() {
  std::map<int64_t, int64_t> fresh;
  for (const auto& [sim, group] : training_sample_group_map) fresh[group] = 0;
  training_samples_by_group = std::move(fresh);
}

// Needs a target and a simulator map together; if one is missing, the plain total against
// ppo_training_samples decides.
bool RollhouseEventBase::group_mode() const {
  return training_sample_group_target.has_value() && !training_sample_group_map.empty();
}

// Either the learner group makes the passes itself, or the policy learns minibatch by minibatch.
// The returned count differs accordingly: passes in the first case, minibatches in the second. For
// 256 rows, minibatches of 128 and 10 passes that is 10 against 20.
std::pair<Value, int64_t> RollhouseEventBase::_apply_ppo_updates(zorvan_rl::Policy& policy,
                                                                 const SampleBatch& combined_batch,
                                                                 int64_t num_sgd_iter, int64_t sgd_minibatch_size) {
  auto* learners = ppo_algorithm ? ppo_algorithm->learner_group() : nullptr;
  if (ppo_algorithm && ppo_algorithm->config()._enable_new_api_stack && learners) {
    Value results = learners->update_from_batch(combined_batch.as_multi_agent(), sgd_minibatch_size, num_sgd_iter);
    // The learners train weights of their own. They are copied back so that the local worker does
    // not go on with the old ones.
    if (auto* local = ppo_algorithm->workers().local_worker()) local->set_weights(learners->get_weights());
    return {results, num_sgd_iter};
  }
  Value info = Value::dict();
  int64_t count = 0;
  for (int64_t i = 0; i < num_sgd_iter; ++i) {
    for (const auto& mb : zorvan_rl::minibatches(combined_batch, sgd_minibatch_size)) {
      // info is overwritten on each turn, so the caller gets the result of the last minibatch.
      info = policy.learn_on_batch(mb);
      ++count;
    }
  }
  return {info, count};
}

// --- step termination and forwarding ---------------------------------------------

bool RollhouseEventBase::_episode_has_policy_samples(const rollshed::Trailbook& episode) const {
  // One untrained step with a skill action is enough. Steps marked after an earlier cycle do not
  // count, so an unfinished episode with nothing new is not chosen again.
  for (const auto& [n, step] : episode.steps)
    if (skill_action_of(step) && !rollshed::was_trained(step)) return true;
  return false;
}

// Folds the end flags of both halves into one. Unlike the training pass it does not tell
// termination from truncation, and it also heeds the skill half's own done. A null action means
// that the skill gave none.
std::pair<bool, Value> RollhouseEventBase::_extract_step_termination_and_action(const Value& step_data) const {
  if (!step_data.is_dict())
    throw zorvan_core::TypeError("step_data must be a dict, got " + std::string(step_data.kind_name()));
  const Value& sim = half_of(step_data, "sim_data");
  const Value& skill = half_of(step_data, "skill_data");
  const Value& sim_r = result_view(sim);
  const Value& skill_r = result_view(skill);
  const bool terminated = sim_r.get("sim_terminated").truthy() || sim_r.get("sim_truncated").truthy() ||
                          sim_r.get("truncated").truthy() || skill_r.get("teacher_terminated").truthy() ||
                          skill_r.get("truncated").truthy() || skill.get("done").truthy();
  const Value* action = skill_action_of(step_data);
  return {terminated, action ? *action : Value()};
}

// Answers one step: with a reset if the episode ended, else with the skill's action, else with a
// sampled one. It then notes the step as forwarded, which keeps
// _flush_pending_latest_steps_after_training from sending it twice.
void RollhouseEventBase::_forward_or_reset_for_step(const TrailbookPtr& episode, int64_t step_number,
                                                    const Value& step_data) {
  auto [terminated, action] = _extract_step_termination_and_action(step_data);
  const std::string& eid = episode->episode_id;
  if (terminated) {
    log_->debug("[Rollhouse] Resume dispatch: terminal step detected, sending reset (episode_id={} step={}).", eid,
                step_number);
    {
      std::lock_guard lk(episode_lock);
      episode->mark_complete();
    }
    const auto sim_id = sim_of_episode(eid);
    log_->debug("[Rollhouse] Episode complete: episode_id={} steps={}", eid, episode->get_step_count());
    if (!sim_id) throw zorvan_core::TypeError("sim_id must be text, got NoneType");
    // Called with episode_lock released, because _send_reset takes that lock itself.
    _send_reset(*sim_id);
    std::lock_guard lk(episode_lock);
    // Noted under the old episode's id, so that the flush after training does not send a second
    // reset for the same terminal step.
    _last_forwarded_step_by_episode[eid] = step_number;
    return;
  }
  if (action.is_null()) {
    action = _sample_discovery_action();
    if (action.is_null()) {
      log_->warn("[Rollhouse] Skill returned NO-OP but no action space is available; cannot continue discovery loop.");
      // The step is not noted as forwarded here, so the flush after a training pass can take it up
      // again.
      return;
    }
    log_->debug("[Rollhouse] Skill returned NO-OP during discovery; sending sampled action from sim action space.");
  } else {
    log_->debug("[Rollhouse] Resume dispatch: sending step to sim (episode_id={} step={} action={}).", eid, step_number,
                zorvan_core::py_repr(action));
  }
  // A step command that cannot be written would leave its simulator waiting
  // for ever: retry, then start the simulator on a new episode instead.
  for (int attempt = 1;; ++attempt) {
    try {
      _send_step(eid, step_number, action, false);
      break;
    } catch (const zorvan_core::KeyError&) {
      // No simulator is recorded for this episode, and trying again would not change that. This
      // handler has to stand before the general one, which would otherwise retry.
      throw;
    } catch (const std::exception& e) {
      // A lost connection during the send does not get here, since publish_message queues the
      // command and returns. What arrives is another error, such as a refusal by the server, and
      // it is retried after 50 ms, then 100 ms, and so on.
      if (attempt < _step_send_attempts) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
        continue;
      }
      const auto sim_id = sim_of_episode(eid);
      {
        std::lock_guard lk(episode_lock);
        // The simulator moves on to a new episode, so this one gets no further steps; marked
        // complete, it can still be trained and then leave memory.
        episode->mark_complete();
      }
      log_->error("[Rollhouse] Step command for episode_id={} step={} failed {} times ({}); resetting its simulator.",
                  eid, step_number, attempt, e.what());
      if (sim_id) _send_reset(*sim_id);
      break;
    }
  }
  std::lock_guard lk(episode_lock);
  // Also reached after the fallback reset, so the flush does not send the failed step again.
  _last_forwarded_step_by_episode[eid] = step_number;
}

// Sends on the steps that went unanswered while training ran. For an episode it takes the newest
// step if its number is above the last one forwarded: newest 12 after 11 is sent, 12 after 12 is
// not. Starting from -1 lets step 0 count in an episode with nothing forwarded yet. The caller
// resets the simulators when the result is 0.
int64_t RollhouseEventBase::_flush_pending_latest_steps_after_training() {
  std::vector<std::tuple<TrailbookPtr, int64_t, Value>> pending;
  {
    std::lock_guard lk(episode_lock);
    for (const auto& ep : episodes_in_order()) {
      if (ep->steps.empty()) continue;
      const int64_t latest = ep->steps.rbegin()->first;
      auto it = _last_forwarded_step_by_episode.find(ep->episode_id);
      const int64_t last_sent = it == _last_forwarded_step_by_episode.end() ? -1 : it->second;
      if (latest <= last_sent) continue;
      const Value& data = ep->steps.rbegin()->second;
      if (!data.truthy()) continue;
      pending.emplace_back(ep, latest, data);
    }
  }
  // Done after the lock is released, as _forward_or_reset_for_step takes episode_lock itself and
  // may sleep between tries.
  for (const auto& [ep, n, data] : pending) _forward_or_reset_for_step(ep, n, data);
  if (!pending.empty()) log_->debug("[Rollhouse] Flushed {} pending latest step(s) after PPO update.", pending.size());
  return static_cast<int64_t>(pending.size());
}

// --- training trigger and cycle --------------------------------------------------

bool RollhouseEventBase::_check_ppo_training_trigger() {
  // Runs a whole training cycle on the calling thread once enough samples are in. False covers
  // several cases: training is off, the threshold is not reached, another cycle is running, there
  // is nothing to train, or the pass failed.
  if (!enable_ppo_training) return false;
  bool ready = false;
  {
    std::lock_guard lk(training_lock);
    if (_training_in_progress) return false;
    if (group_mode() && !training_samples_by_group.empty()) {
      // The groups have to reach the target one by one. With a target of 100, counts of 120 and 80
      // are not ready, so a fast group cannot make up for a slow one.
      ready = std::all_of(training_samples_by_group.begin(), training_samples_by_group.end(),
                          [&](const auto& kv) { return kv.second >= *training_sample_group_target; });
    } else {
      ready = training_samples_collected >= ppo_training_samples;
    }
  }
  if (!ready) return false;
  {
    // The lock was released after the first test, so two threads may both have found the threshold
    // reached. Testing and setting the flag under one lock lets a single one go on.
    std::lock_guard lk(training_lock);
    if (_training_in_progress) return false;
    _training_in_progress = true;
  }
  // Clears the flag on every way out, early returns and exceptions included; if it stayed set, no
  // later cycle could start.
  struct ClearFlag {
    RollhouseEventBase* self;
    ~ClearFlag() {
      std::lock_guard lk(self->training_lock);
      self->_training_in_progress = false;
    }
  } clear_flag{this};

  // Held episodes with steps that carry a policy action (complete ones only, or all).
  auto trainable = [&](bool complete_only) {
    std::vector<TrailbookPtr> out;
    std::lock_guard lk(episode_lock);
    for (const auto& ep : episodes_in_order())
      if ((ep->is_complete || !complete_only) && ep->get_step_count() > 0 && _episode_has_policy_samples(*ep))
        out.push_back(ep);
    return out;
  };
  // Complete episodes come first. Unfinished ones are used when there is no complete one, so that
  // very long episodes do not hold training back.
  std::vector<TrailbookPtr> chosen = trainable(true);
  if (chosen.empty()) {
    chosen = trainable(false);
    if (chosen.empty()) {
      log_->warn("[Rollhouse] Sample threshold reached but no trainable episodes are available.");
      // The counters are left as they are, so the next call looks for trainable episodes again.
      return false;
    }
    if (!_logged_in_progress_fallback) {
      log_->warn("[Rollhouse] Sample threshold reached with no completed episodes; training on in-progress episodes.");
      _logged_in_progress_fallback = true;
    }
  }
  log_->debug("Triggering PPO training with {} episodes", chosen.size());

  Value result = _perform_ppo_training(chosen);
  const bool success = result.get("status") == Value("success");
  // The member itself is raised at the end of a successful cycle, so a failed pass does not use up
  // a number.
  const int64_t cycle = _ppo_updates_completed + 1;
  if (success) {
    _logged_in_progress_fallback = false;
    auto path = _save_checkpoint();
    if (!path || path->empty()) {
      log_->warn("[Rollhouse] PPO update succeeded but checkpoint export failed; skill nodes may continue using stale weights.");
    } else {
      log_->debug("[Rollhouse] Policy checkpoint exported: path={}", *path);
      if (skill) {
        // Set ahead of the export, which so receives a skill that already points to the new
        // checkpoint.
        skill->set_checkpoint_uri(*path);
        // An export error is logged and goes no further: the checkpoint is already written, and
        // the model update below still has to go out.
        try {
          auto policy = trained_policy();
          if (!policy) throw zorvan_core::ValueError("no policy to export");
          utils::export_policy_and_skill_to_onnx(*policy, skill, agent);
          log_->info("[Rollhouse] Exported ONNX policy for skill '{}' to '{}'", skill->get_name(), *path);
        } catch (const std::exception& e) {
          log_->error("[Rollhouse] Failed to export ONNX policy for skill '{}': {}", skill->get_name(), e.what());
        }
      }
      try {
        _publish_model_update(*path);
      } catch (const std::exception& e) {
        // Collection must still restart below; the skill nodes keep their policy.
        log_->error("[Rollhouse] The model update for {} was not published: {}", *path, e.what());
      }
      // Set even when the publication failed, since the checkpoint exists on disk either way.
      result["checkpoint_path"] = *path;
    }
    // Statistics of the episodes held after training (else the chosen ones).
    std::vector<TrailbookPtr> metric_eps = trainable(false);
    // chosen is not empty at this point, so the division by count and the max_element and
    // min_element calls below have at least one episode to work on.
    if (metric_eps.empty()) metric_eps = chosen;
    std::vector<double> rewards;
    double len_sum = 0.0, success_sum = 0.0;
    for (const auto& ep : metric_eps) {
      double r = 0.0;
      bool ok = false;
      for (const auto& [n, step] : ep->steps) {
        r += step_reward(step);
        // One step that reports teacher_success makes the whole episode a success; later steps
        // cannot take it back.
        if (!ok) ok = result_view(half_of(step, "skill_data")).get("teacher_success").truthy();
      }
      rewards.push_back(r);
      len_sum += static_cast<double>(ep->get_step_count());
      success_sum += ok ? 1.0 : 0.0;
    }
    const double count = static_cast<double>(metric_eps.size());
    double mean = 0.0;
    for (double r : rewards) mean += r;
    mean /= count;
    const double max_r = *std::max_element(rewards.begin(), rewards.end());
    const double min_r = *std::min_element(rewards.begin(), rewards.end());
    const double now = now_seconds();
    const double interval = now - _last_update_log_ts;
    _last_update_log_ts = now;
    const std::string skill_name = skill ? skill->get_name() : "unknown-skill";
    const std::string skill_type = skill ? skill->type_name() : "Skill";
    // Without a wanted number of cycles the log shows the current number twice, for example 4/4.
    const int64_t total = (desired_training_cycles && *desired_training_cycles != 0) ? *desired_training_cycles : cycle;
    log_->info(
        "[training] [{}][{}] Training ({}/{}): Δt: {:.2f}s | Reward Mean: {:.3f} | Max: {:.3f} | Min: {:.3f} | "
        "Episode Count: {} | Length Mean: {:.2f} | Success Rate: {:.3f}",
        skill_name, skill_type, cycle, total, interval, mean, max_r, min_r, metric_eps.size(), len_sum / count,
        success_sum / count);
    auto rates = _get_cycle_topic_rates(interval);
    if (!rates.empty()) {
      std::string lines;
      for (const auto& [topic, enq, deq] : rates) {
        // The log shows the part after the last dot: "zorvan.ppo.training_results" appears as
        // "training_results".
        auto dot = topic.rfind('.');
        std::string shortname = dot == std::string::npos ? topic : topic.substr(dot + 1);
        if (!lines.empty()) lines += "\n    ";
        lines += fmt::format("{}  in={:.1f}/s  out={:.1f}/s", shortname, enq, deq);
      }
      log_->info("[training] [{}][{}] Queue rates (cycle {}/{}):\n    {}", skill_name, skill_type, cycle, total, lines);
    }
  } else {
    const std::string st = zorvan_core::py_str(result.get("status"));
    const std::string msg = zorvan_core::py_str(result.get("message"));
    const std::string reason = st + ":" + msg;
    const double now = now_seconds();
    // A new reason is logged at once, while the same one is held back until 5 seconds have passed
    // since it was last logged.
    if (reason != _last_training_failure_reason || now - _last_training_failure_log_ts >= 5.0) {
      log_->warn("[Rollhouse] PPO training trigger failed: status={} message={}", st, msg);
      _last_training_failure_reason = reason;
      _last_training_failure_log_ts = now;
    }
    std::lock_guard lk(training_lock);
    // Without this the threshold would stay reached, and the failed pass would be tried again at
    // the next call instead of after a full set of new samples.
    training_samples_collected = 0;
    if (group_mode()) reset_group_counters();
    _last_logged_sample_bucket = 0;
  }
  // Sent for failed passes too; a reader tells them apart by the status inside training_result.
  publish_message(Value::dict({{"type", "ppo_training_result"},
                               {"rollhouse_id", rollhouse_id},
                               {"training_result", result},
                               {"timestamp", now_seconds()}}),
                  "", "", "zorvan.ppo.training_results");
  ++_training_results_published;
  if (on_training_result_) on_training_result_(_training_results_published);
  // Trained complete episodes leave memory after every pass: a failed pass
  // would fail on them again, and every later step would run another cycle.
  // Trained episodes still in progress stay for their later steps; the steps
  // trained now are marked so that no later cycle trains them again.
  size_t removed = 0;
  {
    std::lock_guard lk(episode_lock);
    for (const auto& ep : chosen) {
      if (!ep->is_complete) {
        if (success) rollshed::mark_trained(*ep);
        continue;
      }
      remove_episode(ep->episode_id);
      ++removed;
    }
  }
  log_->debug("PPO training completed and cleaned up {} episodes", removed);
  // The simulators are resumed after the clean-up, so steps that their answers bring in meet an
  // episode store already cleared of trained episodes. A training-only manager sends no commands
  // and skips this.
  if (!training_only) {
    const int64_t n = _flush_pending_latest_steps_after_training();
    // With nothing to forward, no command would go out and collection could stand still, so the
    // known simulators are each started on a new episode.
    if (n == 0) {
      log_->debug("[Rollhouse] No pending latest steps after PPO update; re-seeding all sims.");
      for (const auto& sim : _sim_ids) _send_reset(sim);
    } else {
      log_->debug("[Rollhouse] Resumed collection after PPO update by forwarding {} pending latest step(s).", n);
    }
  }
  if (success) {
    std::lock_guard lk(training_lock);
    _ppo_updates_completed = cycle;
  }
  return success;
}

// --- PPO from the first step -----------------------------------------------------------

SpacePtr RollhouseEventBase::_infer_obs_space_from_observation(const Value& obs) const {
  // A value that cannot be described, such as text, gives nullptr and a warning instead of an
  // exception, so the caller can turn to its next source. It serves for actions as well as
  // observations.
  try {
    return space_of_value(obs);
  } catch (const std::exception& e) {
    log_->warn("Could not infer observation space: {}", e.what());
    return nullptr;
  }
}

// Draws a random action for a step on which the skill gave none. A null result means that no
// simulator action space is known or that sampling failed; the caller then sends no command.
Value RollhouseEventBase::_sample_discovery_action() {
  if (!sim_action_space) return Value();
  try {
    // The sample in its message form (arrays as JSON lists).
    return zorvan_core::json_loads(zorvan_core::json_dumps(sim_action_space->sample(rng_)));
  } catch (const std::exception& e) {
    log_->warn("Could not sample discovery action from sim_action_space: {}", e.what());
    return Value();
  }
}

// Looks for an observation space in the skill's discovery entry, then policy_observation, then the
// raw simulator observation, then the configured sim_sensor_space, and takes the first that yields
// one. If the observation or action space is still missing, it returns without effect, and a later
// step can try again.
void RollhouseEventBase::_maybe_init_ppo_from_first_step(const Value& step_data) {
  if (!step_data.is_dict())
    throw zorvan_core::TypeError("step_data must be a dict, got " + std::string(step_data.kind_name()));
  if (_ppo_initialized || !enable_ppo_training) return;
  const Value& sim = half_of(step_data, "sim_data");
  const Value& skill_h = half_of(step_data, "skill_data");
  const Value& sim_r = result_view(sim);
  const Value& skill_r = result_view(skill_h);
  SpacePtr obs_space;
  const Value* disc = skill_r.find("observation_space_discovery");
  if (disc && disc->is_dict() && !disc->as_dict().empty()) {
    const Value* os = disc->find("observation_space");
    if (os && os->truthy()) {
      try {
        obs_space = zorvan_core::convert_to_zorvan_space(*os);
        log_->info("[Rollhouse] Using observation space from discovery: {}", obs_space->to_string());
      } catch (const std::exception& e) {
        // The space may have been converted before the log line failed; clearing it makes the next
        // source be tried.
        obs_space = nullptr;
        log_->warn("[Rollhouse] Failed to reconstruct observation space from discovery: {}", e.what());
      }
    }
  }
  if (!obs_space) {
    if (const Value* po = skill_r.find("policy_observation"); po && !po->is_null()) {
      obs_space = _infer_obs_space_from_observation(*po);
      if (obs_space) log_->info("[Rollhouse] Using observation space from policy_observation: {}", obs_space->to_string());
    }
  }
  if (!obs_space) {
    const Value* o = sim.find("observation");
    // An empty observation counts as missing, so sim_sensors is looked up in its place.
    const Value* raw = (o && o->truthy()) ? o : sim_r.find("sim_sensors");
    if (raw && !raw->is_null()) {
      obs_space = _infer_obs_space_from_observation(*raw);
      log_->warn("[Rollhouse] Falling back to raw sim observation for obs space: {} (this may include action_mask dimensions!)",
                 obs_space ? obs_space->to_string() : "None");
    }
  }
  if (!obs_space && sim_sensor_space) obs_space = sim_sensor_space;
  const Value* action = skill_action_of(step_data);
  SpacePtr act_space = action_space;
  // With no configured action space, the step's own action supplies one. An action of 3 becomes an
  // unbounded Box of shape {1} and not a Discrete space, so the mask has a single entry.
  if (!act_space && action) act_space = _infer_obs_space_from_observation(*action);
  if (!action && act_space)
    log_->debug("[Rollhouse] Discovery step has no policy action; using configured sim action space for PPO init.");
  if (!obs_space || !act_space) return;
  log_->info("[Rollhouse] Initializing PPO from first complete step (obs_space={}, act_space={})", obs_space->to_string(),
             act_space->to_string());
  if (!_initialize_ppo_with_spaces(obs_space, act_space)) return;  // retried at a later step
  // Has to be set before the call below, which returns at once while it is false. It also stops
  // later steps from building PPO again.
  _ppo_initialized = true;
  _publish_initial_model_if_needed();
}

// A training_sample_group on the step itself wins. Otherwise the simulator's id is mapped to its
// group; the id comes from the episode's record, then from the sim half, then from the skill half.
// nullopt means that no group could be found.
std::optional<int64_t> RollhouseEventBase::_resolve_training_sample_group(const Value& step_data,
                                                                          const rollshed::Trailbook* episode) const {
  if (!step_data.is_dict())
    throw zorvan_core::TypeError("step_data must be a dict, got " + std::string(step_data.kind_name()));
  auto as_group = [](const Value& g) -> int64_t {
    if (g.is_int() || g.is_bool()) return g.as_int();
    // Fractions are cut towards zero: 2.9 gives group 2 and -2.9 gives -2.
    if (g.is_double()) return static_cast<int64_t>(std::trunc(g.as_double()));
    throw zorvan_core::TypeError("training sample group must be int, got " + std::string(g.kind_name()));
  };
  if (const Value* g = step_data.find("training_sample_group"); g && !g->is_null()) return as_group(*g);
  std::string sim_id = episode ? sim_of_episode(episode->episode_id).value_or("") : "";
  if (sim_id.empty()) {
    const Value s = half_of(step_data, "sim_data").get("sim_id");
    const Value k = half_of(step_data, "skill_data").get("sim_id");
    if (s.is_string() && !s.as_string().empty()) sim_id = s.as_string();
    else if (k.is_string() && !k.as_string().empty()) sim_id = k.as_string();
  }
  if (sim_id.empty() || training_sample_group_map.empty()) return std::nullopt;
  auto it = training_sample_group_map.find(sim_id);
  if (it == training_sample_group_map.end()) return std::nullopt;
  return it->second;
}

}  // namespace zorvan_train::networking
