// The fragment buffers of an environment runner: one env-major storage per
// column ([envs, capacity, row...]) that lives across sample() calls. A
// sample writes each env's rows in place and gathers the written rows, env
// after env, into the batch's tensors; the storage only grows, keeping the
// rows written so far, when a fragment runs longer than any before
// (complete episodes).
//
// Owned by one runner's sampler and used from that runner's thread only.
#pragma once

#include <torch/torch.h>

#include <cstdint>
#include <vector>

namespace zorvan_rl {

class FragmentBuffers {
 public:
  struct ColumnSpec {
    torch::ScalarType dtype = torch::kFloat32;
    std::vector<int64_t> row_shape;  // {} for one scalar per row
  };

  // Sets the env count and the columns, keeping storage whose shape still
  // fits. Rows written before are undefined afterwards.
  void configure(int64_t envs, std::vector<ColumnSpec> columns, int64_t capacity);
  // Sets (or replaces) column `index` once its row form is known; storage
  // is kept when dtype and row shape are unchanged.
  void set_column(size_t index, const ColumnSpec& spec);
  bool has_column(size_t index) const { return index < columns_.size() && columns_[index].storage.defined(); }

  // Makes room for `rows` rows per env, at least doubling, keeping the
  // written rows.
  void reserve(int64_t rows);
  int64_t capacity() const { return capacity_; }
  int64_t envs() const { return envs_; }

  // The row of `env` at `step` in column `index` (step < capacity()).
  void* row(size_t index, int64_t env, int64_t step) {
    Column& c = columns_[index];
    return c.base + ((env * capacity_ + step) * c.row_bytes);
  }
  template <typename T>
  T* row_as(size_t index, int64_t env, int64_t step) {
    return static_cast<T*>(row(index, env, step));
  }
  size_t row_bytes(size_t index) const { return static_cast<size_t>(columns_[index].row_bytes); }

  // A new tensor [sum(lengths), row...] with env e's first lengths[e] rows,
  // env after env.
  torch::Tensor gather(size_t index, const std::vector<int64_t>& lengths) const;

 private:
  struct Column {
    ColumnSpec spec;
    torch::Tensor storage;
    char* base = nullptr;
    int64_t row_bytes = 0;
  };
  void allocate(Column& c, int64_t capacity, int64_t keep_rows);

  int64_t envs_ = 0;
  int64_t capacity_ = 0;
  std::vector<Column> columns_;
};

}  // namespace zorvan_rl
