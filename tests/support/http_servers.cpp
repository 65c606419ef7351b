/*
 * Runs real httplib servers inside the test process, each on a background thread that is up before
 * the constructor returns. The API server passes its requests through one handler, which logs
 * them, applies any planned failure, checks the token and then works on a map of JSON objects
 * keyed by URL path. The mutex in each Impl guards what the serving threads share with the test
 * thread. An accepted scale may start a delayed hook thread that changes the same map. Destructors
 * stop the listener first, because handlers hold raw pointers to the Impl.
 */
#include "support/http_servers.h"

#include <httplib.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "zorvan_core/json.h"

namespace zorvan_test {

namespace fs = std::filesystem;
using zorvan_core::Value;

namespace {

// Waits up to 30 seconds and throws on a timeout or a non-zero exit, so later steps can count on
// the output files. The message names the subcommand, as in "openssl failed: req"; it is read from
// the child because argv has been moved away.
void run(std::vector<std::string> argv) {
  ChildProcess p(std::move(argv), ChildOptions{.log_file = fs::temp_directory_path() / "zorvan-test-openssl.log"});
  auto code = p.wait(std::chrono::seconds(30));
  if (!code || *code != 0) throw std::runtime_error("openssl failed: " + p.argv()[1]);
}

// A listening httplib server on a loopback port with its thread.
struct Listener {
  // Set by the owner, routes included, before start() is called.
  std::unique_ptr<httplib::Server> server;
  int port = 0;
  std::thread thread;

  // Binds before the thread starts, so the port is known to the caller and connections have a
  // socket to reach. The thread captures this, so a started Listener must stay at its address
  // until stop().
  void start(const std::string& address = "127.0.0.1") {
    port = server->bind_to_any_port(address);
    if (port <= 0) throw std::runtime_error("test server could not bind a port on " + address);
    thread = std::thread([this] { server->listen_after_bind(); });
    bool up = false;
    if (address == "127.0.0.1") {
      up = wait_for_port(port, std::chrono::seconds(5));
    } else {
      // Other addresses are not probed by connecting; the server's own running flag is polled
      // instead, at most 500 times 10 ms, about 5 seconds.
      for (int i = 0; i < 500 && !up; ++i) {
        up = server->is_running();
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (!up) {
      // The thread must be joined before the throw: destroying a joinable std::thread ends the
      // process.
      stop();
      throw std::runtime_error("test server did not come up");
    }
  }
  // Stopping the server makes the listening call return, which lets the join finish. Both steps
  // are guarded, so a second call, or one before start(), does nothing harmful.
  void stop() {
    if (server) server->stop();
    if (thread.joinable()) thread.join();
  }
};

// Callers pass the same code here and to respond(), so the body and the HTTP status line agree.
Value status_body(int code, const std::string& reason, const std::string& message) {
  return Value::dict({{"kind", "Status"},
                      {"apiVersion", "v1"},
                      {"metadata", Value::dict()},
                      {"status", "Failure"},
                      {"message", message},
                      {"reason", reason},
                      {"code", code}});
}

// RFC 7386 merge patch.
void merge_patch(Value& target, const Value& patch) {
  // A patch that is not an object, arrays included, replaces the target whole; only objects merge
  // member by member.
  if (!patch.is_dict()) {
    target = patch;
    return;
  }
  if (!target.is_dict()) target = Value::dict();
  for (const auto& [key, value] : patch.as_dict()) {
    // Null in a patch means removal, so a merge patch cannot store a null member. With target
    // {"a":1,"b":2}, the patch {"a":null,"b":3} leaves {"b":3}.
    if (value.is_null()) {
      target.as_dict().erase(key);
    } else {
      merge_patch(target[key], value);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- FileServer

struct FileServer::Impl {
  Listener listener;
  mutable std::mutex mutex;
  std::vector<std::string> targets;
};

FileServer::FileServer(const fs::path& folder) : impl_(std::make_unique<Impl>()) {
  impl_->listener.server = std::make_unique<httplib::Server>();
  impl_->listener.server->set_mount_point("/", folder.string());
  // Captures the Impl pointer rather than this; the Impl sits on the heap and outlives the serving
  // thread, which the destructor joins.
  impl_->listener.server->set_logger([impl = impl_.get()](const httplib::Request& req, const httplib::Response&) {
    std::lock_guard lock(impl->mutex);
    impl->targets.push_back(req.target);
  });
  impl_->listener.start();
}

std::vector<std::string> FileServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->targets;
}

FileServer::~FileServer() { impl_->listener.stop(); }

std::string FileServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->listener.port) + path;
}

// ---------------------------------------------------------------- CA

fs::path make_test_ca(const fs::path& folder) {
  fs::create_directories(folder);
  const std::string key = (folder / "ca.key").string(), crt = (folder / "ca.crt").string();
  // Leaves the key unencrypted (-nodes) so that no passphrase is asked for, and beside the
  // certificate, where the server constructor finds it for signing. The certificate lasts two
  // days.
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       key, "-out", crt, "-days", "2", "-subj", "/CN=zorvan-test-ca"});
  return crt;
}

// ---------------------------------------------------------------- KubeApiServer

struct KubeApiServer::Impl {
  // Written only before the listener starts, so handlers read it without a race.
  KubeApiServerOptions options;
  TempDir dir{"kube-api"};
  fs::path ca;
  Listener listener;

  // Guards the objects, the log, the controller with its delay, and the planned failures and
  // refusals.
  mutable std::mutex mutex;
  std::map<std::string, Value> objects;  // by object path
  std::vector<Request> log;
  Controller controller;
  std::chrono::milliseconds delay{0};
  int fail_status = 0;
  int fail_count = 0;
  std::map<std::string, int> refused_collections;  // collection path -> status

  // Separate from `mutex` because the destructor joins the hook threads while holding this one,
  // and those threads need `mutex` to finish. Where both are held, `mutex` is taken first.
  std::mutex pending_mutex;
  std::vector<std::thread> pending;

  void respond(httplib::Response& res, int code, const Value& body) {
    res.status = code;
    res.set_content(zorvan_core::json_dumps_compact(body), "application/json");
  }

  // ConfigMaps, Secrets and Jobs: POST to the namespaced collection creates
  // (201, or 409 AlreadyExists, 400 for a body without metadata.name or of
  // another kind or namespace), GET of collection/name reads. Called with
  // `mutex` held; false for other paths.
  bool handle_created_kinds(const httplib::Request& req, httplib::Response& res) {
    // Group 1 is the collection path, 2 and 3 the namespace and plural of the core kinds, 4 and 5
    // those of jobs, and 7 the object name. For /apis/batch/v1/namespaces/ns/jobs/a, groups 2 and
    // 3 stay unmatched, 4 is "ns", 5 "jobs" and 7 "a".
    static const std::regex collection(
        R"((/api/v1/namespaces/([^/]+)/(configmaps|secrets)|/apis/batch/v1/namespaces/([^/]+)/(jobs))(/([^/]+))?)");
    std::smatch m;
    if (!std::regex_match(req.path, m, collection)) return false;
    const std::string path = m[1], ns = m[2].matched ? m[2].str() : m[4].str();
    const std::string plural = m[3].matched ? m[3].str() : m[5].str();
    static const std::map<std::string, std::pair<std::string, std::string>> kinds = {
        {"configmaps", {"v1", "ConfigMap"}}, {"secrets", {"v1", "Secret"}}, {"jobs", {"batch/v1", "Job"}}};
    const auto& [api_version, kind] = kinds.at(plural);
    if (m[7].matched) {
      if (req.method != "GET") {
        respond(res, 405, status_body(405, "MethodNotAllowed", "the server does not allow this method"));
        return true;
      }
      auto it = objects.find(path + "/" + m[7].str());
      if (it == objects.end())
        respond(res, 404, status_body(404, "NotFound", plural + " \"" + m[7].str() + "\" not found"));
      else
        respond(res, 200, it->second);
      return true;
    }
    if (req.method != "POST") {
      respond(res, 405, status_body(405, "MethodNotAllowed", "the server does not allow this method"));
      return true;
    }
    // Checked before the content type and body, so a refused collection gives the chosen status
    // even for a malformed POST. Reads of existing objects are unaffected, having been answered
    // above.
    if (auto refused = refused_collections.find(path); refused != refused_collections.end()) {
      respond(res, refused->second,
              status_body(refused->second, refused->second == 403 ? "Forbidden" : "InternalError",
                          plural + " is forbidden: the stand-in refuses to create " + plural + " here"));
      return true;
    }
    // An exact comparison: a value with parameters, such as "application/json; charset=utf-8",
    // gets 415 too.
    if (req.get_header_value("Content-Type") != "application/json") {
      respond(res, 415, status_body(415, "UnsupportedMediaType", "the body of the request was in an unknown format"));
      return true;
    }
    Value object;
    try {
      object = zorvan_core::json_loads(req.body);
    } catch (const std::exception& e) {
      respond(res, 400, status_body(400, "BadRequest", std::string("invalid JSON: ") + e.what()));
      return true;
    }
    const Value name = object.get("metadata").get("name");
    const Value object_ns = object.get("metadata").get("namespace");
    // The namespace may be left out of the body, but one that is given must equal the namespace in
    // the path.
    if (!object.is_dict() || object.get("kind") != Value(kind) || object.get("apiVersion") != Value(api_version) ||
        !name.is_string() || name.as_string().empty() || (!object_ns.is_null() && object_ns != Value(ns))) {
      respond(res, 400, status_body(400, "BadRequest", "the object is not a " + api_version + " " + kind +
                                                           " with a name in namespace " + ns));
      return true;
    }
    const std::string object_path = path + "/" + name.as_string();
    // A duplicate leaves the stored object as it was.
    if (objects.count(object_path)) {
      respond(res, 409, status_body(409, "AlreadyExists", plural + " \"" + name.as_string() + "\" already exists"));
      return true;
    }
    // Fills in what the server decides, and both the stored object and the answer carry it.
    // Entries are never erased from the map, so the numbers do not repeat: with two objects
    // stored, the next gets "uid-3".
    object["metadata"]["namespace"] = ns;
    object["metadata"]["uid"] = "uid-" + std::to_string(objects.size() + 1);
    objects[object_path] = object;
    respond(res, 201, object);
    return true;
  }

  // Holds `mutex` for the whole request, so requests are handled one at a time and a hook cannot
  // change an object halfway through an answer. Logging comes first, so failed and unauthorized
  // requests are recorded as well.
  void handle(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex);
    log.push_back({req.method, req.path, req.get_header_value("Content-Type"), req.get_header_value("Authorization"),
                   req.body});
    // Comes before the token check, so each request handled uses up one planned failure, whatever
    // its path or credentials.
    if (fail_count > 0) {
      --fail_count;
      respond(res, fail_status, status_body(fail_status, "InternalError", "the stand-in was told to fail"));
      return;
    }
    if (!options.token.empty() && req.get_header_value("Authorization") != "Bearer " + options.token) {
      respond(res, 401, status_body(401, "Unauthorized", "Unauthorized"));
      return;
    }
    // Must precede the general pattern, which also matches the path of a single job. A job path
    // ending in /scale is not taken here and goes on below.
    if (handle_created_kinds(req, res)) return;
    // Group 1 leaves out /scale, so an object and its scale subresource find the same map entry;
    // group 4 tells them apart.
    static const std::regex pattern(R"((/apis/[^/]+/[^/]+/namespaces/[^/]+/([^/]+)/([^/]+))(/scale)?)");
    std::smatch m;
    if (!std::regex_match(req.path, m, pattern)) {
      respond(res, 404, status_body(404, "NotFound", "the server could not find the requested resource"));
      return;
    }
    const std::string object_path = m[1], plural = m[2], name = m[3];
    const bool scale = m[4].matched;
    auto it = objects.find(object_path);
    if (it == objects.end()) {
      respond(res, 404, status_body(404, "NotFound", plural + " \"" + name + "\" not found"));
      return;
    }
    Value& object = it->second;
    // Builds the Scale afresh from spec.groups on each call, with null counted as 0. Since it
    // refers to the live object, the call after the update reports the new count; the status shows
    // the wanted number at once, without waiting for the hook.
    auto scale_of = [&] {
      Value groups = object.get("spec").get("groups");
      return Value::dict({{"apiVersion", "autoscaling/v1"},
                          {"kind", "Scale"},
                          {"metadata", Value::dict({{"name", name},
                                                    {"namespace", object.get("metadata").get("namespace")}})},
                          {"spec", Value::dict({{"replicas", groups.is_null() ? Value(0) : groups}})},
                          {"status", Value::dict({{"replicas", groups.is_null() ? Value(0) : groups}})}});
    };
    if (req.method == "GET") {
      respond(res, 200, scale ? scale_of() : object);
      return;
    }
    if (req.method != "PATCH" || !scale) {
      respond(res, 405, status_body(405, "MethodNotAllowed", "the server does not allow this method"));
      return;
    }
    const std::string type = req.get_header_value("Content-Type");
    // Both patch types go through the same merge, which for a plain replicas change gives the same
    // result.
    if (type != "application/merge-patch+json" && type != "application/strategic-merge-patch+json") {
      respond(res, 415, status_body(415, "UnsupportedMediaType", "the body of the request was in an unknown format"));
      return;
    }
    Value patch;
    try {
      patch = zorvan_core::json_loads(req.body);
    } catch (const std::exception& e) {
      respond(res, 400, status_body(400, "BadRequest", std::string("invalid JSON: ") + e.what()));
      return;
    }
    // The patch is applied to a temporary Scale and only spec.replicas is carried back, so other
    // patched fields are dropped. With groups at 2, {"spec":{"replicas":5}} merges to 5 and groups
    // becomes 5; a non-integer answers 400 and leaves the object untouched.
    Value merged = scale_of();
    merge_patch(merged, patch);
    const Value replicas = merged.get("spec").get("replicas");
    if (!replicas.is_int()) {
      respond(res, 400, status_body(400, "BadRequest", "spec.replicas must be an integer"));
      return;
    }
    object["spec"]["groups"] = replicas;
    respond(res, 200, scale_of());
    if (controller) {
      // The hook, delay and count are copied now, so a later set_controller() does not alter a run
      // already scheduled.
      auto hook = controller;
      auto wait = delay;
      const int64_t n = replicas.as_int();
      std::lock_guard guard(pending_mutex);
      pending.emplace_back([this, hook, wait, object_path, n] {
        // Sleeps without the lock, so requests are still served during the delay.
        std::this_thread::sleep_for(wait);
        // The hook runs with `mutex` held, so it must work on the object it is given and not call
        // server members that lock, which would deadlock. Even with a zero delay it waits until
        // the scaling request has been handled.
        std::lock_guard l(mutex);
        auto found = objects.find(object_path);
        if (found != objects.end()) hook(found->second, n);
      });
    }
  }
};

KubeApiServer::KubeApiServer(KubeApiServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.tls) {
    const fs::path d = impl_->dir.path();
    impl_->ca = make_test_ca(d / "ca");
    const std::string key = (d / "server.key").string(), csr = (d / "server.csr").string(),
                      crt = (d / "server.crt").string(), ext = (d / "ext.cnf").string();
    // Clients match an IP address against the subjectAltName, so the common name alone would not
    // do. The temporary stream closes at the end of this statement, so openssl reads a complete
    // file.
    std::ofstream(ext) << "subjectAltName=IP:127.0.0.1\n";
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
         "-out", csr, "-subj", "/CN=127.0.0.1"});
    run({"openssl", "x509", "-req", "-in", csr, "-CA", impl_->ca.string(), "-CAkey", (d / "ca" / "ca.key").string(),
         "-CAcreateserial", "-out", crt, "-days", "2", "-extfile", ext});
    impl_->listener.server = std::make_unique<httplib::SSLServer>(crt.c_str(), key.c_str());
  } else {
    impl_->listener.server = std::make_unique<httplib::Server>();
  }
  // One handler serves the four registered methods, so handle() itself decides on 405. Requests
  // with a method not registered here, such as DELETE, do not reach it or the log.
  auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  impl_->listener.server->Get(".*", handler);
  impl_->listener.server->Patch(".*", handler);
  impl_->listener.server->Post(".*", handler);
  impl_->listener.server->Put(".*", handler);
  impl_->listener.start(impl_->options.address);
}

// The listener stops first so that no handler can add a thread or wait for pending_mutex during
// the joins. Joining waits out any remaining delay, and the hooks still run while the Impl exists.
KubeApiServer::~KubeApiServer() {
  impl_->listener.stop();
  std::lock_guard guard(impl_->pending_mutex);
  for (auto& t : impl_->pending) t.join();
}

std::string KubeApiServer::url() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://" + impl_->options.address + ":" +
         std::to_string(impl_->listener.port);
}

// Empty without tls.
fs::path KubeApiServer::ca_file() const { return impl_->ca; }

// Stores the object as given, replacing any at that path; the path must be the full one that
// requests will use, without /scale.
void KubeApiServer::put_object(const std::string& path, Value object) {
  std::lock_guard l(impl_->mutex);
  impl_->objects[path] = std::move(object);
}

// Gives a null Value for an unknown path.
Value KubeApiServer::object(const std::string& path) const {
  std::lock_guard l(impl_->mutex);
  auto it = impl_->objects.find(path);
  return it == impl_->objects.end() ? Value() : it->second;
}

std::vector<Value> KubeApiServer::created(const std::string& collection_path) const {
  std::lock_guard l(impl_->mutex);
  std::vector<Value> out;
  const std::string prefix = collection_path + "/";
  // The prefix ends in a slash and no further slash may follow, so only direct children match.
  // Results come in path order, not in order of creation.
  for (const auto& [path, object] : impl_->objects)
    if (path.compare(0, prefix.size(), prefix) == 0 && path.find('/', prefix.size()) == std::string::npos)
      out.push_back(object);
  return out;
}

void KubeApiServer::refuse_creation(const std::string& collection_path, int status) {
  std::lock_guard l(impl_->mutex);
  impl_->refused_collections[collection_path] = status;
}

std::vector<KubeApiServer::Request> KubeApiServer::requests() const {
  std::lock_guard l(impl_->mutex);
  return impl_->log;
}

void KubeApiServer::set_controller(Controller controller, std::chrono::milliseconds delay) {
  std::lock_guard l(impl_->mutex);
  impl_->controller = std::move(controller);
  impl_->delay = delay;
}

// Replaces any failures still planned rather than adding to them; a count of 0 cancels them.
void KubeApiServer::fail_next(int status, int count) {
  std::lock_guard l(impl_->mutex);
  impl_->fail_status = status;
  impl_->fail_count = count;
}

// The stream is closed on return, so the caller can hand the file to a client at once.
fs::path KubeApiServer::write_kubeconfig(const fs::path& file, const std::string& token, const std::string& ns) const {
  std::ofstream out(file);
  out << "apiVersion: v1\nkind: Config\ncurrent-context: test\n"
      << "clusters:\n- name: stand-in\n  cluster:\n    server: " << url() << "\n";
  if (impl_->options.tls) out << "    certificate-authority: " << impl_->ca.string() << "\n";
  out << "contexts:\n- name: test\n  context:\n    cluster: stand-in\n    user: tester\n    namespace: " << ns << "\n"
      << "users:\n- name: tester\n  user:\n    token: " << token << "\n";
  return file;
}

}  // namespace zorvan_test
