// The event path's own nodes as the episode-manager tests start them: stream
// simulator nodes serving the in-process balance simulator, and the built
// `zorvan skill` node as a child process on a test's streams, with its
// output in a log file. Each object is owned by the test's thread; the
// simulator nodes run their own loop threads, stopped by their destructors,
// and the skill node is stopped by its pid.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "zorvan_core/agent.h"
#include "zorvan_core/value.h"
#include "zorvan_train/v2/nodes/sim.h"

namespace zorvan_test {

// A stream simulator node of the balance simulator, reading `input_topic`
// and answering on `info_topic`; `seed` goes into its env_init when set.
inline zorvan_train::v2::nodes::sim::SimNodeOptions balance_sim_options(const std::string& redis_url,
                                                                       const std::string& sim_id,
                                                                       const std::string& input_topic,
                                                                       const std::string& info_topic,
                                                                       std::optional<int64_t> seed = std::nullopt) {
  zorvan_train::v2::nodes::sim::SimNodeOptions o;
  o.sim_id = sim_id;
  o.sim_address = "inproc://balance";
  if (seed) o.env_init = zorvan_core::Value::dict({{"seed", *seed}});
  o.redis_url = redis_url;
  o.sim_input_topic = input_topic;
  o.sim_info_topic = info_topic;
  o.block = std::chrono::milliseconds(20);
  return o;
}

// One started simulator node per id, seeded 1, 2, … in order.
inline std::vector<std::unique_ptr<zorvan_train::v2::nodes::sim::SimStreamNode>> start_balance_sims(
    const std::string& redis_url, const std::vector<std::string>& sim_ids, const std::string& input_topic,
    const std::string& info_topic) {
  std::vector<std::unique_ptr<zorvan_train::v2::nodes::sim::SimStreamNode>> sims;
  int64_t seed = 1;
  for (const auto& id : sim_ids) {
    sims.push_back(std::make_unique<zorvan_train::v2::nodes::sim::SimStreamNode>(
        balance_sim_options(redis_url, id, input_topic, info_topic, seed++)));
    sims.back()->start();
  }
  return sims;
}

// The streams a skill node reads and writes.
struct SkillNodeTopics {
  std::string input;         // step requests and control messages
  std::string actions;       // its answers
  std::string model_update;  // policies to load
};

// `zorvan skill` training "balance" of `agent`, with checkpoints under
// `checkpoint_root` and its output appended to `log`. Settings that could
// reach it from the test's own environment are removed.
inline std::unique_ptr<ChildProcess> start_skill_node(const zorvan_core::Agent& agent, const std::string& redis_url,
                                                      const SkillNodeTopics& topics,
                                                      const std::filesystem::path& checkpoint_root,
                                                      const std::filesystem::path& log) {
  ChildOptions options;
  options.log_file = log;
  options.env = {{"REDIS_URL", redis_url},
                 {"ZORVAN_SKILL_INPUT_TOPIC", topics.input},
                 {"ZORVAN_SKILL_ACTIONS_TOPIC", topics.actions},
                 {"ZORVAN_MODEL_UPDATE_TOPIC", topics.model_update},
                 {"ZORVAN_CHECKPOINT_ROOT", checkpoint_root.string()},
                 {"ZORVAN_LOG_LEVEL", "info"}};
  options.unset_env = {"AGENT_JSON", "SKILL_TO_TRAIN", "ZORVAN_SCALE_VIA_CLUSTER", "KUBECONFIG"};
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{zorvan_binary(), "skill", "--agent-json", agent.to_json_text(0), "--skill-to-train",
                               "balance"},
      options);
}

}  // namespace zorvan_test
