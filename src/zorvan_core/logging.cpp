#include "zorvan_core/logging.h"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <unordered_map>

#include "zorvan_core/settings.h"

namespace zorvan_core {

namespace {

std::optional<spdlog::level::level_enum> parse_level(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  if (text == "trace" || text == "5") return spdlog::level::trace;
  if (text == "debug" || text == "10") return spdlog::level::debug;
  if (text == "info" || text == "20") return spdlog::level::info;
  if (text == "warning" || text == "warn" || text == "30") return spdlog::level::warn;
  if (text == "error" || text == "40") return spdlog::level::err;
  if (text == "critical" || text == "fatal" || text == "50") return spdlog::level::critical;
  if (text == "off" || text == "none") return spdlog::level::off;
  return std::nullopt;
}

// Every logger writes through one distributing sink, so swapping the real
// sink (tests) is one locked operation instead of an edit of each logger's
// unguarded sink list.
struct LogState {
  LogState() {
    stderr_sink->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] [%n] %v");
    dist->set_sinks({stderr_sink});
    std::string wanted = settings::ZORVAN_LOG_LEVEL();
    if (auto level = parse_level(wanted)) {
      this->level = *level;
    } else {
      bad_level = wanted;
    }
  }

  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  spdlog::sink_ptr stderr_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  spdlog::level::level_enum level = spdlog::level::info;
  std::unordered_map<std::string, Logger> loggers;
  std::string bad_level;  // an unusable ZORVAN_LOG_LEVEL, reported once
};

// Never destroyed: loggers may still be used from other objects' destructors
// while the process exits.
LogState& state() {
  static NoDestructor<LogState> s;
  return *s;
}

bool is_secret_key(std::string_view key) {
  std::string k(key);
  std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
  static const char* const secret_words[] = {"token", "password", "passwd", "pwd", "secret",
                                             "key", "auth", "signature", "sig", "credential"};
  for (const char* w : secret_words)
    if (k.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace

Logger get_logger(const std::string& name) {
  auto& st = state();
  Logger created;
  std::string bad_level;
  {
    std::lock_guard lock(st.mutex);
    auto it = st.loggers.find(name);
    if (it != st.loggers.end()) return it->second;
    created = std::make_shared<spdlog::logger>(name, st.dist);
    created->set_level(st.level);
    st.loggers.emplace(name, created);
    bad_level.swap(st.bad_level);
  }
  if (!bad_level.empty())
    created->warn("ZORVAN_LOG_LEVEL='{}' is not a log level (trace, debug, info, warning, error); using info",
                  bad_level);
  return created;
}

void set_log_sink(spdlog::sink_ptr sink) {
  auto& st = state();
  st.dist->set_sinks({sink ? sink : st.stderr_sink});
}

void set_log_level(spdlog::level::level_enum level) {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  st.level = level;
  for (auto& [name, logger] : st.loggers) logger->set_level(level);
}

std::string mask_url(std::string_view url) {
  std::string out(url);
  size_t scheme = out.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = out.find_first_of("/?#", start);
  if (end == std::string::npos) end = out.size();

  // userinfo: the part of the authority before its last '@'.
  size_t at = out.rfind('@', end == 0 ? 0 : end - 1);
  if (at != std::string::npos && at >= start && at < end) {
    size_t colon = out.find(':', start);
    if (colon != std::string::npos && colon < at && colon + 1 < at) {
      out.replace(colon + 1, at - colon - 1, "***");
    } else if (colon == std::string::npos || colon > at) {
      // A lone user part may itself be a token ("https://TOKEN@host").
      if (scheme != std::string::npos && scheme >= 5 && out.compare(0, 5, "https") == 0 && at > start)
        out.replace(start, at - start, "***");
    }
  }

  // Query values whose keys look like credentials.
  size_t query = out.find('?');
  if (query == std::string::npos) return out;
  size_t fragment = out.find('#', query);
  size_t limit = fragment == std::string::npos ? out.size() : fragment;
  size_t pos = query + 1;
  while (pos < limit) {
    size_t amp = out.find('&', pos);
    if (amp == std::string::npos || amp > limit) amp = limit;
    size_t eq = out.find('=', pos);
    if (eq != std::string::npos && eq < amp && eq + 1 < amp && is_secret_key(std::string_view(out).substr(pos, eq - pos))) {
      size_t old_len = amp - eq - 1;
      out.replace(eq + 1, old_len, "***");
      limit = limit - old_len + 3;
      amp = eq + 4;
    }
    pos = amp + 1;
  }
  return out;
}

}  // namespace zorvan_core
