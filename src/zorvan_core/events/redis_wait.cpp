/*
 * Tries to connect to Redis until an attempt succeeds, the password is refused, the time runs out
 * or a stop is requested. Each attempt builds a fresh StreamClient, whose connect() also sends
 * AUTH and SELECT, and drops it when the attempt ends. Only the failure's text passes from an
 * attempt to the decision after it: it is matched against the password answers, then logged or
 * thrown again.
 */
#include "zorvan_core/events/redis_wait.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <thread>

#include "zorvan_core/events/stream_client.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/settings.h"

namespace zorvan_core::events {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTimeoutVariable = "ZORVAN_REDIS_WAIT_TIMEOUT";

// The server's answers to a password it does not accept: another attempt
// gets the same answer.
bool password_refused(std::string_view error) {
  constexpr std::array<std::string_view, 4> answers{"WRONGPASS", "NOAUTH", "invalid password", "no password is set"};
  return std::any_of(answers.begin(), answers.end(),
                     [&](std::string_view answer) { return error.find(answer) != std::string_view::npos; });
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Sleeps `pause` in short slices so a stop request ends the wait quickly.
bool pause_unless_stopped(Clock::duration pause, const std::function<bool()>& stop_requested) {
  const auto until = Clock::now() + pause;
  while (Clock::now() < until) {
    if (stop_requested && stop_requested()) return false;
    // The time left may have run out since the loop's test; sleep_for returns at once for a
    // negative duration.
    std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(100)));
  }
  return !(stop_requested && stop_requested());
}

}  // namespace

RedisWaitOptions redis_wait_from_environment() {
  RedisWaitOptions options;
  const double limit_s = settings::get_double(kTimeoutVariable, 300.0);
  // A negative setting becomes 0, which means a single attempt; 1.5 becomes 1500 ms.
  options.limit = std::chrono::milliseconds(static_cast<int64_t>(std::max(0.0, limit_s) * 1000.0));
  return options;
}

void wait_for_redis(const std::string& url, const RedisWaitOptions& options,
                    const std::function<bool()>& stop_requested) {
  const RedisUrl parsed = RedisUrl::parse(url);
  const auto& log = module_logger<"zorvan_core.events.redis_wait">();
  const auto started = Clock::now();
  const auto deadline = started + options.limit;
  auto pause = std::chrono::duration_cast<Clock::duration>(options.first_pause);
  for (int attempt = 1;; ++attempt) {
    std::string error;
    try {
      StreamClient client(parsed);
      client.connect();
      if (attempt > 1)
        log->info("Redis at {} is reachable after {:.1f}s", parsed.masked(), seconds(Clock::now() - started));
      return;
    } catch (const StreamConnectionError& e) {
      error = e.what();
    }
    const auto now = Clock::now();
    // Tested before the deadline, so a refused password is reported without the hint about waiting
    // longer.
    if (password_refused(error)) throw StreamConnectionError(error);
    if (now >= deadline)
      throw StreamConnectionError(error + " (waited " + std::to_string(static_cast<int64_t>(seconds(now - started))) +
                                  "s; " + std::string(kTimeoutVariable) + " sets how long a node waits for Redis)");
    // With the default options the pauses run 20, 40, 80 ms and so on up to 10 s. The last one is
    // cut to end at the deadline, where one final attempt is made.
    const auto this_pause = std::min<Clock::duration>(pause, deadline - now);
    log->warn("Waiting for Redis: {}; attempt {} failed, trying again in {:.2f}s ({:.1f}s of {:.0f}s waited)", error,
              attempt, seconds(this_pause), seconds(now - started), seconds(options.limit));
    if (!pause_unless_stopped(this_pause, stop_requested)) return;
    pause = std::min<Clock::duration>(pause * 2, options.longest_pause);
  }
}

}  // namespace zorvan_core::events
