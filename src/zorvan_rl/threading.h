// One place that budgets threads for the process: libtorch's intra-op pool,
// OpenBLAS's pool and environment-runner threads together must not exceed
// the cores, or small-network gradient steps get an order of magnitude
// slower. Call configure_threads once, early, from the main thread.
#pragma once

#include <string>

namespace zorvan_rl {

struct ThreadBudget {
  int cores = 1;          // usable cores (affinity mask)
  int torch_threads = 1;  // libtorch intra-op threads
  int blas_threads = 1;   // OpenBLAS threads
};

// Small policy networks gain nothing from intra-op parallelism, so both pools
// get one thread unless ZORVAN_TORCH_THREADS / ZORVAN_BLAS_THREADS say
// otherwise; runner threads use the remaining cores. Idempotent.
ThreadBudget configure_threads();
// Usable cores of this process (affinity mask, at least 1).
int usable_cores();
// Path of the loaded BLAS shared object (resolves libblas.so.3 through the
// alternatives link), or "unknown".
std::string loaded_blas_library();

}  // namespace zorvan_rl
