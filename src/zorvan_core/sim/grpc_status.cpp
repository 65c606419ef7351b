#include "zorvan_core/sim/grpc_status.h"

#include <string>

#include "zorvan_core/errors.h"
#include "zorvan_core/pyfmt.h"

namespace zorvan_core::sim::detail {
namespace {

std::string seconds_text(double s) { return py_repr(s) + " s"; }

}  // namespace

[[noreturn]] void throw_grpc_status(const grpc::Status& status, double deadline_s) {
  const std::string detail = status.error_message();
  switch (status.error_code()) {
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      throw TimeoutError("no reply within " + seconds_text(deadline_s) + " (deadline exceeded)");
    case grpc::StatusCode::UNAVAILABLE:
      throw IOError("unreachable (" + detail + ")");
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::FAILED_PRECONDITION:
    case grpc::StatusCode::OUT_OF_RANGE:
      throw ValueError(detail);
    case grpc::StatusCode::NOT_FOUND:
      throw KeyError(detail);
    case grpc::StatusCode::UNIMPLEMENTED:
      throw NotImplementedError(detail.empty() ? "operation not offered by the service" : detail);
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      throw IOError("out of resources (" + detail + ")");
    case grpc::StatusCode::CANCELLED:
      throw IOError("call cancelled (" + detail + ")");
    default:
      throw Error(detail + " (gRPC status " + std::to_string(static_cast<int>(status.error_code())) + ")");
  }
}

}  // namespace zorvan_core::sim::detail
