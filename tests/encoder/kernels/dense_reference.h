// What the dense kernels must compute, from the logical weight matrices of the model data.
#ifndef ZELKOR_TESTS_ENCODER_KERNELS_DENSE_REFERENCE_H
#define ZELKOR_TESTS_ENCODER_KERNELS_DENSE_REFERENCE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "encoder/kernels/dense_tiles.h"
#include "model/model_tensor.h"

namespace quantized_test {

inline std::string DenseName(int j) {
  const std::string base = "tvmgen_default_fused_nn_contrib_dense_pack";
  return j == 0 ? base : base + "_" + std::to_string(j);
}

// W[n][k] of kernel j, row-major [N][K], or NULL when the model lacks it.
inline const int16_t* LogicalWeights(int j) {
  const ModelTensor* t = model_tensor_find(("encoder_dense_weight_" + std::to_string(j)).c_str());
  return t != nullptr && t->dtype == ModelDType::kInt16 ? static_cast<const int16_t*>(t->data) : nullptr;
}

// The exact sums, for inputs and weights whose sums fit in int32.
inline std::vector<int32_t> ReferenceProduct(int j, const int16_t* input) {
  const zelkor::DenseRow& t = zelkor::kDenseRows[j];
  const int16_t* w = LogicalWeights(j);
  std::vector<int32_t> out(static_cast<size_t>(t.M) * t.N);
  for (int m = 0; m < t.M; ++m) {
    for (int n = 0; n < t.N; ++n) {
      int64_t sum = 0;
      for (int k = 0; k < t.K; ++k) sum += int64_t{input[m * t.K + k]} * w[n * t.K + k];
      out[m * t.N + n] = static_cast<int32_t>(sum);
    }
  }
  return out;
}

// A deterministic operand in [-255, 255].
inline std::vector<int16_t> PseudoRandomCodes(size_t count, uint32_t seed) {
  std::vector<int16_t> codes(count);
  uint32_t state = seed * 2654435761u + 1;
  for (int16_t& c : codes) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<int16_t>(static_cast<int32_t>(state >> 8) % 511 - 255);
  }
  return codes;
}

}  // namespace quantized_test

#endif
