#pragma once
// Element-wise sum of two float32 tensors of the same rank and element count.
#include <cstdint>

#include "ops/tensor_shape.h"

// out[i] = a[i] + b[i]. The three shapes must have equal dim_num and equal element counts (the
// extents themselves are not compared), else "Error: input shape is not equal" on standard
// output and -1001. out may be a or b.
std::int64_t Add(const float* a, const TensorShape* a_shape, const float* b,
                 const TensorShape* b_shape, float* out, const TensorShape* out_shape);
