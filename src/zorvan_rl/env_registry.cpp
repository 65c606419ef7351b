/*
 * Keeps a process-wide map from name to environment creator, guarded by one mutex that each
 * function here takes before it touches the map. The map and the mutex are function-local statics,
 * built on first use, so registration also works during static initialisation.
 */
#include "zorvan_rl/env_registry.h"

#include <map>
#include <mutex>

#include "zorvan_core/errors.h"

namespace zorvan_rl {

namespace {
std::mutex& mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, EnvCreator>& creators() {
  static std::map<std::string, EnvCreator> c;
  return c;
}
}  // namespace

void register_env(const std::string& name, EnvCreator creator) {
  if (name.empty()) throw zorvan_core::ValueError("register_env needs a name");
  if (!creator) throw zorvan_core::ValueError("register_env needs a creator for '" + name + "'");
  std::lock_guard lock(mutex());
  creators()[name] = std::move(creator);
}

bool has_env(const std::string& name) {
  std::lock_guard lock(mutex());
  return creators().count(name) > 0;
}

void unregister_env(const std::string& name) {
  std::lock_guard lock(mutex());
  creators().erase(name);
}

void _unregister_all() {
  std::lock_guard lock(mutex());
  creators().clear();
}

std::shared_ptr<Env> make_env(const std::string& name, const EnvContext& ctx) {
  // The creator is copied out and called after the lock is released, so a slow creator does not
  // block other threads and may itself use the registry.
  EnvCreator creator;
  {
    std::lock_guard lock(mutex());
    auto it = creators().find(name);
    if (it == creators().end()) throw zorvan_core::KeyError("Environment '" + name + "' is not registered");
    creator = it->second;
  }
  auto env = creator(ctx);
  if (!env) throw zorvan_core::ValueError("the creator of environment '" + name + "' returned nothing");
  return env;
}

}  // namespace zorvan_rl
