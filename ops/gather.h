#pragma once
// Row gather: copies the rows of a table selected by int64 indices.
#include <cstdint>

#include "ops/tensor_shape.h"

// table [rows] or [rows, R] of 4-byte elements (R = 1 for one dimension); indices of one or two
// dimensions, taken in row-major order. Output row f (R elements) is table row indices[f]. Shape
// failures print on standard error and return -1007 before anything is written; an index outside
// [0, rows) stops the copy there (earlier rows stay written) with -1007.
std::int64_t Gather(const void* table, const TensorShape* table_shape, const std::int64_t* indices,
                    const TensorShape* indices_shape, void* output);
