#include "ops/transpose_relu.h"

#include <cstddef>
#include <cstdio>

#include "ops/op_messages.h"
#include "ops/op_status.h"
#include "ops/permutation_check.h"

std::int64_t Transpose_Relu(const float* input, const TensorShape* shape, const std::int32_t* perm,
                            float* output) {
  static constexpr char kName[] = "Transpose_Relu";
  if (!op_check_ptr(input, kName, 4570) || !op_check_ptr(shape, kName, 4571) ||
      !op_check_ptr(perm, kName, 4572) || !op_check_ptr(output, kName, 4573)) {
    return kOpInvalidArgument;
  }
  if (input == output) {
    std::fprintf(stderr, "TransposeReluFusion error: input and output are the same address.\n");
    return kOpShapeError;
  }
  const int rank = shape->dim_num;
  if (rank < 1 || rank > kTensorMaxDims) {
    std::fprintf(stderr, "TransposeReluFusion error: invalid dim num (1~4)\n");
    return kOpShapeError;
  }
  const PermCheck check = check_permutation(perm, rank);
  if (check.fault == PermFault::kOutOfRange) {
    std::fprintf(stderr, "TransposeReluFusion error: invalid perm[%d]=%d\n", check.position,
                 check.value);
    return kOpShapeError;
  }
  if (check.fault == PermFault::kDuplicate) {
    std::fprintf(stderr, "TransposeReluFusion error: perm duplicate\n");
    return kOpShapeError;
  }
  std::size_t count = 0;
  if (!tensor_element_count(shape->dims, rank, &count)) {
    std::fprintf(stderr, kOpSizeOverflowFormat, "TransposeReluFusion");
    return kOpShapeError;
  }

  std::size_t in_stride[kTensorMaxDims];
  std::size_t out_extent[kTensorMaxDims];
  std::size_t stride = 1;
  for (int p = rank - 1; p >= 0; --p) {
    in_stride[p] = stride;
    stride *= static_cast<std::size_t>(shape->dims[p]);
  }
  for (int p = 0; p < rank; ++p) {
    out_extent[p] = static_cast<std::size_t>(shape->dims[perm[p]]);
  }
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t rest = i;
    std::size_t src = 0;
    for (int p = rank - 1; p >= 0; --p) {
      src += (rest % out_extent[p]) * in_stride[perm[p]];
      rest /= out_extent[p];
    }
    const float v = input[src];
    output[i] = v > 0.0f ? v : 0.0f;
  }
  return kOpOk;
}
