#include "zorvan_core/settings.h"

#include <uuid/uuid.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>

#include "zorvan_core/errors.h"

namespace zorvan_core::settings {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

[[noreturn]] void bad_value(std::string_view name, const std::string& value, std::string_view wanted) {
  throw ValueError("setting " + std::string(name) + "='" + value + "' is not " + std::string(wanted));
}

}  // namespace

std::optional<std::string> get(std::string_view name) {
  const char* raw = std::getenv(std::string(name).c_str());
  if (!raw || !*raw) return std::nullopt;
  return std::string(raw);
}

bool is_set(std::string_view name) { return get(name).has_value(); }

std::string get_string(std::string_view name, std::string_view fallback) {
  auto v = get(name);
  return v ? *v : std::string(fallback);
}

bool get_bool(std::string_view name, bool fallback) {
  auto v = get(name);
  if (!v) return fallback;
  std::string s(trim(*v));
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s == "1" || s == "true" || s == "yes" || s == "on" || s == "t" || s == "y") return true;
  if (s == "0" || s == "false" || s == "no" || s == "off" || s == "f" || s == "n") return false;
  bad_value(name, *v, "a boolean (true/false, 1/0, yes/no, on/off)");
}

int64_t get_int(std::string_view name, int64_t fallback) {
  auto v = get(name);
  if (!v) return fallback;
  std::string_view s = trim(*v);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t out = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) bad_value(name, *v, "an integer");
  return out;
}

double get_double(std::string_view name, double fallback) {
  auto v = get(name);
  if (!v) return fallback;
  std::string_view s = trim(*v);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double out = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) bad_value(name, *v, "a number");
  return out;
}

std::vector<std::string> get_list(std::string_view name, char separator) {
  std::vector<std::string> out;
  auto v = get(name);
  if (!v) return out;
  std::string_view rest = *v;
  while (true) {
    size_t pos = rest.find(separator);
    std::string_view item = trim(rest.substr(0, pos));
    if (!item.empty()) out.emplace_back(item);
    if (pos == std::string_view::npos) break;
    rest.remove_prefix(pos + 1);
  }
  return out;
}

std::string RUN_ID() {
  if (auto v = get("RUN_ID")) return *v;
  static std::once_flag once;
  static std::string generated;
  std::call_once(once, [] {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    generated = text;
  });
  return generated;
}

std::string ZORVAN_HISTORIAN_MONIKER() { return get_string("ZORVAN_HISTORIAN_MONIKER", "none"); }
std::string ZORVAN_HISTORIAN_TOPIC() { return get_string("ZORVAN_HISTORIAN_TOPIC", "zorvan/telemetry"); }
std::string ZORVAN_LOG_LEVEL() { return get_string("ZORVAN_LOG_LEVEL", "info"); }

int64_t ZORVAN_MAX_INPUT_FILE_BYTES() {
  const int64_t n = get_int("ZORVAN_MAX_INPUT_FILE_BYTES", int64_t{64} << 20);
  if (n <= 0) throw ValueError("ZORVAN_MAX_INPUT_FILE_BYTES must be a positive number of bytes, got " + std::to_string(n));
  return n;
}

void check_input_file_size(const std::string& path, const std::string& what) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return;
  const int64_t limit = ZORVAN_MAX_INPUT_FILE_BYTES();
  if (size > static_cast<uintmax_t>(limit))
    throw ValueError("the " + what + " '" + path + "' is " + std::to_string(size) + " bytes, more than the limit of " +
                     std::to_string(limit) + " (setting ZORVAN_MAX_INPUT_FILE_BYTES)");
}

int64_t ZORVAN_CHECKPOINT_FREQUENCY() {
  const int64_t n = get_int("ZORVAN_CHECKPOINT_FREQUENCY", 1);
  if (n < 0) throw ValueError("ZORVAN_CHECKPOINT_FREQUENCY must be 0 or a positive number of cycles, got " +
                              std::to_string(n));
  return n;
}

double ZORVAN_CHECKPOINT_MIN_INTERVAL_S() {
  const double s = get_double("ZORVAN_CHECKPOINT_MIN_INTERVAL_S", 10.0);
  if (!(s >= 0) || s == std::numeric_limits<double>::infinity())
    throw ValueError("ZORVAN_CHECKPOINT_MIN_INTERVAL_S must be a finite number of seconds >= 0");
  return s;
}

}  // namespace zorvan_core::settings
