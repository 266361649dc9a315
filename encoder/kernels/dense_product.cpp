#include "encoder/kernels/dense_product.h"

#include <array>
#include <cstddef>
#include <utility>

#include "encoder/frame/kernel_parallel.h"
#include "encoder/kernels/dense_tiles.h"

namespace zelkor {
namespace {

/* One block of B outputs for the TR rows at `rows`: the accumulators stay local through the k
 * loop and are stored once. Unsigned accumulation gives the two's-complement wrap without
 * overflow; each int16 x int16 product fits an int. */
template <int32_t K, int32_t N, int32_t B, int32_t TR>
inline void DenseBlockProduct(const int16_t* rows, const int16_t* block_weights, int32_t* out) {
  uint32_t acc[TR][B] = {};
  for (int32_t k = 0; k < K; ++k) {
    const int16_t* w = block_weights + k * B;
    for (int32_t r = 0; r < TR; ++r) {
      const int32_t x = rows[r * K + k];
      for (int32_t b = 0; b < B; ++b) acc[r][b] += static_cast<uint32_t>(x * w[b]);
    }
  }
  for (int32_t r = 0; r < TR; ++r) {
    for (int32_t b = 0; b < B; ++b) out[r * N + b] = static_cast<int32_t>(acc[r][b]);
  }
}

/* Unit u: the TR rows from TR * (u mod RB) and the TC columns from TC * (u div RB), block by
 * block in column order. */
template <int32_t J>
int DenseProductOf(const int16_t* input, const int16_t* weights, int32_t* result) {
  constexpr DenseRow t = kDenseRows[J];
  constexpr int32_t B = t.block;
  constexpr int32_t row_blocks = t.M / t.tile_rows;
  return ParallelFor(t.units, [=](int32_t u) {
    const int32_t row0 = t.tile_rows * (u % row_blocks);
    const int32_t col0 = t.tile_cols * (u / row_blocks);
    for (int32_t col = col0; col < col0 + t.tile_cols; col += B) {
      DenseBlockProduct<t.K, t.N, B, t.tile_rows>(input + row0 * t.K, weights + (col / B) * t.K * B,
                                                  result + row0 * t.N + col);
    }
    return 0;
  });
}

using DenseProductFn = int (*)(const int16_t*, const int16_t*, int32_t*);

template <std::size_t... J>
constexpr std::array<DenseProductFn, sizeof...(J)> MakeDenseProducts(std::index_sequence<J...>) {
  return {{&DenseProductOf<static_cast<int32_t>(J)>...}};
}

constexpr auto kDenseProducts = MakeDenseProducts(std::make_index_sequence<kDenseRowCount>());

}  // namespace

int DenseProduct(int32_t member, const int16_t* input, const int16_t* weights, int32_t* result) {
  if (member < 0 || member >= kDenseRowCount) return -1;
  return kDenseProducts[member](input, weights, result);
}

}  // namespace zelkor
