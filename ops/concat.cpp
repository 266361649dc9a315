/*
 * Joins two 4-D tensors of 4-byte elements along dimension 2 by copying whole rows as raw bytes,
 * so the element type does not matter. Concat checks pointers, shapes and sizes first, stores the
 * output shape, and then calls copy_operand once per input. The two calls fill disjoint row ranges
 * of each output plane. The copy loops use plain arithmetic because the sizes behind their offsets
 * have already passed overflow checks.
 */
#include "ops/concat.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "ops/ops_messages.h"
#include "ops/ops_scratch.h"
#include "ops/ops_status.h"

namespace {

constexpr std::size_t kElementBytes = 4;

// Copies the H rows of one operand for every (n, c) to output rows first_row onwards.
void copy_operand(const unsigned char* src, std::size_t planes, std::size_t rows,
                  std::size_t row_bytes, std::size_t out_rows, std::size_t first_row,
                  unsigned char* dst) {
  for (std::size_t p = 0; p < planes; ++p) {
    for (std::size_t h = 0; h < rows; ++h) {
      // Source planes are packed rows high, output planes out_rows high. With H_a = 2 and H_b = 3,
      // row 0 of b in plane 1 is read from source row 3 and lands on output row 1 * 5 + 2 + 0 = 7.
      std::memcpy(dst + (p * out_rows + first_row + h) * row_bytes,
                  src + (p * rows + h) * row_bytes, row_bytes);
    }
  }
}

}  // namespace

std::int64_t Concat(const void* a, const TensorShape* a_shape, const void* b,
                    const TensorShape* b_shape, std::int32_t axis, void* output,
                    TensorShape* output_shape) {
  static constexpr char kName[] = "Concat";
  if (!op_check_ptr(a, kName, 2859) || !op_check_ptr(b, kName, 2860) ||
      !op_check_ptr(output, kName, 2861) || !op_check_ptr(output_shape, kName, 2862)) {
    return kOpInvalidArgument;
  }
  if (a_shape == nullptr || b_shape == nullptr) {
    std::fprintf(stderr, "Concat error: %s shape is NULL\n", a_shape == nullptr ? "a" : "b");
    return kOpInvalidArgument;
  }
  // These refer to the caller's shapes and are read again after output_shape is written, so
  // output_shape has to be a separate object.
  const TensorShape& sa = *a_shape;
  const TensorShape& sb = *b_shape;
  // The axis is compared literally, so -2 is refused although it would count back to the same
  // dimension.
  if (sa.dim_num != 4 || sb.dim_num != 4 || axis != 2) {
    std::fprintf(stderr, "Concat error: only support 4D NCHW, axis=2 (H)\n");
    return kOpShapeError;
  }
  if (sa.dims[0] != sb.dims[0] || sa.dims[1] != sb.dims[1] || sa.dims[3] != sb.dims[3]) {
    std::fprintf(stderr, "Concat error: N/C/W must be same (N=%ld/%ld, C=%ld/%ld, W=%ld/%ld)\n",
                 static_cast<long>(sa.dims[0]), static_cast<long>(sb.dims[0]),
                 static_cast<long>(sa.dims[1]), static_cast<long>(sb.dims[1]),
                 static_cast<long>(sa.dims[3]), static_cast<long>(sb.dims[3]));
    return kOpShapeError;
  }
  // A negative extent would place rows outside the output.
  for (int d = 0; d < 4; ++d) {
    if (sa.dims[d] < 0 || sb.dims[d] < 0) {
      std::fprintf(stderr, "Concat error: negative extent (a dim[%d]=%ld, b dim[%d]=%ld)\n", d,
                   static_cast<long>(sa.dims[d]), d, static_cast<long>(sb.dims[d]));
      return kOpShapeError;
    }
  }
  std::int64_t out_h = 0;
  std::size_t planes = 0;
  std::size_t row_bytes = 0;
  std::size_t out_count = 0;
  std::size_t out_bytes = 0;
  // Each step relies on the ones before it, and the chain stops at the first failure, so out_h is
  // used only once the sum is known to fit. Shapes [2, 3, 4, 5] and [2, 3, 1, 5] give out_h 5,
  // planes 6, row_bytes 20, out_count 30 and out_bytes 600.
  if (__builtin_add_overflow(sa.dims[2], sb.dims[2], &out_h) ||
      !tensor_element_count(sa.dims, 2, &planes) ||
      !op_size_mul(static_cast<std::size_t>(sa.dims[3]), kElementBytes, &row_bytes) ||
      !op_size_mul(planes, static_cast<std::uint64_t>(out_h), &out_count) ||
      !op_size_mul(out_count, row_bytes, &out_bytes)) {
    std::fprintf(stderr, kOpSizeOverflowFormat, kName);
    return kOpShapeError;
  }
  *output_shape = TensorShape{{sa.dims[0], sa.dims[1], out_h, sa.dims[3]}, 4};
  // An empty result is a success that still reports its shape. If just one operand has no rows,
  // the code goes on and that operand's copy does nothing.
  if (out_bytes == 0) {
    return kOpOk;
  }
  auto* dst = static_cast<unsigned char*>(output);
  copy_operand(static_cast<const unsigned char*>(a), planes, static_cast<std::size_t>(sa.dims[2]),
               row_bytes, static_cast<std::size_t>(out_h), 0, dst);
  copy_operand(static_cast<const unsigned char*>(b), planes, static_cast<std::size_t>(sb.dims[2]),
               row_bytes, static_cast<std::size_t>(out_h), static_cast<std::size_t>(sa.dims[2]),
               dst);
  return kOpOk;
}
