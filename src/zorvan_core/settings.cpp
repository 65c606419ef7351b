/*
 * Turns environment variables into typed values. The typed getters read through get, trim and
 * parse the text, and the ranged variants add a bounds check; bad text ends in bad_value, which
 * throws. The named settings below are thin calls that fix a variable name, a fallback and, for
 * some, a range. The one thing kept between calls is the run id generated when none is given.
 */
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
  // The result points into the caller's characters, so that string must outlive it.
  return s;
}

[[noreturn]] void bad_value(std::string_view name, const std::string& value, std::string_view wanted) {
  throw ValueError("setting " + std::string(name) + "='" + value + "' is not " + std::string(wanted));
}

}  // namespace

std::optional<std::string> get(std::string_view name) {
  // getenv needs a terminated string and a string_view promises none, hence the copy.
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
  // A value of blanks only is still given: it trims to nothing, matches no word below and throws
  // instead of yielding the fallback.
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
  // from_chars does not accept a leading plus sign, so "+5" is reduced to "5" first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t out = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Comparing ptr with the end rejects trailing text: "12abc" and "1.5" both stop after their
  // first digits. ec covers text without digits and values beyond 64 bits.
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
  // "inf" and "nan" parse successfully here, so a caller that needs a finite number must use
  // get_double_in.
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) bad_value(name, *v, "a number");
  return out;
}

int64_t get_int_in(std::string_view name, int64_t fallback, int64_t min, int64_t max) {
  const int64_t n = get_int(name, fallback);
  // The fallback must itself lie in [min, max]: the message dereferences get(name), which holds a
  // value only when the variable is given.
  if (n < min || n > max)
    bad_value(name, *get(name), "a whole number from " + std::to_string(min) + " to " + std::to_string(max));
  return n;
}

namespace {
std::string plain_number(double v) {
  std::string text = std::to_string(v);
  // to_string writes six decimals, so 86400 arrives as "86400.000000"; cutting the zeros leaves
  // "86400." and the next line drops the point.
  text.erase(text.find_last_not_of('0') + 1);
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}
}  // namespace

double get_double_in(std::string_view name, double fallback, double min, double max) {
  const double v = get_double(name, fallback);
  // NaN compares false with both bounds and would pass without the isfinite test.
  if (!std::isfinite(v) || v < min || v > max)
    bad_value(name, *get(name), "a finite number from " + plain_number(min) + " to " + plain_number(max));
  return v;
}

std::vector<std::string> get_list(std::string_view name, char separator) {
  std::vector<std::string> out;
  auto v = get(name);
  if (!v) return out;
  std::string_view rest = *v;
  while (true) {
    size_t pos = rest.find(separator);
    // With no separator left, pos is npos and substr takes the whole remainder, so the last item
    // is handled before the loop breaks.
    std::string_view item = trim(rest.substr(0, pos));
    if (!item.empty()) out.emplace_back(item);
    if (pos == std::string_view::npos) break;
    rest.remove_prefix(pos + 1);
  }
  return out;
}

std::string RUN_ID() {
  // Looked up on every call, so a variable set later takes over from an id already generated.
  if (auto v = get("RUN_ID")) return *v;
  static std::once_flag once;
  static std::string generated;
  // Threads that arrive together wait for one generation and then all read the same text.
  std::call_once(once, [] {
    uuid_t id;
    uuid_generate_random(id);
    // A UUID's text is 36 characters plus the terminating zero.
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
  // The int64_t operands matter: 4 << 30 is 4294967296, too large for a 32-bit int.
  return get_int_in("ZORVAN_MAX_INPUT_FILE_BYTES", int64_t{64} << 20, 1, int64_t{4} << 30);
}

void check_input_file_size(const std::string& path, const std::string& what) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // Any failure to query the status passes as well, not just a missing file.
  if (ec || status.type() == std::filesystem::file_type::not_found) return;
  if (status.type() != std::filesystem::file_type::regular)
    throw ValueError("the " + what + " '" + path + "' is not a regular file");
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return;
  const int64_t limit = ZORVAN_MAX_INPUT_FILE_BYTES();
  // The limit is at least 1, so the cast to unsigned cannot change it.
  if (size > static_cast<uintmax_t>(limit))
    throw ValueError("the " + what + " '" + path + "' is " + std::to_string(size) + " bytes, more than the limit of " +
                     std::to_string(limit) + " (setting ZORVAN_MAX_INPUT_FILE_BYTES)");
}

int64_t ZORVAN_CHECKPOINT_FREQUENCY() {
  return get_int_in("ZORVAN_CHECKPOINT_FREQUENCY", 1, 0, std::numeric_limits<int64_t>::max());
}

double ZORVAN_CHECKPOINT_MIN_INTERVAL_S() {
  // Up to a day: a longer pause only means "at the end", which a large
  // ZORVAN_CHECKPOINT_FREQUENCY says plainly.
  return get_double_in("ZORVAN_CHECKPOINT_MIN_INTERVAL_S", 10.0, 0.0, 86400.0);
}

double ZORVAN_SIM_RETRY_BACKOFF_S() { return get_double_in("ZORVAN_SIM_RETRY_BACKOFF_S", 0.0, 0.0, 30.0); }

// The values are discarded; the calls are made for their exceptions. A new ranged setting has to
// be added here to be checked early.
void check_all() {
  ZORVAN_MAX_INPUT_FILE_BYTES();
  ZORVAN_CHECKPOINT_FREQUENCY();
  ZORVAN_CHECKPOINT_MIN_INTERVAL_S();
  ZORVAN_SIM_RETRY_BACKOFF_S();
}

}  // namespace zorvan_core::settings
