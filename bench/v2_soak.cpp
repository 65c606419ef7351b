// Disk use of a long event-path run: the V2 example run through the
// `zorvan` binary as a user runs it (`zorvan train --agent
// examples/balance/balance_agent.json --config examples/balance/v2_trainer.json`,
// its own private Redis), with the configuration copied so that the policy
// checkpoints and node logs lie in this run's work folder and the run lasts
// --cycles training cycles.
//
// After every cycle (the runner's line "V2 training cycle n/N: …") it
// samples the bytes of every node log (the simulators', the skill node's,
// the episode manager's and the private redis-server's, a rotated "<log>.1"
// included), the bytes of the whole work folder and the number of
// "policy_checkpoint_*" folders, and prints one row. After the warm-up
// cycles it prints the growth per hour and three goal lines:
// - policy checkpoint folders stay flat: never more than keep_checkpoints
//   plus the bootstrap's (one per simulator), and no more in the second half
//   than in the first;
// - node log bytes per hour stay flat: the second half's rate at most twice
//   the first half's; and per cycle, besides the cycle summary table, at
//   most 1.1 times (the cycles' pace changes as the policy learns, what a
//   cycle logs should not). The episode manager logs its whole summary table
//   after every cycle, one row per cycle run so far, so the table alone
//   grows by one row per cycle; its rows are shown apart;
// - the work folder besides its node logs stays flat: its largest size in
//   the second half at most one policy checkpoint above the first half's.
//
// After every cycle it also looks at the private redis-server: its memory
// (INFO memory used_memory, and the process's VmRSS), and whether any stream
// has lost an entry that one of its consumer groups still needed: the
// largest id the server removed from the stream (XINFO STREAM
// max-deleted-entry-id) above a group's last delivered id (entries it had
// not read) or at or above its oldest pending one (an entry it had not
// acknowledged). At the end: the largest memory of the run, the growth of
// used_memory per step until it first fell (what a step's entries take
// before any is trimmed), and two goal lines: below 512 MiB through a
// 15-minute run (--minutes 15), and no entry removed too early.
//
// Each row also shows the length of every stream of the server (XLEN).
//
// Churn (--churn S): simulators come and go as on a cluster. The run is
// made twice, the same length: first without kills (the baseline), then
// killing one simulator node with SIGKILL every S seconds, by pid, in turn,
// and starting it again at once with the same command line and the
// environment it had (REDIS_URL, ZORVAN_STREAM_RETENTION_S). Each row of
// the second run says which node was killed since the last; at the end,
// beside the goal lines of each run, the largest used_memory and the
// largest length of each stream of the run with kills against the
// baseline's, goal at most 1.5 times: a node that is gone pins nothing.
// --sims N sets the number of simulators (the example's num_sims).
//
//   bench_v2_soak [--cycles N] [--minutes M] [--warmup N] [--zorvan PATH] [--keep] [--churn S] [--sims N]
//   (N default 20 cycles; M: stop after M minutes instead, or at whichever
//   comes first when both are given; --warmup default keep_checkpoints + 1,
//   leaving at least 3 cycles; PATH default the `zorvan` beside this
//   program; --keep leaves the run's folder in place)
//
// The child is stopped by pid (SIGTERM: it stops its own nodes); so are the
// simulator nodes started again.
#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "source_root.h"
#include "log_tail.h"
#include "proc_stats.h"
#include "zorvan_core/events/stream_client.h"
#include "zorvan_core/json.h"
#include "zorvan_core/network/child_process.h"

namespace {

namespace ev = zorvan_core::events;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zorvan_core::Value;

constexpr const char* POLICY_PREFIX = "policy_checkpoint_";
constexpr auto STOP_GRACE = std::chrono::milliseconds(60000);
constexpr double LOG_RATE_FACTOR = 2.0;
// A cycle logs about the same lines as the one before; what each cycle
// logs must not grow with the cycles run.
constexpr double CYCLE_BYTES_FACTOR = 1.1;
constexpr int64_t UNTIL_STOPPED = 10'000'000;  // cycles of a run bounded by --minutes alone

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

using zorvan_bench::source_root;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The runner's "V2 training cycle n/N: … | Reward Mean: X | …" line.
struct CycleLine {
  int64_t cycle = 0;
  std::string reward_mean;
};

std::optional<CycleLine> cycle_line(const std::string& line) {
  constexpr std::string_view head = "V2 training cycle ", mean = "Reward Mean: ";
  const size_t h = line.find(head);
  if (h == std::string::npos) return std::nullopt;
  const char* text = line.c_str() + h + head.size();
  char* end = nullptr;
  CycleLine c;
  c.cycle = std::strtoll(text, &end, 10);
  if (end == text || *end != '/') return std::nullopt;
  if (const size_t m = line.find(mean); m != std::string::npos) {
    const size_t from = m + mean.size();
    c.reward_mean = line.substr(from, line.find(' ', from) - from);
  }
  return c;
}

// Bytes of the regular files under `dir`; files that go while it counts
// (a checkpoint swap, a pruned folder) are skipped.
uint64_t folder_bytes(const fs::path& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) {
      const auto size = it->file_size(size_ec);
      if (!size_ec) total += size;
    }
  }
  return total;
}

struct Sample {
  int64_t cycle = 0;
  double elapsed_s = 0;
  std::string reward_mean;
  std::map<std::string, uint64_t> logs;  // node log (".1" counted in) -> bytes on disk
  uint64_t log_bytes = 0;                // on disk, every node log
  uint64_t log_written = 0;              // appended since the start, rotations included
  uint64_t work_bytes = 0;
  int64_t policy_folders = 0;
  uint64_t policy_folder_bytes = 0;  // the newest one
  std::optional<uint64_t> redis_used;  // the private server's INFO memory used_memory
  std::optional<uint64_t> redis_rss;   // and its process's VmRSS
  std::map<std::string, int64_t> stream_lengths;  // XLEN of every stream of the server
  std::string churned;                            // simulator nodes killed and started again since the last row
  uint64_t besides_logs() const { return work_bytes > log_bytes ? work_bytes - log_bytes : 0; }
};

// The run's private redis-server, looked at after every cycle: its memory,
// and whether an entry left a stream before every consumer group had read and
// acknowledged it.
class PrivateRedis {
 public:
  explicit PrivateRedis(pid_t runner) : runner_(runner) {}

  void sample(Sample& s) {
    const auto tree = zorvan_bench::process_tree(runner_);
    for (const pid_t pid : tree)
      if (zorvan_bench::process_name(pid) == "redis-server")
        if (const auto memory = zorvan_bench::process_memory(pid)) s.redis_rss = memory->rss;
    try {
      ev::StreamClient* c = client(tree);
      if (!c) return;
      s.redis_used = used_memory(*c);
      for (const std::string& stream : streams(*c)) s.stream_lengths[stream] = c->length(stream);
      check_streams(*c);
      ++checks_;
    } catch (const std::exception& e) {
      client_.reset();  // the server may be going with the run; the next cycle connects again
      if (!s.redis_rss) return;
      std::printf("(the private redis-server did not answer: %s)\n", e.what());
    }
  }

  int checks() const { return checks_; }
  const std::vector<std::string>& removed_too_early() const { return removed_; }

 private:
  // The private server's password is made for the run and reaches its nodes
  // only through their environment (REDIS_URL), where this program, which
  // started the run, reads it; it is never printed.
  ev::StreamClient* client(const std::vector<pid_t>& tree) {
    if (client_) return &*client_;
    for (const pid_t pid : tree)
      if (pid != runner_)
        if (const auto url = zorvan_bench::environment_value(pid, "REDIS_URL")) {
          client_.emplace(ev::RedisUrl::parse(*url));
          return &*client_;
        }
    return nullptr;
  }

  static uint64_t used_memory(ev::StreamClient& c) {
    const std::vector<ev::StreamClient::CommandWords> info{{"INFO", "memory"}};
    const auto replies = c.round_trip(info);
    const std::string text = replies.at(0).text();
    const size_t at = text.find("\nused_memory:");
    return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + 13, nullptr, 10);
  }

  // Every stream's groups against the largest id the server has removed
  // from it (XINFO STREAM "max-deleted-entry-id"): a group whose last
  // delivered id lies below it lost entries it had not read; one whose
  // oldest pending id is not above it lost an entry it had not acknowledged.
  void check_streams(ev::StreamClient& c) {
    for (const std::string& stream : streams(c)) {
      const std::vector<ev::StreamClient::CommandWords> info{{"XINFO", "STREAM", stream}};
      const auto replies = c.round_trip(info);
      const std::optional<ev::StreamId> deleted = ev::StreamId::parse(field_of(replies.at(0), "max-deleted-entry-id"));
      if (!deleted || *deleted == ev::StreamId{}) continue;  // nothing removed
      for (const auto& g : c.groups(stream)) {
        const auto last = ev::StreamId::parse(g.last_delivered_id);
        if (last && *last < *deleted)
          note(stream + " / " + g.name + ": entries up to " + deleted->text() + " removed, the group had read up to " +
               g.last_delivered_id);
        if (g.pending == 0) continue;
        const auto oldest = c.oldest_pending(stream, g.name);
        const auto pending = oldest ? ev::StreamId::parse(*oldest) : std::nullopt;
        if (pending && *pending <= *deleted)
          note(stream + " / " + g.name + ": its unacknowledged entry " + *oldest + " removed (entries up to " +
               deleted->text() + " are gone)");
      }
    }
  }

  void note(const std::string& what) {
    if (std::find(removed_.begin(), removed_.end(), what) == removed_.end()) removed_.push_back(what);
  }

  static std::vector<std::string> streams(ev::StreamClient& c) {
    std::vector<std::string> names;
    std::string cursor = "0";
    do {
      const std::vector<ev::StreamClient::CommandWords> scan{{"SCAN", cursor, "TYPE", "stream", "COUNT", "1000"}};
      const auto replies = c.round_trip(scan);
      const redisReply* r = replies.at(0).get();
      if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2) break;
      cursor.assign(r->element[0]->str, r->element[0]->len);
      const redisReply* keys = r->element[1];
      for (size_t i = 0; i < keys->elements; ++i) names.emplace_back(keys->element[i]->str, keys->element[i]->len);
    } while (cursor != "0");
    return names;
  }

  // The text value of `key` in a reply of key/value pairs.
  static std::string field_of(const ev::StreamClient::Reply& reply, std::string_view key) {
    const redisReply* r = reply.get();
    if (!r || r->type != REDIS_REPLY_ARRAY) return {};
    for (size_t i = 0; i + 1 < r->elements; i += 2) {
      const redisReply* k = r->element[i];
      const redisReply* v = r->element[i + 1];
      if ((k->type == REDIS_REPLY_STRING || k->type == REDIS_REPLY_STATUS) && std::string_view(k->str, k->len) == key &&
          (v->type == REDIS_REPLY_STRING || v->type == REDIS_REPLY_STATUS))
        return {v->str, v->len};
    }
    return {};
  }

  pid_t runner_;
  std::optional<ev::StreamClient> client_;
  std::vector<std::string> removed_;
  int checks_ = 0;
};

// Samples the run's folders; tells the bytes appended to each log apart
// from a rotation (the log shrinks and "<log>.1" takes what it held).
class Sampler {
 public:
  Sampler(fs::path work, fs::path checkpoints) : work_(std::move(work)), checkpoints_(std::move(checkpoints)) {}

  // The runner prints a cycle's line before it adopts and prunes that
  // cycle's policy: the sample waits (up to 3 s) until the folders hold
  // still for 200 ms.
  Sample take_settled(int64_t cycle, double elapsed_s, const std::string& reward_mean) {
    Sample s = take(cycle, elapsed_s, reward_mean);
    for (int i = 0; i < 15; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const Sample again = take(cycle, elapsed_s, reward_mean);
      const bool still = again.policy_folders == s.policy_folders && again.besides_logs() == s.besides_logs();
      s = again;
      if (still) break;
    }
    return s;
  }

 private:
  Sample take(int64_t cycle, double elapsed_s, std::string reward_mean) {
    Sample s;
    s.cycle = cycle;
    s.elapsed_s = elapsed_s;
    s.reward_mean = std::move(reward_mean);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(checkpoints_ / "logs", ec)) {
      const std::string name = entry.path().filename().string();
      std::error_code size_ec;
      const uint64_t size = entry.file_size(size_ec);
      if (size_ec) continue;
      if (name.size() > 6 && name.ends_with(".log.1")) {
        s.logs[name.substr(0, name.size() - 2)] += size;
        s.log_bytes += size;
      } else if (name.ends_with(".log")) {
        s.logs[name] += size;
        s.log_bytes += size;
        uint64_t& last = last_size_[name];
        written_ += size >= last ? size - last : size;  // rotated: all it holds is new
        last = size;
      }
    }
    s.log_written = written_;
    s.work_bytes = folder_bytes(work_);
    fs::path newest;
    for (const auto& entry : fs::directory_iterator(checkpoints_, ec))
      if (entry.path().filename().string().rfind(POLICY_PREFIX, 0) == 0) {
        ++s.policy_folders;
        if (entry.path().filename() > newest.filename()) newest = entry.path();
      }
    if (!newest.empty()) s.policy_folder_bytes = folder_bytes(newest);
    return s;
  }

  fs::path work_, checkpoints_;
  std::map<std::string, uint64_t> last_size_;
  uint64_t written_ = 0;
};

std::string mib(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f MiB", bytes / (1024.0 * 1024.0));
  return text;
}

std::string mib_column(const std::optional<uint64_t>& bytes) {
  char text[32] = "-";
  if (bytes) std::snprintf(text, sizeof text, "%.1f", zorvan_bench::to_mib(*bytes));
  return text;
}

// "sim.input=8012 sim.info=…": the streams' lengths, the shared prefix left out.
std::string lengths_column(const std::map<std::string, int64_t>& lengths) {
  std::string out;
  for (const auto& [stream, length] : lengths) {
    const std::string name = stream.rfind("plexora.", 0) == 0 ? stream.substr(8) : stream;
    out += (out.empty() ? "" : " ") + name + "=" + std::to_string(length);
  }
  return out.empty() ? "-" : out;
}

void print_row(const Sample& s) {
  std::printf("%5lld %8.1f %8s %12llu %12llu %12llu %12llu %7lld %10s %10s  %s%s%s\n", static_cast<long long>(s.cycle),
              s.elapsed_s, s.reward_mean.empty() ? "-" : s.reward_mean.c_str(),
              static_cast<unsigned long long>(s.log_bytes), static_cast<unsigned long long>(s.log_written),
              static_cast<unsigned long long>(s.work_bytes), static_cast<unsigned long long>(s.besides_logs()),
              static_cast<long long>(s.policy_folders), mib_column(s.redis_used).c_str(),
              mib_column(s.redis_rss).c_str(), lengths_column(s.stream_lengths).c_str(),
              s.churned.empty() ? "" : "  killed: ", s.churned.c_str());
  std::fflush(stdout);
}

// Kills one simulator node of the run every `every` (SIGKILL, by pid), in
// turn by id, and starts it again at once with its command line and the
// environment the run gave it; the nodes started again are this program's
// children, stopped by pid at the end.
class Churn {
 public:
  Churn(pid_t runner, std::chrono::seconds every, fs::path logs)
      : runner_(runner), every_(every), logs_(std::move(logs)), next_at_(Clock::now() + every) {}
  ~Churn() {
    for (auto& node : started_) node->stop(std::chrono::milliseconds(5000));
  }

  // Kills and starts one node when it is time; what it did since the last
  // call, for the row ("sim-3 4242->4250").
  std::string tick() {
    if (Clock::now() < next_at_) return take_done();
    next_at_ += every_;
    std::map<std::string, pid_t> sims;  // id -> pid of its running node
    std::vector<pid_t> pids = zorvan_bench::process_tree(runner_);
    for (const auto& node : started_)
      if (node->poll()) pids.push_back(node->pid());
    for (const pid_t pid : pids) {
      const std::string role = zorvan_bench::run_role(pid);
      constexpr std::string_view prefix = "simulator node ";
      if (role.rfind(prefix, 0) == 0 && role.size() > prefix.size()) sims[role.substr(prefix.size())] = pid;
    }
    if (sims.empty()) return take_done();
    auto it = sims.begin();
    std::advance(it, static_cast<long>(turn_++ % sims.size()));
    const auto& [id, pid] = *it;
    const auto argv = zorvan_bench::command_line(pid);
    std::vector<std::pair<std::string, std::string>> env;
    for (const char* name : {"REDIS_URL", "ZORVAN_STREAM_RETENTION_S"})
      if (const auto value = zorvan_bench::environment_value(pid, name)) env.emplace_back(name, *value);
    if (argv.empty() || ::kill(pid, SIGKILL) != 0) return take_done();
    for (auto& node : started_)
      if (node->pid() == pid) node->stop(std::chrono::milliseconds(1000));  // reaped
    ++kills_;
    const std::string log = (logs_ / (id + "-churn-" + std::to_string(kills_) + ".log")).string();
    zorvan_core::network::SpawnOptions options{false, env, log};
    options.die_with_parent = true;
    started_.push_back(std::make_unique<zorvan_core::network::ChildProcess>(argv, options));
    done_ += (done_.empty() ? "" : ", ") + id + " " + std::to_string(pid) + "->" + std::to_string(started_.back()->pid());
    return take_done();
  }
  int kills() const { return kills_; }

 private:
  std::string take_done() { return std::exchange(done_, std::string()); }

  pid_t runner_;
  std::chrono::seconds every_;
  fs::path logs_;
  Clock::time_point next_at_;
  size_t turn_ = 0;
  int kills_ = 0;
  std::string done_;
  std::vector<std::unique_ptr<zorvan_core::network::ChildProcess>> started_;
};

// Per hour, from sample `a` to sample `b`.
double per_hour(double from, double to, const Sample& a, const Sample& b) {
  const double hours = (b.elapsed_s - a.elapsed_s) / 3600.0;
  return hours > 0 ? (to - from) / hours : 0.0;
}

struct SoakSetup {
  fs::path work, checkpoints, config;
  int64_t keep_checkpoints = 5;
  int64_t sims = 1;
  int64_t samples_per_cycle = 4000;  // ppo_training_samples: the samples a cycle counts
  fs::path root;
};

// The example's configuration, its checkpoint folder (policy checkpoints and
// node logs) inside the work folder, running `cycles` cycles.
SoakSetup write_config(const fs::path& root, int64_t cycles, std::optional<int64_t> sims) {
  Value config = zorvan_core::json_loads(read_text(source_root() / "examples/balance/v2_trainer.json"));
  Value& v2 = config["target"]["v2"];
  if (sims) v2["num_sims"] = *sims;
  SoakSetup setup;
  setup.root = root;
  setup.work = root / "work";
  setup.checkpoints = setup.work / "runs/balance_v2/checkpoints";
  v2["checkpoint_dir"] = setup.checkpoints.string();
  v2["desired_training_cycles"] = cycles;
  if (v2.get("keep_checkpoints").is_int()) setup.keep_checkpoints = v2.get("keep_checkpoints").as_int();
  if (v2.get("num_sims").is_int()) setup.sims = v2.get("num_sims").as_int();
  if (v2.get("ppo_training_samples").is_int()) setup.samples_per_cycle = v2.get("ppo_training_samples").as_int();
  setup.config = root / "v2_trainer.json";
  std::ofstream(setup.config) << zorvan_core::json_dumps(config);
  return setup;
}

int usage(const std::string& why) {
  std::fprintf(stderr,
               "bench_v2_soak: %s\nusage: bench_v2_soak [--cycles N] [--minutes M] [--warmup N] [--zorvan PATH] "
               "[--keep] [--churn S] [--sims N]\n",
               why.c_str());
  return 2;
}

// Bytes of one summary-table row in the episode manager's log (the row of
// cycle 1, with its log prefix and newline); 0 when none is found.
uint64_t summary_row_bytes(const fs::path& logs) {
  for (const char* name : {"rollhouse.log.1", "rollhouse.log"}) {
    std::ifstream in(logs / name);
    for (std::string line; std::getline(in, line);) {
      const auto text = line.rfind("] ");
      if (text != std::string::npos && line.compare(text + 2, 7, "    1 |") == 0)
        return line.size() + 1;
    }
  }
  return 0;
}

constexpr double REDIS_MEMORY_GOAL_MIB = 512.0;
constexpr double REDIS_MEMORY_GOAL_MINUTES = 15.0;

// The private server's memory over the whole run and whether its streams
// kept every entry a group still needed; true when both hold (the memory
// below its bound however long the run was: the goal line also asks for a
// run of 15 minutes).
bool report_redis(const std::vector<Sample>& samples, const PrivateRedis& redis, double run_s,
                  int64_t samples_per_cycle) {
  uint64_t used = 0, rss = 0;
  int rows = 0;
  for (const auto& s : samples) {
    if (!s.redis_used && !s.redis_rss) continue;
    ++rows;
    used = std::max(used, s.redis_used.value_or(0));
    rss = std::max(rss, s.redis_rss.value_or(0));
  }
  const double largest = zorvan_bench::to_mib(std::max(used, rss));
  const double minutes = run_s / 60.0;
  std::printf("private redis-server: largest used_memory %s, largest VmRSS %s over %d cycle(s), in a run of %.1f "
              "minutes\n",
              mib(static_cast<double>(used)).c_str(), mib(static_cast<double>(rss)).c_str(), rows, minutes);
  // What the streams take per step: used_memory's growth from the first
  // cycle's row to the last row before it first fell (before anything was
  // trimmed), over the samples those cycles counted.
  const auto has_used = [](const Sample& s) { return s.redis_used.has_value(); };
  const auto first = std::find_if(samples.begin(), samples.end(), has_used);
  auto last = first;
  for (auto it = first; it != samples.end() && has_used(*it) && *it->redis_used >= *last->redis_used; ++it) last = it;
  if (first != samples.end() && last->cycle > first->cycle && samples_per_cycle > 0) {
    const double grown = static_cast<double>(*last->redis_used) - static_cast<double>(*first->redis_used);
    const double steps = static_cast<double>((last->cycle - first->cycle) * samples_per_cycle);
    std::printf("used_memory from cycle %lld to %lld (%s): %+.0f bytes per step (%lld samples a cycle)\n",
                static_cast<long long>(first->cycle), static_cast<long long>(last->cycle),
                last + 1 == samples.end() ? "the last row" : "the last row before it fell", grown / steps,
                static_cast<long long>(samples_per_cycle));
  }
  const bool below = rows > 0 && largest < REDIS_MEMORY_GOAL_MIB;
  zorvan_bench::print_goal_figure("private redis-server memory, the larger of used_memory and VmRSS", largest,
                                  " MiB", below && minutes >= REDIS_MEMORY_GOAL_MINUTES,
                                  "< 512 MiB through a 15-minute run");
  if (minutes < REDIS_MEMORY_GOAL_MINUTES)
    std::printf("  (a run of %.1f minutes: --minutes 15 runs the goal's)\n", minutes);
  const auto& removed = redis.removed_too_early();
  for (const auto& r : removed) std::printf("  removed too early: %s\n", r.c_str());
  std::printf("entries removed before every group had read and acknowledged them, checked after %d cycle(s): %s "
              "(goal: none) -> %s\n",
              redis.checks(), removed.empty() ? "none" : std::to_string(removed.size()).c_str(),
              redis.checks() > 0 && removed.empty() ? "met" : "NOT met");
  return below && redis.checks() > 0 && removed.empty();
}

// Growth after the warm-up and the goal lines; true when every goal is met.
bool report(const std::vector<Sample>& samples, size_t warmup, const SoakSetup& setup) {
  std::printf("\n--- after the %zu warm-up cycle(s): cycles %lld to %lld\n", warmup,
              static_cast<long long>(samples[warmup - 1].cycle), static_cast<long long>(samples.back().cycle));
  const Sample& first = samples[warmup - 1];
  const Sample& last = samples.back();
  // Halves of the cycles after the warm-up. The logs' halves end a cycle
  // early: the last cycle's sample also holds the episode manager's closing
  // report (the whole summary table), which is no cycle's.
  const auto middle_of = [&](size_t end) { return warmup - 1 + (end - (warmup - 1) + 1) / 2; };
  const size_t mid = middle_of(samples.size() - 1);
  const size_t log_end = samples.size() - 2, log_mid = middle_of(log_end);
  const Sample &log_last = samples[log_end], &log_middle = samples[log_mid];
  const double log_rate = per_hour(first.log_written, log_last.log_written, first, log_last);
  const double log_rate_1 = per_hour(first.log_written, log_middle.log_written, first, log_middle);
  const double log_rate_2 = per_hour(log_middle.log_written, log_last.log_written, log_middle, log_last);
  std::printf("node log bytes written per hour, cycles %lld to %lld: %s (first half, to cycle %lld: %s; second "
              "half: %s)\n",
              static_cast<long long>(first.cycle), static_cast<long long>(log_last.cycle), mib(log_rate).c_str(),
              static_cast<long long>(log_middle.cycle), mib(log_rate_1).c_str(), mib(log_rate_2).c_str());
  // The summary table after cycle c has c rows: the rows logged by cycles
  // a+1..b are row_bytes * (a+1 + … + b).
  const double row_bytes = static_cast<double>(summary_row_bytes(setup.checkpoints / "logs"));
  const auto table_rows = [](const Sample& a, const Sample& b) {
    return static_cast<double>(b.cycle * (b.cycle + 1) - a.cycle * (a.cycle + 1)) / 2.0;
  };
  const auto per_cycle = [&](const Sample& a, const Sample& b) {
    const double bytes = static_cast<double>(b.log_written - a.log_written) - row_bytes * table_rows(a, b);
    return bytes / static_cast<double>(b.cycle - a.cycle);
  };
  const double per_cycle_1 = per_cycle(first, log_middle), per_cycle_2 = per_cycle(log_middle, log_last);
  std::printf("node log bytes written per cycle besides the summary table's rows (%.0f bytes a row): %.0f in the "
              "first half, %.0f in the second; the table's rows: %.0f a cycle by the end\n",
              row_bytes, per_cycle_1, per_cycle_2, row_bytes * static_cast<double>(log_last.cycle));
  std::printf("work folder bytes per hour: %s (besides the node logs: %s)\n",
              mib(per_hour(first.work_bytes, last.work_bytes, first, last)).c_str(),
              mib(per_hour(first.besides_logs(), last.besides_logs(), first, last)).c_str());
  std::printf("policy checkpoint folders per hour: %.1f (%lld at the end of the warm-up, %lld at the end)\n",
              per_hour(first.policy_folders, last.policy_folders, first, last),
              static_cast<long long>(first.policy_folders), static_cast<long long>(last.policy_folders));
  std::printf("node logs at the end:");
  for (const auto& [name, bytes] : last.logs)
    std::printf(" %s %llu;", name.c_str(), static_cast<unsigned long long>(bytes));
  std::printf("\n\n");

  // Largest figures of each half (a shorter warm-up than keep_checkpoints
  // still sees the folders fill up in the first half).
  int64_t folders_1 = 0, folders_2 = 0;
  uint64_t besides_1 = 0, besides_2 = 0, policy_bytes = 0;
  for (size_t i = warmup - 1; i < samples.size(); ++i) {
    policy_bytes = std::max(policy_bytes, samples[i].policy_folder_bytes);
    int64_t& folders = i <= mid ? folders_1 : folders_2;
    folders = std::max(folders, samples[i].policy_folders);
    uint64_t& besides = i <= mid ? besides_1 : besides_2;
    besides = std::max(besides, samples[i].besides_logs());
  }
  const int64_t folder_bound = setup.keep_checkpoints + setup.sims;
  const bool folders_flat = std::max(folders_1, folders_2) <= folder_bound && folders_2 <= folders_1;
  std::printf("policy checkpoint folders after the warm-up: at most %lld in the first half, %lld in the second "
              "(goal: <= %lld = keep_checkpoints %lld + %lld bootstrap, not rising) -> %s\n",
              static_cast<long long>(folders_1), static_cast<long long>(folders_2),
              static_cast<long long>(folder_bound),
              static_cast<long long>(setup.keep_checkpoints), static_cast<long long>(setup.sims),
              folders_flat ? "met" : "NOT met");
  const double no_rate = log_rate_2 > 0 ? std::numeric_limits<double>::infinity() : 1.0;
  const double ratio = log_rate_1 > 0 ? log_rate_2 / log_rate_1 : no_rate;
  char goal[64];
  std::snprintf(goal, sizeof goal, "<= %.1fx", LOG_RATE_FACTOR);
  const bool logs_flat = ratio <= LOG_RATE_FACTOR;
  zorvan_bench::print_goal("node log bytes per hour, second half / first half", ratio, logs_flat, goal);
  const double cycle_ratio = per_cycle_1 > 0 ? per_cycle_2 / per_cycle_1 : 1.0;
  std::snprintf(goal, sizeof goal, "<= %.2fx", CYCLE_BYTES_FACTOR);
  const bool cycles_flat = cycle_ratio <= CYCLE_BYTES_FACTOR;
  zorvan_bench::print_goal("node log bytes per cycle besides the summary table, second half / first half", cycle_ratio, cycles_flat, goal);
  const bool besides_flat = besides_2 <= besides_1 + policy_bytes;
  std::printf("work folder besides the node logs: largest %s in the first half, %s in the second (goal: at most "
              "one policy checkpoint, %s, more) -> %s\n",
              mib(besides_1).c_str(), mib(besides_2).c_str(), mib(policy_bytes).c_str(),
              besides_flat ? "met" : "NOT met");
  return folders_flat && logs_flat && cycles_flat && besides_flat;
}

// The largest used_memory and the largest length of each stream over a
// run's rows.
struct Largest {
  uint64_t used = 0;
  std::map<std::string, int64_t> lengths;
};

Largest largest_of(const std::vector<Sample>& samples) {
  Largest out;
  for (const auto& s : samples) {
    out.used = std::max(out.used, s.redis_used.value_or(0));
    for (const auto& [stream, length] : s.stream_lengths)
      out.lengths[stream] = std::max(out.lengths[stream], length);
  }
  return out;
}

// The run with kills against the baseline: used_memory and each stream's
// largest length at most kChurnFactor times the baseline's.
constexpr double kChurnFactor = 1.5;

bool report_churn(const Largest& baseline, const Largest& churned, int kills) {
  std::printf("\n--- %d simulator node(s) killed and started again; largest figures of the run with kills against "
              "the run without\n",
              kills);
  char goal[64];
  std::snprintf(goal, sizeof goal, "<= %.1fx", kChurnFactor);
  const auto ratio = [](double with, double without) {
    return without > 0 ? with / without : (with > 0 ? std::numeric_limits<double>::infinity() : 1.0);
  };
  std::printf("used_memory: %s with kills, %s without\n", mib(static_cast<double>(churned.used)).c_str(),
              mib(static_cast<double>(baseline.used)).c_str());
  const double memory = ratio(static_cast<double>(churned.used), static_cast<double>(baseline.used));
  bool met = kills > 0 && baseline.used > 0 && memory <= kChurnFactor;
  zorvan_bench::print_goal("redis-server used_memory, with kills / without", memory, met, goal);
  for (const auto& [stream, length] : churned.lengths) {
    const auto base = baseline.lengths.find(stream);
    const int64_t without = base == baseline.lengths.end() ? 0 : base->second;
    const double r = ratio(static_cast<double>(length), static_cast<double>(without));
    const std::string what = "largest length of " + stream + " (" + std::to_string(length) + " with kills, " +
                             std::to_string(without) + " without), with kills / without";
    zorvan_bench::print_goal(what.c_str(), r, r <= kChurnFactor, goal);
    met = met && r <= kChurnFactor;
  }
  return met;
}

struct RunOptions {
  std::string zorvan;
  int64_t cycles = 0;
  double minutes = 0;
  std::optional<size_t> warmup;
  bool keep = false;
  std::optional<int64_t> sims;
};

struct RunResult {
  bool met = false;
  Largest largest;
  int kills = 0;
};

// One run of the example, its rows and its goal lines; with `churn`, a
// simulator node is killed and started again every that many seconds.
RunResult soak(const RunOptions& o, const char* label, std::optional<std::chrono::seconds> churn) {
  RunResult out;
  const fs::path root = fs::temp_directory_path() /
                        ("bench_v2_soak_" + std::to_string(::getpid()) + (churn ? "_churn" : ""));
  fs::create_directories(root);
  const SoakSetup setup = write_config(root, o.cycles, o.sims);
  const size_t warmup = o.warmup.value_or(static_cast<size_t>(setup.keep_checkpoints) + 1);

  const fs::path log_file = root / "train.log";
  const std::vector<std::string> args = {o.zorvan,
                                         "train",
                                         "--agent",
                                         (source_root() / "examples/balance/balance_agent.json").string(),
                                         "--config",
                                         setup.config.string(),
                                         "--workdir",
                                         setup.work.string()};
  if (o.minutes > 0)
    std::printf("bench_v2_soak%s: the V2 example for %.1f minute(s) or %lld cycles, whichever comes first; %s\n",
                label, o.minutes, static_cast<long long>(o.cycles), o.zorvan.c_str());
  else
    std::printf("bench_v2_soak%s: the V2 example for %lld cycles; %s\n", label, static_cast<long long>(o.cycles),
                o.zorvan.c_str());
  std::printf("work folder %s (keep_checkpoints %lld, %lld simulator(s), warm-up %zu cycle(s))\n", setup.work.c_str(),
              static_cast<long long>(setup.keep_checkpoints), static_cast<long long>(setup.sims), warmup);
  if (churn)
    std::printf("one simulator node killed (SIGKILL) and started again every %lld s\n",
                static_cast<long long>(churn->count()));
  std::printf("\n%5s %8s %8s %12s %12s %12s %12s %7s %10s %10s  %s\n", "cycle", "time_s", "reward", "log_bytes",
              "log_written", "work_bytes", "besides_logs", "folders", "redis_MiB", "redis_rss", "stream lengths");

  std::vector<Sample> samples;
  Sampler sampler(setup.work, setup.checkpoints);
  const auto t0 = Clock::now();
  zorvan_core::network::ChildProcess child(args, zorvan_core::network::SpawnOptions{true, {}, log_file.string()});
  zorvan_bench::LogTail tail(log_file);
  PrivateRedis redis(child.pid());
  std::optional<Churn> churner;
  if (churn) churner.emplace(child.pid(), *churn, root);
  std::string churned;
  const auto read_cycles = [&] {
    for (const auto& line : tail.new_lines())
      if (const auto c = cycle_line(line)) {
        samples.push_back(sampler.take_settled(c->cycle, seconds_since(t0), c->reward_mean));
        redis.sample(samples.back());
        samples.back().churned = std::exchange(churned, std::string());
        print_row(samples.back());
      }
  };
  bool stopped_here = false;
  while (child.poll()) {
    read_cycles();
    // Kills begin once the run trains (its first cycle is in).
    if (churner && !samples.empty())
      if (const std::string done = churner->tick(); !done.empty()) churned += (churned.empty() ? "" : ", ") + done;
    if (o.minutes > 0 && seconds_since(t0) >= o.minutes * 60) {
      child.stop(STOP_GRACE);
      stopped_here = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  read_cycles();  // what it printed just before it ended
  if (churner) out.kills = churner->kills();
  churner.reset();  // the nodes it started again stop
  const int code = child.exit_code().value_or(-1);
  const double run_s = seconds_since(t0);
  std::printf("\nthe run %s (exit %d) after %.1f s, %zu cycle(s)\n", stopped_here ? "was stopped" : "ended", code,
              seconds_since(t0), samples.size());
  const bool run_failed = !stopped_here && code != 0;
  if (run_failed) {
    const std::string text = read_text(log_file);
    const std::string end = text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
    std::printf("the run failed; its output ends:\n%s\n", end.c_str());
  }

  bool met = false;
  if (samples.size() < warmup + 3)
    std::printf("too few cycles to measure growth: %zu, of which the first %zu are the warm-up (at least three more "
                "are needed)\n", samples.size(), warmup);
  else
    met = report(samples, warmup, setup);
  met = report_redis(samples, redis, run_s, setup.samples_per_cycle) && met;
  out.largest = largest_of(samples);
  out.met = met && !run_failed;

  if (o.keep || run_failed) {
    std::printf("\n(the run's folder is kept: %s)\n", root.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  RunOptions o;
  std::optional<std::chrono::seconds> churn;
  o.zorvan = (fs::read_symlink("/proc/self/exe").parent_path() / "zorvan").string();
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--keep") {
      o.keep = true;
      continue;
    }
    if (flag != "--cycles" && flag != "--minutes" && flag != "--warmup" && flag != "--zorvan" && flag != "--churn" &&
        flag != "--sims")
      return usage("unknown option " + flag);
    if (i + 1 >= argc) return usage("missing value after " + flag);
    const std::string value = argv[++i];
    char* end = nullptr;
    if (flag == "--cycles") {
      o.cycles = std::strtoll(value.c_str(), &end, 10);
      if (*end || o.cycles < 4) return usage("--cycles takes a whole number of at least 4, not '" + value + "'");
    } else if (flag == "--minutes") {
      o.minutes = std::strtod(value.c_str(), &end);
      if (*end || !(o.minutes > 0) || !std::isfinite(o.minutes))
        return usage("--minutes takes a number greater than 0, not '" + value + "'");
    } else if (flag == "--warmup") {
      const long long n = std::strtoll(value.c_str(), &end, 10);
      if (*end || n < 1) return usage("--warmup takes a whole number of at least 1, not '" + value + "'");
      o.warmup = static_cast<size_t>(n);
    } else if (flag == "--churn") {
      const long long n = std::strtoll(value.c_str(), &end, 10);
      if (*end || n < 1) return usage("--churn takes a whole number of seconds of at least 1, not '" + value + "'");
      churn = std::chrono::seconds(n);
    } else if (flag == "--sims") {
      const long long n = std::strtoll(value.c_str(), &end, 10);
      if (*end || n < 1) return usage("--sims takes a whole number of at least 1, not '" + value + "'");
      o.sims = n;
    } else {
      o.zorvan = value;
    }
  }
  if (o.cycles == 0) o.cycles = o.minutes > 0 ? UNTIL_STOPPED : 20;
  if (::access(o.zorvan.c_str(), X_OK) != 0)
    return usage("no zorvan binary at " + o.zorvan + " (build the zorvan target, or give --zorvan PATH)");
  // The warm-up against the example's keep_checkpoints, before any run.
  const int64_t keep_checkpoints = [&] {
    const Value config = zorvan_core::json_loads(read_text(source_root() / "examples/balance/v2_trainer.json"));
    const Value keep = config.get("target").get("v2").get("keep_checkpoints");
    return keep.is_int() ? keep.as_int() : int64_t{5};
  }();
  if (static_cast<int64_t>(o.warmup.value_or(static_cast<size_t>(keep_checkpoints) + 1)) + 3 > o.cycles)
    return usage("--warmup must leave at least three of the " + std::to_string(o.cycles) + " cycles");

  const RunResult baseline = soak(o, churn ? " (without kills)" : "", std::nullopt);
  if (!churn) return baseline.met ? 0 : 1;
  std::printf("\n");
  const RunResult churned = soak(o, " (with kills)", churn);
  const bool met = report_churn(baseline.largest, churned.largest, churned.kills);
  return baseline.met && churned.met && met ? 0 : 1;
}
