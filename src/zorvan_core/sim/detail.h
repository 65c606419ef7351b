// Internal helpers shared by the protocol implementations of the simulator
// client and server. Not part of the public interface.
#pragma once

#include <cstdint>

#include "zorvan_core/sim/client.h"

namespace zorvan_core::sim::detail {

// Seed of a client's action sampler: env_init "seed" when it is an int,
// else a stable hash of the client's identity.
uint64_t sample_seed_for(const ClientIdentity& id, const Value& env_init);

}  // namespace zorvan_core::sim::detail
