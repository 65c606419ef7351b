// GatedHttpServer: the job server's HTTP/1.1 door, event-driven (Boost.Beast
// on Boost.Asio, epoll underneath). One I/O thread reads and writes every
// connection without blocking, so a connection that is idle or slow costs a
// socket and a few kilobytes, never a thread; complete requests are handed to
// a small pool of handler threads, and their replies go back through the I/O
// thread. Held connections therefore cannot delay anyone else's request.
//
// - the request line and headers must arrive within `header_timeout_s` of
//   the moment the server starts waiting for them, and a body within
//   `body_timeout_s` of the end of its headers; past either the client gets
//   408 and the connection is closed (a head sent a line at a time buys no
//   time: the deadline is fixed when it is armed);
// - a body over `max_body_bytes` is answered 413;
// - a connection carries at most `keep_alive_max_requests` requests and
//   waits at most `keep_alive_timeout_s` for the next one;
// - at most `max_connections` connections are held at once (by default as
//   many as the open-file limit allows, less a reserve for the jobs), and
//   at most `max_per_client` from one address (by default no cap of its
//   own: every local user shares 127.0.0.1). A connection past a cap gets
//   503 (total) or 429 (per address) and is closed; it takes no one's place;
// - "Expect: 100-continue" is answered before the body is read;
// - the listening socket sets SO_REUSEADDR only: a port another server
//   holds is refused ("address already in use"), never shared.
//
// Every refusal of its own is a JSON object whose "error" says why, as the
// job API answers.
//
// Threads: bind() and run() on one thread; run() blocks until stop(), which
// any thread may call (not a signal handler). The handler runs on the pool's
// threads, several at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvan_train::server {

struct ConnectionLimits {
  double header_timeout_s = 5.0;
  double body_timeout_s = 30.0;
  size_t max_body_bytes = 1024 * 1024;
  size_t max_connections = 0;  // 0: as many as the open-file limit allows
  size_t max_per_client = 0;   // 0: only the total cap
  size_t keep_alive_max_requests = 100;
  double keep_alive_timeout_s = 5.0;
  size_t handler_threads = 8;
};

// Open files kept free of connections: the jobs' own files, simulators and
// pipes, and the connections being refused.
inline constexpr size_t kReservedFiles = 1024;
// What the server holds by default at the least; under a file limit that
// cannot give this many it holds what the limit allows, with a warning.
inline constexpr size_t kLeastDefaultConnections = 10000;

struct HttpRequest {
  std::string method;  // as sent ("GET", "POST", …)
  std::string path;    // the target without its query
  std::string authorization;
  std::optional<std::string> body;  // absent when the request has none
  std::string client;               // the peer's address
};

struct HttpReply {
  int status = 200;
  std::string body;  // JSON
  std::vector<std::pair<std::string, std::string>> headers;
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

class GatedHttpServer {
 public:
  GatedHttpServer(ConnectionLimits limits, HttpHandler handler);
  ~GatedHttpServer();
  GatedHttpServer(const GatedHttpServer&) = delete;
  GatedHttpServer& operator=(const GatedHttpServer&) = delete;

  // Raises the open-file limit as far as the caps need (soft up to hard)
  // and binds `host`:`port`. IOError naming the address and the reason
  // ("address already in use", …); ValueError naming --max-connections
  // when the file limit cannot hold the connections.
  void bind(const std::string& host, int port);
  // Serves until stop().
  void run();
  void stop();

  // The caps in force once bound.
  const ConnectionLimits& limits() const;
  int port() const;

  // What the I/O thread keeps (defined with the connections).
  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The connection cap that the open-file limit allows for `limits` (after
// raising the soft limit to the hard one when it is lower than needed).
// ValueError for an explicit cap the limit cannot give.
size_t fit_connections_to_file_limit(const ConnectionLimits& limits);

}  // namespace zorvan_train::server
