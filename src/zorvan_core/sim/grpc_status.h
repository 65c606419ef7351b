// The one mapping between the error family and gRPC status, shared by the
// simulator and remote-skill services (encoder) and their clients (decoder),
// so an error reaches a gRPC caller as the same kind it has over inproc
// (internal).
#pragma once

#include <grpcpp/support/status.h>

#include <exception>

namespace zorvan_core::sim::detail {

// Encoder, for a service's catch block: the status for `error`. Each kind
// has one code (TimeoutError DEADLINE_EXCEEDED, IOError UNAVAILABLE,
// KeyError NOT_FOUND, IndexError OUT_OF_RANGE, TypeError and ValueError
// INVALID_ARGUMENT, NotImplementedError UNIMPLEMENTED, NotInitialized
// FAILED_PRECONDITION, any other error INTERNAL), the message is the error's
// text unchanged, and the kind's name travels in the status details, which
// tells kinds that share a code apart. ValidationError goes as ValueError.
grpc::Status status_of_exception(const std::exception_ptr& error);
// The same, for the exception being handled.
grpc::Status status_of_current_exception();

// Decoder: throws the error a failed status stands for. A status that names
// its kind (from our services) gives that kind with the message unchanged;
// otherwise the code decides, transport failures included: DEADLINE_EXCEEDED
// -> TimeoutError naming `deadline_s`, UNAVAILABLE / RESOURCE_EXHAUSTED /
// CANCELLED -> IOError, NOT_FOUND -> KeyError, OUT_OF_RANGE -> IndexError,
// INVALID_ARGUMENT / FAILED_PRECONDITION -> ValueError, UNIMPLEMENTED ->
// NotImplementedError, anything else -> Error.
[[noreturn]] void throw_grpc_status(const grpc::Status& status, double deadline_s);

}  // namespace zorvan_core::sim::detail
