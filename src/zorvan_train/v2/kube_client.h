// KubeClient: a small client of the Kubernetes REST API, enough for the
// event path's custom resources (read a namespaced custom object and
// merge-patch its scale subresource) and for handing a training run to the
// cluster (create a ConfigMap, Secret or Job with POST).
//
// Configuration, first that applies: the in-cluster service account
// (KUBERNETES_SERVICE_HOST / _PORT and the token and CA under
// /var/run/secrets/kubernetes.io/serviceaccount), else the kubeconfig named
// by $KUBECONFIG (first entry of a ':' list), else ~/.kube/config, read with
// yaml-cpp (current context; server, certificate authority file or data;
// bearer token, token file or client certificate and key, file or data).
// TLS verification is always on: "insecure-skip-tls-verify" is refused.
// The bearer token goes only over https or to a loopback address; a plain
// http server elsewhere gets the requests without it (warned once).
// Every request has a connect and a total time-out. Names and namespaces
// are checked against the Kubernetes name rules before they enter a URL
// path. Tokens never appear in log lines or error texts.
//
// Errors: KubeApiError carries the HTTP status and the Status body's
// reason and message; transport failures are KubeApiError with status 0.
//
// Threads: a client may be used by one thread at a time; each request uses
// its own libcurl handle.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "zorvan_core/errors.h"
#include "zorvan_core/value.h"

namespace zorvan_train::v2 {

class KubeApiError : public zorvan_core::Error {
 public:
  KubeApiError(long status, const std::string& what) : Error(what), status_(status) {}
  // HTTP status, 0 for a transport failure.
  long status() const { return status_; }

 private:
  long status_;
};

struct KubeConfig {
  std::string server{};            // "https://host:port"
  std::string ca_file{};           // PEM file, or
  std::string ca_data{};           // PEM text
  std::string token{};             // bearer token
  std::string client_cert_data{}, client_key_data{};  // PEM text
  std::string client_cert_file{}, client_key_file{};
  std::string namespace_{};        // the context's (or the pod's) namespace, may be empty
  double connect_timeout_s = 5.0;
  double timeout_s = 30.0;

  // Throws zorvan_core::Error when not running in a cluster pod.
  static KubeConfig in_cluster();
  // Throws zorvan_core::Error naming the file and the missing entry.
  static KubeConfig from_kubeconfig(const std::string& path);
  // The kubeconfig path: $KUBECONFIG's first entry, else ~/.kube/config.
  static std::string default_kubeconfig_path();
  // In-cluster first, then the kubeconfig; the second failure is raised.
  static KubeConfig load();
};

// Whether a bearer token may go to `server`: https, or any scheme to a
// loopback host (localhost, 127.0.0.0/8, ::1).
bool bearer_token_allowed(const std::string& server);

// True for a DNS-1123 subdomain (object names): lowercase letters, digits,
// '-' and '.', at most 253 characters, starting and ending alphanumeric.
bool is_valid_kube_name(const std::string& name);
// True for a DNS-1123 label (namespaces): as above without '.', at most 63.
bool is_valid_kube_namespace(const std::string& ns);

class KubeClient {
 public:
  explicit KubeClient(KubeConfig config);

  // GET {server}{path}; the decoded JSON body.
  zorvan_core::Value get(const std::string& path) const;
  // POST {server}{path} with `body` as JSON (creates an object in the
  // collection at `path`); the created object as the server answers it.
  zorvan_core::Value post(const std::string& path, const zorvan_core::Value& body) const;
  // PATCH {server}{path} with `body` as JSON of `content_type`.
  zorvan_core::Value patch(const std::string& path, const zorvan_core::Value& body,
                           const std::string& content_type = "application/merge-patch+json") const;

  // /apis/{group}/{version}/namespaces/{ns}/{plural}/{name}[/{sub}], after
  // checking name and namespace (ValueError naming the bad one).
  static std::string custom_object_path(const std::string& group, const std::string& version,
                                        const std::string& ns, const std::string& plural, const std::string& name,
                                        const std::string& subresource = "");

  const KubeConfig& config() const { return config_; }

 private:
  zorvan_core::Value request(const char* method, const std::string& path, const std::string* body,
                             const std::string& content_type) const;

  KubeConfig config_;
  bool send_token_ = false;
};

}  // namespace zorvan_train::v2
