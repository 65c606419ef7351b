// NoDestructor<T>: a process-lifetime object that is built in place and never
// destroyed, for function-local statics that other objects' destructors may
// still use while the process exits (loggers, registries, the historian):
//
//   Registry& registry() {
//     static NoDestructor<Registry> instance;
//     return *instance;
//   }
//
// Construction is as thread-safe as the static that holds it; T's own
// operations keep their own thread-safety.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

namespace zorvan_core {

template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  // Deliberately leaves the object alive.
  ~NoDestructor() = default;

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  const T& get() const { return *std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() { return get(); }
  const T& operator*() const { return get(); }
  T* operator->() { return &get(); }
  const T* operator->() const { return &get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace zorvan_core
