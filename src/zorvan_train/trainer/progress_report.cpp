/*
 * Builds the text of the per-cycle training report and runs the hook that logs it. A trainer's
 * progress_lines supplies the lines, the two builders here format them from the cycle's result
 * map, and `_print_reward_skill` writes them before calling the run's observer. Reads of the
 * result go through `lookup`, so an absent part arrives as a null Value and each builder decides
 * what that prints as. An exception from the observer is parked in `cycle_exception_` and stops
 * the trainer; the owner collects it with rethrow_cycle_exception after training.
 */
#include "zorvan_train/trainer/progress_report.h"

#include <fmt/format.h>

#include <utility>

#include "zorvan_core/errors.h"
#include "zorvan_core/pyfmt.h"

namespace zorvan_train::trainer {

using zorvan_core::Dict;
using zorvan_core::List;
using zorvan_core::Value;

namespace {

// A parent that is not a dict counts as one without the key, so nested lookups need no checks in
// between. The reference points into `dict` or to the shared null, so `dict` must outlive it.
const Value& lookup(const Value& dict, std::string_view key) {
  static const Value null;
  const Value* found = dict.is_dict() ? dict.find(key) : nullptr;
  return found ? *found : null;
}

// Bools pass as numbers; `what` is the field named in the error.
double as_number(const Value& value, std::string_view what) {
  if (value.is_number() || value.is_bool()) return value.as_double();
  throw zorvan_core::TypeError(std::string(what) + " must be a number, got " + std::string(value.kind_name()));
}

// "{:.Nf}" of a number, Python's spelling of non-finite values.
std::string fixed(const Value& value, int digits, std::string_view what) {
  // The inner braces take `digits` as the precision: 12.3456 with 3 gives "12.346".
  return fmt::format("{:.{}f}", as_number(value, what), digits);
}

// A whole-result statistic rounded to three places; 0 when absent.
Value rounded_or_zero(const Value& results, std::string_view key) {
  // An explicit null counts as absent. The fallback is a whole 0, which prints as "0.000" through
  // `fixed` but as "0" for the episode count.
  const Value& v = lookup(results, key);
  return v.is_null() ? Value(0) : round3(v);
}

}  // namespace

std::string cycle_position(int64_t cycle_curr, int64_t cycle_total) {
  // The index is 0-based, so (0, 10) reads "1/10".
  return std::to_string(cycle_curr + 1) + "/" + std::to_string(cycle_total);
}

Value round3(const Value& value) {
  // Returning whole numbers untouched keeps a count of 3 printing as "3" and not "3.0".
  if (value.is_int() || value.is_bool()) return value;
  if (value.is_double()) return Value(zorvan_core::py_round(value.as_double(), 3));
  throw zorvan_core::TypeError("cannot round a value of type " + std::string(value.kind_name()));
}

std::string knackdrill_progress_line(const Value& train_results, const std::string& skill_type,
                                     const std::string& skill_name, int64_t cycle_total, int64_t cycle_curr,
                                     double time_taken) {
  const Value& rewards = lookup(lookup(train_results, "hist_stats"), "episode_reward");
  // A missing or non-list history counts as zero rewards and so ends in the notice, not in an
  // error.
  const size_t n_rewards = rewards.is_sequence() ? rewards.items().size() : 0;
  if (n_rewards < 2) {
    return "[" + skill_type + "][" + skill_name + "] No episode results for (" +
           cycle_position(cycle_curr, cycle_total) + "). No episodes terminated in this training cycle";
  }
  const Value mean = rounded_or_zero(train_results, "episode_reward_mean");
  const Value min = rounded_or_zero(train_results, "episode_reward_min");
  const Value max = rounded_or_zero(train_results, "episode_reward_max");
  const Value count = rounded_or_zero(train_results, "episodes_this_iter");
  const Value len_mean = rounded_or_zero(train_results, "episode_len_mean");

  std::string success;
  const Value& rates = lookup(train_results, "env_success_rates");
  // Rates join with single spaces, so 0.5 and 1.0 give "0.5 1.0"; without a list the line ends
  // after its label.
  if (rates.is_sequence()) {
    for (const Value& rate : rates.items()) {
      if (!success.empty()) success += ' ';
      success += zorvan_core::py_repr(round3(rate));
    }
  }

  std::string line = "[" + skill_name + "][" + skill_type + "] Training (" +
                     cycle_position(cycle_curr, cycle_total) + "): \xCE\x94t: ";
  line += fmt::format("{:.2f}", time_taken);
  line += "s | Reward Mean: " + fixed(mean, 3, "episode_reward_mean");
  line += " | Max: " + fixed(max, 3, "episode_reward_max");
  line += " | Min: " + fixed(min, 3, "episode_reward_min");
  line += " | Episode Count: " + zorvan_core::py_repr(count);
  line += " | Length Mean: " + fixed(len_mean, 2, "episode_len_mean");
  line += " | Success Rate: " + success;
  return line;
}

std::vector<std::string> coordinated_progress_lines(const Value& train_results, const std::string& skill_type,
                                                    const std::vector<std::string>& policy_ids, size_t child_count,
                                                    int64_t cycle_total, int64_t cycle_curr, double time_taken) {
  // With three children the fallback prints as "[None, None, None]".
  const Value default_list(List(child_count, Value()));
  auto or_default = [&](std::string_view key) -> Value {
    const Value& v = lookup(train_results, key);
    return v.is_null() ? default_list : v;
  };
  const Value len_mean = or_default("episode_len_mean");
  const Value count = or_default("episodes_this_iter");
  const Value& means = lookup(train_results, "policy_reward_mean");
  const Value& maxs = lookup(train_results, "policy_reward_max");
  const Value& mins = lookup(train_results, "policy_reward_min");
  // Example with ids a and b where the maps hold only a: b is skipped while all three maps exist,
  // but once one map is missing, b gets a line too, with "None" for its values.
  const bool some_missing = !means.is_dict() || !maxs.is_dict() || !mins.is_dict();

  std::vector<std::string> lines;
  const std::string position = cycle_position(cycle_curr, cycle_total);
  const std::string time_text = zorvan_core::py_repr(time_taken);
  for (const std::string& id : policy_ids) {
    const bool held = (means.is_dict() && means.contains(id)) || (maxs.is_dict() && maxs.contains(id)) ||
                      (mins.is_dict() && mins.contains(id));
    if (!some_missing && !held) continue;
    std::string line = "[" + skill_type + "][" + id + "] Training (" + position + "): \xCE\x94t: " + time_text;
    line += "s | Reward Mean: " + zorvan_core::py_repr(lookup(means, id));
    line += " | Max: " + zorvan_core::py_repr(lookup(maxs, id));
    line += " | Min: " + zorvan_core::py_repr(lookup(mins, id));
    line += " | Episode Count: " + zorvan_core::py_repr(count);
    line += " | Length Mean: " + zorvan_core::py_repr(len_mean);
    lines.push_back(std::move(line));
  }
  return lines;
}

void ReportingDrillroot::_print_reward_skill(const Value& train_results, const std::string& skill_type,
                                             const std::string& skill_name, int64_t cycle_total, int64_t cycle_curr,
                                             double time_taken) {
  // A result the report cannot read ends the skill's run like any other
  // error of the cycle.
  for (const std::string& line :
       progress_lines(train_results, skill_type, skill_name, cycle_total, cycle_curr, time_taken))
    report_logger()->info("{}", line);
  // After one exception is held, the observer is not called again until the owner has taken it, so
  // the first cause is the one kept.
  if (!on_cycle_complete || cycle_exception_) return;
  try {
    on_cycle_complete();
  } catch (...) {
    // Catching everything also keeps types not derived from std::exception; the pointer preserves
    // the original type for the later rethrow.
    cycle_exception_ = std::current_exception();
    stop();
  }
}

void ReportingDrillroot::rethrow_cycle_exception() {
  if (!cycle_exception_) return;
  // The member is emptied before the throw, so a second call does nothing and has_cycle_exception
  // is false again.
  std::exception_ptr pending = std::exchange(cycle_exception_, nullptr);
  std::rethrow_exception(pending);
}

}  // namespace zorvan_train::trainer
