/*
 * Implements the nodes of a skill graph: single skills, selectors over child skills, and
 * coordinated sets and populations run by a coach. A node keeps its implementation as a reference
 * string plus a role, and creates the teacher, controller or coach on request. It also tracks
 * progress through its scenarios, which update can take over from another node of the same name.
 * For JSON, the node types share write_tail and read_common and add their own keys around them.
 * Readers gather errors in a RecordReader and throw them together from finish, so a node is
 * returned only when its entry was valid.
 */
#include "zorvan_core/skill.h"

#include <optional>
#include <set>

#include "zorvan_core/record.h"

namespace zorvan_core {

namespace {

// Skill names become path components (checkpoint folders, ONNX files), so
// they are kept to one safe component.
std::optional<std::string> skill_name_problem(const std::string& name) {
  // The checks return a message instead of throwing, so the constructor can raise it as ValueError
  // while the JSON readers attach it to the "name" field.
  if (name.empty()) return "a skill needs a non-empty name";
  if (name.size() > 128) return "a skill name has at most 128 characters";
  // Both names would pass the character test below, since '.' is allowed, but as path components
  // they mean the current and the parent folder.
  if (name == "." || name == "..") return "'" + name + "' is not a usable skill name";
  // Explicit ASCII ranges keep the result independent of the locale and shut out path separators,
  // spaces and non-ASCII bytes.
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
          c == '.'))
      return "a skill name may hold only letters, digits, '_', '-' and '.', got '" + name + "'";
  return std::nullopt;
}

// Null clears the space and counts as success. A space that does not convert is recorded on the
// field and leaves `out` as it was, so the remaining fields can still be read.
bool read_space(const Value& v, SpacePtr& out, const FieldContext& ctx) {
  if (v.is_null()) {
    out = nullptr;
    return true;
  }
  try {
    out = space_from_value(v);
    return true;
  } catch (const Error& e) {
    ctx.fail(e.what());
    return false;
  }
}

// Tries each entry even after a failure, so one pass reports the faults of several scenarios.
// `out` is replaced only when all of them parsed.
bool read_scenarios(const Value& v, std::vector<Scenario>& out, const FieldContext& ctx) {
  if (!v.is_sequence()) {
    ctx.fail("Input should be a valid list");
    return false;
  }
  bool ok = true;
  std::vector<Scenario> result;
  for (size_t i = 0; i < v.items().size(); ++i) {
    try {
      result.push_back(Scenario::from_json(v.items()[i]));
    } catch (const ValidationError& e) {
      // Files the entry's errors under its list index, so the message points to the scenario at
      // fault.
      ctx.child(i).absorb(e);
      ok = false;
    }
  }
  if (ok) out = std::move(result);
  return ok;
}

// The one implementation key of a skill entry: "teacher" or "controller".
struct ImplChoice {
  std::string reference;
  ImplKind kind = ImplKind::Teacher;
};

// Expects exactly one of the two keys, and the key found decides the role. With both or neither it
// records an error and returns an empty reference with the Teacher role, which is enough for the
// caller to go on reading.
ImplChoice read_impl(RecordReader& r) {
  ImplChoice out;
  const bool has_teacher = r.has("teacher"), has_controller = r.has("controller");
  if (has_teacher && has_controller) {
    r.fail("controller", "a skill has either a \"teacher\" (learned) or a \"controller\" (programmed), not both");
    // Neither key is read on this path; marking them known keeps the conflict from being reported
    // again as extra keys.
    r.mark_known("teacher");
    r.mark_known("controller");
    return out;
  }
  if (!has_teacher && !has_controller) {
    r.fail("teacher", "Field required (a \"teacher\" for a learned skill or a \"controller\" for a programmed one)");
    return out;
  }
  const char* key = has_teacher ? "teacher" : "controller";
  out.kind = has_teacher ? ImplKind::Teacher : ImplKind::Controller;
  r.required(key, out.reference);
  // Tested only while the reader holds no error, so a key that could not be read does not also get
  // the message about an empty reference.
  if (r.ok() && out.reference.empty()) r.fail(key, "an implementation reference such as 'module.Class' is required");
  return out;
}

std::string read_name(RecordReader& r) {
  std::string name;
  r.required("name", name);
  // The rules for names apply only to a name that was present and read as text; otherwise
  // `required` has already recorded the fault.
  if (r.has("name") && r.ok())
    if (auto problem = skill_name_problem(name)) r.fail("name", *problem);
  return name;
}

List names_value(const std::vector<std::string>& names) {
  List out;
  for (const auto& n : names) out.emplace_back(n);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- Skill

Skill::Skill(std::string name, std::string teacher_ref) : Skill(std::move(name), std::move(teacher_ref), ImplKind::Teacher) {}

Skill::Skill(std::string name, std::string impl, ImplKind role)
    : name_(std::move(name)), impl_(std::move(impl)), role_(role) {
  // The other constructors, including those of the selector, set and population, delegate here, so
  // this check covers the names of all node types.
  if (auto problem = skill_name_problem(name_)) throw ValueError("Skill name: " + *problem);
}

SkillPtr Skill::make_controller(std::string name, std::string controller_ref) {
  return SkillPtr(new Skill(std::move(name), std::move(controller_ref), ImplKind::Controller));
}

std::string Skill::type_name() const { return is_controller() ? "SkillController" : "Skill"; }

// Each node type defines its own clone, because copying as a plain Skill would drop the children,
// member names or populations.
SkillPtr Skill::clone() const { return std::make_shared<Skill>(*this); }

// Passes the stored role along with the reference, so this works for teachers, controllers and
// coaches alike; the three typed methods below first insist on their own role.
std::shared_ptr<Implementation> Skill::get_impl_cls_instance() const {
  return ImplRegistry::instance().create(impl_, role_, Value(env_init_));
}

std::shared_ptr<SkillTeacher> Skill::make_teacher() const {
  if (role_ != ImplKind::Teacher)
    throw TypeError("Skill '" + name_ + "' has a " + std::string(impl_kind_name(role_)) + ", not a teacher");
  // The qualifier is needed: inside the class, the plain name would find this member function and
  // not the free one.
  return zorvan_core::make_teacher(impl_, Value(env_init_));
}

std::shared_ptr<SkillController> Skill::make_controller() const {
  if (role_ != ImplKind::Controller)
    throw TypeError("Skill '" + name_ + "' has a " + std::string(impl_kind_name(role_)) + ", not a controller");
  return zorvan_core::make_controller(impl_, Value(env_init_));
}

std::shared_ptr<SkillCoach> Skill::make_coach() const {
  if (role_ != ImplKind::Coach)
    throw TypeError("Skill '" + name_ + "' has a " + std::string(impl_kind_name(role_)) + ", not a coach");
  return zorvan_core::make_coach(impl_, Value(env_init_));
}

// A space set in the skill's own configuration wins over the one learned from the simulator, and
// setting the latter does not change that.
SpacePtr Skill::get_sim_sensor_space() const {
  return custom_sensor_space_ ? custom_sensor_space_ : sim_sensor_space_;
}

void Skill::set_sim_sensor_space(SpacePtr space) { sim_sensor_space_ = std::move(space); }

void Skill::set_sim_sensor_space(const Value& space_json) {
  // Null clears the simulator's space. The value is converted before the assignment, so if that
  // throws, the old space stays.
  sim_sensor_space_ = space_json.is_null() ? nullptr : space_from_value(space_json);
}

// Same precedence as for sensors: the configured action space first, then the one that was set,
// which may be null.
SpacePtr Skill::get_action_space() const { return custom_action_space_ ? custom_action_space_ : action_space_; }

void Skill::set_action_space(SpacePtr space) { action_space_ = std::move(space); }

void Skill::set_action_space(const Value& space_json) {
  action_space_ = space_json.is_null() ? nullptr : space_from_value(space_json);
}

// Progress belongs to the old list, so the index, the mastered flag and the success count start
// over. done_training_ is left alone.
void Skill::set_scenarios(std::vector<Scenario> scenarios) {
  scenarios_ = std::move(scenarios);
  scenario_idx_ = 0;
  mastered_ = false;
  success_count_ = 0;
}

std::optional<int64_t> Skill::get_scenarios_current_idx() const {
  if (scenarios_.empty()) return std::nullopt;
  return scenario_idx_;
}

std::optional<Scenario> Skill::get_current_scenario() const {
  if (scenarios_.empty()) return std::nullopt;
  // No range check is made here. The index stays valid because set_scenarios resets it to 0,
  // move_to_next_scenario stops at the last entry and update clamps it.
  return scenarios_[static_cast<size_t>(scenario_idx_)];
}

// With three scenarios the index goes 0, 1, 2; the third call finds 2 + 1 < 3 false, keeps 2 and
// sets mastered_. Without scenarios the first call already does so.
void Skill::move_to_next_scenario() {
  // Successes count toward one scenario only, so they are dropped on each move.
  success_count_ = 0;
  if (scenario_idx_ + 1 < static_cast<int64_t>(scenarios_.size())) {
    ++scenario_idx_;
  } else {
    // The last scenario (or the task itself, without scenarios) is mastered;
    // the index stays on the last scenario.
    mastered_ = true;
  }
}

// Takes over progress and spaces from a node of the same name, but not its configuration:
// scenarios, env_init_ and the custom spaces stay this node's own.
void Skill::update(const Skill& other) {
  if (other.name_ != name_)
    throw ValueError("Skill '" + name_ + "' cannot take over the state of skill '" + other.name_ + "'");
  // The other node may have had a longer list. Index 4 with three scenarios here becomes min(4, 2)
  // = 2, and without scenarios the limit is 0.
  scenario_idx_ = std::min<int64_t>(other.scenario_idx_, scenarios_.empty() ? 0 : static_cast<int64_t>(scenarios_.size()) - 1);
  mastered_ = other.mastered_;
  done_training_ = other.done_training_;
  success_count_ = other.success_count_;
  // Spaces are copied only when the other node has them, so a node that has not seen the simulator
  // cannot erase what is known here.
  if (other.sim_sensor_space_) sim_sensor_space_ = other.sim_sensor_space_;
  if (other.action_space_) action_space_ = other.action_space_;
}

// The caller picks the key for the implementation, "teacher" or "controller". Flags that are false
// and an empty description are left out, which keeps the entry short.
void Skill::write_head(Dict& d, const char* impl_key) const {
  d.set("name", Value(name_));
  d.set(impl_key, Value(impl_));
  if (remote_) d.set("remote", Value(true));
  if (!description_.empty()) d.set("description", Value(description_));
}

// Writes only what differs from the defaults, and only the custom spaces. Spaces learned from the
// simulator and training progress are not part of the JSON form.
void Skill::write_tail(Dict& d) const {
  if (custom_action_space_) d.set("action_space", custom_action_space_->to_value());
  if (custom_sensor_space_) d.set("sensor_space", custom_sensor_space_->to_value());
  if (checkpoint_uri_ != DEFAULT_CHECKPOINT_URI) d.set("checkpoint_uri", Value(checkpoint_uri_));
  if (coordinated_goal_) d.set("coordinated_goal", Value(true));
  if (warmup_) d.set("warmup", Value(true));
  if (!env_init_.empty()) d.set("env_init", Value(env_init_));
  if (!scenarios_.empty()) {
    List list;
    for (const auto& s : scenarios_) list.push_back(s.to_json());
    d.set("scenarios", Value(std::move(list)));
  }
  Value config = skill_config_.to_compact_value();
  if (!config.as_dict().empty()) d.set("skill_config", std::move(config));
}

// Counterpart of write_tail, plus "remote" and "description" from the head. It fills an existing
// node, so callers build the node first and call finish afterwards. A field written by write_tail
// has to be read here too, since the readers are set to forbid extra keys.
void Skill::read_common(RecordReader& r) {
  r.optional("remote", remote_);
  r.optional("description", description_);
  r.custom("action_space", [&](const Value& v, const FieldContext& ctx) { return read_space(v, custom_action_space_, ctx); });
  r.custom("sensor_space", [&](const Value& v, const FieldContext& ctx) { return read_space(v, custom_sensor_space_, ctx); });
  r.optional("checkpoint_uri", checkpoint_uri_);
  // Leaving the key out keeps the default location; giving it as empty text is an error.
  if (r.has("checkpoint_uri") && checkpoint_uri_.empty()) r.fail("checkpoint_uri", "a checkpoint location cannot be empty");
  r.optional("coordinated_goal", coordinated_goal_);
  r.optional("warmup", warmup_);
  r.optional("env_init", env_init_);
  r.custom("scenarios", [&](const Value& v, const FieldContext& ctx) { return read_scenarios(v, scenarios_, ctx); });
  r.optional("skill_config", skill_config_);
}

Value Skill::to_json() const {
  Dict d;
  write_head(d, is_controller() ? "controller" : "teacher");
  write_tail(d);
  return Value(std::move(d));
}

SkillPtr Skill::from_json(const Value& entry) {
  RecordReader r(entry, "Skill", ExtraPolicy::Forbid);
  std::string name = read_name(r);
  ImplChoice impl = read_impl(r);
  // The constructor throws on an unusable name, which would cut the reading short. With "invalid"
  // the node can still be built, read_common can add its own errors, and finish then throws them
  // all before the node is returned.
  SkillPtr node(new Skill(r.ok() ? name : "invalid", impl.reference, impl.kind));
  node->read_common(r);
  r.finish();
  return node;
}

// ---------------------------------------------------------------- SkillSelector

SkillSelector::SkillSelector(std::string name, std::string impl_ref, std::vector<std::string> children, bool programmed)
    : Skill(std::move(name), std::move(impl_ref), programmed ? ImplKind::Controller : ImplKind::Teacher),
      children_(std::move(children)) {}

SkillPtr SkillSelector::clone() const { return std::make_shared<SkillSelector>(*this); }

// Without a custom or set action space, the choice is among the children: three children give
// Discrete::make(3). The base method therefore has to be asked first.
SpacePtr SkillSelector::get_action_space() const {
  if (SpacePtr s = Skill::get_action_space()) return s;
  return Discrete::make(static_cast<int64_t>(children_.size()));
}

Value SkillSelector::to_json() const {
  Dict d;
  write_head(d, is_controller() ? "controller" : "teacher");
  // The children sit two levels down, the layout tools that cut agents expect.
  d.set("config", Value::dict({{"config", Value::dict({{"children", Value(names_value(children_))}})}}));
  write_tail(d);
  return Value(std::move(d));
}

// Reads the child names from config.config.children, the same nesting that to_json writes, and
// otherwise follows Skill::from_json.
std::shared_ptr<SkillSelector> SkillSelector::from_json(const Value& entry) {
  RecordReader r(entry, "SkillSelector", ExtraPolicy::Forbid);
  std::string name = read_name(r);
  ImplChoice impl = read_impl(r);
  std::vector<std::string> children;
  r.custom(
      "config",
      [&](const Value& outer, const FieldContext& ctx) {
        if (!outer.is_dict()) {
          ctx.fail("Input should be a valid dictionary holding {\"config\": {\"children\": [...]}}");
          return false;
        }
        // Unknown keys are recorded without stopping, so the children are still examined and their
        // faults appear in the same report.
        for (const auto& [k, _] : outer.as_dict())
          if (k != "config") ctx.child(k).fail("Extra inputs are not permitted");
        const Value* inner = outer.find("config");
        if (!inner || !inner->is_dict()) {
          ctx.child("config").fail("Field required (a map holding \"children\")");
          return false;
        }
        for (const auto& [k, _] : inner->as_dict())
          if (k != "children") ctx.child("config").child(k).fail("Extra inputs are not permitted");
        // Built step by step so that errors below carry the full path down to the list of
        // children.
        FieldContext cctx = ctx.child("config").child("children");
        const Value* list = inner->find("children");
        if (!list) {
          cctx.fail("Field required");
          return false;
        }
        if (!list->is_sequence() || list->items().empty()) {
          cctx.fail("a selector needs a non-empty list of child skill names");
          return false;
        }
        std::set<std::string> seen;
        for (size_t i = 0; i < list->items().size(); ++i) {
          const Value& child = list->items()[i];
          std::string child_name;
          // A child may be given as text or as a map. Of a map only "name" is used; its other keys
          // are ignored.
          if (child.is_string()) {
            child_name = child.as_string();
          } else if (child.is_dict() && child.find("name") && child.at("name").is_string()) {
            child_name = child.at("name").as_string();
          } else {
            cctx.child(i).fail("a child is a skill name, or a map with a \"name\"");
            continue;
          }
          // Order matters as well as uniqueness, since children are kept in list order. A
          // duplicate is recorded and the loop goes on, so later bad entries are reported too.
          if (!seen.insert(child_name).second) cctx.child(i).fail("child '" + child_name + "' is listed twice");
          children.push_back(child_name);
        }
        return true;
      },
      true);
  auto node = std::make_shared<SkillSelector>(r.ok() ? name : "invalid", impl.reference, children,
                                              impl.kind == ImplKind::Controller);
  node->read_common(r);
  r.finish();
  return node;
}

// ---------------------------------------------------------------- SkillCoordinatedSet

SkillCoordinatedSet::SkillCoordinatedSet(std::string name, std::string coach_ref, std::vector<std::string> member_names)
    : Skill(std::move(name), std::move(coach_ref), ImplKind::Coach), member_names_(std::move(member_names)) {}

SkillPtr SkillCoordinatedSet::clone() const { return std::make_shared<SkillCoordinatedSet>(*this); }

// Members must match the names position by position: for names a, b the nodes b, a are refused, as
// is a null node. The checks come before the assignment, so a failed call leaves the earlier links
// in place.
void SkillCoordinatedSet::link_members(std::vector<SkillPtr> members) {
  if (members.size() != member_names_.size())
    throw ValueError("Coordinated set '" + get_name() + "' has " + std::to_string(member_names_.size()) +
                     " members, got " + std::to_string(members.size()) + " nodes");
  for (size_t i = 0; i < members.size(); ++i)
    if (!members[i] || members[i]->get_name() != member_names_[i])
      throw ValueError("Coordinated set '" + get_name() + "': member " + std::to_string(i) + " should be '" +
                       member_names_[i] + "'");
  members_ = std::move(members);
}

// Does not use write_head, because "type" goes between the name and the implementation, which is
// called "coach" here. Members are written by name only, so links to nodes are not stored.
Value SkillCoordinatedSet::to_json() const {
  Dict d;
  d.set("name", Value(get_name()));
  d.set("type", Value("set"));
  d.set("coach", Value(get_impl_cls()));
  if (is_remote()) d.set("remote", Value(true));
  if (!description().empty()) d.set("description", Value(description()));
  d.set("skills", Value(names_value(member_names_)));
  write_tail(d);
  return Value(std::move(d));
}

// ---------------------------------------------------------------- populations

PopulationEntry::PopulationEntry(std::string name, std::string skill_name, int64_t amount)
    : name_(std::move(name)), skill_name_(std::move(skill_name)), amount_(amount) {}

// Numbers replicas from 1: name "red" with amount 2 gives red-1 and red-2. Amount 0 gives an empty
// list.
std::vector<std::string> PopulationEntry::replica_names() const {
  std::vector<std::string> out;
  for (int64_t n = 1; n <= amount_; ++n) out.push_back(name_ + "-" + std::to_string(n));
  return out;
}

SkillCoordinatedPopulation::SkillCoordinatedPopulation(std::string name, std::string coach_ref,
                                                       std::vector<PopulationEntry> populations)
    : Skill(std::move(name), std::move(coach_ref), ImplKind::Coach), populations_(std::move(populations)) {}

SkillPtr SkillCoordinatedPopulation::clone() const { return std::make_shared<SkillCoordinatedPopulation>(*this); }

// Flattens the replicas in the order of the populations: red with amount 2 and blue with amount 1
// give red-1, red-2, blue-1.
std::vector<std::string> SkillCoordinatedPopulation::get_skill_names() const {
  std::vector<std::string> out;
  for (const auto& p : populations_)
    for (auto& r : p.replica_names()) out.push_back(std::move(r));
  return out;
}

// "amount" is written even when it is 1, the value the reader would assume without it.
Value SkillCoordinatedPopulation::to_json() const {
  Dict d;
  d.set("name", Value(get_name()));
  d.set("type", Value("population"));
  d.set("coach", Value(get_impl_cls()));
  if (is_remote()) d.set("remote", Value(true));
  if (!description().empty()) d.set("description", Value(description()));
  List pops;
  for (const auto& p : populations_)
    pops.push_back(Value::dict({{"name", Value(p.get_name())},
                                {"skill", Value(p.get_skill_name())},
                                {"amount", Value(p.get_amount())}}));
  d.set("populations", Value(std::move(pops)));
  write_tail(d);
  return Value(std::move(d));
}

// Reads both coordinated kinds; "type" decides which node is built and whether "skills" or
// "populations" holds its members. The shared fields are read at the end, whichever branch ran.
SkillPtr SkillCoordinatedSet::coordinated_from_json(const Value& entry) {
  RecordReader r(entry, "SkillCoordinated", ExtraPolicy::Forbid);
  std::string name = read_name(r);
  std::string type, coach;
  r.required("type", type);
  r.required("coach", coach);
  if (r.has("coach") && coach.empty()) r.fail("coach", "an implementation reference such as 'module.Class' is required");
  SkillPtr node;
  // Fixed before the members are read, so it reflects errors in the name, type and coach. The
  // constructor would throw on a bad name and lose the errors gathered so far.
  const std::string node_name = r.ok() ? name : "invalid";
  if (type == "set") {
    std::vector<std::string> members;
    r.required("skills", members);
    // Emptiness and duplicates are examined only if nothing has failed so far, so a list that
    // could not be read is not reported as empty.
    if (r.has("skills") && r.ok()) {
      if (members.empty()) r.fail("skills", "a coordinated set needs at least one member skill");
      std::set<std::string> seen;
      for (size_t i = 0; i < members.size(); ++i)
        if (!seen.insert(members[i]).second)
          r.context("skills").child(i).fail("member '" + members[i] + "' is listed twice");
    }
    // Reading the key of the other kind here gives a message that says which key a set uses.
    if (r.has("populations")) r.fail("populations", "Extra inputs are not permitted (a set lists \"skills\")");
    node = std::make_shared<SkillCoordinatedSet>(node_name, coach, members);
  } else if (type == "population") {
    std::vector<PopulationEntry> pops;
    r.custom(
        "populations",
        [&](const Value& v, const FieldContext& ctx) {
          if (!v.is_sequence() || v.items().empty()) {
            ctx.fail("a coordinated population needs a non-empty list of populations");
            return false;
          }
          std::set<std::string> seen;
          bool ok = true;
          for (size_t i = 0; i < v.items().size(); ++i) {
            // Each population gets its own reader, so a fault in one entry does not stop the
            // checks on the next.
            RecordReader p(v.items()[i], "Population", ExtraPolicy::Forbid);
            std::string pname, skill;
            int64_t amount = 1;
            p.required("name", pname);
            if (p.has("name") && p.ok())
              if (auto problem = skill_name_problem(pname)) p.fail("name", *problem);
            p.required("skill", skill);
            p.optional("amount", amount);
            // A population of amount 0 is kept and contributes no replicas.
            if (p.ok() && amount < 0) p.fail("amount", "Input should be greater than or equal to 0");
            // Names enter `seen` only from entries without errors so far, so a faulty entry does
            // not cause a second report about a duplicate.
            if (p.ok() && !seen.insert(pname).second) p.fail("name", "population '" + pname + "' is listed twice");
            try {
              // Throws if the entry had any error, so the line after it adds only valid
              // populations.
              p.finish();
              pops.emplace_back(pname, skill, amount);
            } catch (const ValidationError& e) {
              // Moves the entry's errors to its index in the outer report; returning false then
              // marks the whole field as failed.
              ctx.child(i).absorb(e);
              ok = false;
            }
          }
          return ok;
        },
        true);
    if (r.has("skills")) r.fail("skills", "Extra inputs are not permitted (a population lists \"populations\")");
    node = std::make_shared<SkillCoordinatedPopulation>(node_name, coach, pops);
  } else {
    // A missing type was already reported by `required`, so only a present but unknown one gets
    // this message.
    if (r.has("type")) r.fail("type", "Input should be 'set' or 'population'");
    // Without a valid type it is open which member key belongs here, so neither is reported as
    // extra.
    r.mark_known("skills");
    r.mark_known("populations");
    // Built only so that read_common can check the shared fields. The type error is already
    // recorded, so finish throws and this node does not reach the caller.
    node = std::make_shared<SkillCoordinatedSet>(node_name, coach.empty() ? "?" : coach, std::vector<std::string>{});
  }
  node->read_common(r);
  r.finish();
  return node;
}

}  // namespace zorvan_core
