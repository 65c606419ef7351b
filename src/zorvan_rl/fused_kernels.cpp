#include "zorvan_rl/fused_kernels.h"

#include <cblas.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "zorvan_core/errors.h"
#include "zorvan_core/settings.h"

// Every set is compiled in this one file, each under its own target pragma
// (no -march flag): the library functions inlined into them come from the
// headers above, compiled for the baseline, so no AVX instruction can leak
// into code that runs before the CPU is known. The file is compiled with -O3
// -fno-trapping-math -fno-math-errno -fopenmp-simd -ffp-contract=fast (see
// the layer's CMake file) so that the loops vectorise and the AVX sets fuse
// their multiply-adds.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define ZORVAN_X86_KERNEL_SETS 1
#endif

namespace zorvan_rl {
namespace {

// Layers up to this many weights run on the register-blocked product.
// AVX-512: up to 128×128 (64 KiB, the operand in the first cache levels);
// AVX2: its 6×16 block beats cblas_sgemm's packing on 256×256 layers at a
// minibatch lane's 64 rows too; the SSE2 baseline loses to cblas_sgemm
// (which picks its own kernel for the CPU) from 64×64 on.
constexpr int64_t kBlockedWeightsAvx512 = 128 * 128, kBlockedWeightsAvx2 = 256 * 256,
                  kBlockedWeightsGeneric = 32 * 32;

#ifdef ZORVAN_X86_KERNEL_SETS
#pragma GCC push_options
#pragma GCC target("arch=x86-64-v4")
namespace avx512 {
// 32 zmm: 4×4 accumulators and 4 loads; 2×8 and 8 loads for 1–2 rows.
typedef float Vec __attribute__((vector_size(64)));
constexpr int kRowsBlock = 4, kVecsBlock = 4, kRowsFew = 2, kVecsWide = 8, kSumVecs = 4;
constexpr int64_t kSmallProductWeights = kBlockedWeightsAvx512;
constexpr const char* kSetName = "avx512";
#include "zorvan_rl/fused_kernels.inc"
}  // namespace avx512
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("arch=x86-64-v3")
namespace avx2 {
// 16 ymm: 6×2 accumulators, 2 loads and the broadcast; 4×3 and 3 loads
// for products of up to 8 rows (4 + 4 rows rather than 6 + 2).
typedef float Vec __attribute__((vector_size(32)));
constexpr int kRowsBlock = 6, kVecsBlock = 2, kRowsFew = 4, kVecsWide = 3, kSumVecs = 8;
constexpr int64_t kSmallProductWeights = kBlockedWeightsAvx2;
constexpr const char* kSetName = "avx2";
#include "zorvan_rl/fused_kernels.inc"
}  // namespace avx2
#pragma GCC pop_options
#endif

namespace generic {
// 16 xmm on the x86-64 baseline: 6×2 accumulators, 2 loads, the broadcast
// (and a product: no fused multiply-add), and 4×2 for up to 8 rows.
typedef float Vec __attribute__((vector_size(16)));
constexpr int kRowsBlock = 6, kVecsBlock = 2, kRowsFew = 4, kVecsWide = 2, kSumVecs = 8;
constexpr int64_t kSmallProductWeights = kBlockedWeightsGeneric;
constexpr const char* kSetName = "generic";
#include "zorvan_rl/fused_kernels.inc"
}  // namespace generic

// The register-blocked product's contract through cblas_sgemm: A is
// row-major (ak = 1) or column-major (am = 1).
void blas_product(int64_t M, int64_t N, int64_t K, const float* a, int64_t am, int64_t ak, const float* b,
                  int64_t ldb, float* c, int64_t ldc) {
  const bool row_major_a = ak == 1 && (am != 1 || K == 1);
  cblas_sgemm(CblasRowMajor, row_major_a ? CblasNoTrans : CblasTrans, CblasNoTrans, static_cast<int>(M),
              static_cast<int>(N), static_cast<int>(K), 1.0f, a, static_cast<int>(row_major_a ? am : ak), b,
              static_cast<int>(ldb), 0.0f, c, static_cast<int>(ldc));
}

bool cpu_runs(std::string_view set) {
#ifdef ZORVAN_X86_KERNEL_SETS
  __builtin_cpu_init();
  if (set == "avx512") return __builtin_cpu_supports("x86-64-v4");
  if (set == "avx2") return __builtin_cpu_supports("x86-64-v3");
#endif
  return set == "generic" || set == "blas";
}

const FusedKernels* widest() {
#ifdef ZORVAN_X86_KERNEL_SETS
  if (cpu_runs("avx512")) return &avx512::kSet;
  if (cpu_runs("avx2")) return &avx2::kSet;
#endif
  return &generic::kSet;
}

// The widest set with every product of a blocked size on cblas_sgemm.
const FusedKernels* blas_set() {
  static const FusedKernels set = [] {
    FusedKernels k = *widest();
    k.name = "blas";
    k.small_product = blas_product;
    return k;
  }();
  return &set;
}

constexpr const char* kSetting = "ZORVAN_FUSED_KERNELS";

std::string names_text() {
  std::string s = "auto";
  for (const auto& n : fused_kernel_names()) s += ", " + n;
  return s;
}

}  // namespace

const FusedKernels& fused_kernels_from_setting() {
  const std::string v = zorvan_core::settings::get_string(kSetting, "auto");
  if (v == "auto") return *widest();
  const auto names = fused_kernel_names();
  if (std::find(names.begin(), names.end(), v) == names.end())
    throw zorvan_core::ValueError(std::string(kSetting) + " must be one of " + names_text() + ", not '" + v + "'");
  const FusedKernels* k = fused_kernels_named(v);
  if (!k)
    throw zorvan_core::ValueError(std::string(kSetting) + "=" + v + " needs a CPU that runs " + v +
                                  "; this one has " + cpu_vector_features());
  return *k;
}

std::vector<std::string> fused_kernel_names() {
#ifdef ZORVAN_X86_KERNEL_SETS
  return {"avx512", "avx2", "generic", "blas"};
#else
  return {"generic", "blas"};
#endif
}

const FusedKernels* fused_kernels_named(std::string_view name) {
  const auto names = fused_kernel_names();
  if (std::find(names.begin(), names.end(), name) == names.end())
    throw zorvan_core::ValueError(std::string("no fused kernel set '") + std::string(name) + "' (sets: " +
                                  names_text() + ")");
  if (!cpu_runs(name)) return nullptr;
#ifdef ZORVAN_X86_KERNEL_SETS
  if (name == "avx512") return &avx512::kSet;
  if (name == "avx2") return &avx2::kSet;
#endif
  if (name == "blas") return blas_set();
  return &generic::kSet;
}

const FusedKernels& fused_kernels() {
  // A bad setting throws and is read again on the next call.
  static const FusedKernels& chosen = fused_kernels_from_setting();
  return chosen;
}

std::string cpu_vector_features() {
  std::string out;
#ifdef ZORVAN_X86_KERNEL_SETS
  __builtin_cpu_init();
  const std::pair<const char*, bool> features[] = {
      {"avx512f", __builtin_cpu_supports("avx512f")}, {"avx512bw", __builtin_cpu_supports("avx512bw")},
      {"avx512vl", __builtin_cpu_supports("avx512vl")}, {"avx2", __builtin_cpu_supports("avx2")},
      {"fma", __builtin_cpu_supports("fma")}};
  for (const auto& [name, has] : features)
    if (has) {
      if (!out.empty()) out += ' ';
      out += name;
    }
#endif
  return out.empty() ? "no avx2" : out;
}

}  // namespace zorvan_rl
