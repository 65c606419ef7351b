// Busy processes beside a benchmark: one per CPU this process may run on,
// each a child spinning on its own, so that every CPU is shared about 2:1
// between the measured work and the load. Started by fork, stopped by pid
// (SIGKILL, then waitpid) when the CpuLoad goes out of scope; each child
// also dies with this process (PR_SET_PDEATHSIG) should it end first.
//
// Construct and destroy from one thread.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace zorvan_bench {

// The CPUs this process may run on.
inline int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  return CPU_COUNT(&set);
}

class CpuLoad {
 public:
  explicit CpuLoad(int processes) {
    const pid_t parent = ::getpid();
    for (int i = 0; i < processes; ++i) {
      const pid_t pid = ::fork();
      if (pid < 0) {
        stop();
        throw std::runtime_error("cannot start a busy process: fork failed");
      }
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;  // only arithmetic: nothing a forked child of a threaded process may not do
      }
      pids_.push_back(pid);
    }
  }
  ~CpuLoad() { stop(); }
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;

  int size() const { return static_cast<int>(pids_.size()); }

 private:
  void stop() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    pids_.clear();
  }
  std::vector<pid_t> pids_;
};

}  // namespace zorvan_bench
