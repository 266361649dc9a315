#pragma once
// Operators about a tensor's shape: its extents as values, and the insertion of unit axes.
#include <cstdint>

#include "ops/tensor_shape.h"

// output[d] = dims[d] as the nearest float32 for d below dim_num; output_len must equal dim_num
// (else a message on standard output and -1001), and dim_num must be at most 4.
std::int64_t Shape(const TensorShape* shape, float* output, std::int32_t output_len);

// Validates inserting axes_count unit axes at the given output axes (each in [0, rank + count),
// negative refused, at most four axes in all) and copies the 4-byte elements unchanged; the
// caller describes the output. Failures print on standard error and return -1007.
std::int64_t Unsqueeze(const void* input, const TensorShape* input_shape, const std::int64_t* axes,
                       std::int32_t axes_count, void* output);
