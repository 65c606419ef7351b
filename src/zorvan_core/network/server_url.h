// The one reader of server addresses (Redis, MQTT, HTTP): libcurl's URL
// parser, so a percent-escape in a user name, password or path means the
// same for every server a URL names. Callers check the scheme and the parts
// their protocol needs; this module only splits and decodes.
//
// Threads: pure functions. Failures: ValueError naming the URL with its
// password masked.
#pragma once

#include <optional>
#include <utility>
#include <string>
#include <string_view>

#include "zorvan_core/errors.h"

namespace zorvan_core::network {

// "Invalid URL '<masked URL>': <reason>"; `reason` alone lets a caller
// word its own message.
class InvalidServerUrl : public ValueError {
 public:
  InvalidServerUrl(const std::string& shown, std::string reason)
      : ValueError("Invalid URL '" + shown + "': " + reason), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

struct ServerUrl {
  std::string scheme;                 // lower case ("redis", "mqtt", "http", …)
  std::optional<std::string> user;      // percent-decoded; nullopt when the URL has none
  std::optional<std::string> password;  // percent-decoded; nullopt when the URL has none
  std::string host;                   // IPv6 without brackets
  std::optional<int> port;            // nullopt when the URL names none
  std::string path;                   // percent-decoded, without the leading '/'
  std::string query;                  // as written, without '?'
};

// Parses `url`; text without "scheme://" is read as `default_scheme`://text
// when a default is given, else refused. InvalidServerUrl for anything
// libcurl does not accept ("bad port" for a port that is no number from 1
// to 65535; libcurl's reason otherwise) and for a URL without a host.
ServerUrl parse_server_url(std::string_view url, std::string_view default_scheme = "");

}  // namespace zorvan_core::network
