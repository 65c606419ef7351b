// gRPC hosting: the zorvan.sim.Simulator service over any registered
// simulator, and a small server that hosts it (and the remote-skill
// services) on one address. `zorvan sim` is this server on the command line.
//
// The service opens one simulator session per `Make`, so one server hosts
// many environments; sessions run in parallel, calls within a session one
// at a time. A client that vanishes without `Close` leaves its session until
// the cap (`max_sessions`) makes room by dropping the longest-idle one.
//
// GrpcServer is driven by one owning thread (start / wait / shutdown);
// the services are thread-safe.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/service_type.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace zorvan_core::sim {

struct SimServiceOptions {
  size_t max_sessions = 64;
};

// Throws KeyError naming an unregistered simulator.
std::unique_ptr<grpc::Service> make_sim_service(const std::string& simulator_name,
                                                SimServiceOptions options = {});

// "5001" -> "127.0.0.1:5001", "" -> "127.0.0.1:0", "host:port" unchanged.
// Throws ValueError naming an address without a usable port.
std::string normalize_listen_address(const std::string& listen);
// True for 127.x.x.x, localhost and [::1].
bool is_loopback_host(const std::string& address);

class GrpcServer {
 public:
  explicit GrpcServer(std::string listen_address);
  ~GrpcServer();
  GrpcServer(const GrpcServer&) = delete;
  GrpcServer& operator=(const GrpcServer&) = delete;

  void add_service(std::unique_ptr<grpc::Service> service);
  // Binds and starts serving; returns the bound "host:port" (port 0 picks a
  // free one). Throws IOError naming the address when it cannot bind.
  std::string start();
  const std::string& address() const { return bound_; }
  int port() const { return port_; }
  // Blocks until shutdown.
  void wait();
  // Stops accepting calls and cancels those still running after `grace_s`.
  // Idempotent; safe from another thread than wait().
  void shutdown(double grace_s = 1.0);

 private:
  std::string listen_;
  std::string bound_;
  int port_ = 0;
  std::vector<std::unique_ptr<grpc::Service>> services_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace zorvan_core::sim
