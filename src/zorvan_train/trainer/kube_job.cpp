/*
 * Turns a trainer configuration and an agent into a Kubernetes Job and the ConfigMap or Secret
 * that feeds it, and posts both. Control runs from the installed submitter through from_target,
 * which checks the settings, to submit_kube_job, which fixes the namespace and a random name, has
 * make_kube_job_manifests build the objects and sends them. Building is kept apart from sending,
 * so the manifests can be made without a cluster. One name ties the Job, its configuration object,
 * the volume and the labels together.
 */
#include "zorvan_train/trainer/kube_job.h"

#include <random>

#include "zorvan_core/errors.h"
#include "zorvan_core/json.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_core/redact.h"
#include "zorvan_core/trainer_base.h"

namespace zorvan_train::trainer {

using zorvan_core::Dict;
using zorvan_core::Value;

namespace {

const zorvan_core::Logger& logger() { return zorvan_core::module_logger<"zorvan_train.trainer.kube_job">(); }

// An absent key and a null one both mean "not given" and yield the fallback. An empty text or
// another type is an error naming the setting, so a mistyped value is not replaced by the default
// unnoticed.
std::string text_setting(const Dict& extras, const char* key, std::string fallback) {
  auto it = extras.find(key);
  if (it == extras.end() || it->second.is_null()) return fallback;
  if (!it->second.is_string() || it->second.as_string().empty())
    throw zorvan_core::ValueError(std::string("target.kubernetes.") + key + " must be a non-empty text, got " +
                                  zorvan_core::py_repr(it->second));
  return it->second.as_string();
}

// {"requests": {...}, "limits": {...}} with quantities as texts (a number
// becomes its text form: 2 -> "2", 0.5 -> "0.5").
Value resources_setting(const Dict& extras) {
  auto it = extras.find("resources");
  // Null tells the manifest builder to leave the container's resources out. An empty object is
  // different: it passes through as an empty resources section.
  if (it == extras.end() || it->second.is_null()) return Value();
  const Value& given = it->second;
  // Builds the error without throwing it; the callers throw, so each refusal ends the function
  // visibly where it is found.
  auto bad = [&](const std::string& why) {
    return zorvan_core::ValueError("target.kubernetes.resources " + why + ", got " + zorvan_core::py_repr(given));
  };
  if (!given.is_dict()) throw bad("must be an object with \"requests\" and/or \"limits\"");
  Value out = Value::dict();
  for (const auto& [section, quantities] : given.as_dict()) {
    if (section != "requests" && section != "limits") throw bad("may hold only \"requests\" and \"limits\"");
    if (!quantities.is_dict()) throw bad("." + section + " must be an object of quantities");
    Value converted = Value::dict();
    for (const auto& [resource, quantity] : quantities.as_dict()) {
      // Booleans are excluded by name so that true cannot end up as a quantity. An empty text,
      // null or a nested object falls through to the error.
      if (quantity.is_string() && !quantity.as_string().empty())
        converted[resource] = quantity;
      else if (quantity.is_number() && !quantity.is_bool())
        converted[resource] = zorvan_core::py_repr(quantity);
      else
        throw bad("." + section + "." + resource + " must be a quantity such as \"2\" or \"4Gi\"");
    }
    out[section] = std::move(converted);
  }
  return out;
}

std::string random_suffix() {
  // One generator per thread, seeded on the thread's first call, so concurrent submissions need no
  // lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  uint64_t bits = rng();
  // Takes ten hex digits, lowest four bits first, so 40 of the 64 bits are used: bits 0x1a3 give
  // "3a10000000". Lower-case hex digits are allowed in Kubernetes object names.
  for (int i = 0; i < 10; ++i, bits >>= 4) s += kDigits[bits & 0xf];
  return s;
}

// Put on the configuration object, the Job and its pods alike, so a selector on zorvan/job finds
// everything belonging to one submission.
Value labels_for(const std::string& name) {
  return Value::dict({{"app.kubernetes.io/name", "zorvan"},
                      {"app.kubernetes.io/component", "train"},
                      {"zorvan/job", name}});
}

// The configuration the pod trains with: the same settings, trained in the
// pod's own process (target "kubernetes_job" in the same namespace).
Value job_trainer_config(const zorvan_core::TrainerConfig& config, const std::string& ns) {
  // Works on the Value form, so the caller's configuration stays as it is. A working directory
  // explicitly set to the same path as the default counts as not set and is dropped too.
  Value v = config.to_value();
  // This process's own working directory means nothing in the pod, which
  // uses its own (the image's /work) unless one was set.
  if (config.active_working_directory == zorvan_core::TrainerConfig().active_working_directory)
    v.as_dict().erase("active_working_directory");
  // A reference into v, so the edits below land in the result. The type changes from "kubernetes"
  // to "kubernetes_job", which keeps the pod from submitting yet another Job, and the submission
  // settings go with it.
  Value& target = v["target"];
  target["type"] = "kubernetes_job";
  target.as_dict().erase("kubernetes");
  // Other settings already in the kubernetes_job section are kept and the namespace alone is
  // replaced. A section that is not an object, such as null, gives way to an empty one.
  Value section = target.get("kubernetes_job", Value::dict());
  if (!section.is_dict()) section = Value::dict();
  section["namespace"] = ns;
  target["kubernetes_job"] = std::move(section);
  return v;
}

}  // namespace

KubeJobSettings KubeJobSettings::from_target(const zorvan_core::TrainerTargetKubernetesConfig& target) {
  KubeJobSettings s;
  // The record cannot tell "default" given from none given: both leave the
  // choice to the cluster configuration.
  if (target.namespace_ != KUBE_JOB_DEFAULT_NAMESPACE) s.namespace_ = target.namespace_;
  // An empty namespace skips the check because it stands for "decide later", in
  // kube_job_namespace.
  if (!s.namespace_.empty() && !v2::is_valid_kube_namespace(s.namespace_))
    throw zorvan_core::ValueError("target.kubernetes.namespace " + zorvan_core::py_repr(Value(s.namespace_)) +
                                  " is not a Kubernetes namespace name");
  s.image = text_setting(target.extras, "image", KUBE_JOB_DEFAULT_IMAGE);
  // An empty result means not given; the pod spec then has no serviceAccountName.
  s.service_account = text_setting(target.extras, "service_account", "");
  if (!s.service_account.empty() && !v2::is_valid_kube_name(s.service_account))
    throw zorvan_core::ValueError("target.kubernetes.service_account " +
                                  zorvan_core::py_repr(Value(s.service_account)) +
                                  " is not a Kubernetes object name");
  s.resources = resources_setting(target.extras);
  return s;
}

// With "ml" in the settings and "prod" in the cluster the answer is "ml"; with empty settings it
// is "prod"; with both empty, "default". The settings' own namespace is returned without a check
// here, as from_target has checked it.
std::string kube_job_namespace(const KubeJobSettings& settings, const std::string& cluster_namespace) {
  if (!settings.namespace_.empty()) return settings.namespace_;
  if (cluster_namespace.empty()) return KUBE_JOB_DEFAULT_NAMESPACE;
  if (!v2::is_valid_kube_namespace(cluster_namespace))
    throw zorvan_core::ValueError("The cluster configuration's namespace " +
                                  zorvan_core::py_repr(Value(cluster_namespace)) +
                                  " is not a Kubernetes namespace name; give target.kubernetes.namespace");
  return cluster_namespace;
}

KubeJobManifests make_kube_job_manifests(const zorvan_core::TrainerConfig& config, const zorvan_core::Agent& agent,
                                         int64_t train_cycles, const KubeJobSettings& settings,
                                         const std::string& name) {
  if (train_cycles < 1)
    throw zorvan_core::ValueError("train_cycles must be at least 1 for a Kubernetes job, got " +
                                  std::to_string(train_cycles));
  // The name also serves as a label value, which Kubernetes limits to 63 characters, the same
  // limit as for a namespace name.
  if (!v2::is_valid_kube_namespace(name))
    throw zorvan_core::ValueError("Invalid Kubernetes job name " + zorvan_core::py_repr(Value(name)));
  const std::string ns = settings.namespace_.empty() ? KUBE_JOB_DEFAULT_NAMESPACE : settings.namespace_;
  const Value agent_json = agent.to_json();
  const Value trainer_json = job_trainer_config(config, ns);

  KubeJobManifests out;
  // Redaction serves as the detector: if it changes either document, that document holds a secret.
  // The redacted copies are just compared; the pod needs the real values, so the unredacted
  // documents are sent.
  out.holds_secrets =
      zorvan_core::redact_secrets(agent_json) != agent_json || zorvan_core::redact_secrets(trainer_json) != trainer_json;
  const Value metadata =
      Value::dict({{"name", name}, {"namespace", ns}, {"labels", labels_for(name)}});
  // The keys become file names in the mounted volume, so they have to match the paths in the
  // container's arguments.
  const Value files = Value::dict({{KUBE_JOB_AGENT_FILE, zorvan_core::json_dumps(agent_json)},
                                   {KUBE_JOB_CONFIG_FILE, zorvan_core::json_dumps(trainer_json)}});
  if (out.holds_secrets) {
    // stringData accepts plain text, whereas a Secret's data field would need the contents in
    // base64.
    out.config_object = Value::dict(
        {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", metadata}, {"type", "Opaque"}, {"stringData", files}});
  } else {
    out.config_object =
        Value::dict({{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", metadata}, {"data", files}});
  }

  const std::string mount = KUBE_JOB_CONFIG_MOUNT;
  // The arguments point into the mount, for example /etc/zorvan/job/agent.json. The mount's name
  // "job-config" must equal the name of the volume built below.
  Value container = Value::dict(
      {{"name", "zorvan"},
       {"image", settings.image},
       // An image loaded into the nodes is used as it is.
       {"imagePullPolicy", "IfNotPresent"},
       {"command", Value::list({"zorvan"})},
       {"args", Value::list({"train", "--agent", mount + "/" + KUBE_JOB_AGENT_FILE, "--config",
                             mount + "/" + KUBE_JOB_CONFIG_FILE, "--cycles", std::to_string(train_cycles)})},
       {"volumeMounts", Value::list({Value::dict({{"name", "job-config"}, {"mountPath", mount}, {"readOnly", true}})})}});
  if (!settings.resources.is_null()) container["resources"] = settings.resources;
  // 0440 is a C++ octal literal and is sent as the decimal 288, the form JSON needs; it lets owner
  // and group read the files.
  const Value volume =
      out.holds_secrets
          ? Value::dict({{"name", "job-config"},
                         {"secret", Value::dict({{"secretName", name}, {"defaultMode", 0440}})}})
          : Value::dict({{"name", "job-config"}, {"configMap", Value::dict({{"name", name}})}});
  // Kubernetes accepts Never or OnFailure for a Job's pods. With Never, a failed pod is replaced
  // by a new one, counted against backoffLimit.
  Value pod_spec = Value::dict({{"restartPolicy", "Never"}});
  if (!settings.service_account.empty()) pod_spec["serviceAccountName"] = settings.service_account;
  pod_spec["containers"] = Value::list({container});
  pod_spec["volumes"] = Value::list({volume});
  out.job = Value::dict(
      {{"apiVersion", "batch/v1"},
       {"kind", "Job"},
       {"metadata", metadata},
       {"spec", Value::dict({{"backoffLimit", KUBE_JOB_BACKOFF_LIMIT},
                             {"template", Value::dict({{"metadata", Value::dict({{"labels", labels_for(name)}})},
                                                       {"spec", pod_spec}})}})}});
  return out;
}

SubmittedKubeJob submit_kube_job(const v2::KubeClient& client, const zorvan_core::TrainerConfig& config,
                                 const zorvan_core::Agent& agent, int64_t train_cycles) {
  KubeJobSettings settings = KubeJobSettings::from_target(config.target.kubernetes);
  // The resolved namespace is written back so that the manifests, the request paths and the
  // returned record agree; left empty, the manifests would say "default" whatever the cluster
  // configuration names.
  settings.namespace_ = kube_job_namespace(settings, client.config().namespace_);
  // The prefix has 13 characters and the suffix 10, so the 23 together stay well below the 63
  // allowed.
  const std::string name = "zorvan-train-" + random_suffix();
  const KubeJobManifests manifests = make_kube_job_manifests(config, agent, train_cycles, settings, name);
  const std::string ns_path = "/namespaces/" + settings.namespace_;
  SubmittedKubeJob submitted{name, settings.namespace_, manifests.holds_secrets ? "Secret" : "ConfigMap"};

  // The configuration object goes first because the pod mounts it: a pod whose volume source is
  // missing cannot start. If this request throws, no Job is requested.
  client.post("/api/v1" + ns_path + (manifests.holds_secrets ? "/secrets" : "/configmaps"), manifests.config_object);
  logger()->info("Kubernetes: {} '{}' created in namespace '{}'", submitted.config_kind, name, settings.namespace_);
  try {
    client.post("/apis/batch/v1" + ns_path + "/jobs", manifests.job);
  } catch (const v2::KubeApiError& e) {
    // Keeps the API's status, so callers can still tell the kinds of refusal apart, and adds the
    // object's name so that it can be deleted by hand.
    throw v2::KubeApiError(e.status(), std::string(e.what()) + " (the " + submitted.config_kind + " '" + name +
                                           "' in namespace '" + settings.namespace_ +
                                           "' was created for it and is left in place)");
  }
  logger()->info("Kubernetes: Job '{}' created in namespace '{}' (image '{}'); follow it with `kubectl -n {} logs -f "
                 "job/{}`",
                 name, settings.namespace_, settings.image, settings.namespace_, name);
  return submitted;
}

void install_kube_job_submitter() {
  zorvan_core::set_default_kubernetes_job_submitter(
      [](const zorvan_core::TrainerConfig& config, const zorvan_core::Agent& agent, int64_t train_cycles) {
        // Settings are checked before the cluster is looked for.
        (void)KubeJobSettings::from_target(config.target.kubernetes);
        v2::KubeConfig cluster;
        try {
          // A failed load is rethrown with the target and the remedy in its text, since the
          // loader's own message does not say why a cluster was wanted.
          cluster = v2::KubeConfig::load();
        } catch (const zorvan_core::Error& e) {
          throw zorvan_core::Error(
              std::string("Target 'kubernetes' submits a Job to a cluster, but no cluster is configured: ") +
              e.what() + " (run inside the cluster, or point $KUBECONFIG at a kubeconfig)");
        }
        // Returns once both objects are created; it does not wait for the training to finish.
        submit_kube_job(v2::KubeClient(std::move(cluster)), config, agent, train_cycles);
      });
}

}  // namespace zorvan_train::trainer
