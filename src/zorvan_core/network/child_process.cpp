/*
 * Starts a program with fork and execve, follows it until it exits, and prepares the arguments and
 * ports such programs need. The constructor builds the arguments, environment and descriptors
 * first, forks, then waits on a pipe to learn whether exec worked, so a constructed object has a
 * child that got past that step. Afterwards poll(), stop() and the destructor all go through
 * reap(), the one place that collects the child and records exit_code_.
 */
#include "zorvan_core/network/child_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "zorvan_core/errors.h"

extern char** environ;

namespace zorvan_core::network {

// The braces set the first field of SpawnOptions, so own_process_group must stay first in that
// struct.
ChildProcess::ChildProcess(std::vector<std::string> argv, bool own_process_group)
    : ChildProcess(std::move(argv), SpawnOptions{own_process_group}) {}

namespace {

// What execve needs: a name with a slash as given, else the first executable
// file of that name on PATH (looked up here, before fork, where allocating
// is allowed).
std::string resolve_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  const std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  // The bound is inclusive so that an empty entry after a trailing colon is still visited. An
  // empty entry means the current directory: "/bin:" tries /bin and then ".".
  for (size_t from = 0; from <= dirs.size();) {
    size_t to = dirs.find(':', from);
    if (to == std::string::npos) to = dirs.size();
    const std::string dir = to == from ? "." : dirs.substr(from, to - from);
    const std::string candidate = dir + "/" + name;
    std::error_code ec;
    // Directories usually carry the execute bit too, so access() alone could pick one. The
    // error_code overload keeps a failed lookup from throwing.
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate, ec)) return candidate;
    from = to + 1;
  }
  return name;  // execve fails with ENOENT, which is reported
}

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, const SpawnOptions& options) : argv_(std::move(argv)) {
  if (argv_.empty() || argv_[0].empty()) throw ValueError("cannot start a process from an empty argv");
  // Everything the child needs is built before fork: between fork and exec
  // the child only makes async-signal-safe calls.
  const std::string program = resolve_program(argv_[0]);
  // These pointers refer into the strings of argv_, which must not change before execve; the
  // closing null marks the end of the list.
  std::vector<char*> args;
  for (auto& a : argv_) args.push_back(a.data());
  args.push_back(nullptr);

  std::vector<std::string> env_strings;
  // Inherited entries whose key is overridden are left out, so the child does not see both the old
  // and the new value.
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    const std::string key = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : options.env) replaced |= (k == key);
    if (!replaced) env_strings.push_back(std::move(entry));
  }
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  // Pointers are taken only once env_strings has stopped growing, since a reallocation would move
  // the strings and leave them dangling.
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Closes the parent's descriptor on every way out, including a throw. In the child the
  // close-on-exec original goes away at exec, while the dup2 copies on stdout and stderr stay
  // open.
  FdCloser log;
  if (!options.log_file.empty() && options.output_fd < 0) {
    log.fd = ::open(options.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log.fd < 0) throw IOError("cannot open the log file '" + options.log_file + "': " + std::strerror(errno));
  }
  // The child reports a failed exec through this pipe; a successful exec
  // closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw IOError(std::string("cannot create a pipe: ") + std::strerror(errno));
  FdCloser report_read{report[0]}, report_write{report[1]};

  // Signals stay blocked across fork so none reaches the owner's handlers
  // in the child; the child unblocks them once they are back to default.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  // Read before the fork so the child can tell its real parent from whichever process adopts it.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (options.die_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, options.death_signal);
      if (::getppid() != parent) ::_exit(127);  // the owner died before the request took effect
    }
    if (options.own_process_group) ::setpgid(0, 0);
    const int output = options.output_fd >= 0 ? options.output_fd : log.fd;
    if (output >= 0) {
      ::dup2(output, STDOUT_FILENO);
      ::dup2(output, STDERR_FILENO);
      // dup2 onto itself keeps close-on-exec: clear it by hand.
      if (output == STDOUT_FILENO || output == STDERR_FILENO) ::fcntl(output, F_SETFD, 0);
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    // Exec resets caught signals but keeps ignored ones ignored, so each is set to default
    // explicitly. The calls that fail, as for SIGKILL, are harmless.
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &fallback, nullptr);
    // The signal mask survives exec. Left full, it would keep SIGTERM blocked in the new program,
    // and stop() would have to run out its grace period.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), args.data(), envp.data());
    // Saved before write() can change errno. _exit then skips exit handlers and stdio buffers
    // inherited from the parent.
    const int err = errno;
    [[maybe_unused]] const ssize_t ignored = ::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  // Saved before the mask is restored, which happens ahead of the throw so that a failed fork does
  // not leave this thread with signals blocked.
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) throw IOError("cannot start '" + argv_[0] + "': " + std::strerror(fork_error));
  pid_ = pid;
  if (options.own_process_group) ::setpgid(pid_, pid_);  // also here: no window without the group
  ::close(report_write.fd);
  // Stops FdCloser from closing the same number again. The parent's write end has to be closed
  // before the read below, or the read would never see end of file.
  report_write.fd = -1;
  int exec_error = 0;
  ssize_t n;
  do {
    n = ::read(report_read.fd, &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  // End of file gives n == 0 and means exec closed the pipe; a full int is the child's errno.
  if (n == static_cast<ssize_t>(sizeof exec_error)) {
    // The destructor does not run when a constructor throws, so the failed child is collected
    // here, or it would stay a zombie.
    reap(true);
    pid_ = -1;
    throw IOError("cannot start '" + argv_[0] + "': " + std::strerror(exec_error));
  }
}

ChildProcess::~ChildProcess() {
  // An exception leaving a destructor would end the program, so anything stop() throws is
  // swallowed.
  try {
    stop(std::chrono::milliseconds(2000));
  } catch (...) {
  }
}

// Returns true when there is nothing left to wait for, false while the child runs. The result is
// kept because a collected pid may be reused by the system and must not be waited on or signalled
// again.
bool ChildProcess::reap(bool block) {
  if (exit_code_) return true;
  // waitpid(-1) would collect any child of this process, so an unset pid must not reach it.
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
  // An exit with status 3 gives 3; death by SIGKILL (9) gives 137 and by SIGTERM (15) gives 143.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

bool ChildProcess::poll() { return !reap(false); }

int ChildProcess::stop(std::chrono::milliseconds grace) {
  if (reap(false)) return *exit_code_;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  // Checks every 10 ms so a quick exit returns early. A grace of zero skips the loop and goes
  // straight to SIGKILL.
  while (std::chrono::steady_clock::now() < deadline) {
    if (reap(false)) return *exit_code_;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught or ignored, so this waits without a deadline.
  reap(true);
  return *exit_code_;
}

std::vector<std::string> expand_argv(const std::vector<std::string>& argv, int port) {
  const std::string port_text = std::to_string(port);
  const std::string address = "127.0.0.1:" + port_text;
  std::vector<std::string> out;
  for (std::string a : argv) {
    auto replace_all = [&a](const std::string& from, const std::string& to) {
      // The search resumes after the inserted text, so a replacement that contains the pattern
      // cannot loop forever.
      for (size_t at = a.find(from); at != std::string::npos; at = a.find(from, at + to.size()))
        a.replace(at, from.size(), to);
    };
    replace_all("{address}", address);
    replace_all("{port}", port_text);
    // Looked up only when asked for, since self_executable() can throw. Running last, it keeps
    // braces in the path from being expanded as a port or address.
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
  // Port 0 makes the kernel choose a free port at bind, and getsockname() then reads the choice
  // back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved because close() may overwrite errno.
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
