/*
 * Translates between SimStatus values and their names through one table searched in both
 * directions, so a new status needs its entry there to be printed and read back.
 */
#include "zorvan_core/network/sim_status.h"

#include <array>
#include <utility>

#include "zorvan_core/errors.h"

namespace zorvan_core::network {
namespace {
constexpr std::array<std::pair<SimStatus, std::string_view>, 6> kNames{{
    {SimStatus::SIM_CREATED, "SIM_CREATED"},
    {SimStatus::SIM_ALLOCATED, "SIM_ALLOCATED"},
    {SimStatus::SIM_CLIENT_CONNECTED, "SIM_CLIENT_CONNECTED"},
    {SimStatus::SIM_CLIENT_DISCONNECTED, "SIM_CLIENT_DISCONNECTED"},
    {SimStatus::SIM_STOPPED, "SIM_STOPPED"},
    {SimStatus::SIM_FAILED, "SIM_FAILED"},
}};
}  // namespace

std::string_view sim_status_name(SimStatus status) {
  for (const auto& [s, name] : kNames)
    if (s == status) return name;
  // Reached for a value without a table entry; sim_status_from_name does not accept this text.
  return "SIM_UNKNOWN";
}

SimStatus sim_status_from_name(std::string_view name) {
  // Gathers the names passed over, so a failed search has the full list for its message.
  std::string known;
  for (const auto& [s, n] : kNames) {
    if (n == name) return s;
    known += (known.empty() ? "" : ", ") + std::string(n);
  }
  throw ValueError("unknown simulator status '" + std::string(name) + "' (one of " + known + ")");
}

}  // namespace zorvan_core::network
