// Small helpers many test files share: the text of the error a call
// throws, polling until a condition holds, whether a process is gone or has ended, and
// capturing every logger's lines for the life of a scope. Header-only; each
// object is used by one thread.
#pragma once

#include <signal.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "zorvan_core/logging.h"

namespace zorvan_test {

// what() of the exception `f` throws, or "no error".
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// Polls `pred` every 20 ms until it holds or `within` has passed; the last
// answer is returned.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds within = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// How many times slower than a plain build the code under test runs: large
// under ThreadSanitizer, for the few checks that bound CPU time.
#if defined(__SANITIZE_THREAD__)
inline constexpr double SANITIZER_SLOWDOWN = 5.0;
#else
inline constexpr double SANITIZER_SLOWDOWN = 1.0;
#endif

// No process of that pid exists any more (reaped or never there).
inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Gone, or a zombie nobody has reaped yet: it runs no more.
inline bool process_ended(pid_t pid) {
  if (process_gone(pid)) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), {});
  const size_t close = text.rfind(')');
  return close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z');
}

// Routes every logger into a string as "<level> <message>" lines until
// destroyed; the stderr sink comes back then.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    sink_->set_pattern("%l %v");
    zorvan_core::set_log_sink(sink_);
  }
  ~LogCapture() { zorvan_core::set_log_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // Safe while other threads log: read under the sink's own lock.
  std::string text() const { return sink_->text(); }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::string text() {
      std::lock_guard lock(mutex_);
      return text_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t line;
      formatter_->format(msg, line);
      text_.append(line.data(), line.size());
    }
    void flush_() override {}

   private:
    std::string text_;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace zorvan_test
