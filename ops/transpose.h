#pragma once
// Axis permutation of a float32 tensor of 1 to 4 dimensions.
#include <cstdint>

#include "ops/tensor_shape.h"

// Output axis p has the extent of input axis perm[p]; the output shape is not written. Does not
// work in place.
std::int64_t Transpose(const float* input, const TensorShape* shape, const std::int32_t* perm,
                       float* output);
