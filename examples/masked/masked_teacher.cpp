/*
 * Judges the corridor walk from the position and goal readings and masks out one action, keeping
 * no state between calls.
 */
#include "masked/masked_teacher.h"

#include <cmath>

#include "balance/balance_teacher.h"
#include "masked/masked_sim.h"

namespace masked {

using zorvan_core::NdArray;
using zorvan_core::Value;

Value WalkTeacher::compute_action_mask(const Value&, const Value&) {
  std::vector<float> mask(3, 1.0f);
  mask[MaskedSim::kStay] = 0.0f;
  return Value(NdArray::from_vector(mask));
}

// Rounding makes this a comparison of whole cell numbers rather than of floating-point readings.
bool WalkTeacher::compute_success_criteria(const Value& obs, const Value&) {
  return std::lround(balance::sensor_scalar(obs, "position")) == std::lround(balance::sensor_scalar(obs, "goal"));
}

ZORVAN_REGISTER_TEACHER("corridor.WalkTeacher", WalkTeacher);

}  // namespace masked
