#pragma once
// Transpose of a 1- to 4-dimensional tensor fused with a rectifier (negatives, -0 and NaN give +0).
#include <cstdint>

#include "ops/tensor_shape.h"

// Output axis p has the extent of input axis perm[p]. Does not work in place.
std::int64_t Transpose_Relu(const float* input, const TensorShape* shape, const std::int32_t* perm,
                            float* output);
