#pragma once
// The extents of one grouped convolution as both convolution operators take them (their
// arguments are the same), and the call of either.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ops/group_conv2d.h"

using ConvFn = decltype(&group_conv2d);

struct Conv {
  int n, groups, c_out_pg, h_out, w_out, c_in_pg, kh, kw;
  int stride_h, stride_w, pad_h, pad_w, dil_h, dil_w, h_in, w_in;
  int c_in() const { return groups * c_in_pg; }
  int c_out() const { return groups * c_out_pg; }
  std::size_t input_size() const { return static_cast<std::size_t>(n * c_in() * h_in * w_in); }
  std::size_t weight_size() const { return static_cast<std::size_t>(c_out() * c_in_pg * kh * kw); }
  std::size_t output_size() const { return static_cast<std::size_t>(n * c_out() * h_out * w_out); }
};

inline std::int64_t run_conv(ConvFn fn, const Conv& c, const float* input, const float* weight,
                             float* output, const float* bias) {
  return fn(input, weight, output, bias, c.n, c.groups, c.c_out_pg, c.h_out, c.w_out, c.c_in_pg,
            c.kh, c.kw, c.stride_h, c.stride_w, c.pad_h, c.pad_w, c.dil_h, c.dil_w, c.h_in, c.w_in,
            c.c_in(), c.c_out());
}

// Plain form: for each output, the taps inside the input in the order input channel, kernel row,
// kernel column, each a fused multiply-add into a sum from 0; the bias added last.
inline std::vector<float> direct_convolution(const Conv& c, const std::vector<float>& in,
                                             const std::vector<float>& w, const float* bias) {
  std::vector<float> out(c.output_size());
  for (int n = 0; n < c.n; ++n)
    for (int o = 0; o < c.c_out(); ++o)
      for (int y = 0; y < c.h_out; ++y)
        for (int x = 0; x < c.w_out; ++x) {
          const int g = o / c.c_out_pg;
          float s = 0.0f;
          for (int i = 0; i < c.c_in_pg; ++i)
            for (int r = 0; r < c.kh; ++r)
              for (int q = 0; q < c.kw; ++q) {
                const int iy = y * c.stride_h - c.pad_h + r * c.dil_h;
                const int ix = x * c.stride_w - c.pad_w + q * c.dil_w;
                if (iy < 0 || iy >= c.h_in || ix < 0 || ix >= c.w_in) continue;
                const int ic = g * c.c_in_pg + i;
                s = std::fmaf(in[((n * c.c_in() + ic) * c.h_in + iy) * c.w_in + ix],
                              w[((o * c.c_in_pg + i) * c.kh + r) * c.kw + q], s);
              }
          out[((n * c.c_out() + o) * c.h_out + y) * c.w_out + x] = bias ? bias[o] + s : s;
        }
  return out;
}
