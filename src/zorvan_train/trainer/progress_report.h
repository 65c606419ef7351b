// The per-cycle training progress report of the skill trainers: the text of
// the lines `_print_reward_skill` writes after every training cycle.
//
//  - single skill or selector: one line per cycle from the whole result's
//    reward statistics, or a notice when fewer than two episodes ended;
//  - coordinated set / population: one line per policy (child skill or
//    population), its statistics looked up by policy id in the result's
//    per-policy maps.
//
// Numbers print as the report has always shown them: rewards "{:.3f}" after
// rounding to three places, time "{:.2f}" (single skill) or in Python's float
// text (coordinated), counts and lists in Python's literal form.
//
// The line builders are pure functions (reentrant). Malformed results (a
// text where a number belongs) throw zorvan_core::TypeError, which ends the
// skill's training run like any other error of its cycle.
//
// ReportingDrillroot is the base of the three skill trainers: it writes their
// lines after every cycle and then tells the cycle observer of the run (the
// orchestration's per-cycle callback).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "zorvan_core/logging.h"
#include "zorvan_core/value.h"
#include "zorvan_train/trainer/drillroot.h"

namespace zorvan_train::trainer {

// "n/total" for the 0-based cycle index n-1.
std::string cycle_position(int64_t cycle_curr, int64_t cycle_total);

// Python's round(x, 3) on reals; whole numbers (and bools) stay as they are.
// TypeError for anything that is not a number.
zorvan_core::Value round3(const zorvan_core::Value& value);

// The single-skill line: the notice "[type][name] No episode results for
// (n/total). No episodes terminated in this training cycle" when
// "hist_stats"."episode_reward" holds fewer than two entries, otherwise
// "[name][type] Training (n/total): Δt: …s | Reward Mean: … | Max: … |
// Min: … | Episode Count: … | Length Mean: … | Success Rate: …".
std::string knackdrill_progress_line(const zorvan_core::Value& train_results, const std::string& skill_type,
                                     const std::string& skill_name, int64_t cycle_total, int64_t cycle_curr,
                                     double time_taken);

// The coordinated lines, one per entry of `policy_ids` (distinct, in order):
// "[type][policy] Training (n/total): Δt: … | Reward Mean: … | Max: … |
// Min: … | Episode Count: … | Length Mean: …". A policy's mean, maximum and
// minimum come from "policy_reward_mean|max|min" under its own id ("None"
// when the map lacks it). A line is written for a policy when one of the
// three maps is missing from the result or one of them holds the policy, so
// policies without finished episodes (present but empty maps) give no line.
// Missing "episodes_this_iter" / "episode_len_mean" print as a list of
// `child_count` Nones.
std::vector<std::string> coordinated_progress_lines(const zorvan_core::Value& train_results,
                                                    const std::string& skill_type,
                                                    const std::vector<std::string>& policy_ids, size_t child_count,
                                                    int64_t cycle_total, int64_t cycle_curr, double time_taken);

// A skill trainer whose per-cycle hook writes the progress report (the
// variant's lines, to the variant's logger) and then calls
// `on_cycle_complete`. The hook never fails the cycle: a report error is
// logged as a warning. Whatever `on_cycle_complete` throws (a stop request of
// any type, an error) ends training at this cycle boundary — the trainer stops
// as if stop() had been called — and is kept for the owner to rethrow with
// rethrow_cycle_exception() once train() has returned.
//
// Threading: the hook runs on the training thread; set on_cycle_complete
// before train().
class ReportingDrillroot : public Drillroot {
 public:
  using Drillroot::Drillroot;

  // Called after every cycle that produced a result.
  std::function<void()> on_cycle_complete;

  void _print_reward_skill(const zorvan_core::Value& train_results, const std::string& skill_type,
                           const std::string& skill_name, int64_t cycle_total, int64_t cycle_curr,
                           double time_taken) final;

  // Rethrows (once) what on_cycle_complete threw during the last run.
  void rethrow_cycle_exception();
  bool has_cycle_exception() const { return static_cast<bool>(cycle_exception_); }

 protected:
  // The variant's lines for one cycle.
  virtual std::vector<std::string> progress_lines(const zorvan_core::Value& train_results,
                                                  const std::string& skill_type, const std::string& skill_name,
                                                  int64_t cycle_total, int64_t cycle_curr, double time_taken) = 0;
  // The variant's module logger.
  virtual const zorvan_core::Logger& report_logger() const = 0;

 private:
  std::exception_ptr cycle_exception_;
};

}  // namespace zorvan_train::trainer
