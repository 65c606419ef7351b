#include "zorvan_core/events/event_message.h"

#include <charconv>
#include <chrono>

#include "zorvan_core/errors.h"
#include "zorvan_core/json.h"
#include "zorvan_core/pyfmt.h"

namespace zorvan_core::events {

namespace {

std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

double parse_timestamp(const std::string& text) {
  double value = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    throw ValueError("could not convert string to float: '" + text + "'");
  return value;
}

}  // namespace

EventMessage EventMessage::from_entry(const StreamEntry& entry) {
  EventMessage out;
  out.message_id = entry.id;
  if (auto data = entry.field("data")) out.data = json_loads(*data);
  if (auto ts = entry.field("timestamp")) out.timestamp = parse_timestamp(*ts);
  out.correlation_id = non_empty(entry.field("correlation_id"));
  out.unique_id = non_empty(entry.field("unique_id"));
  return out;
}

double wall_clock_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

EnvelopeFields make_envelope(const Value& data, const EnvelopeIds& ids) {
  EnvelopeFields fields;
  fields.reserve(4);
  fields.emplace_back("data", json_dumps(data));
  fields.emplace_back("timestamp", py_repr(wall_clock_seconds()));
  if (ids.correlation_id && !ids.correlation_id->empty()) fields.emplace_back("correlation_id", *ids.correlation_id);
  if (ids.unique_id && !ids.unique_id->empty()) fields.emplace_back("unique_id", *ids.unique_id);
  return fields;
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

}  // namespace zorvan_core::events
