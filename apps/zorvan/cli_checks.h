// Range checks of command-line numbers whose error says the range in plain
// numbers ("--steps: must be a whole number of at least 0, got '-1'"), where
// CLI11's own checks would print the limits of a double.
#pragma once

#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>

#include "zorvan_core/network/host_port.h"
#include "zorvan_core/settings.h"
#include "zorvan_core/sim/client.h"
#include "zorvan_rl/threading.h"

namespace zorvan_app {

namespace detail {

inline CLI::Validator whole_number_check(int64_t min, int64_t max, const std::string& range,
                                         const std::string& name) {
  return CLI::Validator(
      [min, max, range](std::string& text) -> std::string {
        // from_chars refuses what does not fit in 64 bits, where a cast
        // through strtoll would take 99999999999999999999 as its limit.
        int64_t value = 0;
        const char* first = text.data() + (text.size() > 1 && text[0] == '+' ? 1 : 0);
        const char* last = text.data() + text.size();
        const auto [end, error] = std::from_chars(first, last, value);
        if (error != std::errc() || end != last || value < min || value > max)
          return "must be " + range + ", got '" + text + "'";
        return {};
      },
      name, range);
}

inline std::string plain(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// Finite numbers only: a bound of "greater than 0" does not take nan or inf.
inline CLI::Validator number_check(double min, bool min_allowed, const std::string& range, const std::string& name) {
  return CLI::Validator(
      [min, min_allowed, range](std::string& text) -> std::string {
        double value = 0;
        if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value) ||
            (min_allowed ? value < min : value <= min))
          return "must be " + range + ", got '" + text + "'";
        return {};
      },
      name, range);
}

}  // namespace detail

inline CLI::Validator whole_number_at_least(int64_t min) {
  return detail::whole_number_check(min, INT64_MAX, "a whole number of at least " + std::to_string(min),
                                    "INT>=" + std::to_string(min));
}

inline CLI::Validator whole_number_from_to(int64_t min, int64_t max) {
  return detail::whole_number_check(min, max,
                                    "a whole number from " + std::to_string(min) + " to " + std::to_string(max),
                                    "INT in " + std::to_string(min) + ".." + std::to_string(max));
}

inline CLI::Validator number_greater_than(double min) {
  return detail::number_check(min, false, "a finite number greater than " + detail::plain(min),
                              "NUMBER>" + detail::plain(min));
}

inline CLI::Validator number_at_least(double min) {
  return detail::number_check(min, true, "a finite number of at least " + detail::plain(min),
                              "NUMBER>=" + detail::plain(min));
}

// A HOST:PORT option read as every address is read (the port a whole number
// in range, never wrapped): a usage error naming the option otherwise.
// Empty text passes (the option's "not given").
inline CLI::Validator host_port_check(zorvan_core::network::HostPortRules rules = {}) {
  return CLI::Validator(
      [rules](std::string& text) -> std::string {
        if (text.empty()) return {};
        try {
          zorvan_core::network::parse_host_port(text, "", rules);
        } catch (const std::exception& e) {
          return e.what();
        }
        return {};
      },
      "HOST:PORT");
}

// A duration in seconds: finite, greater than 0 and at most `max_s`.
inline CLI::Validator seconds_up_to(double max_s) {
  const std::string range = "a number of seconds greater than 0 and at most " + detail::plain(max_s);
  return CLI::Validator(
      [max_s, range](std::string& text) -> std::string {
        double value = 0;
        if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value) || value <= 0 || value > max_s)
          return "must be " + range + ", got '" + text + "'";
        return {};
      },
      "SECONDS in (0, " + detail::plain(max_s) + "]");
}

// A finite number within [min, max], for options such as time-outs.
inline CLI::Validator number_from_to(double min, double max) {
  const std::string range = "a finite number from " + detail::plain(min) + " to " + detail::plain(max);
  return CLI::Validator(
      [min, max, range](std::string& text) -> std::string {
        double value = 0;
        if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value) || value < min || value > max)
          return "must be " + range + ", got '" + text + "'";
        return {};
      },
      "NUMBER in " + detail::plain(min) + ".." + detail::plain(max), range);
}

// Settings from the environment, checked before a command does any work
// (each throws zorvan_core::ValueError naming the variable and its range),
// and the process's thread budget set from them.
inline void check_settings_and_threads() {
  zorvan_core::settings::check_all();
  zorvan_core::sim::ClientOptions::from_settings();
  zorvan_rl::configure_threads();
}

}  // namespace zorvan_app
