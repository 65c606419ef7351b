// Sensors and perceptors of an agent.
//
// A Sensor names one value of the agent-level sensor map and says how it is
// read from the simulator's sensors: a mapping expression
// ("lambda sensors: sensors[0]", "lambda s: s['speed']"; see lambda_expr.h)
// or, without one, the simulator sensor of the same name. A sensor may carry
// a normalizer that the skill processors apply to its value before the
// policy sees it.
//
// JSON form (keys in this order; optional ones left out when unset):
//   {"name": "theta",
//    "description": "pole angle",
//    "lambda_str": "lambda sensors: sensors[2]",
//    "space": {"type": "Box", ...},          // the raw value's space, when it cannot be inferred
//    "normalizer": {"type": "range", "low": -0.21, "high": 0.21}}
//
// Normalizers:
//   {"type": "range", "low": L, "high": H}
//       maps [L, H] linearly onto [-1, 1] and clips; L and H are numbers or
//       lists matching the value's shape.
//   {"type": "running", "epsilon": 1e-8, "clip": 10.0, "update": true,
//    "mean": ..., "var": ..., "count": N}
//       (x - mean) / sqrt(var + epsilon), clipped to [-clip, clip], with
//       running statistics (obs_rms) updated by every normalised value while
//       "update" is true; the statistics are written only once count > 0.
//
// A PerceptorNode is the agent's description of one perceptor: its name, the
// registered implementation reference, whether it runs remotely and its
// env_init:
//   {"name": "velocity", "impl": "cartpole.VelocityPerceptor", "remote": false, "env_init": {}}
//
// Sensors hold mutable statistics: a sensor is used by one thread at a time
// (every environment runner works on its own copy of the agent).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zorvan_core/impl.h"
#include "zorvan_core/lambda_expr.h"
#include "zorvan_core/spaces.h"
#include "zorvan_core/value.h"

namespace zorvan_core {

// Running statistics of a normalizer: mean and var are a number or an
// array shaped like the sensor's value.
struct RunningMeanStd {
  Value mean = Value(0.0);
  Value var = Value(1.0);
  double epsilon = 1e-8;
  double count = 0.0;

  // Folds one observation in (parallel-variance update).
  void update(const Value& x);
};

class Normalizer {
 public:
  enum class Kind : uint8_t { Range, Running };

  static Normalizer range(Value low, Value high);
  static Normalizer running(double epsilon = 1e-8, double clip = 10.0, bool update = true);
  // Throws ValidationError("Normalizer", ...).
  static Normalizer from_json(const Value& value);
  Value to_json() const;

  Kind kind() const { return kind_; }
  // Null for a range normalizer.
  const RunningMeanStd* obs_rms() const { return kind_ == Kind::Running ? &rms_ : nullptr; }
  RunningMeanStd* obs_rms() { return kind_ == Kind::Running ? &rms_ : nullptr; }
  bool updates() const { return update_; }
  void set_updates(bool update) { update_ = update; }
  double clip() const { return clip_; }

  // A number stays a number (double); arrays and lists become float32
  // arrays. Throws TypeError on other kinds, ValueError on a shape mismatch.
  Value normalize(const Value& x);
  // The space normalised values lie in, given the raw value's space.
  SpacePtr output_space(const SpacePtr& raw) const;

  bool operator==(const Normalizer& other) const;

 private:
  Kind kind_ = Kind::Range;
  Value low_, high_;
  double clip_ = 10.0;
  bool update_ = true;
  RunningMeanStd rms_;
};

class Sensor;
using SensorPtr = std::shared_ptr<Sensor>;

class Sensor {
 public:
  // A sensor read by name from a dict of simulator sensors, or through
  // `lambda_str` when it is not empty. Throws on a malformed mapping.
  explicit Sensor(std::string name, std::string description = "", std::string lambda_str = "");
  // A sensor that reads one element of the observation: a position for a
  // sequence or array (an int index), a key for a map (a string index).
  // Builds the equivalent mapping expression. Throws TypeError for other
  // index kinds.
  static SensorPtr reading_index(std::string name, std::string description, const Value& index);

  // Throws ValidationError("Sensor", ...) naming the bad key.
  static SensorPtr from_json(const Value& value);
  Value to_json() const;
  SensorPtr clone() const;

  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  // The mapping expression; empty when the sensor reads by name.
  const std::string& lambda_str() const { return lambda_str_; }
  bool is_mapped() const { return mapping_.has_value(); }
  const LambdaExpr* mapping() const { return mapping_ ? &*mapping_ : nullptr; }

  // The declared raw space, or null.
  const SpacePtr& declared_space() const { return space_; }
  void set_space(SpacePtr space) { space_ = std::move(space); }

  const std::optional<Normalizer>& normalizer() const { return normalizer_; }
  std::optional<Normalizer>& normalizer() { return normalizer_; }
  void set_normalizer(std::optional<Normalizer> normalizer) { normalizer_ = std::move(normalizer); }
  bool should_normalize() const { return normalizer_.has_value(); }

  // The sensor's raw value for one reading of the simulator's sensors.
  // Errors name the sensor and its mapping.
  Value compute(const Value& sim_sensors) const;
  // The value the policy sees: normalised when the sensor has a normalizer
  // (a running normalizer learns from it), else unchanged.
  Value normalize_sample(const Value& value);

  // The space of compute() results: the declared space, else inferred from
  // the simulator's sensor space (a direct subscript selects the sub-space or
  // the element bounds; other expressions give an unbounded float32 Box of
  // the result's shape). Throws ValueError when nothing can be inferred.
  SpacePtr raw_space(const SpacePtr& sim_sensor_space) const;
  // The space of normalize_sample() results.
  SpacePtr space(const SpacePtr& sim_sensor_space) const;

  bool operator==(const Sensor& other) const;

 private:
  std::string name_, description_, lambda_str_;
  std::optional<LambdaExpr> mapping_;
  SpacePtr space_;
  std::optional<Normalizer> normalizer_;
};

// The sensor-map record of the event path: a sensor from its JSON form.
struct SensorSchema {
  static SensorPtr from_json(const Value& value) { return Sensor::from_json(value); }
};

// Sensors with / without a mapping expression, in their order.
std::vector<SensorPtr> get_mapped_sensors(const std::vector<SensorPtr>& sensors);
std::vector<SensorPtr> get_unmapped_sensors(const std::vector<SensorPtr>& sensors);

class PerceptorNode;
using PerceptorNodePtr = std::shared_ptr<PerceptorNode>;

class PerceptorNode {
 public:
  PerceptorNode(std::string name, std::string impl, bool remote = false, Dict env_init = {});
  // Throws ValidationError("Perceptor", ...).
  static PerceptorNodePtr from_json(const Value& value);
  Value to_json() const;

  const std::string& get_name() const { return name_; }
  bool is_remote() const { return remote_; }
  // The implementation reference.
  const std::string& get_impl_cls() const { return impl_; }
  const Dict& get_env_init() const { return env_init_; }
  // A new local instance from the registry.
  std::shared_ptr<Perceptor> get_impl_cls_instance() const;

  bool operator==(const PerceptorNode& other) const = default;

 private:
  std::string name_, impl_;
  bool remote_ = false;
  Dict env_init_;
};

}  // namespace zorvan_core
