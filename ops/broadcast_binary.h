#pragma once
// Element-wise Sub and Max of two float32 tensors with broadcasting over up to four dimensions.
//
// The operands' axes pair with the output's from the last one backwards; in a pair the operand
// extent is 1 (broadcast) or the output's extent. Operand axes beyond the output's rank are read
// at coordinate 0. out may be a or b when it has that operand's extents. Failures return -1001
// before anything is written; Sub prints nothing for them, Max prints its messages on standard
// output.
#include <cstdint>

#include "ops/tensor_shape.h"

// out = a - b.
std::int64_t Sub(const float* a, const TensorShape* a_shape, const float* b,
                 const TensorShape* b_shape, float* out, const TensorShape* out_shape);

// out = the larger of a and b; a NaN operand yields the other one.
std::int64_t Max(const float* a, const TensorShape* a_shape, const float* b,
                 const TensorShape* b_shape, float* out, const TensorShape* out_shape);
