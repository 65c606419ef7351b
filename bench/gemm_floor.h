// Shared by the benchmark programs: the matrix products of an MLP
// actor-critic's passes (tanh layers, an actor head and a value head), each
// a bare cblas_sgemm, as the floor the fused path is measured against.
//
// update(): per layer of actor and critic the forward product Y = X·Wᵀ and
// the backward products dW = dYᵀ·X and (but for the first layer) dX = dY·W,
// every layer on its own weights, gradients and activations as in the
// update. With two threads or more the critic's tower runs beside the
// actor's on a TaskTeam (a helper thread, as in the fused update).
// forward(): the forward products alone, on the calling thread (a runner's
// inference).
//
// Owned and used by one thread.
#pragma once

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "zorvan_rl/threading.h"

namespace zorvan_bench {

class GemmFloor {
 public:
  GemmFloor(int obs, std::vector<int> hidden, int actions, int rows, int threads)
      : rows_(rows), obs_(static_cast<size_t>(rows) * obs, 0.01f), team_(threads) {
    for (int head : {actions, 1}) {
      std::vector<Layer> t;
      int in = obs;
      std::vector<int> outs = hidden;
      outs.push_back(head);
      for (int out : outs) {
        t.push_back({in, out, std::vector<float>(size_t(out) * in, 0.01f), std::vector<float>(size_t(out) * in),
                     std::vector<float>(size_t(rows) * out), std::vector<float>(size_t(rows) * out, 0.01f),
                     std::vector<float>(size_t(rows) * in)});
        in = out;
      }
      towers_.push_back(std::move(t));
    }
  }

  void update() {
    if (team_.threads() > 1) {
      team_.run(2, &GemmFloor::tower_task, this);
    } else {
      for (auto& t : towers_) pass(t, true);
    }
  }
  void forward() {
    for (auto& t : towers_) pass(t, false);
  }
  // Nanoseconds of one call of `fn`: the median of `reps` timed batches.
  template <typename F>
  static double time_ns(F&& fn, int calls = 50, int reps = 15) {
    std::vector<double> v;
    for (int r = 0; r < reps; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < calls; ++i) fn();
      v.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / calls);
    }
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
  }
  const float* result() const { return towers_.front().front().dw.data(); }

 private:
  struct Layer {
    int in, out;
    std::vector<float> w, dw, y, dy, dx;
  };
  static void tower_task(void* self, int i) {
    auto* f = static_cast<GemmFloor*>(self);
    f->pass(f->towers_[static_cast<size_t>(i)], true);
  }
  void pass(std::vector<Layer>& t, bool backward) {
    const int n = rows_;
    const float* x = obs_.data();
    for (auto& l : t) {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, l.out, l.in, 1.0f, x, l.in, l.w.data(), l.in, 0.0f,
                  l.y.data(), l.out);
      x = l.y.data();
    }
    if (!backward) return;
    for (size_t i = t.size(); i-- > 0;) {
      auto& l = t[i];
      const float* input = i ? t[i - 1].y.data() : obs_.data();
      cblas_sgemm(CblasRowMajor, CblasTrans, CblasNoTrans, l.out, l.in, n, 1.0f, l.dy.data(), l.out, input, l.in,
                  0.0f, l.dw.data(), l.in);
      if (i > 0)
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, l.in, l.out, 1.0f, l.dy.data(), l.out, l.w.data(),
                    l.in, 0.0f, l.dx.data(), l.in);
    }
  }

  int rows_;
  std::vector<float> obs_;
  std::vector<std::vector<Layer>> towers_;
  zorvan_rl::TaskTeam team_;
};

}  // namespace zorvan_bench
