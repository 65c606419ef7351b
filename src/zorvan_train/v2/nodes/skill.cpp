/*
 * Builds the runner that trains one skill of a serialized agent. make_skill_node loads the agent,
 * picks the skill, cuts the agent down to what that skill needs, finds endpoints for the remote
 * skills and hands the result to an EventKnackmill. The order matters: the cut needs the chosen
 * name, and endpoints are assigned for the cut agent, so remote skills outside it ask for none.
 * The helpers keep no state between calls, and where a value can come both from an argument and
 * from the settings, a non-empty argument wins.
 */
#include "zorvan_train/v2/nodes/skill.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <set>

#include "zorvan_core/errors.h"
#include "zorvan_core/json.h"
#include "zorvan_core/settings.h"
#include "zorvan_train/v2/fleetsizer.h"
#include "zorvan_train/v2/knackcell.h"

namespace zorvan_train::v2::nodes::skill {

using zorvan_core::Dict;
using zorvan_core::List;
using zorvan_core::ValueError;

namespace {

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  // A blank text has no first character to keep, and substr would throw on npos, so that case is
  // taken out first.
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The dict check comes first, so a value of any other kind simply has no keys.
bool has_key(const Value& map, const char* key) { return map.is_dict() && map.contains(key); }

}  // namespace

// Case and outer blanks do not matter: " Yes " is true. Everything outside the four words is
// false, including "on", "t" and an empty text; nothing is refused.
bool _to_bool(const std::string& value) {
  std::string s = trim(value);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s == "1" || s == "true" || s == "yes" || s == "y";
}

// An empty argument counts as not given and the setting is read. One of blanks only does count as
// given: it is trimmed to nothing and refused without a look at the setting.
AgentPtr _load_agent(const std::optional<std::string>& agent_json_serialized) {
  std::string payload = agent_json_serialized && !agent_json_serialized->empty()
                            ? *agent_json_serialized
                            : zorvan_core::settings::get_string("AGENT_JSON");
  payload = trim(payload);
  if (payload.empty()) throw ValueError("AGENT_JSON is required and must contain a serialized agent JSON object");
  Value parsed = zorvan_core::json_loads(payload);
  if (!parsed.is_dict()) throw ValueError("AGENT_JSON must be a JSON object");
  return zorvan_core::Agent::from_json(parsed);
}

// Does nothing for an agent already initialised, so it can be called on any agent. make_skill_node
// needs it twice, as the cut yields a new agent.
void _ensure_agent_initialized(const AgentPtr& agent) {
  if (!agent->is_initialized()) agent->init();
}

std::string _resolve_skill_to_train(const AgentPtr& agent, const std::optional<std::string>& skill_to_train) {
  std::string selected;
  if (skill_to_train && !skill_to_train->empty()) {
    selected = *skill_to_train;
  } else {
    selected = zorvan_core::settings::get_string("SKILL_TO_TRAIN");
  }
  selected = trim(selected);
  // A name that was asked for is returned without checking that the agent has it;
  // cut_agent_by_skill refuses an unknown one.
  if (!selected.empty()) return selected;
  // Without a name the agent's own order decides: [["grip", "lift"], ["stack"]] gives "grip". Each
  // source has its own try block, so one that throws or is empty only passes the choice on to the
  // next: the graph's first node, then the first skill name.
  try {
    auto order = agent->get_training_order();
    if (!order.empty() && !order.front().empty()) return order.front().front();
  } catch (const std::exception&) {
  }
  try {
    agent->build_graph();
    const auto& nodes = agent->graph().nodes();
    if (!nodes.empty()) return nodes.front();
  } catch (const std::exception&) {
  }
  try {
    auto names = agent->get_all_skills_names();
    if (!names.empty()) return names.front();
  } catch (const std::exception&) {
  }
  throw ValueError("Agent has no skills");
}

// Without a topic of its own the node reads the topic the perceptor writes to, so the two meet
// when only the perceptor's setting is given. A blank setting counts as unset.
std::string _resolve_input_topic() {
  const std::string explicit_topic = trim(zorvan_core::settings::get_string("ZORVAN_SKILL_INPUT_TOPIC"));
  if (!explicit_topic.empty()) return explicit_topic;
  return zorvan_core::settings::get_string("ZORVAN_PERCEPTOR_OUTPUT_TOPIC", "zorvan.perceptor.output");
}

AgentPtr cut_agent_by_skill(const AgentPtr& agent, const std::string& skill_name) {
  if (!agent->find_node(skill_name)) throw ValueError("Skill '" + skill_name + "' not found in agent");
  agent->build_graph();
  std::set<std::string> included{skill_name};
  // Walks the graph breadth first from the skill. A node is queued only when its insertion is new,
  // so a child shared by several parents is visited once and a cycle cannot keep the loop going.
  std::deque<std::string> queue{skill_name};
  while (!queue.empty()) {
    const std::string node = queue.front();
    queue.pop_front();
    for (const auto& child : agent->graph().successors(node))
      if (included.insert(child).second) queue.push_back(child);
  }
  // Repeats until a pass adds nothing, because one group can pull in a skill of a group already
  // passed. With groups {b, c} and {a, b} and only a included, the first pass adds b and the
  // second adds c. The set only grows, so the loop ends.
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& group : agent->skill_groups()) {
      std::vector<std::string> names;
      for (const auto& s : group.get_skills()) names.push_back(s->get_name());
      const bool touches = std::any_of(names.begin(), names.end(), [&](const auto& n) { return included.count(n); });
      if (!touches) continue;
      for (const auto& n : names)
        if (included.insert(n).second) changed = true;
    }
  }
  auto kept = [&](const Value& entry) { return included.count(entry.at("name").as_string()) > 0; };

  // The cut is made on the JSON form, which leaves the caller's agent with all its skills.
  Value data = agent->to_json();
  // Keeps the entries' order. A section that is missing or no list becomes an empty list, so the
  // key is there afterwards in any case.
  auto filter_section = [&](const char* key) {
    List out;
    if (data.get(key).is_sequence())
      for (const auto& entry : data.at(key).items())
        if (kept(entry)) out.push_back(entry);
    data[key] = Value(std::move(out));
  };
  filter_section("skills");
  filter_section("skills_coordinated");

  List selectors;
  if (data.get("skill_selectors").is_sequence()) {
    for (const auto& selector : data.at("skill_selectors").items()) {
      if (!kept(selector)) continue;
      // The trip through JSON text gives a value that shares nothing with `data`, so the children
      // can be rewritten in place through the const_casts below while `data` is still being
      // iterated.
      Value copy = zorvan_core::json_loads(zorvan_core::json_dumps_compact(selector));
      Value* cfg = copy.is_dict() ? const_cast<Value*>(copy.find("config")) : nullptr;
      if (cfg && cfg->truthy()) {
        Value* inner = const_cast<Value*>(cfg->find("config"));
        if (inner && inner->truthy()) {
          Value* children = const_cast<Value*>(inner->find("children"));
          if (children && children->is_list()) {
            List next;
            // A child may be a bare name or a map with a "name"; those kept are written back as
            // bare names. With a and b included, ["a", {"name": "b"}, "c"] becomes ["a", "b"].
            for (const auto& child : children->items()) {
              std::string name;
              if (child.is_string()) {
                name = child.as_string();
              } else if (child.is_dict() && child.get("name").is_string()) {
                name = child.at("name").as_string();
              }
              if (included.count(name)) next.emplace_back(name);
            }
            *children = Value(std::move(next));
          }
        }
      }
      selectors.push_back(std::move(copy));
    }
  }
  data["skill_selectors"] = Value(std::move(selectors));

  List groups;
  if (data.get("skill_groups").is_sequence()) {
    for (const auto& group : data.at("skill_groups").items()) {
      // A group of fewer than two members ties nothing together and is dropped.
      if (!group.is_list() || group.items().size() < 2) continue;
      const bool touches = std::any_of(group.items().begin(), group.items().end(), [&](const Value& m) {
        return m.is_dict() && m.get("name").is_string() && included.count(m.at("name").as_string());
      });
      // One included member is enough to keep the group whole, since the loop over the groups
      // above has already brought in the rest of its members.
      if (touches) groups.push_back(group);
    }
  }
  data["skill_groups"] = Value(std::move(groups));
  // A top skill cut away gives way to the cut agent's own.
  if (const Value* top = data.find("top_skill"); top && top->is_string() && !included.count(top->as_string()))
    data.as_dict().erase("top_skill");
  return zorvan_core::Agent::from_json(data);
}

Value _resolve_connection_urls(bool scale_via_cluster, const std::optional<std::string>& environment_name,
                               const std::optional<std::string>& environment_namespace, double discovery_timeout_s) {
  // Returns before any setting is read, so a run outside the cluster needs no environment name.
  if (!scale_via_cluster) return Value::dict();
  std::string name = environment_name && !environment_name->empty()
                         ? *environment_name
                         : zorvan_core::settings::get_string("ENVIRONMENT_NAME");
  // Stays empty when neither the argument nor the setting gives a namespace, and the Fleetsizer is
  // then handed none.
  std::optional<std::string> ns;
  if (environment_namespace && !environment_namespace->empty()) {
    ns = environment_namespace;
  } else if (auto env = zorvan_core::settings::get("NAMESPACE")) {
    ns = *env;
  }
  if (name.empty()) throw ValueError("scale_via_cluster=True requires ENVIRONMENT_NAME");
  Fleetsizer sizer(name, ns);
  return sizer.discover_connection_urls(discovery_timeout_s);
}

// The first of equal items stays in its place: b, a, b gives b, a. Endpoints are handed out in
// this order, so a sorted result would change which skill gets which.
std::vector<std::string> _dedupe_preserve_order(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& item : items)
    if (seen.insert(item).second) out.push_back(item);
  return out;
}

// Collects the texts of a nested value depth first: {"x": ["h1", "h2"], "y": {"z": "h3"}} gives
// h1, h2, h3. Map keys are not collected. Null, empty texts and numbers add nothing, so a missing
// key can be passed in as it is.
std::vector<std::string> _flatten_endpoints(const Value& value) {
  std::vector<std::string> out;
  if (!value.truthy()) return out;
  if (value.is_string()) return {value.as_string()};
  if (value.is_dict()) {
    for (const auto& [k, v] : value.as_dict()) {
      auto part = _flatten_endpoints(v);
      out.insert(out.end(), part.begin(), part.end());
    }
  } else if (value.is_sequence()) {
    for (const auto& item : value.items()) {
      auto part = _flatten_endpoints(item);
      out.insert(out.end(), part.begin(), part.end());
    }
  }
  return out;
}

std::pair<std::vector<std::string>, std::vector<std::string>> _collect_remote_skill_nodes(const AgentPtr& agent) {
  std::vector<std::string> names;
  try {
    agent->build_graph();
    names = agent->graph().nodes();
  } catch (const std::exception&) {
    // When the graph cannot be built, the plain list of skill names serves; only the order of the
    // names, and with it who gets which endpoint, may differ.
    names = agent->get_all_skills_names();
  }
  std::vector<std::string> teachers, controllers;
  for (const auto& name : names) {
    auto node = agent->find_node(name);
    // Local skills need no endpoint. A remote one that is no controller counts as a teacher.
    if (!node || !node->is_remote()) continue;
    (node->is_controller() ? controllers : teachers).push_back(name);
  }
  return {teachers, controllers};
}

Value _assign_by_name(const std::vector<std::string>& required_names, const Value& by_name_raw,
                      const std::vector<std::string>& pool, const std::string& label) {
  // Null or an empty value means no wishes and is let through; only a non-empty value of another
  // kind is an error.
  if (by_name_raw.truthy() && !by_name_raw.is_dict())
    throw ValueError(label + "_by_name must be an object when provided");
  Dict assigned;
  if (by_name_raw.is_dict()) {
    // Only names that need an endpoint are looked up, so extra entries are ignored. An empty or
    // non-text wish counts as none and is filled from the pool.
    for (const auto& name : required_names) {
      Value v = by_name_raw.get(name);
      if (v.is_string() && !v.as_string().empty()) assigned.set(name, v);
    }
  }
  // An endpoint already given by name must not be handed out again. For skills a and b with {a:
  // h1} and the pool h1, h2, only h2 is free, and b gets it.
  std::vector<std::string> free_pool;
  for (const auto& endpoint : pool) {
    bool taken = false;
    for (const auto& [k, v] : assigned)
      if (v.as_string() == endpoint) taken = true;
    if (!taken) free_pool.push_back(endpoint);
  }
  size_t next = 0;
  for (const auto& name : required_names) {
    if (assigned.contains(name)) continue;
    if (next >= free_pool.size()) break;
    assigned.set(name, Value(free_pool[next++]));
  }
  if (assigned.size() < required_names.size())
    throw ValueError("scale_via_cluster=True requires one " + label +
                     " endpoint per remote skill: needed=" + std::to_string(required_names.size()) +
                     " assigned=" + std::to_string(assigned.size()));
  // The by-name map can give two skills the same endpoint, which the pool step does not notice.
  // Pool endpoints are distinct only because the caller removes duplicates first.
  std::set<std::string> distinct;
  for (const auto& [k, v] : assigned)
    if (!distinct.insert(v.as_string()).second)
      throw ValueError("scale_via_cluster=True requires distinct " + label + " resources per remote skill");
  return Value(std::move(assigned));
}

Value _assign_cluster_skill_endpoints(const AgentPtr& agent, const Value& connection_urls, bool scale_via_cluster) {
  Value resolved = connection_urls.is_dict() ? connection_urls : Value::dict();
  if (!scale_via_cluster) return resolved;
  auto [teachers, controllers] = _collect_remote_skill_nodes(agent);
  auto assign_kind = [&](const std::vector<std::string>& names, const char* label, const char* list_key,
                         const char* resources_key, const char* single_key, const char* by_name_key) {
    // A kind without a single one of its keys is left alone, even when remote skills of it exist.
    // A key that is present but holds an empty list does count, and the assignment then fails for
    // want of endpoints.
    const bool hinted = has_key(resolved, single_key) || has_key(resolved, list_key) ||
                        has_key(resolved, resources_key) || has_key(resolved, by_name_key);
    std::vector<std::string> pool;
    // This order sets who is served first: the list, then the resources, then the single endpoint.
    // One named in several of them counts once after the duplicates are removed.
    for (const char* key : {list_key, resources_key, single_key}) {
      auto part = _flatten_endpoints(resolved.get(key));
      pool.insert(pool.end(), part.begin(), part.end());
    }
    pool = _dedupe_preserve_order(pool);
    if (names.empty() || !hinted) return;
    Value assigned = _assign_by_name(names, resolved.get(by_name_key), pool, label);
    // Taken before `assigned` is moved from. The single key ends up with the endpoint of the first
    // skill, whatever it held before.
    Value first = assigned.at(names.front());
    resolved[by_name_key] = std::move(assigned);
    resolved[single_key] = std::move(first);
  };
  // The two kinds are assigned independently; endpoints are kept distinct within a kind, not
  // between teachers and controllers.
  assign_kind(teachers, "remote_teacher", "remote_teachers", "remote_teacher_resources", "remote_teacher",
              "remote_teacher_by_name");
  assign_kind(controllers, "remote_controller", "remote_controllers", "remote_controller_resources",
              "remote_controller", "remote_controller_by_name");
  return resolved;
}

SkillNodeStreams SkillNodeStreams::from_environment() {
  namespace settings = zorvan_core::settings;
  SkillNodeStreams s;
  s.redis_url = settings::get_string("REDIS_URL", "redis://localhost:6379");
  s.input_topic = _resolve_input_topic();
  s.output_topic = settings::get_string("ZORVAN_SKILL_ACTIONS_TOPIC", "zorvan.skill.actions");
  // The suffix is added to a configured name too: "team" gives "team-skill", a group apart from
  // any that uses the setting as it stands.
  s.consumer_group = settings::get_string("ZORVAN_CONSUMER_GROUP", "zorvan-training-group") + "-skill";
  const std::string in_flight = settings::get_string("ZORVAN_MAX_IN_FLIGHT_MESSAGES", "256");
  // Any integer; the runner refuses one below 1 with its own message, and a
  // count beyond what an int holds reads as no practical limit.
  try {
    size_t used = 0;
    const long long n = std::stoll(trim(in_flight), &used);
    // stoll stops at the first character it cannot use, so "12abc" would pass as 12; comparing the
    // count of characters used with the trimmed length refuses it.
    if (used != trim(in_flight).size()) throw std::invalid_argument("not an integer");
    s.max_in_flight_messages = static_cast<int>(std::clamp<long long>(n, std::numeric_limits<int>::min(),
                                                                      std::numeric_limits<int>::max()));
  } catch (const std::out_of_range&) {
    // Reached only by a number too big even for long long, where no value is left to clamp; the
    // sign picks the end of the range. This handler has to stand before the general one, which
    // would refuse the number as no integer.
    s.max_in_flight_messages = in_flight.find('-') == std::string::npos ? std::numeric_limits<int>::max()
                                                                        : std::numeric_limits<int>::min();
  } catch (const std::exception&) {
    throw ValueError("ZORVAN_MAX_IN_FLIGHT_MESSAGES must be an integer, got '" + in_flight + "'");
  }
  const std::string maxlen = settings::get_string("ZORVAN_STREAM_MAXLEN", "0");
  try {
    size_t used = 0;
    const long long n = std::stoll(trim(maxlen), &used);
    if (used != trim(maxlen).size() || n < 0) throw std::invalid_argument("range");
    // Zero, the default, means no cap and leaves the option empty. Unlike the count above, a
    // number too large for long long is refused here, as every failure ends in the same handler.
    s.stream_maxlen = n > 0 ? std::optional<int64_t>(n) : std::nullopt;
  } catch (const std::exception&) {
    throw ValueError("ZORVAN_STREAM_MAXLEN must be a whole number of at least 0, got '" + maxlen + "'");
  }
  return s;
}

std::unique_ptr<zorvan_core::events::EventKnackmill> make_skill_node(const SkillNodeArgs& args,
                                                                     const SkillNodeStreams& streams) {
  AgentPtr agent = _load_agent(args.agent_json);
  _ensure_agent_initialized(agent);
  const std::string skill_name = _resolve_skill_to_train(agent, args.skill_to_train);
  AgentPtr sliced = cut_agent_by_skill(agent, skill_name);
  _ensure_agent_initialized(sliced);
  // Looked up again in the cut agent, so that the skill and the agent in the context belong
  // together; a node of the full agent would still be tied to the skills cut away.
  auto skill = sliced->find_node(skill_name);
  if (!skill) throw ValueError("Skill '" + skill_name + "' not found after agent slicing");
  Value urls = _resolve_connection_urls(args.scale_via_cluster, args.environment_name, args.environment_namespace,
                                        args.connection_discovery_timeout);
  urls = _assign_cluster_skill_endpoints(sliced, urls, args.scale_via_cluster);

  zorvan_core::events::EventKnackmillOptions options;
  options.context.agent = sliced;
  options.context.skill = skill;
  options.context.connection_urls = urls;
  options.context.scale_via_cluster = args.scale_via_cluster;
  // Captures nothing and builds the cell from the context it is passed, so it can be called long
  // after this function's locals are gone.
  options.knackcell_cls = [](const zorvan_core::KnackmillContext& ctx) {
    return std::make_unique<Knackcell>(ctx);
  };
  options.redis_url = streams.redis_url;
  options.input_topic = streams.input_topic;
  options.output_topic = streams.output_topic;
  options.consumer_group = streams.consumer_group;
  options.max_in_flight_messages = streams.max_in_flight_messages;
  options.stream_maxlen = streams.stream_maxlen;
  return std::make_unique<zorvan_core::events::EventKnackmill>(std::move(options));
}

}  // namespace zorvan_train::v2::nodes::skill
