/*
 * Picks the concrete processor class from the dynamic type of a context's skill, builds it and
 * initialises it. The two coordinated kinds go through a process-wide table of factories first and
 * fall back to classes compiled in when their headers exist; the other kinds are constructed
 * directly. The table's lookups and writes share one mutex.
 */
#include "zorvan_train/knackmills/knackmills.h"

#include <map>
#include <mutex>

#include "zorvan_core/errors.h"
#include "zorvan_train/knackmills/knackhelm.h"
#include "zorvan_train/knackmills/knackmill.h"
#include "zorvan_train/knackmills/knackpicker.h"
#include "zorvan_train/knackmills/knackpickhelm.h"

#if __has_include("zorvan_train/knackmills/knackchoir.h")
#include "zorvan_train/knackmills/knackchoir.h"
#define ZORVAN_HAVE_KNACKCHOIR 1
#endif
#if __has_include("zorvan_train/knackmills/knackswarm.h")
#include "zorvan_train/knackmills/knackswarm.h"
#define ZORVAN_HAVE_KNACKSWARM 1
#endif

namespace zorvan_train::knackmills {

namespace {

// Holds at most one factory per kind. Take the mutex before touching the map.
struct Registry {
  std::mutex mutex;
  std::map<CoordinatedKind, KnackmillFactory> factories;
};

// The function-local static is built on first call, so registrars that run during static
// initialisation of other translation units find it ready whatever their order.
Registry& registry() {
  static Registry r;
  return r;
}

// Returns a copy, empty when nothing is registered, so the caller runs the factory after the lock
// is released. A factory that itself uses the registry therefore cannot deadlock on the
// non-recursive mutex.
KnackmillFactory find_factory(CoordinatedKind kind) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.factories.find(kind);
  return it == r.factories.end() ? KnackmillFactory() : it->second;
}

// The compiled-in coordinated kinds, referred to directly so that a static
// link keeps their objects (and with them their registrations).
KnackrootPtr make_builtin_coordinated(CoordinatedKind kind, const KnackmillContext& context) {
#ifdef ZORVAN_HAVE_KNACKCHOIR
  if (kind == CoordinatedKind::Set) return std::make_shared<Knackchoir>(context);
#endif
#ifdef ZORVAN_HAVE_KNACKSWARM
  if (kind == CoordinatedKind::Population) return std::make_shared<Knackswarm>(context);
#endif
  // Null means the kind was not compiled in, which make_coordinated turns into its error.
  return nullptr;
}

// A registered factory takes precedence over the compiled-in class.
KnackrootPtr make_coordinated(CoordinatedKind kind, const KnackmillContext& context) {
  if (auto factory = find_factory(kind)) return factory(context);
  if (auto processor = make_builtin_coordinated(kind, context)) return processor;
  throw zorvan_core::NotImplementedError(
      std::string("no processor kind is registered for ") +
      (kind == CoordinatedKind::Set ? "coordinated sets" : "coordinated populations") + " (skill '" +
      context.skill->get_name() + "')");
}

// The first matching test wins, so the order matters: a coordinated skill that is also a
// controller still gets its coordinated kind, and a controller that is a selector gets
// Knackpickhelm, not Knackhelm.
KnackrootPtr construct(const KnackmillContext& context) {
  const zorvan_core::Skill* skill = context.skill.get();
  if (!skill) throw zorvan_core::ValueError("make_knackmill: the context has no skill");
  if (dynamic_cast<const zorvan_core::SkillCoordinatedSet*>(skill))
    return make_coordinated(CoordinatedKind::Set, context);
  if (dynamic_cast<const zorvan_core::SkillCoordinatedPopulation*>(skill))
    return make_coordinated(CoordinatedKind::Population, context);
  if (dynamic_cast<const zorvan_core::SkillSelector*>(skill)) {
    if (skill->is_controller()) return std::make_shared<Knackpickhelm>(context);
    return std::make_shared<Knackpicker>(context);
  }
  if (skill->is_controller()) return std::make_shared<Knackhelm>(context);
  return std::make_shared<Knackmill>(context);
}

}  // namespace

// The virtual init runs only after construction has finished, so the call reaches the most derived
// override.
KnackrootPtr make_knackmill(const KnackmillContext& config) {
  KnackrootPtr processor = construct(config);
  processor->init();
  return processor;
}

// Affects later constructions only; processors already built keep running as they are.
void register_coordinated_knackmill(CoordinatedKind kind, KnackmillFactory factory) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.factories[kind] = std::move(factory);
}

// Consults the registry alone, not the compiled-in fallback.
bool has_coordinated_knackmill(CoordinatedKind kind) { return static_cast<bool>(find_factory(kind)); }

}  // namespace zorvan_train::knackmills
