// A single-agent episode as the event path hands one over whole: the
// per-step observations, actions, rewards and infos of one episode (one
// entry per policy step, no final observation) and its end flags. Plain
// data with value semantics; not thread-safe for concurrent mutation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zorvan_core/value.h"

namespace zorvan_rl {

struct SingleAgentEpisode {
  std::string id_;
  std::vector<zorvan_core::Value> observations;  // lists of floats
  std::vector<zorvan_core::Value> actions;
  std::vector<double> rewards;
  std::vector<zorvan_core::Value> infos;
  bool is_terminated = false;
  bool is_truncated = false;

  int64_t len() const { return static_cast<int64_t>(actions.size()); }
  double get_return() const {
    double sum = 0.0;
    for (double r : rewards) sum += r;
    return sum;
  }
};

}  // namespace zorvan_rl
