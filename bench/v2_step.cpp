// Steps per second of the event path, against bare Redis round trips in the
// same run, and the Redis commands a step costs.
//
// For each simulator count N (--sims, default 1,4,8), on a fresh Redis:
// - Bare ring: the same three hops a step takes (simulator -> skill node ->
//   episode manager -> simulator), each a thread that waits on its own
//   stream with XREADGROUP BLOCK and then acknowledges and appends each
//   entry with its own XACK and XADD, with N tokens circulating.
// - Pipelined ring: the same hops, each reading a batch (XREADGROUP COUNT
//   BLOCK) and sending the batch's XACK and all its XADDs in one pipelined
//   round trip: two round trips per hop and batch, the floor of this
//   machine's loopback Redis for a three-hop step.
// - Protocol ring: the event path's own streams and groups with no content
//   and no work: N simulator threads each reading the shared command stream
//   through a group of its own (so each sees every command), a skill hop,
//   and a manager hop that reads the halves and the skill results and
//   appends a command and a combined step per result; pipelined as above.
//   The floor of the event path's protocol on this machine.
// - Event path: N stream simulator nodes, a skill node and the episode
//   manager in this process, on the balance task, with training out of reach
//   so only steps are measured. The step rate is counted from the step
//   commands' entry ids, and the same ids give where a step's time goes:
//   simulator half -> skill result (skill node), skill result -> step
//   command (episode manager), step command -> next half (simulator node).
//
// The CPU time of each ring's hops (their threads' own clocks) and of the
// event path's nodes (this process) over the window is printed per lap or
// step beside the server's: the protocol ring's Redis + hops is the
// protocol's CPU floor per step. Each node's loop thread (the episode
// manager's, the skill node's, the simulator nodes' together) is timed on
// its own clock too, beside the protocol ring's matching hops: its share of
// the nodes' CPU, which the other nodes' work in the same process does not
// blur.
//
// The V2 example's own run (--run alone, or after the 4-simulator count):
// `zorvan train` on examples/balance/v2_trainer.json through the `zorvan`
// binary beside this program, as a user runs it (its private Redis, the
// configuration copied so that checkpoints and node logs lie in this run's
// folder). After --warmup cycles, utime + stime (/proc/<pid>/stat) of the
// runner and every process below it (simulator nodes, skill node, episode
// manager, the private redis-server) is sampled at the runner's line of the
// first and of the last cycle of a window of --window cycles, and divided by
// the samples those cycles counted ("Samples: T of C counted"): every step
// the simulators made in that time reached the manager and was counted, the
// steps of episodes a cycle dropped included. Its memory at the window's
// end: VmRSS per process, Pss (smaps_rollup) for the run's total, since its
// libtorch processes share their library pages.
//
// Redis commands per step (or lap) are the server's own count: the deltas of
// INFO commandstats over the measured window, per command (XREADGROUP, XACK,
// XADD, the rest together, then every command by name with its time),
// divided by the steps in that window. The episode
// manager's own share (the commands and round trips its run loop sent) is
// printed beside it. So is the server's own time per step: the microseconds
// its commands took (INFO commandstats) and the CPU time of its process
// (INFO cpu, which also holds its socket work), with the share of one core
// that makes at the measured rate; near 100% the single-threaded server is
// what bounds the rate.
//
// With --loaded every simulator count (and the V2 example's run) is measured
// twice: quiet, then with a busy process on every CPU this program may run
// on (each CPU shared 2:1; the processes are started by fork and stopped by
// their pids), on servers and in folders of their own. The goals are printed
// for each window, and the loaded CPU per step beside the quiet one: a node
// that spins or yields waiting on a thread that is not running spends its
// CPU there, and shows as a loaded figure well above the quiet one.
//
// With --delayproxy PATH the event path runs instead with every node and
// the episode manager reaching Redis through a delaying TCP proxy (a python3
// script given by its path, `PATH LISTEN_PORT TARGET_PORT DELAY_MS`): two
// proxies, one with no delay and one with --delay-ms, each its own child
// process. A PING through each gives the round trip the delay adds, and the
// steps per second through each give how much of its rate the event path
// keeps across machines. The proxy costs time of its own, so the delayed rate
// is compared with the rate through the proxy without delay, never with a
// direct connection. A simulator's step through the delaying proxy (the
// simulators over the steps per second), in PING round trips through it,
// has its goal line against the three hops' floor: at most 3.5.
//
// Usage: bench_v2_step [--sims 1,4,8] [--seconds S] [--loaded] [--warmup N] [--window N] [--zorvan PATH]
//        (S default 5: each window; every simulator count measures four)
//        bench_v2_step --run [--warmup 3] [--window 8] [--zorvan PATH]
//        bench_v2_step --delayproxy PATH [--delay-ms 0.25] [--sims 4] [--seconds S]
#include <hiredis/hiredis.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "cpu_load.h"
#include "source_root.h"
#include "log_tail.h"
#include "proc_stats.h"
#include "zorvan_core/agent.h"
#include "zorvan_core/events/event_message.h"
#include "zorvan_core/events/redis_process.h"
#include "zorvan_core/events/stream_client.h"
#include "zorvan_core/json.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/network/child_process.h"
#include "zorvan_rl/threading.h"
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

// --- a bare hiredis connection: pipelining and INFO ---------------------------

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// One connection for what StreamClient does not offer: commands queued and
// sent together (redisAppendCommandArgv, then one redisGetReply per
// command), and commands of any name.
class RawRedis {
 public:
  explicit RawRedis(const std::string& url) {
    const ev::RedisUrl u = ev::RedisUrl::parse(url);
    const timeval connect_timeout{2, 0};
    context_ = redisConnectWithTimeout(u.host.c_str(), u.port, connect_timeout);
    if (!context_ || context_->err) {
      const std::string why = context_ ? context_->errstr : "out of memory";
      if (context_) redisFree(context_);
      throw std::runtime_error("cannot connect to " + u.masked() + ": " + why);
    }
    const timeval command_timeout{5, 0};  // longer than any BLOCK below
    redisSetTimeout(context_, command_timeout);
  }
  ~RawRedis() { redisFree(context_); }
  RawRedis(const RawRedis&) = delete;
  RawRedis& operator=(const RawRedis&) = delete;

  // Queues a command; nothing is sent until the next get_reply.
  void append(const std::vector<std::string>& argv) {
    argv_.clear();
    lengths_.clear();
    for (const auto& a : argv) argv_.push_back(a.data()), lengths_.push_back(a.size());
    if (redisAppendCommandArgv(context_, static_cast<int>(argv.size()), argv_.data(), lengths_.data()) != REDIS_OK)
      throw std::runtime_error(std::string("redis: ") + context_->errstr);
  }
  // The next reply in order (sending whatever is queued first).
  Reply get_reply() {
    void* raw = nullptr;
    if (redisGetReply(context_, &raw) != REDIS_OK || !raw)
      throw std::runtime_error(std::string("redis: ") + context_->errstr);
    Reply reply(static_cast<redisReply*>(raw));
    if (reply->type == REDIS_REPLY_ERROR) throw std::runtime_error("redis: " + std::string(reply->str, reply->len));
    return reply;
  }
  Reply command(const std::vector<std::string>& argv) {
    append(argv);
    return get_reply();
  }

 private:
  redisContext* context_ = nullptr;
  std::vector<const char*> argv_;
  std::vector<size_t> lengths_;
};

// --- commands per step, as the server counts them ----------------------------

// Commands by name, and the server's own time: the microseconds its
// commands took ("usec" of INFO commandstats) and the CPU time of its
// process (INFO cpu, user + system), which also holds the socket work.
struct CommandCounts {
  double xreadgroup = 0, xack = 0, xadd = 0, other = 0;
  double xreadgroup_us = 0, command_us = 0, cpu_us = 0;
  // Every command by name ("xadd", "client|unblock", …): calls and microseconds.
  std::map<std::string, std::pair<double, double>> by_name;
  double total() const { return xreadgroup + xack + xadd + other; }
  CommandCounts per(double steps) const {
    if (steps <= 0) return {};
    CommandCounts c{xreadgroup / steps,    xack / steps,       xadd / steps,  other / steps,
                    xreadgroup_us / steps, command_us / steps, cpu_us / steps, {}};
    for (const auto& [name, n] : by_name) c.by_name[name] = {n.first / steps, n.second / steps};
    return c;
  }
};

struct ServerTimes {
  std::map<std::string, std::pair<int64_t, int64_t>> commands;  // name -> (calls, usec)
  double cpu_seconds = 0;
};

// Calls and microseconds per command name since the server started
// ("cmdstat_<name>:calls=N,usec=U,…"), and the server's CPU seconds.
ServerTimes server_times(RawRedis& redis) {
  ServerTimes times;
  const Reply stats = redis.command({"INFO", "commandstats"});
  std::istringstream in(std::string(stats->str, stats->len));
  std::string line;
  constexpr std::string_view prefix = "cmdstat_";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    const size_t colon = line.find(':');
    const size_t at = line.find("calls=", colon);
    const size_t usec = line.find("usec=", colon);
    if (colon == std::string::npos || at == std::string::npos || usec == std::string::npos) continue;
    times.commands[line.substr(prefix.size(), colon - prefix.size())] = {std::atoll(line.c_str() + at + 6),
                                                                          std::atoll(line.c_str() + usec + 5)};
  }
  const Reply cpu = redis.command({"INFO", "cpu"});
  std::istringstream cpu_in(std::string(cpu->str, cpu->len));
  while (std::getline(cpu_in, line))
    for (const char* key : {"used_cpu_user:", "used_cpu_sys:"})
      if (line.rfind(key, 0) == 0) times.cpu_seconds += std::atof(line.c_str() + std::strlen(key));
  return times;
}

// Snapshots of the server's command counts around a measured window.
class CommandMeter {
 public:
  explicit CommandMeter(const std::string& url) : redis_(url) {}
  void start() { before_ = server_times(redis_); }
  // The commands since start(), without the two INFOs that start() sent.
  CommandCounts stop() {
    const ServerTimes after = server_times(redis_);
    CommandCounts c;
    for (const auto& [name, counts] : after.commands) {
      const auto it = before_.commands.find(name);
      const auto [calls_before, usec_before] = it == before_.commands.end() ? std::pair<int64_t, int64_t>{0, 0}
                                                                              : it->second;
      auto delta = static_cast<double>(counts.first - calls_before);
      const auto usec = static_cast<double>(counts.second - usec_before);
      if (name == "info") delta -= 2;
      if (name == "xreadgroup") {
        c.xreadgroup += delta;
        c.xreadgroup_us += usec;
      } else if (name == "xack") {
        c.xack += delta;
      } else if (name == "xadd") {
        c.xadd += delta;
      } else {
        c.other += delta;
      }
      if (name != "info") c.command_us += usec;
      if (name != "info" && delta > 0) c.by_name[name] = {delta, usec};
    }
    c.cpu_us = (after.cpu_seconds - before_.cpu_seconds) * 1e6;
    return c;
  }

 private:
  RawRedis redis_;
  ServerTimes before_;
};

// --- the rings -------------------------------------------------------------------

struct RingReport {
  double laps_per_second = 0;
  CommandCounts per_lap;
  double client_cpu_us = 0;  // per lap: the CPU time of the hops' own threads
  std::vector<double> hop_cpu_us;  // per lap: each hop's thread, in the order of the hops
};

// CPU microseconds the threads have used so far, together (each thread's
// own clock, read from this one).
double threads_cpu_us(std::vector<std::thread>& threads) {
  double us = 0;
  for (auto& t : threads) {
    clockid_t clock{};
    timespec ts{};
    if (pthread_getcpuclockid(t.native_handle(), &clock) == 0 && clock_gettime(clock, &ts) == 0)
      us += static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
  }
  return us;
}

double thread_cpu_us(std::thread& thread) {
  clockid_t clock{};
  timespec ts{};
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// A node's loop thread, on its own clock.
double loop_cpu_us(const ev::EventBase& node) {
  return std::chrono::duration<double, std::micro>(node.loop_thread_cpu_time()).count();
}

// CPU microseconds of this whole process so far (every thread, ended ones
// included).
double process_cpu_us() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// After a warm-up, the laps counted over `seconds`, the server's counts and
// the hops' CPU time of the same window; then stops and joins the hops.
RingReport measure_laps(const std::string& url, double seconds, std::atomic<bool>& stop,
                        const std::atomic<int64_t>& laps, std::vector<std::thread>& hops) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm-up
  CommandMeter meter(url);
  meter.start();
  std::vector<double> start_hop_cpu;
  for (auto& h : hops) start_hop_cpu.push_back(thread_cpu_us(h));
  const double start_cpu = threads_cpu_us(hops);
  const int64_t start_laps = laps.load();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto lap_count = static_cast<double>(laps.load() - start_laps);
  const double elapsed = seconds_since(start);
  const double client_cpu = threads_cpu_us(hops) - start_cpu;
  std::vector<double> hop_cpu;
  for (size_t i = 0; i < hops.size(); ++i)
    hop_cpu.push_back(lap_count > 0 ? (thread_cpu_us(hops[i]) - start_hop_cpu[i]) / lap_count : 0);
  const CommandCounts commands = meter.stop();
  stop = true;
  for (auto& h : hops) h.join();
  return {lap_count / elapsed, commands.per(lap_count), lap_count > 0 ? client_cpu / lap_count : 0, hop_cpu};
}

// Runs `hop(i, stop, laps)` on three threads, one per stream of a ring whose
// first stream gets `tokens` entries, and measures laps (passes through the
// first hop) over `seconds` after a warm-up.
template <typename Hop>
RingReport run_ring(const std::string& url, const std::vector<std::string>& ring, int tokens, double seconds,
                    const Hop& hop) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> laps{0};
  {
    ev::StreamClient setup(ev::RedisUrl::parse(url));
    for (const auto& s : ring) setup.create_group(s, "ring");
  }
  std::vector<std::thread> hops;
  for (size_t i = 0; i < ring.size(); ++i) hops.emplace_back([&, i] { hop(i, stop, laps); });
  ev::StreamClient starter(ev::RedisUrl::parse(url));
  for (int t = 0; t < tokens; ++t) starter.add(ring[0], {{"data", "{\"token\": " + std::to_string(t) + "}"}});
  return measure_laps(url, seconds, stop, laps, hops);
}

// Each hop: XREADGROUP BLOCK, then XACK and XADD entry by entry.
RingReport bare_ring_rate(const std::string& url, int tokens, double seconds) {
  const std::vector<std::string> ring{"ring.a", "ring.b", "ring.c"};
  return run_ring(url, ring, tokens, seconds, [&](size_t i, std::atomic<bool>& stop, std::atomic<int64_t>& laps) {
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

// The entries of one stream of an XREADGROUP reply ([name, entries]):
// (id, "data" value).
std::vector<std::pair<std::string, std::string>> stream_entries(const redisReply& stream) {
  std::vector<std::pair<std::string, std::string>> out;
  if (stream.type != REDIS_REPLY_ARRAY || stream.elements < 2) return out;
  const redisReply* entries = stream.element[1];
  for (size_t i = 0; i < entries->elements; ++i) {
    const redisReply* entry = entries->element[i];
    if (entry->type != REDIS_REPLY_ARRAY || entry->elements < 2) continue;
    std::string data = "{}";
    const redisReply* fields = entry->element[1];
    for (size_t f = 0; f + 1 < fields->elements; f += 2)
      if (std::string_view(fields->element[f]->str, fields->element[f]->len) == "data")
        data.assign(fields->element[f + 1]->str, fields->element[f + 1]->len);
    out.emplace_back(std::string(entry->element[0]->str, entry->element[0]->len), std::move(data));
  }
  return out;
}

// The entries of an XREADGROUP reply for one stream.
std::vector<std::pair<std::string, std::string>> read_reply_entries(const redisReply& reply) {
  if (reply.type != REDIS_REPLY_ARRAY || reply.elements == 0) return {};  // nil: the BLOCK ran out
  return stream_entries(*reply.element[0]);
}

// Each hop: one XREADGROUP COUNT/BLOCK for a batch, then the batch's XACK
// and its XADDs pipelined: two round trips per batch.
RingReport pipelined_ring_rate(const std::string& url, int tokens, double seconds) {
  const std::vector<std::string> ring{"pipe.a", "pipe.b", "pipe.c"};
  return run_ring(url, ring, tokens, seconds, [&](size_t i, std::atomic<bool>& stop, std::atomic<int64_t>& laps) {
    RawRedis redis(url);
    const std::string& next = ring[(i + 1) % ring.size()];
    const std::vector<std::string> read{"XREADGROUP", "GROUP", "ring", "hop", "COUNT", "256",
                                        "BLOCK",      "100",   "STREAMS", ring[i], ">"};
    std::vector<std::string> ack;
    std::vector<std::string> add{"XADD", next, "*", "data", ""};
    while (!stop.load()) {
      const auto batch = read_reply_entries(*redis.command(read));
      if (batch.empty()) continue;
      ack.assign({"XACK", ring[i], "ring"});
      for (const auto& [id, data] : batch) ack.push_back(id);
      redis.append(ack);
      for (const auto& [id, data] : batch) {
        add.back() = data;
        redis.append(add);
      }
      for (size_t r = 0; r < batch.size() + 1; ++r) redis.get_reply();
      if (i == 0) laps.fetch_add(static_cast<int64_t>(batch.size()));
    }
  });
}

// The entries of an XREADGROUP reply per stream: (stream, [(id, "data")]).
std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> read_reply_streams(
    const redisReply& reply) {
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> out;
  if (reply.type != REDIS_REPLY_ARRAY) return out;  // nil: the BLOCK ran out
  for (size_t s = 0; s < reply.elements; ++s) {
    const redisReply* stream = reply.element[s];
    if (stream->type != REDIS_REPLY_ARRAY || stream->elements < 2) continue;
    out.emplace_back(std::string(stream->element[0]->str, stream->element[0]->len), stream_entries(*stream));
  }
  return out;
}

// The event path's streams and groups with no content and no work: N
// simulator threads, each with a group of its own on the shared command
// stream (so each sees every command and takes the one naming it), a skill
// hop reading the halves, and a manager hop reading the halves and the skill
// results in one group read and appending, per result, the simulator's
// command and a combined step (to a stream nobody reads). Every hop reads a
// batch and sends its XACKs and XADDs pipelined, as the pipelined ring does.
// It is the floor of the event path's protocol on this machine; the event
// path's own work (JSON, the skill's policy, the manager's records) comes on
// top.
RingReport protocol_ring_rate(const std::string& url, int sims, double seconds) {
  const std::string cmd = "proto.cmd", half = "proto.half", act = "proto.act", episodes = "proto.episodes";
  {
    ev::StreamClient setup(ev::RedisUrl::parse(url));
    for (int k = 0; k < sims; ++k) setup.create_group(cmd, "sim-" + std::to_string(k));
    setup.create_group(half, "skill");
    setup.create_group(half, "mgr");
    setup.create_group(act, "mgr");
  }
  std::atomic<bool> stop{false};
  std::atomic<int64_t> laps{0};
  std::vector<std::thread> hops;
  for (int k = 0; k < sims; ++k)
    hops.emplace_back([&, k] {
      RawRedis redis(url);
      const std::string me = std::to_string(k), group = "sim-" + me;
      const std::vector<std::string> read{"XREADGROUP", "GROUP", group, "c", "COUNT", "256",
                                          "BLOCK",      "100",   "STREAMS", cmd, ">"};
      std::vector<std::string> ack{"XACK", cmd, group};
      const std::vector<std::string> add{"XADD", half, "*", "data", me};
      while (!stop.load()) {
        int own = 0;
        for (const auto& [id, data] : read_reply_entries(*redis.command(read))) {
          ack.push_back(id);
          own += data == me;
        }
        if (own == 0 && ack.size() < 3 + 256) continue;  // others' commands: acknowledged with the next answer
        for (int i = 0; i < own; ++i) redis.append(add);
        redis.append(ack);
        for (int r = 0; r < own + 1; ++r) redis.get_reply();
        ack.resize(3);
      }
    });
  hops.emplace_back([&] {
    RawRedis redis(url);
    const std::vector<std::string> read{"XREADGROUP", "GROUP", "skill", "c", "COUNT", "256",
                                        "BLOCK",      "100",   "STREAMS", half, ">"};
    std::vector<std::string> ack;
    std::vector<std::string> add{"XADD", act, "*", "data", ""};
    while (!stop.load()) {
      const auto batch = read_reply_entries(*redis.command(read));
      if (batch.empty()) continue;
      ack.assign({"XACK", half, "skill"});
      for (const auto& [id, data] : batch) {
        ack.push_back(id);
        add.back() = data;
        redis.append(add);
      }
      redis.append(ack);
      for (size_t r = 0; r < batch.size() + 1; ++r) redis.get_reply();
    }
  });
  hops.emplace_back([&] {
    RawRedis redis(url);
    const std::vector<std::string> read{"XREADGROUP", "GROUP", "mgr", "c",  "COUNT", "256", "BLOCK",
                                        "100",        "STREAMS", half, act, ">",     ">"};
    std::vector<std::string> command{"XADD", cmd, "*", "data", ""}, combined{"XADD", episodes, "*", "data", ""};
    std::vector<std::string> ack;
    while (!stop.load()) {
      size_t sent = 0;
      int64_t results = 0;
      for (const auto& [stream, entries] : read_reply_streams(*redis.command(read))) {
        if (entries.empty()) continue;
        ack.assign({"XACK", stream, "mgr"});
        for (const auto& [id, data] : entries) {
          ack.push_back(id);
          if (stream != act) continue;
          command.back() = data;
          combined.back() = data;
          redis.append(command);
          redis.append(combined);
          sent += 2;
          ++results;
        }
        redis.append(ack);
        ++sent;
      }
      for (size_t r = 0; r < sent; ++r) redis.get_reply();
      laps.fetch_add(results);
    }
  });
  ev::StreamClient starter(ev::RedisUrl::parse(url));
  for (int k = 0; k < sims; ++k) starter.add(cmd, {{"data", std::to_string(k)}});
  return measure_laps(url, seconds, stop, laps, hops);
}

// --- the event path ----------------------------------------------------------------

struct PathReport {
  double steps_per_second = 0;
  double skill_ms = 0, manager_ms = 0, sim_ms = 0;
  int64_t steps = 0;
  CommandCounts per_step;
  // The episode manager's own share: commands and round trips per step.
  double manager_commands = 0, manager_round_trips = 0;
  double nodes_cpu_us = 0;  // per step: this process's CPU, where every node runs
  double manager_cpu_us = 0;  // per step: the episode manager's loop thread alone
  double skill_cpu_us = 0;    // per step: the skill node's loop thread alone
  double sims_cpu_us = 0;     // per step: the simulator nodes' loop threads together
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

using zorvan_bench::source_root;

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
  CommandMeter meter(url);
  meter.start();
  const int64_t from = wall_ms();
  const int64_t manager_commands = rollhouse.loop_commands(), manager_trips = rollhouse.loop_round_trips();
  const double start_cpu = process_cpu_us();
  const double start_manager_cpu = thread_cpu_us(loop);
  const auto sims_loop_cpu_us = [&] {
    double us = 0;
    for (const auto& n : sim_nodes) us += loop_cpu_us(*n);
    return us;
  };
  const double start_skill_cpu = loop_cpu_us(*skill), start_sims_cpu = sims_loop_cpu_us();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double nodes_cpu = process_cpu_us() - start_cpu;
  const double manager_cpu = thread_cpu_us(loop) - start_manager_cpu;
  const double skill_cpu = loop_cpu_us(*skill) - start_skill_cpu, sims_cpu = sims_loop_cpu_us() - start_sims_cpu;
  const int64_t to = wall_ms();
  const int64_t manager_commands_sent = rollhouse.loop_commands() - manager_commands;
  const int64_t manager_trips_made = rollhouse.loop_round_trips() - manager_trips;
  const CommandCounts commands = meter.stop();
  rollhouse.request_halt();
  loop.join();
  skill->stop();
  for (auto& n : sim_nodes) n->stop();
  ev::StreamClient client(ev::RedisUrl::parse(url));
  PathReport report = analyse(client, from, to);
  report.per_step = commands.per(static_cast<double>(report.steps));
  if (report.steps > 0) {
    report.manager_commands = static_cast<double>(manager_commands_sent) / static_cast<double>(report.steps);
    report.manager_round_trips = static_cast<double>(manager_trips_made) / static_cast<double>(report.steps);
    report.nodes_cpu_us = nodes_cpu / static_cast<double>(report.steps);
    report.manager_cpu_us = manager_cpu / static_cast<double>(report.steps);
    report.skill_cpu_us = skill_cpu / static_cast<double>(report.steps);
    report.sims_cpu_us = sims_cpu / static_cast<double>(report.steps);
  }
  return report;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

// --- through a delaying proxy -------------------------------------------------------

// The delaying proxy as a child process on a free loopback port, forwarding
// to Redis at `target_port`; stopped by its pid when it goes out of scope
// (and by the kernel should this process die first).
class DelayProxy {
 public:
  DelayProxy(const fs::path& script, int target_port, double delay_ms, const fs::path& log_file) {
    char delay[32];
    std::snprintf(delay, sizeof delay, "%g", delay_ms);
    // Another process may take the free port before the proxy binds it: a
    // few fresh ports are tried.
    for (int attempt = 0; attempt < 3 && !process_; ++attempt) {
      port_ = zorvan_core::network::pick_free_port();
      zorvan_core::network::SpawnOptions spawn;
      spawn.own_process_group = true;  // a Ctrl-C reaches this process, which stops the proxy
      spawn.log_file = log_file.string();
      spawn.die_with_parent = true;
      auto child = std::make_unique<zorvan_core::network::ChildProcess>(
          std::vector<std::string>{"python3", script.string(), std::to_string(port_), std::to_string(target_port),
                                   delay},
          spawn);
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (child->poll() && !ev::loopback_port_open(port_) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (child->poll() && ev::loopback_port_open(port_)) process_ = std::move(child);
    }
    if (!process_)
      throw std::runtime_error("the proxy " + script.string() + " (delay " + delay +
                               " ms) did not come up; its output ends:\n" +
                               zorvan_bench::LogTail(log_file).last_lines(10));
  }
  ~DelayProxy() { process_->stop(); }
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  std::unique_ptr<zorvan_core::network::ChildProcess> process_;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// The median PING round trip to `url`, in milliseconds, on an idle connection.
double ping_ms(const std::string& url) {
  RawRedis redis(url);
  for (int i = 0; i < 10; ++i) redis.command({"PING"});  // the connection settles
  std::vector<double> ms;
  for (int i = 0; i < 200; ++i) {
    const auto t = Clock::now();
    redis.command({"PING"});
    ms.push_back(seconds_since(t) * 1000.0);
  }
  return median(std::move(ms));
}

struct ProxyReport {
  int sims = 0;
  PathReport plain, delayed;  // through the proxy without delay and with it
  double round_trips = 0;     // a simulator's step through the delaying proxy, in its measured round trips
};

struct ProxySetup {
  fs::path script;
  double delay_ms = 0.25;
};

void print_path(const char* through, const PathReport& p, int sims) {
  std::printf("through %s: %.0f steps/s (%.1f per simulator), %lld steps measured\n", through, p.steps_per_second,
              p.steps_per_second / sims, static_cast<long long>(p.steps));
  std::printf("  per step: skill node %.2f ms, episode manager %.2f ms, simulator node %.2f ms\n", p.skill_ms,
              p.manager_ms, p.sim_ms);
}

std::string delay_name(double delay_ms) {
  char text[48];
  std::snprintf(text, sizeof text, "%g ms", delay_ms);
  return text;
}

// The event path for each simulator count through both proxies, each run on
// a fresh server behind them; each count is printed as it is measured.
void run_through_proxy(const ProxySetup& setup, const std::vector<int>& sims, double seconds, const fs::path& root,
                       std::vector<ProxyReport>& reports) {
  std::printf("bench_v2_step: the event path through %s with 0 ms and %g ms, windows of %.0f s\n",
              setup.script.c_str(), setup.delay_ms, seconds);
  ev::RedisProcessOptions redis_options;
  redis_options.dir = (root / "redis").string();
  ev::RedisProcess redis(redis_options);
  const std::string delayed = delay_name(setup.delay_ms);
  DelayProxy plain(setup.script, redis.port(), 0.0, root / "proxy-0ms.log");
  DelayProxy slow(setup.script, redis.port(), setup.delay_ms, root / "proxy-delayed.log");

  const double plain_ping = ping_ms(plain.url()), delayed_ping = ping_ms(slow.url());
  const double added = delayed_ping - plain_ping;
  std::printf("PING round trip through the proxy: %.3f ms with 0 ms, %.3f ms with %s: %.3f ms added\n", plain_ping,
              delayed_ping, delayed.c_str(), added);
  std::fflush(stdout);

  for (int n : sims) {
    ProxyReport r;
    r.sims = n;
    const fs::path dir = root / ("sims-" + std::to_string(n));
    fs::create_directories(dir / "0ms");
    fs::create_directories(dir / "delayed");
    redis.restart();  // nothing of an earlier run left behind
    r.plain = event_path_rate(plain.url(), n, seconds, dir / "0ms");
    redis.restart();
    r.delayed = event_path_rate(slow.url(), n, seconds, dir / "delayed");
    std::printf("\n--- %d simulator(s), event path through the proxy\n", n);
    print_path("0 ms", r.plain, n);
    print_path(delayed.c_str(), r.delayed, n);
    // The time of a simulator's step, in round trips through the delaying
    // proxy: how many it waits on one after another, at most.
    const double step_ms = r.delayed.steps_per_second > 0 ? 1000.0 * n / r.delayed.steps_per_second : 0;
    r.round_trips = ratio(step_ms, delayed_ping);
    std::printf("  %s / 0 ms: %.2fx; through %s a simulator's step takes %.2f ms, %.1f round trips of %.3f ms\n",
                delayed.c_str(), ratio(r.delayed.steps_per_second, r.plain.steps_per_second), delayed.c_str(), step_ms,
                r.round_trips, delayed_ping);
    // A step waits on three hops one after another, each at least one
    // round trip: n simulators make at most n / (3 round trips) steps/s.
    const double ceiling = delayed_ping > 0 ? 1000.0 * n / (3.0 * delayed_ping) : 0;
    std::printf("  at three round trips a step, %d simulator(s) make at most %.0f steps/s through %s: %.2fx the rate "
                "at 0 ms\n",
                n, ceiling, delayed.c_str(), ratio(ceiling, r.plain.steps_per_second));
    std::fflush(stdout);
    reports.push_back(r);
  }
}

void print_proxy_goals(const std::vector<ProxyReport>& reports, double delay_ms) {
  std::printf("\n--- goals\n");
  for (const auto& r : reports) {
    if (r.sims != 4) continue;
    const double x = ratio(r.delayed.steps_per_second, r.plain.steps_per_second);
    const std::string what = "event path with 4 simulators through the proxy, " + delay_name(delay_ms) + " / 0 ms";
    zorvan_bench::print_goal(what.c_str(), x, r.plain.steps > 0 && x >= 0.5, ">= 0.5x");
  }
  // Three hops one after another make a step: three round trips is the floor.
  for (const auto& r : reports) {
    const std::string what = "a simulator's step through the proxy with " + delay_name(delay_ms) + ", " +
                             std::to_string(r.sims) + " simulator(s), in measured round trips";
    zorvan_bench::print_goal_figure(what.c_str(), r.round_trips, "", r.delayed.steps > 0 && r.round_trips <= 3.5,
                                    "<= 3.5");
  }
}

// --- a real run of the V2 example ------------------------------------------------

struct RealRunSetup {
  fs::path zorvan;     // the binary the run goes through
  int warmup = 3;      // cycles before the window
  int window = 8;      // cycles measured
};

// One process of the run: its CPU time over the window and its memory at
// the window's end.
struct RunProcess {
  pid_t pid = 0;
  std::string role;
  double cpu_us = 0;  // over the window
  bool whole_window = true;  // false: it started during the window
  zorvan_bench::ProcessMemory memory;
};

struct RealRunReport {
  int sims = 0;
  int64_t steps = 0;  // samples the window's cycles counted
  bool steps_counted = true;  // false: the cycles' lines gave only the samples trained
  double seconds = 0;
  std::vector<RunProcess> processes;
  std::vector<std::string> gone;  // processes that ended during the window
  double cpu_per_step(const RunProcess& p) const { return steps > 0 ? p.cpu_us / static_cast<double>(steps) : 0; }
  double total_cpu_per_step() const {
    double us = 0;
    for (const auto& p : processes) us += cpu_per_step(p);
    return us;
  }
  uint64_t total_pss() const {
    uint64_t bytes = 0;
    for (const auto& p : processes) bytes += p.memory.pss.value_or(p.memory.rss);
    return bytes;
  }
  bool pss_everywhere() const {
    return std::all_of(processes.begin(), processes.end(),
                       [](const RunProcess& p) { return p.memory.pss.has_value(); });
  }
};

// The runner's cycle line "V2 training cycle n/N: … | Samples: T of C
// counted, …": n and C (T when the manager reported no counts).
struct RunCycle {
  int64_t cycle = 0;
  int64_t samples = 0;
  bool counted = false;
};

std::optional<RunCycle> run_cycle(const std::string& line) {
  constexpr std::string_view head = "V2 training cycle ", samples = "| Samples: ", of = " of ";
  const size_t h = line.find(head), s = line.find(samples);
  if (h == std::string::npos || s == std::string::npos) return std::nullopt;
  RunCycle c;
  const char* text = line.c_str() + h + head.size();
  char* end = nullptr;
  c.cycle = std::strtoll(text, &end, 10);
  if (end == text) return std::nullopt;
  text = line.c_str() + s + samples.size();
  // A cycle that trained nothing shows "?" for its trained samples.
  if (*text == '?') {
    end = const_cast<char*>(text) + 1;
  } else {
    c.samples = std::strtoll(text, &end, 10);
    if (end == text) return std::nullopt;
  }
  if (std::string_view(end).substr(0, of.size()) == of) {
    const char* counted = end + of.size();
    const int64_t n = std::strtoll(counted, &end, 10);
    if (end != counted && std::string_view(end).substr(0, 8) == " counted") c.samples = n, c.counted = true;
  }
  return c;
}

// CPU ticks and role of every process of the run.
std::map<pid_t, std::pair<int64_t, std::string>> cpu_snapshot(pid_t runner) {
  std::map<pid_t, std::pair<int64_t, std::string>> ticks;
  for (const pid_t pid : zorvan_bench::process_tree(runner))
    if (const auto t = zorvan_bench::cpu_ticks(pid)) ticks[pid] = {*t, zorvan_bench::run_role(pid)};
  return ticks;
}

// Writes the example's configuration with its checkpoint folder (policies
// and node logs) under `dir`, running `cycles` cycles; its simulator count.
int write_run_config(const fs::path& example, const fs::path& dir, int64_t cycles, const fs::path& config) {
  std::ifstream in(example, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  Value c = zorvan_core::json_loads(text.str());
  Value& v2 = c["target"]["v2"];
  v2["checkpoint_dir"] = (dir / "checkpoints").string();
  v2["desired_training_cycles"] = cycles;
  std::ofstream(config) << zorvan_core::json_dumps(c);
  return v2.get("num_sims").is_int() ? static_cast<int>(v2.get("num_sims").as_int()) : 1;
}

// The V2 example run through `zorvan train` as a user runs it (its private
// Redis, the configuration copied so that its checkpoints and logs lie in
// `root`). After the warm-up cycles, the CPU time of every process of the
// run (the runner, everything below it: nodes and redis-server) is sampled
// at the runner's line of the window's first and last cycle; the steps are
// the samples the window's cycles counted: every environment step a
// simulator made and the manager received between the two lines, those of
// episodes a cycle dropped included. The run is then stopped by its pid.
RealRunReport real_run(const RealRunSetup& setup, const fs::path& root) {
  const fs::path dir = root / "real-run";
  fs::create_directories(dir);
  const fs::path config = dir / "v2_trainer.json", log_file = dir / "train.log";
  RealRunReport r;
  r.sims = write_run_config(source_root() / "examples/balance/v2_trainer.json", dir,
                            setup.warmup + setup.window + 2, config);
  const std::vector<std::string> args{setup.zorvan.string(),
                                      "train",
                                      "--agent",
                                      (source_root() / "examples/balance/balance_agent.json").string(),
                                      "--config",
                                      config.string(),
                                      "--workdir",
                                      (dir / "work").string()};
  zorvan_core::network::SpawnOptions spawn;
  spawn.own_process_group = true;  // a Ctrl-C reaches this process, which stops the run
  spawn.log_file = log_file.string();
  spawn.die_with_parent = true;
  // This program quiets its own log; the run logs as it does for a user
  // (its cycle lines are info lines).
  spawn.env = {{"ZORVAN_LOG_LEVEL", "info"}};
  zorvan_core::network::ChildProcess child(args, spawn);
  zorvan_bench::LogTail tail(log_file);
  const auto deadline = Clock::now() + std::chrono::minutes(10);
  std::map<pid_t, std::pair<int64_t, std::string>> before;
  Clock::time_point window_start;
  const int last = setup.warmup + setup.window;
  bool done = false;
  while (!done) {
    if (!child.poll() || Clock::now() > deadline) {
      const bool ended = !child.poll();
      child.stop(std::chrono::seconds(30));
      throw std::runtime_error(std::string("the V2 run ") + (ended ? "ended" : "took over 10 minutes") +
                               " before cycle " + std::to_string(last) + "; its output ends:\n" +
                               zorvan_bench::LogTail(log_file).last_lines(15));
    }
    for (const auto& line : tail.new_lines()) {
      const auto c = run_cycle(line);
      if (!c) continue;
      if (c->cycle == setup.warmup) {
        before = cpu_snapshot(child.pid());
        window_start = Clock::now();
      } else if (c->cycle > setup.warmup && c->cycle <= last && !before.empty()) {
        r.steps += c->samples;
        r.steps_counted = r.steps_counted && c->counted;
      }
      if (c->cycle == last && !before.empty()) {
        r.seconds = seconds_since(window_start);
        for (const pid_t pid : zorvan_bench::process_tree(child.pid())) {  // the runner first
          const auto ticks = zorvan_bench::cpu_ticks(pid);
          if (!ticks) continue;
          RunProcess p;
          p.pid = pid;
          p.role = zorvan_bench::run_role(pid);
          const auto b = before.find(pid);
          p.whole_window = b != before.end();
          p.cpu_us = zorvan_bench::ticks_to_us(*ticks - (p.whole_window ? b->second.first : 0));
          p.memory = zorvan_bench::process_memory(pid).value_or(zorvan_bench::ProcessMemory{});
          r.processes.push_back(std::move(p));
        }
        for (const auto& [pid, was] : before)
          if (std::none_of(r.processes.begin(), r.processes.end(), [&](const RunProcess& p) { return p.pid == pid; }))
            r.gone.push_back(was.second + " (pid " + std::to_string(pid) + ")");
        done = true;
        break;
      }
    }
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  child.stop(std::chrono::seconds(30));  // SIGTERM: the runner stops its nodes and its Redis
  return r;
}

void print_real_run(const RealRunReport& r, const RealRunSetup& setup) {
  std::printf("\n--- the V2 example through %s (%d simulators, its private Redis), cycles %d to %d\n",
              setup.zorvan.c_str(), r.sims, setup.warmup + 1, setup.warmup + setup.window);
  std::printf("%lld steps (the samples those cycles %s) in %.1f s: %.0f steps/s\n", static_cast<long long>(r.steps),
              r.steps_counted ? "counted" : "trained", r.seconds,
              r.seconds > 0 ? static_cast<double>(r.steps) / r.seconds : 0.0);
  std::printf("%12s %10s %10s  %s\n", "CPU us/step", "VmRSS MiB", "Pss MiB", "process");
  for (const auto& p : r.processes) {
    char pss[32] = "n/a";
    if (p.memory.pss) std::snprintf(pss, sizeof pss, "%.1f", zorvan_bench::to_mib(*p.memory.pss));
    std::printf("%12.1f %10.1f %10s  %s (pid %d)%s\n", r.cpu_per_step(p), zorvan_bench::to_mib(p.memory.rss), pss,
                p.role.c_str(), static_cast<int>(p.pid), p.whole_window ? "" : ", started during the window");
  }
  uint64_t rss = 0;
  for (const auto& p : r.processes) rss += p.memory.rss;
  std::printf("%12.1f %10.1f %10.1f  in all\n", r.total_cpu_per_step(), zorvan_bench::to_mib(rss),
              zorvan_bench::to_mib(r.total_pss()));
  if (!r.gone.empty()) {
    std::printf("  ended during the window, not counted:");
    for (const auto& g : r.gone) std::printf(" %s", g.c_str());
    std::printf("\n");
  }
  std::printf("  (memory at the window's end; the run's total is the sum of Pss: the libtorch pages its processes "
              "share count once, where the sum of VmRSS counts them in every process)\n");
}

void print_real_run_goals(const RealRunReport& r) {
  const bool measured = r.steps > 0 && !r.processes.empty();
  const double cpu = r.total_cpu_per_step();
  const std::string what = "CPU per step of the V2 example's processes together, " + std::to_string(r.sims) +
                           " simulators";
  zorvan_bench::print_goal_figure(what.c_str(), cpu, " us", measured && cpu <= 250.0, "<= 250 us");
  const double total = zorvan_bench::to_mib(r.total_pss());
  const char* which = r.pss_everywhere() ? "Pss" : "Pss, VmRSS where Pss could not be read";
  const std::string memory = std::string("memory of the V2 example's processes together (") + which + ")";
  zorvan_bench::print_goal_figure(memory.c_str(), total, " MiB", measured && total <= 700.0, "<= 700 MiB");
  for (const auto& p : r.processes) {
    if (p.role.rfind("simulator node", 0) != 0) continue;
    const double rss = zorvan_bench::to_mib(p.memory.rss);
    const std::string sim = p.role + " resident (VmRSS)";
    zorvan_bench::print_goal_figure(sim.c_str(), rss, " MiB", rss > 0 && rss <= 40.0, "<= 40 MiB");
  }
}

// --- the run ---------------------------------------------------------------------

struct CountReport {
  int sims = 0;
  RingReport bare, pipelined, protocol;
  PathReport path;
};

// Every figure of one simulator count, on a Redis of its own: no stream,
// group or pending token of an earlier measurement is left to disturb it.
CountReport measure(int sims, double seconds, const fs::path& root) {
  const fs::path dir = root / ("sims-" + std::to_string(sims));
  fs::create_directories(dir);
  ev::RedisProcessOptions redis_options;
  redis_options.dir = dir.string();
  ev::RedisProcess redis(redis_options);
  CountReport r;
  r.sims = sims;
  r.bare = bare_ring_rate(redis.url(), sims, seconds);
  r.pipelined = pipelined_ring_rate(redis.url(), sims, seconds);
  r.protocol = protocol_ring_rate(redis.url(), sims, seconds);
  r.path = event_path_rate(redis.url(), sims, seconds, dir);
  return r;
}

// `c` per step (or lap), at `rate` steps (or laps) per second.
std::string commands_text(const CommandCounts& c, double rate, const char* unit) {
  char text[320];
  std::snprintf(text, sizeof text,
                "%.1f (XREADGROUP %.1f, XACK %.1f, XADD %.1f, other %.1f)\n"
                "  Redis time per %s: %.0f us in commands (XREADGROUP %.0f), %.0f us of CPU (%.0f%% of a core)",
                c.total(), c.xreadgroup, c.xack, c.xadd, c.other, unit, c.command_us, c.xreadgroup_us, c.cpu_us,
                c.cpu_us * rate / 1e4);
  std::string out = text;
  out += "\n  by command (calls, us in commands):";
  for (const auto& [name, n] : c.by_name) {
    std::snprintf(text, sizeof text, " %s %.2f, %.1f us;", name.c_str(), n.first, n.second);
    out += text;
  }
  return out;
}

void print_count(const CountReport& r, const char* window) {
  std::printf("\n--- %d simulator(s) / token(s)%s\n", r.sims, window);
  std::printf("bare ring of 3 hops (XREADGROUP BLOCK, XACK and XADD one by one): %.0f laps/s\n",
              r.bare.laps_per_second);
  std::printf("  Redis commands per lap: %s\n", commands_text(r.bare.per_lap, r.bare.laps_per_second, "lap").c_str());
  std::printf("pipelined ring of 3 hops (XREADGROUP COUNT BLOCK, XACK + XADDs in one round trip): %.0f laps/s\n",
              r.pipelined.laps_per_second);
  std::printf("  Redis commands per lap: %s\n", commands_text(r.pipelined.per_lap, r.pipelined.laps_per_second, "lap").c_str());
  std::printf("protocol ring (the event path's streams and groups, a group per simulator on the command stream, "
              "no content): %.0f laps/s\n",
              r.protocol.laps_per_second);
  std::printf("  Redis commands per lap: %s\n",
              commands_text(r.protocol.per_lap, r.protocol.laps_per_second, "lap").c_str());
  std::printf("  CPU per lap: Redis %.0f us + the hops' threads %.0f us = %.0f us (the protocol's floor per step)\n",
              r.protocol.per_lap.cpu_us, r.protocol.client_cpu_us,
              r.protocol.per_lap.cpu_us + r.protocol.client_cpu_us);
  const auto& hop = r.protocol.hop_cpu_us;
  if (hop.size() == static_cast<size_t>(r.sims) + 2) {
    double sims_us = 0;
    for (int k = 0; k < r.sims; ++k) sims_us += hop[static_cast<size_t>(k)];
    std::printf("  of which the manager hop %.0f us, the skill hop %.0f us and the simulator hops %.0f us (together)\n",
                hop[hop.size() - 1], hop[hop.size() - 2], sims_us);
  }
  std::printf("event path: %.0f steps/s (%.1f per simulator), %lld steps measured\n", r.path.steps_per_second,
              r.path.steps_per_second / r.sims, static_cast<long long>(r.path.steps));
  std::printf("  Redis commands per step: %s\n", commands_text(r.path.per_step, r.path.steps_per_second, "step").c_str());
  std::printf("  of which the episode manager's: %.1f commands in %.1f round trips\n", r.path.manager_commands,
              r.path.manager_round_trips);
  std::printf("  per step: skill node %.2f ms, episode manager %.2f ms, simulator node %.2f ms\n", r.path.skill_ms,
              r.path.manager_ms, r.path.sim_ms);
  std::printf("  CPU per step: Redis %.0f us + the nodes (this process) %.0f us = %.0f us, against the protocol "
              "ring's %.0f us\n",
              r.path.per_step.cpu_us, r.path.nodes_cpu_us, r.path.per_step.cpu_us + r.path.nodes_cpu_us,
              r.protocol.per_lap.cpu_us + r.protocol.client_cpu_us);
  std::printf("  of which the loop threads of the episode manager %.0f us, the skill node %.0f us and the simulator "
              "nodes %.0f us (together); the process's other threads %.0f us\n",
              r.path.manager_cpu_us, r.path.skill_cpu_us, r.path.sims_cpu_us,
              r.path.nodes_cpu_us - r.path.manager_cpu_us - r.path.skill_cpu_us - r.path.sims_cpu_us);
  std::printf("  event path / bare ring: %.2fx, event path / pipelined ring: %.2fx, event path / protocol ring: %.2fx\n",
              ratio(r.path.steps_per_second, r.bare.laps_per_second),
              ratio(r.path.steps_per_second, r.pipelined.laps_per_second),
              ratio(r.path.steps_per_second, r.protocol.laps_per_second));
}

// The event path's CPU per step (Redis + nodes) and the protocol ring's per
// lap (Redis + hops).
double path_cpu(const CountReport& r) { return r.path.per_step.cpu_us + r.path.nodes_cpu_us; }
double ring_cpu(const CountReport& r) { return r.protocol.per_lap.cpu_us + r.protocol.client_cpu_us; }

void print_goals(const std::vector<CountReport>& reports, const std::optional<RealRunReport>& run,
                 const char* window) {
  std::printf("\n--- goals%s\n", window);
  const auto find = [&](int sims) -> const CountReport* {
    for (const auto& r : reports)
      if (r.sims == sims) return &r;
    return nullptr;
  };
  const CountReport* four = find(4);
  const CountReport* eight = find(8);
  if (four) {
    const double r = ratio(four->path.steps_per_second, four->bare.laps_per_second);
    zorvan_bench::print_goal("event path with 4 simulators / bare ring with 4 tokens", r, r >= 0.9, ">= 0.9x");
    std::printf("  (the protocol ring with 4 simulators / bare ring: %.2fx)\n",
                ratio(four->protocol.laps_per_second, four->bare.laps_per_second));
  }
  for (const CountReport* c : {four, eight}) {
    if (!c) continue;
    const double r = ratio(c->path.steps_per_second, c->protocol.laps_per_second);
    const std::string what = "event path / protocol ring, " + std::to_string(c->sims) + " simulators";
    zorvan_bench::print_goal(what.c_str(), r, c->path.steps > 0 && r >= 0.9, ">= 0.9x");
    const double cpu = ratio(path_cpu(*c), ring_cpu(*c));
    const std::string cpu_what = "event path CPU per step / protocol ring CPU per lap, " + std::to_string(c->sims) +
                                 " simulators";
    zorvan_bench::print_goal(cpu_what.c_str(), cpu, c->path.steps > 0 && cpu <= 1.15, "<= 1.15x");
  }
  if (four && eight) {
    const double r = ratio(eight->path.steps_per_second, four->path.steps_per_second);
    zorvan_bench::print_goal("event path steps/s, 8 simulators / 4 simulators", r, r >= 1.6, ">= 1.6x");
    std::printf("  (the protocol ring, 8 simulators / 4: %.2fx)\n",
                ratio(eight->protocol.laps_per_second, four->protocol.laps_per_second));
  }
  for (const auto& r : reports) {
    const double per_step = r.path.per_step.total();
    const std::string what = "Redis commands per step, " + std::to_string(r.sims) + " simulator(s)";
    zorvan_bench::print_goal_figure(what.c_str(), per_step, "", r.path.steps > 0 && per_step <= 6.0, "<= 6");
  }
  if (run) {
    print_real_run_goals(*run);
    if (four) {
      const double r = ratio(run->total_cpu_per_step(), ring_cpu(*four));
      zorvan_bench::print_goal("CPU per step of the V2 example's processes / protocol ring CPU per lap, 4 simulators",
                               r, run->steps > 0 && r <= 1.5, "<= 1.5x");
    }
  }
}

// The loaded window against the quiet one: CPU per step with every CPU
// shared with a busy process, over the quiet figure of the same run.
void print_load_goals(const std::vector<CountReport>& quiet, const std::vector<CountReport>& loaded,
                      const std::optional<RealRunReport>& quiet_run, const std::optional<RealRunReport>& loaded_run) {
  std::printf("\n--- loaded window / quiet\n");
  for (size_t i = 0; i < quiet.size() && i < loaded.size(); ++i) {
    const double r = ratio(path_cpu(loaded[i]), path_cpu(quiet[i]));
    std::printf("event path CPU per step, %d simulator(s): %.0f us quiet, %.0f us loaded (protocol ring %.0f / %.0f us)\n",
                quiet[i].sims, path_cpu(quiet[i]), path_cpu(loaded[i]), ring_cpu(quiet[i]), ring_cpu(loaded[i]));
    const std::string what = "event path CPU per step loaded / quiet, " + std::to_string(quiet[i].sims) +
                             " simulator(s)";
    zorvan_bench::print_goal(what.c_str(), r, loaded[i].path.steps > 0 && r <= 1.2, "<= 1.2x");
  }
  if (quiet_run && loaded_run) {
    const double r = ratio(loaded_run->total_cpu_per_step(), quiet_run->total_cpu_per_step());
    std::printf("the V2 example's processes, CPU per step: %.0f us quiet, %.0f us loaded\n",
                quiet_run->total_cpu_per_step(), loaded_run->total_cpu_per_step());
    zorvan_bench::print_goal("CPU per step of the V2 example's processes loaded / quiet", r,
                             loaded_run->steps > 0 && r <= 1.2, "<= 1.2x");
  }
}

// "1,4,8" -> {1, 4, 8}; nullopt when an item is no whole number of at least 1.
std::optional<std::vector<int>> parse_counts(const std::string& text) {
  std::vector<int> counts;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    char* end = nullptr;
    const long n = std::strtol(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || n < 1 || n > 256) return std::nullopt;
    counts.push_back(static_cast<int>(n));
  }
  if (counts.empty()) return std::nullopt;
  return counts;
}

constexpr const char* kUsage =
    "usage: bench_v2_step [--sims 1,4,8] [--seconds S] [--loaded] [--warmup N] [--window N] [--zorvan PATH]\n"
    "       bench_v2_step --run [--warmup N] [--window N] [--zorvan PATH]\n"
    "       bench_v2_step --delayproxy PATH [--delay-ms 0.25] [--sims 4] [--seconds S]\n"
    "  --sims LIST       simulator counts to measure, each on a fresh Redis (default 1,4,8); with 4 among\n"
    "                    them, the V2 example's own run follows the 4-simulator rings\n"
    "  --seconds S       measured window per count, at least 1 (default 5)\n"
    "  --loaded          after each quiet measurement, the same again with a busy process on every CPU\n"
    "                    (each shared 2:1), and the loaded CPU per step against the quiet one\n"
    "  --run             only the V2 example's run through zorvan: CPU and memory per process\n"
    "  --warmup N        cycles of that run before its window (default 3)\n"
    "  --window N        cycles of that run measured (default 8)\n"
    "  --zorvan PATH     the zorvan binary it runs (default the one beside this program)\n"
    "  --delayproxy PATH the delaying TCP proxy script: runs the event path through it\n"
    "  --delay-ms MS     the delay one proxy adds, above 0 and up to 1000 (needs --delayproxy)\n";

int usage(const char* why) {
  std::fprintf(stderr, "bench_v2_step: %s\n%s", why, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::vector<int>> sims;
  double seconds = 5.0;
  std::optional<ProxySetup> proxy;
  std::optional<double> delay_ms;
  bool run_only = false;
  bool loaded = false;
  RealRunSetup run_setup;
  run_setup.zorvan = fs::read_symlink("/proc/self/exe").parent_path() / "zorvan";
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (flag == "--run") {
      run_only = true;
      continue;
    }
    if (flag == "--loaded") {
      loaded = true;
      continue;
    }
    if (i + 1 >= argc) return usage(("missing value after " + flag).c_str());
    const std::string value = argv[++i];
    if (flag == "--sims") {
      sims = parse_counts(value);
      if (!sims) return usage(("--sims takes a list of counts such as 1,4,8, not '" + value + "'").c_str());
    } else if (flag == "--seconds") {
      seconds = std::atof(value.c_str());
      if (!(seconds >= 1.0)) return usage(("--seconds takes a number of at least 1, not '" + value + "'").c_str());
    } else if (flag == "--delayproxy") {
      std::error_code ec;
      if (!fs::is_regular_file(value, ec)) return usage(("--delayproxy: no such file '" + value + "'").c_str());
      proxy = ProxySetup{fs::absolute(value)};
    } else if (flag == "--delay-ms") {
      char* end = nullptr;
      delay_ms = std::strtod(value.c_str(), &end);
      if (value.empty() || *end != '\0' || !(*delay_ms > 0 && *delay_ms <= 1000))
        return usage(("--delay-ms takes a number of milliseconds above 0 and up to 1000, not '" + value + "'").c_str());
    } else if (flag == "--warmup" || flag == "--window") {
      char* end = nullptr;
      const long n = std::strtol(value.c_str(), &end, 10);
      const long least = flag == "--warmup" ? 1 : 2;
      if (value.empty() || *end != '\0' || n < least || n > 1000)
        return usage((flag + " takes a number of cycles from " + std::to_string(least) + " to 1000, not '" + value +
                      "'").c_str());
      (flag == "--warmup" ? run_setup.warmup : run_setup.window) = static_cast<int>(n);
    } else if (flag == "--zorvan") {
      run_setup.zorvan = fs::absolute(value);
    } else {
      return usage(("unknown option " + flag).c_str());
    }
  }
  if (delay_ms && !proxy) return usage("--delay-ms needs --delayproxy");
  if (loaded && (proxy || run_only)) return usage("--loaded goes with the simulator counts: no --run or --delayproxy");
  if (run_only && (proxy || sims)) return usage("--run measures the V2 example alone: no --sims or --delayproxy");
  if (proxy && delay_ms) proxy->delay_ms = *delay_ms;
  if (!std::getenv("ZORVAN_LOG_LEVEL")) ::setenv("ZORVAN_LOG_LEVEL", "warning", 1);
  zorvan_rl::configure_threads();
  const fs::path root = fs::temp_directory_path() / ("bench_v2_step_" + std::to_string(::getpid()));
  fs::create_directories(root);

  int status = 0;
  if (proxy) {
    std::vector<ProxyReport> reports;
    try {
      run_through_proxy(*proxy, sims.value_or(std::vector<int>{4}), seconds, root, reports);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench_v2_step: %s\n", e.what());
      status = 1;
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    if (!reports.empty()) print_proxy_goals(reports, proxy->delay_ms);
    return status;
  }

  std::optional<RealRunReport> run, loaded_run;
  // The loaded window's runs lie in a folder of their own: nothing of the
  // quiet runs (a train log's cycle lines, a Redis's files) is read again.
  const fs::path loaded_root = root / "loaded";
  const auto measure_run = [&](std::optional<RealRunReport>& into, const fs::path& under) {
    if (::access(run_setup.zorvan.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "bench_v2_step: no zorvan binary at %s for the V2 example's run (build the zorvan and "
                   "zorvan-sim targets, or give --zorvan PATH)\n", run_setup.zorvan.c_str());
      status = 1;
      return;
    }
    try {
      into = real_run(run_setup, under);
      print_real_run(*into, run_setup);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench_v2_step: %s\n", e.what());
      status = 1;
    }
    std::fflush(stdout);
  };

  std::vector<CountReport> reports, loaded_reports;
  const int busy = zorvan_bench::usable_cpus();
  char loaded_window[96];
  std::snprintf(loaded_window, sizeof loaded_window, ", loaded window (%d busy processes, one per CPU)", busy);
  if (run_only) {
    measure_run(run, root);
  } else {
    std::printf("bench_v2_step: windows of %.0f s, a fresh loopback redis-server per simulator count%s\n", seconds,
                loaded ? ", each quiet and then loaded" : "");
    try {
      for (int n : sims.value_or(std::vector<int>{1, 4, 8})) {
        reports.push_back(measure(n, seconds, root));
        print_count(reports.back(), ", quiet");
        std::fflush(stdout);
        if (n == 4 && !run) measure_run(run, root);
        if (!loaded) continue;
        zorvan_bench::CpuLoad load(busy);
        loaded_reports.push_back(measure(n, seconds, loaded_root));
        print_count(loaded_reports.back(), loaded_window);
        std::fflush(stdout);
        if (n == 4 && !loaded_run) measure_run(loaded_run, loaded_root);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench_v2_step: %s\n", e.what());
      status = 1;
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  if (!reports.empty() || run) print_goals(reports, run, loaded ? ", quiet" : "");
  if (!loaded_reports.empty() || loaded_run) {
    print_goals(loaded_reports, loaded_run, loaded_window);
    print_load_goals(reports, loaded_reports, run, loaded_run);
  }
  return status;
}
