/*
 * Wraps one programmed controller behind a small set of forwarding calls. `init` picks the
 * controller, local or remote, and the compute calls then pass sensors and action straight to it.
 * They refuse to run until a controller exists, while `reset` and the name lookup tolerate its
 * absence. The host therefore has to call `init` before the first compute call.
 */
#include "zorvan_train/v2/helmcell.h"

#include "zorvan_core/errors.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/network/network_util.h"
#include "zorvan_core/network/remote_clients.h"
#include "zorvan_train/knackmills/remote_impl.h"

namespace zorvan_train::v2 {

using zorvan_core::Value;

namespace {

const zorvan_core::Logger& log() { return zorvan_core::module_logger<"zorvan_train.v2.helmcell">(); }

}  // namespace

Helmcell::Helmcell(zorvan_core::KnackmillContext ctx) : context(std::move(ctx)) {}

void Helmcell::init() {
  // The flag is set only after the controller was made, so an exception here leaves it as it was.
  _init_controller();
  _is_initialized = true;
  log()->info("Helmcell initialized for controller: {}", context.skill->get_name());
}

void Helmcell::_init_controller() {
  const auto& skill = context.skill;
  if (!skill->is_remote()) {
    controller = skill->make_controller();
    return;
  }
  const std::string& reference = skill->get_impl_cls();
  const std::string url = zorvan_core::network::get_zorvan_url(reference);
  std::string version;
  try {
    version = knackmills::remote_impl_version(url);
  } catch (const std::exception&) {
    version = "latest";
  }
  // Connection URLs that are not a map give a null endpoint. Null, a value of another type and an
  // empty text all lead to the network manager below.
  const Value endpoint =
      context.connection_urls.is_dict() ? context.connection_urls.get("remote_controller") : Value();
  if (endpoint.is_string() && !endpoint.as_string().empty()) {
    zorvan_core::network::RemoteClientOptions opts;
    opts.run_id = "v2-remote-controller";
    opts.sim_id = skill->get_name();
    opts.env_id = "v2-" + skill->get_name();
    opts.address = endpoint.as_string();
    opts.remote_url = reference;
    opts.protocol = "grpc";
    auto client = std::make_shared<zorvan_core::network::RemoteControllerClient>(opts);
    controller = client;
    client->init();
    return;
  }
  // No endpoint: the network manager creates the client (whatever the
  // cluster setting); a context without one is a clear error.
  controller = knackmills::create_remote<zorvan_core::SkillController>(context, zorvan_core::ImplKind::Controller,
                                                                       reference);
}

Value Helmcell::compute_action(const Value& transformed_sensors, const Value& action) {
  // An explicit test turns a call before `init` into a readable error instead of a null
  // dereference. In the handler below, the bare `throw` passes on the original exception object,
  // so callers can still catch it by its own type.
  if (!controller) throw zorvan_core::Error("Controller not initialized");
  try {
    return controller->compute_action(transformed_sensors, action);
  } catch (const std::exception& e) {
    log()->error("Error computing action with controller: {}", e.what());
    throw;
  }
}

bool Helmcell::compute_success_criteria(const Value& transformed_sensors, const Value& action) {
  if (!controller) throw zorvan_core::Error("Controller not initialized");
  try {
    return controller->compute_success_criteria(transformed_sensors, action);
  } catch (const std::exception& e) {
    log()->error("Error computing success criteria with controller: {}", e.what());
    throw;
  }
}

bool Helmcell::compute_termination(const Value& transformed_sensors, const Value& action) {
  if (!controller) throw zorvan_core::Error("Controller not initialized");
  try {
    return controller->compute_termination(transformed_sensors, action);
  } catch (const std::exception& e) {
    log()->error("Error computing termination with controller: {}", e.what());
    throw;
  }
}

void Helmcell::reset() {
  // Nothing to reset before `init`, so this returns quietly where the compute calls would throw.
  if (!controller) return;
  try {
    controller->reset();
  } catch (const std::exception& e) {
    log()->warn("Error resetting controller: {}", e.what());
  }
}

std::string Helmcell::get_controller_name() const {
  // Before `init` the skill's own name stands in, so the name can be asked for at any time.
  return controller ? controller->get_name() : context.skill->get_name();
}

}  // namespace zorvan_train::v2
