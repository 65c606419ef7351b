// Process-wide registry of environment creators by name. Thread-safe;
// creators themselves run on the runner thread that asks for an env.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "zorvan_rl/env.h"

namespace zorvan_rl {

using EnvCreator = std::function<std::shared_ptr<Env>(const EnvContext&)>;

// Registers (or replaces) the creator of `name`.
void register_env(const std::string& name, EnvCreator creator);
bool has_env(const std::string& name);
void unregister_env(const std::string& name);
// Clears the whole registry (every creator of every name).
void _unregister_all();
// Creates an env; throws KeyError "Environment '<name>' is not registered".
std::shared_ptr<Env> make_env(const std::string& name, const EnvContext& ctx);

}  // namespace zorvan_rl
