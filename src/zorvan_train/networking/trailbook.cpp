/*
 * Collects the simulator and skill halves of an episode by step number, joins them into combined
 * steps and turns those into training batches or episodes. A half enters through add_sim_data or
 * add_skill_data, waits in its table's outside_ map and is joined once its counterpart is there,
 * by copy or by move as the variant says. Joined steps live in steps, or in compact_ as text with
 * precomputed readings, and step_slots walks both in step order. The two conversions log a failure
 * and return nothing, while adding a half that is no map throws.
 */
#include "zorvan_train/networking/trailbook.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
#include <span>

#include "zorvan_core/errors.h"
#include "zorvan_core/events/event_message.h"
#include "zorvan_core/json.h"
#include "zorvan_core/no_destructor.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/pyfloat.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_train/utils/space_utils.h"

namespace zorvan_train::networking {

using zorvan_core::DType;
using zorvan_core::Space;
using zorvan_core::SpaceKind;
using zorvan_core::TypeError;
using zorvan_core::ValueError;

namespace {

// half_of and manager_info return references, so an absent map needs an object that outlives the
// call. This one is made on first use and shared by its callers, hence const.
const Value& empty_dict() {
  static const zorvan_core::NoDestructor<Value> empty(Value::dict());
  return *empty;
}

// Stands for an absent entry where a reference is returned. A caller therefore can't tell a
// missing key from one stored as null.
const Value& null_value() {
  static const zorvan_core::NoDestructor<Value> none;
  return *none;
}

// The entry under `key`, or null when absent (a dict is required).
const Value& entry(const Value& map, std::string_view key) {
  const Value* v = map.find(key);
  return v ? *v : null_value();
}

// A half stored under "sim_data" / "skill_data" of a combined step; an
// absent entry is an empty map.
const Value& half_of(const Value& step, std::string_view key) {
  const Value* v = step.find(key);
  return v ? *v : empty_dict();
}

// The half's own value when it holds the key (whatever it is), else the
// result's, else null: the episode manager's reading rule.
const Value& half_or_result(const Value& half, const Value& result, std::string_view key) {
  // Presence decides, not the value: with a half of {"action": null} and a result of {"action": 3}
  // the answer is null, because the half holds the key.
  if (const Value* v = half.find(key)) return *v;
  if (const Value* v = result.find(key)) return *v;
  return null_value();
}

void require_dict(const Value& v, const char* what) {
  if (!v.is_dict())
    throw TypeError(std::string(what) + " must be a map, got " + std::string(v.kind_name()));
}

NdArray float32_flat(const Value& v) { return zorvan_core::array_from_value(v, DType::Float32).flatten(); }

NdArray ones(int64_t n) { return NdArray::full(DType::Float32, {n}, 1.0); }

// Joins the parts end to end in one flat array. Elements pass through get and set one by one, so
// parts of another element type are converted on the way. No parts give an array of length 0.
NdArray concat(const std::vector<NdArray>& parts, DType dtype) {
  int64_t total = 0;
  for (const auto& p : parts) total += p.size();
  NdArray out(dtype, {total});
  int64_t pos = 0;
  for (const auto& p : parts)
    for (int64_t i = 0; i < p.size(); ++i) out.set(pos++, p.get(i));
  return out;
}

// NumPy's promotion of the element types a concatenation joins.
DType promote(DType a, DType b) {
  using zorvan_core::dtype_is_float;
  if (a == b) return a;
  auto int_rank = [](DType d) {
    switch (d) {
      case DType::Bool: return 0;
      case DType::Int8:
      case DType::UInt8: return 1;
      case DType::Int32: return 3;
      default: return 4;
    }
  };
  // Float types that differ join as Float64.
  if (dtype_is_float(a) && dtype_is_float(b)) return DType::Float64;
  if (dtype_is_float(a) || dtype_is_float(b)) {
    DType f = dtype_is_float(a) ? a : b;
    DType i = dtype_is_float(a) ? b : a;
    if (f == DType::Float64) return DType::Float64;
    // Float32 holds bools and 8-bit integers exactly, but not every wider integer: with Int8 it
    // stays Float32, with Int32 or Int64 the result widens to Float64.
    return int_rank(i) >= 3 ? DType::Float64 : DType::Float32;
  }
  return int_rank(a) >= int_rank(b) ? a : b;
}

// Finds the common type over all parts before copying, so one Float32 part next to an Int64 part
// makes the whole row Float64. Without parts there is no type to start from, so this throws where
// concat returns an empty array.
NdArray concat_promoted(const std::vector<NdArray>& parts) {
  if (parts.empty()) throw ValueError("need at least one array to concatenate");
  DType dtype = parts.front().dtype();
  for (const auto& p : parts) dtype = promote(dtype, p.dtype());
  return concat(parts, dtype);
}

// The value as an array of `dtype`, fractions truncated toward zero for
// integer element types.
NdArray to_array_truncated(const Value& v, DType dtype) {
  NdArray a = zorvan_core::array_from_value(v);
  if (a.dtype() == dtype) return a;
  NdArray out(dtype, a.shape());
  const bool integer = zorvan_core::dtype_is_integer(dtype);
  for (int64_t i = 0; i < a.size(); ++i) {
    double d = a.get(i);
    // For an integer type 2.7 becomes 2 and -2.7 becomes -2; for a float type the value passes
    // unchanged.
    out.set(i, integer ? std::trunc(d) : d);
  }
  return out;
}

std::string shape_text(const zorvan_core::Shape& shape) {
  std::string out = "(";
  // Follows Python's tuple notation: (3,) for one dimension, (2, 3) for two and () for none.
  for (size_t i = 0; i < shape.size(); ++i) out += std::to_string(shape[i]) + (shape.size() == 1 ? "," : i + 1 < shape.size() ? ", " : "");
  return out + ")";
}

NdArray reshaped(const NdArray& a, const zorvan_core::Shape& shape) {
  // The product starts at 1, so an empty shape asks for exactly one element. Six elements fit (2,
  // 3) but are refused for (4,), with both sizes in the message.
  int64_t want = 1;
  for (auto d : shape) want *= d;
  if (a.size() != want)
    throw ValueError("cannot reshape array of size " + std::to_string(a.size()) + " into shape " + shape_text(shape));
  return a.reshape(shape);
}

// The array form of a value, or nullopt when it holds general objects
// (maps, text, ragged nesting).
std::optional<NdArray> numeric_array(const Value& v) {
  if (v.is_array()) return v.as_array();
  if (v.is_dict() || v.is_string() || v.is_null()) return std::nullopt;
  // Ragged nesting shows up as an exception from the conversion. As nullopt it lets stack_actions
  // name the offending kind and fit_recorded_action keep the value as recorded.
  try {
    return zorvan_core::array_from_value(v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int64_t trunc_index(double d) { return static_cast<int64_t>(std::trunc(d)); }

// The "policy_observation" list of a skill half (what _extract_observation
// reads first), or null.
const Value& policy_observation_of(const Value& skill_half) {
  const Value& result = Trailbook::_skill_result(skill_half);
  const Value& obs = entry(result, "policy_observation");
  // Another form comes back as null, which append_number_row turns down, so the caller goes on to
  // _extract_observation.
  return obs.is_list() ? obs : null_value();
}

// The recorded mask of a skill half (what _extract_action_mask reads
// first), or null.
const Value& recorded_mask_of(const Value& skill_half) {
  const Value& result = Trailbook::_skill_result(skill_half);
  const Value* sensors = result.find("sensors_filtered");
  // A sensors_filtered that is no map is not reported here. Null sends the caller to its general
  // path, where _extract_action_mask throws for it and compact_step gives up.
  if (!sensors || !sensors->is_dict()) return null_value();
  const Value* mask = sensors->find("action_mask");
  return mask ? *mask : null_value();
}

// A row that is a flat list of numbers (the skill node's observation and
// mask), appended to `out` as float32; false for another form (nothing
// appended).
bool append_number_row(const Value& v, std::vector<float>& out) {
  if (!v.is_list()) return false;
  // All items are checked before the first is appended, so after a false return the caller can
  // still add the row another way. An empty list is accepted as a row of width 0.
  const auto& items = v.items();
  for (const auto& item : items)
    if (!(item.is_double() || item.is_int() || item.is_bool())) return false;
  out.reserve(out.size() + items.size());
  for (const auto& item : items) out.push_back(static_cast<float>(item.as_double()));
  return true;
}

// An array row appended to `out` as float32.
void append_array_row(const NdArray& row, std::vector<float>& out) {
  // Float32 rows are copied as one block; other types are converted element by element.
  if (row.dtype() == DType::Float32) {
    out.insert(out.end(), row.data<float>(), row.data<float>() + row.size());
  } else {
    out.reserve(out.size() + static_cast<size_t>(row.size()));
    for (int64_t i = 0; i < row.size(); ++i) out.push_back(static_cast<float>(row.get(i)));
  }
}

// The rows of one float32 column [n, width], written as they are read: a
// row that is a flat list of numbers goes straight in, any other form
// through its array, a compact step's row as it was read.
class RowColumn {
 public:
  // The row count serves only to reserve room. The text is kept as a pointer, so it must outlive
  // the column; it names the column in the error for uneven rows.
  RowColumn(const char* what, size_t rows) : what_(what), rows_(rows) {}
  // A flat list of numbers: written straight in. False for another form.
  bool add_numbers(const Value& v) {
    if (!v.is_list()) return false;
    const size_t before = data_.size();
    if (!append_number_row(v, data_)) return false;
    start_row(static_cast<int64_t>(data_.size() - before), before);
    return true;
  }
  void add(const NdArray& row) {
    const size_t before = data_.size();
    append_array_row(row, data_);
    start_row(row.size(), before);
  }
  void add(std::span<const float> row) {
    const size_t before = data_.size();
    data_.insert(data_.end(), row.begin(), row.end());
    start_row(static_cast<int64_t>(row.size()), before);
  }
  torch::Tensor tensor() const {
    // With no row added width_ is still -1, and the floor of 0 gives a [0, 0] tensor. The rows lie
    // one behind the other in data_, which is the row-major order of the new tensor, so one copy
    // fills it.
    auto out = torch::empty({added_, std::max<int64_t>(width_, 0)}, torch::kFloat32);
    if (!data_.empty()) std::memcpy(out.data_ptr<float>(), data_.data(), data_.size() * sizeof(float));
    return out;
  }

 private:
  // The row just appended (from `before` on) is checked against the width
  // of the first.
  void start_row(int64_t width, size_t before) {
    // The first row fixes the width, and only then is the size of the column known: 100 rows of
    // width 8 reserve 800 floats at once.
    if (width_ < 0) {
      width_ = width;
      if (rows_ > 1) data_.reserve(rows_ * static_cast<size_t>(width));
    } else if (width != width_) {
      // The uneven row is cut off before the throw, so data_ still holds exactly added_ times
      // width_ values.
      data_.resize(before);
      throw ValueError(std::string("all input arrays must have the same shape (") + what_ + " of lengths " +
                       std::to_string(width_) + " and " + std::to_string(width) + ")");
    }
    ++added_;
  }
  const char* what_;
  size_t rows_;
  // Negative until the first row arrives, because 0 is a valid width.
  int64_t width_ = -1;
  int64_t added_ = 0;
  std::vector<float> data_;
};

// Actions that are all arrays of one element type and shape (what a fitted
// action space gives): copied straight into the batch's tensor, the bytes
// torch::stack would write.
std::optional<torch::Tensor> stack_uniform_arrays(const std::vector<Value>& actions) {
  if (actions.empty() || !actions.front().is_array()) return std::nullopt;
  const NdArray& first = actions.front().as_array();
  // One differing action sends the whole batch to the general path, since the block copies below
  // need the same byte count for each row.
  for (const auto& a : actions)
    if (!a.is_array() || a.as_array().dtype() != first.dtype() || a.as_array().shape() != first.shape())
      return std::nullopt;
  // The batch dimension goes in front: 32 actions of shape (2,) give [32, 2], and 32 scalars give
  // [32].
  std::vector<int64_t> sizes{static_cast<int64_t>(actions.size())};
  sizes.insert(sizes.end(), first.shape().begin(), first.shape().end());
  auto out = torch::empty(sizes, torch::TensorOptions().dtype(utils::to_torch_dtype(first.dtype())));
  const size_t row = first.nbytes();
  auto* dst = static_cast<char*>(out.data_ptr());
  for (const auto& a : actions) {
    // An array without elements may have no data pointer, and memcpy must not be given a null one
    // even for 0 bytes.
    if (row > 0) std::memcpy(dst, a.as_array().raw(), row);
    dst += row;
  }
  return out;
}

torch::Tensor stack_actions(const std::vector<Value>& actions) {
  if (auto uniform = stack_uniform_arrays(actions)) return std::move(*uniform);
  std::vector<torch::Tensor> tensors;
  tensors.reserve(actions.size());
  for (const auto& a : actions) {
    auto arr = numeric_array(a);
    if (!arr) throw TypeError("actions of kind " + std::string(a.kind_name()) + " cannot be stacked into a batch");
    tensors.push_back(utils::to_tensor(*arr));
  }
  // Reads the first tensor, so actions must not be empty; to_sample_batch returns earlier when no
  // step holds an action. The common type is settled over all tensors before any is converted:
  // int64 and float32 rows, for instance, meet at float32.
  auto dtype = tensors.front().scalar_type();
  for (const auto& t : tensors) dtype = torch::promote_types(dtype, t.scalar_type());
  for (auto& t : tensors) t = t.to(dtype);
  return torch::stack(tensors);
}

int64_t episode_hash(const std::string& id) {
  // The remainder keeps the number within 0 to 2147483647, so the cast can't turn negative. Equal
  // ids give equal numbers within one run, but std::hash promises nothing across runs or builds,
  // and different ids may share a number.
  uint64_t h = std::hash<std::string>{}(id);
  return static_cast<int64_t>(h % 2147483648ULL);
}

}  // namespace

// --- variants -----------------------------------------------------------------

const TrailbookVariant& TrailbookVariant::networking() {
  // Records keep a pointer to their variant, so a variant must outlive them, as this static one
  // does.
  static const TrailbookVariant v{};
  return v;
}

const TrailbookVariant& TrailbookVariant::rollhouse() {
  // Halves move into the step instead of being copied, and rows follow the manager's reading
  // rules; compact_step works only with both of these flags. With the ones fallback off, a mask
  // that neither the step nor an action space gives is an error.
  static const TrailbookVariant v{
      .logger = &zorvan_core::module_logger<"zorvan_train.v2.rollhouse">,
      .refuse_after_combination = false,
      .combined_step_ids = false,
      .halves_move_into_step = true,
      .log_skill_half = true,
      .ones_mask_fallback = false,
      .containers_pass_through = false,
      .manager_rows = true,
      .episode_needs_policy_steps = false,
      .errors_to_stderr = true,
  };
  return v;
}

// --- compact steps ---------------------------------------------------------------

const Value& CompactStep::step() const {
  // Parsed on first use and kept for later calls. The first call writes this cache although the
  // method is const, so threads that share a record must take turns even when they only read.
  if (!step_) step_ = zorvan_core::json_loads(text_);
  return *step_;
}

Value CompactStep::take_step() {
  // Parses the text if that has not happened yet, so there is a map to move out. Afterwards step_
  // holds a moved-from value and the object must be dropped, as expand_step does.
  step();
  return std::move(*step_);
}

// --- half tables ------------------------------------------------------------------

const Value* HalfTable::find(int64_t step_number) const {
  // A waiting half is at least as new as the one in the step, so it is looked up first. Halves
  // that were moved into a step are found through the record, which parses a compact step for
  // this.
  if (const auto own = outside_.find(step_number); own != outside_.end()) return &own->second;
  const Value* step = record_->find_step(step_number);
  return step ? step->find(key_) : nullptr;
}

const Value& HalfTable::at(int64_t step_number) const {
  if (const Value* half = find(step_number)) return *half;
  throw zorvan_core::KeyError(std::to_string(step_number));
}

size_t HalfTable::size() const {
  size_t n = static_cast<size_t>(record_->get_step_count());
  // Outside halves count only where no combined step exists, as the others are counted already.
  // With combined steps 1 and 2 and outside halves for 2 and 3 the size is 3.
  for (const auto& [t, half] : outside_) n += record_->has_step(t) ? 0 : 1;
  return n;
}

// --- record ---------------------------------------------------------------------

Trailbook::Trailbook(std::string id, const TrailbookVariant& variant) : episode_id(std::move(id)), variant_(&variant) {
  created_at = zorvan_core::events::wall_clock_seconds();
  last_updated = zorvan_core::events::wall_clock_seconds();
}

Trailbook::Trailbook(const Trailbook& other)
    : episode_id(other.episode_id),
      steps(other.steps),
      sim_data(other.sim_data),
      skill_data(other.skill_data),
      created_at(other.created_at),
      last_updated(other.last_updated),
      is_complete(other.is_complete),
      variant_(other.variant_),
      compact_(other.compact_) {
  // The copied tables still point at the source. Without this their lookups would read the
  // source's steps, and dangle once it is gone.
  rebind_halves();
}

Trailbook::Trailbook(Trailbook&& other) noexcept
    : episode_id(std::move(other.episode_id)),
      steps(std::move(other.steps)),
      sim_data(std::move(other.sim_data)),
      skill_data(std::move(other.skill_data)),
      created_at(other.created_at),
      last_updated(other.last_updated),
      is_complete(other.is_complete),
      variant_(other.variant_),
      compact_(std::move(other.compact_)) {
  // Needed after a move too, because record_ still holds the address of the old object.
  rebind_halves();
}

Trailbook& Trailbook::operator=(const Trailbook& other) {
  // The copy is finished before this record changes, so a copy that throws leaves it as it was.
  if (this != &other) *this = Trailbook(other);
  return *this;
}

Trailbook& Trailbook::operator=(Trailbook&& other) noexcept {
  episode_id = std::move(other.episode_id);
  steps = std::move(other.steps);
  // Only the waiting halves are moved. This record's tables already point at it, and assigning
  // whole tables would bring in the other record's pointer.
  sim_data.outside_ = std::move(other.sim_data.outside_);
  skill_data.outside_ = std::move(other.skill_data.outside_);
  created_at = other.created_at;
  last_updated = other.last_updated;
  is_complete = other.is_complete;
  variant_ = other.variant_;
  compact_ = std::move(other.compact_);
  return *this;
}

void Trailbook::rebind_halves() {
  sim_data.record_ = this;
  skill_data.record_ = this;
}

const Value* Trailbook::find_step(int64_t step_number) const {
  // Steps held as maps are tried first; a hit in compact_ parses its text on first use. The
  // pointer is good until that step is replaced, expanded or erased.
  if (const auto it = steps.find(step_number); it != steps.end()) return &it->second;
  if (const auto it = compact_.find(step_number); it != compact_.end()) return &it->second.step();
  return nullptr;
}

void Trailbook::expand_step(int64_t step_number) {
  const auto it = compact_.find(step_number);
  if (it == compact_.end()) return;
  // Moves the step from one container to the other, so that it is not counted twice. The readings
  // go with the compact form, as they would not follow later changes to the map.
  steps.emplace(step_number, it->second.take_step());
  compact_.erase(it);
}

std::vector<Trailbook::StepSlot> Trailbook::step_slots() const {
  std::vector<StepSlot> out;
  out.reserve(steps.size() + compact_.size());
  auto tree = steps.begin();
  auto compact = compact_.begin();
  // Merges the two ordered maps by step number: 1 and 4 held as maps and 2 held compactly come out
  // as 1, 2, 4. The slots point into both maps, so they are good only while neither changes.
  while (tree != steps.end() || compact != compact_.end()) {
    if (compact == compact_.end() || (tree != steps.end() && tree->first < compact->first)) {
      out.push_back({tree->first, &tree->second, nullptr});
      ++tree;
    } else {
      out.push_back({compact->first, nullptr, &compact->second});
      ++compact;
    }
  }
  return out;
}

bool Trailbook::add_half(std::map<int64_t, Value>& halves, int64_t step_number, Value data) {
  require_dict(data, "step data");
  // Where a combined step is final, a late half is dropped before it is stored and before
  // last_updated moves. False then means that nothing new was combined.
  if (variant_->refuse_after_combination && steps.count(step_number)) return false;
  // Replaces an earlier half of the same step. The table keeps this half even after the combined
  // step has taken its copy.
  halves[step_number] = std::move(data);
  last_updated = zorvan_core::events::wall_clock_seconds();
  return _update_combined_step(step_number);
}

// Each caller passes the table of its own kind, so both kinds share this path. The result is true
// only when this half completes a new step.
bool Trailbook::move_half_into_step(HalfTable& own, int64_t step_number, Value data) {
  require_dict(data, "step data");
  // Stored as the newest half of its kind; the step takes it over once
  // both halves are set.
  own.outside_[step_number] = std::move(data);
  last_updated = zorvan_core::events::wall_clock_seconds();
  return combine_in_place(step_number);
}

// Returns true only when a new step is made. A half delivered again updates the existing step and
// gives false, so the step is not reported complete a second time.
bool Trailbook::combine_in_place(int64_t step_number) {
  // The halves as the tables show them, the ones kept outside first.
  const auto sim_own = sim_data.outside_.find(step_number);
  const auto skill_own = skill_data.outside_.find(step_number);
  const Value* sim = sim_own != sim_data.outside_.end() ? &sim_own->second : nullptr;
  const Value* skill = skill_own != skill_data.outside_.end() ? &skill_own->second : nullptr;
  // The missing half may already sit in the step: when skill data comes again for combined step 7,
  // the simulator half is found in step 7 itself.
  if (!sim || !skill) {
    if (const Value* step = find_step(step_number)) {
      if (!sim) sim = step->find("sim_data");
      if (!skill) skill = step->find("skill_data");
    }
  }
  // An empty map counts as missing. Such a half stays outside, where it hides the step's own half
  // until a filled one replaces it.
  if (!sim || !skill || !sim->truthy() || !skill->truthy()) return false;
  auto combined = steps.find(step_number);
  // The sim and skill pointers may lead into the compact form, which expand_step empties and
  // erases. From here on only the iterators into the outside_ maps are used.
  if (combined == steps.end() && compact_.count(step_number)) {
    // A compact step is rebuilt as a map.
    expand_step(step_number);
    combined = steps.find(step_number);
  }
  if (combined == steps.end()) {
    // Both halves are outside: the new step takes them over. Room for its
    // five keys and the "request_id" its publication adds.
    zorvan_core::Dict step;
    step.reserve(6);
    step.set("episode_id", episode_id);
    step.set("step_number", step_number);
    step.set("timestamp", zorvan_core::events::wall_clock_seconds());
    // No step existed to supply a half, so neither iterator is at the end here. The values are
    // moved out before the entries are erased, since erasing destroys them.
    step.set("sim_data", std::move(sim_own->second));
    step.set("skill_data", std::move(skill_own->second));
    sim_data.outside_.erase(sim_own);
    skill_data.outside_.erase(skill_own);
    steps.emplace(step_number, Value(std::move(step)));
    return true;
  }
  // The step rebuilt from the newest halves, in place.
  zorvan_core::Dict& step = combined->second.as_dict();
  // Only the time stamp and the halves that came in anew are set. The step's other keys stay, a
  // trained mark among them.
  step.set("timestamp", zorvan_core::events::wall_clock_seconds());
  if (sim_own != sim_data.outside_.end()) {
    step.set("sim_data", std::move(sim_own->second));
    sim_data.outside_.erase(sim_own);
  }
  if (skill_own != skill_data.outside_.end()) {
    step.set("skill_data", std::move(skill_own->second));
    skill_data.outside_.erase(skill_own);
  }
  return false;
}

bool Trailbook::add_sim_data(int64_t step_number, Value data) {
  if (variant_->halves_move_into_step) return move_half_into_step(sim_data, step_number, std::move(data));
  return add_half(sim_data.outside_, step_number, std::move(data));
}

bool Trailbook::add_skill_data(int64_t step_number, Value data) {
  bool complete = variant_->halves_move_into_step ? move_half_into_step(skill_data, step_number, std::move(data))
                                                  : add_half(skill_data.outside_, step_number, std::move(data));
  // The total in this message is the number of steps held as maps; compact ones are not in it.
  if (variant_->log_skill_half)
    variant_->logger()->debug("[Trailbook.add_skill_data] episode={}, step={}, step_complete={}, total_steps={}",
                             episode_id, step_number, complete ? "True" : "False", steps.size());
  return complete;
}

// The copying path builds a fresh map from both tables and stores it over an old step. Whatever
// has to outlast such a rebuild must be carried over explicitly, as the marks below are.
bool Trailbook::_update_combined_step(int64_t step_number) {
  if (variant_->halves_move_into_step) return combine_in_place(step_number);
  const Value* sim_p = sim_data.find(step_number);
  const Value* skill_p = skill_data.find(step_number);
  const Value& sim = sim_p ? *sim_p : empty_dict();
  const Value& skill = skill_p ? *skill_p : empty_dict();
  // An absent half and an empty one are treated alike: there is nothing to combine yet.
  if (!sim.truthy() || !skill.truthy()) return false;
  auto existing = steps.find(step_number);
  const bool was_combined = existing != steps.end();

  zorvan_core::Dict combined;
  combined.set("episode_id", episode_id);
  combined.set("step_number", step_number);
  combined.set("timestamp", zorvan_core::events::wall_clock_seconds());
  if (variant_->combined_step_ids) {
    // The simulator's id is used when it is truthy; otherwise the skill half's is, which may be
    // null.
    const Value& sim_id = entry(sim, "sim_id");
    combined.set("sim_id", sim_id.truthy() ? sim_id : entry(skill, "sim_id"));
  }
  combined.set("sim_data", sim);
  combined.set("skill_data", skill);
  if (variant_->combined_step_ids) {
    // A rebuilt step keeps its flag, and a new one starts with false.
    bool processed = was_combined && entry(existing->second, "_processed").truthy();
    combined.set("_processed", processed);
  }
  // A half delivered again is the same sample: a trained step stays trained.
  if (was_combined && entry(existing->second, kTrainedMark).truthy()) combined.set(kTrainedMark, true);
  steps[step_number] = Value(std::move(combined));
  // Where late halves are refused, add_half has already turned away combined steps, so a step that
  // gets here through it is new. In the other case a rebuild must answer false.
  return variant_->refuse_after_combination ? true : !was_combined;
}

// The pointers allow changes to the steps, so compact steps are turned back into maps first: their
// text and readings would not follow an edit. A pointer stays good as long as its entry does,
// since adding to a std::map moves no other entry.
std::vector<Value*> Trailbook::get_complete_steps() {
  while (!compact_.empty()) expand_step(compact_.begin()->first);
  std::vector<Value*> out;
  out.reserve(steps.size());
  for (auto& [t, step] : steps) out.push_back(&step);
  return out;
}

void Trailbook::mark_complete() {
  is_complete = true;
  last_updated = zorvan_core::events::wall_clock_seconds();
}

// A result that is a map is read in place of the half; with a result of another kind, or none, the
// half itself is read. The reference leads into the argument, so it must not outlive it.
const Value& Trailbook::_skill_result(const Value& skill_data) {
  require_dict(skill_data, "skill_data");
  const Value* r = skill_data.find("result");
  return r && r->is_dict() ? *r : skill_data;
}

// The same rule for the simulator's half.
const Value& Trailbook::_sim_result(const Value& sim_data) {
  require_dict(sim_data, "sim_data");
  const Value* r = sim_data.find("result");
  return r && r->is_dict() ? *r : sim_data;
}

// --- step readers --------------------------------------------------------------

double Trailbook::_reward_to_float(const Value& reward) {
  switch (reward.kind()) {
    case zorvan_core::ValueKind::Null: return 0.0;
    case zorvan_core::ValueKind::List:
    case zorvan_core::ValueKind::Tuple: {
      // Nested rewards add up to one number at any depth. The map {"a": 1.5, "b": [2, "0.5"]}
      // gives 1.5 + 2.5 = 4.0, and an empty list gives 0.0.
      double sum = 0.0;
      for (const auto& item : reward.items()) sum += _reward_to_float(item);
      return sum;
    }
    case zorvan_core::ValueKind::Dict: {
      double sum = 0.0;
      for (const auto& [k, v] : reward.as_dict()) sum += _reward_to_float(v);
      return sum;
    }
    case zorvan_core::ValueKind::Array: {
      // A one-element array converts; a longer one has no float form.
      const NdArray& a = reward.as_array();
      return a.size() == 1 ? a.get(0) : 0.0;
    }
    // Text that is no number counts as 0.0 instead of failing the conversion.
    case zorvan_core::ValueKind::String: return zorvan_core::py_float_from_text(reward.as_string()).value_or(0.0);
    default: return reward.as_double();
  }
}

NdArray Trailbook::_extract_observation(const Value& skill_data) {
  const Value& result = _skill_result(skill_data);
  // A list under this key comes before every other source, and the sensors are then not looked at.
  const Value& policy_obs = entry(result, "policy_observation");
  if (policy_obs.is_list()) return float32_flat(policy_obs);

  const Value* sensors = result.find("sensors_filtered");
  if (sensors && !sensors->is_dict())
    throw TypeError("sensors_filtered must be a map, got " + std::string(sensors->kind_name()));
  const Value* obs = sensors ? sensors->find("observation") : nullptr;
  // Declared outside the branch because obs may point to it until the return.
  Value fallback;
  if (!obs || obs->is_null()) {
    fallback = Value::list();
    // The keys are tried in this order and the first truthy value is taken. If none has one, the
    // empty list stays and goes through the flattening below.
    for (const char* key : {"zorvan_obs", "plexora_obs", "state"}) {
      const Value& candidate = entry(result, key);
      if (candidate.truthy()) {
        fallback = candidate;
        break;
      }
    }
    obs = &fallback;
  }
  if (obs->is_dict()) return flatten_object_numpy(*obs);
  if (obs->is_sequence()) {
    // An empty list takes the nested route as well. A list of plain numbers skips it and is
    // converted directly.
    bool nested = obs->items().empty();
    for (const auto& item : obs->items())
      if (item.is_dict() || item.is_sequence() || item.is_array()) nested = true;
    if (nested) return flatten_object_numpy(*obs);
  }
  return float32_flat(*obs);
}

std::pair<bool, bool> Trailbook::_extract_termination(const Value& step_data) {
  require_dict(step_data, "step_data");
  const Value& sim = _sim_result(half_of(step_data, "sim_data"));
  const Value& skill_half = half_of(step_data, "skill_data");
  const Value& skill = _skill_result(skill_half);
  // These flags are read from the unwrapped results, except done, which is read from the skill
  // half itself and counts as truncation. Both may come out true; to_sample_batch decides how the
  // pair is stored.
  bool terminated = entry(sim, "sim_terminated").truthy() || entry(skill, "teacher_terminated").truthy();
  bool truncated = entry(sim, "sim_truncated").truthy() || entry(sim, "truncated").truthy() ||
                   entry(skill, "truncated").truthy() || entry(skill_half, "done").truthy();
  return {terminated, truncated};
}

// --- masks -----------------------------------------------------------------------

NdArray Trailbook::_extract_action_mask(const Value& skill_data, std::optional<int64_t> mask_size,
                                        const SpacePtr& action_space) const {
  const Value& result = _skill_result(skill_data);
  const Value* sensors = result.find("sensors_filtered");
  if (sensors && !sensors->is_dict())
    throw TypeError("sensors_filtered must be a map, got " + std::string(sensors->kind_name()));
  const Value* candidate = sensors ? sensors->find("action_mask") : nullptr;
  // A recorded mask wins, then the action space's own. Only without both does the variant matter:
  // it gives ones of length mask_size, 2 by default, or an error that shows the payload.
  if (candidate && !candidate->is_null()) return _flatten_action_mask(*candidate);
  if (action_space) return action_space->get_no_action_mask().astype(DType::Float32);
  if (!variant_->ones_mask_fallback)
    throw ValueError("Missing action mask in skill step payload: " + zorvan_core::py_repr(skill_data));
  int64_t n = mask_size.value_or(2);
  if (n < 0) throw ValueError("mask_size must not be negative, got " + std::to_string(n));
  return ones(n);
}

NdArray Trailbook::_flatten_action_mask(const Value& mask) {
  if (mask.is_dict()) {
    std::vector<NdArray> parts;
    // The parts are joined in the map's iteration order, so that order has to agree with the order
    // of the space's parts for the columns to match.
    for (const auto& [k, v] : mask.as_dict()) parts.push_back(_flatten_action_mask(v));
    return concat(parts, DType::Float32);
  }
  if (mask.is_sequence()) {
    bool nested = false;
    for (const auto& item : mask.items())
      if (item.is_dict() || item.is_sequence() || item.is_array()) nested = true;
    // One nested item is enough to flatten item by item; a plain number then becomes a part of
    // length 1. The mask [1, [0, 1]] gives 1, 0, 1.
    if (nested) {
      std::vector<NdArray> parts;
      for (const auto& item : mask.items()) parts.push_back(_flatten_action_mask(item));
      return concat(parts, DType::Float32);
    }
    NdArray out(DType::Float32, {static_cast<int64_t>(mask.items().size())});
    for (size_t i = 0; i < mask.items().size(); ++i) out.set(static_cast<int64_t>(i), mask.items()[i].as_double());
    return out;
  }
  if (mask.is_array()) return mask.as_array().astype(DType::Float32).flatten();
  NdArray out(DType::Float32, {1});
  out.set(0, mask.as_double());
  return out;
}

// box_mult is the number of mask slots for one Box element. For a tuple of Discrete(3) and a Box
// of 2 elements the count is 3 + 2 * 2 = 7 with a factor of 2, and 5 with a factor of 1.
int64_t Trailbook::_count_mask_slots(const Space& space, int64_t box_mult) {
  switch (space.kind()) {
    case SpaceKind::Discrete: return static_cast<const zorvan_core::Discrete&>(space).n();
    case SpaceKind::MultiDiscrete: {
      int64_t sum = 0;
      for (auto n : static_cast<const zorvan_core::MultiDiscrete&>(space).nvec()) sum += n;
      return sum;
    }
    case SpaceKind::Box: return static_cast<const zorvan_core::Box&>(space).flat_dim() * box_mult;
    case SpaceKind::Tuple: {
      int64_t sum = 0;
      for (const auto& s : static_cast<const zorvan_core::TupleSpace&>(space).spaces()) sum += _count_mask_slots(*s, box_mult);
      return sum;
    }
    case SpaceKind::Dict: {
      int64_t sum = 0;
      for (const auto& [k, s] : static_cast<const zorvan_core::DictSpace&>(space).spaces())
        sum += _count_mask_slots(*s, box_mult);
      return sum;
    }
    case SpaceKind::MultiBinary: return static_cast<const zorvan_core::MultiBinary&>(space).n();
    default: return 1;
  }
}

namespace {

// Opens, in each row, the mask slot of the action taken in one discrete part. The part's slots
// begin at mask_offset and its value is in column action_offset of the actions. Slots are only
// ever set to 1, so open ones stay open.
void patch_discrete(torch::Tensor& mask, const torch::Tensor& actions, int64_t n, int64_t mask_offset,
                    int64_t action_offset) {
  const int64_t rows = actions.size(0);
  // Fewer action rows than mask rows are accepted, and the masks beyond them are left alone.
  if (rows > mask.size(0))
    throw zorvan_core::IndexError("more action rows (" + std::to_string(rows) + ") than mask rows (" +
                                  std::to_string(mask.size(0)) + ")");
  // One element type and contiguous memory allow a single pointer and a fixed stride, whatever
  // form the actions had.
  auto acts = actions.to(torch::kFloat64).contiguous();
  const bool flat = acts.dim() == 1;
  if (!flat && action_offset >= acts.size(1))
    throw zorvan_core::IndexError("action column " + std::to_string(action_offset) + " is out of bounds for " +
                                  std::to_string(acts.size(1)) + " action columns");
  auto m = mask.accessor<float, 2>();
  const double* a = acts.data_ptr<double>();
  // One-dimensional actions hold a single value per row, and the column offset is then ignored.
  // With 3 columns, row 2 and column 1 read element 2 * 3 + 1 = 7.
  const int64_t stride = flat ? 1 : acts.size(1);
  for (int64_t i = 0; i < rows; ++i) {
    int64_t value = trunc_index(a[i * stride + (flat ? 0 : action_offset)]);
    // A value outside the part has no slot, and writing it could open one of a neighbouring part.
    // With n = 3 and mask_offset = 4, action 2 opens column 6 and action 3 is skipped.
    if (value < 0 || value >= n) continue;
    int64_t col = mask_offset + value;
    if (col >= mask.size(1))
      throw zorvan_core::IndexError("mask column " + std::to_string(col) + " is out of bounds for mask width " +
                                    std::to_string(mask.size(1)));
    m[i][col] = 1.0f;
  }
}

}  // namespace

// Walks the space in layout order and returns both offsets moved past it, so the next sibling
// continues from there. In a tuple of Discrete(3), a Box of 2 elements and Discrete(4), with
// box_mult 2, the last part begins at mask column 3 + 4 = 7 and action column 1 + 2 = 3.
std::pair<int64_t, int64_t> Trailbook::_patch_mask_recursive(torch::Tensor& mask, const torch::Tensor& actions,
                                                             const Space& space, int64_t mask_offset,
                                                             int64_t action_offset, int64_t box_mult) {
  switch (space.kind()) {
    case SpaceKind::Discrete: {
      int64_t n = static_cast<const zorvan_core::Discrete&>(space).n();
      patch_discrete(mask, actions, n, mask_offset, action_offset);
      return {mask_offset + n, action_offset + 1};
    }
    case SpaceKind::MultiDiscrete: {
      for (auto n : static_cast<const zorvan_core::MultiDiscrete&>(space).nvec()) {
        patch_discrete(mask, actions, n, mask_offset, action_offset);
        mask_offset += n;
        action_offset += 1;
      }
      return {mask_offset, action_offset};
    }
    case SpaceKind::Box: {
      // Box slots are not changed, but the offsets must still move past them, or the parts that
      // follow would patch the wrong columns.
      int64_t size = space.flat_dim();
      return {mask_offset + size * box_mult, action_offset + size};
    }
    case SpaceKind::Tuple:
      for (const auto& s : static_cast<const zorvan_core::TupleSpace&>(space).spaces())
        std::tie(mask_offset, action_offset) = _patch_mask_recursive(mask, actions, *s, mask_offset, action_offset, box_mult);
      return {mask_offset, action_offset};
    case SpaceKind::Dict:
      for (const auto& [k, s] : static_cast<const zorvan_core::DictSpace&>(space).spaces())
        std::tie(mask_offset, action_offset) = _patch_mask_recursive(mask, actions, *s, mask_offset, action_offset, box_mult);
      return {mask_offset, action_offset};
    default: {
      int64_t size = space.flat_action_size();
      return {mask_offset + size, action_offset + size};
    }
  }
}

torch::Tensor Trailbook::_ensure_mask_permits_action(const torch::Tensor& mask_array, const torch::Tensor& actions_array,
                                                     const Space& action_space) {
  // The conversion may return the same tensor when it is float32 already. The clone keeps the
  // writes below out of the caller's mask.
  auto mask = mask_array.to(torch::kFloat32).clone().contiguous();
  if (mask.dim() != 2) throw ValueError("the mask batch must have two dimensions (rows, slots)");
  const int64_t width = mask.size(1);
  // The mask's width shows whether a Box element takes two slots; a width that does not match that
  // count is read as one slot each. Without a Box the factor has no effect.
  const int64_t box_mult = width == _count_mask_slots(action_space, 2) ? 2 : 1;
  _patch_mask_recursive(mask, actions_array, action_space, 0, 0, box_mult);
  return mask;
}

// --- actions -------------------------------------------------------------------------

Value Trailbook::_coerce_action_to_space(const Value& action, const SpacePtr& action_space) {
  if (!action_space) return action;
  const Space& space = *action_space;
  switch (space.kind()) {
    case SpaceKind::Discrete: {
      const auto& d = static_cast<const zorvan_core::Discrete&>(space);
      // Going through an array lets a plain number and a one-element list both serve as the index.
      NdArray a = zorvan_core::array_from_value(action);
      if (a.size() != 1)
        throw ValueError("cannot reshape array of size " + std::to_string(a.size()) + " into shape ()");
      // Actions arrive in the space's own form (start .. start + n - 1); the
      // batch holds the 0-based index the distribution samples.
      int64_t index = trunc_index(a.get(0)) - d.start();
      // With start 1 and n 4, action 3 gives index 2, while action 9 gives 8 and is bounded to 3.
      return Value(std::clamp<int64_t>(index, 0, d.n() - 1));
    }
    case SpaceKind::Box: {
      const auto& b = static_cast<const zorvan_core::Box&>(space);
      // Fractions are cut before the bounds apply, which matters only for integer boxes. An action
      // with the wrong number of elements throws in the reshape.
      NdArray a = reshaped(to_array_truncated(action, b.dtype()), b.shape());
      for (int64_t i = 0; i < a.size(); ++i) {
        double v = a.get(i);
        // NaN is passed on as it is and does not become one of the bounds.
        if (std::isnan(v)) continue;
        a.set(i, std::clamp(v, b.low().get(i), b.high().get(i)));
      }
      return Value(std::move(a));
    }
    case SpaceKind::MultiDiscrete: {
      const auto& md = static_cast<const zorvan_core::MultiDiscrete&>(space);
      NdArray a = reshaped(to_array_truncated(action, md.dtype()), {static_cast<int64_t>(md.nvec().size())});
      // Out-of-range indices would reach a gather in the loss: bound them.
      for (int64_t i = 0; i < a.size(); ++i) a.set(i, std::clamp<double>(a.get(i), 0.0, double(md.nvec()[i] - 1)));
      return Value(std::move(a));
    }
    case SpaceKind::MultiBinary: {
      const auto& mb = static_cast<const zorvan_core::MultiBinary&>(space);
      // Truncation comes before the bounds, so 0.9 ends as 0 and 1.9 as 1.
      NdArray a = reshaped(to_array_truncated(action, DType::Int8), {mb.n()});
      for (int64_t i = 0; i < a.size(); ++i) a.set(i, std::clamp(a.get(i), 0.0, 1.0));
      return Value(std::move(a));
    }
    case SpaceKind::Tuple: {
      const auto& parts = static_cast<const zorvan_core::TupleSpace&>(space).spaces();
      // A sequence is taken as already split into parts. Anything else is read as a flat sample,
      // which the space splits.
      Value source = action.is_sequence() ? action : space.unflatten_sample(zorvan_core::array_from_value(action));
      zorvan_core::List fitted;
      // An action with fewer items gives a shorter tuple, and surplus items are dropped.
      const size_t n = std::min(parts.size(), source.items().size());
      for (size_t i = 0; i < n; ++i) fitted.push_back(_coerce_action_to_space(source.items()[i], parts[i]));
      return Value(zorvan_core::Tuple{std::move(fitted)});
    }
    case SpaceKind::Dict: {
      Value source = action.is_dict() ? action : space.unflatten_sample(zorvan_core::array_from_value(action));
      zorvan_core::Dict fitted;
      // Goes by the space's keys, so the result has the space's order whatever order the action
      // came in. Keys unknown to the space are dropped, and missing ones are left out without an
      // error.
      for (const auto& [key, sub] : static_cast<const zorvan_core::DictSpace&>(space).spaces())
        if (const Value* part = source.find(key)) fitted.set(key, _coerce_action_to_space(*part, sub));
      return Value(std::move(fitted));
    }
    default: return action;
  }
}

// Lays one action out as a single row: a column for each discrete index and one for each Box
// element, the layout that _patch_mask_recursive counts through. An index of 2 with a Float32 Box
// of 0.5 and 1.0 gives 2, 0.5, 1.0 as Float64, the type both parts fit.
NdArray Trailbook::_flatten_action_for_rllib(const Value& action, const SpacePtr& action_space) {
  Value coerced = _coerce_action_to_space(action, action_space);
  if (!action_space) return zorvan_core::array_from_value(coerced).flatten();
  const Space& space = *action_space;
  switch (space.kind()) {
    // Given a length of 1 instead of a scalar shape, so that the index joins other parts as one
    // column.
    case SpaceKind::Discrete: return NdArray::from_vector(std::vector<int64_t>{coerced.as_int()}, {1});
    case SpaceKind::Box:
    case SpaceKind::MultiDiscrete:
    case SpaceKind::MultiBinary: return coerced.as_array().flatten();
    case SpaceKind::Tuple: {
      const auto& parts = static_cast<const zorvan_core::TupleSpace&>(space).spaces();
      std::vector<NdArray> pieces;
      const size_t n = std::min(parts.size(), coerced.items().size());
      for (size_t i = 0; i < n; ++i) pieces.push_back(_flatten_action_for_rllib(coerced.items()[i], parts[i]));
      return concat_promoted(pieces);
    }
    case SpaceKind::Dict: {
      std::vector<NdArray> pieces;
      for (const auto& [key, sub] : static_cast<const zorvan_core::DictSpace&>(space).spaces())
        if (const Value* part = coerced.find(key)) pieces.push_back(_flatten_action_for_rllib(*part, sub));
      // Throws when none of the space's keys was found, as there is nothing to join.
      return concat_promoted(pieces);
    }
    default: return zorvan_core::array_from_value(coerced).flatten();
  }
}

Value Trailbook::recorded_action(const Value& skill_data) {
  require_dict(skill_data, "skill_data");
  const Value& result = _skill_result(skill_data);
  // A null found under top_selector_action leads on to action. If that is null too, no action was
  // recorded and the conversions skip the step.
  const Value& selected = half_or_result(skill_data, result, "top_selector_action");
  return selected.is_null() ? half_or_result(skill_data, result, "action") : selected;
}

Value Trailbook::_extract_action(const Value& skill_data, const SpacePtr& action_space) const {
  return fit_recorded_action(recorded_action(skill_data), action_space);
}

Value Trailbook::fit_recorded_action(Value value, const SpacePtr& action_space) const {
  // Null stays null, even with an action space, so callers can still tell that no action was
  // recorded.
  if (value.is_null()) return Value();

  if (!action_space) {
    if (value.is_array() || value.is_number() || value.is_bool() || value.is_string()) return value;
    // The variant decides whether lists and maps stay as recorded. Otherwise a regular list
    // becomes an array, and what has no array form is kept.
    if (variant_->containers_pass_through && (value.is_sequence() || value.is_dict())) return value;
    auto arr = numeric_array(value);
    return arr ? Value(std::move(*arr)) : value;
  }
  Value coerced = _coerce_action_to_space(value, action_space);
  // Composite actions leave as one flat array, so the rows of a batch stack to [rows, columns].
  if (action_space->kind() == SpaceKind::Tuple || action_space->kind() == SpaceKind::Dict)
    return Value(_flatten_action_for_rllib(coerced, action_space));
  // As a scalar array the index lets stack_uniform_arrays copy the whole batch into one tensor of
  // shape [rows].
  if (coerced.is_int()) return Value(NdArray::scalar<int64_t>(coerced.as_int()));
  auto arr = numeric_array(coerced);
  return arr ? Value(std::move(*arr)) : coerced;
}

// --- conversions ------------------------------------------------------------------------

void Trailbook::log_conversion_error(const char* target, const std::exception& e) const {
  variant_->logger()->error("Error converting episode {} to {}: {}", episode_id, target, e.what());
  if (variant_->errors_to_stderr)
    std::cerr << "Error converting episode " << episode_id << " to " << target << ": " << e.what() << "\n";
}

namespace {

// One step that has an action, already fitted. The pointers lead into the record, so it must not
// change while these are in use.
struct PolicyStep {
  int64_t t;
  const Value* step;
  const Value* sim;
  const Value* skill;
  const CompactStep* compact;  // instead of the three above
  Value action;
};

// The teacher reward of a skill half, as the record's variant reads it.
double record_reward(const Value& skill_half, bool manager_rows) {
  if (manager_rows) return Trailbook::manager_reward(skill_half);
  const Value& result = Trailbook::_skill_result(skill_half);
  const Value* own = skill_half.find("teacher_reward");
  // A teacher_reward present in the half is used even when it is null, and then counts as 0.0.
  // manager_reward looks further in that case.
  return Trailbook::_reward_to_float(own ? *own : entry(result, "teacher_reward"));
}

// The info of a simulator half as the manager's batch holds it.
const Value& manager_info(const Value& sim_half) {
  const Value& sim_result = Trailbook::_sim_result(sim_half);
  if (const Value* info = sim_half.find("info")) return *info;
  if (const Value* info = sim_result.find("info")) return *info;
  // Absent info becomes an empty map, so each row of the batch has an entry.
  return empty_dict();
}

// A float column entry of a skill half (action_logp, vf_pred), or none.
std::optional<float> optional_float(const Value& skill_half, const Value& skill_result, std::string_view key) {
  const Value& v = half_or_result(skill_half, skill_result, key);
  // Kept apart from 0.0, because a single row without a value removes the whole column from the
  // batch.
  if (v.is_null()) return std::nullopt;
  return static_cast<float>(v.as_double());
}

}  // namespace

double Trailbook::manager_reward(const Value& skill_half) {
  const Value& result = _skill_result(skill_half);
  // A null in the half does not hide the result's value here, as it would with half_or_result:
  // null in the half and 0.5 in the result give 0.5. The plain reward is read only when both are
  // absent or null, and nothing at all gives 0.0.
  const Value* v = &entry(skill_half, "teacher_reward");
  if (v->is_null()) v = &entry(result, "teacher_reward");
  if (v->is_null()) v = &half_or_result(skill_half, result, "reward");
  return _reward_to_float(*v);
}

std::pair<bool, bool> Trailbook::manager_termination(const Value& sim_half, const Value& skill_half) {
  const Value& skill = _skill_result(skill_half);
  const Value& sim = _sim_result(sim_half);
  // Differs from _extract_termination in its sources: a flag in the half comes before the
  // result's, even when it is false, and sim_terminated is also read from the skill half. Neither
  // done nor sim_truncated plays a part.
  const bool terminated = half_or_result(skill_half, skill, "teacher_terminated").truthy() ||
                          half_or_result(skill_half, skill, "sim_terminated").truthy() ||
                          half_or_result(sim_half, sim, "sim_terminated").truthy();
  const bool truncated = half_or_result(skill_half, skill, "truncated").truthy() ||
                         half_or_result(sim_half, sim, "truncated").truthy();
  return {terminated, truncated};
}

// Works in two passes: the first picks the steps with an action and fits it, the second adds one
// entry per step to the columns, so that row i is the same step in all of them. One step that
// fails drops the whole batch.
std::optional<zorvan_rl::SampleBatch> Trailbook::to_sample_batch(const SampleBatchOptions& options) const {
  if (!PPO_AVAILABLE || get_step_count() == 0) return std::nullopt;
  using zorvan_rl::SampleBatch;
  try {
    std::vector<PolicyStep> policy_steps;
    for (const StepSlot& slot : step_slots()) {
      if (slot.compact) {
        // A compact step stores its action as recorded, because the action space is known only
        // here.
        const Value& recorded = slot.compact->reading().action;
        if (recorded.is_null()) continue;
        policy_steps.push_back({slot.t, nullptr, nullptr, nullptr, slot.compact,
                                fit_recorded_action(recorded, options.action_space)});
        continue;
      }
      const Value& skill = half_of(*slot.step, "skill_data");
      const Value& sim = half_of(*slot.step, "sim_data");
      if (variant_->manager_rows) _skill_result(skill);
      Value action = _extract_action(skill, options.action_space);
      if (action.is_null()) continue;
      policy_steps.push_back({slot.t, slot.step, &sim, &skill, nullptr, std::move(action)});
    }
    if (policy_steps.empty()) return std::nullopt;

    const size_t n = policy_steps.size();
    RowColumn observations("observations", n), masks("action masks", n);
    std::vector<Value> actions, infos;
    std::vector<float> rewards, logps, vfs;
    std::vector<uint8_t> terminateds, truncateds;
    std::vector<int32_t> ts;
    // Cleared by the first row without the value. The column is then shorter than the batch and
    // can't be used.
    bool all_logp = true, all_vf = true;
    actions.reserve(n);
    infos.reserve(n);
    const auto add_flags = [&](bool terminated, bool truncated) {
      // Splitting makes the flags exclusive, with termination winning. A step that was only
      // truncated gives terminated 0 and truncated 1 when split; otherwise terminated is 1, and
      // truncated is 0 for manager rows and 1 for the rest.
      if (options.split_truncation) {
        terminateds.push_back(terminated);
        truncateds.push_back(truncated && !terminated);
      } else {
        terminateds.push_back(terminated || truncated);
        truncateds.push_back(variant_->manager_rows ? false : truncated);
      }
    };
    const auto add_optional = [](std::optional<float> v, std::vector<float>& column, bool& all) {
      if (v) column.push_back(*v); else all = false;
    };
    for (auto& ps : policy_steps) {
      if (ps.compact) {
        // Read once, when the step was kept compactly.
        const CompactStep::Reading& r = ps.compact->reading();
        // The observation and the mask share one vector, and observation_size marks where the mask
        // begins.
        const std::span<const float> numbers(r.numbers);
        observations.add(numbers.first(r.observation_size));
        if (!r.mask_unrecorded)
          masks.add(numbers.subspan(r.observation_size));
        else if (options.action_space)
          masks.add(options.action_space->get_no_action_mask().astype(DType::Float32));
        else  // fails as the step's map does
          masks.add(_extract_action_mask(half_of(ps.compact->step(), "skill_data"), options.mask_size));
        add_flags(r.terminated, r.truncated);
        rewards.push_back(static_cast<float>(r.reward));
        ts.push_back(static_cast<int32_t>(ps.t));
        actions.push_back(std::move(ps.action));
        infos.push_back(r.info);
        add_optional(r.logp, logps, all_logp);
        add_optional(r.vf, vfs, all_vf);
        continue;
      }
      const Value& skill = *ps.skill;
      const Value& sim = *ps.sim;
      // The skill node's flat lists go straight into the columns; other
      // forms through the readers.
      if (!observations.add_numbers(policy_observation_of(skill))) observations.add(_extract_observation(skill));
      // An absent mask or one of another form adds nothing here, so the column still gets exactly
      // one row for this step from the general reader.
      if (!masks.add_numbers(recorded_mask_of(skill)))
        masks.add(_extract_action_mask(skill, options.mask_size, options.action_space));
      auto [terminated, truncated] =
          variant_->manager_rows ? Trailbook::manager_termination(sim, skill) : _extract_termination(*ps.step);
      add_flags(terminated, truncated);
      rewards.push_back(static_cast<float>(record_reward(skill, variant_->manager_rows)));
      ts.push_back(static_cast<int32_t>(ps.t));
      actions.push_back(std::move(ps.action));
      if (variant_->manager_rows) {
        infos.push_back(manager_info(sim));
        const Value& skill_result = _skill_result(skill);
        add_optional(optional_float(skill, skill_result, "action_logp"), logps, all_logp);
        add_optional(optional_float(skill, skill_result, "vf_pred"), vfs, all_vf);
      } else if (const Value* info = sim.find("info")) {
        infos.push_back(*info);
      } else if (const Value* result = sim.find("result"); result && result->truthy()) {
        // A filled result of another kind fails the batch here, whereas _sim_result would pass
        // over it.
        require_dict(*result, "result");
        infos.push_back(result->get("info", Value::dict()));
      } else {
        infos.push_back(Value::dict());
      }
    }

    torch::Tensor obs_t = observations.tensor();
    torch::Tensor mask_t = masks.tensor();
    torch::Tensor actions_t = stack_actions(actions);
    // The next policy step's observation and mask; the last row keeps its own.
    torch::Tensor next_obs_t = obs_t.clone();
    // Cloned before the taken actions are opened below, so the next-step masks stay as they were
    // read.
    torch::Tensor next_mask_t = mask_t.clone();
    if (n > 1) {
      // Row i takes the values of row i + 1: for three rows the sources are 1, 2 and 2. The next
      // row is the next step with an action, even when step numbers in between had none.
      next_obs_t.slice(0, 0, n - 1).copy_(obs_t.slice(0, 1, n));
      next_mask_t.slice(0, 0, n - 1).copy_(mask_t.slice(0, 1, n));
    }
    // Every taken action must be allowed by its row's mask, or its
    // log-likelihood is -inf and the loss NaN.
    if (options.action_space) mask_t = _ensure_mask_permits_action(mask_t, actions_t, *options.action_space);

    auto as_bool = [](const std::vector<uint8_t>& v) {
      return torch::tensor(std::vector<int64_t>(v.begin(), v.end()), torch::kInt64).to(torch::kBool);
    };
    SampleBatch batch;
    batch.set(SampleBatch::OBS, zorvan_rl::TensorMap{{"observation", obs_t}, {"action_mask", mask_t}});
    batch.set(SampleBatch::ACTIONS, actions_t);
    batch.set(SampleBatch::REWARDS, torch::tensor(rewards, torch::kFloat32));
    batch.set(SampleBatch::TERMINATEDS, as_bool(terminateds));
    batch.set(SampleBatch::TRUNCATEDS, as_bool(truncateds));
    batch.set(SampleBatch::NEXT_OBS, zorvan_rl::TensorMap{{"observation", next_obs_t}, {"action_mask", next_mask_t}});
    // All rows carry the same number, which marks them as one episode.
    batch.set(SampleBatch::EPS_ID, torch::full({static_cast<int64_t>(n)}, episode_hash(episode_id), torch::kInt64));
    batch.set(SampleBatch::T, torch::tensor(ts, torch::kInt32));
    batch.set_infos(std::move(infos));
    // The manager_rows test is needed as well: other records add nothing to these columns, so the
    // two flags would still be true and an empty column would be set.
    if (variant_->manager_rows && all_logp) batch.set(SampleBatch::ACTION_LOGP, torch::tensor(logps, torch::kFloat32));
    if (variant_->manager_rows && all_vf) batch.set(SampleBatch::VF_PREDS, torch::tensor(vfs, torch::kFloat32));
    return batch;
  } catch (const std::exception& e) {
    log_conversion_error("SampleBatch", e);
    return std::nullopt;
  }
}

// Appends to parallel lists that keep equal length, because a step without an action is skipped
// before anything is added. There are as many observations as actions, with none after the last
// step.
std::optional<zorvan_rl::SingleAgentEpisode> Trailbook::to_single_agent_episode(const SpacePtr& action_space) const {
  if (!PPO_AVAILABLE || get_step_count() == 0) return std::nullopt;
  try {
    zorvan_rl::SingleAgentEpisode episode;
    episode.id_ = episode_id;
    for (const StepSlot& slot : step_slots()) {
      // A compact step is parsed and read like the others, whereas to_sample_batch works from its
      // readings.
      const Value& step = slot.step ? *slot.step : slot.compact->step();
      const Value& sim = half_of(step, "sim_data");
      const Value& sim_result = _sim_result(sim);
      const Value& skill = half_of(step, "skill_data");
      if (variant_->manager_rows) _skill_result(skill);
      Value action = _extract_action(skill, action_space);
      if (action.is_null()) continue;
      NdArray obs = _extract_observation(skill);
      zorvan_core::List obs_list;
      obs_list.reserve(obs.size());
      for (int64_t i = 0; i < obs.size(); ++i) obs_list.emplace_back(obs.get(i));
      episode.observations.emplace_back(std::move(obs_list));
      episode.actions.push_back(std::move(action));
      episode.rewards.push_back(record_reward(skill, variant_->manager_rows));
      if (const Value* info = sim.find("info"))
        episode.infos.push_back(*info);
      else if (const Value* info2 = sim_result.find("info"))
        episode.infos.push_back(*info2);
      else
        episode.infos.push_back(Value::dict());
      auto [terminated, truncated] =
          variant_->manager_rows ? Trailbook::manager_termination(sim, skill) : _extract_termination(step);
      // One flagged step marks the episode, and later steps do not clear it. Steps skipped for
      // want of an action have no say.
      episode.is_terminated = episode.is_terminated || terminated;
      episode.is_truncated = episode.is_truncated || truncated;
    }
    // The variant decides whether a record with steps but no actions gives nothing or an episode
    // without entries.
    if (episode.observations.empty() && variant_->episode_needs_policy_steps) return std::nullopt;
    return episode;
  } catch (const std::exception& e) {
    log_conversion_error("SingleAgentEpisode", e);
    return std::nullopt;
  }
}

// Stops at the first step with an action. No action space is passed, so nothing is fitted, and a
// compact step is answered from its reading without parsing. A skill half that is no map throws
// here, unlike in the conversions.
bool Trailbook::has_policy_samples() const {
  for (const StepSlot& slot : step_slots()) {
    if (slot.compact ? !slot.compact->reading().action.is_null()
                     : !_extract_action(half_of(*slot.step, "skill_data"), nullptr).is_null())
      return true;
  }
  return false;
}

// --- the manager's readings of combined steps --------------------------------------------

double Trailbook::manager_step_reward(const Value& step) {
  if (!step.is_dict()) throw TypeError("a combined step must be a map");
  const Value* half = step.find("skill_data");
  // A step without a skill half counts as an empty one, and so gives 0.0.
  const Value& skill_half = half ? *half : empty_dict();
  if (!skill_half.is_dict()) throw TypeError("skill_data must be a map");
  return manager_reward(skill_half);
}

// Includes steps without an action, for which compact_step stores a reward as well, so the total
// is the same whichever form the steps are held in.
double Trailbook::manager_episode_reward() const {
  double total = 0.0;
  for (const StepSlot& slot : step_slots())
    total += slot.compact ? slot.compact->reading().reward : manager_step_reward(*slot.step);
  return total;
}

std::optional<std::string> Trailbook::manager_step_sim(const Value& step) {
  Value sim_id = half_of(step, "skill_data").get("sim_id");
  // The simulator's id is read only when the skill half's is absent or empty. A filled id that is
  // not text ends the search and gives nothing.
  if (!sim_id.truthy()) sim_id = half_of(step, "sim_data").get("sim_id");
  if (sim_id.truthy() && sim_id.is_string()) return sim_id.as_string();
  return std::nullopt;
}

void Trailbook::manager_step_sims(std::set<std::string>& out) const {
  for (const StepSlot& slot : step_slots()) {
    // One branch names a stored value and the other makes a new one, so the conditional yields a
    // temporary. Binding it to the reference keeps it alive for this iteration.
    const std::optional<std::string>& named = slot.compact ? slot.compact->reading().sim : manager_step_sim(*slot.step);
    if (named) out.insert(*named);
  }
}

// Replaces a step's map by its text and the values that the batch and the manager ask for. The
// text must be the JSON of the step as it stands: it is not compared with the map, yet the map is
// later rebuilt from it. On false the step is unchanged.
bool Trailbook::compact_step(int64_t step_number, std::string_view text) {
  // The readings follow the manager's rules, and combine_in_place is the path that expands a
  // compact step when a half comes again, so both flags are needed.
  if (!variant_->manager_rows || !variant_->halves_move_into_step) return false;
  const auto it = steps.find(step_number);
  if (it == steps.end() || !it->second.is_dict()) return false;
  Value& step = it->second;
  CompactStep::Reading r;
  // Read as the batch and the manager read a map; a step whose reading
  // fails stays a map, so that a batch fails on it as it always has.
  try {
    const Value& skill = half_of(step, "skill_data");
    const Value& sim = half_of(step, "sim_data");
    const Value& skill_result = _skill_result(skill);
    r.action = recorded_action(skill);
    // A step without an action gives no batch row, so its row values are not read and can't keep
    // it from being compacted.
    if (!r.action.is_null()) {
      if (!append_number_row(policy_observation_of(skill), r.numbers)) append_array_row(_extract_observation(skill), r.numbers);
      // Taken before the mask goes into the same vector: an observation of 8 and a mask of 4 give
      // 12 numbers with the border at 8.
      r.observation_size = r.numbers.size();
      if (!append_number_row(recorded_mask_of(skill), r.numbers)) {
        const Value* sensors = skill_result.find("sensors_filtered");
        if (sensors && !sensors->is_dict()) return false;
        const Value* mask = sensors ? sensors->find("action_mask") : nullptr;
        // A mask the step does not record is the batch's to give.
        if (!mask || mask->is_null())
          r.mask_unrecorded = true;
        else
          append_array_row(_flatten_action_mask(*mask), r.numbers);
      }
      r.info = manager_info(sim);
      r.logp = optional_float(skill, skill_result, "action_logp");
      r.vf = optional_float(skill, skill_result, "vf_pred");
    }
    std::tie(r.terminated, r.truncated) = manager_termination(sim, skill);
    // Read even without an action, because the manager's episode total and its set of sims cover
    // those steps too.
    r.reward = manager_step_reward(step);
    r.sim = manager_step_sim(step);
  } catch (const std::exception&) {
    return false;
  }
  // The references into the map end with the erase below, so everything still needed has to be in
  // the reading or the text by now.
  compact_.emplace(step_number, CompactStep(std::string(text), std::move(r)));
  steps.erase(it);
  return true;
}

// --- module functions -----------------------------------------------------------------------

std::pair<std::optional<std::string>, std::optional<int64_t>> _extract_episode_tickcard(const Value& payload) {
  // Null and the empty map both mean that nothing is known. Any other value that is no map throws.
  if (payload.is_null()) return {std::nullopt, std::nullopt};
  require_dict(payload, "payload");
  if (payload.as_dict().empty()) return {std::nullopt, std::nullopt};
  // The order gives precedence: the payload first, then its nested maps. The id and the step are
  // searched independently, so {"step_number": 4, "sim_data": {"episode_id": "e1"}} gives e1 and
  // 4.
  std::vector<const Value*> candidates{&payload};
  for (const char* key : {"sim_data", "skill_data", "result"})
    if (const Value* v = payload.find(key); v && v->is_dict()) candidates.push_back(v);
  // episode_step may be a number or a map. A map is searched like the others, and is not taken for
  // a step number below.
  if (const Value* v = payload.find("episode_step"); v && v->is_dict()) candidates.push_back(v);

  std::optional<std::string> id;
  std::optional<int64_t> step;
  for (const Value* c : candidates) {
    if (!id) {
      const Value& v = entry(*c, "episode_id");
      if (!v.is_null()) {
        if (!v.is_string()) throw TypeError("episode_id must be a string, got " + std::string(v.kind_name()));
        id = v.as_string();
      }
    }
    if (!step) {
      const Value* v = &entry(*c, "step_number");
      if (v->is_null()) {
        v = &entry(*c, "episode_step");
        if (v->is_dict()) v = &null_value();
      }
      if (!v->is_null()) {
        if (!v->is_number() && !v->is_bool())
          throw TypeError("step number must be a number, got " + std::string(v->kind_name()));
        if (v->is_double()) {
          // The upper bound is 2 to the power 63, one more than the largest 64-bit integer, so it
          // is excluded. The lower bound is itself representable and is allowed.
          const double d = v->as_double();
          // Beyond the 64-bit range the conversion is undefined.
          if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
            throw ValueError("step number must be finite and within the 64-bit range, got " + zorvan_core::py_repr(*v));
          // The fraction is cut toward zero, so 3.9 names step 3.
          step = trunc_index(d);
        } else {
          step = v->as_int();
        }
      }
    }
    // With both found, later candidates are not read, so a wrong kind in one of them raises no
    // error.
    if (id && step) break;
  }
  return {id, step};
}

// Lets the code above call the utils function by its plain name.
NdArray flatten_object_numpy(const Value& obj) { return utils::flatten_object_numpy(obj); }

}  // namespace zorvan_train::networking
