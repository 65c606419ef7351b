// NetworkMgrActor: the network manager of a classic training run as a named
// actor ("NetworkMgrActor"), so the trainer, every environment runner,
// evaluation and the skill processors share one pool of simulators and
// remote-skill clients.
//
// The class adds nothing to NetworkMgr but its construction, the actor's
// creation and `terminate`. Every operation of the base is reached through
// the handle, e.g.
//   auto h = NetworkMgrActor::create_actor(config);
//   auto [sim_id, client] = h.call(&NetworkMgr::create_with_client, "grpc", Value()).get();
//   h.tell(&NetworkMgr::sim_set_status, sim_id, SimStatus::SIM_CLIENT_DISCONNECTED);
// The handle is thread-safe and may be copied into every holder; only the
// trainer ends the actor. Calls by name (the Actor proxy) reach
// "call_sim_mgr" (ids and addresses only: a client cannot travel as a
// Value), "sim_set_status", "stop_all", "stop_watchdogs" and "terminate".
#pragma once

#include "zorvan_cluster/actor_system.h"
#include "zorvan_core/network/network_mgr.h"
#include "zorvan_core/trainer_config.h"

namespace zorvan_train::actor {

class NetworkMgrActor : public zorvan_core::network::NetworkMgr {
 public:
  static constexpr const char* kActorName = "NetworkMgrActor";
  using Handle = zorvan_cluster::ActorHandle<NetworkMgrActor>;

  explicit NetworkMgrActor(const zorvan_core::TrainerConfig& config);
  explicit NetworkMgrActor(zorvan_core::network::NetworkMgrConfig config);

  // Creates the actor named "NetworkMgrActor" in the current namespace and
  // returns its handle at once; the manager is built on the actor's thread,
  // and an error of its constructor fails every call with ActorDiedError.
  // A live actor of that name makes this throw ValueError naming it.
  static Handle create_actor(const zorvan_core::TrainerConfig& config);
  static Handle create_actor(zorvan_core::network::NetworkMgrConfig config);

  // Stops the watchdogs and ends the actor from inside the call: the call
  // itself comes back with no value but ActorDiedError, and so do the calls
  // queued behind it. When stopping the watchdogs fails, the call fails
  // with that error and the actor keeps running. Runs on the actor only.
  [[noreturn]] void terminate();

  static void register_methods(zorvan_cluster::MethodTable<NetworkMgrActor>& table);
};

}  // namespace zorvan_train::actor
