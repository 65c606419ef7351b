/*
 * Converts in both directions between stream entries and messages: decode reads an entry's fields
 * into an EventMessage, and fill writes a message map and its ids out as the fields of a new
 * entry. Owned entries and in-place views share the one decode template, and a whole Value and a
 * list of items share the one fill template, so both forms follow the same rules. Decoding throws
 * on a bad entry; decode_entries catches that entry by entry, so a bad one costs only itself.
 */
#include "zorvan_core/events/event_message.h"

#include <charconv>
#include <chrono>

#include "zorvan_core/errors.h"
#include "zorvan_core/json.h"
#include "zorvan_core/pyfmt.h"

namespace zorvan_core::events {

namespace {

// The whole text must be the number: for "12.5s" from_chars stops at the "s", short of the end,
// and this throws. Empty text and values out of range fail through the error code.
double parse_timestamp(std::string_view text) {
  double value = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    throw ValueError("could not convert string to float: '" + std::string(text) + "'");
  return value;
}

// One pass over the fields: the first of each name counts.
template <typename Entry>
EventMessage decode(const Entry& entry, std::string_view id) {
  EventMessage out;
  out.message_id = id;
  bool data = false, timestamp = false, correlation = false, unique = false;
  const size_t n = entry.size();
  for (size_t i = 0; i < n; ++i) {
    const std::string_view name = entry.name(i);
    const std::string_view value = entry.value(i);
    if (name == "data") {
      // The name is marked as seen before its value is parsed, so a second "data" field is skipped
      // unparsed and cannot fail the entry even when it is not JSON.
      if (!std::exchange(data, true)) out.data = json_loads(value);
    } else if (name == "timestamp") {
      if (!std::exchange(timestamp, true)) out.timestamp = parse_timestamp(value);
    } else if (name == "correlation_id") {
      // An empty first value still uses up the name: the id stays absent even if a later field of
      // that name holds text.
      if (!std::exchange(correlation, true) && !value.empty()) out.correlation_id.emplace(value);
    } else if (name == "unique_id") {
      if (!std::exchange(unique, true) && !value.empty()) out.unique_id.emplace(value);
    }
  }
  return out;
}

// An owning entry seen through the view's accessors.
struct OwnedFields {
  // Only a reference, so the entry must outlive this adapter; from_entry uses it within a single
  // call.
  const StreamEntry& entry;
  size_t size() const { return entry.fields.size(); }
  std::string_view name(size_t i) const { return entry.fields[i].first; }
  std::string_view value(size_t i) const { return entry.fields[i].second; }
};

// Clearing matters when the fields are reused, because the data writer appends to the value. Both
// strings keep their capacity.
void set_field(std::pair<std::string, std::string>& field, std::string_view name) {
  field.first.assign(name);
  field.second.clear();
}

}  // namespace

EventMessage EventMessage::from_entry(const StreamEntry& entry) { return decode(OwnedFields{entry}, entry.id); }

EventMessage EventMessage::from_entry(const StreamEntryView& entry) { return decode(entry, entry.id()); }

double wall_clock_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

EnvelopeFields make_envelope(const Value& data, const EnvelopeIds& ids) {
  EnvelopeFields fields;
  fill_envelope(fields, data, ids);
  return fields;
}

namespace {

void write_data(std::string& out, const Value& data) { json_dump_to(out, data); }

// As the JSON writer writes a map (", " and ": ", ASCII escapes).
void write_data(std::string& out, std::span<const MessageItem> items) {
  if (items.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    json_dump_string_to(out, items[i].first, true);
    out += ": ";
    json_dump_to(out, *items[i].second);
  }
  out += '}';
}

template <typename Data>
void fill(EnvelopeFields& fields, const Data& data, const EnvelopeIds& ids) {
  const bool correlation = ids.correlation_id && !ids.correlation_id->empty();
  const bool unique = ids.unique_id && !ids.unique_id->empty();
  // Two to four fields. A reused vector that held more ids last time is cut here, so no stale id
  // field is sent again.
  fields.resize(2 + (correlation ? 1 : 0) + (unique ? 1 : 0));
  set_field(fields[0], "data");
  write_data(fields[0].second, data);
  set_field(fields[1], "timestamp");
  py_repr_to(fields[1].second, wall_clock_seconds());
  // The ids take the next free place: with only a unique id there are three fields and it lands at
  // index 2, with both it lands at index 3.
  size_t next = 2;
  if (correlation) {
    set_field(fields[next], "correlation_id");
    fields[next++].second.assign(*ids.correlation_id);
  }
  if (unique) {
    set_field(fields[next], "unique_id");
    fields[next].second.assign(*ids.unique_id);
  }
}

}  // namespace

void fill_envelope(EnvelopeFields& fields, const Value& data, const EnvelopeIds& ids) { fill(fields, data, ids); }

void fill_envelope(EnvelopeFields& fields, std::span<const MessageItem> items, const EnvelopeIds& ids) {
  fill(fields, items, ids);
}

std::vector<EventMessage> decode_entries(const std::vector<StreamEntry>& entries, const Logger& log,
                                         std::vector<std::string>* undecodable) {
  std::vector<EventMessage> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    try {
      out.push_back(EventMessage::from_entry(entry));
    } catch (const std::exception& e) {
      log->error("Error parsing message {}: {}", entry.id, e.what());
      if (undecodable) undecodable->push_back(entry.id);
    }
  }
  return out;
}

void decode_entries(std::span<const StreamEntryView> entries, const Logger& log, std::vector<EventMessage>& out,
                    std::vector<std::string>* undecodable) {
  // Only the messages are cleared; ids of undecodable entries are added to whatever the caller's
  // list already holds.
  out.clear();
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    try {
      out.push_back(EventMessage::from_entry(entry));
    } catch (const std::exception& e) {
      log->error("Error parsing message {}: {}", entry.id(), e.what());
      if (undecodable) undecodable->emplace_back(entry.id());
    }
  }
}

}  // namespace zorvan_core::events
