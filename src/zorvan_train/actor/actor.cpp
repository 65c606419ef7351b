/*
 * Backs the proxy template with the work that does not depend on its class: finding a type's
 * registered name, attaching to or creating the named actor, refusing reserved names, and moving a
 * proxy's state into and out of a Value map. A new proxy goes from class_name_of to attach. An
 * import goes through parse_state first and calls attach only when no usable live actor of that
 * name is found. make_state and parse_state are two ends of one format, so their keys must change
 * together.
 */
#include "zorvan_train/actor/actor.h"

#include <array>

#include "zorvan_core/record.h"

namespace zorvan_train::actor {

ActorOptions ActorOptions::from_value(const Value& value) {
  zorvan_core::RecordReader r(value, "ActorOptions");
  ActorOptions out;
  r.required("name", out.name);
  r.optional("is_detached", out.is_detached);
  r.finish();
  return out;
}

Value ActorOptions::to_value(bool exclude_none) const {
  zorvan_core::RecordWriter w(exclude_none);
  w.field("name", name).field("is_detached", is_detached);
  return w.finish();
}

NameOrOptions::NameOrOptions(const Value& value) {
  if (value.is_string()) {
    options_ = ActorOptions{value.as_string(), false};
  } else {
    options_ = ActorOptions::from_value(value);
  }
}

namespace detail {

const zorvan_core::Logger& logger() { return zorvan_core::module_logger<"zorvan_train.actor.actor">(); }

// getattr answers "terminate", "get_id", "get_language" and "__getstate__" before it asks here, so
// for those look-ups a match is never seen. The remaining entries, "__setstate__" among them, end
// in throw_not_forwarded.
bool is_own_name(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kOwn = {
      "_cls",     "_options", "_actor_args",  "_actor_kwargs", "_handle",     "_make_sync_proxy",
      "terminate", "get_id",  "get_language", "__getstate__",  "__setstate__"};
  for (auto own : kOwn) {
    if (own == name) return true;
  }
  return false;
}

void throw_not_forwarded(std::string_view name) {
  throw zorvan_core::KeyError("'Actor' object has no attribute '" + std::string(name) +
                              "' to forward: the proxy keeps that name for itself");
}

// Setting get_if_exists makes attaching and creating one request, so the proxy needs no separate
// existence check first. The handle comes back untyped, and the callers turn it into a handle of
// their own class.
zorvan_cluster::AnyActorHandle attach(const std::string& class_name, const ActorOptions& options,
                                      const List& args, const Dict& kwargs) {
  zorvan_cluster::ActorOptions cluster_options;
  cluster_options.name = options.name;
  cluster_options.is_detached = options.is_detached;
  cluster_options.get_if_exists = true;
  return zorvan_cluster::ActorSystem::instance().create_registered(class_name, cluster_options, args, kwargs);
}

// The proxy's constructor calls this for its first member, so an unregistered class throws before
// any actor is looked up or created.
std::string class_name_of(const std::type_info& type) {
  auto name = zorvan_cluster::ActorClassRegistry::instance().name_of(type);
  if (!name) {
    throw zorvan_core::TypeError("The class " + zorvan_cluster::demangled_type_name(type) +
                                 " is not a registered actor class, so no proxy can create it");
  }
  return *name;
}

namespace {

// The returned reference points into `state` and is valid only as long as that value is.
const Value& required_key(const Value& state, std::string_view key) {
  const Value* v = state.find(key);
  if (!v) throw zorvan_core::KeyError("'" + std::string(key) + "'");
  return *v;
}

}  // namespace

// All four required keys are looked up before any content is checked, so a missing key is reported
// ahead of a wrong type. Every failure throws before setstate has touched the proxy's fields or
// contacted an actor.
ParsedState parse_state(const Value& state, const std::string& expected_class) {
  if (!state.is_dict()) {
    throw zorvan_core::TypeError("Actor proxy state must be a dict, not " + std::string(state.kind_name()));
  }
  const Value& cls = required_key(state, "_cls");
  const Value& options = required_key(state, "_options");
  const Value& args = required_key(state, "actor_args");
  const Value& kwargs = required_key(state, "actor_kwargs");

  ParsedState out;
  if (!cls.is_string()) throw zorvan_core::TypeError("Actor proxy state: '_cls' must be a class name");
  // Only a registered class may be rebuilt, and only the proxy's own.
  if (!zorvan_cluster::ActorClassRegistry::instance().contains(cls.as_string())) {
    throw zorvan_core::ValueError("Actor proxy state names the class '" + cls.as_string() +
                                  "', which is not a registered actor class");
  }
  if (cls.as_string() != expected_class) {
    throw zorvan_core::ValueError("Actor proxy state names the class '" + cls.as_string() + "', not '" +
                                  expected_class + "'");
  }
  out.cls = cls.as_string();
  out.options = ActorOptions::from_value(options);
  if (!args.is_sequence()) {
    throw zorvan_core::TypeError("Actor proxy state: 'actor_args' must be a sequence, not " +
                                 std::string(args.kind_name()));
  }
  out.actor_args = args.items();
  if (!kwargs.is_dict()) {
    throw zorvan_core::TypeError("Actor proxy state: 'actor_kwargs' must be a mapping, not " +
                                 std::string(kwargs.kind_name()));
  }
  out.actor_kwargs = kwargs.as_dict();
  // This is a pointer into `state`, not a copy, and is null when the key is absent. The result
  // must therefore not be used after `state` is gone; setstate imports it before returning.
  out.additional_state = state.find("additional_state");
  return out;
}

Value make_state(const std::string& cls, const ActorOptions& options, const List& args, const Dict& kwargs,
                 const zorvan_cluster::AnyActorHandle& handle) {
  Dict state;
  state.set("_cls", cls);
  state.set("_options", options.to_value());
  state.set("actor_args", args);
  state.set("actor_kwargs", kwargs);
  try {
    state.set("additional_state", handle.export_state());
  } catch (...) {
    // A handle without exported state simply leaves the key out.
  }
  return Value(std::move(state));
}

// The bare rethrow keeps the error's original type, so callers can still catch it specifically.
// Something thrown that is not a std::exception passes through without a log line.
Value wait_logged(const zorvan_cluster::ObjectRef<Value>& ref) {
  try {
    return ref.get();
  } catch (const std::exception& e) {
    logger()->error("{}", e.what());
    throw;
  }
}

}  // namespace detail

}  // namespace zorvan_train::actor
