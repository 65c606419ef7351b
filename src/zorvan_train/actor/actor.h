// Actor proxy: reaches a named actor through plain blocking calls by
// operation name. `Actor<T>` attaches to (or creates) the actor of class T
// named in its ActorOptions; `getattr(op)` yields a function that sends the
// call and waits for its result, so callers never hold an ObjectRef. Errors
// while waiting are logged once at error level and passed on unchanged.
//
// A proxy can be exported to a Value map and imported again, attaching by
// name to the same actor or re-creating it from the stored arguments. The
// stored class is a registered actor class name (zorvan_cluster's
// ActorClassRegistry), and an import rebuilds only that registered class:
// outside input can never choose what gets constructed.
//
// After construction (or import) a proxy's fields are only read, so several
// threads may call through one proxy at once.
#pragma once

#include <functional>
#include <string>
#include <variant>

#include "zorvan_cluster/actor_system.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/value.h"

namespace zorvan_train::actor {

using zorvan_core::Dict;
using zorvan_core::List;
using zorvan_core::Value;

// Name and lifetime of a proxied actor.
struct ActorOptions {
  std::string name;
  bool is_detached = false;

  // Throws zorvan_core::ValidationError ("name" is required).
  static ActorOptions from_value(const Value& value);
  Value to_value(bool exclude_none = false) const;
  bool operator==(const ActorOptions&) const = default;
};

// The constructor's `name_or_options`: a name, an ActorOptions record, or
// a Value holding either (a string or a record map); anything else fails
// the record's validation.
class NameOrOptions {
 public:
  NameOrOptions(const char* name) : options_{name, false} {}
  NameOrOptions(std::string name) : options_{std::move(name), false} {}
  NameOrOptions(ActorOptions options) : options_(std::move(options)) {}
  NameOrOptions(const Value& value);
  const ActorOptions& options() const { return options_; }

 private:
  ActorOptions options_;
};

namespace detail {

const zorvan_core::Logger& logger();
// The proxy's own names, which are answered by it and never forwarded.
bool is_own_name(std::string_view name);
[[noreturn]] void throw_not_forwarded(std::string_view name);
// Sends with get_if_exists on and the options' lifetime.
zorvan_cluster::AnyActorHandle attach(const std::string& class_name, const ActorOptions& options,
                                      const List& args, const Dict& kwargs);
std::string class_name_of(const std::type_info& type);

struct ParsedState {
  std::string cls;
  ActorOptions options;
  List actor_args;
  Dict actor_kwargs;
  const Value* additional_state = nullptr;
};
// Reads the exported map; `expected_class` must match "_cls".
ParsedState parse_state(const Value& state, const std::string& expected_class);
Value make_state(const std::string& cls, const ActorOptions& options, const List& args, const Dict& kwargs,
                 const zorvan_cluster::AnyActorHandle& handle);
Value wait_logged(const zorvan_cluster::ObjectRef<Value>& ref);

}  // namespace detail

template <class T>
class Actor {
 public:
  // A proxy function: positional and named arguments in, the result out.
  using Function = std::function<Value(List args, Dict kwargs)>;

  // An unattached proxy, for import_state (setstate) only.
  Actor() = default;

  // Attaches to the actor named by `name_or_options`, creating it from
  // `actor_args` / `actor_kwargs` when none of that name exists (then the
  // arguments of this construction are unused). T must be a registered
  // actor class.
  explicit Actor(NameOrOptions name_or_options, List actor_args = {}, Dict actor_kwargs = {})
      : cls_(detail::class_name_of(typeid(T))),
        options_(name_or_options.options()),
        actor_args_(std::move(actor_args)),
        actor_kwargs_(std::move(actor_kwargs)) {
    handle_ = zorvan_cluster::ActorSystem::typed<T>(detail::attach(cls_, options_, actor_args_, actor_kwargs_));
  }

  // The proxy function for `attr_name`. Unknown operations fail with the
  // handle's zorvan_core::KeyError; the proxy's own names never reach the
  // actor ("_name" and the fields fail with KeyError, the own operations
  // are answered here). Every look-up builds a new function.
  Function getattr(const std::string& attr_name) const {
    if (attr_name == "terminate") return [self = *this](List, Dict) { self.terminate(); return Value(); };
    if (attr_name == "get_id") return [self = *this](List, Dict) { return Value(self.get_id()); };
    if (attr_name == "get_language") return [self = *this](List, Dict) { return Value(self.get_language()); };
    if (attr_name == "__getstate__") return [self = *this](List, Dict) { return self.getstate(); };
    if (detail::is_own_name(attr_name) || attr_name == "_name") detail::throw_not_forwarded(attr_name);
    if (!handle_.has_method(attr_name)) {
      throw zorvan_core::KeyError("'" + cls_ + "' actor has no operation '" + attr_name + "'");
    }
    return make_sync_proxy(attr_name);
  }

  // getattr(op)(args, kwargs) in one step.
  Value call(const std::string& op, List args = {}, Dict kwargs = {}) const {
    return getattr(op)(std::move(args), std::move(kwargs));
  }

  // Graceful exit request first, then an immediate kill (no restart).
  void terminate() const {
    handle_.terminate();
    zorvan_cluster::ActorSystem::instance().kill(handle_);
  }
  std::string get_id() const { return handle_.id(); }
  std::string get_language() const { return handle_.language(); }

  // {"_cls", "_options", "actor_args", "actor_kwargs"[, "additional_state"]}
  Value getstate() const { return detail::make_state(cls_, options_, actor_args_, actor_kwargs_, handle_); }

  // Attaches by name to the live actor, or re-creates it from the stored
  // class and arguments; the stored class must be T's registered name.
  void setstate(const Value& state) {
    detail::ParsedState parsed = detail::parse_state(state, detail::class_name_of(typeid(T)));
    zorvan_cluster::ActorHandle<T> handle;
    if (auto found = zorvan_cluster::ActorSystem::instance().find(parsed.options.name)) {
      try {
        handle = zorvan_cluster::ActorSystem::typed<T>(*found);
      } catch (const zorvan_core::Error&) {
      }
    }
    if (!handle.valid()) {
      handle = zorvan_cluster::ActorSystem::typed<T>(
          detail::attach(parsed.cls, parsed.options, parsed.actor_args, parsed.actor_kwargs));
    }
    if (parsed.additional_state) handle.import_state(*parsed.additional_state);
    cls_ = std::move(parsed.cls);
    options_ = std::move(parsed.options);
    actor_args_ = std::move(parsed.actor_args);
    actor_kwargs_ = std::move(parsed.actor_kwargs);
    handle_ = std::move(handle);
  }

  static Actor from_state(const Value& state) {
    Actor proxy;
    proxy.setstate(state);
    return proxy;
  }

  const std::string& cls() const { return cls_; }
  const ActorOptions& options() const { return options_; }
  const List& actor_args() const { return actor_args_; }
  const Dict& actor_kwargs() const { return actor_kwargs_; }
  const zorvan_cluster::ActorHandle<T>& handle() const { return handle_; }

 private:
  Function make_sync_proxy(const std::string& op) const {
    zorvan_cluster::ActorHandle<T> handle = handle_;
    return [handle, op](List args, Dict kwargs) -> Value {
      // Sending errors pass unlogged; waiting errors are logged once.
      auto ref = handle.call_by_name(op, std::move(args), std::move(kwargs));
      return detail::wait_logged(ref);
    };
  }

  std::string cls_;
  ActorOptions options_;
  List actor_args_;
  Dict actor_kwargs_;
  zorvan_cluster::ActorHandle<T> handle_;
};

}  // namespace zorvan_train::actor
