// JobServer: the HTTP application of the job API (GatedHttpServer).
//
//   POST /jobs                    start_job
//   GET  /jobs                    list_jobs
//   GET  /jobs/{job_id}           get_job
//   POST /jobs/{job_id}/stop      stop_job
//   POST /jobs/{job_id}/restart   restart_job
//
// It holds the one registry (written through to "jobs.sqlite3" in the job
// root, so a restarted server lists its past jobs), refuses bodies over
// kMaxBodyBytes (413) and, with a token, every request without
// "Authorization: Bearer <token>" (401), all in the API's error form. The
// token is compared in constant time (OpenSSL's CRYPTO_memcmp) and never
// logged. A POST with neither Content-Length nor Transfer-Encoding has no
// body (stop and restart need none). HEAD is served as GET without a body.
//
// Connections: see GatedHttpServer (event-driven: idle and slow connections
// hold no thread; deadlines for every request head and body, caps far above
// honest use, bounded keep-alive, a port that is in use refused). A path the
// API serves under another method is answered 405 with "Allow"; a new job's
// 202 carries "Location".
//
// Threads: listen() blocks the calling thread and serves requests on the
// HTTP server's handler threads; stop() may be called from any thread (not
// from a signal handler). shutdown_jobs() asks the active job to end at its
// next cycle boundary and waits for every job thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "zorvan_train/server/connection_gate.h"
#include "zorvan_train/server/routes.h"

namespace zorvan_train::server {

inline constexpr size_t kMaxBodyBytes = 1024 * 1024;

struct JobServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;
  std::optional<std::string> token;
  ServerSettings settings;
  ConnectionLimits limits;
};

// Reads a token file: its content without surrounding white space.
// ValueError naming the file when it is missing, unreadable or empty.
std::string read_token_file(const std::string& path);

class JobServer {
 public:
  // Opens the job store under the job root (created when missing). Throws
  // IOError naming the file when it cannot be opened.
  explicit JobServer(JobServerOptions options);
  ~JobServer();
  JobServer(const JobServer&) = delete;
  JobServer& operator=(const JobServer&) = delete;

  // Binds and serves until stop(). Throws IOError naming the address and
  // the reason ("address already in use") when it cannot be bound.
  bool listen();
  void stop();
  void shutdown_jobs();

  const std::shared_ptr<Taskwarden>& taskwarden() const { return app_.taskwarden; }

 private:
  // The reply of the API to one request: the token, the method, the route.
  HttpReply serve(const HttpRequest& request);

  JobServerOptions options_;
  JobApp app_;
  std::unique_ptr<GatedHttpServer> http_;
};

}  // namespace zorvan_train::server
