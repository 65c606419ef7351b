/*
 * Translates exceptions to gRPC statuses and back through one table, KINDS. The encoder walks the
 * rows in order and takes the first whose test accepts the exception, sending its code, the
 * message and the row's name as status details. The decoder looks that name up in the same table
 * and lets the row throw; when the name is absent or unknown, it falls back to a switch on the
 * code. So a TypeError travels as INVALID_ARGUMENT plus "TypeError" and comes back as TypeError,
 * while a bare INVALID_ARGUMENT becomes ValueError.
 */
#include "zorvan_core/sim/grpc_status.h"

#include <string>
#include <string_view>
#include <type_traits>

#include "zorvan_core/errors.h"
#include "zorvan_core/pyfmt.h"

namespace zorvan_core::sim::detail {
namespace {

using Code = grpc::StatusCode;

// One row per error kind: its name on the wire, its status code, and how
// the decoder raises it. Rows go from the most derived kind to Error.
struct Kind {
  std::string_view name;
  Code code;
  bool (*matches)(const std::exception& e);
  void (*raise)(const std::string& message);  // never returns
};

template <typename E>
bool is(const std::exception& e) {
  if constexpr (std::is_same_v<E, std::exception>) return true;  // the catch-all row
  else return dynamic_cast<const E*>(&e) != nullptr;
}

template <typename E>
[[noreturn]] void raise_as(const std::string& message) {
  throw E(message);
}

// The last row accepts any std::exception, so a new kind goes above it and above the kinds it
// derives from. The names are part of the wire format: a peer that does not know one falls back to
// the code.
constexpr Kind KINDS[] = {
    {"TimeoutError", Code::DEADLINE_EXCEEDED, &is<TimeoutError>, &raise_as<TimeoutError>},
    {"IOError", Code::UNAVAILABLE, &is<IOError>, &raise_as<IOError>},
    {"KeyError", Code::NOT_FOUND, &is<KeyError>, &raise_as<KeyError>},
    {"IndexError", Code::OUT_OF_RANGE, &is<IndexError>, &raise_as<IndexError>},
    {"TypeError", Code::INVALID_ARGUMENT, &is<TypeError>, &raise_as<TypeError>},
    {"NotImplementedError", Code::UNIMPLEMENTED, &is<NotImplementedError>, &raise_as<NotImplementedError>},
    {"NotInitialized", Code::FAILED_PRECONDITION, &is<NotInitialized>, &raise_as<NotInitialized>},
    // A record's validation failure is a bad value to whoever receives it.
    {"ValueError", Code::INVALID_ARGUMENT,
     [](const std::exception& e) { return is<ValueError>(e) || is<ValidationError>(e); }, &raise_as<ValueError>},
    {"Error", Code::INTERNAL, &is<std::exception>, &raise_as<Error>},
};

std::string seconds_text(double s) { return py_repr(s) + " s"; }

}  // namespace

grpc::Status status_of_exception(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    for (const Kind& kind : KINDS)
      if (kind.matches(e)) return grpc::Status(kind.code, e.what(), std::string(kind.name));
    return grpc::Status(Code::INTERNAL, e.what(), "Error");
  } catch (...) {
    return grpc::Status(Code::INTERNAL, "unknown error", "Error");
  }
}

// Call it only while an exception is being handled: elsewhere current_exception() is null, which
// std::rethrow_exception does not accept.
grpc::Status status_of_current_exception() { return status_of_exception(std::current_exception()); }

[[noreturn]] void throw_grpc_status(const grpc::Status& status, double deadline_s) {
  const std::string detail = status.error_message();
  if (const std::string& named = status.error_details(); !named.empty()) {
    for (const Kind& kind : KINDS)
      if (kind.name == named) kind.raise(detail);
  }
  switch (status.error_code()) {
    case Code::DEADLINE_EXCEEDED:
      throw TimeoutError("no reply within " + seconds_text(deadline_s) + " (deadline exceeded)");
    case Code::UNAVAILABLE:
      throw IOError("unreachable (" + detail + ")");
    case Code::INVALID_ARGUMENT:
    case Code::FAILED_PRECONDITION:
      throw ValueError(detail);
    case Code::OUT_OF_RANGE:
      throw IndexError(detail);
    case Code::NOT_FOUND:
      throw KeyError(detail);
    case Code::UNIMPLEMENTED:
      throw NotImplementedError(detail.empty() ? "operation not offered by the service" : detail);
    case Code::RESOURCE_EXHAUSTED:
      throw IOError("out of resources (" + detail + ")");
    case Code::CANCELLED:
      throw IOError("call cancelled (" + detail + ")");
    default:
      // An unnamed INTERNAL status, for example, ends in "(gRPC status 13)".
      throw Error(detail + " (gRPC status " + std::to_string(static_cast<int>(status.error_code())) + ")");
  }
}

}  // namespace zorvan_core::sim::detail
