#pragma once
// Element-wise product of two float32 tensors in one of three operand layouts.
#include <cstdint>

#include "ops/tensor_shape.h"

// - b holds one element: out[i] = a[i] * b[0] over every element of a;
// - a [N, M] with b [N, M, K]: out[n][m][k] = b[n][m][k] * a[n][m];
// - equal ranks and element counts: out[i] = a[i] * b[i] (extents not compared).
// out may be a or b when it has that operand's extents. Shape failures print a "Mul error: "
// line on standard error and return -1007 before anything is written.
std::int64_t Mul(const float* a, const TensorShape* a_shape, const float* b,
                 const TensorShape* b_shape, float* out);
