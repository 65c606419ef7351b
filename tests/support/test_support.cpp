/*
 * Starts real servers for tests and cleans up after them. start_on_free_port takes a port from
 * free_port, spawns a ChildProcess for it and probes with wait_for_port until the server answers
 * or the attempt is given up; MosquittoBroker only adds a config file to that. A ChildProcess
 * lives in two fields, pid_ and exit_code_: reap alone collects the child, and once exit_code_ is
 * set no more signals are sent, since the system may give the pid to another process.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zorvan_test {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Exit code 3 gives 3, SIGTERM gives 143 and SIGKILL 137; -1 stands for a status that is neither
// an exit nor a death by signal.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
  }
  // The kernel chose the port at bind; getsockname writes it over the 0 in addr, in network byte
  // order.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool wait_for_port(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The body runs before the deadline is looked at, so even a zero timeout gets one attempt. Each
  // attempt opens a new socket, as one whose connect failed can't portably be used again.
  do {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0) {
      sockaddr_in addr = loopback(port);
      bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (ok) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp overwrites the six X's in place, so it needs a writable buffer, and the real path is
  // read back from it.
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data()))
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const { return (path_ / name).string(); }

ChildProcess::ChildProcess(std::vector<std::string> argv, ChildOptions options) : argv_(std::move(argv)) {
  if (argv_.empty()) throw std::runtime_error("ChildProcess: empty argv");

  std::vector<std::string> env_strings;
  // An inherited entry is dropped when its name is unset or replaced, so the child doesn't see two
  // values for one name. A name in both lists ends up set, because options.env is appended
  // afterwards.
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool dropped = false;
    for (const auto& u : options.unset_env) dropped |= (u == name);
    for (const auto& [k, v] : options.env) dropped |= (k == name);
    if (!dropped) env_strings.push_back(std::move(entry));
  }
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);

  // args and envp point into argv_ and env_strings, so neither may change until posix_spawnp has
  // returned.
  std::vector<char*> args;
  for (auto& a : argv_) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
  std::string log_path;
  if (options.log_file) {
    log_path = options.log_file->string();
    // O_APPEND keeps what an earlier child wrote to the same file.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The test runner may block or ignore signals; the child starts clean.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  int rc = ::posix_spawnp(&pid_, argv_[0].c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so the message uses rc and not errno.
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv_[0] + ": " + std::strerror(rc));
  }
}

ChildProcess::~ChildProcess() { stop(); }

// True means there is nothing left to wait for, false that the child still runs. The code is
// stored once and checked first, so waitpid isn't called again for a pid already collected.
bool ChildProcess::reap(bool block) {
  if (pid_ <= 0 || exit_code_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    exit_code_ = decode_status(status);
    return true;
  }
  if (r < 0) {
    // Already reaped elsewhere; nothing left to stop.
    exit_code_ = -1;
    return true;
  }
  return false;
}

bool ChildProcess::running() { return !reap(false); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reap(false)) {
    // Checked after reap, so a zero timeout still notices a child that has already ended.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_code_;
}

void ChildProcess::signal(int signo) {
  if (pid_ > 0 && !exit_code_) ::kill(pid_, signo);
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  if (!exit_code_) {
    ::kill(pid_, SIGTERM);
    // The optional is tested for presence, not value: exit code 0 counts as ended.
    if (!wait(grace)) {
      ::kill(pid_, SIGKILL);
      // SIGKILL can't be caught or ignored, so this wait may block; it also leaves no zombie
      // behind.
      reap(true);
    }
  }
  return exit_code_.value_or(-1);
}

std::string zorvan_binary() { return ZORVAN_BINARY; }
std::string source_dir() { return ZORVAN_SOURCE_DIR; }

std::unique_ptr<ChildProcess> start_on_free_port(const std::string& what, const TempDir& dir, int& port,
                                                 const std::function<std::vector<std::string>(int)>& make_argv,
                                                 std::chrono::milliseconds startup) {
  std::string last_log;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = free_port();
    ChildOptions options;
    options.log_file = dir.path() / (what + ".log");
    auto child = std::make_unique<ChildProcess>(make_argv(port), options);
    auto deadline = std::chrono::steady_clock::now() + startup;
    while (std::chrono::steady_clock::now() < deadline) {
      // A server that has exited won't answer any more, so the next port is tried without using up
      // `startup`. The 100 ms probes below keep this check frequent.
      if (!child->running()) break;
      if (wait_for_port(port, std::chrono::milliseconds(100))) return child;
    }
    // Stopped before the log is read, so that the child's last lines are in it.
    child->stop();
    std::ifstream log(*options.log_file);
    last_log.assign(std::istreambuf_iterator<char>(log), {});
  }
  throw std::runtime_error(what + " did not start: " + last_log);
}

MosquittoBroker::MosquittoBroker() : dir_("zorvan-mosquitto") {
  // Runs once per attempt with that attempt's port, which is also in the config's name, so
  // attempts don't share a config.
  process_ = start_on_free_port("mosquitto", dir_, port_, [this](int port) {
    std::string conf = dir_.file("mosquitto-" + std::to_string(port) + ".conf");
    write_file(conf, "listener " + std::to_string(port) +
                         " 127.0.0.1\nallow_anonymous true\npersistence false\n");
    return std::vector<std::string>{"mosquitto", "-c", conf};
  });
}

MosquittoBroker::~MosquittoBroker() { stop(); }

pid_t MosquittoBroker::pid() const { return process_ ? process_->pid() : -1; }
void MosquittoBroker::stop() {
  if (process_) process_->stop();
}

}  // namespace zorvan_test
