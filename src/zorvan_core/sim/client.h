// Simulator client: what environments, evaluation and the network manager
// use to drive one simulator session, whatever the protocol.
//
//   auto client = make(run_id, sim_id, client_id, "127.0.0.1:5001", env_init, "grpc");
//   auto [sensors, info] = client->reset();
//   auto r = client->step(action);   // sensors, reward, terminated, truncated, info
//
// Protocols: "grpc" (the default; service zorvan.sim.Simulator) and "inproc"
// (a simulator compiled into this binary, address "inproc://NAME"). Every
// failure is thrown with the address and the operation in its message,
// "Simulator at 127.0.0.1:5001: Step failed: ...", keeping the error's kind:
// TimeoutError past a deadline, IOError for an unreachable or dead simulator,
// ValueError for a reply or sample that does not fit, KeyError for a session
// the simulator does not know. Every gRPC call has a deadline
// (ZORVAN_SIM_DEADLINE_S, default 30 s; steps, frames and render modes
// ZORVAN_SIM_STEP_DEADLINE_S, default 10 s), so no call hangs, and an
// interrupt (interrupt_calls) cancels the calls in flight.
//
// A client belongs to one thread at a time (an environment runner); hand it
// over between threads only with external synchronisation.
#pragma once

#include <memory>
#include <optional>
#include <random>
#include <string>

#include "zorvan_core/sim/simulator.h"
#include "zorvan_core/spaces.h"
#include "zorvan_core/value.h"

namespace zorvan_core::sim {

inline constexpr const char* kDefaultProtocol = "grpc";
inline constexpr const char* kInprocScheme = "inproc://";

struct ClientOptions {
  double call_deadline_s = 30.0;  // make, spaces, reset, scenario, close
  double step_deadline_s = 10.0;  // step, render mode, frames
  // Replies larger than this are refused (ValueError naming the simulator,
  // the reply's size, the limit and the setting) instead of being read into
  // memory. 32 MiB holds the largest honest reply, a 4K RGBA frame
  // (3840 x 2160 x 4 bytes), with room to spare.
  int64_t max_reply_bytes = 32ll << 20;
  // Reads ZORVAN_SIM_DEADLINE_S, ZORVAN_SIM_STEP_DEADLINE_S (each above 0,
  // up to 86400 s) and ZORVAN_SIM_MAX_REPLY_BYTES (1 to 2^31 - 1); throws
  // ValueError naming the setting when one is outside its range.
  static ClientOptions from_settings();
};

struct ClientIdentity {
  std::string run_id;
  std::string sim_id;
  std::string client_id;
  std::string address;
  std::string protocol;
};

class SimClient {
 public:
  virtual ~SimClient() = default;
  SimClient(const SimClient&) = delete;
  SimClient& operator=(const SimClient&) = delete;

  const std::string& run_id() const { return id_.run_id; }
  const std::string& sim_id() const { return id_.sim_id; }
  const std::string& client_id() const { return id_.client_id; }
  const std::string& address() const { return id_.address; }
  const std::string& protocol() const { return id_.protocol; }
  // The simulator's description ({"id": ..., "max_episode_steps": ...}).
  const Value& spec() const { return spec_; }
  bool closed() const { return closed_; }

  // Ask the simulator for its spaces (and refresh the cached ones).
  SpacePtr sensor_space_info();
  SpacePtr action_space_info();
  // The spaces as last reported, without a round trip.
  const SpacePtr& sensor_space() const { return sensor_space_; }
  const SpacePtr& action_space() const { return action_space_; }

  ResetResult reset();
  ResetResult reset(const ResetOptions& options);
  // The action must belong to the action space (near-misses such as 1.0
  // for Discrete are coerced first); anything else throws ValueError before
  // the simulator sees it.
  StepResult step(const Value& action);
  // A random member of the action space (seeded from env_init "seed", else
  // from the client's identity, so runs repeat).
  Value action_space_sample();
  Value set_scenario(const Value& scenario);
  void set_render_mode(const std::string& render_mode);
  std::optional<NdArray> get_render();
  // The current render whatever its kind: an image (NdArray), a text, or
  // null when the simulator has nothing to show.
  Value render();
  // Ends the session. Idempotent: a second close does nothing. The client
  // counts as closed even when the simulator could not be told.
  void close();

 protected:
  explicit SimClient(ClientIdentity id, uint64_t sample_seed);

  // Protocol hooks, called by the operations above, which add the address
  // and operation to any error they throw.
  virtual SpacePtr do_sensor_space_info() = 0;
  virtual SpacePtr do_action_space_info() = 0;
  virtual ResetResult do_reset(const ResetOptions& options) = 0;
  virtual StepResult do_step(const Value& action) = 0;
  virtual Value do_set_scenario(const Value& scenario) = 0;
  virtual void do_set_render_mode(const std::string& render_mode) = 0;
  virtual std::optional<NdArray> do_get_render() = 0;
  // A frame when there is one, else a text render, else null.
  virtual Value do_render();
  virtual void do_close() = 0;

  // Rethrows the exception in flight as the same kind of error with
  // "Simulator at ADDRESS: OPERATION failed: " in front.
  [[noreturn]] void rethrow_named(const char* operation) const;
  void check_open(const char* operation) const;

  ClientIdentity id_;
  Value spec_;
  SpacePtr sensor_space_;
  SpacePtr action_space_;

 private:
  std::mt19937_64 sample_rng_;
  bool closed_ = false;
};

// Interrupting every simulator call of the process: once interrupt_calls()
// has been called, a call over the network that is in flight is cancelled
// within 50 ms and every later one fails at once, with an Error whose text
// begins "interrupted", so that a stopping run is not held by a simulator
// that is slow to answer (closing a session still waits up to a second).
// interrupt_calls is async-signal-safe (one atomic store);
// clear_call_interrupt lets calls run again. In-process simulators are not
// interrupted.
void interrupt_calls() noexcept;
void clear_call_interrupt() noexcept;
bool calls_interrupted() noexcept;

// Connects a client to the simulator at `address` and opens its session
// (the simulator is made with `env_init`, null or a dict). `protocol` ""
// picks by address: "inproc://NAME" is "inproc", anything else "grpc".
std::shared_ptr<SimClient> make(const std::string& run_id, const std::string& sim_id,
                                const std::string& client_id, const std::string& address,
                                const Value& env_init = Value(),
                                const std::string& protocol = kDefaultProtocol);
std::shared_ptr<SimClient> make(const std::string& run_id, const std::string& sim_id,
                                const std::string& client_id, const std::string& address,
                                const Value& env_init, const std::string& protocol,
                                const ClientOptions& options);

// Protocol factories behind `make` (tests and the network manager may call
// them directly).
std::shared_ptr<SimClient> make_inproc_client(ClientIdentity id, const Value& env_init);
std::shared_ptr<SimClient> make_grpc_client(ClientIdentity id, const Value& env_init,
                                            const ClientOptions& options);

// The simulator name of an "inproc://NAME" address; throws ValueError when
// the address has another form.
std::string inproc_name(const std::string& address);

}  // namespace zorvan_core::sim
