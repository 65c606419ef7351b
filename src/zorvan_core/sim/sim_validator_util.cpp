/*
 * Drives a simulator client through its space queries and a few short episodes, and turns whatever
 * goes wrong into lines of text. Both spaces must be obtained first, since the later readings are
 * checked against them; without either one the check ends early. Each episode then resets and
 * steps with sampled actions. Exceptions are caught stage by stage, so a failure does not lose the
 * issues found before it.
 */
#include "zorvan_core/sim/sim_validator_util.h"

#include <cmath>

#include "zorvan_core/logging.h"
#include "zorvan_core/pyfmt.h"

namespace zorvan_core::sim {
namespace {

Logger logger() {
  static Logger l = get_logger("zorvan_core.sim.sim_validator_util");
  return l;
}

// Out-of-bounds readings may legitimately end an episode; a reading whose
// structure does not fit (missing keys, wrong shapes) never may.
bool fits_structure(const Space& space, const Value& sample) {
  // A sample that the space does not contain still passes if it can be converted and flattened; an
  // Error from that attempt is what marks a misfit.
  if (space.contains(sample)) return true;
  try {
    (void)space.flatten_sample(space.convert_sample(sample));
    return true;
  } catch (const Error&) {
    return false;
  }
}

std::string short_repr(const Value& v) {
  std::string text = py_repr(v);
  if (text.size() > 200) text = text.substr(0, 200) + "...";
  return text;
}

}  // namespace

std::pair<bool, std::vector<std::string>> _validate_by_client(SimClient& client, const SimValidationOptions& options) {
  std::vector<std::string> issues;
  SpacePtr sensors, actions;
  try {
    sensors = client.sensor_space_info();
    if (!sensors) issues.push_back("sensor space: the simulator reports none");
  } catch (const std::exception& e) {
    issues.push_back(std::string("sensor space: ") + e.what());
  }
  try {
    actions = client.action_space_info();
    if (!actions) issues.push_back("action space: the simulator reports none");
  } catch (const std::exception& e) {
    issues.push_back(std::string("action space: ") + e.what());
  }
  if (!sensors || !actions) return {false, issues};
  try {
    // Asks for both spaces a second time; the episodes below go on using the first answers.
    if (!(*client.sensor_space_info() == *sensors)) issues.push_back("sensor space: changes between two requests");
    if (!(*client.action_space_info() == *actions)) issues.push_back("action space: changes between two requests");
  } catch (const std::exception& e) {
    issues.push_back(std::string("spaces: ") + e.what());
  }

  for (int episode = 1; episode <= options.episodes; ++episode) {
    const std::string where = "episode " + std::to_string(episode) + ", ";
    try {
      ResetResult r = client.reset();
      // Stricter than the step check: the first reading must be contained in the space, with no
      // second chance through fits_structure.
      if (!sensors->contains(r.sensors))
        issues.push_back(where + "reset: sensors do not fit the sensor space " + sensors->to_string() + ": " +
                         short_repr(r.sensors));
      if (!r.info.is_dict()) issues.push_back(where + "reset: info is no dict");
    } catch (const std::exception& e) {
      issues.push_back(where + "reset: " + e.what());
      // A failed reset ends the whole check, as there is no episode to step. A failed step ends
      // only its own episode, and the next one begins with a new reset.
      break;
    }
    for (int step = 1; step <= options.max_steps_per_episode; ++step) {
      const std::string at = where + "step " + std::to_string(step) + ": ";
      try {
        Value action = client.action_space_sample();
        StepResult r = client.step(action);
        if (!fits_structure(*sensors, r.sensors))
          issues.push_back(at + "sensors do not fit the sensor space " + sensors->to_string() + ": " +
                           short_repr(r.sensors));
        if (!std::isfinite(r.reward)) issues.push_back(at + "reward is not a finite number");
        if (!r.info.is_dict()) issues.push_back(at + "info is no dict");
        if (r.terminated || r.truncated) break;
      } catch (const std::exception& e) {
        issues.push_back(at + e.what());
        break;
      }
    }
  }
  return {issues.empty(), issues};
}

void print_issues(const std::vector<std::string>& issues) {
  logger()->error("Simulator structure issues ({}):", issues.size());
  for (const auto& issue : issues) logger()->error("  - {}", issue);
}

}  // namespace zorvan_core::sim
