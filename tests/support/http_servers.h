// HTTP servers for tests, on 127.0.0.1 and a port of their own, each with
// its listening thread stopped and joined in the destructor:
//
//  - FileServer: serves a folder over plain http (downloads) and logs the
//    request targets.
//  - KubeApiServer: a stand-in Kubernetes API server for the event path's
//    custom resource. It serves namespaced custom objects at
//    /apis/{group}/{version}/namespaces/{ns}/{plural}/{name} and their
//    scale subresource (.../scale) the way a real API server does: GET
//    answers the object or a Scale; PATCH .../scale takes a merge patch
//    (application/merge-patch+json) whose spec.replicas becomes the
//    object's spec.groups; failures answer Kubernetes `Status` bodies (401
//    Unauthorized without the expected bearer token, 404 NotFound, 415
//    UnsupportedMediaType, 400 BadRequest, and a test-chosen 5xx). Every
//    request is logged. A controller hook runs some time after each scale
//    and may change the object (fill `status`), as an operator would.
//    It also takes ConfigMaps, Secrets and batch/v1 Jobs POSTed to their
//    namespaced collections (201, 409 AlreadyExists, 400 for a body of
//    another kind) and answers GET of each created object.
//    With `tls` it serves https with a certificate for 127.0.0.1 signed by
//    a CA made for the test (openssl, argv without a shell).
//
// Public members are safe to call from the test thread while the server
// thread serves.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "zorvan_core/value.h"

namespace zorvan_test {

class FileServer {
 public:
  explicit FileServer(const std::filesystem::path& folder);
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;
  std::string url(const std::string& path) const;
  // The request targets (path and query) served so far, in order.
  std::vector<std::string> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A self-signed CA (ca.crt, ca.key) made in `folder`; returns the cert path.
std::filesystem::path make_test_ca(const std::filesystem::path& folder);

struct KubeApiServerOptions {
  bool tls = false;
  // Required as "Authorization: Bearer <token>" when not empty.
  std::string token;
  // The IPv4 address to listen on (plain http only for another than
  // 127.0.0.1: the test certificate names 127.0.0.1).
  std::string address = "127.0.0.1";
};

class KubeApiServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::string content_type;
    std::string authorization;
    std::string body;
  };
  // Runs on a thread of the server after a scale; may change `object`.
  using Controller = std::function<void(zorvan_core::Value& object, int64_t replicas)>;

  explicit KubeApiServer(KubeApiServerOptions options = {});
  ~KubeApiServer();
  KubeApiServer(const KubeApiServer&) = delete;
  KubeApiServer& operator=(const KubeApiServer&) = delete;

  // "http(s)://127.0.0.1:PORT"
  std::string url() const;
  // The CA that signed the server certificate (tls only).
  std::filesystem::path ca_file() const;

  void put_object(const std::string& path, zorvan_core::Value object);
  zorvan_core::Value object(const std::string& path) const;
  std::vector<Request> requests() const;
  // The objects created by POST in a collection, e.g.
  // "/api/v1/namespaces/ns/configmaps" or "/apis/batch/v1/namespaces/ns/jobs".
  std::vector<zorvan_core::Value> created(const std::string& collection_path) const;
  // POSTs to that collection answer `status` (403: Forbidden) from now on.
  void refuse_creation(const std::string& collection_path, int status = 403);
  // The hook runs `delay` after each accepted scale.
  void set_controller(Controller controller, std::chrono::milliseconds delay);
  // The next `count` requests answer `status` with a Status body.
  void fail_next(int status, int count = 1);

  // A kubeconfig for this server with the bearer token (and the CA when tls).
  std::filesystem::path write_kubeconfig(const std::filesystem::path& file, const std::string& token,
                                         const std::string& ns = "default") const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvan_test
