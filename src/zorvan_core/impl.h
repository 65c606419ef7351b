// User code of an agent: the interfaces that teachers, coaches, controllers
// and perceptors implement, and the process-wide registry that creates them by
// reference string ("cartpole.BalanceTeacher").
//
// Implementations are C++ classes compiled into the binary and registered
// from a static initialiser (ZORVAN_REGISTER_TEACHER and friends). A
// reference found in an agent file or a request only selects one of the
// registered classes; nothing named in outside input is ever loaded as code.
//
// Every operation is a blocking call. One instance serves one skill processor
// (processors create their own through the registry, with the skill's
// env_init), so implementations need no locking of their own. The registry
// itself is thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zorvan_core/errors.h"
#include "zorvan_core/spaces.h"
#include "zorvan_core/value.h"

namespace zorvan_core {

enum class ImplKind : uint8_t { Teacher, Coach, Controller, Perceptor };
std::string_view impl_kind_name(ImplKind kind);  // "teacher", "coach", ...

// Common base: every implementation knows the reference it was made from.
class Implementation {
 public:
  virtual ~Implementation() = default;
  // The registered reference by default; implementations may answer a
  // friendlier name.
  virtual std::string get_name() const { return reference_; }
  const std::string& reference() const { return reference_; }

 private:
  friend class ImplRegistry;
  std::string reference_;
};

// The teacher of a learned skill or selector: shapes what the policy sees
// and judges every step. `obs` is the teacher-transformed sensor map
// (sensor name -> value) of the step. The defaults make a teacher that passes
// everything through and rewards what the simulator rewards.
class SkillTeacher : public Implementation {
 public:
  // Called at every episode start; per-episode state is cleared here.
  virtual void reset() {}
  // The agent-level sensor map -> the map the teacher judges on (zorvan_obs).
  // `action` is the step's action, or null.
  virtual Value transform_sensors(const Value& sensors, const Value& /*action*/) { return sensors; }
  // Names of the sensors the policy observes; empty means all agent sensors.
  virtual std::vector<std::string> filtered_sensor_space() { return {}; }
  // The policy's action -> the action sent on.
  virtual Value transform_action(const Value& /*obs*/, const Value& action) { return action; }
  // A mask over the flattened action space, or null for none.
  virtual Value compute_action_mask(const Value& /*obs*/, const Value& /*previous_action*/) { return Value(); }
  virtual double compute_reward(const Value& /*obs*/, const Value& /*action*/, double sim_reward) {
    return sim_reward;
  }
  // For skills with a coordinated goal: the total reward and the reward of
  // each member by name. The default gives no individual rewards.
  virtual std::pair<double, Dict> compute_individual_rewards(const Value& obs, const Value& action,
                                                             double sim_reward) {
    return {compute_reward(obs, action, sim_reward), Dict{}};
  }
  virtual bool compute_success_criteria(const Value& /*obs*/, const Value& /*action*/) { return false; }
  virtual bool compute_termination(const Value& /*obs*/, const Value& /*action*/) { return false; }
};

// The coach of a coordinated set or population: joins the members' actions
// into one simulator action and judges their joint outcome. Maps are keyed by
// member name (child skill name or replica name).
class SkillCoach : public Implementation {
 public:
  virtual void reset() {}
  // (sensors per member or the whole sensor map, actions per member) -> the
  // joint action.
  virtual Value transform_action(const Value& /*sensors*/, const Value& actions) { return actions; }
  // A shared reward added to every member's teacher reward.
  virtual double compute_reward(const Value& /*member_sensors*/, const Value& /*action*/,
                                const Value& /*member_rewards*/) {
    return 0.0;
  }
  virtual bool compute_success_criteria(const Value& /*sim_sensors*/, const Value& /*action*/) { return false; }
  // True when the whole set is done.
  virtual bool is_compute_done(const Value& /*sim_sensors*/, const Value& /*action*/) { return false; }
};

// A programmed skill: computes its action itself.
class SkillController : public Implementation {
 public:
  virtual void reset() {}
  virtual Value transform_sensors(const Value& sensors) { return sensors; }
  virtual std::vector<std::string> filtered_sensor_space() { return {}; }
  // (observation, previous action or null) -> action. For a programmed
  // selector the action is the index of the chosen child.
  virtual Value compute_action(const Value& obs, const Value& action) = 0;
  virtual bool compute_success_criteria(const Value& /*obs*/, const Value& /*action*/) { return false; }
  virtual bool compute_termination(const Value& /*obs*/, const Value& /*action*/) { return false; }
};

// Adds derived values to the agent-level sensor map (an estimate, a filtered
// reading, a feature of an image).
class Perceptor : public Implementation {
 public:
  virtual void reset() {}
  // The simulator's sensors -> a map of the values this perceptor adds,
  // keyed by the names it declares in sensor_space.
  virtual Value perceive(const Value& sim_sensors) = 0;
  // A Dict space of the values perceive returns.
  virtual SpacePtr sensor_space(const SpacePtr& sim_sensor_space) = 0;
};

// Process-wide registry of implementation classes by reference.
class ImplRegistry {
 public:
  using Factory = std::function<std::shared_ptr<Implementation>(const Value& env_init)>;

  static ImplRegistry& instance();

  // A reference is dotted identifiers with at least one dot
  // ("module.Class", "pkg.module.Class"). Throws ValueError on a malformed
  // or already registered reference.
  void add(ImplKind kind, const std::string& reference, Factory factory);
  // Removes a registration (tests); true when one was removed.
  bool remove(const std::string& reference);

  bool contains(std::string_view reference) const;
  std::optional<ImplKind> kind_of(std::string_view reference) const;
  // Registered references, sorted; of one kind when given.
  std::vector<std::string> references(std::optional<ImplKind> kind = std::nullopt) const;

  // Checks that `reference` names a registered class of `kind`. Throws
  // ValueError "Empty module name" for a reference without a module part,
  // KeyError "No module named 'a.b'" when no reference has that module part,
  // KeyError "module 'a.b' has no attribute 'C'" when the module has no such
  // class, and TypeError when the class is of another kind.
  void check(std::string_view reference, ImplKind kind) const;

  // A new instance; throws as check() does. `env_init` null counts as {}.
  std::shared_ptr<Implementation> create(std::string_view reference, ImplKind kind,
                                         const Value& env_init = Value()) const;

 private:
  struct Entry {
    std::string reference;
    ImplKind kind;
    Factory factory;
  };
  const Entry* find(std::string_view reference) const;

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

std::shared_ptr<SkillTeacher> make_teacher(std::string_view reference, const Value& env_init = Value());
std::shared_ptr<SkillCoach> make_coach(std::string_view reference, const Value& env_init = Value());
std::shared_ptr<SkillController> make_controller(std::string_view reference, const Value& env_init = Value());
std::shared_ptr<Perceptor> make_perceptor(std::string_view reference, const Value& env_init = Value());

// Registers T under `reference` at static-initialisation time. T is built
// from the env_init dict when it has a constructor taking `const Value&`,
// else default-constructed.
template <typename T>
struct ImplRegistrar {
  ImplRegistrar(ImplKind kind, const char* reference) {
    ImplRegistry::instance().add(kind, reference, [](const Value& env_init) -> std::shared_ptr<Implementation> {
      if constexpr (std::is_constructible_v<T, const Value&>) {
        return std::make_shared<T>(env_init);
      } else {
        return std::make_shared<T>();
      }
    });
  }
};

#define ZORVAN_IMPL_CONCAT_INNER(a, b) a##b
#define ZORVAN_IMPL_CONCAT(a, b) ZORVAN_IMPL_CONCAT_INNER(a, b)
#define ZORVAN_REGISTER_IMPL(kind, reference, Class)                                       \
  static const ::zorvan_core::ImplRegistrar<Class> ZORVAN_IMPL_CONCAT(zorvan_impl_registrar_, \
                                                                     __COUNTER__)(kind, reference)
#define ZORVAN_REGISTER_TEACHER(reference, Class) \
  ZORVAN_REGISTER_IMPL(::zorvan_core::ImplKind::Teacher, reference, Class)
#define ZORVAN_REGISTER_COACH(reference, Class) \
  ZORVAN_REGISTER_IMPL(::zorvan_core::ImplKind::Coach, reference, Class)
#define ZORVAN_REGISTER_CONTROLLER(reference, Class) \
  ZORVAN_REGISTER_IMPL(::zorvan_core::ImplKind::Controller, reference, Class)
#define ZORVAN_REGISTER_PERCEPTOR(reference, Class) \
  ZORVAN_REGISTER_IMPL(::zorvan_core::ImplKind::Perceptor, reference, Class)

}  // namespace zorvan_core
