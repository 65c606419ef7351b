/*
 * Decides whether a run should grow by one replica set, then carries out the growth through local
 * factories or, for Kubernetes, only logs it. The decision is a chain of gates in which the first
 * refusal gives the reason: the enable switch, the throughput target, the replica ceiling, then
 * the gain over the earlier reading. Local growth works on a copy of the counts, so the caller has
 * to keep the returned map for the next decision to see the new set. Decision and growth read the
 * number of sets through one lookup and so agree on when the ceiling is reached.
 */
#include "zorvan_train/v2/growpulse.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <memory>

#include "zorvan_core/errors.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_train/zorvan_api.h"

namespace zorvan_train::v2 {
namespace {

using zorvan_core::Value;

const zorvan_core::Logger& log() { return zorvan_core::module_logger<"zorvan_train.v2.growpulse">(); }

// A value that is not a number raises a TypeError carrying `what`, so the message names the
// setting at fault.
double number_of(const Value& value, const char* what) {
  if (!value.is_number()) throw zorvan_core::TypeError(fmt::format("{} must be a number", what));
  return value.as_double();
}

std::string plain(const Value& value) { return zorvan_core::py_str(value); }

}  // namespace

// With {sim: 3} alone the answer is 3; with {replicas: 2, sim: 3} it is 2, because the explicit
// count wins.
int64_t replica_set_count(const ReplicaCounts& counts) {
  if (auto it = counts.find("replicas"); it != counts.end()) return it->second;
  if (auto it = counts.find("sim"); it != counts.end()) return it->second;
  return 0;
}

std::pair<bool, std::string> should_scale_up(const zorvan_core::TrainerTargetV2Config& config, const Value& stats,
                                             const ReplicaCounts& current_replicas,
                                             std::optional<double> last_steps_per_second) {
  // Tested before `stats` is looked at, so malformed statistics cannot throw while the feature is
  // off.
  if (!config.enable_growpulse) return {false, "growpulse disabled"};
  if (!stats.is_dict()) throw zorvan_core::TypeError("stats must be a map");

  double rate = 0.0;
  if (const Value* throughput = stats.find("throughput")) {
    if (!throughput->is_dict()) throw zorvan_core::TypeError("stats['throughput'] must be a map");
    if (const Value* sps = throughput->find("steps_per_second")) rate = number_of(*sps, "steps_per_second");
  }
  const double target = number_of(config.growpulse_target_steps_per_second, "growpulse_target_steps_per_second");
  // Meeting the target exactly is enough to refuse. The comparison uses the unrounded rate while
  // the text shows one decimal, so 99.96 against 100 still grows and is reported as "100.0 <
  // target 100".
  if (rate >= target)
    return {false, fmt::format("throughput {:.1f} >= target {}", rate, plain(config.growpulse_target_steps_per_second))};

  if (replica_set_count(current_replicas) >= config.growpulse_max_replicas)
    return {false, fmt::format("at max replicas {}", config.growpulse_max_replicas)};

  if (last_steps_per_second && *last_steps_per_second > 0) {
    // A relative gain: going from 80 to 84 gives 0.05, which a minimum of 0.1 refuses as
    // "improvement 5.0% below min 0.1". The reason shows the gain in percent and the minimum as a
    // plain ratio.
    const double improvement = (rate - *last_steps_per_second) / *last_steps_per_second;
    const double min_ratio = number_of(config.growpulse_min_improvement_ratio, "growpulse_min_improvement_ratio");
    if (improvement < min_ratio)
      return {false, fmt::format("improvement {:.1f}% below min {}", improvement * 100.0,
                                 plain(config.growpulse_min_improvement_ratio))};
  }
  return {true, fmt::format("throughput {:.1f} < target {}", rate, plain(config.growpulse_target_steps_per_second))};
}

std::pair<std::vector<Component>, ReplicaCounts> scale_up_local(const zorvan_core::TrainerTargetV2Config& config,
                                                                const std::vector<Component>& /*components*/,
                                                                const ReplicaCounts& current_replicas,
                                                                const Value& /*stats*/,
                                                                const ComponentFactories& factories) {
  std::vector<Component> added;
  ReplicaCounts counts = current_replicas;

  std::vector<std::string> missing;
  // Both required roles are checked before a factory runs, so a missing one cannot leave half a
  // set behind, and one warning names them all.
  for (const char* role : {"sim", "skill"})
    if (!factories.contains(role)) missing.emplace_back(role);
  if (!missing.empty()) {
    log()->warn("Growpulse (local): missing factories for {} — cannot add replica set",
                zorvan_core::py_repr(Value(zorvan_core::List(missing.begin(), missing.end()))));
    return {std::move(added), std::move(counts)};
  }

  const int64_t count = replica_set_count(counts);
  if (count >= config.growpulse_max_replicas) {
    log()->info("Growpulse (local): already at max replicas ({}), skipping", config.growpulse_max_replicas);
    return {std::move(added), std::move(counts)};
  }

  // A factory that throws leaves the caller with nothing of this call.
  const auto add = [&](const char* role) -> const std::string& {
    added.push_back(factories.at(role)());
    counts[role] += 1;  // an absent role starts at 0
    return added.back().first;
  };
  // The name is copied: the next `add` may reallocate `added`, and a reference into it would
  // dangle.
  const std::string sim_name = add("sim");
  const std::string skill_name = add("skill");
  std::string perceptor_part;
  if (factories.contains("perceptor")) perceptor_part = ", " + add("perceptor");
  // Written from the count read before the additions, not incremented: {sim: 2} becomes {replicas:
  // 3, sim: 3, skill: 1}, where an increment of the absent key would give 1.
  counts["replicas"] = count + 1;

  log()->info("Growpulse (local): added 1 replica set — {}, {}{}", sim_name, skill_name, perceptor_part);
  return {std::move(added), std::move(counts)};
}

std::optional<ResourceIds> scale_up_kubernetes(const std::string& job_id,
                                               const zorvan_core::TrainerTargetV2Config& /*config*/,
                                               const ReplicaCounts& /*current_replicas*/, const Value& /*stats*/,
                                               const ControllerClientProbe& controller) {
  try {
    // The controller service client, built at the moment of the call; it is
    // not used further by the stub.
    if (controller) {
      controller();
    } else {
      [[maybe_unused]] auto client = std::make_unique<ControllerService>();
    }
  } catch (const zorvan_core::NotImplementedError&) {
    // An unavailable service is only a warning, other failures are errors. Both give nullopt,
    // which a caller can tell from the map of empty lists below.
    log()->warn("Growpulse (K8s): ControllerService not available");
    return std::nullopt;
  } catch (const std::exception& e) {
    log()->error("Growpulse (K8s): request failed: {}", e.what());
    return std::nullopt;
  }
  log()->info("Growpulse (K8s): would request resources from controller for job {} (stub)", job_id);
  // The role keys are present, so this map is not empty and `link_kubernetes_resources` logs it
  // instead of returning early.
  return ResourceIds{{"sim", {}}, {"skill", {}}, {"perceptor", {}}};
}

bool link_kubernetes_resources(const ResourceIds& resource_ids, const zorvan_core::TrainerTargetV2Config& /*config*/) {
  if (resource_ids.empty()) return true;
  log()->info("Growpulse (K8s): would link resources {} (stub)", resource_ids);
  return true;
}

}  // namespace zorvan_train::v2
