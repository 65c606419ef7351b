// A child process started from an argv (fork and execve, the program looked
// up on PATH beforehand) — never through a shell, so no argument is ever
// interpreted — and stopped by its pid: SIGTERM, then SIGKILL once the grace
// period is over. The destructor stops a child that still runs, so none
// outlives its owner. With `die_with_parent` the kernel also ends the child
// when its owner dies without running any destructor (kill -9): the child
// asks for a parent-death signal before exec and gives up at once when the
// owner is already gone. That signal follows the thread that started the
// child, so such children are started from a thread that lives as long as
// they should.
//
// One owner thread drives start/stop; poll() may be called from a
// watchdog thread as long as the owner serialises with it (the network
// manager holds its lock around both).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvan_core::network {

struct SpawnOptions {
  // With a group of its own a terminal's Ctrl-C reaches the owner alone, and
  // the owner decides when the child stops.
  bool own_process_group = false;
  std::vector<std::pair<std::string, std::string>> env{};  // set in the owner's environment
  std::string log_file{};  // stdout and stderr appended here when set
  // stdout and stderr go to this descriptor when set (instead of log_file):
  // the write end of a pipe its owner reads, say.
  int output_fd = -1;
  // The kernel sends the child `death_signal` when the starting thread ends.
  bool die_with_parent = false;
  int death_signal = 9;  // SIGKILL
};

class ChildProcess {
 public:
  // Throws IOError naming the program when it cannot be started.
  explicit ChildProcess(std::vector<std::string> argv, bool own_process_group = false);
  ChildProcess(std::vector<std::string> argv, const SpawnOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::vector<std::string>& argv() const { return argv_; }
  // Reaps the child when it has exited; true while it runs.
  bool poll();
  // Exit code once reaped (128 + signal number for a signal).
  std::optional<int> exit_code() const { return exit_code_; }
  // SIGTERM, wait up to `grace`, then SIGKILL; returns the exit code.
  // Idempotent.
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

 private:
  bool reap(bool block);

  std::vector<std::string> argv_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// "{port}" -> port and "{address}" -> 127.0.0.1:port in every argument;
// "{self}" -> the path of the running executable.
std::vector<std::string> expand_argv(const std::vector<std::string>& argv, int port);
// A loopback TCP port that was free a moment ago.
int pick_free_port();
// The running executable (/proc/self/exe).
std::string self_executable();

}  // namespace zorvan_core::network
