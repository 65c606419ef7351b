// Remote teachers, controllers and perceptors of skill processors: clients
// created through the network-manager handle that a KnackmillContext
// carries. The handle is type-erased in the context; this module knows the
// handle types that can create remote implementations. Called from a
// processor's `init`, on its owner's thread.
#pragma once

#include <memory>
#include <string>

#include "zorvan_core/errors.h"
#include "zorvan_core/impl.h"
#include "zorvan_core/knackmill_context.h"

namespace zorvan_train::knackmills {

// The version of a remote implementation (named by its reference, a
// perceptor by its plug-in URL) to ask for: "latest" unless the plug-in
// registry knows a version (a failing look-up also gives "latest").
std::string remote_impl_version(const std::string& reference);

// A client of the remote implementation `reference` of `kind`, created with
// the implementation reference as env_init and its version. Throws ValueError
// when the context has no network manager or a perceptor's reference is no
// dotted name, and the manager's own error when the creation fails.
std::shared_ptr<zorvan_core::Implementation> create_remote_impl(const zorvan_core::KnackmillContext& context,
                                                                zorvan_core::ImplKind kind,
                                                                const std::string& reference);

// The same, typed; TypeError when the client does not offer T's operations.
template <typename T>
std::shared_ptr<T> create_remote(const zorvan_core::KnackmillContext& context, zorvan_core::ImplKind kind,
                                 const std::string& reference) {
  auto impl = create_remote_impl(context, kind, reference);
  auto typed = std::dynamic_pointer_cast<T>(impl);
  if (!typed)
    throw zorvan_core::TypeError("remote " + std::string(zorvan_core::impl_kind_name(kind)) + " '" + reference +
                                 "' did not come back as a " + std::string(zorvan_core::impl_kind_name(kind)));
  return typed;
}

}  // namespace zorvan_train::knackmills
