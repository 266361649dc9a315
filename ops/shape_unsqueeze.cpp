/*
 * Gives out a shape's extents as float values, and copies a tensor's elements for the insertion of
 * unit axes. Both functions finish their checks before the first write, and neither writes an
 * output shape record. Unit axes leave every element's row-major position unchanged, so the second
 * needs only a flat copy once rank and axes have passed.
 */
#include "ops/shape_unsqueeze.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "ops/ops_messages.h"
#include "ops/ops_scratch.h"
#include "ops/ops_status.h"

std::int64_t Shape(const TensorShape* shape, float* output, std::int32_t output_len) {
  static constexpr char kName[] = "Shape";
  if (!op_check_ptr(shape, kName, 2715) || !op_check_ptr(output, kName, 2716)) {
    return kOpInvalidArgument;
  }
  // Makes the loop's bound equal to the output's length. A dim_num of 0 or less with an equal
  // output_len writes nothing and succeeds.
  if (output_len != shape->dim_num) {
    std::fprintf(stdout, "Error: %s:%d, output len(%d) not match input dim num(%d)\n", kName, 2722,
                 output_len, shape->dim_num);
    return kOpInvalidArgument;
  }
  // A record holds four extents; a larger dim_num names extents that are not there.
  if (shape->dim_num > kTensorMaxDims) {
    std::fprintf(stdout, "Error: %s: input dim num(%d) exceeds max(%d)\n", kName, shape->dim_num,
                 kTensorMaxDims);
    return kOpInvalidArgument;
  }
  for (int d = 0; d < shape->dim_num; ++d) {
    output[d] = static_cast<float>(shape->dims[d]);
  }
  return kOpOk;
}

std::int64_t Unsqueeze(const void* input, const TensorShape* input_shape, const std::int64_t* axes,
                       std::int32_t axes_count, void* output) {
  static constexpr char kName[] = "Unsqueeze";
  if (!op_check_ptr(input, kName, 2754) || !op_check_ptr(axes, kName, 2755) ||
      !op_check_ptr(output, kName, 2756)) {
    return kOpInvalidArgument;
  }
  if (input_shape == nullptr) {
    std::fprintf(stderr, "Unsqueeze error: input shape is NULL\n");
    return kOpInvalidArgument;
  }
  // A negative count would let a rank above four pass the limit below.
  if (axes_count < 0) {
    std::fprintf(stderr, "Unsqueeze error: invalid axes count %d\n", axes_count);
    return kOpShapeError;
  }
  // Summed in 64 bits, as two int32 values could overflow an int. A rank of 2 with 2 axes gives 4
  // and passes; 3 axes give 5 and fail.
  const std::int64_t out_rank = static_cast<std::int64_t>(axes_count) + input_shape->dim_num;
  if (out_rank > kTensorMaxDims) {
    std::fprintf(stderr, "Unsqueeze error: output dim num(%d) exceed max(4)\n",
                 static_cast<int>(out_rank));
    return kOpShapeError;
  }
  // Axes are positions in the output: rank 2 plus one axis gives out_rank 3, so axis 2 (append at
  // the end) is valid and 3 is not.
  for (std::int32_t i = 0; i < axes_count; ++i) {
    if (axes[i] < 0 || axes[i] >= out_rank) {
      std::fprintf(stderr, "Unsqueeze error: axis %ld out of range [0, %d)\n",
                   static_cast<long>(axes[i]), static_cast<int>(out_rank));
      return kOpShapeError;
    }
  }
  // One element for a rank of 0 or less; none when an extent is 0 or less.
  const int rank = input_shape->dim_num > 0 ? input_shape->dim_num : 0;
  std::size_t count = 0;
  std::size_t bytes = 0;
  if (!tensor_element_count(input_shape->dims, rank, &count) ||
      !op_size_mul(count, sizeof(float), &bytes)) {
    std::fprintf(stderr, kOpSizeOverflowFormat, kName);
    return kOpShapeError;
  }
  // memmove permits output to overlap input or be the same buffer.
  if (bytes != 0) {
    std::memmove(output, input, bytes);
  }
  return kOpOk;
}
