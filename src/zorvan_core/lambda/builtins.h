// The functions a mapping expression may call (abs, min, max, len, float,
// int, round, sqrt, clip, ...) and the module names that expose them
// ("math.sqrt", "np.clip"). Internal to the lambda_expr module. The table is
// built once and read-only after; thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "zorvan_core/value.h"

namespace zorvan_core::lambda {

using Args = std::vector<Value>;
using Builtin = std::function<Value(const Args&)>;

const std::unordered_map<std::string, Builtin>& builtins();

// Namespaces that expose the same table ("math.sqrt", "np.clip").
bool is_namespace(const std::string& name);
// math.pi, np.inf and the other constants of those namespaces.
std::optional<Value> namespace_constant(const std::string& attr);

}  // namespace zorvan_core::lambda
