// The one reader of "HOST:PORT" addresses (command-line options, simulator
// and remote-service addresses of configurations), beside the URL reader of
// server_url.h. A port is a whole number of at most five digits in
// 1..65535 (0 too where it means "pick a free port"), never wrapped or cut;
// IPv6 hosts are written in brackets ("[::1]:1337").
//
// Threads: pure functions. Failures: ValueError naming `what` (the option
// or setting; left out when empty) and the text.
#pragma once

#include <string>
#include <string_view>

namespace zorvan_core::network {

struct HostPort {
  std::string host;  // IPv6 without brackets
  int port = 0;
  // "host:port", with brackets around an IPv6 host.
  std::string text() const;
};

struct HostPortRules {
  // Port 0 is taken (a listener picks a free port).
  bool allow_port_zero = false;
  // The host of ":PORT" (and of a bare "PORT" when `allow_bare_port`);
  // empty: a host is required.
  std::string default_host;
  bool allow_bare_port = false;
};

HostPort parse_host_port(std::string_view text, std::string_view what, const HostPortRules& rules = {});

// A simulator or remote-service address of a configuration: "inproc://NAME",
// "inproc" (a remote service in this process) and gRPC's own target forms ("dns:", "unix:", "ipv4:", "ipv6:", …) pass
// as written; anything else must be HOST:PORT (port 1..65535).
void check_service_address(std::string_view address, std::string_view what);

}  // namespace zorvan_core::network
