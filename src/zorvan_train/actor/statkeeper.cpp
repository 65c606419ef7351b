/*
 * Counts collected steps against a batch target, times the gaps between counts and logs progress
 * at a set step interval. Counts, target and times live in metrics_ under the names below, while
 * the count at the last printed line is kept in log_previous_steps_. Each call to
 * add_steps_collected updates the count, then the times, and then decides whether to print.
 * Clearing the count or all metrics also restarts the clock, so that count and elapsed time start
 * together. The object has no locking and relies on the actor running one call at a time.
 */
#include "zorvan_train/actor/statkeeper.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include "zorvan_cluster/method_table.h"
#include "zorvan_core/pyfmt.h"

namespace zorvan_train::actor {

using zorvan_core::Value;

namespace {

// These texts are also what callers pass to reset, so changing one changes which names they must
// use.
const char* const STEPS_COLLECTED = "steps_collected";
const char* const STEPS_TO_COLLECT = "steps_to_collect";
const char* const STEPS_COLLECTED_T = "steps_collected_t";
const char* const STEPS_COLLECTED_DT = "steps_collected_Δt";
const char* const STEPS_COLLECTED_ST = "steps_collected_Σt";

double wall_clock_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Shortest round-trip digits in fixed notation, at least one digit after
// the point: 0.0, 0.5, 12.25.
std::string fixed_repr(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Fixed notation can be long: the largest double has 309 digits before the point, and tiny ones
  // have over 300 zeros after it. The buffer holds both extremes.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  // to_chars writes no terminating null, so the end of the text must come from res.ptr.
  std::string out(buf, res.ptr);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string pad_left(std::string s, size_t width) {
  if (s.size() < width) s.insert(0, width - s.size(), ' ');
  return s;
}

int64_t as_count(const Value& v, const char* name) {
  return zorvan_cluster::value_to_int(v, std::string("argument '") + name + "'");
}

}  // namespace

zorvan_cluster::ActorHandle<Statkeeper> Statkeeper::get_or_create(const Value& config) {
  zorvan_cluster::ActorOptions options;
  options.name = ACTOR_NAME;
  options.get_if_exists = true;
  // A null config is replaced by the defaults here, so the actor is always sent a complete
  // configuration.
  Value effective = config.is_null() ? zorvan_core::MetricsConfig().to_value() : config;
  return zorvan_cluster::ActorSystem::instance().create<Statkeeper>(options, std::move(effective));
}

zorvan_cluster::ActorHandle<Statkeeper> Statkeeper::get_or_create(const zorvan_core::MetricsConfig& config) {
  return get_or_create(config.to_value());
}

// config_ and metrics_ are both built from the same value. The clock can be restarted only in the
// body, once metrics_ exists.
Statkeeper::Statkeeper(const Value& config)
    : logger_(zorvan_core::module_logger<"zorvan_train.actor.statkeeper">()),
      config_(zorvan_core::MetricsConfig::create(config)),
      metrics_(config) {
  // The first interval is measured from the moment counting can begin.
  restart_clock();
}

Statkeeper::Statkeeper(const zorvan_core::MetricsConfig& config) : Statkeeper(config.to_value()) {}

// Stamps the present moment and zeroes both durations. The step count and the target are left
// alone, so callers clear those themselves.
void Statkeeper::restart_clock() {
  metrics_.set_value(STEPS_COLLECTED_T, wall_clock_seconds());
  metrics_.set_value(STEPS_COLLECTED_DT, 0.0);
  metrics_.set_value(STEPS_COLLECTED_ST, 0.0);
}

void Statkeeper::add_steps_collected(const Value& value) {
  const int64_t added = as_count(value, "value");
  const auto steps_collected = static_cast<int64_t>(metrics_.add_value(STEPS_COLLECTED, static_cast<double>(added)));
  const auto steps_to_collect = static_cast<int64_t>(metrics_.get_metric(STEPS_TO_COLLECT, 0));

  // With a target of 4000 and 3900 steps stored, adding 150 gives 4050 and wraps: the stored count
  // becomes 0 and the extra 50 are not carried over. The local steps_collected stays 4050, so a
  // line printed by this call shows the count that was reached. A target of 0 or less never wraps.
  const bool wrapped = steps_to_collect > 0 && steps_collected >= steps_to_collect;
  if (wrapped) {
    metrics_.set_value(STEPS_COLLECTED, 0.0);
    log_previous_steps_ = 0;
  }

  const double ts = wall_clock_seconds();
  const double t_delta = zorvan_core::py_round(metrics_.diff_value(STEPS_COLLECTED_T, ts, 0), 3);
  metrics_.set_value(STEPS_COLLECTED_DT, t_delta);
  // The sum is built from intervals already rounded to milliseconds and is rounded again for
  // display, because adding doubles leaves residue: 0.1 + 0.2 would otherwise print as
  // 0.30000000000000004.
  const double t_sigma = zorvan_core::py_round(metrics_.add_value(STEPS_COLLECTED_ST, t_delta), 3);

  // With an interval of 100 and no wrap, counts of 60 and 120 print once, at 120. The next line
  // then comes at 220 or later, not at 200, since the threshold moves to the count that was
  // printed.
  if (steps_collected - log_previous_steps_ >= config_.log_every_x_steps) {
    print(Value(steps_to_collect), Value(steps_collected), Value(t_delta), Value(t_sigma));
    log_previous_steps_ = steps_collected;
  }
  // After a wrap the threshold holds the count reached while the stored
  // count starts from zero: the lines pause until the next wrap or reset
  // (the callbacks reset after each training result).
}

// The count is not compared here. If 3000 steps are stored and the target drops to 2000, the wrap
// happens on the next add_steps_collected.
void Statkeeper::set_steps_to_collect(const Value& value) {
  metrics_.set_value(STEPS_TO_COLLECT, static_cast<double>(as_count(value, "value")));
}

void Statkeeper::reset(const Value& metric) {
  if (!metric.is_null() && !metric.is_string()) {
    throw zorvan_core::TypeError("argument 'metric' must be None or a str, not " + std::string(metric.kind_name()));
  }
  // This runs for any accepted argument, whichever metric is named, but not when the type check
  // above has thrown.
  log_previous_steps_ = 0;
  if (metric.is_null()) {
    metrics_.reset();
    // Without a stamp the first interval after a full reset would measure
    // from nothing; counting restarts now.
    restart_clock();
    return;
  }
  metrics_.reset(metric.as_string());
  // The left side is a std::string, so this compares the text and not the pointers.
  if (metric.as_string() == STEPS_COLLECTED) restart_clock();
}

// Dividing 100 by 3 leaves 33. The new interval applies from the next count, and repeated calls
// compound because each one divides what the last one left.
void Statkeeper::divide_log_frequency(const Value& value) {
  const int64_t divisor = as_count(value, "value");
  if (divisor == 0) throw zorvan_core::ValueError("divide_log_frequency: division by zero");
  // A negative divisor gives a negative interval, and one below 1 a line on
  // every count: the interval is what the division leaves.
  config_.log_every_x_steps = static_cast<int64_t>(
      std::trunc(static_cast<double>(config_.log_every_x_steps) / static_cast<double>(divisor)));
}

// Takes Values because it can also be called by name; add_steps_collected wraps its own numbers to
// use it. All four are converted before logging, so a bad argument throws and no line is written.
void Statkeeper::print(const Value& steps_to_collect, const Value& steps_collected, const Value& t_delta,
                       const Value& t_sigma) {
  const int64_t target = as_count(steps_to_collect, "steps_to_collect");
  const int64_t count = as_count(steps_collected, "steps_collected");
  const double dt = zorvan_cluster::value_to_double(t_delta, "argument 't_delta'");
  const double st = zorvan_cluster::value_to_double(t_sigma, "argument 't_sigma'");
  logger_->info("{}", progress_line(target, count, dt, st));
}

std::string Statkeeper::progress_line(int64_t steps_to_collect, int64_t steps_collected, double t_delta,
                                      double t_sigma) {
  const std::string target = std::to_string(steps_to_collect);
  // 250 steps in 12.25 seconds give 20.408. With no elapsed time the division is skipped, and
  // 0.0001 rounded to three places shows as 0.0.
  const double rate = t_sigma > 0 ? zorvan_core::py_round(static_cast<double>(steps_collected) / t_sigma, 3)
                                  : zorvan_core::py_round(0.0001, 3);
  std::string line = "Gathering Experience: ";
  // The count is padded to the target's width, so 250 of 4000 becomes " 250" and successive lines
  // stay aligned. A count longer than the target is not cut.
  line += pad_left(std::to_string(steps_collected), target.size());
  line += " / ";
  line += target;
  line += " | Δt: ";
  line += pad_left(fixed_repr(t_delta) + "s", 8);
  line += " | Σt: ";
  line += pad_left(fixed_repr(t_sigma) + "s", 8);
  line += " | steps/s: ";
  line += pad_left(fixed_repr(rate), 8);
  return line;
}

void Statkeeper::register_methods(zorvan_cluster::MethodTable<Statkeeper>& table) {
  table.add("add_steps_collected", &Statkeeper::add_steps_collected, {"value"});
  table.add("set_steps_to_collect", &Statkeeper::set_steps_to_collect, {"value"});
  table.add("divide_log_frequency", &Statkeeper::divide_log_frequency, {"value"});
  table.add("print", &Statkeeper::print, {"steps_to_collect", "steps_collected", "t_delta", "t_sigma"});
  // `metric` is optional.
  table.add_raw("reset", [](Statkeeper& self, const zorvan_core::List& args, const zorvan_core::Dict& kwargs) {
    // Counting both kinds together rejects a positional argument combined with a keyword one. The
    // loop below therefore runs at most once, and with no argument `metric` stays null, which
    // means a full reset.
    if (args.size() + kwargs.size() > 1) throw zorvan_core::TypeError("reset() takes at most 1 argument");
    Value metric;
    if (!args.empty()) metric = args[0];
    for (const auto& [key, v] : kwargs) {
      if (key != "metric") throw zorvan_core::TypeError("reset() got an unexpected keyword argument '" + key + "'");
      metric = v;
    }
    self.reset(metric);
    return Value();
  });
}

namespace {
// Ties the class to a registered name and a factory, which the Actor proxy needs to find or create
// it by name. The factory takes the config from the first positional argument or from the keyword
// "config", the keyword winning when both are given; with neither it stays null.
const zorvan_cluster::ActorClassRegistrar<Statkeeper> kRegistrar(
    "zorvan_train.actor.statkeeper.Statkeeper",
    [](const zorvan_core::List& args, const zorvan_core::Dict& kwargs) {
      Value config;
      if (!args.empty()) config = args[0];
      if (const auto it = kwargs.find("config"); it != kwargs.end()) config = it->second;
      return std::make_shared<Statkeeper>(config);
    });
}  // namespace

}  // namespace zorvan_train::actor
