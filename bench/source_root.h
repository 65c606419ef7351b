// The source tree a benchmark was built from, so a benchmark finds the
// examples from any folder it is started in.
#pragma once

#include <filesystem>

namespace zorvan_bench {

// The compiler sees a bench file's path either absolute or relative to the
// build folder, which is also where the binaries are.
inline std::filesystem::path source_root() {
  const std::filesystem::path file(__FILE__);
  const std::filesystem::path base =
      file.is_absolute() ? std::filesystem::path() : std::filesystem::read_symlink("/proc/self/exe").parent_path();
  return (base / file).lexically_normal().parent_path().parent_path();
}

inline std::filesystem::path balance_agent_path() {
  return source_root() / "examples" / "balance" / "balance_agent.json";
}

}  // namespace zorvan_bench
