/*
 * Turns the simulator's readings into named sensor values and works out the space those values lie
 * in. A reading passes through Sensor::compute and then Sensor::normalize_sample; Sensor::space
 * follows the same two stages for spaces, with raw_space first and the normalizer's output_space
 * after it. The arithmetic goes through Numbers, a flat list of doubles with a shape, so that
 * plain numbers, arrays and nested lists share one path. A running normalizer carries statistics
 * that can change with each normalized reading, so the number and order of those calls affect
 * later results.
 */
#include "zorvan_core/sensor.h"

#include <algorithm>
#include <functional>
#include <cmath>
#include <limits>
#include <random>

#include "zorvan_core/pyfmt.h"
#include "zorvan_core/record.h"

namespace zorvan_core {

namespace {

// A number or an array / nested list of numbers as doubles with a shape
// (empty shape for a number).
struct Numbers {
  // Elements in reading order: [[1, 2], [3, 4]] is held as 1, 2, 3, 4 with shape {2, 2}.
  std::vector<double> data;
  Shape shape;
  // Decides whether a result goes back as a plain number or as an array, so a list of one number
  // stays an array.
  bool scalar = true;
};

// Booleans count as numbers here. The text in what opens the error messages, so callers pass the
// role of the value, such as "running mean".
Numbers numbers_of(const Value& v, const std::string& what) {
  Numbers out;
  if (v.is_number() || v.is_bool()) {
    out.data.push_back(v.as_double());
    return out;
  }
  if (v.is_array()) {
    out.data = v.as_array().to_doubles();
    out.shape = v.as_array().shape();
    // An array without dimensions is treated like a plain number, and results made from it come
    // back as a double.
    out.scalar = out.shape.empty();
    return out;
  }
  if (v.is_sequence()) {
    // Rectangular nested lists only.
    std::function<void(const Value&, size_t)> walk = [&](const Value& x, size_t depth) {
      if (x.is_sequence()) {
        if (depth == out.shape.size()) out.shape.push_back(static_cast<int64_t>(x.size()));
        else if (depth > out.shape.size() || out.shape[depth] != static_cast<int64_t>(x.size()))
          throw ValueError(what + " is not a rectangular list of numbers");
        for (const auto& item : x.items()) walk(item, depth + 1);
      } else if ((x.is_number() || x.is_bool()) && depth == out.shape.size()) {
        out.data.push_back(x.as_double());
      } else {
        throw TypeError(what + " must hold numbers, got " + std::string(x.kind_name()));
      }
    };
    walk(v, 0);
    out.scalar = false;
    return out;
  }
  throw TypeError(what + " must be a number or an array of numbers, got " + std::string(v.kind_name()));
}

// A result shaped like `like`: a double for scalar input, else float32.
Value make_result(const Numbers& like, const std::vector<double>& values) {
  if (like.scalar) return Value(values.empty() ? 0.0 : values[0]);
  std::vector<float> f(values.begin(), values.end());
  return Value(NdArray::from_vector(f, like.shape.empty() ? Shape{} : like.shape));
}

// A single element stands for all positions, so low = 0 can serve a reading of three elements. The
// index is not checked here; normalize and update call check_broadcast first.
double at(const Numbers& n, size_t i) { return n.data.size() == 1 ? n.data[0] : n.data[i]; }

// Compares element counts, not shapes: four bounds in a flat list fit a reading of shape {2, 2}.
// Bounds or statistics with one element fit a reading of any size, but three of them do not fit a
// reading with one element.
void check_broadcast(const Numbers& stat, const Numbers& x, const std::string& what) {
  if (stat.data.size() != 1 && stat.data.size() != x.data.size())
    throw ValueError(what + " has " + std::to_string(stat.data.size()) + " elements but the value has " +
                     std::to_string(x.data.size()));
}

// Used for stored bounds and statistics. It passes the doubles on without the narrowing to float
// that make_result applies, so that repeated updates of a running mean do not lose precision.
Value numbers_value(const Numbers& n) {
  if (n.scalar) return Value(n.data.empty() ? 0.0 : n.data[0]);
  return Value(NdArray::from_vector(n.data, n.shape.empty() ? Shape{static_cast<int64_t>(n.data.size())} : n.shape));
}

// Lists of numbers written as plain JSON lists (arrays do not belong in files).
Value to_plain(const Value& v) {
  if (!v.is_array()) return v;
  const NdArray& a = v.as_array();
  if (a.ndim() == 0) return Value(a.get(0));
  // One counter, shared by reference through the whole recursion, walks the flat elements while
  // depth walks the shape. For shape {2, 2} the first inner list takes elements 0 and 1 and the
  // second takes 2 and 3.
  std::function<Value(int64_t&, size_t)> build = [&](int64_t& flat, size_t depth) -> Value {
    List out;
    for (int64_t i = 0; i < a.shape()[depth]; ++i) {
      if (depth + 1 == a.shape().size()) out.emplace_back(a.get(flat++));
      else out.push_back(build(flat, depth + 1));
    }
    return Value(std::move(out));
  };
  int64_t flat = 0;
  return build(flat, 0);
}

// Turns a conversion error into a failure on the field, so that the record reader can report it
// with the field's path. On success out holds the normal form: a double for a number, an array for
// a list.
bool read_numbers(const Value& v, Value& out, const FieldContext& ctx) {
  try {
    Numbers n = numbers_of(v, "value");
    out = numbers_value(n);
    return true;
  } catch (const Error& e) {
    ctx.fail(e.what());
    return false;
  }
}

// Runs f; an error of the Error family is rethrown, same class, with the
// text `prefix()` in front. The prefix is built only on failure: this runs
// for every sensor at every step.
template <typename P, typename F>
Value with_context_lazy(P&& prefix, F&& f) {
  // Each class is caught by itself because the message can only be changed by throwing a new
  // object, and callers may depend on the class. An exception of a class not listed here passes
  // through without the prefix.
  try {
    return f();
  } catch (const TypeError& e) {
    throw TypeError(prefix() + e.what());
  } catch (const KeyError& e) {
    throw KeyError(prefix() + e.what());
  } catch (const IndexError& e) {
    throw IndexError(prefix() + e.what());
  } catch (const ValueError& e) {
    throw ValueError(prefix() + e.what());
  }
}

template <typename F>
Value with_context(const std::string& prefix, F&& f) {
  return with_context_lazy([&] { return prefix; }, std::forward<F>(f));
}

// The part of `space` that constant subscript keys select, or nullopt when a
// key is not constant or the space cannot be split that way.
std::optional<SpacePtr> select_part(SpacePtr space, const std::vector<const ExprNode*>& key_nodes,
                                    const std::string& who) {
  // Applies one key to a bounds array with the expression language's own
  // subscript rules.
  static const LambdaExpr apply = LambdaExpr::compile("lambda p: p[0][p[1]]");
  // Both stay empty while keys pick entries of Dict or Tuple spaces. They are filled when a key
  // reaches into a Box, where the selection is a piece of the bounds and no longer a space of its
  // own.
  std::optional<Value> lo, hi;
  DType dtype = DType::Float32;
  for (const ExprNode* key_node : key_nodes) {
    Value key;
    try {
      // A key that depends on the reading cannot be resolved here. The empty result makes
      // raw_space fall back on a sample, whereas a constant key that does not fit the space
      // throws.
      key = evaluate_constant_expression(*key_node);
    } catch (const Error&) {
      return std::nullopt;
    }
    if (lo) {
      lo = with_context(who + ": ", [&] { return apply(Value(Tuple{{*lo, key}})); });
      hi = with_context(who + ": ", [&] { return apply(Value(Tuple{{*hi, key}})); });
      continue;
    }
    if (auto dict = space_as<DictSpace>(space)) {
      if (!key.is_string()) throw ValueError(who + ": a Dict sensor space is indexed by text keys");
      SpacePtr sub = dict->get(key.as_string());
      if (!sub)
        throw ValueError(who + ": the simulator's sensor space has no key '" + key.as_string() + "' (" +
                         space->to_string() + ")");
      space = sub;
    } else if (auto tuple = space_as<TupleSpace>(space)) {
      if (!key.is_int()) throw ValueError(who + ": a Tuple sensor space is indexed by integers");
      const auto n = static_cast<int64_t>(tuple->spaces().size());
      // Negative positions count from the end: with three entries, -1 becomes 2, while -4 becomes
      // -1 and is rejected below.
      const int64_t i = key.as_int() < 0 ? key.as_int() + n : key.as_int();
      if (i < 0 || i >= n)
        throw ValueError(who + ": index " + std::to_string(key.as_int()) + " is outside " + space->to_string());
      space = tuple->spaces()[static_cast<size_t>(i)];
    } else if (auto box = space_as<Box>(space)) {
      dtype = box->dtype();
      // The same key is applied to the low and the high array, so each selected element keeps its
      // own limits.
      lo = with_context(who + ": ", [&] { return apply(Value(Tuple{{Value(box->low()), key}})); });
      hi = with_context(who + ": ", [&] { return apply(Value(Tuple{{Value(box->high()), key}})); });
    } else {
      return std::nullopt;
    }
  }
  // No Box was entered, so the selected entry is returned whole, whatever kind of space it is.
  if (!lo) return space;
  // Selecting one element gives a Box without dimensions: with low [0, -1] and high [1, 5], key 1
  // yields the range -1 to 5.
  if (lo->is_number()) return Box::make(lo->as_double(), hi->as_double(), {}, dtype);
  if (lo->is_array()) return Box::make(lo->as_array(), hi->as_array(), dtype);
  return std::nullopt;
}

// A Discrete value counts as a single number, hence the empty shape. Other spaces, such as Dict or
// Tuple, have no single shape to normalize and are refused.
Shape shape_of_space(const SpacePtr& raw, const std::string& who) {
  if (auto box = space_as<Box>(raw)) return box->shape();
  if (space_as<Discrete>(raw)) return {};
  throw ValueError(who + ": only Box and Discrete values can be normalised, not " + raw->type_name());
}

}  // namespace

// ---------------------------------------------------------------- RunningMeanStd

void RunningMeanStd::update(const Value& x_value) {
  Numbers x = numbers_of(x_value, "normalised value");
  Numbers m = numbers_of(mean, "running mean");
  Numbers v = numbers_of(var, "running variance");
  check_broadcast(m, x, "running mean");
  check_broadcast(v, x, "running variance");
  // A small prior weight keeps the first updates from dividing by zero.
  const double prior = count > 0 ? count : 1e-4;
  // The reading joins the earlier ones as a batch of size one with no variance of its own. With
  // mean 2, variance 1 and count 4, a reading of 7 gives total 5, delta 5 and mean 3; m2 is 4 + 25
  // * 4 / 5 = 24, so the variance becomes 4.8.
  const double total = prior + 1.0;
  // Copying x gives the results the shape of the reading. Statistics that start as single numbers
  // therefore become arrays at the first array reading, and from then on readings with another
  // element count are refused if that array has more than one element.
  Numbers new_mean = x, new_var = x;
  for (size_t i = 0; i < x.data.size(); ++i) {
    const double delta = x.data[i] - at(m, i);
    new_mean.data[i] = at(m, i) + delta / total;
    const double m2 = at(v, i) * prior + delta * delta * prior / total;
    new_var.data[i] = m2 / total;
  }
  // The members change only after both size checks and the whole loop, so a reading that is
  // refused leaves the statistics as they were.
  mean = numbers_value(new_mean);
  var = numbers_value(new_var);
  count = total;
}

// ---------------------------------------------------------------- Normalizer

Normalizer Normalizer::range(Value low, Value high) {
  Normalizer n;
  n.kind_ = Kind::Range;
  n.low_ = std::move(low);
  n.high_ = std::move(high);
  return n;
}

Normalizer Normalizer::running(double epsilon, double clip, bool update) {
  Normalizer n;
  n.kind_ = Kind::Running;
  n.rms_.epsilon = epsilon;
  n.clip_ = clip;
  n.update_ = update;
  return n;
}

Normalizer Normalizer::from_json(const Value& value) {
  RecordReader r(value, "Normalizer", ExtraPolicy::Forbid);
  std::string type;
  r.required("type", type);
  Normalizer out;
  if (type == "range") {
    out.kind_ = Kind::Range;
    r.custom("low", [&](const Value& v, const FieldContext& ctx) { return read_numbers(v, out.low_, ctx); }, true);
    r.custom("high", [&](const Value& v, const FieldContext& ctx) { return read_numbers(v, out.high_, ctx); }, true);
    if (r.ok()) {
      // Comparing the two bounds needs both parsed, hence the r.ok() around it. The loops below
      // test r.ok() too, so the first bad element ends them and yields one message instead of one
      // per element.
      Numbers lo = numbers_of(out.low_, "low"), hi = numbers_of(out.high_, "high");
      if (lo.data.size() != hi.data.size() && lo.data.size() != 1 && hi.data.size() != 1)
        r.fail("high", "low and high must have the same number of elements");
      // Scaling by an infinite or NaN range turns every reading into NaN.
      for (size_t i = 0; r.ok() && i < lo.data.size(); ++i)
        if (!std::isfinite(lo.data[i])) r.fail("low", "Input should be finite numbers");
      for (size_t i = 0; r.ok() && i < hi.data.size(); ++i)
        if (!std::isfinite(hi.data[i])) r.fail("high", "Input should be finite numbers");
      for (size_t i = 0; r.ok() && i < std::max(lo.data.size(), hi.data.size()); ++i)
        if (at(hi, i) < at(lo, i)) r.fail("high", "high must not be below low");
    }
  } else if (type == "running") {
    out.kind_ = Kind::Running;
    r.optional("epsilon", out.rms_.epsilon);
    r.optional("clip", out.clip_);
    r.optional("update", out.update_);
    r.custom("mean", [&](const Value& v, const FieldContext& ctx) { return read_numbers(v, out.rms_.mean, ctx); });
    r.custom("var", [&](const Value& v, const FieldContext& ctx) { return read_numbers(v, out.rms_.var, ctx); });
    r.optional("count", out.rms_.count);
    // Written as a negated comparison so that NaN is rejected as well. An infinite clip passes and
    // means no clipping, while epsilon must be finite, since an infinite divisor would turn every
    // finite reading into zero.
    if (r.ok() && !(out.clip_ > 0)) r.fail("clip", "Input should be greater than 0");
    if (r.ok() && !(out.rms_.epsilon > 0 && std::isfinite(out.rms_.epsilon)))
      r.fail("epsilon", "Input should be a finite number greater than 0");
  } else if (!type.empty() || value.contains("type")) {
    // A missing type is left to the required check above; this message is for one that is present
    // but empty or unknown.
    r.fail("type", "Input should be 'range' or 'running'");
  }
  r.finish();
  return out;
}

Value Normalizer::to_json() const {
  Dict d;
  if (kind_ == Kind::Range) {
    d.set("type", Value("range"));
    d.set("low", to_plain(low_));
    d.set("high", to_plain(high_));
    return Value(std::move(d));
  }
  d.set("type", Value("running"));
  d.set("epsilon", Value(rms_.epsilon));
  d.set("clip", Value(clip_));
  d.set("update", Value(update_));
  // Without any update there is nothing learned to save, and loading then starts from the default
  // statistics. The count must go with mean and var, because it sets how much weight they keep
  // against the next reading.
  if (rms_.count > 0) {
    d.set("mean", to_plain(rms_.mean));
    d.set("var", to_plain(rms_.var));
    d.set("count", Value(rms_.count));
  }
  return Value(std::move(d));
}

// Not const: in running mode the call may change the statistics. The result has the shape of the
// input, as a double for a number and float32 for an array.
Value Normalizer::normalize(const Value& x_value) {
  Numbers x = numbers_of(x_value, "value to normalise");
  std::vector<double> out(x.data.size());
  if (kind_ == Kind::Range) {
    Numbers lo = numbers_of(low_, "normalizer low"), hi = numbers_of(high_, "normalizer high");
    check_broadcast(lo, x, "normalizer low");
    check_broadcast(hi, x, "normalizer high");
    for (size_t i = 0; i < x.data.size(); ++i) {
      const double span = at(hi, i) - at(lo, i);
      // Maps low to -1 and high to 1. With low 0 and high 10, a reading of 7.5 gives 0.5, and 12
      // gives 1.4, which the clamp cuts to 1. Where low equals high the result is 0, which avoids
      // a division by zero.
      const double y = span > 0 ? 2.0 * (x.data[i] - at(lo, i)) / span - 1.0 : 0.0;
      out[i] = std::clamp(y, -1.0, 1.0);
    }
    return make_result(x, out);
  }
  // The update comes first, so a reading is measured against statistics that already include it.
  // Continuing the numbers in RunningMeanStd::update, 7 is scaled with mean 3 and variance 4.8,
  // giving about 1.83 before clipping. With update_ off the stored statistics stay fixed.
  if (update_) rms_.update(x_value);
  Numbers m = numbers_of(rms_.mean, "running mean"), v = numbers_of(rms_.var, "running variance");
  check_broadcast(m, x, "running mean");
  check_broadcast(v, x, "running variance");
  // Epsilon sits inside the root so that the divisor stays above zero for an element whose
  // variance is zero.
  for (size_t i = 0; i < x.data.size(); ++i)
    out[i] = std::clamp((x.data[i] - at(m, i)) / std::sqrt(at(v, i) + rms_.epsilon), -clip_, clip_);
  return make_result(x, out);
}

SpacePtr Normalizer::output_space(const SpacePtr& raw) const {
  Shape shape = shape_of_space(raw, "normalizer");
  // These bounds mirror the clamps in normalize, -1 to 1 for a range and -clip_ to clip_ for
  // running statistics. A change to one side needs the same change on the other.
  const double bound = kind_ == Kind::Range ? 1.0 : clip_;
  return Box::make(-bound, bound, shape, DType::Float32);
}

// The learned statistics take part, so two running normalizers with equal settings stop being
// equal once they have seen different readings. Sensor equality inherits this.
bool Normalizer::operator==(const Normalizer& other) const {
  return kind_ == other.kind_ && low_ == other.low_ && high_ == other.high_ && clip_ == other.clip_ &&
         update_ == other.update_ && rms_.mean == other.rms_.mean && rms_.var == other.rms_.var &&
         rms_.epsilon == other.rms_.epsilon && rms_.count == other.rms_.count;
}

// ---------------------------------------------------------------- Sensor

Sensor::Sensor(std::string name, std::string description, std::string lambda_str)
    : name_(std::move(name)), description_(std::move(description)), lambda_str_(std::move(lambda_str)) {
  if (name_.empty()) throw ValueError("A sensor needs a name");
  // Compiling here makes a malformed expression fail at construction and not at the first reading.
  // With an empty text mapping_ stays unset, which means that the sensor reads the simulator entry
  // of its own name.
  if (!lambda_str_.empty()) mapping_ = LambdaExpr::compile(lambda_str_);
}

// Expresses the index as a mapping, so such sensors need no special case later on. A text key goes
// through py_repr to become a quoted literal in the expression, e.g. sensors['x'].
SensorPtr Sensor::reading_index(std::string name, std::string description, const Value& index) {
  if (index.is_int() || index.is_bool())
    return std::make_shared<Sensor>(std::move(name), std::move(description),
                                    "lambda sensors: sensors[" + std::to_string(index.as_int()) + "]");
  if (index.is_string())
    return std::make_shared<Sensor>(std::move(name), std::move(description),
                                    "lambda sensors: sensors[" + py_repr(index) + "]");
  throw TypeError("Sensor '" + name + "': an index must be an integer position or a text key, got " +
                  std::string(index.kind_name()));
}

SensorPtr Sensor::from_json(const Value& value) {
  RecordReader r(value, "Sensor", ExtraPolicy::Forbid);
  std::string name, description, lambda_str;
  r.required("name", name);
  r.optional("description", description);
  r.optional("lambda_str", lambda_str);
  std::optional<LambdaExpr> mapping;
  // Compiled inside a try so that a bad expression is reported as a failure of this field,
  // together with those of the other fields.
  if (!lambda_str.empty()) {
    try {
      mapping = LambdaExpr::compile(lambda_str);
    } catch (const Error& e) {
      r.fail("lambda_str", e.what());
    }
  }
  SpacePtr space;
  r.custom("space", [&](const Value& v, const FieldContext& ctx) {
    // An explicit null means the same as leaving the key out: the space is then derived from the
    // simulator's. The normalizer below treats null likewise.
    if (v.is_null()) return true;
    try {
      space = space_from_value(v);
      return true;
    } catch (const Error& e) {
      ctx.fail(e.what());
      return false;
    }
  });
  std::optional<Normalizer> normalizer;
  r.custom("normalizer", [&](const Value& v, const FieldContext& ctx) {
    if (v.is_null()) return true;
    try {
      normalizer = Normalizer::from_json(v);
      return true;
    } catch (const ValidationError& e) {
      // Passes the nested record's errors to this field's context, so they are reported as part of
      // the sensor.
      ctx.absorb(e);
      return false;
    }
  });
  // The r.has test keeps a missing name from being reported a second time; required already covers
  // it.
  if (r.has("name") && name.empty()) r.fail("name", "a sensor needs a non-empty name");
  r.finish();
  // Built without the expression, because the constructor would compile it again; the mapping
  // compiled above is moved in instead. lambda_str_ and mapping_ must be set together: to_json and
  // equality look at the text, compute at the mapping.
  auto sensor = std::make_shared<Sensor>(name, description);
  sensor->lambda_str_ = lambda_str;
  sensor->mapping_ = std::move(mapping);
  sensor->space_ = std::move(space);
  sensor->normalizer_ = std::move(normalizer);
  return sensor;
}

Value Sensor::to_json() const {
  Dict d;
  d.set("name", Value(name_));
  if (!description_.empty()) d.set("description", Value(description_));
  if (!lambda_str_.empty()) d.set("lambda_str", Value(lambda_str_));
  if (space_) d.set("space", space_->to_value());
  if (normalizer_) d.set("normalizer", normalizer_->to_json());
  return Value(std::move(d));
}

// The copy has its own normalizer, starting from the statistics learned so far; later updates on
// either sensor do not reach the other.
SensorPtr Sensor::clone() const { return std::make_shared<Sensor>(*this); }

// Gives the raw value. Normalizing is a separate step through normalize_sample, so this call
// leaves the running statistics alone and can be const.
Value Sensor::compute(const Value& sim_sensors) const {
  if (mapping_) {
    return with_context_lazy([&] { return "Sensor '" + name_ + "' (" + lambda_str_ + "): "; },
                             [&] { return (*mapping_)(sim_sensors); });
  }
  if (!sim_sensors.is_dict())
    throw TypeError("Sensor '" + name_ + "' has no mapping expression, so it reads the simulator sensor of its name; "
                    "the simulator's sensors are a " + std::string(sim_sensors.kind_name()) + ", not a map");
  const Value* v = sim_sensors.find(name_);
  if (!v) {
    std::string keys;
    for (const auto& [k, _] : sim_sensors.as_dict()) keys += (keys.empty() ? "" : ", ") + k;
    throw KeyError("Sensor '" + name_ + "' reads the simulator sensor '" + name_ +
                   "', which is not among the simulator's sensors (" + (keys.empty() ? "none" : keys) + ")");
  }
  return *v;
}

// With a running normalizer that updates, each call counts as a new reading, so passing the same
// value twice gives it double weight.
Value Sensor::normalize_sample(const Value& value) {
  if (!normalizer_) return value;
  return with_context_lazy([&] { return "Sensor '" + name_ + "': "; }, [&] { return normalizer_->normalize(value); });
}

// Tries the sources from most to least certain: the declared space, the simulator entry of the
// same name when there is no mapping, the part picked by one constant subscript, and last the
// shape of a mapped sample.
SpacePtr Sensor::raw_space(const SpacePtr& sim_space) const {
  // A declared space wins before sim_space is looked at, so such a sensor works even while the
  // simulator's space is still unknown.
  if (space_) return space_;
  const std::string who = "Sensor '" + name_ + "'";
  if (!sim_space) throw ValueError(who + ": the simulator's sensor space is not known yet");
  if (!mapping_) {
    if (auto dict = space_as<DictSpace>(sim_space)) {
      if (SpacePtr sub = dict->get(name_)) return sub;
      throw ValueError(who + " reads the simulator sensor '" + name_ + "', which the simulator's sensor space " +
                       sim_space->to_string() + " does not have; add a lambda_str");
    }
    throw ValueError(who + " has no lambda_str, but the simulator's sensors are a " + sim_space->type_name() +
                     ", not a Dict; add a lambda_str such as \"lambda sensors: sensors[0]\"");
  }
  // One constant subscript of the parameter ("s['x']", "s[2]") selects a
  // part of the space: a Dict or Tuple entry, or the bounds of Box elements.
  // Anything longer is inferred from a sample, as the skill processors'
  // sensor conversion does.
  std::vector<const ExprNode*> keys;
  const ExprNode* node = &mapping_->body();
  // Peels subscripts from the outside in. s['a'] leaves one key and the name s, while s['a'][0]
  // leaves two keys and so goes to the sample below. A slice ends the walk at once.
  while (node->kind == ExprKind::Subscript && node->b->kind != ExprKind::Slice) {
    keys.push_back(node->b.get());
    node = node->a.get();
  }
  // The innermost node must be the parameter itself; a subscript on a computed value says nothing
  // about which part of the simulator's space it selects.
  if (keys.size() == 1 && node->kind == ExprKind::Name && node->name == mapping_->parameter()) {
    std::reverse(keys.begin(), keys.end());
    std::optional<SpacePtr> selected = select_part(sim_space, keys, who);
    if (selected) return *selected;
  }
  // Anything else: the shape of the value the mapping gives for a sample.
  std::mt19937_64 rng(0);
  // Only the kind and shape of the result are used, since one sample tells nothing about limits;
  // numbers and arrays therefore get infinite bounds. The generator's seed is fixed, so each call
  // starts from the same state.
  Value sample = with_context(who + ": ", [&] { return (*mapping_)(sim_space->sample(rng)); });
  const double inf = std::numeric_limits<double>::infinity();
  if (sample.is_bool()) return Box::make(0.0, 1.0, {}, DType::Float32);
  if (sample.is_number()) return Box::make(-inf, inf, {}, DType::Float32);
  if (sample.is_array()) return Box::make(-inf, inf, sample.as_array().shape(), DType::Float32);
  throw ValueError(who + ": cannot infer the space of a " + std::string(sample.kind_name()) +
                   " value from its mapping; declare \"space\" for this sensor");
}

SpacePtr Sensor::space(const SpacePtr& sim_space) const {
  SpacePtr raw = raw_space(sim_space);
  if (!normalizer_) return raw;
  // raw_space is called outside this try because its errors already name the sensor; those from
  // output_space do not.
  try {
    return normalizer_->output_space(raw);
  } catch (const ValueError& e) {
    throw ValueError("Sensor '" + name_ + "': " + e.what());
  }
}

bool Sensor::operator==(const Sensor& other) const {
  // Spaces are compared by content, not by pointer. Two sensors without a declared space match,
  // but a declared one never equals an undeclared one.
  bool same_space = (!space_ && !other.space_) || (space_ && other.space_ && *space_ == *other.space_);
  return name_ == other.name_ && description_ == other.description_ && lambda_str_ == other.lambda_str_ &&
         same_space && normalizer_ == other.normalizer_;
}

// Keeps the input order and drops null entries, as get_unmapped_sensors does, so the two results
// together can be shorter than the input.
std::vector<SensorPtr> get_mapped_sensors(const std::vector<SensorPtr>& sensors) {
  std::vector<SensorPtr> out;
  for (const auto& s : sensors)
    if (s && s->is_mapped()) out.push_back(s);
  return out;
}

std::vector<SensorPtr> get_unmapped_sensors(const std::vector<SensorPtr>& sensors) {
  std::vector<SensorPtr> out;
  for (const auto& s : sensors)
    if (s && !s->is_mapped()) out.push_back(s);
  return out;
}

// ---------------------------------------------------------------- PerceptorNode

PerceptorNode::PerceptorNode(std::string name, std::string impl, bool remote, Dict env_init)
    : name_(std::move(name)), impl_(std::move(impl)), remote_(remote), env_init_(std::move(env_init)) {}

PerceptorNodePtr PerceptorNode::from_json(const Value& value) {
  RecordReader r(value, "Perceptor", ExtraPolicy::Forbid);
  std::string name, impl;
  bool remote = false;
  Dict env_init;
  r.required("name", name);
  r.required("impl", impl);
  r.optional("remote", remote);
  r.optional("env_init", env_init);
  if (r.has("name") && name.empty()) r.fail("name", "a perceptor needs a non-empty name");
  if (r.has("impl") && impl.empty()) r.fail("impl", "a perceptor needs an implementation reference");
  r.finish();
  return std::make_shared<PerceptorNode>(name, impl, remote, env_init);
}

// Default values are left out: from_json reads a missing remote as false and a missing env_init as
// empty, so the round trip gives the same node.
Value PerceptorNode::to_json() const {
  Dict d;
  d.set("name", Value(name_));
  d.set("impl", Value(impl_));
  if (remote_) d.set("remote", Value(true));
  if (!env_init_.empty()) d.set("env_init", Value(env_init_));
  return Value(std::move(d));
}

// Passes on only the implementation reference and its settings; remote_ plays no part in this
// call.
std::shared_ptr<Perceptor> PerceptorNode::get_impl_cls_instance() const {
  return make_perceptor(impl_, Value(env_init_));
}

}  // namespace zorvan_core
