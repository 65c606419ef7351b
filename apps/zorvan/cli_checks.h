// Range checks of command-line numbers whose error says the range in plain
// numbers ("--steps: must be a whole number of at least 0, got '-1'"), where
// CLI11's own checks would print the limits of a double.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

namespace zorvan_app {

inline CLI::Validator whole_number_at_least(int64_t min) {
  const std::string range = "a whole number of at least " + std::to_string(min);
  return CLI::Validator(
      [min, range](std::string& text) -> std::string {
        int64_t value = 0;
        if (!CLI::detail::lexical_cast(text, value) || value < min) return "must be " + range + ", got '" + text + "'";
        return {};
      },
      "INT>=" + std::to_string(min), "at least " + std::to_string(min));
}

}  // namespace zorvan_app
