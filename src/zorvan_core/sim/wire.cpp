/*
 * Turns Values into tagged JSON text and back. Writing is one recursive walk that appends to a
 * single string, wrapping arrays and tuples in an object with one tag key. Reading takes two
 * passes: the JSON parser builds plain lists and dicts, then untag walks that tree and replaces
 * the tagged objects with real arrays and tuples. Array bodies are checked for type, shape and
 * item count before their elements are copied.
 */
#include "zorvan_core/sim/wire.h"

#include <type_traits>

#include "zorvan_core/json.h"
#include "zorvan_core/pyfmt.h"

namespace zorvan_core::sim {
namespace {

constexpr std::string_view kArrayTag = "__ndarray__";
constexpr std::string_view kTupleTag = "__tuple__";

// Strings and numbers as the JSON writer spells them; strings stay valid
// UTF-8 (the protocol's text fields must be).
void dump_string(std::string& out, std::string_view text) { json_dump_string_to(out, text); }
void dump_double(std::string& out, double v) { json_dump_double_to(out, v); }

// Writes the elements as one flat list in storage order; the nesting is carried by "shape" alone.
void dump_array(std::string& out, const NdArray& a) {
  out += "{\"__ndarray__\":{\"dtype\":\"";
  out += dtype_name(a.dtype());
  out += "\",\"shape\":[";
  for (size_t i = 0; i < a.shape().size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(a.shape()[i]);
  }
  out += "],\"data\":[";
  const int64_t n = a.size();
  switch (a.dtype()) {
    case DType::Bool: {
      const bool* d = a.data<bool>();
      for (int64_t i = 0; i < n; ++i) {
        if (i) out.push_back(',');
        out += d[i] ? "true" : "false";
      }
      break;
    }
    case DType::Float32: {
      const float* d = a.data<float>();
      for (int64_t i = 0; i < n; ++i) {
        if (i) out.push_back(',');
        dump_double(out, d[i]);
      }
      break;
    }
    case DType::Float64: {
      const double* d = a.data<double>();
      for (int64_t i = 0; i < n; ++i) {
        if (i) out.push_back(',');
        dump_double(out, d[i]);
      }
      break;
    }
    // The remaining dtypes are integers and share get_int, which spares a typed loop for each
    // width.
    default:
      for (int64_t i = 0; i < n; ++i) {
        if (i) out.push_back(',');
        out += std::to_string(a.get_int(i));
      }
  }
  out += "]}}";
}

template <typename T>
void fill(NdArray& a, const List& data) {
  // The loop runs over the list and does not look at the array's size, so the caller must have
  // compared the two counts. Bool elements go by truthiness, so 1 and 0 serve as well as true and
  // false.
  T* d = a.data<T>();
  for (size_t i = 0; i < data.size(); ++i) {
    if constexpr (std::is_floating_point_v<T>) {
      d[i] = static_cast<T>(data[i].as_double());
    } else if constexpr (std::is_same_v<T, bool>) {
      d[i] = data[i].truthy();
    } else {
      d[i] = static_cast<T>(data[i].as_int());
    }
  }
}

NdArray read_array(const Value& body) {
  if (!body.is_dict()) throw ValueError("wire array: '__ndarray__' must hold an object");
  const Value* dtype = body.find("dtype");
  const Value* shape = body.find("shape");
  const Value* data = body.find("data");
  if (!dtype || !dtype->is_string() || !shape || !shape->is_list() || !data || !data->is_list())
    throw ValueError("wire array: needs 'dtype' (text), 'shape' (list) and 'data' (list)");
  Shape dims;
  for (const auto& d : shape->as_list()) {
    if (!d.is_int() || d.as_int() < 0) throw ValueError("wire array: bad shape entry");
    dims.push_back(d.as_int());
  }
  NdArray out(dtype_from_name(dtype->as_string()), dims);
  const List& items = data->as_list();
  // Shape [2,3] needs exactly 6 items. This test must come before fill, which would otherwise
  // write past the array or leave elements unset.
  if (static_cast<int64_t>(items.size()) != out.size())
    throw ValueError("wire array: " + std::to_string(items.size()) + " values do not fill shape " +
                     py_shape_repr(dims));
  try {
    switch (out.dtype()) {
      case DType::Bool: fill<bool>(out, items); break;
      case DType::Int8: fill<int8_t>(out, items); break;
      case DType::Int32: fill<int32_t>(out, items); break;
      case DType::Int64: fill<int64_t>(out, items); break;
      case DType::UInt8: fill<uint8_t>(out, items); break;
      case DType::Float32: fill<float>(out, items); break;
      case DType::Float64: fill<double>(out, items); break;
    }
  } catch (const TypeError& e) {
    // An element of the wrong kind is reported as ValueError, the same type as the other wire
    // array faults, so callers of wire_loads need not handle TypeError for it.
    throw ValueError(std::string("wire array: ") + e.what());
  }
  return out;
}

// Takes the value by move and rebuilds it in place, so untagged parts of the tree are kept and not
// copied.
Value untag(Value v) {
  switch (v.kind()) {
    case ValueKind::List:
      for (auto& item : v.as_list()) item = untag(std::move(item));
      return v;
    case ValueKind::Dict: {
      Dict& d = v.as_dict();
      // A tag counts only as the sole key: {"__tuple__":[1],"x":2} stays a dict. A lone
      // "__tuple__" without a list also stays a dict, whereas a lone "__ndarray__" with a bad body
      // throws.
      if (d.size() == 1) {
        auto& [key, body] = *d.begin();
        if (key == kArrayTag) return Value(read_array(body));
        if (key == kTupleTag && body.is_list()) {
          Tuple t{std::move(body.as_list())};
          // Tuple items may be tagged themselves, so nested tuples and arrays are resolved here
          // before the tuple is returned.
          for (auto& item : t.items) item = untag(std::move(item));
          return Value(std::move(t));
        }
      }
      for (auto& item : d) item.second = untag(std::move(item.second));
      return v;
    }
    default:
      return v;
  }
}

}  // namespace

// Appends to the caller's string, so nested values need no temporary strings of their own.
void wire_dump_to(std::string& out, const Value& value) {
  switch (value.kind()) {
    case ValueKind::Null: out += "null"; break;
    case ValueKind::Bool: out += value.as_bool() ? "true" : "false"; break;
    case ValueKind::Int: out += std::to_string(value.as_int()); break;
    case ValueKind::BigInt: out += value.as_bigint().to_decimal(); break;
    case ValueKind::Double: dump_double(out, value.as_double()); break;
    case ValueKind::String: dump_string(out, value.as_string()); break;
    case ValueKind::Array: dump_array(out, value.as_array()); break;
    case ValueKind::List:
    case ValueKind::Tuple: {
      const bool tuple = value.is_tuple();
      // The tuple (1, 2) becomes {"__tuple__":[1,2]}; a list writes the same brackets without the
      // wrapper.
      if (tuple) out += "{\"__tuple__\":";
      out.push_back('[');
      bool first = true;
      for (const auto& item : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        wire_dump_to(out, item);
      }
      out.push_back(']');
      if (tuple) out.push_back('}');
      break;
    }
    case ValueKind::Dict: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.as_dict()) {
        if (!first) out.push_back(',');
        first = false;
        dump_string(out, key);
        out.push_back(':');
        wire_dump_to(out, item);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string wire_dumps(const Value& value) {
  std::string out;
  out.reserve(64);
  wire_dump_to(out, value);
  return out;
}

Value wire_loads(std::string_view text) {
  if (text.empty()) return Value();
  // Tags are resolved only after the whole text has parsed, so a syntax error surfaces before any
  // array is built.
  return untag(json_loads(text));
}

}  // namespace zorvan_core::sim
