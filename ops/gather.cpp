/*
 * Builds the output by copying one fixed-size table row per index, treating elements as raw 4-byte
 * units. Gather passes both shapes through check_extents, proves that the byte sizes fit, and then
 * makes a single pass over the indices. Each index is tested just before its row is copied, so the
 * indices need no separate validation pass.
 */
#include "ops/gather.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "ops/ops_messages.h"
#include "ops/ops_scratch.h"
#include "ops/ops_status.h"

namespace {

constexpr std::size_t kElementBytes = 4;

// A table or index tensor of one or two positive extents; prints the failure with its words.
bool check_extents(const TensorShape& shape, const char* role) {
  // The rank has to be settled first because it bounds the loop over dims below.
  if (shape.dim_num != 1 && shape.dim_num != 2) {
    std::fprintf(stderr, "Gather error: %s dim num must be 1 or 2 (current: %d)\n", role,
                 shape.dim_num);
    return false;
  }
  for (int d = 0; d < shape.dim_num; ++d) {
    // Zero is refused as well as negative values, so after both checks there is at least one row,
    // one element per row and one index, and no empty case is left to handle.
    if (shape.dims[d] < 1) {
      std::fprintf(stderr, "Gather error: %s dim %d is non-positive (value: %ld)\n", role, d,
                   static_cast<long>(shape.dims[d]));
      return false;
    }
  }
  return true;
}

}  // namespace

std::int64_t Gather(const void* table, const TensorShape* table_shape, const std::int64_t* indices,
                    const TensorShape* indices_shape, void* output) {
  static constexpr char kName[] = "Gather";
  if (!op_check_ptr(table, kName, 1413) || !op_check_ptr(indices, kName, 1414) ||
      !op_check_ptr(output, kName, 1415)) {
    return kOpInvalidArgument;
  }
  // The shapes are read before anything else; a missing one describes no tensor.
  if (table_shape == nullptr || indices_shape == nullptr) {
    std::fprintf(stderr, "Gather error: %s shape is NULL\n",
                 table_shape == nullptr ? "params" : "indices");
    return kOpInvalidArgument;
  }
  if (!check_extents(*table_shape, "params") || !check_extents(*indices_shape, "indices")) {
    return kOpShapeError;
  }
  const std::int64_t rows = table_shape->dims[0];
  // A one-dimensional table is handled as rows of a single element: index 3 then copies the 4
  // bytes at offset 12.
  const std::size_t row_length =
      table_shape->dim_num == 2 ? static_cast<std::size_t>(table_shape->dims[1]) : 1;
  // The table and the output must have byte sizes; the output holds index count x R elements.
  std::size_t table_count = 0;
  std::size_t table_bytes = 0;
  std::size_t index_count = 0;
  std::size_t output_count = 0;
  std::size_t output_bytes = 0;
  // The two byte totals serve only as proof that the offsets in the copy loop cannot wrap. Table
  // [10, 8] with indices [2, 3] gives table_bytes 320, index_count 6, output_count 48 and
  // output_bytes 192.
  if (!tensor_element_count(table_shape->dims, table_shape->dim_num, &table_count) ||
      !op_size_mul(table_count, kElementBytes, &table_bytes) ||
      !tensor_element_count(indices_shape->dims, indices_shape->dim_num, &index_count) ||
      !op_size_mul(index_count, row_length, &output_count) ||
      !op_size_mul(output_count, kElementBytes, &output_bytes)) {
    std::fprintf(stderr, kOpSizeOverflowFormat, kName);
    return kOpShapeError;
  }
  // This product needs no check of its own: with at least one row it is no larger than
  // table_bytes.
  const std::size_t row_bytes = row_length * kElementBytes;

  const auto* src = static_cast<const unsigned char*>(table);
  auto* dst = static_cast<unsigned char*>(output);
  for (std::size_t f = 0; f < index_count; ++f) {
    const std::int64_t index = indices[f];
    // The test is made on the signed value, before the cast below could turn a negative index into
    // a huge offset. Negative indices do not count from the end.
    if (index < 0 || index >= rows) {
      std::fprintf(stderr, kGatherIndexRangeFormat, static_cast<long>(index),
                   static_cast<long>(rows), static_cast<long>(f), static_cast<long>(index_count));
      return kOpShapeError;
    }
    // Repeated indices simply copy the same row again. The table and the output must not overlap,
    // as memcpy requires.
    std::memcpy(dst + f * row_bytes, src + static_cast<std::size_t>(index) * row_bytes, row_bytes);
  }
  return kOpOk;
}
