#include "zorvan_rl/threading.h"

#include <dlfcn.h>
#include <link.h>
#include <sched.h>
#include <torch/torch.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// The CPU limit of this process's cgroup (v2 cpu.max: "<quota> <period>"
// or "max <period>"), rounded up; 0 when there is none or it cannot be read.
int cgroup_cpu_limit() {
  std::ifstream self("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(self, line))
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  if (path.empty()) return 0;
  std::ifstream max("/sys/fs/cgroup" + path + "/cpu.max");
  std::string quota;
  long long period = 0;
  if (!(max >> quota >> period) || quota == "max" || period <= 0) return 0;
  char* end = nullptr;
  const long long q = std::strtoll(quota.c_str(), &end, 10);
  if (end == quota.c_str() || q <= 0) return 0;
  return static_cast<int>(std::min<long long>((q + period - 1) / period, kMaxThreads));
}

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Polls `ready` with the CPU's pause hint for up to `limit`; false when
// it is still not ready then (the caller goes to sleep).
template <typename Ready>
bool spin_until(Ready&& ready, std::chrono::nanoseconds limit) {
  using clock = std::chrono::steady_clock;
  auto end = clock::time_point::min();
  for (int spins = 0;; ++spins) {
    if (ready()) return true;
    cpu_relax();
    if ((spins & 63) != 63) continue;
    const auto now = clock::now();
    if (end == clock::time_point::min())
      end = now + limit;
    else if (now >= end)
      return false;
  }
}

// The caller waits for the last tasks of a batch, which as a rule end
// within microseconds; a helper waits for the next batch, which in an
// epoch follows within tens of microseconds (longer gaps, e.g. while the
// runners sample, it sleeps through).
constexpr auto kCallerSpin = std::chrono::microseconds(50);
constexpr auto kHelperSpin = std::chrono::microseconds(200);

// A helper's wait for the next post after `seen`: a spin, then sleep on
// `posted`, counted in `sleepers` so that a poster wakes it only then. The
// poster's seq_cst increment and check pair with this count and re-check.
uint32_t wait_for_post(const std::atomic<uint32_t>& posted, uint32_t seen, std::atomic<int>& sleepers) {
  if (!spin_until([&] { return posted.load(std::memory_order_acquire) != seen; }, kHelperSpin)) {
    for (;;) {
      sleepers.fetch_add(1, std::memory_order_seq_cst);
      if (posted.load(std::memory_order_seq_cst) == seen) posted.wait(seen, std::memory_order_acquire);
      sleepers.fetch_sub(1, std::memory_order_relaxed);
      if (posted.load(std::memory_order_acquire) != seen) break;
    }
  }
  return posted.load(std::memory_order_acquire);
}

}  // namespace

int usable_cores() {
  int n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) n = CPU_COUNT(&set);
  static const int limit = cgroup_cpu_limit();
  if (limit > 0 && (n <= 0 || limit < n)) n = limit;
  return std::max(n, 1);
}

TaskTeam::TaskTeam(int threads) {
  for (int i = 1; i < threads; ++i) helpers_.emplace_back([this] { helper_loop(); });
}

TaskTeam::~TaskTeam() {
  stop_.store(true, std::memory_order_release);
  posted_.fetch_add(1, std::memory_order_seq_cst);
  posted_.notify_all();
  for (auto& t : helpers_) t.join();
}

void TaskTeam::run(int count, void (*fn)(void*, int), void* arg) {
  if (count <= 0) return;
  if (helpers_.empty()) {
    for (int i = 0; i < count; ++i) fn(arg, i);
    return;
  }
  fn_ = fn;
  arg_ = arg;
  done_.store(0, std::memory_order_relaxed);
  // Task 0 is the caller's before any helper can claim: a batch whose
  // first task is the same work each time (one tower of a network) runs it
  // on the same core, in the cache the previous batch left.
  batch_.store((static_cast<uint64_t>(count) << 32) | 1u, std::memory_order_release);
  // Sequentially consistent with a helper's going to sleep: either it sees
  // the batch before it sleeps or this sees it sleeping.
  posted_.fetch_add(1, std::memory_order_seq_cst);
  if (sleeping_helpers_.load(std::memory_order_seq_cst) > 0) posted_.notify_all();
  fn(arg, 0);
  done_.fetch_add(1, std::memory_order_acq_rel);
  work();
  const auto want = static_cast<uint32_t>(count);
  if (spin_until([&] { return done_.load(std::memory_order_acquire) == want; }, kCallerSpin)) return;
  for (;;) {
    caller_sleeping_.store(true, std::memory_order_seq_cst);
    const uint32_t d = done_.load(std::memory_order_seq_cst);
    if (d != want) done_.wait(d, std::memory_order_acquire);
    caller_sleeping_.store(false, std::memory_order_relaxed);
    if (done_.load(std::memory_order_acquire) == want) return;
  }
}

void TaskTeam::work() {
  for (;;) {
    const uint64_t b = batch_.fetch_add(1, std::memory_order_acq_rel);
    const auto index = static_cast<uint32_t>(b);
    const auto count = static_cast<uint32_t>(b >> 32);
    if (index >= count) return;
    // A claimed task keeps its batch current (the caller waits for it), so
    // fn_ and arg_ are that batch's.
    fn_(arg_, static_cast<int>(index));
    if (done_.fetch_add(1, std::memory_order_seq_cst) + 1 == count &&
        caller_sleeping_.load(std::memory_order_seq_cst))
      done_.notify_one();
  }
}

void TaskTeam::helper_loop() {
  uint32_t seen = 0;
  for (;;) {
    seen = wait_for_post(posted_, seen, sleeping_helpers_);
    if (stop_.load(std::memory_order_acquire)) return;
    work();
  }
}

namespace {

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// How long the owner waits for a helper's copy before it runs the job
// itself: the helper's usual time and half as much again (a copy that
// takes longer has as a rule lost its CPU), or, before the helper has
// ended a copy, a scheduler slice's worth of microseconds.
int64_t allowance_ns(int64_t usual) { return usual > 0 ? usual + usual / 2 + 5000 : 200000; }

}  // namespace

JobHelper::JobHelper(Job fn, void* arg) : fn_(fn), arg_(arg), helper_([this] { helper_loop(); }) {}

JobHelper::~JobHelper() {
  stop_.store(true, std::memory_order_seq_cst);
  posted_.fetch_add(1, std::memory_order_seq_cst);
  posted_.notify_one();
  helper_.join();
}

int JobHelper::free_slot() const {
  // Only the helper pins, one slot at a time; a pin the owner cannot see
  // yet belongs to a claim that fails (see helper_loop).
  return pinned_.load(std::memory_order_seq_cst) == 0 ? 1 : 0;
}

bool JobHelper::slot_in_use(int slot) const { return pinned_.load(std::memory_order_seq_cst) == slot; }

void JobHelper::offer(int slot) {
  ++offers_;
  const uint64_t word = (static_cast<uint64_t>(offers_) << 32) | (static_cast<uint64_t>(slot) << 8) | kOpen;
  job_.store(word, std::memory_order_seq_cst);
  // Sequentially consistent with the helper's going to sleep: either it
  // sees the offer before it sleeps or this sees it sleeping.
  posted_.fetch_add(1, std::memory_order_seq_cst);
  if (sleeping_.load(std::memory_order_seq_cst) > 0) posted_.notify_one();
}

int JobHelper::finish() {
  uint64_t word = job_.load(std::memory_order_acquire);
  if (state_of(word) == kOpen &&
      job_.compare_exchange_strong(word, with_state(word, kOwner), std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
    fn_(arg_, slot_of(word), 0);
    return 0;
  }
  if (state_of(word) != kHelper) return 1;
  const int64_t deadline = started_.load(std::memory_order_relaxed) + allowance_ns(usual_.load(std::memory_order_relaxed));
  const bool ended = spin_until(
      [&] {
        word = job_.load(std::memory_order_acquire);
        return state_of(word) != kHelper;
      },
      std::chrono::nanoseconds(std::max<int64_t>(deadline - now_ns(), 0)));
  if (ended) return 1;
  // The helper is late: this copy ends the job unless the helper's ends first.
  const bool whole = fn_(arg_, slot_of(word), 0);
  uint64_t expected = with_state(word, kHelper);
  if (whole && job_.compare_exchange_strong(expected, with_state(word, kOwner), std::memory_order_acq_rel,
                                            std::memory_order_acquire))
    return 0;
  return 1;
}

bool JobHelper::overtaken(int copy) const {
  const uint64_t word = job_.load(std::memory_order_acquire);
  if (copy == 0) return state_of(word) == kHelperDone;
  return word != claimed_.load(std::memory_order_relaxed) || stop_.load(std::memory_order_relaxed);
}

void JobHelper::helper_loop() {
  uint32_t seen = 0;
  for (;;) {
    seen = wait_for_post(posted_, seen, sleeping_);
    if (stop_.load(std::memory_order_acquire)) return;
    uint64_t word = job_.load(std::memory_order_acquire);
    if (state_of(word) != kOpen) continue;
    // The pin comes first: an owner that sees the claim below sees the pin
    // and fills the other slot; a claim the owner got ahead of fails, and
    // this copy reads nothing of the slot.
    pinned_.store(slot_of(word), std::memory_order_seq_cst);
    const int64_t start = now_ns();
    const uint64_t mine = with_state(word, kHelper);
    started_.store(start, std::memory_order_relaxed);
    claimed_.store(mine, std::memory_order_relaxed);
    if (!job_.compare_exchange_strong(word, mine, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      pinned_.store(-1, std::memory_order_release);
      continue;
    }
    const bool whole = fn_(arg_, slot_of(mine), 1);
    const int64_t took = now_ns() - start;
    pinned_.store(-1, std::memory_order_release);
    uint64_t expected = mine;
    if (whole && job_.compare_exchange_strong(expected, with_state(mine, kHelperDone), std::memory_order_acq_rel,
                                              std::memory_order_relaxed)) {
      // A copy that lost its CPU on the way says nothing of the usual time.
      const int64_t usual = usual_.load(std::memory_order_relaxed);
      if (usual == 0)
        usual_.store(took, std::memory_order_relaxed);
      else if (took < 4 * usual)
        usual_.store(usual + (took - usual) / 8, std::memory_order_relaxed);
    }
  }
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
