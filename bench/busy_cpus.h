// Shared by the benchmark programs: busy processes beside the benchmark on
// every CPU it may run on (one spinning child pinned to each CPU of its
// affinity mask), to measure how the code under test copes with CPUs it
// shares; and the line that says which CPU and kernels a run measured.
//
// The children are stopped by their pids when the BusyCpus ends (and die
// with the benchmark should it be killed: PR_SET_PDEATHSIG). Used from
// main's thread only.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "zorvan_rl/fused_kernels.h"
#include "zorvan_rl/threading.h"

namespace zorvan_bench {

class BusyCpus {
 public:
  BusyCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return;
    const pid_t parent = getpid();
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &set)) continue;
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof(one), &one);
        for (;;) asm volatile("");
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyCpus() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  BusyCpus(const BusyCpus&) = delete;
  BusyCpus& operator=(const BusyCpus&) = delete;
  size_t count() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// "model name" of /proc/cpuinfo, or "unknown CPU".
inline std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("model name", 0) == 0) {
      const auto colon = line.find(':');
      if (colon != std::string::npos) return line.substr(line.find_first_not_of(' ', colon + 1));
    }
  return "unknown CPU";
}

// "CPU: <model> (<features>), <n> usable cores; fused kernels: <set>"
inline void print_cpu_and_kernels() {
  std::printf("CPU: %s (%s), %d usable cores; fused kernels: %s\n", cpu_model().c_str(),
              zorvan_rl::cpu_vector_features().c_str(), zorvan_rl::usable_cores(), zorvan_rl::fused_kernels().name);
  std::fflush(stdout);
}

}  // namespace zorvan_bench
