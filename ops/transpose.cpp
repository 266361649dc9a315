/*
 * Hands the permutation to permuted_copy with an element function that returns each value
 * unchanged, plus this operator's own message texts.
 */
#include "ops/transpose.h"

#include "ops/permuted_copy.h"

std::int64_t Transpose(const float* input, const TensorShape* shape, const std::int32_t* perm,
                       float* output) {
  static constexpr PermutedCopyTexts kTexts{
      "Transpose", {1905, 1906, 1907, 1908}, "Transpose", "perm has duplicate dim"};
  return permuted_copy(kTexts, input, shape, perm, output, [](auto v) { return v; });
}
