#include "ops/joint_network.h"

#include <cmath>
#include <cstddef>
#include <cstdio>

#include "ops/gemm.h"
#include "ops/op_lanes.h"
#include "ops/ops_scratch.h"
#include "ops/ops_status.h"

std::int64_t joiner(const float* encoder, std::int32_t rows, std::int32_t cols,
                    const float* decoder, std::int32_t decoder_rows, std::int32_t decoder_cols,
                    float* logits, std::int32_t out_rows, std::int32_t out_cols,
                    const float* weight, std::int32_t weight_rows, std::int32_t weight_cols,
                    const float* bias, std::int32_t bias_length, float alpha, float beta,
                    std::int32_t transB) {
  static constexpr char kName[] = "joiner";
  if (!op_check_ptr(encoder, kName, 1140) || !op_check_ptr(decoder, kName, 1141) ||
      !op_check_ptr(logits, kName, 1142) || !op_check_ptr(weight, kName, 1143) ||
      !op_check_ptr(bias, kName, 1144)) {
    return kOpInvalidArgument;
  }
  // The decoder rows are read element for element with the encoder rows.
  if (decoder_rows != rows || decoder_cols != cols) {
    std::fprintf(stdout,
                 "joiner error: decoder extents [%d, %d] must equal encoder extents [%d, %d]\n",
                 decoder_rows, decoder_cols, rows, cols);
    return kOpInvalidArgument;
  }
  // Negative extents leave nothing to compute here; Gemm refuses them in its own words.
  std::size_t count = 0;
  if (rows > 0 && cols > 0) {
    count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  }
  OpScratch hidden;
  if (!hidden.obtain(count, false)) {
    std::fprintf(stderr, "joiner error: hidden buffer allocation failed\n");
    return kOpInvalidArgument;
  }
  float none = 0.0f;
  float* h = count != 0 ? hidden.data() : &none;
  map_floats(count, h, [](auto e, auto d) { return e + d; }, encoder, decoder);
  // The tangent is the C library's double-precision tanh of each sum, rounded once: a lane form
  // would have to reproduce that library's bits, so it stays one call per value.
  for (std::size_t i = 0; i < count; ++i) {
    h[i] = static_cast<float>(std::tanh(static_cast<double>(h[i])));
  }
  return Gemm(h, rows, cols, weight, weight_rows, weight_cols, bias, bias_length, alpha, beta,
              transB, logits, out_rows, out_cols);
}
