// Value: the one dynamic data type of the system — samples, teacher
// dictionaries, step results, messages, telemetry data and configurations.
// A variant of null, bool, int64, double, string, NdArray, list, tuple, an
// insertion-ordered dict, and an exact integer beyond int64 (BigInt; made
// only where the int64 form overflows, see Value::integer). Value semantics; not thread-safe for concurrent
// mutation.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zorvan_core/bigint.h"
#include "zorvan_core/errors.h"
#include "zorvan_core/ndarray.h"

namespace zorvan_core {

class Value;
using List = std::vector<Value>;

// A tuple is a list that prints and compares as a Python tuple.
struct Tuple {
  std::vector<Value> items;
  bool operator==(const Tuple& other) const;
};

// Insertion-ordered string-keyed map. Lookups in small maps (a handful of
// sensors or keys, what the system mostly moves around) are linear, which
// beats hashing; a map that grows past kIndexedFrom items keeps a hash index
// of positions as well, so that building or reading one of many thousand
// sensors stays linear in their number. Keys must not be changed through
// the iterators.
class Dict {
 public:
  using Item = std::pair<std::string, Value>;
  using iterator = std::vector<Item>::iterator;
  using const_iterator = std::vector<Item>::const_iterator;

  Dict() = default;
  Dict(std::initializer_list<Item> items);

  size_t size() const;
  bool empty() const;
  bool contains(std::string_view key) const;

  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  // Throws KeyError naming the key.
  Value& at(std::string_view key);
  const Value& at(std::string_view key) const;
  // Inserts null at the end when the key is new.
  Value& operator[](std::string_view key);
  // Replaces the value in place or appends at the end.
  void set(std::string key, Value value);
  // Returns true when a key was removed.
  bool erase(std::string_view key);
  void clear();
  // Room for n items without reallocating.
  void reserve(size_t n) { items_.reserve(n); }
  std::vector<std::string> keys() const;

  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;

  // Order-sensitive, like the JSON form.
  bool operator==(const Dict& other) const;

  static constexpr size_t kIndexedFrom = 16;

 private:
  // Open addressing over positions: slot value 0 is empty, p + 1 is
  // items_[p]. Empty while the map is small. Positions (not keys) are kept so
  // that the index stays valid when items_ reallocates.
  size_t indexed_position(std::string_view key) const;
  void index_append();
  void rebuild_index();

  std::vector<Item> items_;
  std::vector<uint32_t> slots_;
};

enum class ValueKind : uint8_t { Null, Bool, Int, Double, String, Array, List, Tuple, Dict, BigInt };
std::string_view value_kind_name(ValueKind kind);

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  Value(int v) : v_(static_cast<int64_t>(v)) {}
  Value(long v) : v_(static_cast<int64_t>(v)) {}
  Value(long long v) : v_(static_cast<int64_t>(v)) {}
  Value(unsigned v) : v_(static_cast<int64_t>(v)) {}
  Value(unsigned long v) : v_(static_cast<int64_t>(v)) {}
  Value(float v) : v_(static_cast<double>(v)) {}
  Value(double v) : v_(v) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(NdArray v) : v_(std::move(v)) {}
  Value(List v) : v_(std::move(v)) {}
  Value(Tuple v) : v_(std::move(v)) {}
  Value(Dict v) : v_(std::move(v)) {}
  // Prefer Value::integer, which keeps small values in the int64 form.
  explicit Value(BigInt v) : v_(std::move(v)) {}

  // An integer of any size: int64 when it fits, BigInt otherwise.
  static Value integer(const BigInt& v);

  static Value dict(std::initializer_list<Dict::Item> items = {}) { return Value(Dict(items)); }
  static Value list(std::initializer_list<Value> items = {}) { return Value(List(items)); }
  static Value tuple(std::initializer_list<Value> items = {}) { return Value(Tuple{List(items)}); }

  ValueKind kind() const { return static_cast<ValueKind>(v_.index()); }
  std::string_view kind_name() const { return value_kind_name(kind()); }

  bool is_null() const { return kind() == ValueKind::Null; }
  bool is_bool() const { return kind() == ValueKind::Bool; }
  bool is_int() const { return kind() == ValueKind::Int; }
  bool is_double() const { return kind() == ValueKind::Double; }
  // An integer beyond int64; is_int() is false for it (as_int() cannot hold it).
  bool is_bigint() const { return kind() == ValueKind::BigInt; }
  bool is_integer() const { return is_int() || is_bigint(); }
  bool is_number() const { return is_int() || is_double() || is_bigint(); }
  bool is_string() const { return kind() == ValueKind::String; }
  bool is_array() const { return kind() == ValueKind::Array; }
  bool is_list() const { return kind() == ValueKind::List; }
  bool is_tuple() const { return kind() == ValueKind::Tuple; }
  bool is_sequence() const { return is_list() || is_tuple(); }
  bool is_dict() const { return kind() == ValueKind::Dict; }

  // Typed access; each throws TypeError naming the actual kind.
  bool as_bool() const;
  int64_t as_int() const;     // ints only (bools count, as in Python); ValueError for a BigInt
  double as_double() const;   // ints and doubles (and bools); ValueError past the double range
  // Any integer (bools count) as a BigInt.
  BigInt as_bigint() const;
  const std::string& as_string() const;
  const NdArray& as_array() const;
  NdArray& as_array();
  const List& as_list() const;
  List& as_list();
  const Tuple& as_tuple() const;
  Tuple& as_tuple();
  // Items of a list or a tuple.
  const std::vector<Value>& items() const;
  std::vector<Value>& items();
  const Dict& as_dict() const;
  Dict& as_dict();

  // Dict helpers. `operator[]` on a null value turns it into an empty dict.
  Value& operator[](std::string_view key);
  const Value& at(std::string_view key) const;
  const Value& at(size_t index) const;
  bool contains(std::string_view key) const;  // false for non-dicts
  // The value under `key`, or `fallback` when absent (or this is no dict).
  Value get(std::string_view key, Value fallback = Value()) const;
  const Value* find(std::string_view key) const;
  // Length of a list, tuple, dict, string or array's first axis.
  size_t size() const;

  // Python truthiness.
  bool truthy() const;

  // Deep structural equality; 1 == 1.0 as in Python, list != tuple.
  bool operator==(const Value& other) const;
  bool operator!=(const Value& other) const { return !(*this == other); }

 private:
  [[noreturn]] void type_error(std::string_view wanted) const;
  std::variant<std::monostate, bool, int64_t, double, std::string, NdArray, List, Tuple, Dict, BigInt> v_;
};

// Writes the Python literal form (py_repr), so test failures and debug
// output show values readably.
std::ostream& operator<<(std::ostream& os, const Value& value);

// Dict's small members, defined once Value is complete.
inline size_t Dict::size() const { return items_.size(); }
inline bool Dict::empty() const { return items_.empty(); }
inline bool Dict::contains(std::string_view key) const { return find(key) != end(); }
inline void Dict::clear() {
  items_.clear();
  slots_.clear();
}
inline Dict::iterator Dict::begin() { return items_.begin(); }
inline Dict::iterator Dict::end() { return items_.end(); }
inline Dict::const_iterator Dict::begin() const { return items_.begin(); }
inline Dict::const_iterator Dict::end() const { return items_.end(); }

}  // namespace zorvan_core
