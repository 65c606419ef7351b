// Reading a number from text the way Python's float() reads a str: the one
// reader for rewards and literals that arrive as text. Pure; thread-safe.
#pragma once

#include <optional>
#include <string_view>

namespace zorvan_core {

struct FloatTextOptions {
  // Single underscores between digits ("1_000" -> 1000.0), as float()
  // accepts them; off for grammars that know plain digits only.
  bool underscores = true;
};

// The number `text` spells, or nothing when it spells none (float() would
// raise ValueError). Accepted: white space around the number (every Unicode
// white-space character, NBSP and EM SPACE included), an optional sign, then
// "inf", "infinity" or "nan" in any letter case, or digits with an optional
// point and fraction (or a point and digits) and an optional exponent;
// Unicode decimal digits count as digits. Refused: hexadecimal ("0x10"),
// white space inside the number, stray or doubled underscores, empty text,
// invalid UTF-8. A magnitude beyond the double range reads as infinity.
std::optional<double> py_float_from_text(std::string_view text, FloatTextOptions options = {});

}  // namespace zorvan_core
