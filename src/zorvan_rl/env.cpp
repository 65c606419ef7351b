/*
 * The single-agent reset and step of a multi-agent environment throw NotImplementedError, with
 * messages that name reset_multi and step_multi instead.
 */
#include "zorvan_rl/env.h"

#include "zorvan_core/errors.h"

namespace zorvan_rl {

ResetResult MultiAgentEnv::reset(std::optional<int64_t>, const Value&) {
  throw zorvan_core::NotImplementedError("a multi-agent environment is reset with reset_multi");
}

StepResult MultiAgentEnv::step(const Value&) {
  throw zorvan_core::NotImplementedError("a multi-agent environment is stepped with step_multi");
}

}  // namespace zorvan_rl
