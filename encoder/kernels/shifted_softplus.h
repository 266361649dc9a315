/* The encoder's activation: shifted_softplus_o(x) = ln(1 + e^(x - o)) - 0.08 x - d, with offset
 * o = 1 (d = 0.3132617, so the value at 0 is within 3e-8 of 0) or o = 4 (d = 0.035).
 *
 * Two computed forms exist and each kernel uses one of them; their results differ in the last
 * bits, so the operation order of each is part of the arithmetic and must not be changed:
 *   - the overflow-free form of the convolutional front end, whose exponential only sees values
 *     at or below 0;
 *   - the guarded form of the convolution modules (and of the feed-forward epilogues), which
 *     takes z itself where ln(1 + e^z) overflows to +infinity.
 * Both use the C library's single-precision expf and logf. Each has a lane form (FloatLanes), every
 * lane the scalar form's operations in its order, expf and logf with the library's bits. */
#ifndef ZELKOR_ENCODER_KERNELS_SHIFTED_SOFTPLUS_H
#define ZELKOR_ENCODER_KERNELS_SHIFTED_SOFTPLUS_H

#include <math.h>

#include "encoder/kernels/float_lanes.h"
#include "encoder/kernels/lane_math.h"

namespace zelkor {

struct SoftplusShift {
  float offset;    // o
  float constant;  // d
};

constexpr SoftplusShift kShiftedSoftplus1 = {1.0f, 0.3132617f};
constexpr SoftplusShift kShiftedSoftplus4 = {4.0f, 0.035f};
constexpr float kSoftplusSlope = 0.08f;

/* max(z, 0) + ln(1 + e^-|z|) with z = x - o, then the slope of x by one fused multiply-subtract,
 * then -d. A NaN z stays NaN. */
inline float ShiftedSoftplusOverflowFree(float x, SoftplusShift shift) {
  const float z = x + (-shift.offset);
  const float a = z > 0.0f ? z : -z;
  const float l = logf(expf(-a) + 1.0f);
  const float m = z < 0.0f ? 0.0f : z;
  return fmaf(-kSoftplusSlope, x, m + l) + (-shift.constant);
}

/* The lane form over a group of K vectors in place, every lane the scalar form's operations. The
 * group's exponentials all come before its logarithms: one vector's expf-then-logf chain is long
 * and serial, and independent chains side by side keep the processor busy while each waits. */
template <int K, typename L>
__attribute__((always_inline)) inline void ShiftedSoftplusOverflowFreeLanes(L (&x)[K], SoftplusShift shift) {
  constexpr int N = kLaneCount<L>;
  L z[K];
  L e[K];
#pragma GCC unroll 16
  for (int k = 0; k < K; ++k) {
    z[k] = x[k] + SplatLanes<N>(-shift.offset);
    const L a = z[k] > 0.0f ? z[k] : -z[k];
    e[k] = ExpLanes(-a) + SplatLanes<N>(1.0f);
  }
#pragma GCC unroll 16
  for (int k = 0; k < K; ++k) {
    const L l = LogLanes(e[k]);
    const L m = z[k] < 0.0f ? SplatLanes<N>(0.0f) : z[k];
    x[k] = FusedMultiplyAdd(SplatLanes<N>(-kSoftplusSlope), x[k], m + l) + SplatLanes<N>(-shift.constant);
  }
}

/* ln(1 + e^z) with z = x - o, z in place of an infinite result (expf overflowed), then
 * g + x * (-0.08) as one fused multiply-add, then -d. A NaN passes as NaN. */
inline float ShiftedSoftplusGuarded(float x, SoftplusShift shift) {
  const float z = x + (-shift.offset);
  const float s = logf(expf(z) + 1.0f);
  const float g = s == INFINITY ? z : s;
  return fmaf(x, -kSoftplusSlope, g) + (-shift.constant);
}

/* The lane form over a group of K vectors in place, exponentials before logarithms as above. */
template <int K, typename L>
__attribute__((always_inline)) inline void ShiftedSoftplusGuardedLanes(L (&x)[K], SoftplusShift shift) {
  constexpr int N = kLaneCount<L>;
  L z[K];
  L e[K];
#pragma GCC unroll 16
  for (int k = 0; k < K; ++k) {
    z[k] = x[k] + SplatLanes<N>(-shift.offset);
    e[k] = ExpLanes(z[k]) + SplatLanes<N>(1.0f);
  }
#pragma GCC unroll 16
  for (int k = 0; k < K; ++k) {
    const L s = LogLanes(e[k]);
    const L g = s == INFINITY ? z[k] : s;
    x[k] = FusedMultiplyAdd(x[k], SplatLanes<N>(-kSoftplusSlope), g) + SplatLanes<N>(-shift.constant);
  }
}

}  // namespace zelkor

#endif
