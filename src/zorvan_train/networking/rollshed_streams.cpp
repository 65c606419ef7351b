/*
 * Forwards each stream command to the core library's client, converting argument types where they
 * differ. Only an append does more: once the entry is written, the retention policy gets a chance
 * to trim the same stream over the same connection.
 */
#include "zorvan_train/networking/rollshed_streams.h"

#include <chrono>

namespace zorvan_train::networking::rollshed {

RedisStreamClient::RedisStreamClient(const std::string& url)
    : client_(zorvan_core::events::RedisUrl::parse(url)),
      retention_(zorvan_core::events::StreamRetention::from_env()) {}

std::string RedisStreamClient::add(const std::string& stream, const StreamFields& fields,
                                   std::optional<int64_t> approx_maxlen) {
  // A failure here reaches the caller, since nothing was stored.
  std::string id = client_.add(stream, fields, approx_maxlen);
  // A failed trim must not escape: the caller would lose the id of an entry that exists and might
  // add the message twice.
  try {
    retention_.after_append(client_, stream);
  } catch (const std::exception&) {
    // The entry is in; the next append's trim tries again.
  }
  return id;
}

std::vector<StreamEntry> RedisStreamClient::read_group(const std::string& stream, const std::string& group,
                                                       const std::string& consumer, int64_t count, int64_t block_ms,
                                                       const std::string& after) {
  // The count is narrowed to int, so it has to fit one.
  return client_.read_group(stream, group, consumer, static_cast<int>(count), std::chrono::milliseconds(block_ms),
                            after);
}

int64_t RedisStreamClient::ack(const std::string& stream, const std::string& group, const std::string& id) {
  return client_.ack(stream, group, id);
}

bool RedisStreamClient::create_group(const std::string& stream, const std::string& group, const std::string& start_id) {
  return client_.create_group(stream, group, start_id);
}

int64_t RedisStreamClient::length(const std::string& stream) { return client_.length(stream); }

int64_t RedisStreamClient::pending_count(const std::string& stream, const std::string& group) {
  return client_.pending_count(stream, group);
}

}  // namespace zorvan_train::networking::rollshed
