#include "ops/older_prediction_network.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>

#include "ops/cast.h"
#include "ops/first_failure.h"
#include "ops/gather.h"
#include "ops/gemm.h"
#include "ops/group_conv2d.h"
#include "ops/mul.h"
#include "ops/ops_scratch.h"
#include "ops/ops_status.h"
#include "ops/tensor_shape.h"
#include "ops/transpose.h"
#include "ops/transpose_relu.h"

namespace {

constexpr char kName[] = "decoder";
constexpr std::int32_t kGroups = 80;
constexpr std::int32_t kOutputsPerGroup = 4;
constexpr std::int32_t kChannels = kGroups * kOutputsPerGroup;  // 320, also the projection width
constexpr std::int32_t kKernelWidth = 2;

// e must divide by kGroups so that E / kGroups, the input channels of each group, is exact: 160
// gives 2, and 100 is refused. The id count is formed in 64 bits because 65536 x 32768 is already
// one more than an int32 holds.
bool extents_consistent(std::int32_t n, std::int32_t ctx, std::int32_t emb_rows,
                        std::int32_t emb_positions, std::int32_t e, std::int32_t row_len,
                        std::int32_t out_rows) {
  // The mask conversion counts the ids in an int32.
  const bool ids_countable =
      static_cast<std::int64_t>(n) * ctx <= std::numeric_limits<std::int32_t>::max();
  return n >= 0 && ctx >= 0 && ids_countable && emb_rows == n && emb_positions == ctx && e > 0 &&
         e % kGroups == 0 && row_len == e && out_rows == n;
}

// Intermediate tensors of one call. Each holds at least one element, so that the operators, which
// test their pointers, see valid distinct arrays also when there are no rows.
struct Intermediates {
  std::int8_t* mask_bytes;  // [N][ctx]
  std::int64_t* clamped;    // [N][ctx]
  float* mask;              // [N][ctx]
  float* rows;              // [N][ctx][E] gathered, then masked in place
  float* masked;            // [N][E][ctx]
  float* conv;              // [N][320]
  float* rect;              // [N][320]
};

// Owns the memory that Intermediates merely points into, so it has to stay in scope for as long as
// those pointers are used.
struct Scratch {
  OpArray<std::int8_t> bytes;
  OpArray<std::int64_t> ids;
  OpArray<float> floats;
};

// Sizes the buffers with overflow checks, then splits the float block into five. For n = 2, ctx =
// 2, e = 80 there are 4 ids, 320 row values and 640 channel values, so the block holds 4 + 320 +
// 320 + 640 + 640 = 1924 floats.
bool carve(std::size_t n, std::size_t ctx, std::size_t e, Scratch* scratch, Intermediates* t) {
  std::size_t ids = 0;
  std::size_t rows = 0;
  std::size_t channels = 0;
  if (!op_size_mul(n, ctx, &ids) || !op_size_mul(ids, e, &rows) ||
      !op_size_mul(n, static_cast<std::uint64_t>(kChannels), &channels)) {
    return false;
  }
  // With n = 0 all three sizes rise to 1 and the float block holds 5 values, one for each buffer.
  ids = ids != 0 ? ids : 1;
  rows = rows != 0 ? rows : 1;
  channels = channels != 0 ? channels : 1;
  // mask + rows + masked + conv + rect.
  std::size_t floats = 0;
  // Zero filling matters beyond the first use: when a step fails without writing its buffer, the
  // next one reads zeros and not indeterminate values.
  if (!op_size_sum({ids, rows, rows, channels, channels}, &floats) ||
      !scratch->bytes.obtain(ids, true) || !scratch->ids.obtain(ids, true) ||
      !scratch->floats.obtain(floats, true)) {
    return false;
  }
  // The float pointers follow one another in the order of the parts summed above; a changed size
  // or a new buffer has to be entered in both places.
  t->mask_bytes = scratch->bytes.data();
  t->clamped = scratch->ids.data();
  t->mask = scratch->floats.data();
  t->rows = t->mask + ids;
  t->masked = t->rows + rows;
  t->conv = t->masked + rows;
  t->rect = t->conv + channels;
  return true;
}

}  // namespace

std::int64_t decoder(const std::int64_t* ids, const char* ids_type, std::int32_t N,
                     std::int32_t ctx, std::int32_t emb_rows, std::int32_t emb_positions,
                     std::int32_t E, const float* embedding_table, std::int32_t V,
                     std::int32_t row_len, const float* conv_weight, const float* projection_weight,
                     const float* projection_bias, float* out, std::int32_t out_rows,
                     std::int32_t out_cols) {
  if (ids_type == nullptr || std::strcmp(ids_type, "int64") != 0) {
    return kOpInvalidArgument;
  }
  if (!op_check_ptr(ids, kName, 869)) {
    return kOpInvalidArgument;
  }
  if (!extents_consistent(N, ctx, emb_rows, emb_positions, E, row_len, out_rows)) {
    std::fprintf(stderr,
                 "decoder error: inconsistent extents (N=%d, ctx=%d, rows=%d, positions=%d, "
                 "E=%d, row_len=%d, out_rows=%d)\n",
                 N, ctx, emb_rows, emb_positions, E, row_len, out_rows);
    return kOpInvalidArgument;
  }
  // extents_consistent has ruled out negative values and limited the product to an int32, so this
  // cast and the later one for Cast lose nothing.
  const std::size_t id_count = static_cast<std::size_t>(N) * static_cast<std::size_t>(ctx);
  Scratch scratch;
  Intermediates t{};
  if (!carve(static_cast<std::size_t>(N), static_cast<std::size_t>(ctx),
             static_cast<std::size_t>(E), &scratch, &t)) {
    std::fprintf(stderr, "decoder error: scratch allocation failed\n");
    return kOpInvalidArgument;
  }

  FirstFailure passed_over;

  // A negative id gets mask 0 and index 0, so the gather has a valid row to fetch and the multiply
  // cancels it: ids {5, -1} give mask {1, 0} and clamped {5, 0}. Ids at or above V are passed on
  // as they are.
  for (std::size_t f = 0; f < id_count; ++f) {
    t.mask_bytes[f] = ids[f] >= 0 ? 1 : 0;
    t.clamped[f] = ids[f] >= 0 ? ids[f] : 0;
  }
  passed_over.note(
      Cast(t.mask_bytes, static_cast<std::int32_t>(id_count), t.mask, "int8", "float32"));

  // row_len was checked to equal E, so the gathered rows fit the [N][ctx][E] buffer.
  const TensorShape table_shape{{V, row_len, 0, 0}, 2};
  const TensorShape ids_shape{{N, ctx, 0, 0}, 2};
  passed_over.note(Gather(embedding_table, &table_shape, t.clamped, &ids_shape, t.rows));

  // emb_rows and emb_positions equal N and ctx by the extent check, which the two-by-three
  // dimension layout of Mul depends on.
  const TensorShape rows_shape{{emb_rows, emb_positions, E, 0}, 3};
  // Working in place is allowed because each product is stored where its own factor from rows was
  // read.
  passed_over.note(Mul(t.mask, &ids_shape, t.rows, &rows_shape, t.rows));
  // Swaps the last two axes, so [N][ctx][E] becomes [N][E][ctx] and the convolution can run along
  // the context.
  static constexpr std::int32_t kChannelsFirst[3] = {0, 2, 1};
  passed_over.note(Transpose(t.rows, &rows_shape, kChannelsFirst, t.masked));

  // Kernel 2 across the context, one output position, no bias.
  passed_over.note(group_conv2d(t.masked, conv_weight, t.conv, nullptr, N, kGroups,
                                kOutputsPerGroup, 1, 1, E / kGroups, 1, kKernelWidth, 1, 1, 0, 0, 1,
                                1, 1, ctx, E, kChannels));

  // [N, 320, 1] -> [N, 1, 320] keeps the order of the values: a rectified copy.
  const TensorShape conv_shape{{N, kChannels, 1, 0}, 3};
  passed_over.note(Transpose_Relu(t.conv, &conv_shape, kChannelsFirst, t.rect));

  // The projection's width is fixed; another out_cols fails Gemm's extent test before out is
  // touched.
  const std::int64_t projected =
      Gemm(t.rect, out_rows, out_cols, projection_weight, kChannels, kChannels, projection_bias,
           kChannels, 1.0f, 1.0f, 1, out, out_rows, kChannels);
  // A failed projection outranks anything noted earlier; if it succeeds, the caller still learns
  // of the first failure passed over.
  return projected != kOpOk ? projected : passed_over.status();
}
