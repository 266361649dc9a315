/* Single-precision lanes in the compiler's portable vector type (GCC and Clang), with no target
 * intrinsics: FloatLanes<4> is one 128-bit register on x86-64 and on 64-bit Arm; FloatLanes<8>
 * is one 256-bit register where the build has AVX (the x86-64 FMA build always has).
 *
 * Fast paths use them across independent outputs: each lane holds another output and runs that
 * output's own scalar order of operations, so a vector form gives its scalar form's bits. No sum
 * is ever reassociated across lanes.
 *
 * Under -ffp-contract=off an element-wise a * b + c on these types rounds twice; the fused step
 * is FusedMultiplyAdd, fmaf per lane, which GCC and Clang turn into one vector fused multiply-add
 * (vfmadd...ps with -mfma, fmla on Arm). Without a hardware FMA it stays correct, slow fmaf
 * calls. */
#ifndef ZELKOR_ENCODER_KERNELS_FLOAT_LANES_H
#define ZELKOR_ENCODER_KERNELS_FLOAT_LANES_H

#include <math.h>
#include <string.h>

#include <cmath>
#include <cstddef>
#include <type_traits>

#if defined(__AVX__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace zelkor {

namespace detail {
template <int N>
struct FloatLanesOf {
  typedef float type __attribute__((vector_size(N * sizeof(float))));
};
}  // namespace detail

template <int N>
using FloatLanes = typename detail::FloatLanesOf<N>::type;

/* Lanes of any lane type (float, double or integer elements). */
template <typename L>
constexpr int kLaneCount = static_cast<int>(sizeof(L) / sizeof(L{}[0]));

/* The widest vector that is one register of the target. */
#if defined(__AVX__)
constexpr int kWidestFloatLanes = 8;
#else
constexpr int kWidestFloatLanes = 4;
#endif

/* Lanes for a group of `outputs` side by side (a multiple of 4): the widest vector that divides
 * it, else 4. */
constexpr int LanesFor(int outputs) { return outputs % kWidestFloatLanes == 0 ? kWidestFloatLanes : 4; }

/* N consecutive floats at any float-aligned address. */
template <int N>
inline FloatLanes<N> LoadLanes(const float* p) {
  FloatLanes<N> v;
  memcpy(&v, p, sizeof v);
  return v;
}

template <typename L>
inline void StoreLanes(float* p, L v) {
  memcpy(p, &v, sizeof v);
}

/* x in every lane of L, bits unchanged (-0.0 and NaN payloads included): no arithmetic touches it. */
template <typename L, typename T>
inline L SplatAs(T x) {
  L v;
#pragma GCC unroll 8
  for (int k = 0; k < kLaneCount<L>; ++k) v[k] = x;
  return v;
}

/* One broadcast instruction where the target has it: left to the compiler, a splat of a value
 * already in a register was sometimes built lane by lane with inserts. */
template <int N>
inline FloatLanes<N> SplatLanes(float x) {
#if defined(__AVX__)
  if constexpr (N == 8) return reinterpret_cast<FloatLanes<N>>(_mm256_set1_ps(x));
  if constexpr (N == 4) return reinterpret_cast<FloatLanes<N>>(_mm_set1_ps(x));
#elif defined(__aarch64__)
  if constexpr (N == 4) return reinterpret_cast<FloatLanes<N>>(vdupq_n_f32(x));
#endif
  return SplatAs<FloatLanes<N>>(x);
}

/* The N x N block of rows r[0] .. r[N - 1] (N lanes of 32 bits each, float or integer) into its
 * columns in place: lane j of r[k] becomes lane k of r[j]. Shuffles only, so every bit is kept. */
template <typename L, std::size_t N>
inline void TransposeLanes(L (&r)[N]) {
  static_assert(N == static_cast<std::size_t>(kLaneCount<L>) && sizeof(L{}[0]) == 4, "a square block of 32-bit lanes");
  static_assert(N == 4 || N == 8, "blocks of one 128- or 256-bit vector per row");
  if constexpr (N == 4) {
    const L t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5), t1 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
    const L t2 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5), t3 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
    r[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    r[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    r[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    r[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
  } else {
    L t[8];  // rows interleaved in pairs, within each 128-bit half
#pragma GCC unroll 4
    for (int k = 0; k < 8; k += 2) {
      t[k] = __builtin_shufflevector(r[k], r[k + 1], 0, 8, 1, 9, 4, 12, 5, 13);
      t[k + 1] = __builtin_shufflevector(r[k], r[k + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    L u[8];  // four rows' lanes side by side, within each half
#pragma GCC unroll 2
    for (int k = 0; k < 8; k += 4) {
      u[k] = __builtin_shufflevector(t[k], t[k + 2], 0, 1, 8, 9, 4, 5, 12, 13);
      u[k + 1] = __builtin_shufflevector(t[k], t[k + 2], 2, 3, 10, 11, 6, 7, 14, 15);
      u[k + 2] = __builtin_shufflevector(t[k + 1], t[k + 3], 0, 1, 8, 9, 4, 5, 12, 13);
      u[k + 3] = __builtin_shufflevector(t[k + 1], t[k + 3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      r[k] = __builtin_shufflevector(u[k], u[k + 4], 0, 1, 2, 3, 8, 9, 10, 11);
      r[k + 4] = __builtin_shufflevector(u[k], u[k + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
  }
}

/* fma(a[k], b[k], c[k]) in every lane k (fmaf for float lanes): one rounding per lane. Float lanes
 * of one register take the target's vector instruction: left to the compiler, the lanes of some
 * bodies stayed scalar fused multiply-adds joined by inserts. */
template <typename L>
inline L FusedMultiplyAdd(L a, L b, L c) {
#if defined(__FMA__) && defined(__AVX__)
  if constexpr (std::is_same_v<L, FloatLanes<8>>) {
    return reinterpret_cast<L>(_mm256_fmadd_ps(reinterpret_cast<__m256>(a), reinterpret_cast<__m256>(b),
                                               reinterpret_cast<__m256>(c)));
  } else if constexpr (std::is_same_v<L, FloatLanes<4>>) {
    return reinterpret_cast<L>(
        _mm_fmadd_ps(reinterpret_cast<__m128>(a), reinterpret_cast<__m128>(b), reinterpret_cast<__m128>(c)));
  }
#elif defined(__aarch64__)
  if constexpr (std::is_same_v<L, FloatLanes<4>>) {
    return reinterpret_cast<L>(
        vfmaq_f32(reinterpret_cast<float32x4_t>(c), reinterpret_cast<float32x4_t>(a), reinterpret_cast<float32x4_t>(b)));
  }
#endif
  L r;
#pragma GCC unroll 8
  for (int k = 0; k < kLaneCount<L>; ++k) r[k] = std::fma(a[k], b[k], c[k]);
  return r;
}

}  // namespace zelkor

#endif
