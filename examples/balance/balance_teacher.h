// Teacher of the balance task ("cartpole.BalanceTeacher"): reward 1 per
// step, success once the pole has stayed up for `success_steps` steps
// (env_init, default 500), termination when the pole falls or the cart
// leaves the track. Observes x, x_dot, theta and theta_dot.
//
// One instance per skill processor; not thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "zorvan_core/impl.h"

namespace balance {

inline constexpr double kThetaLimit = 12.0 * 2.0 * 3.14159265358979323846 / 360.0;
inline constexpr double kXLimit = 2.4;

// A sensor of the observation map as one number: the sensor may arrive as a
// number or as a one-element array. Throws KeyError / TypeError naming it.
double sensor_scalar(const zorvan_core::Value& obs, const std::string& name);
// True when the cart-pole described by `obs` has fallen or left the track.
bool has_fallen(const zorvan_core::Value& obs);

class BalanceTeacher : public zorvan_core::SkillTeacher {
 public:
  explicit BalanceTeacher(const zorvan_core::Value& env_init);

  void reset() override { steps_ = 0; }
  std::vector<std::string> filtered_sensor_space() override { return {"x", "x_dot", "theta", "theta_dot"}; }
  double compute_reward(const zorvan_core::Value& obs, const zorvan_core::Value& action, double sim_reward) override;
  bool compute_success_criteria(const zorvan_core::Value& obs, const zorvan_core::Value& action) override;
  bool compute_termination(const zorvan_core::Value& obs, const zorvan_core::Value& action) override;

  int64_t steps() const { return steps_; }

 private:
  int64_t success_steps_ = 500;
  int64_t steps_ = 0;
};

}  // namespace balance
