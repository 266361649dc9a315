#include "ops/gemm.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "encoder/kernels/float_lanes.h"
#include "ops/op_lanes.h"
#include "ops/ops_scratch.h"
#include "ops/ops_status.h"

namespace {

struct GemmCall {
  const float* input;
  std::int32_t input_rows;
  std::int32_t input_cols;
  const float* weight;
  std::int32_t weight_rows;
  std::int32_t weight_cols;
  const float* bias;
  std::int32_t bias_length;
  float alpha;
  float beta;
  std::int32_t transB;
  float* output;
  std::int32_t output_rows;
  std::int32_t output_cols;

  // Extents of op(weight): a 3 x 5 weight with transB 1 counts as 5 x 3, so the input then needs 5
  // columns and the output 3.
  std::int32_t weight_eff_row() const { return transB == 1 ? weight_cols : weight_rows; }
  std::int32_t weight_eff_col() const { return transB == 1 ? weight_rows : weight_cols; }
  std::size_t output_count() const {
    return static_cast<std::size_t>(output_rows) * static_cast<std::size_t>(output_cols);
  }
};

// Name and check numbers of the input, weight and output pointers.
struct GemmPointerChecks {
  const char* name;
  int input;
  int weight;
  int output;
};

// The check returns the cause instead of printing a message for it, because the two entry points
// word theirs differently. Only the null pointer case goes through op_check_ptr, which gets the
// name and the check number.
enum class GemmFault { kNone, kNullPointer, kTransB, kDimensions, kBiasLength };

GemmFault check_gemm(const GemmCall& c, const GemmPointerChecks& checks) {
  if (!op_check_ptr(c.input, checks.name, checks.input) ||
      !op_check_ptr(c.weight, checks.name, checks.weight) ||
      !op_check_ptr(c.output, checks.name, checks.output)) {
    return GemmFault::kNullPointer;
  }
  // This must precede the extent checks: the effective extents treat anything but 1 as
  // untransposed.
  if (c.transB != 0 && c.transB != 1) {
    return GemmFault::kTransB;
  }
  // Negative extents describe no matrix; they are refused with the extent failure.
  const bool negative = c.input_rows < 0 || c.input_cols < 0 || c.weight_rows < 0 ||
                        c.weight_cols < 0 || c.output_rows < 0 || c.output_cols < 0;
  if (negative || c.input_cols != c.weight_eff_row() || c.output_cols != c.weight_eff_col() ||
      c.output_rows != c.input_rows) {
    return GemmFault::kDimensions;
  }
  // Without a bias its length is ignored. With one, a single row of output_cols values serves
  // every output row.
  if (c.bias != nullptr && c.bias_length != c.output_cols) {
    return GemmFault::kBiasLength;
  }
  return GemmFault::kNone;
}

// Row i of the input against column j of op(weight), products added one by one, lowest k first.
float gemm_dot(const GemmCall& c, std::size_t i, std::size_t j) {
  const std::size_t k_count = static_cast<std::size_t>(c.input_cols);
  const std::size_t w_cols = static_cast<std::size_t>(c.weight_cols);
  const float* in_row = c.input + i * k_count;
  float s = 0.0f;
  if (c.transB == 1) {
    // The extent check made weight_cols equal to k_count here, so column j of the transpose is row
    // j of the weight, read contiguously.
    const float* w_row = c.weight + j * w_cols;
    for (std::size_t k = 0; k < k_count; ++k) {
      s += in_row[k] * w_row[k];
    }
  } else {
    for (std::size_t k = 0; k < k_count; ++k) {
      // Column j is read with a stride of w_cols: for a 4-column weight and j = 1 the elements are
      // 1, 5, 9 and so on.
      s += in_row[k] * c.weight[k * w_cols + j];
    }
  }
  return s;
}

// The products of gemm_dot for rows i0 .. i0 + kGemmRows - 1 (those below `rows`) at once, each
// lane one output in gemm_dot's order (a rounded product, then the sum, lowest k first). A vector
// holds kGemmRows rows of kGemmColumns consecutive columns (lane l: row l % kGemmRows, column
// l / kGemmRows), four vectors a step, so that each staged input vector serves four. `staged`
// receives the rows as [k][lane], repeated for each column of a vector (missing rows as zeros,
// whose lanes are dropped, as are the lanes of columns past the last).
constexpr int kGemmRows = 4;
constexpr int kGemmLanes = zelkor::kWidestFloatLanes;
constexpr int kGemmColumns = kGemmLanes / kGemmRows;  // columns of one vector
constexpr int kGemmStepVectors = 4;
using GemmLanes = zelkor::FloatLanes<kGemmLanes>;
static_assert(kGemmColumns == 1 || kGemmColumns == 2, "one or two columns per vector");

// Lane l: the weight at column[l / kGemmRows][at]: one broadcast, or the two columns' values
// spread by one permutation.
template <int Columns = kGemmColumns>
inline zelkor::FloatLanes<Columns * kGemmRows> column_weights(const float* const (&column)[Columns], std::size_t at) {
  if constexpr (Columns == 2) {
    zelkor::FloatLanes<Columns * kGemmRows> values = {};
    values[0] = column[0][at];
    values[1] = column[1][at];
    return __builtin_shufflevector(values, values, 0, 0, 0, 0, 1, 1, 1, 1);
  } else {
    return zelkor::SplatLanes<Columns * kGemmRows>(column[0][at]);
  }
}

// K vectors of columns from j (the last may reach past `cols`; its lanes there take column j's
// weights and are dropped).
template <int K>
inline void gemm_columns(const GemmCall& c, std::size_t i0, std::size_t live, std::size_t j, const float* staged,
                         float* product) {
  const std::size_t k_count = static_cast<std::size_t>(c.input_cols);
  const std::size_t cols = static_cast<std::size_t>(c.output_cols);
  const std::size_t w_cols = static_cast<std::size_t>(c.weight_cols);
  // The weight of row k, column j' lies at column[j'] + k * step.
  const std::size_t step = c.transB == 1 ? 1 : w_cols;
  const float* column[K][kGemmColumns];
  for (int v = 0; v < K; ++v) {
    for (int q = 0; q < kGemmColumns; ++q) {
      const std::size_t jq = j + v * kGemmColumns + q < cols ? j + v * kGemmColumns + q : j;
      column[v][q] = c.transB == 1 ? c.weight + jq * w_cols : c.weight + jq;
    }
  }
  GemmLanes s[K] = {};
  for (std::size_t k = 0; k < k_count; ++k) {
    const GemmLanes x = zelkor::LoadLanes<kGemmLanes>(staged + k * kGemmLanes);
    const std::size_t at = k * step;
#pragma GCC unroll 4
    for (int v = 0; v < K; ++v) s[v] = s[v] + x * column_weights(column[v], at);
  }
  for (int v = 0; v < K; ++v) {
    for (int l = 0; l < kGemmLanes; ++l) {
      const std::size_t row = static_cast<std::size_t>(l % kGemmRows);
      const std::size_t col = j + v * kGemmColumns + static_cast<std::size_t>(l / kGemmRows);
      if (row < live && col < cols) product[(i0 + row) * cols + col] = c.alpha * s[v][l];
    }
  }
}

void gemm_row_block(const GemmCall& c, std::size_t i0, float* staged, float* product) {
  const std::size_t k_count = static_cast<std::size_t>(c.input_cols);
  const std::size_t cols = static_cast<std::size_t>(c.output_cols);
  const std::size_t rows = static_cast<std::size_t>(c.output_rows) - i0;
  const std::size_t live = rows < kGemmRows ? rows : kGemmRows;
  for (std::size_t k = 0; k < k_count; ++k) {
    for (std::size_t l = 0; l < kGemmLanes; ++l) {
      const std::size_t row = l % kGemmRows;
      staged[k * kGemmLanes + l] = row < live ? c.input[(i0 + row) * k_count + k] : 0.0f;
    }
  }
  constexpr std::size_t kStepColumns = kGemmStepVectors * kGemmColumns;
  std::size_t j = 0;
  for (; j + kStepColumns <= cols; j += kStepColumns) gemm_columns<kGemmStepVectors>(c, i0, live, j, staged, product);
  for (; j < cols; j += kGemmColumns) gemm_columns<1>(c, i0, live, j, staged, product);
}

// out[j] = value[j] + beta * bias[j] as one fused step.
void add_bias_row(OpPath path, const GemmCall& c, const float* value, float* out) {
  const float beta = c.beta;
  map_floats_on(path, static_cast<std::size_t>(c.output_cols), out,
             [beta](auto b, auto v) {
               return fused_multiply_add(splat_like<decltype(v)>(beta), b, v);
             },
             c.bias, value);
}

}  // namespace

std::int64_t Gemm(const float* input, std::int32_t input_rows, std::int32_t input_cols,
                  const float* weight, std::int32_t weight_rows, std::int32_t weight_cols,
                  const float* bias, std::int32_t bias_length, float alpha, float beta,
                  std::int32_t transB, float* output, std::int32_t output_rows,
                  std::int32_t output_cols) {
  static constexpr GemmPointerChecks kChecks{"Gemm", 1216, 1217, 1218};
  const GemmCall c{input, input_rows, input_cols, weight, weight_rows, weight_cols, bias,
                   bias_length, alpha, beta, transB, output, output_rows, output_cols};
  switch (check_gemm(c, kChecks)) {
    case GemmFault::kNone:
      break;
    case GemmFault::kNullPointer:
      return kOpInvalidArgument;
    case GemmFault::kTransB:
      std::fprintf(stdout, "Error: transB must be 0 or 1!\n");
      return kOpInvalidArgument;
    case GemmFault::kDimensions:
      std::fprintf(stdout, "Error: GEMM dimension mismatch!\n");
      std::fprintf(stdout,
                   "Input(col=%d) must == weight_eff_row(%d); Output(row=%d) must == "
                   "Input(row=%d); Output(col=%d) must == weight_eff_col(%d)\n",
                   input_cols, c.weight_eff_row(), output_rows, input_rows, output_cols,
                   c.weight_eff_col());
      return kOpInvalidArgument;
    case GemmFault::kBiasLength:
      std::fprintf(stdout, "Error: Bias length(%d) must == Output col(%d)!\n", bias_length,
                   output_cols);
      return kOpInvalidArgument;
  }

  // Every product is complete before the first output value is written, so the output may
  // share storage with the input or the weight. The products, then the staged rows of one block.
  const std::size_t rows = static_cast<std::size_t>(output_rows);
  const std::size_t cols = static_cast<std::size_t>(output_cols);
  const std::size_t staged_count = rows != 0 ? static_cast<std::size_t>(input_cols) * kGemmLanes : 0;
  OpScratch scratch;
  if (!scratch.obtain(c.output_count() + staged_count, true)) {
    op_check_ptr(nullptr, kChecks.name, 1257);
    return kOpInvalidArgument;
  }
  float* product = scratch.data();
  const OpPath path = op_path();
  if (path == OpPath::kScalar) {
    for (std::size_t i = 0; i < rows; ++i) {
      for (std::size_t j = 0; j < cols; ++j) product[i * cols + j] = alpha * gemm_dot(c, i, j);
    }
  } else {
    for (std::size_t i0 = 0; i0 < rows; i0 += kGemmRows) {
      gemm_row_block(c, i0, product + c.output_count(), product);
    }
  }
  for (std::size_t i = 0; i < rows; ++i) {
    if (bias != nullptr) {
      add_bias_row(path, c, product + i * cols, output + i * cols);
    } else {
      std::memcpy(output + i * cols, product + i * cols, cols * sizeof(float));
    }
  }
  return kOpOk;
}

std::int64_t Gemm_new(const float* input, std::int32_t input_rows, std::int32_t input_cols,
                      const float* weight, std::int32_t weight_rows, std::int32_t weight_cols,
                      const float* bias, std::int32_t bias_length, float alpha, float beta,
                      std::int32_t transB, float* output, std::int32_t output_rows,
                      std::int32_t output_cols) {
  static constexpr GemmPointerChecks kChecks{"Gemm_new", 4671, 4672, 4673};
  const GemmCall c{input, input_rows, input_cols, weight, weight_rows, weight_cols, bias,
                   bias_length, alpha, beta, transB, output, output_rows, output_cols};
  switch (check_gemm(c, kChecks)) {
    case GemmFault::kNone:
      break;
    case GemmFault::kNullPointer:
      return kOpInvalidArgument;
    case GemmFault::kTransB:
      std::fprintf(stderr, "transB must be 0/1!\n");
      return kOpInvalidArgument;
    case GemmFault::kDimensions:
      std::fprintf(stderr, "GEMM dim mismatch!\n");
      return kOpInvalidArgument;
    case GemmFault::kBiasLength:
      std::fprintf(stderr, "Bias dim mismatch!\n");
      return kOpInvalidArgument;
  }

  const std::size_t rows = static_cast<std::size_t>(output_rows);
  const std::size_t cols = static_cast<std::size_t>(output_cols);
  if (c.output_count() != 0) {
    std::memset(output, 0, c.output_count() * sizeof(float));
  }
  const OpPath path = op_path();
  for (std::size_t i = 0; i < rows; ++i) {
    float* out_row = output + i * cols;
    for (std::size_t j = 0; j < cols; ++j) {
      out_row[j] = alpha * gemm_dot(c, i, j);
    }
    if (bias != nullptr) {
      add_bias_row(path, c, out_row, out_row);
    }
  }
  return kOpOk;
}
