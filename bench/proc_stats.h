// What /proc says about the processes of a run a benchmark started: the
// tree under its child, each process's role, CPU time and memory.
//
// The CPU time is utime + stime of /proc/<pid>/stat (every thread of the
// process, also those that have ended), in clock ticks. The memory is VmRSS
// (/proc/<pid>/status: every page the process maps that is resident, shared
// library pages included) and Pss (/proc/<pid>/smaps_rollup: each resident
// page divided by the number of processes that map it). Several processes
// that map the same libraries (libtorch) each count those pages whole in
// VmRSS but only their share in Pss, so the Pss of a run's processes adds up
// to what the run holds, and their VmRSS does not.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace zorvan_bench {

inline std::string read_proc_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The fields of /proc/<pid>/stat after "(comm)": [0] is the state, [1] the
// parent's pid, [11] utime and [12] stime. The command name may hold spaces
// and parentheses, so the fields start after the last ')'.
inline std::vector<std::string> stat_fields(pid_t pid) {
  const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = text.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream in(text.substr(close + 1));
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

// utime + stime in clock ticks; nullopt once the process has gone.
inline std::optional<int64_t> cpu_ticks(pid_t pid) {
  const auto f = stat_fields(pid);
  if (f.size() < 13) return std::nullopt;
  return std::atoll(f[11].c_str()) + std::atoll(f[12].c_str());
}

inline double ticks_to_us(int64_t ticks) {
  static const long hz = ::sysconf(_SC_CLK_TCK);
  return static_cast<double>(ticks) * 1e6 / static_cast<double>(hz > 0 ? hz : 100);
}

// `root` and every process below it, parents before their children.
inline std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0') continue;
      const auto f = stat_fields(static_cast<pid_t>(pid));
      if (f.size() > 1) children.emplace(static_cast<pid_t>(std::atol(f[1].c_str())), static_cast<pid_t>(pid));
    }
    ::closedir(proc);
  }
  std::vector<pid_t> tree{root};
  for (size_t i = 0; i < tree.size(); ++i) {
    const auto [from, to] = children.equal_range(tree[i]);
    for (auto it = from; it != to; ++it) tree.push_back(it->second);
  }
  return tree;
}

// The NUL-separated words of /proc/<pid>/cmdline.
inline std::vector<std::string> command_line(pid_t pid) {
  const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> words;
  for (size_t start = 0; start < text.size();) {
    const size_t nul = text.find('\0', start);
    words.push_back(text.substr(start, nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  return words;
}

inline std::string process_name(pid_t pid) {
  std::string comm = read_proc_file("/proc/" + std::to_string(pid) + "/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// What a process of a `zorvan train` run is: "runner (zorvan train)",
// "simulator node sim-0", "skill node", "episode manager", "redis-server",
// or, for anything else, its command name.
inline std::string run_role(pid_t pid) {
  const std::string comm = process_name(pid);
  if (comm == "redis-server") return comm;
  const auto argv = command_line(pid);
  const std::string command = argv.size() > 1 ? argv[1] : "";
  if (command == "train") return "runner (zorvan train)";
  if (command == "skill") return "skill node";
  if (command == "rollhouse") return "episode manager";
  if (command == "sim") {
    for (size_t i = 2; i + 1 < argv.size(); ++i)
      if (argv[i] == "--sim-id") return "simulator node " + argv[i + 1];
    return "simulator node";
  }
  return comm.empty() ? "pid " + std::to_string(pid) : comm;
}

// The kB figure of the line "<key>   N kB" in a /proc file, in bytes.
inline std::optional<uint64_t> proc_kb(const std::string& path, std::string_view key) {
  std::istringstream in(read_proc_file(path));
  for (std::string line; std::getline(in, line);)
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':')
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10) * 1024;
  return std::nullopt;
}

struct ProcessMemory {
  uint64_t rss = 0;                // VmRSS, bytes
  std::optional<uint64_t> pss;     // Pss, bytes; nullopt where smaps_rollup cannot be read
};

inline std::optional<ProcessMemory> process_memory(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const auto rss = proc_kb(dir + "/status", "VmRSS");
  if (!rss) return std::nullopt;  // gone, or a zombie
  return ProcessMemory{*rss, proc_kb(dir + "/smaps_rollup", "Pss")};
}

// The value of `name` in the environment a process was started with (a
// process of this user's own run); nullopt when it has none.
inline std::optional<std::string> environment_value(pid_t pid, std::string_view name) {
  const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/environ");
  for (size_t start = 0; start < text.size();) {
    size_t nul = text.find('\0', start);
    if (nul == std::string::npos) nul = text.size();
    const std::string_view item(text.data() + start, nul - start);
    if (item.size() > name.size() && item.substr(0, name.size()) == name && item[name.size()] == '=')
      return std::string(item.substr(name.size() + 1));
    start = nul + 1;
  }
  return std::nullopt;
}

inline double to_mib(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace zorvan_bench
