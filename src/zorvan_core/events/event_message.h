// The stream envelope of the event path and the record of one read entry.
//
// Every entry carries, in this order: "data" (the JSON text of the message
// map, written by the Python-compatible writer: ", " / ": " separators,
// ASCII escapes, float repr, bare NaN / Infinity), "timestamp" (wall-clock
// seconds since the epoch in the shortest round-trip decimal form) and,
// only while a session correlation id is set, "correlation_id" and
// "unique_id". A per-message correlation id travels inside the map as
// "request_id", never in the envelope.
//
// Pure functions and a plain record; thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvan_core/events/stream_client.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/value.h"

namespace zorvan_core::events {

using EnvelopeFields = std::vector<std::pair<std::string, std::string>>;

// The ids an envelope carries besides data and timestamp.
struct EnvelopeIds {
  std::optional<std::string> correlation_id;
  std::optional<std::string> unique_id;
};

struct EventMessage {
  std::string message_id;                     // the entry id the server assigned
  double timestamp = 0.0;                     // "timestamp"; 0.0 when missing
  Value data = Value::dict();                 // parsed "data"; an empty map when missing
  std::optional<std::string> correlation_id;  // absent when missing or empty
  std::optional<std::string> unique_id;       // same rule

  // Decodes one stream entry. Throws ValueError when "data" is not JSON or
  // "timestamp" is no number.
  static EventMessage from_entry(const StreamEntry& entry);
  // The same, read in place from a reply.
  static EventMessage from_entry(const StreamEntryView& entry);
};

// Decodes entries in order. An entry that does not decode is logged
// ("Error parsing message <id>: <reason>") and skipped; its id goes to
// `undecodable` (when given) so that the reader can acknowledge it: it would
// fail again on every delivery and must not stay pending for ever.
std::vector<EventMessage> decode_entries(const std::vector<StreamEntry>& entries, const Logger& log,
                                         std::vector<std::string>* undecodable = nullptr);
// The same for entries seen in place in their reply, into `out` (cleared
// first; its storage is reused): nothing of an entry is copied but what its
// message keeps.
void decode_entries(std::span<const StreamEntryView> entries, const Logger& log, std::vector<EventMessage>& out,
                    std::vector<std::string>* undecodable = nullptr);

// One entry of a message map, given by its parts: the map is written as
// JSON straight from them (the same text as the map's), none is built.
using MessageItem = std::pair<std::string_view, const Value*>;

// The envelope fields for `data`, stamped now. Ids that are absent or empty
// are left out.
EnvelopeFields make_envelope(const Value& data, const EnvelopeIds& ids = {});
// The same into `fields`, whose strings are reused (their capacity kept).
void fill_envelope(EnvelopeFields& fields, const Value& data, const EnvelopeIds& ids = {});
// The same for the map of `items`, in their order.
void fill_envelope(EnvelopeFields& fields, std::span<const MessageItem> items, const EnvelopeIds& ids = {});

// Wall-clock seconds since the epoch, with fraction.
double wall_clock_seconds();

}  // namespace zorvan_core::events
