// Growpulse: the rules for growing an event-path run by one replica set (one
// more simulator, one more skill node and, with a perceptor factory, one more
// perceptor). `should_scale_up` decides from an episode manager's throughput
// statistics and says why; `scale_up_local` adds a replica set through the
// caller's factories; the Kubernetes pair only logs what it would do.
//
// The functions keep no state: the caller holds the replica counts, the
// components and the earlier throughput value. They share nothing and may be
// called from any thread; factories run on the calling thread in the order
// sim, skill, perceptor. Log lines go to logger "zorvan_train.v2.growpulse".
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvan_core/trainer_config.h"
#include "zorvan_core/value.h"

namespace zorvan_train::v2 {

// Counts under "replicas" (replica sets), "sim", "skill", "perceptor".
using ReplicaCounts = std::map<std::string, int64_t>;
using Component = std::pair<std::string, std::any>;
using ComponentFactory = std::function<Component()>;
// Role name ("sim", "skill", "perceptor") to factory.
using ComponentFactories = std::map<std::string, ComponentFactory>;
using ResourceIds = std::map<std::string, std::vector<std::string>>;

// "replicas" when present, else "sim" when present, else 0.
int64_t replica_set_count(const ReplicaCounts& counts);

// (decision, reason). `stats` is an episode manager's statistics map; its
// "throughput" -> "steps_per_second" counts as 0.0 when absent. An earlier
// value that is absent, zero or negative switches the improvement test off.
// Throws TypeError when "throughput" is not a map or the rate no number.
std::pair<bool, std::string> should_scale_up(const zorvan_core::TrainerTargetV2Config& config,
                                             const zorvan_core::Value& stats, const ReplicaCounts& current_replicas,
                                             std::optional<double> last_steps_per_second = std::nullopt);

// (new components, updated counts); the caller's counts are never changed.
// An empty list means nothing was added (missing factories, or full).
// A factory's error reaches the caller.
std::pair<std::vector<Component>, ReplicaCounts> scale_up_local(const zorvan_core::TrainerTargetV2Config& config,
                                                                const std::vector<Component>& components,
                                                                const ReplicaCounts& current_replicas,
                                                                const zorvan_core::Value& stats,
                                                                const ComponentFactories& factories = {});

// Builds the controller service client in place of the system's own
// ControllerService (an embedder's or a test's); throws
// zorvan_core::NotImplementedError when it is not available.
using ControllerClientProbe = std::function<void()>;

// Stub: builds the controller service client (ControllerService, or the
// probe's), logs what it would request and answers {sim: [], skill: [],
// perceptor: []}; a client that is not available gives a warning and
// nullopt, any other error an error line and nullopt.
std::optional<ResourceIds> scale_up_kubernetes(const std::string& job_id,
                                               const zorvan_core::TrainerTargetV2Config& config,
                                               const ReplicaCounts& current_replicas, const zorvan_core::Value& stats,
                                               const ControllerClientProbe& controller = {});

// Stub: logs the resources it would link (nothing when empty); true.
bool link_kubernetes_resources(const ResourceIds& resource_ids, const zorvan_core::TrainerTargetV2Config& config);

}  // namespace zorvan_train::v2
