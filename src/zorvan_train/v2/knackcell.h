// Knackcell: the per-skill component of a skill node on the event path.
//
// A host (the stream-driven runner EventKnackmill, or a test) builds one from
// a KnackmillContext, calls `init`, and then feeds it what arrives on the
// node's streams: the simulator's sensor space, the agent's sensors, the
// action space, model updates and, for every simulator step, `compute_step`,
// whose map (the step result) the episode managers read as the skill half of
// a step. A selector's component owns one child Knackcell per child skill
// and runs the chosen child inside its own step.
//
// Jobs kept apart: the teacher or controller (local, or remote through an
// endpoint, the network manager or an in-process load) transforms sensors
// and actions and judges each step; the observation spaces fix how sensors
// become the flat policy observation; the policy (a PPO checkpoint loaded by
// `update_model`) chooses actions. Until a policy and the simulator's sensor
// space are known, steps answer without an action (discovery / NO-OP forms).
//
// Step result forms (keys in this order):
//   normal / controller: action, top_selector_action, sensors_filtered,
//     zorvan_obs, teacher_reward, teacher_success, teacher_terminated,
//     truncated, policy_observation
//   discovery: type="observation_space_discovery", action=null,
//     sensors_filtered, zorvan_obs, teacher_reward, teacher_success,
//     teacher_terminated, truncated, policy_observation and, once per
//     component, observation_space_discovery={observation_space,
//     filter_keys, filtered_plexora_sensor_space}
//   NO-OP: action=null, sensors_filtered=zorvan_obs=the raw sensors, 0.0,
//     false, false, false
//   error: error_message, episode_id, action=null, sensors_filtered,
//     zorvan_obs, 0.0, false, false, false
// Arrays stay NdArrays in the map; the host turns them into lists for the
// wire.
//
// Model updates: a `model_uri` that exists locally is loaded where it is
// (with ZORVAN_CHECKPOINT_ROOT set, only when it lies under that folder);
// anything else is downloaded: an http(s) URL naming a checkpoint folder or
// its checkpoint.json, its query kept, into a new "plexora_checkpoint_…"
// folder under ZORVAN_CHECKPOINT_ROOT, else the temporary folder, as the
// file named by the URL's text after its last "/" ("checkpoint" when
// empty); size limit ZORVAN_MODEL_DOWNLOAD_MAX_BYTES. The policy, its action
// space, the masks and the observation spaces are swapped together only
// after the whole load succeeded; a failed update leaves the old policy
// answering. Of the downloaded folders the current and the previous one are
// kept.
//
// Threads: one thread at a time (the host's loop thread). No locks.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zorvan_core/events/event_knackmill.h"
#include "zorvan_core/impl.h"
#include "zorvan_core/knackmill_context.h"
#include "zorvan_core/sensor.h"
#include "zorvan_core/spaces.h"
#include "zorvan_core/value.h"
#include "zorvan_rl/policy.h"
#include "zorvan_train/knackmills/knackroot.h"

namespace zorvan_train::v2 {

using zorvan_core::Dict;
using zorvan_core::KnackmillContext;
using zorvan_core::List;
using zorvan_core::SpacePtr;
using zorvan_core::Value;

// Precomputed schema values a host hands to its components; every key is
// optional. For each field: nullopt means "key missing" (the component keeps
// its value), a present null pointer / null Value clears the field. Shared by
// reference between a selector and its children.
struct ObservationSchemaBundle {
  std::optional<SpacePtr> sim_sensor_space;
  std::optional<SpacePtr> action_space;
  std::optional<std::vector<std::string>> filter_keys;
  std::optional<SpacePtr> plexora_sensor_space;
  std::optional<SpacePtr> filtered_plexora_sensor_space;
  std::optional<SpacePtr> action_mask_space;
  std::optional<Value> no_action_mask;
  std::optional<SpacePtr> observation_space;

  bool empty() const;
};
using ObservationSchemaBundlePtr = std::shared_ptr<ObservationSchemaBundle>;

// The pair process_sim_sensors returns: the policy input ("observation" and,
// when a mask applies, "action_mask") and the teacher's sensor map.
struct CellSensors {
  Value sensors_filtered;
  Value zorvan_obs;
};

// The six items of `step`.
struct CellStepResult {
  Value sensors_filtered;
  Value zorvan_obs;
  double teacher_reward = 0.0;
  bool teacher_success = false;
  bool teacher_terminated = false;
  bool done = false;  // success when true, else termination
};

class Knackcell : public zorvan_core::events::SkillComponent {
 public:
  // `bundle` may be null or empty (a new empty bundle is kept then).
  explicit Knackcell(KnackmillContext context, ObservationSchemaBundlePtr bundle = nullptr);
  Knackcell(const Knackcell&) = delete;
  Knackcell& operator=(const Knackcell&) = delete;

  // Wires the teacher or controller, skill-group processors and selector
  // children, applies the bundle, settles the filter keys and builds the
  // observation spaces. Errors reach the caller; `_is_initialized` stays
  // false then.
  void init() override;

  // --- spaces and setters (the bootstrap messages) ---
  void _apply_observation_schema_bundle(const ObservationSchemaBundlePtr& bundle);
  void _initialize_observation_spaces();
  // The simulator's sensor space as JSON (the bootstrap's "sensor_space")
  // or as a space object.
  void set_sim_sensor_space(const Value& sim_sensor_space) override;
  void set_sim_sensor_space(const SpacePtr& sim_sensor_space);
  // Sensor maps in their JSON form (a list; null or empty means none).
  void set_sensors(const Value& sensors) override;
  void set_sensors(std::vector<zorvan_core::SensorPtr> sensors);
  void set_action_space(const Value& action_space) override;
  void set_action_space(const SpacePtr& action_space);
  void set_observation_schema_bundle(ObservationSchemaBundlePtr bundle);

  // --- steps ---
  // The steps of several Knackcells at once (see SkillComponent): each
  // cell's sensors, teacher and actions as in `compute_step`, and one
  // forward pass of the policy for all the rows that share a policy (and
  // its input form), each row with its own mask. A batched pass that fails
  // leaves its rows to the one-row path, so every outcome is what
  // `compute_step` gives for that cell.
  std::vector<StepOutcome> compute_steps(const std::vector<zorvan_core::events::SkillComponent*>& components,
                                         const std::vector<StepInput>& inputs) override;
  // Shares the policy `loaded` (a Knackcell) holds, with the spaces and
  // masks this cell derives for it, as a load of the same checkpoint would.
  bool adopt_model_from(zorvan_core::events::SkillComponent& loaded) override;
  Value compute_step(const Value& sim_sensors, double sim_reward = 0.0, bool sim_terminated = false,
                     bool truncated = false, const Value& info = Value(),
                     const Value& previous_action = Value()) override;
  Value _compute_controller_step(const Value& sim_sensors, double sim_reward, bool sim_terminated, bool truncated,
                                 const Value& info, const Value& previous_action = Value());
  // (child action fitted to the child's action space, child index).
  std::pair<Value, int64_t> _compute_selector_child_action(const Value& sim_sensors, double sim_reward,
                                                           bool sim_terminated, bool truncated, const Value& info,
                                                           const Value& zorvan_obs, const Value& selector_action);
  CellStepResult step(const Value& sim_sensors, double sim_reward, bool sim_terminated, bool truncated,
                      const Value& info, const Value& action);
  CellSensors process_sim_sensors(const Value& sensors, const Value& sim_action_mask = Value(),
                                  const Value& previous_action = Value());
  Value process_action(const Value& sim_sensors, const Value& zorvan_obs, const Value& action,
                       const Value& sim_action_mask = Value(), bool unsquash_action = false);
  // Fits an action to a space: Discrete gives an int (truncated toward
  // zero; a score vector gives the index of its maximum; not clipped to
  // the choices), MultiDiscrete / MultiBinary an array of the space's dtype
  // in the action's own shape with its values as they are (any length),
  // Box an array of its shape and dtype clipped to its bounds; Tuple and
  // Dict part by part; a null space returns the action. NaN or a value no
  // int64 holds bound for an integer is a ValueError, a null action for a
  // numeric space a TypeError.
  static Value _coerce_action_to_space(const Value& action, const SpacePtr& space);

  // --- masks and policy input ---
  Value compute_action_mask(const Value& zorvan_obs, const Value& sim_action_mask, const Value& previous_action);
  static zorvan_core::NdArray _flatten_action_mask(const Value& action_mask);
  // {"obs": {"observation": batch of one, "action_mask": batch of one}};
  // the mask is the step's, else the no-action mask in its own nesting.
  Value _build_policy_input_dict(const Value& sensors_filtered) const;
  // The same nesting with arrays at the leaves: maps and tuples part by
  // part, a list of flat values one array (element type inferred), a list
  // with nested items part by part.
  static Value _tensorize_nested_sample(const Value& value);
  Value _unbatch_policy_action(const Value& action) const;

  // --- model, episode, accessors ---
  // Loads the checkpoint at `model_uri` (see the header comment). Throws on
  // a refused location, a failed download ("Failed to download checkpoint
  // from …" logged) or a failed load ("Failed to load Ray Policy from …");
  // the old state stays in use then.
  void update_model(const std::string& model_uri) override;
  void reset() override;
  bool is_done() const { return done; }
  std::string get_name() const override;
  std::string get_skill_name() const;
  SpacePtr get_action_space() const;
  SpacePtr get_skill_sensor_space() const { return observation_space; }
  SpacePtr get_plexora_sensor_space() const { return plexora_sensor_space; }
  std::shared_ptr<zorvan_core::SkillTeacher> get_teacher() const { return teacher; }
  std::shared_ptr<zorvan_core::SkillController> get_controller() const { return controller; }
  zorvan_core::SkillPtr get_skill() const { return context.skill; }

  // Read-only views for hosts and tests.
  const KnackmillContext& get_context() const { return context; }
  const SpacePtr& get_sim_sensor_space() const { return sim_sensor_space; }
  const SpacePtr& get_filtered_plexora_sensor_space() const { return filtered_plexora_sensor_space; }
  const SpacePtr& get_action_mask_space() const { return action_mask_space; }
  const Value& get_no_action_mask() const { return no_action_mask; }
  const SpacePtr& current_action_space() const { return action_space; }
  const std::vector<std::string>& get_filter_keys() const { return filter_keys; }
  const zorvan_rl::PolicyPtr& get_policy() const { return policy; }
  const std::optional<std::string>& get_model_path() const { return model_path; }
  const std::vector<std::unique_ptr<Knackcell>>& get_child_knackmills() const { return child_knackmills; }
  const Value& previous_selector_action() const { return _previous_selector_action; }
  bool discovery_published() const { return _discovery_published; }
  int64_t schema_missing_noop_count() const { return _schema_missing_noop_count; }
  bool is_initialized() const { return _is_initialized; }

  // ZORVAN_CHECKPOINT_ROOT when set: local checkpoints must lie under it.
  static std::optional<std::filesystem::path> confinement_root();
  // Where downloads go: ZORVAN_CHECKPOINT_ROOT, else the temporary folder.
  static std::filesystem::path checkpoint_root();

 private:
  // A step up to its policy call: finished (`done`), or the policy input
  // ready in `pass`.
  struct PreparedStep {
    std::optional<Value> done;
    CellSensors pass;
    const Value* info = nullptr;  // the step's info (an empty map when none came)
  };
  PreparedStep prepare_step(const Value& sim_sensors, const Value& info, const Value& previous_action);
  // The step result once the policy chose `chosen`; throws as the policy
  // step may.
  Value finish_step(PreparedStep& prepared, const Value& chosen, const Value& sim_sensors, double sim_reward,
                    bool sim_terminated, bool truncated);
  // The error form of a failed policy step (logged).
  Value step_failure(PreparedStep& prepared, const std::exception& e, const Value& sim_sensors) const;
  // True when the policy reads the {"observation", "action_mask"} input.
  bool masked_policy_input() const;
  // Makes `chosen` this cell's policy, with the spaces and masks derived
  // for it; throws (changing nothing) when it cannot read this cell's
  // observations.
  void install_policy(const zorvan_rl::PolicyPtr& chosen, const std::string& path, const std::string& label,
                      const std::string& source);
  struct DerivedSpaces {
    SpacePtr plexora_sensor_space;
    SpacePtr filtered_plexora_sensor_space;
    SpacePtr observation_space;
  };
  DerivedSpaces derive_observation_spaces(const SpacePtr& mask_space) const;
  void _init_knackroot();
  void _initialize_selector_child_processors();
  void default_filter_keys();
  // Loads without confining the location (checkpoint URIs of the agent's own
  // description, not stream input).
  void load_model(const std::string& model_uri, bool confine);
  std::filesystem::path resolve_model_location(const std::string& model_uri, bool confine,
                                               std::optional<std::filesystem::path>& download_dir);
  void prune_downloads();
  Dict convert_sensors(const Value& sensors, bool already_converted) const;
  Value filter_and_normalise(const Value& transformed) const;
  void normalise(Value& filtered) const;
  zorvan_core::space_utils::SkillGroupSources skill_group_sources() const;
  const std::vector<zorvan_core::SensorPtr>& agent_sensors() const;
  Value noop_form(const Value& sim_sensors) const;
  Value policy_action(const Value& sensors_filtered);
  // The actions of one forward pass over flat observations (one row each),
  // as the policy's single-action call gives them. Throws as the pass does.
  std::vector<Value> flat_policy_actions(const std::vector<const Value*>& observations);
  // The policy input tensor [rows, width] kept for that row count.
  torch::Tensor policy_input_rows(int64_t rows, int64_t width);

  KnackmillContext context;
  ObservationSchemaBundlePtr observation_schema_bundle;
  std::shared_ptr<zorvan_core::SkillTeacher> teacher;
  std::shared_ptr<zorvan_core::SkillController> controller;
  SpacePtr sim_sensor_space;
  SpacePtr action_space;
  SpacePtr plexora_sensor_space;
  SpacePtr filtered_plexora_sensor_space;
  std::vector<std::string> filter_keys;
  SpacePtr observation_space;
  SpacePtr action_mask_space;
  Value no_action_mask;
  bool done = false;
  std::vector<std::shared_ptr<zorvan_core::Perceptor>> perceptors;
  std::vector<knackmills::KnackrootPtr> skill_group_knackmills;
  knackmills::KnackrootPtr post_skill_group_knackmill;
  std::vector<std::unique_ptr<Knackcell>> child_knackmills;
  bool _is_initialized = false;
  Value _previous_selector_action;
  bool _discovery_published = false;
  std::optional<std::string> model_path;
  zorvan_rl::PolicyPtr policy;
  int64_t _schema_missing_noop_count = 0;
  // Folders this component downloaded, oldest first.
  std::vector<std::filesystem::path> downloads_;
  // Policy input buffers by row count, reused from step to step.
  std::vector<torch::Tensor> input_rows_;
};

// The observation as a flat list of float32-valued numbers for the wire;
// null stays null.
Value _policy_observation_for_wire(const Value& obs);
// The keys of a map, else ["<kind>"]; null gives an empty list.
Value _safe_keys(const Value& obj);

}  // namespace zorvan_train::v2
