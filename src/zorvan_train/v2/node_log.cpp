/*
 * Copies a child process's output from a pipe into a log file that rotates at a size cap, and
 * picks out lines worth showing. A thread started by the `NodeLog` constructor reads the pipe,
 * appends the raw bytes to the `RotatingLogFile` and then, when a callback is set, hands over
 * complete lines on that same thread. `LineEcho` filters log lines by logger and limits their
 * rate. The owner closes its write end once the child holds one and calls `finish` after the child
 * has ended; `last_error_lines` can then search the file for the cause.
 */
#include "zorvan_train/v2/node_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "zorvan_core/errors.h"
#include "zorvan_core/logging.h"

namespace zorvan_train::v2 {
namespace {

const zorvan_core::Logger& log() { return zorvan_core::module_logger<"zorvan_train.v2.node_log">(); }

int open_for_append(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

int64_t size_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

}  // namespace

// --- the file ------------------------------------------------------------------------

RotatingLogFile::RotatingLogFile(std::string path, int64_t max_bytes)
    : path_(std::move(path)), max_bytes_(max_bytes), fd_(open_for_append(path_)) {
  if (fd_ < 0) throw zorvan_core::IOError("cannot open the log file '" + path_ + "': " + std::strerror(errno));
  // An existing log is continued, so the bytes already in it count towards the cap.
  size_ = size_of(fd_);
}

RotatingLogFile::~RotatingLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Cuts `data` so that rotation falls between lines, as long as a line fits the cap. With a cap of
// 10, `size_` 4 and no open line, "abc\ndefgh\n" first writes the 4 bytes of "abc\n"; the other 6
// do not fit in the 2 left, so the file rotates and "defgh\n" starts the new one.
void RotatingLogFile::append(std::string_view data) {
  while (!data.empty()) {
    size_t take = data.size();
    if (max_bytes_ > 0) {
      const auto cap = static_cast<size_t>(max_bytes_);
      const auto size = static_cast<size_t>(size_);
      const auto open_line = static_cast<size_t>(open_line_);
      // Full: at the cap with its last line whole, or one line fills it.
      if (size >= cap && (open_line == 0 || open_line >= cap)) {
        rotate();
        continue;
      }
      if (size + take > cap) {
        if (open_line > 0) {
          // The open line ends in this file, unless it would outgrow the cap alone.
          const size_t end = data.find('\n');
          const size_t line_room = cap - open_line;
          // The room is measured against the line, not the file, so the file may pass the cap to
          // keep a line whole: with cap 10, `size_` 8 and `open_line_` 3 the room is 7, and "ab\n"
          // is written although the file reaches 11.
          take = end != std::string_view::npos && end <= line_room ? end + 1 : std::min(line_room, data.size());
        } else {
          // The whole lines that fit; the next line starts the next file.
          const size_t room = size < cap ? cap - size : 0;
          const size_t last = room > 0 ? data.rfind('\n', room - 1) : std::string_view::npos;
          if (last != std::string_view::npos) {
            take = last + 1;
          } else if (size > 0) {
            rotate();
            continue;
          } else {
            // `size` is 0 here, so `room` is the full cap. A newline right behind it is taken
            // along, or the next file would begin with an empty line.
            take = room < data.size() && data[room] == '\n' ? room + 1 : room;  // a line longer than the cap
          }
        }
      }
    }
    const std::string_view chunk = data.substr(0, take);
    write_all(chunk);
    size_ += static_cast<int64_t>(take);
    const size_t newline = chunk.rfind('\n');
    open_line_ = newline == std::string_view::npos ? open_line_ + static_cast<int64_t>(take)
                                                   : static_cast<int64_t>(take - newline - 1);
    data.remove_prefix(take);
  }
}

void RotatingLogFile::write_all(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Warns once per spell of failures. The unwritten rest is dropped, which lets the pump go on
      // emptying the pipe instead of leaving the child blocked on a full one.
      if (!warned_write_) log()->warn("Cannot write the node log {}: {}", path_, std::strerror(errno));
      warned_write_ = true;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  warned_write_ = false;
}

// The file moves aside whole; the next write goes to a new file of the same
// name. A rotation that fails leaves everything in the current file and is
// tried again after another cap's worth of bytes.
void RotatingLogFile::rotate() {
  const std::string previous = path_ + ".1";
  // Reset before the rename can fail: `append` loops back after this call, and with the old size
  // still in place a failing rename would make it rotate for ever.
  size_ = 0;
  open_line_ = 0;
  if (::rename(path_.c_str(), previous.c_str()) != 0) {
    log()->warn("Cannot move the full node log {} to {}: {}", path_, previous, std::strerror(errno));
    return;
  }
  // Opened before the old descriptor is closed, so `fd_` stays usable when this fails.
  const int fd = open_for_append(path_);
  if (fd < 0) {
    log()->warn("Cannot start the node log {} again (writing on in {}): {}", path_, previous, std::strerror(errno));
    return;
  }
  ::close(fd_);
  fd_ = fd;
  size_ = size_of(fd_);
}

// --- the pipe ------------------------------------------------------------------------

LineEcho::LineEcho(std::string logger, std::string prefix, int burst, std::chrono::milliseconds interval)
    : tag_("] [" + logger + "] "), prefix_(std::move(prefix)), burst_(burst), interval_(interval), tokens_(burst) {}

// Shows a matching record when a token is left, else counts it for the next one shown. Tokens
// start at `burst_` and one comes back per `interval_`, in fractions. With a burst of 2, three
// records at one instant show two and hold back the third; a fourth, one interval later, is shown
// with "1 more".
void LineEcho::take(std::string_view line, Clock::time_point now) {
  const size_t tag = line.find(tag_);
  if (tag == std::string_view::npos || line.empty() || line.front() != '[') return;
  // "[time] [level] [logger] text": the level is the second bracket.
  const size_t level_open = line.find("] [");
  if (level_open == std::string_view::npos || level_open >= tag) return;
  const std::string level(line.substr(level_open + 3, tag - level_open - 3));
  const std::string_view text = line.substr(tag + tag_.size());
  if (refilled_ == Clock::time_point{}) refilled_ = now;
  const double gained = std::chrono::duration<double>(now - refilled_) / interval_;
  tokens_ = std::min<double>(burst_, tokens_ + gained);
  refilled_ = now;
  if (tokens_ < 1.0) {
    ++held_back_;
    return;
  }
  tokens_ -= 1.0;
  auto lvl = spdlog::level::from_str(level);
  // `from_str` answers `off` for a level name it does not know.
  if (lvl == spdlog::level::off) lvl = spdlog::level::info;
  if (held_back_ > 0)
    log()->log(lvl, "{}{} ({} more such line(s) only in its log)", prefix_, text, held_back_);
  else
    log()->log(lvl, "{}{}", prefix_, text);
  held_back_ = 0;
}

NodeLog::NodeLog(std::string path, int64_t max_bytes, OnLine on_line)
    : file_(std::move(path), max_bytes), on_line_(std::move(on_line)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw zorvan_core::IOError("cannot make the output pipe for '" + file_.path() + "': " + std::strerror(errno));
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  ::fcntl(read_fd_, F_SETFL, ::fcntl(read_fd_, F_GETFL) | O_NONBLOCK);
  // Lets `finish` stop the pump even while some process still holds the write end and no end of
  // file comes.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    const int err = errno;
    ::close(read_fd_);
    ::close(write_fd_);
    throw zorvan_core::IOError("cannot make the output pipe for '" + file_.path() + "': " + std::strerror(err));
  }
  pump_ = std::thread([this] { pump(); });
}

NodeLog::~NodeLog() {
  // The pump polls both descriptors, so they are closed after it has been joined.
  close_write_end();
  finish();
  ::close(read_fd_);
  ::close(wake_fd_);
}

// The pipe reports end of file once no process holds a write end, so the runner's own copy has to
// go too.
void NodeLog::close_write_end() {
  if (write_fd_ < 0) return;
  ::close(write_fd_);
  write_fd_ = -1;
}

// The eventfd counter is not read back, so the wake-up holds even if the pump is busy reading when
// it comes. Further calls return at once.
void NodeLog::finish() {
  if (!pump_.joinable()) return;
  const uint64_t one = 1;
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  pump_.join();
}

void NodeLog::pump() {
  std::vector<char> buffer(1 << 16);
  pollfd fds[2] = {{read_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log()->warn("Cannot wait on the output of {}: {}", file_.path(), std::strerror(errno));
      return;
    }
    // Once asked to finish, the node has ended: what it wrote is all in the pipe.
    const bool finishing = (fds[1].revents & POLLIN) != 0;
    // `finishing` was taken before this drain, so a request arriving during it leads to one more
    // round rather than an early exit.
    while (true) {
      const ssize_t n = ::read(read_fd_, buffer.data(), buffer.size());
      if (n > 0) {
        const std::string_view data(buffer.data(), static_cast<size_t>(n));
        file_.append(data);
        if (on_line_) split_lines(data);
        continue;
      }
      if (n == 0) return;  // every writer has closed the pipe
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      log()->warn("Cannot read the output of {}: {}", file_.path(), std::strerror(errno));
      return;
    }
    if (finishing) return;
  }
}

// Joins lines cut by the end of a read: "ab" then "c\nd" gives "abc" and keeps "d" until its
// newline comes. The text passed on lies in memory that is reused, so a callback must copy what it
// keeps.
void NodeLog::split_lines(std::string_view data) {
  // A line longer than this is no log record of the kind echoed.
  constexpr size_t kLongest = 16 * 1024;
  for (size_t at = 0; at < data.size();) {
    const size_t end = data.find('\n', at);
    if (end == std::string_view::npos) {
      if (partial_.size() < kLongest) partial_.append(data.substr(at, kLongest - partial_.size()));
      return;
    }
    if (partial_.empty()) {
      on_line_(data.substr(at, end - at));
    } else {
      partial_.append(data.substr(at, end - at));
      on_line_(partial_);
      partial_.clear();
    }
    at = end + 1;
  }
}

std::vector<std::string> last_error_lines(const std::string& path, size_t count) {
  constexpr int64_t kTail = 64 * 1024;
  std::vector<std::string> lines;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lines;
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0) {
    const int64_t from = std::max<int64_t>(0, static_cast<int64_t>(st.st_size) - kTail);
    text.resize(static_cast<size_t>(static_cast<int64_t>(st.st_size) - from));
    const ssize_t n = ::pread(fd, text.data(), text.size(), from);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    // A cut first line is no line of its own.
    if (from > 0) text.erase(0, std::min(text.size(), text.find('\n') + 1));
  }
  ::close(fd);
  std::vector<std::string> all;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    // Empty lines are left out, so `front()` below has a character to read.
    if (end > at) all.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  // An error record long before the node's end (a start-up notice that
  // training then got past) is no cause of the end: only records stamped
  // within kCauseWindow of its last record count.
  const auto stamp = [](const std::string& line) -> std::optional<std::tm> {
    std::tm tm{};
    if (line.size() < 21 || line.front() != '[' || !::strptime(line.c_str() + 1, "%Y-%m-%d %H:%M:%S", &tm))
      return std::nullopt;
    return tm;
  };
  constexpr double kCauseWindow = 30.0;
  std::optional<std::time_t> last_stamp;
  // The newest stamped record of any level is the reference: if it is at 12:10:00, an error from
  // 12:09:45 counts and one from 12:05:00 does not.
  for (auto it = all.rbegin(); it != all.rend() && !last_stamp; ++it)
    if (auto tm = stamp(*it)) last_stamp = ::timegm(&*tm);
  const auto recent = [&](const std::string& line) {
    auto tm = stamp(line);
    return !tm || !last_stamp || std::difftime(*last_stamp, ::timegm(&*tm)) <= kCauseWindow;
  };
  // Abort messages carry no stamp and count anywhere in the tail. The address comparison picks out
  // the last line, so the argument must be an element of `all`, not a copy.
  const auto says_why = [&all, &recent](const std::string& line) {
    return ((line.find("] [error] ") != std::string::npos || line.find("] [critical] ") != std::string::npos) &&
            recent(line)) ||
           line.find("terminate called") != std::string::npos || line.find("what():") != std::string::npos ||
           (&line == &all.back() && line.front() != '[');
  };
  // Walks from the end so that the newest `count` lines win; the reverse restores file order.
  for (auto it = all.rbegin(); it != all.rend() && lines.size() < count; ++it)
    if (says_why(*it)) lines.push_back(*it);
  std::reverse(lines.begin(), lines.end());
  return lines;
}

}  // namespace zorvan_train::v2
