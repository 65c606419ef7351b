/*
 * Judges whether a group's consumer belongs to a node that is gone. default_consumer_name puts
 * host and pid into the name, consumer_origin reads them back, and why_gone tests that pid when
 * the host matches. A name of another form or a pid that cannot be tested proves nothing, which
 * leaves only the silence rule of an own group.
 */
#include "zorvan_core/events/gone_consumers.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>

namespace zorvan_core::events {

namespace {

// The digit check comes first because from_chars would accept a minus sign. Numbers too large for
// int64_t give nullopt.
std::optional<int64_t> whole_number(std::string_view text) {
  int64_t value = 0;
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

const std::string& this_host() {
  static const std::string host = [] {
    char name[256] = {0};
    // One byte is held back so that a truncated name still ends in a zero.
    if (::gethostname(name, sizeof(name) - 1) != 0 || !name[0]) return std::string("host");
    return std::string(name);
  }();
  return host;
}

std::string default_consumer_name(const std::string& group) {
  static std::atomic<int> counter{0};
  return fmt::format("{}-{}-{}-{}", group, this_host(), ::getpid(), counter.fetch_add(1));
}

std::optional<ConsumerOrigin> consumer_origin(std::string_view group, std::string_view consumer) {
  if (consumer.size() <= group.size() + 1 || consumer.substr(0, group.size()) != group || consumer[group.size()] != '-')
    return std::nullopt;
  std::string_view rest = consumer.substr(group.size() + 1);  // <host>-<pid>-<n>; the host may hold '-'
  // Read from the right because the host may hold dashes: for group "g", "g-web-01-4242-0" gives n
  // 0, pid 4242 and host "web-01".
  const size_t n_dash = rest.rfind('-');
  if (n_dash == std::string_view::npos || !whole_number(rest.substr(n_dash + 1))) return std::nullopt;
  rest = rest.substr(0, n_dash);
  const size_t pid_dash = rest.rfind('-');
  if (pid_dash == std::string_view::npos || pid_dash == 0) return std::nullopt;
  const auto pid = whole_number(rest.substr(pid_dash + 1));
  if (!pid || *pid <= 0) return std::nullopt;
  return ConsumerOrigin{std::string(rest.substr(0, pid_dash)), *pid};
}

bool process_running(int64_t pid) {
  // To kill, zero and negative values mean process groups, and a larger value would be narrowed to
  // some other pid.
  if (pid <= 0 || pid > static_cast<int64_t>(std::numeric_limits<pid_t>::max())) return true;  // not ours to judge
  // Signal 0 delivers nothing and only checks that the process exists; a refusal for lack of
  // permission still means it runs.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

std::optional<std::string> why_gone(const StreamClient::ConsumerInfo& consumer, std::string_view group,
                                    std::string_view self, const GoneRule& rule, std::string_view host,
                                    const std::function<bool(int64_t)>& running) {
  if (consumer.name == self) return std::nullopt;
  // A pid means something only on its own host, so a consumer from elsewhere is not tested here.
  if (const auto origin = consumer_origin(group, consumer.name); origin && origin->host == host && !running(origin->pid))
    return fmt::format("its process {} no longer runs on this host", origin->pid);
  if (rule.own_group && consumer.idle_ms >= rule.predecessor_silence.count())
    return fmt::format("a node of the same id that has read nothing for {:.0f} s",
                       static_cast<double>(consumer.idle_ms) / 1000.0);
  return std::nullopt;
}

}  // namespace zorvan_core::events
