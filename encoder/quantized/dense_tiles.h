/* The 53 packed dense kernels as data: shapes, weight layout and the work units that split each
 * result over the parallel tasks. One row per kernel, by its member number (0 for
 * tvmgen_default_fused_nn_contrib_dense_pack, j for ..._j). */
#ifndef ZELKOR_ENCODER_QUANTIZED_DENSE_TILES_H
#define ZELKOR_ENCODER_QUANTIZED_DENSE_TILES_H

#include <stdint.h>

namespace zelkor {

enum class DenseLayout : uint8_t { kNC8n, kNC6n };

/* Outputs per packed block: 8 for "NC8n", 6 for "NC6n". */
constexpr int32_t DenseBlock(DenseLayout layout) { return layout == DenseLayout::kNC6n ? 6 : 8; }

/* Index of W[n][k] in a packed array of K inputs: ((n div B) * K + k) * B + n mod B. */
constexpr int64_t DensePackedIndex(DenseLayout layout, int32_t K, int32_t n, int32_t k) {
  const int32_t b = DenseBlock(layout);
  return (static_cast<int64_t>(n / b) * K + k) * b + n % b;
}

struct DenseTile {
  int32_t M, K, N;         // p0 int16 [M, K], compute int32 [M, N]
  DenseLayout layout;
  int32_t tile_rows;       // TR
  int32_t tile_cols;       // TC, a whole number of blocks
  int32_t units;           // (M / TR) * (N / TC); the row block varies fastest
  int32_t quantizer;       // member number of the quantizer that feeds it
};

constexpr int32_t kDenseKernelCount = 53;

constexpr DenseLayout kNC8n = DenseLayout::kNC8n;
constexpr DenseLayout kNC6n = DenseLayout::kNC6n;

inline constexpr DenseTile kDenseTiles[kDenseKernelCount] = {
    // M, K, N, layout, TR, TC, units, quantizer
    {16, 2432, 80, kNC8n, 8, 16, 10, 0},   // front projection
    {16, 80, 272, kNC8n, 8, 16, 34, 1},    // stack 0: attention weights
    {16, 80, 72, kNC8n, 8, 8, 18, 1},      //   feed-forward 1 in
    {16, 72, 80, kNC8n, 8, 16, 10, 2},     //   feed-forward 1 out
    {16, 80, 180, kNC6n, 8, 12, 30, 1},    //   nonlinear attention in
    {16, 60, 80, kNC8n, 8, 16, 10, 3},     //   nonlinear attention out
    {16, 80, 48, kNC8n, 8, 16, 6, 1},      //   value attention 1 in
    {16, 48, 80, kNC8n, 8, 16, 10, 4},     //   value attention 1 out
    {16, 80, 160, kNC8n, 8, 32, 10, 1},    //   convolution module 1 in
    {16, 80, 80, kNC8n, 8, 16, 10, 1},     //   convolution module 1 out
    {16, 80, 96, kNC8n, 8, 32, 6, 1},      //   feed-forward 2 in
    {16, 96, 80, kNC8n, 8, 16, 10, 5},     //   feed-forward 2 out
    {16, 80, 48, kNC8n, 8, 16, 6, 1},      //   value attention 2 in
    {16, 48, 80, kNC8n, 8, 16, 10, 4},     //   value attention 2 out
    {16, 80, 160, kNC8n, 8, 32, 10, 1},    //   convolution module 2 in
    {16, 80, 80, kNC8n, 8, 16, 10, 1},     //   convolution module 2 out
    {16, 80, 120, kNC8n, 8, 8, 30, 1},     //   feed-forward 3 in
    {16, 120, 80, kNC8n, 8, 16, 10, 6},    //   feed-forward 3 out
    {8, 80, 272, kNC8n, 8, 16, 17, 7},     // stack 1: attention weights
    {8, 80, 72, kNC8n, 8, 8, 9, 7},
    {8, 72, 80, kNC8n, 8, 16, 5, 8},
    {8, 80, 180, kNC6n, 8, 12, 15, 7},
    {8, 60, 80, kNC8n, 8, 16, 5, 9},
    {8, 80, 48, kNC8n, 8, 16, 3, 7},
    {8, 48, 80, kNC8n, 8, 16, 5, 10},
    {8, 80, 160, kNC8n, 8, 32, 5, 7},
    {8, 80, 80, kNC8n, 8, 16, 5, 7},
    {8, 80, 96, kNC8n, 8, 32, 3, 7},
    {8, 96, 80, kNC8n, 8, 16, 5, 11},
    {8, 80, 48, kNC8n, 8, 16, 3, 7},
    {8, 48, 80, kNC8n, 8, 16, 5, 10},
    {8, 80, 160, kNC8n, 8, 32, 5, 7},
    {8, 80, 80, kNC8n, 8, 16, 5, 7},
    {8, 80, 120, kNC8n, 8, 8, 15, 7},
    {8, 120, 80, kNC8n, 8, 16, 5, 12},
    {4, 80, 272, kNC8n, 4, 16, 17, 13},    // stack 2: attention weights
    {4, 80, 72, kNC8n, 4, 8, 9, 13},
    {4, 72, 80, kNC8n, 4, 16, 5, 14},
    {4, 80, 180, kNC6n, 4, 12, 15, 13},
    {4, 60, 80, kNC8n, 4, 16, 5, 15},
    {4, 80, 48, kNC8n, 4, 16, 3, 13},
    {4, 48, 80, kNC8n, 4, 16, 5, 16},
    {4, 80, 160, kNC8n, 4, 32, 5, 13},
    {4, 80, 80, kNC8n, 4, 16, 5, 13},
    {4, 80, 96, kNC8n, 4, 32, 3, 13},
    {4, 96, 80, kNC8n, 4, 16, 5, 17},
    {4, 80, 48, kNC8n, 4, 16, 3, 13},
    {4, 48, 80, kNC8n, 4, 16, 5, 16},
    {4, 80, 160, kNC8n, 4, 32, 5, 13},
    {4, 80, 80, kNC8n, 4, 16, 5, 13},
    {4, 80, 120, kNC8n, 4, 8, 15, 13},
    {4, 120, 80, kNC8n, 4, 16, 5, 18},
    {8, 80, 160, kNC8n, 8, 32, 5, 19},     // output projection
};

/* The tiling rules every row must follow: TR is 8 for 16 or 8 rows and 4 for 4 rows; TC is two
 * blocks for "NC6n" and otherwise the largest of 32, 16 and 8 dividing N; and the units cover the
 * result exactly once. */
constexpr bool DenseTileFollowsRules(const DenseTile& t) {
  const int32_t tr = t.M == 4 ? 4 : 8;
  const int32_t tc = t.layout == DenseLayout::kNC6n ? 12 : t.N % 32 == 0 ? 32 : t.N % 16 == 0 ? 16 : 8;
  return t.tile_rows == tr && t.tile_cols == tc && t.M % tr == 0 && t.N % tc == 0 &&
         t.tile_cols % DenseBlock(t.layout) == 0 &&
         t.units == (t.M / t.tile_rows) * (t.N / t.tile_cols) &&
         static_cast<int64_t>(t.units) * t.tile_rows * t.tile_cols == static_cast<int64_t>(t.M) * t.N;
}

constexpr bool AllDenseTilesFollowRules() {
  for (const DenseTile& t : kDenseTiles) {
    if (!DenseTileFollowsRules(t)) return false;
  }
  return true;
}
static_assert(AllDenseTilesFollowRules(), "a dense kernel's tiles do not cover its result once");

}  // namespace zelkor

#endif
