// The trailing episode reward of an event-path run, rebuilt from the
// combined steps an episode manager publishes on its episode stream, so the
// runner can print the figure the classic trainer prints as "Reward Mean":
// the mean total reward of the newest 100 finished episodes.
//
// A combined step is the manager's map {"episode_id", "step_number",
// "sim_data", "skill_data", …}. Its reward and its end are read as the
// manager reads them when it counts an episode: the reward is the skill
// half's "teacher_reward" (the half's own key first, then its "result"),
// else its "reward"; the step ends the episode when "teacher_terminated",
// "sim_terminated" or "truncated" holds on either half. An episode counts
// once its ending step has come; a step that comes again replaces the one
// held, and a step of an episode that has ended or was dropped changes
// nothing. An episode that a simulator leaves unfinished (its simulator was
// reset for the next training cycle) never counts: it is dropped as soon as
// that simulator's next episode shows.
//
// Beside the trailing window it keeps what a training cycle's line shows:
// the episodes that finished since the last `take_cycle` (their count and
// mean total reward), and how many steps each simulator has made, so that a
// simulator that steps again after it was reported ended is noticed.
//
// `EpisodeStreamRewards` feeds a window from the episode stream itself
// (plain reads after a cursor: nothing is claimed or acknowledged), and can
// stop short of a given entry of another stream on the same server, so that
// a training result counts the episodes that ended before it was written.
//
// Threads: each object is owned by one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zorvan_core/events/stream_client.h"
#include "zorvan_core/value.h"

namespace zorvan_train::v2 {

// Episodes finished over a span of steps.
struct CycleEpisodes {
  int64_t episodes = 0;
  double reward_sum = 0.0;
  std::optional<double> mean() const {
    return episodes > 0 ? std::optional<double>(reward_sum / static_cast<double>(episodes)) : std::nullopt;
  }
};

class RewardWindow {
 public:
  static constexpr size_t kClassicWindow = 100;

  explicit RewardWindow(size_t window = kClassicWindow);

  // Takes one combined step. A map without an episode id or step number is
  // not a combined step: false, nothing changes.
  bool add_step(const zorvan_core::Value& step);

  // Mean total reward of the newest finished episodes (at most the window);
  // nullopt before the first one has finished.
  std::optional<double> mean() const;
  // Finished episodes the mean covers (at most the window).
  size_t episodes() const { return finished_.size(); }
  // Episodes finished since construction.
  int64_t finished_total() const { return finished_total_; }
  // Episodes begun and not finished yet.
  size_t open_episodes() const { return open_.size(); }
  // The episodes finished since the last call (or construction); the next
  // span starts empty.
  CycleEpisodes take_cycle();
  // Steps taken so far that name `sim_id` (0 for a simulator never seen).
  int64_t steps_of(const std::string& sim_id) const;

 private:
  struct Open {
    std::string sim_id;
    std::map<int64_t, double> rewards;  // by step number
  };
  void close(const std::string& episode_id);

  size_t window_;
  std::map<std::string, Open> open_;                 // by episode id
  std::map<std::string, std::string> sim_episode_;  // simulator -> its open episode
  std::deque<double> finished_;                      // oldest first
  // Ids of the newest ended or dropped episodes, so that a late step of
  // one is not taken for a new episode.
  std::deque<std::string> closed_order_;
  std::set<std::string> closed_;
  int64_t finished_total_ = 0;
  CycleEpisodes cycle_;
  std::map<std::string, int64_t> sim_steps_;
};

// The parts of a combined step's JSON text that the window reads (its ids,
// each half's simulator, reward and end flags, also inside its "result"),
// read as a full parse reads them; the rest is skipped, not built (only its
// strings and brackets are checked). Throws ValueError for malformed text.
zorvan_core::Value counted_step(std::string_view data);

class EpisodeStreamRewards {
 public:
  // Entries per read: a cycle's steps come in a few reads, each reply well
  // under a megabyte.
  static constexpr int kReadCount = 500;

  // Reads `stream` through `client` (not owned; it must outlive this) after
  // `cursor`.
  EpisodeStreamRewards(zorvan_core::events::StreamClient& client, std::string stream, std::string cursor,
                       size_t window = RewardWindow::kClassicWindow);

  // Takes every step appended before the entry `bound` of another stream of
  // the same server: ids of different streams order entries by the server's
  // clock in milliseconds only, so a step of the same millisecond counts as
  // before it. What was read beyond it waits for the next call. A bound that
  // is no stream id takes everything. Connection errors reach the caller; an entry that is
  // no combined step is skipped.
  void take_before(const std::string& bound);
  // Takes every step appended so far.
  void take_all();

  const RewardWindow& window() const { return window_; }
  CycleEpisodes take_cycle() { return window_.take_cycle(); }
  const std::string& cursor() const { return cursor_; }

 private:
  void take(const std::optional<zorvan_core::events::StreamId>& bound);

  zorvan_core::events::StreamClient& client_;
  std::string stream_;
  std::string cursor_;
  std::vector<zorvan_core::events::StreamEntry> ahead_;  // the last read; from next_ on not yet taken
  size_t next_ = 0;
  RewardWindow window_;
};

}  // namespace zorvan_train::v2
