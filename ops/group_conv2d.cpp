/*
 * Computes a grouped 2-D convolution directly, one output value at a time. group_conv2d checks its
 * pointers, returns early when there is no output, obtains the checked sizes, and then walks
 * batch, group, output channel and position, calling output_sum for each value. Padding is never
 * stored: a tap that falls outside the input is skipped, which counts it as zero.
 * group_conv2d_with_params unpacks a struct into the same call.
 */
#include "ops/group_conv2d.h"

#include <cmath>
#include <cstddef>
#include <cstdio>

#include "ops/conv2d_geometry.h"
#include "ops/ops_status.h"

namespace {

// Kernel columns whose input column ow * stride_w - pad_w + kw lies in [0, W_in), for dilation 1:
// they are consecutive, so the taps of a kernel row are one contiguous run.
struct TapRange {
  std::int64_t first;
  std::int64_t end;
};

// iw0 is the input column under kernel column 0 and may be negative. With kw = 3 and w_in = 5, iw0
// = -1 gives taps 1 to 2, and iw0 = 3 gives taps 0 to 1.
TapRange unit_dilation_taps(std::int64_t iw0, std::int64_t kw, std::int64_t w_in) {
  const std::int64_t first = iw0 < 0 ? -iw0 : 0;
  const std::int64_t end = w_in - iw0 < kw ? w_in - iw0 : kw;
  // When the kernel misses the input entirely, end can fall below first; the clamp turns that into
  // an empty range. For iw0 = -4, kw = 3, w_in = 5 the result is {4, 4}.
  return {first, end > first ? end : first};
}

// The sum of one output value, in the order input channel, kernel row, kernel column.
float output_sum(const Conv2dGeometry& g, const Conv2dSizes& sizes, const float* group_input,
                 const float* filter, std::int64_t oh, std::int64_t ow) {
  float s = 0.0f;
  const std::int64_t iw0 = ow * g.stride_w - g.pad_w;
  for (std::int64_t ic = 0; ic < g.c_in_pg; ++ic) {
    const float* plane = group_input + static_cast<std::size_t>(ic) * sizes.plane;
    const float* channel_filter = filter + static_cast<std::size_t>(ic * g.kh * g.kw);
    for (std::int64_t kh = 0; kh < g.kh; ++kh) {
      const std::int64_t ih = oh * g.stride_h - g.pad_h + kh * g.dil_h;
      // The whole kernel row lies in the padding, so none of its taps can contribute.
      if (ih < 0 || ih >= g.h_in) {
        continue;
      }
      const float* in_row = plane + static_cast<std::size_t>(ih * g.w_in);
      const float* w_row = channel_filter + static_cast<std::size_t>(kh * g.kw);
      // Both branches visit the same kind of in-range taps in increasing kw; dilation 1 merely
      // moves the bounds test out of the inner loop.
      if (g.dil_w == 1) {
        const TapRange taps = unit_dilation_taps(iw0, g.kw, g.w_in);
        for (std::int64_t kw = taps.first; kw < taps.end; ++kw) {
          // Each step rounds once, so the result depends on the order of the taps. Reordering the
          // loops or splitting the sum can change the low bits.
          s = std::fmaf(in_row[iw0 + kw], w_row[kw], s);
        }
      } else {
        for (std::int64_t kw = 0; kw < g.kw; ++kw) {
          const std::int64_t iw = iw0 + kw * g.dil_w;
          if (iw >= 0 && iw < g.w_in) {
            s = std::fmaf(in_row[iw], w_row[kw], s);
          }
        }
      }
    }
  }
  return s;
}

}  // namespace

std::int64_t group_conv2d(const float* input, const float* weight, float* output, const float* bias,
                          int N, int groups, int C_out_per_group, int H_out, int W_out,
                          int C_in_per_group, int kH, int kW, int stride_h, int stride_w, int pad_h,
                          int pad_w, int dil_h, int dil_w, int H_in, int W_in, int C_in,
                          int C_out) {
  static constexpr char kName[] = "group_conv2d";
  if (!op_check_ptr(input, kName, 2007) || !op_check_ptr(weight, kName, 2008) ||
      !op_check_ptr(output, kName, 2009)) {
    return kOpInvalidArgument;
  }
  // This comes after the pointer checks and before the size checks: a NULL pointer fails even for
  // an empty output, while an empty output succeeds without the remaining extents being examined.
  if (N <= 0 || groups <= 0 || C_out_per_group <= 0 || H_out <= 0 || W_out <= 0) {
    return kOpOk;
  }
  // The initializer is positional and all eighteen fields share one type, so a swapped pair would
  // still compile. Keep this order equal to the field order of Conv2dGeometry.
  const Conv2dGeometry g{
      N,        groups, C_out_per_group, H_out, W_out, C_in_per_group, kH,   kW,   stride_h,
      stride_w, pad_h,  pad_w,           dil_h, dil_w, H_in,           W_in, C_in, C_out};
  Conv2dSizes sizes{};
  if (!conv2d_checked_sizes(kName, g, &sizes)) {
    return kOpShapeError;
  }
  const std::size_t filter_size = sizes.taps;
  for (std::int64_t n = 0; n < g.n; ++n) {
    const float* image = input + static_cast<std::size_t>(n) * sizes.in_batch;
    float* out_image = output + static_cast<std::size_t>(n) * sizes.out_batch;
    for (std::int64_t grp = 0; grp < g.groups; ++grp) {
      const float* group_input = image + static_cast<std::size_t>(grp) * sizes.in_group;
      for (std::int64_t oc = 0; oc < g.c_out_pg; ++oc) {
        // Output channel counted across groups; it selects the filter, the bias value and the
        // output plane alike. With 3 channels per group, grp 1 and oc 2 give 5.
        const std::size_t co = static_cast<std::size_t>(grp * g.c_out_pg + oc);
        const float* filter = weight + co * filter_size;
        float* out_plane = out_image + co * sizes.positions;
        for (std::int64_t oh = 0; oh < g.h_out; ++oh) {
          for (std::int64_t ow = 0; ow < g.w_out; ++ow) {
            const float s = output_sum(g, sizes, group_input, filter, oh, ow);
            // The bias is added after the sum is complete, with its own rounding; starting the sum
            // from it could give different low bits.
            out_plane[oh * g.w_out + ow] = bias != nullptr ? bias[co] + s : s;
          }
        }
      }
    }
  }
  return kOpOk;
}

// Only the struct pointer is checked here; the pointers and extents inside it are checked by
// group_conv2d, whose status is returned unchanged.
std::int64_t group_conv2d_with_params(const GroupConv2dParams* params) {
  if (params == nullptr) {
    std::fprintf(stderr, "group_conv2d_with_params error: params is NULL\n");
    return kOpInvalidArgument;
  }
  const GroupConv2dParams& p = *params;
  return group_conv2d(p.input, p.weight, p.output, p.bias, p.N, p.groups, p.C_out_per_group,
                      p.H_out, p.W_out, p.C_in_per_group, p.kH, p.kW, p.stride_h, p.stride_w,
                      p.pad_h, p.pad_w, p.dil_h, p.dil_w, p.H_in, p.W_in, p.C_in, p.C_out);
}
