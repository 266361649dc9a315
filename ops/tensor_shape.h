#pragma once
// The operators' shape record and element counting.
#include <cstddef>
#include <cstdint>

constexpr int kTensorMaxDims = 4;

// Extents outermost first; four dimensions are NCHW. Only the first dim_num extents count.
struct TensorShape {
  std::int64_t dims[kTensorMaxDims];
  std::int32_t dim_num;
};

// Product of n extents into *count. Any extent of 0 or less gives a count of 0 (nothing to do);
// returns false when the product does not fit in size_t.
bool tensor_element_count(const std::int64_t* dims, int n, std::size_t* count);

// Stands for the count of a shape that describes no tensor.
constexpr std::int64_t kNoElementCount = -1;

// The count that shape-comparing operators use: the product of the first dim_num extents when
// dim_num is 1 to 4 and each of them is at least 1, else kNoElementCount. Returns false (and
// leaves *count alone) when the product exceeds limit, the widest count the caller can hold.
bool shape_element_count(const TensorShape& shape, std::int64_t limit, std::int64_t* count);

// Whether dim_num is 1 to 4, the ranks a TensorShape can describe.
inline bool shape_rank_valid(const TensorShape& shape) {
  return shape.dim_num >= 1 && shape.dim_num <= kTensorMaxDims;
}
