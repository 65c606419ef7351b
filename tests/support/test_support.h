// Shared helpers for the test binaries: free loopback ports, child processes
// spawned without a shell and stopped by their pid, temporary directories,
// and fixtures that run a real redis-server or mosquitto broker on a free
// loopback port. Each object is used by one thread; the free functions are
// thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvan_test {

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and
// released). Another process may take it before the caller does; the server
// fixtures retry on a fresh port when start-up fails.
int free_port();

// Polls until something accepts TCP connections on 127.0.0.1:port.
bool wait_for_port(int port, std::chrono::milliseconds timeout);

// A fresh directory under the system temp dir, removed with its contents in
// the destructor.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "zorvan-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name, as a string.
  std::string file(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

struct ChildOptions {
  // stdout and stderr go here (appended) when set; otherwise they are inherited.
  std::optional<std::filesystem::path> log_file;
  // Added to (or replacing in) the parent's environment.
  std::vector<std::pair<std::string, std::string>> env{};
  // Variables removed from the child's environment.
  std::vector<std::string> unset_env{};
  // The child's working directory when set (a log_file path relative to it
  // is opened after the change).
  std::optional<std::filesystem::path> cwd{};
};

// A child process started from an argv with posix_spawnp (PATH lookup, no
// shell). Stopped by its pid: SIGTERM, then SIGKILL after the grace period.
// The destructor stops it.
class ChildProcess {
 public:
  // Throws std::runtime_error naming the program when it cannot be spawned.
  explicit ChildProcess(std::vector<std::string> argv, ChildOptions options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the child to exit on its own; its wait status decoded as an
  // exit code (128 + signal for a signal), nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL after `grace`; returns the exit code. Idempotent.
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  // Sends one signal by pid (no-op once the child is reaped).
  void signal(int signo);
  // Exit code once the child has been reaped.
  std::optional<int> exit_code() const { return exit_code_; }
  const std::vector<std::string>& argv() const { return argv_; }

 private:
  bool reap(bool block);

  std::vector<std::string> argv_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// Starts a server from `make_argv(port)` on a free loopback port and waits
// until it accepts connections; when it exits or does not answer within
// `startup`, tries again on a fresh port (another process can take a port
// between free_port() and the server's bind), five times in all. `port` is
// the port it listens on; its output goes to <dir>/<what>.log. Throws
// std::runtime_error with the last attempt's log.
std::unique_ptr<ChildProcess> start_on_free_port(
    const std::string& what, const TempDir& dir, int& port,
    const std::function<std::vector<std::string>(int)>& make_argv,
    std::chrono::milliseconds startup = std::chrono::milliseconds(10000));

// The built `zorvan` binary and the source tree (compile-time paths).
std::string zorvan_binary();
std::string source_dir();

// A mosquitto broker on 127.0.0.1 (anonymous, no persistence) with a
// temporary config. Throws std::runtime_error when it does not come up.
class MosquittoBroker {
 public:
  MosquittoBroker();
  ~MosquittoBroker();
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }
  pid_t pid() const;
  void stop();

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace zorvan_test

// The redis-server fixture lives in its own file pair; kept reachable from here.
#include "support/redis_server.h"
