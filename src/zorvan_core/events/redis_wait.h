// The start-up wait of a node for its Redis server. In a cluster the nodes
// and Redis start together, and Redis is often still pulling its image or
// loading when a node first connects: a node waits with a growing pause
// between attempts, logs every wait, and fails with the last error once
// its time is up. A server that refuses the node's password fails at once
// (waiting would not mend it).
//
// Threads: `wait_for_redis` blocks its caller; it opens and closes its own
// connection and shares nothing.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace zorvan_core::events {

struct RedisWaitOptions {
  // How long to keep trying; zero or less: one attempt.
  std::chrono::milliseconds limit{std::chrono::minutes(5)};
  // The first pause; each later one doubles, up to `longest_pause`. Short,
  // so a node started beside its server meets it as soon as it listens.
  std::chrono::milliseconds first_pause{20};
  std::chrono::milliseconds longest_pause{std::chrono::seconds(10)};
};

// Seconds a node waits for Redis at start: $ZORVAN_REDIS_WAIT_TIMEOUT
// (default 300). A value that is no number throws ValueError naming it.
RedisWaitOptions redis_wait_from_environment();

// Returns once the server at `url` accepts a connection (with its AUTH and
// SELECT). Throws StreamConnectionError naming the masked URL, the time
// waited and the last error when the limit passes or the password is
// refused; ValueError for a URL that is no redis:// URL. `stop_requested`,
// when given, is asked between attempts: true ends the wait at once with
// a return (the caller then sees its own stop).
void wait_for_redis(const std::string& url, const RedisWaitOptions& options = redis_wait_from_environment(),
                    const std::function<bool()>& stop_requested = {});

}  // namespace zorvan_core::events
