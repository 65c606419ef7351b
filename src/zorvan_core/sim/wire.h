// Wire form of Values for the simulator and remote-skill services: compact
// JSON that keeps what plain JSON loses. An NdArray travels as
//   {"__ndarray__":{"dtype":"float32","shape":[2],"data":[0.5,1.0]}}
// and a tuple as {"__tuple__":[...]}; everything else is ordinary JSON.
// Readers accept plain JSON from any peer, so a simulator written elsewhere
// may send lists where arrays are meant (the client coerces those with the
// space). Thread-safe (pure functions).
#pragma once

#include <string>
#include <string_view>

#include "zorvan_core/value.h"

namespace zorvan_core::sim {

std::string wire_dumps(const Value& value);
void wire_dump_to(std::string& out, const Value& value);
// Throws ValueError (with the position) on text that does not parse, and on
// a tagged array whose dtype, shape or data do not fit together. Empty text
// reads as null.
Value wire_loads(std::string_view text);

}  // namespace zorvan_core::sim
