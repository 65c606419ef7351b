// The gRPC services of remote teachers, controllers and perceptors
// (zorvan.remote.Teacher / Controller / Perceptor): they serve the
// implementations registered in this binary's ImplRegistry, so a client can
// only ever select compiled-in classes by reference, never load code.
//
// One session per Create; sessions run in parallel, calls within one
// session one at a time. Thread-safe.
#pragma once

#include <grpcpp/impl/codegen/service_type.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace zorvan_core::network {

struct RemoteServiceOptions {
  size_t max_sessions = 256;
};

// The three services, sharing one session store; add them all to a server.
std::vector<std::unique_ptr<grpc::Service>> make_remote_services(RemoteServiceOptions options = {});

}  // namespace zorvan_core::network
