// Cart-pole dynamics (Barto, Sutton & Anderson 1983) with Euler integration.
//
// Header-only so that simulators, tests and benchmarks share one definition of
// the physics. A value type: not thread-safe, one instance per environment.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <random>

namespace balance {

struct CartpolePhysics {
  // Classic constants.
  static constexpr double gravity = 9.8;
  static constexpr double masscart = 1.0;
  static constexpr double masspole = 0.1;
  static constexpr double total_mass = masscart + masspole;
  static constexpr double length = 0.5;  // half the pole's length
  static constexpr double polemass_length = masspole * length;
  static constexpr double force_mag = 10.0;
  static constexpr double tau = 0.02;  // seconds between state updates
  static constexpr double x_threshold = 2.4;
  static constexpr double theta_threshold_radians = 12.0 * 2.0 * M_PI / 360.0;
  static constexpr double reset_bound = 0.05;

  double x = 0.0;
  double x_dot = 0.0;
  double theta = 0.0;
  double theta_dot = 0.0;

  // Uniform start state in [-0.05, 0.05] for each of the four variables.
  template <class Rng>
  void reset(Rng& rng) {
    std::uniform_real_distribution<double> u(-reset_bound, reset_bound);
    x = u(rng);
    x_dot = u(rng);
    theta = u(rng);
    theta_dot = u(rng);
  }

  void reset(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    reset(rng);
  }

  // One Euler step; action 1 pushes right, anything else pushes left.
  void step(int action) {
    const double force = action == 1 ? force_mag : -force_mag;
    const double costheta = std::cos(theta);
    const double sintheta = std::sin(theta);
    const double temp = (force + polemass_length * theta_dot * theta_dot * sintheta) / total_mass;
    const double thetaacc = (gravity * sintheta - costheta * temp) /
                            (length * (4.0 / 3.0 - masspole * costheta * costheta / total_mass));
    const double xacc = temp - polemass_length * thetaacc * costheta / total_mass;
    x += tau * x_dot;
    x_dot += tau * xacc;
    theta += tau * theta_dot;
    theta_dot += tau * thetaacc;
  }

  // True once the cart leaves the track or the pole tips past 12 degrees.
  bool failed() const {
    return x < -x_threshold || x > x_threshold || theta < -theta_threshold_radians ||
           theta > theta_threshold_radians;
  }

  std::array<double, 4> state() const { return {x, x_dot, theta, theta_dot}; }
};

}  // namespace balance
