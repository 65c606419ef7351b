// Fleetsizer: the handle on one Kubernetes `TrainingEnvironment` custom
// resource (group: setting ZORVAN_TRAINING_ENVIRONMENT_GROUP, default
// GROUP_DEFAULT; version "v1alpha1"; plural "trainingenvironments"). It
// reads the resource, scales it through its scale subresource, waits until
// the resource publishes its containers' endpoints, and claims entries of
// the resource list in its status. The free functions read endpoints and
// resource entries out of a resource document.
//
// Endpoints are what the resource publishes under `status`; a role it
// leaves empty gets the conventional service of a named environment
// ("<name>-simulator", "-perceptor", "-skill", "-controller"), so discovery
// of a named environment answers on its first poll. Service DNS names end in the setting ZORVAN_CLUSTER_SERVICE_DOMAIN
// (default "svc.cluster.local").
//
// Threads: an instance is used by one thread at a time; the free functions
// are pure.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zorvan_core/value.h"
#include "zorvan_train/v2/kube_client.h"

namespace zorvan_train::v2 {

inline constexpr const char* GROUP_DEFAULT = "zorvan.io";
inline constexpr const char* VERSION = "v1alpha1";
inline constexpr const char* PLURAL = "trainingenvironments";

// The custom resource's API group in force.
std::string training_environment_group();

struct ResourceClaim {
  std::string resource_type;
  std::string resource_id;
  std::optional<std::string> endpoint;
  std::optional<std::string> group_id;
  std::optional<std::string> remote_url;
  std::optional<std::string> claim_id;  // resource_id when empty
  zorvan_core::Value claimed_by = zorvan_core::Value::dict();

  ResourceClaim(std::string resource_type, std::string resource_id, std::optional<std::string> endpoint = {},
                std::optional<std::string> group_id = {}, std::optional<std::string> remote_url = {},
                std::optional<std::string> claim_id = {});
  bool operator==(const ResourceClaim& other) const;
};

std::string _canonical_resource_type(const std::string& resource_type);
// The endpoint of one resource entry, or null.
zorvan_core::Value _extract_endpoint(const zorvan_core::Value& entry, const std::string& ns);
// Role-based map: sim, remote_perceptor, remote_teacher, remote_controller;
// empty roles filled from the resource name's service DNS names, else the
// roles' pod templates.
zorvan_core::Value _extract_connection_urls(const zorvan_core::Value& resource, const std::string& ns);
std::vector<ResourceClaim> extract_training_environment_resources(const zorvan_core::Value& resource,
                                                                  const std::string& ns);
zorvan_core::Value build_connection_urls_from_resources(const std::vector<ResourceClaim>& resources);
zorvan_core::Value extract_connection_urls(const zorvan_core::Value& resource, const std::string& ns);

class Fleetsizer {
 public:
  // An empty namespace takes $NAMESPACE when set (even empty), else "default".
  explicit Fleetsizer(std::string environment_name, std::optional<std::string> ns = std::nullopt);
  // For tests and embedders: a client made elsewhere.
  Fleetsizer(std::string environment_name, std::optional<std::string> ns, std::shared_ptr<KubeClient> client);

  const std::string& environment_name() const { return environment_name_; }
  const std::string& get_namespace() const { return namespace_; }

  KubeClient& _ensure_api();
  zorvan_core::Value _get_resource();
  int64_t current_groups();
  // Merge-patches the scale subresource with a Scale of `groups` replicas.
  void scale_groups(int64_t groups);
  // Polls until the resource publishes an endpoint; on time-out logs a
  // warning and returns the last map read (empty before any read).
  zorvan_core::Value discover_connection_urls(double timeout_s = 60.0, double poll_s = 2.0);
  // Throws zorvan_core::TimeoutError when no entry of the type shows up.
  ResourceClaim claim_resource(const std::string& resource_type, const std::string& claimant_id,
                               double timeout_s = 60.0, double poll_s = 2.0);

 protected:
  // Claim hook; records nothing in the cluster.
  virtual void _try_claim_resource(const std::string& /*resource_type*/, const ResourceClaim& /*claim*/,
                                   const zorvan_core::Value& /*claimed_by*/) {}

 public:
  virtual ~Fleetsizer() = default;

 private:
  std::string environment_name_;
  std::string namespace_;
  std::shared_ptr<KubeClient> _custom_api;
};

}  // namespace zorvan_train::v2
