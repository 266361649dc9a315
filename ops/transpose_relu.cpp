/*
 * Hands the permutation to permuted_copy with rectified as the element function, so one call both
 * reorders and rectifies the elements.
 */
#include "ops/transpose_relu.h"

#include "ops/permuted_copy.h"

std::int64_t Transpose_Relu(const float* input, const TensorShape* shape, const std::int32_t* perm,
                            float* output) {
  static constexpr PermutedCopyTexts kTexts{
      "Transpose_Relu", {4570, 4571, 4572, 4573}, "TransposeReluFusion", "perm duplicate"};
  return permuted_copy(kTexts, input, shape, perm, output,
                       [](auto v) { return rectified(v); });
}
