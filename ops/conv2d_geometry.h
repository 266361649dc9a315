#pragma once
// Extents of a grouped 2-D convolution over NCHW tensors, as both convolution operators take
// them, and the buffer sizes derived from them.
#include <cstddef>
#include <cstdint>

// The eighteen extent arguments, in argument order, widened so that index arithmetic cannot
// overflow.
struct Conv2dGeometry {
  std::int64_t n, groups, c_out_pg, h_out, w_out, c_in_pg, kh, kw;
  std::int64_t stride_h, stride_w, pad_h, pad_w, dil_h, dil_w, h_in, w_in, c_in, c_out;
};

// Sizes derived from the extents, each known to fit before it is used for indexing.
struct Conv2dSizes {
  std::size_t taps;       // K = C_in_per_group * kH * kW, one weight row
  std::size_t positions;  // P = H_out * W_out
  std::size_t plane;      // H_in * W_in
  std::size_t in_group;   // C_in_per_group * H_in * W_in
  std::size_t in_batch;   // C_in * H_in * W_in
  std::size_t out_batch;  // C_out * P
};

// False when an extent is negative, C_in or C_out does not equal groups times its per-group
// count (they are the per-batch steps, so they must describe exactly the groups' channels), K or
// P does not fit an int, or the size of the input, the weight or the output does not fit size_t.
bool conv2d_sizes(const Conv2dGeometry& g, Conv2dSizes* sizes);

// conv2d_sizes, printing its refusal on standard error with prefix naming the operator.
bool conv2d_checked_sizes(const char* prefix, const Conv2dGeometry& g, Conv2dSizes* sizes);
