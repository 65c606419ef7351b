/*
 * Talks JSON over HTTP(S) to a Kubernetes API server through libcurl, with settings taken from the
 * pod's service account or from a kubeconfig file. KubeConfig::load collects the server, CA, token
 * and client certificate; the KubeClient constructor then decides once whether the token may be
 * sent; the get, post and patch calls all run through `request`. Paths for custom resources come
 * from `custom_object_path`, which checks their parts because nothing is escaped later. Failures
 * of a call are thrown as KubeApiError, with status 0 when the transfer itself failed and the HTTP
 * status otherwise.
 */
#include "zorvan_train/v2/kube_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "zorvan_core/json.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_core/settings.h"

namespace zorvan_train::v2 {

using zorvan_core::Error;
using zorvan_core::Value;

namespace {

// Kubernetes mounts the pod's own credentials here; `in_cluster` uses the files token, ca.crt and
// namespace below it.
constexpr const char* kServiceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";

// Reads the whole file unchanged, final newline included, so token readers pass the result through
// `trim`. The Error thrown for a file that cannot be opened is what `in_cluster` catches to treat
// the namespace file as optional.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("Cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  const auto e = s.find_last_not_of(" \t\r\n");
  // When the text is empty or all blanks, both searches give npos, so this case is settled before
  // `e - b + 1` is used. For " ab\n", b is 1 and e is 2, which keeps two characters.
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Base64 (the kubeconfig's *-data entries) through OpenSSL; line breaks and
// blanks are dropped first, a missing final padding is tolerated.
std::string base64_decode(const std::string& in) {
  std::string text;
  text.reserve(in.size() + 3);
  for (unsigned char c : in)
    if (!std::isspace(c)) text.push_back(static_cast<char>(c));
  while (text.size() % 4 != 0) text.push_back('=');
  if (text.empty()) return {};
  // Four base64 characters give three bytes: "TWE" is padded to "TWE=", decodes to 3 bytes, and
  // the one padding sign takes the result down to the 2 bytes of "Ma".
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw Error("invalid base64 data");
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t padding = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && padding < 2; --i) ++padding;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

// A path in a kubeconfig is relative to the file's folder.
std::string relative_to(const std::string& file, const std::string& path) {
  // An empty path stays empty, because `request` reads an empty file name as "not configured";
  // joining it to the folder would turn a missing entry into a folder name. With the file
  // "/home/u/.kube/config", "ca.crt" becomes "/home/u/.kube/ca.crt".
  if (path.empty() || path[0] == '/') return path;
  auto slash = file.find_last_of('/');
  return slash == std::string::npos ? path : file.substr(0, slash + 1) + path;
}

// Kubeconfig lists hold entries of the form {name, <inner>: {...}}. Returns the inner map of the
// first entry that has both the wanted name and that map; a missing list, or one without such an
// entry, throws with the section and name in the text.
YAML::Node named_entry(const YAML::Node& list, const std::string& name, const char* section, const char* inner,
                       const std::string& file) {
  if (list && list.IsSequence())
    for (const auto& item : list)
      if (item["name"] && item["name"].as<std::string>() == name && item[inner]) return item[inner];
  throw Error("Kubeconfig " + file + ": no " + section + " named '" + name + "'");
}

// A missing, null or non-scalar node gives an empty string, so optional kubeconfig entries can be
// tested with `empty()`.
std::string str(const YAML::Node& n) { return n && n.IsScalar() ? n.as<std::string>() : std::string(); }

// Lower case ASCII only, spelled out as ranges so that the locale has no say, unlike with
// std::isalnum.
bool label_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Has to run before other libcurl use, so both `bearer_token_allowed` and `request` call it first;
// call_once lets concurrent first calls start the library a single time.
void curl_global_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl's write callback: a body may arrive in several pieces, each appended to the string
// behind `user`. Returning a number other than the bytes offered would make libcurl abort the
// transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

bool bearer_token_allowed(const std::string& server) {
  curl_global_once();
  CURLU* url = curl_url();
  if (!url) return false;
  bool allowed = false;
  if (curl_url_set(url, CURLUPART_URL, server.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      std::string h = host;
      for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // libcurl returns an IPv6 host with its brackets, "[::1]", which inet_pton does not accept.
      if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
      in_addr v4{};
      in6_addr v6{};
      const bool loopback = h == "localhost" ||
                            (inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) ||
                            (inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6));
      std::string s = scheme;
      for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      allowed = s == "https" || loopback;
    }
    // Freed outside the inner condition because the scheme may have been allocated even when
    // reading the host failed; a pointer still null is accepted.
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(url);
  return allowed;
}

// The DNS label rule: 1 to 63 characters, with "-" only inside, so "team-a" passes and "-a" or
// "Team" fails. `custom_object_path` applies it to versions and plurals too.
bool is_valid_kube_namespace(const std::string& ns) {
  if (ns.empty() || ns.size() > 63) return false;
  if (!label_char(ns.front()) || !label_char(ns.back())) return false;
  for (char c : ns)
    if (!label_char(c) && c != '-') return false;
  return true;
}

// Like the namespace rule, but up to 253 characters and with dots inside. As both ends must be a
// letter or digit and "/" is refused, a name cannot be ".." or add a path segment.
bool is_valid_kube_name(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  if (!label_char(name.front()) || !label_char(name.back())) return false;
  for (char c : name)
    if (!label_char(c) && c != '-' && c != '.') return false;
  return true;
}

// Needs KUBERNETES_SERVICE_HOST and a readable token file and throws without them, which `load`
// takes as the sign to try a kubeconfig.
KubeConfig KubeConfig::in_cluster() {
  const std::string host = zorvan_core::settings::get_string("KUBERNETES_SERVICE_HOST");
  const std::string port = zorvan_core::settings::get_string("KUBERNETES_SERVICE_PORT", "443");
  if (host.empty()) throw Error("Not running in a Kubernetes pod (KUBERNETES_SERVICE_HOST is not set)");
  KubeConfig c;
  const bool ipv6 = host.find(':') != std::string::npos;
  c.server = "https://" + (ipv6 ? "[" + host + "]" : host) + ":" + port;
  c.token = trim(read_file(std::string(kServiceAccountDir) + "/token"));
  c.ca_file = std::string(kServiceAccountDir) + "/ca.crt";
  try {
    c.namespace_ = trim(read_file(std::string(kServiceAccountDir) + "/namespace"));
  } catch (const Error&) {
  }
  return c;
}

std::string KubeConfig::default_kubeconfig_path() {
  std::string env = zorvan_core::settings::get_string("KUBECONFIG");
  // KUBECONFIG may list several files separated by ":"; only the first is used and nothing is
  // merged. Without a colon, find gives npos and substr returns the whole value.
  if (!env.empty()) return env.substr(0, env.find(':'));
  return zorvan_core::settings::get_string("HOME") + "/.kube/config";
}

// Follows the names in the file: current-context picks a context, which names the cluster and,
// optionally, the user. Inline *-data entries and file entries are both kept; `request` prefers
// the inline data.
KubeConfig KubeConfig::from_kubeconfig(const std::string& path) {
  YAML::Node doc;
  try {
    doc = YAML::LoadFile(path);
  } catch (const std::exception& e) {
    throw Error("Cannot read kubeconfig " + path + ": " + e.what());
  }
  const std::string current = str(doc["current-context"]);
  if (current.empty()) throw Error("Kubeconfig " + path + " has no current-context");
  YAML::Node ctx = named_entry(doc["contexts"], current, "context", "context", path);
  YAML::Node cluster = named_entry(doc["clusters"], str(ctx["cluster"]), "cluster", "cluster", path);
  KubeConfig c;
  c.server = str(cluster["server"]);
  if (c.server.empty()) throw Error("Kubeconfig " + path + ": cluster has no server");
  // Refused here rather than ignored, since `request` always verifies the server's certificate.
  if (cluster["insecure-skip-tls-verify"] && cluster["insecure-skip-tls-verify"].as<bool>())
    throw Error("Kubeconfig " + path + ": insecure-skip-tls-verify is not supported; give the cluster's CA");
  c.ca_file = relative_to(path, str(cluster["certificate-authority"]));
  if (!str(cluster["certificate-authority-data"]).empty())
    c.ca_data = base64_decode(str(cluster["certificate-authority-data"]));
  c.namespace_ = str(ctx["namespace"]);
  const std::string user_name = str(ctx["user"]);
  // A context without a user is accepted and leaves the token and client certificate unset. An
  // inline token wins over tokenFile, which is read only when the token is empty.
  if (!user_name.empty()) {
    YAML::Node user = named_entry(doc["users"], user_name, "user", "user", path);
    c.token = str(user["token"]);
    if (c.token.empty() && !str(user["tokenFile"]).empty())
      c.token = trim(read_file(relative_to(path, str(user["tokenFile"]))));
    c.client_cert_file = relative_to(path, str(user["client-certificate"]));
    c.client_key_file = relative_to(path, str(user["client-key"]));
    if (!str(user["client-certificate-data"]).empty())
      c.client_cert_data = base64_decode(str(user["client-certificate-data"]));
    if (!str(user["client-key-data"]).empty()) c.client_key_data = base64_decode(str(user["client-key-data"]));
  }
  return c;
}

// Any failure of the pod setup, an unreadable token included, leads to the kubeconfig. When both
// fail, the caller sees the kubeconfig's error.
KubeConfig KubeConfig::load() {
  try {
    return in_cluster();
  } catch (const std::exception&) {
    return from_kubeconfig(default_kubeconfig_path());
  }
}

KubeClient::KubeClient(KubeConfig config) : config_(std::move(config)) {
  while (!config_.server.empty() && config_.server.back() == '/') config_.server.pop_back();
  send_token_ = !config_.token.empty() && bearer_token_allowed(config_.server);
  if (!config_.token.empty() && !send_token_)
    zorvan_core::module_logger<"zorvan_train.v2.kube_client">()->warn(
        "Kubernetes API server {} is plain http on an address that is not loopback: the bearer token is not sent "
        "(give the server as https)",
        zorvan_core::mask_url(config_.server));
}

// The parts are joined without escaping, so these checks keep each one a single path segment. The
// group uses the name rule because it may contain dots. Group "demo.io", version "v1", namespace
// "default", plural "jobs" and name "a" give "/apis/demo.io/v1/namespaces/default/jobs/a".
std::string KubeClient::custom_object_path(const std::string& group, const std::string& version,
                                           const std::string& ns, const std::string& plural,
                                           const std::string& name, const std::string& subresource) {
  if (!is_valid_kube_namespace(ns))
    throw zorvan_core::ValueError("Invalid Kubernetes namespace " + zorvan_core::py_repr(Value(ns)));
  if (!is_valid_kube_name(name))
    throw zorvan_core::ValueError("Invalid Kubernetes object name " + zorvan_core::py_repr(Value(name)));
  if (!is_valid_kube_name(group) || !is_valid_kube_namespace(version) || !is_valid_kube_namespace(plural))
    throw zorvan_core::ValueError("Invalid custom resource " + group + "/" + version + "/" + plural);
  std::string path = "/apis/" + group + "/" + version + "/namespaces/" + ns + "/" + plural + "/" + name;
  if (!subresource.empty()) path += "/" + subresource;
  return path;
}

Value KubeClient::get(const std::string& path) const { return request("GET", path, nullptr, ""); }

Value KubeClient::post(const std::string& path, const Value& body) const {
  // `text` must outlive the call, as libcurl reads the body from this buffer without copying it.
  const std::string text = zorvan_core::json_dumps_compact(body);
  return request("POST", path, &text, "application/json");
}

// The caller chooses the content type because the API server tells the kinds of patch, such as
// merge patch and JSON patch, apart by it.
Value KubeClient::patch(const std::string& path, const Value& body, const std::string& content_type) const {
  const std::string text = zorvan_core::json_dumps_compact(body);
  return request("PATCH", path, &text, content_type);
}

// One request on its own handle. A null body sends neither data nor a Content-Type. Returns the
// decoded JSON, or throws KubeApiError.
Value KubeClient::request(const char* method, const std::string& path, const std::string* body,
                          const std::string& content_type) const {
  curl_global_once();
  CURL* curl = curl_easy_init();
  if (!curl) throw KubeApiError(0, "Kubernetes API: libcurl could not start");
  const std::string url = config_.server + path;
  std::string response;
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Accept: application/json");
  std::string auth;
  if (send_token_) {
    auth = "Authorization: Bearer " + config_.token;
    headers = curl_slist_append(headers, auth.c_str());
  }
  std::string type_header;
  if (body) {
    type_header = "Content-Type: " + content_type;
    headers = curl_slist_append(headers, type_header.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Set explicitly because giving POSTFIELDS alone would make libcurl send a POST, also for a
  // PATCH.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which matters in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // NOCOPY leaves the bytes in `config_`, so those strings must stay unchanged until the transfer
  // ends. For the CA, certificate and key separately, inline data wins over a file; without any CA
  // setting, libcurl's default CA store applies.
  curl_blob ca_blob{}, cert_blob{}, key_blob{};
  if (!config_.ca_data.empty()) {
    ca_blob = {const_cast<char*>(config_.ca_data.data()), config_.ca_data.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca_blob);
  } else if (!config_.ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, config_.ca_file.c_str());
  }
  if (!config_.client_cert_data.empty()) {
    cert_blob = {const_cast<char*>(config_.client_cert_data.data()), config_.client_cert_data.size(),
                 CURL_BLOB_NOCOPY};
    curl_easy_setopt(curl, CURLOPT_SSLCERT_BLOB, &cert_blob);
    curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
  } else if (!config_.client_cert_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSLCERT, config_.client_cert_file.c_str());
  }
  if (!config_.client_key_data.empty()) {
    key_blob = {const_cast<char*>(config_.client_key_data.data()), config_.client_key_data.size(),
                CURL_BLOB_NOCOPY};
    curl_easy_setopt(curl, CURLOPT_SSLKEY_BLOB, &key_blob);
    curl_easy_setopt(curl, CURLOPT_SSLKEYTYPE, "PEM");
  } else if (!config_.client_key_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSLKEY, config_.client_key_file.c_str());
  }
  // Seconds become milliseconds, 2.5 giving 2500. The cast to long is required, since
  // curl_easy_setopt is variadic and reads exactly that type.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_.connect_timeout_s * 1000));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(config_.timeout_s * 1000));
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    // The explicit size keeps libcurl from measuring the body with strlen.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The header list is not copied by libcurl, so it can be freed only after the transfer. Both are
  // released before the error checks below, which throw.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  const std::string where = std::string("Kubernetes API ") + method + " " + path;
  if (rc != CURLE_OK)
    throw KubeApiError(0, where + " failed: " + (error_text[0] ? std::string(error_text) : curl_easy_strerror(rc)));
  Value decoded;
  try {
    // An empty body counts as an empty map, so a success without content is not an error. Text
    // that is not JSON becomes null for now, so that an HTTP error with, say, an HTML page is
    // still reported by its status.
    decoded = response.empty() ? Value::dict() : zorvan_core::json_loads(response);
  } catch (const std::exception&) {
    decoded = Value();
  }
  // Redirects are not followed by default, so a 3xx answer ends here too. Kubernetes describes
  // errors in a Status object, whose fields give texts such as "HTTP 404 NotFound: jobs not
  // found".
  if (status < 200 || status >= 300) {
    std::string detail = "HTTP " + std::to_string(status);
    if (decoded.is_dict()) {
      const Value reason = decoded.get("reason");
      const Value message = decoded.get("message");
      if (reason.is_string() && !reason.as_string().empty()) detail += " " + reason.as_string();
      if (message.is_string() && !message.as_string().empty()) detail += ": " + message.as_string();
    }
    throw KubeApiError(status, where + " failed: " + detail);
  }
  // Reached only with a 2xx status, which the exception then carries; a body that is the JSON
  // literal null ends here as well.
  if (decoded.is_null()) throw KubeApiError(status, where + " answered with a body that is not JSON");
  return decoded;
}

}  // namespace zorvan_train::v2
