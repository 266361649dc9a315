#pragma once
// Grouped 2-D convolution of NCHW float32 tensors, computed directly, tap by tap.
#include <cstdint>

// input [N][C_in][H_in][W_in], weight [C_out][C_in_per_group][kH][kW], optional bias [C_out]
// (NULL: none), output [N][C_out][H_out][W_out]; group g owns input channels g * C_in_per_group
// onwards and output channels g * C_out_per_group onwards. Each output is bias + the sum over the
// group's input channels, kernel rows and kernel columns (in that nesting) of input x weight,
// one fused multiply-add per tap; taps outside the input are skipped. H_out and W_out are taken
// as given; C_in and C_out must equal groups times the per-group counts. Nothing is written when
// N, groups, C_out_per_group, H_out or W_out is 0 or less.
std::int64_t group_conv2d(const float* input, const float* weight, float* output, const float* bias,
                          int N, int groups, int C_out_per_group, int H_out, int W_out,
                          int C_in_per_group, int kH, int kW, int stride_h, int stride_w, int pad_h,
                          int pad_w, int dil_h, int dil_w, int H_in, int W_in, int C_in, int C_out);

// The arguments of group_conv2d as one record, in its order.
struct GroupConv2dParams {
  const float* input;
  const float* weight;
  float* output;
  const float* bias;
  std::int32_t N, groups, C_out_per_group, H_out, W_out, C_in_per_group, kH, kW;
  std::int32_t stride_h, stride_w, pad_h, pad_w, dil_h, dil_w, H_in, W_in, C_in, C_out;
};

// group_conv2d over the record's values; returns its status.
std::int64_t group_conv2d_with_params(const GroupConv2dParams* params);
