// SimStatus: where a simulator of the network manager's pool stands.
#pragma once

#include <string>
#include <string_view>

namespace zorvan_core::network {

enum class SimStatus {
  SIM_CREATED,              // in the pool, never handed out
  SIM_ALLOCATED,            // handed out by "create", no client connected yet
  SIM_CLIENT_CONNECTED,     // an environment's client is connected
  SIM_CLIENT_DISCONNECTED,  // released by its environment; free again
  SIM_STOPPED,              // stopped by stop_all
  SIM_FAILED,               // its process died
};

// "SIM_CLIENT_CONNECTED", ...
std::string_view sim_status_name(SimStatus status);
// Inverse of sim_status_name; throws ValueError listing the valid names.
SimStatus sim_status_from_name(std::string_view name);
// Free for "create" to hand out.
inline bool sim_status_is_free(SimStatus s) {
  return s == SimStatus::SIM_CREATED || s == SimStatus::SIM_CLIENT_DISCONNECTED;
}

}  // namespace zorvan_core::network
