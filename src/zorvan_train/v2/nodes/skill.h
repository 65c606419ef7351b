// The skill node's start-up: settings from the command line and the
// environment, the agent cut to the one skill this node serves, and the
// endpoints of its remote teachers and controllers (discovered through the
// cluster when `scale_via_cluster` is on, then assigned one per remote
// skill). `zorvan skill` (apps/zorvan) runs these, then hosts a Knackcell
// in the stream-driven runner.
//
// Free functions; they run once on the node's main thread before anything
// else starts.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvan_core/agent.h"
#include "zorvan_core/events/event_knackmill.h"
#include "zorvan_core/value.h"

namespace zorvan_train::v2::nodes::skill {

using zorvan_core::AgentPtr;
using zorvan_core::Value;

// "1", "true", "yes", "y" (trimmed, any case) are true; everything else false.
bool _to_bool(const std::string& value);
// The agent from `agent_json_serialized` when non-empty, else $AGENT_JSON.
// Throws ValueError "AGENT_JSON is required and must contain a serialized
// agent JSON object" / "AGENT_JSON must be a JSON object", and the JSON
// reader's error for text that is no JSON.
AgentPtr _load_agent(const std::optional<std::string>& agent_json_serialized);
void _ensure_agent_initialized(const AgentPtr& agent);
// The named skill (option, then $SKILL_TO_TRAIN), else the first of the
// training order, the graph's nodes, the skill names. Throws "Agent has no
// skills".
std::string _resolve_skill_to_train(const AgentPtr& agent, const std::optional<std::string>& skill_to_train);
// $ZORVAN_SKILL_INPUT_TOPIC when not blank, else
// $ZORVAN_PERCEPTOR_OUTPUT_TOPIC ("zorvan.perceptor.output").
std::string _resolve_input_topic();

// The agent reduced to `skill_name`, its graph successors and every skill
// sharing a skill group with those. Not initialised. Throws ValueError
// "Skill '<name>' not found in agent".
AgentPtr cut_agent_by_skill(const AgentPtr& agent, const std::string& skill_name);

// Empty map without cluster scaling; else the endpoints discovered for the
// environment (ENVIRONMENT_NAME / NAMESPACE as fallbacks). Throws ValueError
// "scale_via_cluster=True requires ENVIRONMENT_NAME".
Value _resolve_connection_urls(bool scale_via_cluster, const std::optional<std::string>& environment_name,
                               const std::optional<std::string>& environment_namespace,
                               double discovery_timeout_s = 60.0);
std::vector<std::string> _dedupe_preserve_order(const std::vector<std::string>& items);
std::vector<std::string> _flatten_endpoints(const Value& value);
// (remote teacher names, remote controller names) in graph order.
std::pair<std::vector<std::string>, std::vector<std::string>> _collect_remote_skill_nodes(const AgentPtr& agent);
// Ordered name -> endpoint assignment (a Value dict). Throws ValueError
// with the count or distinctness message.
Value _assign_by_name(const std::vector<std::string>& required_names, const Value& by_name_raw,
                      const std::vector<std::string>& pool, const std::string& label);
// A new map; the argument is never changed.
Value _assign_cluster_skill_endpoints(const AgentPtr& agent, const Value& connection_urls, bool scale_via_cluster);

// The parsed command line of `zorvan skill`.
struct SkillNodeArgs {
  std::optional<std::string> agent_json;
  std::optional<std::string> skill_to_train;
  bool scale_via_cluster = false;
  std::optional<std::string> environment_name;
  std::optional<std::string> environment_namespace;
  double connection_discovery_timeout = 60.0;
};

// The stream settings, read once from the environment: REDIS_URL,
// ZORVAN_SKILL_INPUT_TOPIC / ZORVAN_PERCEPTOR_OUTPUT_TOPIC,
// ZORVAN_SKILL_ACTIONS_TOPIC, ZORVAN_CONSUMER_GROUP (+ "-skill") and
// ZORVAN_MAX_IN_FLIGHT_MESSAGES and ZORVAN_STREAM_MAXLEN (approximate
// length limit of the streams the node writes; unset or 0: none, the
// default, since the streams are shared with other writers).
// Throws ValueError naming a variable that is not a number.
struct SkillNodeStreams {
  std::string redis_url;
  std::string input_topic;
  std::string output_topic;
  std::string consumer_group;
  int max_in_flight_messages = 256;
  std::optional<int64_t> stream_maxlen;
  static SkillNodeStreams from_environment();
};

// The node's start-up up to a built (not yet initialised) runner: agent,
// skill, cut, endpoints, context, runner with a Knackcell factory.
std::unique_ptr<zorvan_core::events::EventKnackmill> make_skill_node(const SkillNodeArgs& args,
                                                                     const SkillNodeStreams& streams);

}  // namespace zorvan_train::v2::nodes::skill
