#include "zorvan_core/network/network_util.h"

#include "zorvan_core/errors.h"

namespace zorvan_core::network {
namespace {

bool is_reference(std::string_view ref) {
  if (ref.empty() || ref.size() > 256) return false;
  bool start = true, dotted = false;
  for (char c : ref) {
    if (c == '.') {
      if (start) return false;
      start = true;
      dotted = true;
      continue;
    }
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!(alpha || (digit && !start))) return false;
    start = false;
  }
  return dotted && !start;
}

}  // namespace

std::string reference_of_url(std::string_view url) {
  std::string_view ref = url;
  const std::string_view scheme = kPluginScheme;
  if (ref.substr(0, scheme.size()) == scheme) ref.remove_prefix(scheme.size());
  if (!is_reference(ref))
    throw ValueError("'" + std::string(url) +
                     "' is no implementation reference (expected dotted names such as 'cartpole.BalanceTeacher')");
  return std::string(ref);
}

std::string get_zorvan_url(std::string_view reference) { return kPluginScheme + reference_of_url(reference); }

}  // namespace zorvan_core::network
