/* Entries of the dequantizing epilogues that close every quantized linear layer. All share one
 * dequantization, y = fma(float(acc), s_x * w, bias[c]) with s_x * w formed first, and differ in
 * the tail their row names:
 *   plain          y (the reshape moves nothing)
 *   residual       p2 + y
 *   bypass         a + c * ((r + y) - a), the last step one fused multiply-add (p2 r, p3 a)
 *   cache append   the cache rows p2, then the new rows y
 *   softplus 4     shifted_softplus_4(y), guarded form
 *   gated cache    per channel: the cache columns p3, then a * sigmoid(g) of each new frame
 *                  (value a, gate g = the two halves of the product), +0.0 where p2 masks it
 * The rows (channels for the gated cache) are the parallel units.
 *
 * The row tails have two forms (KernelPath): the scalar reference and the vector form the kernels
 * run, whose lanes are consecutive columns of a row, each lane the reference's operations (the
 * columns past the last whole group of vectors take the scalar form). The gated cache writes each
 * channel's frames along a row of the output: its lanes are consecutive frames of one channel,
 * the accumulators gathered from their product rows. */
#include "encoder/kernels/epilogue.h"

#include <math.h>
#include <string.h>

#include <array>
#include <cstddef>
#include <utility>

#include "encoder/frame/kernel_args.h"
#include "encoder/frame/kernel_frame.h"
#include "encoder/kernels/float_lanes.h"
#include "encoder/kernels/lane_math.h"
#include "encoder/kernels/shifted_softplus.h"
#include "encoder/network/kernel_rows.h"

namespace zelkor {
namespace {

inline float Dequantize(int32_t acc, float factor, float bias) {
  return fmaf(static_cast<float>(acc), factor, bias);
}

/* 1 / (expf(0 - g) + 1), a true division, applied to the value by one multiplication. */
inline float GatedValue(float value, float gate) { return value * (1.0f / (expf(0.0f - gate) + 1.0f)); }

constexpr int kEpilogueLanes = kWidestFloatLanes;
using EpilogueLanes = FloatLanes<kEpilogueLanes>;
/* Vectors of one step: the activation's exponential-then-logarithm chains overlap across them. */
constexpr int32_t kEpilogueStepVectors = 4;

/* The tail of row R for the new rows' columns c of output row t (product row t), in place on the
 * dequantized values v: lane k of vector j is column c0 + kEpilogueLanes j + k. */
template <int R, int K>
inline void TailLanes(const KernelCall& call, int32_t t, int32_t c0, EpilogueLanes (&v)[K]) {
  constexpr EpilogueRow row = kEpilogueRows[R];
  constexpr int N = kEpilogueLanes;
  const int64_t at = static_cast<int64_t>(t) * row.width + c0;
  if constexpr (row.tail == EpilogueTail::kResidual) {
    const float* p2 = Input<row.id, 2>(call).data() + at;
    for (int k = 0; k < K; ++k) v[k] = LoadLanes<N>(p2 + k * N) + v[k];
  } else if constexpr (row.tail == EpilogueTail::kBypass) {
    const float* p2 = Input<row.id, 2>(call).data() + at;
    const float* p3 = Input<row.id, 3>(call).data() + at;
    for (int k = 0; k < K; ++k) {
      const EpilogueLanes a = LoadLanes<N>(p3 + k * N);
      const EpilogueLanes z = LoadLanes<N>(p2 + k * N) + v[k];
      v[k] = FusedMultiplyAdd(z - a, LoadLanes<N>(row.bypass + c0 + k * N), a);
    }
  } else if constexpr (row.tail == EpilogueTail::kShiftedSoftplus4) {
    ShiftedSoftplusGuardedLanes(v, kShiftedSoftplus4);
  } else {
    (void)call;
    (void)at;
  }
}

/* Vector form of K vectors of columns from c0 of product row t into dst (the output row). */
template <int R, int K>
inline void VectorColumns(const KernelCall& call, const int32_t* acc_row, float factor, int32_t t, int32_t c0,
                          float* dst) {
  constexpr EpilogueRow row = kEpilogueRows[R];
  constexpr int N = kEpilogueLanes;
  EpilogueLanes v[K];
  for (int k = 0; k < K; ++k) {
    Int32Lanes<N> a;
    memcpy(&a, acc_row + c0 + k * N, sizeof a);
    v[k] = FusedMultiplyAdd(__builtin_convertvector(a, EpilogueLanes), SplatLanes<N>(factor),
                            LoadLanes<N>(row.bias + c0 + k * N));
  }
  TailLanes<R, K>(call, t, c0, v);
  for (int k = 0; k < K; ++k) StoreLanes(dst + c0 + k * N, v[k]);
}

template <int R, KernelPath P>
int RowTails(const KernelCall& call, float factor) {
  constexpr EpilogueRow row = kEpilogueRows[R];
  constexpr int N = kEpilogueLanes;
  constexpr int32_t kStepColumns = kEpilogueStepVectors * N;
  constexpr int32_t kStepEnd = P == KernelPath::kVector ? row.width / kStepColumns * kStepColumns : 0;
  constexpr int32_t kVectorEnd = P == KernelPath::kVector ? row.width / N * N : 0;
  auto acc = Input<row.id, 0>(call);
  auto out = Output<row.id>(call);
  static_assert(decltype(acc)::extent(0) == row.rows && decltype(acc)::extent(1) == row.width,
                "the row and the signature disagree");
  static_assert(decltype(out)::count() == int64_t{row.cache + row.rows} * row.width, "the output holds every row");
  const float* bias = row.bias;
  float* y = out.data();
  return ParallelFor(row.cache + row.rows, [&](int32_t i) {
    float* dst = y + static_cast<int64_t>(i) * row.width;
    if constexpr (row.tail == EpilogueTail::kCacheAppend) {
      if (i < row.cache) {
        const float* cache = Input<row.id, 2>(call).data() + static_cast<int64_t>(i) * row.width;
        for (int32_t c = 0; c < row.width; ++c) dst[c] = cache[c];
        return 0;
      }
    }
    const int32_t t = i - row.cache;
    const int32_t* acc_row = acc.data() + static_cast<int64_t>(t) * row.width;
    for (int32_t c = 0; c < kStepEnd; c += kStepColumns) {
      VectorColumns<R, kEpilogueStepVectors>(call, acc_row, factor, t, c, dst);
    }
    for (int32_t c = kStepEnd; c < kVectorEnd; c += N) VectorColumns<R, 1>(call, acc_row, factor, t, c, dst);
    for (int32_t c = kVectorEnd; c < row.width; ++c) {
      const float v = Dequantize(acc(t, c), factor, bias[c]);
      if constexpr (row.tail == EpilogueTail::kResidual) {
        dst[c] = Input<row.id, 2>(call)[static_cast<int64_t>(t) * row.width + c] + v;
      } else if constexpr (row.tail == EpilogueTail::kBypass) {
        const int64_t at = static_cast<int64_t>(t) * row.width + c;
        const float a = Input<row.id, 3>(call)[at];
        const float z = Input<row.id, 2>(call)[at] + v;
        dst[c] = fmaf(z - a, row.bypass[c], a);
      } else if constexpr (row.tail == EpilogueTail::kShiftedSoftplus4) {
        dst[c] = ShiftedSoftplusGuarded(v, kShiftedSoftplus4);
      } else {
        dst[c] = v;
      }
    }
    return 0;
  });
}

/* The lane form of GatedValue. */
template <typename L>
inline L GatedValueLanes(L value, L gate) {
  constexpr int N = kLaneCount<L>;
  return value * (SplatLanes<N>(1.0f) / (ExpLanes(SplatLanes<N>(0.0f) - gate) + SplatLanes<N>(1.0f)));
}

/* Output channel c: the P cached columns, then frame t's gated value in column P + t. */
template <int R, KernelPath P>
int GatedCache(const KernelCall& call, float factor) {
  constexpr EpilogueRow row = kEpilogueRows[R];
  constexpr int32_t channels = row.width / 2;
  auto acc = Input<row.id, 0>(call);
  auto mask = Input<row.id, 2>(call);
  auto cache = Input<row.id, 3>(call);
  auto out = Output<row.id>(call);
  static_assert(decltype(out)::extent(1) == channels && decltype(out)::extent(2) == row.cache + row.rows &&
                    decltype(cache)::extent(2) == row.cache && decltype(mask)::extent(2) == row.rows,
                "the row and the signature disagree");
  const float* bias = row.bias;
  constexpr int N = LanesFor(row.rows);
  constexpr int32_t kVectorEnd = P == KernelPath::kVector ? row.rows / N * N : 0;
  using L = FloatLanes<N>;
  return ParallelFor(channels, [&](int32_t c) {
    for (int32_t j = 0; j < row.cache; ++j) out(0, c, j) = cache(0, c, j);
    for (int32_t t0 = 0; t0 < kVectorEnd; t0 += N) {
      Int32Lanes<N> value_acc, gate_acc, masked;
#pragma GCC unroll 8
      for (int k = 0; k < N; ++k) {
        value_acc[k] = acc(t0 + k, c);
        gate_acc[k] = acc(t0 + k, channels + c);
        masked[k] = mask(0, c, t0 + k) != 0 ? -1 : 0;
      }
      const L gate = FusedMultiplyAdd(__builtin_convertvector(gate_acc, L), SplatLanes<N>(factor),
                                      SplatLanes<N>(bias[channels + c]));
      const L value =
          FusedMultiplyAdd(__builtin_convertvector(value_acc, L), SplatLanes<N>(factor), SplatLanes<N>(bias[c]));
      StoreLanes(&out(0, c, row.cache + t0), masked ? SplatLanes<N>(0.0f) : GatedValueLanes(value, gate));
    }
    for (int32_t t = kVectorEnd; t < row.rows; ++t) {
      if (mask(0, c, t) != 0) {
        out(0, c, row.cache + t) = 0.0f;
        continue;
      }
      const float gate = Dequantize(acc(t, channels + c), factor, bias[channels + c]);
      const float value = Dequantize(acc(t, c), factor, bias[c]);
      out(0, c, row.cache + t) = GatedValue(value, gate);
    }
    return 0;
  });
}

template <int R, KernelPath P>
int EpilogueBody(const KernelCall& call) {
  constexpr EpilogueRow row = kEpilogueRows[R];
  const float factor = *Input<row.id, 1>(call).data() * row.step[0];
  if constexpr (row.tail == EpilogueTail::kGatedCache) {
    return GatedCache<R, P>(call, factor);
  } else {
    return RowTails<R, P>(call, factor);
  }
}

/* The kind as the path dispatcher and the registered kernels see it. */
struct EpilogueKind {
  template <int R, KernelPath P>
  static int Body(const KernelCall& call) {
    return EpilogueBody<R, P>(call);
  }
};

}  // namespace

int RunEpilogueBody(int32_t member, KernelPath path, const KernelCall& call) {
  return RunPathBody<EpilogueKind, kEpilogueRowCount>(member, path, call);
}

}  // namespace zelkor

#define ZK_INSTANCE(name, row) ZK_KERNEL(name, (::zelkor::VectorPathBody<::zelkor::EpilogueKind, row>))
#include "encoder/network/epilogue_instances.inc"
#undef ZK_INSTANCE
