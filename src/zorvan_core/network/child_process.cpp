#include "zorvan_core/network/child_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "zorvan_core/errors.h"

extern char** environ;

namespace zorvan_core::network {

ChildProcess::ChildProcess(std::vector<std::string> argv, bool own_process_group)
    : ChildProcess(std::move(argv), SpawnOptions{own_process_group}) {}

ChildProcess::ChildProcess(std::vector<std::string> argv, const SpawnOptions& options) : argv_(std::move(argv)) {
  if (argv_.empty() || argv_[0].empty()) throw ValueError("cannot start a process from an empty argv");
  std::vector<char*> args;
  for (auto& a : argv_) args.push_back(a.data());
  args.push_back(nullptr);

  std::vector<std::string> env_strings;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    const std::string key = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : options.env) replaced |= (k == key);
    if (!replaced) env_strings.push_back(std::move(entry));
  }
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!options.log_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Without a group of its own the child stays in the owner's, so a
  // terminal's Ctrl-C also ends it when the owner dies of it. Signals the
  // owner's threads block or ignore must not stay so in the child.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (options.own_process_group) posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                      (options.own_process_group ? POSIX_SPAWN_SETPGROUP : 0));
  const int rc = posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    pid_ = -1;
    throw IOError("cannot start '" + argv_[0] + "': " + std::strerror(rc));
  }
}

ChildProcess::~ChildProcess() {
  try {
    stop(std::chrono::milliseconds(2000));
  } catch (...) {
  }
}

bool ChildProcess::reap(bool block) {
  if (exit_code_) return true;
  if (pid_ <= 0) return true;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  if (r < 0) {
    exit_code_ = -1;  // not our child any more (reaped elsewhere)
    return true;
  }
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

bool ChildProcess::poll() { return !reap(false); }

int ChildProcess::stop(std::chrono::milliseconds grace) {
  if (reap(false)) return *exit_code_;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (reap(false)) return *exit_code_;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  reap(true);
  return *exit_code_;
}

std::vector<std::string> expand_argv(const std::vector<std::string>& argv, int port) {
  const std::string port_text = std::to_string(port);
  const std::string address = "127.0.0.1:" + port_text;
  std::vector<std::string> out;
  for (std::string a : argv) {
    auto replace_all = [&a](const std::string& from, const std::string& to) {
      for (size_t at = a.find(from); at != std::string::npos; at = a.find(from, at + to.size()))
        a.replace(at, from.size(), to);
    };
    replace_all("{address}", address);
    replace_all("{port}", port_text);
    if (a.find("{self}") != std::string::npos) replace_all("{self}", self_executable());
    out.push_back(std::move(a));
  }
  return out;
}

int pick_free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw IOError(std::string("cannot open a socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(fd);
    throw IOError(std::string("cannot find a free loopback port: ") + std::strerror(err));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string self_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw IOError("cannot find the running executable: " + ec.message());
  return p.string();
}

}  // namespace zorvan_core::network
