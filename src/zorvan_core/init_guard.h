// Initialisation guards for objects built in two stages (a constructor, then
// `init`). A guarded operation called before `init` finished throws
// NotInitialized naming the class and the operation, instead of running on
// half-built state.
//
//   class Knackhelm : public zorvan_core::Initializable {
//     void init() { ...; _is_initialized = true; }
//     Value step(...) { ensure_is_initialized("step"); ... }            // one operation
//   };
//   class Knackmill : public zorvan_core::Initializable {
//     Value step(...) { ensure_cls_is_initialized("step"); ... }        // every public operation but init
//   };
//
// The two guards behave alike; the names record whether a class guards all
// of its operations or picks some. The flag is a plain bool: set it at the
// end of `init`, on the thread that owns the object.
#pragma once

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

#include "zorvan_core/errors.h"

namespace zorvan_core {

// Throws NotInitialized("<owner>.<operation>: called before init() completed").
[[noreturn]] inline void throw_not_initialized(std::string_view owner, std::string_view operation) {
  throw NotInitialized(std::string(owner) + "." + std::string(operation) +
                       ": called before init() completed");
}

inline void ensure_is_initialized(bool is_initialized, std::string_view owner, std::string_view operation) {
  if (!is_initialized) throw_not_initialized(owner, operation);
}

// The unqualified class name of a type ("zorvan_train::knackmills::Knackmill" -> "Knackmill").
inline std::string short_type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : type.name();
  size_t template_start = name.find('<');
  size_t cut = name.rfind("::", template_start);
  return cut == std::string::npos ? name : name.substr(cut + 2);
}

class Initializable {
 public:
  virtual ~Initializable() = default;
  bool is_initialized() const { return _is_initialized; }

 protected:
  void ensure_is_initialized(std::string_view operation) const {
    if (!_is_initialized) throw_not_initialized(short_type_name(typeid(*this)), operation);
  }
  void ensure_cls_is_initialized(std::string_view operation) const { ensure_is_initialized(operation); }

  bool _is_initialized = false;
};

}  // namespace zorvan_core
