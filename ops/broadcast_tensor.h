#pragma once
// Expansion of an NCHW tensor of 4-byte elements to a larger NCHW shape by repetition.
#include <cstdint>

#include "ops/tensor_shape.h"

// output[n][c][h][w] = input[n mod N_in][c mod C_in][h mod H_in][w mod W_in]: an input extent of
// 1 repeats its value, an equal extent copies the axis, any other positive extent repeats the
// input cyclically. Both shapes must be four-dimensional and the input extents positive; failures
// print on standard error and return -1007 before anything is written.
std::int64_t BroadcastTensor(const void* input, const TensorShape* input_shape,
                             const TensorShape* output_shape, void* output);
