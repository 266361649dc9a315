#pragma once
// Concatenation of two NCHW tensors of 4-byte elements along H.
#include <cstdint>

#include "ops/tensor_shape.h"

// a [N, C, H_a, W] and b [N, C, H_b, W], axis 2: writes output_shape [N, C, H_a + H_b, W] and,
// for every n and c, the H_a rows of a followed by the H_b rows of b. Failures print on standard
// error and return -1007 before anything is written.
std::int64_t Concat(const void* a, const TensorShape* a_shape, const void* b,
                    const TensorShape* b_shape, std::int32_t axis, void* output,
                    TensorShape* output_shape);
