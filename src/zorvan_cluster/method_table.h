// Calls by operation name. Each actor class has one method table that maps
// operation names to invokers taking positional and named arguments as
// zorvan_core::Value and returning a Value. A class fills its table either
// from a static `register_methods(zorvan_cluster::MethodTable<T>&)` member,
// which runs once on first use, or through `register_method` at start-up.
// Lookups and registration are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "zorvan_core/errors.h"
#include "zorvan_core/no_destructor.h"
#include "zorvan_core/value.h"

namespace zorvan_cluster {

using zorvan_core::Dict;
using zorvan_core::List;
using zorvan_core::Value;

// ---- conversions between Value and C++ parameter / result types

// Conversion of one parameter or result type. `what` names the argument in
// error texts ("argument 'value'").
template <class P, class Enable = void>
struct ValueCodec;

template <>
struct ValueCodec<Value> {
  static const Value& from(const Value& v, std::string_view) { return v; }
  static Value to(Value v) { return v; }
};

template <>
struct ValueCodec<bool> {
  static bool from(const Value& v, std::string_view what);
  static Value to(bool v) { return Value(v); }
};

// Integers accept any number; a fraction is cut off toward zero.
template <class I>
struct ValueCodec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static I from(const Value& v, std::string_view what);
  static Value to(I v) { return Value(static_cast<int64_t>(v)); }
};
int64_t value_to_int(const Value& v, std::string_view what);

template <class I>
I ValueCodec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>>::from(const Value& v,
                                                                                          std::string_view what) {
  return static_cast<I>(value_to_int(v, what));
}

template <class F>
struct ValueCodec<F, std::enable_if_t<std::is_floating_point_v<F>>> {
  static F from(const Value& v, std::string_view what);
  static Value to(F v) { return Value(static_cast<double>(v)); }
};
double value_to_double(const Value& v, std::string_view what);

template <class F>
F ValueCodec<F, std::enable_if_t<std::is_floating_point_v<F>>>::from(const Value& v, std::string_view what) {
  return static_cast<F>(value_to_double(v, what));
}

template <>
struct ValueCodec<std::string> {
  static std::string from(const Value& v, std::string_view what);
  static Value to(std::string v) { return Value(std::move(v)); }
};

template <>
struct ValueCodec<Dict> {
  static Dict from(const Value& v, std::string_view what);
  static Value to(Dict v) { return Value(std::move(v)); }
};

template <>
struct ValueCodec<List> {
  static List from(const Value& v, std::string_view what);
  static Value to(List v) { return Value(std::move(v)); }
};

template <class X>
struct ValueCodec<std::optional<X>> {
  static std::optional<X> from(const Value& v, std::string_view what) {
    if (v.is_null()) return std::nullopt;
    return ValueCodec<X>::from(v, what);
  }
  static Value to(std::optional<X> v) { return v ? ValueCodec<X>::to(std::move(*v)) : Value(); }
};

template <class X>
struct ValueCodec<std::vector<X>, std::enable_if_t<!std::is_same_v<X, Value>>> {
  static std::vector<X> from(const Value& v, std::string_view what) {
    if (!v.is_sequence()) {
      throw zorvan_core::TypeError(std::string(what) + " must be a list, not " + std::string(v.kind_name()));
    }
    std::vector<X> out;
    out.reserve(v.size());
    for (const auto& item : v.items()) out.push_back(ValueCodec<X>::from(item, what));
    return out;
  }
  static Value to(std::vector<X> v) {
    List out;
    out.reserve(v.size());
    for (auto& item : v) out.push_back(ValueCodec<X>::to(std::move(item)));
    return Value(std::move(out));
  }
};

template <class A, class B>
struct ValueCodec<std::pair<A, B>> {
  static std::pair<A, B> from(const Value& v, std::string_view what) {
    if (!v.is_sequence() || v.size() != 2) {
      throw zorvan_core::TypeError(std::string(what) + " must be a pair");
    }
    return {ValueCodec<A>::from(v.items()[0], what), ValueCodec<B>::from(v.items()[1], what)};
  }
  static Value to(std::pair<A, B> v) {
    return Value::tuple({ValueCodec<A>::to(std::move(v.first)), ValueCodec<B>::to(std::move(v.second))});
  }
};

// Records with `static T from_value(const Value&)` and `Value to_value() const`.
template <class R>
struct ValueCodec<R, std::enable_if_t<std::is_class_v<R> && requires(const Value& v, const R& r) {
                    { R::from_value(v) };
                    { r.to_value() };
                  }>> {
  static R from(const Value& v, std::string_view) { return R::from_value(v); }
  static Value to(const R& r) { return r.to_value(); }
};

namespace detail {

template <class P>
using codec_t = ValueCodec<std::remove_cvref_t<P>>;

// Results of asynchronous operations (std::future) are resolved before
// they leave the actor, so callers always get the value itself.
template <class R>
struct Unwrap {
  using type = R;
  static R&& get(R&& r) { return std::move(r); }
};
template <>
struct Unwrap<void> {
  using type = void;
};
template <class X>
struct Unwrap<std::future<X>> {
  using type = X;
  static X get(std::future<X>&& f) { return f.get(); }
};
template <class X>
struct Unwrap<std::shared_future<X>> {
  using type = X;
  static X get(std::shared_future<X>&& f) { return f.get(); }
};
template <class R>
using unwrap_t = typename Unwrap<R>::type;

// Runs `fn` and resolves a future result; returns Value.
template <class F>
Value invoke_to_value(F&& fn) {
  using Raw = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<Raw>) {
    fn();
    return Value();
  } else {
    using Out = unwrap_t<Raw>;
    if constexpr (std::is_void_v<Out>) {
      Unwrap<Raw>::get(fn());
      return Value();
    } else {
      return codec_t<Out>::to(Unwrap<Raw>::get(fn()));
    }
  }
}

template <class M>
struct MemberTraits;
template <class C, class R, class... P>
struct MemberTraits<R (C::*)(P...)> {
  using Result = R;
  using Params = std::tuple<P...>;
};
template <class C, class R, class... P>
struct MemberTraits<R (C::*)(P...) const> : MemberTraits<R (C::*)(P...)> {};
template <class C, class R, class... P>
struct MemberTraits<R (C::*)(P...) noexcept> : MemberTraits<R (C::*)(P...)> {};
template <class C, class R, class... P>
struct MemberTraits<R (C::*)(P...) const noexcept> : MemberTraits<R (C::*)(P...)> {};

// The argument at `index`, taken from `args` or from `kwargs` by name.
const Value& pick_argument(std::string_view method, size_t index, size_t arity, const List& args,
                           const Dict& kwargs, const std::vector<std::string>& names);
void check_arguments(std::string_view method, size_t arity, const List& args, const Dict& kwargs,
                     const std::vector<std::string>& names);
std::string argument_label(size_t index, const std::vector<std::string>& names);

}  // namespace detail

template <class T>
class MethodTable {
 public:
  // Full control: the invoker receives the arguments as sent.
  using Invoker = std::function<Value(T& self, const List& args, const Dict& kwargs)>;

  // Registers a member function. Parameters are converted from Value with
  // ValueCodec; `param_names` lets callers pass them by name too.
  // Re-registering a name replaces it.
  template <class M>
    requires std::is_member_function_pointer_v<M>
  MethodTable& add(std::string name, M method, std::vector<std::string> param_names = {}) {
    using Params = typename detail::MemberTraits<M>::Params;
    constexpr size_t arity = std::tuple_size_v<Params>;
    std::string op = name;
    Invoker invoker = [method, op, param_names](T& self, const List& args, const Dict& kwargs) -> Value {
      detail::check_arguments(op, arity, args, kwargs, param_names);
      return call_unpacked<Params>(self, method, op, args, kwargs, param_names, std::make_index_sequence<arity>{});
    };
    return add_raw(std::move(name), std::move(invoker));
  }

  MethodTable& add_raw(std::string name, Invoker invoker) {
    std::unique_lock lock(mutex_);
    invokers_[std::move(name)] = std::make_shared<const Invoker>(std::move(invoker));
    return *this;
  }

  bool contains(std::string_view name) const {
    std::shared_lock lock(mutex_);
    return invokers_.find(name) != invokers_.end();
  }

  std::vector<std::string> names() const {
    std::shared_lock lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, _] : invokers_) out.push_back(name);
    return out;
  }

  // Throws zorvan_core::KeyError naming the operation when it is unknown.
  Value invoke(T& self, std::string_view name, const List& args, const Dict& kwargs) const {
    std::shared_ptr<const Invoker> invoker;
    {
      std::shared_lock lock(mutex_);
      auto it = invokers_.find(name);
      if (it == invokers_.end()) throw unknown(name);
      invoker = it->second;
    }
    return (*invoker)(self, args, kwargs);
  }

  zorvan_core::KeyError unknown(std::string_view name) const;

 private:
  template <class Params, class M, size_t... I>
  static Value call_unpacked(T& self, M method, const std::string& op, const List& args, const Dict& kwargs,
                             const std::vector<std::string>& names, std::index_sequence<I...>) {
    return detail::invoke_to_value([&]() -> decltype(auto) {
      return (self.*method)(detail::codec_t<std::tuple_element_t<I, Params>>::from(
          detail::pick_argument(op, I, sizeof...(I), args, kwargs, names), detail::argument_label(I, names))...);
    });
  }

  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<const Invoker>, std::less<>> invokers_;
};

std::string demangled_type_name(const std::type_info& type);

template <class T>
zorvan_core::KeyError MethodTable<T>::unknown(std::string_view name) const {
  return zorvan_core::KeyError("'" + demangled_type_name(typeid(T)) + "' actor has no operation '" +
                               std::string(name) + "'");
}

template <class T>
concept HasRegisterMethods = requires(MethodTable<T>& table) { T::register_methods(table); };

// The method table of T; the first use runs T::register_methods when declared.
template <class T>
MethodTable<T>& method_table() {
  // Lives for the process: actors may call during exit.
  static zorvan_core::NoDestructor<MethodTable<T>> table;
  [[maybe_unused]] static const bool registered = [] {
    if constexpr (HasRegisterMethods<T>) T::register_methods(*table);
    return true;
  }();
  return *table;
}

template <class T, class M>
void register_method(std::string name, M method, std::vector<std::string> param_names = {}) {
  method_table<T>().add(std::move(name), method, std::move(param_names));
}

}  // namespace zorvan_cluster
