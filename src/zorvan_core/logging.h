// Named loggers, one per module, named by the module path
// ("zorvan_train.env.env"). Thread-safe. Message texts are the documented
// ones; never pass secrets (use mask_url for URLs).
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>

namespace zorvan_core {

using Logger = std::shared_ptr<spdlog::logger>;

// The logger of a module, created on first use with the process-wide sinks
// and level (ZORVAN_LOG_LEVEL: trace, debug, info, warning, error; default
// info). Loggers write to stderr.
Logger get_logger(const std::string& name);

// Replaces every logger's sinks with `sink` (tests capture log lines this
// way); nullptr restores stderr.
void set_log_sink(spdlog::sink_ptr sink);
void set_log_level(spdlog::level::level_enum level);

// The URL with its password (and any token-like query value) replaced by
// "***": "redis://user:***@host:6379/0".
std::string mask_url(std::string_view url);

}  // namespace zorvan_core
