#include "zorvan_rl/threading.h"

#include <dlfcn.h>
#include <link.h>
#include <sched.h>
#include <torch/torch.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "zorvan_core/settings.h"

namespace zorvan_rl {
namespace {

// A thread count from the environment: a whole number from 1 to
// kMaxThreads, else ValueError naming the setting (a typo such as 1000000
// must not start a million threads).
int env_int(const char* name, int fallback) {
  return static_cast<int>(zorvan_core::settings::get_int_in(name, fallback, 1, kMaxThreads));
}

int find_blas(struct dl_phdr_info* info, size_t, void* data) {
  auto* out = static_cast<std::string*>(data);
  std::string name = info->dlpi_name ? info->dlpi_name : "";
  auto base = std::filesystem::path(name).filename().string();
  if (base.find("blas") != std::string::npos && out->empty()) {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(name, ec);
    *out = ec ? name : resolved.string();
  }
  return 0;
}

using SetThreads = void (*)(int);
using GetThreads = int (*)();

void set_blas_threads(int n) {
  static const auto fn = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
  if (fn) fn(n);
}

// OpenBLAS starts a pool of a thread per core as it loads. A process whose
// budget is one BLAS thread never hands it work, so the idle pool goes: about
// 100 KiB of touched stack per thread. OpenBLAS starts it again by itself
// should a later call ask for more threads.
void stop_idle_blas_pool() {
  using Shutdown = int (*)();
  static const auto fn = reinterpret_cast<Shutdown>(dlsym(RTLD_DEFAULT, "blas_thread_shutdown_"));
  if (fn) fn();
}

void set_torch_threads(int n) {
  try {
    torch::set_num_threads(n);
  } catch (const std::exception&) {
    // A pool that cannot be resized any more keeps its size.
  }
}

// Nesting depth of LearnerThreadScope; the budget switches at 0 <-> 1.
std::mutex scope_mutex;
int scope_depth = 0;

}  // namespace

int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return 1;
}

ThreadBudget configure_threads() {
  static std::once_flag once;
  static ThreadBudget budget;
  std::call_once(once, [] {
    budget.cores = usable_cores();
    budget.torch_threads = env_int("ZORVAN_TORCH_THREADS", 1);
    budget.blas_threads = env_int("ZORVAN_BLAS_THREADS", 1);
    budget.learner_torch_threads = env_int("ZORVAN_LEARNER_THREADS", budget.torch_threads);
    budget.learner_blas_threads = env_int("ZORVAN_LEARNER_THREADS", budget.blas_threads);
    budget.fused_learner_threads = std::min(budget.cores, 2);
    torch::set_num_threads(budget.torch_threads);
    try {
      torch::set_num_interop_threads(1);
    } catch (const std::exception&) {
      // Already set (or inter-op work started); keep what is there.
    }
    set_blas_threads(budget.blas_threads);
    if (budget.blas_threads == 1 && budget.learner_blas_threads == 1) stop_idle_blas_pool();
  });
  return budget;
}

LearnerThreadScope::LearnerThreadScope() {
  const ThreadBudget b = configure_threads();
  if (!b.learner_switches()) return;
  std::lock_guard lock(scope_mutex);
  if (scope_depth++ > 0) return;
  set_torch_threads(b.learner_torch_threads);
  set_blas_threads(b.learner_blas_threads);
}

LearnerThreadScope::~LearnerThreadScope() {
  const ThreadBudget b = configure_threads();
  if (!b.learner_switches()) return;
  std::lock_guard lock(scope_mutex);
  if (--scope_depth > 0) return;
  set_torch_threads(b.torch_threads);
  set_blas_threads(b.blas_threads);
}

int blas_threads_now() {
  static const auto fn = reinterpret_cast<GetThreads>(dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
  return fn ? fn() : 1;
}

std::string loaded_blas_library() {
  std::string found;
  dl_iterate_phdr(find_blas, &found);
  return found.empty() ? "unknown" : found;
}

}  // namespace zorvan_rl
