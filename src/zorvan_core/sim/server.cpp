/*
 * Runs simulators behind a gRPC service, one simulator object per session, and hosts such services
 * on a listening port. Make creates a simulator, stores it in a map under a new id and returns the
 * id; later calls find the session by that id, take its lock and turn exceptions into statuses.
 * The map and each session have separate locks that are never held together, so a slow simulator
 * does not block other sessions. For hosting, services are added first, then start() binds the
 * port, wait() blocks and shutdown() ends serving.
 */
#include "zorvan_core/sim/server.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>

#include "zorvan/sim.grpc.pb.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/network/host_port.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_core/sim/grpc_status.h"
#include "zorvan_core/sim/simulator.h"
#include "zorvan_core/sim/wire.h"

namespace zorvan_core::sim {
namespace {

namespace pb = ::zorvan::sim;
using Clock = std::chrono::steady_clock;

const Logger& logger() { return module_logger<"zorvan_core.sim.server">(); }


Value read_payload(const std::string& text, const char* what) {
  try {
    return wire_loads(text);
  } catch (const Error& e) {
    throw ValueError(std::string(what) + " does not parse: " + e.what());
  }
}

// Held by shared_ptr, so a call already running keeps the session alive after it has left the map.
// A null `sim` marks it closed.
struct Session {
  std::mutex mutex;
  std::unique_ptr<Simulator> sim;
  SpacePtr action_space;
  std::string label;  // for log lines
  Clock::time_point last_used;
};

class SimServiceImpl final : public pb::Simulator::Service {
 public:
  SimServiceImpl(std::string name, SimServiceOptions options)
      : name_(std::move(name)), options_(options), rng_(std::random_device{}()) {
    if (!has_simulator(name_)) create_simulator(name_, Value());  // throws the KeyError listing names
  }

  ~SimServiceImpl() override {
    std::map<std::string, std::shared_ptr<Session>> sessions;
    {
      std::lock_guard lock(mutex_);
      sessions.swap(sessions_);
    }
    for (auto& [_, s] : sessions) close_session(*s);
  }

  grpc::Status Make(grpc::ServerContext*, const pb::MakeRequest* req, pb::MakeReply* rep) override {
    try {
      Value env_init = read_payload(req->env_init_json(), "env_init");
      if (!env_init.is_null() && !env_init.is_dict())
        throw TypeError("env_init must be a dict, got " + std::string(env_init.kind_name()));
      auto session = std::make_shared<Session>();
      session->sim = create_simulator(name_, env_init);
      session->action_space = session->sim->action_space();
      session->label = "run " + req->run_id() + ", sim " + req->sim_id() + ", client " + req->client_id();
      session->last_used = Clock::now();
      // Comes before add_session, so a spec that throws leaves no entry in the map.
      rep->set_spec_json(wire_dumps(session->sim->spec()));
      std::string id = add_session(session);
      rep->set_session(id);
      logger()->debug("Opened simulator session {} of '{}' ({})", id, name_, session->label);
      return grpc::Status::OK;
    } catch (...) {
      return detail::status_of_current_exception();
    }
  }

  grpc::Status SensorSpaceInfo(grpc::ServerContext*, const pb::SessionRequest* req,
                               pb::SpaceReply* rep) override {
    return with_session(req->session(), [&](Session& s) {
      rep->set_space_json(wire_dumps(s.sim->sensor_space()->to_value()));
    });
  }

  grpc::Status ActionSpaceInfo(grpc::ServerContext*, const pb::SessionRequest* req,
                               pb::SpaceReply* rep) override {
    return with_session(req->session(), [&](Session& s) {
      // Renewed so that Step checks actions against the space the client was last told.
      s.action_space = s.sim->action_space();
      rep->set_space_json(wire_dumps(s.action_space->to_value()));
    });
  }

  grpc::Status Reset(grpc::ServerContext*, const pb::ResetRequest* req, pb::ResetReply* rep) override {
    return with_session(req->session(), [&](Session& s) {
      ResetOptions options;
      if (req->has_seed()) options.seed = req->seed();
      options.options = read_payload(req->options_json(), "reset options");
      ResetResult r = s.sim->reset(options);
      wire_dump_to(*rep->mutable_sensors_json(), r.sensors);
      wire_dump_to(*rep->mutable_info_json(), r.info);
    });
  }

  grpc::Status Step(grpc::ServerContext*, const pb::StepRequest* req, pb::StepReply* rep) override {
    return with_session(req->session(), [&](Session& s) {
      Value action = read_payload(req->action_json(), "action");
      // Checked here as well as in SimClient, because other gRPC peers can call Step too. A near
      // miss is converted, for example 1.0 for a discrete space; a conversion that throws leaves
      // `coerced` null and is refused like a result that still does not fit.
      if (!s.action_space->contains(action)) {
        Value coerced;
        try {
          coerced = s.action_space->convert_sample(action);
        } catch (const Error&) {
        }
        if (coerced.is_null() || !s.action_space->contains(coerced))
          throw ValueError("action " + py_repr(action) + " is not in " + s.action_space->to_string());
        action = std::move(coerced);
      }
      StepResult r = s.sim->step(action);
      wire_dump_to(*rep->mutable_sensors_json(), r.sensors);
      rep->set_reward(r.reward);
      rep->set_terminated(r.terminated);
      rep->set_truncated(r.truncated);
      wire_dump_to(*rep->mutable_info_json(), r.info);
    });
  }

  grpc::Status SetScenario(grpc::ServerContext*, const pb::ScenarioRequest* req,
                           pb::ScenarioReply* rep) override {
    return with_session(req->session(), [&](Session& s) {
      Value result = s.sim->set_scenario(read_payload(req->scenario_json(), "scenario"));
      rep->set_result_json(wire_dumps(result));
    });
  }

  grpc::Status SetRenderMode(grpc::ServerContext*, const pb::RenderModeRequest* req,
                             pb::Empty*) override {
    return with_session(req->session(), [&](Session& s) { s.sim->set_render_mode(req->render_mode()); });
  }

  grpc::Status GetRender(grpc::ServerContext*, const pb::SessionRequest* req, pb::Frame* rep) override {
    return with_session(req->session(), [&](Session& s) {
      std::optional<NdArray> frame = s.sim->get_render();
      rep->set_has_frame(frame.has_value());
      // Text is asked for only when there is no frame; with neither, both flags stay false, which
      // the client renders as null.
      if (!frame) {
        if (std::optional<std::string> text = s.sim->get_render_text()) {
          rep->set_has_text(true);
          rep->set_text(*text);
        }
        return;
      }
      // The client rebuilds the array from dtype, shape and bytes: a 480 x 640 x 3 frame of
      // one-byte values sends shape 480, 640, 3 and 921600 bytes.
      rep->set_dtype(std::string(dtype_name(frame->dtype())));
      for (int64_t d : frame->shape()) rep->add_shape(d);
      rep->set_data(frame->raw(), frame->nbytes());
    });
  }

  grpc::Status Close(grpc::ServerContext*, const pb::SessionRequest* req, pb::Empty*) override {
    std::shared_ptr<Session> session;
    {
      std::lock_guard lock(mutex_);
      auto it = sessions_.find(req->session());
      if (it == sessions_.end()) return grpc::Status::OK;  // closing twice is harmless
      session = it->second;
      // Erased under the map lock before closing, so of two simultaneous Close calls one finds the
      // session and the other gets OK. If closing then fails, the caller sees the error but the
      // session is gone all the same.
      sessions_.erase(it);
    }
    try {
      close_session(*session);
      logger()->debug("Closed simulator session {} ({})", req->session(), session->label);
      return grpc::Status::OK;
    } catch (...) {
      return detail::status_of_current_exception();
    }
  }

 private:
  template <typename Fn>
  grpc::Status with_session(const std::string& id, Fn&& fn) {
    std::shared_ptr<Session> session;
    {
      std::lock_guard lock(mutex_);
      auto it = sessions_.find(id);
      // This status names no kind in its details, so the client decodes it by its code, as a
      // KeyError.
      if (it == sessions_.end())
        return grpc::Status(grpc::StatusCode::NOT_FOUND,
                            "unknown session '" + id + "' (closed, dropped or never made)");
      session = it->second;
    }
    // Taken after the map lock is released: calls on one session queue here while other sessions
    // go on.
    std::lock_guard lock(session->mutex);
    // A Close or an eviction may have run between the lookup and this lock.
    if (!session->sim)
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "session '" + id + "' is closed");
    session->last_used = Clock::now();
    try {
      fn(*session);
      return grpc::Status::OK;
    } catch (...) {
      return detail::status_of_current_exception();
    }
  }

  std::string add_session(std::shared_ptr<Session> session) {
    std::shared_ptr<Session> evicted;
    std::string evicted_id;
    std::string id;
    {
      std::lock_guard lock(mutex_);
      // Makes room before inserting: with a limit of 2 and two sessions open, a third Make drops
      // the one with the oldest last_used, and the count stays at 2.
      if (sessions_.size() >= options_.max_sessions && !sessions_.empty()) {
        auto oldest = sessions_.begin();
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
          if (it->second->last_used < oldest->second->last_used) oldest = it;
        evicted_id = oldest->first;
        evicted = oldest->second;
        sessions_.erase(oldest);
      }
      char buf[17];
      std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng_()));
      // The counter keeps ids distinct even if a random number repeats; the random part makes it
      // unlikely that an id from an earlier service matches, since the counter starts over.
      // Counter 3 and random value 255 give "3-00000000000000ff".
      id = std::to_string(++counter_) + "-" + buf;
      sessions_.emplace(id, std::move(session));
    }
    // Done after the map lock is released, because close_session waits for a call still running in
    // that session and would otherwise hold up the whole service.
    if (evicted) {
      logger()->warn("Simulator '{}' reached {} sessions; dropped the longest idle one ({}, {})", name_,
                     options_.max_sessions, evicted_id, evicted->label);
      // A failure is only logged: the new session is already in the map, and its caller must still
      // get the id.
      try {
        close_session(*evicted);
      } catch (const std::exception& e) {
        logger()->debug("Closing dropped session {} failed: {}", evicted_id, e.what());
      }
    }
    return id;
  }

  // Waits for a running call, then moves the simulator out before closing it, so `sim` is null
  // even if close() throws and a repeat does nothing. The local is destroyed before the lock is
  // released.
  static void close_session(Session& s) {
    std::lock_guard lock(s.mutex);
    if (!s.sim) return;
    auto sim = std::move(s.sim);
    sim->close();
  }

  std::string name_;
  SimServiceOptions options_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  uint64_t counter_ = 0;
  std::mt19937_64 rng_;
};

}  // namespace

std::unique_ptr<grpc::Service> make_sim_service(const std::string& simulator_name,
                                                SimServiceOptions options) {
  if (options.max_sessions == 0) throw ValueError("max_sessions must be at least 1");
  return std::make_unique<SimServiceImpl>(simulator_name, options);
}

std::string normalize_listen_address(const std::string& listen) {
  // Port 0 lets the system pick a free port; start() returns the address with the real one.
  if (listen.empty()) return "127.0.0.1:0";
  try {
    const network::HostPortRules rules{.allow_port_zero = true, .default_host = "127.0.0.1", .allow_bare_port = true};
    return network::parse_host_port(listen, "", rules).text();
  } catch (const ValueError& e) {
    throw ValueError("listen address '" + listen + "': " + e.what());
  }
}

bool is_loopback_host(const std::string& address) {
  // Cuts at the last colon, so "[::1]:5001" gives "[::1]". An IPv6 address needs its port here, or
  // it would lose its own tail.
  const auto colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  return host == "localhost" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

GrpcServer::GrpcServer(std::string listen_address) : listen_(normalize_listen_address(listen_address)) {}

GrpcServer::~GrpcServer() { shutdown(0.0); }

void GrpcServer::add_service(std::unique_ptr<grpc::Service> service) {
  if (server_) throw ValueError("services must be added before the server starts");
  // Owned here because RegisterService in start() takes only a raw pointer, and the service must
  // outlive its use by the server.
  services_.push_back(std::move(service));
}

std::string GrpcServer::start() {
  if (server_) return bound_;
  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(64 * 1024 * 1024);
  builder.SetMaxSendMessageSize(64 * 1024 * 1024);
  // One listener per address; a second server on the same port must fail.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // gRPC writes the real port to port_ during BuildAndStart, or 0 if binding failed.
  builder.AddListeningPort(listen_, grpc::InsecureServerCredentials(), &port_);
  for (auto& s : services_) builder.RegisterService(s.get());
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) {
    // Cleared so that services can be added and start() tried again.
    server_.reset();
    throw IOError("cannot listen on " + listen_ + " (address in use or not available)");
  }
  bound_ = listen_.substr(0, listen_.rfind(':')) + ":" + std::to_string(port_);
  if (!is_loopback_host(bound_))
    logger()->warn("Serving on {} beyond loopback: any host that reaches it may drive the simulator",
                   bound_);
  return bound_;
}

void GrpcServer::wait() {
  // Blocks until the server is shut down, so shutdown() has to come from another thread; returns
  // at once if the server never started.
  if (server_) server_->Wait();
}

void GrpcServer::shutdown(double grace_s) {
  if (!server_) return;
  // Calls still running when the grace period ends are cancelled: 0.5 gives them 500 ms, the
  // destructor's 0.0 none.
  server_->Shutdown(std::chrono::system_clock::now() +
                    std::chrono::milliseconds(static_cast<int64_t>(grace_s * 1000)));
}

}  // namespace zorvan_core::sim
