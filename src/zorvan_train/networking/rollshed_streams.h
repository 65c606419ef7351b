// The stream commands the legacy episode manager issues, behind a small
// interface so that its learning side can run against a recording double
// in tests; `RedisStreamClient` runs them on the core library's stream
// client (zorvan_core/events), where every round trip to Redis is made.
// This manager sends one command per round trip: each message is published
// and acknowledged on its own as it is handled.
//
// A StreamClient is one connection, used by one thread at a time (the
// manager guards its shared client with a mutex and gives every blocking
// reader a connection of its own). Commands throw on a failed command or a
// lost connection; the Redis client connects again on its next command.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvan_core/events/event_message.h"
#include "zorvan_core/events/stream_client.h"

namespace zorvan_train::networking::rollshed {

using zorvan_core::events::EventMessage;
using zorvan_core::events::StreamEntry;
using StreamFields = std::vector<std::pair<std::string, std::string>>;

class StreamClient {
 public:
  virtual ~StreamClient() = default;
  // XADD stream [MAXLEN ~ n] * fields…; the new entry id.
  virtual std::string add(const std::string& stream, const StreamFields& fields,
                          std::optional<int64_t> approx_maxlen) = 0;
  // XREADGROUP … COUNT count BLOCK block_ms STREAMS stream after (count 0:
  // no limit). `after` ">": new entries; an id ("0": all): this consumer's
  // own pending entries above it, at once (what it was delivered and has not
  // acknowledged; one whose entry was trimmed away comes without fields).
  virtual std::vector<StreamEntry> read_group(const std::string& stream, const std::string& group,
                                              const std::string& consumer, int64_t count, int64_t block_ms,
                                              const std::string& after = ">") = 0;
  // XACK; the number of entries acknowledged.
  virtual int64_t ack(const std::string& stream, const std::string& group, const std::string& id) = 0;
  // XGROUP CREATE stream group start MKSTREAM: true when created, false
  // when the group existed.
  virtual bool create_group(const std::string& stream, const std::string& group, const std::string& start_id) = 0;
  virtual int64_t length(const std::string& stream) = 0;
  // Delivered, unacknowledged entries of the group (XPENDING summary).
  virtual int64_t pending_count(const std::string& stream, const std::string& group) = 0;
};
using StreamClientPtr = std::shared_ptr<StreamClient>;

class RedisStreamClient final : public StreamClient {
 public:
  // ValueError naming the masked URL when it is no redis:// URL (or for a
  // bad ZORVAN_STREAM_RETENTION_S). Connects on the first command (or
  // `connect`). Appends follow the opt-in retention of
  // ZORVAN_STREAM_RETENTION_S (off by default).
  explicit RedisStreamClient(const std::string& url);
  void connect() { client_.connect(); }

  std::string add(const std::string& stream, const StreamFields& fields, std::optional<int64_t> approx_maxlen) override;
  std::vector<StreamEntry> read_group(const std::string& stream, const std::string& group, const std::string& consumer,
                                      int64_t count, int64_t block_ms, const std::string& after = ">") override;
  int64_t ack(const std::string& stream, const std::string& group, const std::string& id) override;
  bool create_group(const std::string& stream, const std::string& group, const std::string& start_id) override;
  int64_t length(const std::string& stream) override;
  int64_t pending_count(const std::string& stream, const std::string& group) override;

 private:
  zorvan_core::events::StreamClient client_;
  zorvan_core::events::StreamRetention retention_;
};

}  // namespace zorvan_train::networking::rollshed
