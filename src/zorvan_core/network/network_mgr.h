// NetworkMgr: the pool of simulators of one training run, and the factory
// of remote teacher, controller and perceptor clients.
//
// Simulators come from configuration (fixed addresses, which several
// environments may share because a simulator server hosts one session per
// client) or are started by the manager itself as child processes from an
// argv template — never through a shell — and stopped by their pid. A
// watchdog thread notices children that die and marks them SIM_FAILED so
// they are never handed out again.
//
// Life of a simulator: "create" hands out a free one (SIM_ALLOCATED), the
// environment connects its client (SIM_CLIENT_CONNECTED) and on close hands
// it back (SIM_CLIENT_DISCONNECTED), after which "create" reuses it.
// stop_all releases everything: clients the manager made are closed,
// children are stopped.
//
// Thread-safe: every operation may be called from any thread (the actor
// runs them one at a time; packaging may call them directly). Long waits
// (starting a child, connecting a client) run outside the lock.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zorvan_core/impl.h"
#include "zorvan_core/network/child_process.h"
#include "zorvan_core/network/sim_status.h"
#include "zorvan_core/sim/client.h"
#include "zorvan_core/value.h"

namespace zorvan_core {
struct TrainerConfig;
}

namespace zorvan_core::network {

struct NetworkMgrConfig {
  std::string run_id{};                   // "" -> settings RUN_ID
  std::string protocol = "grpc";        // default protocol of clients the manager makes
  // Simulator addresses ("127.0.0.1:5001", "inproc://balance").
  std::vector<std::string> addresses;
  // Argv of a simulator the manager starts itself when no configured one
  // is free; "{port}" / "{address}" become a free loopback port / its
  // address, "{self}" the running executable. Example:
  //   {"{self}", "sim", "--env", "balance", "--listen", "{address}", "--exit-with-parent"}
  std::vector<std::string> launch{};
  size_t max_launched = 16;             // cap on children alive at once
  double launch_timeout_s = 30.0;       // until a started child serves
  // A configured address may serve several environments at once.
  bool share_addresses = true;
  // env_init for clients made by "create_with_client" without one.
  Value env_init{};
  // Remote teacher / controller / perceptor services, by implementation
  // reference ("cartpole.BalanceTeacher" -> "127.0.0.1:6001"); references
  // without an entry use `remote_address`.
  std::map<std::string, std::string> remote_endpoints{};
  std::string remote_address{};
  double watchdog_interval_s = 0.2;

  // Reads a trainer configuration's dict form:
  //   target.protocol; target.address (text or list), or the "address" of
  //   the target kind's own map (target.local.address, ...); env.init; and an
  //   optional "network" map with the keys "addresses", "launch",
  //   "max_launched", "launch_timeout_s", "share_addresses",
  //   "remote_endpoints", "remote_address". Without any address or launch
  //   argv the simulator is 127.0.0.1:1337. Throws ValueError naming the
  //   bad key.
  static NetworkMgrConfig from_trainer_config(const Value& trainer_config);
  static NetworkMgrConfig from_trainer_config(const TrainerConfig& trainer_config);
};

// One pool entry, as reported by sims().
struct SimInfo {
  std::string sim_id;
  std::string address;
  SimStatus status = SimStatus::SIM_CREATED;
  pid_t pid = -1;  // -1 unless the manager started it
};

// What a remote manager's "create_with_client" gives: the client's id and
// an initialised client standing in for the implementation.
template <typename T>
using RemoteClientPair = std::pair<std::string, std::shared_ptr<T>>;

// What "create_with_client" gives: the simulator id and a connected client.
struct SimWithClient {
  std::string sim_id;
  std::shared_ptr<sim::SimClient> client;
};

// The result of an operation called by name (call_sim_mgr): the id or
// address as `value`, and for "create_with_client" also the client.
struct SimMgrResult {
  Value value;
  std::shared_ptr<sim::SimClient> client;
};

class NetworkMgr {
 public:
  explicit NetworkMgr(NetworkMgrConfig config);
  explicit NetworkMgr(const TrainerConfig& config);
  virtual ~NetworkMgr();
  NetworkMgr(const NetworkMgr&) = delete;
  NetworkMgr& operator=(const NetworkMgr&) = delete;

  const NetworkMgrConfig& config() const { return config_; }

  // The simulator operations by name, as callers send them:
  //   "create"                                  -> value: sim id
  //   "create_with_client", [protocol], {env_init}  -> value: sim id, client
  //   "sim_get_address", [sim_id]               -> value: address
  //   "sim_restart", [sim_id]                   -> value: address
  //   "sim_set_status", [sim_id, status name]   -> nothing
  // An unknown operation or wrong arguments throw ValueError naming them.
  SimMgrResult call_sim_mgr(const std::string& operation, const List& args = {},
                            const Dict& kwargs = {});

  // Typed forms of the same operations.
  // Throws IOError when no simulator is free and none can be started.
  std::string create();
  // protocol "" and a null env_init take the configured ones. A client that
  // cannot connect hands the simulator back before the error is thrown.
  SimWithClient create_with_client(const std::string& protocol = "", const Value& env_init = Value());
  // Throws KeyError naming an unknown id.
  std::string sim_get_address(const std::string& sim_id) const;
  // For a simulator this manager started and that has exited: starts it
  // again (on a new port) and returns the new address, so the environment
  // that used it can connect again. Any other simulator keeps its address,
  // which is returned. Throws KeyError naming an unknown id, and the start's
  // error when the simulator cannot be started again.
  std::string sim_restart(const std::string& sim_id);
  void sim_set_status(const std::string& sim_id, SimStatus status);
  SimStatus sim_status(const std::string& sim_id) const;
  std::vector<SimInfo> sims() const;

  // Remote implementations. The only operation is "create_with_client";
  // `env_init` is the implementation reference, `version` the service
  // version the caller resolved ("latest" for any). The endpoint comes from
  // remote_endpoints (or remote_address); "inproc" endpoints make the
  // registered implementation in this process. Throws ValueError naming a
  // reference without an endpoint.
  RemoteClientPair<SkillTeacher> call_remote_skill_mgr(const std::string& operation, const std::string& env_init,
                                                       const std::string& version = "latest");
  RemoteClientPair<SkillController> call_remote_controller_mgr(const std::string& operation,
                                                               const std::string& env_init,
                                                               const std::string& version = "latest");
  RemoteClientPair<Perceptor> call_remote_perceptor_mgr(const std::string& operation, const std::string& env_init,
                                                        const std::string& version = "latest");
  // The endpoint of a remote implementation; throws as above.
  std::string remote_endpoint(const std::string& reference) const;

  // Releases every simulator taken so far: closes the clients this manager
  // made, stops the children it started, frees configured addresses.
  void stop_all();
  // Stops the watchdog thread. Idempotent.
  virtual void stop_watchdogs();

 private:
  struct Entry {
    std::string sim_id;
    std::string address;
    SimStatus status = SimStatus::SIM_CREATED;
    bool configured = false;  // from the configuration, not started here
    std::unique_ptr<ChildProcess> child;
    std::vector<std::weak_ptr<sim::SimClient>> clients;  // made by create_with_client
  };

  std::string new_id_locked();
  std::string new_remote_id(const char* kind);
  Entry* find_locked(const std::string& sim_id);
  const Entry* find_locked(const std::string& sim_id) const;
  std::unique_ptr<ChildProcess> launch_child(std::string& address);
  void start_watchdog_locked();
  void watchdog_loop(std::stop_token stop);

  NetworkMgrConfig config_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Entry>> entries_;
  size_t next_id_ = 1;
  size_t next_remote_id_ = 1;
  size_t launching_ = 0;
  bool watchdogs_stopped_ = false;
  std::condition_variable_any watchdog_cv_;
  std::jthread watchdog_;
};

}  // namespace zorvan_core::network
