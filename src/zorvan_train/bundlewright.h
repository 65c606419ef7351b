// bundlewright: turns a trained agent into an executable skill processor for
// inference outside a training run, together with the Trainer that owns what
// the processor uses. Called by outside code (and `zorvan package`), from one
// thread at a time.
//
// No simulator is created: the simulator's spaces come from the agent when it
// has them, else from what the packaged skill's checkpoint recorded when it
// was trained. The caller's agent is never changed: when it lacks its spaces
// or names the folder above a skill's saved checkpoint, a copy completed from
// the checkpoints is packaged instead (the processor's context holds it).
// The cluster runtime and the network-manager actor are started only when
// some part of the agent runs remotely; the caller closes the returned
// trainer (`close`) once the processor is no longer used. The actor has one
// fixed name: while a returned trainer holds it, packaging another agent
// with remote parts fails at the actor's creation, and the caller closes
// the first trainer before. Nothing here closes a trainer: an error after
// the start leaves the runtime and the actor running.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "zorvan_core/agent.h"
#include "zorvan_core/value.h"
#include "zorvan_train/knackmills/knackroot.h"
#include "zorvan_train/trainer/trainer.h"

namespace zorvan_train {

// The variable that names the simulator address of the default
// configuration (read when no configuration is given).
inline constexpr const char* SIM_ADDRESS_VARIABLE = "ZORVAN_V2_SIM_ADDRESS";
inline constexpr const char* DEFAULT_SIM_ADDRESS = "127.0.0.1:1337";

using Bundle = std::pair<knackmills::KnackrootPtr, std::shared_ptr<trainer::Trainer>>;

// `trainer_config` must be a dict when given (TypeError naming it); without
// one: {"target": {"local": {"address": $ZORVAN_V2_SIM_ADDRESS or
// 127.0.0.1:1337}}, "env": {"name": "plexora"}}. `skill` names the node to
// package, as its name or as a skill (which stands for its name); the top
// skill when absent.
Bundle bundlewright(const zorvan_core::AgentPtr& agent,
                    const std::optional<zorvan_core::Value>& trainer_config = std::nullopt,
                    const std::optional<std::string>& skill = std::nullopt);
Bundle bundlewright(const zorvan_core::AgentPtr& agent, const std::optional<zorvan_core::Value>& trainer_config,
                    const zorvan_core::SkillPtr& skill);

// Whether any part of the agent is remote (skills, selectors, coordinated
// skills, perceptors, skills of skill groups, in this order).
bool _agent_requires_network_mgr(const zorvan_core::Agent& agent);

// Starts the cluster runtime and the network-manager actor when the agent
// has remote parts, the target is not the event path and the trainer has no
// network manager yet.
void _bootstrap_network_for_packaging(trainer::Trainer& trainer, const zorvan_core::AgentPtr& agent);

}  // namespace zorvan_train
