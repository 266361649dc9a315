/* The packed dense kernels' layout and tiling rules, checked at compile time over the generated
 * rows (kDenseRows): the weights of kernel j are W[n][k] in blocks of B outputs ("NC8n": 8,
 * "NC6n": 6), and its work units split the result into TR x TC tiles. */
#ifndef ZELKOR_ENCODER_KERNELS_DENSE_TILES_H
#define ZELKOR_ENCODER_KERNELS_DENSE_TILES_H

#include <stdint.h>

#include "encoder/network/kernel_rows.h"

namespace zelkor {

/* Index of W[n][k] in a packed array of K inputs and blocks of B: ((n div B) * K + k) * B + n mod B. */
constexpr int64_t DensePackedIndex(int32_t block, int32_t K, int32_t n, int32_t k) {
  return (static_cast<int64_t>(n / block) * K + k) * block + n % block;
}

/* The tiling rules every row must follow: TR is 8 for 16 or 8 rows and 4 for 4 rows; TC is two
 * blocks for "NC6n" and otherwise the largest of 32, 16 and 8 dividing N; and the units cover the
 * result exactly once. */
constexpr bool DenseTileFollowsRules(const DenseRow& t) {
  const int32_t tr = t.M == 4 ? 4 : 8;
  const int32_t tc = t.block == 6 ? 12 : t.N % 32 == 0 ? 32 : t.N % 16 == 0 ? 16 : 8;
  return (t.block == 8 || t.block == 6) && t.tile_rows == tr && t.tile_cols == tc && t.M % tr == 0 &&
         t.N % tc == 0 && t.tile_cols % t.block == 0 && t.units == (t.M / t.tile_rows) * (t.N / t.tile_cols) &&
         static_cast<int64_t>(t.units) * t.tile_rows * t.tile_cols == static_cast<int64_t>(t.M) * t.N;
}

constexpr bool AllDenseTilesFollowRules() {
  for (const DenseRow& t : kDenseRows) {
    if (!DenseTileFollowsRules(t)) return false;
  }
  return true;
}
static_assert(AllDenseTilesFollowRules(), "a dense kernel's tiles do not cover its result once");

}  // namespace zelkor

#endif
