/*
 * Evaluates an ONNX graph on the CPU with plain loops over tensors held as doubles. The
 * constructor decodes the initializers, and checks each node's domain, operator and input names,
 * so that a model outside the supported subset is rejected before it runs. A run checks the fed
 * arrays, puts them into a fresh map from value name to tensor, and executes the stored nodes in
 * graph order. Each node reads that map first and the initializers second, then stores its first
 * output in the map for later nodes. The requested outputs are finally converted back to arrays,
 * and the stored graph itself is only read.
 */
#include "zorvan_train/utils/onnx_eval.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <numeric>
#include <set>
#include <unordered_map>

#include "zorvan_core/errors.h"

namespace zorvan_train::utils {

namespace {

using zorvan_core::DType;
using zorvan_core::NdArray;
using zorvan_core::NotImplementedError;
using zorvan_core::ValueError;

// Compared directly with the data_type field of a TensorProto and with the "to" attribute of Cast,
// so it must stay ONNX's own number for INT32.
constexpr int32_t kInt32 = 6;

// Working tensor: every element type is held in doubles (exact for the
// float, bool and index values these graphs carry) and rounded to its type
// after each operator.
struct Tensor {
  int32_t type = OnnxEvaluator::kFloat;
  // Row-major dimensions; an empty list is a scalar with one element. d must hold count(shape)
  // values, which is not yet true of a freshly constructed Tensor, so code that builds one has to
  // fill both.
  std::vector<int64_t> shape;
  std::vector<double> d;
  int64_t numel() const { return static_cast<int64_t>(d.size()); }
};

// The product starts at 1, so a scalar's empty shape counts one element, while a single 0
// dimension makes the whole count 0.
int64_t count(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t s : shape) n *= s;
  return n;
}

std::string shape_text(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// Integers truncate toward zero, so -2.7 becomes -2. For bool any value that differs from 0
// becomes 1, and that includes NaN. Float goes through single precision and back, which drops the
// extra digits of the double.
double round_to(int32_t type, double v) {
  switch (type) {
    case OnnxEvaluator::kFloat:
      return static_cast<double>(static_cast<float>(v));
    case OnnxEvaluator::kBool:
      return v != 0.0 ? 1.0 : 0.0;
    case OnnxEvaluator::kInt64:
    case kInt32:
      return std::trunc(v);
    default:
      return v;
  }
}

void round_all(Tensor& t) {
  if (t.type == OnnxEvaluator::kDouble) return;
  for (double& v : t.d) v = round_to(t.type, v);
}

// Gate for both stored tensors and Cast targets. A type added here also needs its cases in
// from_proto, round_to, ndarray_dtype and onnx_type_of, whose fallbacks would otherwise treat it
// as another type or leave it unrounded.
bool supported_type(int32_t type) {
  return type == OnnxEvaluator::kFloat || type == OnnxEvaluator::kDouble ||
         type == OnnxEvaluator::kInt64 || type == OnnxEvaluator::kBool || type == kInt32;
}

Tensor from_proto(const onnx::TensorProto& p) {
  Tensor t;
  t.type = p.data_type();
  // Has to come before the decoding below: the raw-data switch has no default, so an unsupported
  // type would pass through it and leave the zeros from resize as data.
  if (!supported_type(t.type))
    throw NotImplementedError("tensor '" + p.name() + "' has unsupported element type " +
                              std::to_string(t.type));
  t.shape.assign(p.dims().begin(), p.dims().end());
  const int64_t n = count(t.shape);
  t.d.resize(static_cast<size_t>(n));
  // Only the type of tag matters; its value is ignored. The byte count must fit the shape exactly,
  // so a float tensor of shape [2, 3] needs 6 * 4 = 24 bytes.
  auto take_raw = [&](auto tag) {
    using E = decltype(tag);
    if (p.raw_data().size() != static_cast<size_t>(n) * sizeof(E))
      throw ValueError("tensor '" + p.name() + "' holds " + std::to_string(p.raw_data().size()) +
                       " bytes for shape " + shape_text(t.shape));
    for (int64_t i = 0; i < n; ++i) {
      E e;
      // Copying the bytes out avoids a cast to E*, which would need the string's buffer to be
      // aligned for E.
      std::memcpy(&e, p.raw_data().data() + i * sizeof(E), sizeof(E));
      t.d[i] = static_cast<double>(e);
    }
  };
  auto take = [&](const auto& field) {
    if (field.size() != n)
      throw ValueError("tensor '" + p.name() + "' holds " + std::to_string(field.size()) +
                       " values for shape " + shape_text(t.shape));
    for (int64_t i = 0; i < n; ++i) t.d[i] = static_cast<double>(field.Get(static_cast<int>(i)));
  };
  if (p.has_raw_data()) {
    switch (t.type) {
      case OnnxEvaluator::kFloat: take_raw(float{}); break;
      case OnnxEvaluator::kDouble: take_raw(double{}); break;
      case OnnxEvaluator::kInt64: take_raw(int64_t{}); break;
      case kInt32: take_raw(int32_t{}); break;
      case OnnxEvaluator::kBool: take_raw(uint8_t{}); break;
    }
  } else {
    switch (t.type) {
      case OnnxEvaluator::kFloat: take(p.float_data()); break;
      case OnnxEvaluator::kDouble: take(p.double_data()); break;
      case OnnxEvaluator::kInt64: take(p.int64_data()); break;
      // Bool and int32 share this case because ONNX stores both in int32_data when no raw bytes
      // are given.
      default: take(p.int32_data()); break;
    }
  }
  // Normalises bools, whose stored byte or integer may be any nonzero value, to exactly 1, so that
  // Equal on two true values holds.
  round_all(t);
  return t;
}

// The default covers kInt64 only as long as the type has passed supported_type; any other number
// would also be labelled Int64.
DType ndarray_dtype(int32_t type) {
  switch (type) {
    case OnnxEvaluator::kFloat: return DType::Float32;
    case OnnxEvaluator::kDouble: return DType::Float64;
    case OnnxEvaluator::kBool: return DType::Bool;
    case kInt32: return DType::Int32;
    default: return DType::Int64;
  }
}

// Returns 0, ONNX's UNDEFINED, for a dtype with no counterpart here. The type check in run then
// refuses such an array for an input that declares a real element type.
int32_t onnx_type_of(DType dtype) {
  switch (dtype) {
    case DType::Float32: return OnnxEvaluator::kFloat;
    case DType::Float64: return OnnxEvaluator::kDouble;
    case DType::Bool: return OnnxEvaluator::kBool;
    case DType::Int32: return kInt32;
    case DType::Int64: return OnnxEvaluator::kInt64;
    default: return 0;
  }
}

NdArray to_ndarray(const Tensor& t) {
  NdArray out(ndarray_dtype(t.type), t.shape);
  for (int64_t i = 0; i < t.numel(); ++i) out.set(i, t.d[i]);
  return out;
}

// ---- attributes
const onnx::AttributeProto* find_attr(const onnx::NodeProto& n, const std::string& name) {
  for (const auto& a : n.attribute())
    if (a.name() == name) return &a;
  return nullptr;
}
// The fallback applies only when the attribute is absent; an attribute written out as 0 is
// returned as 0.
int64_t attr_int(const onnx::NodeProto& n, const std::string& name, int64_t fallback) {
  const auto* a = find_attr(n, name);
  return a ? a->i() : fallback;
}
float attr_float(const onnx::NodeProto& n, const std::string& name, float fallback) {
  const auto* a = find_attr(n, name);
  return a ? a->f() : fallback;
}
// An absent attribute and an empty list both come back empty. A caller that must tell them apart
// has to ask find_attr, as the Reduce operators do.
std::vector<int64_t> attr_ints(const onnx::NodeProto& n, const std::string& name) {
  const auto* a = find_attr(n, name);
  if (!a) return {};
  return {a->ints().begin(), a->ints().end()};
}

// ---- broadcasting
std::vector<int64_t> broadcast_shape(const std::vector<const Tensor*>& ins, const std::string& op) {
  // Shapes are lined up at their last dimension, and missing leading dimensions count as 1. For
  // [4, 1] and [3] the rank is 2, the second shape gets offset 1, and the result is [4, 3].
  size_t rank = 0;
  for (const auto* t : ins) rank = std::max(rank, t->shape.size());
  std::vector<int64_t> out(rank, 1);
  for (const auto* t : ins) {
    const size_t off = rank - t->shape.size();
    for (size_t i = 0; i < t->shape.size(); ++i) {
      const int64_t s = t->shape[i];
      int64_t& o = out[off + i];
      // A size of 1 never changes the result. A 0 is treated like any other size: it turns a 1
      // into 0, but clashes with a 3.
      if (s == o || s == 1) continue;
      if (o == 1) {
        o = s;
        continue;
      }
      throw ValueError(op + ": shapes cannot be broadcast together");
    }
  }
  return out;
}

// Flat index into `in` for every element of `out_shape` (NumPy broadcasting).
std::vector<int64_t> broadcast_index(const std::vector<int64_t>& out_shape,
                                     const std::vector<int64_t>& in_shape) {
  const size_t rank = out_shape.size();
  const size_t off = rank - in_shape.size();
  // A stride of 0 marks a dimension that is stretched or absent in the input, so moving along it
  // reads the same element again. With input [3, 1] and output [3, 2] the strides are {1, 0} and
  // the indices come out as 0, 0, 1, 1, 2, 2. The input shape must be one that broadcasts to
  // out_shape.
  std::vector<int64_t> stride(rank, 0);
  int64_t s = 1;
  for (size_t i = in_shape.size(); i-- > 0;) {
    stride[off + i] = in_shape[i] == 1 ? 0 : s;
    s *= in_shape[i];
  }
  const int64_t n = count(out_shape);
  std::vector<int64_t> idx(static_cast<size_t>(n));
  std::vector<int64_t> pos(rank, 0);
  int64_t flat = 0;
  for (int64_t k = 0; k < n; ++k) {
    idx[k] = flat;
    // Counts like an odometer, last dimension first. When a dimension is used up, pos equals its
    // size, so subtracting stride * pos undoes all the steps taken along it before the carry moves
    // to the next dimension. For a plain [2, 3] input, flat goes 0, 1, 2, then 3 - 3 + 3 = 3.
    for (size_t dim = rank; dim-- > 0;) {
      ++pos[dim];
      flat += stride[dim];
      if (pos[dim] < out_shape[dim]) break;
      flat -= stride[dim] * pos[dim];
      pos[dim] = 0;
    }
  }
  return idx;
}

// The result type is passed in separately because comparisons turn numeric inputs into bool. Both
// index lists are built from the same output shape, so they have equal length. Input types are not
// compared here; callers do that with keep_type.
Tensor binary(const Tensor& a, const Tensor& b, int32_t out_type, const std::string& op,
              const std::function<double(double, double)>& f) {
  Tensor out;
  out.type = out_type;
  out.shape = broadcast_shape({&a, &b}, op);
  const auto ia = broadcast_index(out.shape, a.shape);
  const auto ib = broadcast_index(out.shape, b.shape);
  out.d.resize(ia.size());
  for (size_t k = 0; k < ia.size(); ++k) out.d[k] = f(a.d[ia[k]], b.d[ib[k]]);
  round_all(out);
  return out;
}

// Type and shape carry over from the input, so the result of f is rounded to the input's own
// element type.
Tensor unary(const Tensor& a, const std::function<double(double)>& f) {
  Tensor out = a;
  for (double& v : out.d) v = f(v);
  round_all(out);
  return out;
}

// Maps a negative axis to its position counted from the end: for rank 3, -1 becomes 2, while 3 and
// -4 are rejected. The op text is used only in the error message.
int64_t norm_axis(int64_t axis, size_t rank, const std::string& op) {
  const auto r = static_cast<int64_t>(rank);
  if (axis < -r || axis >= std::max<int64_t>(r, 1)) throw ValueError(op + ": axis out of range");
  return axis < 0 ? axis + r : axis;
}

// Reads axes and target shapes that a graph supplies as tensors instead of attributes. The
// tensor's own shape is ignored; values are taken in flat order.
std::vector<int64_t> ints_of(const Tensor& t) {
  std::vector<int64_t> v(t.d.size());
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int64_t>(t.d[i]);
  return v;
}

// Folds f over the reduced axes, starting every output element from init. init must therefore be
// neutral for f, and it is also what remains where there was nothing to fold, such as 0 for a sum
// over a dimension of size 0. No axes means that all of them are reduced.
Tensor reduce(const Tensor& x, std::vector<int64_t> axes, bool keepdims, const std::string& op,
              double init, const std::function<double(double, double)>& f) {
  const size_t rank = x.shape.size();
  std::vector<bool> reduced(rank, axes.empty());
  for (int64_t a : axes) reduced[norm_axis(a, rank, op)] = true;
  Tensor out;
  out.type = x.type;
  std::vector<int64_t> kept_shape(rank);
  for (size_t i = 0; i < rank; ++i) {
    // kept_shape keeps reduced axes as size 1 whatever keepdims says, so the index arithmetic
    // below needs one form only. Dropping size-1 dimensions from out.shape does not alter the
    // element count.
    kept_shape[i] = reduced[i] ? 1 : x.shape[i];
    if (!reduced[i] || keepdims) out.shape.push_back(kept_shape[i]);
  }
  out.d.assign(static_cast<size_t>(count(kept_shape)), init);
  std::vector<int64_t> pos(rank, 0);
  for (int64_t k = 0; k < x.numel(); ++k) {
    int64_t o = 0;
    // Row-major index into kept_shape, with reduced axes pinned to 0. For x of shape [2, 3]
    // reduced over axis 1, the element at (1, 2) gives 0 * 2 + 1 = 1, then 1 * 1 + 0 = 1, so it
    // lands in the second output.
    for (size_t i = 0; i < rank; ++i) o = o * kept_shape[i] + (reduced[i] ? 0 : pos[i]);
    out.d[o] = f(out.d[o], x.d[k]);
    // Keeps pos in step with k, last dimension first, so that x is read in its row-major order.
    for (size_t dim = rank; dim-- > 0;) {
      if (++pos[dim] < x.shape[dim]) break;
      pos[dim] = 0;
    }
  }
  round_all(out);
  return out;
}

// Computes alpha * A * B + beta * C, with A and B optionally transposed. MatMul goes through it
// too, which limits MatMul here to matrices.
Tensor gemm(const Tensor& a, const Tensor& b, const Tensor* c, bool trans_a, bool trans_b,
            double alpha, double beta, const std::string& op) {
  if (a.shape.size() != 2 || b.shape.size() != 2)
    throw ValueError(op + ": inputs must be matrices, got " + shape_text(a.shape) + " and " +
                     shape_text(b.shape));
  // After any transposition A is m x k and B is kb x n. Transposing only swaps which stored
  // dimension is read; no data is rearranged.
  const int64_t m = trans_a ? a.shape[1] : a.shape[0];
  const int64_t k = trans_a ? a.shape[0] : a.shape[1];
  const int64_t kb = trans_b ? b.shape[1] : b.shape[0];
  const int64_t n = trans_b ? b.shape[0] : b.shape[1];
  if (k != kb)
    throw ValueError(op + ": inner dimensions differ (" + shape_text(a.shape) + " x " +
                     shape_text(b.shape) + ")");
  Tensor out;
  out.type = a.type;
  out.shape = {m, n};
  out.d.assign(static_cast<size_t>(m * n), 0.0);
  for (int64_t i = 0; i < m; ++i)
    for (int64_t j = 0; j < n; ++j) {
      double acc = 0.0;
      for (int64_t p = 0; p < k; ++p) {
        // A transposed A is stored as k x m, so its element is found at p * m + i. For a stored
        // [2, 3] matrix, m = 3 and k = 2, and i = 2, p = 1 reads index 5.
        const double av = trans_a ? a.d[p * m + i] : a.d[i * k + p];
        const double bv = trans_b ? b.d[j * k + p] : b.d[p * n + j];
        acc += av * bv;
      }
      // The sum is kept in double and rounded once at the end, so float results can differ in the
      // last digits from a runtime that accumulates in single precision.
      out.d[i * n + j] = alpha * acc;
    }
  if (c) {
    const auto ic = broadcast_index(out.shape, c->shape);
    if (broadcast_shape({&out, c}, op) != out.shape)
      throw ValueError(op + ": bias " + shape_text(c->shape) + " does not broadcast to " +
                       shape_text(out.shape));
    for (size_t q = 0; q < out.d.size(); ++q) out.d[q] += beta * c->d[ic[q]];
  }
  round_all(out);
  return out;
}

// Has to agree with the branches in exec. The constructor rejects names that are not listed, so a
// new branch alone can't be reached, and a new name alone passes construction and fails only when
// the node runs.
const std::set<std::string>& supported_ops() {
  static const std::set<std::string> ops = {
      "Gemm", "MatMul", "Add", "Sub", "Mul", "Div", "Max", "Min", "Sum", "Tanh", "Relu",
      "Sigmoid", "Elu", "Log", "Exp", "Abs", "Neg", "Identity", "Clip", "Cast", "ReduceMax",
      "ReduceMin", "ReduceSum", "Equal", "Greater", "Less", "Not", "Where", "Reshape",
      "Concat", "Gather", "Constant", "Unsqueeze", "Squeeze", "Flatten"};
  return ops;
}

}  // namespace

// The checked graph. It is filled by the constructor and afterwards only read, which is why exec
// is const and receives the changing values through env.
struct OnnxEvaluator::Impl {
  std::vector<OnnxValueInfo> inputs, outputs;
  std::unordered_map<std::string, Tensor> initializers;
  // Copies of the nodes, so the ModelProto need not outlive the evaluator; the one in from_file is
  // a local variable.
  std::vector<onnx::NodeProto> nodes;

  void exec(const onnx::NodeProto& n, std::unordered_map<std::string, Tensor>& env) const;
};

namespace {

// A dimension without a fixed value, whether symbolic or unset, is recorded as -1, which run
// accepts as any size. A value that is not a tensor keeps the struct's default type and shape.
OnnxValueInfo info_of(const onnx::ValueInfoProto& v) {
  OnnxValueInfo info;
  info.name = v.name();
  if (v.type().has_tensor_type()) {
    const auto& tt = v.type().tensor_type();
    info.elem_type = tt.elem_type();
    for (const auto& dim : tt.shape().dim())
      info.shape.push_back(dim.has_dim_value() ? dim.dim_value() : -1);
  }
  return info;
}

}  // namespace

OnnxEvaluator::OnnxEvaluator(const onnx::ModelProto& model) : impl_(std::make_unique<Impl>()) {
  const auto& g = model.graph();
  // Names available at the current point of the walk. Because it grows node by node, a graph whose
  // nodes are not in execution order fails here and not halfway through a run.
  std::set<std::string> known;
  for (const auto& init : g.initializer()) {
    impl_->initializers.emplace(init.name(), from_proto(init));
    known.insert(init.name());
  }
  for (const auto& in : g.input()) {
    // Relies on the initializers having been loaded first. Leaving the name out of inputs also
    // fixes its value: run refuses a feed for it.
    if (impl_->initializers.count(in.name())) continue;  // initializer listed as input
    impl_->inputs.push_back(info_of(in));
    known.insert(in.name());
  }
  for (const auto& out : g.output()) impl_->outputs.push_back(info_of(out));
  for (const auto& n : g.node()) {
    // The empty string and "ai.onnx" both name ONNX's default operator set.
    if (!n.domain().empty() && n.domain() != "ai.onnx")
      throw NotImplementedError("operator domain '" + n.domain() + "' is not supported");
    if (!supported_ops().count(n.op_type()))
      throw NotImplementedError("operator " + n.op_type() + " is not supported by the evaluator");
    // An empty input name is how ONNX marks an omitted optional input, so it is not looked up; has
    // in exec treats it the same way.
    for (const auto& in : n.input())
      if (!in.empty() && !known.count(in))
        throw ValueError("node '" + n.name() + "' (" + n.op_type() + ") reads '" + in +
                         "', which no earlier node produces");
    for (const auto& out : n.output()) known.insert(out);
    impl_->nodes.push_back(n);
  }
  for (const auto& out : impl_->outputs)
    if (!known.count(out.name)) throw ValueError("graph output '" + out.name + "' is never produced");
}

// The destructor and moves are defaulted here because they need Impl to be a complete type. A
// moved-from evaluator has no Impl left, so it may only be destroyed or assigned to.
OnnxEvaluator::~OnnxEvaluator() = default;
OnnxEvaluator::OnnxEvaluator(OnnxEvaluator&&) noexcept = default;
OnnxEvaluator& OnnxEvaluator::operator=(OnnxEvaluator&&) noexcept = default;

// Failing to open and failing to parse both raise IOError with the path. Errors about the graph
// itself come from the constructor and keep their own types.
OnnxEvaluator OnnxEvaluator::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw zorvan_core::IOError("cannot open ONNX file " + path.string());
  onnx::ModelProto model;
  if (!model.ParseFromIstream(&in))
    throw zorvan_core::IOError("cannot parse ONNX file " + path.string());
  return OnnxEvaluator(model);
}

// The reference points into Impl, so it must not be used once the evaluator is destroyed or
// assigned over.
const std::vector<OnnxValueInfo>& OnnxEvaluator::inputs() const { return impl_->inputs; }
const std::vector<OnnxValueInfo>& OnnxEvaluator::outputs() const { return impl_->outputs; }

bool OnnxEvaluator::has_input(const std::string& name) const {
  return std::any_of(impl_->inputs.begin(), impl_->inputs.end(),
                     [&](const OnnxValueInfo& i) { return i.name == name; });
}

// Each call works on its own env, so nothing carries over from one run to the next. An empty
// output_names asks for every declared output.
std::map<std::string, NdArray> OnnxEvaluator::run(const std::map<std::string, NdArray>& feeds,
                                                  const std::vector<std::string>& output_names) const {
  std::unordered_map<std::string, Tensor> env;
  // Checked before missing inputs, so a misspelt feed is reported under the name the caller used.
  for (const auto& [name, array] : feeds)
    if (!has_input(name)) throw zorvan_core::KeyError("the model has no input named '" + name + "'");
  for (const auto& in : impl_->inputs) {
    auto it = feeds.find(in.name);
    if (it == feeds.end()) throw ValueError("missing input '" + in.name + "'");
    const NdArray& a = it->second;
    const int32_t type = onnx_type_of(a.dtype());
    // Types must match exactly and nothing is converted: a Float64 array for a float input is an
    // error.
    if (type != in.elem_type)
      throw ValueError("input '" + in.name + "' has element type " + std::to_string(type) +
                       ", the model expects " + std::to_string(in.elem_type));
    bool shape_ok = a.shape().size() == in.shape.size();
    // Testing shape_ok in the loop condition keeps the index in range when the ranks differ. A
    // model shape of [-1, 8] accepts [32, 8] but refuses [32, 4] and [8].
    for (size_t i = 0; shape_ok && i < in.shape.size(); ++i)
      shape_ok = in.shape[i] < 0 || in.shape[i] == a.shape()[i];
    if (!shape_ok)
      throw ValueError("input '" + in.name + "' has shape " + shape_text(a.shape()) +
                       ", the model expects " + shape_text(in.shape));
    Tensor t;
    t.type = type;
    t.shape = a.shape();
    t.d = a.to_doubles();
    env[in.name] = std::move(t);
  }
  for (const auto& n : impl_->nodes) impl_->exec(n, env);

  std::map<std::string, NdArray> out;
  auto emit = [&](const std::string& name) {
    auto it = env.find(name);
    if (it == env.end()) throw zorvan_core::KeyError("the model has no output named '" + name + "'");
    out.emplace(name, to_ndarray(it->second));
  };
  if (output_names.empty()) {
    for (const auto& o : impl_->outputs) emit(o.name);
  } else {
    for (const auto& name : output_names) {
      // env also holds the inputs and intermediate results, so without this check emit would
      // return those as well.
      const bool declared = std::any_of(impl_->outputs.begin(), impl_->outputs.end(),
                                        [&](const OnnxValueInfo& o) { return o.name == name; });
      if (!declared) throw zorvan_core::KeyError("the model has no output named '" + name + "'");
      emit(name);
    }
  }
  return out;
}

// Runs one node. Inputs are references into env or the initializers, and each branch writes env
// only through set_out, as its last step. A branch that edits its input in place must first copy
// it, or it would change a value that later nodes still read.
void OnnxEvaluator::Impl::exec(const onnx::NodeProto& n,
                               std::unordered_map<std::string, Tensor>& env) const {
  const std::string& op = n.op_type();
  const std::string where = op + " '" + n.name() + "'";
  auto has = [&](int i) { return i < n.input_size() && !n.input(i).empty(); };
  // env is searched first, so a computed value hides an initializer of the same name.
  auto in = [&](int i) -> const Tensor& {
    if (!has(i)) throw ValueError(where + ": missing input " + std::to_string(i));
    const std::string& name = n.input(i);
    auto it = env.find(name);
    if (it != env.end()) return it->second;
    auto init = initializers.find(name);
    if (init != initializers.end()) return init->second;
    throw ValueError(where + ": value '" + name + "' is not available");
  };
  auto set_out = [&](Tensor t) {
    if (n.output_size() < 1) throw ValueError(where + ": no output");
    env[n.output(0)] = std::move(t);
  };
  // There is no implicit promotion: mixing int64 and float is an error, and the graph must contain
  // a Cast.
  auto keep_type = [&](const Tensor& a, const Tensor& b) {
    if (a.type != b.type) throw ValueError(where + ": element types differ");
    return a.type;
  };

  if (op == "Gemm") {
    set_out(gemm(in(0), in(1), has(2) ? &in(2) : nullptr, attr_int(n, "transA", 0) != 0,
                 attr_int(n, "transB", 0) != 0, attr_float(n, "alpha", 1.0f),
                 attr_float(n, "beta", 1.0f), where));
  } else if (op == "MatMul") {
    set_out(gemm(in(0), in(1), nullptr, false, false, 1.0, 1.0, where));
  } else if (op == "Add" || op == "Sub" || op == "Mul" || op == "Div") {
    const Tensor& a = in(0);
    const Tensor& b = in(1);
    std::function<double(double, double)> f;
    if (op == "Add") f = [](double x, double y) { return x + y; };
    if (op == "Sub") f = [](double x, double y) { return x - y; };
    if (op == "Mul") f = [](double x, double y) { return x * y; };
    // For integer types the quotient is formed in double and then truncated by binary, so 7 / 2
    // gives 3 and -7 / 2 gives -3.
    if (op == "Div") f = [](double x, double y) { return x / y; };
    set_out(binary(a, b, keep_type(a, b), where, f));
  } else if (op == "Max" || op == "Min" || op == "Sum") {
    // Folds the inputs pairwise from the left, so a single input is returned unchanged and the
    // shape can grow with each broadcast.
    Tensor acc = in(0);
    for (int i = 1; i < n.input_size(); ++i) {
      const Tensor& b = in(i);
      std::function<double(double, double)> f;
      // NaN propagates through Max/Min, as in the reference runtime.
      if (op == "Max")
        f = [](double x, double y) { return std::isnan(x) || std::isnan(y) ? NAN : std::max(x, y); };
      if (op == "Min")
        f = [](double x, double y) { return std::isnan(x) || std::isnan(y) ? NAN : std::min(x, y); };
      if (op == "Sum") f = [](double x, double y) { return x + y; };
      acc = binary(acc, b, keep_type(acc, b), where, f);
    }
    set_out(std::move(acc));
  } else if (op == "Tanh") {
    set_out(unary(in(0), [](double x) { return std::tanh(x); }));
  } else if (op == "Relu") {
    set_out(unary(in(0), [](double x) { return x > 0 ? x : 0.0; }));
  } else if (op == "Sigmoid") {
    set_out(unary(in(0), [](double x) { return 1.0 / (1.0 + std::exp(-x)); }));
  } else if (op == "Elu") {
    const double alpha = attr_float(n, "alpha", 1.0f);
    set_out(unary(in(0), [alpha](double x) { return x >= 0 ? x : alpha * (std::exp(x) - 1.0); }));
  } else if (op == "Log") {
    set_out(unary(in(0), [](double x) { return std::log(x); }));
  } else if (op == "Exp") {
    set_out(unary(in(0), [](double x) { return std::exp(x); }));
  } else if (op == "Abs") {
    set_out(unary(in(0), [](double x) { return std::fabs(x); }));
  } else if (op == "Neg") {
    set_out(unary(in(0), [](double x) { return -x; }));
  } else if (op == "Not") {
    set_out(unary(in(0), [](double x) { return x != 0 ? 0.0 : 1.0; }));
  } else if (op == "Identity") {
    set_out(in(0));
  } else if (op == "Clip") {
    // An omitted bound becomes an infinity and so has no effect, while at(0) throws for a bound
    // tensor without elements. The upper bound is applied last, so if lo exceeds hi the result is
    // hi.
    const double lo = has(1) ? in(1).d.at(0) : -std::numeric_limits<double>::infinity();
    const double hi = has(2) ? in(2).d.at(0) : std::numeric_limits<double>::infinity();
    set_out(unary(in(0), [lo, hi](double x) { return std::isnan(x) ? x : std::min(std::max(x, lo), hi); }));
  } else if (op == "Cast") {
    Tensor t = in(0);
    const auto to = static_cast<int32_t>(attr_int(n, "to", 0));
    if (!supported_type(to)) throw NotImplementedError(where + ": cast to type " + std::to_string(to));
    t.type = to;
    // Rounding under the new type is the conversion itself: 2.7 becomes 2 as int64 and 1 as bool.
    round_all(t);
    set_out(std::move(t));
  } else if (op == "ReduceMax" || op == "ReduceMin" || op == "ReduceSum") {
    const Tensor& x = in(0);
    std::vector<int64_t> axes = attr_ints(n, "axes");
    // Axes may come as an attribute or as the second input. The test is for the attribute's
    // presence, not for an empty list, so an attribute that is present but empty still takes
    // precedence.
    if (!find_attr(n, "axes") && has(1)) axes = ints_of(in(1));
    const bool keepdims = attr_int(n, "keepdims", 1) != 0;
    if (axes.empty() && op == "ReduceSum" && attr_int(n, "noop_with_empty_axes", 0) != 0) {
      set_out(x);
    } else if (op == "ReduceSum") {
      set_out(reduce(x, axes, keepdims, where, 0.0, [](double a, double b) { return a + b; }));
    } else if (op == "ReduceMax") {
      // Once the accumulator is NaN it stays NaN: every comparison with NaN is false, and std::max
      // then returns its first argument, a. The argument order therefore matters, here and in the
      // Min case.
      set_out(reduce(x, axes, keepdims, where, -std::numeric_limits<double>::infinity(),
                     [](double a, double b) { return std::isnan(b) ? b : std::max(a, b); }));
    } else {
      set_out(reduce(x, axes, keepdims, where, std::numeric_limits<double>::infinity(),
                     [](double a, double b) { return std::isnan(b) ? b : std::min(a, b); }));
    }
  } else if (op == "Equal" || op == "Greater" || op == "Less") {
    const Tensor& a = in(0);
    const Tensor& b = in(1);
    // Called only for its check; the result type is always bool.
    keep_type(a, b);
    std::function<double(double, double)> f;
    if (op == "Equal") f = [](double x, double y) { return x == y ? 1.0 : 0.0; };
    if (op == "Greater") f = [](double x, double y) { return x > y ? 1.0 : 0.0; };
    if (op == "Less") f = [](double x, double y) { return x < y ? 1.0 : 0.0; };
    set_out(binary(a, b, OnnxEvaluator::kBool, where, f));
  } else if (op == "Where") {
    const Tensor& c = in(0);
    const Tensor& x = in(1);
    const Tensor& y = in(2);
    if (c.type != OnnxEvaluator::kBool) throw ValueError(where + ": condition must be bool");
    Tensor out;
    out.type = keep_type(x, y);
    out.shape = broadcast_shape({&c, &x, &y}, where);
    const auto ic = broadcast_index(out.shape, c.shape);
    const auto ix = broadcast_index(out.shape, x.shape);
    const auto iy = broadcast_index(out.shape, y.shape);
    out.d.resize(ic.size());
    for (size_t k = 0; k < ic.size(); ++k) out.d[k] = c.d[ic[k]] != 0 ? x.d[ix[k]] : y.d[iy[k]];
    set_out(std::move(out));
  } else if (op == "Reshape") {
    Tensor t = in(0);
    std::vector<int64_t> shape = ints_of(in(1));
    const bool allowzero = attr_int(n, "allowzero", 0) != 0;
    // known is the product of all dimensions except the -1. Reshaping [2, 3, 4] to [0, -1] copies
    // 2 for the 0, leaves known at 2, and infers 24 / 2 = 12, giving [2, 12].
    int64_t known = 1, infer = -1;
    for (size_t i = 0; i < shape.size(); ++i) {
      if (shape[i] == 0 && !allowzero) {
        if (i >= t.shape.size()) throw ValueError(where + ": cannot copy a missing dimension");
        shape[i] = t.shape[i];
      }
      if (shape[i] == -1) {
        if (infer >= 0) throw ValueError(where + ": more than one -1 in the shape");
        infer = static_cast<int64_t>(i);
      } else {
        known *= shape[i];
      }
    }
    if (infer >= 0) {
      // Testing known for 0 first keeps the remainder and the division below from dividing by
      // zero.
      if (known == 0 || t.numel() % known != 0)
        throw ValueError(where + ": cannot infer the shape " + shape_text(shape));
      shape[infer] = t.numel() / known;
    }
    if (count(shape) != t.numel())
      throw ValueError(where + ": cannot reshape " + shape_text(t.shape) + " into " + shape_text(shape));
    t.shape = shape;
    set_out(std::move(t));
  } else if (op == "Flatten") {
    Tensor t = in(0);
    const int64_t axis = norm_axis(attr_int(n, "axis", 1), t.shape.size() + 1, where);
    // Dimensions before the axis fold into the first output dimension and the rest into the
    // second: [2, 3, 4] with axis 1 becomes [2, 12], and with axis 0 it becomes [1, 24].
    int64_t outer = 1;
    for (int64_t i = 0; i < axis; ++i) outer *= t.shape[i];
    t.shape = {outer, outer ? t.numel() / outer : 0};
    set_out(std::move(t));
  } else if (op == "Unsqueeze" || op == "Squeeze") {
    Tensor t = in(0);
    std::vector<int64_t> axes = has(1) ? ints_of(in(1)) : attr_ints(n, "axes");
    if (op == "Unsqueeze") {
      // Axes refer to positions in the output, so they are normalised against the enlarged rank.
      // For [3, 4] with axes 0 and -1 the rank is 4, -1 means 3, and the result is [1, 3, 4, 1].
      const size_t rank = t.shape.size() + axes.size();
      std::vector<bool> added(rank, false);
      for (int64_t a : axes) added[norm_axis(a, rank, where)] = true;
      std::vector<int64_t> shape;
      size_t j = 0;
      for (size_t i = 0; i < rank; ++i) shape.push_back(added[i] ? 1 : t.shape[j++]);
      t.shape = shape;
    } else {
      std::vector<bool> drop(t.shape.size(), axes.empty());
      for (int64_t a : axes) drop[norm_axis(a, t.shape.size(), where)] = true;
      std::vector<int64_t> shape;
      for (size_t i = 0; i < t.shape.size(); ++i) {
        // Without axes, every size-1 dimension goes and larger ones are kept. A dimension that is
        // named explicitly must have size 1, or the node fails.
        if (drop[i] && t.shape[i] == 1) continue;
        if (drop[i] && !axes.empty()) throw ValueError(where + ": cannot squeeze a dimension > 1");
        shape.push_back(t.shape[i]);
      }
      t.shape = shape;
    }
    set_out(std::move(t));
  } else if (op == "Concat") {
    const Tensor& first = in(0);
    const int64_t axis = norm_axis(attr_int(n, "axis", 0), first.shape.size(), where);
    Tensor out;
    out.type = first.type;
    out.shape = first.shape;
    // Starts at 0 because the loop below adds the size of every input, the first one included.
    out.shape[axis] = 0;
    int64_t outer = 1;
    for (int64_t i = 0; i < axis; ++i) outer *= first.shape[i];
    std::vector<const Tensor*> parts;
    for (int i = 0; i < n.input_size(); ++i) {
      const Tensor& p = in(i);
      if (p.type != first.type || p.shape.size() != first.shape.size())
        throw ValueError(where + ": inputs differ in type or rank");
      for (size_t d = 0; d < p.shape.size(); ++d)
        if (static_cast<int64_t>(d) != axis && p.shape[d] != first.shape[d])
          throw ValueError(where + ": inputs differ outside the axis");
      out.shape[axis] += p.shape[axis];
      parts.push_back(&p);
    }
    out.d.reserve(static_cast<size_t>(count(out.shape)));
    // For each index before the axis, every input contributes one contiguous chunk. Joining [2, 1]
    // and [2, 2] along axis 1 takes chunks of 1 and 2 values, twice, in the order a0 b0 b1 a1 b2
    // b3.
    for (int64_t o = 0; o < outer; ++o)
      for (const Tensor* p : parts) {
        const int64_t chunk = outer ? p->numel() / outer : 0;
        out.d.insert(out.d.end(), p->d.begin() + o * chunk, p->d.begin() + (o + 1) * chunk);
      }
    set_out(std::move(out));
  } else if (op == "Gather") {
    const Tensor& data = in(0);
    const Tensor& indices = in(1);
    const int64_t axis = norm_axis(attr_int(n, "axis", 0), data.shape.size(), where);
    const int64_t dim = data.shape[axis];
    int64_t outer = 1, inner = 1;
    for (int64_t i = 0; i < axis; ++i) outer *= data.shape[i];
    for (size_t i = axis + 1; i < data.shape.size(); ++i) inner *= data.shape[i];
    Tensor out;
    out.type = data.type;
    // The indexed axis is replaced by the whole shape of indices: data [5, 4] with indices [2, 3]
    // on axis 0 gives [2, 3, 4].
    out.shape.assign(data.shape.begin(), data.shape.begin() + axis);
    out.shape.insert(out.shape.end(), indices.shape.begin(), indices.shape.end());
    out.shape.insert(out.shape.end(), data.shape.begin() + axis + 1, data.shape.end());
    out.d.reserve(static_cast<size_t>(count(out.shape)));
    for (int64_t o = 0; o < outer; ++o)
      for (double iv : indices.d) {
        auto idx = static_cast<int64_t>(iv);
        // Negative indices count from the end, so with dim = 5 an index of -1 selects 4. The range
        // is checked before the shift.
        if (idx < -dim || idx >= dim) throw ValueError(where + ": index out of range");
        if (idx < 0) idx += dim;
        // Treats data as outer x dim x inner. For data [2, 3, 4] on axis 1, o = 1 and idx = 2
        // start at (3 + 2) * 4 = 20, the last four of 24 values.
        const auto base = data.d.begin() + (o * dim + idx) * inner;
        out.d.insert(out.d.end(), base, base + inner);
      }
    set_out(std::move(out));
  } else if (op == "Constant") {
    // Only the tensor form of the attribute is read. It is decoded again on each run, unlike an
    // initializer, which is decoded once in the constructor.
    const auto* value = find_attr(n, "value");
    if (!value || !value->has_t()) throw NotImplementedError(where + ": only tensor constants are supported");
    set_out(from_proto(value->t()));
  } else {
    throw NotImplementedError("operator " + op + " is not supported by the evaluator");
  }
}

}  // namespace zorvan_train::utils
