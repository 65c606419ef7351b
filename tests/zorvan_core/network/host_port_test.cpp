// The one HOST:PORT reader: what it takes, what it refuses, and that a port
// out of range is refused rather than wrapped onto another one.
#include "zorvan_core/network/host_port.h"

#include <gtest/gtest.h>

#include "zorvan_core/errors.h"

namespace {

using zorvan_core::ValueError;
using zorvan_core::network::check_service_address;
using zorvan_core::network::HostPortRules;
using zorvan_core::network::parse_host_port;

const HostPortRules kListener{.allow_port_zero = true, .default_host = "127.0.0.1", .allow_bare_port = true};

TEST(HostPort, ReadsHostsAndPortsInEveryWrittenForm) {
  struct Case {
    const char* text;
    HostPortRules rules;
    const char* host;
    int port;
    const char* shown;
  } cases[] = {
      {"127.0.0.1:1337", {}, "127.0.0.1", 1337, "127.0.0.1:1337"},
      {"sim:65535", {}, "sim", 65535, "sim:65535"},
      {"[::1]:1", {}, "::1", 1, "[::1]:1"},
      {":5001", kListener, "127.0.0.1", 5001, "127.0.0.1:5001"},
      {"5001", kListener, "127.0.0.1", 5001, "127.0.0.1:5001"},
      {"0.0.0.0:0", kListener, "0.0.0.0", 0, "0.0.0.0:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = parse_host_port(c.text, "--opt", c.rules);
    EXPECT_EQ(read.host, c.host);
    EXPECT_EQ(read.port, c.port);
    EXPECT_EQ(read.text(), c.shown);
  }
}

TEST(HostPort, RefusesWhatIsNoHostAndPortNamingTheOption) {
  struct Case {
    const char* text;
    HostPortRules rules;
    const char* said;
  } cases[] = {
      {"127.0.0.1:88000", {}, "--opt: the port must be a whole number from 1 to 65535, got '127.0.0.1:88000'"},
      {"127.0.0.1:65536", kListener, "--opt: the port must be a whole number from 0 to 65535"},
      {"host:0", {}, "--opt: the port must be a whole number from 1 to 65535"},
      {"host:000001337", {}, "the port must be a whole number"},
      {"host:-1", {}, "the port must be a whole number"},
      {"host:+80", {}, "the port must be a whole number"},
      {"host:", {}, "the port must be a whole number"},
      {":99999", {}, "the port must be a whole number from 1 to 65535, got ':99999'"},
      {":80", {}, "--opt: must be HOST:PORT"},
      {"5001", {}, "--opt: must be HOST:PORT"},
      {"::1:80", {}, "must be HOST:PORT"},
      {"[]:80", {}, "must be HOST:PORT"},
      {"user@host:80", {}, "must be HOST:PORT"},
      {"host/path:80", {}, "must be HOST:PORT"},
      {"ho st:80", {}, "must be HOST:PORT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_host_port(c.text, "--opt", c.rules);
      ADD_FAILURE() << "taken";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
    }
  }
}

TEST(HostPort, ServiceAddressesPassTheirOwnFormsAndCheckHostAndPort) {
  for (const char* taken : {"inproc://balance", "inproc", "dns:///sim:1337", "unix:/tmp/sim.sock", "sim:1337"})
    EXPECT_NO_THROW(check_service_address(taken, "'target.address'")) << taken;
  EXPECT_THROW(check_service_address("127.0.0.1:88000", "'target.address'"), ValueError);
  EXPECT_THROW(check_service_address("localhost", "'target.address'"), ValueError);
}

}  // namespace
