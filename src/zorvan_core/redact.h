// Secrets out of what the system writes to disk: checkpoint descriptors and
// configuration copies hold the trainer configuration, whose URLs may carry
// passwords and whose simulator settings may carry tokens or keys.
// `redact_secrets` returns a copy in which
//   - every value under a key that names a secret ("password", "token",
//     "secret", "api_key", "credentials", any key ending in "key" or
//     "token", …) is "***" (containers under such a key included), and
//   - every text that looks like a URL has its password and token-like query
//     values masked (mask_url).
// Pure function; thread-safe.
#pragma once

#include <string_view>

#include "zorvan_core/value.h"

namespace zorvan_core {

inline constexpr const char* REDACTED = "***";

// Whether a dictionary key names a secret (case-insensitive).
bool is_secret_name(std::string_view key);

Value redact_secrets(const Value& value);

}  // namespace zorvan_core
