// NdArray: a typed, shaped, row-major buffer — the system's stand-in for a
// NumPy array in samples, masks and frames. Value semantics: copies share
// the buffer until one of them is written through (any non-const access
// gives that copy a buffer of its own), so passing sensor values along a
// processor chain copies no bytes. A pointer from a non-const access is
// valid for writing only until the array is next copied: a write through
// it after a copy reaches the copy too. Take a new pointer after copying.
//
// Threads: one array is used by one thread at a time; copies sharing a
// buffer may live on different threads. A copy given up on one thread is
// seen by a writer on another (the decision to write in place is ordered
// after every earlier release of the buffer).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvan_core/errors.h"

namespace zorvan_core {

enum class DType : uint8_t { Bool, Int8, Int32, Int64, UInt8, Float32, Float64 };

// NumPy's name of a dtype ("float32", "int64", "bool", ...).
std::string_view dtype_name(DType dtype);
// Inverse of dtype_name; also accepts "float", "int", "double". Throws ValueError.
DType dtype_from_name(std::string_view name);
size_t dtype_size(DType dtype);
bool dtype_is_float(DType dtype);
bool dtype_is_integer(DType dtype);  // signed or unsigned ints, not bool

template <typename T>
constexpr DType dtype_of();
template <> constexpr DType dtype_of<bool>() { return DType::Bool; }
template <> constexpr DType dtype_of<int8_t>() { return DType::Int8; }
template <> constexpr DType dtype_of<int32_t>() { return DType::Int32; }
template <> constexpr DType dtype_of<int64_t>() { return DType::Int64; }
template <> constexpr DType dtype_of<uint8_t>() { return DType::UInt8; }
template <> constexpr DType dtype_of<float>() { return DType::Float32; }
template <> constexpr DType dtype_of<double>() { return DType::Float64; }

using Shape = std::vector<int64_t>;

class NdArray {
 public:
  // An empty float64 array of shape (0,).
  NdArray();
  // Zero-filled array.
  NdArray(DType dtype, Shape shape);

  template <typename T>
  static NdArray from_vector(const std::vector<T>& values, Shape shape = {});
  template <typename T>
  static NdArray from_values(std::initializer_list<T> values) {
    return from_vector(std::vector<T>(values));
  }
  // A 0-d array holding one value.
  template <typename T>
  static NdArray scalar(T value) {
    return from_vector(std::vector<T>{value}, Shape{});
  }
  static NdArray full(DType dtype, Shape shape, double value);
  // Wraps raw little-endian bytes; throws ValueError when the size does not fit.
  static NdArray from_bytes(DType dtype, Shape shape, const void* bytes, size_t nbytes);

  DType dtype() const { return dtype_; }
  const Shape& shape() const { return shape_; }
  int ndim() const { return static_cast<int>(shape_.size()); }
  int64_t size() const { return size_; }
  size_t nbytes() const { return nbytes_; }
  size_t item_size() const { return dtype_size(dtype_); }

  const void* raw() const { return buffer_.get(); }
  void* raw() { return own_buffer(); }

  // Typed access; throws TypeError when T does not match the dtype.
  template <typename T>
  T* data() {
    check_type(dtype_of<T>());
    return reinterpret_cast<T*>(own_buffer());
  }
  template <typename T>
  const T* data() const {
    check_type(dtype_of<T>());
    return reinterpret_cast<const T*>(buffer_.get());
  }

  // Element access by flat index with conversion, for code that does not
  // care about the dtype. Throws IndexError out of range.
  double get(int64_t flat_index) const;
  int64_t get_int(int64_t flat_index) const;
  void set(int64_t flat_index, double value);
  std::vector<double> to_doubles() const;

  NdArray astype(DType dtype) const;
  // Same buffer, new shape; one dimension may be -1. Throws ValueError.
  NdArray reshape(Shape shape) const;
  NdArray flatten() const { return reshape({size_}); }
  // Row `index` along the first axis. Throws IndexError.
  NdArray row(int64_t index) const;
  // Adds a leading axis of length 1.
  NdArray expand_dims0() const;

  // Equal dtype, shape and bytes.
  bool operator==(const NdArray& other) const;
  bool operator!=(const NdArray& other) const { return !(*this == other); }
  // Same shape and values (any dtype), floats within atol + rtol*|b|.
  bool allclose(const NdArray& other, double rtol = 1e-5, double atol = 1e-8) const;

 private:
  void check_type(DType wanted) const;
  static int64_t count(const Shape& shape);
  // The buffer, first copied when another array still shares it.
  std::byte* own_buffer();

  // Bytes shared by reference count between copies, in one allocation with
  // their count.
  class SharedBytes {
   public:
    SharedBytes() = default;
    // `n` bytes, zero-filled when `zeroed`.
    SharedBytes(size_t n, bool zeroed);
    SharedBytes(const SharedBytes& other) noexcept : block_(other.block_) {
      if (block_) block_->owners.fetch_add(1, std::memory_order_relaxed);
    }
    SharedBytes(SharedBytes&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
    SharedBytes& operator=(SharedBytes other) noexcept {
      std::swap(block_, other.block_);
      return *this;
    }
    ~SharedBytes() { release(); }

    std::byte* get() const { return block_ ? reinterpret_cast<std::byte*>(block_ + 1) : nullptr; }
    // No other copy holds the bytes. Acquire-ordered: whatever a copy did
    // with the bytes before it let them go (on any thread) happens before
    // the caller writes them in place.
    bool unique() const { return !block_ || block_->owners.load(std::memory_order_acquire) == 1; }
    bool operator==(const SharedBytes& other) const { return block_ == other.block_; }

   private:
    struct alignas(std::max_align_t) Block {
      std::atomic<size_t> owners{1};
    };
    void release() noexcept;
    Block* block_ = nullptr;
  };

  // Zero-filled bytes; empty arrays share one buffer.
  static SharedBytes zeroed_bytes(size_t n);

  DType dtype_;
  Shape shape_;
  int64_t size_;
  size_t nbytes_;
  SharedBytes buffer_;
};

// Writes NumPy's repr ("array([1, 2])").
std::ostream& operator<<(std::ostream& os, const NdArray& array);

template <typename T>
NdArray NdArray::from_vector(const std::vector<T>& values, Shape shape) {
  if (shape.empty() && values.size() != 1) shape = {static_cast<int64_t>(values.size())};
  NdArray out(dtype_of<T>(), std::move(shape));
  if (static_cast<size_t>(out.size_) != values.size())
    throw ValueError("cannot reshape array of size " + std::to_string(values.size()) +
                     " into the requested shape");
  if constexpr (std::is_same_v<T, bool>) {
    auto* d = reinterpret_cast<bool*>(out.buffer_.get());
    for (size_t i = 0; i < values.size(); ++i) d[i] = values[i];
  } else {
    std::copy(values.begin(), values.end(), reinterpret_cast<T*>(out.buffer_.get()));
  }
  return out;
}

}  // namespace zorvan_core
