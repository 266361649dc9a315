#include "ops/group_conv2d_img2col.h"

#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <limits>

#include "ops/op_scratch.h"
#include "ops/op_status.h"
#include "ops/tensor_shape.h"

namespace {

struct ConvGeometry {
  std::int64_t n, groups, c_out_pg, h_out, w_out, c_in_pg, kh, kw;
  std::int64_t stride_h, stride_w, pad_h, pad_w, dil_h, dil_w, h_in, w_in, c_in, c_out;
};

// Sizes derived from the extents, each known to fit before it is used for indexing.
struct ConvSizes {
  std::size_t rows;       // K = C_in_per_group * kH * kW
  std::size_t cols;       // P = H_out * W_out
  std::size_t plane;      // H_in * W_in
  std::size_t in_group;   // C_in_per_group * H_in * W_in
  std::size_t in_batch;   // C_in * H_in * W_in
  std::size_t out_batch;  // C_out * P
};

bool product(std::initializer_list<std::int64_t> values, std::size_t* out) {
  return tensor_element_count(values.begin(), static_cast<int>(values.size()), out);
}

bool derive_sizes(const ConvGeometry& g, ConvSizes* s) {
  const std::int64_t extents[] = {g.n,  g.groups, g.c_out_pg, g.h_out, g.w_out, g.c_in_pg,
                                  g.kh, g.kw,     g.h_in,     g.w_in,  g.c_in,  g.c_out};
  for (std::int64_t e : extents) {
    if (e < 0) {
      return false;
    }
  }
  // The per-batch steps are C_in and C_out, so they must describe exactly the groups' channels.
  if (g.c_in != g.groups * g.c_in_pg || g.c_out != g.groups * g.c_out_pg) {
    return false;
  }
  std::size_t whole_in = 0;
  std::size_t whole_out = 0;
  constexpr std::size_t kIntMax = static_cast<std::size_t>(std::numeric_limits<int>::max());
  return product({g.c_in_pg, g.kh, g.kw}, &s->rows) && s->rows <= kIntMax &&
         product({g.h_out, g.w_out}, &s->cols) && s->cols <= kIntMax &&
         product({g.h_in, g.w_in}, &s->plane) &&
         product({g.c_in_pg, g.h_in, g.w_in}, &s->in_group) &&
         product({g.c_in, g.h_in, g.w_in}, &s->in_batch) &&
         product({g.c_out, g.h_out, g.w_out}, &s->out_batch) &&
         product({g.n, g.c_in, g.h_in, g.w_in}, &whole_in) &&
         product({g.n, g.c_out, g.h_out, g.w_out}, &whole_out);
}

// Column buffer for one (batch, group): row r = (ic * kH + kh) * kW + kw, column q = oh * W_out + ow.
void fill_columns(const ConvGeometry& g, const ConvSizes& sizes, const float* image,
                  float* col) {
  const std::size_t p_count = sizes.cols;
  for (std::int64_t oh = 0; oh < g.h_out; ++oh) {
    for (std::int64_t ow = 0; ow < g.w_out; ++ow) {
      const std::size_t q = static_cast<std::size_t>(oh * g.w_out + ow);
      for (std::int64_t ic = 0; ic < g.c_in_pg; ++ic) {
        const float* plane = image + static_cast<std::size_t>(ic) * sizes.plane;
        for (std::int64_t kh = 0; kh < g.kh; ++kh) {
          const std::int64_t ih = oh * g.stride_h - g.pad_h + kh * g.dil_h;
          for (std::int64_t kw = 0; kw < g.kw; ++kw) {
            const std::int64_t iw = ow * g.stride_w - g.pad_w + kw * g.dil_w;
            const std::size_t r = static_cast<std::size_t>((ic * g.kh + kh) * g.kw + kw);
            const bool inside = ih >= 0 && ih < g.h_in && iw >= 0 && iw < g.w_in;
            col[r * p_count + q] =
                inside ? plane[static_cast<std::size_t>(ih * g.w_in + iw)] : 0.0f;
          }
        }
      }
    }
  }
}

// Weight row against column q: groups of four rows summed left to right, each group added to
// the running sum, then the last K mod 4 products one by one.
float dot_column(const float* w, const float* col, std::size_t k_count, std::size_t p_count,
                 std::size_t q) {
  float s = 0.0f;
  std::size_t r = 0;
  for (; r + 4 <= k_count; r += 4) {
    float group = w[r] * col[r * p_count + q];
    group = group + w[r + 1] * col[(r + 1) * p_count + q];
    group = group + w[r + 2] * col[(r + 2) * p_count + q];
    group = group + w[r + 3] * col[(r + 3) * p_count + q];
    s = s + group;
  }
  for (; r < k_count; ++r) {
    s = s + w[r] * col[r * p_count + q];
  }
  return s;
}

}  // namespace

std::int64_t group_conv2d_img2col(const float* input, const float* weight, float* output,
                                  const float* bias, int N, int groups, int C_out_per_group,
                                  int H_out, int W_out, int C_in_per_group, int kH, int kW,
                                  int stride_h, int stride_w, int pad_h, int pad_w, int dil_h,
                                  int dil_w, int H_in, int W_in, int C_in, int C_out) {
  static constexpr char kName[] = "group_conv2d_img2col";
  if (!op_check_ptr(input, kName, 4363) || !op_check_ptr(weight, kName, 4364) ||
      !op_check_ptr(output, kName, 4365)) {
    return kOpInvalidArgument;
  }
  const ConvGeometry g{N,        groups,   C_out_per_group, H_out, W_out, C_in_per_group,
                       kH,       kW,       stride_h,        stride_w, pad_h, pad_w,
                       dil_h,    dil_w,    H_in,            W_in,  C_in,  C_out};
  ConvSizes sizes{};
  if (!derive_sizes(g, &sizes)) {
    std::fprintf(stderr,
                 "img2col error: invalid channels or extents (C_in=%d, C_out=%d, groups=%d, "
                 "C_in_per_group=%d, C_out_per_group=%d)\n",
                 C_in, C_out, groups, C_in_per_group, C_out_per_group);
    return kOpShapeError;
  }
  const std::size_t k_count = sizes.rows;
  const std::size_t p_count = sizes.cols;
  std::size_t col_count = 0;
  OpScratch col;
  if (!op_size_mul(k_count, p_count, &col_count) || !col.obtain(col_count, false)) {
    std::fprintf(stderr, "img2col malloc failed! col size: %d×%d\n", static_cast<int>(k_count),
                 static_cast<int>(p_count));
    return kOpShapeError;
  }

  for (std::int64_t n = 0; n < g.n; ++n) {
    const float* image = input + static_cast<std::size_t>(n) * sizes.in_batch;
    float* out_image = output + static_cast<std::size_t>(n) * sizes.out_batch;
    for (std::int64_t grp = 0; grp < g.groups; ++grp) {
      fill_columns(g, sizes, image + static_cast<std::size_t>(grp) * sizes.in_group, col.data());
      for (std::int64_t oc = 0; oc < g.c_out_pg; ++oc) {
        const std::size_t o = static_cast<std::size_t>(grp * g.c_out_pg + oc);
        const float* w_row = weight + o * k_count;
        const float offset = bias != nullptr ? bias[o] : 0.0f;
        for (std::size_t q = 0; q < p_count; ++q) {
          out_image[o * p_count + q] = offset + dot_column(w_row, col.data(), k_count, p_count, q);
        }
      }
    }
  }
  return kOpOk;
}
