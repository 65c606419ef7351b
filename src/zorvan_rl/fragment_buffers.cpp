/*
 * Keeps one zero-filled block per column in which each env owns a run of capacity_ rows, so a
 * row's address is plain arithmetic. configure and set_column shape the blocks and reserve widens
 * them, all through allocate, which swaps in a fresh tensor; gather then packs the written front
 * of each env's run into one batch tensor. Pointers handed out by row() die when their column is
 * reallocated.
 */
#include "zorvan_rl/fragment_buffers.h"

#include <algorithm>
#include <cstring>

namespace zorvan_rl {

namespace {

std::vector<int64_t> storage_shape(int64_t envs, int64_t capacity, const std::vector<int64_t>& row) {
  std::vector<int64_t> shape{envs, capacity};
  shape.insert(shape.end(), row.begin(), row.end());
  return shape;
}

}  // namespace

void FragmentBuffers::configure(int64_t envs, std::vector<ColumnSpec> columns, int64_t capacity) {
  const bool same_envs = envs == envs_;
  envs_ = envs;
  // Capacity does not shrink: 100 asked after 200 stays 200, and the floor of 1 covers a first
  // request of 0.
  capacity_ = std::max<int64_t>(capacity, std::max<int64_t>(capacity_, 1));
  columns_.resize(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    Column& c = columns_[i];
    const bool fits = same_envs && c.storage.defined() && c.spec.dtype == columns[i].dtype &&
                      c.spec.row_shape == columns[i].row_shape && c.storage.size(1) == capacity_;
    c.spec = std::move(columns[i]);
    if (!fits) allocate(c, capacity_, 0);
  }
}

void FragmentBuffers::set_column(size_t index, const ColumnSpec& spec) {
  if (index >= columns_.size()) columns_.resize(index + 1);
  Column& c = columns_[index];
  if (c.storage.defined() && c.spec.dtype == spec.dtype && c.spec.row_shape == spec.row_shape) return;
  c.spec = spec;
  allocate(c, capacity_, 0);
}

void FragmentBuffers::reserve(int64_t rows) {
  if (rows <= capacity_) return;
  const int64_t grown = std::max(rows, capacity_ * 2);
  for (auto& c : columns_)
    if (c.storage.defined()) allocate(c, grown, capacity_);
  // Raised after the loop, because allocate needs the old value as the number of rows to keep.
  capacity_ = grown;
}

void FragmentBuffers::allocate(Column& c, int64_t capacity, int64_t keep_rows) {
  auto fresh = torch::zeros(storage_shape(envs_, capacity, c.spec.row_shape), torch::TensorOptions(c.spec.dtype));
  const int64_t row_bytes = envs_ > 0 && capacity > 0 ? fresh.numel() / (envs_ * capacity) * fresh.element_size() : 0;
  auto* dst = static_cast<char*>(fresh.data_ptr());
  // Env e starts at row e * keep_rows in the old block but at e * capacity in the new one, so each
  // env is copied by itself.
  if (keep_rows > 0 && c.storage.defined())
    for (int64_t e = 0; e < envs_; ++e)
      std::memcpy(dst + e * capacity * row_bytes, c.base + e * keep_rows * row_bytes,
                  static_cast<size_t>(keep_rows * row_bytes));
  c.storage = std::move(fresh);
  c.base = dst;
  c.row_bytes = row_bytes;
}

torch::Tensor FragmentBuffers::gather(size_t index, const std::vector<int64_t>& lengths) const {
  const Column& c = columns_.at(index);
  int64_t total = 0;
  for (auto l : lengths) total += l;
  std::vector<int64_t> shape{total};
  shape.insert(shape.end(), c.spec.row_shape.begin(), c.spec.row_shape.end());
  auto out = torch::empty(shape, torch::TensorOptions(c.spec.dtype));
  auto* dst = static_cast<char*>(out.data_ptr());
  // Each length must be at most capacity_, or the copy runs into the next env's rows.
  for (int64_t e = 0; e < static_cast<int64_t>(lengths.size()); ++e) {
    const size_t bytes = static_cast<size_t>(lengths[static_cast<size_t>(e)] * c.row_bytes);
    if (bytes == 0) continue;
    std::memcpy(dst, c.base + e * capacity_ * c.row_bytes, bytes);
    dst += bytes;
  }
  return out;
}

}  // namespace zorvan_rl
