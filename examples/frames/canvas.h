// A tiny RGB canvas for the example simulators' frames: H x W x 3 uint8,
// row-major, drawing clipped at the edges. Header-only; a value type used
// by one thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "zorvan_core/ndarray.h"

namespace frames {

struct Rgb {
  uint8_t r, g, b;
};

class Canvas {
 public:
  Canvas(int height, int width, Rgb background = {255, 255, 255})
      : height_(height), width_(width), frame_(zorvan_core::DType::UInt8, {height, width, 3}) {
    fill(background);
  }

  int height() const { return height_; }
  int width() const { return width_; }

  void fill(Rgb c) { rect(0, 0, height_, width_, c); }

  void put(int row, int col, Rgb c) {
    if (row < 0 || row >= height_ || col < 0 || col >= width_) return;
    uint8_t* p = frame_.data<uint8_t>() + (static_cast<size_t>(row) * width_ + col) * 3;
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
  }

  // Rows [top, top + h), columns [left, left + w).
  void rect(int top, int left, int h, int w, Rgb c) {
    for (int r = std::max(top, 0); r < std::min(top + h, height_); ++r)
      for (int col = std::max(left, 0); col < std::min(left + w, width_); ++col) put(r, col, c);
  }

  // A line `thickness` pixels wide from (r0, c0) to (r1, c1).
  void line(double r0, double c0, double r1, double c1, Rgb c, int thickness = 1) {
    const double len = std::max(std::abs(r1 - r0), std::abs(c1 - c0));
    const int steps = std::max(1, static_cast<int>(std::ceil(len)));
    for (int i = 0; i <= steps; ++i) {
      const double t = static_cast<double>(i) / steps;
      const int r = static_cast<int>(std::lround(r0 + t * (r1 - r0)));
      const int col = static_cast<int>(std::lround(c0 + t * (c1 - c0)));
      for (int d = -(thickness / 2); d <= thickness / 2; ++d) put(r, col + d, c);
    }
  }

  const zorvan_core::NdArray& frame() const { return frame_; }
  zorvan_core::NdArray take() { return std::move(frame_); }

 private:
  int height_, width_;
  zorvan_core::NdArray frame_;
};

}  // namespace frames
