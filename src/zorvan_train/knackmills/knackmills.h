// The package entry of the skill processors: make_knackmill builds the
// processor of the kind a context's skill calls for and runs its `init`, so
// callers use it at once and never call `init` themselves.
//
//   skill                                   processor
//   SkillCoordinatedSet                     Knackchoir     (registered kind)
//   SkillCoordinatedPopulation              Knackswarm     (registered kind)
//   SkillSelector that is a controller      Knackpickhelm
//   any other SkillSelector                 Knackpicker
//   any other controller skill              Knackhelm
//   any other skill                         Knackmill
//
// The coordinated kinds live in their own modules and register a factory
// here (CoordinatedKnackmillRegistrar); when their headers are present this
// module also refers to them directly, so a static link keeps them.
//
// Thread-safe: the registry is guarded; building a processor touches only
// the context's agent and skill, which belong to the caller's thread.
#pragma once

#include <functional>
#include <memory>

#include "zorvan_train/knackmills/knackroot.h"

namespace zorvan_train::knackmills {

// Builds and initialises the processor for `config`'s skill. Errors of the
// kind's constructor or `init` reach the caller unchanged; a coordinated
// skill without a registered kind is a NotImplementedError naming the skill.
KnackrootPtr make_knackmill(const KnackmillContext& config);

enum class CoordinatedKind { Set, Population };

// Constructs (does not initialise) a processor of a coordinated kind.
using KnackmillFactory = std::function<KnackrootPtr(const KnackmillContext&)>;

// Registers the factory of a coordinated kind, replacing an earlier one.
void register_coordinated_knackmill(CoordinatedKind kind, KnackmillFactory factory);
bool has_coordinated_knackmill(CoordinatedKind kind);

// Registers T (constructible from a KnackmillContext) at static
// initialisation: `static CoordinatedKnackmillRegistrar<Knackchoir> reg(CoordinatedKind::Set);`
template <typename T>
struct CoordinatedKnackmillRegistrar {
  explicit CoordinatedKnackmillRegistrar(CoordinatedKind kind) {
    register_coordinated_knackmill(kind, [](const KnackmillContext& context) -> KnackrootPtr {
      return std::make_shared<T>(context);
    });
  }
};

}  // namespace zorvan_train::knackmills
