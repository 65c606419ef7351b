// Small helpers many test files share: the text of the error a call
// throws, polling until a condition holds, whether a process is gone, and
// capturing every logger's lines for the life of a scope. Header-only; each
// object is used by one thread.
#pragma once

#include <signal.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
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

// No process of that pid exists any more (reaped or never there).
inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Routes every logger into a string as "<level> <message>" lines until
// destroyed; the stderr sink comes back then.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%l %v");
    zorvan_core::set_log_sink(sink_);
  }
  ~LogCapture() { zorvan_core::set_log_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace zorvan_test
