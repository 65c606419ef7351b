// KnackmillContext: what every skill processor (and event-path component) is
// built from: the agent, the skill node it runs, the network manager through
// which it reaches remote teachers, controllers and perceptors, and how it is
// used (training, validation, skill group member, population replica).
//
// The network manager lives in a layer above the core (an actor handle of
// the cluster runtime), so the context holds it type-erased in a std::any;
// the layers that create processors store and read their own handle type
// with network_mgr_as<T>(). An empty `network_mgr` means "none".
//
// A plain value; copies share the agent, the skill and the handle.
#pragma once

#include <any>
#include <optional>
#include <string>

#include "zorvan_core/agent.h"
#include "zorvan_core/skill.h"
#include "zorvan_core/value.h"

namespace zorvan_core {

struct KnackmillContext {
  AgentPtr agent;
  SkillPtr skill;
  std::any network_mgr;
  bool is_training = false;
  bool is_validating = false;
  // Made as another processor's skill-group processor: builds no groups of
  // its own and is never trained by its owner.
  bool for_skill_group = false;
  // Preferred by the processor's get_name (population replicas: "runner-2").
  std::optional<std::string> name;
  bool perceptors_handled_externally = false;
  bool is_coordinated_population = false;
  // Event path: endpoint key -> host or service name (Value dict), and
  // whether endpoints are discovered through the cluster.
  Value connection_urls;
  bool scale_via_cluster = false;

  bool has_network_mgr() const { return network_mgr.has_value(); }
  // The handle when it holds a T, else null.
  template <typename T>
  const T* network_mgr_as() const {
    return std::any_cast<T>(&network_mgr);
  }
  template <typename T>
  T* network_mgr_as() {
    return std::any_cast<T>(&network_mgr);
  }
};

}  // namespace zorvan_core
