#pragma once
// General matrix multiply: output = alpha * input * op(weight) + beta * bias.
#include <cstdint>

// op(weight) is the weight (transB 0) or its transpose (transB 1). bias may be NULL (no term).
// The output may share storage with the input or the weight. A failed call writes nothing.
std::int64_t Gemm(const float* input, std::int32_t input_rows, std::int32_t input_cols,
                  const float* weight, std::int32_t weight_rows, std::int32_t weight_cols,
                  const float* bias, std::int32_t bias_length, float alpha, float beta,
                  std::int32_t transB, float* output, std::int32_t output_rows,
                  std::int32_t output_cols);

// Same result without scratch: the output is written row by row, so it must not share storage
// with the input, the weight or the bias.
std::int64_t Gemm_new(const float* input, std::int32_t input_rows, std::int32_t input_cols,
                      const float* weight, std::int32_t weight_rows, std::int32_t weight_cols,
                      const float* bias, std::int32_t bias_length, float alpha, float beta,
                      std::int32_t transB, float* output, std::int32_t output_rows,
                      std::int32_t output_cols);
