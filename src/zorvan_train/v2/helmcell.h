// Helmcell: the event-path component of one programmed controller skill.
//
// It chooses the skill's controller once (`init`): a local instance for a
// local skill; for a remote skill a gRPC client to the "remote_controller"
// endpoint of the context's connection_urls, else a client made by the
// context's network manager (a context without one is a ValueError). Every
// compute call is forwarded
// unchanged; a failing call is logged and rethrown, never answered with a
// made-up value.
//
// Threads: one thread at a time (its host's loop thread).
#pragma once

#include <memory>
#include <string>

#include "zorvan_core/impl.h"
#include "zorvan_core/init_guard.h"
#include "zorvan_core/knackmill_context.h"
#include "zorvan_core/value.h"

namespace zorvan_train::v2 {

class Helmcell : public zorvan_core::Initializable {
 public:
  explicit Helmcell(zorvan_core::KnackmillContext context);

  // May run again: each run builds a new controller.
  void init();
  // Throws Error("Controller not initialized") before `init`.
  zorvan_core::Value compute_action(const zorvan_core::Value& transformed_sensors,
                                    const zorvan_core::Value& action = zorvan_core::Value());
  bool compute_success_criteria(const zorvan_core::Value& transformed_sensors, const zorvan_core::Value& action);
  bool compute_termination(const zorvan_core::Value& transformed_sensors, const zorvan_core::Value& action);
  // A failing reset is logged as a warning and swallowed.
  void reset();

  std::shared_ptr<zorvan_core::SkillController> get_controller() const { return controller; }
  std::string get_controller_name() const;

 private:
  void _init_controller();

  zorvan_core::KnackmillContext context;
  std::shared_ptr<zorvan_core::SkillController> controller;
};

}  // namespace zorvan_train::v2
