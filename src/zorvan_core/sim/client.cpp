/*
 * Puts a uniform layer of checks and error labels over the transport hooks named do_*, and picks
 * the transport in make. A public operation first refuses a closed client, then runs its hook and
 * rethrows a failure with the address and operation in front. The action space stored by
 * action_space_info or action_space_sample is what step checks actions against; while it is null,
 * actions go through unchecked. Interrupt requests are kept apart, in one flag for the whole
 * process.
 */
#include "zorvan_core/sim/client.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "zorvan_core/pyfmt.h"

namespace zorvan_core::sim {
namespace {

// A day: longer waits are no deadline, and far longer ones overflow the clock.
constexpr double kMaxDeadlineS = 86400.0;

double read_deadline(const char* name, double fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  // strtod sets errno on overflow but never clears it, so an old error would make a good number
  // look bad.
  errno = 0;
  double v = std::strtod(text, &end);
  // The end checks reject text without a number and trailing text such as "5s"; isfinite rejects
  // "nan", which the comparisons would let through.
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v) || v <= 0 || v > kMaxDeadlineS)
    throw ValueError(std::string("setting ") + name + " must be a positive number of seconds up to " +
                     std::to_string(static_cast<int>(kMaxDeadlineS)) + ", got '" + text + "'");
  return v;
}

// FNV-1a over the identity, so unseeded samplers still repeat run to run.
uint64_t identity_seed(const ClientIdentity& id) {
  uint64_t h = 1469598103934665603ull;
  for (const std::string* s : {&id.run_id, &id.sim_id, &id.client_id, &id.address}) {
    for (unsigned char c : *s) h = (h ^ c) * 1099511628211ull;
    // Mixing in a byte after each field keeps the boundaries apart, so "ab" then "c" hashes
    // differently from "a" then "bc".
    h = (h ^ 0xff) * 1099511628211ull;
  }
  return h;
}

std::atomic<bool> g_calls_interrupted{false};

}  // namespace

// The flag stays set until clear_call_interrupt runs, so calls started after the interrupt see it
// too.
void interrupt_calls() noexcept { g_calls_interrupted.store(true); }
void clear_call_interrupt() noexcept { g_calls_interrupted.store(false); }
bool calls_interrupted() noexcept { return g_calls_interrupted.load(); }

ClientOptions ClientOptions::from_settings() {
  ClientOptions o;
  // The member's own default serves as the fallback, so an unset variable leaves it unchanged.
  o.call_deadline_s = read_deadline("ZORVAN_SIM_DEADLINE_S", o.call_deadline_s);
  o.step_deadline_s = read_deadline("ZORVAN_SIM_STEP_DEADLINE_S", o.step_deadline_s);
  if (const char* text = std::getenv("ZORVAN_SIM_MAX_REPLY_BYTES"); text && *text) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    // gRPC takes the limit as an int.
    if (errno != 0 || end == text || *end != '\0' || v <= 0 || v > std::numeric_limits<int>::max())
      throw ValueError(std::string("setting ZORVAN_SIM_MAX_REPLY_BYTES must be a positive number of bytes up to ") +
                       std::to_string(std::numeric_limits<int>::max()) + ", got '" + text + "'");
    o.max_reply_bytes = v;
  }
  return o;
}

SimClient::SimClient(ClientIdentity id, uint64_t sample_seed)
    : id_(std::move(id)), sample_rng_(sample_seed) {}

// Call this only inside a catch block: it passes on just a prefix, and the exception being handled
// is the one rethrown.
void SimClient::rethrow_named(const char* operation) const {
  rethrow_prefixed("Simulator at " + id_.address + ": " + operation + " failed: ");
}

void SimClient::check_open(const char* operation) const {
  // The message already carries the full prefix, so operations call this before their try block;
  // inside it, rethrow_named would add a second one.
  if (closed_)
    throw IOError("Simulator at " + id_.address + ": " + operation + " failed: the client is closed");
}

SpacePtr SimClient::sensor_space_info() {
  check_open("SensorSpaceInfo");
  try {
    // Asks the hook on every call. If that throws, the assignment never happens and the earlier
    // space stays in place.
    sensor_space_ = do_sensor_space_info();
  } catch (...) {
    rethrow_named("SensorSpaceInfo");
  }
  return sensor_space_;
}

SpacePtr SimClient::action_space_info() {
  check_open("ActionSpaceInfo");
  try {
    action_space_ = do_action_space_info();
  } catch (...) {
    rethrow_named("ActionSpaceInfo");
  }
  return action_space_;
}

ResetResult SimClient::reset() { return reset(ResetOptions{}); }

ResetResult SimClient::reset(const ResetOptions& options) {
  check_open("Reset");
  try {
    return do_reset(options);
  } catch (...) {
    rethrow_named("Reset");
  }
}

StepResult SimClient::step(const Value& action) {
  check_open("Step");
  try {
    // An action already in the space is sent as it is; conversion is tried only for one that is
    // not.
    if (action_space_ && !action_space_->contains(action)) {
      Value coerced;
      try {
        coerced = action_space_->convert_sample(action);
      } catch (const Error&) {
        // Null marks a failed conversion, so the caller gets the message naming the action and the
        // space instead of the conversion's own error.
        coerced = Value();
      }
      // Conversion alone does not prove membership, so the converted action is tested again before
      // it is sent.
      if (coerced.is_null() || !action_space_->contains(coerced))
        throw ValueError("action " + py_repr(action) + " is not in " + action_space_->to_string());
      return do_step(coerced);
    }
    return do_step(action);
  } catch (...) {
    rethrow_named("Step");
  }
}

Value SimClient::action_space_sample() {
  check_open("ActionSpaceSample");
  try {
    // Calls the hook directly so that a failure is labelled ActionSpaceSample once, not wrapped by
    // action_space_info first. The stored space also turns on the check in later steps.
    if (!action_space_) action_space_ = do_action_space_info();
    return action_space_->sample(sample_rng_);
  } catch (...) {
    rethrow_named("ActionSpaceSample");
  }
}

Value SimClient::set_scenario(const Value& scenario) {
  check_open("SetScenario");
  try {
    return do_set_scenario(scenario);
  } catch (...) {
    rethrow_named("SetScenario");
  }
}

void SimClient::set_render_mode(const std::string& render_mode) {
  check_open("SetRenderMode");
  try {
    do_set_render_mode(render_mode);
  } catch (...) {
    rethrow_named("SetRenderMode");
  }
}

Value SimClient::do_render() {
  std::optional<NdArray> frame = do_get_render();
  // No frame becomes a null Value, which render returns as a normal result, not an error.
  return frame ? Value(std::move(*frame)) : Value();
}

Value SimClient::render() {
  check_open("GetRender");
  try {
    return do_render();
  } catch (...) {
    rethrow_named("GetRender");
  }
}

std::optional<NdArray> SimClient::get_render() {
  check_open("GetRender");
  try {
    return do_get_render();
  } catch (...) {
    rethrow_named("GetRender");
  }
}

void SimClient::close() {
  if (closed_) return;
  // Set before the hook runs, so a close that throws still leaves the client closed and a second
  // close does nothing.
  closed_ = true;
  try {
    do_close();
  } catch (...) {
    rethrow_named("Close");
  }
}

std::string inproc_name(const std::string& address) {
  const std::string scheme = kInprocScheme;
  if (address.compare(0, scheme.size(), scheme) != 0 || address.size() == scheme.size())
    throw ValueError("'" + address + "' is no inproc address (expected inproc://NAME)");
  return address.substr(scheme.size());
}

std::shared_ptr<SimClient> make(const std::string& run_id, const std::string& sim_id,
                                const std::string& client_id, const std::string& address,
                                const Value& env_init, const std::string& protocol) {
  // The settings are read for either protocol, so a malformed one throws here even for an inproc
  // address.
  return make(run_id, sim_id, client_id, address, env_init, protocol, ClientOptions::from_settings());
}

std::shared_ptr<SimClient> make(const std::string& run_id, const std::string& sim_id,
                                const std::string& client_id, const std::string& address,
                                const Value& env_init, const std::string& protocol,
                                const ClientOptions& options) {
  if (address.empty()) throw ValueError("Simulator at '': Make failed: no address given");
  if (!env_init.is_null() && !env_init.is_dict())
    throw TypeError("Simulator at " + address + ": Make failed: env_init must be a dict, got " +
                    std::string(env_init.kind_name()));
  const bool inproc_address = address.rfind(kInprocScheme, 0) == 0;
  std::string proto = protocol;
  // An empty protocol follows the address. The identity built next records this resolved name, not
  // the empty argument.
  if (proto.empty()) proto = inproc_address ? "inproc" : kDefaultProtocol;
  ClientIdentity id{run_id, sim_id, client_id, address, proto};
  if (proto == "inproc") {
    if (!inproc_address)
      throw ValueError("Simulator at " + address +
                       ": Make failed: protocol 'inproc' needs an address of the form inproc://NAME");
    // The options are not handed on here; deadlines and the reply limit go to the gRPC client
    // only.
    return make_inproc_client(std::move(id), env_init);
  }
  if (proto == "grpc") {
    if (inproc_address)
      throw ValueError("Simulator at " + address +
                       ": Make failed: an inproc:// address needs protocol 'inproc', not 'grpc'");
    return make_grpc_client(std::move(id), env_init, options);
  }
  // Names are compared exactly, so "GRPC" ends up here.
  throw ValueError("Simulator at " + address + ": Make failed: unknown protocol '" + proto +
                   "' (use 'grpc' or 'inproc')");
}

namespace detail {
uint64_t sample_seed_for(const ClientIdentity& id, const Value& env_init) {
  // An integer seed is used directly, with negatives wrapping: -1 becomes 18446744073709551615. A
  // seed of another kind is ignored and the identity hash is used.
  if (const Value* seed = env_init.find("seed"); seed && seed->is_int())
    return static_cast<uint64_t>(seed->as_int());
  return identity_seed(id);
}
}  // namespace detail

}  // namespace zorvan_core::sim
