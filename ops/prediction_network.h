#pragma once
// Prediction network: the last ctx tokens of each hypothesis -> one decoder vector of E values.
#include <cstdint>

// ids [N][ctx] (negative: no token yet), embedding table [V][row_len], grouped-convolution weight
// [E][4][2], projection weight [out_cols][out_cols] with optional bias, out [out_rows][out_cols].
// emb_rows and emb_positions must equal N and ctx, out_rows N, out_cols E, row_len at most E, and
// E a positive multiple of 4; otherwise -1001 before any memory is touched.
// Returns 0, -1001 on a fatal failure (out untouched), or the status of a failure that was
// reported and passed over (bad id, masked multiply, convolution) with out still filled.
std::int64_t decoder_merge_layers(const std::int64_t* ids, const char* ids_type, std::int32_t N,
                                  std::int32_t ctx, std::int32_t emb_rows,
                                  std::int32_t emb_positions, std::int32_t E,
                                  const float* embedding_table, std::int32_t V,
                                  std::int32_t row_len, const float* conv_weight,
                                  const float* projection_weight, const float* projection_bias,
                                  float* out, std::int32_t out_rows, std::int32_t out_cols);
