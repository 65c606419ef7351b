/*
 * Gives skill processors their shared start-up and helpers, while the base versions of reset,
 * _execute, process_action and is_compute_done throw until a subclass supplies them. init sets up
 * the teacher or controller, then the perceptors, then processors for grouped skills, which come
 * from make_knackmill with contexts derived from this one's. Subclasses read the grouped
 * processors through skill_group_sources and build selector children with make_selector_children.
 * The two free functions near the end turn a selector's output into a child index, one strictly
 * and one by truncation.
 */
#include "zorvan_train/knackmills/knackroot.h"

#include <cmath>
#include <filesystem>
#include <system_error>

#include "zorvan_core/errors.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_rl/checkpoint.h"
#include "zorvan_train/knackmills/knackmills.h"
#include "zorvan_train/knackmills/remote_impl.h"
#include "zorvan_train/model/brainform.h"

namespace zorvan_train::knackmills {

using zorvan_core::ImplKind;
using zorvan_core::NotImplementedError;

namespace {

const zorvan_core::Logger& log() { return zorvan_core::module_logger<"zorvan_train.knackmills.knackroot">(); }

}  // namespace

Knackroot::Knackroot(KnackmillContext context) : context(std::move(context)) {}

Knackroot::~Knackroot() = default;

void Knackroot::init() {
  resolve_implementation();
  resolve_perceptors();
  build_skill_group_knackmills();
}

// Assigns only one of controller and teacher, by the skill's kind; the other stays null. Remote
// implementations are created from the context, local ones by the skill itself.
void Knackroot::resolve_implementation() {
  const SkillPtr& skill = context.skill;
  if (skill->is_remote()) {
    if (skill->is_controller()) {
      controller = create_remote<zorvan_core::SkillController>(context, ImplKind::Controller,
                                                               skill->get_impl_cls());
    } else {
      teacher = create_remote<zorvan_core::SkillTeacher>(context, ImplKind::Teacher,
                                                         skill->get_impl_cls());
    }
    return;
  }
  if (skill->is_controller()) {
    controller = skill->make_controller();
  } else {
    teacher = skill->make_teacher();
  }
}

// Leaves the list empty when the context says perceptors are handled elsewhere or there is no
// agent. Otherwise it follows the agent's order, which reset_perceptors keeps.
void Knackroot::resolve_perceptors() {
  if (context.perceptors_handled_externally || !context.agent) return;
  for (const auto& node : context.agent->perceptors()) {
    if (node->is_remote()) {
      perceptors.push_back(
          create_remote<zorvan_core::Perceptor>(context, ImplKind::Perceptor, node->get_impl_cls()));
    } else {
      perceptors.push_back(node->get_impl_cls_instance());
    }
  }
}

// Grouped processors share the agent and network manager but are not in training mode, even while
// their owner trains. A sibling without a loadable policy is marked as validating so that it can
// still act.
KnackmillContext Knackroot::skill_group_context(const SkillPtr& skill) const {
  KnackmillContext child;
  child.agent = context.agent;
  child.skill = skill;
  child.network_mgr = context.network_mgr;
  child.is_training = false;
  child.is_validating = context.is_validating || untrained_while_training(*skill);
  child.for_skill_group = true;
  return child;
}

bool Knackroot::untrained_while_training(const zorvan_core::Skill& sibling) const {
  // A grouped learned skill trained later than its owner has no policy yet.
  // While the owner trains, it acts as every processor acts before it has a
  // policy, as in validation (a sample of its action space); inference
  // still needs the checkpoint. A folder alone is no policy: it may be
  // empty, or the shared default location may hold another skill's files,
  // so the sibling counts as trained only when its policy loads.
  if (!context.is_training || sibling.is_controller()) return false;
  const std::string& location = sibling.get_checkpoint_uri();
  try {
    // The model is built only to see whether that throws, and is then dropped. Any std::exception
    // counts as untrained, whatever its cause.
    model::create_model_from_skill(sibling);
    return false;
  } catch (const std::exception& e) {
    // The error_code overload keeps the file test from throwing inside the handler. The warning is
    // for a checkpoint that exists but fails to load; a missing one is the ordinary untrained case
    // and is not logged.
    std::error_code ignored;
    if (std::filesystem::exists(std::filesystem::path(location) / zorvan_rl::CHECKPOINT_JSON, ignored))
      log()->warn("Skill '{}' has a checkpoint at '{}' that does not load ({}); it acts untrained while '{}' trains",
                  sibling.get_name(), location, e.what(), context.skill->get_name());
    return true;
  }
}

void Knackroot::build_skill_group_knackmills() {
  skill_group_knackmills.clear();
  post_skill_group_knackmill = nullptr;
  // Grouped processors are built with for_skill_group set, so they build no
  // groups of their own; that ends the recursion between grouped skills.
  if (context.for_skill_group || !context.agent) return;
  const std::string& name = context.skill->get_name();
  for (const auto& group : context.agent->skill_groups()) {
    // A skill that comes second in a group needs the first skill's processor as a source and may
    // have several; one that comes first keeps a single follower, so the last matching group wins.
    // For groups (A, B) and (B, C), B's processor gets A in the list and C as the follower.
    if (group.get_second_skill()->get_name() == name) {
      SkillPtr first = context.agent->get_node_by_name(group.get_first_skill()->get_name());
      skill_group_knackmills.push_back(make_knackmill(skill_group_context(first)));
    }
    if (group.get_first_skill()->get_name() == name) {
      post_skill_group_knackmill = make_knackmill(skill_group_context(group.get_second_skill()));
    }
  }
}

zorvan_core::space_utils::SkillGroupSources Knackroot::skill_group_sources() const {
  zorvan_core::space_utils::SkillGroupSources sources;
  sources.reserve(skill_group_knackmills.size());
  for (const auto& processor : skill_group_knackmills) {
    // The lambda holds a plain pointer, so the sources must not outlive the processors in
    // skill_group_knackmills. Calling _execute without arguments lets the running kind choose its
    // defaults.
    Knackroot* raw = processor.get();
    sources.push_back({raw->get_skill_name(), raw->get_action_space(),
                       [raw](const Value& sim_sensors) { return raw->_execute(sim_sensors); }});
  }
  return sources;
}

const std::vector<zorvan_core::SensorPtr>& Knackroot::agent_sensors() const {
  // A static empty vector gives the returned reference something lasting to refer to when there is
  // no agent.
  static const std::vector<zorvan_core::SensorPtr> none;
  return context.agent ? context.agent->sensors() : none;
}

void Knackroot::reset_perceptors() {
  for (const auto& perceptor : perceptors) {
    try {
      perceptor->reset();
    } catch (const std::exception& e) {
      // One perceptor's trouble must not keep the episode from starting,
      // but it is not kept quiet either.
      log()->warn("Reset of perceptor {} failed for skill '{}': {}", perceptor->get_name(),
                  context.skill->get_name(), e.what());
    }
  }
}

// Needs an agent, since names are looked up through it without a null test. The lookups finish
// before the first processor is made, and the result keeps the order of names because a selector
// indexes into it by position.
std::vector<KnackrootPtr> Knackroot::make_selector_children(const std::vector<std::string>& names) const {
  std::vector<KnackmillContext> contexts;
  contexts.reserve(names.size());
  for (const auto& name : names) {
    KnackmillContext child;
    child.agent = context.agent;
    child.skill = context.agent->get_node_by_name(name);
    child.network_mgr = context.network_mgr;
    child.is_training = false;
    child.is_validating = context.is_validating;
    contexts.push_back(std::move(child));
  }
  std::vector<KnackrootPtr> made;
  made.reserve(contexts.size());
  for (const auto& child : contexts) made.push_back(make_knackmill(child));
  return made;
}

void Knackroot::reset() { throw NotImplementedError(""); }

Value Knackroot::is_compute_done(const Value&, const Value&) { throw NotImplementedError(""); }

std::string Knackroot::get_name() const {
  if (context.name) return *context.name;
  return context.skill->get_name();
}

std::string Knackroot::get_skill_name() const { return context.skill->get_name(); }

Value Knackroot::execute(const Value& obs, const Value& sim_action_mask, bool explore,
                         const Value& previous_action, bool return_as_teacher_dict) {
  // is_coordinated and skill_group_action stay unset, leaving their defaults to the override that
  // runs. The other optionals are set here, so the override sees the caller's values.
  ExecuteArgs args;
  args.sim_action_mask = sim_action_mask;
  args.explore = explore;
  args.previous_action = previous_action;
  args.return_as_teacher_dict = return_as_teacher_dict;
  return _execute(obs, args);
}

Value Knackroot::_execute(const Value&, const ExecuteArgs&) { throw NotImplementedError(""); }

void Knackroot::set_skill_group_knackmills(std::vector<KnackrootPtr> processors) {
  skill_group_knackmills = std::move(processors);
}

SpacePtr Knackroot::get_skill_sensor_space() const { return observation_space; }

SpacePtr Knackroot::get_plexora_sensor_space() const { return plexora_sensor_space; }

JudgePtr Knackroot::get_teacher() const { return teacher; }

SkillPtr Knackroot::get_skill() const { return context.skill; }

SpacePtr Knackroot::get_action_space() const { return context.skill->get_action_space(); }

Value Knackroot::process_action(const Value&, const Value&, const Value&, const ProcessActionArgs&) {
  throw NotImplementedError("");
}

int64_t checked_child_index(const Value& action, size_t num_children, const std::string& selector) {
  // Shared by the float and one-element array cases. The finite test is needed because infinity
  // equals its own floor; 2.0 passes as 2 while 2.5 throws.
  auto integral = [&](double x) -> int64_t {
    if (!std::isfinite(x) || x != std::floor(x))
      throw zorvan_core::ValueError("Selector '" + selector + "' chose " + zorvan_core::py_str(action) +
                                    ", which is not an integer child index");
    return static_cast<int64_t>(x);
  };
  int64_t index = 0;
  if (action.is_int() || action.is_bool()) {
    index = action.as_int();
  } else if (action.is_double()) {
    index = integral(action.as_double());
  } else if (action.is_array() && action.as_array().size() == 1) {
    index = integral(action.as_array().get(0));
  } else {
    throw zorvan_core::ValueError("Selector '" + selector + "' chose " + zorvan_core::py_str(action) +
                                  ", which is not an integer child index");
  }
  // The sign is tested before the cast, which would turn -1 into a huge unsigned number. With
  // three children, 0 to 2 pass and 3 throws.
  if (index < 0 || static_cast<size_t>(index) >= num_children)
    throw zorvan_core::IndexError("Selector '" + selector + "' chose child index " + std::to_string(index) +
                                  ", but it has " + std::to_string(num_children) + " children");
  return index;
}

int64_t truncated_child_index(const Value& choice, size_t num_children, const std::string& selector) {
  const auto refuse = [&](const std::string& why) -> zorvan_core::ValueError {
    return zorvan_core::ValueError("Selector '" + selector + "' chose " + zorvan_core::py_repr(choice) + ", " + why);
  };
  double value = 0.0;
  if (choice.is_int() || choice.is_bool()) {
    value = static_cast<double>(choice.as_int());
  } else if (choice.is_double()) {
    value = choice.as_double();
  } else if (choice.is_array() && choice.as_array().size() == 1) {
    value = choice.as_array().get(0);
  } else {
    throw refuse("which is not a child index");
  }
  // NaN must stop here: it compares false with both bounds below and would otherwise reach the
  // integer cast.
  if (!std::isfinite(value)) throw refuse("which is not a child index");
  // The sign is tested before truncation, since -0.5 would truncate to zero and name the first
  // child. The upper bound uses the truncated value, so with three children 2.9 gives 2 and 3.0 is
  // refused.
  if (value < 0.0 || std::trunc(value) >= static_cast<double>(num_children))
    throw zorvan_core::IndexError("Selector '" + selector + "' chose " + zorvan_core::py_repr(choice) +
                                  ", which names no child of its " + std::to_string(num_children));
  return static_cast<int64_t>(std::trunc(value));
}

std::string Knackroot::type_name() const { return zorvan_core::short_type_name(typeid(*this)); }

}  // namespace zorvan_train::knackmills
