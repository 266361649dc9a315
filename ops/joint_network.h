#pragma once
// Joint network: logits = Gemm(tanh(encoder + decoder), weight, bias).
#include <cstdint>

// encoder and decoder rows [rows][cols] (the decoder extents must equal the encoder's), logits
// [out_rows][out_cols]; weight, bias, alpha, beta and transB go to Gemm unchanged. All five arrays
// are required. Returns Gemm's status, or -1001 before computing anything.
std::int64_t joiner(const float* encoder, std::int32_t rows, std::int32_t cols,
                    const float* decoder, std::int32_t decoder_rows, std::int32_t decoder_cols,
                    float* logits, std::int32_t out_rows, std::int32_t out_cols,
                    const float* weight, std::int32_t weight_rows, std::int32_t weight_cols,
                    const float* bias, std::int32_t bias_length, float alpha, float beta,
                    std::int32_t transB);
