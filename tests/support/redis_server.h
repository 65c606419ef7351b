// A real redis-server for tests, on a free 127.0.0.1 port with a temporary
// data dir, nothing persisted, stopped by its pid: the runner's own
// RedisProcess in a temporary directory. `kill` and `restart` let a test
// take the server away under a connected client and bring it back on the
// same port. Each object is used by one thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "support/test_support.h"
#include "zorvan_core/events/redis_process.h"

namespace zorvan_test {

struct RedisServerOptions {
  // When set, the server requires this password (requirepass).
  std::string password;
  // Also listen on a Unix socket (see socket_url).
  bool unix_socket = false;
};

class RedisServer {
 public:
  // Throws with the server's log when it does not come up.
  explicit RedisServer(RedisServerOptions options = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return server_->port(); }
  std::string host() const { return "127.0.0.1"; }
  // "redis://127.0.0.1:PORT", or "redis://:PASSWORD@127.0.0.1:PORT" with a password.
  std::string url() const { return server_->url(); }
  // "unix://[:PASSWORD@]/…/redis-PORT.sock", with RedisServerOptions::unix_socket.
  std::string socket_url() const { return server_->socket_url(); }
  pid_t pid() const { return server_->pid(); }
  bool running() { return server_->running(); }
  // SIGTERM, then SIGKILL after a grace period. Idempotent.
  void stop() { server_->stop(); }
  // SIGKILL by pid and reap: the server vanishes mid-command, as in a crash.
  void kill() { server_->kill(); }
  // Starts a fresh server (empty data) on the same port after stop or kill.
  void restart() { server_->restart(); }

 private:
  TempDir dir_;
  std::unique_ptr<zorvan_core::events::RedisProcess> server_;
};

}  // namespace zorvan_test
