// Observation and action spaces: Box, Discrete, MultiDiscrete, MultiBinary,
// Tuple, Dict and Text. Spaces are immutable and shared as SpacePtr, so they
// may be read from any thread. Samples are Values: Box / MultiDiscrete /
// MultiBinary samples are NdArrays, Discrete samples are ints, Tuple samples
// are tuples, Dict samples are dicts (in the space's key order), Text samples
// are strings.
//
// Flattening follows the one-hot convention: a Discrete(n) part flattens to n
// floats, a MultiDiscrete part to the sum of its nvec, a Box to its elements.
// An action mask is a 0/1 float32 vector over the flattened action space.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvan_core/value.h"

namespace zorvan_core {

// The most elements a space may have (a Box's shape, a Discrete's or
// MultiBinary's n, a MultiDiscrete's choices in all); larger ones are
// refused with a ValueError when they are made or read.
inline constexpr int64_t MAX_SPACE_ELEMENTS = int64_t{1} << 26;

class Space;
using SpacePtr = std::shared_ptr<const Space>;

enum class SpaceKind : uint8_t { Box, Discrete, MultiDiscrete, MultiBinary, Tuple, Dict, Text };

class Space : public std::enable_shared_from_this<Space> {
 public:
  virtual ~Space() = default;
  virtual SpaceKind kind() const = 0;
  // "Box", "Discrete", ... as in the JSON form's "type".
  std::string type_name() const;

  virtual bool contains(const Value& sample) const = 0;
  virtual Value sample(std::mt19937_64& rng) const = 0;
  // Converts near-misses (lists for arrays, floats for ints, a wrong dtype)
  // into the space's form, leaving values outside the bounds as they are;
  // throws ValueError when the structure cannot fit. For readings, whose
  // bounds the caller judges.
  virtual Value convert_sample(const Value& sample) const = 0;
  // convert_sample, then fitted into the space: Box values clipped to their
  // bounds, Discrete, MultiDiscrete and MultiBinary values moved to the
  // nearest allowed value. What an action goes through before it reaches a
  // simulator, so a member of the space always comes out.
  virtual Value coerce_sample(const Value& sample) const = 0;

  // Number of floats in the flat form.
  virtual int64_t flat_dim() const = 0;
  // Number of values in the flat action form, where each discrete choice is
  // one index (Discrete: 1, MultiDiscrete: len(nvec), Box: its elements).
  // unflatten_sample accepts this form as well as the one-hot one.
  int64_t flat_action_size() const;
  // The flat Box (float32) this space flattens to.
  SpacePtr flatten() const;
  // The flat float32 vector of a sample; throws ValueError on a sample that
  // does not fit. `flatten_sample_into` writes into caller-owned memory of
  // flat_dim() floats (hot paths).
  NdArray flatten_sample(const Value& sample) const;
  virtual void flatten_sample_into(const Value& sample, float* out) const = 0;
  // Rebuilds a structured sample from its flat form (ints from one-hot or
  // index form are accepted for discrete parts).
  virtual Value unflatten_sample(const NdArray& flat) const = 0;

  // The space of action masks: Box(0, 1, (flat_dim,), float32).
  SpacePtr get_action_mask_space() const;
  // The mask that allows every action (all ones).
  NdArray get_no_action_mask() const;
  // Adapts a mask to this space: null gives the no-action mask; a dict,
  // tuple, list or array is flattened in the space's order and padded with
  // ones or cut to flat_dim. Throws ValueError on a mask of a wrong kind.
  NdArray fit_mask(const Value& mask) const;

  // Adds / removes a leading batch dimension of one.
  Value expand_dims_of_batch(const Value& sample) const;
  Value unbatch_sample(const Value& sample) const;

  // JSON form: {"type":"Box","low":…,"high":…,"shape":[…],"dtype":"float32"}.
  virtual Value to_value() const = 0;
  // Gymnasium-like text form: "Box(-1.0, 1.0, (4,), float32)", "Discrete(2)".
  virtual std::string to_string() const = 0;

  virtual bool equals(const Space& other) const = 0;
};

bool operator==(const Space& a, const Space& b);

class Box final : public Space {
 public:
  Box(NdArray low, NdArray high, DType dtype = DType::Float32);
  static SpacePtr make(double low, double high, Shape shape, DType dtype = DType::Float32);
  static SpacePtr make(NdArray low, NdArray high, DType dtype = DType::Float32);

  SpaceKind kind() const override { return SpaceKind::Box; }
  const NdArray& low() const { return low_; }
  const NdArray& high() const { return high_; }
  const Shape& shape() const { return low_.shape(); }
  DType dtype() const { return dtype_; }
  bool is_bounded() const;

  bool contains(const Value& sample) const override;
  Value sample(std::mt19937_64& rng) const override;
  Value convert_sample(const Value& sample) const override;
  Value coerce_sample(const Value& sample) const override;
  int64_t flat_dim() const override { return low_.size(); }
  void flatten_sample_into(const Value& sample, float* out) const override;
  Value unflatten_sample(const NdArray& flat) const override;
  Value to_value() const override;
  std::string to_string() const override;
  bool equals(const Space& other) const override;

 private:
  NdArray low_, high_;  // float64, the space's shape
  DType dtype_;
};

class Discrete final : public Space {
 public:
  explicit Discrete(int64_t n, int64_t start = 0);
  static SpacePtr make(int64_t n, int64_t start = 0);
  SpaceKind kind() const override { return SpaceKind::Discrete; }
  int64_t n() const { return n_; }
  int64_t start() const { return start_; }

  bool contains(const Value& sample) const override;
  Value sample(std::mt19937_64& rng) const override;
  Value convert_sample(const Value& sample) const override;
  Value coerce_sample(const Value& sample) const override;
  int64_t flat_dim() const override { return n_; }
  void flatten_sample_into(const Value& sample, float* out) const override;
  Value unflatten_sample(const NdArray& flat) const override;
  Value to_value() const override;
  std::string to_string() const override;
  bool equals(const Space& other) const override;

 private:
  int64_t n_, start_;
};

class MultiDiscrete final : public Space {
 public:
  explicit MultiDiscrete(std::vector<int64_t> nvec, DType dtype = DType::Int64);
  static SpacePtr make(std::vector<int64_t> nvec, DType dtype = DType::Int64);
  SpaceKind kind() const override { return SpaceKind::MultiDiscrete; }
  const std::vector<int64_t>& nvec() const { return nvec_; }
  DType dtype() const { return dtype_; }

  bool contains(const Value& sample) const override;
  Value sample(std::mt19937_64& rng) const override;
  Value convert_sample(const Value& sample) const override;
  Value coerce_sample(const Value& sample) const override;
  int64_t flat_dim() const override;
  void flatten_sample_into(const Value& sample, float* out) const override;
  Value unflatten_sample(const NdArray& flat) const override;
  Value to_value() const override;
  std::string to_string() const override;
  bool equals(const Space& other) const override;

 private:
  std::vector<int64_t> nvec_;
  DType dtype_;
};

class MultiBinary final : public Space {
 public:
  explicit MultiBinary(int64_t n);
  static SpacePtr make(int64_t n);
  SpaceKind kind() const override { return SpaceKind::MultiBinary; }
  int64_t n() const { return n_; }

  bool contains(const Value& sample) const override;
  Value sample(std::mt19937_64& rng) const override;
  Value convert_sample(const Value& sample) const override;
  Value coerce_sample(const Value& sample) const override;
  int64_t flat_dim() const override { return n_; }
  void flatten_sample_into(const Value& sample, float* out) const override;
  Value unflatten_sample(const NdArray& flat) const override;
  Value to_value() const override;
  std::string to_string() const override;
  bool equals(const Space& other) const override;

 private:
  int64_t n_;
};

class TupleSpace final : public Space {
 public:
  explicit TupleSpace(std::vector<SpacePtr> spaces);
  static SpacePtr make(std::vector<SpacePtr> spaces);
  SpaceKind kind() const override { return SpaceKind::Tuple; }
  const std::vector<SpacePtr>& spaces() const { return spaces_; }

  bool contains(const Value& sample) const override;
  Value sample(std::mt19937_64& rng) const override;
  Value convert_sample(const Value& sample) const override;
  Value coerce_sample(const Value& sample) const override;
  int64_t flat_dim() const override;
  void flatten_sample_into(const Value& sample, float* out) const override;
  Value unflatten_sample(const NdArray& flat) const override;
  Value to_value() const override;
  std::string to_string() const override;
  bool equals(const Space& other) const override;

 private:
  std::vector<SpacePtr> spaces_;
};

class DictSpace final : public Space {
 public:
  using Entries = std::vector<std::pair<std::string, SpacePtr>>;
  explicit DictSpace(Entries spaces);  // keeps the given order
  static SpacePtr make(Entries spaces);
  SpaceKind kind() const override { return SpaceKind::Dict; }
  const Entries& spaces() const { return spaces_; }
  // nullptr when absent.
  SpacePtr get(const std::string& key) const;
  // Throws KeyError naming the key.
  SpacePtr at(const std::string& key) const;
  std::vector<std::string> keys() const;

  bool contains(const Value& sample) const override;
  Value sample(std::mt19937_64& rng) const override;
  Value convert_sample(const Value& sample) const override;
  Value coerce_sample(const Value& sample) const override;
  int64_t flat_dim() const override;
  void flatten_sample_into(const Value& sample, float* out) const override;
  Value unflatten_sample(const NdArray& flat) const override;
  Value to_value() const override;
  std::string to_string() const override;
  bool equals(const Space& other) const override;

 private:
  Entries spaces_;
};

class Text final : public Space {
 public:
  explicit Text(int64_t max_length = 16, int64_t min_length = 1);
  static SpacePtr make(int64_t max_length = 16, int64_t min_length = 1);
  SpaceKind kind() const override { return SpaceKind::Text; }
  int64_t max_length() const { return max_length_; }
  int64_t min_length() const { return min_length_; }

  bool contains(const Value& sample) const override;
  Value sample(std::mt19937_64& rng) const override;
  Value convert_sample(const Value& sample) const override;
  Value coerce_sample(const Value& sample) const override;
  // Text flattens to its length-padded character codes.
  int64_t flat_dim() const override { return max_length_; }
  void flatten_sample_into(const Value& sample, float* out) const override;
  Value unflatten_sample(const NdArray& flat) const override;
  Value to_value() const override;
  std::string to_string() const override;
  bool equals(const Space& other) const override;

 private:
  int64_t max_length_, min_length_;
};

// Builds a space from its JSON form (missing keys take the defaults of the
// format). Throws ValueError naming the bad key or type.
SpacePtr space_from_value(const Value& value);
// Parses the text form that to_string writes (Gymnasium's): "Discrete(3)",
// "Box(-1.0, 1.0, (4,), float32)", "Box([0. 1.], [1. 2.], (2,), float32)",
// "Dict('a': Discrete(2))", ... Throws ValueError naming the position.
SpacePtr space_from_string(std::string_view text);
// A space from any description this system uses: a space (returned as is), its
// JSON form (a dict, or the JSON text), or its text form. Throws ValueError
// for anything else (null included).
SpacePtr convert_to_zorvan_space(const SpacePtr& space);
SpacePtr convert_to_zorvan_space(const Value& description);
// Downcasts; nullptr when the kind differs.
template <typename T>
const T* space_as(const SpacePtr& space) {
  return dynamic_cast<const T*>(space.get());
}

// Converts a number, bool, nested list / tuple of numbers (arrays may sit
// inside) or an array into an NdArray. Without `dtype` the type is inferred as
// NumPy does (bool, int64 or float64); with it, values are cast, rounding to
// nearest for integer targets. Throws ValueError on ragged or non-numeric input.
NdArray array_from_value(const Value& value, std::optional<DType> dtype = std::nullopt);

// Batch helpers over lists of samples.
// Stacks samples of `space` into one batched sample (arrays gain a leading
// axis; dicts and tuples batch per part; Discrete becomes an int64 array).
Value batch_samples(const Space& space, const std::vector<Value>& samples);
// Row `index` of a batched sample.
Value unbatch_at(const Space& space, const Value& batched, int64_t index);

}  // namespace zorvan_core
