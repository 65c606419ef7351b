// The legacy episode manager's episode record: the simulator half and the
// skill half of every step of one episode, joined into a combined step once
// both are there, plus the helpers that read steps (result views, the
// (episode id, step number) pair of a message, rewards as floats).
//
// A record has no lock of its own: the manager touches it from its loop
// thread and guards the episode map (and completion marks) with its
// episode lock. Records are shared as `TrailbookPtr` so that a record the
// cleanup thread drops stays valid for a handler still using it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvan_core/value.h"

namespace zorvan_train::networking::rollshed {

// Seconds since the Unix epoch (wall clock).
double now_seconds();

// A half's result view: its "result" entry when that is truthy, otherwise
// the half itself. A non-dict half reads as an empty dict.
const zorvan_core::Value& result_view(const zorvan_core::Value& half);
// The entry `key` of a combined step as a half (an empty dict when absent).
const zorvan_core::Value& half_of(const zorvan_core::Value& step, const char* key);

// (episode id, step number) of a message or step. The candidates are the
// payload and its dict entries "sim_data", "skill_data", "result" and
// "episode_step"; the first non-null "episode_id" (must be text) and the
// first non-null "step_number" (else a non-dict "episode_step"; a number,
// truncated) win. Null or an empty dict gives (none, none). TypeError for a
// payload that is no dict, a non-text id or a non-numeric step number.
std::pair<std::optional<std::string>, std::optional<int64_t>> _extract_episode_tickcard(
    const zorvan_core::Value& payload);

// The episode as single-agent lists, one entry per kept step.
struct SingleAgentEpisode {
  std::string id_;
  std::vector<zorvan_core::Value> observations, actions, infos;
  std::vector<double> rewards;
  bool terminated = false;
  bool truncated = false;
};

class Trailbook {
 public:
  explicit Trailbook(std::string episode_id);

  // Store one half of a step (replacing an earlier one), touch
  // last_updated and recombine: true when both halves are now present.
  // TypeError naming "data" for a half that is no dict.
  bool add_sim_data(int64_t step_number, const zorvan_core::Value& data);
  bool add_skill_data(int64_t step_number, const zorvan_core::Value& data);
  bool _update_combined_step(int64_t step_number);

  std::vector<zorvan_core::Value> get_complete_steps() const;
  int64_t get_step_count() const { return static_cast<int64_t>(steps.size()); }
  void mark_complete();

  // Any reward value to a float: null 0.0, a dict the sum of its values
  // (recursively), numbers and bools as floats, text that spells a number
  // that number, anything else 0.0.
  static double _reward_to_float(const zorvan_core::Value& reward);

  // The episode's steps as single-agent lists; none without steps, when no
  // step carries an action, or on a conversion failure (logged).
  std::optional<SingleAgentEpisode> to_single_agent_episode() const;

  std::string episode_id;
  // Step number -> combined step / simulator half / skill half, ascending.
  std::map<int64_t, zorvan_core::Value> steps, sim_data, skill_data;
  double created_at;
  double last_updated;
  bool is_complete = false;
};
using TrailbookPtr = std::shared_ptr<Trailbook>;

}  // namespace zorvan_train::networking::rollshed
