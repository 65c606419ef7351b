// GatedHttpServer: cpp-httplib's server with the connection handling a
// public door needs. httplib reads each connection on a pool thread with
// blocking reads and only a per-read timeout, so a client that sends a
// request head slowly (or not at all) holds a thread for as long as it
// likes, and a handful of them starve every other client. Here:
//
// - the request line and headers of every request must arrive within
//   `header_timeout_s` of the moment the server starts waiting for them;
//   past it the client gets 408 and the connection is closed;
// - at most `max_connections` connections are served at once, at most
//   `max_per_client` of them from one client address; a connection past
//   either cap gets 503 (total) or 429 (per address) and is closed at once;
// - a connection carries at most `keep_alive_max_requests` requests and
//   waits at most `keep_alive_timeout_s` for the next one;
// - the worker pool grows on demand up to the connection cap (plus a few
//   threads that answer refused connections), so held connections never
//   delay a new one;
// - the listening socket sets SO_REUSEADDR only: a port another server
//   holds is refused ("address already in use"), never shared.
//
// Every refusal is a JSON object whose "error" says why, as the job API
// answers.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace zorvan_train::server {

struct ConnectionLimits {
  double header_timeout_s = 5.0;
  size_t max_connections = 256;
  size_t max_per_client = 32;
  size_t keep_alive_max_requests = 100;
  double keep_alive_timeout_s = 5.0;
};

class GatedHttpServer : public httplib::Server {
 public:
  explicit GatedHttpServer(ConnectionLimits limits);

  // Binds `host`:`port`; on failure the reason ("address already in use",
  // …) is in `error`.
  bool bind(const std::string& host, int port, std::string& error);

  const ConnectionLimits& limits() const { return limits_; }

 private:
  bool process_and_close_socket(socket_t sock) override;
  // Counts the connection of `client` in, or says why it is refused (the
  // status and message of the reply).
  bool admit(const std::string& client, int& status, std::string& message);
  void release(const std::string& client);

  ConnectionLimits limits_;
  std::mutex mutex_;
  size_t open_ = 0;
  std::map<std::string, size_t> per_client_;
};

}  // namespace zorvan_train::server
