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
