// Protocol "grpc": a client of the zorvan.sim.Simulator service. Every call
// carries a deadline; a status other than OK becomes an error of the kind
// that matches its code.
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "zorvan/sim.grpc.pb.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_core/sim/detail.h"
#include "zorvan_core/sim/grpc_status.h"
#include "zorvan_core/sim/wire.h"

namespace zorvan_core::sim {
namespace {

namespace pb = ::zorvan::sim;

// Bounds how late a waiting call notices an interrupt. A finished call wakes its waiter through
// the condition variable, so this adds nothing to the latency of a step.
constexpr auto kInterruptPoll = std::chrono::milliseconds(50);
// The public contract promises a text that begins with "interrupted"; keep that prefix, since the
// kind is plain Error and only the text sets it apart.
constexpr const char* kInterruptedText = "interrupted: the call was cancelled";

std::string grpc_target(const std::string& address) {
  const std::string scheme = "grpc://";
  if (address.compare(0, scheme.size(), scheme) == 0) return address.substr(scheme.size());
  return address;
}

Value parse_payload(const std::string& text, const char* what) {
  try {
    return wire_loads(text);
  } catch (const Error& e) {
    throw ValueError(std::string("reply does not parse (") + what + "): " + e.what());
  }
}

SpacePtr parse_space(const std::string& text, const char* what) {
  // Parsed outside the try, so bad text is reported once, as "reply does not parse (sensor space):
  // ...", while readable text that describes no space gives "the sensor space does not parse:
  // ...".
  Value form = parse_payload(text, what);
  try {
    return space_from_value(form);
  } catch (const Error& e) {
    throw ValueError(std::string("the ") + what + " does not parse: " + e.what());
  }
}

Value parse_info(const std::string& text) {
  Value info = parse_payload(text, "info");
  // Callers can rely on a dict: null becomes an empty one, and a list or number is refused here
  // instead of failing later at a lookup.
  if (info.is_null()) return Value(Dict());
  if (!info.is_dict()) throw ValueError("info must be a dict, got " + std::string(info.kind_name()));
  return info;
}

// One session at a simulator service. Make yields the session id, and each later request carries
// it. The hooks encode, go through call() and decode; the base class adds the address and
// operation to their errors, while the constructor does that itself.
class GrpcClient final : public SimClient {
 public:
  GrpcClient(ClientIdentity id, uint64_t seed, const Value& env_init, const ClientOptions& options)
      : SimClient(std::move(id), seed), options_(options) {
    try {
      grpc::ChannelArguments args;
      // The cast keeps the value as long as the limit is at most 2^31 - 1, the ceiling documented
      // for from_settings. A larger reply fails with RESOURCE_EXHAUSTED, which call() turns into a
      // ValueError naming the setting.
      args.SetMaxReceiveMessageSize(static_cast<int>(options_.max_reply_bytes));
      // 64 MiB, the same as GrpcServer accepts; change the two together.
      args.SetMaxSendMessageSize(64 * 1024 * 1024);
      // A simulator that restarts is reached again within seconds: the
      // channel keeps its own connection state (not the process-wide one
      // of an earlier client) and retries its connection quickly.
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 200);
      args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 200);
      args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
      channel_ = grpc::CreateCustomChannel(grpc_target(id_.address),
                                           grpc::InsecureChannelCredentials(), args);
      stub_ = pb::Simulator::NewStub(channel_);
      pb::MakeRequest req;
      req.set_run_id(id_.run_id);
      req.set_sim_id(id_.sim_id);
      req.set_client_id(id_.client_id);
      req.set_env_init_json(wire_dumps(env_init));
      pb::MakeReply rep;
      call(&pb::Simulator::Stub::async::Make, req, &rep, options_.call_deadline_s);
      // Must be set before the space requests below, which read it through session_request().
      session_ = rep.session();
      spec_ = parse_payload(rep.spec_json(), "spec");
      if (spec_.is_null()) spec_ = Value(Dict());
      sensor_space_ = do_sensor_space_info();
      action_space_ = do_action_space_info();
    } catch (...) {
      rethrow_named("Make");
    }
  }

  ~GrpcClient() override {
    if (closed() || session_.empty()) return;
    // Free the server's session; a dead or stuck simulator must not hold up
    // the owner, so this waits briefly and never throws.
    try {
      pb::SessionRequest req;
      req.set_session(session_);
      pb::Empty rep;
      call(&pb::Simulator::Stub::async::Close, req, &rep, 1.0, /*interruptible=*/false);
    } catch (...) {
    }
  }

 protected:
  SpacePtr do_sensor_space_info() override {
    pb::SpaceReply rep;
    call(&pb::Simulator::Stub::async::SensorSpaceInfo, session_request(), &rep, options_.call_deadline_s);
    return parse_space(rep.space_json(), "sensor space");
  }

  SpacePtr do_action_space_info() override {
    pb::SpaceReply rep;
    call(&pb::Simulator::Stub::async::ActionSpaceInfo, session_request(), &rep, options_.call_deadline_s);
    return parse_space(rep.space_json(), "action space");
  }

  ResetResult do_reset(const ResetOptions& options) override {
    pb::ResetRequest req;
    req.set_session(session_);
    if (options.seed) {
      // The flag tells seed 0 from no seed at all: seed 0 goes out as has_seed true with seed 0.
      req.set_has_seed(true);
      req.set_seed(*options.seed);
    }
    if (!options.options.is_null()) req.set_options_json(wire_dumps(options.options));
    pb::ResetReply rep;
    call(&pb::Simulator::Stub::async::Reset, req, &rep, options_.call_deadline_s);
    return ResetResult{sensors_from(rep.sensors_json()), parse_info(rep.info_json())};
  }

  StepResult do_step(const Value& action) override {
    step_req_.set_session(session_);
    std::string* text = step_req_.mutable_action_json();
    text->clear();
    wire_dump_to(*text, action);
    step_rep_.Clear();
    call(&pb::Simulator::Stub::async::Step, step_req_, &step_rep_, options_.step_deadline_s);
    StepResult r;
    r.sensors = sensors_from(step_rep_.sensors_json());
    r.reward = step_rep_.reward();
    r.terminated = step_rep_.terminated();
    r.truncated = step_rep_.truncated();
    r.info = parse_info(step_rep_.info_json());
    return r;
  }

  Value do_set_scenario(const Value& scenario) override {
    pb::ScenarioRequest req;
    req.set_session(session_);
    req.set_scenario_json(wire_dumps(scenario));
    pb::ScenarioReply rep;
    call(&pb::Simulator::Stub::async::SetScenario, req, &rep, options_.call_deadline_s);
    return parse_payload(rep.result_json(), "scenario result");
  }

  void do_set_render_mode(const std::string& mode) override {
    pb::RenderModeRequest req;
    req.set_session(session_);
    req.set_render_mode(mode);
    pb::Empty rep;
    call(&pb::Simulator::Stub::async::SetRenderMode, req, &rep, options_.step_deadline_s);
  }

  std::optional<NdArray> do_get_render() override {
    pb::Frame rep;
    call(&pb::Simulator::Stub::async::GetRender, session_request(), &rep, options_.step_deadline_s);
    return frame_of(rep);
  }

  Value do_render() override {
    pb::Frame rep;
    call(&pb::Simulator::Stub::async::GetRender, session_request(), &rep, options_.step_deadline_s);
    if (rep.has_frame()) return Value(*frame_of(rep));
    if (rep.has_text()) return Value(rep.text());
    return Value();
  }

  static std::optional<NdArray> frame_of(const pb::Frame& rep) {
    if (!rep.has_frame()) return std::nullopt;
    try {
      Shape shape(rep.shape().begin(), rep.shape().end());
      // Checked before from_bytes sees the shape. The throw is caught just below, so it comes out
      // as "frame does not parse: negative frame dimension".
      for (int64_t d : shape)
        if (d < 0) throw ValueError("negative frame dimension");
      return NdArray::from_bytes(dtype_from_name(rep.dtype()), shape, rep.data().data(),
                                 rep.data().size());
    } catch (const Error& e) {
      throw ValueError(std::string("frame does not parse: ") + e.what());
    }
  }

  void do_close() override {
    pb::Empty rep;
    call(&pb::Simulator::Stub::async::Close, session_request(), &rep, options_.call_deadline_s,
         /*interruptible=*/false);
  }

 private:
  // The generated async stub overloads each unary method, once with a completion callback and once
  // with a reactor; this pointer type selects the callback form, which lets one call() serve all
  // operations.
  template <typename Req, typename Rep>
  using Method = void (pb::Simulator::Stub::async::*)(grpc::ClientContext*, const Req*, Rep*,
                                                      std::function<void(grpc::Status)>);

  // One call, waited for in short slices so that an interrupt
  // (interrupt_calls) cancels it at once instead of after its deadline.
  // A closing call is not interruptible: it frees the simulator's session,
  // and after an interrupt it waits one second at most.
  template <typename Req, typename Rep>
  void call(Method<Req, Rep> method, const Req& req, Rep* rep, double deadline_s, bool interruptible = true) {
    if (!interruptible && calls_interrupted()) deadline_s = std::min(deadline_s, 1.0);
    if (interruptible && calls_interrupted()) throw Error(kInterruptedText);
    // A ClientContext serves a single call and cannot be reused, hence a local one.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() +
                     std::chrono::microseconds(static_cast<int64_t>(deadline_s * 1e6)));
    // Shared by this thread and the gRPC thread that runs the callback. It lives on this stack, so
    // call() must not return before the callback has run.
    struct Outcome {
      std::mutex mutex;
      std::condition_variable done_cv;
      bool done = false;
      grpc::Status status;
    } outcome;
    (stub_->async()->*method)(&ctx, &req, rep, [&outcome](grpc::Status status) {
      // Held across the notification: the waiter can see `done` only once this lock is released,
      // so it cannot destroy `outcome` while notify_all is still using it.
      std::lock_guard lock(outcome.mutex);
      outcome.status = std::move(status);
      outcome.done = true;
      outcome.done_cv.notify_all();
    });
    bool interrupted = false;
    {
      std::unique_lock lock(outcome.mutex);
      // Ends only when `done` is set, not on cancellation, because gRPC may use ctx, rep and
      // outcome until the callback has run. After TryCancel the callback still arrives with a
      // final status; `interrupted` limits the cancel to one request.
      while (!outcome.done_cv.wait_for(lock, kInterruptPoll, [&] { return outcome.done; })) {
        if (interruptible && !interrupted && calls_interrupted()) {
          interrupted = true;
          ctx.TryCancel();
        }
      }
    }
    // The reply may have come in the same moment; an interrupt wins.
    if (interrupted) throw Error(kInterruptedText);
    const grpc::Status& status = outcome.status;
    // gRPC uses this code for other shortages too, so the message text decides. Without a match
    // the status goes on to throw_grpc_status, where the bare code means IOError.
    if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
        status.error_message().find("larger than max") != std::string::npos)
      throw ValueError("the reply is larger than the limit of " + std::to_string(options_.max_reply_bytes) +
                       " bytes (setting ZORVAN_SIM_MAX_REPLY_BYTES): " + status.error_message());
    if (!status.ok()) detail::throw_grpc_status(status, deadline_s);
  }

  pb::SessionRequest session_request() const {
    pb::SessionRequest req;
    req.set_session(session_);
    return req;
  }

  // Our servers keep arrays intact; a peer that sends plain lists gets them
  // coerced to the space. Values that do not fit are handed on unchanged:
  // deciding what an out-of-space reading means is the environment's job.
  Value sensors_from(const std::string& text) {
    Value sensors = parse_payload(text, "sensors");
    if (sensor_space_ && !sensor_space_->contains(sensors)) {
      try {
        return sensor_space_->convert_sample(sensors);
      } catch (const Error&) {
      }
    }
    return sensors;
  }

  ClientOptions options_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::Simulator::Stub> stub_;
  std::string session_;
  // Both messages are reused from step to step to keep their allocated buffers. That works because
  // a client belongs to one thread at a time and call() does not return while gRPC may still touch
  // them.
  pb::StepRequest step_req_;
  pb::StepReply step_rep_;
};

}  // namespace

std::shared_ptr<SimClient> make_grpc_client(ClientIdentity id, const Value& env_init,
                                            const ClientOptions& options) {
  // Worked out while `id` still holds its strings, which the constructor moves away.
  const uint64_t seed = detail::sample_seed_for(id, env_init);
  return std::make_shared<GrpcClient>(std::move(id), seed, env_init, options);
}

}  // namespace zorvan_core::sim
