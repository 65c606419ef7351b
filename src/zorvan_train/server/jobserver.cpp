/*
 * Turns HTTP requests into calls on the job handlers and ties the lifetime of the job registry to
 * that of the HTTP server. A request passes through the token check, the path lookup and the
 * method check in serve(), which then picks a handler and converts its Reply to an HttpReply. The
 * handlers share app_, reached through a pointer in the Request. listen() binds and then blocks
 * until stop(); shutdown_jobs() afterwards interrupts the active training and joins the job
 * threads.
 */
#include "zorvan_train/server/jobserver.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>

#include "zorvan_core/errors.h"
#include "zorvan_core/json.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/settings.h"
#include "zorvan_train/trainer/trainer.h"

namespace zorvan_train::server {

namespace fs = std::filesystem;
using zorvan_core::Dict;
using zorvan_core::Value;

namespace {

const zorvan_core::Logger& logger() { return zorvan_core::module_logger<"zorvan_train.server.jobserver">(); }

HttpReply to_http(const Reply& reply) {
  HttpReply out{reply.status, zorvan_core::json_dumps(reply.data), {}};
  if (!reply.location.empty()) out.headers.emplace_back("Location", reply.location);
  return out;
}

HttpReply error(int status, const std::string& message) {
  return to_http(Reply{status, Value(Dict{{"error", message}}), {}});
}

// OpenSSL's constant-time compare; only the length shows.
bool same_secret(const std::string& a, const std::string& b) {
  // The size test must come first: CRYPTO_memcmp reads a.size() bytes from both buffers and would
  // run past the end of a shorter b.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The methods the API serves at `path`; empty for a path it does not know.
std::string allowed_methods(const std::string& path) {
  // Static, so the patterns are compiled once and shared by the handler threads. regex_match needs
  // the whole path to fit: "/jobs/" and "/jobs/a/other" match neither.
  static const std::regex job(R"(/jobs/[^/]+)");
  static const std::regex action(R"(/jobs/[^/]+/(stop|restart))");
  if (path == "/jobs") return "GET, POST";
  if (std::regex_match(path, job)) return "GET";
  if (std::regex_match(path, action)) return "POST";
  return "";
}

bool allows(const std::string& allowed, const std::string& method) {
  // HEAD is served as GET.
  const std::string asked = method == "HEAD" ? "GET" : method;
  // Walks the ", "-separated list and compares whole names. For "GET, POST" and POST, the first
  // pass compares [0,3), start becomes 5, and the second compares [5,9). After the last name start
  // is size + 2, which ends the loop.
  size_t start = 0;
  while (start <= allowed.size()) {
    const size_t end = std::min(allowed.find(", ", start), allowed.size());
    if (allowed.compare(start, end - start, asked) == 0) return true;
    start = end + 2;
  }
  return false;
}

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

}  // namespace

std::string read_token_file(const std::string& path) {
  zorvan_core::settings::check_input_file_size(path, "--token-file");
  std::ifstream in(path);
  if (!in) throw zorvan_core::ValueError("--token-file '" + path + "' cannot be read");
  std::stringstream text;
  text << in.rdbuf();
  // Drops the newline an editor leaves at the end, which would otherwise count as part of the
  // secret. White space inside the token stays.
  const std::string token = trim(text.str());
  if (token.empty()) throw zorvan_core::ValueError("--token-file '" + path + "' holds no token");
  return token;
}

namespace {

ConnectionLimits with_body_limit(ConnectionLimits limits) {
  // Replaces whatever body limit the options carry.
  limits.max_body_bytes = kMaxBodyBytes;
  return limits;
}

}  // namespace

JobServer::JobServer(JobServerOptions options) : options_(std::move(options)) {
  app_.settings = options_.settings;
  app_.settings.job_root = fs::absolute(app_.settings.job_root).lexically_normal();
  // Must come before the ledger, whose database file lies in this folder.
  fs::create_directories(app_.settings.job_root);
  auto ledger = std::make_shared<Taskledger>(app_.settings.job_root / "jobs.sqlite3");
  // Copied after job_root was made absolute, so the callback looks for checkpoints under the same
  // root as the handlers.
  const ServerSettings settings = app_.settings;
  app_.taskwarden = std::make_shared<Taskwarden>(
      std::move(ledger), [settings](const JobRecord& lost) { return saved_progress(lost, settings); });
  http_ = std::make_unique<GatedHttpServer>(with_body_limit(options_.limits),
                                            [this](const HttpRequest& request) { return serve(request); });
}

JobServer::~JobServer() {
  stop();
  shutdown_jobs();
}

HttpReply JobServer::serve(const HttpRequest& http) {
  // Checked before the path, so a caller without the token gets 401 even for an unknown path.
  if (options_.token) {
    const std::string prefix = "Bearer ";
    const std::string& header = http.authorization;
    const bool ok = header.size() > prefix.size() && header.compare(0, prefix.size(), prefix) == 0 &&
                    same_secret(header.substr(prefix.size()), *options_.token);
    if (!ok) {
      HttpReply reply = error(401, "Unauthorized: a valid 'Authorization: Bearer <token>' header is required");
      reply.headers.emplace_back("WWW-Authenticate", "Bearer");
      return reply;
    }
  }
  const std::string allowed = allowed_methods(http.path);
  if (allowed.empty()) return error(404, "Not found");
  if (!allows(allowed, http.method)) {
    HttpReply reply =
        error(405, "Method " + http.method + " is not allowed on " + http.path + " (allowed: " + allowed + ")");
    reply.headers.emplace_back("Allow", allowed);
    return reply;
  }

  Request request;
  request.app = &app_;
  request.body = http.body;
  const bool post = http.method == "POST";
  if (http.path == "/jobs") return to_http(post ? start_job(request) : list_jobs(request));
  // /jobs/<id> or /jobs/<id>/<action>
  const std::string rest = http.path.substr(6);
  const size_t slash = rest.find('/');
  request.job_id = rest.substr(0, slash);
  if (slash == std::string::npos) return to_http(get_job(request));
  // allowed_methods() admits only two actions, so one that is not "stop" is "restart".
  return to_http(rest.compare(slash + 1, std::string::npos, "stop") == 0 ? stop_job(request) : restart_job(request));
}

bool JobServer::listen() {
  http_->bind(options_.host, options_.port);
  if (options_.host != "127.0.0.1" && options_.host != "localhost" && options_.host != "::1")
    logger()->warn(
        "Listening on {}, which is not a loopback address: anyone who can reach it {}", options_.host,
        options_.token ? "and holds the token can start training jobs" : "can start training jobs (no token is set)");
  // Port and cap are read after bind(), as the options may hold 0 for either.
  logger()->info("Job server listening on {}:{} (job root {}; up to {} connections at once)", options_.host,
                 http_->port(), app_.settings.job_root.string(), http_->limits().max_connections);
  http_->run();
  return true;
}

void JobServer::stop() {
  if (http_) http_->stop();
}

void JobServer::shutdown_jobs() {
  // An interrupt ends the running training at its next cycle boundary; the
  // runner records the job as stopped and releases its trainer.
  if (app_.taskwarden->active_job()) trainer::Trainer::_handle_signal_interrupt(SIGINT, nullptr);
  for (const auto& record : app_.taskwarden->list()) {
    std::shared_ptr<JobTask> task;
    {
      // The lock covers only the copy of the pointer. The runner takes the same lock, so joining
      // while holding it could deadlock.
      auto lock = app_.taskwarden->hold();
      task = record->task;
    }
    // A thread cannot join itself, and one already joined is no longer joinable.
    if (task && task->thread.joinable() && task->thread.get_id() != std::this_thread::get_id()) task->thread.join();
  }
}

}  // namespace zorvan_train::server
