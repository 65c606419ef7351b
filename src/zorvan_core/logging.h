// Named loggers, one per module, named by the module path
// ("zorvan_train.env.env"). Thread-safe. Message texts are the documented
// ones; never pass secrets (use mask_url for URLs).
#pragma once

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "zorvan_core/no_destructor.h"

namespace zorvan_core {

using Logger = std::shared_ptr<spdlog::logger>;

// The logger of a module, created on first use with the process-wide sinks
// and level (ZORVAN_LOG_LEVEL: trace, debug, info, warning, error; default
// info). Loggers write to stderr.
Logger get_logger(const std::string& name);

// A module path as a template argument: module_logger<"zorvan_train.env.env">.
template <size_t N>
struct ModuleName {
  constexpr ModuleName(const char (&text)[N]) { std::copy_n(text, N, chars); }
  char chars[N];
};

// The logger of one module, looked up once and kept for the life of the
// process (usable from destructors while the process exits). Every module
// reaches its logger this way:
//
//   const Logger& logger() { return module_logger<"zorvan_train.env.env">(); }
template <ModuleName Name>
const Logger& module_logger() {
  static const NoDestructor<Logger> logger(get_logger(Name.chars));
  return *logger;
}

// Replaces every logger's sinks with `sink` (tests capture log lines this
// way); nullptr restores stderr.
void set_log_sink(spdlog::sink_ptr sink);
void set_log_level(spdlog::level::level_enum level);

// The URL with its password (and any token-like query value) replaced by
// "***": "redis://user:***@host:6379/0".
std::string mask_url(std::string_view url);

}  // namespace zorvan_core
