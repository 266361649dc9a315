#include "ops/mul.h"

#include <cstddef>
#include <cstdio>

#include "ops/op_lanes.h"
#include "ops/ops_messages.h"
#include "ops/ops_status.h"
#include "ops/shape_counts.h"

namespace {

void scale_by_one(OpPath path, const float* a, float b0, std::size_t count, float* out) {
  map_floats_on(path, count, out, [b0](auto x) { return x * b0; }, a);
}

void multiply_same(const float* a, const float* b, std::size_t count, float* out) {
  map_floats(count, out, [](auto x, auto y) { return x * y; }, a, b);
}

// Each a[n][m] multiplies the K consecutive values of b[n][m].
void scale_rows(const float* a, const float* b, std::size_t rows, std::size_t k_count, float* out) {
  const OpPath path = op_path();
  for (std::size_t r = 0; r < rows; ++r) {
    scale_by_one(path, b + r * k_count, a[r], k_count, out + r * k_count);
  }
}

std::int64_t mul_rows_layout(const float* a, const TensorShape& a_shape, const float* b,
                             const TensorShape& b_shape, float* out) {
  const std::int64_t n = a_shape.dims[0];
  const std::int64_t m = a_shape.dims[1];
  const std::int64_t k = b_shape.dims[2];
  if (b_shape.dims[0] != n || b_shape.dims[1] != m) {
    std::fprintf(stderr, "Mul error: broadcast fail (a=[%ld,%ld], b=[%ld,%ld,%ld])\n",
                 static_cast<long>(n), static_cast<long>(m), static_cast<long>(b_shape.dims[0]),
                 static_cast<long>(b_shape.dims[1]), static_cast<long>(k));
    return kOpShapeError;
  }
  std::size_t count = 0;
  if (!tensor_element_count(b_shape.dims, 3, &count)) {
    std::fprintf(stderr, kOpSizeOverflowFormat, "Mul");
    return kOpShapeError;
  }
  // A count of 0 also covers an extent below 0. With n = -1 and m = 2 the cast of n * m would give
  // a huge size_t, so the loop must not be entered.
  if (count != 0) {
    scale_rows(a, b, static_cast<std::size_t>(n * m), static_cast<std::size_t>(k), out);
  }
  return kOpOk;
}

}  // namespace

std::int64_t Mul(const float* a, const TensorShape* a_shape, const float* b,
                 const TensorShape* b_shape, float* out) {
  static constexpr char kName[] = "Mul";
  if (!op_check_ptr(a, kName, 1812) || !op_check_ptr(a_shape, kName, 1813) ||
      !op_check_ptr(b, kName, 1814) || !op_check_ptr(b_shape, kName, 1815) ||
      !op_check_ptr(out, kName, 1816)) {
    return kOpInvalidArgument;
  }
  std::int64_t b_count = 0;
  if (!count_shapes({b_shape}, kCountLimit64, kName, &b_count)) {
    return kOpShapeError;
  }
  std::int64_t a_count = 0;
  if (b_count == 1) {
    if (!count_shapes({a_shape}, kCountLimit64, kName, &a_count)) {
      return kOpShapeError;
    }
    if (a_count == kNoElementCount) {
      std::fprintf(stderr, "Mul error: invalid elem count of shape_a: %ld\n",
                   static_cast<long>(a_count));
      return kOpShapeError;
    }
    scale_by_one(op_path(), a, b[0], static_cast<std::size_t>(a_count), out);
    return kOpOk;
  }
  if (a_shape->dim_num != b_shape->dim_num) {
    if (a_shape->dim_num == 2 && b_shape->dim_num == 3) {
      return mul_rows_layout(a, *a_shape, b, *b_shape, out);
    }
    std::fprintf(stderr, "Mul error: unsupported broadcast (a_dim=%d, b_dim=%d, b_elem=%ld)\n",
                 a_shape->dim_num, b_shape->dim_num, static_cast<long>(b_count));
    return kOpShapeError;
  }
  if (!count_shapes({a_shape}, kCountLimit64, kName, &a_count)) {
    return kOpShapeError;
  }
  if (a_count == kNoElementCount || a_count != b_count) {
    std::fprintf(stderr, "Mul error: same shape but elem count mismatch: %ld!=%ld\n",
                 static_cast<long>(a_count), static_cast<long>(b_count));
    return kOpShapeError;
  }
  multiply_same(a, b, static_cast<std::size_t>(a_count), out);
  return kOpOk;
}
