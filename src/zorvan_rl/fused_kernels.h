// The vector kernels of the fused network (fused_mlp.h) and its update
// (fused_learner.h): element-wise loops, the hand loops for thin layers and
// a register-blocked matrix product, compiled once per x86-64 instruction
// set with a register block that fits that set's registers (AVX-512: 32
// zmm, AVX2: 16 ymm, the SSE2 baseline: 16 xmm). One set is chosen for the
// process the first time it is asked for: the widest the CPU runs, unless
// ZORVAN_FUSED_KERNELS names one. The binaries run on any x86-64 (and
// anywhere else on the generic set alone).
//
// The sets compute the same products in the same order of summation within
// a set; results differ between sets by float rounding only (the fused
// multiply-adds of AVX2 and AVX-512). Thread-safe: the tables are constant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorvan_rl {

// Adam's per-step constants (see FusedPPOUpdate::adam_step).
struct AdamScalars {
  float b1, b2, one_b1, one_b2, eps, sqrt_bc2, neg_step;
};

struct FusedKernels {
  // "avx512", "avx2", "generic" or "blas" (the widest set with its matrix
  // products on cblas_sgemm).
  const char* name;
  // Layers up to this many weights run on the register-blocked product;
  // larger ones on cblas_sgemm, whose packing pays off there.
  int64_t small_product_weights;

  // y[r, o] = act(y[r, o] + b[o]) (act: 0 tanh, 1 relu, 2 identity); b may
  // be null (the bias already in y).
  void (*bias_act)(float* y, int64_t rows, int64_t out, const float* b, int act);
  // dy[r, o] *= act'(z) given the activation's output y, and db = Σ rows.
  void (*act_backward_bias)(float* dy, const float* y, int64_t rows, int64_t out, float* db, int act);
  // y[r, :] = b + Σ_k x[r, k]·wt[k, :] with wt = Wᵀ [in, out].
  void (*dense_axpy)(const float* x, int64_t rows, const float* wt, const float* b, int64_t in, int64_t out,
                     float* y);
  // y[r, o] = b[o] + x[r, :]·w[o, :].
  void (*dense_dot)(const float* x, int64_t rows, const float* w, const float* b, int64_t in, int64_t out,
                    float* y);
  // c [M, N] (row stride ldc) = A·B with A(m, k) = a[m·am + k·ak] (am or
  // ak is 1) and B row-major [K, N] (row stride ldb), overwriting c.
  void (*small_product)(int64_t M, int64_t N, int64_t K, const float* a, int64_t am, int64_t ak, const float* b,
                        int64_t ldb, float* c, int64_t ldc);
  // dwt[k, :] = Σ_r x[r, k]·dy[r, :] (thin inputs, transposed gradient).
  void (*weight_grad_thin_in)(const float* x, const float* dy, int64_t rows, int64_t in, int64_t out, float* dwt);
  // dw[o, :] = Σ_r dy[r, o]·x[r, :] (few outputs).
  void (*weight_grad_thin_out)(const float* x, const float* dy, int64_t rows, int64_t in, int64_t out, float* dw);
  // dx[r, :] = Σ_o dy[r, o]·w[o, :].
  void (*input_grad_axpy)(const float* dy, int64_t rows, const float* w, int64_t in, int64_t out, float* dx);
  // db[o] = Σ_r dy[r, o].
  void (*add_rows)(const float* dy, int64_t rows, int64_t out, float* db);
  void (*add_into)(float* dst, const float* src, int64_t n);
  // Adam's moment and weight update as libtorch's kernels order it; the
  // new weights go to w_copy as well unless it is null.
  void (*adam_update)(float* w, float* m, float* v, const float* g, int64_t n, const AdamScalars& s,
                      float* w_copy);
  // Σ d[i]² in double.
  double (*sum_of_squares)(const float* d, int64_t n);
  void (*scale)(float* d, int64_t n, float coef);
  void (*clamp)(float* d, int64_t n, float c);
};

// ZORVAN_FUSED_KERNELS: "auto" (the default: the widest set this CPU runs)
// or one of fused_kernel_names(). An unknown name, or a set this CPU cannot
// run, is a ValueError naming the setting. Read once, on the first call
// that succeeds.
const FusedKernels& fused_kernels();
// The set ZORVAN_FUSED_KERNELS chooses now (as fused_kernels(), read anew).
const FusedKernels& fused_kernels_from_setting();
// Every set's name, widest first, "blas" last.
std::vector<std::string> fused_kernel_names();
// The set of that name; nullptr when this CPU cannot run it (or this build
// has no such set). ValueError for a name that is none of the sets'.
const FusedKernels* fused_kernels_named(std::string_view name);
// The vector features of this CPU that the sets use, e.g. "avx2 fma", or
// "no avx2" on a CPU with neither.
std::string cpu_vector_features();

}  // namespace zorvan_rl
