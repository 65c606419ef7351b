/*
 * Splits "HOST:PORT" text into a validated HostPort, formats it back, and checks service addresses
 * by the same parser. Each rejection goes through refuse(), which throws a ValueError quoting the
 * input.
 */
#include "zorvan_core/network/host_port.h"

#include <algorithm>
#include <array>

#include "zorvan_core/errors.h"

namespace zorvan_core::network {

namespace {

// Empty text is not a number, so "host:" is refused for its missing port.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Characters that would make the host part of a URL or a command.
bool plain_host(std::string_view host) {
  return std::none_of(host.begin(), host.end(), [](char c) {
    return c <= ' ' || c == '/' || c == '@' || c == '?' || c == '#' || c == '[' || c == ']' || c == '\\' ||
           static_cast<unsigned char>(c) >= 0x7f;
  });
}

[[noreturn]] void refuse(std::string_view what, std::string_view text, const std::string& why) {
  const std::string said = why + ", got '" + std::string(text) + "'";
  throw ValueError(what.empty() ? said : std::string(what) + ": " + said);
}

}  // namespace

std::string HostPort::text() const {
  // Brackets keep the colons of an IPv6 host apart from the port: "::1" with port 80 gives
  // "[::1]:80".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

HostPort parse_host_port(std::string_view text, std::string_view what, const HostPortRules& rules) {
  const std::string range = rules.allow_port_zero ? "0 to 65535" : "1 to 65535";
  const std::string form = "must be HOST:PORT (an IPv6 host in brackets)";
  std::string_view host;
  std::string_view port;
  if (rules.allow_bare_port && all_digits(text)) {
    port = text;
  } else {
    // The last colon separates the port, so "[::1]:80" splits into "[::1]" and "80".
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) refuse(what, text, form);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // The digit and length tests come first, so stoi() sees at most five digits and cannot throw.
  // "00080" passes as 80.
  if (!all_digits(port) || port.size() > 5 || std::stoi(std::string(port)) > 65535 ||
      (std::stoi(std::string(port)) == 0 && !rules.allow_port_zero))
    refuse(what, text, "the port must be a whole number from " + range);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos || !plain_host(host)) refuse(what, text, form);
  } else if (host.find(':') != std::string_view::npos || !plain_host(host)) {
    // A colon outside brackets is ambiguous, so "::1:80" is refused.
    refuse(what, text, form);
  }
  HostPort out;
  // Both ":80" and a bare port leave the host empty and take the default; if that is empty too,
  // the text is refused.
  out.host = host.empty() ? rules.default_host : std::string(host);
  if (out.host.empty()) refuse(what, text, form);
  out.port = std::stoi(std::string(port));
  return out;
}

void check_service_address(std::string_view address, std::string_view what) {
  if (address == "inproc") return;  // a registered implementation in this process
  static constexpr std::array<std::string_view, 8> kTargetSchemes = {
      "inproc://", "dns:", "unix:", "unix-abstract:", "ipv4:", "ipv6:", "vsock:", "xds:"};
  // Addresses with these prefixes are accepted without further checks; anything else must parse as
  // HOST:PORT.
  for (const std::string_view scheme : kTargetSchemes)
    if (address.substr(0, scheme.size()) == scheme) return;
  parse_host_port(address, what);
}

}  // namespace zorvan_core::network
