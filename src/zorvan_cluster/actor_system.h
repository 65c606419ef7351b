// In-process actor runtime. Every actor is one instance of a plain C++ class
// that runs on a thread of its own with a FIFO mailbox, so its operations run
// one at a time in the order they were sent. Actors are created and found
// through the process-wide ActorSystem, by name within a namespace; calls go
// through an ActorHandle and return an ObjectRef.
//
// Lifetimes: a non-detached actor belongs to its creator — the actor whose
// thread created it, or the process (driver) — and ends with it; a detached
// actor lives until it is killed or the system shuts down. An anonymous actor
// also ends, after its queued calls, once no handle to it remains.
//
// All members of ActorSystem, ActorHandle and ObjectRef are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "zorvan_cluster/method_table.h"
#include "zorvan_cluster/object_ref.h"
#include "zorvan_core/errors.h"
#include "zorvan_core/value.h"

namespace zorvan_cluster {

struct ActorOptions {
  std::string name{};          // empty: an anonymous actor, reachable only by its handle
  bool is_detached = false;    // outlives its creator; ends on kill or shutdown
  bool get_if_exists = false;  // a taken name returns the existing actor instead of failing
  std::optional<std::string> namespace_name = std::nullopt;  // unset: the system's current namespace
};

struct InitOptions {
  // "" or "local" start the in-process cluster. Any other address asks to
  // join a remote cluster, which is not possible here: the cluster then
  // runs in-process and a warning says so.
  std::string address{};
  std::string namespace_name = "default";
};

// Thrown by exit_actor(); not a std::exception so that handlers catching
// ordinary errors inside an operation let it through.
struct ActorExitSignal {};

// Ends the calling actor at once: the current call fails with
// ActorDiedError, and so do the calls queued behind it. Throws
// zorvan_core::TypeError when not called from an actor's operation.
[[noreturn]] void exit_actor();
// Ends the calling actor after the current call returns: the actor ends
// (its name is free again, the calls queued behind it fail with
// ActorDiedError), then the call's result is delivered.
void exit_after_call();
// The id of the actor whose operation is running on this thread.
std::optional<std::string> current_actor_id();

// Registered actor classes, by qualified name. Only registered classes can
// be rebuilt from exported state or created by class name, so outside input
// can never choose an arbitrary class.
class ActorClassRegistry;

namespace detail {

class ActorCell;

// One queued call. `run` executes on the actor thread; `fail` settles the
// call with an error when it cannot run (or must not finish).
class Message {
 public:
  virtual ~Message() = default;
  virtual void run(void* instance) = 0;
  virtual void fail(std::exception_ptr error) = 0;
};

// What the runtime needs to know about an actor class.
struct ClassInfo {
  const std::type_info& type;
  Value (*invoke)(void* instance, std::string_view op, const List& args, const Dict& kwargs);
  bool (*has_method)(std::string_view op);
};

std::string registered_or_demangled_name(const std::type_info& type);

template <class T>
const ClassInfo& class_info() {
  static const ClassInfo info{
      typeid(T),
      [](void* instance, std::string_view op, const List& args, const Dict& kwargs) {
        return method_table<T>().invoke(*static_cast<T*>(instance), op, args, kwargs);
      },
      [](std::string_view op) { return method_table<T>().contains(op); }};
  return info;
}

// Queues `message`; on a dead actor the message fails at once.
void post(ActorCell& cell, std::unique_ptr<Message> message);
const ClassInfo& cell_class(const ActorCell& cell);
std::string cell_context(const ActorCell& cell);
// The cell whose actor thread is the calling thread (nullptr otherwise).
const void* current_cell();
// True when the running call asked to end its actor (exit_after_call). Its
// result must then be settled through defer_settle: the actor ends first,
// name released and queued calls failed, and only then does the caller
// see the result, so a caller that waited for it finds the name free.
bool exit_pending();
void defer_settle(std::function<void()> settle);

// Settles `state` with the call's outcome now, or after the actor ended when
// the call asked for that.
template <class R, class... V>
void settle_value(const std::shared_ptr<RefState<R>>& state, V&&... value) {
  if (!exit_pending()) {
    state->try_set(std::forward<V>(value)...);
    return;
  }
  if constexpr (sizeof...(V) == 0) {
    defer_settle([state] { state->try_set(); });
  } else {
    defer_settle([state, v = std::make_tuple(std::forward<V>(value)...)]() mutable {
      state->try_set(std::move(std::get<0>(v)));
    });
  }
}

template <class S>
void settle_error(const std::shared_ptr<S>& state, std::exception_ptr error) {
  if (!exit_pending()) {
    state->try_fail(std::move(error));
    return;
  }
  defer_settle([state, error = std::move(error)] { state->try_fail(error); });
}

template <class T, class F, class R>
class CallMessage final : public Message {
 public:
  CallMessage(F fn, std::shared_ptr<RefState<R>> state) : fn_(std::move(fn)), state_(std::move(state)) {}
  void run(void* instance) override {
    try {
      T& self = *static_cast<T*>(instance);
      using Raw = std::invoke_result_t<F&, T&>;
      if constexpr (std::is_void_v<Raw>) {
        fn_(self);
        settle_value(state_);
      } else if constexpr (std::is_void_v<R>) {
        Unwrap<Raw>::get(fn_(self));
        settle_value(state_);
      } else {
        settle_value(state_, Unwrap<Raw>::get(fn_(self)));
      }
    } catch (const ActorExitSignal&) {
      throw;
    } catch (...) {
      settle_error(state_, std::current_exception());
    }
  }
  void fail(std::exception_ptr error) override { state_->try_fail(std::move(error)); }

 private:
  F fn_;
  std::shared_ptr<RefState<R>> state_;
};

}  // namespace detail

// A handle without the actor's static type: identity, calls by operation
// name, lifetime. Copies refer to the same actor.
class AnyActorHandle {
 public:
  AnyActorHandle() = default;

  bool valid() const { return cell_ != nullptr; }
  const std::string& id() const;
  const std::string& name() const;  // "" for anonymous actors
  const std::string& namespace_name() const;
  // Registered class name, or the C++ type name of unregistered classes.
  const std::string& class_name() const;
  // Implementation language of the actor ("CPP").
  std::string language() const { return "CPP"; }
  bool is_alive() const;
  bool is_detached() const;

  // Calls by operation name through the class's method table. An unknown
  // name throws zorvan_core::KeyError here, before anything is sent.
  bool has_method(std::string_view op) const;
  ObjectRef<Value> call_by_name(const std::string& op, List args = {}, Dict kwargs = {}) const;
  void tell_by_name(const std::string& op, List args = {}, Dict kwargs = {}) const;

  // Graceful exit: calls queued before it complete, later ones fail.
  void terminate() const;

  // The handle's own exported state ({"actor_id", "name", "namespace"}) and
  // its import, which re-attaches to that actor when it is still alive and
  // otherwise keeps the current attachment.
  Value export_state() const;
  void import_state(const Value& state);

  bool operator==(const AnyActorHandle& other) const { return cell_ == other.cell_; }

 protected:
  friend class ActorSystem;
  AnyActorHandle(std::shared_ptr<detail::ActorCell> cell, std::shared_ptr<void> keep_alive)
      : cell_(std::move(cell)), keep_alive_(std::move(keep_alive)) {}
  detail::ActorCell& checked_cell() const;

  std::shared_ptr<detail::ActorCell> cell_;
  // Held by every handle of an anonymous actor; the last one to go asks
  // the actor to end.
  std::shared_ptr<void> keep_alive_;
};

template <class T>
class ActorHandle : public AnyActorHandle {
 public:
  ActorHandle() = default;

  // Sends `method` with `args` (copied, as a remote call copies them) and
  // returns the future result. An operation returning std::future<X> is
  // resolved on the actor, so the ref holds X.
  template <class M, class... A>
    requires std::is_member_function_pointer_v<M>
  auto call(M method, A&&... args) const {
    return run([method, ... a = std::forward<A>(args)](T& self) mutable -> decltype(auto) {
      return (self.*method)(std::move(a)...);
    });
  }

  // Like call, without a result; an error nobody reads is logged.
  template <class M, class... A>
    requires std::is_member_function_pointer_v<M>
  void tell(M method, A&&... args) const {
    (void)call(method, std::forward<A>(args)...);
  }

  // Runs `fn(T&)` on the actor thread, in mailbox order.
  template <class F>
  auto run(F&& fn) const {
    using Raw = std::invoke_result_t<std::decay_t<F>&, T&>;
    using R = detail::unwrap_t<Raw>;
    detail::ActorCell& cell = checked_cell();
    auto state = std::make_shared<detail::RefState<R>>(detail::cell_context(cell), static_cast<const void*>(&cell));
    detail::post(cell, std::make_unique<detail::CallMessage<T, std::decay_t<F>, R>>(std::forward<F>(fn), state));
    return ObjectRef<R>(std::move(state));
  }

 private:
  friend class ActorSystem;
  explicit ActorHandle(AnyActorHandle any) : AnyActorHandle(std::move(any)) {}
};

class ActorSystem {
 public:
  // The process-wide system.
  static ActorSystem& instance();

  ActorSystem(const ActorSystem&) = delete;
  ActorSystem& operator=(const ActorSystem&) = delete;
  ~ActorSystem();

  // Starts the in-process cluster. Idempotent: a running cluster is kept
  // as it is. Returns true when this call started it.
  bool init(const InitOptions& options = {});
  // Ends every actor (queued calls fail with ActorDiedError), waits for
  // their threads and forgets all names. init may start it again.
  void shutdown();
  bool is_initialized() const;
  std::string current_namespace() const;

  // Creates an actor of T constructed from `args` on its own thread (the
  // constructor runs there, after this returns; an error it throws fails
  // every call with ActorDiedError carrying its text). A taken name throws
  // zorvan_core::ValueError naming it unless get_if_exists is set, in
  // which case the existing actor is returned and `args` are unused;
  // concurrent creations of one name yield one actor. Starts the cluster
  // when it is not running.
  template <class T, class... A>
  ActorHandle<T> create(const ActorOptions& options, A&&... args) {
    auto factory = [... a = std::forward<A>(args)]() mutable -> std::shared_ptr<void> {
      return std::make_shared<T>(std::move(a)...);
    };
    return typed<T>(create_cell(options, detail::class_info<T>(), std::move(factory)));
  }

  // As create, with a factory run on the actor thread (for classes whose
  // constructor arguments are not copyable).
  template <class T, class F>
  ActorHandle<T> create_with(const ActorOptions& options, F factory) {
    auto erased = [f = std::move(factory)]() mutable -> std::shared_ptr<void> {
      return std::shared_ptr<T>(f());
    };
    return typed<T>(create_cell(options, detail::class_info<T>(), std::move(erased)));
  }

  // Creates an actor of a registered class from Value arguments; an
  // unregistered name throws zorvan_core::KeyError.
  AnyActorHandle create_registered(const std::string& class_name, const ActorOptions& options,
                                   const List& args = {}, const Dict& kwargs = {});

  // The live actor of that name; an unknown name throws
  // zorvan_core::ValueError naming it, another class zorvan_core::TypeError.
  template <class T>
  ActorHandle<T> get(const std::string& name, const std::optional<std::string>& namespace_name = {}) {
    return typed<T>(get_any(name, namespace_name));
  }
  // The same actor as `handle`, typed; another class throws zorvan_core::TypeError.
  template <class T>
  static ActorHandle<T> typed(AnyActorHandle handle) {
    check_class(handle, detail::class_info<T>());
    return ActorHandle<T>(std::move(handle));
  }
  AnyActorHandle get_any(const std::string& name, const std::optional<std::string>& namespace_name = {});
  std::optional<AnyActorHandle> find(const std::string& name,
                                     const std::optional<std::string>& namespace_name = {});
  // The live actor with that id.
  std::optional<AnyActorHandle> find_by_id(const std::string& actor_id);
  // Names of the live named actors of a namespace (current by default).
  std::vector<std::string> list_named_actors(const std::optional<std::string>& namespace_name = {});

  // Ends the actor at once: the running call and every queued or later
  // call fail with ActorDiedError, and so do the non-detached actors it
  // created. The running operation itself cannot be interrupted; it
  // finishes on its thread and its result is dropped. The name is free
  // again when kill returns. Killing a dead actor does nothing; an
  // unknown name throws zorvan_core::ValueError.
  void kill(const AnyActorHandle& handle);
  void kill(const std::string& name, const std::optional<std::string>& namespace_name = {});

  // This machine: {"CPU": usable cores (affinity and cgroup quota),
  // "memory": bytes (physical, capped by the cgroup limit), "GPU": 0}.
  Value cluster_resources() const;
  // One entry for the single in-process node.
  Value nodes() const;

 private:
  ActorSystem();
  AnyActorHandle create_cell(const ActorOptions& options, const detail::ClassInfo& info,
                             std::function<std::shared_ptr<void>()> factory);
  static void check_class(const AnyActorHandle& handle, const detail::ClassInfo& info);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend class detail::ActorCell;
};

// Shorthand for ActorSystem::instance()'s members.
bool init(const InitOptions& options = {});
void shutdown();
bool is_initialized();
Value cluster_resources();

// Registry of actor classes that may be created by name from Value
// arguments (and thus rebuilt from exported state).
class ActorClassRegistry {
 public:
  using Factory = std::function<std::shared_ptr<void>(const List& args, const Dict& kwargs)>;
  static ActorClassRegistry& instance();

  template <class T>
  void add(const std::string& class_name, std::function<std::shared_ptr<T>(const List&, const Dict&)> factory) {
    add_erased(class_name, typeid(T), [f = std::move(factory)](const List& a, const Dict& k) -> std::shared_ptr<void> {
      return f(a, k);
    }, &detail::class_info<T>);
  }

  bool contains(const std::string& class_name) const;
  // The registered name of a C++ type, if any.
  std::optional<std::string> name_of(const std::type_info& type) const;

 private:
  friend class ActorSystem;
  struct Entry {
    std::type_index type;
    Factory factory;
    const detail::ClassInfo& (*info)();
  };
  void add_erased(const std::string& class_name, const std::type_info& type, Factory factory,
                  const detail::ClassInfo& (*info)());
  std::optional<Entry> entry(const std::string& class_name) const;
  struct Impl;
  ActorClassRegistry();
  std::unique_ptr<Impl> impl_;
};

// Registers T under `class_name` with a factory from Value arguments;
// use from a static initialiser in T's .cpp.
template <class T>
struct ActorClassRegistrar {
  ActorClassRegistrar(const std::string& class_name,
                      std::function<std::shared_ptr<T>(const List&, const Dict&)> factory) {
    ActorClassRegistry::instance().add<T>(class_name, std::move(factory));
  }
};

}  // namespace zorvan_cluster
