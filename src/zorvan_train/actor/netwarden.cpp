/*
 * Runs the network manager as a named actor and makes a small set of its operations callable by
 * name. Both create_actor overloads hand their config to the actor system, which builds the object
 * through the matching constructor. Calls by name go through the table filled in register_methods,
 * where two entries unpack their Value arguments by hand and the others bind member functions
 * directly. Ending the actor means stopping the watchdogs first and leaving the actor second.
 */
#include "zorvan_train/actor/netwarden.h"

#include "zorvan_core/logging.h"

namespace zorvan_train::actor {

namespace net = zorvan_core::network;

namespace {
const zorvan_core::Logger& logger() { return zorvan_core::module_logger<"zorvan_train.actor.netwarden">(); }
}  // namespace

NetworkMgrActor::NetworkMgrActor(const zorvan_core::TrainerConfig& config) : NetworkMgr(config) {}

NetworkMgrActor::NetworkMgrActor(net::NetworkMgrConfig config) : NetworkMgr(std::move(config)) {}

NetworkMgrActor::Handle NetworkMgrActor::create_actor(const zorvan_core::TrainerConfig& config) {
  // Only the name is set in the options. Unlike Statkeeper::get_or_create, this does not ask for
  // an existing actor to be reused.
  return zorvan_cluster::ActorSystem::instance().create<NetworkMgrActor>(
      zorvan_cluster::ActorOptions{.name = kActorName}, config);
}

NetworkMgrActor::Handle NetworkMgrActor::create_actor(net::NetworkMgrConfig config) {
  return zorvan_cluster::ActorSystem::instance().create<NetworkMgrActor>(
      zorvan_cluster::ActorOptions{.name = kActorName}, std::move(config));
}

void NetworkMgrActor::terminate() {
  logger()->debug("Terminating sim watchdog on actor");
  // A failure here ends the call with its error, and the actor keeps
  // running: the owner hears it, and a job server clears the name before
  // the next job.
  stop_watchdogs();
  logger()->debug("Terminating actor");
  // This does not return, so anything that must happen before the actor ends has to stand above
  // it.
  zorvan_cluster::exit_actor();
}

void NetworkMgrActor::register_methods(zorvan_cluster::MethodTable<NetworkMgrActor>& table) {
  table.add_raw("call_sim_mgr", [](NetworkMgrActor& self, const zorvan_core::List& args, const zorvan_core::Dict& kwargs) {
    if (args.empty() || !args[0].is_string())
      throw zorvan_core::ValueError("call_sim_mgr needs the operation name as its first argument");
    // The check above guarantees a first element, so begin() + 1 is valid. With the operation name
    // as the only argument, `rest` is simply empty.
    zorvan_core::List rest(args.begin() + 1, args.end());
    return self.call_sim_mgr(args[0].as_string(), rest, kwargs).value;
  });
  // Exactly two positional arguments are accepted, and keyword arguments are not looked at. The
  // status travels as text and is turned into the enum here.
  table.add_raw("sim_set_status", [](NetworkMgrActor& self, const zorvan_core::List& args, const zorvan_core::Dict&) {
    if (args.size() != 2 || !args[0].is_string() || !args[1].is_string())
      throw zorvan_core::ValueError("sim_set_status needs a simulator id and a status name");
    self.sim_set_status(args[0].as_string(), net::sim_status_from_name(args[1].as_string()));
    return zorvan_core::Value();
  });
  table.add("stop_all", &NetworkMgrActor::stop_all);
  table.add("stop_watchdogs", &NetworkMgrActor::stop_watchdogs);
  table.add("terminate", &NetworkMgrActor::terminate);
}

}  // namespace zorvan_train::actor
