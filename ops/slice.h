#pragma once
// Strided slice of a float32 tensor of 1 to 4 dimensions along the axes given.
#include <cstdint>

#include "ops/tensor_shape.h"

// Entry j slices axis axes[j] from starts[j] to ends[j] (exclusive) with steps[j] >= 1; a negative
// start or end counts from the axis end, and both are then limited to the axis. The caller fills
// output_shape (same rank; ceil((end - start) / step) on sliced axes, the input's extent
// elsewhere); it is read, never written. The output receives, in row-major order, the elements at
// start + i * step on sliced axes and every index elsewhere. Failures print on standard error and
// return -1001 before anything is written.
std::int64_t Slice(const float* input, const TensorShape* input_shape, const std::int64_t* axes,
                   const std::int64_t* starts, const std::int64_t* ends, const std::int64_t* steps,
                   std::int32_t k, float* output, const TensorShape* output_shape);
