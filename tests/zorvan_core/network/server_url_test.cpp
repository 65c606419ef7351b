// Server addresses read by the one URL parser: every part, escapes decoded
// alike for Redis, MQTT and HTTP, and errors that never show the password.
#include "zorvan_core/network/server_url.h"

#include <gtest/gtest.h>

#include "support/test_helpers.h"
#include "zorvan_core/events/stream_client.h"

namespace zorvan_core::network {
namespace {

TEST(ServerUrl, ReadsEveryPartAndDecodesEscapesTheSameForEveryScheme) {
  struct Case {
    std::string url, scheme;
    std::optional<std::string> user, password;
    std::string host;
    std::optional<int> port;
    std::string path;
  } cases[] = {
      {"redis://al%40ice:p%3As%2Fs@db.example:6380/2", "redis", "al@ice", "p:s/s", "db.example", 6380, "2"},
      {"mqtt://al%40ice:p%3As%2Fs@broker:1884/runs%2Fa", "mqtt", "al@ice", "p:s/s", "broker", 1884, "runs/a"},
      {"http://al%40ice:p%3As%2Fs@jobs.example/api", "http", "al@ice", "p:s/s", "jobs.example", std::nullopt, "api"},
      {"redis://:only-pass@127.0.0.1:7000", "redis", "", "only-pass", "127.0.0.1", 7000, ""},
      {"mqtt://[::1]:1883", "mqtt", std::nullopt, std::nullopt, "::1", 1883, ""},
      {"broker.local:1999", "mqtt", std::nullopt, std::nullopt, "broker.local", 1999, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const ServerUrl url = parse_server_url(c.url, "mqtt");
    EXPECT_EQ(url.scheme, c.scheme);
    EXPECT_EQ(url.user, c.user);
    EXPECT_EQ(url.password, c.password);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.path, c.path);
  }
  // The Redis client reads the same password from the same text.
  EXPECT_EQ(events::RedisUrl::parse("redis://al%40ice:p%3As%2Fs@db.example:6380/2").password, "p:s/s");
}

TEST(ServerUrl, RefusesBadAddressesWithoutShowingThePassword) {
  for (const char* url : {"mqtt://user:hunter2@host:notaport", "redis://:hunter2@host:70000", "mqtt://",
                          "redis://:hunter2@", "no-scheme-here:hunter2@"}) {
    SCOPED_TRACE(url);
    const std::string error = zorvan_test::error_of([&] { parse_server_url(url); });
    EXPECT_NE(error.find("Invalid URL"), std::string::npos) << error;
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
  }
  EXPECT_EQ(zorvan_test::error_of([&] { parse_server_url("mqtt://h:0"); }), "Invalid URL 'mqtt://h:0': bad port");
}

}  // namespace
}  // namespace zorvan_core::network
