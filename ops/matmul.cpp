#include "ops/matmul.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "ops/op_lanes.h"
#include "ops/ops_messages.h"
#include "ops/ops_status.h"
#include "ops/shape_counts.h"

namespace {

// Pairs a shape with the word its error messages use.
struct NamedShape {
  const char* role;
  const TensorShape* shape;
};

bool ranks_valid(const NamedShape (&shapes)[3]) {
  for (const NamedShape& s : shapes) {
    if (!shape_rank_valid(*s.shape)) {
      std::fprintf(stderr, "Error: %s dim num(%d) must be 1~4\n", s.role, s.shape->dim_num);
      return false;
    }
  }
  return true;
}

// Non-positive extents describe no matrix; they are refused before any count is compared.
bool extents_positive(const NamedShape (&shapes)[3]) {
  for (const NamedShape& s : shapes) {
    // dim_num bounds this loop, so ranks_valid has to run first.
    for (int d = 0; d < s.shape->dim_num; ++d) {
      if (s.shape->dims[d] < 1) {
        std::fprintf(stderr, "Error: %s dim[%d]=%ld must be positive\n", s.role, d,
                     static_cast<long>(s.shape->dims[d]));
        return false;
      }
    }
  }
  return true;
}

// out[i][j] = sum over k of in[i][k] * w[k][j], lowest k first, fused.
void multiply(const float* in, const float* w, std::size_t m, std::size_t k_count, std::size_t n,
              float* out) {
  for (std::size_t i = 0; i < m; ++i) {
    const float* row = in + i * k_count;
    for (std::size_t j = 0; j < n; ++j) {
      float s = 0.0f;
      for (std::size_t k = 0; k < k_count; ++k) {
        // Column j of w is read with a stride of n, and each step rounds once.
        s = std::fmaf(row[k], w[k * n + j], s);
      }
      out[i * n + j] = s;
    }
  }
}

}  // namespace

std::int64_t MatMul(const float* input, const TensorShape* input_shape, const float* weight,
                    const TensorShape* weight_shape, const float* bias,
                    const TensorShape* bias_shape, float* output, const TensorShape* output_shape) {
  static constexpr char kName[] = "MatMul";
  if (!op_check_ptr(input, kName, 3326) || !op_check_ptr(input_shape, kName, 3327) ||
      !op_check_ptr(weight, kName, 3328) || !op_check_ptr(weight_shape, kName, 3329) ||
      !op_check_ptr(output, kName, 3330) || !op_check_ptr(output_shape, kName, 3331)) {
    return kOpInvalidArgument;
  }
  const NamedShape shapes[3] = {
      {"input", input_shape}, {"weight", weight_shape}, {"output", output_shape}};
  std::int64_t counts[3] = {0, 0, 0};
  if (!ranks_valid(shapes) || !extents_positive(shapes) ||
      !count_shapes({input_shape, weight_shape, output_shape}, kCountLimit32, kName, counts)) {
    return kOpInvalidArgument;
  }
  const std::int64_t in_count = counts[0];
  const std::int64_t weight_count = counts[1];
  const std::int64_t out_count = counts[2];

  const TensorShape& ws = *weight_shape;
  const std::int64_t k_w = ws.dim_num == 1 ? 1 : ws.dims[ws.dim_num - 2];
  const std::int64_t n = ws.dims[ws.dim_num - 1];
  // Both factors of the weight's count, so their product fits too.
  if (weight_count != k_w * n) {
    std::fprintf(stderr, "Error: weight shape mismatch (total=%d, k*n=%d)\n",
                 static_cast<int>(weight_count), static_cast<int>(k_w * n));
    return kOpInvalidArgument;
  }
  const std::int64_t k = input_shape->dims[input_shape->dim_num - 1];
  if (k != k_w) {
    std::fprintf(stderr, "Error: matmul dim mismatch (input_k=%d, weight_k=%d)\n",
                 static_cast<int>(k), static_cast<int>(k_w));
    return kOpInvalidArgument;
  }
  const std::int64_t m = in_count / k;
  // m and n are at most the input's and the weight's counts, so m * n is exact in 64 bits.
  if (m * n > kCountLimit32) {
    std::fprintf(stderr, kOpSizeOverflowFormat, kName);
    return kOpInvalidArgument;
  }
  if (out_count != m * n) {
    std::fprintf(stderr, "Error: output elem count mismatch (expected=%d, actual=%d)\n",
                 static_cast<int>(m * n), static_cast<int>(out_count));
    return kOpInvalidArgument;
  }

  std::memset(output, 0, static_cast<std::size_t>(out_count) * sizeof(float));
  multiply(input, weight, static_cast<std::size_t>(m), static_cast<std::size_t>(k),
           static_cast<std::size_t>(n), output);

  if (bias == nullptr || bias_shape == nullptr) {
    return kOpOk;
  }
  std::int64_t bias_count = kNoElementCount;
  if (!shape_element_count(*bias_shape, kCountLimit32, &bias_count)) {
    bias_count = kNoElementCount;  // too large to be N
  }
  if (bias_count != n) {
    std::fprintf(stderr, "Error: bias dim mismatch (bias_total=%d, weight_n=%d)\n",
                 static_cast<int>(bias_count), static_cast<int>(n));
    return kOpInvalidArgument;
  }
  const OpPath path = op_path();
  for (std::int64_t i = 0; i < m; ++i) {
    float* row = output + i * n;
    map_floats_on(path, static_cast<std::size_t>(n), row, [](auto r, auto b) { return r + b; }, row,
                  bias);
  }
  return kOpOk;
}
