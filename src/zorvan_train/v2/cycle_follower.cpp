#include "zorvan_train/v2/cycle_follower.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "zorvan_core/events/event_message.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/pyfmt.h"

namespace zorvan_train::v2 {
namespace {

namespace ev = zorvan_core::events;
namespace fs = std::filesystem;
using zorvan_core::Value;

const zorvan_core::Logger& log() {
  static const zorvan_core::Logger logger = zorvan_core::get_logger("zorvan_train.v2.launcher");
  return logger;
}

constexpr const char* POLICY_PREFIX = "policy_checkpoint_";
// Seconds a result's time stamp may lie ahead of this process's clock. The
// manager is this runner's own child, so both read one clock; the Redis
// server's clock (another host's, perhaps) is never compared.
constexpr double kStampAhead = 5;

bool inside(const fs::path& path, const fs::path& dir) {
  const fs::path rel = path.lexically_normal().lexically_relative(dir.lexically_normal());
  return !rel.empty() && *rel.begin() != ".." && rel.has_filename() && std::distance(rel.begin(), rel.end()) == 1;
}

// The sample counts of a result: what the cycle trained, and (from a manager
// that reports them) what it counted and dropped.
const char* const kSampleKeys[] = {"samples_trained", "samples_counted", "samples_dropped_in_progress",
                                   "samples_dropped_stalled"};

// The entry as a result of this run's manager, checked on its own (the
// follower checks it against the cycles already had). Entries of other
// managers on a shared server are skipped quietly (`why` stays empty);
// anything else that does not hold up sets `why`.
std::optional<CycleReport> own_cycle(const ev::StreamEntry& entry, const std::string& rollhouse_id,
                                     const fs::path& checkpoint_dir, std::string& why) {
  why.clear();
  Value data;
  try {
    data = ev::EventMessage::from_entry(entry).data;
  } catch (const std::exception& e) {
    why = std::string("it is no message: ") + e.what();
    return std::nullopt;
  }
  if (!data.is_dict() || data.get("type") != Value("ppo_training_result")) {
    why = "it is no training result";
    return std::nullopt;
  }
  const Value owner = data.get("rollhouse_id");
  if (!owner.is_string()) {
    why = "it names no episode manager";
    return std::nullopt;
  }
  if (owner.as_string() != rollhouse_id) return std::nullopt;
  CycleReport report{data.get("training_result"), 0, std::nullopt};
  const Value& r = report.result;
  if (!r.is_dict() || !r.get("status").is_string() || r.get("status").as_string().empty()) {
    why = "it has no status";
    return std::nullopt;
  }
  const Value stamp = data.get("timestamp");
  if (!stamp.is_number() || stamp.is_bool() || !std::isfinite(stamp.as_double())) {
    why = "it has no time stamp";
    return std::nullopt;
  }
  report.timestamp = stamp.as_double();
  // A time ahead of now would make every later real result look older.
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (report.timestamp > now + kStampAhead) {
    why = fmt::format("its time stamp is more than {:.0f} s ahead of this run's clock", kStampAhead);
    return std::nullopt;
  }
  for (const char* key : kSampleKeys) {
    const Value v = r.get(key);
    if (!v.is_null() && !(v.is_int() && !v.is_bool() && v.as_int() >= 0)) {
      why = fmt::format("its \"{}\" is no whole number of at least 0", key);
      return std::nullopt;
    }
  }
  if (r.get("status") == Value("success")) {
    const Value path = r.get("checkpoint_path");
    std::error_code ec;
    if (!path.is_string() || !inside(path.as_string(), checkpoint_dir) ||
        fs::path(path.as_string()).filename().string().rfind(POLICY_PREFIX, 0) != 0 ||
        !fs::is_directory(path.as_string(), ec)) {
      why = "its checkpoint is not a policy folder of this run's checkpoint directory";
      return std::nullopt;
    }
    report.checkpoint = fs::path(path.as_string()).lexically_normal().string();
  }
  return report;
}

// What a cycle trained of the samples it counted, and what it dropped and
// why; empty for a manager that does not report its counts.
struct SampleCounts {
  int64_t trained = 0, counted = 0, in_progress = 0, stalled = 0;
  int64_t dropped() const { return in_progress + stalled; }
};

std::optional<SampleCounts> sample_counts(const Value& result) {
  const Value counted = result.get("samples_counted");
  if (!counted.is_int()) return std::nullopt;
  const auto count = [&](const char* key) {
    const Value v = result.get(key);
    return v.is_int() ? v.as_int() : 0;
  };
  return SampleCounts{count("samples_trained"), counted.as_int(), count("samples_dropped_in_progress"),
                      count("samples_dropped_stalled")};
}

std::string dropped_text(const SampleCounts& c) {
  return fmt::format("{} dropped ({} of episodes in progress at the trigger, {} of stalled simulators)", c.dropped(),
                     c.in_progress, c.stalled);
}

// One line per cycle: the cycle's own episodes (those that ended since the
// previous cycle), its samples, then the mean the classic trainer prints as
// its "Reward Mean" (the newest 100 finished episodes).
std::string progress_line(const Value& result, const CycleEpisodes& episodes, int64_t cycle, int64_t total,
                          const RewardWindow& trailing) {
  const std::optional<double> mean = episodes.mean();
  const std::optional<double> trailing_mean = trailing.mean();
  // A cycle that did not train reports no samples: "?", as the manager's table.
  const Value* trained = result.find("samples_trained");
  std::string samples = trained ? zorvan_core::py_str(*trained) : std::string("?");
  if (const auto counts = sample_counts(result))
    samples += fmt::format(" of {} counted, {}", counts->counted, dropped_text(*counts));
  return fmt::format(
      "V2 training cycle {}/{}: status={} | Reward Mean: {} | Episodes: {} | Samples: {} | {}-Episode Reward Mean: "
      "{} ({} episodes)",
      cycle, total, zorvan_core::py_str(result.get("status")),
      mean ? fmt::format("{:.3f}", *mean) : std::string("n/a"), episodes.episodes, samples,
      RewardWindow::kClassicWindow, trailing_mean ? fmt::format("{:.3f}", *trailing_mean) : std::string("n/a"),
      trailing.episodes());
}

std::set<std::string> policy_folders(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().filename().string().rfind(POLICY_PREFIX, 0) == 0) names.insert(entry.path().filename().string());
  return names;
}

}  // namespace

CycleFollower::CycleFollower(const V2Plan& plan, std::optional<std::string> location, int64_t base_cycle)
    : plan_(plan), location_(std::move(location)), base_(base_cycle), preexisting_(policy_folders(plan.checkpoint_dir)) {}

void CycleFollower::take(const std::vector<ev::StreamEntry>& entries, const OnCycle& on_cycle,
                         EpisodeStreamRewards& trailing) {
  for (const auto& entry : entries) {
    std::string why;
    auto report = own_cycle(entry, plan_.rollhouse_id, plan_.checkpoint_dir, why);
    if (!report) {
      if (!why.empty()) log()->warn("Ignored training result {}: {}", entry.id, why);
      continue;
    }
    if (const std::string refused = out_of_turn(*report); !refused.empty()) {
      log()->warn("Ignored training result {}: {}", entry.id, refused);
      continue;
    }
    if (cycles_ >= plan_.cycles) {
      log()->warn("Ignored training result {}: the run has had all its {} cycle(s)", entry.id, plan_.cycles);
      continue;
    }
    ++cycles_;
    last_timestamp_ = report->timestamp;
    trailing.take_before(entry.id);
    const CycleEpisodes episodes = trailing.take_cycle();
    log()->info("{}", progress_line(report->result, episodes, cycles_, plan_.cycles, trailing.window()));
    if (const auto counts = sample_counts(report->result); counts && 2 * counts->dropped() > counts->counted)
      log()->warn("Training cycle {} trained {} of its {} counted samples: {}", cycles_, counts->trained,
                  counts->counted, dropped_text(*counts));
    if (report->checkpoint) {
      taken_[*report->checkpoint] = cycles_;
      on_policy(*report->checkpoint);
    }
    if (on_cycle) on_cycle(cycles_, report->result);
  }
}

bool CycleFollower::adopt_newest() {
  if (!newest_ || adopted_ == newest_) return adopted_.has_value();
  if (!location_) return false;
  try {
    adopt_checkpoint(*newest_, *location_, plan_.skill_name, newest_cycle_);
    adopted_ = newest_;
  } catch (const std::exception& e) {
    log()->error("Cannot make {} the checkpoint of skill '{}': {}", *newest_, plan_.skill_name, e.what());
  }
  return adopted_ == newest_;
}

// Why a result of this run's manager is not its next cycle (empty when it
// is): each result is published once, later than the one before, and names
// a policy folder this run's manager wrote and no cycle had yet.
std::string CycleFollower::out_of_turn(const CycleReport& report) const {
  if (cycles_ > 0 && report.timestamp <= last_timestamp_)
    return fmt::format("it is no newer than the result of cycle {} (a result published again?)", cycles_);
  if (!report.checkpoint) return "";
  if (const auto it = taken_.find(*report.checkpoint); it != taken_.end())
    return fmt::format("its policy folder {} is that of cycle {} already", *report.checkpoint, it->second);
  if (preexisting_.count(fs::path(*report.checkpoint).filename().string()))
    return fmt::format("its policy folder {} was there before this run started", *report.checkpoint);
  return "";
}

void CycleFollower::on_policy(const std::string& folder) {
  newest_ = folder;
  newest_cycle_ = base_ + cycles_;
  adopt_newest();
  written_.push_back(folder);
  // The oldest of this run's folders go; the newest (the one last handed
  // to the skill nodes) always stays.
  while (static_cast<int64_t>(written_.size()) > plan_.keep_checkpoints && written_.front() != *newest_) {
    std::error_code ec;
    fs::remove_all(written_.front(), ec);
    if (ec) log()->warn("Cannot remove the old policy checkpoint {}: {}", written_.front(), ec.message());
    // The manager may give a later policy the freed name.
    else taken_.erase(written_.front());
    written_.pop_front();
  }
}

}  // namespace zorvan_train::v2
