// gaugefile: reading benchmark data back. Turns the actions a benchmark file
// stores (array text such as "[0.5 1. ]", numbers, lists, maps per member)
// back into numbers and compares them; flattens actions and raw simulator
// observations; summarises whether a policy kept one action while its inputs
// changed; and rebuilds raw simulator observations from a step's teacher
// state by running the agent's sensor mappings backwards.
//
// Stored texts are data: a text is read as a Python literal by the mapping
// expression parser (bounded length and nesting) and its tree is inspected,
// never evaluated; sensor mapping texts likewise.
//
// Every function is pure: it keeps nothing, changes none of its inputs and
// may be called from any thread. Failures are zorvan_core errors named by
// kind (TypeError, ValueError, KeyError, IndexError, NotImplementedError).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zorvan_core/lambda_expr.h"
#include "zorvan_core/ndarray.h"
#include "zorvan_core/sensor.h"
#include "zorvan_core/spaces.h"
#include "zorvan_core/value.h"

namespace zorvan_train::evaluation {

// --- actions and observations

// Arrays become nested lists of plain numbers, tuples lists; everything else
// as it is.
zorvan_core::Value serialize_sim_obs_for_json(const zorvan_core::Value& obs);
// A stored action as numbers: null / bool / int unchanged, a float as a
// double, arrays and lists as float32 arrays, maps per key, a text read as a
// literal, as bracketed array text or as one number, else returned as it is.
zorvan_core::Value parse_benchmark_json_action(const zorvan_core::Value& value);
// Whether two actions (stored or parsed) agree within |a - b| <= atol +
// rtol * |b|, element by element (NaN never, equal infinities always); maps
// key by key.
bool actions_close_benchmark(const zorvan_core::Value& a, const zorvan_core::Value& b, double rtol = 1e-5,
                             double atol = 1e-8);
// A parsed action flattened to float64 (maps in ascending key order).
zorvan_core::NdArray action_to_flat_float_vector(const zorvan_core::Value& action);
// A raw observation flattened to float64 (maps in ascending key order,
// tuples item after item).
zorvan_core::NdArray sim_sensors_to_flat_float_vector(const zorvan_core::Value& sim_sensors);

// {"steps", then "message" | "error" | "action_dim", "obs_dim",
//  "max_action_drift_from_step0", "max_obs_drift_from_step0",
//  "actions_constant_across_steps", "observations_vary_across_steps",
//  "same_action_despite_varying_inputs", "action_atol", "obs_atol"}.
zorvan_core::Value summarize_constant_policy_episode(const std::vector<zorvan_core::NdArray>& sim_vectors,
                                                     const std::vector<zorvan_core::NdArray>& action_vectors,
                                                     double action_atol = 1e-4, double obs_atol = 1e-6);

// --- sensor mappings run backwards

// The sensor's value in a teacher state, also under its "observation" map.
// KeyError "Sensor 'x' not found under state keys ['a', 'b']".
zorvan_core::Value _lookup_benchmark_state(const zorvan_core::Value& state, const std::string& sensor_name);
// The one subscript key a mapping applies to its parameter: an int, a text
// or a tuple of ints.
zorvan_core::Value _parse_single_subscript_from_lambda(const std::string& lambda_str);
zorvan_core::Value _ast_slice_to_index_key(const zorvan_core::ExprNode& slice_node);
// The row-major flat position a key designates in a Box of `shape`.
int64_t _flat_index(const zorvan_core::Value& key, const zorvan_core::Shape& shape);

// The raw observation whose sensors gave `state`: every mapped sensor's value
// written back at the position its mapping reads, defaults of the space
// elsewhere, through the space's coerce_sample. Box, Dict and Tuple spaces.
zorvan_core::Value reconstruct_raw_sim_from_benchmark_state(const zorvan_core::Value& state,
                                                            const std::vector<zorvan_core::SensorPtr>& agent_sensors,
                                                            const zorvan_core::SpacePtr& sim_sensor_space);

// A stored benchmark step as simulator sensors: its "sim_obs", a raw "state"
// list, a "state" map with numbered keys (its values in the keys' numeric
// order, one after another: {"10": 1, "2": 2, "0": [3]} gives [3, 2, 1]),
// or the inversion of the agent's sensor mappings.
zorvan_core::Value coerce_benchmark_step_to_sim_sensors(
    const zorvan_core::Value& step, const zorvan_core::SpacePtr& sim_sensor_space,
    const std::optional<std::vector<zorvan_core::SensorPtr>>& agent_sensors = std::nullopt);

}  // namespace zorvan_train::evaluation
