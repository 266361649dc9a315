#pragma once
// The older prediction network: the same steps as decoder_merge_layers, with a byte mask
// converted to float32, the operators' own gather, multiply and transpose, a wider grouped
// convolution (80 groups of 4 output channels, E / 80 input channels each, so 320 channels) and a
// projection of fixed width 320.
#include <cstdint>

// Arguments as decoder_merge_layers, in its order; ids_type must be "int64" (else -1001, no
// message), E a positive multiple of 80, row_len equal to E, out_cols 320 (else Gemm's
// dimension message and -1001). The convolution weight is [320][E / 80][2], the projection
// weight [320][320]. Returns 0, -1001 on a fatal failure (out untouched), or the status of the
// first failure that was reported and passed over (mask conversion, gather, multiply, transpose,
// convolution, rectifier) with out still filled from the zero values.
std::int64_t decoder(const std::int64_t* ids, const char* ids_type, std::int32_t N,
                     std::int32_t ctx, std::int32_t emb_rows, std::int32_t emb_positions,
                     std::int32_t E, const float* embedding_table, std::int32_t V,
                     std::int32_t row_len, const float* conv_weight, const float* projection_weight,
                     const float* projection_bias, float* out, std::int32_t out_rows,
                     std::int32_t out_cols);
