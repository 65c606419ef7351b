// The log files of the V2 runner's nodes. A node never writes its log file
// itself: its stdout and stderr are a pipe, and a thread of the runner reads
// that pipe and appends what comes to the file. A file that has reached its
// cap is rotated by rename ("<log>" -> "<log>.1", the one before goes) and
// a fresh "<log>" takes what follows. Since only the reading thread writes
// the files and it moves a file only between two of its own writes, every
// line the node writes lands exactly once, in "<log>.1" or in "<log>".
//
// Rotation falls at the end of a line: a file is moved before a line that
// would take it past the cap, or, when a line it had begun runs past the
// cap, once that line is whole. Only a line longer than the cap by itself is
// cut, at every cap's worth of bytes (its newline stays with its end).
//
// Threads: RotatingLogFile is used by one thread. NodeLog is made, finished
// and destroyed by its owner's thread; its pump thread is the only one that
// touches its file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zorvan_train::v2 {

// A log file that appends and rotates at a cap. `max_bytes` 0: no cap.
class RotatingLogFile {
 public:
  // Opens `path` for appending (made when missing); IOError naming it when
  // it cannot be opened. An existing file's size counts toward the cap.
  RotatingLogFile(std::string path, int64_t max_bytes);
  ~RotatingLogFile();
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;

  // Writes all of `data`, rotating where the cap says. A failed write or
  // rotation is logged as a warning (once until it works again); the bytes
  // of a failed write are dropped so the node never waits on its output.
  void append(std::string_view data);
  const std::string& path() const { return path_; }

 private:
  void write_all(std::string_view data);
  void rotate();

  std::string path_;
  int64_t max_bytes_;
  int fd_ = -1;
  int64_t size_ = 0;       // bytes in the current file
  int64_t open_line_ = 0;  // bytes of its last line when that has no newline yet
  bool warned_write_ = false;
};

// The lines of a node's log that its user must see, shown on the runner's
// terminal: each log record of logger `logger` ("[time] [level] [logger]
// text") is shown as "<prefix><text>" at its own level, in the log's own
// words. At most `burst` lines in a row, then one per `interval`; the lines
// held back meanwhile are counted and said once the next one is shown.
// Threads: `take` from one thread (the log's pump).
class LineEcho {
 public:
  using Clock = std::chrono::steady_clock;
  LineEcho(std::string logger, std::string prefix, int burst = 5,
           std::chrono::milliseconds interval = std::chrono::milliseconds(2000));
  // One line of the log, without its newline; `now` for tests.
  void take(std::string_view line, Clock::time_point now = Clock::now());
  int64_t held_back() const { return held_back_; }

 private:
  std::string tag_;
  std::string prefix_;
  int burst_;
  std::chrono::milliseconds interval_;
  double tokens_;
  Clock::time_point refilled_{};
  int64_t held_back_ = 0;  // since the last line shown
};

// A node's output pipe drained into a RotatingLogFile by a thread of its own.
class NodeLog {
 public:
  // Each whole line the node writes, for `LineEcho` (the pump's thread).
  using OnLine = std::function<void(std::string_view)>;
  // IOError naming the file when it cannot be opened, or the pipe made.
  NodeLog(std::string path, int64_t max_bytes, OnLine on_line = {});
  ~NodeLog();
  NodeLog(const NodeLog&) = delete;
  NodeLog& operator=(const NodeLog&) = delete;

  // The descriptor the node takes as its stdout and stderr (close-on-exec
  // here, so no other child inherits it).
  int write_end() const { return write_fd_; }
  // The runner's own copy of the write end goes once the node has started.
  void close_write_end();
  // Call once the node has ended: everything it wrote is in the files when
  // this returns (also when a process the node started still holds the
  // pipe). Idempotent.
  void finish();

 private:
  void pump();

  void split_lines(std::string_view data);

  RotatingLogFile file_;
  OnLine on_line_;
  std::string partial_;  // the unfinished line of `on_line_`
  int read_fd_ = -1;
  int write_fd_ = -1;
  int wake_fd_ = -1;  // eventfd: finish() asks the pump to drain and end
  std::thread pump_;
};

// The newest lines of a node's log that say why it failed, oldest first, at
// most `count`: lines logged at error or critical level within 30 s of the
// log's last record (an error long before the end, such as a start-up
// notice the node got past, is not why it ended), "terminate called …" and
// "what(): …", and the log's last line when it is no log record (what a
// command prints as its last word); none when the log has no such line (a
// node that was killed). Only
// the log's last 64 KiB are read; a log that cannot be read gives nothing.
std::vector<std::string> last_error_lines(const std::string& path, size_t count);

}  // namespace zorvan_train::v2
