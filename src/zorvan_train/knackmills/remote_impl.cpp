/*
 * Creates remote implementations by probing the type-erased network manager handle of a context
 * for the handle types it knows, in a fixed order. An actor handle has the creation run as a job
 * on the actor and waits for its result, while a pointer to a manager is called directly. Both
 * routes end in the same switch over the implementation kind, which picks the manager's call. The
 * context and a perceptor's reference are checked before that, so a bad request fails before the
 * manager is asked for anything.
 */
#include "zorvan_train/knackmills/remote_impl.h"

#include <memory>

#include "zorvan_core/network/network_mgr.h"
#include "zorvan_core/network/network_util.h"
#include "zorvan_train/actor/netwarden.h"

namespace zorvan_train::knackmills {

using zorvan_core::ImplKind;
using zorvan_core::network::NetworkMgr;

namespace {

std::shared_ptr<zorvan_core::Implementation> create_with(NetworkMgr& mgr, ImplKind kind, const std::string& reference,
                                                         const std::string& version) {
  switch (kind) {
    // The manager returns a pair, of which only the second half, the implementation, is passed on.
    case ImplKind::Teacher: return mgr.call_remote_skill_mgr("create_with_client", reference, version).second;
    case ImplKind::Controller:
      return mgr.call_remote_controller_mgr("create_with_client", reference, version).second;
    case ImplKind::Perceptor:
      return mgr.call_remote_perceptor_mgr("create_with_client", reference, version).second;
    // Any other kind leaves the switch and ends in the ValueError below.
    default: break;
  }
  throw zorvan_core::ValueError("no remote " + std::string(zorvan_core::impl_kind_name(kind)) + " service exists");
}

// The job captures kind, reference and version by value, so it holds no reference to the caller's
// strings. Inside it, the cast to NetworkMgr& selects the overload above.
std::shared_ptr<zorvan_core::Implementation> create_with(const actor::NetworkMgrActor::Handle& handle, ImplKind kind,
                                                         const std::string& reference, const std::string& version) {
  // Runs on the actor's thread, like every other operation of the manager.
  return handle.run([kind, reference, version](actor::NetworkMgrActor& mgr) {
                  return create_with(static_cast<NetworkMgr&>(mgr), kind, reference, version);
                })
      .get();
}

}  // namespace

std::string remote_impl_version(const std::string&) {
  // No plug-in registry serves versions of compiled-in implementations, so
  // every remote service is asked for its latest.
  return "latest";
}

std::shared_ptr<zorvan_core::Implementation> create_remote_impl(const zorvan_core::KnackmillContext& context,
                                                                ImplKind kind, const std::string& reference) {
  // Built up front because both error messages below use it.
  const std::string what = std::string(zorvan_core::impl_kind_name(kind)) + " '" + reference + "'";
  if (!context.has_network_mgr())
    throw zorvan_core::ValueError("remote " + what + " needs a network manager in the processor's context");
  // A perceptor's version is asked for by its plug-in URL, which also
  // refuses a reference that is no dotted name before anything is created.
  const std::string version = remote_impl_version(
      kind == ImplKind::Perceptor ? zorvan_core::network::get_zorvan_url(reference) : reference);
  if (const auto* handle = context.network_mgr_as<actor::NetworkMgrActor::Handle>())
    return create_with(*handle, kind, reference, version);
  // A matching type is not enough for the pointer handles: a null pointer falls through to the
  // TypeError at the end.
  if (const auto* shared = context.network_mgr_as<std::shared_ptr<NetworkMgr>>()) {
    if (*shared) return create_with(**shared, kind, reference, version);
  }
  if (const auto* shared = context.network_mgr_as<std::shared_ptr<actor::NetworkMgrActor>>()) {
    if (*shared) return create_with(**shared, kind, reference, version);
  }
  if (auto* const* raw = context.network_mgr_as<NetworkMgr*>()) {
    if (*raw) return create_with(**raw, kind, reference, version);
  }
  throw zorvan_core::TypeError("the network manager handle of this context (" +
                               std::string(context.network_mgr.type().name()) + ") cannot create the remote " +
                               what);
}

}  // namespace zorvan_train::knackmills
