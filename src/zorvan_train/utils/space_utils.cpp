/*
 * Copies data between dynamic values and tensors, and lays nested values out as flat float rows.
 * NdArray is the meeting point: a value becomes an array before it becomes a tensor, and a tensor
 * is brought to contiguous CPU memory before its bytes become an array. Nested lists and
 * observations are walked twice, first to check and size them and then to write, so both walks
 * must visit the elements in the same order. The batch helpers keep dimension 0 as the batch and
 * join or cut along dimension 1.
 */
#include "zorvan_train/utils/space_utils.h"

#include <cstring>

namespace zorvan_train::utils {

using zorvan_core::DType;
using zorvan_core::NdArray;
using zorvan_core::Shape;
using zorvan_core::TypeError;
using zorvan_core::Value;
using zorvan_core::ValueError;
using zorvan_core::ValueKind;

torch::ScalarType to_torch_dtype(DType dtype) {
  switch (dtype) {
    case DType::Bool: return torch::kBool;
    case DType::Int8: return torch::kChar;
    case DType::Int32: return torch::kInt;
    case DType::Int64: return torch::kLong;
    case DType::UInt8: return torch::kByte;
    case DType::Float32: return torch::kFloat;
    case DType::Float64: return torch::kDouble;
  }
  // Reached by a value outside the enumerators above; a DType added later needs its own case here
  // and in from_torch_dtype.
  throw ValueError("unknown dtype");
}

// The TypeError for an unmapped type is part of the contract: to_ndarray catches it to decide that
// a tensor must be widened.
DType from_torch_dtype(torch::ScalarType dtype) {
  switch (dtype) {
    case torch::kBool: return DType::Bool;
    case torch::kChar: return DType::Int8;
    case torch::kInt: return DType::Int32;
    case torch::kLong: return DType::Int64;
    case torch::kByte: return DType::UInt8;
    case torch::kFloat: return DType::Float32;
    case torch::kDouble: return DType::Float64;
    default:
      throw TypeError(std::string("no array dtype for tensor dtype ") + c10::toString(dtype));
  }
}

torch::Tensor to_tensor(const NdArray& array) {
  std::vector<int64_t> sizes(array.shape().begin(), array.shape().end());
  auto out = torch::empty(sizes, torch::TensorOptions().dtype(to_torch_dtype(array.dtype())));
  // torch::empty leaves the memory uninitialised, so this copy must cover the whole tensor. With
  // no elements there is nothing to copy and the pointers need not be usable.
  if (array.nbytes() > 0) std::memcpy(out.data_ptr(), array.raw(), array.nbytes());
  return out;
}

NdArray to_ndarray(const torch::Tensor& tensor) {
  torch::Tensor t = tensor.detach();
  if (!t.device().is_cpu()) t = t.cpu();
  // Element types without an array form (half, bfloat16, ...) widen to float32.
  DType dtype;
  // The lookup doubles as the test for an array form. A half tensor of shape [2, 3] fails it, is
  // converted, and is then copied as 6 * 4 = 24 bytes, because the element size below is read from
  // the converted tensor.
  try {
    dtype = from_torch_dtype(t.scalar_type());
  } catch (const TypeError&) {
    t = t.to(torch::kFloat);
    dtype = DType::Float32;
  }
  // A transposed or sliced view has strides that skip through its storage, so a raw copy would
  // take the wrong elements. This gathers them in row-major order before the byte copy below.
  t = t.contiguous();
  Shape shape(t.sizes().begin(), t.sizes().end());
  return NdArray::from_bytes(dtype, std::move(shape), t.data_ptr(),
                             static_cast<size_t>(t.numel()) * t.element_size());
}

namespace {

enum class Elem { Bool, Int, Double };

// Walks a nested list/tuple of numbers, recording its shape (from the first
// path) and the widest element kind; ragged nesting is an error.
void scan_nested(const Value& v, size_t depth, Shape& shape, Elem& elem, bool& shape_fixed) {
  if (v.is_sequence()) {
    const auto& items = v.items();
    // Until the first leaf or empty list is reached, each level adds its length to the shape;
    // after that, lengths are compared. For [[1, 2], [3, 4.5]] the outer list adds 2, the first
    // inner list adds 2, the leaf 1 fixes the shape, and the second inner list must match shape[1]
    // = 2. The kind goes from Int to Double at 4.5.
    if (!shape_fixed) {
      shape.push_back(static_cast<int64_t>(items.size()));
      if (items.empty()) shape_fixed = true;
    } else if (depth >= shape.size() || shape[depth] != static_cast<int64_t>(items.size())) {
      throw ValueError("setting an array element with a sequence: the nested lists are ragged");
    }
    for (const auto& item : items) scan_nested(item, depth + 1, shape, elem, shape_fixed);
    return;
  }
  if (!shape_fixed) shape_fixed = true;
  // A leaf must lie exactly as deep as the shape has dimensions. [[1], 2] has shape {2, 1} from
  // its first path, so the 2 at depth 1 is ragged.
  if (depth != shape.size())
    throw ValueError("setting an array element with a sequence: the nested lists are ragged");
  switch (v.kind()) {
    case ValueKind::Bool: break;
    case ValueKind::Int:
      if (elem == Elem::Bool) elem = Elem::Int;
      break;
    case ValueKind::Double: elem = Elem::Double; break;
    case ValueKind::Array:
      // A one-element array of any rank stands for a number, so it adds no dimension. An integer
      // or bool array raises the kind to Int, but leaves a Double found earlier in place.
      if (v.as_array().size() != 1)
        throw ValueError("setting an array element with a sequence: nested arrays must hold one element");
      elem = dtype_is_float(v.as_array().dtype()) ? Elem::Double
             : (elem == Elem::Double ? Elem::Double : Elem::Int);
      break;
    default:
      throw TypeError("cannot make an array element of a " + std::string(v.kind_name()));
  }
}

// Writes the leaves in row-major order, `pos` being shared by the whole recursion. It does no
// checks of its own and relies on scan_nested having accepted the same value.
void fill_nested(const Value& v, NdArray& out, int64_t& pos) {
  if (v.is_sequence()) {
    for (const auto& item : v.items()) fill_nested(item, out, pos);
    return;
  }
  double x = v.is_array() ? v.as_array().get(0) : v.as_double();
  out.set(pos++, x);
}

NdArray nested_to_array(const Value& v) {
  Shape shape;
  Elem elem = Elem::Bool;
  bool shape_fixed = false;
  // The scan has to finish before the array is allocated: it supplies shape and kind, and proves
  // that the leaf count equals the product of the shape.
  scan_nested(v, 0, shape, elem, shape_fixed);
  // An empty list is float64, as NumPy makes it.
  bool empty = false;
  // One zero dimension is enough, so [[], []] with shape {2, 0} counts as empty too. No leaf was
  // seen there, and the kind would otherwise still be Bool.
  for (auto d : shape) empty = empty || d == 0;
  DType dtype = empty ? DType::Float64
                : elem == Elem::Bool ? DType::Bool
                : elem == Elem::Int  ? DType::Int64
                                     : DType::Float64;
  NdArray out(dtype, shape);
  int64_t pos = 0;
  fill_nested(v, out, pos);
  return out;
}

}  // namespace

NdArray make_np_array(const Value& value, std::optional<DType> dtype) {
  NdArray out;
  switch (value.kind()) {
    case ValueKind::Array: out = value.as_array(); break;
    case ValueKind::Bool: out = NdArray::scalar(value.as_bool()); break;
    case ValueKind::Int: out = NdArray::scalar(value.as_int()); break;
    case ValueKind::Double: out = NdArray::scalar(value.as_double()); break;
    case ValueKind::List:
    case ValueKind::Tuple: out = nested_to_array(value); break;
    default:
      throw TypeError("cannot make an array of a " + std::string(value.kind_name()));
  }
  // The array is first built with the element type its own value suggests, then converted if the
  // requested type differs.
  if (dtype && out.dtype() != *dtype) out = out.astype(*dtype);
  return out;
}

NdArray make_np_array(const torch::Tensor& tensor, std::optional<DType> dtype) {
  NdArray out = to_ndarray(tensor);
  if (dtype && out.dtype() != *dtype) out = out.astype(*dtype);
  return out;
}

torch::Tensor make_tensor(const Value& value, std::optional<torch::ScalarType> dtype) {
  if (value.is_dict())
    throw TypeError("make_tensor of a dict gives a dict of tensors; pass the Dict itself");
  // An array goes straight to to_tensor; other kinds pass through make_np_array, which also
  // rejects those that have no array form.
  torch::Tensor out = to_tensor(value.is_array() ? value.as_array() : make_np_array(value));
  if (dtype && out.scalar_type() != *dtype) out = out.to(*dtype);
  return out;
}

TensorDict make_tensor(const zorvan_core::Dict& values, std::optional<torch::ScalarType> dtype) {
  TensorDict out;
  out.reserve(values.size());
  for (const auto& [key, v] : values) out.emplace_back(key, make_tensor(v, dtype));
  return out;
}

namespace {

// Must accept the same kinds and count the same elements as flat_fill, since its result sizes the
// buffer that flat_fill writes without bounds checks.
int64_t flat_count(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Bool:
    case ValueKind::Int:
    case ValueKind::Double: return 1;
    case ValueKind::Array: return v.as_array().size();
    case ValueKind::List:
    case ValueKind::Tuple: {
      int64_t n = 0;
      for (const auto& item : v.items()) n += flat_count(item);
      return n;
    }
    case ValueKind::Dict: {
      int64_t n = 0;
      for (const auto& [k, item] : v.as_dict()) n += flat_count(item);
      return n;
    }
    default:
      throw TypeError("cannot flatten a " + std::string(v.kind_name()) + " into an observation");
  }
}

// `out` needs room for flat_count(v) floats from `pos` on. `pos` counts floats, not bytes, and
// carries on across nested entries.
void flat_fill(const Value& v, float* out, int64_t& pos) {
  switch (v.kind()) {
    case ValueKind::Bool:
    case ValueKind::Int:
    case ValueKind::Double: out[pos++] = static_cast<float>(v.as_double()); return;
    case ValueKind::Array: {
      const NdArray& a = v.as_array();
      // Float32 data already has the target layout and is copied as a block; other element types
      // are converted one by one.
      if (a.dtype() == DType::Float32) {
        std::memcpy(out + pos, a.raw(), a.nbytes());
        pos += a.size();
      } else {
        for (int64_t i = 0; i < a.size(); ++i) out[pos++] = static_cast<float>(a.get(i));
      }
      return;
    }
    case ValueKind::List:
    case ValueKind::Tuple:
      for (const auto& item : v.items()) flat_fill(item, out, pos);
      return;
    case ValueKind::Dict:
      for (const auto& [k, item] : v.as_dict()) flat_fill(item, out, pos);
      return;
    default:
      throw TypeError("cannot flatten a " + std::string(v.kind_name()) + " into an observation");
  }
}

}  // namespace

NdArray flatten_object_numpy(const Value& obs) {
  // For a map holding a 2x2 array and then the list [5, 6], the count is 4 + 2 = 6, and the list
  // lands in slots 4 and 5.
  NdArray out(DType::Float32, {flat_count(obs)});
  int64_t pos = 0;
  flat_fill(obs, out.data<float>(), pos);
  return out;
}

torch::Tensor flatten_object_batch(const torch::Tensor& batched) {
  if (batched.dim() == 0)
    throw ValueError("flatten_object_batch needs a batch dimension, got a 0-d tensor");
  // The -1 folds the remaining dimensions into one: [4, 3, 2] becomes [4, 6], and a plain [4]
  // becomes [4, 1].
  return batched.reshape({batched.size(0), -1});
}

torch::Tensor flatten_object_batch(const TensorDict& batched) {
  if (batched.empty()) throw ValueError("flatten_object_batch of an empty dict");
  std::vector<torch::Tensor> rows;
  rows.reserve(batched.size());
  // -1 means that no entry has been seen yet; the first entry sets the size which the later ones
  // must match.
  int64_t batch = -1;
  for (const auto& [key, t] : batched) {
    if (t.dim() == 0)
      throw ValueError("flatten_object_batch: entry '" + key + "' has no batch dimension");
    if (batch >= 0 && t.size(0) != batch)
      throw ValueError("flatten_object_batch: entry '" + key + "' has batch size " +
                       std::to_string(t.size(0)) + ", expected " + std::to_string(batch));
    batch = t.size(0);
    // Converting each part gives the joined rows one element type whatever the entries hold.
    // Entries of shape [4, 3] and [4] give 3 + 1 = 4 columns per row.
    rows.push_back(t.reshape({batch, -1}).to(torch::kFloat));
  }
  return torch::cat(rows, 1);
}

bool mask_all_zero(const torch::Tensor& mask) {
  if (mask.numel() == 0) return true;
  // Comparing with zero first makes the test work for bool, integer and float masks alike; a
  // negative entry counts as non-zero.
  return !mask.ne(0).any().item<bool>();
}

std::pair<torch::Tensor, std::vector<torch::Tensor>> unflatten_action_batch(const zorvan_core::Space& action_space,
                                                                            const torch::Tensor& flat_actions) {
  torch::Tensor flat = flat_actions.dim() == 1 ? flat_actions.unsqueeze(1) : flat_actions;
  flat = flat.to(torch::kFloat32);
  const int64_t width = action_space.flat_action_size();
  // The rank is tested first because size(1) is an error on a tensor without a second dimension.
  if (flat.dim() != 2 || flat.size(1) != width)
    throw ValueError("unflatten_action_batch: expected " + std::to_string(width) + " action columns for " +
                     action_space.to_string() + ", got a batch of shape " +
                     (flat.dim() == 2 ? "[" + std::to_string(flat.size(0)) + ", " + std::to_string(flat.size(1)) + "]"
                                      : std::to_string(flat.dim()) + "-d"));
  std::vector<torch::Tensor> parts;
  int64_t col = 0;
  // Cuts the next block of columns. Parts of width 1 and 3 take columns [0, 1) and [1, 4). The
  // slices are views sharing storage with `flat`, so an in-place write to one shows in the other.
  auto take = [&](const zorvan_core::Space& part) {
    int64_t n = part.flat_action_size();
    parts.push_back(flat.slice(1, col, col + n));
    col += n;
  };
  // The split goes one level deep: a tuple or dict nested inside another stays a single block as
  // wide as its flat action size.
  if (const auto* t = dynamic_cast<const zorvan_core::TupleSpace*>(&action_space)) {
    for (const auto& s : t->spaces()) take(*s);
  } else if (const auto* d = dynamic_cast<const zorvan_core::DictSpace*>(&action_space)) {
    for (const auto& [k, s] : d->spaces()) take(*s);
  } else {
    take(action_space);
  }
  return {flat, std::move(parts)};
}

}  // namespace zorvan_train::utils
