/*
 * Hands out simulators by id from a pool guarded by one mutex, and connects clients of remote
 * implementations beside it. Settings are read and checked first; create then picks or starts a
 * simulator, create_with_client connects to it, and sim_set_status takes it back so that a later
 * create can reuse it. A watchdog thread shares the pool and marks exited children SIM_FAILED, a
 * state that sim_restart can lift by starting a new child under the same id. Starting, connecting
 * and stopping run with the mutex released, so an entry is looked up again by id afterwards. The
 * destructor ends the watchdog before it stops the simulators.
 */
#include "zorvan_core/network/network_mgr.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>

#include "zorvan_core/logging.h"
#include "zorvan_core/network/host_port.h"
#include "zorvan_core/network/remote_clients.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_core/settings.h"
#include "zorvan_core/trainer_config.h"

namespace zorvan_core::network {
namespace {

constexpr const char* kDefaultAddress = "127.0.0.1:1337";

const Logger& logger() { return module_logger<"zorvan_core.network.network_mgr">(); }

// Joins the arguments with spaces for log and error messages only. Nothing is quoted, so an
// argument that holds a space can't be told from two arguments.
std::string argv_text(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

// Normalises a setting that may be one text or a list. Null and "" both give an empty list, which
// callers treat as "not set"; "a" gives one element and is not split at spaces or commas. `key`
// serves only the error text.
std::vector<std::string> read_text_list(const Value& v, const std::string& key) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (v.is_string()) {
    if (!v.as_string().empty()) out.push_back(v.as_string());
    return out;
  }
  if (!v.is_sequence()) throw ValueError("'" + key + "' must be a text or a list of texts");
  for (const auto& item : v.items()) {
    if (!item.is_string()) throw ValueError("'" + key + "' must hold texts only");
    out.push_back(item.as_string());
  }
  return out;
}

// Accepts an id as text or as an integer, which becomes its decimal digits (7 gives "7"). Other
// kinds are refused here with the operation's name, before any lookup.
std::string id_text(const Value& v, const char* operation) {
  if (v.is_string()) return v.as_string();
  if (v.is_int()) return std::to_string(v.as_int());
  throw ValueError(std::string("NetworkMgr: ") + operation + " needs a simulator id, got " +
                   std::string(v.kind_name()));
}

}  // namespace

NetworkMgrConfig NetworkMgrConfig::from_trainer_config(const Value& tc) {
  NetworkMgrConfig c;
  // Null counts as "nothing configured"; any other kind that is not a dict is refused before the
  // lookups below.
  if (!tc.is_null() && !tc.is_dict()) throw ValueError("trainer configuration must be a dict");
  if (const Value* target = tc.find("target"); target && target->is_dict()) {
    if (const Value* p = target->find("protocol"); p && p->is_string() && !p->as_string().empty())
      c.protocol = p->as_string();
    // Remembers which key supplied the addresses, so that the check at the end of this block can
    // name the right one in its error.
    std::string address_key = "target.address";
    if (const Value* a = target->find("address")) c.addresses = read_text_list(*a, address_key);
    if (c.addresses.empty()) {
      // The address may sit in the target kind's own map: {"local": {"address": ...}}.
      const Value* kind = target->find("type");
      for (const auto& [key, sub] : target->as_dict()) {
        if (!sub.is_dict() || !sub.contains("address")) continue;
        if (kind && kind->is_string() && !kind->as_string().empty() && kind->as_string() != key) continue;
        address_key = "target." + key + ".address";
        c.addresses = read_text_list(sub.at("address"), address_key);
        if (!c.addresses.empty()) break;
      }
    }
    for (const auto& address : c.addresses) check_service_address(address, "'" + address_key + "'");
  }
  if (const Value* env = tc.find("env"); env && env->is_dict())
    if (const Value* init = env->find("init"); init && init->is_dict()) c.env_init = *init;
  if (const Value* net = tc.find("network"); net && !net->is_null()) {
    if (!net->is_dict()) throw ValueError("'network' must be a dict");
    // A misspelt key would silently change nothing: refuse it by name.
    static const char* const kKeys[] = {"addresses",     "launch",           "max_launched",  "launch_timeout_s",
                                        "share_addresses", "remote_endpoints", "remote_address"};
    for (const auto& [key, unused] : net->as_dict())
      if (std::find_if(std::begin(kKeys), std::end(kKeys), [&](const char* k) { return key == k; }) == std::end(kKeys))
        throw ValueError("unknown key 'network." + key + "' (known: addresses, launch, max_launched, "
                         "launch_timeout_s, share_addresses, remote_endpoints, remote_address)");
    // These addresses are added behind those of the target. Naming one address in both places adds
    // no capacity: create pools it once, and when sharing, the second mention has the same load as
    // the first and so is never preferred.
    if (const Value* a = net->find("addresses")) {
      auto more = read_text_list(*a, "network.addresses");
      for (const auto& address : more) check_service_address(address, "'network.addresses'");
      c.addresses.insert(c.addresses.end(), more.begin(), more.end());
    }
    // A plain text becomes an argv of one element, so a command with options has to be given as a
    // list.
    if (const Value* l = net->find("launch")) c.launch = read_text_list(*l, "network.launch");
    // Null leaves the default in place. The test for at least 1 comes before the cast, because a
    // negative number cast to size_t would become a huge cap.
    if (const Value* m = net->find("max_launched"); m && !m->is_null()) {
      if (!m->is_int() || m->as_int() < 1) throw ValueError("'network.max_launched' must be a positive int");
      c.max_launched = static_cast<size_t>(m->as_int());
    }
    if (const Value* t = net->find("launch_timeout_s"); t && !t->is_null()) {
      if (!t->is_number() || t->as_double() <= 0)
        throw ValueError("'network.launch_timeout_s' must be a positive number");
      c.launch_timeout_s = t->as_double();
    }
    if (const Value* s = net->find("share_addresses"); s && !s->is_null()) {
      if (!s->is_bool()) throw ValueError("'network.share_addresses' must be true or false");
      c.share_addresses = s->as_bool();
    }
    if (const Value* r = net->find("remote_endpoints"); r && !r->is_null()) {
      if (!r->is_dict()) throw ValueError("'network.remote_endpoints' must be a dict");
      // Every entry is checked while reading, so a malformed address is reported with its
      // reference here and not when the first client is made.
      for (const auto& [ref, addr] : r->as_dict()) {
        if (!addr.is_string()) throw ValueError("'network.remote_endpoints." + ref + "' must be a text");
        check_service_address(addr.as_string(), "'network.remote_endpoints." + ref + "'");
        c.remote_endpoints[ref] = addr.as_string();
      }
    }
    // An empty text skips the check because it means that there is no fallback address;
    // remote_endpoint then throws for a reference without its own entry.
    if (const Value* r = net->find("remote_address"); r && r->is_string()) {
      if (!r->as_string().empty()) check_service_address(r->as_string(), "'network.remote_address'");
      c.remote_address = r->as_string();
    }
  }
  return c;
}

// Goes through the dict form, so both overloads apply the same checks and the same precedence.
NetworkMgrConfig NetworkMgrConfig::from_trainer_config(const TrainerConfig& trainer_config) {
  return from_trainer_config(trainer_config.to_value());
}

NetworkMgr::NetworkMgr(const TrainerConfig& config) : NetworkMgr(NetworkMgrConfig::from_trainer_config(config)) {}

// Completes and checks the settings, also for a config built by hand that never passed through
// from_trainer_config. config_ is not changed after this constructor, which is why other methods
// read it without the lock.
NetworkMgr::NetworkMgr(NetworkMgrConfig config) : config_(std::move(config)) {
  if (config_.run_id.empty()) config_.run_id = settings::RUN_ID();
  // The default address applies only when there is no launch argv either. With a launch argv alone
  // the address list stays empty, and every simulator in the pool is a child process.
  if (config_.addresses.empty() && config_.launch.empty()) config_.addresses.push_back(kDefaultAddress);
  if (!config_.launch.empty()) {
    // The placeholder may be part of a longer argument, so "--listen={address}" passes. Without
    // one, the child would not learn the port that launch_child picked, and the probe would wait
    // at an address nobody was told to serve.
    const bool has_port = std::any_of(config_.launch.begin(), config_.launch.end(), [](const std::string& a) {
      return a.find("{port}") != std::string::npos || a.find("{address}") != std::string::npos;
    });
    if (!has_port)
      throw ValueError("NetworkMgr: the launch argv '" + argv_text(config_.launch) +
                       "' must pass '{port}' or '{address}' so the simulator's address is known");
  }
  if (config_.max_launched == 0) throw ValueError("NetworkMgr: max_launched must be at least 1");
}

// The watchdog goes first so that it no longer touches the pool during the teardown. A virtual
// call from a destructor runs this class's own stop_watchdogs, not an override. Exceptions are
// caught because one leaving a destructor would end the process.
NetworkMgr::~NetworkMgr() {
  stop_watchdogs();
  try {
    stop_all();
  } catch (const std::exception& e) {
    logger()->warn("Stopping the simulators failed: {}", e.what());
  }
}

// The caller must hold mutex_. The counter only grows, so an id is not given out twice, even after
// its entry was erased by stop_all.
std::string NetworkMgr::new_id_locked() { return "sim-" + std::to_string(next_id_++); }

// The caller must hold mutex_ and may use the pointer only until it lets go, since stop_all can
// erase entries. Growth of the vector does not move an Entry, because each one is held by its own
// unique_ptr. An unknown id gives null.
NetworkMgr::Entry* NetworkMgr::find_locked(const std::string& sim_id) {
  for (auto& e : entries_)
    if (e->sim_id == sim_id) return e.get();
  return nullptr;
}

const NetworkMgr::Entry* NetworkMgr::find_locked(const std::string& sim_id) const {
  for (const auto& e : entries_)
    if (e->sim_id == sim_id) return e.get();
  return nullptr;
}

// Starts a child on a fresh loopback port and returns once a gRPC connection to it succeeds.
// `address` is an output. It takes no lock and must be called without one, since it can wait for
// the whole launch timeout. On failure it throws, and no running child is left behind.
std::unique_ptr<ChildProcess> NetworkMgr::launch_child(std::string& address) {
  const int port = pick_free_port();
  auto argv = expand_argv(config_.launch, port);
  address = "127.0.0.1:" + std::to_string(port);
  auto child = std::make_unique<ChildProcess>(argv);
  logger()->debug("Started simulator '{}' (pid {}) for {}", argv_text(argv), child->pid(), address);
  // Probe often: the child usually listens within a fraction of a second,
  // and gRPC's default reconnect backoff would add a second per attempt.
  grpc::ChannelArguments probe_args;
  probe_args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 50);
  probe_args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 50);
  probe_args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 200);
  auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), probe_args);
  // Measured on the steady clock, so a change of the system time can't shorten or stretch the
  // timeout; 30.0 s becomes 30000 ms.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int64_t>(config_.launch_timeout_s * 1000));
  while (true) {
    // Asked before each wait, so a child that dies early is reported with its exit code within
    // about 200 ms instead of after the full timeout.
    if (!child->poll())
      throw IOError("Simulator at " + address + ": start failed: '" + argv_text(argv) +
                    "' exited with code " + std::to_string(child->exit_code().value_or(-1)) +
                    " before it served");
    // Waits in slices of 200 ms. The deadline is looked at only after a slice has failed, so a
    // timeout of 0.01 s still gets one full probe.
    if (channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::milliseconds(200)))
      return child;
    if (std::chrono::steady_clock::now() >= deadline) {
      child->stop();
      throw TimeoutError("Simulator at " + address + ": start failed: '" + argv_text(argv) +
                         "' did not serve within " + py_repr(config_.launch_timeout_s) + " s");
    }
  }
}

// Tries four sources in order: a free entry, a configured address not yet in the pool, a new
// child, and last a configured address that is already in use. The chosen entry becomes
// SIM_ALLOCATED under the lock, so two callers can't be given the same entry.
std::string NetworkMgr::create() {
  std::unique_lock lock(mutex_);
  for (auto& e : entries_) {
    if (!sim_status_is_free(e->status)) continue;
    // The watchdog looks only at intervals, so a free child may have died since its last round.
    // Asking again here keeps it from being handed out.
    if (e->child && !e->child->poll()) {
      e->status = SimStatus::SIM_FAILED;
      continue;
    }
    e->status = SimStatus::SIM_ALLOCATED;
    return e->sim_id;
  }
  for (const auto& address : config_.addresses) {
    // Only entries made from the configuration count, so that each configured address is used once
    // before a child is started or an address is shared.
    const bool pooled = std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) {
      return e->configured && e->address == address;
    });
    if (pooled) continue;
    auto e = std::make_unique<Entry>();
    e->sim_id = new_id_locked();
    e->address = address;
    e->configured = true;
    e->status = SimStatus::SIM_ALLOCATED;
    entries_.push_back(std::move(e));
    return entries_.back()->sim_id;
  }
  if (!config_.launch.empty()) {
    // Starts in progress have no entry yet, so they are counted through launching_. With a cap of
    // 2, one running child and one being started, live is 2 and a third caller goes on to sharing
    // instead of exceeding the cap.
    size_t live = launching_;
    for (const auto& e : entries_)
      if (e->child && e->status != SimStatus::SIM_STOPPED && e->status != SimStatus::SIM_FAILED) ++live;
    if (live < config_.max_launched) {
      ++launching_;
      // The place is reserved in launching_ before the lock is dropped, and both the failing and
      // the successful path give it back under the lock. Missing that on failure would shrink the
      // cap for good.
      lock.unlock();
      std::string address;
      std::unique_ptr<ChildProcess> child;
      try {
        child = launch_child(address);
      } catch (...) {
        lock.lock();
        --launching_;
        throw;
      }
      lock.lock();
      --launching_;
      auto e = std::make_unique<Entry>();
      e->sim_id = new_id_locked();
      e->address = address;
      e->child = std::move(child);
      e->status = SimStatus::SIM_ALLOCATED;
      entries_.push_back(std::move(e));
      start_watchdog_locked();
      return entries_.back()->sim_id;
    }
  }
  // A configured address hosts one session per client, so environments may
  // share it; the least used one takes the next.
  std::string best;
  // Starts at the largest value so that the first address allowed to be shared is always taken.
  // The comparison is strict, so ties go to the earlier address: with A and B and no launch argv,
  // successive calls give A, B, A, B while none is handed back.
  size_t best_load = SIZE_MAX;
  for (const auto& address : config_.addresses) {
    // Addresses with the in-process scheme may be shared even when share_addresses is off.
    const bool inproc = address.rfind(sim::kInprocScheme, 0) == 0;
    if (!config_.share_addresses && !inproc) continue;
    size_t load = 0;
    for (const auto& e : entries_)
      if (e->address == address && !sim_status_is_free(e->status) && e->status != SimStatus::SIM_STOPPED &&
          e->status != SimStatus::SIM_FAILED)
        ++load;
    if (load < best_load) {
      best_load = load;
      best = address;
    }
  }
  if (best.empty())
    throw IOError("NetworkMgr: no simulator is free: all " + std::to_string(entries_.size()) +
                  " are in use and no more may be started");
  auto e = std::make_unique<Entry>();
  e->sim_id = new_id_locked();
  e->address = best;
  e->configured = true;
  e->status = SimStatus::SIM_ALLOCATED;
  entries_.push_back(std::move(e));
  return entries_.back()->sim_id;
}

// Takes a simulator, connects to it without the lock, then records the outcome under the lock. An
// empty protocol and a null env_init each fall back to the configured value independently of the
// other.
SimWithClient NetworkMgr::create_with_client(const std::string& protocol, const Value& env_init) {
  const std::string sim_id = create();
  const std::string address = sim_get_address(sim_id);
  const std::string& proto = protocol.empty() ? config_.protocol : protocol;
  const Value& init = env_init.is_null() ? config_.env_init : env_init;
  std::shared_ptr<sim::SimClient> client;
  try {
    client = sim::make(config_.run_id, sim_id, sim_id, address, init, proto);
  } catch (...) {
    // The simulator was already allocated, so a failed connection must give it up or it would stay
    // taken. A child that has exited becomes SIM_FAILED; otherwise the status is the same as after
    // a normal hand-back. The original error is passed on.
    std::lock_guard lock(mutex_);
    if (Entry* e = find_locked(sim_id)) {
      const bool dead = e->child && !e->child->poll();
      e->status = dead ? SimStatus::SIM_FAILED : SimStatus::SIM_CLIENT_DISCONNECTED;
    }
    throw;
  }
  std::lock_guard lock(mutex_);
  if (Entry* e = find_locked(sim_id)) {
    e->status = SimStatus::SIM_CLIENT_CONNECTED;
    // Stored as a weak_ptr: the pool can close the client in stop_all but does not keep it alive
    // once the caller drops it.
    e->clients.push_back(client);
  }
  return {sim_id, std::move(client)};
}

std::string NetworkMgr::sim_get_address(const std::string& sim_id) const {
  std::lock_guard lock(mutex_);
  const Entry* e = find_locked(sim_id);
  if (!e) throw KeyError("NetworkMgr: unknown simulator id '" + sim_id + "'");
  return e->address;
}

std::string NetworkMgr::sim_restart(const std::string& sim_id) {
  {
    std::lock_guard lock(mutex_);
    Entry* e = find_locked(sim_id);
    if (!e) throw KeyError("NetworkMgr: unknown simulator id '" + sim_id + "'");
    // Covers three cases that keep their address: a configured simulator without a child, a child
    // still running, and one already released. The null test must come first, since poll is called
    // on the child.
    if (!e->child || e->child->poll() || e->status == SimStatus::SIM_STOPPED) return e->address;
  }
  // Started without the lock, as in create: a start may take seconds.
  std::string address;
  std::unique_ptr<ChildProcess> child = launch_child(address);
  std::lock_guard lock(mutex_);
  Entry* e = find_locked(sim_id);
  // stop_all may have released the simulator while the lock was free. The new child is not in the
  // pool yet, so nothing else would stop it.
  if (!e || e->status == SimStatus::SIM_STOPPED) {
    child->stop();
    throw IOError("NetworkMgr: simulator '" + sim_id + "' was released while it was started again");
  }
  logger()->warn("Simulator {} at {} had exited; started again at {} (pid {})", sim_id, e->address, address,
                 child->pid());
  // The id stays and only the child and address change, so a caller that knows the id can go on
  // using it.
  e->child = std::move(child);
  e->address = address;
  // Written directly because the watchdog may have set SIM_FAILED by now, and sim_set_status would
  // refuse to leave that state.
  e->status = SimStatus::SIM_CLIENT_CONNECTED;
  start_watchdog_locked();
  return address;
}

void NetworkMgr::sim_set_status(const std::string& sim_id, SimStatus status) {
  std::lock_guard lock(mutex_);
  Entry* e = find_locked(sim_id);
  if (!e) throw KeyError("NetworkMgr: unknown simulator id '" + sim_id + "'");
  if (e->status == SimStatus::SIM_STOPPED || e->status == SimStatus::SIM_FAILED) {
    // A late hand-back must not revive a simulator that is gone.
    logger()->debug("Ignoring status {} for {} ({})", sim_status_name(status), sim_id, sim_status_name(e->status));
    return;
  }
  e->status = status;
  // Clients destroyed since the last change are dropped here, so the list does not grow as a
  // simulator is reused.
  std::erase_if(e->clients, [](const auto& w) { return w.expired(); });
}

SimStatus NetworkMgr::sim_status(const std::string& sim_id) const {
  std::lock_guard lock(mutex_);
  const Entry* e = find_locked(sim_id);
  if (!e) throw KeyError("NetworkMgr: unknown simulator id '" + sim_id + "'");
  return e->status;
}

// Copies the pool under the lock, so the result is a snapshot that may be outdated at once. A
// child already released by stop_all shows pid -1, like a configured simulator.
std::vector<SimInfo> NetworkMgr::sims() const {
  std::lock_guard lock(mutex_);
  std::vector<SimInfo> out;
  for (const auto& e : entries_) out.push_back({e->sim_id, e->address, e->status, e->child ? e->child->pid() : -1});
  return out;
}

SimMgrResult NetworkMgr::call_sim_mgr(const std::string& operation, const List& args, const Dict& kwargs) {
  // Counts positional arguments only. It has to run before args is indexed, because the branches
  // below rely on the count.
  auto arity = [&](size_t lo, size_t hi) {
    if (args.size() < lo || args.size() > hi)
      throw ValueError("NetworkMgr: '" + operation + "' takes " + std::to_string(lo) +
                       (lo == hi ? "" : " to " + std::to_string(hi)) + " arguments, got " +
                       std::to_string(args.size()));
  };
  if (operation == "create") {
    arity(0, 0);
    return {Value(create()), nullptr};
  }
  if (operation == "create_with_client") {
    arity(0, 2);
    std::string protocol;
    Value env_init;
    if (!args.empty()) {
      if (!args[0].is_null() && !args[0].is_string())
        throw ValueError("NetworkMgr: 'create_with_client' takes the protocol as text");
      if (args[0].is_string()) protocol = args[0].as_string();
    }
    if (args.size() > 1) env_init = args[1];
    // Named arguments are applied after positional ones and win: ["grpc"] with {"protocol":
    // "inproc"} gives "inproc". A null positional protocol leaves the text empty, which selects
    // the configured one.
    for (const auto& [key, v] : kwargs) {
      if (key == "env_init") {
        env_init = v;
      } else if (key == "protocol" && v.is_string()) {
        protocol = v.as_string();
      } else {
        throw ValueError("NetworkMgr: 'create_with_client' has no argument '" + key + "'");
      }
    }
    // Checked after merging, so one test covers env_init from either source, before a simulator is
    // taken for it.
    if (!env_init.is_null() && !env_init.is_dict())
      throw TypeError("NetworkMgr: 'create_with_client' needs env_init as a dict, got " +
                      std::string(env_init.kind_name()));
    auto made = create_with_client(protocol, env_init);
    return {Value(made.sim_id), std::move(made.client)};
  }
  if (operation == "sim_get_address") {
    arity(1, 1);
    return {Value(sim_get_address(id_text(args[0], "sim_get_address"))), nullptr};
  }
  if (operation == "sim_restart") {
    arity(1, 1);
    return {Value(sim_restart(id_text(args[0], "sim_restart"))), nullptr};
  }
  if (operation == "sim_set_status") {
    arity(2, 2);
    const Value& s = args[1];
    SimStatus status;
    if (s.is_string()) {
      // A number is accepted as well as a name, but only from 0 up to that of SIM_FAILED; the
      // range is tested before the cast so that no larger number turns into a status.
      status = sim_status_from_name(s.as_string());
    } else if (s.is_int() && s.as_int() >= 0 && s.as_int() <= static_cast<int64_t>(SimStatus::SIM_FAILED)) {
      status = static_cast<SimStatus>(s.as_int());
    } else {
      throw ValueError("NetworkMgr: 'sim_set_status' needs a status name such as 'SIM_CLIENT_CONNECTED'");
    }
    sim_set_status(id_text(args[0], "sim_set_status"), status);
    return {};
  }
  throw ValueError("NetworkMgr: unknown simulator operation '" + operation +
                   "' (create, create_with_client, sim_get_address, sim_restart, sim_set_status)");
}

// The reference's own entry wins over the common remote_address, and an empty entry counts as
// none.
std::string NetworkMgr::remote_endpoint(const std::string& reference) const {
  if (auto it = config_.remote_endpoints.find(reference); it != config_.remote_endpoints.end() && !it->second.empty())
    return it->second;
  if (!config_.remote_address.empty()) return config_.remote_address;
  throw ValueError("NetworkMgr: no endpoint for the remote implementation '" + reference +
                   "' (set network.remote_endpoints['" + reference + "'] or network.remote_address)");
}

// One counter serves all kinds, so a teacher followed by a controller gives "teacher-1" and
// "controller-2". It is separate from the counter of simulator ids.
std::string NetworkMgr::new_remote_id(const char* kind) {
  std::lock_guard lock(mutex_);
  return std::string(kind) + "-" + std::to_string(next_remote_id_++);
}

namespace {

void check_remote_operation(const std::string& manager, const std::string& operation) {
  if (operation != "create_with_client")
    throw ValueError("NetworkMgr: unknown " + manager + " operation '" + operation + "' (create_with_client)");
}

// The factory passed as `make` decides the client type, so the three remote calls share one way of
// filling the options. The client is initialised before it is returned, and an error from that
// reaches the caller. No lock is held meanwhile.
template <typename Client>
std::shared_ptr<Client> connect_remote(const NetworkMgrConfig& config, const std::string& endpoint,
                                       const std::string& reference, const std::string& version,
                                       const std::string& client_id,
                                       std::shared_ptr<Client> (*make)(RemoteClientOptions)) {
  RemoteClientOptions o;
  o.run_id = config.run_id;
  o.sim_id = client_id;
  o.env_id = client_id;
  o.remote_url = reference;
  o.version = version.empty() ? "latest" : version;
  // For an in-process endpoint the address is left unset and the reference in remote_url says what
  // is wanted.
  if (endpoint == "inproc" || endpoint.rfind(sim::kInprocScheme, 0) == 0) {
    o.protocol = "inproc";
  } else {
    o.protocol = "grpc";
    o.address = endpoint;
  }
  auto client = make(std::move(o));
  client->init();
  return client;
}

}  // namespace

// The operation is checked before an id is drawn, so a wrong name uses up no number; a reference
// without an endpoint does. `env_init` serves twice, to find the endpoint and as the reference
// passed to the client. The controller and perceptor calls below follow the same steps.
RemoteClientPair<SkillTeacher> NetworkMgr::call_remote_skill_mgr(const std::string& operation,
                                                                 const std::string& env_init,
                                                                 const std::string& version) {
  check_remote_operation("remote skill", operation);
  const std::string id = new_remote_id("teacher");
  auto client = connect_remote(config_, remote_endpoint(env_init), env_init, version, id, &make_remote_teacher);
  return {id, std::move(client)};
}

RemoteClientPair<SkillController> NetworkMgr::call_remote_controller_mgr(const std::string& operation,
                                                                         const std::string& env_init,
                                                                         const std::string& version) {
  check_remote_operation("remote controller", operation);
  const std::string id = new_remote_id("controller");
  auto client = connect_remote(config_, remote_endpoint(env_init), env_init, version, id, &make_remote_controller);
  return {id, std::move(client)};
}

RemoteClientPair<Perceptor> NetworkMgr::call_remote_perceptor_mgr(const std::string& operation,
                                                                  const std::string& env_init,
                                                                  const std::string& version) {
  check_remote_operation("remote perceptor", operation);
  const std::string id = new_remote_id("perceptor");
  auto client = connect_remote(config_, remote_endpoint(env_init), env_init, version, id, &make_remote_perceptor);
  return {id, std::move(client)};
}

// Works in two phases: under the lock it takes clients and children out of the pool and sets the
// new statuses, then it closes and stops them without the lock. Slow shutdowns thus don't block
// other callers, and a second call finds nothing left to stop twice.
void NetworkMgr::stop_all() {
  std::vector<std::shared_ptr<sim::SimClient>> clients;
  std::vector<std::unique_ptr<ChildProcess>> children;
  {
    std::lock_guard lock(mutex_);
    for (auto& e : entries_) {
      for (auto& w : e->clients)
        if (auto c = w.lock()) clients.push_back(std::move(c));
      e->clients.clear();
      if (e->child) {
        // Moving the child out leaves the entry without one, so the watchdog skips it and does not
        // report the intended exit as a failure.
        children.push_back(std::move(e->child));
        e->status = SimStatus::SIM_STOPPED;
      } else if (e->status != SimStatus::SIM_STOPPED && e->status != SimStatus::SIM_FAILED) {
        // A configured address goes back to SIM_CREATED to be handed out again, while an entry
        // without a configured address ends as SIM_STOPPED.
        e->status = e->configured ? SimStatus::SIM_CREATED : SimStatus::SIM_STOPPED;
      }
    }
    // Shared sessions on one configured address need no entry of their
    // own once released; keep one free entry per address.
    std::vector<std::string> seen;
    // With sim-1 on A, sim-2 on B and sim-3 on A, sim-3 is erased, and later calls with that id
    // throw KeyError. Entries of started children stay, so their ids can still be asked for.
    std::erase_if(entries_, [&](const auto& e) {
      if (!e->configured) return false;
      if (std::find(seen.begin(), seen.end(), e->address) != seen.end()) return true;
      seen.push_back(e->address);
      return false;
    });
  }
  // Clients are closed while their children still run, so that they have a peer to say goodbye to.
  // An error from one is only logged, so the rest are still closed and the children still stopped.
  for (auto& c : clients) {
    try {
      c->close();
    } catch (const std::exception& e) {
      logger()->debug("Closing a simulator client failed: {}", e.what());
    }
  }
  for (auto& child : children) {
    const int code = child->stop();
    logger()->debug("Stopped simulator pid {} (exit code {})", child->pid(), code);
  }
}

// The caller must hold mutex_. It is called after each child start but creates one thread at most,
// and none once stop_watchdogs has run. A manager with configured addresses only never starts it.
void NetworkMgr::start_watchdog_locked() {
  if (watchdog_.joinable() || watchdogs_stopped_) return;
  watchdog_ = std::jthread([this](std::stop_token stop) { watchdog_loop(stop); });
}

// Scans the pool with the lock held and gives it up only while waiting. A dead child's object
// stays in its entry, because sim_restart needs it to recognise a simulator it may start again.
void NetworkMgr::watchdog_loop(std::stop_token stop) {
  const auto interval = std::chrono::milliseconds(static_cast<int64_t>(config_.watchdog_interval_s * 1000));
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    for (auto& e : entries_) {
      if (!e->child || e->status == SimStatus::SIM_STOPPED || e->status == SimStatus::SIM_FAILED) continue;
      if (!e->child->poll()) {
        e->status = SimStatus::SIM_FAILED;
        logger()->warn("Simulator {} at {} (pid {}) exited with code {}", e->sim_id, e->address,
                       e->child->pid(), e->child->exit_code().value_or(-1));
      }
    }
    // The predicate is always false, so the wait ends only when the interval has passed or a stop
    // is requested, not on a spurious wake-up. The stop token wakes it at once, so joining need
    // not wait out the interval.
    watchdog_cv_.wait_for(lock, stop, interval, [] { return false; });
  }
}

// The thread is moved out under the lock but joined after releasing it: the loop needs mutex_ to
// return from its wait, so joining with the lock held would deadlock. A second call finds no
// joinable thread and does nothing.
void NetworkMgr::stop_watchdogs() {
  std::jthread watchdog;
  {
    std::lock_guard lock(mutex_);
    watchdogs_stopped_ = true;
    watchdog = std::move(watchdog_);
  }
  if (watchdog.joinable()) {
    watchdog.request_stop();
    watchdog.join();
  }
}

}  // namespace zorvan_core::network
