#include "zorvan_train/server/jobserver.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <algorithm>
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

void write_reply(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  if (!reply.location.empty()) res.set_header("Location", reply.location);
  res.set_content(zorvan_core::json_dumps(reply.data), "application/json");
}

void write_error(httplib::Response& res, int status, const std::string& message) {
  write_reply(res, Reply{status, Value(Dict{{"error", message}}), {}});
}

// OpenSSL's constant-time compare; only the length shows.
bool same_secret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Neither Content-Length nor Transfer-Encoding: the request has no body
// (RFC 9112, 6.3), which the HTTP layer would wait for until it times out.
bool has_no_body(const httplib::Request& req) {
  return !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding");
}

// The methods the API serves at `path`; empty for a path it does not know.
std::string allowed_methods(const std::string& path) {
  static const std::regex job(R"(/jobs/[^/]+)");
  static const std::regex action(R"(/jobs/[^/]+/(stop|restart))");
  if (path == "/jobs") return "GET, POST";
  if (std::regex_match(path, job)) return "GET";
  if (std::regex_match(path, action)) return "POST";
  return "";
}

bool allows(const std::string& allowed, const std::string& method) {
  // httplib answers HEAD with the GET handler.
  const std::string asked = method == "HEAD" ? "GET" : method;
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
  const std::string token = trim(text.str());
  if (token.empty()) throw zorvan_core::ValueError("--token-file '" + path + "' holds no token");
  return token;
}

JobServer::JobServer(JobServerOptions options)
    : options_(std::move(options)), http_(std::make_unique<GatedHttpServer>(options_.limits)) {
  app_.settings = options_.settings;
  app_.settings.job_root = fs::absolute(app_.settings.job_root).lexically_normal();
  fs::create_directories(app_.settings.job_root);
  auto ledger = std::make_shared<Taskledger>(app_.settings.job_root / "jobs.sqlite3");
  app_.taskwarden = std::make_shared<Taskwarden>(std::move(ledger));
  install_routes();
}

JobServer::~JobServer() {
  stop();
  shutdown_jobs();
}

void JobServer::install_routes() {
  GatedHttpServer& http = *http_;
  http.set_payload_max_length(kMaxBodyBytes);
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (options_.token) {
      const std::string header = req.get_header_value("Authorization");
      const std::string prefix = "Bearer ";
      const bool ok = header.size() > prefix.size() && header.compare(0, prefix.size(), prefix) == 0 &&
                      same_secret(header.substr(prefix.size()), *options_.token);
      if (!ok) {
        write_error(res, 401, "Unauthorized: a valid 'Authorization: Bearer <token>' header is required");
        res.set_header("WWW-Authenticate", "Bearer");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    if (const std::string allowed = allowed_methods(req.path); !allowed.empty() && !allows(allowed, req.method)) {
      write_error(res, 405, "Method " + req.method + " is not allowed on " + req.path + " (allowed: " + allowed + ")");
      res.set_header("Allow", allowed);
      return httplib::Server::HandlerResponse::Handled;
    }
    // A POST without a body ("curl -X POST .../stop") is served here, with
    // an empty body, before the HTTP layer would wait for one.
    if (req.method == "POST" && has_no_body(req)) {
      write_reply(res, dispatch_post(req.path, std::nullopt));
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    if (res.status == 413)
      write_error(res, 413, "Request body too large (at most " + std::to_string(kMaxBodyBytes) + " bytes)");
    else if (res.status == 404)
      write_error(res, 404, "Not found");
    else if (res.status == 405)
      write_error(res, 405, "Method not allowed");
    else
      write_error(res, res.status, "HTTP error " + std::to_string(res.status));
  });
  http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
    std::string message = "Internal server error";
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      message += std::string(": ") + e.what();
    } catch (...) {
    }
    write_error(res, 500, message);
  });

  auto serve = [this](Reply (*handler)(const Request&)) {
    return [this, handler](const httplib::Request& req, httplib::Response& res) {
      Request request;
      request.app = &app_;
      if (!req.body.empty()) request.body = req.body;
      if (req.matches.size() > 1) request.job_id = req.matches[1];
      write_reply(res, handler(request));
    };
  };
  http.Post("/jobs", serve(&start_job));
  http.Get("/jobs", serve(&list_jobs));
  http.Get(R"(/jobs/([^/]+))", serve(&get_job));
  http.Post(R"(/jobs/([^/]+)/stop)", serve(&stop_job));
  http.Post(R"(/jobs/([^/]+)/restart)", serve(&restart_job));
}

Reply JobServer::dispatch_post(const std::string& path, const std::optional<std::string>& body) {
  static const std::regex stop(R"(/jobs/([^/]+)/stop)");
  static const std::regex restart(R"(/jobs/([^/]+)/restart)");
  Request request;
  request.app = &app_;
  request.body = body;
  std::smatch match;
  if (path == "/jobs") return start_job(request);
  if (std::regex_match(path, match, stop)) {
    request.job_id = match[1];
    return stop_job(request);
  }
  if (std::regex_match(path, match, restart)) {
    request.job_id = match[1];
    return restart_job(request);
  }
  return Reply{404, Value(Dict{{"error", "Not found"}}), {}};
}

bool JobServer::listen() {
  std::string why;
  if (!http_->bind(options_.host, options_.port, why))
    throw zorvan_core::IOError("cannot listen on " + options_.host + ":" + std::to_string(options_.port) + ": " + why);
  if (options_.host != "127.0.0.1" && options_.host != "localhost" && options_.host != "::1")
    logger()->warn(
        "Listening on {}, which is not a loopback address: anyone who can reach it {}", options_.host,
        options_.token ? "and holds the token can start training jobs" : "can start training jobs (no token is set)");
  logger()->info("Job server listening on {}:{} (job root {})", options_.host, options_.port,
                 app_.settings.job_root.string());
  return http_->listen_after_bind();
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
      auto lock = app_.taskwarden->hold();
      task = record->task;
    }
    if (task && task->thread.joinable() && task->thread.get_id() != std::this_thread::get_id()) task->thread.join();
  }
}

}  // namespace zorvan_train::server
