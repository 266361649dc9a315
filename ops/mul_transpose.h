#pragma once
// Masked multiply fused with a transpose: t[i][j][k] = a[i][j] * b[i][j][k] for a [N, M] and
// b [N, M, K]; output axis p is axis perm_out[p] of t.
#include <cstdint>

#include "ops/tensor_shape.h"

std::int64_t Mul_Transpose(const float* a, const TensorShape* a_shape, const float* b,
                           const TensorShape* b_shape, const std::int32_t* perm_out, float* out);

// Same result; the k loop runs four values at a time.
std::int64_t Mul_Transpose_unfold(const float* a, const TensorShape* a_shape, const float* b,
                                  const TensorShape* b_shape, const std::int32_t* perm_out,
                                  float* out);
