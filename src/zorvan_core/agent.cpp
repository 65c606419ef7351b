/*
 * Reads an agent description from JSON, checks it as a whole, and keeps its parts consistent while
 * they are used, changed and written back. Nodes live in three lists (plain skills, selectors,
 * coordinated nodes) and refer to each other by name: references_of yields those names and
 * find_node resolves them, and the cycle check, graph, top skill and training order build on the
 * two. Coordinated nodes are also linked to their member objects, which link_node does again after
 * cloning. Adding a skill or group clears initialized_, and init then has to run again to check
 * implementations and training order.
 */
#include "zorvan_core/agent.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "zorvan_core/json.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/record.h"
#include "zorvan_core/settings.h"
#include "zorvan_core/utf8.h"

namespace zorvan_core {

namespace {

bool contains_name(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string join(const std::vector<std::string>& names, const char* sep = ", ") {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += sep;
    out += names[i];
  }
  return out;
}

// Rethrows an error of the Error family with a prefix, keeping its class.
[[noreturn]] void rethrow_with(const std::string& prefix) {
  try {
    // Needs an exception in flight, so it may be called only from inside a catch block. An error
    // that is none of the three classes below leaves unchanged, without the prefix.
    throw;
  } catch (const KeyError& e) {
    throw KeyError(prefix + e.what());
  } catch (const TypeError& e) {
    throw TypeError(prefix + e.what());
  } catch (const ValueError& e) {
    throw ValueError(prefix + e.what());
  }
}

// Reads a list whose entries each parse with `parse`, absorbing the entries'
// problems under their index.
template <typename T, typename F>
bool read_list(const Value& v, const FieldContext& ctx, std::vector<T>& out, F parse) {
  if (!v.is_sequence()) {
    ctx.fail("Input should be a valid list");
    return false;
  }
  bool ok = true;
  for (size_t i = 0; i < v.items().size(); ++i) {
    // One bad entry does not end the loop, so the problems of all entries are reported together. A
    // failed entry adds nothing to `out`. Only ValidationError is absorbed; other exceptions pass
    // through.
    try {
      out.push_back(parse(v.items()[i]));
    } catch (const ValidationError& e) {
      ctx.child(i).absorb(e);
      ok = false;
    }
  }
  return ok;
}

// The name of a skill-group member: a {"name": ...} map (a bare name is
// accepted too).
std::optional<std::string> member_name(const Value& v) {
  if (v.is_string()) return v.as_string();
  if (v.is_dict()) {
    const Value* name = v.find("name");
    // A map with any key besides "name" is refused rather than having the extra key ignored.
    if (name && name->is_string() && v.as_dict().size() == 1) return name->as_string();
  }
  return std::nullopt;
}

// The node names each node refers to (children, members, population skills).
std::vector<std::string> references_of(const Skill& node) {
  // Selector children and set members are returned as they are listed, while a population's skills
  // are returned once each, even if several entries use the same skill. A plain skill refers to
  // nothing and gives an empty list.
  if (auto sel = dynamic_cast<const SkillSelector*>(&node)) return sel->get_children();
  if (auto set = dynamic_cast<const SkillCoordinatedSet*>(&node)) return set->get_skill_names();
  std::vector<std::string> out;
  if (auto pop = dynamic_cast<const SkillCoordinatedPopulation*>(&node))
    for (const auto& p : pop->get_skills())
      if (!contains_name(out, p.get_skill_name())) out.push_back(p.get_skill_name());
  return out;
}

}  // namespace

// ---------------------------------------------------------------- SkillGroup / SkillGraph

SkillGroup::SkillGroup(SkillPtr first, SkillPtr second) : first_(std::move(first)), second_(std::move(second)) {
  // Tests the members and not the parameters, which the initializer list has already moved from.
  if (!first_ || !second_) throw ValueError("A skill group needs two skills");
}

// The position found here is valid for nodes_, successors_ and predecessors_ alike, as build_graph
// gives the three the same length and order.
size_t SkillGraph::index_of(const std::string& name) const {
  auto it = std::find(nodes_.begin(), nodes_.end(), name);
  if (it == nodes_.end()) throw KeyError("Skill '" + name + "' is not a node of the skill graph");
  return static_cast<size_t>(it - nodes_.begin());
}

const std::vector<std::string>& SkillGraph::successors(const std::string& name) const {
  return successors_[index_of(name)];
}

const std::vector<std::string>& SkillGraph::predecessors(const std::string& name) const {
  return predecessors_[index_of(name)];
}

// ---------------------------------------------------------------- reading

Agent::Agent(std::optional<std::string> id) : id_(std::move(id)) {}

namespace {

// The place of the first key or text in `value` that is not valid UTF-8
// ("sensors.3.name"), or nullopt when all are.
std::optional<std::string> invalid_utf8_at(const Value& value, const std::string& where) {
  // Joins path parts with dots and leaves out the leading dot at the top level: "" with "sensors"
  // gives "sensors", then "sensors" with "3" gives "sensors.3".
  const auto inside = [&where](const std::string& part) { return where.empty() ? part : where + "." + part; };
  if (value.is_string()) {
    if (!is_valid_utf8(value.as_string())) return where.empty() ? std::string("(the whole value)") : where;
  } else if (value.is_dict()) {
    for (const auto& [key, item] : value.as_dict()) {
      // The bad key is not put into the path, as the error text would then carry the invalid bytes
      // itself; only the place of its parent is named.
      if (!is_valid_utf8(key)) return inside("(a key)");
      if (auto found = invalid_utf8_at(item, inside(key))) return found;
    }
  } else if (value.is_sequence()) {
    size_t i = 0;
    for (const auto& item : value.items())
      if (auto found = invalid_utf8_at(item, inside(std::to_string(i++)))) return found;
  }
  return std::nullopt;
}

}  // namespace

// Works in phases: read each section, check names, check references, look for cycles, finish the
// reader, link the members. Problems are gathered in the reader, so that one pass can report many
// of them, and each phase that follows names relies on the ones before it.
AgentPtr Agent::from_json(const Value& value) {
  // Names and texts of an agent travel on as JSON (to peers, files and the
  // job server), which must be UTF-8.
  if (auto where = invalid_utf8_at(value, ""))
    throw ValueError("Agent JSON is not valid UTF-8: the text at " + *where + " holds bytes that are no UTF-8");
  RecordReader r(value, "Agent", ExtraPolicy::Forbid);
  auto agent = std::make_shared<Agent>();
  r.custom("id", [&](const Value& v, const FieldContext& ctx) {
    // A null id is accepted and leaves id_ without a value, which is how to_json writes an agent
    // that has none.
    if (v.is_null()) return true;
    if (!v.is_string()) {
      ctx.fail("Input should be a valid string or null");
      return false;
    }
    agent->id_ = v.as_string();
    return true;
  });
  r.optional("description", agent->description_);
  r.optional("top_skill", agent->top_skill_);
  r.custom("sensors", [&](const Value& v, const FieldContext& ctx) {
    return read_list(v, ctx, agent->sensors_, [](const Value& e) { return Sensor::from_json(e); });
  });
  r.custom("perceptors", [&](const Value& v, const FieldContext& ctx) {
    return read_list(v, ctx, agent->perceptors_, [](const Value& e) { return PerceptorNode::from_json(e); });
  });
  // Turns false once any of the three node sections has a bad entry. The `&=` below does not
  // short-circuit, so later sections are still read and their problems reported.
  bool nodes_ok = true;
  r.custom("skills", [&](const Value& v, const FieldContext& ctx) {
    nodes_ok &= read_list(v, ctx, agent->skills_, [](const Value& e) { return Skill::from_json(e); });
    return true;
  });
  r.custom("skill_selectors", [&](const Value& v, const FieldContext& ctx) {
    nodes_ok &= read_list(v, ctx, agent->selectors_, [](const Value& e) -> SkillPtr { return SkillSelector::from_json(e); });
    return true;
  });
  r.custom("skills_coordinated", [&](const Value& v, const FieldContext& ctx) {
    nodes_ok &= read_list(v, ctx, agent->coordinated_,
                          [](const Value& e) { return SkillCoordinatedSet::coordinated_from_json(e); });
    return true;
  });
  // Only fetched here; the members can be checked only when the names of all nodes are known.
  const Value* groups = r.take("skill_groups");
  if (groups && !groups->is_sequence()) r.fail("skill_groups", "Input should be a valid list");
  r.optional("dependencies", agent->dependencies_);

  // Names: unique across the node sections, sensors and perceptors each.
  std::map<std::string, std::string> node_loc;
  // node_loc, filled from these sections, maps each node name to its place, such as "skills.0".
  // The reference checks below use both the key (does the node exist) and the place (which section
  // it is in).
  const std::pair<const char*, const std::vector<SkillPtr>*> sections[] = {
      {"skills", &agent->skills_}, {"skill_selectors", &agent->selectors_}, {"skills_coordinated", &agent->coordinated_}};
  for (const auto& [section, nodes] : sections) {
    for (size_t i = 0; i < nodes->size(); ++i) {
      const std::string& name = (*nodes)[i]->get_name();
      std::string loc = std::string(section) + "." + std::to_string(i);
      // emplace keeps the first place on a duplicate. If skills.0 and skill_selectors.1 are both
      // named "a", the problem is reported at skill_selectors.1.name and its text points back to
      // skills.0.
      auto [it, fresh] = node_loc.emplace(name, loc);
      if (!fresh) r.context(section).child(i).child("name").fail("skill name '" + name + "' is already used by " + it->second);
    }
  }
  std::set<std::string> names_seen;
  for (size_t i = 0; i < agent->sensors_.size(); ++i)
    if (!names_seen.insert(agent->sensors_[i]->name()).second)
      r.context("sensors").child(i).child("name").fail("sensor name '" + agent->sensors_[i]->name() + "' is used twice");
  // Cleared between the two lists, so a sensor and a perceptor may share a name.
  names_seen.clear();
  for (size_t i = 0; i < agent->perceptors_.size(); ++i)
    if (!names_seen.insert(agent->perceptors_[i]->get_name()).second)
      r.context("perceptors").child(i).child("name").fail("perceptor name '" + agent->perceptors_[i]->get_name() +
                                                          "' is used twice");

  // Skipped when a node failed to parse: its name would be absent from node_loc, and each correct
  // reference to it would be reported as unknown.
  if (nodes_ok) {
    // References between nodes.
    for (size_t i = 0; i < agent->selectors_.size(); ++i) {
      // The static_cast holds because selectors_ is filled only by SkillSelector::from_json here
      // and by add_skill after a successful cast.
      const auto& sel = static_cast<const SkillSelector&>(*agent->selectors_[i]);
      FieldContext ctx = r.context("skill_selectors").child(i).child("config").child("config").child("children");
      for (size_t c = 0; c < sel.get_children().size(); ++c) {
        // A child may be any node, including another selector or a coordinated node. The direct
        // self-reference is caught here to name the exact child; longer loops are left to the
        // cycle check.
        const std::string& child = sel.get_children()[c];
        if (!node_loc.count(child)) ctx.child(c).fail("unknown skill '" + child + "'");
        else if (child == sel.get_name()) ctx.child(c).fail("a selector cannot be its own child");
      }
    }
    std::map<std::string, std::string> member_of;
    for (size_t i = 0; i < agent->coordinated_.size(); ++i) {
      const SkillPtr& node = agent->coordinated_[i];
      FieldContext base = r.context("skills_coordinated").child(i);
      // A member must exist, must come from the "skills" section and may belong to one coordinated
      // node only. The dot in the prefix "skills." matters: "skills_coordinated.0" does not start
      // with it. Naming a skill again inside the same node passes this check, so two populations
      // of one node can use the same skill.
      auto check_member = [&](const std::string& member, const FieldContext& ctx) {
        auto it = node_loc.find(member);
        if (it == node_loc.end()) {
          ctx.fail("unknown skill '" + member + "'");
        } else if (it->second.rfind("skills.", 0) != 0) {
          ctx.fail("member '" + member + "' must be an entry of \"skills\"");
        } else if (auto [m, fresh] = member_of.emplace(member, node->get_name()); !fresh && m->second != node->get_name()) {
          ctx.fail("skill '" + member + "' is already a member of '" + m->second + "'");
        }
      };
      if (auto set = std::dynamic_pointer_cast<SkillCoordinatedSet>(node)) {
        for (size_t m = 0; m < set->get_skill_names().size(); ++m)
          check_member(set->get_skill_names()[m], base.child("skills").child(m));
      } else if (auto pop = std::dynamic_pointer_cast<SkillCoordinatedPopulation>(node)) {
        for (size_t p = 0; p < pop->get_skills().size(); ++p)
          check_member(pop->get_skills()[p].get_skill_name(), base.child("populations").child(p).child("skill"));
      }
    }
    if (groups && groups->is_sequence()) {
      for (size_t g = 0; g < groups->items().size(); ++g) {
        const Value& group = groups->items()[g];
        FieldContext ctx = r.context("skill_groups").child(g);
        if (!group.is_sequence() || group.items().size() != 2) {
          ctx.fail("a skill group is a list of exactly two members, [first, second]");
          continue;
        }
        // Holds only the names that resolved, so a size of 2 below means that both members are
        // known and find_node cannot return null for the SkillGroup constructor to reject.
        std::vector<std::string> members;
        for (size_t m = 0; m < 2; ++m) {
          auto name = member_name(group.items()[m]);
          if (!name) ctx.child(m).fail("a member is written {\"name\": \"skill\"}");
          else if (!node_loc.count(*name)) ctx.child(m).child("name").fail("unknown skill '" + *name + "'");
          else members.push_back(*name);
        }
        if (members.size() == 2 && members[0] == members[1])
          ctx.fail("a skill group pairs two different skills");
        if (members.size() == 2 && members[0] != members[1] && r.ok())
          agent->groups_.emplace_back(agent->find_node(members[0]), agent->find_node(members[1]));
      }
    }
    // A top skill that names no node is a typo, not a choice: packaging,
    // benchmarks and evaluation would quietly play another skill.
    if (agent->top_skill_ && !node_loc.count(*agent->top_skill_))
      r.context("top_skill").fail("unknown skill '" + *agent->top_skill_ + "'");

    // Child and member edges must not form a cycle.
    if (r.ok()) {
      // Depth-first search with three states, where 0 (not in the map yet) means unvisited.
      // Meeting a node in state 1 means it is still on the current path, so the path has closed on
      // itself. It runs only while no problem is recorded, because visit dereferences the result
      // of find_node.
      std::map<std::string, int> state;  // 1 visiting, 2 done
      std::vector<std::string> path;
      std::function<bool(const std::string&)> visit = [&](const std::string& name) {
        // The reference stays valid during the recursion, since inserting into a std::map does not
        // move its elements.
        int& s = state[name];
        if (s == 2) return false;
        if (s == 1) {
          // The repeated name is appended so that the caller finds both ends of the cycle in path.
          path.push_back(name);
          return true;
        }
        s = 1;
        path.push_back(name);
        for (const auto& next : references_of(*agent->find_node(name)))
          if (visit(next)) return true;
        // Leaves the path on the way back, so that path holds just the chain from the start node
        // to the current one.
        path.pop_back();
        state[name] = 2;
        return false;
      };
      // Each node serves as a start, as the nodes need not be connected; those already in state 2
      // return at once.
      for (const auto& node : agent->get_all_skills()) {
        if (visit(node->get_name())) {
          // Cuts off the way into the cycle: the path a, b, c, b is reported as "b -> c -> b",
          // without a.
          auto start = std::find(path.begin(), path.end(), path.back());
          r.fail("", "the skills refer to each other in a cycle: " +
                         join(std::vector<std::string>(start, path.end()), " -> "));
          break;
        }
      }
    }
  }
  r.finish();
  // Linking waits until the problems have been reported, because link_node resolves names with
  // get_node_by_name, which throws a KeyError without the place in the JSON.
  for (const auto& node : agent->coordinated_) agent->link_node(node);
  return agent;
}

AgentPtr Agent::from_json_text(std::string_view text) {
  Value value;
  try {
    value = json_loads(text);
  } catch (const ValueError& e) {
    throw ValueError(std::string("Agent JSON is malformed: ") + e.what());
  }
  // Called outside the try block, so an error about the content is not labelled as malformed JSON.
  return from_json(value);
}

AgentPtr Agent::load(const std::filesystem::path& path) {
  // The size is checked before the file is opened and read into memory as a whole.
  settings::check_input_file_size(path.string(), "agent file");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw IOError("Cannot read agent file '" + path.string() + "': " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw IOError("Cannot read agent file '" + path.string() + "'");
  try {
    return from_json_text(text.str());
  } catch (const ValidationError&) {
    // Passed on untouched, so the caller gets the original exception object; other value errors
    // are rebuilt with the file name in front.
    throw;
  } catch (const ValueError& e) {
    throw ValueError("Agent file '" + path.string() + "': " + e.what());
  }
}

// ---------------------------------------------------------------- writing

Value Agent::to_json() const {
  // Mirrors the keys that from_json reads. The id and the six list sections are written even when
  // empty or null, while description, top_skill and dependencies appear only when they hold
  // something.
  Dict d;
  d.set("id", id_ ? Value(*id_) : Value());
  if (!description_.empty()) d.set("description", Value(description_));
  if (top_skill_) d.set("top_skill", Value(*top_skill_));
  auto list_of = [](const auto& items) {
    List out;
    for (const auto& item : items) out.push_back(item->to_json());
    return Value(std::move(out));
  };
  d.set("sensors", list_of(sensors_));
  d.set("perceptors", list_of(perceptors_));
  d.set("skills", list_of(skills_));
  d.set("skill_selectors", list_of(selectors_));
  d.set("skills_coordinated", list_of(coordinated_));
  // Groups hold node pointers in memory but are written as names, each member as a {"name": ...}
  // map, the form member_name reads back.
  List groups;
  for (const auto& g : groups_)
    groups.push_back(Value::list({Value::dict({{"name", Value(g.get_first_skill()->get_name())}}),
                                  Value::dict({{"name", Value(g.get_second_skill()->get_name())}})}));
  d.set("skill_groups", Value(std::move(groups)));
  if (!dependencies_.empty()) {
    List deps;
    for (const auto& dep : dependencies_) deps.emplace_back(dep);
    d.set("dependencies", Value(std::move(deps)));
  }
  return Value(std::move(d));
}

std::string Agent::to_json_text(int indent) const {
  JsonOptions options;
  options.indent = indent;
  return json_dumps(to_json(), options);
}

AgentPtr Agent::clone() const {
  // The copy at first shares its node objects with the original; each skill node and sensor is
  // then replaced by its own clone.
  auto out = std::make_shared<Agent>(*this);
  auto deep = [](std::vector<SkillPtr>& nodes) {
    for (auto& n : nodes) n = n->clone();
  };
  deep(out->skills_);
  deep(out->selectors_);
  deep(out->coordinated_);
  for (auto& s : out->sensors_) s = s->clone();
  // Must follow the cloning of all three lists: links and groups are looked up again by name in
  // the copy, since otherwise they would still lead to the original's nodes.
  for (auto& node : out->coordinated_) out->link_node(node);
  for (auto& g : out->groups_)
    g = SkillGroup(out->find_node(g.get_first_skill()->get_name()), out->find_node(g.get_second_skill()->get_name()));
  return out;
}

// ---------------------------------------------------------------- nodes

void Agent::init() {
  // Comes first, and throws a KeyError if a node refers to a name that the agent does not have.
  build_graph();
  for (const auto& node : get_all_skills()) {
    // A remote node is not looked up in this process's ImplRegistry.
    if (node->is_remote()) continue;
    try {
      ImplRegistry::instance().check(node->get_impl_cls(), node->impl_kind());
    } catch (const Error&) {
      rethrow_with(node->type_name() + " '" + node->get_name() + "': ");
    }
  }
  for (const auto& p : perceptors_) {
    if (p->is_remote()) continue;
    try {
      ImplRegistry::instance().check(p->get_impl_cls(), ImplKind::Perceptor);
    } catch (const Error&) {
      rethrow_with("Perceptor '" + p->get_name() + "': ");
    }
  }
  (void)get_training_order();
  // Reached only when the graph, the implementations and the training order all passed. The order
  // itself is discarded; the call above is made for the exception it throws when skills wait on
  // each other.
  initialized_ = true;
}

// Linear search that returns null for an unknown name; use get_node_by_name where a missing node
// is an error.
SkillPtr Agent::find_node(const std::string& name) const {
  for (const auto* nodes : {&skills_, &selectors_, &coordinated_})
    for (const auto& n : *nodes)
      if (n->get_name() == name) return n;
  return nullptr;
}

SkillPtr Agent::get_node_by_name(const std::string& name) const {
  if (SkillPtr n = find_node(name)) return n;
  throw KeyError("Skill '" + name + "' not found in agent" + (id_ ? " '" + *id_ + "'" : std::string()) +
                 " (skills: " + (get_all_skills_names().empty() ? "none" : join(get_all_skills_names())) + ")");
}

// The order (skills, selectors, coordinated nodes) is relied on: get_top_skill walks it backwards,
// and the graph's nodes follow it.
std::vector<SkillPtr> Agent::get_all_skills() const {
  std::vector<SkillPtr> out;
  out.reserve(skills_.size() + selectors_.size() + coordinated_.size());
  for (const auto* nodes : {&skills_, &selectors_, &coordinated_}) out.insert(out.end(), nodes->begin(), nodes->end());
  return out;
}

std::vector<std::string> Agent::get_all_skills_names() const {
  std::vector<std::string> out;
  for (const auto& n : get_all_skills()) out.push_back(n->get_name());
  return out;
}

// A chosen name that resolves wins. Otherwise the last node that no other node refers to is taken:
// with skills a and b and a selector s over both, that is s; with a and b alone, it is b.
SkillPtr Agent::get_top_skill() const {
  if (top_skill_)
    if (SkillPtr named = find_node(*top_skill_)) return named;
  std::set<std::string> referenced;
  const auto all = get_all_skills();
  for (const auto& n : all)
    for (const auto& r : references_of(*n)) referenced.insert(r);
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if (!referenced.count((*it)->get_name())) return *it;
  throw ValueError("Agent" + (id_ ? " '" + *id_ + "'" : std::string()) + " has no skills");
}

void Agent::set_top_skill(std::optional<std::string> name) {
  // Called only for its KeyError, before top_skill_ changes, so an unknown name leaves the old
  // choice in place. nullopt clears the choice.
  if (name) get_node_by_name(*name);
  top_skill_ = std::move(name);
}

// Sorts the trainable skills into batches, where each batch needs only skills from earlier ones.
// Take a selector s over a and b: the result is [[a, b], [s]], and if b has a warm-up it is [[a],
// [b], [s]].
std::vector<std::vector<std::string>> Agent::get_training_order() const {
  const auto all = get_all_skills();
  std::set<std::string> members;
  for (const auto& n : coordinated_)
    for (const auto& r : references_of(*n)) members.insert(r);
  // Controllers and members of coordinated nodes get no place of their own in the order. They must
  // also be kept out of the dependency sets, since they never enter `done` and a skill needing one
  // would wait forever.
  auto trainable = [&](const SkillPtr& n) { return n && !n->is_controller() && !members.count(n->get_name()); };

  std::vector<std::string> pending;
  std::map<std::string, std::set<std::string>> needs;
  for (const auto& n : all) {
    if (!trainable(n)) continue;
    pending.push_back(n->get_name());
    // Three sources add dependencies: a selector needs its children, the second skill of a group
    // needs the first, and a skill with a warm-up needs its older siblings.
    auto& deps = needs[n->get_name()];
    if (auto sel = std::dynamic_pointer_cast<SkillSelector>(n))
      for (const auto& child : sel->get_children())
        if (trainable(find_node(child))) deps.insert(child);
    for (const auto& g : groups_)
      if (g.get_second_skill()->get_name() == n->get_name() && trainable(g.get_first_skill()))
        deps.insert(g.get_first_skill()->get_name());
    if (n->warmup())
      for (const auto& s : get_older_sibling_skills(*n))
        if (trainable(s)) deps.insert(s->get_name());
  }
  std::vector<std::vector<std::string>> batches;
  std::set<std::string> done;
  while (!pending.empty()) {
    std::vector<std::string> batch, rest;
    for (const auto& name : pending) {
      const auto& deps = needs[name];
      // `done` grows only after the whole batch is picked, so a skill never lands in the same
      // batch as one it needs.
      bool ready = std::all_of(deps.begin(), deps.end(), [&](const std::string& d) { return done.count(d) > 0; });
      (ready ? batch : rest).push_back(name);
    }
    // No progress means the remaining skills depend on each other, and the loop would not end.
    // Groups can cause this though the cycle check passed, as that follows only child and member
    // references: groups [a, b] and [b, a] make both wait.
    if (batch.empty())
      throw ValueError("No training order exists: these skills wait on each other: " + join(rest));
    // The names are recorded before the batch is moved away, which leaves it without its contents.
    for (const auto& name : batch) done.insert(name);
    batches.push_back(std::move(batch));
    pending = std::move(rest);
  }
  return batches;
}

void Agent::check_new_name(const std::string& name) const {
  if (find_node(name)) throw ValueError("Agent already has a skill named '" + name + "'");
}

// Resolves the names a coordinated node holds into the node objects of this agent. Other nodes are
// left alone. An unknown name throws a KeyError; for a set this happens before link_members, so
// its links stay as they were.
void Agent::link_node(const SkillPtr& node) {
  if (auto set = std::dynamic_pointer_cast<SkillCoordinatedSet>(node)) {
    std::vector<SkillPtr> members;
    for (const auto& m : set->get_skill_names()) members.push_back(get_node_by_name(m));
    set->link_members(std::move(members));
  } else if (auto pop = std::dynamic_pointer_cast<SkillCoordinatedPopulation>(node)) {
    for (auto& entry : pop->populations()) entry.link(get_node_by_name(entry.get_skill_name()));
  }
}

// All checks and the linking come before the first change to the lists, so a refused skill leaves
// the agent as it was. Referred skills must be added first; as the new name is not in the agent
// yet, a reference to itself is refused too, and no cycle can arise this way.
void Agent::add_skill(SkillPtr skill) {
  if (!skill) throw ValueError("add_skill needs a skill");
  check_new_name(skill->get_name());
  for (const auto& ref : references_of(*skill))
    if (!find_node(ref))
      throw ValueError(skill->type_name() + " '" + skill->get_name() + "' refers to unknown skill '" + ref + "'");
  link_node(skill);
  // The list chosen here carries meaning: code that walks selectors_ casts its entries to
  // SkillSelector without a check, so nothing else may go in there.
  if (std::dynamic_pointer_cast<SkillSelector>(skill)) selectors_.push_back(std::move(skill));
  else if (std::dynamic_pointer_cast<SkillCoordinatedSet>(skill) ||
           std::dynamic_pointer_cast<SkillCoordinatedPopulation>(skill))
    coordinated_.push_back(std::move(skill));
  else
    skills_.push_back(std::move(skill));
  // The old graph lacks the new node; after the reset, graph() throws until the graph is built
  // again.
  graph_.reset();
  initialized_ = false;
}

void Agent::add_skill_group(const std::string& first, const std::string& second) {
  if (first == second) throw ValueError("A skill group pairs two different skills, got '" + first + "' twice");
  // The graph is kept, since its edges come from references_of and do not include groups. Only
  // initialized_ is cleared, because a group can make the training order impossible.
  groups_.emplace_back(get_node_by_name(first), get_node_by_name(second));
  initialized_ = false;
}

// Fills a local graph and stores it at the end, so an exception leaves the previous one in place.
// nodes_ has to be set before the edges, as index_of searches it. For a selector s over a and b,
// the successors of s are a and b, and the predecessors of a include s.
void Agent::build_graph() {
  SkillGraph g;
  g.nodes_ = get_all_skills_names();
  g.successors_.resize(g.nodes_.size());
  g.predecessors_.resize(g.nodes_.size());
  for (size_t i = 0; i < g.nodes_.size(); ++i) {
    g.successors_[i] = references_of(*find_node(g.nodes_[i]));
    for (const auto& s : g.successors_[i]) g.predecessors_[g.index_of(s)].push_back(g.nodes_[i]);
  }
  graph_ = std::move(g);
}

const SkillGraph& Agent::graph() const {
  if (!graph_) throw NotInitialized("The skill graph is not built yet; call build_graph() or init()");
  return *graph_;
}

// ---------------------------------------------------------------- sensors

void Agent::set_sensors(std::vector<SensorPtr> sensors) {
  // The whole list is checked before it replaces sensors_, so a null entry or a repeated name
  // leaves the old sensors in force.
  std::set<std::string> seen;
  for (const auto& s : sensors) {
    if (!s) throw ValueError("A sensor list cannot hold null entries");
    if (!seen.insert(s->name()).second) throw ValueError("Sensor name '" + s->name() + "' is used twice");
  }
  sensors_ = std::move(sensors);
}

void Agent::add_sensors(const std::vector<SensorPtr>& sensors) {
  // Goes through set_sensors with the combined list, so new names are checked against the existing
  // ones and either all sensors are added or none.
  std::vector<SensorPtr> all = sensors_;
  all.insert(all.end(), sensors.begin(), sensors.end());
  set_sensors(std::move(all));
}

SensorPtr Agent::find_sensor(const std::string& name) const {
  for (const auto& s : sensors_)
    if (s->name() == name) return s;
  return nullptr;
}

void Agent::add_perceptor(PerceptorNodePtr perceptor) {
  if (!perceptor) throw ValueError("add_perceptor needs a perceptor");
  for (const auto& p : perceptors_)
    if (p->get_name() == perceptor->get_name())
      throw ValueError("Perceptor name '" + perceptor->get_name() + "' is used twice");
  perceptors_.push_back(std::move(perceptor));
}

// ---------------------------------------------------------------- spaces

const Skill* Agent::coordinator_of(const std::string& name, const PopulationEntry** entry) const {
  *entry = nullptr;
  // Returns the first coordinated node that has the skill as a member, or null. *entry is set only
  // for a population, which lets the caller tell the two kinds apart.
  for (const auto& n : coordinated_) {
    if (auto set = std::dynamic_pointer_cast<SkillCoordinatedSet>(n)) {
      if (contains_name(set->get_skill_names(), name)) return n.get();
    } else if (auto pop = std::dynamic_pointer_cast<SkillCoordinatedPopulation>(n)) {
      for (const auto& p : pop->get_skills())
        if (p.get_skill_name() == name) {
          *entry = &p;
          return n.get();
        }
    }
  }
  return nullptr;
}

SpacePtr Agent::space_for_node(const Skill& node, const SpacePtr& space) const {
  const PopulationEntry* entry = nullptr;
  if (coordinator_of(node.get_name(), &entry)) {
    if (auto dict = space_as<DictSpace>(space)) {
      // A set member finds its part of the dict space under its own name, a population's skill
      // under the entry name plus "-1": an entry "scouts" looks up "scouts-1". When the space is
      // no dict or lacks the key, the node gets the space as a whole.
      const std::string key = entry ? entry->get_name() + "-1" : node.get_name();
      if (SpacePtr sub = dict->get(key)) return sub;
    }
  }
  return space;
}

void Agent::set_sim_sensor_space(const SpacePtr& space) {
  // The agent keeps the undivided space, while each node gets the part space_for_node picks for
  // it. Nodes with a sensor space of their own keep it, and a null space clears the others.
  sim_sensor_space_ = space;
  for (const auto& n : get_all_skills())
    if (!n->has_custom_sensor_space()) n->set_sim_sensor_space(space ? space_for_node(*n, space) : nullptr);
}

void Agent::set_sim_sensor_space(const Value& space_json) {
  set_sim_sensor_space(space_json.is_null() ? SpacePtr() : space_from_value(space_json));
}

void Agent::set_action_space(const SpacePtr& space) {
  action_space_ = space;
  for (const auto& n : get_all_skills()) {
    // Selectors are passed over here, unlike in set_sim_sensor_space, so the agent's action space
    // never reaches them.
    if (n->has_custom_action_space() || std::dynamic_pointer_cast<SkillSelector>(n)) continue;
    n->set_action_space(space ? space_for_node(*n, space) : nullptr);
  }
}

void Agent::set_action_space(const Value& space_json) {
  set_action_space(space_json.is_null() ? SpacePtr() : space_from_value(space_json));
}

// ---------------------------------------------------------------- warm-up

std::vector<SkillPtr> Agent::get_older_sibling_skills(const Skill& skill) const {
  // Older siblings are the children listed before the skill: for [a, b, c], c gives a and b, and a
  // gives an empty list. Only the first selector that contains the skill counts, and a skill
  // without a selector has no siblings.
  for (const auto& n : selectors_) {
    const auto& children = static_cast<const SkillSelector&>(*n).get_children();
    auto it = std::find(children.begin(), children.end(), skill.get_name());
    if (it == children.end()) continue;
    std::vector<SkillPtr> out;
    for (auto c = children.begin(); c != it; ++c) out.push_back(get_node_by_name(*c));
    return out;
  }
  return {};
}

bool Agent::skill_needs_warmup(const Skill& skill) const {
  // The first child of a selector has nobody to warm up from, so its warm-up setting alone does
  // not make this true.
  return skill.warmup() && !get_older_sibling_skills(skill).empty();
}

// ---------------------------------------------------------------- remote parts

bool Agent::has_remote_parts() const {
  for (const auto& n : get_all_skills())
    if (n->is_remote()) return true;
  for (const auto& p : perceptors_)
    if (p->is_remote()) return true;
  return false;
}

std::vector<std::string> Agent::get_remote_loaded_modules() const {
  std::vector<std::string> out;
  auto add = [&](const std::string& ref) {
    // Drops the part after the last dot: "pkg.mod.Impl" gives "pkg.mod", and a name without a dot
    // stands for itself. Each module is listed once, in the order first met.
    size_t dot = ref.rfind('.');
    std::string module = dot == std::string::npos ? ref : ref.substr(0, dot);
    if (!contains_name(out, module)) out.push_back(module);
  };
  for (const auto& n : get_all_skills())
    if (n->is_remote()) add(n->get_impl_cls());
  for (const auto& p : perceptors_)
    if (p->is_remote()) add(p->get_impl_cls());
  return out;
}

}  // namespace zorvan_core
