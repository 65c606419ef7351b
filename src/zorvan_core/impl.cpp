/*
 * Keeps a process-wide table of factories keyed by dotted reference and builds teachers, coaches,
 * controllers and perceptors from it. Registration validates a reference and stores its entry; a
 * later `make_*` call goes through `create`, which runs `check`, calls the entry's factory and
 * stamps the new object with its reference, after which the result is cast to the requested
 * interface. One mutex guards the table, and the private `find` relies on its caller already
 * holding it.
 */
#include "zorvan_core/impl.h"

#include <algorithm>
#include <set>

namespace zorvan_core {

std::string_view impl_kind_name(ImplKind kind) {
  switch (kind) {
    case ImplKind::Teacher: return "teacher";
    case ImplKind::Coach: return "coach";
    case ImplKind::Controller: return "controller";
    case ImplKind::Perceptor: return "perceptor";
  }
  // Reached only when `kind` holds a value outside the enumerators, such as one cast from an
  // integer.
  return "?";
}

namespace {

// ASCII letters, digits and underscore only, whatever the locale; a digit may not come first, so
// "a9" passes and "9a" does not.
bool is_identifier(std::string_view part) {
  if (part.empty()) return false;
  auto start = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!start(part[0])) return false;
  return std::all_of(part.begin(), part.end(), [&](char c) { return start(c) || (c >= '0' && c <= '9'); });
}

// Walks the parts between dots. For "a.B" the first dot is at 1, so "a" is tested, then `begin`
// becomes 2 and the rest, "B", is tested. A leading, trailing or doubled dot yields an empty part,
// which `is_identifier` rejects.
bool is_valid_reference(std::string_view reference) {
  if (reference.find('.') == std::string_view::npos) return false;
  size_t begin = 0;
  while (true) {
    size_t dot = reference.find('.', begin);
    if (!is_identifier(reference.substr(begin, dot == std::string_view::npos ? dot : dot - begin))) return false;
    if (dot == std::string_view::npos) return true;
    begin = dot + 1;
  }
}

// Cuts at the last dot: "pkg.module.Class" gives "pkg.module". Without a dot the result is empty,
// which `check` reports as an empty module name.
std::string module_of(std::string_view reference) {
  size_t dot = reference.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(reference.substr(0, dot));
}

}  // namespace

// The local static is built on the first call, so registrars running in static initialisers can
// use it whatever order the source files are initialised in.
ImplRegistry& ImplRegistry::instance() {
  static ImplRegistry registry;
  return registry;
}

void ImplRegistry::add(ImplKind kind, const std::string& reference, Factory factory) {
  if (!is_valid_reference(reference))
    throw ValueError("Invalid implementation reference '" + reference +
                     "': expected dotted identifiers such as 'module.Class'");
  if (!factory) throw ValueError("Implementation '" + reference + "' registered without a factory");
  std::lock_guard lock(mutex_);
  // Lookup and insertion share one lock, so two threads cannot both add the same reference.
  // `contains` would deadlock here because the mutex is not recursive.
  if (find(reference))
    throw ValueError("Implementation '" + reference + "' is already registered");
  entries_.push_back(Entry{reference, kind, std::move(factory)});
}

bool ImplRegistry::remove(const std::string& reference) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.reference == reference; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

// The pointer aims into `entries_` and is good only while the lock is held, since an add or remove
// may move the entries.
const ImplRegistry::Entry* ImplRegistry::find(std::string_view reference) const {
  for (const auto& e : entries_)
    if (e.reference == reference) return &e;
  return nullptr;
}

bool ImplRegistry::contains(std::string_view reference) const {
  std::lock_guard lock(mutex_);
  return find(reference) != nullptr;
}

std::optional<ImplKind> ImplRegistry::kind_of(std::string_view reference) const {
  std::lock_guard lock(mutex_);
  const Entry* e = find(reference);
  if (!e) return std::nullopt;
  return e->kind;
}

std::vector<std::string> ImplRegistry::references(std::optional<ImplKind> kind) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& e : entries_)
    if (!kind || e.kind == *kind) out.push_back(e.reference);
  // Entries sit in registration order, which can vary between static initialisers of different
  // source files; sorting makes the result independent of it.
  std::sort(out.begin(), out.end());
  return out;
}

void ImplRegistry::check(std::string_view reference, ImplKind kind) const {
  std::string module = module_of(reference);
  if (module.empty()) throw ValueError("Empty module name in implementation reference '" + std::string(reference) + "'");
  std::lock_guard lock(mutex_);
  const Entry* e = find(reference);
  if (!e) {
    // A set, because several classes may share a module; it also lists the names sorted in the
    // message.
    std::set<std::string> modules;
    for (const auto& entry : entries_) modules.insert(module_of(entry.reference));
    if (!modules.count(module)) {
      std::string known;
      for (const auto& m : modules) known += (known.empty() ? "" : ", ") + m;
      throw KeyError("No module named '" + module + "' (registered modules: " + (known.empty() ? "none" : known) +
                     ")");
    }
    std::string members;
    // The module exists, so at least one entry matches. For module "a.b", `substr(4)` turns
    // "a.b.C" into "C".
    for (const auto& entry : entries_)
      if (module_of(entry.reference) == module)
        members += (members.empty() ? "" : ", ") + entry.reference.substr(module.size() + 1);
    throw KeyError("module '" + module + "' has no attribute '" + std::string(reference.substr(module.size() + 1)) +
                   "' (it has: " + members + ")");
  }
  if (e->kind != kind)
    throw TypeError("'" + std::string(reference) + "' is a " + std::string(impl_kind_name(e->kind)) + ", not a " +
                    std::string(impl_kind_name(kind)));
}

std::shared_ptr<Implementation> ImplRegistry::create(std::string_view reference, ImplKind kind,
                                                     const Value& env_init) const {
  check(reference, kind);
  Factory factory;
  {
    std::lock_guard lock(mutex_);
    factory = find(reference)->factory;
  }
  // The factory runs unlocked: constructors may be slow or use the registry.
  std::shared_ptr<Implementation> impl = factory(env_init.is_null() ? Value(Dict{}) : env_init);
  if (!impl) throw ValueError("The factory of '" + std::string(reference) + "' returned nothing");
  // Set after construction, so an implementation's constructor still sees an empty `reference()`.
  impl->reference_ = std::string(reference);
  return impl;
}

namespace {
// The registered kind is only a label given to `add`, so a teacher class registered as a coach
// passes `check`; the dynamic cast is what catches it.
template <typename T>
std::shared_ptr<T> make_typed(std::string_view reference, ImplKind kind, const Value& env_init) {
  auto impl = std::dynamic_pointer_cast<T>(ImplRegistry::instance().create(reference, kind, env_init));
  if (!impl)
    throw TypeError("'" + std::string(reference) + "' was registered as a " + std::string(impl_kind_name(kind)) +
                    " but does not implement that interface");
  return impl;
}
}  // namespace

// Interface and kind must stay paired in these wrappers, as the kind is tested by `check` and the
// interface by the cast.
std::shared_ptr<SkillTeacher> make_teacher(std::string_view reference, const Value& env_init) {
  return make_typed<SkillTeacher>(reference, ImplKind::Teacher, env_init);
}
std::shared_ptr<SkillCoach> make_coach(std::string_view reference, const Value& env_init) {
  return make_typed<SkillCoach>(reference, ImplKind::Coach, env_init);
}
std::shared_ptr<SkillController> make_controller(std::string_view reference, const Value& env_init) {
  return make_typed<SkillController>(reference, ImplKind::Controller, env_init);
}
std::shared_ptr<Perceptor> make_perceptor(std::string_view reference, const Value& env_init) {
  return make_typed<Perceptor>(reference, ImplKind::Perceptor, env_init);
}

}  // namespace zorvan_core
