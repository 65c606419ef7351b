/*
 * Works out how many cores and how much memory the process may use by reading kernel files and
 * taking the smaller of hardware and cgroup limit. The cgroup readers try the v2 files first and
 * fall back to the v1 paths. Throughout, 0 means "no limit known", so a missing, empty or
 * unparsable file leaves the hardware figure in force.
 */
#include "zorvan_cluster/resources.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

namespace zorvan_cluster {

namespace {

std::string read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

// The process's cgroup v2 folder ("0::/path" in /proc/self/cgroup).
std::string cgroup_v2_dir() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    // A line "0::/app.slice/job" gives "/sys/fs/cgroup/app.slice/job": substr(3) keeps the slash.
    if (line.rfind("0::", 0) == 0) return "/sys/fs/cgroup" + line.substr(3);
  }
  return "/sys/fs/cgroup";
}

int affinity_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

double cgroup_cpus() {
  // The process's own folder is asked before the cgroup root, and the first positive quota wins.
  for (const std::string& dir : {cgroup_v2_dir(), std::string("/sys/fs/cgroup")}) {
    double q = cpus_from_cpu_max(read_first_line(dir + "/cpu.max"));
    if (q > 0) return q;
  }
  // cgroup v1
  std::string quota = read_first_line("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
  std::string period = read_first_line("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
  try {
    if (!quota.empty() && !period.empty()) {
      double q = std::stod(quota), p = std::stod(period);
      if (q > 0 && p > 0) return q / p;
    }
  } catch (...) {
  }
  return 0;
}

uint64_t cgroup_memory() {
  for (const std::string& dir : {cgroup_v2_dir(), std::string("/sys/fs/cgroup")}) {
    uint64_t m = bytes_from_memory_max(read_first_line(dir + "/memory.max"));
    if (m > 0) return m;
  }
  std::string v1 = read_first_line("/sys/fs/cgroup/memory/memory.limit_in_bytes");
  // The cut-off is 2^60 bytes; a v1 limit at or above it counts as no limit.
  uint64_t m = bytes_from_memory_max(v1);
  // cgroup v1 writes "no limit" as a huge page-aligned number.
  return m >= (uint64_t{1} << 60) ? 0 : m;
}

}  // namespace

double cpus_from_cpu_max(const std::string& cpu_max) {
  std::istringstream in(cpu_max);
  std::string quota, period;
  if (!(in >> quota >> period) || quota == "max") return 0;
  try {
    double q = std::stod(quota), p = std::stod(period);
    return (q > 0 && p > 0) ? q / p : 0;
  } catch (...) {
    return 0;
  }
}

uint64_t bytes_from_memory_max(const std::string& memory_max) {
  if (memory_max.empty() || memory_max == "max") return 0;
  try {
    size_t used = 0;
    unsigned long long v = std::stoull(memory_max, &used);
    // The whole text must be a number: "4096" gives 4096, while "4096 kB" stops after four
    // characters and gives 0.
    return used == memory_max.size() ? v : 0;
  } catch (...) {
    return 0;
  }
}

double usable_cpus() {
  double cores = affinity_cores();
  double quota = cgroup_cpus();
  // A quota of 2.5 on 8 cores gives 3, and 0.5 gives 1; a quota above the core count changes
  // nothing.
  if (quota > 0) cores = std::min(cores, std::max(1.0, std::ceil(quota)));
  return cores;
}

uint64_t total_memory_bytes() {
  uint64_t total = 0;
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t kb = 0;
  std::string unit;
  while (in >> key >> kb >> unit) {
    // MemTotal is given in kB, so 2048 becomes 2097152 bytes.
    if (key == "MemTotal:") {
      total = kb * 1024;
      break;
    }
  }
  if (total == 0) {
    long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && size > 0) total = static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
  }
  uint64_t limit = cgroup_memory();
  // total may still be 0 when both sources failed; the cgroup limit is then the only figure there
  // is.
  if (limit > 0 && (total == 0 || limit < total)) total = limit;
  return total;
}

}  // namespace zorvan_cluster
