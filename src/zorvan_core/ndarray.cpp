/*
 * Stores typed elements in reference-counted byte blocks and converts them to and from double, so
 * callers can work without knowing the element type. The constructors turn a shape into an item
 * count, then a byte count, then a zeroed block, which the factories and conversions fill. Writes
 * to an existing array go through own_buffer(), which detaches a shared block first, while const
 * reads use the block as it is. Reshaping shares the block; taking a row copies bytes into a new
 * one.
 */
#include "zorvan_core/ndarray.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <ostream>

#include "zorvan_core/pyfmt.h"

namespace zorvan_core {

std::string_view dtype_name(DType dtype) {
  switch (dtype) {
    case DType::Bool: return "bool";
    case DType::Int8: return "int8";
    case DType::Int32: return "int32";
    case DType::Int64: return "int64";
    case DType::UInt8: return "uint8";
    case DType::Float32: return "float32";
    case DType::Float64: return "float64";
  }
  // Reached only for a value that is not an enumerator, since every enumerator returns above.
  return "?";
}

// Matching is exact and case-sensitive. Aliases collapse to one dtype, so "double" comes back from
// dtype_name() as "float64".
DType dtype_from_name(std::string_view name) {
  if (name == "bool" || name == "bool_") return DType::Bool;
  if (name == "int8") return DType::Int8;
  if (name == "int32") return DType::Int32;
  if (name == "int64" || name == "int") return DType::Int64;
  if (name == "uint8") return DType::UInt8;
  if (name == "float32") return DType::Float32;
  if (name == "float64" || name == "float" || name == "double") return DType::Float64;
  throw ValueError("Unknown dtype '" + std::string(name) + "'");
}

size_t dtype_size(DType dtype) {
  switch (dtype) {
    case DType::Bool:
    case DType::Int8:
    case DType::UInt8: return 1;
    case DType::Int32:
    case DType::Float32: return 4;
    case DType::Int64:
    case DType::Float64: return 8;
  }
  return 1;
}

bool dtype_is_float(DType dtype) { return dtype == DType::Float32 || dtype == DType::Float64; }
bool dtype_is_integer(DType dtype) {
  return dtype == DType::Int8 || dtype == DType::Int32 || dtype == DType::Int64 ||
         dtype == DType::UInt8;
}

// The product over an empty shape is 1, so a 0-d array holds one item, while {2, 3} gives 6 and
// {2, 0} gives 0. A negative dimension throws here, before the constructor allocates anything.
int64_t NdArray::count(const Shape& shape) {
  int64_t n = 1;
  for (int64_t d : shape) {
    if (d < 0) throw ValueError("negative dimensions are not allowed");
    n *= d;
  }
  return n;
}

NdArray::SharedBytes::SharedBytes(size_t n, bool zeroed) {
  // One allocation holds the Block followed by the n bytes. Block is aligned to max_align_t and
  // its size is a multiple of that, so the address just past it, which get() returns, is aligned
  // for every dtype.
  void* memory = ::operator new(sizeof(Block) + n);
  block_ = new (memory) Block;
  // Without zeroing the bytes are indeterminate, so the caller must fill them before reading, as
  // own_buffer() does.
  if (zeroed && n) std::memset(get(), 0, n);
}

void NdArray::SharedBytes::release() noexcept {
  if (!block_) return;
  // The last owner's release sees every other owner's use of the bytes.
  if (block_->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // The Block was built by placement new in raw memory, so destroying it and freeing the memory
    // are separate steps.
    block_->~Block();
    ::operator delete(static_cast<void*>(block_));
  }
  block_ = nullptr;
}

NdArray::SharedBytes NdArray::zeroed_bytes(size_t n) {
  // The static handle stays an owner, so an array using this block never sees it as unique, and
  // own_buffer() gives that array a private block. The single byte keeps the pointer of an empty
  // array non-null.
  static const SharedBytes none(1, true);
  return n ? SharedBytes(n, true) : none;
}

NdArray::NdArray() : dtype_(DType::Float64), shape_{0}, size_(0), nbytes_(0), buffer_(zeroed_bytes(0)) {}

// Members are initialised in declaration order and each builds on the earlier ones: size_ reads
// shape_ because the parameter has already been moved from. An Int32 array of shape {2, 3} gets
// size 6 and 24 bytes.
NdArray::NdArray(DType dtype, Shape shape)
    : dtype_(dtype), shape_(std::move(shape)), size_(count(shape_)),
      nbytes_(static_cast<size_t>(size_) * dtype_size(dtype)), buffer_(zeroed_bytes(nbytes_)) {}

std::byte* NdArray::own_buffer() {
  if (!buffer_.unique()) {
    // The new block is filled before buffer_ is replaced, so a failed allocation leaves the array
    // as it was.
    SharedBytes mine(std::max<size_t>(nbytes_, 1), false);
    if (nbytes_) std::memcpy(mine.get(), buffer_.get(), nbytes_);
    buffer_ = std::move(mine);
  }
  return buffer_.get();
}

NdArray NdArray::full(DType dtype, Shape shape, double value) {
  NdArray out(dtype, std::move(shape));
  for (int64_t i = 0; i < out.size_; ++i) out.set(i, value);
  return out;
}

NdArray NdArray::from_bytes(DType dtype, Shape shape, const void* bytes, size_t nbytes) {
  NdArray out(dtype, std::move(shape));
  if (out.nbytes_ != nbytes)
    throw ValueError("buffer of " + std::to_string(nbytes) + " bytes does not fit an array of " +
                     std::to_string(out.size_) + " " + std::string(dtype_name(dtype)) + " items");
  // A non-empty block made just above has no other owner, so it is written directly, without
  // own_buffer().
  if (nbytes) std::memcpy(out.buffer_.get(), bytes, nbytes);
  return out;
}

void NdArray::check_type(DType wanted) const {
  if (wanted != dtype_)
    throw TypeError("array of dtype " + std::string(dtype_name(dtype_)) + " accessed as " +
                    std::string(dtype_name(wanted)));
}

double NdArray::get(int64_t i) const {
  if (i < 0 || i >= size_) throw IndexError("index " + std::to_string(i) + " is out of bounds");
  const std::byte* p = buffer_.get();
  switch (dtype_) {
    case DType::Bool: return reinterpret_cast<const bool*>(p)[i] ? 1.0 : 0.0;
    case DType::Int8: return reinterpret_cast<const int8_t*>(p)[i];
    case DType::Int32: return reinterpret_cast<const int32_t*>(p)[i];
    // A double holds every integer exactly only up to 2^53; larger values may be rounded here,
    // which get_int() avoids.
    case DType::Int64: return static_cast<double>(reinterpret_cast<const int64_t*>(p)[i]);
    case DType::UInt8: return reinterpret_cast<const uint8_t*>(p)[i];
    case DType::Float32: return reinterpret_cast<const float*>(p)[i];
    case DType::Float64: return reinterpret_cast<const double*>(p)[i];
  }
  return 0.0;
}

int64_t NdArray::get_int(int64_t i) const {
  if (dtype_ == DType::Int64) {
    if (i < 0 || i >= size_) throw IndexError("index " + std::to_string(i) + " is out of bounds");
    return reinterpret_cast<const int64_t*>(buffer_.get())[i];
  }
  // get() does the bounds check for the other dtypes. The cast cuts toward zero, so 2.7 gives 2
  // and -2.7 gives -2.
  return static_cast<int64_t>(get(i));
}

namespace {

// Float-to-int conversion is undefined for NaN and out-of-range values, so
// those are pinned first: NaN becomes 0, the rest saturate at the type's ends.
template <typename T>
T to_int(double v) {
  // NaN fails both comparisons below, so without this test it would reach the cast.
  if (std::isnan(v)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  // The largest double below 2^63 for int64; exact for the narrower types.
  constexpr double hi = std::is_same_v<T, int64_t> ? 9223372036854774784.0
                                                   : static_cast<double>(std::numeric_limits<T>::max());
  // For int8_t, 300.0 becomes 127, -200.0 becomes -128 and -3.7 becomes -3. For int64_t the upper
  // pin is 1023 below the type's maximum, because that maximum rounds up to 2^63 as a double.
  if (v <= lo) return std::numeric_limits<T>::min();
  if (v >= hi) return std::is_same_v<T, int64_t> ? static_cast<T>(hi) : std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

}  // namespace

void NdArray::set(int64_t i, double v) {
  if (i < 0 || i >= size_) throw IndexError("index " + std::to_string(i) + " is out of bounds");
  // Taken after the bounds check, so a bad index never triggers a copy. In a loop over an unshared
  // array, later calls find the block unique and write in place.
  std::byte* p = own_buffer();
  switch (dtype_) {
    case DType::Bool: reinterpret_cast<bool*>(p)[i] = v != 0.0; break;
    case DType::Int8: reinterpret_cast<int8_t*>(p)[i] = to_int<int8_t>(v); break;
    case DType::Int32: reinterpret_cast<int32_t*>(p)[i] = to_int<int32_t>(v); break;
    case DType::Int64: reinterpret_cast<int64_t*>(p)[i] = to_int<int64_t>(v); break;
    case DType::UInt8: reinterpret_cast<uint8_t*>(p)[i] = to_int<uint8_t>(v); break;
    case DType::Float32: reinterpret_cast<float*>(p)[i] = static_cast<float>(v); break;
    case DType::Float64: reinterpret_cast<double*>(p)[i] = v; break;
  }
}

std::vector<double> NdArray::to_doubles() const {
  std::vector<double> out(static_cast<size_t>(size_));
  for (int64_t i = 0; i < size_; ++i) out[static_cast<size_t>(i)] = get(i);
  return out;
}

NdArray NdArray::astype(DType dtype) const {
  // No conversion is needed, so the result shares this array's block.
  if (dtype == dtype_) return *this;
  NdArray out(dtype, shape_);
  if (dtype_ == DType::Int64 && dtype_is_integer(dtype)) {
    for (int64_t i = 0; i < size_; ++i) out.set(i, static_cast<double>(get_int(i)));
  } else {
    for (int64_t i = 0; i < size_; ++i) out.set(i, get(i));
  }
  return out;
}

NdArray NdArray::reshape(Shape shape) const {
  int unknown = -1;
  int64_t known = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1) {
      if (unknown >= 0) throw ValueError("can only specify one unknown dimension");
      unknown = static_cast<int>(i);
    } else {
      known *= shape[i];
    }
  }
  if (unknown >= 0) {
    // With size 12, {3, -1} has known = 3 and the open dimension becomes 4, while {5, -1} leaves a
    // remainder and throws. Testing for zero first keeps the modulo from dividing by zero.
    if (known == 0 || size_ % known != 0)
      throw ValueError("cannot reshape array of size " + std::to_string(size_));
    shape[static_cast<size_t>(unknown)] = size_ / known;
  }
  // This also rejects negative dimensions other than -1, because count() throws on them.
  if (count(shape) != size_)
    throw ValueError("cannot reshape array of size " + std::to_string(size_) +
                     " into the requested shape");
  NdArray out = *this;
  out.shape_ = std::move(shape);
  return out;
}

NdArray NdArray::row(int64_t index) const {
  if (shape_.empty()) throw IndexError("too many indices for a 0-d array");
  if (index < 0 || index >= shape_[0])
    throw IndexError("index " + std::to_string(index) + " is out of bounds for axis 0 with size " +
                     std::to_string(shape_[0]));
  Shape rest(shape_.begin() + 1, shape_.end());
  // Dropping the first dimension of a 1-d array leaves an empty shape, so its row is a 0-d array
  // with one item. For Float32 {3, 4} a row is 16 bytes, and row 2 starts at byte 32.
  NdArray out(dtype_, rest);
  const size_t bytes = out.nbytes_;
  if (bytes) std::memcpy(out.buffer_.get(), buffer_.get() + static_cast<size_t>(index) * bytes, bytes);
  return out;
}

NdArray NdArray::expand_dims0() const {
  Shape s = shape_;
  s.insert(s.begin(), 1);
  return reshape(std::move(s));
}

// Matching dtype and shape imply equal nbytes_, so memcmp stays inside both blocks. Comparing
// bytes means a NaN equals an identical NaN, while 0.0 and -0.0 differ.
bool NdArray::operator==(const NdArray& other) const {
  return dtype_ == other.dtype_ && shape_ == other.shape_ &&
         (buffer_ == other.buffer_ || std::memcmp(buffer_.get(), other.buffer_.get(), nbytes_) == 0);
}

bool NdArray::allclose(const NdArray& other, double rtol, double atol) const {
  if (shape_ != other.shape_) return false;
  for (int64_t i = 0; i < size_; ++i) {
    double a = get(i), b = other.get(i);
    // Unlike operator==, a NaN on either side makes the arrays differ, even when both hold it at
    // the same index.
    if (std::isnan(a) || std::isnan(b)) return false;
    if (std::fabs(a - b) > atol + rtol * std::fabs(b)) return false;
  }
  return true;
}

std::ostream& operator<<(std::ostream& os, const NdArray& array) { return os << numpy_repr(array); }

}  // namespace zorvan_core
