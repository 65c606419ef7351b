// Example agents cut down to train in a fraction of a second (tiny
// networks, small batches, one or two cycles), trainer configurations on
// the built-in simulators, and a captured log for the trainer tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/test_support.h"
#include "trainer_fixtures.h"
#include "zorvan_cluster/actor_system.h"
#include "zorvan_core/agent.h"
#include "zorvan_core/json.h"
#include "zorvan_core/value.h"

namespace h12_test {

using zorvan_core::Dict;
using zorvan_core::Value;

inline Value read_json(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return zorvan_core::json_loads(text.str());
}

inline std::filesystem::path example(const std::string& relative) {
  return std::filesystem::path(zorvan_test::source_dir()) / "examples" / relative;
}

struct TinyTraining {
  int64_t batch = 64;
  int64_t cycles = 1;
  int64_t workers = 1;
  std::string checkpoint_root{};  // every node's location <root>/<name> when set
};

// The agent of `example_json` with every node's skill_config replaced by a
// tiny one.
inline zorvan_core::AgentPtr tiny_agent(const std::string& example_json, const TinyTraining& t = {}) {
  Value json = read_json(example(example_json));
  for (const char* section : {"skills", "skill_selectors", "skills_coordinated"}) {
    if (!json.contains(section)) continue;
    for (Value& node : json[section].items()) {
      if (node.contains("controller")) continue;
      node["skill_config"] = Value::dict(
          {{"resources", Value::dict({{"workers", t.workers}, {"sample_timeout_s", 30.0}})},
           {"learning", Value::dict({{"train_batch_size", t.batch}, {"training_cycles", t.cycles}})},
           {"model", Value::dict({{"fc_layers", Value::list({8})}})}});
      if (!t.checkpoint_root.empty())
        node["checkpoint_uri"] = (std::filesystem::path(t.checkpoint_root) / node.at("name").as_string()).string();
    }
  }
  auto agent = zorvan_core::Agent::from_json(json);
  agent->init();
  return agent;
}

// A trainer configuration on the built-in simulator `sim`.
inline Value inproc_config(const std::string& sim, const std::string& workdir = "") {
  Value config = Value::dict({{"target", Value::dict({{"protocol", "inproc"}, {"address", "inproc://" + sim}})}});
  if (!workdir.empty()) config["active_working_directory"] = workdir;
  return config;
}

}  // namespace h12_test
