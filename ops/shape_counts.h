#pragma once
// Element counts of an operator's shapes, with the size-overflow report.
#include <cstdint>
#include <initializer_list>
#include <limits>

#include "ops/tensor_shape.h"

// The widest counts the operators hold: 64 bits, or 32 for those that keep them in an int.
constexpr std::int64_t kCountLimit64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kCountLimit32 = std::numeric_limits<std::int32_t>::max();

// counts[i] = shape_element_count of the i-th shape. A count above limit prints the
// size-overflow line for op_prefix on standard error and returns false: such a tensor is refused
// rather than counted wrongly.
bool count_shapes(std::initializer_list<const TensorShape*> shapes, std::int64_t limit,
                  const char* op_prefix, std::int64_t* counts);
