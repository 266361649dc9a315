#pragma once
// Grouped 2-D convolution of NCHW tensors through a column buffer.
#include <cstdint>

// input [N][C_in][H_in][W_in], weight [C_out][C_in_per_group][kH][kW], optional bias [C_out]
// (NULL: none), output [N][C_out][H_out][W_out]. C_in and C_out must equal groups times the
// per-group counts; H_out and W_out are taken as given. Taps outside the input read 0.
std::int64_t group_conv2d_img2col(const float* input, const float* weight, float* output,
                                  const float* bias, int N, int groups, int C_out_per_group,
                                  int H_out, int W_out, int C_in_per_group, int kH, int kW,
                                  int stride_h, int stride_w, int pad_h, int pad_w, int dil_h,
                                  int dil_w, int H_in, int W_in, int C_in, int C_out);
