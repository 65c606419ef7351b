/*
 * Refuses a PPO settings map at its first fault by throwing a ValueError that carries the map's
 * name and, where known, the key. Each entry first passes a name check and, if the range table has
 * a row for its key, a range check; the hidden layer widths take their own path instead. Only a
 * map that gets through this loop is merged and applied to a throwaway PPOConfig, whose own errors
 * are reworded into the same form. Nothing is kept between calls.
 */
#include "zorvan_train/v2/ppo_settings.h"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "zorvan_core/errors.h"
#include "zorvan_core/json.h"
#include "zorvan_rl/event_path_defaults.h"
#include "zorvan_rl/ppo_config.h"

namespace zorvan_train::v2 {
namespace {

using zorvan_core::Value;

// `where`: the name the map was given under.
[[noreturn]] void refuse(std::string_view where, std::string_view key, const std::string& why) {
  throw zorvan_core::ValueError(fmt::format("{}.{}: {}", where, key, why));
}

// Whole is about the value, not its JSON type: 4.0 passes as well as 4, while 4.5 is refused.
enum class Kind { Real, Whole };

// The range of one setting of the training pass: lower bound (inclusive or
// not), optional upper bound.
struct Range {
  std::string_view key;
  Kind kind;
  double least;
  bool least_allowed;
  double most = std::numeric_limits<double>::infinity();
  bool null_allowed = false;
};

constexpr double kInf = std::numeric_limits<double>::infinity();

// Rows are matched by exact key, so each spelling of a setting, such as "lr" and "learning_rate",
// needs its own row. A setting without a row gets no range check.
constexpr Range kRanges[] = {
    {"learning_rate", Kind::Real, 0, false},
    {"lr", Kind::Real, 0, false},
    {"gamma", Kind::Real, 0, true, 1},
    {"lambda", Kind::Real, 0, true, 1},
    {"lambda_", Kind::Real, 0, true, 1},
    {"clip_param", Kind::Real, 0, false},
    {"vf_clip_param", Kind::Real, 0, false},
    {"entropy_coeff", Kind::Real, 0, true},
    {"vf_loss_coeff", Kind::Real, 0, true},
    {"kl_coeff", Kind::Real, 0, true},
    {"kl_target", Kind::Real, 0, false},
    {"grad_clip", Kind::Real, 0, false, kInf, true},
    {"train_batch_size", Kind::Whole, 1, true},
    {"sgd_minibatch_size", Kind::Whole, 1, true},
    {"minibatch_size", Kind::Whole, 1, true},
    {"num_sgd_iter", Kind::Whole, 1, true},
    {"num_epochs", Kind::Whole, 1, true},
    {"num_workers", Kind::Whole, 0, true},
    {"num_env_runners", Kind::Whole, 0, true},
    {"num_rollout_workers", Kind::Whole, 0, true},
};

void check_range(std::string_view where, const Range& range, const Value& v) {
  if (v.is_null()) {
    if (range.null_allowed) return;
    refuse(where, range.key, "must be a number, not null");
  }
  // Booleans are refused explicitly, so true can't pass as 1.
  if (!v.is_number() || v.is_bool()) refuse(where, range.key, fmt::format("must be a number, not {}", v.kind_name()));
  const double x = v.as_double();
  if (!std::isfinite(x)) refuse(where, range.key, "must be a finite number");
  if (range.kind == Kind::Whole && std::floor(x) != x) refuse(where, range.key, "must be a whole number");
  // With a least of 0, a "gamma" of 0 passes (0 < 0 is false) but an "lr" of 0 is refused (0 <= 0
  // is true).
  const bool low = range.least_allowed ? x < range.least : x <= range.least;
  if (low || x > range.most) {
    std::string bounds = (range.least_allowed ? "at least " : "greater than ") + fmt::format("{}", range.least);
    if (std::isfinite(range.most)) bounds = fmt::format("within [{}, {}]", range.least, range.most);
    refuse(where, range.key, fmt::format("must be {}, not {}", bounds, zorvan_core::json_dumps(v)));
  }
}

void check_hiddens(std::string_view where, const Value& v) {
  constexpr std::string_view key = "fcnet_hiddens";
  if (!v.is_list()) refuse(where, key, fmt::format("must be a list of layer widths, not {}", v.kind_name()));
  int64_t weights = 0, previous = 0;
  for (const Value& width : v.as_list()) {
    if (!width.is_int() || width.is_bool() || width.as_int() < 1)
      refuse(where, key, fmt::format("every layer width must be a whole number of at least 1, not {}",
                              zorvan_core::json_dumps(width)));
    const int64_t w = width.as_int();
    // Dividing first keeps previous * w from overflowing, and the last test then subtracts a
    // product already known to fit. With {8192, 8192} the product is exactly 2^26 and passes; a
    // third layer of 1 would add 8192 and is refused.
    if (w > kMaxHiddenWeights || (previous > 0 && w > kMaxHiddenWeights / previous) ||
        weights > kMaxHiddenWeights - previous * w)
      refuse(where, key, fmt::format("{} makes a network of more than {} weights between its hidden layers",
                              zorvan_core::json_dumps(v), kMaxHiddenWeights));
    // The first width adds nothing, since previous is still 0; an empty list passes.
    weights += previous * w;
    previous = w;
  }
}

}  // namespace

void check_ppo_config(const Value& ppo_config, std::string_view name) {
  for (const auto& [key, value] : ppo_config.as_dict()) {
    if (key == "fcnet_hiddens") {
      check_hiddens(name, value);
      continue;
    }
    if (!zorvan_rl::PPOConfig::is_setting_name(key))
      refuse(name, key, "Extra inputs are not permitted (no PPO setting has this name)");
    for (const Range& range : kRanges)
      if (range.key == key) check_range(name, range, value);
  }
  // The kinds of the other settings, as the episode manager applies them.
  try {
    // The temporary config is discarded; only whether the update throws matters.
    zorvan_rl::PPOConfig().update_from_dict(zorvan_rl::merge_event_path_ppo_config(ppo_config));
  } catch (const zorvan_core::ValueError& e) {
    std::string what = e.what();
    constexpr std::string_view prefix = "PPOConfig: '";
    if (what.rfind(prefix, 0) == 0) {
      const size_t end = what.find('\'', prefix.size());
      // Takes the quoted key out of the message, and end + 2 skips the closing quote and the
      // character after it.
      if (end != std::string::npos) refuse(name, what.substr(prefix.size(), end - prefix.size()), what.substr(end + 2));
    }
    throw zorvan_core::ValueError(fmt::format("{}: {}", name, what));
  }
}

}  // namespace zorvan_train::v2
