/*
 * Implements an ordered string-keyed map and the variant type built around it, with Python's rules
 * for type names, truth and equality. The map keeps its entries in a vector and searches it
 * linearly until it holds kIndexedFrom of them, when a hash index of positions takes over the
 * lookups. Inserts append to the vector first and update the index after, so the two stay in step.
 * The variant's typed accessors test the held alternative and share one throwing helper; its dict
 * helpers build on the map.
 */
#include "zorvan_core/value.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <ostream>

#include "zorvan_core/pyfmt.h"

namespace zorvan_core {

bool Tuple::operator==(const Tuple& other) const { return items == other.items; }

// A key given twice keeps its first position and takes the last value, because set() replaces in
// place: a:1, b:2, a:3 becomes a:3, b:2.
Dict::Dict(std::initializer_list<Item> items) {
  items_.reserve(items.size());
  for (const auto& item : items) set(item.first, item.second);
}

namespace {
size_t key_hash(std::string_view key) { return std::hash<std::string_view>{}(key); }
}  // namespace

// Needs a non-empty slots_ whose size is a power of two, so that & mask wraps the probe. The loop
// ends because index_append and rebuild_index keep at least half of the slots empty. A miss
// returns items_.size(), which find() turns into end().
size_t Dict::indexed_position(std::string_view key) const {
  const size_t mask = slots_.size() - 1;
  for (size_t s = key_hash(key) & mask;; s = (s + 1) & mask) {
    const uint32_t slot = slots_[s];
    if (slot == 0) return items_.size();
    if (items_[slot - 1].first == key) return slot - 1;
  }
}

// Called after items_.push_back: indexes the new last item, growing (or
// starting) the index when it would be more than half full.
void Dict::index_append() {
  // Fifteen items have no index; the sixteenth makes the size equal kIndexedFrom and all of them
  // are indexed at once.
  if (slots_.empty()) {
    if (items_.size() >= kIndexedFrom) rebuild_index();
    return;
  }
  // With 64 slots, 32 items still fit (64 > 64 is false); the 33rd gives 66 > 64 and rebuilds.
  // rebuild_index also places the new item, hence the return.
  if (items_.size() * 2 > slots_.size()) {
    rebuild_index();
    return;
  }
  const size_t mask = slots_.size() - 1;
  size_t s = key_hash(items_.back().first) & mask;
  while (slots_[s] != 0) s = (s + 1) & mask;
  slots_[s] = static_cast<uint32_t>(items_.size());
}

// Works from items_ alone, whatever slots_ held before. Below kIndexedFrom items it leaves slots_
// empty, which sends find() back to the linear search, as when erase takes a map from 16 items to
// 15.
void Dict::rebuild_index() {
  slots_.clear();
  if (items_.size() < kIndexedFrom) return;
  // Doubling keeps a power of two and gives at least four slots per item: 16 items get 64, 33
  // items need 132 and get 256.
  size_t capacity = 64;
  while (capacity < items_.size() * 4) capacity *= 2;
  slots_.assign(capacity, 0);
  const size_t mask = capacity - 1;
  for (size_t p = 0; p < items_.size(); ++p) {
    size_t s = key_hash(items_[p].first) & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = static_cast<uint32_t>(p + 1);
  }
}

Dict::iterator Dict::find(std::string_view key) {
  if (!slots_.empty()) return items_.begin() + static_cast<std::ptrdiff_t>(indexed_position(key));
  return std::find_if(items_.begin(), items_.end(), [&](const Item& i) { return i.first == key; });
}

Dict::const_iterator Dict::find(std::string_view key) const {
  if (!slots_.empty()) return items_.begin() + static_cast<std::ptrdiff_t>(indexed_position(key));
  return std::find_if(items_.begin(), items_.end(), [&](const Item& i) { return i.first == key; });
}

Value& Dict::at(std::string_view key) {
  auto it = find(key);
  if (it == end()) throw KeyError("'" + std::string(key) + "'");
  return it->second;
}

const Value& Dict::at(std::string_view key) const {
  auto it = find(key);
  if (it == end()) throw KeyError("'" + std::string(key) + "'");
  return it->second;
}

// The reference points into the items_ vector, so a later insert that reallocates leaves it
// dangling.
Value& Dict::operator[](std::string_view key) {
  auto it = find(key);
  if (it != end()) return it->second;
  items_.emplace_back(std::string(key), Value());
  index_append();
  return items_.back().second;
}

void Dict::set(std::string key, Value value) {
  auto it = find(key);
  if (it != end()) {
    it->second = std::move(value);
  } else {
    items_.emplace_back(std::move(key), std::move(value));
    index_append();
  }
}

// On an indexed map the cost is linear in its size, since the vector shifts and the whole index is
// rebuilt.
bool Dict::erase(std::string_view key) {
  auto it = find(key);
  if (it == end()) return false;
  items_.erase(it);
  // The positions after the erased item moved down by one.
  if (!slots_.empty()) rebuild_index();
  return true;
}

std::vector<std::string> Dict::keys() const {
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& i : items_) out.push_back(i.first);
  return out;
}

// The index is left out because equal dicts can differ in it: 32 items appended one by one have 64
// slots, but 128 after a 33rd was erased.
bool Dict::operator==(const Dict& other) const { return items_ == other.items_; }

std::string_view value_kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::Null: return "NoneType";
    case ValueKind::Bool: return "bool";
    case ValueKind::Int: return "int";
    case ValueKind::Double: return "float";
    case ValueKind::String: return "str";
    case ValueKind::Array: return "ndarray";
    case ValueKind::List: return "list";
    case ValueKind::Tuple: return "tuple";
    case ValueKind::Dict: return "dict";
    case ValueKind::BigInt: return "int";
  }
  return "?";
}

// Declared [[noreturn]], which is why the accessors can end with this call and no return.
void Value::type_error(std::string_view wanted) const {
  throw TypeError("expected " + std::string(wanted) + ", got " + std::string(kind_name()));
}

bool Value::as_bool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  type_error("bool");
}

Value Value::integer(const BigInt& v) {
  if (auto small = v.to_int64()) return Value(*small);
  return Value(v);
}

// A double is refused even when it is integral: 3.0 throws TypeError. A BigInt is of the right
// type but too large, so it gets ValueError instead.
int64_t Value::as_int() const {
  if (auto* i = std::get_if<int64_t>(&v_)) return *i;
  if (auto* b = std::get_if<bool>(&v_)) return *b ? 1 : 0;
  if (std::holds_alternative<BigInt>(v_)) throw ValueError("int too large to convert to a 64-bit integer");
  type_error("int");
}

double Value::as_double() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  if (auto* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  if (auto* b = std::get_if<bool>(&v_)) return *b ? 1.0 : 0.0;
  if (auto* big = std::get_if<BigInt>(&v_)) return big->to_double();
  type_error("float");
}

BigInt Value::as_bigint() const {
  if (auto* big = std::get_if<BigInt>(&v_)) return *big;
  return BigInt(as_int());
}

const std::string& Value::as_string() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  type_error("str");
}

const NdArray& Value::as_array() const {
  if (auto* a = std::get_if<NdArray>(&v_)) return *a;
  type_error("ndarray");
}

NdArray& Value::as_array() {
  if (auto* a = std::get_if<NdArray>(&v_)) return *a;
  type_error("ndarray");
}

const List& Value::as_list() const {
  if (auto* l = std::get_if<List>(&v_)) return *l;
  type_error("list");
}

List& Value::as_list() {
  if (auto* l = std::get_if<List>(&v_)) return *l;
  type_error("list");
}

const Tuple& Value::as_tuple() const {
  if (auto* t = std::get_if<Tuple>(&v_)) return *t;
  type_error("tuple");
}

Tuple& Value::as_tuple() {
  if (auto* t = std::get_if<Tuple>(&v_)) return *t;
  type_error("tuple");
}

const std::vector<Value>& Value::items() const {
  if (auto* l = std::get_if<List>(&v_)) return *l;
  if (auto* t = std::get_if<Tuple>(&v_)) return t->items;
  type_error("list or tuple");
}

std::vector<Value>& Value::items() {
  if (auto* l = std::get_if<List>(&v_)) return *l;
  if (auto* t = std::get_if<Tuple>(&v_)) return t->items;
  type_error("list or tuple");
}

const Dict& Value::as_dict() const {
  if (auto* d = std::get_if<Dict>(&v_)) return *d;
  type_error("dict");
}

Dict& Value::as_dict() {
  if (auto* d = std::get_if<Dict>(&v_)) return *d;
  type_error("dict");
}

// Lets nested dicts be built by assignment: on a null v, v["a"]["b"] = 1 makes v a dict, inserts a
// null under a, then makes that a dict too. Other non-dict values throw TypeError.
Value& Value::operator[](std::string_view key) {
  if (is_null()) v_ = Dict();
  return as_dict()[key];
}

const Value& Value::at(std::string_view key) const { return as_dict().at(key); }

const Value& Value::at(size_t index) const {
  const auto& seq = items();
  if (index >= seq.size())
    throw IndexError("index " + std::to_string(index) + " out of range for " +
                     std::string(kind_name()) + " of length " + std::to_string(seq.size()));
  return seq[index];
}

bool Value::contains(std::string_view key) const {
  auto* d = std::get_if<Dict>(&v_);
  return d && d->contains(key);
}

Value Value::get(std::string_view key, Value fallback) const {
  if (const Value* v = find(key)) return *v;
  return fallback;
}

// A null pointer means no dict or no such key; a key that holds null gives a valid pointer to that
// null value.
const Value* Value::find(std::string_view key) const {
  auto* d = std::get_if<Dict>(&v_);
  if (!d) return nullptr;
  auto it = d->find(key);
  return it == d->end() ? nullptr : &it->second;
}

// Strings are measured in bytes, so a two-byte UTF-8 character counts as 2. Null, bools and
// numbers throw TypeError.
size_t Value::size() const {
  switch (kind()) {
    case ValueKind::List: return std::get<List>(v_).size();
    case ValueKind::Tuple: return std::get<Tuple>(v_).items.size();
    case ValueKind::Dict: return std::get<Dict>(v_).size();
    case ValueKind::String: return std::get<std::string>(v_).size();
    case ValueKind::Array: {
      const auto& a = std::get<NdArray>(v_);
      if (a.ndim() == 0) throw TypeError("len() of unsized object");
      return static_cast<size_t>(a.shape()[0]);
    }
    default: type_error("a sized value");
  }
}

bool Value::truthy() const {
  switch (kind()) {
    case ValueKind::Null: return false;
    case ValueKind::Bool: return std::get<bool>(v_);
    case ValueKind::Int: return std::get<int64_t>(v_) != 0;
    case ValueKind::Double: return std::get<double>(v_) != 0.0;
    case ValueKind::String: return !std::get<std::string>(v_).empty();
    case ValueKind::Array: {
      const auto& a = std::get<NdArray>(v_);
      // The element count decides, not the number of axes, so a one-element array of any shape
      // follows its element.
      if (a.size() == 1) return a.get(0) != 0.0;
      if (a.size() == 0) return false;
      throw ValueError(
          "The truth value of an array with more than one element is ambiguous. Use a.any() or "
          "a.all()");
    }
    case ValueKind::List: return !std::get<List>(v_).empty();
    case ValueKind::Tuple: return !std::get<Tuple>(v_).items.empty();
    case ValueKind::Dict: return !std::get<Dict>(v_).empty();
    case ValueKind::BigInt: return std::get<BigInt>(v_).sign() != 0;
  }
  return false;
}

// Numbers are compared across kinds before the variant comparison, which calls different kinds
// unequal. Two int64 values skip the conversion to double, as 9007199254740992 and
// 9007199254740993 would become the same double.
bool Value::operator==(const Value& other) const {
  if (is_number() && other.is_number()) {
    if (is_int() && other.is_int()) return as_int() == other.as_int();
    if (is_bigint() || other.is_bigint()) {
      const Value& big = is_bigint() ? *this : other;
      const Value& rest = is_bigint() ? other : *this;
      // Integers compare exactly; a float equals only the integer it is.
      if (rest.is_integer()) return big.as_bigint() == rest.as_bigint();
      const double d = rest.as_double();
      // NaN, infinities and fractions fail the first two tests, so only integral doubles reach
      // from_integral_double.
      return std::isfinite(d) && std::trunc(d) == d && big.as_bigint() == BigInt::from_integral_double(d);
    }
    return as_double() == other.as_double();
  }
  // is_number() is false for a bool, so true == 1 and 1.0 == true need these two lines; two bools
  // go on to the variant comparison.
  if (is_bool() && other.is_number()) return (as_bool() ? 1.0 : 0.0) == other.as_double();
  if (is_number() && other.is_bool()) return as_double() == (other.as_bool() ? 1.0 : 0.0);
  // Containers compare their elements with this same operator, so the list [1] equals [1.0].
  return v_ == other.v_;
}

std::ostream& operator<<(std::ostream& os, const Value& value) { return os << py_repr(value); }

}  // namespace zorvan_core
