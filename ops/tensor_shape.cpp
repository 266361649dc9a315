/*
 * Multiplies extents under an overflow check, giving 0 for an empty tensor in one form and -1 for
 * an invalid shape in the other.
 */
#include "ops/tensor_shape.h"

#include "ops/ops_scratch.h"

bool tensor_element_count(const std::int64_t* dims, int n, std::size_t* count) {
  std::size_t total = 1;
  // A separate first pass, so that a zero extent wins over an overflow among the others.
  for (int i = 0; i < n; ++i) {
    if (dims[i] <= 0) {
      *count = 0;
      return true;
    }
  }
  for (int i = 0; i < n; ++i) {
    if (!op_size_mul(total, static_cast<std::uint64_t>(dims[i]), &total)) {
      return false;
    }
  }
  *count = total;
  return true;
}

bool shape_element_count(const TensorShape& shape, std::int64_t limit, std::int64_t* count) {
  if (!shape_rank_valid(shape)) {
    *count = kNoElementCount;
    return true;
  }
  for (int i = 0; i < shape.dim_num; ++i) {
    if (shape.dims[i] < 1) {
      *count = kNoElementCount;
      return true;
    }
  }
  std::int64_t total = 1;
  for (int i = 0; i < shape.dim_num; ++i) {
    // Dividing avoids overflow: limit 100 and total 30 admit an extent of 3, not 4.
    if (shape.dims[i] > limit / total) {
      return false;
    }
    total *= shape.dims[i];
  }
  *count = total;
  return true;
}
