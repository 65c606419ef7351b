// Readable gtest output for Values and arrays: failed comparisons print the
// Python literal form instead of raw bytes.
#pragma once

#include <ostream>

#include "zorvan_core/value.h"

namespace zorvan_core {

void PrintTo(const Value& value, std::ostream* os);
void PrintTo(const NdArray& array, std::ostream* os);

}  // namespace zorvan_core
