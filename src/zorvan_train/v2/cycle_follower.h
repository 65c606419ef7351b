// How the V2 runner follows the training results of its own episode manager
// on "plexora.ppo.training_results": one progress line per cycle, the skill's
// checkpoint after every cycle, and the manager's policy folders to keep.
//
// A result counts as the run's next cycle only when it is a
// "ppo_training_result" of this run's manager (its "rollhouse_id"; results
// of other managers on a shared server are skipped quietly), with a status,
// a publication time within a minute of when its entry was added and later
// than that of the cycle before (a result added to the stream again is no
// new cycle, and none can hold back the real ones), whole sample counts,
// and — for a
// successful cycle — a policy folder of this run's checkpoint directory that
// exists, was not there before the run started and is no earlier cycle's
// (a name the runner freed by removing an old folder may come again).
// Anything else is logged as "Ignored training result <entry id>: <why>"
// and never takes the place of a real cycle; results past the run's budget
// are ignored the same way.
//
// The line of a cycle: its status, the episodes that ended since the cycle
// before (their count and mean total reward, from the combined steps), the
// samples it trained — with, from a manager that reports them, the samples
// it counted and those it dropped and why — and the classic trainer's
// figure, the mean over the newest 100 finished episodes. A cycle that drops
// more than half of what it counted is warned about.
//
// Threads: owned by one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zorvan_core/events/stream_client.h"
#include "zorvan_core/value.h"
#include "zorvan_train/v2/launcher.h"
#include "zorvan_train/v2/reward_window.h"

namespace zorvan_train::v2 {

struct CycleReport {
  zorvan_core::Value result;              // the "training_result" map
  double timestamp = 0;                   // the message's publication time
  std::optional<std::string> checkpoint;  // set for a successful cycle
};

class CycleFollower {
 public:
  using OnCycle = std::function<void(int64_t cycle, const zorvan_core::Value& training_result)>;

  // `plan` must outlive the follower. `location`: the skill's checkpoint
  // folder (none: policies are not adopted); `base_cycle`: the cycle the
  // skill's checkpoint held when the run began. The policy folders already
  // in the checkpoint directory are noted here, so make it before the
  // manager starts.
  CycleFollower(const V2Plan& plan, std::optional<std::string> location, int64_t base_cycle);

  // Takes entries of the training-results stream in stream order; `trailing`
  // first takes the combined steps written before each result. `on_cycle`
  // is called after a cycle's line, once its policy is adopted.
  void take(const std::vector<zorvan_core::events::StreamEntry>& entries, const OnCycle& on_cycle,
            EpisodeStreamRewards& trailing);

  // The newest policy becomes the skill's checkpoint (again, when the last
  // attempt failed). True when the skill's checkpoint is this run's newest.
  bool adopt_newest();

  int64_t cycles() const { return cycles_; }
  const std::optional<std::string>& newest() const { return newest_; }
  int64_t newest_cycle() const { return newest_cycle_; }

 private:
  std::string out_of_turn(const CycleReport& report) const;
  void on_policy(const std::string& folder);

  const V2Plan& plan_;
  std::optional<std::string> location_;
  int64_t base_;
  std::set<std::string> preexisting_;
  std::deque<std::string> written_;
  int64_t cycles_ = 0;
  double last_timestamp_ = 0;
  std::map<std::string, int64_t> taken_;  // policy folder -> the cycle it holds
  std::optional<std::string> newest_, adopted_;
  int64_t newest_cycle_ = 0;
};

}  // namespace zorvan_train::v2
