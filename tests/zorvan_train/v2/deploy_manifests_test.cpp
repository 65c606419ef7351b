// The cluster manifests under deploy/, built as `kubectl kustomize` builds
// them (deploy_render.h) and checked the way a cluster would meet them:
// each object has the fields its kind needs and no field its kind lacks,
// every name a pod or binding uses is an object of the set (or one the
// README has the user create), Services select pods, the StatefulSet's
// Service is headless, pods that write the shared volume set fsGroup, every
// container meets the restricted Pod Security profile, the image is not
// pulled over a locally loaded one, the streams are bounded, the manager
// trains with the V2 example's settings and waits for its peers, and the
// custom resource definition is the one discovery reads. Each check is
// shown to catch its fault on a mutated copy of the manifests.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "deploy_render.h"
#include "support/test_support.h"
#include "support/process_run.h"
#include "zorvan_core/json.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_train/v2/fleetsizer.h"

namespace {

namespace fs = std::filesystem;
using deploy_test::Manifests;
using deploy_test::namespaced;
using deploy_test::Keys;
using deploy_test::at;
using deploy_test::present;
using deploy_test::text;
using deploy_test::flag;
using deploy_test::kind_of;
using deploy_test::name_of;
using deploy_test::id_of;
using deploy_test::pod_of;
using deploy_test::build;
using deploy_test::deploy_dir;
using deploy_test::made_by_user;
using deploy_test::readme_text;
using zorvan_core::Value;

// Fields each structure may hold: those of the Kubernetes object model
// that the manifests use or could sensibly use; anything else is a typo
// the cluster would refuse or ignore.
const std::map<std::string, std::set<std::string>>& allowed_fields() {
  // The keys are the structure names that `only_fields` is called with, and it looks them up with
  // `at()`, so checking a further structure needs an entry here first. A manifest that starts to
  // use a new field needs that field added to its set.
  static const std::map<std::string, std::set<std::string>> fields{
      {"pod",
       {"containers", "initContainers", "volumes", "restartPolicy", "serviceAccountName", "securityContext",
        "nodeSelector", "tolerations", "affinity", "terminationGracePeriodSeconds"}},
      {"container",
       {"name", "image", "imagePullPolicy", "command", "args", "env", "envFrom", "ports", "volumeMounts", "resources",
        "readinessProbe", "livenessProbe", "startupProbe", "securityContext", "workingDir"}},
      {"containerSecurityContext",
       {"allowPrivilegeEscalation", "capabilities", "privileged", "readOnlyRootFilesystem", "runAsNonRoot",
        "runAsUser", "runAsGroup", "seccompProfile"}},
      {"env", {"name", "value", "valueFrom"}},
      {"volumeMount", {"name", "mountPath", "readOnly", "subPath"}},
      {"volume", {"name", "configMap", "secret", "persistentVolumeClaim", "emptyDir"}},
      {"podSecurityContext",
       {"runAsUser", "runAsGroup", "runAsNonRoot", "fsGroup", "fsGroupChangePolicy", "supplementalGroups",
        "seccompProfile"}},
  };
  return fields;
}

// The apiVersion of each kind the manifests may hold.
std::string api_version_of(const std::string& kind) {
  // The version of the custom resource is put together from the group and version constants that
  // discovery uses, so a change there makes manifests still written for the old ones fail. The
  // other kinds are the versions Kubernetes serves them under.
  static const std::map<std::string, std::string> versions{
      {"Namespace", "v1"},
      {"ServiceAccount", "v1"},
      {"Service", "v1"},
      {"ConfigMap", "v1"},
      {"Secret", "v1"},
      {"PersistentVolumeClaim", "v1"},
      {"Deployment", "apps/v1"},
      {"StatefulSet", "apps/v1"},
      {"Job", "batch/v1"},
      {"Role", "rbac.authorization.k8s.io/v1"},
      {"RoleBinding", "rbac.authorization.k8s.io/v1"},
      {"CustomResourceDefinition", "apiextensions.k8s.io/v1"},
      {"TrainingEnvironment", zorvan_train::v2::training_environment_group() + "/" + zorvan_train::v2::VERSION},
  };
  // An empty result means the kind is not in the table; `check_object` turns that into a problem,
  // so a new kind cannot slip in unchecked.
  auto it = versions.find(kind);
  return it == versions.end() ? "" : it->second;
}

// Collects problems as text and goes on after each, so one run shows them all. It keeps a
// reference to the manifests, which must outlive it, and indexes them by id on construction, so
// objects should be renamed, added or dropped before that. Results pile up in members: call
// `problems()` once for each Checker.
class Checker {
 public:
  explicit Checker(const Manifests& m) : m_(m), user_(made_by_user()) {
    // The index takes the first object of an id. A second one with the same id is still visited by
    // `problems()`, but lookups by name find the first.
    for (const auto& o : m_.objects) by_id_.emplace(id_of(o), o);
  }

  // The first pass sends each object to the general check, then to the pod check if it carries a
  // pod template, then to the check of its kind; a StatefulSet thus goes through three. Roles
  // without a binding are reported in a second pass, after all other problems.
  std::vector<std::string> problems() {
    for (const auto& o : m_.objects) {
      check_object(o);
      if (const YAML::Node pod = pod_of(o); present(pod)) check_pod(o, pod);
      if (kind_of(o) == "Service") check_service(o);
      if (kind_of(o) == "StatefulSet") check_stateful_set(o);
      if (kind_of(o) == "RoleBinding") check_binding(o);
      if (kind_of(o) == "CustomResourceDefinition") check_definition(o);
    }
    for (const auto& o : m_.objects)
      if (kind_of(o) == "Role" && !bound(name_of(o))) say(id_of(o) + " is bound by no RoleBinding");
    return problems_;
  }

 private:
  void say(std::string problem) { problems_.push_back(std::move(problem)); }

  // Used where a reference may be met by an object the user creates from the README. Checks that
  // look in `by_id_` directly demand that the manifests themselves hold the object.
  bool exists(const std::string& id) const { return by_id_.count(id) || user_.count(id); }

  // A key of a ConfigMap or Secret of the set, or of one the user makes.
  bool has_key(const std::string& id, const std::string& key) const {
    // For an object the user makes, the keys listed for it decide alone, and the manifests are not
    // asked. For an object of the set, both `data` and `stringData` count, since a Secret may be
    // written with either.
    if (auto made = user_.find(id); made != user_.end()) return made->second.count(key) > 0;
    auto it = by_id_.find(id);
    return it != by_id_.end() &&
           (present(at(it->second, {"data", key.c_str()})) || present(at(it->second, {"stringData", key.c_str()})));
  }

  // Gives an empty map for a missing node, so callers can pass a path that may not exist;
  // `selects` then treats a missing selector as matching nothing.
  static std::map<std::string, std::string> labels(const YAML::Node& map) {
    std::map<std::string, std::string> out;
    if (map && map.IsMap())
      for (const auto& kv : map) out[kv.first.as<std::string>()] = text(kv.second);
    return out;
  }

  // Each pair of the selector has to be among the labels, while further labels do not matter:
  // selector {a: 1} selects {a: 1, b: 2} but not {b: 2}. The test for an empty selector comes
  // first because `all_of` is true of an empty range, which would let a Service without a selector
  // pass.
  static bool selects(const std::map<std::string, std::string>& selector,
                      const std::map<std::string, std::string>& pod_labels) {
    return !selector.empty() && std::all_of(selector.begin(), selector.end(), [&](const auto& kv) {
      auto it = pod_labels.find(kv.first);
      return it != pod_labels.end() && it->second == kv.second;
    });
  }

  // Missing structures pass without a message, so callers need not ask first whether an optional
  // part such as `securityContext` is there. Only the node's own keys are looked at; nested
  // structures need a call of their own.
  void only_fields(const std::string& what, const std::string& where, const YAML::Node& node) {
    if (!node || !node.IsMap()) return;
    const auto& allowed = allowed_fields().at(what);
    for (const auto& kv : node)
      if (!allowed.count(kv.first.as<std::string>()))
        say(where + ": " + what + " has no field '" + kv.first.as<std::string>() + "'");
  }

  // Stops at the first two findings, because without a kind, a name or a known version the
  // comparisons after them mean nothing. Version and namespace are then checked independently, so
  // one object can be reported for both.
  void check_object(const YAML::Node& o) {
    const std::string id = id_of(o);
    if (kind_of(o).empty() || name_of(o).empty()) return say("an object without kind or metadata.name");
    const std::string version = api_version_of(kind_of(o));
    if (version.empty()) return say(id + ": kind not known to the check");
    if (text(at(o, {"apiVersion"})) != version)
      say(id + ": apiVersion " + text(at(o, {"apiVersion"})) + ", its kind is served as " + version);
    if (namespaced(kind_of(o)) && text(at(o, {"metadata", "namespace"})) != m_.ns)
      say(id + ": namespace '" + text(at(o, {"metadata", "namespace"})) + "', the set's is '" + m_.ns + "'");
  }

  // Works from the pod down to its containers. The volumes are gathered before the containers are
  // visited, because each mount is resolved by name against them.
  void check_pod(const YAML::Node& o, const YAML::Node& pod) {
    const std::string id = id_of(o);
    only_fields("pod", id, pod);
    only_fields("podSecurityContext", id, at(pod, {"securityContext"}));
    if (kind_of(o) == "Deployment" || kind_of(o) == "StatefulSet") {
      // For these two kinds the cluster refuses an object whose selector does not match the labels
      // of its own template.
      if (!selects(labels(at(o, {"spec", "selector", "matchLabels"})),
                   labels(at(o, {"spec", "template", "metadata", "labels"}))))
        say(id + ": spec.selector does not select its own pod template");
    }
    if (kind_of(o) == "Job") {
      // A pod's default restart policy is Always, which a Job may not use, so leaving the field
      // out is reported as well.
      const std::string policy = text(at(pod, {"restartPolicy"}));
      if (policy != "Never" && policy != "OnFailure") say(id + ": a Job's restartPolicy must be Never or OnFailure");
      // The presence test comes first so that `as<int>()` is not called on a missing node, where
      // it would throw. A limit that is left out is reported like a 0: the manifest has to state
      // it.
      if (!present(at(o, {"spec", "backoffLimit"})) || at(o, {"spec", "backoffLimit"}).as<int>() < 1)
        say(id + ": backoffLimit below 1 fails the run on the first lost pod");
    }
    // A pod that names no account passes here; `check_discovery` is where an account becomes
    // necessary.
    if (const std::string account = text(at(pod, {"serviceAccountName"}));
        !account.empty() && !exists("ServiceAccount/" + account))
      say(id + ": service account '" + account + "' does not exist");

    std::map<std::string, YAML::Node> volumes;
    for (const auto& v : at(pod, {"volumes"})) {
      only_fields("volume", id, v);
      // The loop variable is yaml-cpp's iterator value, a type derived from Node. The explicit
      // conversion stores a plain handle to the same tree, which the mount check below reads
      // again.
      volumes.emplace(text(at(v, {"name"})), YAML::Node(v));
      if (present(at(v, {"configMap"})) && !exists("ConfigMap/" + text(at(v, {"configMap", "name"}))))
        say(id + ": ConfigMap '" + text(at(v, {"configMap", "name"})) + "' does not exist");
      if (present(at(v, {"secret"}))) {
        // A volume names its Secret by `secretName`, whereas an `env` reference uses `name`. Keys
        // are compared only if the Secret exists, so a missing Secret gives one message and not a
        // further one for each item.
        const std::string secret = "Secret/" + text(at(v, {"secret", "secretName"}));
        if (!exists(secret)) say(id + ": " + secret + " does not exist");
        for (const auto& item : at(v, {"secret", "items"}))
          if (exists(secret) && !has_key(secret, text(at(item, {"key"}))))
            say(id + ": " + secret + " has no key '" + text(at(item, {"key"})) + "'");
      }
      if (present(at(v, {"persistentVolumeClaim"})) &&
          !exists("PersistentVolumeClaim/" + text(at(v, {"persistentVolumeClaim", "claimName"}))))
        say(id + ": claim '" + text(at(v, {"persistentVolumeClaim", "claimName"})) + "' does not exist");
    }

    // Gathered over all containers of the pod, init containers included, and reported once after
    // the loop. A claim mount counts as written unless it says `readOnly`. The containers run as a
    // non-root user, and `fsGroup` is what gives the volume's files a group that such a user can
    // write with.
    bool writes_claim = false;
    for (const auto& c : containers_of(pod)) {
      const std::string where = id + " container " + text(at(c, {"name"}));
      only_fields("container", where, c);
      only_fields("containerSecurityContext", where, at(c, {"securityContext"}));
      check_restricted(where, pod, c);
      if (text(at(c, {"image"})).empty()) say(where + ": no image");
      const std::string pull = text(at(c, {"imagePullPolicy"}));
      // An absent policy is reported as ''. Kubernetes defaults to Always for an image tagged
      // `latest`, so the policy has to be stated for an image that exists only on the node.
      if (pull != "IfNotPresent" && pull != "Never")
        say(where + ": imagePullPolicy '" + pull + "' pulls over a locally loaded image");
      for (const auto& mount : at(c, {"volumeMounts"})) {
        only_fields("volumeMount", where, mount);
        auto v = volumes.find(text(at(mount, {"name"})));
        // A mount without a volume is reported and skipped, since the lines after it read the
        // volume the iterator points to.
        if (v == volumes.end()) {
          say(where + ": mounts volume '" + text(at(mount, {"name"})) + "' the pod does not have");
          continue;
        }
        if (present(at(v->second, {"persistentVolumeClaim"})) && !flag(at(mount, {"readOnly"}))) writes_claim = true;
      }
      for (const auto& e : at(c, {"env"})) {
        only_fields("env", where, e);
        const YAML::Node from = at(e, {"valueFrom"});
        // Pairs the reference field with the kind it points to. For `secretKeyRef: {name:
        // zorvan-redis, key: uri}` the object is `Secret/zorvan-redis`, and `uri` is then looked
        // for among its keys. Plain values and `fieldRef` match neither pair and are passed over.
        for (const auto& [ref, kind] : {std::pair{"configMapKeyRef", "ConfigMap"}, {"secretKeyRef", "Secret"}}) {
          const YAML::Node named = at(from, {ref});
          if (!present(named)) continue;
          const std::string object = std::string(kind) + "/" + text(at(named, {"name"}));
          if (!exists(object))
            say(where + ": " + object + " does not exist");
          else if (!has_key(object, text(at(named, {"key"}))))
            say(where + ": " + object + " has no key '" + text(at(named, {"key"})) + "'");
        }
      }
      check_discovery(id, where, pod, c);
      check_streams(where, c);
      // The two checks before this one decide for themselves whether a container concerns them.
      // The manager check reads options that only the manager has, so it has to be guarded here.
      if (first_arg(c) == "rollhouse") check_manager(where, pod, c);
    }
    if (writes_claim && !present(at(pod, {"securityContext", "fsGroup"})))
      say(id + ": writes the shared volume without securityContext.fsGroup");
  }

  // The command a node of the image runs (its entry point's first argument).
  static std::string first_arg(const YAML::Node& c) {
    const YAML::Node args = at(c, {"args"});
    return args && args.IsSequence() && args.size() > 0 ? text(args[0]) : "";
  }

  static std::vector<std::string> words(const YAML::Node& list) {
    std::vector<std::string> out;
    for (const auto& w : list) out.push_back(text(w));
    return out;
  }

  // The values given to `option` in `args`, in order.
  static std::vector<std::string> option_values(const std::vector<std::string>& args, const std::string& option) {
    // Takes the word after each occurrence, so `--sim-id sim-0 --sim-id sim-1` gives sim-0 and
    // sim-1. The bound `i + 1` ignores an option that ends the list without a value. The form
    // `--option=value` is not recognised, so the manifests have to write option and value as
    // separate words.
    std::vector<std::string> out;
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == option) out.push_back(args[i + 1]);
    return out;
  }

  // Every node bounds the streams it writes, and the server keeps what is
  // not yet read: a memory limit with no eviction.
  void check_streams(const std::string& where, const YAML::Node& c) {
    const std::string node = first_arg(c);
    if (node == "rollhouse" || node == "sim" || node == "skill") {
      const std::string retention = env_value(c, "ZORVAN_STREAM_RETENTION_S");
      // `atof` returns 0 for text that is no number, so such a value is refused together with 0
      // and negative ones.
      if (retention.empty() || std::atof(retention.c_str()) <= 0)
        say(where + ": sets no stream retention (ZORVAN_STREAM_RETENTION_S)");
    }
    const std::vector<std::string> command = words(at(c, {"command"}));
    // Redis is recognised by the first word of its command, as it is started without a node name
    // in `args`. If the policy is given more than once, the last one counts.
    if (!command.empty() && command[0] == "redis-server") {
      if (option_values(command, "--maxmemory").empty()) say(where + ": Redis has no --maxmemory");
      const auto policy = option_values(command, "--maxmemory-policy");
      if (policy.empty() || policy.back() != "noeviction")
        say(where + ": Redis may evict entries not yet read (--maxmemory-policy is not noeviction)");
    }
  }

  // The file a ConfigMap key the README makes comes from ("" when none).
  std::string source_of(const YAML::Node& ref) const {
    // For a ConfigMap the user makes, the stored value of a key is the file it is filled from,
    // which is how `check_manager` gets from a pod's variable to a file of the source tree.
    auto made = user_.find("ConfigMap/" + text(at(ref, {"name"})));
    if (made == user_.end()) return "";
    auto key = made->second.find(text(at(ref, {"key"})));
    return key == made->second.end() ? "" : key->second;
  }

  // The manager trains as the V2 example does: the same PPO settings file,
  // samples per cycle and cycles; the simulators it bootstraps are the
  // StatefulSet's pods, and its pod waits for each of them.
  void check_manager(const std::string& where, const YAML::Node& pod, const YAML::Node& c) {
    const std::vector<std::string> args = words(at(c, {"args"}));
    // The example's trainer file is the reference for everything compared below, so a change to
    // its `target.v2` settings has to be carried over to the manifests.
    const Value example = zorvan_core::json_loads(
        zorvan_test::read_text(fs::path(zorvan_test::source_dir()) / "examples/balance/v2_trainer.json"))
                              .at("target")
                              .at("v2");
    const auto ppo = option_values(args, "--ppo-config");
    // Follows the settings in three steps. An argument `$(NAME)`, which Kubernetes replaces by the
    // container's variable NAME, gives the name; that variable's `configMapKeyRef` gives the
    // ConfigMap key; `source_of` gives the file. A break at any step, a second `--ppo-config` or
    // settings written out in place leave `source` empty.
    const std::regex variable(R"(\$\((\w+)\))");
    std::smatch m;
    std::string source;
    if (ppo.size() == 1 && std::regex_match(ppo[0], m, variable))
      for (const auto& e : at(c, {"env"}))
        if (text(at(e, {"name"})) == m[1].str()) source = source_of(at(e, {"valueFrom", "configMapKeyRef"}));
    if (source.empty()) {
      say(where + ": --ppo-config is not a ConfigMap key the README makes from a file");
    } else {
      // Both sides are compared as parsed JSON, so a difference in spacing or line breaks between
      // the two files does not matter.
      const Value settings =
          zorvan_core::json_loads(zorvan_test::read_text(fs::path(zorvan_test::source_dir()) / source));
      if (settings != example.at("ppo_config"))
        say(where + ": the PPO settings of " + source + " are not those of examples/balance/v2_trainer.json");
    }
    for (const auto& [option, key] : {std::pair{"--ppo-training-samples", "ppo_training_samples"},
                                      {"--desired-training-cycles", "desired_training_cycles"}}) {
      // Arguments are text, so the example's number is printed before the comparison: an integer
      // 500 becomes "500", and a manifest that says "500.0" differs. An option that is missing or
      // given twice is reported too.
      const auto given = option_values(args, option);
      if (given.size() != 1 || given[0] != zorvan_core::py_repr(example.at(key)))
        say(where + ": " + option + " differs from the example's " + key);
    }
    // StatefulSet pods are named after the set with an ordinal from 0, so 3 replicas of `sim` give
    // sim-0, sim-1 and sim-2. The vectors are compared whole: the `--sim-id` options must name the
    // same pods in the same order.
    const auto sims = option_values(args, "--sim-id");
    std::vector<std::string> pods;
    for (const auto& o : m_.objects)
      if (kind_of(o) == "StatefulSet" && text(at(o, {"spec", "serviceName"})) == "sim")
        for (int i = 0; i < at(o, {"spec", "replicas"}).as<int>(); ++i)
          pods.push_back(name_of(o) + "-" + std::to_string(i));
    if (sims != pods) say(where + ": --sim-id names other simulators than the StatefulSet's pods");
    bool waits = false;
    for (const auto& init : at(pod, {"initContainers"})) {
      // `SIM_IDS` is split at white space and must equal the `--sim-id` list, order included. One
      // init container has to carry both the full list and a `SKILL_GROUP`; two that hold one each
      // do not count. Comparing with the options and not with the pods keeps a wrong replica count
      // from being reported twice.
      std::stringstream ids(env_value(init, "SIM_IDS"));
      std::vector<std::string> waited;
      for (std::string id; ids >> id;) waited.push_back(id);
      waits |= waited == sims && !env_value(init, "SKILL_GROUP").empty();
    }
    if (!waits) say(where + ": the pod does not wait for the simulators it bootstraps and the skill node");
  }

  // Init containers come first, as they do in the pod, and go through the same checks as the main
  // ones; a restricted namespace refuses the pod for either.
  static std::vector<YAML::Node> containers_of(const YAML::Node& pod) {
    std::vector<YAML::Node> out;
    for (const char* list : {"initContainers", "containers"})
      for (const auto& c : at(pod, {list})) out.push_back(c);
    return out;
  }

  // The Pod Security "restricted" profile: a namespace that enforces it
  // admits only pods whose every container runs as a non-root user, may
  // not gain privileges, drops every capability and keeps the runtime's
  // default seccomp profile. The pod's settings hold for containers that
  // do not set their own.
  void check_restricted(const std::string& where, const YAML::Node& pod, const YAML::Node& c) {
    const auto setting = [&](const char* key) {
      // The choice is made by presence and not by truth: a container that sets `runAsNonRoot:
      // false` overrides a pod that sets true, and is reported.
      const YAML::Node own = at(c, {"securityContext", key});
      return present(own) ? own : at(pod, {"securityContext", key});
    };
    if (!flag(setting("runAsNonRoot"))) say(where + ": runAsNonRoot is not true");
    if (text(setting("runAsUser")) == "0") say(where + ": runs as root (runAsUser 0)");
    if (text(at(setting("seccompProfile"), {"type"})) != "RuntimeDefault")
      say(where + ": seccompProfile is not RuntimeDefault");
    // This setting and the capabilities exist only on containers, so they are read there without
    // falling back to the pod. Leaving the field out is reported as well, because the profile
    // wants an explicit false.
    if (text(at(c, {"securityContext", "allowPrivilegeEscalation"})) != "false")
      say(where + ": allowPrivilegeEscalation is not false");
    bool drops_all = false;
    for (const auto& cap : at(c, {"securityContext", "capabilities", "drop"})) drops_all |= text(cap) == "ALL";
    if (!drops_all) say(where + ": capabilities do not drop ALL");
  }

  // Reads a literal `value` only. A variable filled through `valueFrom` looks like an unset one,
  // so settings checked this way have to be written out in the manifest.
  static std::string env_value(const YAML::Node& container, const std::string& name) {
    for (const auto& e : at(container, {"env"}))
      if (text(at(e, {"name"})) == name) return text(at(e, {"value"}));
    return "";
  }

  // A node with cluster scaling on reads a TrainingEnvironment of the set
  // in its own namespace, with a service account whose Role may read and
  // scale it.
  void check_discovery(const std::string& id, const std::string& where, const YAML::Node& pod, const YAML::Node& c) {
    const std::string scaling = env_value(c, "ZORVAN_SCALE_VIA_CLUSTER");
    if (scaling != "1" && scaling != "true") return;
    // Counted before the checks, so the number says how many containers have scaling on, whether
    // or not they are set up correctly.
    ++discovering_pods_;
    const std::string environment = env_value(c, "ENVIRONMENT_NAME");
    if (!by_id_.count("TrainingEnvironment/" + environment))
      say(where + ": ENVIRONMENT_NAME '" + environment + "' names no TrainingEnvironment of the set");
    // Either spelling will do: the downward API's `metadata.namespace`, or the set's namespace
    // written out. The variable is looked for here and not through `env_value`, which does not see
    // a `fieldRef`.
    bool own_namespace = false;
    for (const auto& e : at(c, {"env"}))
      if (text(at(e, {"name"})) == "NAMESPACE")
        own_namespace = text(at(e, {"valueFrom", "fieldRef", "fieldPath"})) == "metadata.namespace" ||
                        text(at(e, {"value"})) == m_.ns;
    if (!own_namespace) say(where + ": NAMESPACE is not the pod's own namespace (discovery would read 'default')");
    const std::string account = text(at(pod, {"serviceAccountName"}));
    // Access control treats a subresource as a resource of its own: a rule for
    // `trainingenvironments` does not cover `trainingenvironments/scale`. Reading needs `get` on
    // the first and scaling `patch` on the second, so the two are asked for separately.
    if (!may(account, "trainingenvironments", "get") || !may(account, "trainingenvironments/scale", "patch"))
      say(id + ": service account '" + account + "' may not read and scale trainingenvironments");
  }

  // Whether a Role bound to the account grants `verb` on `resource` of the
  // custom resource's group.
  bool may(const std::string& account, const std::string& resource, const std::string& verb) const {
    // Goes from each RoleBinding that has the account as a subject to its Role, and from there to
    // the rules. Group, resource and verb have to stand in the same rule; finding them spread over
    // several grants nothing. Names are compared as written, so a rule with `*` does not count.
    for (const auto& b : m_.objects) {
      if (kind_of(b) != "RoleBinding") continue;
      bool for_account = false;
      for (const auto& s : at(b, {"subjects"}))
        for_account |= text(at(s, {"kind"})) == "ServiceAccount" && text(at(s, {"name"})) == account;
      auto role = by_id_.find("Role/" + text(at(b, {"roleRef", "name"})));
      if (!for_account || role == by_id_.end()) continue;
      for (const auto& rule : at(role->second, {"rules"})) {
        const auto has = [](const YAML::Node& list, const std::string& v) {
          for (const auto& x : list)
            if (text(x) == v) return true;
          return false;
        };
        if (has(at(rule, {"apiGroups"}), zorvan_train::v2::training_environment_group()) &&
            has(at(rule, {"resources"}), resource) && has(at(rule, {"verbs"}), verb))
          return true;
      }
    }
    return false;
  }

  bool bound(const std::string& role) const {
    // The kind is compared along with the name, so a binding to a ClusterRole that happens to
    // share the name does not count as binding this Role.
    return std::any_of(m_.objects.begin(), m_.objects.end(), [&](const YAML::Node& o) {
      return kind_of(o) == "RoleBinding" && text(at(o, {"roleRef", "kind"})) == "Role" &&
             text(at(o, {"roleRef", "name"})) == role;
    });
  }

  void check_service(const YAML::Node& s) {
    // The pods may belong to any workload of the set, so their labels are taken from each object
    // that has a pod template.
    const auto selector = labels(at(s, {"spec", "selector"}));
    const bool any = std::any_of(m_.objects.begin(), m_.objects.end(), [&](const YAML::Node& o) {
      return present(pod_of(o)) && selects(selector, labels(at(o, {"spec", "template", "metadata", "labels"})));
    });
    if (!any) say(id_of(s) + " selects no pod of the set");
    // A headless Service may do without ports, as clients reach the pods by their DNS names; one
    // with a cluster IP is refused without them.
    if (text(at(s, {"spec", "clusterIP"})) != "None" && at(s, {"spec", "ports"}).size() == 0)
      say(id_of(s) + ": a Service with a cluster IP needs ports");
  }

  void check_stateful_set(const YAML::Node& o) {
    const std::string service = "Service/" + text(at(o, {"spec", "serviceName"}));
    auto it = by_id_.find(service);
    // Stops here, since the two checks below read the Service. Being headless is what gives each
    // pod a DNS name of its own, and the selector must match this StatefulSet's pods, not just
    // some pod as `check_service` asks.
    if (it == by_id_.end()) return say(id_of(o) + ": its serviceName " + service + " does not exist");
    if (text(at(it->second, {"spec", "clusterIP"})) != "None") say(id_of(o) + ": its " + service + " is not headless");
    if (!selects(labels(at(it->second, {"spec", "selector"})),
                 labels(at(o, {"spec", "template", "metadata", "labels"}))))
      say(id_of(o) + ": its " + service + " does not select its pods");
  }

  void check_binding(const YAML::Node& b) {
    if (!by_id_.count("Role/" + text(at(b, {"roleRef", "name"}))))
      say(id_of(b) + ": Role '" + text(at(b, {"roleRef", "name"})) + "' does not exist");
    for (const auto& s : at(b, {"subjects"})) {
      if (text(at(s, {"kind"})) == "ServiceAccount" && !exists("ServiceAccount/" + text(at(s, {"name"}))))
        say(id_of(b) + ": service account '" + text(at(s, {"name"})) + "' does not exist");
      // A subject carries a namespace apart from the binding's own metadata. One left at another
      // namespace would grant the rights to an account of the same name there, and the set's pods
      // would go without.
      if (present(at(s, {"namespace"})) && text(at(s, {"namespace"})) != m_.ns)
        say(id_of(b) + ": subject in namespace '" + text(at(s, {"namespace"})) + "', the set's is '" + m_.ns + "'");
    }
  }

  // The definition must serve what discovery asks for: group, version,
  // plural, kind, and the scale subresource on the groups discovery reads.
  void check_definition(const YAML::Node& d) {
    namespace v2 = zorvan_train::v2;
    const YAML::Node spec = at(d, {"spec"});
    const std::string group = v2::training_environment_group();
    if (text(at(spec, {"group"})) != group)
      say(id_of(d) + ": group " + text(at(spec, {"group"})) + ", discovery reads " + group);
    if (text(at(spec, {"names", "plural"})) != v2::PLURAL)
      say(id_of(d) + ": plural " + text(at(spec, {"names", "plural"})) + ", discovery reads " + v2::PLURAL);
    if (text(at(spec, {"names", "kind"})) != "TrainingEnvironment") say(id_of(d) + ": kind is not TrainingEnvironment");
    // Kubernetes requires this form: plural `trainingenvironments` and group `zorvan.io` give
    // `trainingenvironments.zorvan.io`.
    if (name_of(d) != std::string(v2::PLURAL) + "." + group) say(id_of(d) + ": the name must be <plural>.<group>");
    if (text(at(spec, {"scope"})) != "Namespaced") say(id_of(d) + ": discovery reads a namespaced resource");
    bool served = false;
    for (const auto& v : at(spec, {"versions"})) {
      // Versions that discovery does not ask for are skipped. If none has the right name, `served`
      // stays false, so a missing version and one that is switched off end in the same message.
      if (text(at(v, {"name"})) != v2::VERSION) continue;
      served = flag(at(v, {"served"}));
      // A scale request carries a number of replicas, and this path says which field of the
      // resource receives it. For a TrainingEnvironment that is the number of groups.
      if (text(at(v, {"subresources", "scale", "specReplicasPath"})) != ".spec.groups")
        say(id_of(d) + ": the scale subresource does not map replicas to .spec.groups");
    }
    if (!served) say(id_of(d) + ": version " + std::string(v2::VERSION) + " is not served");
  }

 public:
  // Filled while `problems()` runs and 0 before that, so read it afterwards.
  int discovering_pods_ = 0;

 private:
  const Manifests& m_;
  std::map<std::string, Keys> user_;
  std::map<std::string, YAML::Node> by_id_;
  std::vector<std::string> problems_;
};

std::string joined(const std::vector<std::string>& lines) {
  // One text for all problems: comparing it with "" makes a failing test print the complete list.
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The Node returned is a handle to the tree in `m`, so assigning through it changes the manifests;
// this is how the cases below plant their faults. An unknown id throws, so a case whose object was
// renamed fails instead of quietly changing nothing.
YAML::Node object(Manifests& m, const std::string& id) {
  for (auto& o : m.objects)
    if (id_of(o) == id) return o;
  throw std::runtime_error("no " + id + " in the manifests");
}

YAML::Node pod(Manifests& m, const std::string& id) { return object(m, id)["spec"]["template"]["spec"]; }

// The container without the variable `name`.
void drop_env(YAML::Node container, const std::string& name) {
  // The container is passed by value, but a Node is a handle, so putting the shortened list in
  // place changes the caller's manifests.
  YAML::Node kept(YAML::NodeType::Sequence);
  for (const auto& e : container["env"])
    if (text(e["name"]) != name) kept.push_back(e);
  container["env"] = kept;
}

// Without the object `id`. (Erasing from the vector would assign nodes,
// which rewrites the trees they refer to.)
void drop(Manifests& m, const std::string& id) {
  std::vector<YAML::Node> kept;
  for (const auto& o : m.objects)
    if (id_of(o) != id) kept.push_back(o);
  // Swapping exchanges the storage of the two vectors and assigns no node.
  m.objects.swap(kept);
}

Manifests copy(const Manifests& m) {
  Manifests out{{}, m.ns};
  // Copying the struct would copy handles to the same trees. The clones keep a planted fault out
  // of the original, which the later cases are copied from.
  for (const auto& o : m.objects) out.objects.push_back(YAML::Clone(o));
  return out;
}

TEST(DeployManifests, BothVariantsHoldTogether) {
  // The empty variant is the `deploy` directory itself, the other one a directory below it.
  for (const char* variant : {"", "cluster-scaling"}) {
    SCOPED_TRACE(std::string("deploy/") + variant);
    const Manifests m = build(deploy_dir() / variant);
    ASSERT_FALSE(m.objects.empty());
    EXPECT_EQ(m.ns, "zorvan");
    Checker checker(m);
    // The problems have to be collected before the counter is read below.
    EXPECT_EQ(joined(checker.problems()), "");
    // With cluster scaling on, the skill node is the node that discovers.
    EXPECT_EQ(checker.discovering_pods_, std::string(variant).empty() ? 0 : 1);
  }
}

TEST(DeployManifests, EachCheckCatchesItsFault) {
  // The variant with cluster scaling is used because it also holds what the discovery, Role and
  // definition cases change. It is built once and copied for each case.
  const Manifests scaling = build(deploy_dir() / "cluster-scaling");
  const auto container = [](Manifests& m, const std::string& id) { return pod(m, id)["containers"][0]; };
  // `plant` changes one thing in a fresh copy, and `problem` is a part of the message which that
  // change has to bring about.
  struct Case {
    const char* fault;
    std::function<void(Manifests&)> plant;
    const char* problem;
  } cases[] = {
      {"pull policy dropped", [&](Manifests& m) { container(m, "Deployment/redis").remove("imagePullPolicy"); },
       "Deployment/redis container redis: imagePullPolicy '' pulls over a locally loaded image"},
      {"StatefulSet's Service gone", [](Manifests& m) { drop(m, "Service/sim"); },
       "StatefulSet/sim: its serviceName Service/sim does not exist"},
      {"Service not headless", [](Manifests& m) { object(m, "Service/sim")["spec"].remove("clusterIP"); },
       "StatefulSet/sim: its Service/sim is not headless"},
      {"Service selects nothing",
       [](Manifests& m) { object(m, "Service/redis")["spec"]["selector"]["app.kubernetes.io/name"] = "redis-x"; },
       "Service/redis selects no pod of the set"},
      {"fsGroup dropped",
       [](Manifests& m) {
         // Taken from the pod's settings, as `fsGroup` is a pod field; the container that mounts
         // the claim stays as it is.
         object(m, "Job/rollhouse")["spec"]["template"]["spec"]["securityContext"].remove("fsGroup");
       },
       "Job/rollhouse: writes the shared volume without securityContext.fsGroup"},
      {"claim renamed",
       [](Manifests& m) { object(m, "PersistentVolumeClaim/zorvan-checkpoints")["metadata"]["name"] = "other"; },
       "Job/rollhouse: claim 'zorvan-checkpoints' does not exist"},
      {"Secret key the README does not create",
       [&](Manifests& m) { container(m, "Job/rollhouse")["env"][0]["valueFrom"]["secretKeyRef"]["key"] = "uri"; },
       "Job/rollhouse container rollhouse: Secret/zorvan-redis has no key 'uri'"},
      {"ConfigMap the README does not create",
       [&](Manifests& m) {
         // The volume is picked by position, so the Job's first volume has to remain the ConfigMap
         // one. The same holds for the other cases that use an index.
         object(m, "Job/rollhouse")["spec"]["template"]["spec"]["volumes"][0]["configMap"]["name"] = "agent";
       },
       "Job/rollhouse: ConfigMap 'agent' does not exist"},
      {"service account gone", [](Manifests& m) { drop(m, "ServiceAccount/zorvan-node"); },
       "Deployment/skill-node: service account 'zorvan-node' does not exist"},
      {"Role unbound", [](Manifests& m) { drop(m, "RoleBinding/zorvan-submitter"); },
       "Role/zorvan-submitter is bound by no RoleBinding"},
      {"Role without scale",
       [](Manifests& m) { object(m, "Role/zorvan-node")["rules"][1]["verbs"] = YAML::Load("[get]"); },
       "Deployment/skill-node: service account 'zorvan-node' may not read and scale trainingenvironments"},
      {"discovery in the default namespace",
       [&](Manifests& m) {
         // Leaves the container without `NAMESPACE` and keeps its other variables, so the
         // namespace check is the one this case is about.
         YAML::Node env = container(m, "Deployment/skill-node")["env"];
         YAML::Node kept(YAML::NodeType::Sequence);
         for (const auto& e : env)
           if (text(e["name"]) != "NAMESPACE") kept.push_back(e);
         container(m, "Deployment/skill-node")["env"] = kept;
       },
       "Deployment/skill-node container skill: NAMESPACE is not the pod's own namespace"},
      {"environment not in the set",
       [](Manifests& m) { object(m, "TrainingEnvironment/balance")["metadata"]["name"] = "other"; },
       "ENVIRONMENT_NAME 'balance' names no TrainingEnvironment of the set"},
      {"object in another namespace",
       [](Manifests& m) { object(m, "Role/zorvan-node")["metadata"]["namespace"] = "default"; },
       "Role/zorvan-node: namespace 'default', the set's is 'zorvan'"},
      {"definition's group differs",
       [](Manifests& m) {
         // Only the definition changes. The expected group in the message comes from the constant
         // discovery uses, which shows that the two are really compared.
         object(m, "CustomResourceDefinition/trainingenvironments.zorvan.io")["spec"]["group"] = "zorvan.example";
       },
       "CustomResourceDefinition/trainingenvironments.zorvan.io: group zorvan.example, discovery reads zorvan.io"},
      {"definition's scale path differs",
       [](Manifests& m) {
         object(m, "CustomResourceDefinition/trainingenvironments.zorvan.io")["spec"]["versions"][0]["subresources"]
                                                                             ["scale"]["specReplicasPath"] =
                                                                                 ".spec.replicas";
       },
       "the scale subresource does not map replicas to .spec.groups"},
      {"version not served",
       [](Manifests& m) {
         // With its version renamed, the loop in `check_definition` skips this entry, so the case
         // shows that a version that is absent is reported as not served.
         object(m, "CustomResourceDefinition/trainingenvironments.zorvan.io")["spec"]["versions"][0]["name"] = "v1";
       },
       "version v1alpha1 is not served"},
      {"misspelt field",
       [&](Manifests& m) {
         // The right field goes and the misspelt one comes, as a typing error would have it. That
         // brings two problems, the unknown field and an empty pull policy; the case looks for the
         // first.
         container(m, "StatefulSet/sim").remove("imagePullPolicy");
         container(m, "StatefulSet/sim")["imagePulPolicy"] = "IfNotPresent";
       },
       "StatefulSet/sim container sim: container has no field 'imagePulPolicy'"},
      {"Job fails on its first lost pod", [](Manifests& m) { object(m, "Job/rollhouse")["spec"]["backoffLimit"] = 0; },
       "Job/rollhouse: backoffLimit below 1"},
      {"wrong apiVersion", [](Manifests& m) { object(m, "Job/rollhouse")["apiVersion"] = "apps/v1"; },
       "Job/rollhouse: apiVersion apps/v1, its kind is served as batch/v1"},
      {"default seccomp profile left to the runtime",
       [](Manifests& m) { pod(m, "Deployment/redis")["securityContext"].remove("seccompProfile"); },
       "Deployment/redis container redis: seccompProfile is not RuntimeDefault"},
      {"privilege escalation allowed",
       [](Manifests& m) {
         pod(m, "Job/rollhouse")["initContainers"][0]["securityContext"]["allowPrivilegeEscalation"] = true;
       },
       "Job/rollhouse container wait-for-nodes: allowPrivilegeEscalation is not false"},
      {"capabilities kept",
       [&](Manifests& m) { container(m, "StatefulSet/sim")["securityContext"].remove("capabilities"); },
       "StatefulSet/sim container sim: capabilities do not drop ALL"},
      {"may run as root",
       [](Manifests& m) { pod(m, "Deployment/skill-node")["securityContext"].remove("runAsNonRoot"); },
       "Deployment/skill-node container skill: runAsNonRoot is not true"},
      {"a node keeps every entry",
       [&](Manifests& m) { drop_env(container(m, "StatefulSet/sim"), "ZORVAN_STREAM_RETENTION_S"); },
       "StatefulSet/sim container sim: sets no stream retention"},
      {"Redis evicts", [&](Manifests& m) { container(m, "Deployment/redis")["command"][5] = "allkeys-lru"; },
       "Deployment/redis container redis: Redis may evict entries not yet read"},
      {"manager on the event path's defaults",
       [&](Manifests& m) {
         // Removes the option together with its value: the extra `++i` steps over the word after
         // it. From `rollhouse --ppo-config X --sim-id s` remains `rollhouse --sim-id s`; dropping
         // the option alone would leave X as a stray argument.
         YAML::Node args = container(m, "Job/rollhouse")["args"];
         YAML::Node kept(YAML::NodeType::Sequence);
         for (size_t i = 0; i < args.size(); ++i) {
           if (text(args[i]) == "--ppo-config")
             ++i;
           else
             kept.push_back(args[i]);
         }
         container(m, "Job/rollhouse")["args"] = kept;
       },
       "Job/rollhouse container rollhouse: --ppo-config is not a ConfigMap key the README makes from a file"},
      {"other samples per cycle",
       [&](Manifests& m) {
         YAML::Node args = container(m, "Job/rollhouse")["args"];
         // The assignment goes through the handle into the copied manifests. It needs the
         // example's own value to be something other than 2000, or the case would plant nothing.
         for (size_t i = 0; i + 1 < args.size(); ++i)
           if (text(args[i]) == "--ppo-training-samples") args[i + 1] = "2000";
       },
       "--ppo-training-samples differs from the example's ppo_training_samples"},
      {"a simulator the manager does not bootstrap",
       [](Manifests& m) { object(m, "StatefulSet/sim")["spec"]["replicas"] = 3; },
       "--sim-id names other simulators than the StatefulSet's pods"},
      {"manager starts without its peers", [](Manifests& m) { pod(m, "Job/rollhouse").remove("initContainers"); },
       "the pod does not wait for the simulators it bootstraps and the skill node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    Manifests planted = copy(scaling);
    c.plant(planted);
    // Searched for as a part of the whole list, because one change can raise several problems:
    // without `ServiceAccount/zorvan-node`, both the Deployment that uses it and the RoleBinding
    // that names it are reported.
    const std::string found = joined(Checker(planted).problems());
    EXPECT_NE(found.find(c.problem), std::string::npos) << found;
  }
}

}  // namespace

namespace {

// The settings of base/kustomization.yaml that its comments describe, with
// the "# " in front of their lines removed as the comment says.
std::string with_settings_uncommented(const fs::path& file) {
  // Settings are told from prose by their start: `#` and at least three spaces, or one of the two
  // section names. Two characters are cut, so `#   - name: x` becomes `  - name: x` and keeps its
  // indentation below the section, while a line such as `# Some text` stays a comment.
  std::stringstream in(zorvan_test::read_text(file)), out;
  for (std::string line; std::getline(in, line);) {
    const bool setting = line.rfind("#   ", 0) == 0 || line.rfind("# images:", 0) == 0 ||
                         line.rfind("# patchesJson6902:", 0) == 0;
    out << (setting ? line.substr(2) : line) << "\n";
  }
  return out.str();
}

TEST(DeployManifests, TheCommentedSettingsHoldWhenUncommented) {
  const fs::path base = deploy_dir() / "base";
  const std::string uncommented = with_settings_uncommented(base / "kustomization.yaml");
  // Guards the test itself: if the comments were laid out differently and no line matched, the
  // text would be unchanged and the checks below would pass on the plain base.
  ASSERT_NE(uncommented, zorvan_test::read_text(base / "kustomization.yaml"));
  // The changed text is handed to the build along with the directory; the file in the source tree
  // is not written.
  const Manifests m = build(base, uncommented);
  EXPECT_EQ(joined(Checker(m).problems()), "");
  // Stays false if the claim is missing altogether, so the test demands both that the claim exists
  // and that the uncommented patch gave it a storage class.
  bool claim_named = false;
  for (const auto& o : m.objects) {
    if (id_of(o) == "PersistentVolumeClaim/zorvan-checkpoints")
      claim_named = !text(at(o, {"spec", "storageClassName"})).empty();
    const YAML::Node p = pod_of(o);
    if (!present(p)) continue;
    for (const char* list : {"initContainers", "containers"})
      for (const auto& c : p[list]) {
        // Holds for init containers as well: an image setting that reached just some of the
        // containers would leave the local name behind in the others.
        EXPECT_NE(text(c["image"]), "zorvan:latest") << id_of(o);
      }
  }
  EXPECT_TRUE(claim_named);
}

TEST(DeployManifests, TheReadmeStartsTheManagerWithTheExamplePpoSettings) {
  const std::string readme = readme_text();
  // The text is matched exactly, quotes included. In a shell the double quotes keep the file's
  // JSON together as one argument, so the README has to show them.
  EXPECT_NE(readme.find("--ppo-config \"$(cat examples/balance/v2_ppo_config.json)\""), std::string::npos);
}

}  // namespace
