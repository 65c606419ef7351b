// The episode manager's module of the event path. This file holds its
// per-episode record, `Trailbook`: the record of networking/trailbook.h in
// its episode-manager variant —
//  - a half arriving again for a combined step replaces the stored one and
//    rebuilds the step (true only on the call that first combines it);
//  - combined steps carry no "sim_id" and no "_processed";
//  - every skill half is logged ("[Trailbook.add_skill_data] episode=…");
//  - a step without a mask is an error unless the action space gives one;
//  - rewards fall back from "teacher_reward" to "reward", end flags are the
//    manager's own keys, "truncateds" is all false, "action_logp" and
//    "vf_preds" columns come from the halves when every row has them;
//  - an episode without policy steps still converts (empty lists).
// Logger "zorvan_train.v2.rollhouse". Threads: as the base record (no lock;
// the manager serialises access under its episode lock).
#pragma once

#include <string>
#include <utility>

#include "zorvan_train/networking/trailbook.h"

namespace zorvan_train::v2 {

class Trailbook : public networking::Trailbook {
 public:
  explicit Trailbook(std::string episode_id)
      : networking::Trailbook(std::move(episode_id), networking::TrailbookVariant::rollhouse()) {}
};

}  // namespace zorvan_train::v2
