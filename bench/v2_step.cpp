// Steps per second of the event path, against a bare Redis round trip in
// the same run.
//
// Baseline: the same three hops a step takes (simulator -> skill node ->
// episode manager -> simulator), each a thread that waits on its own
// stream with XREADGROUP BLOCK and appends to the next with XADD, with one
// token per simulator circulating. Event path: stream simulator nodes, a
// skill node and the episode manager in this process, on the balance task,
// with training out of reach so only steps are measured. The step rate is
// counted from the step commands' entry ids, and the same ids give where a
// step's time goes: simulator half -> skill result (skill node), skill
// result -> step command (episode manager), step command -> next half
// (simulator node).
//
// Usage: bench_v2_step [--sims N] [--seconds S]   (defaults 4 and 5)
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "zorvan_core/agent.h"
#include "zorvan_core/events/event_message.h"
#include "zorvan_core/events/stream_client.h"
#include "zorvan_core/logging.h"
#include "zorvan_rl/threading.h"
#include "zorvan_train/v2/launcher.h"
#include "zorvan_train/v2/nodes/sim.h"
#include "zorvan_train/v2/nodes/skill.h"
#include "zorvan_train/v2/rollhouse.h"

namespace {

namespace ev = zorvan_core::events;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zorvan_core::Value;

constexpr const char* SIM_INFO = "bench.sim.info";
constexpr const char* SIM_INPUT = "bench.sim.input";
constexpr const char* SKILL_ACTIONS = "bench.skill.actions";
constexpr const char* MODEL_UPDATE = "bench.model_update";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Milliseconds since the epoch of an entry id "<ms>-<seq>".
int64_t id_ms(const std::string& id) { return std::stoll(id.substr(0, id.find('-'))); }

// Round trips per second of `tokens` tokens through a ring of three
// XREADGROUP/XADD hops.
double bare_ring_rate(const std::string& url, int tokens, double seconds) {
  const std::vector<std::string> ring{"ring.a", "ring.b", "ring.c"};
  std::atomic<bool> stop{false};
  std::atomic<int64_t> laps{0};
  std::vector<std::thread> hops;
  {
    ev::StreamClient setup(ev::RedisUrl::parse(url));
    for (const auto& s : ring) setup.create_group(s, "ring");
  }
  for (size_t i = 0; i < ring.size(); ++i) {
    hops.emplace_back([&, i] {
      ev::StreamClient in(ev::RedisUrl::parse(url));
      ev::StreamClient out(ev::RedisUrl::parse(url));
      const std::string& next = ring[(i + 1) % ring.size()];
      while (!stop.load()) {
        for (const auto& e : in.read_group(ring[i], "ring", "hop", 10, std::chrono::milliseconds(100))) {
          in.ack(ring[i], "ring", e.id);
          out.add(next, {{"data", e.field("data").value_or("{}")}});
          if (i == 0) laps.fetch_add(1);
        }
      }
    });
  }
  ev::StreamClient starter(ev::RedisUrl::parse(url));
  for (int t = 0; t < tokens; ++t) starter.add(ring[0], {{"data", "{\"token\": " + std::to_string(t) + "}"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm-up
  const int64_t start_laps = laps.load();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double rate = static_cast<double>(laps.load() - start_laps) / seconds_since(start);
  stop = true;
  for (auto& h : hops) h.join();
  return rate;
}

struct PathReport {
  double steps_per_second = 0;
  double skill_ms = 0, manager_ms = 0, sim_ms = 0;
  int64_t steps = 0;
};

std::string key_of(const Value& data) {
  const Value* e = data.find("episode_id");
  const Value* n = data.find("step_number");
  if (!e || !e->is_string() || !n || !n->is_int()) return {};
  return e->as_string() + "#" + std::to_string(n->as_int());
}

// Rate and breakdown from the entries written in [from_ms, to_ms].
PathReport analyse(ev::StreamClient& client, int64_t from_ms, int64_t to_ms) {
  std::map<std::string, int64_t> half, skill, command;
  const auto collect = [&](const char* topic, std::map<std::string, int64_t>& into, auto&& wanted) {
    for (const auto& e : client.range(topic)) {
      const Value data = ev::EventMessage::from_entry(e).data;
      if (!data.is_dict() || !wanted(data)) continue;
      const std::string k = key_of(data);
      if (!k.empty()) into.emplace(k, id_ms(e.id));
    }
  };
  const auto type_is = [](const Value& d, const char* t) { return d.get("type") == Value(t); };
  collect(SIM_INFO, half, [&](const Value& d) { return type_is(d, "step_response") || type_is(d, "reset_response"); });
  collect(SKILL_ACTIONS, skill, [&](const Value& d) { return type_is(d, "step"); });
  collect(SIM_INPUT, command, [&](const Value& d) { return type_is(d, "step"); });

  PathReport r;
  double skill_sum = 0, manager_sum = 0, sim_sum = 0;
  int64_t skill_n = 0, manager_n = 0, sim_n = 0;
  for (const auto& [k, t_cmd] : command) {
    if (t_cmd < from_ms || t_cmd > to_ms) continue;
    ++r.steps;
    const auto h = half.find(k), s = skill.find(k);
    if (h != half.end() && s != skill.end()) {
      skill_sum += static_cast<double>(s->second - h->second), ++skill_n;
      manager_sum += static_cast<double>(t_cmd - s->second), ++manager_n;
    }
    const auto hash = k.rfind('#');
    const auto next = half.find(k.substr(0, hash + 1) + std::to_string(std::stoll(k.substr(hash + 1)) + 1));
    if (next != half.end()) sim_sum += static_cast<double>(next->second - t_cmd), ++sim_n;
  }
  r.steps_per_second = static_cast<double>(r.steps) / (static_cast<double>(to_ms - from_ms) / 1000.0);
  r.skill_ms = skill_n ? skill_sum / static_cast<double>(skill_n) : 0;
  r.manager_ms = manager_n ? manager_sum / static_cast<double>(manager_n) : 0;
  r.sim_ms = sim_n ? sim_sum / static_cast<double>(sim_n) : 0;
  return r;
}

// The source tree: this file's path as the compiler saw it, which is
// relative to the build folder that also holds this binary.
fs::path source_root() {
  const fs::path file(__FILE__);
  const fs::path base = file.is_absolute() ? fs::path() : fs::read_symlink("/proc/self/exe").parent_path();
  return (base / file).lexically_normal().parent_path().parent_path();
}

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

PathReport event_path_rate(const std::string& url, int sims, double seconds, const fs::path& root) {
  namespace nodes = zorvan_train::v2::nodes;
  const auto agent = zorvan_core::Agent::load(source_root() / "examples/balance/balance_agent.json");
  ::setenv("ZORVAN_MODEL_UPDATE_TOPIC", MODEL_UPDATE, 1);
  ::setenv("ZORVAN_CHECKPOINT_ROOT", root.c_str(), 1);

  std::vector<std::unique_ptr<nodes::sim::SimStreamNode>> sim_nodes;
  std::vector<std::string> ids;
  for (int i = 0; i < sims; ++i) {
    nodes::sim::SimNodeOptions o;
    o.sim_id = "sim-" + std::to_string(i);
    o.sim_address = "inproc://balance";
    o.protocol = "inproc";
    o.env_init = Value::dict({{"seed", i + 1}});
    o.redis_url = url;
    o.sim_input_topic = SIM_INPUT;
    o.sim_info_topic = SIM_INFO;
    sim_nodes.push_back(std::make_unique<nodes::sim::SimStreamNode>(o));
    sim_nodes.back()->start();
    ids.push_back(o.sim_id);
  }

  nodes::skill::SkillNodeArgs args;
  args.agent_json = agent->to_json_text(0);
  args.skill_to_train = "balance";
  nodes::skill::SkillNodeStreams streams;
  streams.redis_url = url;
  streams.input_topic = SIM_INFO;
  streams.output_topic = SKILL_ACTIONS;
  streams.consumer_group = "bench-skill";
  auto skill = nodes::skill::make_skill_node(args, streams);
  skill->init();
  skill->start();

  zorvan_train::v2::RollhouseOptions o;
  o.rollhouse_id = "bench";
  o.agent = agent;
  o.skill = agent->find_node("balance");
  o.redis_url = url;
  o.sim_info_topic = SIM_INFO;
  o.input_topic = SKILL_ACTIONS;
  o.sim_input_topic = SIM_INPUT;
  o.output_topic = "bench.episodes";
  o.model_update_topic = MODEL_UPDATE;
  o.ppo_training_samples = 100000000;  // steps only: no training cycle in the window
  o.max_episodes_in_memory = 100000;
  o.checkpoint_dir = (root / "checkpoints").string();
  o.ppo_config = Value::dict({{"fcnet_hiddens", Value::list({64, 64})}});
  o.bootstrap_pacing.after_make = 0.2;
  o.bootstrap_pacing.per_attempt = 0.05;
  o.bootstrap_pacing.after_model_update = 0.5;
  zorvan_train::v2::RollhouseEventBase rollhouse(o);
  rollhouse.connect();
  for (const auto& id : ids) rollhouse.initialize_sim_and_skill(id, Value::dict());

  std::thread loop([&] { rollhouse.start(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // warm-up
  const int64_t from = wall_ms();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const int64_t to = wall_ms();
  rollhouse.request_halt();
  loop.join();
  skill->stop();
  for (auto& n : sim_nodes) n->stop();
  ev::StreamClient client(ev::RedisUrl::parse(url));
  return analyse(client, from, to);
}

}  // namespace

int main(int argc, char** argv) {
  int sims = 4;
  double seconds = 5.0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--sims") sims = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--seconds") seconds = std::max(1.0, std::atof(argv[i + 1]));
  }
  if (!std::getenv("ZORVAN_LOG_LEVEL")) ::setenv("ZORVAN_LOG_LEVEL", "warning", 1);
  zorvan_rl::configure_threads();
  const fs::path root = fs::temp_directory_path() / ("bench_v2_step_" + std::to_string(::getpid()));
  fs::create_directories(root);

  zorvan_core::events::RedisProcessOptions redis_options;
  redis_options.dir = root.string();
  double ring = 0;
  PathReport path;
  try {
    zorvan_core::events::RedisProcess redis(redis_options);
    ring = bare_ring_rate(redis.url(), sims, seconds);
    path = event_path_rate(redis.url(), sims, seconds, root);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_v2_step: %s\n", e.what());
    return 1;
  }
  std::error_code ec;
  fs::remove_all(root, ec);

  std::printf("bare XADD/XREADGROUP ring of 3 hops, %d token(s): %.0f round trips/s\n", sims, ring);
  std::printf("event path, %d simulator(s): %.0f steps/s (%.1f per simulator), %lld steps measured\n", sims,
              path.steps_per_second, path.steps_per_second / sims, static_cast<long long>(path.steps));
  std::printf("  per step: skill node %.2f ms, episode manager %.2f ms, simulator node %.2f ms\n", path.skill_ms,
              path.manager_ms, path.sim_ms);
  std::printf("event path / bare ring: %.2fx\n", ring > 0 ? path.steps_per_second / ring : 0.0);
  return 0;
}
