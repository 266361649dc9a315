#include "ops/add.h"

#include <cstddef>
#include <cstdio>

#include "ops/op_lanes.h"
#include "ops/ops_status.h"
#include "ops/shape_counts.h"

std::int64_t Add(const float* a, const TensorShape* a_shape, const float* b,
                 const TensorShape* b_shape, float* out, const TensorShape* out_shape) {
  static constexpr char kName[] = "Add";
  if (!op_check_ptr(a, kName, 2440) || !op_check_ptr(a_shape, kName, 2441) ||
      !op_check_ptr(b, kName, 2442) || !op_check_ptr(b_shape, kName, 2443) ||
      !op_check_ptr(out, kName, 2444) || !op_check_ptr(out_shape, kName, 2445)) {
    return kOpInvalidArgument;
  }
  std::int64_t counts[3] = {0, 0, 0};
  if (!count_shapes({a_shape, b_shape, out_shape}, kCountLimit32, kName, counts)) {
    return kOpInvalidArgument;
  }
  if (a_shape->dim_num != b_shape->dim_num || a_shape->dim_num != out_shape->dim_num ||
      counts[0] != counts[1] || counts[0] != counts[2]) {
    std::fprintf(stdout, "Error: input shape is not equal\n");
    return kOpInvalidArgument;
  }
  // All three without a valid count: nothing to add.
  const std::size_t count = counts[0] > 0 ? static_cast<std::size_t>(counts[0]) : 0;
  map_floats(count, out, [](auto x, auto y) { return x + y; }, a, b);
  return kOpOk;
}
