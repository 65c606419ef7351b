// The stream commands the legacy episode manager issues, behind a small
// interface so that its learning side can run against a recording double
// in tests, and their hiredis implementation.
//
// A StreamClient is one connection: it is used by one thread at a time
// (the manager guards its shared client with a mutex and gives every
// blocking reader a connection of its own). Every command throws
// StreamError on a failed command or a lost connection; the hiredis client
// reconnects on the next command after a loss.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvan_core/errors.h"
#include "zorvan_core/value.h"

struct redisContext;

namespace zorvan_train::networking::rollshed {

class StreamError : public zorvan_core::Error {
 public:
  using zorvan_core::Error::Error;
};

using StreamFields = std::vector<std::pair<std::string, std::string>>;

// One raw stream entry as the server returned it.
struct StreamEntry {
  std::string id;
  StreamFields fields;
  const std::string* field(const std::string& name) const;
};

// One decoded stream message of the event path's envelope.
struct EventMessage {
  std::string message_id;
  double timestamp = 0.0;
  zorvan_core::Value data = zorvan_core::Value::dict();
  std::optional<std::string> correlation_id;
  std::optional<std::string> unique_id;
};

class StreamClient {
 public:
  virtual ~StreamClient() = default;
  // XADD stream [MAXLEN ~ n] * fields…; the new entry id.
  virtual std::string xadd(const std::string& stream, const StreamFields& fields,
                           std::optional<int64_t> approx_maxlen) = 0;
  // XREADGROUP GROUP g c [COUNT n] BLOCK ms STREAMS stream >. count 0: no limit.
  virtual std::vector<StreamEntry> xreadgroup(const std::string& stream, const std::string& group,
                                              const std::string& consumer, int64_t count, int64_t block_ms) = 0;
  // XACK; the number of entries acknowledged.
  virtual int64_t xack(const std::string& stream, const std::string& group, const std::string& id) = 0;
  // XGROUP CREATE stream group id MKSTREAM. An existing group throws with
  // "BUSYGROUP" in the text, as the server answers.
  virtual void xgroup_create(const std::string& stream, const std::string& group, const std::string& start_id) = 0;
  virtual int64_t xlen(const std::string& stream) = 0;
  // Total pending entries of the group (XPENDING summary form).
  virtual int64_t xpending_count(const std::string& stream, const std::string& group) = 0;
};
using StreamClientPtr = std::shared_ptr<StreamClient>;

// Where a Redis URL points: redis://[user[:password]@]host[:port][/db].
struct RedisAddress {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string username, password;
  int db = 0;
  // ValueError naming the URL (password masked) when it cannot be read.
  static RedisAddress parse(const std::string& url);
};

class RedisStreamClient final : public StreamClient {
 public:
  // Connects lazily (first command); `io_timeout_ms` bounds every command
  // beyond the block time of a read.
  explicit RedisStreamClient(std::string url, int64_t io_timeout_ms = 2000);
  ~RedisStreamClient() override;
  RedisStreamClient(const RedisStreamClient&) = delete;
  RedisStreamClient& operator=(const RedisStreamClient&) = delete;

  // Opens the connection now (StreamError when the server cannot be reached).
  void connect();
  void close();
  bool connected() const { return ctx_ != nullptr; }

  std::string xadd(const std::string& stream, const StreamFields& fields,
                   std::optional<int64_t> approx_maxlen) override;
  std::vector<StreamEntry> xreadgroup(const std::string& stream, const std::string& group,
                                      const std::string& consumer, int64_t count, int64_t block_ms) override;
  int64_t xack(const std::string& stream, const std::string& group, const std::string& id) override;
  void xgroup_create(const std::string& stream, const std::string& group, const std::string& start_id) override;
  int64_t xlen(const std::string& stream) override;
  int64_t xpending_count(const std::string& stream, const std::string& group) override;

 private:
  struct Reply;
  // `extra_timeout_ms` < 0: wait without a client-side time-out.
  Reply command(const std::vector<std::string>& argv, int64_t extra_timeout_ms = 0);
  std::string url_;
  RedisAddress address_;
  int64_t io_timeout_ms_;
  redisContext* ctx_ = nullptr;
};

}  // namespace zorvan_train::networking::rollshed
