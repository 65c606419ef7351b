// Worldwarden: the environment manager of a classic training run. It
// registers the environment "plexora" with the engine's environment
// registry; every environment runner that needs an environment calls its
// creator, which allocates a fresh simulator through the network-manager
// actor and builds the environment on it: ZorvanCrowdworld for a coordinated
// set or population, ZorvanEnv for every other skill.
//
// Where the configuration comes from (the "plexora" entry of what the engine
// hands a creator, see client_config_from_context): every environment gets a
// record of its own with its own deep copy of the agent, the skill looked up
// by name in that copy. Runners are threads of one process, so sharing one
// mutable agent between them would race.
//
// A creation that fails after the simulator was allocated hands it back to
// the pool before the error leaves; a successful one records the simulator
// as connected. Telemetry: "worldwarden" / "create-env-sim-allocated" and
// "create-env-complete".
//
// Thread-safety: create_env may run on several runner threads at once; each
// call keeps its allocation to itself.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zorvan_core/trainer_config.h"
#include "zorvan_rl/env.h"
#include "zorvan_train/env/crowdworld.h"
#include "zorvan_train/env/env.h"

namespace zorvan_train::env {

// The registered environment name, and the configuration key of its record.
inline constexpr const char* PLEXORA = "plexora";

// Wraps a freshly built environment (direct callers of create_env only).
using EnvWrapperFn = std::function<std::shared_ptr<zorvan_rl::Env>(std::shared_ptr<zorvan_rl::Env>)>;

// The client configuration of one new environment:
//  - a live record in `ctx.objects["plexora"]` (a ClientConfig, or a
//    std::shared_ptr to one) is copied, with a deep copy of its agent and the
//    skill looked up by name in the copy;
//  - otherwise `ctx.config["plexora"]` (an empty map when absent) is
//    validated with ClientConfig::model_validate (its "agent" is the agent's
//    JSON form, "skill" a node name), which builds a fresh agent.
// Throws ValidationError naming the bad fields, KeyError for a skill the
// agent does not have.
ClientConfigPtr client_config_from_context(const zorvan_rl::EnvContext& ctx);

// True when environments of `skill` are multi-agent (ZorvanCrowdworld).
bool is_coordinated(const SkillPtr& skill);

class Worldwarden {
 public:
  // Clears the environment registry and registers create_env as the
  // creator of "plexora". Throws Error when the handle is not valid.
  Worldwarden(std::string run_id, NetworkMgrHandle actor_network_mgr);

  // Builds one connected environment on a newly allocated simulator. The
  // configuration is read twice (client_config_from_context): once to pick
  // the class, once for the environment's own record. Errors of the
  // configuration, the allocation, the environment or the wrapper reach the
  // caller; the simulator is handed back first.
  std::shared_ptr<zorvan_rl::Env> create_env(const zorvan_rl::EnvContext& configuration,
                                             const EnvWrapperFn& make_env_wrapper_func = {}) const;

  const std::string& run_id() const;
  const NetworkMgrHandle& network_mgr_actor() const;
  // The simulator id of the latest allocation (for reporting), or nothing
  // before the first one.
  std::optional<std::string> sim_id() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The module logger ("zorvan_train.env.worldwarden").
const zorvan_core::Logger& worldwarden_logger();

}  // namespace zorvan_train::env
