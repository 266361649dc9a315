#pragma once
// Matrix product of a tensor of 1 to 4 dimensions, read as rows, with a K x N weight matrix.
#include <cstdint>

#include "ops/tensor_shape.h"

// The input is M rows of K values (K its last extent); the weight is [K][N] row-major, either
// one-dimensional [N] (K = 1) or of 2 to 4 dimensions whose leading extents multiply to 1; the
// output holds M x N values whatever its extents. out[i][j] = sum over k from 0 of
// input[i][k] x weight[k][j], one fused multiply-add per term, then + bias[j] when both the bias
// and its shape are given. Every extent must be positive and every count fit an int32. Failures
// print on standard error and return -1001; all but the bias check come before the output is
// touched, and a bias of the wrong length leaves the unbiased product.
std::int64_t MatMul(const float* input, const TensorShape* input_shape, const float* weight,
                    const TensorShape* weight_shape, const float* bias,
                    const TensorShape* bias_shape, float* output, const TensorShape* output_shape);
