/*
 * Turns an engine context into a ready environment bound to its own simulator. The constructor
 * places a creator in the registry, and that creator and direct calls to create_env run the same
 * body on one shared state block. That body reads the configuration to choose the class, obtains a
 * simulator id, builds the environment, applies the wrapper if there is one, and reports the
 * simulator as connected last. Concurrent calls share only the state block, where a mutex covers
 * the latest simulator id.
 */
#include "zorvan_train/env/worldwarden.h"

#include "zorvan_core/errors.h"
#include "zorvan_core/historian.h"
#include "zorvan_core/json.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/network/sim_status.h"
#include "zorvan_core/redact.h"
#include "zorvan_rl/env_registry.h"

namespace zorvan_train::env {

using zorvan_core::Error;
using zorvan_core::List;
using zorvan_core::network::NetworkMgr;
using zorvan_core::network::SimStatus;

const zorvan_core::Logger& worldwarden_logger() { return zorvan_core::module_logger<"zorvan_train.env.worldwarden">(); }

namespace {

const zorvan_core::Logger& log() { return worldwarden_logger(); }

// The agent is cloned first because the skill must be a node of the clone; the pointer copied from
// the source would still lead into the source's agent. Without an agent, the copied skill pointer
// stays as it is.
ClientConfigPtr own_copy(const ClientConfig& source) {
  auto copy = std::make_shared<ClientConfig>(source);
  if (source.agent) {
    copy->agent = source.agent->clone();
    copy->skill = source.skill ? copy->agent->get_node_by_name(source.skill->get_name()) : nullptr;
  }
  return copy;
}

}  // namespace

// The first match wins: a live record, then a shared pointer to a mutable or const one, then the
// plain configuration map. A null shared pointer counts as absent and falls through to the next
// form.
ClientConfigPtr client_config_from_context(const zorvan_rl::EnvContext& ctx) {
  if (const auto* live = ctx.object<ClientConfig>(PLEXORA)) return own_copy(*live);
  if (const auto* shared = ctx.object<ClientConfigPtr>(PLEXORA); shared && *shared) return own_copy(**shared);
  if (const auto* shared = ctx.object<std::shared_ptr<const ClientConfig>>(PLEXORA); shared && *shared)
    return own_copy(**shared);
  const Value* entry = ctx.config.find(PLEXORA);
  return std::make_shared<ClientConfig>(ClientConfig::model_validate(entry ? *entry : Value::dict()));
}

// A null skill gives false, since dynamic_cast of a null pointer yields null, so create_env then
// builds a ZorvanEnv.
bool is_coordinated(const SkillPtr& skill) {
  return dynamic_cast<const zorvan_core::SkillCoordinatedSet*>(skill.get()) != nullptr ||
         dynamic_cast<const zorvan_core::SkillCoordinatedPopulation*>(skill.get()) != nullptr;
}

struct Worldwarden::State {
  std::string run_id;
  NetworkMgrHandle network_mgr_actor;
  mutable std::mutex mutex;
  // Set on allocation, so it may name a simulator whose environment later failed to build.
  std::optional<std::string> latest_sim_id;

  std::shared_ptr<zorvan_rl::Env> create_env(const zorvan_rl::EnvContext& configuration,
                                             const EnvWrapperFn& wrapper);
  void release(const std::string& sim_id) const noexcept;
};

// Runs inside catch blocks that rethrow afterwards, so a failure to send the status is swallowed
// and the original error still reaches the caller.
void Worldwarden::State::release(const std::string& sim_id) const noexcept {
  try {
    network_mgr_actor.tell(&NetworkMgr::sim_set_status, sim_id, SimStatus::SIM_CLIENT_DISCONNECTED);
  } catch (...) {
  }
}

std::shared_ptr<zorvan_rl::Env> Worldwarden::State::create_env(const zorvan_rl::EnvContext& configuration,
                                                               const EnvWrapperFn& wrapper) {
  // Reading the configuration before allocating means that a bad one throws while there is no
  // simulator to hand back.
  const ClientConfigPtr probe = client_config_from_context(configuration);
  const bool multi_agent = is_coordinated(probe->skill);
  const std::string env_type = multi_agent ? "ZorvanCrowdworld" : "ZorvanEnv";
  log()->debug("Creating Environment (type='{}', protocol='{}', env_init='{}')", env_type,
               probe->trainer.target.protocol, zorvan_core::json_dumps(zorvan_core::redact_secrets(Value(probe->trainer.env.init))));

  // The allocation stays local to this call: creators run on several runner
  // threads at once.
  const Value allocated =
      network_mgr_actor.call(&NetworkMgr::call_sim_mgr, std::string("create"), List{}, Dict{}).get().value;
  // The kind is tested first, so as_string is reached only for a string.
  if (!allocated.is_string() || allocated.as_string().empty())
    throw Error("The network manager handed out no simulator id (got " + std::string(allocated.kind_name()) + ")");
  const std::string sim_id = allocated.as_string();
  {
    std::lock_guard lock(mutex);
    latest_sim_id = sim_id;
  }
  zorvan_core::emit_telemetry(
      "worldwarden", "create-env-sim-allocated",
      [&] {
        return Value::dict({{"sim_id", sim_id},
                            {"run_id", run_id},
                            {"env_type", env_type},
                            {"skill_name", probe->skill ? Value(probe->skill->get_name()) : Value()},
                            {"skill_type", probe->skill ? Value(probe->skill->type_name()) : Value()}});
      },
      zorvan_core::TelemetryGuard(env_logger()));

  std::shared_ptr<zorvan_rl::Env> env;
  try {
    // A second, separate record is moved into the environment; the probe stays behind for this
    // function's own reads.
    ClientConfigPtr own = client_config_from_context(configuration);
    if (multi_agent) {
      auto crowd = std::make_shared<ZorvanCrowdworld>(run_id, network_mgr_actor, sim_id, std::move(own));
      env = std::static_pointer_cast<zorvan_rl::MultiAgentEnv>(crowd);
    } else {
      env = std::make_shared<ZorvanEnv>(run_id, network_mgr_actor, sim_id, std::move(own));
    }
  } catch (...) {
    // Also covers a failure of the second configuration read, when no environment exists yet to
    // hand the simulator back.
    release(sim_id);
    throw;
  }
  if (wrapper) {
    try {
      // If the wrapper throws, the assignment never happens, so env still holds the unwrapped
      // environment and can be closed below.
      env = wrapper(env);
    } catch (...) {
      try {
        env->close();
      } catch (...) {
      }
      release(sim_id);
      throw;
    }
  }

  network_mgr_actor.tell(&NetworkMgr::sim_set_status, sim_id, SimStatus::SIM_CLIENT_CONNECTED);
  zorvan_core::emit_telemetry(
      "worldwarden", "create-env-complete",
      [&] {
        return Value::dict({{"sim_id", sim_id},
                            {"env_type", env_type},
                            {"status_set_to", std::string(sim_status_name(SimStatus::SIM_CLIENT_CONNECTED))}});
      },
      zorvan_core::TelemetryGuard(env_logger()));
  return env;
}

Worldwarden::Worldwarden(std::string run_id, NetworkMgrHandle actor_network_mgr) : state_(std::make_shared<State>()) {
  // Checked before the registry is cleared, so an invalid handle leaves the existing registrations
  // in place.
  if (!actor_network_mgr.valid()) throw Error("network_mgr_actor is required");
  state_->run_id = std::move(run_id);
  state_->network_mgr_actor = std::move(actor_network_mgr);
  // The creator holds the state, not the manager, so it stays usable for
  // as long as the registry keeps it.
  // The registry starts over with this manager's creator alone.
  zorvan_rl::_unregister_all();
  zorvan_rl::register_env(PLEXORA, [state = state_](const zorvan_rl::EnvContext& ctx) {
    // The empty wrapper tests false in create_env, so environments made through the registry are
    // returned unwrapped.
    return state->create_env(ctx, {});
  });
}

std::shared_ptr<zorvan_rl::Env> Worldwarden::create_env(const zorvan_rl::EnvContext& configuration,
                                                        const EnvWrapperFn& make_env_wrapper_func) const {
  return state_->create_env(configuration, make_env_wrapper_func);
}

// Needs no lock: the run id is written only in the constructor, before the creator is registered.
const std::string& Worldwarden::run_id() const { return state_->run_id; }

const NetworkMgrHandle& Worldwarden::network_mgr_actor() const { return state_->network_mgr_actor; }

// Returns a copy made under the lock, because another thread's create_env may replace the id at
// any time.
std::optional<std::string> Worldwarden::sim_id() const {
  std::lock_guard lock(state_->mutex);
  return state_->latest_sim_id;
}

}  // namespace zorvan_train::env
