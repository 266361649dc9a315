/* expf, logf and roundf in FloatLanes, each lane bit for bit what the scalar C library call returns.
 *
 * expf and logf are the C library's (GNU C library 2.28 and later): a table-driven evaluation in
 * double precision, rounded once to float at the end. The lanes run the same operations in the
 * same order, with the same fused multiply-adds the library's build uses on each target: on
 * x86-64 the variant the library picks on a processor with FMA and AVX2 (its round-to-int by the
 * 1.5 * 2^52 shift, fused with the scaling), on 64-bit Arm the plain one (round half away from
 * zero, then a separate subtraction). Lanes outside the table's range (|x| >= 88 or not finite
 * for expf; zero, negative, subnormal, infinite or NaN for logf) take the library call itself,
 * so every special result, errno and exception flag stays the library's.
 *
 * The scalar library call stays the reference: where the library evaluates otherwise (another C
 * library; an x86-64 processor without FMA or AVX2, where it picks another variant), every lane
 * takes the call (LaneMathMatchesLibrary). A test compares the lanes with the library over every
 * float. roundf needs no table: it is exact, so any correct
 * evaluation gives its bits. */
#ifndef ZELKOR_ENCODER_KERNELS_LANE_MATH_H
#define ZELKOR_ENCODER_KERNELS_LANE_MATH_H

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "encoder/kernels/float_lanes.h"

#if defined(__AVX__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

// Lanes wider than a register pass between inline functions only, so no call ABI is involved.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace zelkor {

namespace detail {
template <typename T, int N>
struct LanesOf {
  typedef T type __attribute__((vector_size(N * sizeof(T))));
};
}  // namespace detail

template <int N>
using DoubleLanes = typename detail::LanesOf<double, N>::type;
template <int N>
using Int32Lanes = typename detail::LanesOf<int32_t, N>::type;
template <int N>
using UInt32Lanes = typename detail::LanesOf<uint32_t, N>::type;
template <int N>
using UInt64Lanes = typename detail::LanesOf<uint64_t, N>::type;

/* The same bits seen as another lane type of the same size. */
template <typename To, typename From>
inline To LaneBits(From v) {
  static_assert(sizeof(To) == sizeof(From), "lane types of one size");
  To r;
  memcpy(&r, &v, sizeof r);
  return r;
}

template <int N>
inline DoubleLanes<N> SplatDoubles(double x) {
  return SplatAs<DoubleLanes<N>>(x);
}

/* The library's constants (its exp2f and logf data). */
struct LaneMathTables {
  /* 2^(i/32) as bits, less i << 47, so that adding k << 47 scales by 2^(k/32). */
  static constexpr uint64_t kExpTable[32] = {
      0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51, 0x3fef72b83c7d517b,
      0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1, 0x3fef06fe0a31b715, 0x3feef1a7373aa9cb,
      0x3feedea64c123422, 0x3feece086061892d, 0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429,
      0x3feea47eb03a5585, 0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
      0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d, 0x3feee89f995ad3ad,
      0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069, 0x3fef5818dcfba487, 0x3fef7c97337b9b5f,
      0x3fefa4afa2a490da, 0x3fefd0765b6e4540};
  static constexpr double kExpInvLn2Scaled = 0x1.71547652b82fep+5;  // 32 / ln 2
  static constexpr double kExpPoly[3] = {0x1.c6af84b912394p-20, 0x1.ebfce50fac4f3p-13, 0x1.62e42ff0c52d6p-6};
  static constexpr double kExpShift = 0x1.8p+52;
  /* |x| from 88 on leaves the table's range. */
  static constexpr float kExpLimit = 88.0f;

  /* 1/c and ln c of 16 subintervals of [0x1.66p-1, 0x1.66p0). */
  static constexpr double kLogInvC[16] = {
      0x1.661ec79f8f3bep+0, 0x1.571ed4aaf883dp+0, 0x1.49539f0f010b0p+0, 0x1.3c995b0b80385p+0,
      0x1.30d190c8864a5p+0, 0x1.25e227b0b8ea0p+0, 0x1.1bb4a4a1a343fp+0, 0x1.12358f08ae5bap+0,
      0x1.0953f419900a7p+0, 0x1.0000000000000p+0, 0x1.e608cfd9a47acp-1, 0x1.ca4b31f026aa0p-1,
      0x1.b2036576afce6p-1, 0x1.9c2d163a1aa2dp-1, 0x1.886e6037841edp-1, 0x1.767dcf5534862p-1};
  static constexpr double kLogC[16] = {
      -0x1.57bf7808caadep-2, -0x1.2bef0a7c06ddbp-2, -0x1.01eae7f513a67p-2, -0x1.b31d8a68224e9p-3,
      -0x1.6574f0ac07758p-3, -0x1.1aa2bc79c8100p-3, -0x1.a4e76ce8c0e5ep-4, -0x1.1973c5a611cccp-4,
      -0x1.252f438e10c1ep-5, 0x0.0p+0,              0x1.aa5aa5df25984p-5, 0x1.c5e53aa362eb4p-4,
      0x1.526e57720db08p-3,  0x1.bc2860d224770p-3,  0x1.1058bc8a07ee1p-2, 0x1.4043057b6ee09p-2};
  static constexpr double kLn2 = 0x1.62e42fefa39efp-1;
  static constexpr double kLogPoly[3] = {-0x1.00ea348b88334p-2, 0x1.5575b0be00b6ap-2, -0x1.ffffef20a4123p-2};
  static constexpr uint32_t kLogOffset = 0x3f330000;  // the bits of 0x1.66p-1
  static constexpr float kLogSmallest = 0x1p-126f;  // the smallest normal float
};

/* 1/c and ln c of each logf subinterval side by side, copied from the two columns above, so one
 * 16-byte load fetches both of a lane. */
struct LogTableRow {
  double invc;
  double logc;
};
struct LogTableRows {
  alignas(16) LogTableRow row[16];
};
constexpr LogTableRows MakeLogTableRows() {
  LogTableRows rows{};
  for (int i = 0; i < 16; ++i) rows.row[i] = {LaneMathTables::kLogInvC[i], LaneMathTables::kLogC[i]};
  return rows;
}
inline constexpr LogTableRows kLogTableRows = MakeLogTableRows();

/* Whether the library in use evaluates as the table forms below do: set when the library loads
 * (false before that, which only sends every lane to the library call). */
extern const bool kLaneMathMatchesLibrary;
inline bool LaneMathMatchesLibrary() { return kLaneMathMatchesLibrary; }

/* The double-precision work runs on four lanes at a time (one 256-bit register with AVX, two on
 * Arm); wider float lanes go through it by quarters. */
using Float4 = FloatLanes<4>;
using Double4 = DoubleLanes<4>;
using Double2 = DoubleLanes<2>;

/* fma per lane on four doubles as one vector instruction on every target: left to the compiler,
 * fma per lane is joined into vector form only sometimes (in logf, some stayed scalar). */
__attribute__((always_inline)) inline Double4 FusedMultiplyAdd(Double4 a, Double4 b, Double4 c) {
#if defined(__FMA__) && defined(__AVX__)
  return reinterpret_cast<Double4>(
      _mm256_fmadd_pd(reinterpret_cast<__m256d>(a), reinterpret_cast<__m256d>(b), reinterpret_cast<__m256d>(c)));
#elif defined(__aarch64__)
  const Double2 low = reinterpret_cast<Double2>(vfmaq_f64(reinterpret_cast<float64x2_t>(__builtin_shufflevector(c, c, 0, 1)),
      reinterpret_cast<float64x2_t>(__builtin_shufflevector(a, a, 0, 1)),
      reinterpret_cast<float64x2_t>(__builtin_shufflevector(b, b, 0, 1))));
  const Double2 high = reinterpret_cast<Double2>(vfmaq_f64(reinterpret_cast<float64x2_t>(__builtin_shufflevector(c, c, 2, 3)),
      reinterpret_cast<float64x2_t>(__builtin_shufflevector(a, a, 2, 3)),
      reinterpret_cast<float64x2_t>(__builtin_shufflevector(b, b, 2, 3))));
  return __builtin_shufflevector(low, high, 0, 1, 2, 3);
#else
  return FusedMultiplyAdd<Double4>(a, b, c);
#endif
}

/* Four floats or four 32-bit integers as doubles (exact), one instruction with AVX: left to the
 * compiler, each half was converted apart and the halves joined. */
__attribute__((always_inline)) inline Double4 ToDoubles(Float4 x) {
#if defined(__AVX__)
  return reinterpret_cast<Double4>(_mm256_cvtps_pd(reinterpret_cast<__m128>(x)));
#else
  return __builtin_convertvector(x, Double4);
#endif
}
__attribute__((always_inline)) inline Double4 ToDoubles(Int32Lanes<4> x) {
#if defined(__AVX__)
  return reinterpret_cast<Double4>(_mm256_cvtepi32_pd(reinterpret_cast<__m128i>(x)));
#else
  return __builtin_convertvector(x, Double4);
#endif
}

/* The table evaluation of expf on four lanes (the range is the caller's business). */
__attribute__((always_inline)) inline Float4 ExpTable4(Float4 x) {
  using T = LaneMathTables;
  const Double4 xd = ToDoubles(x);
  const Double4 inv_ln2 = SplatDoubles<4>(T::kExpInvLn2Scaled);
#if defined(__aarch64__)
  const Double4 z = xd * inv_ln2;
  Double4 kd;
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) kd[k] = round(z[k]);  // half away from zero
  const UInt64Lanes<4> ki = LaneBits<UInt64Lanes<4>>(__builtin_convertvector(kd, detail::LanesOf<int64_t, 4>::type));
  const Double4 r = z - kd;
#else
  const Double4 shift = SplatDoubles<4>(T::kExpShift);
  const Double4 shifted = FusedMultiplyAdd(inv_ln2, xd, shift);  // the integer in the low bits
  const UInt64Lanes<4> ki = LaneBits<UInt64Lanes<4>>(shifted);
  const Double4 kd = shifted - shift;
  const Double4 r = FusedMultiplyAdd(inv_ln2, xd, -kd);
#endif
  UInt64Lanes<4> t;
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) t[k] = T::kExpTable[ki[k] % 32];
  t += ki << 47;
  const Double4 s = LaneBits<Double4>(t);
  const Double4 p = FusedMultiplyAdd(r, SplatDoubles<4>(T::kExpPoly[0]), SplatDoubles<4>(T::kExpPoly[1]));
  const Double4 r2 = r * r;
  Double4 y = FusedMultiplyAdd(r, SplatDoubles<4>(T::kExpPoly[2]), SplatDoubles<4>(1.0));
  y = FusedMultiplyAdd(p, r2, y);
  y = y * s;
  return __builtin_convertvector(y, Float4);
}

/* The table evaluation of logf on four lanes of normal positive finite x, from its integer
 * fields: the byte offset of its table row, its exponent k and the bits of z (x brought into the
 * table's interval). */
__attribute__((always_inline)) inline Float4 LogTable4(UInt32Lanes<4> row_offset, Int32Lanes<4> k, UInt32Lanes<4> iz) {
  using T = LaneMathTables;
  // Lane j's row as one load; rows 0 and 2, 1 and 3 side by side, then split into the columns.
  Double2 row[4];
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) memcpy(&row[j], reinterpret_cast<const char*>(kLogTableRows.row) + row_offset[j], sizeof row[j]);
  const Double4 even = __builtin_shufflevector(row[0], row[2], 0, 1, 2, 3);
  const Double4 odd = __builtin_shufflevector(row[1], row[3], 0, 1, 2, 3);
  const Double4 invc = __builtin_shufflevector(even, odd, 0, 4, 2, 6);
  const Double4 logc = __builtin_shufflevector(even, odd, 1, 5, 3, 7);
  const Double4 z = ToDoubles(LaneBits<Float4>(iz));
  const Double4 r = FusedMultiplyAdd(z, invc, SplatDoubles<4>(-1.0));
  const Double4 y0 = FusedMultiplyAdd(ToDoubles(k), SplatDoubles<4>(T::kLn2), logc);
  Double4 y = FusedMultiplyAdd(r, SplatDoubles<4>(T::kLogPoly[1]), SplatDoubles<4>(T::kLogPoly[2]));
  const Double4 r2 = r * r;
  const Double4 t = r + y0;
  y = FusedMultiplyAdd(r2, SplatDoubles<4>(T::kLogPoly[0]), y);
  y = FusedMultiplyAdd(r2, y, t);
  return __builtin_convertvector(y, Float4);
}

/* Four-lane table form over N lanes, a quarter at a time. The halves are split and joined in
 * registers: joining them through memory (two 16-byte stores read back as one 32-byte load) stalls
 * the load until both stores retire. */
template <int N, Float4 (*Table)(Float4)>
__attribute__((always_inline)) inline FloatLanes<N> ByQuarters(FloatLanes<N> x) {
  static_assert(N == 4 || N == 8, "one or two quarters");
  if constexpr (N == 4) {
    return Table(x);
  } else {
    const Float4 low = Table(__builtin_shufflevector(x, x, 0, 1, 2, 3));
    const Float4 high = Table(__builtin_shufflevector(x, x, 4, 5, 6, 7));
    return __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7);
  }
}

/* Any set lane: one test instruction where the target has it (moving the lanes to general
 * registers and joining them there took a dozen). */
template <int N>
inline bool AnyLane(Int32Lanes<N> mask) {
#if defined(__AVX__)
  if constexpr (N == 8) {
    const __m256i m = reinterpret_cast<__m256i>(mask);
    return !_mm256_testz_si256(m, m);
  } else if constexpr (N == 4) {
    const __m128i m = reinterpret_cast<__m128i>(mask);
    return !_mm_testz_si128(m, m);
  }
#elif defined(__aarch64__)
  if constexpr (N == 4) return vmaxvq_u32(reinterpret_cast<uint32x4_t>(mask)) != 0;
#endif
  uint64_t words[N / 2];
  memcpy(words, &mask, sizeof mask);
  uint64_t any = 0;
#pragma GCC unroll 4
  for (int k = 0; k < N / 2; ++k) any |= words[k];
  return any != 0;
}

/* Lanes outside the table's range take the scalar call, and every lane does where the library
 * evaluates otherwise. Out of line, as such lanes are rare; the lanes are told apart again here by
 * the scalar form of the range test, so the caller keeps no mask alive across the evaluation. */
template <int N, float (*Library)(float), bool (*InTable)(float)>
__attribute__((noinline, cold)) FloatLanes<N> LibraryLanes(FloatLanes<N> x, FloatLanes<N> y) {
  const bool all = !LaneMathMatchesLibrary();
  for (int k = 0; k < N; ++k) {
    if (all || !InTable(x[k])) y[k] = Library(x[k]);
  }
  return y;
}

inline float LibraryExp(float x) { return expf(x); }
inline float LibraryLog(float x) { return logf(x); }
/* The lane forms' range tests on one value: |x| below 88 (not NaN); positive, normal and finite. */
inline bool ExpInTable(float x) { return fabsf(x) < LaneMathTables::kExpLimit; }
inline bool LogInTable(float x) { return x >= LaneMathTables::kLogSmallest && x < INFINITY; }

/* expf in every lane. The range tests compare floats, which every target has in lanes of any
 * width (x86-64 without AVX2 has no 256-bit integer operations). */
template <int N>
inline FloatLanes<N> ExpLanesOf(FloatLanes<N> x) {
  const FloatLanes<N> magnitude = LaneBits<FloatLanes<N>>(LaneBits<Int32Lanes<N>>(x) & 0x7fffffff);
  // |x| >= 88 or NaN: the bits of |x| at or past those of 88.0f.
  const Int32Lanes<N> library = !(magnitude < LaneMathTables::kExpLimit);
  // Such lanes evaluate 0 in the table form, so no conversion leaves its range.
  const FloatLanes<N> y = ByQuarters<N, ExpTable4>(library ? SplatLanes<N>(0.0f) : x);
  if (__builtin_expect(AnyLane<N>(library) || !LaneMathMatchesLibrary(), 0)) {
    return LibraryLanes<N, LibraryExp, ExpInTable>(x, y);
  }
  return y;
}

/* Lanes 4Q .. 4Q + 3 of v. */
template <int Q, typename L>
__attribute__((always_inline)) inline auto QuarterOf(L v) {
  return __builtin_shufflevector(v, v, 4 * Q, 4 * Q + 1, 4 * Q + 2, 4 * Q + 3);
}

/* The table evaluation of logf on N lanes: the integer fields on all N at once (one instruction
 * each where the target's integer vectors are that wide), the double-precision work by quarters. */
template <int N>
__attribute__((always_inline)) inline FloatLanes<N> LogTable(FloatLanes<N> x) {
  static_assert(N == 4 || N == 8, "one or two quarters");
  using T = LaneMathTables;
  const UInt32Lanes<N> ix = LaneBits<UInt32Lanes<N>>(x);
  const UInt32Lanes<N> tmp = ix - T::kLogOffset;
  const UInt32Lanes<N> row_offset = (tmp >> 19) % 16 * static_cast<uint32_t>(sizeof(LogTableRow));
  const Int32Lanes<N> k = LaneBits<Int32Lanes<N>>(tmp) >> 23;  // arithmetic shift
  const UInt32Lanes<N> iz = ix - (tmp & 0xff800000u);
  if constexpr (N == 4) {
    return LogTable4(row_offset, k, iz);
  } else {
    const Float4 low = LogTable4(QuarterOf<0>(row_offset), QuarterOf<0>(k), QuarterOf<0>(iz));
    const Float4 high = LogTable4(QuarterOf<1>(row_offset), QuarterOf<1>(k), QuarterOf<1>(iz));
    return __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7);
  }
}

/* logf in every lane: the table serves positive normal finite x. */
template <int N>
inline FloatLanes<N> LogLanesOf(FloatLanes<N> x) {
  const Int32Lanes<N> library = !(x >= LaneMathTables::kLogSmallest && x < INFINITY);
  const FloatLanes<N> y = LogTable<N>(x);
  if (__builtin_expect(AnyLane<N>(library) || !LaneMathMatchesLibrary(), 0)) {
    return LibraryLanes<N, LibraryLog, LogInTable>(x, y);
  }
  return y;
}

/* truncf in every lane, one vector instruction where the target has it (left to the compiler, the
 * lanes were truncated one by one and joined by inserts). Truncation is exact, and the vector
 * instruction treats zeros, infinities and NaN as truncf does. */
template <int N>
__attribute__((always_inline)) inline FloatLanes<N> TruncateLanes(FloatLanes<N> x) {
#if defined(__AVX__)
  if constexpr (N == 8) {
    return reinterpret_cast<FloatLanes<N>>(
        _mm256_round_ps(reinterpret_cast<__m256>(x), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));
  } else if constexpr (N == 4) {
    return reinterpret_cast<FloatLanes<N>>(
        _mm_round_ps(reinterpret_cast<__m128>(x), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));
  }
#elif defined(__aarch64__)
  if constexpr (N == 4) return reinterpret_cast<FloatLanes<N>>(vrndq_f32(reinterpret_cast<float32x4_t>(x)));
#endif
  FloatLanes<N> t;
#pragma GCC unroll 8
  for (int k = 0; k < N; ++k) t[k] = truncf(x[k]);
  return t;
}

/* roundf in every lane: halfway cases away from zero; NaN, infinities and integers unchanged
 * (x - trunc(x) is exact, so the comparison sees the true fraction). */
template <int N>
inline FloatLanes<N> RoundLanesOf(FloatLanes<N> x) {
  const FloatLanes<N> t = TruncateLanes<N>(x);
  const FloatLanes<N> fraction = x - t;
  const FloatLanes<N> step = fraction > 0.0f ? SplatLanes<N>(1.0f) : SplatLanes<N>(-1.0f);
  const Int32Lanes<N> away = (fraction >= 0.5f) | (fraction <= -0.5f);
  return away ? t + step : t;
}

/* The same, with the lane count taken from the argument's type. */
template <typename L>
inline L ExpLanes(L x) {
  return ExpLanesOf<kLaneCount<L>>(x);
}
template <typename L>
inline L LogLanes(L x) {
  return LogLanesOf<kLaneCount<L>>(x);
}
template <typename L>
inline L RoundLanes(L x) {
  return RoundLanesOf<kLaneCount<L>>(x);
}

}  // namespace zelkor

#pragma GCC diagnostic pop

#endif
