// Hand-over of a training run to a Kubernetes cluster (target "kubernetes").
//
// The run is submitted as a `batch/v1` Job in the configured namespace whose
// one container runs `zorvan train` on the same agent and trainer
// configuration, with the target "kubernetes_job" (so the pod trains in
// its own process and reports its status). The two files reach the pod
// through a volume: a ConfigMap, or a Secret when either file holds a
// secret (a password or token in a URL, a key named like a secret), so that
// no secret stands in the Job's arguments, its environment or a ConfigMap.
//
// Settings, in the "kubernetes" target section:
//   "namespace"        where the Job and its configuration go; when none is
//                      given (or the record's own "default"), the namespace
//                      of the kubeconfig's current context, or inside a pod
//                      its service account's, and "default" when neither
//                      names one
//   "image"            the container image ("zorvan:latest", see Dockerfile;
//                      pulled only when the node lacks it: IfNotPresent)
//   "service_account"  the pod's service account (the namespace's default)
//   "resources"        the container's {"requests": {...}, "limits": {...}}
//                      (none: the cluster's defaults)
// The cluster is reached as KubeConfig::load finds it (in-cluster service
// account, then $KUBECONFIG or ~/.kube/config).
//
// Threads: pure functions plus blocking requests on the caller's thread.
#pragma once

#include <cstdint>
#include <string>

#include "zorvan_core/agent.h"
#include "zorvan_core/trainer_config.h"
#include "zorvan_core/value.h"
#include "zorvan_train/v2/kube_client.h"

namespace zorvan_train::trainer {

inline constexpr const char* KUBE_JOB_DEFAULT_IMAGE = "zorvan:latest";
inline constexpr const char* KUBE_JOB_DEFAULT_NAMESPACE = "default";
// Retries of a failed pod, Kubernetes' own default for a Job: a pod lost
// with its node, or evicted, does not end the run.
inline constexpr int KUBE_JOB_BACKOFF_LIMIT = 6;
// Where the pod finds the agent and the trainer configuration.
inline constexpr const char* KUBE_JOB_CONFIG_MOUNT = "/etc/zorvan/job";
inline constexpr const char* KUBE_JOB_AGENT_FILE = "agent.json";
inline constexpr const char* KUBE_JOB_CONFIG_FILE = "trainer.json";

struct KubeJobSettings {
  std::string namespace_;         // empty: the cluster configuration's (see above)
  std::string image = KUBE_JOB_DEFAULT_IMAGE;
  std::string service_account;    // empty: the namespace's default account
  zorvan_core::Value resources;   // null: none requested

  // Reads the "kubernetes" target section; ValueError naming the setting
  // ("target.kubernetes.image", ...) when one is of the wrong kind.
  static KubeJobSettings from_target(const zorvan_core::TrainerTargetKubernetesConfig& target);
};

// The objects of one submission, as they are sent.
struct KubeJobManifests {
  zorvan_core::Value config_object;  // a v1 ConfigMap or Secret
  zorvan_core::Value job;            // a batch/v1 Job
  bool holds_secrets = false;        // config_object is a Secret
};

// The namespace the Job goes to: the one given, else `cluster_namespace`
// (the kubeconfig context's or the pod's), else "default". ValueError when
// the cluster configuration names no valid namespace.
std::string kube_job_namespace(const KubeJobSettings& settings, const std::string& cluster_namespace);

// Builds the objects for a Job named `name` (a Kubernetes object name), in
// settings.namespace_ ("default" when empty).
KubeJobManifests make_kube_job_manifests(const zorvan_core::TrainerConfig& config, const zorvan_core::Agent& agent,
                                         int64_t train_cycles, const KubeJobSettings& settings,
                                         const std::string& name);

struct SubmittedKubeJob {
  std::string name;
  std::string namespace_;
  std::string config_kind;  // "ConfigMap" or "Secret"
};

// Creates the configuration object, then the Job, through `client`, in
// kube_job_namespace with the client's configured namespace. An
// answer other than success is a KubeApiError naming the object and the
// API's reason; when the Job is refused, the error names the configuration
// object left behind.
SubmittedKubeJob submit_kube_job(const v2::KubeClient& client, const zorvan_core::TrainerConfig& config,
                                 const zorvan_core::Agent& agent, int64_t train_cycles);

// Makes submit_kube_job (with the cluster KubeConfig::load finds) the
// trainer base's default Kubernetes job submitter. Idempotent.
void install_kube_job_submitter();

}  // namespace zorvan_train::trainer
