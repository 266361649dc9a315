/*
 * Turns short token histories into decoder vectors: look up an embedding per id, mask the padding,
 * bring channels ahead of context, convolve in groups, rectify and project. The intermediate
 * tensors share one zero-filled block and each step reads what an earlier one wrote, so the order
 * is fixed. Bad arguments or a failed allocation end the call early; later failures before the
 * projection are noted and the remaining steps still run. A projection failure takes precedence in
 * the returned status.
 */
#include "ops/prediction_network.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "ops/first_failure.h"
#include "ops/gemm.h"
#include "ops/group_conv2d_img2col.h"
#include "ops/mul_transpose.h"
#include "ops/op_lanes.h"
#include "ops/ops_messages.h"
#include "ops/ops_scratch.h"
#include "ops/ops_status.h"
#include "ops/tensor_shape.h"
#include "ops/transpose_relu.h"

namespace {

constexpr char kName[] = "decoder_merge_layers";
constexpr int kChannelsPerGroup = 4;
constexpr int kKernelWidth = 2;

// Non-negative extents keep the later casts to size_t exact, and row_len no larger than e keeps a
// copied row inside its slot of e floats. Since e is positive, only n or ctx can make a region
// empty.
bool extents_consistent(std::int32_t n, std::int32_t ctx, std::int32_t emb_rows,
                        std::int32_t emb_positions, std::int32_t e, std::int32_t row_len,
                        std::int32_t out_rows, std::int32_t out_cols) {
  return n >= 0 && ctx >= 0 && emb_rows == n && emb_positions == ctx && e > 0 &&
         e % kChannelsPerGroup == 0 && row_len >= 0 && row_len <= e && out_rows == n &&
         out_cols == e;
}

// Intermediate tensors of one call, carved from one zero-filled block.
struct Intermediates {
  float* mask;     // [N][ctx]
  float* rows;     // [N][ctx][E] gathered embeddings
  float* masked;   // [N][E][ctx]
  float* conv;     // [N][E]
  float* rect;     // [N][E]
};

// For n = 2, ctx = 2 and e = 8 the parts are 4, 32, 32, 16 and 16 floats, 100 in all, starting at
// 0, 4, 36, 68 and 84. The block owns the memory, so the pointers in t are valid only while it
// lives.
bool carve(std::size_t n, std::size_t ctx, std::size_t e, OpScratch* block, Intermediates* t) {
  std::size_t ids = 0;
  std::size_t rows = 0;
  std::size_t plane = 0;
  std::size_t total = 0;
  // mask + rows + masked + conv + rect.
  if (!op_size_mul(n, ctx, &ids) || !op_size_mul(ids, e, &rows) || !op_size_mul(n, e, &plane) ||
      !op_size_sum({ids, rows, rows, plane, plane}, &total) || !block->obtain(total, true)) {
    return false;
  }
  float* p = block->data();
  t->mask = p;
  t->rows = t->mask + ids;
  t->masked = t->rows + rows;
  t->conv = t->masked + rows;
  t->rect = t->conv + plane;
  return true;
}

// Copies table row max(id, 0) for each flat position; stops at the first id not below V.
std::int64_t gather_rows(const std::int64_t* ids, std::size_t count, const float* table,
                         std::int32_t v, std::int32_t row_len, std::int32_t e, float* rows) {
  for (std::size_t f = 0; f < count; ++f) {
    // A padding id borrows row 0 so that the table index is never negative; the mask of 0 at the
    // same position is multiplied in later.
    const std::int64_t id = ids[f] < 0 ? 0 : ids[f];
    if (id >= v) {
      std::fprintf(stderr, kGatherIndexRangeFormat, static_cast<long>(id), static_cast<long>(v),
                   static_cast<long>(f), static_cast<long>(count));
      // The rows from f onward keep the zeros of the block.
      return kOpShapeError;
    }
    // Source and destination use different strides: with row_len 6 and e 8, id 3 at position 1
    // copies floats 18 to 23 to floats 8 to 13, and 14 and 15 stay zero.
    std::memcpy(rows + f * static_cast<std::size_t>(e),
                table + static_cast<std::size_t>(id) * static_cast<std::size_t>(row_len),
                static_cast<std::size_t>(row_len) * sizeof(float));
  }
  return kOpOk;
}

}  // namespace

std::int64_t decoder_merge_layers(const std::int64_t* ids, const char* /*ids_type*/,
                                  std::int32_t N, std::int32_t ctx, std::int32_t emb_rows,
                                  std::int32_t emb_positions, std::int32_t E,
                                  const float* embedding_table, std::int32_t V,
                                  std::int32_t row_len, const float* conv_weight,
                                  const float* projection_weight, const float* projection_bias,
                                  float* out, std::int32_t out_rows, std::int32_t out_cols) {
  if (!op_check_ptr(ids, kName, 3470)) {
    return kOpInvalidArgument;
  }
  if (embedding_table == nullptr) {
    std::fprintf(stderr, "decoder_merge_layers error: embedding table is NULL\n");
    return kOpInvalidArgument;
  }
  if (!extents_consistent(N, ctx, emb_rows, emb_positions, E, row_len, out_rows, out_cols)) {
    std::fprintf(stderr,
                 "decoder_merge_layers error: inconsistent extents (N=%d, ctx=%d, rows=%d, "
                 "positions=%d, E=%d, row_len=%d, out_rows=%d, out_cols=%d)\n",
                 N, ctx, emb_rows, emb_positions, E, row_len, out_rows, out_cols);
    return kOpInvalidArgument;
  }
  const std::size_t n = static_cast<std::size_t>(N);
  const std::size_t id_count = n * static_cast<std::size_t>(ctx);

  OpScratch block;
  Intermediates t{};
  if (!carve(n, static_cast<std::size_t>(ctx), static_cast<std::size_t>(E), &block, &t)) {
    std::fprintf(stderr, "decoder_merge_layers error: scratch allocation failed\n");
    return kOpInvalidArgument;
  }
  // With no rows there is no block; the steps still see a valid (unused) input address.
  float none = 0.0f;
  if (block.data() == nullptr) {
    // The total is 0 only when N is 0, because E is positive and conv and rect take N * E floats
    // each.
    t = Intermediates{&none, &none, &none, &none, &none};
  }

  FirstFailure passed_over;

  // 1 for a token, 0 for a padding id (negative).
  four_at_a_time(id_count, [&](std::size_t f, auto width) {
    constexpr int kLanes = decltype(width)::value;
    // Ids -1, 7 and 0 give 0, 1 and 1: token 0 is real, and only a negative id is masked.
    store_lanes<kLanes>(t.mask + f, convert_lanes<float, kLanes, std::int64_t>(
                                        at_least<kLanes>(load_lanes<kLanes>(ids + f), 0)));
  });
  passed_over.note(gather_rows(ids, id_count, embedding_table, V, row_len, E, t.rows));

  const TensorShape mask_shape{{N, ctx, 0, 0}, 2};
  const TensorShape rows_shape{{emb_rows, emb_positions, E, 0}, 3};
  // Swaps the last two axes, first from [N][ctx][E] to [N][E][ctx], so that the context becomes
  // the width the kernel runs along.
  static constexpr std::int32_t kChannelsFirst[3] = {0, 2, 1};
  passed_over.note(
      Mul_Transpose_unfold(t.mask, &mask_shape, t.rows, &rows_shape, kChannelsFirst, t.masked));

  // Kernel 2 across the context, one output position, E / 4 groups of 4 channels, no bias.
  passed_over.note(group_conv2d_img2col(t.masked, conv_weight, t.conv, nullptr, N,
                                        E / kChannelsPerGroup, kChannelsPerGroup, 1, 1,
                                        kChannelsPerGroup, 1, kKernelWidth, 1, 1, 0, 0, 1, 1, 1,
                                        ctx, E, E));

  // [N, E, 1] -> [N, 1, E] keeps the order of the values: a rectified copy.
  if (n != 0) {
    // Skipped for N of 0, where conv and rect both hold the address of none and the shared
    // transpose checks refuse equal input and output.
    const TensorShape conv_shape{{N, E, 1, 0}, 3};
    passed_over.note(Transpose_Relu(t.conv, &conv_shape, kChannelsFirst, t.rect));
  }

  const std::int64_t projected = Gemm(t.rect, N, E, projection_weight, out_cols, out_cols,
                                      projection_bias, out_cols, 1.0f, 1.0f, 1, out, out_rows,
                                      out_cols);
  return projected != kOpOk ? projected : passed_over.status();
}
