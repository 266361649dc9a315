/* Entries of the batched products A times B transposed, per batch: query-key scores, attended
 * values and the nonlinear attention's mixture (two inputs, tiled), and the relative-position
 * scores against a built-in table of positional keys (one input).
 *
 * Two-input members: each output value is the sum of 16 lane sums, lane L holding the products
 * of k = L, L + 16, ... fused in increasing k from 0, the lanes then added in order. A unit is one
 * tile of the output; its lane sums go through a scratch block taken for that tile alone, so a
 * task holds at most one block and a refused block ends the task before the tile is written.
 * Positional members: ((((0 + r0) + r1) + r2) + r3) with each product rounded on its own. */
#include <math.h>

#include "encoder/frame/kernel_args.h"
#include "encoder/frame/kernel_frame.h"
#include "encoder/kernels/float_lanes.h"
#include "encoder/network/kernel_rows.h"

namespace zelkor {
namespace {

constexpr int32_t kLanes = 16;

using SumLanes = FloatLanes<kWidestFloatLanes>;
constexpr int32_t kWidth = kLaneCount<SumLanes>;
constexpr int32_t kVectors = kLanes / kWidth;  // vectors of one value's lane sums
static_assert(kLanes % kWidth == 0, "the lane sums are whole vectors");

/* The 16 lane sums of one output value: lane L (vector L / kWidth, lane L % kWidth) takes k = L,
 * L + 16, ... below depth. Each lane is its own accumulator in its own order, so whole rounds of 16
 * products are a few vector fused multiply-adds; the lanes of a last partial round take one more
 * product each. */
template <int32_t kDepth>
inline void LaneSums(const float* a, const float* b, SumLanes (&acc)[kVectors]) {
#pragma GCC unroll 4
  for (int32_t v = 0; v < kVectors; ++v) acc[v] = SplatLanes<kWidth>(0.0f);
  int32_t k = 0;
#pragma GCC unroll 9
  for (; k + kLanes <= kDepth; k += kLanes) {
#pragma GCC unroll 4
    for (int32_t v = 0; v < kVectors; ++v) {
      acc[v] = FusedMultiplyAdd(LoadLanes<kWidth>(a + k + v * kWidth), LoadLanes<kWidth>(b + k + v * kWidth), acc[v]);
    }
  }
#pragma GCC unroll 16
  for (int32_t lane = 0; k + lane < kDepth; ++lane) {
    SumLanes& sums = acc[lane / kWidth];
    sums[lane % kWidth] = fmaf(a[k + lane], b[k + lane], sums[lane % kWidth]);
  }
}

template <int R>
int TiledProduct(const KernelCall& call) {
  constexpr BatchMatmulRow row = kBatchMatmulRows[R];
  constexpr int32_t P = row.tile_rows * row.tile_cols;
  constexpr int32_t row_blocks = row.rows / row.tile_rows;
  constexpr int32_t col_blocks = row.cols / row.tile_cols;
  static_assert(row.rows % row.tile_rows == 0 && row.cols % row.tile_cols == 0, "tiles cover the output");
  static_assert(row.units == row.batches * row_blocks * col_blocks, "one unit per tile");
  static_assert(row.scratch_bytes == int64_t{P} * kLanes * 4, "the lane sums of one tile");
  static_assert(P % kWidth == 0, "a tile's values are whole vectors");
  auto a = Input<row.id, 0>(call);
  auto b = Input<row.id, 1>(call);
  auto out = Output<row.id>(call);
  static_assert(decltype(a)::extent(0) == row.batches && decltype(a)::extent(1) == row.rows &&
                    decltype(a)::extent(2) == row.depth && decltype(b)::extent(1) == row.cols &&
                    decltype(b)::extent(2) == row.depth && decltype(out)::extent(2) == row.cols,
                "the row and the signature disagree");
  const int32_t dev_id = call.dev_id;
  // Unit u = (batch * row blocks + row block) * column blocks + column block.
  return ParallelFor(row.units, [&](int32_t u) {
    ScratchBuffer scratch(dev_id, row.scratch_bytes);
    if (!scratch.ok()) return -1;
    float* lanes = scratch.as<float>();  // lane L of value p at L * P + p
    const int32_t cb = u % col_blocks;
    const int32_t rb = (u / col_blocks) % row_blocks;
    const int32_t batch = u / (col_blocks * row_blocks);
    const int32_t row0 = rb * row.tile_rows;
    const int32_t col0 = cb * row.tile_cols;
    // kWidth values p0 .. at a time: their lane sums, value-major in registers, turned lane-major
    // by a transpose, so each lane's sums of those values are one store.
    for (int32_t p0 = 0; p0 < P; p0 += kWidth) {
      SumLanes sums[kWidth][kVectors];
#pragma GCC unroll 8
      for (int32_t g = 0; g < kWidth; ++g) {
        const int32_t p = p0 + g;
        LaneSums<row.depth>(&a(batch, row0 + p / row.tile_cols, 0), &b(batch, col0 + p % row.tile_cols, 0), sums[g]);
      }
#pragma GCC unroll 4
      for (int32_t v = 0; v < kVectors; ++v) {
        SumLanes block[kWidth];
#pragma GCC unroll 8
        for (int32_t g = 0; g < kWidth; ++g) block[g] = sums[g][v];
        TransposeLanes(block);
#pragma GCC unroll 8
        for (int32_t l = 0; l < kWidth; ++l) StoreLanes(lanes + (v * kWidth + l) * P + p0, block[l]);
      }
    }
    // Each value's lane sums added in lane order, kWidth values side by side.
    float tile[P];
    for (int32_t p0 = 0; p0 < P; p0 += kWidth) {
      SumLanes v = SplatLanes<kWidth>(0.0f);
#pragma GCC unroll 16
      for (int32_t lane = 0; lane < kLanes; ++lane) v = v + LoadLanes<kWidth>(lanes + lane * P + p0);
      StoreLanes(tile + p0, v);
    }
    for (int32_t i = 0; i < row.tile_rows; ++i) {
      for (int32_t j = 0; j < row.tile_cols; ++j) out(batch, row0 + i, col0 + j) = tile[i * row.tile_cols + j];
    }
    return scratch.Release();
  });
}

template <int R>
int PositionalProduct(const KernelCall& call) {
  constexpr BatchMatmulRow row = kBatchMatmulRows[R];
  constexpr int32_t row_blocks = row.rows / row.tile_rows;  // per batch
  static_assert(row.tile_cols == 1 && row.depth == 4 && row.scratch_bytes == 0, "one column per unit");
  static_assert(row.units == row.batches * row_blocks * row.cols, "one unit per row block and column");
  auto a = Input<row.id, 0>(call);
  auto out = Output<row.id>(call);
  static_assert(decltype(out)::extent(2) == row.cols && decltype(a)::extent(2) == row.depth,
                "the row and the signature disagree");
  const float* table = row.table;  // [batches][cols][depth]
  // Unit u = (batch * row blocks + row block) * columns + column.
  return ParallelFor(row.units, [&](int32_t u) {
    const int32_t col = u % row.cols;
    const int32_t block = u / row.cols;
    const int32_t batch = block / row_blocks;
    const int32_t row0 = (block % row_blocks) * row.tile_rows;
    const float* key = table + (static_cast<int64_t>(batch) * row.cols + col) * row.depth;
    for (int32_t i = row0; i < row0 + row.tile_rows; ++i) {
      float v = 0.0f;
      for (int32_t c = 0; c < row.depth; ++c) {
        const float product = a(batch, i, c) * key[c];
        v = v + product;
      }
      out(batch, i, col) = v;
    }
    return 0;
  });
}

template <int R>
int BatchMatmulBody(const KernelCall& call) {
  if constexpr (KernelArgCount(kBatchMatmulRows[R].id) == 2) {
    return PositionalProduct<R>(call);
  } else {
    return TiledProduct<R>(call);
  }
}

}  // namespace
}  // namespace zelkor

#define ZK_INSTANCE(name, row) ZK_KERNEL(name, ::zelkor::BatchMatmulBody<row>)
#include "encoder/network/batch_matmul_instances.inc"
#undef ZK_INSTANCE
