/*
 * Copies a strided box out of a row-major float tensor. The entries are first resolved into one
 * record per axis, the caller's output shape is then compared with those records, and only after
 * that does the copy run. The copy makes no bounds test of its own, so it depends on both earlier
 * steps having passed.
 */
#include "ops/slice.h"

#include <cstddef>
#include <cstdio>
#include <limits>

#include "ops/ops_messages.h"
#include "ops/ops_status.h"

namespace {

// The range read on one axis. An axis that no entry names keeps start 0, its full extent as end
// and step 1, so the copy treats both kinds alike. Start 1, end 8 and step 3 expect (8 - 1 - 1) /
// 3 + 1 = 3 positions: 1, 4 and 7.
struct SliceRecord {
  bool sliced;
  std::int64_t start;
  std::int64_t end;
  std::int64_t step;

  // Positions start, start + step, ... below end; start < end holds for a sliced axis.
  std::int64_t expected_extent() const { return (end - start - 1) / step + 1; }
};

// a + b, held at the int64 limits instead of overflowing (extents of an unchecked input may be
// anything).
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  // A sum overflows only when both operands have the same sign, so the sign of b tells which limit
  // was passed.
  if (__builtin_add_overflow(a, b, &sum)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::min()
                 : std::numeric_limits<std::int64_t>::max();
  }
  return sum;
}

// Applies the k entries to the records; prints the first failure.
bool apply_entries(const TensorShape& in, const std::int64_t* axes, const std::int64_t* starts,
                   const std::int64_t* ends, const std::int64_t* steps, std::int32_t k,
                   SliceRecord* records) {
  for (std::int32_t j = 0; j < k; ++j) {
    const std::int64_t axis = axes[j];
    if (axis < 0 || axis >= in.dim_num) {
      std::fprintf(stderr, "Error: invalid axis=%ld (input dim num=%d)\n", static_cast<long>(axis),
                   in.dim_num);
      return false;
    }
    if (steps[j] < 1) {
      std::fprintf(stderr, "Error: step=%ld must be positive (axis=%ld)\n",
                   static_cast<long>(steps[j]), static_cast<long>(axis));
      return false;
    }
    const std::int64_t len = in.dims[axis];
    std::int64_t start = starts[j];
    std::int64_t end = ends[j];
    // With len 10, a start of -3 becomes 7 and one of -20 becomes 0. A start beyond the axis is
    // not pulled back; the range test below refuses it.
    if (start < 0) {
      start = saturating_add(start, len);
      if (start < 0) start = 0;
    }
    // An end still negative after this needs no clamp: start is at least 0 by now, so the range
    // test refuses it.
    if (end < 0) {
      end = saturating_add(end, len);
    }
    if (end > len) {
      end = len;
    }
    // An empty range is an error, not an empty result, so expected_extent can count on at least
    // one position.
    if (start >= end) {
      std::fprintf(stderr, "Error: invalid slice range [%ld, %ld) (axis=%ld, len=%ld)\n",
                   static_cast<long>(start), static_cast<long>(end), static_cast<long>(axis),
                   static_cast<long>(len));
      return false;
    }
    // Bounds come from the input's extent, so when two entries name one axis the later replaces
    // the earlier instead of slicing its result.
    records[axis] = SliceRecord{true, start, end, steps[j]};
  }
  return true;
}

bool check_output_extents(const TensorShape& in, const TensorShape& out,
                          const SliceRecord* records) {
  // Capped because out.dim_num is still unchecked and may exceed the four extents of the record.
  // An extent mismatch is therefore reported ahead of a rank mismatch.
  const int axes = out.dim_num < kTensorMaxDims ? out.dim_num : kTensorMaxDims;
  for (int d = 0; d < axes; ++d) {
    const std::int64_t extent = out.dims[d];
    if (records[d].sliced) {
      if (extent != records[d].expected_extent()) {
        std::fprintf(stderr, "Error: output dim[%d] len=%ld mismatch expect=%ld\n", d,
                     static_cast<long>(extent), static_cast<long>(records[d].expected_extent()));
        return false;
      }
    } else if (extent != in.dims[d]) {
      std::fprintf(stderr, "Error: output dim[%d] len=%ld mismatch input=%ld (not sliced)\n", d,
                   static_cast<long>(extent), static_cast<long>(in.dims[d]));
      return false;
    }
  }
  // The copy walks the input's axes; an output of another rank would describe other buffers.
  if (out.dim_num != in.dim_num) {
    std::fprintf(stderr, "Error: output dim num(%d) mismatch input dim num(%d)\n", out.dim_num,
                 in.dim_num);
    return false;
  }
  return true;
}

}  // namespace

std::int64_t Slice(const float* input, const TensorShape* input_shape, const std::int64_t* axes,
                   const std::int64_t* starts, const std::int64_t* ends, const std::int64_t* steps,
                   std::int32_t k, float* output, const TensorShape* output_shape) {
  static constexpr char kName[] = "Slice";
  // The array order sets the number passed with each pointer: 2541 for input up to 2548 for
  // output_shape.
  const void* pointers[8] = {input, input_shape, axes, starts, ends, steps, output, output_shape};
  for (int p = 0; p < 8; ++p) {
    if (!op_check_ptr(pointers[p], kName, 2541 + p)) {
      return kOpInvalidArgument;
    }
  }
  const TensorShape& in = *input_shape;
  const TensorShape& out = *output_shape;
  // Passing this test also proves dim_num is at least 1, since k is.
  if (k < 1 || k > in.dim_num) {
    std::fprintf(stderr, "Error: invalid slice_dim_num=%d (input dim num=%d)\n", k, in.dim_num);
    return kOpInvalidArgument;
  }
  // One slice record per axis of the shape record, so at most four.
  if (in.dim_num > kTensorMaxDims) {
    std::fprintf(stderr, "Error: invalid input dim num=%d (at most %d)\n", in.dim_num,
                 kTensorMaxDims);
    return kOpInvalidArgument;
  }
  SliceRecord records[kTensorMaxDims] = {};
  for (int d = 0; d < in.dim_num; ++d) {
    records[d] = SliceRecord{false, 0, in.dims[d], 1};
  }
  if (!apply_entries(in, axes, starts, ends, steps, k, records) ||
      !check_output_extents(in, out, records)) {
    return kOpInvalidArgument;
  }
  std::size_t in_count = 0;
  std::size_t out_count = 0;
  if (!tensor_element_count(in.dims, in.dim_num, &in_count) ||
      !tensor_element_count(out.dims, out.dim_num, &out_count)) {
    std::fprintf(stderr, kOpSizeOverflowFormat, kName);
    return kOpInvalidArgument;
  }
  // An unsliced axis with an extent of 0 or less leaves nothing to copy, which is a success.
  if (in_count == 0 || out_count == 0) {
    return kOpOk;
  }

  const int rank = in.dim_num;
  std::size_t in_stride[kTensorMaxDims];
  std::size_t stride = 1;
  // Row-major strides: extents 2, 3, 4 give 12, 4, 1.
  for (int d = rank - 1; d >= 0; --d) {
    in_stride[d] = stride;
    stride *= static_cast<std::size_t>(in.dims[d]);
  }
  // Output coordinates as a counter, last axis first; every position they select lies before
  // the axis end, so the input offset stays inside the input.
  std::int64_t coord[kTensorMaxDims] = {0, 0, 0, 0};
  for (std::size_t j = 0; j < out_count; ++j) {
    std::size_t offset = 0;
    for (int d = 0; d < rank; ++d) {
      const std::int64_t position = records[d].start + coord[d] * records[d].step;
      offset += static_cast<std::size_t>(position) * in_stride[d];
    }
    output[j] = input[offset];
    // An axis that reaches its extent returns to 0 and carries into the one before it: with output
    // extents 2, 3, (0, 2) is followed by (1, 0).
    for (int d = rank - 1; d >= 0; --d) {
      if (++coord[d] < out.dims[d]) break;
      coord[d] = 0;
    }
  }
  return kOpOk;
}
