#include "encoder/kernels/dense_product.h"

#include <array>
#include <cstddef>
#include <utility>

#include "encoder/frame/kernel_parallel.h"
#include "encoder/kernels/dense_tiles.h"
#include "encoder/kernels/int16_pairs.h"

namespace zelkor {
namespace {

/* Scalar reference. One block of B outputs for the TR rows at `rows`: the accumulators stay local
 * through the k loop and are stored once. Unsigned accumulation gives the two's-complement wrap
 * without overflow; each int16 x int16 product fits an int. */
template <int32_t K, int32_t N, int32_t B, int32_t TR>
inline void ScalarBlockProduct(const int16_t* rows, const int16_t* block_weights, int32_t* out) {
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

/* The weights of a block of B (8 or 6) outputs for inputs k and k + 1, each output's two
 * weights side by side: outputs 0-3 in `low`, outputs 4 .. B-1 in the first lanes of `high`.
 * `w` points at input k's group; the two groups are 2B adjacent values, and only those are read. */
template <int32_t B>
inline void PairWeights(const int16_t* w, Int16x8* low, Int16x8* high) {
  static_assert(B == 8 || B == 6, "blocks of 8 or 6 outputs");
  if constexpr (B == 8) {
    const Int16x8 first = LoadInt16x8(w), second = LoadInt16x8(w + 8);
    *low = InterleaveLow(first, second);
    *high = InterleaveHigh(first, second);
  } else {
    // a = [r0 .. r5 s0 s1], b = [r4 r5 s0 .. s5] with r input k's weights and s input k + 1's.
    const Int16x8 a = LoadInt16x8(w), b = LoadInt16x8(w + 4);
    *low = __builtin_shufflevector(a, b, 0, 10, 1, 11, 2, 12, 3, 13);
    *high = __builtin_shufflevector(a, b, 4, 14, 5, 15, 4, 14, 5, 15);  // the last 4 lanes unused
  }
}

/* The pair products in the widest integer vector the target has: one 256-bit product covers a
 * block's 8 outputs with AVX2, else two 128-bit ones (outputs 0-3 and 4 .. B-1). */
#if defined(__AVX2__)
using PairInputs = Int16x16;
using PairSums = Uint32x8;
#else
using PairInputs = Int16x8;
using PairSums = Uint32x4;
#endif
constexpr int32_t kPairOutputs = static_cast<int32_t>(sizeof(PairSums) / sizeof(uint32_t));
constexpr int32_t kPairVectors = 8 / kPairOutputs;  // vectors of one block's sums (B <= 8)

/* Accumulators of one vector step: eight leave registers for the paired weights and the repeated
 * input pair. */
constexpr int32_t kPairStepAccumulators = 8;

template <int32_t B>
inline void PairWeightVectors(const int16_t* w, PairInputs (&v)[kPairVectors]) {
  Int16x8 low, high;
  PairWeights<B>(w, &low, &high);
  // The forms differ in their vector types, so each is compiled only where it is used.
#if defined(__AVX2__)
  v[0] = __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
#else
  v[0] = low;
  v[1] = high;
#endif
}

inline void StorePairSums(int32_t* p, Uint32x4 v) { StoreInt32x4(p, v); }
inline void StorePairSums(int32_t* p, Uint32x8 v) { StoreInt32x8(p, v); }

/* Vector form. Inputs k and k + 1 go together: each output's two weights are adjacent, the row's
 * two input codes are repeated in every pair of lanes, and one pair product adds both terms of
 * its outputs. The sums are exact modulo 2^32, so the changed order of the additions gives the
 * reference's result. */
template <int32_t K, int32_t N, int32_t B, int32_t TR>
inline void PairedBlockProduct(const int16_t* rows, const int16_t* block_weights, int32_t* out) {
  constexpr int32_t kStepRows = kPairStepAccumulators / kPairVectors < TR ? kPairStepAccumulators / kPairVectors : TR;
  static_assert(K % 2 == 0, "inputs go in pairs");
  static_assert(TR % kStepRows == 0, "whole steps of rows");
  for (int32_t r0 = 0; r0 < TR; r0 += kStepRows) {
    PairSums acc[kStepRows][kPairVectors] = {};
    for (int32_t k = 0; k < K; k += 2) {
      PairInputs w[kPairVectors];
      PairWeightVectors<B>(block_weights + k * B, w);
#pragma GCC unroll 8
      for (int32_t r = 0; r < kStepRows; ++r) {
        const PairInputs x = RepeatPair<PairInputs>(rows + (r0 + r) * K + k);
#pragma GCC unroll 2
        for (int32_t v = 0; v < kPairVectors; ++v) acc[r][v] += MultiplyAddPairs(w[v], x);
      }
    }
    for (int32_t r = 0; r < kStepRows; ++r) {
      int32_t* row_out = out + (r0 + r) * N;
      for (int32_t v = 0; v < kPairVectors; ++v) {
        if ((v + 1) * kPairOutputs <= B) {
          StorePairSums(row_out + v * kPairOutputs, acc[r][v]);
        } else {
          for (int32_t b = v * kPairOutputs; b < B; ++b) row_out[b] = static_cast<int32_t>(acc[r][v][b - v * kPairOutputs]);
        }
      }
    }
  }
}

template <int32_t K, int32_t N, int32_t B, int32_t TR, KernelPath P>
inline void BlockProduct(const int16_t* rows, const int16_t* block_weights, int32_t* out) {
  if constexpr (P == KernelPath::kVector) {
    PairedBlockProduct<K, N, B, TR>(rows, block_weights, out);
  } else {
    ScalarBlockProduct<K, N, B, TR>(rows, block_weights, out);
  }
}

/* Unit u: the TR rows from TR * (u mod RB) and the TC columns from TC * (u div RB), block by
 * block in column order. */
template <int32_t J, KernelPath P>
int DenseProductOf(const int16_t* input, const int16_t* weights, int32_t* result) {
  constexpr DenseRow t = kDenseRows[J];
  constexpr int32_t B = t.block;
  constexpr int32_t row_blocks = t.M / t.tile_rows;
  return ParallelFor(t.units, [=](int32_t u) {
    const int32_t row0 = t.tile_rows * (u % row_blocks);
    const int32_t col0 = t.tile_cols * (u / row_blocks);
    for (int32_t col = col0; col < col0 + t.tile_cols; col += B) {
      BlockProduct<t.K, t.N, B, t.tile_rows, P>(input + row0 * t.K, weights + (col / B) * t.K * B,
                                                result + row0 * t.N + col);
    }
    return 0;
  });
}

using DenseProductFn = int (*)(const int16_t*, const int16_t*, int32_t*);

template <KernelPath P, std::size_t... J>
constexpr std::array<DenseProductFn, sizeof...(J)> MakeDenseProducts(std::index_sequence<J...>) {
  return {{&DenseProductOf<static_cast<int32_t>(J), P>...}};
}

constexpr auto kVectorProducts = MakeDenseProducts<KernelPath::kVector>(std::make_index_sequence<kDenseRowCount>());
constexpr auto kScalarProducts = MakeDenseProducts<KernelPath::kScalar>(std::make_index_sequence<kDenseRowCount>());

}  // namespace

int DenseProduct(int32_t member, const int16_t* input, const int16_t* weights, int32_t* result, KernelPath path) {
  if (member < 0 || member >= kDenseRowCount) return -1;
  return (path == KernelPath::kVector ? kVectorProducts : kScalarProducts)[member](input, weights, result);
}

}  // namespace zelkor
