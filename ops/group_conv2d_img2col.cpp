#include "ops/group_conv2d_img2col.h"

#include <cstddef>
#include <cstdio>

#include "ops/conv2d_geometry.h"
#include "ops/op_lanes.h"
#include "ops/ops_scratch.h"
#include "ops/ops_status.h"

namespace {

// Column buffer for one (batch, group): row r = (ic * kH + kh) * kW + kw, column q = oh * W_out + ow.
void fill_columns(const Conv2dGeometry& g, const Conv2dSizes& sizes, const float* image,
                  float* col) {
  const std::size_t p_count = sizes.positions;
  for (std::int64_t oh = 0; oh < g.h_out; ++oh) {
    for (std::int64_t ow = 0; ow < g.w_out; ++ow) {
      const std::size_t q = static_cast<std::size_t>(oh * g.w_out + ow);
      for (std::int64_t ic = 0; ic < g.c_in_pg; ++ic) {
        const float* plane = image + static_cast<std::size_t>(ic) * sizes.plane;
        for (std::int64_t kh = 0; kh < g.kh; ++kh) {
          const std::int64_t ih = oh * g.stride_h - g.pad_h + kh * g.dil_h;
          for (std::int64_t kw = 0; kw < g.kw; ++kw) {
            const std::int64_t iw = ow * g.stride_w - g.pad_w + kw * g.dil_w;
            // The row order matches the weight layout, so r indexes a weight row directly. With a
            // 3 x 3 kernel, ic 1, kh 2 and kw 0 give r = 15; with P = 4 and q = 2 the value lands
            // at 62.
            const std::size_t r = static_cast<std::size_t>((ic * g.kh + kh) * g.kw + kw);
            const bool inside = ih >= 0 && ih < g.h_in && iw >= 0 && iw < g.w_in;
            // Outside taps are stored as 0 rather than left alone, because the buffer can still
            // hold the previous group's values.
            col[r * p_count + q] =
                inside ? plane[static_cast<std::size_t>(ih * g.w_in + iw)] : 0.0f;
          }
        }
      }
    }
  }
}

// The products of rows 0 .. K - 1 for one output, or for several side by side in lanes: groups
// of four rows summed left to right, each group added to the running sum, then the last K mod 4
// products one by one. group(r, p) fills p[0 .. 3] with the products of rows r .. r + 3;
// product(r) gives the product of row r.
template <typename L, typename Group, typename Product>
L grouped_sum(std::size_t k_count, Group group, Product product) {
  L s = L{};
  std::size_t r = 0;
  for (; r + 4 <= k_count; r += 4) {
    L p[4];
    group(r, p);
    L sum = p[0];
    sum = sum + p[1];
    sum = sum + p[2];
    sum = sum + p[3];
    s = s + sum;
  }
  for (; r < k_count; ++r) {
    s = s + product(r);
  }
  return s;
}

// Column q's values of rows r .. r + 3.
OpLanes<4> column_rows(const float* col, std::size_t p_count, std::size_t r, std::size_t q) {
  return p_count == 1 ? load_lanes<4>(col + r) : load_strided<4>(col + r * p_count + q, p_count);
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
  const Conv2dGeometry g{
      N,        groups, C_out_per_group, H_out, W_out, C_in_per_group, kH,   kW,   stride_h,
      stride_w, pad_h,  pad_w,           dil_h, dil_w, H_in,           W_in, C_in, C_out};
  Conv2dSizes sizes{};
  if (!conv2d_checked_sizes("img2col", g, &sizes)) {
    return kOpShapeError;
  }
  const std::size_t k_count = sizes.taps;
  const std::size_t p_count = sizes.positions;
  std::size_t col_count = 0;
  OpScratch col;
  if (!op_size_mul(k_count, p_count, &col_count) || !col.obtain(col_count, false)) {
    std::fprintf(stderr, "img2col malloc failed! col size: %d×%d\n", static_cast<int>(k_count),
                 static_cast<int>(p_count));
    return kOpShapeError;
  }

  const OpPath path = op_path();
  for (std::int64_t n = 0; n < g.n; ++n) {
    const float* image = input + static_cast<std::size_t>(n) * sizes.in_batch;
    float* out_image = output + static_cast<std::size_t>(n) * sizes.out_batch;
    for (std::int64_t grp = 0; grp < g.groups; ++grp) {
      fill_columns(g, sizes, image + static_cast<std::size_t>(grp) * sizes.in_group, col.data());
      // Lanes over the group's output channels, which share the column buffer. Four rows of
      // four channels' weights are read as four vectors and their products turned into one
      // vector per row.
      const float* c = col.data();
      four_at_a_time(static_cast<std::size_t>(g.c_out_pg), [&](std::size_t oc, auto width) {
        constexpr int kLanes = decltype(width)::value;
        using L = OpLanes<kLanes>;
        const std::size_t o = static_cast<std::size_t>(grp * g.c_out_pg) + oc;
        const float* w_rows = weight + o * k_count;
        const L offset = bias != nullptr ? load_lanes<kLanes>(bias + o) : L{};
        for (std::size_t q = 0; q < p_count; ++q) {
          const auto product = [&](std::size_t r) {
            return load_strided<kLanes>(w_rows + r, k_count) *
                   splat_lanes<kLanes>(c[r * p_count + q]);
          };
          const auto group = [&](std::size_t r, L* p) {
            if constexpr (kLanes == 1) {
              for (int k = 0; k < 4; ++k) p[k] = product(r + k);
            } else {
              const OpLanes<4> x = column_rows(c, p_count, r, q);
              OpLanes<4> channel[4];
              for (int l = 0; l < 4; ++l) channel[l] = load_lanes<4>(w_rows + l * k_count + r) * x;
              zelkor::TransposeLanes(channel);  // p[k] holds row r + k's products, lane l channel l
              for (int k = 0; k < 4; ++k) p[k] = channel[k];
            }
          };
          store_strided<kLanes>(out_image + o * p_count + q, p_count,
                                offset + grouped_sum<L>(k_count, group, product));
        }
      }, path);
    }
  }
  return kOpOk;
}
