/*
 * Builds a redacted form of a Value tree by recursion. Dictionaries are judged key by key through
 * is_secret_name, other containers element by element, and strings by whether they contain "://"
 * or "@", in which case they go through mask_url.
 */
#include "zorvan_core/redact.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "zorvan_core/logging.h"

namespace zorvan_core {

namespace {

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

bool is_secret_name(std::string_view key) {
  std::string k(key);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* word : {"password", "passwd", "secret", "token", "credential", "api_key", "apikey", "auth",
                           "private_key", "access_key"})
    if (k.find(word) != std::string::npos) return true;
  // "key", "ssh_key", "sim-key"; not "keys", "monkey_count" or "key_count".
  if (k == "key" || k == "pwd") return true;
  for (const char* tail : {"_key", "-key", ".key", "_pwd"})
    if (ends_with(k, tail)) return true;
  return false;
}

Value redact_secrets(const Value& value) {
  if (value.is_dict()) {
    Value out = Value::dict();
    // A null under a secret key stays null, so an unset password remains distinguishable from a
    // hidden one.
    for (const auto& [key, item] : value.as_dict())
      out[key] = is_secret_name(key) && !item.is_null() ? Value(REDACTED) : redact_secrets(item);
    return out;
  }
  if (value.is_sequence() && !value.is_string()) {
    Value out = value;
    for (auto& item : out.items()) item = redact_secrets(item);
    return out;
  }
  if (value.is_string()) {
    const std::string& text = value.as_string();
    if (text.find("://") != std::string::npos || text.find('@') != std::string::npos) return Value(mask_url(text));
  }
  return value;
}

}  // namespace zorvan_core
