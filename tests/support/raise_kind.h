// Throws the error kind a test names, for the fakes (simulators, teachers)
// whose failures must cross a service boundary as the kind they were.
#pragma once

#include <stdexcept>
#include <string>

#include "zorvan_core/errors.h"

namespace zorvan_test {

// `kind`: the name of a zorvan_core error class, or "runtime_error";
// anything else throws the base Error. A ValidationError names `record`.
[[noreturn]] inline void raise_kind(const std::string& kind, const std::string& text, const std::string& record) {
  using namespace zorvan_core;
  if (kind == "TypeError") throw TypeError(text);
  if (kind == "ValueError") throw ValueError(text);
  if (kind == "KeyError") throw KeyError(text);
  if (kind == "IndexError") throw IndexError(text);
  if (kind == "NotImplementedError") throw NotImplementedError(text);
  if (kind == "NotInitialized") throw NotInitialized(text);
  if (kind == "TimeoutError") throw TimeoutError(text);
  if (kind == "IOError") throw IOError(text);
  if (kind == "ValidationError") throw ValidationError(record, {text});
  if (kind == "runtime_error") throw std::runtime_error(text);
  throw Error(text);
}

}  // namespace zorvan_test
