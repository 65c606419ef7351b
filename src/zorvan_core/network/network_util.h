// Addresses of remote implementations. A remote teacher, controller or
// perceptor is named by its implementation reference ("cartpole.BalanceTeacher");
// its plug-in URL is that reference under the "zorvan://" scheme. Only
// references of dotted identifiers are accepted, so no URL built here can
// carry a path, host or query taken from outside input. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace zorvan_core::network {

inline constexpr const char* kPluginScheme = "zorvan://";

// "cartpole.BalanceTeacher" -> "zorvan://cartpole.BalanceTeacher". A URL
// already in that form is returned as is. Throws ValueError naming a
// reference that is not dotted identifiers.
std::string get_zorvan_url(std::string_view reference);
// The reference of a plug-in URL (or of a bare reference); throws as above.
std::string reference_of_url(std::string_view url);

}  // namespace zorvan_core::network
