// Wall time of the event path's example against the classic example, run
// through the `zorvan` binary as a user runs them, until each reaches a
// mean episode reward of 475 over its newest 100 episodes.
//
// - Classic: `zorvan train --agent examples/balance/balance_agent.json`.
//   Its progress line ("… Training (n/N): … | Reward Mean: X | …") prints
//   the 100-episode mean; the run is timed from launch to the first line at
//   475 or more, then stopped (SIGTERM, by pid).
// - V2: `zorvan train --agent … --config examples/balance/v2_trainer.json`,
//   the configuration copied with two settings added: target.v2.redis_url
//   names a redis-server this program starts on a free loopback port (and
//   stops by pid), and the checkpoint folder lies in this run's temporary
//   folder. The runner's cycle line ("V2 training cycle n/N: … | Reward
//   Mean: X | … | 100-Episode Reward Mean: Y (k episodes)") ends with the
//   mean of the newest 100 finished episodes, each counted once and whole;
//   that figure is the one compared. The per-cycle mean of the episodes a
//   cycle trained (from the "ppo_training_result" messages on
//   "plexora.ppo.training_results") is shown beside it: it also counts the
//   tail of an episode whose start an earlier cycle dropped, as an episode
//   of its own, so it runs low.
//
// For each V2 run it also prints when its first training cycle ended
// (from launch, so the nodes' start and the bootstrap count) against the
// median time of a later cycle, and splits that time, from the time stamps
// of the runner's and the manager's log lines and of the stream entries:
// the runner's own load (launch to its first line), its start-up (Redis
// and the nodes up to the manager's first command, and the bootstrap
// beyond its fixed pauses), the bootstrap's fixed pauses (2 s after
// "make", 0.5 s before each of its two reads, 2 s after an initial policy
// it published), and the first cycle (sampling, then learning). Each
// cycle's sampling (from the end of the cycle before, or of the bootstrap,
// to the manager's trigger) and learning (trigger to its result) are
// summed up by their medians.
//
// Runs alternate (classic, V2, classic, V2, …) so that both see the same
// machine; training is unseeded, so each runs --runs times and the report
// compares medians. A run that does not reach 475 before it ends (or before
// --timeout) counts as slower than any that did.
//
//   bench_v2_train [--runs N] [--timeout S] [--zorvan PATH]
//   (N default 3; S default 600, the bound of one run; PATH default the
//   `zorvan` beside this program)
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "source_root.h"
#include "log_tail.h"
#include "zorvan_core/events/event_message.h"
#include "zorvan_core/events/redis_process.h"
#include "zorvan_core/events/stream_client.h"
#include "zorvan_core/json.h"
#include "zorvan_core/network/child_process.h"

namespace {

namespace ev = zorvan_core::events;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zorvan_core::Value;

constexpr double GOAL_REWARD = 475.0;
constexpr const char* TRAINING_RESULTS = "plexora.ppo.training_results";
constexpr auto STOP_GRACE = std::chrono::milliseconds(30000);
const double NOT_REACHED = std::numeric_limits<double>::infinity();

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

using zorvan_bench::source_root;

struct CycleProgress {
  int64_t cycle = 0;
  double reward_mean = 0;  // over the newest 100 episodes
};

// The cycle number that follows `cycle` and the mean that follows `mean` in
// a progress line; nullopt for any other line (and for a mean of "n/a").
std::optional<CycleProgress> progress_of(const std::string& line, std::string_view cycle, std::string_view mean) {
  const size_t c = line.find(cycle);
  const size_t m = line.find(mean);
  if (c == std::string::npos || m == std::string::npos) return std::nullopt;
  const char* cycle_text = line.c_str() + c + cycle.size();
  const char* mean_text = line.c_str() + m + mean.size();
  char* end = nullptr;
  CycleProgress p;
  p.cycle = std::strtoll(cycle_text, &end, 10);
  if (end == cycle_text) return std::nullopt;
  p.reward_mean = std::strtod(mean_text, &end);
  if (end == mean_text) return std::nullopt;
  return p;
}

// The classic progress line "… Training (n/N): … | Reward Mean: X | …".
std::optional<CycleProgress> classic_progress(const std::string& line) {
  return progress_of(line, "Training (", "Reward Mean: ");
}

// The runner's cycle line "V2 training cycle n/N: … | 100-Episode Reward
// Mean: Y (k episodes)".
std::optional<CycleProgress> v2_progress(const std::string& line) {
  return progress_of(line, "V2 training cycle ", "-Episode Reward Mean: ");
}

// Where a V2 run's time to its first training result went (seconds).
struct StartSplit {
  double load = 0;         // launch to the runner's first log line
  double start_up = 0;     // Redis, nodes, bootstrap beyond its fixed pauses
  double fixed = 0;        // the bootstrap's fixed pauses
  double first_sampling = 0, first_learning = 0;
};

struct RunResult {
  bool started = false;
  double reached_s = NOT_REACHED;  // launch to the 100-episode mean of 475
  int64_t reached_cycle = 0;
  double cycle_mean_reached_s = NOT_REACHED;  // V2: the printed per-cycle mean
  int64_t cycle_mean_reached_cycle = 0;
  int64_t cycles = 0;  // cycles reported until the run was stopped or ended
  double best_mean = std::nan("");
  double wall_s = 0;  // launch to exit
  std::vector<double> cycle_end_s;  // V2: launch to each training result
  std::optional<StartSplit> start;  // V2: where the time to the first cycle went
  std::vector<double> sampling_s, learning_s;  // V2: per cycle
  std::optional<int> exit_code;
  std::string failure;  // set when the command failed before 475
};

std::vector<std::string> train_argv(const std::string& zorvan, const fs::path& workdir) {
  return {zorvan, "train", "--agent", (source_root() / "examples/balance/balance_agent.json").string(), "--workdir",
          workdir.string()};
}

// Stops a run that still runs (by pid; the trainer treats SIGTERM as an
// interrupt and stops its own nodes) and records how it ended.
// A run that ended on its own with a non-zero status failed; one stopped
// here (at the goal or the time bound) did not.
void finish(zorvan_core::network::ChildProcess& child, RunResult& r, Clock::time_point t0, zorvan_bench::LogTail& log) {
  const bool stopped_here = child.poll();
  if (stopped_here) child.stop(STOP_GRACE);
  r.wall_s = seconds_since(t0);
  r.exit_code = child.exit_code();
  if (!stopped_here && r.exit_code.value_or(1) != 0)
    r.failure = "exit " + std::to_string(r.exit_code.value_or(-1)) + "; its log ends:\n" + log.last_lines(8);
}

RunResult classic_run(const std::string& zorvan, const fs::path& dir, double timeout_s) {
  RunResult r;
  const fs::path log_file = dir / "classic.log";
  const auto t0 = Clock::now();
  zorvan_core::network::ChildProcess child(train_argv(zorvan, dir / "classic_work"),
                                           zorvan_core::network::SpawnOptions{true, {}, log_file.string()});
  r.started = true;
  zorvan_bench::LogTail log(log_file);
  const auto read_progress = [&] {
    for (const auto& line : log.new_lines()) {
      const auto progress = classic_progress(line);
      if (!progress) continue;
      r.cycles = progress->cycle;
      if (!(r.best_mean >= progress->reward_mean)) r.best_mean = progress->reward_mean;
      if (progress->reward_mean >= GOAL_REWARD && !std::isfinite(r.reached_s))
        r.reached_s = seconds_since(t0), r.reached_cycle = progress->cycle;
    }
  };
  while (child.poll() && !std::isfinite(r.reached_s) && seconds_since(t0) < timeout_s) {
    read_progress();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  read_progress();  // what it printed just before it ended
  finish(child, r, t0, log);
  return r;
}

// The example's configuration with the run's Redis and checkpoint folder.
fs::path write_v2_config(const fs::path& dir, const std::string& redis_url) {
  std::ifstream in(source_root() / "examples/balance/v2_trainer.json");
  std::stringstream text;
  text << in.rdbuf();
  Value config = zorvan_core::json_loads(text.str());
  Value& v2 = config["target"]["v2"];
  v2["redis_url"] = redis_url;
  v2["checkpoint_dir"] = (dir / "v2_checkpoints").string();
  const fs::path path = dir / "v2_trainer.json";
  std::ofstream(path) << zorvan_core::json_dumps(config);
  return path;
}

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The wall time of a log line "[YYYY-MM-DD HH:MM:SS.mmm] …" (local time,
// as the logger writes it); nullopt for any other line.
std::optional<double> line_time(const std::string& line) {
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(line.c_str(), "[%d-%d-%d %d:%d:%d.%d]", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &ms) != 7)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm)) + ms / 1000.0;
}

// Times of the lines of `file` that hold `text`, in order.
std::vector<double> times_of(const fs::path& file, std::string_view text) {
  std::ifstream in(file);
  std::vector<double> out;
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos)
      if (const auto t = line_time(line)) out.push_back(*t);
  return out;
}

// The wall time of a stream entry id (the server's clock; ours, on this host).
double id_time(const std::string& id) {
  const auto parsed = ev::StreamId::parse(id);
  return parsed ? static_cast<double>(parsed->ms) / 1000.0 : std::nan("");
}

// Splits a finished V2 run's time to its first result (launched at
// `launch`, wall seconds) and each cycle's time, from the logs and streams.
void split_times(RunResult& r, double launch, const fs::path& runner_log, const fs::path& manager_log,
                 ev::StreamClient& streams) {
  const auto first_line = times_of(runner_log, "] [");
  const auto started = times_of(manager_log, "Training started");
  const auto triggers = times_of(manager_log, "Triggering PPO training cycle");
  const auto done = times_of(manager_log, "completed. Total cycles");
  const auto commands = streams.read_after("plexora.sim.input", "0-0", 1, std::chrono::milliseconds(1));
  if (first_line.empty() || started.empty() || commands.empty()) return;
  const double main_at = first_line.front();
  const double make_at = id_time(commands.front().id);
  const double bootstrapped = started.back();
  StartSplit split;
  split.load = main_at - launch;
  // 2 s after "make", 0.5 s before the space read and before the first-step
  // read, 2 s after an initial policy published inside the bootstrap.
  split.fixed = 2.0 + 0.5 + 0.5;
  for (const auto& update : streams.read_after("plexora.skill.model_update", "0-0", 64, std::chrono::milliseconds(1)))
    if (id_time(update.id) <= bootstrapped) {
      split.fixed += 2.0;
      break;
    }
  split.start_up = (make_at - main_at) + (bootstrapped - make_at - split.fixed);
  double cycle_start = bootstrapped;
  for (size_t i = 0; i < triggers.size() && i < done.size(); ++i) {
    r.sampling_s.push_back(triggers[i] - cycle_start);
    r.learning_s.push_back(done[i] - triggers[i]);
    cycle_start = done[i];
  }
  if (!r.sampling_s.empty()) {
    split.first_sampling = r.sampling_s.front();
    split.first_learning = r.learning_s.front();
  }
  r.start = split;
}

RunResult v2_run(const std::string& zorvan, const fs::path& dir, double timeout_s) {
  RunResult r;
  ev::RedisProcessOptions redis_options;
  redis_options.dir = (dir / "redis").string();
  fs::create_directories(redis_options.dir);
  ev::RedisProcess redis(redis_options);  // stopped by pid after the run
  // A work folder of its own: the classic run's checkpoint of the same skill
  // (another observation space) would be continued from otherwise.
  std::vector<std::string> argv = train_argv(zorvan, dir / "v2_work");
  argv.push_back("--config");
  argv.push_back(write_v2_config(dir, redis.url()).string());
  const fs::path log_file = dir / "v2.log";
  ev::StreamClient results(ev::RedisUrl::parse(redis.url()));
  const double launch = wall_now();
  const auto t0 = Clock::now();
  zorvan_core::network::ChildProcess child(argv, zorvan_core::network::SpawnOptions{true, {}, log_file.string()});
  r.started = true;
  zorvan_bench::LogTail log(log_file);
  std::string cursor = "0-0";
  const auto read_progress = [&](std::chrono::milliseconds block) {
    for (const auto& entry : results.read_after(TRAINING_RESULTS, cursor, 16, block)) {
      cursor = entry.id;
      const Value message = ev::EventMessage::from_entry(entry).data;
      const Value result = message.get("training_result");
      ++r.cycles;  // numbered as the runner numbers its lines
      r.cycle_end_s.push_back(seconds_since(t0));
      // A cycle that did not train keeps its episodes for the next one.
      if (!result.is_dict() || result.get("status") != Value("success")) continue;
      const Value stats = message.get("cycle_episode_stats");
      const Value mean = stats.is_dict() ? stats.get("mean_reward") : Value();
      if (!mean.is_number()) continue;
      if (mean.as_double() >= GOAL_REWARD && !std::isfinite(r.cycle_mean_reached_s))
        r.cycle_mean_reached_s = seconds_since(t0), r.cycle_mean_reached_cycle = r.cycles;
    }
    for (const auto& line : log.new_lines()) {
      const auto progress = v2_progress(line);
      if (!progress) continue;
      if (!(r.best_mean >= progress->reward_mean)) r.best_mean = progress->reward_mean;
      if (progress->reward_mean >= GOAL_REWARD && !std::isfinite(r.reached_s))
        r.reached_s = seconds_since(t0), r.reached_cycle = progress->cycle;
    }
  };
  const auto poll_progress = [&](std::chrono::milliseconds block) {
    try {
      read_progress(block);
    } catch (const std::exception& e) {  // the server is ours: a failure here is worth seeing
      std::fprintf(stderr, "bench_v2_train: reading training results: %s\n", e.what());
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  };
  while (child.poll() && !std::isfinite(r.reached_s) && seconds_since(t0) < timeout_s)
    poll_progress(std::chrono::milliseconds(200));
  // What came just before the end (BLOCK 0 would wait for ever: 1 ms).
  if (!std::isfinite(r.reached_s)) poll_progress(std::chrono::milliseconds(1));
  finish(child, r, t0, log);
  try {
    split_times(r, launch, log_file, dir / "v2_checkpoints" / "logs" / "rollhouse.log", results);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_v2_train: splitting the run's times: %s\n", e.what());
  }
  return r;
}

std::string seconds_text(double s) {
  if (!std::isfinite(s)) return "not reached";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", s);
  return text;
}

// When the first cycle ended (from launch) against how long a later one
// takes (the median time between consecutive training results).
struct CycleTimes {
  double first_s = 0, later_s = 0;
  double ratio() const { return later_s > 0 ? first_s / later_s : 0.0; }
};

std::optional<CycleTimes> cycle_times(const RunResult& r) {
  if (r.cycle_end_s.size() < 3) return std::nullopt;
  std::vector<double> later;
  for (size_t i = 1; i < r.cycle_end_s.size(); ++i) later.push_back(r.cycle_end_s[i] - r.cycle_end_s[i - 1]);
  std::sort(later.begin(), later.end());
  return CycleTimes{r.cycle_end_s.front(), later[later.size() / 2]};
}

double median_of(std::vector<double> v) {
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  const size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

void print_run(const char* name, const RunResult& r, bool per_cycle) {
  std::printf("%s: ", name);
  if (std::isfinite(r.reached_s))
    std::printf("100-episode mean of %.0f at %.1f s (cycle %lld)", GOAL_REWARD, r.reached_s,
                static_cast<long long>(r.reached_cycle));
  else
    std::printf("100-episode mean of %.0f not reached in %.1f s, %lld cycles (best %.1f)", GOAL_REWARD, r.wall_s,
                static_cast<long long>(r.cycles), r.best_mean);
  if (per_cycle && std::isfinite(r.cycle_mean_reached_s))
    std::printf("; printed per-cycle mean first >= %.0f at %.1f s (cycle %lld)", GOAL_REWARD, r.cycle_mean_reached_s,
                static_cast<long long>(r.cycle_mean_reached_cycle));
  else if (per_cycle)
    std::printf("; printed per-cycle mean never >= %.0f", GOAL_REWARD);
  std::printf("\n");
  if (const auto times = cycle_times(r); per_cycle && times)
    std::printf("  first cycle ended %.1f s after launch; a later cycle takes %.2f s (median): %.1fx\n",
                times->first_s, times->later_s, times->ratio());
  if (const auto& s = r.start; per_cycle && s)
    std::printf("  of which: the runner's own load %.2f s (launch to its first line) + its start-up %.2f s (Redis, "
                "nodes, bootstrap beyond its fixed pauses) + the bootstrap's fixed pauses %.2f s + the first cycle "
                "%.2f s (sampling %.2f s, learning %.2f s)\n",
                s->load, s->start_up, s->fixed, s->first_sampling + s->first_learning, s->first_sampling,
                s->first_learning);
  if (per_cycle && r.sampling_s.size() > 1)
    std::printf("  a cycle (median of %zu after the first): sampling %.2f s, learning %.2f s\n", r.sampling_s.size() - 1,
                median_of(std::vector<double>(r.sampling_s.begin() + 1, r.sampling_s.end())),
                median_of(std::vector<double>(r.learning_s.begin() + 1, r.learning_s.end())));
  if (!r.failure.empty()) std::printf("  the command failed: %s", r.failure.c_str());
  std::fflush(stdout);
}

struct Spread {
  double min = NOT_REACHED, median = NOT_REACHED, max = NOT_REACHED;
  int reached = 0;
};

// Over every run; one that did not reach the goal sorts after all that did.
Spread spread(const std::vector<RunResult>& runs, double RunResult::*field) {
  std::vector<double> v;
  Spread s;
  for (const auto& r : runs) {
    v.push_back(r.*field);
    if (std::isfinite(r.*field)) ++s.reached;
  }
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.min = v.front();
  s.max = v.back();
  // An even count takes the mean of the two middle runs: no median time
  // unless more than half the runs reached the goal.
  const size_t mid = v.size() / 2;
  s.median = v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
  return s;
}

void print_spread(const char* what, const Spread& s, size_t runs) {
  std::printf("%s: min %s / median %s / max %s (%d of %zu runs reached it)\n", what, seconds_text(s.min).c_str(),
              seconds_text(s.median).c_str(), seconds_text(s.max).c_str(), s.reached, runs);
}

int usage(const std::string& why) {
  std::fprintf(stderr,
               "bench_v2_train: %s\nusage: bench_v2_train [--runs N] [--timeout SECONDS] [--zorvan PATH]\n",
               why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  double timeout_s = 600;
  std::string zorvan = (fs::read_symlink("/proc/self/exe").parent_path() / "zorvan").string();
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return usage("missing value after " + flag);
    const std::string value = argv[++i];
    if (flag == "--runs") {
      runs = std::atoi(value.c_str());
      if (runs < 1) return usage("--runs takes a whole number of at least 1, not '" + value + "'");
    } else if (flag == "--timeout") {
      timeout_s = std::atof(value.c_str());
      if (!(timeout_s >= 1)) return usage("--timeout takes seconds (at least 1), not '" + value + "'");
    } else if (flag == "--zorvan") {
      zorvan = value;
    } else {
      return usage("unknown option " + flag);
    }
  }
  if (::access(zorvan.c_str(), X_OK) != 0)
    return usage("no zorvan binary at " + zorvan + " (build the zorvan target, or give --zorvan PATH)");

  const fs::path root = fs::temp_directory_path() / ("bench_v2_train_" + std::to_string(::getpid()));
  std::printf("bench_v2_train: %d run(s) each, alternating; %s\n", runs, zorvan.c_str());
  std::vector<RunResult> classic, v2;
  bool failed = false;
  try {
    for (int k = 1; k <= runs; ++k) {
      const fs::path dir = root / ("run-" + std::to_string(k));
      fs::create_directories(dir);
      std::printf("\n--- run %d/%d\n", k, runs);
      classic.push_back(classic_run(zorvan, dir, timeout_s));
      print_run("classic", classic.back(), false);
      v2.push_back(v2_run(zorvan, dir, timeout_s));
      print_run("V2", v2.back(), true);
      failed = failed || !classic.back().failure.empty() || !v2.back().failure.empty();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_v2_train: %s\n", e.what());
    failed = true;
  }
  if (failed) {
    std::printf("\n(run folders kept under %s)\n", root.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  if (classic.empty() || v2.empty()) return 1;

  std::printf("\n--- %zu run(s) each (a shared machine: quote medians)\n", classic.size());
  const Spread c = spread(classic, &RunResult::reached_s);
  const Spread t = spread(v2, &RunResult::reached_s);
  print_spread("classic example, wall time to a 100-episode mean of 475", c, classic.size());
  print_spread("V2 example, wall time to a 100-episode mean of 475 (the runner's line)", t,
               v2.size());
  print_spread("V2 example, wall time until its printed per-cycle mean first reached 475",
               spread(v2, &RunResult::cycle_mean_reached_s), v2.size());
  if (std::isfinite(c.median) && std::isfinite(t.median)) {
    const double r = t.median / c.median;
    zorvan_bench::print_goal("V2 time to a 100-episode mean of 475 / the classic example's (medians of runs)", r,
                             r <= 2.5, "<= 2.5x");
  } else {
    std::printf("V2 time to a 100-episode mean of 475 / the classic example's (medians of runs): not compared (a "
                "median run did not reach it) (goal: <= 2.5x) -> NOT met\n");
  }
  std::vector<double> start_ups, loads, fixed, first_cycles, sampling, learning;
  for (const auto& r : v2) {
    if (r.start) {
      start_ups.push_back(r.start->start_up);
      loads.push_back(r.start->load);
      fixed.push_back(r.start->fixed);
      first_cycles.push_back(r.start->first_sampling + r.start->first_learning);
    }
    for (size_t i = 1; i < r.sampling_s.size(); ++i) {
      sampling.push_back(r.sampling_s[i]);
      learning.push_back(r.learning_s[i]);
    }
  }
  if (!start_ups.empty()) {
    std::printf("V2 to its first cycle, medians: the runner's own load %.2f s, its start-up %.2f s, the bootstrap's "
                "fixed pauses %.2f s, the first cycle %.2f s\n",
                median_of(loads), median_of(start_ups), median_of(fixed), median_of(first_cycles));
    const double s = median_of(start_ups);
    zorvan_bench::print_goal_figure(
        "V2 runner's start-up (Redis, nodes, bootstrap beyond its fixed pauses; from its first line), median", s, " s",
        s <= 1.0, "<= 1 s");
  }
  if (!sampling.empty())
    std::printf("V2 cycle after the first, medians over every run: sampling %.2f s, learning %.2f s\n",
                median_of(sampling), median_of(learning));
  std::vector<double> first_ratios;
  for (const auto& r : v2)
    if (const auto times = cycle_times(r)) first_ratios.push_back(times->ratio());
  if (!first_ratios.empty()) {
    std::sort(first_ratios.begin(), first_ratios.end());
    const double r = first_ratios[first_ratios.size() / 2];
    zorvan_bench::print_goal("V2 first cycle (from launch) / a later cycle, median", r, r <= 2.0, "<= 2x");
  }
  return failed ? 1 : 0;
}
