// A redis-server of our own on loopback: started from an argv (no shell) on
// a free 127.0.0.1 port, nothing persisted (no RDB, no AOF), its files under
// a directory the owner gives, and stopped by its pid. Its settings (the
// password among them) reach it through a configuration file readable by the
// owner alone, removed once the server is up — never through its command
// line. The server ends with its owner, also when the owner is killed. The event-path
// runner uses it when no Redis URL is configured; tests use it for a real
// server they can also take away (`kill`) and bring back (`restart`).
//
// Blocking stream reads end on the server's clock tick, so the server runs
// at 100 Hz (10 Hz by default): a read that blocks 1 ms on an empty stream
// then waits up to 10 ms, not 100 ms.
//
// Threads: one owner thread. Failures: IOError naming the port and the
// server's log file when the server does not come up.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

namespace zorvan_core::network {
class ChildProcess;
}

namespace zorvan_core::events {

struct RedisProcessOptions {
  // Holds the server's log ("redis-<port>.log") and working directory.
  std::string dir;
  // 0: a free port (a few fresh ports are tried when another process takes one first).
  int port = 0;
  // When set, the server requires this password (requirepass); see
  // random_secret.
  std::string password;
  // Also listen on a Unix socket, "<dir>/redis-<port>.sock" (owner only):
  // cheaper per round trip than loopback TCP for nodes on this machine.
  bool unix_socket = false;
  int hz = 100;
  std::chrono::milliseconds startup{10000};
};

class RedisProcess {
 public:
  explicit RedisProcess(RedisProcessOptions options);
  ~RedisProcess();
  RedisProcess(const RedisProcess&) = delete;
  RedisProcess& operator=(const RedisProcess&) = delete;

  int port() const { return port_; }
  // "redis://127.0.0.1:PORT", or "redis://:PASSWORD@127.0.0.1:PORT" (the
  // password percent-encoded).
  std::string url() const;
  // The Unix socket's path, whether or not the server listens on it.
  std::string socket_path() const;
  // "unix://[:PASSWORD@]<socket_path>", for a server started with unix_socket.
  std::string socket_url() const;
  pid_t pid() const;
  std::string log_file() const;
  bool running();
  // SIGTERM, then SIGKILL after a grace period. Idempotent.
  void stop();
  // SIGKILL by pid and reap: the server vanishes as in a crash.
  void kill();
  // A fresh server (empty data) on the same port after stop or kill.
  void restart();

 private:
  void start_on(int port);

  RedisProcessOptions options_;
  int port_ = 0;
  std::unique_ptr<network::ChildProcess> process_;
};

// 32 hex digits from the kernel's random source: a password for a private
// server.
std::string random_secret();

// True when something accepts TCP connections on 127.0.0.1:`port`.
bool loopback_port_open(int port);

// The Unix socket of a server on `port` with its files in `dir`:
// "<dir>/redis-<port>.sock".
std::string redis_socket_path(const std::string& dir, int port);
// Whether `path` fits a Unix socket's name (sockaddr_un.sun_path).
bool fits_socket_name(const std::string& path);

}  // namespace zorvan_core::events
