// Turning a failed gRPC status into an error of the matching kind, shared
// by the simulator and remote-skill clients (internal).
#pragma once

#include <grpcpp/support/status.h>

namespace zorvan_core::sim::detail {

// DEADLINE_EXCEEDED -> TimeoutError, UNAVAILABLE / RESOURCE_EXHAUSTED /
// CANCELLED -> IOError, INVALID_ARGUMENT / FAILED_PRECONDITION /
// OUT_OF_RANGE -> ValueError, NOT_FOUND -> KeyError, UNIMPLEMENTED ->
// NotImplementedError, anything else -> Error.
[[noreturn]] void throw_grpc_status(const grpc::Status& status, double deadline_s);

}  // namespace zorvan_core::sim::detail
