/*
 * Lets a processor drive a teacher, controller or perceptor through one interface, whether it runs
 * in this process or behind gRPC. Constructors only check options and build an unopened session;
 * init then either makes a local object or opens a remote session. From there an operation goes to
 * the local object if there is one; otherwise its arguments are packed as a list and sent under
 * the session id, and the JSON result is unpacked and checked. Both paths run through the same
 * error wrapper, so failures read alike. Destroying the client closes the remote session.
 */
#include "zorvan_core/network/remote_clients.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <map>

#include "zorvan/remote.grpc.pb.h"
#include "zorvan_core/settings.h"
#include "zorvan_core/sim/grpc_status.h"
#include "zorvan_core/sim/wire.h"

namespace zorvan_core::network {

namespace pb = ::zorvan::remote;

namespace detail {

// The gRPC half of a client: the stub, the session and one entry per
// operation name, each calling its rpc with a deadline. Errors carry the
// service, address and operation.
class RemoteSession {
 public:
  using Rpc = std::function<grpc::Status(grpc::ClientContext*, const pb::CallRequest&, pb::CallReply*)>;
  using CreateRpc = std::function<grpc::Status(grpc::ClientContext*, const pb::CreateRequest&, pb::CreateReply*)>;
  using CloseRpc = std::function<grpc::Status(grpc::ClientContext*, const pb::SessionRequest&, pb::Empty*)>;

  RemoteSession(std::string what, const RemoteClientOptions& o)
      : what_(std::move(what)), options_(o) {}

  // session_ stays empty for inproc clients and after a failed Create, so Close is sent only for a
  // session the service really opened. The returned status is ignored, since a destructor cannot
  // usefully report it.
  ~RemoteSession() {
    if (session_.empty() || !close_) return;
    // Free the service's session; never wait long for a dead peer.
    pb::SessionRequest req;
    req.set_session(session_);
    pb::Empty rep;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
    close_(&ctx, req, &rep);
  }

  // Builds the text put before an error message. For inproc the address is left out, giving for
  // example "Remote teacher 'cartpole.BalanceTeacher' at inproc: Reset failed: ".
  std::string prefix(const char* op) const {
    return what_ + " '" + options_.remote_url + "' at " +
           (options_.protocol == "inproc" ? std::string("inproc") : options_.address) + ": " + op + " failed: ";
  }

  // Must be called while an exception is being handled, since only the prefix is passed on and the
  // error itself comes from the current handler.
  [[noreturn]] void rethrow(const char* op) const { rethrow_prefixed(prefix(op)); }

  // Runs `fn`, naming the operation in any error it throws.
  template <typename Fn>
  auto named(const char* op, Fn&& fn) const {
    try {
      return fn();
    } catch (...) {
      rethrow(op);
    }
  }

  // Makes the stub, fills the operation table and asks the service for a session. methods pairs
  // each operation name with the stub's member function; the names must match those later given to
  // call. session_ is set only after Create succeeded, so after a failed Create the client still
  // counts as unopened and init can be tried again.
  template <typename Service>
  void open(const std::vector<std::pair<std::string,
                                        grpc::Status (Service::Stub::*)(grpc::ClientContext*, const pb::CallRequest&,
                                                                        pb::CallReply*)>>& methods) {
    named("Create", [&] {
      // An explicit positive option wins over the setting. The setting's range admits 0, which the
      // next check turns into an error, because a zero deadline would expire before a call could
      // finish.
      deadline_s_ = options_.deadline_s > 0 ? options_.deadline_s
                                            : settings::get_double_in("ZORVAN_REMOTE_DEADLINE_S", 10.0, 0.0, 86400.0);
      if (deadline_s_ <= 0) throw ValueError("setting ZORVAN_REMOTE_DEADLINE_S must be a positive number of seconds");
      grpc::ChannelArguments args;
      // 64 MiB, or 67108864 bytes, each way; gRPC's default would refuse received messages above 4
      // MB.
      args.SetMaxReceiveMessageSize(64 * 1024 * 1024);
      args.SetMaxSendMessageSize(64 * 1024 * 1024);
      // Creating the channel does not wait for a connection, so an unreachable service shows up as
      // a failed Create below.
      std::shared_ptr<typename Service::Stub> stub =
          Service::NewStub(grpc::CreateCustomChannel(options_.address, grpc::InsecureChannelCredentials(), args));
      // Each entry holds its own shared_ptr to the stub, so the stub lives as long as the entries
      // or close_ need it. m is a pointer to member and is applied to the stub at call time.
      for (const auto& [name, m] : methods)
        rpcs_[name] = [stub, m](grpc::ClientContext* c, const pb::CallRequest& q, pb::CallReply* r) {
          return (stub.get()->*m)(c, q, r);
        };
      pb::CreateRequest req;
      req.set_reference(options_.remote_url);
      req.set_env_init_json(sim::wire_dumps(options_.env_init));
      req.set_version(options_.version);
      req.set_run_id(options_.run_id);
      req.set_client_id(options_.env_id.empty() ? options_.sim_id : options_.env_id);
      pb::CreateReply rep;
      grpc::ClientContext ctx;
      set_deadline(ctx);
      grpc::Status st = stub->Create(&ctx, req, &rep);
      if (!st.ok()) sim::detail::throw_grpc_status(st, deadline_s_);
      // An empty id could not be told from an unopened session, since opened() and the destructor
      // test session_ for emptiness.
      if (rep.session().empty()) throw ValueError("the service opened no session");
      session_ = rep.session();
      name_ = rep.name();
      close_ = [stub](grpc::ClientContext* c, const pb::SessionRequest& q, pb::Empty* r) { return stub->Close(c, q, r); };
      return 0;
    });
  }

  // Sends one operation and returns its parsed result. The order of args is the contract with the
  // service, which reads them by position.
  Value call(const char* op, List args) const {
    return named(op, [&] {
      // This check also serves inproc clients before init: they have no local object yet, so their
      // operations fall through to call and end here.
      if (session_.empty()) throw NotInitialized("the client is not initialised (call init first)");
      pb::CallRequest req;
      req.set_session(session_);
      sim::wire_dump_to(*req.mutable_args_json(), Value(std::move(args)));
      pb::CallReply rep;
      grpc::ClientContext ctx;
      set_deadline(ctx);
      // at() throws for a name that was not passed to open, so a new operation needs an entry in
      // init as well as its method.
      grpc::Status st = rpcs_.at(op)(&ctx, req, &rep);
      if (!st.ok()) sim::detail::throw_grpc_status(st, deadline_s_);
      try {
        return sim::wire_loads(rep.result_json());
      } catch (const Error& e) {
        // The extra text separates a bad reply from an error reported by the service; named then
        // adds the operation in front.
        throw ValueError(std::string("reply does not parse: ") + e.what());
      }
    });
  }

  bool opened() const { return !session_.empty(); }
  const std::string& name() const { return name_; }

 private:
  // gRPC takes an absolute point in time, so this must run just before each call. Counting in
  // microseconds keeps fractions: 0.25 s becomes 250000, where whole seconds would give 0.
  void set_deadline(grpc::ClientContext& ctx) const {
    ctx.set_deadline(std::chrono::system_clock::now() +
                     std::chrono::microseconds(static_cast<int64_t>(deadline_s_ * 1e6)));
  }

  std::string what_;
  RemoteClientOptions options_;
  double deadline_s_ = 10.0;
  std::map<std::string, Rpc, std::less<>> rpcs_;
  std::string session_;
  std::string name_;
  CloseRpc close_;
};

}  // namespace detail

namespace {

// The reference is tested first because the later messages quote it. A null env_init is accepted
// and passed on as it is.
void check_options(const RemoteClientOptions& o, const char* what) {
  if (o.remote_url.empty()) throw ValueError(std::string(what) + ": no implementation reference (remote_url) given");
  if (o.protocol != "grpc" && o.protocol != "inproc")
    throw ValueError(std::string(what) + " '" + o.remote_url + "': unknown protocol '" + o.protocol +
                     "' (use 'grpc' or 'inproc')");
  if (o.protocol == "grpc" && o.address.empty())
    throw ValueError(std::string(what) + " '" + o.remote_url + "': no address given");
  if (!o.env_init.is_null() && !o.env_init.is_dict())
    throw TypeError(std::string(what) + " '" + o.remote_url + "': env_init must be a dict");
}

std::vector<std::string> strings_of(const Value& v) {
  if (!v.is_sequence()) throw ValueError("expected a list of names, got " + std::string(v.kind_name()));
  std::vector<std::string> out;
  for (const auto& item : v.items()) out.push_back(item.as_string());
  return out;
}

// Only a real boolean is accepted, so a numeric reply raises an error instead of counting as true
// or false.
bool bool_of(const Value& v) {
  if (!v.is_bool()) throw ValueError("expected true or false, got " + std::string(v.kind_name()));
  return v.as_bool();
}

double number_of(const Value& v) {
  if (!v.is_number()) throw ValueError("expected a number, got " + std::string(v.kind_name()));
  return v.as_double();
}

}  // namespace

// ---- teacher

RemoteTeacherClient::RemoteTeacherClient(RemoteClientOptions options) : options_(std::move(options)) {
  // Bad options throw here, before a session object exists; the session then copies the member,
  // not the moved-from parameter.
  check_options(options_, "Remote teacher");
  session_ = std::make_unique<detail::RemoteSession>("Remote teacher", options_);
}
// Defined here because the header only declares RemoteSession, and unique_ptr needs the complete
// type to delete it.
RemoteTeacherClient::~RemoteTeacherClient() = default;

// Repeated calls do nothing once a local object or a session exists; opening twice would replace
// the first session id and leave that session unclosed.
void RemoteTeacherClient::init() {
  if (initialized()) return;
  if (options_.protocol == "inproc") {
    // The making runs under the name Create, so a failing constructor reads like a failed remote
    // Create.
    local_ = session_->named("Create", [&] { return make_teacher(options_.remote_url, options_.env_init); });
    return;
  }
  using S = pb::Teacher::Stub;
  session_->open<pb::Teacher>({{"Reset", &S::Reset},
                               {"TransformSensors", &S::TransformSensors},
                               {"FilteredSensorSpace", &S::FilteredSensorSpace},
                               {"TransformAction", &S::TransformAction},
                               {"ComputeActionMask", &S::ComputeActionMask},
                               {"ComputeReward", &S::ComputeReward},
                               {"ComputeIndividualRewards", &S::ComputeIndividualRewards},
                               {"ComputeSuccessCriteria", &S::ComputeSuccessCriteria},
                               {"ComputeTermination", &S::ComputeTermination}});
}

// At most one of the two holds: the inproc branch of init never opens the session, and the gRPC
// branch never sets local_.
bool RemoteTeacherClient::initialized() const { return local_ != nullptr || session_->opened(); }

// Works before init too: the session has no name yet then, so the reference is returned.
std::string RemoteTeacherClient::get_name() const {
  if (local_) return local_->get_name();
  return session_->name().empty() ? options_.remote_url : session_->name();
}

void RemoteTeacherClient::reset() {
  if (local_) return session_->named("Reset", [&] { local_->reset(); });
  session_->call("Reset", {});
}

// The local branch goes through named as well, so an exception from the implementation carries the
// same kind of prefix as a remote failure.
Value RemoteTeacherClient::transform_sensors(const Value& sensors, const Value& action) {
  if (local_) return session_->named("TransformSensors", [&] { return local_->transform_sensors(sensors, action); });
  return session_->call("TransformSensors", {sensors, action});
}

std::vector<std::string> RemoteTeacherClient::filtered_sensor_space() {
  if (local_) return session_->named("FilteredSensorSpace", [&] { return local_->filtered_sensor_space(); });
  Value v = session_->call("FilteredSensorSpace", {});
  // The wrapper inside call has already ended, so the conversion gets its own and a wrongly typed
  // reply still names the operation.
  return session_->named("FilteredSensorSpace", [&] { return strings_of(v); });
}

Value RemoteTeacherClient::transform_action(const Value& obs, const Value& action) {
  if (local_) return session_->named("TransformAction", [&] { return local_->transform_action(obs, action); });
  return session_->call("TransformAction", {obs, action});
}

Value RemoteTeacherClient::compute_action_mask(const Value& obs, const Value& previous_action) {
  if (local_)
    return session_->named("ComputeActionMask", [&] { return local_->compute_action_mask(obs, previous_action); });
  return session_->call("ComputeActionMask", {obs, previous_action});
}

double RemoteTeacherClient::compute_reward(const Value& obs, const Value& action, double sim_reward) {
  if (local_) return session_->named("ComputeReward", [&] { return local_->compute_reward(obs, action, sim_reward); });
  Value v = session_->call("ComputeReward", {obs, action, sim_reward});
  return session_->named("ComputeReward", [&] { return number_of(v); });
}

// The remote reply is a two-element list, for example [1.5, {"a": 1.0, "b": 0.5}]; the total is
// taken as sent and not compared with the members.
std::pair<double, Dict> RemoteTeacherClient::compute_individual_rewards(const Value& obs, const Value& action,
                                                                        double sim_reward) {
  if (local_)
    return session_->named("ComputeIndividualRewards",
                           [&] { return local_->compute_individual_rewards(obs, action, sim_reward); });
  Value v = session_->call("ComputeIndividualRewards", {obs, action, sim_reward});
  return session_->named("ComputeIndividualRewards", [&] {
    // The size test must come before items()[1], which would otherwise read past a shorter list.
    if (!v.is_sequence() || v.size() != 2 || !v.items()[1].is_dict())
      throw ValueError("expected [total, {member: reward}]");
    return std::pair<double, Dict>(number_of(v.items()[0]), v.items()[1].as_dict());
  });
}

bool RemoteTeacherClient::compute_success_criteria(const Value& obs, const Value& action) {
  if (local_) return session_->named("ComputeSuccessCriteria", [&] { return local_->compute_success_criteria(obs, action); });
  Value v = session_->call("ComputeSuccessCriteria", {obs, action});
  return session_->named("ComputeSuccessCriteria", [&] { return bool_of(v); });
}

bool RemoteTeacherClient::compute_termination(const Value& obs, const Value& action) {
  if (local_) return session_->named("ComputeTermination", [&] { return local_->compute_termination(obs, action); });
  Value v = session_->call("ComputeTermination", {obs, action});
  return session_->named("ComputeTermination", [&] { return bool_of(v); });
}

// ---- controller

RemoteControllerClient::RemoteControllerClient(RemoteClientOptions options) : options_(std::move(options)) {
  check_options(options_, "Remote controller");
  session_ = std::make_unique<detail::RemoteSession>("Remote controller", options_);
}
RemoteControllerClient::~RemoteControllerClient() = default;

void RemoteControllerClient::init() {
  if (initialized()) return;
  if (options_.protocol == "inproc") {
    local_ = session_->named("Create", [&] { return make_controller(options_.remote_url, options_.env_init); });
    return;
  }
  using S = pb::Controller::Stub;
  session_->open<pb::Controller>({{"Reset", &S::Reset},
                                  {"TransformSensors", &S::TransformSensors},
                                  {"FilteredSensorSpace", &S::FilteredSensorSpace},
                                  {"ComputeAction", &S::ComputeAction},
                                  {"ComputeSuccessCriteria", &S::ComputeSuccessCriteria},
                                  {"ComputeTermination", &S::ComputeTermination}});
}

bool RemoteControllerClient::initialized() const { return local_ != nullptr || session_->opened(); }

std::string RemoteControllerClient::get_name() const {
  if (local_) return local_->get_name();
  return session_->name().empty() ? options_.remote_url : session_->name();
}

void RemoteControllerClient::reset() {
  if (local_) return session_->named("Reset", [&] { local_->reset(); });
  session_->call("Reset", {});
}

// Unlike the teacher's version this sends one argument, which is the count the controller service
// checks for.
Value RemoteControllerClient::transform_sensors(const Value& sensors) {
  if (local_) return session_->named("TransformSensors", [&] { return local_->transform_sensors(sensors); });
  return session_->call("TransformSensors", {sensors});
}

std::vector<std::string> RemoteControllerClient::filtered_sensor_space() {
  if (local_) return session_->named("FilteredSensorSpace", [&] { return local_->filtered_sensor_space(); });
  Value v = session_->call("FilteredSensorSpace", {});
  return session_->named("FilteredSensorSpace", [&] { return strings_of(v); });
}

Value RemoteControllerClient::compute_action(const Value& obs, const Value& action) {
  if (local_) return session_->named("ComputeAction", [&] { return local_->compute_action(obs, action); });
  return session_->call("ComputeAction", {obs, action});
}

bool RemoteControllerClient::compute_success_criteria(const Value& obs, const Value& action) {
  if (local_) return session_->named("ComputeSuccessCriteria", [&] { return local_->compute_success_criteria(obs, action); });
  Value v = session_->call("ComputeSuccessCriteria", {obs, action});
  return session_->named("ComputeSuccessCriteria", [&] { return bool_of(v); });
}

bool RemoteControllerClient::compute_termination(const Value& obs, const Value& action) {
  if (local_) return session_->named("ComputeTermination", [&] { return local_->compute_termination(obs, action); });
  Value v = session_->call("ComputeTermination", {obs, action});
  return session_->named("ComputeTermination", [&] { return bool_of(v); });
}

// ---- perceptor

RemotePerceptorClient::RemotePerceptorClient(RemoteClientOptions options) : options_(std::move(options)) {
  check_options(options_, "Remote perceptor");
  session_ = std::make_unique<detail::RemoteSession>("Remote perceptor", options_);
}
RemotePerceptorClient::~RemotePerceptorClient() = default;

void RemotePerceptorClient::init() {
  if (initialized()) return;
  if (options_.protocol == "inproc") {
    local_ = session_->named("Create", [&] { return make_perceptor(options_.remote_url, options_.env_init); });
    return;
  }
  using S = pb::Perceptor::Stub;
  session_->open<pb::Perceptor>({{"Reset", &S::Reset}, {"Perceive", &S::Perceive}, {"SensorSpace", &S::SensorSpace}});
}

bool RemotePerceptorClient::initialized() const { return local_ != nullptr || session_->opened(); }

std::string RemotePerceptorClient::get_name() const {
  if (local_) return local_->get_name();
  return session_->name().empty() ? options_.remote_url : session_->name();
}

void RemotePerceptorClient::reset() {
  if (local_) return session_->named("Reset", [&] { local_->reset(); });
  session_->call("Reset", {});
}

Value RemotePerceptorClient::perceive(const Value& sim_sensors) {
  if (local_) return session_->named("Perceive", [&] { return local_->perceive(sim_sensors); });
  return session_->call("Perceive", {sim_sensors});
}

// A null space is sent as a null value, which the service turns back into a null pointer;
// otherwise the space travels in its to_value form. The reply is rebuilt by space_from_value
// inside named, so an error thrown there is reported under SensorSpace.
SpacePtr RemotePerceptorClient::sensor_space(const SpacePtr& sim_sensor_space) {
  if (local_) return session_->named("SensorSpace", [&] { return local_->sensor_space(sim_sensor_space); });
  Value v = session_->call("SensorSpace", {sim_sensor_space ? sim_sensor_space->to_value() : Value()});
  return session_->named("SensorSpace", [&] { return space_from_value(v); });
}

// ---- factories

std::shared_ptr<RemoteTeacherClient> make_remote_teacher(RemoteClientOptions options) {
  return std::make_shared<RemoteTeacherClient>(std::move(options));
}
std::shared_ptr<RemoteControllerClient> make_remote_controller(RemoteClientOptions options) {
  return std::make_shared<RemoteControllerClient>(std::move(options));
}
std::shared_ptr<RemotePerceptorClient> make_remote_perceptor(RemoteClientOptions options) {
  return std::make_shared<RemotePerceptorClient>(std::move(options));
}

}  // namespace zorvan_core::network
