// Resources of this machine as the process may use them: cores from the
// affinity mask capped by a cgroup CPU quota, memory from the physical total
// capped by a cgroup memory limit. Thread-safe (reads /proc and /sys).
#pragma once

#include <cstdint>
#include <string>

namespace zorvan_cluster {

// Usable cores, at least 1; a fractional quota counts as a whole core.
double usable_cpus();
// Physical memory in bytes, lowered to the cgroup limit when one is set.
uint64_t total_memory_bytes();

// Quota helpers, exposed for tests: the cores a cgroup v2 "cpu.max" text
// ("max 100000", "150000 100000") allows, or 0 when unlimited or malformed.
double cpus_from_cpu_max(const std::string& cpu_max);
// Bytes a cgroup v2 "memory.max" text allows, or 0 when unlimited/malformed.
uint64_t bytes_from_memory_max(const std::string& memory_max);

}  // namespace zorvan_cluster
