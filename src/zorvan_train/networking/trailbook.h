// The event path's episode record: one Trailbook per episode collects the
// simulator half and the skill half of every step by step number, joins
// them into a combined step once both are present, and converts the episode
// into training data (a SampleBatch whose "obs" is the policy observation
// map {"observation", "action_mask"}, or a SingleAgentEpisode).
//
// Two record variants share this implementation and differ only where a
// `TrailbookVariant` says so: this module's record (`networking()`, logger
// "zorvan_train.networking.trailbook") and the episode manager's
// (`rollhouse()`, logger "zorvan_train.v2.rollhouse", see v2/rollhouse.h).
//
// The reading, mask and action operations are static (or depend only on the
// variant): they log nothing and let every error reach the caller. A whole
// conversion (to_sample_batch, to_single_agent_episode) never throws: a bad
// episode is one error line naming it and an empty result.
//
// Threads: a record has no lock; its owner serialises every call on it and
// every access to its fields. The static operations are pure.
#pragma once

#include <torch/torch.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvan_core/logging.h"
#include "zorvan_core/ndarray.h"
#include "zorvan_core/spaces.h"
#include "zorvan_core/value.h"
#include "zorvan_rl/sample_batch.h"
#include "zorvan_rl/single_agent_episode.h"

namespace zorvan_train::networking {

using zorvan_core::NdArray;
using zorvan_core::SpacePtr;
using zorvan_core::Value;

// The record's conversions are always available in this build.
inline constexpr bool PPO_AVAILABLE = true;

// The mark of a combined step whose sample a training cycle has used (the
// legacy manager trains episodes still in progress and keeps them); a half
// delivered again keeps it.
inline constexpr const char* kTrainedMark = "_trained";

// Where the two record variants differ.
struct TrailbookVariant {
  // The logger the record writes to.
  const zorvan_core::Logger& (*logger)() = &zorvan_core::module_logger<"zorvan_train.networking.trailbook">;
  // A half for a step that is already combined is refused (false) instead
  // of replacing the stored half and rebuilding the step.
  bool refuse_after_combination = true;
  // Combined steps carry "sim_id" and "_processed".
  bool combined_step_ids = true;
  // A combined step takes its halves over instead of copying them (`sim_data`
  // / `skill_data` still show them under its step number), and a half
  // arriving again replaces its namesake inside the step. Needs
  // refuse_after_combination off and combined_step_ids off.
  bool halves_move_into_step = false;
  // add_skill_data writes its info line.
  bool log_skill_half = false;
  // A step without a mask gets an all-allowed mask (else a ValueError).
  bool ones_mask_fallback = true;
  // _extract_action without a space returns lists, tuples and maps as they are.
  bool containers_pass_through = true;
  // The episode manager's reading of rewards and end flags (teacher reward,
  // then "reward"; its own termination keys), TRUNCATEDS all false, and the
  // optional "action_logp" / "vf_preds" columns.
  bool manager_rows = false;
  // to_single_agent_episode gives nothing for a record without policy steps.
  bool episode_needs_policy_steps = true;
  // Conversion errors are also written to stderr after the log line.
  bool errors_to_stderr = false;

  static const TrailbookVariant& networking();
  static const TrailbookVariant& rollhouse();
};

struct SampleBatchOptions {
  SpacePtr action_space{};               // fits actions; masks are patched to allow them
  std::optional<int64_t> mask_size{};    // width of the all-allowed fallback mask
  // "terminateds" marks terminated steps only and "truncateds" steps cut
  // off without termination, so advantage estimation can bootstrap the
  // cut-off ones. Off: "terminateds" is the done flag (either), as the
  // record has always written it.
  bool split_truncation = false;
};

class Trailbook;

// A combined step the episode manager's record keeps compactly once it is
// published: the step's JSON text as it went out, and what the manager reads
// of the step, taken from it once — the batch row of a policy step, the
// reward, the end flags and the simulator its end resets. A reader of the
// whole step gets the text decoded, once (the decoded map is kept with the
// step from then on).
class CompactStep {
 public:
  // What a step gives its episode's training batch and the manager.
  struct Reading {
    Value action;                  // as recorded, not fitted; null: no policy step
    std::vector<float> numbers;    // the observation row, then the mask row
    size_t observation_size = 0;   // of `numbers`
    bool mask_unrecorded = false;  // no mask row: the batch's action space gives it
    double reward = 0.0;           // the manager's reward
    bool terminated = false, truncated = false;
    std::optional<float> logp, vf;
    Value info;
    std::optional<std::string> sim;  // the simulator named by the step
  };
  CompactStep(std::string text, Reading reading) : text_(std::move(text)), reading_(std::move(reading)) {}
  const std::string& text() const { return text_; }
  const Reading& reading() const { return reading_; }
  // The step's map, decoded from the text on first use.
  const Value& step() const;
  // The step's map, which the step gives up.
  Value take_step();

 private:
  std::string text_;
  Reading reading_;
  mutable std::optional<Value> step_;
};

// The halves of one kind by step number, as the record last stored them. A
// record whose combined steps take their halves over (halves_move_into_step)
// keeps each half once: the table shows a combined step's half, the very
// map inside the step (a compact step's decoded on first use), under its
// step number, beside the halves kept outside any step — those waiting for
// their partner, and a newer half that rebuilt no step (an empty one), shown
// instead of the step's.
class HalfTable {
 public:
  size_t size() const;
  bool empty() const { return size() == 0; }
  size_t count(int64_t step_number) const { return find(step_number) ? 1 : 0; }
  // The half stored under `step_number`, or nullptr.
  const Value* find(int64_t step_number) const;
  // KeyError naming the step number when there is none.
  const Value& at(int64_t step_number) const;
  // The halves kept outside any step, by step number.
  std::map<int64_t, Value>& outside() { return outside_; }
  const std::map<int64_t, Value>& outside() const { return outside_; }

 private:
  friend class Trailbook;
  HalfTable(const Trailbook* record, const char* key) : record_(record), key_(key) {}
  std::map<int64_t, Value> outside_;
  const Trailbook* record_;  // the owning record
  const char* key_;          // "sim_data" / "skill_data"
};

class Trailbook {
 public:
  explicit Trailbook(std::string episode_id, const TrailbookVariant& variant = TrailbookVariant::networking());
  // Copies and moves keep each half table bound to its own record's steps.
  Trailbook(const Trailbook& other);
  Trailbook(Trailbook&& other) noexcept;
  Trailbook& operator=(const Trailbook& other);
  Trailbook& operator=(Trailbook&& other) noexcept;

  // Public state, read by the episode managers. `steps` holds the combined
  // steps kept as maps: all of them, but those the episode manager's record
  // keeps compactly once published (`compact_step`). Readers of every
  // combined step: `get_step_count`, `has_step`, `find_step`,
  // `manager_episode_reward`, `manager_step_sims`, the conversions and the
  // half tables.
  std::string episode_id;
  std::map<int64_t, Value> steps;                    // combined steps by step number
  HalfTable sim_data{this, "sim_data"};              // simulator halves
  HalfTable skill_data{this, "skill_data"};          // skill halves
  double created_at = 0.0;
  double last_updated = 0.0;
  bool is_complete = false;

  const TrailbookVariant& variant() const { return *variant_; }

  // Store a half (a dict; TypeError otherwise). True exactly when this call
  // combined the step.
  bool add_sim_data(int64_t step_number, Value data);
  bool add_skill_data(int64_t step_number, Value data);
  bool _update_combined_step(int64_t step_number);
  // The stored combined steps (not copies), ascending by step number;
  // compact ones become maps again.
  std::vector<Value*> get_complete_steps();
  int64_t get_step_count() const { return static_cast<int64_t>(steps.size() + compact_.size()); }
  bool has_step(int64_t step_number) const { return steps.count(step_number) || compact_.count(step_number); }
  // The combined step under `step_number` in either form (a compact one
  // decoded), or nullptr.
  const Value* find_step(int64_t step_number) const;
  // The episode manager's record keeps the combined step `step_number`
  // compactly from now on; `text` is its JSON text, as published. False
  // (the step stays a map) for another record, or a step whose reading
  // fails.
  bool compact_step(int64_t step_number, std::string_view text);
  size_t compact_step_count() const { return compact_.size(); }
  void mark_complete();

  // The map that holds a half's fields: its "result" when that is a dict.
  static const Value& _skill_result(const Value& skill_data);
  static const Value& _sim_result(const Value& sim_data);

  // Step readers.
  static double _reward_to_float(const Value& reward);
  static NdArray _extract_observation(const Value& skill_data);
  static std::pair<bool, bool> _extract_termination(const Value& step_data);
  // The episode manager's reading of a combined step, shared by its batches,
  // its step completion and the runner's episode rewards. Every key is the
  // half's own value when the half holds it (whatever it is), else its
  // result's. Reward: "teacher_reward" when set, else "reward", else 0.0.
  static double manager_reward(const Value& skill_half);
  // (terminated, truncated). Terminated: "teacher_terminated" or
  // "sim_terminated" of the skill half, or "sim_terminated" of the simulator
  // half; truncated: "truncated" of either. Either one ends the episode.
  static std::pair<bool, bool> manager_termination(const Value& sim_half, const Value& skill_half);
  static bool manager_step_ends(const Value& sim_half, const Value& skill_half) {
    const auto [terminated, truncated] = manager_termination(sim_half, skill_half);
    return terminated || truncated;
  }
  // The manager's reward of a combined step (TypeError when the step or its
  // skill half is no map), and their sum over the record, in step order.
  static double manager_step_reward(const Value& step);
  double manager_episode_reward() const;
  // The simulator a combined step names: the skill half's "sim_id" when it
  // is set, else the simulator half's; none unless that is text. Those of
  // every combined step of the record go into `out`.
  static std::optional<std::string> manager_step_sim(const Value& step);
  void manager_step_sims(std::set<std::string>& out) const;

  // Action masks.
  NdArray _extract_action_mask(const Value& skill_data, std::optional<int64_t> mask_size = std::nullopt,
                               const SpacePtr& action_space = nullptr) const;
  static NdArray _flatten_action_mask(const Value& action_mask);
  static int64_t _count_mask_slots(const zorvan_core::Space& space, int64_t box_mult = 2);
  // A copy of `mask_array` [N, W] in which every recorded action's slot is 1.
  static torch::Tensor _ensure_mask_permits_action(const torch::Tensor& mask_array,
                                                   const torch::Tensor& actions_array,
                                                   const zorvan_core::Space& action_space);
  static std::pair<int64_t, int64_t> _patch_mask_recursive(torch::Tensor& mask_array,
                                                           const torch::Tensor& actions_array,
                                                           const zorvan_core::Space& space, int64_t mask_offset,
                                                           int64_t action_offset, int64_t box_mult = 2);

  // Action fitting.
  static Value _coerce_action_to_space(const Value& action, const SpacePtr& action_space);
  static NdArray _flatten_action_for_rllib(const Value& action, const SpacePtr& action_space);
  // The policy action of a skill half (null when the step has none).
  Value _extract_action(const Value& skill_data, const SpacePtr& action_space = nullptr) const;
  // The action a skill half records ("top_selector_action", else "action"),
  // as it is; and an action so recorded, fitted as _extract_action fits it.
  static Value recorded_action(const Value& skill_data);
  Value fit_recorded_action(Value action, const SpacePtr& action_space) const;

  // Conversions; nullopt when there is nothing to convert or it failed.
  std::optional<zorvan_rl::SampleBatch> to_sample_batch(const SampleBatchOptions& options = {}) const;
  std::optional<zorvan_rl::SingleAgentEpisode> to_single_agent_episode(const SpacePtr& action_space = nullptr) const;
  // At least one combined step carries a policy action. Errors propagate.
  bool has_policy_samples() const;

 private:
  bool add_half(std::map<int64_t, Value>& halves, int64_t step_number, Value data);
  bool move_half_into_step(HalfTable& own, int64_t step_number, Value data);
  // The rollhouse variant's combination: the halves kept outside move into
  // the step, which is built or rebuilt; true when it was not combined.
  bool combine_in_place(int64_t step_number);
  void rebind_halves();
  void log_conversion_error(const char* target, const std::exception& e) const;
  // A combined step in either form, in step order.
  struct StepSlot {
    int64_t t;
    const Value* step;           // a map, or
    const CompactStep* compact;  // a compact step
  };
  std::vector<StepSlot> step_slots() const;
  // The compact step under `step_number` becomes a map in `steps` again.
  void expand_step(int64_t step_number);
  const TrailbookVariant* variant_;
  // The episode manager's published steps, kept compactly (their numbers
  // are not in `steps`).
  std::map<int64_t, CompactStep> compact_;
};

// The episode id and step number of a step message: searched in the
// payload, its "sim_data", "skill_data" and "result" maps and a map under
// "episode_step" ("step_number" wins over "episode_step"). TypeError for an
// id that is no string or a step number that is no number.
std::pair<std::optional<std::string>, std::optional<int64_t>> _extract_episode_tickcard(const Value& payload);

// One float32 vector of a numeric value (maps and nested lists concatenated in order).
NdArray flatten_object_numpy(const Value& obj);

}  // namespace zorvan_train::networking
