// Space utilities of the skill processors: building the agent-level sensor
// space and sensor map from what a simulator reports, cutting both down to the
// sensors a teacher names, combining and building action masks, mapping policy
// outputs into action bounds, and the batch helpers. Free functions over
// spaces and Values; thread-safe except where a function calls user code
// (perceptors, skill-group sources), which is as thread-safe as that code.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zorvan_core/impl.h"
#include "zorvan_core/sensor.h"
#include "zorvan_core/skill.h"
#include "zorvan_core/spaces.h"
#include "zorvan_core/value.h"

namespace zorvan_core::space_utils {

using Sensors = std::vector<SensorPtr>;
using Perceptors = std::vector<std::shared_ptr<Perceptor>>;

// The processor of a skill that comes first in a skill group, as the sensor
// conversion of the group's second skill sees it: its action for the current
// simulator sensors enters the sensor map under `name` (the first skill's
// name), with `space` (its action space) in the sensor space.
struct SkillGroupSource {
  std::string name;
  SpacePtr space;
  std::function<Value(const Value& sim_sensors)> compute;
};
using SkillGroupSources = std::vector<SkillGroupSource>;

// The agent-level sensor space: a Dict with, in this order, one entry per
// agent sensor (the sensor's `space`: what its normalised value lies in, as
// the policy's observation bounds need), then the entries each perceptor
// declares, then one entry per skill-group source. With no agent sensors the
// simulator's own entries stand in (a non-Dict simulator space becomes the
// single entry "obs"). Throws ValueError naming the sensor whose space cannot
// be found, and on a name given twice.
SpacePtr get_zorvan_space_info(const SpacePtr& sim_sensor_space, const Sensors& sensors,
                               const Perceptors& perceptors = {},
                               const SkillGroupSources& skill_group = {});

// The agent-level sensor map of one step, laid out as get_zorvan_space_info
// describes, with each sensor's raw value (`compute`; the processors
// normalise after their teacher has seen the raw values). With
// `already_zorvan_format` the incoming map already holds the agent's sensors
// (perceptors ran elsewhere): its entries are kept as they are and the
// perceptors are not run; skill-group sources still are. Throws KeyError
// naming a sensor that the simulator did not send.
Dict convert_sim_sensors_to_zorvan_sensors(const Value& sim_sensors, const SpacePtr& sim_sensor_space,
                                           const Sensors& sensors, const Perceptors& perceptors = {},
                                           const SkillGroupSources& skill_group = {},
                                           bool already_zorvan_format = false);

// The Dict sub-space of the named entries, in the order of `filter_keys`.
// Empty keys keep the whole space. Throws KeyError naming an absent key and
// ValueError when `space` is no Dict.
SpacePtr filter_space(const SpacePtr& space, const std::vector<std::string>& filter_keys);

// The sample restricted to the named entries, in the order of `filter_keys`,
// as a new map; null stays null; empty keys keep every entry. Throws KeyError
// naming an absent key and ValueError when the sample is no dict.
Value filter_sample(const Value& sample, const std::vector<std::string>& filter_keys);

// The logical and of two masks: null is "no mask", so one null gives the
// other unchanged and two give null. Masks are flattened (arrays, lists,
// tuples, dicts in order) and must then have the same length; the result is
// an array of 0/1 in the first mask's shape, of the dtype both share (else
// float32). Throws ValueError on different lengths.
Value combine_masks(const Value& first, const Value& second);

// A selector's own mask over its children: an int8 vector of ones, one slot
// per child. Every child may follow any previous choice, so
// `previous_action` (the last choice in whatever form the caller keeps it,
// or null) does not narrow it. Throws ValueError for a selector without
// children.
NdArray compute_selector_action_mask(const Value& previous_action, size_t num_children);
NdArray compute_selector_action_mask(const Value& previous_action, const SkillSelector& selector);
// Any other skill kind has no children to choose from: ValueError.
NdArray compute_selector_action_mask(const Value& previous_action, const Skill& skill);

// Maps a policy output in [-1, 1] onto a space: each element of a float Box
// with both bounds finite is clipped to [-1, 1] and scaled to [low, high];
// elements with an infinite bound pass unclipped; integer Boxes and discrete
// spaces pass unchanged; Dict and Tuple spaces map part by part. A Box result
// is an array of the Box's shape and dtype. Throws ValueError when the action
// does not fit the space.
Value unsquash_action(const Value& action, const SpacePtr& action_space);

// True when every leaf of the space is Discrete, MultiDiscrete or MultiBinary
// (an empty Dict or Tuple counts as discrete).
bool has_only_discrete_subspaces(const Space& space);

// A sample with a leading batch dimension of one, and back (Space's members).
Value expand_dims_of_batch(const Space& space, const Value& sample);
Value unbatch_sample(const Space& space, const Value& sample);

// The value as an array (NumPy's np.array): numbers, nested lists and arrays,
// cast to `dtype` when given. Null stays null, so an absent mask stays "no
// mask". Throws ValueError on ragged or non-numeric input.
Value make_np_array(const Value& value, std::optional<DType> dtype = std::nullopt);

// A space from any description this system uses: a space (returned as is), its
// JSON form (a dict, or the JSON text), or its text form ("Discrete(3)",
// "Box(-1.0, 1.0, (4,), float32)"). Throws ValueError for anything else.
using zorvan_core::convert_to_zorvan_space;

}  // namespace zorvan_core::space_utils
