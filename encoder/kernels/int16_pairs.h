/* Eight int16 lanes multiplied in adjacent pairs into four 32-bit lanes, for integer products
 * whose exact sums do not depend on the order of the additions: lane j of MultiplyAddPairs(a, b)
 * is a[2j] b[2j] + a[2j+1] b[2j+1], each product formed at 32 bits and the sum taken modulo 2^32
 * (the only pair beyond int32, (-32768)^2 twice, wraps as any later addition would).
 *
 * The vectors are the compiler's portable types (their casts are bit casts); only the pair
 * product is a target instruction where there is one (pmaddwd, part of every x86-64; on 64-bit
 * Arm two widening multiplies and a pairwise add), with the portable form otherwise. */
#ifndef ZELKOR_ENCODER_KERNELS_INT16_PAIRS_H
#define ZELKOR_ENCODER_KERNELS_INT16_PAIRS_H

#include <stdint.h>
#include <string.h>

#if defined(__AVX2__)
#include <immintrin.h>
#elif defined(__x86_64__) || defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace zelkor {

typedef int16_t Int16x8 __attribute__((vector_size(16)));
typedef int32_t Int32x4 __attribute__((vector_size(16)));
typedef uint32_t Uint32x4 __attribute__((vector_size(16)));  // sums that wrap
typedef int16_t Int16x16 __attribute__((vector_size(32)));
typedef uint32_t Uint32x8 __attribute__((vector_size(32)));

inline Int16x8 LoadInt16x8(const int16_t* p) {
  Int16x8 v;
  memcpy(&v, p, sizeof v);
  return v;
}

inline void StoreInt32x4(int32_t* p, Uint32x4 v) { memcpy(p, &v, sizeof v); }
inline void StoreInt32x8(int32_t* p, Uint32x8 v) { memcpy(p, &v, sizeof v); }

/* [a0 b0 a1 b1 a2 b2 a3 b3] and [a4 b4 a5 b5 a6 b6 a7 b7]: lane n of two rows side by side. */
inline Int16x8 InterleaveLow(Int16x8 a, Int16x8 b) { return __builtin_shufflevector(a, b, 0, 8, 1, 9, 2, 10, 3, 11); }
inline Int16x8 InterleaveHigh(Int16x8 a, Int16x8 b) {
  return __builtin_shufflevector(a, b, 4, 12, 5, 13, 6, 14, 7, 15);
}

/* The two adjacent values p[0], p[1] repeated in every pair of lanes of V (Int16x8 or Int16x16). */
template <typename V = Int16x8>
inline V RepeatPair(const int16_t* p) {
  uint32_t pair;
  memcpy(&pair, p, sizeof pair);
  uint32_t repeated __attribute__((vector_size(sizeof(V))));
  for (unsigned k = 0; k < sizeof(V) / sizeof(uint32_t); ++k) repeated[k] = pair;
  return (V)repeated;
}

/* The portable form of MultiplyAddPairs; also what the target forms are tested against. */
inline Uint32x4 MultiplyAddPairsPortable(Int16x8 a, Int16x8 b) {
  const Uint32x4 a_even = __builtin_convertvector(__builtin_shufflevector(a, a, 0, 2, 4, 6), Uint32x4);
  const Uint32x4 a_odd = __builtin_convertvector(__builtin_shufflevector(a, a, 1, 3, 5, 7), Uint32x4);
  const Uint32x4 b_even = __builtin_convertvector(__builtin_shufflevector(b, b, 0, 2, 4, 6), Uint32x4);
  const Uint32x4 b_odd = __builtin_convertvector(__builtin_shufflevector(b, b, 1, 3, 5, 7), Uint32x4);
  return a_even * b_even + a_odd * b_odd;
}

/* Sixteen lanes: one instruction with AVX2, else two halves of eight. */
inline Uint32x4 MultiplyAddPairs(Int16x8 a, Int16x8 b);
inline Uint32x8 MultiplyAddPairs(Int16x16 a, Int16x16 b) {
#if defined(__AVX2__)
  return (Uint32x8)_mm256_madd_epi16((__m256i)a, (__m256i)b);
#else
  const Uint32x4 low = MultiplyAddPairs(__builtin_shufflevector(a, a, 0, 1, 2, 3, 4, 5, 6, 7),
                                        __builtin_shufflevector(b, b, 0, 1, 2, 3, 4, 5, 6, 7));
  const Uint32x4 high = MultiplyAddPairs(__builtin_shufflevector(a, a, 8, 9, 10, 11, 12, 13, 14, 15),
                                         __builtin_shufflevector(b, b, 8, 9, 10, 11, 12, 13, 14, 15));
  return __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7);
#endif
}

inline Uint32x4 MultiplyAddPairs(Int16x8 a, Int16x8 b) {
#if defined(__x86_64__) || defined(__SSE2__)
  return (Uint32x4)_mm_madd_epi16((__m128i)a, (__m128i)b);
#elif defined(__aarch64__)
  const int16x8_t va = (int16x8_t)a, vb = (int16x8_t)b;
  const int32x4_t low = vmull_s16(vget_low_s16(va), vget_low_s16(vb));
  const int32x4_t high = vmull_high_s16(va, vb);
  return (Uint32x4)vpaddq_s32(low, high);
#else
  return MultiplyAddPairsPortable(a, b);
#endif
}

}  // namespace zelkor

#endif
