/*
 * Serves teachers, controllers and perceptors of this process over gRPC, with one implementation
 * object per session. Three thin service classes turn each operation into a small function plus an
 * argument count and hand both to one shared store. The store looks up the session, locks it,
 * parses the JSON arguments, runs the function and writes the JSON result. Create must come first,
 * since its reply carries the id the other calls need; Close drops it. Exceptions thrown while
 * making or running an implementation are returned as gRPC statuses.
 */
#include "zorvan_core/network/remote_service.h"

#include <map>
#include <mutex>
#include <random>

#include "zorvan/remote.grpc.pb.h"
#include "zorvan_core/impl.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/sim/grpc_status.h"
#include "zorvan_core/sim/wire.h"
#include "zorvan_core/version.h"

namespace zorvan_core::network {
namespace {

namespace pb = ::zorvan::remote;

Logger logger() {
  static Logger l = get_logger("zorvan_core.network.remote_service");
  return l;
}


// mutex serialises the calls into impl, so an implementation needs no locking of its own against
// calls of its session. kind is set once at creation and guards the casts made from impl.
struct Session {
  std::mutex mutex;
  ImplKind kind;
  std::shared_ptr<Implementation> impl;
};

Value strings_value(const std::vector<std::string>& names) {
  List out;
  for (const auto& n : names) out.emplace_back(n);
  return Value(std::move(out));
}

// Arguments of one call, checked for count.
class Args {
 public:
  // A null counts as an empty list, so operations without arguments accept both. The exact count
  // is checked here, which is what makes the unchecked operator[] valid for the handlers:
  // ComputeReward with two items fails with "expected 3 arguments, got 2".
  Args(const std::string& json, size_t count) {
    Value v = sim::wire_loads(json);
    if (v.is_null()) v = Value(List{});
    if (!v.is_sequence()) throw ValueError("arguments must be a list");
    items_ = std::move(v.items());
    if (items_.size() != count)
      throw ValueError("expected " + std::to_string(count) + " arguments, got " + std::to_string(items_.size()));
  }
  const Value& operator[](size_t i) const { return items_[i]; }

 private:
  std::vector<Value> items_;
};

class SessionStore {
 public:
  explicit SessionStore(RemoteServiceOptions options) : options_(options), rng_(std::random_device{}()) {}

  // Makes an implementation and registers it under a new id. The store is not locked while the
  // implementation is made, so a slow constructor does not hold up calls to other sessions.
  grpc::Status create(ImplKind kind, const pb::CreateRequest* req, pb::CreateReply* rep) {
    try {
      const std::string& asked = req->version();
      // An empty version or 'latest' accepts whatever runs here; anything else must equal
      // ZORVAN_VERSION exactly, as versions are not ordered.
      if (!asked.empty() && asked != "latest" && asked != ZORVAN_VERSION)
        return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                            "this service runs version " + std::string(ZORVAN_VERSION) + ", not " + asked);
      Value env_init = sim::wire_loads(req->env_init_json());
      auto session = std::make_shared<Session>();
      session->kind = kind;
      session->impl = ImplRegistry::instance().create(req->reference(), kind, env_init);
      rep->set_name(session->impl->get_name());
      rep->set_version(ZORVAN_VERSION);
      std::lock_guard lock(mutex_);
      // Count and insertion happen under one lock, so parallel creates cannot exceed the limit. On
      // refusal the new session is dropped after the lock is released, because it was declared
      // earlier.
      if (sessions_.size() >= options_.max_sessions)
        return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                            "the service holds its maximum of " + std::to_string(options_.max_sessions) +
                                " sessions; close some first");
      // Sixteen hex digits and the terminating zero fill the buffer. With counter 3 and a random
      // value of 0xabc the id is "3-0000000000000abc"; the counter alone keeps the ids of this
      // store distinct.
      char buf[17];
      std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng_()));
      const std::string id = std::to_string(++counter_) + "-" + buf;
      sessions_.emplace(id, std::move(session));
      rep->set_session(id);
      logger()->debug("Opened remote {} session {} for '{}' (run {}, client {})", impl_kind_name(kind), id,
                      req->reference(), req->run_id(), req->client_id());
      return grpc::Status::OK;
    } catch (...) {
      return sim::detail::status_of_current_exception();
    }
  }

  // Runs fn on the implementation of one session. T must be the interface that belongs to kind,
  // since the cast below is not checked at run time.
  template <typename T, typename Fn>
  grpc::Status call(ImplKind kind, const pb::CallRequest* req, pb::CallReply* rep, size_t arity, Fn&& fn) {
    std::shared_ptr<Session> session;
    {
      // The store is locked only for the lookup. The copied shared_ptr keeps the session alive if
      // a Close erases it meanwhile, so the running call can finish.
      std::lock_guard lock(mutex_);
      auto it = sessions_.find(req->session());
      // An id of another kind is reported as unknown too, which keeps a controller session from
      // being cast to a teacher.
      if (it == sessions_.end() || it->second->kind != kind)
        return grpc::Status(grpc::StatusCode::NOT_FOUND,
                            "unknown " + std::string(impl_kind_name(kind)) + " session '" + req->session() + "'");
      session = it->second;
    }
    // Held through parsing, fn and writing the result: calls of one session run one after another,
    // while other sessions go on.
    std::lock_guard lock(session->mutex);
    try {
      Args args(req->args_json(), arity);
      Value result = fn(static_cast<T&>(*session->impl), args);
      sim::wire_dump_to(*rep->mutable_result_json(), result);
      return grpc::Status::OK;
    } catch (...) {
      return sim::detail::status_of_current_exception();
    }
  }

  // Erasing an unknown id does nothing, so closing twice also returns OK. A call in progress holds
  // its own reference, and the implementation then lives until that call ends.
  grpc::Status close(const pb::SessionRequest* req) {
    std::lock_guard lock(mutex_);
    sessions_.erase(req->session());
    return grpc::Status::OK;
  }

 private:
  RemoteServiceOptions options_;
  // Guards sessions_, counter_ and rng_; calls into a session are guarded by that session's own
  // mutex.
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  uint64_t counter_ = 0;
  std::mt19937_64 rng_;
};

constexpr ImplKind kTeacher = ImplKind::Teacher;
constexpr ImplKind kController = ImplKind::Controller;
constexpr ImplKind kPerceptor = ImplKind::Perceptor;

class TeacherService final : public pb::Teacher::Service {
 public:
  explicit TeacherService(std::shared_ptr<SessionStore> store) : s_(std::move(store)) {}
  using Ctx = grpc::ServerContext;

  grpc::Status Create(Ctx*, const pb::CreateRequest* q, pb::CreateReply* r) override { return s_->create(kTeacher, q, r); }
  grpc::Status Reset(Ctx*, const pb::CallRequest* q, pb::CallReply* r) override {
    return s_->call<SkillTeacher>(kTeacher, q, r, 0, [](SkillTeacher& t, const Args&) {
      t.reset();
      return Value();
    });
  }
  grpc::Status TransformSensors(Ctx*, const pb::CallRequest* q, pb::CallReply* r) override {
    return s_->call<SkillTeacher>(kTeacher, q, r, 2, [](SkillTeacher& t, const Args& a) { return t.transform_sensors(a[0], a[1]); });
  }
  grpc::Status FilteredSensorSpace(Ctx*, const pb::CallRequest* q, pb::CallReply* r) override {
    return s_->call<SkillTeacher>(kTeacher, q, r, 0, [](SkillTeacher& t, const Args&) { return strings_value(t.filtered_sensor_space()); });
  }
  grpc::Status TransformAction(Ctx*, const pb::CallRequest* q, pb::CallReply* r) override {
    return s_->call<SkillTeacher>(kTeacher, q, r, 2, [](SkillTeacher& t, const Args& a) { return t.transform_action(a[0], a[1]); });
  }
  grpc::Status ComputeActionMask(Ctx*, const pb::CallRequest* q, pb::CallReply* r) override {
    return s_->call<SkillTeacher>(kTeacher, q, r, 2, [](SkillTeacher& t, const Args& a) { return t.compute_action_mask(a[0], a[1]); });
  }
  grpc::Status ComputeReward(Ctx*, const pb::CallRequest* q, pb::CallReply* r) override {
    return s_->call<SkillTeacher>(kTeacher, q, r, 3, [](SkillTeacher& t, const Args& a) {
      return Value(t.compute_reward(a[0], a[1], a[2].as_double()));
    });
  }
  grpc::Status ComputeIndividualRewards(Ctx*, const pb::CallRequest* q, pb::CallReply* r) override {
    return s_->call<SkillTeacher>(kTeacher, q, r, 3, [](SkillTeacher& t, const Args& a) {
      auto [total, each] = t.compute_individual_rewards(a[0], a[1], a[2].as_double());
      // Two elements, total first and the rewards by member second, as the client's reader
      // requires.
      return Value::list({total, Value(std::move(each))});
    });
  }
  grpc::Status ComputeSuccessCriteria(Ctx*, const pb::CallRequest* q, pb::CallReply* r) override {
    return s_->call<SkillTeacher>(kTeacher, q, r, 2, [](SkillTeacher& t, const Args& a) {
      return Value(t.compute_success_criteria(a[0], a[1]));
    });
  }
  grpc::Status ComputeTermination(Ctx*, const pb::CallRequest* q, pb::CallReply* r) override {
    return s_->call<SkillTeacher>(kTeacher, q, r, 2, [](SkillTeacher& t, const Args& a) {
      return Value(t.compute_termination(a[0], a[1]));
    });
  }
  grpc::Status Close(Ctx*, const pb::SessionRequest* q, pb::Empty*) override { return s_->close(q); }

 private:
  std::shared_ptr<SessionStore> s_;
};

class ControllerService final : public pb::Controller::Service {
 public:
  explicit ControllerService(std::shared_ptr<SessionStore> store) : s_(std::move(store)) {}
  using Ctx = grpc::ServerContext;

  grpc::Status Create(Ctx*, const pb::CreateRequest* q, pb::CreateReply* r) override { return s_->create(kController, q, r); }
  grpc::Status Reset(Ctx*, const pb::CallRequest* q, pb::CallReply* r) override {
    return s_->call<SkillController>(kController, q, r, 0, [](SkillController& c, const Args&) {
      c.reset();
      return Value();
    });
  }
  grpc::Status TransformSensors(Ctx*, const pb::CallRequest* q, pb::CallReply* r) override {
    return s_->call<SkillController>(kController, q, r, 1, [](SkillController& c, const Args& a) { return c.transform_sensors(a[0]); });
  }
  grpc::Status FilteredSensorSpace(Ctx*, const pb::CallRequest* q, pb::CallReply* r) override {
    return s_->call<SkillController>(kController, q, r, 0, [](SkillController& c, const Args&) {
      return strings_value(c.filtered_sensor_space());
    });
  }
  grpc::Status ComputeAction(Ctx*, const pb::CallRequest* q, pb::CallReply* r) override {
    return s_->call<SkillController>(kController, q, r, 2, [](SkillController& c, const Args& a) { return c.compute_action(a[0], a[1]); });
  }
  grpc::Status ComputeSuccessCriteria(Ctx*, const pb::CallRequest* q, pb::CallReply* r) override {
    return s_->call<SkillController>(kController, q, r, 2, [](SkillController& c, const Args& a) {
      return Value(c.compute_success_criteria(a[0], a[1]));
    });
  }
  grpc::Status ComputeTermination(Ctx*, const pb::CallRequest* q, pb::CallReply* r) override {
    return s_->call<SkillController>(kController, q, r, 2, [](SkillController& c, const Args& a) {
      return Value(c.compute_termination(a[0], a[1]));
    });
  }
  grpc::Status Close(Ctx*, const pb::SessionRequest* q, pb::Empty*) override { return s_->close(q); }

 private:
  std::shared_ptr<SessionStore> s_;
};

class PerceptorService final : public pb::Perceptor::Service {
 public:
  explicit PerceptorService(std::shared_ptr<SessionStore> store) : s_(std::move(store)) {}
  using Ctx = grpc::ServerContext;

  grpc::Status Create(Ctx*, const pb::CreateRequest* q, pb::CreateReply* r) override { return s_->create(kPerceptor, q, r); }
  grpc::Status Reset(Ctx*, const pb::CallRequest* q, pb::CallReply* r) override {
    return s_->call<Perceptor>(kPerceptor, q, r, 0, [](Perceptor& p, const Args&) {
      p.reset();
      return Value();
    });
  }
  grpc::Status Perceive(Ctx*, const pb::CallRequest* q, pb::CallReply* r) override {
    return s_->call<Perceptor>(kPerceptor, q, r, 1, [](Perceptor& p, const Args& a) { return p.perceive(a[0]); });
  }
  grpc::Status SensorSpace(Ctx*, const pb::CallRequest* q, pb::CallReply* r) override {
    return s_->call<Perceptor>(kPerceptor, q, r, 1, [](Perceptor& p, const Args& a) {
      // The client sends null for a missing space, so it is mapped back to a null pointer here.
      SpacePtr sim_space = a[0].is_null() ? nullptr : space_from_value(a[0]);
      SpacePtr out = p.sensor_space(sim_space);
      // Without this test out->to_value() would dereference null; the error reaches the client as
      // a status.
      if (!out) throw ValueError("the perceptor reports no sensor space");
      return out->to_value();
    });
  }
  grpc::Status Close(Ctx*, const pb::SessionRequest* q, pb::Empty*) override { return s_->close(q); }

 private:
  std::shared_ptr<SessionStore> s_;
};

}  // namespace

// The three services share one store, so max_sessions bounds their sessions together. Each holds a
// shared_ptr to it, so the store lives until the last service is gone. gRPC's server builder does
// not take ownership of registered services, so the caller must keep the returned objects alive
// while a server uses them.
std::vector<std::unique_ptr<grpc::Service>> make_remote_services(RemoteServiceOptions options) {
  auto store = std::make_shared<SessionStore>(options);
  std::vector<std::unique_ptr<grpc::Service>> out;
  out.push_back(std::make_unique<TeacherService>(store));
  out.push_back(std::make_unique<ControllerService>(store));
  out.push_back(std::make_unique<PerceptorService>(store));
  return out;
}

}  // namespace zorvan_core::network
