// Typed records over Value: the reading and writing half of every config,
// telemetry and message struct of the system.
//
// A record is a plain struct with
//   static T from_value(const Value& value);               // throws ValidationError
//   Value to_value(bool exclude_none = false) const;
// written with RecordReader / RecordWriter:
//
//   TrainerConfig TrainerConfig::from_value(const Value& v) {
//     RecordReader r(v, "TrainerConfig", ExtraPolicy::Ignore);
//     TrainerConfig out;
//     r.required("name", out.name);              // absent -> "Field required"
//     r.optional("port", out.port);              // absent keeps the default
//     r.optional_non_null("lr", out.lr);         // std::optional<T>: absent -> nullopt, null rejected
//     r.field("render", out.render);             // Field<T>: absent / null / value kept apart
//     out.extras = r.finish();                   // throws one ValidationError naming every bad field
//     return out;
//   }
//   Value TrainerConfig::to_value(bool exclude_none) const {
//     RecordWriter w(exclude_none);
//     w.field("name", name).field("port", port).field("lr", lr).field("render", render);
//     return w.extras(extras).finish();
//   }
//
// Field types: bool, integers, double/float (ints accepted), std::string,
// Value (anything, null included), Dict, NdArray (arrays only, nothing is
// converted), std::optional<T> (null -> nullopt), Field<T> (tri-state),
// std::vector<T> (list or tuple), OrderedMap<T> (dict with string keys, order
// kept) and nested records (anything with T::from_value / to_value). Other
// types plug in by specialising FieldCodec<T>.
//
// Problems read like pydantic's: "1 validation error for X\nfield\n  message";
// nested locations are dotted ("zorvan.port", "items.0").
//
// Everything here is reentrant; a reader or writer is used by one thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "zorvan_core/errors.h"
#include "zorvan_core/ndarray.h"
#include "zorvan_core/value.h"

namespace zorvan_core {

// What a record does with keys that name no field.
enum class ExtraPolicy : uint8_t {
  Ignore,  // dropped silently
  Forbid,  // each one is a validation problem ("Extra inputs are not permitted")
  Allow,   // kept (RecordReader::finish returns them) and dumped after the declared fields
};

// A field that tells "left out" from "given as null" from "given a value".
// Dumps write null for both absent and null states.
template <typename T>
class Field {
 public:
  enum class State : uint8_t { Absent, Null, Set };

  Field() = default;
  Field(T value) : state_(State::Set), value_(std::move(value)) {}
  static Field null() {
    Field f;
    f.state_ = State::Null;
    return f;
  }

  State state() const { return state_; }
  bool is_absent() const { return state_ == State::Absent; }
  bool is_null() const { return state_ == State::Null; }
  bool has_value() const { return state_ == State::Set; }
  // True when the key was present (value or null).
  bool was_given() const { return state_ != State::Absent; }

  // Throws ValueError when there is no value.
  const T& value() const {
    if (state_ != State::Set) throw ValueError("field holds no value");
    return *value_;
  }
  T& value() {
    if (state_ != State::Set) throw ValueError("field holds no value");
    return *value_;
  }
  T value_or(T fallback) const { return state_ == State::Set ? *value_ : std::move(fallback); }
  const T* get() const { return state_ == State::Set ? &*value_ : nullptr; }

  void set(T value) {
    value_ = std::move(value);
    state_ = State::Set;
  }
  void set_null() {
    value_.reset();
    state_ = State::Null;
  }
  void reset() {
    value_.reset();
    state_ = State::Absent;
  }

  bool operator==(const Field& other) const = default;

 private:
  State state_ = State::Absent;
  std::optional<T> value_;
};

// A string-keyed map that keeps insertion order (record fields such as
// "dictionary from child name to float"). Linear lookups: these maps are small.
template <typename T>
class OrderedMap {
 public:
  using Item = std::pair<std::string, T>;
  using iterator = typename std::vector<Item>::iterator;
  using const_iterator = typename std::vector<Item>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<Item> items) {
    for (const auto& i : items) set(i.first, i.second);
  }

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  bool contains(std::string_view key) const { return find(key) != end(); }
  const_iterator find(std::string_view key) const {
    for (auto it = items_.begin(); it != items_.end(); ++it)
      if (it->first == key) return it;
    return items_.end();
  }
  iterator find(std::string_view key) {
    for (auto it = items_.begin(); it != items_.end(); ++it)
      if (it->first == key) return it;
    return items_.end();
  }
  // Throws KeyError naming the key.
  const T& at(std::string_view key) const {
    auto it = find(key);
    if (it == end()) throw KeyError("'" + std::string(key) + "'");
    return it->second;
  }
  T& at(std::string_view key) {
    auto it = find(key);
    if (it == end()) throw KeyError("'" + std::string(key) + "'");
    return it->second;
  }
  // Replaces in place or appends.
  void set(std::string key, T value) {
    auto it = find(key);
    if (it != end()) {
      it->second = std::move(value);
    } else {
      items_.emplace_back(std::move(key), std::move(value));
    }
  }
  void reserve(size_t n) { items_.reserve(n); }

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  bool operator==(const OrderedMap& other) const = default;

 private:
  std::vector<Item> items_;
};

// Where a value sits inside the record being read, and where its problems go.
class FieldContext {
 public:
  FieldContext(std::vector<std::string>& problems, std::string loc)
      : problems_(&problems), loc_(std::move(loc)) {}

  FieldContext child(std::string_view key) const;
  FieldContext child(size_t index) const;
  // Records "loc\n  message" (or "  message" at the top level).
  void fail(std::string_view message) const;
  // Takes over the problems of a nested record's ValidationError, placing
  // their locations under this one.
  void absorb(const ValidationError& nested) const;
  const std::string& loc() const { return loc_; }
  size_t problem_count() const { return problems_->size(); }

 private:
  std::vector<std::string>* problems_;
  std::string loc_;
};

// How one C++ type is read from and written to a Value. `read` returns false
// (after ctx.fail) when the value does not fit; `write` never fails.
// Specialise for new field types.
template <typename T, typename = void>
struct FieldCodec;

template <typename T>
concept RecordType = requires(const Value& v, const T& t) {
  { T::from_value(v) } -> std::same_as<T>;
  { t.to_value(false) } -> std::same_as<Value>;
};

namespace record_detail {
template <typename T>
struct is_std_optional : std::false_type {};
template <typename T>
struct is_std_optional<std::optional<T>> : std::true_type {};

bool read_bool(const Value& v, bool& out, const FieldContext& ctx);
bool read_int64(const Value& v, int64_t& out, const FieldContext& ctx);
bool read_double(const Value& v, double& out, const FieldContext& ctx);
bool read_string(const Value& v, std::string& out, const FieldContext& ctx);
bool read_array(const Value& v, NdArray& out, const FieldContext& ctx);
bool read_dict(const Value& v, Dict& out, const FieldContext& ctx);
}  // namespace record_detail

template <>
struct FieldCodec<bool> {
  static bool read(const Value& v, bool& out, const FieldContext& ctx) {
    return record_detail::read_bool(v, out, ctx);
  }
  static Value write(bool v, bool) { return Value(v); }
};

template <typename T>
struct FieldCodec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static bool read(const Value& v, T& out, const FieldContext& ctx) {
    int64_t wide = 0;
    if (!record_detail::read_int64(v, wide, ctx)) return false;
    if constexpr (std::is_unsigned_v<T>) {
      if (wide < 0) {
        ctx.fail("Input should be greater than or equal to 0");
        return false;
      }
    }
    // Only a positive value can pass the top (a negative one compared as
    // unsigned would look huge).
    if (wide < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (wide > 0 && static_cast<uint64_t>(wide) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
      ctx.fail("Input should be a valid integer, out of range");
      return false;
    }
    out = static_cast<T>(wide);
    return true;
  }
  static Value write(T v, bool) { return Value(static_cast<int64_t>(v)); }
};

template <typename T>
struct FieldCodec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static bool read(const Value& v, T& out, const FieldContext& ctx) {
    double d = 0;
    if (!record_detail::read_double(v, d, ctx)) return false;
    out = static_cast<T>(d);
    return true;
  }
  static Value write(T v, bool) { return Value(static_cast<double>(v)); }
};

template <>
struct FieldCodec<std::string> {
  static bool read(const Value& v, std::string& out, const FieldContext& ctx) {
    return record_detail::read_string(v, out, ctx);
  }
  static Value write(const std::string& v, bool) { return Value(v); }
};

// Any value, null included, taken as it is.
template <>
struct FieldCodec<Value> {
  static bool read(const Value& v, Value& out, const FieldContext&) {
    out = v;
    return true;
  }
  static Value write(const Value& v, bool) { return v; }
};

template <>
struct FieldCodec<Dict> {
  static bool read(const Value& v, Dict& out, const FieldContext& ctx) {
    return record_detail::read_dict(v, out, ctx);
  }
  static Value write(const Dict& v, bool) { return Value(v); }
};

template <>
struct FieldCodec<NdArray> {
  static bool read(const Value& v, NdArray& out, const FieldContext& ctx) {
    return record_detail::read_array(v, out, ctx);
  }
  static Value write(const NdArray& v, bool) { return Value(v); }
};

template <typename T>
struct FieldCodec<std::optional<T>> {
  static bool read(const Value& v, std::optional<T>& out, const FieldContext& ctx) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    T inner{};
    if (!FieldCodec<T>::read(v, inner, ctx)) return false;
    out = std::move(inner);
    return true;
  }
  static Value write(const std::optional<T>& v, bool exclude_none) {
    return v ? FieldCodec<T>::write(*v, exclude_none) : Value();
  }
};

template <typename T>
struct FieldCodec<Field<T>> {
  static bool read(const Value& v, Field<T>& out, const FieldContext& ctx) {
    if (v.is_null()) {
      out.set_null();
      return true;
    }
    T inner{};
    if (!FieldCodec<T>::read(v, inner, ctx)) return false;
    out.set(std::move(inner));
    return true;
  }
  static Value write(const Field<T>& v, bool exclude_none) {
    return v.has_value() ? FieldCodec<T>::write(v.value(), exclude_none) : Value();
  }
};

template <typename T>
struct FieldCodec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, Value>>> {
  static bool read(const Value& v, std::vector<T>& out, const FieldContext& ctx) {
    if (!v.is_sequence()) {
      ctx.fail("Input should be a valid list");
      return false;
    }
    const auto& items = v.items();
    std::vector<T> result;
    result.reserve(items.size());
    bool ok = true;
    for (size_t i = 0; i < items.size(); ++i) {
      T item{};
      if (FieldCodec<T>::read(items[i], item, ctx.child(i))) {
        result.push_back(std::move(item));
      } else {
        ok = false;
      }
    }
    if (ok) out = std::move(result);
    return ok;
  }
  static Value write(const std::vector<T>& v, bool exclude_none) {
    List list;
    list.reserve(v.size());
    for (const auto& item : v) list.push_back(FieldCodec<T>::write(item, exclude_none));
    return Value(std::move(list));
  }
};

// A list of anything (tuples are accepted and become lists).
template <>
struct FieldCodec<List> {
  static bool read(const Value& v, List& out, const FieldContext& ctx) {
    if (!v.is_sequence()) {
      ctx.fail("Input should be a valid list");
      return false;
    }
    out = v.items();
    return true;
  }
  static Value write(const List& v, bool) { return Value(v); }
};

template <typename T>
struct FieldCodec<OrderedMap<T>> {
  static bool read(const Value& v, OrderedMap<T>& out, const FieldContext& ctx) {
    if (!v.is_dict()) {
      ctx.fail("Input should be a valid dictionary");
      return false;
    }
    OrderedMap<T> result;
    result.reserve(v.as_dict().size());
    bool ok = true;
    for (const auto& [key, item] : v.as_dict()) {
      T converted{};
      if (FieldCodec<T>::read(item, converted, ctx.child(key))) {
        result.set(key, std::move(converted));
      } else {
        ok = false;
      }
    }
    if (ok) out = std::move(result);
    return ok;
  }
  static Value write(const OrderedMap<T>& v, bool exclude_none) {
    Dict d;
    for (const auto& [key, item] : v) d.set(key, FieldCodec<T>::write(item, exclude_none));
    return Value(std::move(d));
  }
};

template <RecordType T>
struct FieldCodec<T> {
  static bool read(const Value& v, T& out, const FieldContext& ctx) {
    try {
      out = T::from_value(v);
      return true;
    } catch (const ValidationError& e) {
      ctx.absorb(e);
      return false;
    }
  }
  static Value write(const T& v, bool exclude_none) { return v.to_value(exclude_none); }
};

// Reads the fields of one record from a dict Value, collecting every problem.
// A non-dict input is itself one problem ("Input should be a valid dictionary
// or instance of X"); the field calls then do nothing. The reader refers to
// `value` and must not outlive it.
class RecordReader {
 public:
  RecordReader(const Value& value, std::string record_name,
               ExtraPolicy extra = ExtraPolicy::Ignore);

  // The key must be present; its value must fit T (null fits only
  // std::optional / Field / Value).
  template <typename T, typename Codec = FieldCodec<T>>
  bool required(std::string_view key, T& out) {
    const Value* v = take(key);
    if (!v) {
      if (is_dict_) context(key).fail("Field required");
      return false;
    }
    return Codec::read(*v, out, context(key));
  }

  // The key may be left out (then `out` keeps its default); when present its
  // value must fit T.
  template <typename T, typename Codec = FieldCodec<T>>
  bool optional(std::string_view key, T& out) {
    const Value* v = take(key);
    if (!v) return true;
    return Codec::read(*v, out, context(key));
  }

  // A field whose default is null but whose type is not nullable: absent
  // leaves nullopt; an explicit null is a problem; a value must fit T.
  template <typename T, typename Codec = FieldCodec<T>>
  bool optional_non_null(std::string_view key, std::optional<T>& out) {
    const Value* v = take(key);
    if (!v) return true;
    T inner{};
    if (!Codec::read(*v, inner, context(key))) return false;
    out = std::move(inner);
    return true;
  }

  // Tri-state: absent, explicit null and value are kept apart.
  template <typename T>
  bool field(std::string_view key, Field<T>& out) {
    const Value* v = take(key);
    if (!v) {
      out.reset();
      return true;
    }
    return FieldCodec<Field<T>>::read(*v, out, context(key));
  }

  // A field with its own conversion: `convert(const Value&, const
  // FieldContext&)` returns false after ctx.fail(...). Called only when the
  // key is present; returns true when absent and not required.
  template <typename F>
  bool custom(std::string_view key, F&& convert, bool is_required = false) {
    const Value* v = take(key);
    if (!v) {
      if (is_required && is_dict_) context(key).fail("Field required");
      return !is_required;
    }
    return convert(*v, context(key));
  }

  // The raw value under `key` (nullptr when absent or the input is no dict);
  // marks the key as a known field.
  const Value* take(std::string_view key);
  bool has(std::string_view key) const;
  // Marks a key as known without reading it (aliases read through take()).
  void mark_known(std::string_view key);
  // Adds a problem at `loc` ("" = the record itself).
  void fail(std::string_view loc, std::string_view message);
  FieldContext context(std::string_view key);
  bool ok() const { return problems_.empty(); }
  const std::string& record_name() const { return record_; }

  // Applies the extra-key policy and throws one ValidationError naming every
  // problem. Returns the unknown keys in input order under ExtraPolicy::Allow
  // (empty otherwise).
  Dict finish();

 private:
  const Value& value_;
  std::string record_;
  ExtraPolicy extra_;
  bool is_dict_;
  std::vector<std::string> known_;
  std::vector<std::string> problems_;
};

// Writes a record's dump: declared fields in call order, then extras. With
// exclude_none, fields (and extras) whose written value is null are left out;
// null entries inside dict or list values stay.
class RecordWriter {
 public:
  explicit RecordWriter(bool exclude_none = false) : exclude_none_(exclude_none) {}

  template <typename T>
  RecordWriter& field(std::string_view key, const T& value) {
    return raw(key, FieldCodec<T>::write(value, exclude_none_));
  }
  // An already-written value (custom serialisation).
  RecordWriter& raw(std::string_view key, Value value);
  RecordWriter& extras(const Dict& extras);
  bool exclude_none() const { return exclude_none_; }
  Value finish();

 private:
  bool exclude_none_;
  Dict out_;
};

// ---------------------------------------------------------------- field tables
//
// A record's declared fields, written once and walked by both its reader and
// its writer, so that a key, its member and its rule cannot drift apart:
//
//   constexpr auto kEnvFields = record_fields<EnvConfig>(
//       "EnvConfig", ExtraPolicy::Forbid,
//       record_field("name", &EnvConfig::name),
//       record_field("init", &EnvConfig::init));
//   EnvConfig EnvConfig::from_value(const Value& v) { return kEnvFields.from_value(v); }
//   Value EnvConfig::to_value(bool exclude_none) const { return kEnvFields.to_value(*this, exclude_none); }
//
// Fields are read and written in table order; a record with a Dict member
// `extras` keeps the unknown keys there (ExtraPolicy::Allow) and dumps them
// after its fields. A record that checks across fields reads in steps:
// reader(v), read(r, out), its checks, r.finish().

// How a field is read.
enum class FieldPresence : uint8_t {
  Optional,  // absent keeps the default
  Required,  // absent -> "Field required"
  NonNull,   // std::optional<T> whose default is null but that takes no explicit null
};

// What one field does beyond its type's plain reading and writing.
template <typename R, typename M>
struct FieldRule {
  FieldPresence presence = FieldPresence::Optional;
  // Runs right after the field is read (given or not), with the reader so far:
  // a problem found here keeps its place among the others.
  void (*check)(RecordReader& r, std::string_view key, const M& value) = nullptr;
  // The key is left out of the dump when this says so.
  bool (*omit)(const R& record) = nullptr;
};

// One declared field: key, member and rule; Codec reads and writes the member
// (FieldCodec<M> unless the field has its own conversion).
template <typename R, typename M, typename Codec>
struct RecordField {
  std::string_view key;
  M R::*member;
  FieldRule<R, M> rule;

  void read(RecordReader& r, R& out) const {
    M& target = out.*member;
    switch (rule.presence) {
      case FieldPresence::Optional: r.optional<M, Codec>(key, target); break;
      case FieldPresence::Required: r.required<M, Codec>(key, target); break;
      case FieldPresence::NonNull:
        if constexpr (record_detail::is_std_optional<M>::value)
          r.optional_non_null<typename M::value_type>(key, target);
        break;
    }
    if (rule.check) rule.check(r, key, target);
  }
  void write(RecordWriter& w, const R& in) const {
    if (rule.omit && rule.omit(in)) return;
    w.raw(key, Codec::write(in.*member, w.exclude_none()));
  }
};

template <typename Codec = void, typename R, typename M>
constexpr auto record_field(std::string_view key, M R::*member, FieldRule<R, M> rule = {}) {
  using C = std::conditional_t<std::is_void_v<Codec>, FieldCodec<M>, Codec>;
  return RecordField<R, M, C>{key, member, rule};
}

// Record R: its name in problems, its extra-key policy and its ordered fields.
template <typename R, typename... F>
class RecordFields {
 public:
  constexpr RecordFields(std::string_view name, ExtraPolicy extra, F... fields)
      : name_(name), extra_(extra), fields_(fields...) {}

  // Reads a record whose fields are all in the table.
  R from_value(const Value& value) const {
    RecordReader r = reader(value);
    R out;
    read(r, out);
    if constexpr (kHasExtras) {
      out.extras = r.finish();
    } else {
      r.finish();
    }
    return out;
  }
  Value to_value(const R& in, bool exclude_none) const {
    RecordWriter w(exclude_none);
    write(w, in);
    if constexpr (kHasExtras) w.extras(in.extras);
    return w.finish();
  }

  // The parts, for records that check across fields or read and write more
  // than their table: reader(v), read(r, out), the checks, r.finish().
  RecordReader reader(const Value& value) const { return RecordReader(value, std::string(name_), extra_); }
  void read(RecordReader& r, R& out) const {
    std::apply([&](const auto&... f) { (f.read(r, out), ...); }, fields_);
  }
  void write(RecordWriter& w, const R& in) const {
    std::apply([&](const auto&... f) { (f.write(w, in), ...); }, fields_);
  }

 private:
  static constexpr bool kHasExtras = requires(R r) {
    { r.extras } -> std::same_as<Dict&>;
  };

  std::string_view name_;
  ExtraPolicy extra_;
  std::tuple<F...> fields_;
};

template <typename R, typename... F>
constexpr auto record_fields(std::string_view name, ExtraPolicy extra, F... fields) {
  return RecordFields<R, F...>(name, extra, fields...);
}

// A nested section or map whose explicit null means "as if left out".
template <typename T>
struct NullKeepsDefault {
  static bool read(const Value& v, T& out, const FieldContext& ctx) {
    return v.is_null() || FieldCodec<T>::read(v, out, ctx);
  }
  static Value write(const T& v, bool exclude_none) { return FieldCodec<T>::write(v, exclude_none); }
};

}  // namespace zorvan_core
