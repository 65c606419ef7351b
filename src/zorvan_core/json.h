// JSON codec over Value. The default writer matches Python's `json.dumps`
// defaults (", " and ": " separators, ensure_ascii with surrogate pairs, bare
// NaN / Infinity / -Infinity, float repr); the compact mode drops the spaces
// for the wire. Arrays are written whole as nested lists; tuples as lists.
// Thread-safe (pure functions).
#pragma once

#include <string>
#include <string_view>

#include "zorvan_core/value.h"

namespace zorvan_core {

struct JsonOptions {
  bool compact = false;      // "," and ":" instead of ", " and ": "
  bool ensure_ascii = true;  // escape non-ASCII as \uXXXX (surrogate pairs above U+FFFF)
  int indent = -1;           // >= 0: pretty-print with this many spaces (Python's indent=)
  bool sort_keys = false;
  // TypeError "Object of type ndarray is not JSON serializable" for an array
  // anywhere in the value, as Python's writer gives for a numpy array.
  bool refuse_arrays = false;
};

std::string json_dumps(const Value& value, const JsonOptions& options = {});
// The wire form: compact, UTF-8 kept as is.
std::string json_dumps_compact(const Value& value);
// Appends to `out` (no intermediate strings on hot paths).
void json_dump_to(std::string& out, const Value& value, const JsonOptions& options = {});
// The writer's pieces, for encoders of related forms: a string literal
// (bytes that are not UTF-8 become U+FFFD, so the text stays valid UTF-8)
// and a number (float repr; NaN, Infinity, -Infinity).
void json_dump_string_to(std::string& out, std::string_view text, bool ensure_ascii = false);
void json_dump_double_to(std::string& out, double value);

// Parses JSON text (accepting NaN, Infinity, -Infinity). Integers without
// fraction or exponent become int64 (falling back to double on overflow);
// arrays become lists. Throws ValueError with the position on bad input.
Value json_loads(std::string_view text);

}  // namespace zorvan_core
