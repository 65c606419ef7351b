/*
 * Works out where the roles of a training environment (simulator, perceptor, skill, controller)
 * can be reached, from the environment's Kubernetes custom resource. Explicit claims under
 * status.resources are preferred; without them the addresses are pieced together from the status
 * sections, service names built from the environment's name, or pod template metadata. The free
 * functions work on an already fetched document, while Fleetsizer fetches it through one client
 * created on first use, polls it until an address or a claim turns up, and patches the group
 * count. Namespace and environment name are fixed at construction and shared by its calls.
 */
#include "zorvan_train/v2/fleetsizer.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "zorvan_core/errors.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_core/settings.h"

namespace zorvan_train::v2 {

using zorvan_core::Dict;
using zorvan_core::Value;

namespace {

const zorvan_core::Logger& log() { return zorvan_core::module_logger<"zorvan_train.v2.fleetsizer">(); }

bool empty(const Value& v) { return !v.truthy(); }

// A member that must be an object when it is non-empty; empty gives {}.
Value object_member(const Value& parent, const char* key, const char* what) {
  Value v = parent.get(key);
  if (empty(v)) return Value::dict();
  if (!v.is_dict()) throw zorvan_core::TypeError(std::string(what) + " must be an object");
  return v;
}

// Strings pass through unchanged and other kinds are rendered as text, so a numeric id of 7
// becomes "7".
std::string text_of(const Value& v) { return v.is_string() ? v.as_string() : zorvan_core::py_str(v); }

// An absent text becomes null, while a present but empty one stays an empty string.
Value opt_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

std::string service_domain() {
  return zorvan_core::settings::get_string("ZORVAN_CLUSTER_SERVICE_DOMAIN", "svc.cluster.local");
}

// With the default domain, service "sim-a" in namespace "lab" gives "sim-a.lab.svc.cluster.local".
std::string service_dns(const std::string& service, const std::string& ns) {
  return service + "." + ns + "." + service_domain();
}

// Returns the value untouched; `key` serves only to name the member in the error.
Value string_value(const Value& v, const char* key) {
  if (!v.is_string()) throw zorvan_core::TypeError(std::string("endpoint member '") + key + "' must be a string");
  return v;
}

// The order is the precedence: an object with both a service and a url yields the service's DNS
// name. _extract_endpoint tries the same keys in the same order.
constexpr const char* kEndpointKeys[] = {"dns", "serviceDns", "service", "service_name", "host", "address", "url", "ip"};

// The first endpoint of a value: a string itself, the first of an array,
// or an object's endpoint keys, else its members in document order (nested
// objects, arrays and plain strings alike: a status section holding only
// `phase: Running` gives "Running", a pod template's labels give the label).
Value first_endpoint(const Value& obj, const std::string& ns) {
  if (obj.is_string()) return obj;
  if (obj.is_sequence()) {
    for (const auto& item : obj.items()) {
      Value found = first_endpoint(item, ns);
      if (!empty(found)) return found;
    }
    return Value();
  }
  if (!obj.is_dict()) return Value();
  for (const char* key : kEndpointKeys) {
    Value v = obj.get(key);
    if (empty(v)) continue;
    const std::string k = key;
    // A bare service name resolves only within its namespace, so it is expanded to the full name;
    // the other keys are returned as written. A non-empty endpoint key that holds no string throws
    // here instead of being searched for nested endpoints.
    if (k == "service" || k == "service_name") return Value(service_dns(string_value(v, key).as_string(), ns));
    return string_value(v, key);
  }
  // Reached only when the endpoint keys are all absent or empty, so what is found here comes from
  // other members, searched depth first.
  for (const auto& [key, member] : obj.as_dict()) {
    Value found = first_endpoint(member, ns);
    if (!empty(found)) return found;
  }
  return Value();
}

// Tries section `a`, then `b` unless that is a null pointer. An empty find is turned into null, so
// callers see one form of "nothing found".
Value first_of(const Value& status, const char* a, const char* b, const std::string& ns) {
  Value found = first_endpoint(status.get(a), ns);
  if (empty(found) && b) found = first_endpoint(status.get(b), ns);
  return empty(found) ? Value() : found;
}

// A poll interval of 0 or less skips the sleep, which makes the polling loops read again at once.
void sleep_for_seconds(double s) {
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

}  // namespace

std::string training_environment_group() {
  return zorvan_core::settings::get_string("ZORVAN_TRAINING_ENVIRONMENT_GROUP", GROUP_DEFAULT);
}

ResourceClaim::ResourceClaim(std::string type, std::string id, std::optional<std::string> ep,
                             std::optional<std::string> group, std::optional<std::string> remote,
                             std::optional<std::string> claim)
    : resource_type(std::move(type)),
      resource_id(std::move(id)),
      endpoint(std::move(ep)),
      group_id(std::move(group)),
      remote_url(std::move(remote)),
      claim_id(std::move(claim)) {
  // A claim without an id of its own goes by its resource id. The member is read here because the
  // parameter `id` has already been moved from.
  if (!claim_id || claim_id->empty()) claim_id = resource_id;
}

// claimed_by takes part, so an entry returned by claim_resource differs from the same entry
// freshly extracted.
bool ResourceClaim::operator==(const ResourceClaim& o) const {
  return resource_type == o.resource_type && resource_id == o.resource_id && endpoint == o.endpoint &&
         group_id == o.group_id && remote_url == o.remote_url && claim_id == o.claim_id && claimed_by == o.claimed_by;
}

// Maps the spellings of a type to one name: " Remote-Skill " and "teacher" both give
// "remote_skill". Unknown types are kept in cleaned form, so "GPU-Node" gives "gpu_node", and
// blank text gives "". Applying it to its own result changes nothing, which lets callers
// canonicalise again freely.
std::string _canonical_resource_type(const std::string& resource_type) {
  std::string s = resource_type;
  std::replace(s.begin(), s.end(), '-', '_');
  const auto b = s.find_first_not_of(" \t\r\n");
  const auto e = s.find_last_not_of(" \t\r\n");
  s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  if (s == "simulator" || s == "sim") return "sim";
  if (s == "perceptor" || s == "remote_perceptor") return "remote_perceptor";
  if (s == "skill" || s == "teacher" || s == "remote_skill") return "remote_skill";
  if (s == "controller" || s == "remote_controller") return "remote_controller";
  return s;
}

// Looks only at the entry's own members, unlike first_endpoint, which also searches nested ones.
// The result is null when no key holds anything. A service that is no string is converted to text,
// whereas the remaining keys must hold strings or a TypeError is thrown.
Value _extract_endpoint(const Value& entry, const std::string& ns) {
  if (!entry.is_dict()) throw zorvan_core::TypeError("entry must be an object");
  Value dns = entry.get("dns");
  if (empty(dns)) dns = entry.get("serviceDns");
  if (!empty(dns)) return string_value(dns, "dns");
  Value service = entry.get("service");
  if (empty(service)) service = entry.get("service_name");
  if (!empty(service)) return Value(service_dns(text_of(service), ns));
  for (const char* key : {"host", "address", "url", "ip"}) {
    Value v = entry.get(key);
    if (!empty(v)) return string_value(v, key);
  }
  return Value();
}

// Fills each role from the first source that has it: status, then the conventional service name,
// then the pod template. An empty resource counts as an empty object; a non-empty section of the
// wrong kind throws.
Value _extract_connection_urls(const Value& resource, const std::string& ns) {
  const Value r = empty(resource) ? Value::dict() : resource;
  if (!r.is_dict()) throw zorvan_core::TypeError("resource must be an object");
  const Value status = object_member(r, "status", "status");
  const Value spec = object_member(r, "spec", "spec");
  const Value metadata = r.get("metadata").is_null() ? Value::dict() : object_member(r, "metadata", "metadata");
  const Value name = metadata.get("name", Value(""));
  Value sim = first_of(status, "simulator", "sim", ns);
  Value perceptor = first_of(status, "perceptor", nullptr, ns);
  Value teacher = first_of(status, "skill", "teacher", ns);
  Value controller = first_of(status, "controller", nullptr, ns);
  // Roles the status leaves empty get the services a named environment
  // runs by convention; a nameless one's pod templates name them.
  if (!empty(name)) {
    const std::string base = text_of(name);
    // For an environment "arena" in namespace "lab" with the default domain, an open simulator
    // role becomes "arena-simulator.lab.svc.cluster.local". The name is only constructed; nothing
    // here checks that such a service exists. Since this closes all four roles, the templates
    // below matter only for nameless environments.
    auto fill = [&](Value& role, const char* suffix) {
      if (empty(role)) role = Value(service_dns(base + suffix, ns));
    };
    fill(sim, "-simulator");
    fill(perceptor, "-perceptor");
    fill(teacher, "-skill");
    fill(controller, "-controller");
  }
  auto from_template = [&](Value& role, const char* key) {
    // Returning before the spec is touched means a malformed spec section throws only if its role
    // is still open.
    if (!empty(role)) return;
    const Value section = object_member(spec, key, "spec role");
    const Value tmpl = object_member(section, "template", "template");
    Value found = first_endpoint(tmpl.get("metadata"), ns);
    role = empty(found) ? Value() : found;
  };
  from_template(sim, "simulator");
  from_template(perceptor, "perceptor");
  from_template(teacher, "skill");
  from_template(controller, "controller");
  return Value::dict(
      {{"sim", sim}, {"remote_perceptor", perceptor}, {"remote_teacher", teacher}, {"remote_controller", controller}});
}

// Flattens status.resources, a map from type to a list of entries, into claims. Parts of the wrong
// shape and entries without an id are skipped, so one incomplete entry does not hide the others;
// only a resource or status that is not an object throws.
std::vector<ResourceClaim> extract_training_environment_resources(const Value& resource, const std::string& ns) {
  std::vector<ResourceClaim> out;
  const Value r = empty(resource) ? Value::dict() : resource;
  if (!r.is_dict()) throw zorvan_core::TypeError("resource must be an object");
  const Value status = object_member(r, "status", "status");
  const Value resources = status.get("resources");
  if (!resources.is_dict()) return out;
  for (const auto& [type, entries] : resources.as_dict()) {
    if (!entries.is_list()) continue;
    for (const auto& entry : entries.items()) {
      if (!entry.is_dict()) continue;
      Value id = entry.get("resource_id");
      if (empty(id)) id = entry.get("claim_id");
      if (empty(id)) continue;
      const std::string id_text = text_of(id);
      Value endpoint = _extract_endpoint(entry, ns);
      // Only null or a missing member counts as absent; an empty string is kept as a present,
      // empty text.
      auto opt = [&](const char* key) -> std::optional<std::string> {
        Value v = entry.get(key);
        if (v.is_null()) return std::nullopt;
        return text_of(v);
      };
      out.emplace_back(_canonical_resource_type(type), id_text,
                       endpoint.is_null() ? std::nullopt : std::optional<std::string>(endpoint.as_string()),
                       opt("group_id"), opt("remote_url"), id_text);
    }
  }
  return out;
}

// When several claims share a type the last one wins, even if its endpoint is absent and so
// replaces an earlier address with null. Types other than the four handled are ignored.
Value build_connection_urls_from_resources(const std::vector<ResourceClaim>& resources) {
  Dict out;
  // Presetting the keys to null keeps the result's shape constant, whichever claims are present.
  for (const char* key :
       {"sim", "remote_perceptor", "remote_skill", "remote_skill_url", "remote_controller", "remote_controller_url"})
    out.set(key, Value());
  for (const auto& claim : resources) {
    const std::string type = _canonical_resource_type(claim.resource_type);
    if (type == "sim") {
      out.at("sim") = opt_text(claim.endpoint);
    } else if (type == "remote_perceptor") {
      out.at("remote_perceptor") = opt_text(claim.endpoint);
    } else if (type == "remote_skill") {
      out.at("remote_skill") = opt_text(claim.endpoint);
      out.at("remote_skill_url") = opt_text(claim.remote_url);
    } else if (type == "remote_controller") {
      out.at("remote_controller") = opt_text(claim.endpoint);
      out.at("remote_controller_url") = opt_text(claim.remote_url);
    }
  }
  return Value(std::move(out));
}

Value extract_connection_urls(const Value& resource, const std::string& ns) {
  auto claims = extract_training_environment_resources(resource, ns);
  // One claim of whatever type is enough to rule out the fallback: if the only claim has an
  // unhandled type, the result is six nulls.
  if (!claims.empty()) return build_connection_urls_from_resources(claims);
  // The fallback knows no remote URLs, so those stay null, and it gives the teacher's address
  // under both remote_skill and remote_teacher. The claims path has no remote_teacher key.
  Value roles = _extract_connection_urls(resource, ns);
  return Value::dict({{"sim", roles.at("sim")},
                      {"remote_perceptor", roles.at("remote_perceptor")},
                      {"remote_skill", roles.at("remote_teacher")},
                      {"remote_skill_url", Value()},
                      {"remote_controller", roles.at("remote_controller")},
                      {"remote_controller_url", Value()},
                      {"remote_teacher", roles.at("remote_teacher")}});
}

// ---------------------------------------------------------------- Fleetsizer

namespace {

// A set NAMESPACE is taken as it is, the empty text too.
std::string resolve_namespace(const std::optional<std::string>& ns) {
  // An empty argument counts as not given and falls through to the environment variable.
  if (ns && !ns->empty()) return *ns;
  if (const char* env = std::getenv("NAMESPACE")) return env;
  return "default";
}

// Whether `timeout_s` seconds (any number: 0 or less and nan are over at
// once, inf never is) have passed since `start`.
bool within(std::chrono::steady_clock::time_point start, double timeout_s) {
  // True while time remains, which is what keeps the polling loops running. A timeout of 0 is over
  // at the first test, so those loops then make no request at all.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < timeout_s;
}

}  // namespace

// Without a client, nothing is loaded until the first request. The namespace is resolved once, so
// a later change of NAMESPACE has no effect on this object.
Fleetsizer::Fleetsizer(std::string environment_name, std::optional<std::string> ns)
    : environment_name_(std::move(environment_name)), namespace_(resolve_namespace(ns)) {}

Fleetsizer::Fleetsizer(std::string environment_name, std::optional<std::string> ns,
                       std::shared_ptr<KubeClient> client)
    : environment_name_(std::move(environment_name)), namespace_(resolve_namespace(ns)), _custom_api(std::move(client)) {}

// A client passed to the constructor is used as it is; otherwise one is built from the loaded
// configuration and kept for later calls.
KubeClient& Fleetsizer::_ensure_api() {
  if (!_custom_api) _custom_api = std::make_shared<KubeClient>(KubeConfig::load());
  return *_custom_api;
}

Value Fleetsizer::_get_resource() {
  KubeClient& api = _ensure_api();
  Value doc = api.get(
      KubeClient::custom_object_path(training_environment_group(), VERSION, namespace_, PLURAL, environment_name_));
  if (!doc.is_dict()) throw zorvan_core::TypeError("TrainingEnvironment " + environment_name_ + " is not an object");
  return doc;
}

// An absent or empty count reads as 0. Text is parsed as a leading integer and throws if it has
// none; a fraction is cut towards zero, so 2.9 gives 2.
int64_t Fleetsizer::current_groups() {
  Value doc = _get_resource();
  Value spec = doc.get("spec");
  if (empty(spec)) spec = Value::dict();
  Value groups = spec.get("groups");
  if (empty(groups)) return 0;
  if (groups.is_string()) return std::stoll(groups.as_string());
  if (groups.is_double()) return static_cast<int64_t>(groups.as_double());
  return groups.as_int();
}

// Patches the resource's scale subresource, where the group count travels as `replicas`, instead
// of editing spec.groups directly. It does not wait for the groups to change.
void Fleetsizer::scale_groups(int64_t groups) {
  KubeClient& api = _ensure_api();
  Value body = Value::dict({{"apiVersion", "autoscaling/v1"},
                            {"kind", "Scale"},
                            {"metadata", Value::dict({{"name", environment_name_}, {"namespace", namespace_}})},
                            {"spec", Value::dict({{"replicas", groups}})}});
  api.patch(KubeClient::custom_object_path(training_environment_group(), VERSION, namespace_, PLURAL,
                                           environment_name_, "scale"),
            body);
  log()->info("[Fleetsizer] requested scale for {}/{} to groups={}", namespace_, environment_name_, groups);
}

// Returns as soon as one role has an address, so other roles may still be null. A named
// environment gets conventional names for its open roles and is therefore done after the first
// read. On timeout the last reading is returned with a warning, not an error; it is an empty map
// if no read took place.
Value Fleetsizer::discover_connection_urls(double timeout_s, double poll_s) {
  const auto start = std::chrono::steady_clock::now();
  Value last = Value::dict();
  while (within(start, timeout_s)) {
    last = _extract_connection_urls(_get_resource(), namespace_);
    for (const auto& [key, value] : last.as_dict())
      if (value.is_string() && !value.as_string().empty()) return last;
    sleep_for_seconds(poll_s);
  }
  log()->warn("[Fleetsizer] endpoint discovery timed out for {}/{}", namespace_, environment_name_);
  return last;
}

// Takes the first listed entry of the wanted type, reading the resource afresh on each poll until
// one appears. Unlike endpoint discovery, running out of time throws.
ResourceClaim Fleetsizer::claim_resource(const std::string& resource_type, const std::string& claimant_id,
                                         double timeout_s, double poll_s) {
  const auto start = std::chrono::steady_clock::now();
  const std::string canonical = _canonical_resource_type(resource_type);
  while (within(start, timeout_s)) {
    for (auto& entry : extract_training_environment_resources(_get_resource(), namespace_)) {
      if (_canonical_resource_type(entry.resource_type) != canonical) continue;
      // The resource's own id doubles as the node id; the same record goes to the claim call and
      // into the returned entry.
      Value claimed_by = Value::dict({{"claimant_id", claimant_id}, {"node_id", entry.resource_id}});
      _try_claim_resource(canonical, entry, claimed_by);
      entry.claimed_by = claimed_by;
      return entry;
    }
    sleep_for_seconds(poll_s);
  }
  throw zorvan_core::TimeoutError("Timed out waiting to claim resource type=" + resource_type);
}

}  // namespace zorvan_train::v2
