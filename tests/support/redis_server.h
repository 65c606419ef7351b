// A real redis-server for tests: started from an argv (no shell) on a free
// 127.0.0.1 port with a temporary config and data dir, nothing persisted,
// and stopped by its pid. `kill` and `restart` let a test take the server
// away under a connected client and bring it back on the same port.
// Each object is used by one thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "support/test_support.h"

namespace zorvan_test {

struct RedisServerOptions {
  // When set, the server requires this password (requirepass).
  std::string password;
};

class RedisServer {
 public:
  // Throws std::runtime_error with the server's log when it does not come up.
  explicit RedisServer(RedisServerOptions options = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }
  // "redis://127.0.0.1:PORT", or "redis://:PASSWORD@127.0.0.1:PORT" with a password.
  std::string url() const;
  pid_t pid() const;
  bool running();
  // SIGTERM, then SIGKILL after a grace period. Idempotent.
  void stop();
  // SIGKILL by pid and reap: the server vanishes mid-command, as in a crash.
  void kill();
  // Starts a fresh server (empty data) on the same port after stop or kill.
  void restart();

 private:
  void start_on(int port);

  RedisServerOptions options_;
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace zorvan_test
