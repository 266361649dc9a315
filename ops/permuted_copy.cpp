/*
 * Checks a transpose request and turns it into strides and extents for the index walk. The checks
 * run from pointers to rank to permutation to size, each relying on the ones before it, and the
 * first failure ends the call with its message.
 */
#include "ops/permuted_copy.h"

#include <cstdio>

#include "ops/ops_messages.h"
#include "ops/ops_status.h"
#include "ops/permutation_check.h"

std::int64_t plan_permuted_copy(const PermutedCopyTexts& texts, const float* input,
                                const TensorShape* shape, const std::int32_t* perm,
                                const float* output, PermutedCopyPlan* plan) {
  if (!op_check_ptr(input, texts.name, texts.checks[0]) ||
      !op_check_ptr(shape, texts.name, texts.checks[1]) ||
      !op_check_ptr(perm, texts.name, texts.checks[2]) ||
      !op_check_ptr(output, texts.name, texts.checks[3])) {
    return kOpInvalidArgument;
  }
  if (input == output) {
    std::fprintf(stderr, "%s error: input and output are the same address.\n", texts.prefix);
    return kOpShapeError;
  }
  const int rank = shape->dim_num;
  // Must pass before the permutation and the stride loops, which use the rank to index fixed-size
  // arrays.
  if (!shape_rank_valid(*shape)) {
    std::fprintf(stderr, "%s error: invalid dim num (1~4)\n", texts.prefix);
    return kOpShapeError;
  }
  const PermCheck check = check_permutation(perm, rank);
  if (check.fault == PermFault::kOutOfRange) {
    std::fprintf(stderr, "%s error: invalid perm[%d]=%d\n", texts.prefix, check.position,
                 check.value);
    return kOpShapeError;
  }
  if (check.fault == PermFault::kDuplicate) {
    std::fprintf(stderr, "%s error: %s\n", texts.prefix, texts.duplicate);
    return kOpShapeError;
  }
  if (!tensor_element_count(shape->dims, rank, &plan->count)) {
    std::fprintf(stderr, kOpSizeOverflowFormat, texts.prefix);
    return kOpShapeError;
  }
  plan->rank = rank;
  std::size_t stride = 1;
  // Extents {2, 3, 4} give strides 12, 4 and 1. With perm {0, 2, 1} the output extents are {2, 4,
  // 3}, and output position 1 reads input offset 4.
  for (int p = rank - 1; p >= 0; --p) {
    plan->in_stride[p] = stride;
    stride *= static_cast<std::size_t>(shape->dims[p]);
  }
  for (int p = 0; p < rank; ++p) {
    plan->perm[p] = perm[p];
    plan->out_extent[p] = static_cast<std::size_t>(shape->dims[perm[p]]);
  }
  return kOpOk;
}
