// Weight digests: a SHA-256-based hash of every byte of every policy weight,
// one per policy plus a combined one, so two algorithms hash equal exactly
// when their weights serialise to equal bytes. Also the SHA-256 helpers the
// exporter uses to record file hashes.
//
// The byte form is plain concatenation in a fixed order (sorted keys, array
// bytes row-major), so the digest is independent of map insertion order and
// of any thread count; hashing streams the bytes instead of building them
// whole. Pure functions; safe from any thread.
#pragma once

#include <torch/torch.h>

#include <concepts>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvan_core/value.h"
#include "zorvan_rl/rl_module.h"

namespace zorvan_train::utils {

// The bytes that are hashed for `obj`:
//   array  -> its raw element bytes, row-major (no dtype, no shape)
//   dict   -> for each key in ascending order: key bytes, then the value's bytes
//   list / tuple -> the elements' bytes in order
//   int -> decimal text; double -> Python float text; bool -> True / False
//   null -> "null"; string -> itself
std::string _to_hashable_bytes(const zorvan_core::Value& obj);
// A named-tensor map hashes like a dict of arrays (tensors read as CPU,
// contiguous, in their own element type).
std::string _to_hashable_bytes(const zorvan_rl::NamedTensors& weights);

struct Heftprint {
  std::string combined;                                        // 16 lowercase hex chars
  std::vector<std::pair<std::string, std::string>> per_policy;  // ascending policy id
};

// Per policy: first 16 hex chars of SHA-256 over its bytes; combined: first
// 16 hex chars of SHA-256 over the per-policy hashes (ASCII) concatenated in
// policy-id order. nullopt for empty weights (silently) and on any failure
// (one warning "Failed to compute heftprint: <error>").
std::optional<Heftprint> compute_heftprint(const zorvan_rl::Weights& weights);
// Weights given in dynamic form: a dict of policy id -> any value.
std::optional<Heftprint> compute_heftprint(const zorvan_core::Value& weights);
// Weights fetched by `get_weights` (its failure is caught like any other).
std::optional<Heftprint> compute_heftprint_from(const std::function<zorvan_rl::Weights()>& get_weights);
// An algorithm: its get_weights(), all policies.
template <typename Algorithm>
  requires requires(const Algorithm& a) { { a.get_weights() } -> std::convertible_to<zorvan_rl::Weights>; }
std::optional<Heftprint> compute_heftprint(const Algorithm& algorithm) {
  return compute_heftprint_from([&algorithm]() -> zorvan_rl::Weights { return algorithm.get_weights(); });
}

// Lowercase hex SHA-256 (64 chars).
std::string sha256_hex(std::string_view bytes);
// Of a file's contents; IOError naming the path when it cannot be read.
std::string sha256_file_hex(const std::filesystem::path& path);

}  // namespace zorvan_train::utils
