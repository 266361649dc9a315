#pragma once
// Axis permutation of a float tensor of 1 to 4 dimensions, with a map applied to each value:
// the checks and the index walk shared by the transposing operators, each with its own words.
#include <cstddef>
#include <cstdint>

#include "ops/op_lanes.h"
#include "ops/ops_status.h"
#include "ops/tensor_shape.h"

struct PermutedCopyTexts {
  const char* name;       // of the invalid-pointer messages
  int checks[4];          // check numbers of input, shape, permutation, output
  const char* prefix;     // begins every other message: "<prefix> error: ..."
  const char* duplicate;  // the words after "<prefix> error: " for a repeated entry
};

// What the walk needs, known to be in range once the checks have passed.
struct PermutedCopyPlan {
  std::size_t count;
  int rank;
  std::size_t in_stride[kTensorMaxDims];   // row-major over the input extents
  std::size_t out_extent[kTensorMaxDims];  // input extent of axis perm[p]
  int perm[kTensorMaxDims];

  // Input offset of output position i: its output coordinates, last axis fastest, give the
  // input coordinates along the permuted axes.
  std::size_t source(std::size_t i) const {
    std::size_t src = 0;
    for (int p = rank - 1; p >= 0; --p) {
      src += (i % out_extent[p]) * in_stride[perm[p]];
      i /= out_extent[p];
    }
    return src;
  }
};

// Pointers in argument order, then input and output distinct, rank 1 to 4, a permutation, a
// count that fits. Prints the failure and returns its status; kOpOk with the plan filled
// otherwise (a count of 0 when an extent is 0 or less).
std::int64_t plan_permuted_copy(const PermutedCopyTexts& texts, const float* input,
                                const TensorShape* shape, const std::int32_t* perm,
                                const float* output, PermutedCopyPlan* plan);

// output[i] = map(input at the permuted coordinates of i), written once, in order. map takes a
// float or a lane type (op_lanes.h).
template <typename Map>
std::int64_t permuted_copy(const PermutedCopyTexts& texts, const float* input,
                           const TensorShape* shape, const std::int32_t* perm, float* output,
                           Map map) {
  PermutedCopyPlan plan{};
  const std::int64_t status = plan_permuted_copy(texts, input, shape, perm, output, &plan);
  if (status != kOpOk || plan.count == 0) {
    return status;
  }
  const std::size_t row = plan.out_extent[plan.rank - 1];
  if (plan.in_stride[plan.perm[plan.rank - 1]] == 1) {
    // Each output row reads consecutive input values: it is mapped as one run.
    const OpPath path = op_path();
    for (std::size_t i = 0; i < plan.count; i += row) {
      map_floats_on(path, row, output + i, map, input + plan.source(i));
    }
    return status;
  }
  for (std::size_t i = 0; i < plan.count; ++i) {
    output[i] = map(input[plan.source(i)]);
  }
  return status;
}
