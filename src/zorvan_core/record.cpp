/*
 * Reads dict values into typed fields and writes them back, gathering all field problems before
 * one error is thrown. RecordReader looks up a key and records it as known, a codec calls a read
 * function from record_detail, and a failure goes through FieldContext into the reader's shared
 * problem list. The caller must request its fields before RecordReader::finish, which treats keys
 * not yet known as extras and throws if the list holds anything. RecordWriter works the other way,
 * filling a Dict with declared fields and then extras.
 */
#include "zorvan_core/record.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

namespace zorvan_core {

namespace {

// An empty base returns the part alone, so top-level locations get no leading dot; "items" with
// "0" gives "items.0".
std::string join_loc(const std::string& base, std::string_view part) {
  if (base.empty()) return std::string(part);
  std::string out = base;
  out += '.';
  out += part;
  return out;
}

// Returns a view into the caller's text, so that text must outlive the result. The casts matter
// because std::isspace is undefined for negative char values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Base 10 only. A false result does not mean `out` is untouched: "12x" stores 12 and then fails
// because parsing stopped before the end.
bool parse_int(std::string_view text, int64_t& out) {
  text = trim(text);
  // std::from_chars accepts a leading minus but not a plus.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::string cleaned;
  // Python ints allow single underscores between digits.
  for (size_t i = 0; i < text.size(); ++i) {
    // "1_000" becomes "1000", while in "1__0" both underscores stay and make the parse below fail.
    if (text[i] == '_' && i > 0 && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i - 1])) &&
        std::isdigit(static_cast<unsigned char>(text[i + 1])))
      continue;
    cleaned += text[i];
  }
  auto [ptr, ec] = std::from_chars(cleaned.data(), cleaned.data() + cleaned.size(), out);
  return ec == std::errc() && ptr == cleaned.data() + cleaned.size();
}

bool parse_double(std::string_view text, double& out) {
  text = trim(text);
  if (text.empty()) return false;
  std::string l = lower(text);
  std::string_view body = l;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body == "inf" || body == "infinity") {
    out = negative ? -INFINITY : INFINITY;
    return true;
  }
  if (body == "nan") {
    out = NAN;
    return true;
  }
  // Parses the lowered text with its minus still in place, so the sign needs no further handling.
  // Text too large for a double, such as "1e999", sets an error code and returns false.
  std::string_view digits = l;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return ec == std::errc() && ptr == digits.data() + digits.size();
}

}  // namespace

FieldContext FieldContext::child(std::string_view key) const {
  // The child shares the parent's problem list, so failures at any depth land in the same place
  // and order.
  return FieldContext(*problems_, join_loc(loc_, key));
}

FieldContext FieldContext::child(size_t index) const {
  return FieldContext(*problems_, join_loc(loc_, std::to_string(index)));
}

void FieldContext::fail(std::string_view message) const {
  std::string problem;
  if (!loc_.empty()) {
    problem = loc_;
    problem += '\n';
  }
  problem += "  ";
  problem += message;
  problems_->push_back(std::move(problem));
}

// Nested problems are already formatted as "loc\n  message" or, at their top level, "  message".
// Under "zorvan", "port\n  bad" becomes "zorvan.port\n  bad" and "  bad" becomes "zorvan\n  bad";
// the two leading spaces tell the cases apart.
void FieldContext::absorb(const ValidationError& nested) const {
  for (const auto& p : nested.problems()) {
    if (loc_.empty()) {
      problems_->push_back(p);
    } else if (p.rfind("  ", 0) == 0) {
      // The nested record itself was bad: its location is ours.
      problems_->push_back(loc_ + "\n" + p);
    } else {
      problems_->push_back(loc_ + "." + p);
    }
  }
}

namespace record_detail {

bool read_bool(const Value& v, bool& out, const FieldContext& ctx) {
  switch (v.kind()) {
    case ValueKind::Bool:
      out = v.as_bool();
      return true;
    case ValueKind::Int: {
      int64_t i = v.as_int();
      if (i == 0 || i == 1) {
        out = i == 1;
        return true;
      }
      ctx.fail("Input should be a valid boolean, unable to interpret input");
      return false;
    }
    case ValueKind::Double: {
      double d = v.as_double();
      // NaN equals neither number and so ends up as a problem.
      if (d == 0.0 || d == 1.0) {
        out = d == 1.0;
        return true;
      }
      ctx.fail("Input should be a valid boolean, unable to interpret input");
      return false;
    }
    case ValueKind::String: {
      std::string s = lower(trim(v.as_string()));
      if (s == "1" || s == "true" || s == "t" || s == "yes" || s == "y" || s == "on") {
        out = true;
        return true;
      }
      if (s == "0" || s == "false" || s == "f" || s == "no" || s == "n" || s == "off") {
        out = false;
        return true;
      }
      ctx.fail("Input should be a valid boolean, unable to interpret input");
      return false;
    }
    default:
      ctx.fail("Input should be a valid boolean");
      return false;
  }
}

bool read_int64(const Value& v, int64_t& out, const FieldContext& ctx) {
  switch (v.kind()) {
    case ValueKind::Bool:
    case ValueKind::Int:
      out = v.as_int();
      return true;
    case ValueKind::Double: {
      double d = v.as_double();
      // Must come before the floor test: infinity equals its own floor, and NaN would be reported
      // as having a fractional part.
      if (!std::isfinite(d)) {
        ctx.fail("Input should be a finite number");
        return false;
      }
      if (d != std::floor(d)) {
        ctx.fail("Input should be a valid integer, got a number with a fractional part");
        return false;
      }
      // The bounds are -2^63, which int64_t can hold, and 2^63, which it cannot, hence `<` on one
      // side and `>=` on the other. Casting a double outside this range is undefined behaviour.
      if (d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) {
        ctx.fail("Input should be a valid integer, out of range");
        return false;
      }
      out = static_cast<int64_t>(d);
      return true;
    }
    case ValueKind::String:
      // "3.0" is rejected here although the double 3.0 is accepted above, since parsing stops at
      // the dot.
      if (parse_int(v.as_string(), out)) return true;
      ctx.fail("Input should be a valid integer, unable to parse string as an integer");
      return false;
    case ValueKind::BigInt:
      ctx.fail("Input should be a valid integer, out of range");
      return false;
    default:
      ctx.fail("Input should be a valid integer");
      return false;
  }
}

bool read_double(const Value& v, double& out, const FieldContext& ctx) {
  switch (v.kind()) {
    case ValueKind::Bool:
    case ValueKind::Int:
    case ValueKind::Double:
      out = v.as_double();
      return true;
    case ValueKind::BigInt:
      // A failed conversion becomes a field problem, so reading goes on to the remaining fields.
      try {
        out = v.as_double();
        return true;
      } catch (const std::exception&) {
        ctx.fail("Input should be a valid number, out of range");
        return false;
      }
    case ValueKind::String:
      if (parse_double(v.as_string(), out)) return true;
      ctx.fail("Input should be a valid number, unable to parse string as a number");
      return false;
    default:
      ctx.fail("Input should be a valid number");
      return false;
  }
}

bool read_string(const Value& v, std::string& out, const FieldContext& ctx) {
  if (!v.is_string()) {
    ctx.fail("Input should be a valid string");
    return false;
  }
  out = v.as_string();
  return true;
}

bool read_array(const Value& v, NdArray& out, const FieldContext& ctx) {
  if (!v.is_array()) {
    ctx.fail("Input should be an instance of ndarray");
    return false;
  }
  out = v.as_array();
  return true;
}

bool read_dict(const Value& v, Dict& out, const FieldContext& ctx) {
  if (!v.is_dict()) {
    ctx.fail("Input should be a valid dictionary");
    return false;
  }
  out = v.as_dict();
  return true;
}

}  // namespace record_detail

RecordReader::RecordReader(const Value& value, std::string record_name, ExtraPolicy extra)
    : value_(value), record_(std::move(record_name)), extra_(extra), is_dict_(value.is_dict()) {
  // Uses `record_` because `record_name` has been moved from by now.
  if (!is_dict_) fail("", "Input should be a valid dictionary or instance of " + record_);
}

// The key is marked even when absent or when the input is no dict. The returned pointer refers
// into the input value and is valid only while that dict stays alive and unchanged.
const Value* RecordReader::take(std::string_view key) {
  mark_known(key);
  if (!is_dict_) return nullptr;
  const auto& d = value_.as_dict();
  auto it = d.find(key);
  return it == d.end() ? nullptr : &it->second;
}

bool RecordReader::has(std::string_view key) const { return is_dict_ && value_.as_dict().contains(key); }

void RecordReader::mark_known(std::string_view key) {
  if (std::find(known_.begin(), known_.end(), key) == known_.end()) known_.emplace_back(key);
}

void RecordReader::fail(std::string_view loc, std::string_view message) {
  FieldContext(problems_, std::string(loc)).fail(message);
}

// The context points at this reader's problem list, so it must not outlive the reader.
FieldContext RecordReader::context(std::string_view key) { return FieldContext(problems_, std::string(key)); }

// Under Forbid, extra-key problems are appended after those found while reading fields. Extras are
// returned only if no problem was recorded.
Dict RecordReader::finish() {
  Dict extras;
  if (is_dict_ && extra_ != ExtraPolicy::Ignore) {
    for (const auto& [key, item] : value_.as_dict()) {
      if (std::find(known_.begin(), known_.end(), key) != known_.end()) continue;
      if (extra_ == ExtraPolicy::Forbid) {
        fail(key, "Extra inputs are not permitted");
      } else {
        extras.set(key, item);
      }
    }
  }
  if (!problems_.empty()) throw ValidationError(record_, problems_);
  return extras;
}

RecordWriter& RecordWriter::raw(std::string_view key, Value value) {
  // Tests only the value itself, so nulls nested inside a dict or list are kept.
  if (exclude_none_ && value.is_null()) return *this;
  out_.set(std::string(key), std::move(value));
  return *this;
}

RecordWriter& RecordWriter::extras(const Dict& extras) {
  for (const auto& [key, item] : extras) {
    if (exclude_none_ && item.is_null()) continue;
    // A declared field always wins over an extra of the same name.
    if (out_.contains(key)) continue;
    out_.set(key, item);
  }
  return *this;
}

// Moves the dict out, so call this once, as the last step.
Value RecordWriter::finish() { return Value(std::move(out_)); }

}  // namespace zorvan_core
