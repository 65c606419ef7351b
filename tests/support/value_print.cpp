/*
 * gtest finds these by argument-dependent lookup, so they must stay in zorvan_core.
 */
#include "support/value_print.h"

#include "zorvan_core/pyfmt.h"

namespace zorvan_core {

void PrintTo(const Value& value, std::ostream* os) { *os << py_repr(value); }
void PrintTo(const NdArray& array, std::ostream* os) { *os << numpy_repr(array); }

}  // namespace zorvan_core
