// The lines a benchmark's child process appends to its log file, read as
// they come, and the file's last lines for a failure report.
#pragma once

#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace zorvan_bench {

// The lines appended to a file since the last call (a line counts once its
// newline is written).
class LogTail {
 public:
  explicit LogTail(std::filesystem::path path) : path_(std::move(path)) {}
  std::vector<std::string> new_lines() {
    std::vector<std::string> lines;
    std::ifstream in(path_, std::ios::binary);
    if (!in) return lines;
    in.seekg(offset_);
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    offset_ += static_cast<std::streamoff>(chunk.size());
    partial_ += chunk;
    size_t start = 0;
    for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(partial_.substr(start, nl - start));
    partial_.erase(0, start);
    return lines;
  }
  // The last `n` lines of the whole file, for a failure report.
  std::string last_lines(size_t n) const {
    std::ifstream in(path_);
    std::deque<std::string> kept;
    for (std::string line; std::getline(in, line);) {
      kept.push_back(line);
      if (kept.size() > n) kept.pop_front();
    }
    std::string out;
    for (const auto& l : kept) out += "    " + l + "\n";
    return out;
  }

 private:
  std::filesystem::path path_;
  std::streamoff offset_ = 0;
  std::string partial_;
};

}  // namespace zorvan_bench
